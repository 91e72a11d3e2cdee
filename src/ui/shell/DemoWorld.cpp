#include "ui/shell/DemoWorld.h"

#include <algorithm>

#include "core/state/NotificationNames.h"
#include "core/state/SettingsStore.h"
#include "core/state/ZELShareHelper.h"
#include "dsp/DspSync.h"
#include "engine/RoutingModel.h"
#include "engine/backends/sim/SimAudioHardware.h"

namespace k5::ui {

namespace {
// Something to see on the meters: tones and noise of different levels on every input.
void feedSignals(SimAudioHardware& audio) {
  for (const char* uid : {kEmulatedAudioUid, kLoopbackDeviceUid}) {
    const auto id = audio.findByUid(uid);
    if (!id) continue;
    const auto channels = audio.channels(*id, Direction::input).value_or(0);
    for (std::uint32_t k = 0; k < channels; ++k) {
      SimSignal sig;
      sig.kind = k % 3 == 1 ? SimSignal::Kind::noise : SimSignal::Kind::tone;
      sig.frequency = 220.0 * (k + 1);
      sig.amplitude = 0.15f + 0.06f * static_cast<float>(k % 8);
      audio.setInputSignal(*id, k, sig);
    }
  }
}
}  // namespace

void DemoWorld::seedRoutes(int count) {
  for (int mode = 1; mode <= 4; ++mode) {
    const int n = routing::hardwareChannels(mode);
    const int channels = n + routing::kLoopbackChannels;
    BoolMatrix map(static_cast<std::size_t>(channels), std::vector<bool>(static_cast<std::size_t>(channels), false));
    // (source, destination), numbered from 1: hardware sources first, then the loopback's.
    const int routes[8][2] = {{1, n + 1}, {2, n + 2}, {n + 1, 1}, {n + 2, 2},
                              {3, n + 3}, {4, n + 4}, {n + 3, 3}, {n + 4, 4}};
    for (int k = 0; k < std::min(count, 8); ++k)
      map[static_cast<std::size_t>(routes[k][1] - 1)][static_cast<std::size_t>(routes[k][0] - 1)] = true;
    SettingsStore::shared().setBoolMatrix(ZELShareHelper::channelMapKey(mode), map);
  }
}

DemoWorld::DemoWorld(int firmwareMode) : audioMode_(firmwareMode) {
  device = std::make_shared<EmulatedK5Pro>();
  auto st = device->state();
  st.firmwareMode = static_cast<std::uint8_t>(firmwareMode);
  device->setState(st);
  bus = EmulatedBus::create(device);
  audio = SimAudioHardware::startDemoWorld(firmwareMode);
  feedSignals(*audio);
  // Registered before the main window's observers, so the simulated interface already has
  // the channel counts of the mode the unit restarted in when the window looks for it.
  followMode_ = observe(notes::rawDeviceAdded, [this](const Notification&) {
    const int mode = device->state().firmwareMode;
    if (mode != audioMode_) {
      audio->setInterfaceMode(mode);
      audioMode_ = mode;
      feedSignals(*audio);
    }
  });
}

DemoWorld::~DemoWorld() {
  followMode_.reset();
  if (audio) audio->stopRealTime();
}

}  // namespace k5::ui
