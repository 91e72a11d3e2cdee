#include "engine/ZELAudioHelper.h"

#include <cmath>
#include <cstdio>
#include <mutex>

#include "core/link/DeviceLink.h"
#include "core/state/NotificationCenter.h"
#include "core/state/NotificationNames.h"
#include "core/state/SettingsStore.h"
#include "core/util/MainQueue.h"

namespace k5 {

namespace {
// Contexts of the sample-rate listeners. A listener is never removed, and a change may
// still be on its way to the background queue when a manager goes, so each context (a
// weak reference) lives until the process ends.
std::mutex g_contextsMutex;
std::vector<std::unique_ptr<std::weak_ptr<ZELAudioHelper>>>& listenerContexts() {
  static std::vector<std::unique_ptr<std::weak_ptr<ZELAudioHelper>>> contexts;
  return contexts;
}

std::string rateText(double rate) {
  char text[48];
  std::snprintf(text, sizeof text, "%lldHz", static_cast<long long>(rate));
  return text;
}
}  // namespace

std::shared_ptr<ZELAudioHelper> ZELAudioHelper::create(std::shared_ptr<AudioDevice> aggregationDevice,
                                                       std::shared_ptr<AudioDevice> nullAudioDevice,
                                                       std::shared_ptr<AudioDevice> hardwareDevice) {
  std::shared_ptr<ZELAudioHelper> helper(new ZELAudioHelper());
  if (aggregationDevice) {
    {
      std::lock_guard lock(g_contextsMutex);
      listenerContexts().push_back(std::make_unique<std::weak_ptr<ZELAudioHelper>>(helper));
      helper->listenerContext_ = listenerContexts().back().get();
    }
    aggregationDevice->hardware()->addPropertyListener(aggregationDevice->deviceID, helper->propAddress_,
                                                       &ZELAudioHelper::sampleCallBack, helper->listenerContext_);
  }
  helper->setDevices(std::move(aggregationDevice), std::move(nullAudioDevice), std::move(hardwareDevice), true);
  return helper;
}

ZELAudioHelper::~ZELAudioHelper() {
  for (auto& o : outputUnits_) o->stop();
  for (auto& e : inputUnits_) e->stop();
}

void ZELAudioHelper::reconfigure(std::shared_ptr<AudioDevice> aggregationDevice,
                                 std::shared_ptr<AudioDevice> nullAudioDevice,
                                 std::shared_ptr<AudioDevice> hardwareDevice) {
  MainQueue::main().after(kVolumeRestoreDelay, [] { restoreVolumes(); });
  setDevices(std::move(aggregationDevice), std::move(nullAudioDevice), std::move(hardwareDevice), false);
}

void ZELAudioHelper::restoreVolumes() {
  auto& store = SettingsStore::shared();
  auto send = [&](const char* key, std::initializer_list<std::pair<std::uint8_t, std::uint8_t>> targets) {
    std::int64_t v = store.intValue(key, 0);
    if (v < 1) return;
    // Volume bytes are 1..255; anything larger in a hand-edited store is not sent.
    if (v > 255) return;
    for (auto [dir, ch] : targets) DeviceLink::SetVolume(dir, ch, static_cast<std::uint8_t>(v));
  };
  send("micIn1Volume", {{DeviceLink::kDirInput, 1}});
  send("micIn2Volume", {{DeviceLink::kDirInput, 2}});
  send("hoOutVolume", {{DeviceLink::kDirOutput, 1}, {DeviceLink::kDirOutput, 2}});
  send("LineOutVolume", {{DeviceLink::kDirOutput, 3}, {DeviceLink::kDirOutput, 4}});
}

void ZELAudioHelper::setDevices(std::shared_ptr<AudioDevice> aggregationDevice,
                                std::shared_ptr<AudioDevice> nullAudioDevice,
                                std::shared_ptr<AudioDevice> hardwareDevice, bool restore) {
  aggregationDevice_ = aggregationDevice;
  nullAudioDevice_ = nullAudioDevice;
  hardwareDevice_ = hardwareDevice;
  auto& share = ZELShareHelper::shared();
  share.aggregationDevice.store(aggregationDevice);
  share.hardwareDevice.store(hardwareDevice);
  share.nullAudioDevice.store(nullAudioDevice);
  if (hardwareDevice) {
    share.hardOutChannel = hardwareDevice->channels(Direction::output);
    share.hardInputChannel = hardwareDevice->channels(Direction::input);
  } else {
    share.hardOutChannel = 0;
    share.hardInputChannel = 0;
  }
  if (aggregationDevice) {
    if (auto r = aggregationDevice->nominalSampleRate()) {
      share.setSampleRate(rateText(*r));
      NotificationCenter::defaultCenter().post(notes::changeSampeRate);
      if (nullAudioDevice) {
        auto nr = nullAudioDevice->nominalSampleRate();
        if (nr && *nr != *r) nullAudioDevice->setNominalSampleRate(*r);
      }
    }
  }
  buildUnit(restore);
}

void ZELAudioHelper::buildUnit(bool restore) {
  auto& share = ZELShareHelper::shared();
  const std::optional<std::int64_t> mode = share.hardMode;
  const BoolMatrix storedMap = share.channelMapArray();

  for (auto& o : outputUnits_) {
    o->setVolumeIntensity(0);
    o->stop();
  }
  for (auto& e : inputUnits_) {
    e->setVolumeIntensity(0);
    e->stop();
  }
  OutputList previous = std::move(outputUnits_);
  outputUnits_.clear();
  inputUnits_.clear();

  // A device that is missing counts no channels, so it contributes no units.
  const std::uint32_t hin = hardwareDevice_ ? hardwareDevice_->channels(Direction::input) : 0;
  const std::uint32_t nin = nullAudioDevice_ ? nullAudioDevice_->channels(Direction::input) : 0;
  for (std::uint32_t i = 0; i < hin; ++i) inputUnits_.push_back(std::make_shared<Engine>(hardwareDevice_, i));
  for (std::uint32_t i = 0; i < nin; ++i) inputUnits_.push_back(std::make_shared<Engine>(nullAudioDevice_, i));
  auto inputs = std::make_shared<const EngineList>(inputUnits_);

  const std::uint32_t h = hardwareDevice_ ? hardwareDevice_->channels(Direction::output) : 0;
  const std::uint32_t n = nullAudioDevice_ ? nullAudioDevice_->channels(Direction::output) : 0;
  // Routes are numbered by unit position, and a firmware mode has its own channel layout
  // (modes 3 and 4 share one, but each keeps its own map): the previous units' routes mean
  // the same only for units built for this mode with these channel counts. Otherwise the
  // mode's own stored map is what the user had.
  const bool sameLayout = builtMode_ == mode && previous.size() == h + n && builtSources_ == inputUnits_.size();
  restore = restore || !sameLayout;
  for (std::uint32_t k = 0; k < h + n; ++k) {
    auto unit = k < h ? Output::create(hardwareDevice_, inputs, k) : Output::create(nullAudioDevice_, inputs, k - h);
    outputUnits_.push_back(unit);
    // The previous list and the stored map may be shorter than the new list (another
    // mode's units, a map of another length): entries they lack restore nothing.
    if (sameLayout && k < previous.size() && previous[k]->isStart()) {
      unit->setEnableArray(previous[k]->enableArray());
      unit->setIsMute(previous[k]->isMute());
      unit->markStarted();
    }
    if (restore && k < storedMap.size()) {
      const auto& entry = storedMap[k];
      bool any = false;
      for (bool f : entry) any = any || f;
      if (any) {
        unit->setEnableArray(entry);
        if (!unit->isStart()) unit->markStarted();
      }
    }
  }
  previous.clear();
  builtMode_ = mode;
  builtSources_ = inputUnits_.size();

  if (nullAudioDevice_) nullAudioDevice_->hardware()->setDefaultOutputDevice(nullAudioDevice_->deviceID);

  auto outputs = std::make_shared<const OutputList>(outputUnits_);
  BoolMatrix map;
  for (const auto& o : outputUnits_) map.push_back(o->enableArray());
  // The map is stored under the mode the units were built for, even when the mode
  // changes again before the background queue gets to it.
  auto handOver = [inputs, outputs, map, mode] {
    auto& s = ZELShareHelper::shared();
    s.setInputUnits(inputs);
    s.setOutputUnits(outputs);
    s.isInit = true;
    s.canReadStatue = true;
    s.setChannelMapArray(map, mode);
  };
  AudioDevice* any = hardwareDevice_ ? hardwareDevice_.get() : nullAudioDevice_.get();
  if (any)
    any->hardware()->backgroundQueue().post(handOver);
  else
    handOver();
}

void ZELAudioHelper::setRoute(std::int64_t source, std::int64_t destination, int on) {
  if (destination < 0 || static_cast<std::size_t>(destination) >= outputUnits_.size()) return;
  auto& unit = outputUnits_[static_cast<std::size_t>(destination)];
  if (source >= 0 && source < static_cast<std::int64_t>(inputUnits_.size())) {
    if (unit->isStart()) {
      unit->setEnabled(static_cast<std::size_t>(source), on == 1);
    } else if (on == 1) {
      unit->markStarted();
      unit->setEnabled(static_cast<std::size_t>(source), true);
    }
  }
  storeChannelMap();
}

void ZELAudioHelper::storeChannelMap() {
  BoolMatrix map;
  for (const auto& o : outputUnits_) map.push_back(o->enableArray());
  ZELShareHelper::shared().setChannelMapArray(map, builtMode_);
}

int ZELAudioHelper::sampleCallBack(AudioObjectID, std::uint32_t, const PropertyAddress*, void* context) {
  auto* weak = static_cast<std::weak_ptr<ZELAudioHelper>*>(context);
  std::shared_ptr<ZELAudioHelper> self = weak ? weak->lock() : nullptr;
  if (!self) return 0;
  // The rebuild replaces the unit lists that route changes on the main thread work on:
  // it runs there too. Changes that arrive before it ran are all handled by it.
  if (self->rateChangePending_.exchange(true)) return 0;
  MainQueue::main().post([w = std::weak_ptr<ZELAudioHelper>(self)] {
    if (auto s = w.lock()) s->sampleRateChanged();
  });
  return 0;
}

void ZELAudioHelper::sampleRateChanged() {
  rateChangePending_ = false;
  auto& share = ZELShareHelper::shared();
  if (!share.isInit.load()) return;
  if (share.timestamp && MainQueue::main().now() - *share.timestamp < kSampleRateQuietTime) return;
  if (aggregationDevice_) {
    if (auto r = aggregationDevice_->nominalSampleRate()) {
      share.setSampleRate(rateText(*r));
      NotificationCenter::defaultCenter().post(notes::changeSampeRate);
      if (onSampleRateMenu) onSampleRateMenu(*r);
    }
  }
  buildUnit(false);
}

}  // namespace k5
