#pragma once
// Demo mode: an emulated K5 Pro on an emulated USB bus and the simulated audio devices it
// carries (its own interface device and the loopback device), kept in step when the
// emulated unit restarts in another firmware mode.
#include <QTimer>
#include <memory>
#include <vector>

#include "core/emu/EmulatedBus.h"
#include "core/state/NotificationCenter.h"

namespace k5 {
class SimAudioHardware;
struct SimSignal;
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
  // What simulated input `channel` of the interface (`interface`) or of the loopback device
  // carries: tones and noise of different levels; the interface's inputs 1 and 2 as their
  // gain and mute on the unit leave them, as the unit's converters would see them.
  static SimSignal inputSignal(bool interface, std::uint32_t channel, const EmulatedState& unit);
  std::shared_ptr<EmulatedK5Pro> device;
  std::shared_ptr<EmulatedBus> bus;
  std::shared_ptr<SimAudioHardware> audio;

 private:
  void feedSignals();
  // The unit's state as last seen; a change (from the panel, or the poll) reaches the
  // simulated inputs on the next tick.
  void followUnit();
  int audioMode_;
  ObserverToken followMode_;
  EmulatedState seen_;
  QTimer tick_;
};

}  // namespace k5::ui
