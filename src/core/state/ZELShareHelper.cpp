#include "core/state/ZELShareHelper.h"

namespace k5 {

namespace {
std::atomic<ZELShareHelper::ChannelCounter> g_counter{nullptr};
}

ZELShareHelper& ZELShareHelper::shared() {
  static ZELShareHelper* instance = new ZELShareHelper();  // lives until the process ends
  return *instance;
}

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
  auto agg = std::atomic_load(&aggregationDevice);
  if (agg) {
    if (auto count = g_counter.load()) {
      if (static_cast<std::int64_t>(map.size()) != count(*agg)) return {};
    }
  }
  return map;
}

void ZELShareHelper::setChannelMapArray(const BoolMatrix& map) {
  SettingsStore::shared().setBoolMatrix(channelMapKey(hardMode), map);
}

void ZELShareHelper::resetForTesting() {
  hardMode.reset();
  hardOutChannel.reset();
  hardInputChannel.reset();
  link = true;
  hasPopUpWindow = false;
  audio.reset();
  aggregationDevice.reset();
  nullAudioDevice.reset();
  hardwareDevice.reset();
  deviceName.clear();
  deviceSn.clear();
  deviceVersion.clear();
  firmware = 0;
  isHasOTGMax = true;
  canReadStatue = false;
  micIn1Volume = micIn2Volume = micOutVolume = lineOut34Volume = 0;
  micMuteState = mic48VState = instMuteState = inst48VState = 0;
  hpMuteState = hpHiState = lineOutMuteState = 0;
  timestamp.reset();
  isInit = false;
  dspSetting.reset();
  indexQuoteArray.fill(0);
  setInputUnits(nullptr);
  setOutputUnits(nullptr);
  setSampleRate({});
}

}  // namespace k5
