/*
 * Maps firmware modes to settings keys for the routing map, reads and writes that map through the
 * shared settings store, and restores a state to the values a freshly built DeviceState holds. The
 * channel counter is one function pointer for the whole process, kept in an atomic, so installing
 * it once affects every DeviceState; routeMap consults it only while an aggregate device is set.
 */
#include "core/state/DeviceState.h"

namespace k5 {

namespace {
// Null until setOutputChannelCounter is called; while null, routeMap skips its length check.
std::atomic<DeviceState::ChannelCounter> g_counter{nullptr};
}

// Mode 2 gives "k5pProChannel14MapArray"; mode 4, any other number, or no mode at all falls
// through to the 48 key.
const char* DeviceState::routeMapKey(std::optional<std::int64_t> mode) {
  if (mode) {
    switch (*mode) {
      case 1: return "k5pProChannel10MapArray";
      case 2: return "k5pProChannel14MapArray";
      case 3: return "k5pProChannel38MapArray";
      default: break;
    }
  }
  return "k5pProChannel48MapArray";
}

void DeviceState::setOutputChannelCounter(ChannelCounter fn) { g_counter.store(fn); }

BoolMatrix DeviceState::routeMap() const {
  BoolMatrix map = SettingsStore::shared().boolMatrix(routeMapKey(firmwareMode));
  auto agg = aggregateDevice.load();
  if (agg) {
    if (auto count = g_counter.load()) {
      // A stored map of 14 rows against a counter result of 18 gives an empty matrix; with equal
      // counts, no aggregate device or no counter, the stored map comes back unchanged.
      if (static_cast<std::int64_t>(map.size()) != count(*agg)) return {};
    }
  }
  return map;
}

void DeviceState::setRouteMap(const BoolMatrix& map) { setRouteMap(map, firmwareMode); }

void DeviceState::setRouteMap(const BoolMatrix& map, std::optional<std::int64_t> mode) {
  SettingsStore::shared().setBoolMatrix(routeMapKey(mode), map);
}

void DeviceState::resetForTesting() {
  // Every value comes from a freshly made store, so that a test sees the initial values the
  // program starts with rather than a second list of them.
  const DeviceState fresh;
  firmwareMode = fresh.firmwareMode;
  interfaceOutputChannels = fresh.interfaceOutputChannels;
  interfaceInputChannels = fresh.interfaceInputChannels;
  link = fresh.link;
  hasPopUpWindow = fresh.hasPopUpWindow;
  // Atomics cannot be copy-assigned, so each device pointer is loaded from the fresh state and
  // stored here.
  aggregateDevice.store(fresh.aggregateDevice.load());
  loopbackDevice.store(fresh.loopbackDevice.load());
  interfaceDevice.store(fresh.interfaceDevice.load());
  deviceName = fresh.deviceName;
  deviceSn = fresh.deviceSn;
  deviceVersion = fresh.deviceVersion;
  firmware = fresh.firmware;
  hasOtgPort = fresh.hasOtgPort;
  // Shut with no holders, which is also PollGate's initial state.
  poll.reset();
  micGain = fresh.micGain;
  instGain = fresh.instGain;
  headphoneVolume = fresh.headphoneVolume;
  lineVolume = fresh.lineVolume;
  micMuteState = fresh.micMuteState;
  mic48VState = fresh.mic48VState;
  instMuteState = fresh.instMuteState;
  inst48VState = fresh.inst48VState;
  hpMuteState = fresh.hpMuteState;
  hpHiState = fresh.hpHiState;
  lineOutMuteState = fresh.lineOutMuteState;
  timestamp = fresh.timestamp;
  unitsReady = fresh.unitsReady.load();
  dspSetting = fresh.dspSetting;
  // Through the setters, so the swaps stay atomic and the sample rate is written under its mutex.
  setInputUnits(fresh.inputUnits());
  setOutputUnits(fresh.outputUnits());
  setSampleRate(fresh.sampleRate());
}

}  // namespace k5
