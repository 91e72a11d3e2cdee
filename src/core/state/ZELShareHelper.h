#pragma once
// The shared device-state object: the connected interface's identity, firmware mode and
// channel counts, mirrors of its levels and switches, the audio devices and units the
// routing engine built for it, and the stored routing map. It holds data and answers
// questions; it sends nothing to the device and posts nothing.
//
// Threads: everything is read and written on the main thread except what the audio device
// manager hands over from its background queue (inputUnits, outputUnits, isInit,
// canReadStatue, the channel map), the audio devices, which the background queue reads,
// and sampleRate. Those fields are atomics or are reached through accessors that swap
// whole values; the unit lists are replaced whole, never changed in place. `timestamp` is
// the main thread's alone.
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/state/SettingsStore.h"

namespace k5 {

class AudioDevice;
class Engine;
class Output;
class ZELAudioHelper;
struct DSPSetting;

using EngineList = std::vector<std::shared_ptr<Engine>>;
using OutputList = std::vector<std::shared_ptr<Output>>;

// Number of sources of the routing matrix in the largest mode (14 hardware + 8 loopback).
inline constexpr int kMaxSources = 22;

class ZELShareHelper {
 public:
  static ZELShareHelper& shared();

  // Firmware mode 1..4 of the connected interface (1 ADAT 1-4, 2 ADAT 1-8, 3 DSP, 4 S/PDIF).
  std::optional<std::int64_t> hardMode;
  std::optional<std::int64_t> hardOutChannel;
  std::optional<std::int64_t> hardInputChannel;
  bool link = true;
  bool hasPopUpWindow = false;
  std::shared_ptr<ZELAudioHelper> audio;
  // Written on the main thread, read also by the audio system's background queue: each
  // read or write is of a whole pointer.
  std::atomic<std::shared_ptr<AudioDevice>> aggregationDevice;
  std::atomic<std::shared_ptr<AudioDevice>> nullAudioDevice;
  std::atomic<std::shared_ptr<AudioDevice>> hardwareDevice;

  std::string deviceName;
  std::string deviceSn;
  std::string deviceVersion;
  std::int64_t firmware = 0;
  bool isHasOTGMax = true;
  std::atomic<bool> canReadStatue{false};

  double micIn1Volume = 0;
  double micIn2Volume = 0;
  double micOutVolume = 0;
  double lineOut34Volume = 0;
  std::int64_t micMuteState = 0;
  std::int64_t mic48VState = 0;
  std::int64_t instMuteState = 0;
  std::int64_t inst48VState = 0;
  std::int64_t hpMuteState = 0;
  std::int64_t hpHiState = 0;
  std::int64_t lineOutMuteState = 0;

  std::optional<double> timestamp;
  std::atomic<bool> isInit{false};
  std::shared_ptr<DSPSetting> dspSetting;
  std::array<std::int64_t, kMaxSources> indexQuoteArray{};

  // Capture and playback units; replaced whole by the audio device manager.
  std::shared_ptr<const EngineList> inputUnits() const { return std::atomic_load(&inputUnits_); }
  void setInputUnits(std::shared_ptr<const EngineList> v) { std::atomic_store(&inputUnits_, std::move(v)); }
  std::shared_ptr<const OutputList> outputUnits() const { return std::atomic_load(&outputUnits_); }
  void setOutputUnits(std::shared_ptr<const OutputList> v) { std::atomic_store(&outputUnits_, std::move(v)); }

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
  BoolMatrix channelMapArray() const;
  void setChannelMapArray(const BoolMatrix& map);
  // Stores `map` as the routing map of `mode` (the units' mode, which may differ from
  // hardMode while a mode change is under way).
  void setChannelMapArray(const BoolMatrix& map, std::optional<std::int64_t> mode);
  // The settings key of the routing map for `mode` (none or unknown → the 4/S-PDIF key).
  static const char* channelMapKey(std::optional<std::int64_t> mode);

  // Output channel count of the aggregate device, supplied by the audio layer so that the
  // store needs no knowledge of it. Unset → the length rule is not applied.
  using ChannelCounter = std::int64_t (*)(const AudioDevice&);
  static void setOutputChannelCounter(ChannelCounter fn);

  // Puts every field back to its initial value (tests; the program never resets it).
  void resetForTesting();

 private:
  ZELShareHelper() = default;
  std::shared_ptr<const EngineList> inputUnits_;
  std::shared_ptr<const OutputList> outputUnits_;
  mutable std::mutex textMutex_;
  std::string sampleRate_;
};

}  // namespace k5
