#include "engine/AudioHardware.h"

#include <algorithm>
#include <atomic>

#include "core/state/ZELShareHelper.h"

namespace k5 {

namespace {
std::shared_ptr<AudioHardware> g_current;
std::mutex g_currentMutex;
}  // namespace

std::shared_ptr<AudioHardware> AudioHardware::current() {
  std::lock_guard lock(g_currentMutex);
  return g_current;
}

void AudioHardware::setCurrent(std::shared_ptr<AudioHardware> hw) {
  {
    std::lock_guard lock(g_currentMutex);
    g_current = std::move(hw);
  }
  ZELShareHelper::setOutputChannelCounter(
      [](const AudioDevice& d) -> std::int64_t { return static_cast<std::int64_t>(d.channels(Direction::output)); });
}

AudioDeviceList AudioHardware::allDevices() {
  AudioDeviceList out;
  for (AudioObjectID id : deviceIDs()) out.push_back(deviceByID(id));
  return out;
}

std::optional<AudioObjectID> AudioHardware::findByUid(const std::string& wanted) {
  for (AudioObjectID id : deviceIDs())
    if (auto u = uid(id); u && *u == wanted) return id;
  return std::nullopt;
}

std::optional<std::vector<AudioObjectID>> AudioHardware::aggregateMembers(const AggregateDescription& description) {
  if (description.uid.empty() || description.subdevices.empty()) return std::nullopt;
  std::vector<AudioObjectID> subs;
  for (const auto& s : description.subdevices) {
    auto id = findByUid(s.uid);
    if (!id) return std::nullopt;
    subs.push_back(*id);
  }
  auto master = findByUid(description.master);
  if (!master) return std::nullopt;
  std::stable_partition(subs.begin(), subs.end(), [&](AudioObjectID id) { return id == *master; });
  return subs;
}

std::shared_ptr<AudioDevice> AudioHardware::deviceByID(AudioObjectID id) {
  std::lock_guard lock(handlesMutex_);
  auto& slot = handles_[id];
  if (!slot) slot = std::make_shared<AudioDevice>(this, id);
  return slot;
}

std::shared_ptr<AudioDevice> AudioHardware::createAggregateDevice(const AudioDevice& master, const AudioDevice* second,
                                                                  const std::string& name, const std::string& uid) {
  auto masterUid = master.uid();
  if (!masterUid) return nullptr;
  AggregateDescription d;
  d.name = name;
  d.uid = uid;
  d.master = *masterUid;
  d.subdevices.push_back({*masterUid, 1});
  if (second) {
    auto secondUid = second->uid();
    if (secondUid && *secondUid != *masterUid) d.subdevices.push_back({*secondUid, 1});
  }
  auto id = createAggregate(d);
  if (!id) return nullptr;
  return deviceByID(*id);
}

std::optional<std::string> AudioDevice::uid() const { return hw_->uid(deviceID); }
std::optional<std::string> AudioDevice::modelUID() const { return hw_->modelUID(deviceID); }
std::optional<TransportType> AudioDevice::transportType() const { return hw_->transportType(deviceID); }
std::vector<std::shared_ptr<AudioDevice>> AudioDevice::subDevices() const {
  std::vector<std::shared_ptr<AudioDevice>> out;
  for (AudioObjectID id : hw_->ownedDevices(deviceID)) out.push_back(hw_->deviceByID(id));
  return out;
}
std::uint32_t AudioDevice::channels(Direction dir) const { return hw_->channels(deviceID, dir).value_or(0); }
std::optional<std::uint32_t> AudioDevice::safetyOffset(Direction dir) const { return hw_->safetyOffset(deviceID, dir); }
std::optional<std::uint32_t> AudioDevice::bufferFrameSize(Direction dir) const {
  return hw_->bufferFrameSize(deviceID, dir);
}
std::optional<double> AudioDevice::nominalSampleRate() const { return hw_->nominalSampleRate(deviceID); }
bool AudioDevice::setNominalSampleRate(double rate) const { return hw_->setNominalSampleRate(deviceID, rate); }
std::optional<double> AudioDevice::actualSampleRate() const { return hw_->actualSampleRate(deviceID); }

}  // namespace k5
