#include "ui/shell/DemoWorld.h"

#include "core/state/NotificationNames.h"
#include "engine/backends/sim/SimAudioHardware.h"

namespace k5::ui {

DemoWorld::DemoWorld(int firmwareMode) : audioMode_(firmwareMode) {
  device = std::make_shared<EmulatedK5Pro>();
  auto st = device->state();
  st.firmwareMode = static_cast<std::uint8_t>(firmwareMode);
  device->setState(st);
  bus = EmulatedBus::create(device);
  audio = SimAudioHardware::startDemoWorld(firmwareMode);
  // Registered before the main window's observers, so the simulated interface already has
  // the channel counts of the mode the unit restarted in when the window looks for it.
  followMode_ = observe(notes::rawDeviceAdded, [this](const Notification&) {
    const int mode = device->state().firmwareMode;
    if (mode != audioMode_) {
      audio->setInterfaceMode(mode);
      audioMode_ = mode;
    }
  });
}

DemoWorld::~DemoWorld() {
  followMode_.reset();
  if (audio) audio->stopRealTime();
}

}  // namespace k5::ui
