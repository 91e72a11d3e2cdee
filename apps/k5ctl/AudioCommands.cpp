// k5ctl audio-status: which audio layer the programs use here, and its devices.
#ifdef K5_HAVE_JACK
#include "engine/backends/jack/JackAudioHardware.h"
#endif
#include <cstdio>

#include "Cli.h"
#include "engine/AudioHardware.h"
#include "engine/backends/pipewire/DefaultAudioHardware.h"

namespace k5ctl {

namespace {

using nlohmann::json;

int audioStatus(Context& ctx, const std::vector<std::string>& args) {
  if (!args.empty()) return ctx.fail(kUsage, "audio-status takes no arguments");
  if (ctx.demo) {
    ctx.print(json{{"backend", "sim (demo)"}, {"devices", json::array()}}, "Audio backend: sim (demo)\n");
    return kOk;
  }
  // A running panel answers for itself, routes and all; nothing here touches the graph.
  if (int status = kOk; printPanelAudioStatus(ctx, status)) return status;
  // The same choice the panel makes at start, only looking: a running panel's loopback
  // nodes and settings stay the only ones.
  std::string backend;
  auto hw = k5::createDefaultAudioHardware(&backend, /*log=*/true, k5::AudioUse::observe);
  json devices = json::array();
  std::string text = "Audio backend: " + backend + "\n";
  json result{{"backend", backend}};
#ifdef K5_HAVE_JACK
  if (auto* jack = dynamic_cast<k5::JackAudioHardware*>(hw.get())) {
    json servers = json::array();
    for (const auto& line : jack->statusLines()) {
      text += "  server " + line + "\n";
      servers.push_back(line);
    }
    result["jackServers"] = servers;
  }
#endif
  if (hw) {
    for (const auto& d : hw->allDevices()) {
      const std::string uid = d->uid().value_or("");
      const auto in = d->channels(k5::Direction::input), out = d->channels(k5::Direction::output);
      const double rate = d->nominalSampleRate().value_or(0);
      devices.push_back({{"id", d->deviceID}, {"uid", uid}, {"inputs", in}, {"outputs", out}, {"rate", rate}});
      char line[512];
      std::snprintf(line, sizeof line, "  %-4u %-40s in %-3u out %-3u %.0f Hz\n", d->deviceID, uid.c_str(), in, out, rate);
      text += line;
    }
  }
  result["devices"] = devices;
  ctx.print(result, text);
  return hw ? kOk : kNoDevice;
}

}  // namespace

void addAudioCommands(std::vector<Command>& out) {
  out.push_back({"audio-status", "audio-status                 the audio backend in use (PipeWire when a daemon answers) and its devices",
                 false, audioStatus});
}

}  // namespace k5ctl
