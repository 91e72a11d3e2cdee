/*
 * Holds the process-wide device-state object and keeps its routing map in the shared
 * SettingsStore, one key per firmware mode. The key is picked from hardMode when reading or
 * writing, unless a caller passes a mode. A read is checked against the aggregate device's output
 * channel count, supplied by a function the audio layer installs. resetForTesting copies every
 * field from a newly built instance, so any new field needs a line there too.
 */
#include "core/state/ZELShareHelper.h"

namespace k5 {

namespace {
// Null until the audio layer installs a counter; while null, channelMapArray applies no length
// check.
std::atomic<ZELShareHelper::ChannelCounter> g_counter{nullptr};
}

ZELShareHelper& ZELShareHelper::shared() {
  // Made with new and never deleted, so it is not destroyed along with the other statics at exit.
  static ZELShareHelper* instance = new ZELShareHelper();  // lives until the process ends
  return *instance;
}

// Only modes 1, 2 and 3 have keys of their own; no mode, 4 or any other number all share the 48
// key.
const char* ZELShareHelper::channelMapKey(std::optional<std::int64_t> mode) {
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

void ZELShareHelper::setOutputChannelCounter(ChannelCounter fn) { g_counter.store(fn); }

BoolMatrix ZELShareHelper::channelMapArray() const {
  BoolMatrix map = SettingsStore::shared().boolMatrix(channelMapKey(hardMode));
  auto agg = aggregationDevice.load();
  if (agg) {
    if (auto count = g_counter.load()) {
      // For example, a stored map of 10 rows while the aggregate device reports 14 output channels
      // gives an empty map instead of the mismatched one.
      if (static_cast<std::int64_t>(map.size()) != count(*agg)) return {};
    }
  }
  return map;
}

void ZELShareHelper::setChannelMapArray(const BoolMatrix& map) { setChannelMapArray(map, hardMode); }

void ZELShareHelper::setChannelMapArray(const BoolMatrix& map, std::optional<std::int64_t> mode) {
  // Goes through setBoolMatrix, which writes the file at once unless a SettingsStore::Batch is
  // open.
  SettingsStore::shared().setBoolMatrix(channelMapKey(mode), map);
}

void ZELShareHelper::resetForTesting() {
  // Every value comes from a freshly made store, so that a test sees the initial values the
  // program starts with rather than a second list of them.
  const ZELShareHelper fresh;
  hardMode = fresh.hardMode;
  hardOutChannel = fresh.hardOutChannel;
  hardInputChannel = fresh.hardInputChannel;
  link = fresh.link;
  hasPopUpWindow = fresh.hasPopUpWindow;
  audio = fresh.audio;
  // std::atomic cannot be assigned from another atomic, so each value is copied with load and
  // store.
  aggregationDevice.store(fresh.aggregationDevice.load());
  nullAudioDevice.store(fresh.nullAudioDevice.load());
  hardwareDevice.store(fresh.hardwareDevice.load());
  deviceName = fresh.deviceName;
  deviceSn = fresh.deviceSn;
  deviceVersion = fresh.deviceVersion;
  firmware = fresh.firmware;
  isHasOTGMax = fresh.isHasOTGMax;
  canReadStatue = fresh.canReadStatue.load();
  micIn1Volume = fresh.micIn1Volume;
  micIn2Volume = fresh.micIn2Volume;
  micOutVolume = fresh.micOutVolume;
  lineOut34Volume = fresh.lineOut34Volume;
  micMuteState = fresh.micMuteState;
  mic48VState = fresh.mic48VState;
  instMuteState = fresh.instMuteState;
  inst48VState = fresh.inst48VState;
  hpMuteState = fresh.hpMuteState;
  hpHiState = fresh.hpHiState;
  lineOutMuteState = fresh.lineOutMuteState;
  timestamp = fresh.timestamp;
  isInit = fresh.isInit.load();
  dspSetting = fresh.dspSetting;
  indexQuoteArray = fresh.indexQuoteArray;
  // Goes through the setters so the unit lists are swapped atomically and sampleRate_ is written
  // under textMutex_.
  setInputUnits(fresh.inputUnits());
  setOutputUnits(fresh.outputUnits());
  setSampleRate(fresh.sampleRate());
}

}  // namespace k5
