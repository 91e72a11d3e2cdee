#pragma once
// Demo mode: an emulated K5 Pro on an emulated USB bus and the simulated audio devices it
// carries (its own interface device and the loopback device), kept in step when the
// emulated unit restarts in another firmware mode.
//
// With a state file the unit is the one `k5ctl --demo` works on: the world starts from the
// file, writes every change of the unit to it, and takes up what another program writes
// there (a firmware mode through a restart). Main thread only.
#include <QFileSystemWatcher>
#include <QTimer>
#include <memory>
#include <string>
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
  // `statePath` empty: a unit of its own, as the tests use.
  explicit DemoWorld(int firmwareMode, std::string statePath = {});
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
  void applyInputLevels(const EmulatedState& unit);
  // The unit's state as last seen; a change (from the panel, or the poll) reaches the
  // simulated inputs and the state file on the next tick.
  void followUnit();
  // The state file's folder changed: another program's write is applied to the unit.
  void takeUpFile();
  void saveFile();
  int audioMode_;
  ObserverToken followMode_;
  EmulatedState seen_;
  QTimer tick_;
  std::string statePath_;
  QFileSystemWatcher watcher_;
};

}  // namespace k5::ui
