#include "engine/AudioRouter.h"

#include <cmath>
#include <cstdio>
#include <mutex>

#include "core/state/NotificationCenter.h"
#include "core/state/NotificationNames.h"
#include "core/util/Diagnostics.h"
#include "core/util/MainQueue.h"

namespace k5 {

namespace {
// Contexts of the sample-rate listeners. A listener is never removed, and a change may
// still be on its way to the background queue when a manager goes, so each context (a
// weak reference) lives until the process ends.
std::mutex g_contextsMutex;
std::vector<std::unique_ptr<std::weak_ptr<AudioRouter>>>& listenerContexts() {
  static std::vector<std::unique_ptr<std::weak_ptr<AudioRouter>>> contexts;
  return contexts;
}

std::string rateText(double rate) {
  char text[48];
  std::snprintf(text, sizeof text, "%lldHz", static_cast<long long>(rate));
  return text;
}
}  // namespace

std::shared_ptr<AudioRouter> AudioRouter::create(DeviceState& state, std::shared_ptr<AudioDevice> aggregateDevice,
                                                       std::shared_ptr<AudioDevice> loopbackDevice,
                                                       std::shared_ptr<AudioDevice> interfaceDevice) {
  std::shared_ptr<AudioRouter> helper(new AudioRouter(state));
  if (aggregateDevice) {
    {
      std::lock_guard lock(g_contextsMutex);
      listenerContexts().push_back(std::make_unique<std::weak_ptr<AudioRouter>>(helper));
      helper->listenerContext_ = listenerContexts().back().get();
    }
    aggregateDevice->hardware()->addPropertyListener(aggregateDevice->deviceID, helper->propAddress_,
                                                       &AudioRouter::onSampleRateProperty, helper->listenerContext_);
  }
  helper->setDevices(std::move(aggregateDevice), std::move(loopbackDevice), std::move(interfaceDevice), true);
  return helper;
}

AudioRouter::~AudioRouter() {
  for (auto& o : outputUnits_) o->stop();
  for (auto& e : inputUnits_) e->stop();
}

void AudioRouter::reconfigure(std::shared_ptr<AudioDevice> aggregateDevice,
                                 std::shared_ptr<AudioDevice> loopbackDevice,
                                 std::shared_ptr<AudioDevice> interfaceDevice) {
  setDevices(std::move(aggregateDevice), std::move(loopbackDevice), std::move(interfaceDevice), false);
}

void AudioRouter::setDevices(std::shared_ptr<AudioDevice> aggregateDevice,
                                std::shared_ptr<AudioDevice> loopbackDevice,
                                std::shared_ptr<AudioDevice> interfaceDevice, bool restore) {
  aggregationDevice_ = aggregateDevice;
  nullAudioDevice_ = loopbackDevice;
  hardwareDevice_ = interfaceDevice;
  auto& share = state_;
  share.aggregateDevice.store(aggregateDevice);
  share.interfaceDevice.store(interfaceDevice);
  share.loopbackDevice.store(loopbackDevice);
  if (interfaceDevice) {
    share.interfaceOutputChannels = interfaceDevice->channels(Direction::output);
    share.interfaceInputChannels = interfaceDevice->channels(Direction::input);
  } else {
    share.interfaceOutputChannels = 0;
    share.interfaceInputChannels = 0;
  }
  if (aggregateDevice) {
    if (auto r = aggregateDevice->nominalSampleRate()) {
      share.setSampleRate(rateText(*r));
      NotificationCenter::defaultCenter().post(notes::sampleRateShown);
      if (loopbackDevice) {
        auto nr = loopbackDevice->nominalSampleRate();
        if (nr && *nr != *r) loopbackDevice->setNominalSampleRate(*r);
      }
    }
  }
  buildUnits(restore);
  // The desktop plays into the loopback device from each connect on. A rebuild after a rate
  // change leaves the default alone: the user may have chosen another output meanwhile.
  if (nullAudioDevice_) nullAudioDevice_->hardware()->setDefaultOutputDevice(nullAudioDevice_->deviceID);
}

void AudioRouter::buildUnits(bool restore) {
  auto& share = state_;
  const std::optional<std::int64_t> mode = share.firmwareMode;
  const BoolMatrix storedMap = share.routeMap();

  for (auto& o : outputUnits_) {
    o->setMeterLevel(0);
    o->stop();
  }
  for (auto& e : inputUnits_) {
    e->setMeterLevel(0);
    e->stop();
  }
  PlaybackUnitList previous = std::move(outputUnits_);
  outputUnits_.clear();
  inputUnits_.clear();

  // A device that is missing counts no channels, so it contributes no units.
  const std::uint32_t hin = hardwareDevice_ ? hardwareDevice_->channels(Direction::input) : 0;
  const std::uint32_t nin = nullAudioDevice_ ? nullAudioDevice_->channels(Direction::input) : 0;
  for (std::uint32_t i = 0; i < hin; ++i) inputUnits_.push_back(std::make_shared<CaptureUnit>(hardwareDevice_, i));
  for (std::uint32_t i = 0; i < nin; ++i) inputUnits_.push_back(std::make_shared<CaptureUnit>(nullAudioDevice_, i));
  auto inputs = std::make_shared<const CaptureUnitList>(inputUnits_);

  const std::uint32_t h = hardwareDevice_ ? hardwareDevice_->channels(Direction::output) : 0;
  const std::uint32_t n = nullAudioDevice_ ? nullAudioDevice_->channels(Direction::output) : 0;
  // Routes are numbered by unit position, and a firmware mode has its own channel layout
  // (modes 3 and 4 share one, but each keeps its own map): the previous units' routes mean
  // the same only for units built for this mode with these channel counts. Otherwise the
  // mode's own stored map is what the user had.
  const bool sameLayout = builtMode_ == mode && previous.size() == h + n && builtSources_ == inputUnits_.size();
  restore = restore || !sameLayout;
  const PlaybackUnit::Layout layout{hardwareDevice_, nullAudioDevice_, static_cast<int>(mode.value_or(0))};
  // One bank of stages per device: a source routed to several outputs of a device is
  // resampled once for all of them.
  const bool shared = PlaybackUnit::defaultSharedStages();
  const auto hardwareBank = shared ? PlaybackUnit::makeStageBank() : nullptr;
  const auto nullBank = shared ? PlaybackUnit::makeStageBank() : nullptr;
  for (std::uint32_t k = 0; k < h + n; ++k) {
    auto unit = k < h ? PlaybackUnit::create(hardwareDevice_, inputs, k, layout, hardwareBank)
                      : PlaybackUnit::create(nullAudioDevice_, inputs, k - h, layout, nullBank);
    outputUnits_.push_back(unit);
    // The previous list and the stored map may be shorter than the new list (another
    // mode's units, a map of another length): entries they lack restore nothing.
    if (sameLayout && k < previous.size() && previous[k]->isStart()) {
      unit->setEnabledSources(previous[k]->enabledSources());
      unit->setIsMute(previous[k]->isMute());
      unit->markStarted();
    }
    if (restore && k < storedMap.size()) {
      const auto& entry = storedMap[k];
      bool any = false;
      for (bool f : entry) any = any || f;
      if (any) {
        unit->setEnabledSources(entry);
        if (!unit->isStart()) unit->markStarted();
      }
    }
  }
  previous.clear();
  builtMode_ = mode;
  builtSources_ = inputUnits_.size();

  auto outputs = std::make_shared<const PlaybackUnitList>(outputUnits_);
  BoolMatrix map;
  for (const auto& o : outputUnits_) map.push_back(o->enabledSources());
  // The map is stored under the mode the units were built for, even when the mode
  // changes again before the background queue gets to it.
  auto handOver = [&s = state_, inputs, outputs, map, mode] {
    s.setInputUnits(inputs);
    s.setOutputUnits(outputs);
    s.unitsReady = true;
    s.setRouteMap(map, mode);
  };
  AudioDevice* any = hardwareDevice_ ? hardwareDevice_.get() : nullAudioDevice_.get();
  if (any)
    any->hardware()->backgroundQueue().post(handOver);
  else
    handOver();
  if (onUnitsBuilt) onUnitsBuilt();
}

bool AudioRouter::setCrosspointGain(int row, int column, float gain) {
  if (!aggregationDevice_ || row < 1 || column < 1 || column > static_cast<int>(outputUnits_.size())) return false;
  MatrixMixer* mixer = outputUnits_[static_cast<std::size_t>(column - 1)]->mixerUnit();
  if (!mixer) return false;
  const auto first = static_cast<std::uint32_t>(2 * (row - 1));
  for (std::uint32_t element : {first, first + 1}) {
    if (int status = mixer->setVolume(MixerScope::input, element, gain / 100.0f)) diagPrintf("Error: %d\n", status);
  }
  return true;
}

bool AudioRouter::setPairGain(int firstColumn, double gain) {
  auto unitAt = [this](int column) -> MatrixMixer* {
    if (column < 1 || column > static_cast<int>(outputUnits_.size())) return nullptr;
    return outputUnits_[static_cast<std::size_t>(column - 1)]->mixerUnit();
  };
  MatrixMixer* a = unitAt(firstColumn);
  MatrixMixer* b = unitAt(firstColumn + 1);
  if (!a || !b) return false;
  for (MatrixMixer* m : {a, b}) m->setVolume(MixerScope::global, MatrixMixer::kMasterElement, static_cast<float>(gain));
  return true;
}

void AudioRouter::setRoute(std::int64_t source, std::int64_t destination, int on) {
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

void AudioRouter::storeChannelMap() {
  BoolMatrix map;
  for (const auto& o : outputUnits_) map.push_back(o->enabledSources());
  state_.setRouteMap(map, builtMode_);
}

int AudioRouter::onSampleRateProperty(AudioObjectID, std::uint32_t, const PropertyAddress*, void* context) {
  auto* weak = static_cast<std::weak_ptr<AudioRouter>*>(context);
  std::shared_ptr<AudioRouter> self = weak ? weak->lock() : nullptr;
  if (!self) return 0;
  // The rebuild replaces the unit lists that route changes on the main thread work on:
  // it runs there too. Changes that arrive before it ran are all handled by it.
  if (self->rateChangePending_.exchange(true)) return 0;
  MainQueue::main().post([w = std::weak_ptr<AudioRouter>(self)] {
    if (auto s = w.lock()) s->sampleRateChanged();
  });
  return 0;
}

void AudioRouter::sampleRateChanged() {
  rateChangePending_ = false;
  auto& share = state_;
  if (!share.unitsReady.load()) return;
  if (share.timestamp && MainQueue::main().now() - *share.timestamp < kSampleRateQuietTime) return;
  if (aggregationDevice_) {
    if (auto r = aggregationDevice_->nominalSampleRate()) {
      share.setSampleRate(rateText(*r));
      NotificationCenter::defaultCenter().post(notes::sampleRateShown);
      if (onSampleRateMenu) onSampleRateMenu(*r);
    }
  }
  buildUnits(false);
}

}  // namespace k5
