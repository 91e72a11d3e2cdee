#include "ui/shell/DemoWorld.h"

#include "core/state/NotificationNames.h"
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
