/*
 * Chooses the audio layer from environment variables and keeps looking for an audio server until
 * one answers. createDefaultAudioHardware reads K5_AUDIO_BACKEND and K5_JACK_SERVERS, builds a
 * JACK or PipeWire backend when this build carries it, and describes the outcome in one text line.
 * AudioServerWatch runs its Connect callback on the main queue every retrySeconds and passes the
 * first non-null layer to Found. The queued task holds only a weak pointer, so a watch its owner
 * has dropped simply ends.
 */
#include "engine/backends/pipewire/DefaultAudioHardware.h"

#include <cstdlib>

#include "core/util/Diagnostics.h"
#include "core/util/MainQueue.h"
#ifdef K5_HAVE_PIPEWIRE
#include "engine/backends/pipewire/PipeWireAudioHardware.h"
#endif
#ifdef K5_HAVE_JACK
#include "engine/backends/jack/JackAudioHardware.h"
#endif

namespace k5 {

bool pipeWireBackendBuilt() {
#ifdef K5_HAVE_PIPEWIRE
  return true;
#else
  return false;
#endif
}

bool audioBackendDisabled() {
  const char* choice = std::getenv("K5_AUDIO_BACKEND");
  return choice && std::string(choice) == "none";
}

std::shared_ptr<AudioHardware> createDefaultAudioHardware(std::string* description, bool log, AudioUse use) {
  std::string text;
  std::shared_ptr<AudioHardware> hw;
  const char* choice = std::getenv("K5_AUDIO_BACKEND");
  const char* jackServers = std::getenv("K5_JACK_SERVERS");
  // JACK is chosen either by name or, when no choice is set, by a non-empty K5_JACK_SERVERS.
  const bool wantJack = (choice && std::string(choice) == "jack") || (!choice && jackServers && *jackServers);
  if (choice && std::string(choice) == "none") {
    text = "none: K5_AUDIO_BACKEND=none";
  } else if (wantJack) {
#ifdef K5_HAVE_JACK
    std::string error;
    if (auto config = JackBackendConfig::fromEnvironment(&error)) {
      auto jack = std::make_shared<JackAudioHardware>(*config);
      jack->waitForDevices(1.0);  // servers already running show up at once
      text = std::string("JACK (") + jackServers + ")";
      hw = std::move(jack);
    } else {
      // An empty error from fromEnvironment is taken to mean the server list is missing.
      text = "none: " + (error.empty() ? std::string("K5_JACK_SERVERS is not set") : error);
    }
#else
    text = "none: built without JACK";
#endif
  } else {
#ifdef K5_HAVE_PIPEWIRE
    std::string error;
    PipeWireConfig config;
    config.observeOnly = use == AudioUse::observe;
    if (auto pw = PipeWireAudioHardware::connect(config, &error)) {
      const char* remote = std::getenv("PIPEWIRE_REMOTE");
      text = std::string("PipeWire (") + (remote && *remote ? remote : "pipewire-0") + ")";
      hw = std::move(pw);
    } else {
      text = "none: " + error;
    }
#else
    text = "none: built without PipeWire";
#endif
  }
  if (log) diagLine("Audio backend: " + text);
  if (description) *description = text;
  return hw;
}

std::shared_ptr<AudioServerWatch> AudioServerWatch::start(Connect connect, Found found, double retrySeconds,
                                                          std::string lastDescription) {
  std::shared_ptr<AudioServerWatch> w(
      new AudioServerWatch(std::move(connect), std::move(found), retrySeconds, std::move(lastDescription)));
  // The caller has already made the first attempt, so only the next one is queued, retrySeconds
  // from now. weak_from_this needs the shared_ptr built above.
  w->schedule();
  return w;
}

AudioServerWatch::AudioServerWatch(Connect connect, Found found, double retrySeconds, std::string lastDescription)
    : connect_(std::move(connect)),
      found_(std::move(found)),
      retrySeconds_(retrySeconds),
      description_(std::move(lastDescription)) {}

void AudioServerWatch::schedule() {
  std::weak_ptr<AudioServerWatch> weak = weak_from_this();
  MainQueue::main().after(retrySeconds_, [weak] {
    auto self = weak.lock();
    if (!self || self->stopped_) return;
    std::string text;
    auto hw = self->connect_(&text);
    // The description is seeded with the caller's one, so only changes are logged.
    if (text != self->description_) diagLine("Audio backend: " + text);
    self->description_ = text;
    if (!hw) {
      // Each failed attempt queues exactly one more.
      self->schedule();
      return;
    }
    // The watch is marked finished before the layer is handed over, so found_ runs once.
    self->stopped_ = true;
    self->found_(std::move(hw));
  });
}

}  // namespace k5
