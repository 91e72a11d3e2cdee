#pragma once
// The shared device-state object: the connected interface's identity, firmware mode and
// channel counts, mirrors of its levels and switches, the audio devices and units the
// routing engine built for it, and the stored routing map. It holds data and answers
// questions; it sends nothing to the device and posts nothing.
//
// Threads: everything is read and written on the main thread except what the audio device
// manager hands over from its background queue (inputUnits, outputUnits, unitsReady, the
// channel map), the audio devices, which the background queue reads, and sampleRate. Those
// fields are atomics or are reached through accessors that swap whole values; the unit
// lists are replaced whole, never changed in place. `timestamp` and `poll` are the main
// thread's alone.
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/state/PollGate.h"
#include "core/state/SettingsStore.h"

namespace k5 {

class AudioDevice;
class CaptureUnit;
class PlaybackUnit;
struct DSPSetting;

using CaptureUnitList = std::vector<std::shared_ptr<CaptureUnit>>;
using PlaybackUnitList = std::vector<std::shared_ptr<PlaybackUnit>>;

class DeviceState {
 public:
  DeviceState() = default;
  DeviceState(const DeviceState&) = delete;
  DeviceState& operator=(const DeviceState&) = delete;
  // Firmware mode 1..4 of the connected interface (1 ADAT 1-4, 2 ADAT 1-8, 3 DSP, 4 S/PDIF).
  std::optional<std::int64_t> firmwareMode;
  std::optional<std::int64_t> interfaceOutputChannels;
  std::optional<std::int64_t> interfaceInputChannels;
  bool link = true;
  bool hasPopUpWindow = false;
  // Written on the main thread, read also by the audio system's background queue: each
  // read or write is of a whole pointer.
  std::atomic<std::shared_ptr<AudioDevice>> aggregateDevice;
  std::atomic<std::shared_ptr<AudioDevice>> loopbackDevice;
  std::atomic<std::shared_ptr<AudioDevice>> interfaceDevice;

  std::string deviceName;
  std::string deviceSn;
  std::string deviceVersion;
  std::int64_t firmware = 0;
  bool hasOtgPort = true;
  // Whether the 0.1 s poll may read the unit now: opened by the session, held by the
  // controls the user moves.
  PollGate poll;

  double micGain = 0;
  double instGain = 0;
  double headphoneVolume = 0;
  double lineVolume = 0;
  std::int64_t micMuteState = 0;
  std::int64_t mic48VState = 0;
  std::int64_t instMuteState = 0;
  std::int64_t inst48VState = 0;
  std::int64_t hpMuteState = 0;
  std::int64_t hpHiState = 0;
  std::int64_t lineOutMuteState = 0;

  std::optional<double> timestamp;
  std::atomic<bool> unitsReady{false};
  std::shared_ptr<DSPSetting> dspSetting;

  // Capture and playback units; replaced whole by the audio device manager.
  std::shared_ptr<const CaptureUnitList> inputUnits() const { return std::atomic_load(&inputUnits_); }
  void setInputUnits(std::shared_ptr<const CaptureUnitList> v) { std::atomic_store(&inputUnits_, std::move(v)); }
  std::shared_ptr<const PlaybackUnitList> outputUnits() const { return std::atomic_load(&outputUnits_); }
  void setOutputUnits(std::shared_ptr<const PlaybackUnitList> v) { std::atomic_store(&outputUnits_, std::move(v)); }

  // Current sample rate as shown, e.g. "48000Hz".
  std::string sampleRate() const {
    std::lock_guard lock(textMutex_);
    return sampleRate_;
  }
  void setSampleRate(std::string v) {
    std::lock_guard lock(textMutex_);
    sampleRate_ = std::move(v);
  }

  // The routing map of the current firmware mode, kept in the settings store.
  // Reading gives an empty map when the aggregate device is set and the stored map's
  // length differs from its output channel count.
  BoolMatrix routeMap() const;
  void setRouteMap(const BoolMatrix& map);
  // Stores `map` as the routing map of `mode` (the units' mode, which may differ from
  // firmwareMode while a mode change is under way).
  void setRouteMap(const BoolMatrix& map, std::optional<std::int64_t> mode);
  // The settings key of the routing map for `mode` (none or unknown → the 4/S-PDIF key).
  static const char* routeMapKey(std::optional<std::int64_t> mode);

  // Output channel count of the aggregate device, supplied by the audio layer so that the
  // store needs no knowledge of it. Unset → the length rule is not applied.
  using ChannelCounter = std::int64_t (*)(const AudioDevice&);
  static void setOutputChannelCounter(ChannelCounter fn);

  // Puts every field back to its initial value (tests; the program never resets it).
  void resetForTesting();

 private:
  std::shared_ptr<const CaptureUnitList> inputUnits_;
  std::shared_ptr<const PlaybackUnitList> outputUnits_;
  mutable std::mutex textMutex_;
  std::string sampleRate_;
};

}  // namespace k5
