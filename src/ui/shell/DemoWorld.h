#pragma once
// Demo mode: an emulated K5 Pro on an emulated USB bus and the simulated audio devices it
// carries (its own interface device and the loopback device), kept in step when the
// emulated unit restarts in another firmware mode.
#include <memory>
#include <vector>

#include "core/emu/EmulatedBus.h"
#include "core/state/NotificationCenter.h"

namespace k5 {
class SimAudioHardware;
}

namespace k5::ui {

class DemoWorld {
 public:
  explicit DemoWorld(int firmwareMode);
  ~DemoWorld();

  // Stores `count` (at most 8) routes in the routing map of every firmware mode, so the
  // panel starts with chips drawn and audio moving to destinations: the inputs to the
  // loopback device and software playback to the analogue outputs, pair by pair.
  static void seedRoutes(int count);
  std::shared_ptr<EmulatedK5Pro> device;
  std::shared_ptr<EmulatedBus> bus;
  std::shared_ptr<SimAudioHardware> audio;

 private:
  int audioMode_;
  ObserverToken followMode_;
};

}  // namespace k5::ui
