#pragma once
// Choosing the audio layer of a program that runs on real hardware (not the demo).
//
// createDefaultAudioHardware() returns the PipeWire backend (to route: with the loopback
// device already made) when this build has it and a PipeWire daemon answers; otherwise nullptr,
// and the caller goes on with the next backend it knows. Either way it writes one line to
// the log saying which, and `description` (when given) gets the same text for status
// output ("PipeWire (pipewire-0)", "none: <reason>").
//
// $K5_AUDIO_BACKEND=none skips PipeWire (for running beside another backend on purpose).
// $K5_AUDIO_BACKEND=jack, or $K5_JACK_SERVERS set without K5_AUDIO_BACKEND, chooses the
// JACK backend with the servers of $K5_JACK_SERVERS ("server=interface,server=loopback").
#include <functional>
#include <memory>
#include <string>

#include "engine/AudioHardware.h"

namespace k5 {

// What the caller does with the layer: routes audio (the panel: the PipeWire backend makes
// the loopback device and may start audio and change the desktop's settings), or only
// looks (status output beside a running panel: the PipeWire backend lists the graph and
// makes no nodes of its own and changes nothing).
enum class AudioUse { route, observe };

// `log` false leaves the log line out (repeated attempts log only what changes).
std::shared_ptr<AudioHardware> createDefaultAudioHardware(std::string* description = nullptr, bool log = true,
                                                          AudioUse use = AudioUse::route);

// Whether the user chose no audio layer at all ($K5_AUDIO_BACKEND=none).
bool audioBackendDisabled();

// Looks for an audio server until one answers, so that a server started after the program
// (or one that was not running at login) is picked up without a restart. Tries every
// `retrySeconds` on the main queue; `found` runs once there with the layer that answered,
// and the watch ends. Logs a line when what it finds changes. Main thread only.
class AudioServerWatch : public std::enable_shared_from_this<AudioServerWatch> {
 public:
  using Connect = std::function<std::shared_ptr<AudioHardware>(std::string* description)>;
  using Found = std::function<void(std::shared_ptr<AudioHardware>)>;
  // `lastDescription`: what the first attempt, made by the caller, said.
  static std::shared_ptr<AudioServerWatch> start(Connect connect, Found found, double retrySeconds,
                                                 std::string lastDescription);
  void stop() { stopped_ = true; }
  // What the last attempt looked for and why it found nothing ("PipeWire: …").
  const std::string& lookedFor() const { return description_; }

 private:
  AudioServerWatch(Connect connect, Found found, double retrySeconds, std::string lastDescription);
  void schedule();
  Connect connect_;
  Found found_;
  double retrySeconds_;
  std::string description_;
  bool stopped_ = false;
};

// Whether this build carries the PipeWire backend.
bool pipeWireBackendBuilt();

}  // namespace k5
