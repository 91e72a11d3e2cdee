/*
 * Gives the audio layer one process-wide instance and a cached handle per device ID, and layers
 * aggregate devices over the backend's plain devices. Each public property call checks the ID
 * against kFirstAggregateID: a plain ID goes straight to the backend's plain* hooks. An
 * aggregate's answer is built from the member UIDs it stores, which presentMembers resolves to
 * current plain IDs under aggregatesMutex_. Clock properties come from the master alone, and
 * channels are summed over the present members. Backends call notifyAggregateRateListeners and
 * postDeviceListChange, which do their work on the background and main queues.
 */
#include "engine/AudioHardware.h"

#include <algorithm>
#include <atomic>

#include "core/state/NotificationCenter.h"
#include "core/state/NotificationNames.h"
#include "core/state/DeviceState.h"
#include "core/util/Diagnostics.h"
#include "core/util/MainQueue.h"

namespace k5 {

namespace {
// Read and replaced only under g_currentMutex; current() returns a shared copy, so a caller's
// instance stays alive even if setCurrent replaces it.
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
  // The counter is installed on every call, even with an empty hw, and reads through the device it
  // is given, so it counts for whichever hardware that device belongs to.
  DeviceState::setOutputChannelCounter(
      [](const AudioDevice& d) -> std::int64_t { return static_cast<std::int64_t>(d.channels(Direction::output)); });
}

AudioDeviceList AudioHardware::allDevices() {
  AudioDeviceList out;
  for (AudioObjectID id : deviceIDs()) out.push_back(deviceByID(id));
  return out;
}

std::shared_ptr<AudioDevice> AudioHardware::deviceByID(AudioObjectID id) {
  std::lock_guard lock(handlesMutex_);
  // operator[] inserts an empty slot on the first lookup, and a filled slot is never dropped. The
  // same ID therefore yields the same handle for this object's lifetime, and each handle keeps a
  // raw pointer back to this.
  auto& slot = handles_[id];
  if (!slot) slot = std::make_shared<AudioDevice>(this, id);
  return slot;
}

std::vector<AudioObjectID> AudioHardware::deviceIDs() {
  // Plain IDs come first, then aggregates in creation order.
  std::vector<AudioObjectID> ids = plainDeviceIDs();
  std::lock_guard lock(aggregatesMutex_);
  for (const auto& a : aggregates_) ids.push_back(a.id);
  return ids;
}

std::optional<AudioObjectID> AudioHardware::findPlainByUid(const std::string& wanted) {
  // The first plain device with that UID wins; a device whose UID is unreadable never matches.
  for (AudioObjectID id : plainDeviceIDs())
    if (auto u = plainUid(id); u && *u == wanted) return id;
  return std::nullopt;
}

std::optional<AudioObjectID> AudioHardware::findByUid(const std::string& wanted) {
  if (auto id = findPlainByUid(wanted)) return id;
  std::lock_guard lock(aggregatesMutex_);
  for (const auto& a : aggregates_)
    if (a.uid == wanted) return a.id;
  return std::nullopt;
}

// --- aggregates ------------------------------------------------------------------------------
std::vector<AudioObjectID> AudioHardware::presentMembers(Aggregate& a) {
  std::vector<AudioObjectID> out;
  for (std::size_t i = 0; i < a.memberUids.size(); ++i) {
    // seen refers into lastSeen, so a rescan updates the record for the next call. For example,
    // with members ["A","B"] and lastSeen [5,0], if B now answers at 9, the result is [5,9] and
    // lastSeen becomes [5,9].
    AudioObjectID& seen = a.lastSeen[i];
    // The device the member was last found as still answers to its UID (the usual case);
    // otherwise it went away and may be back under a new ID.
    if (!seen || plainUid(seen) != a.memberUids[i]) seen = findPlainByUid(a.memberUids[i]).value_or(0);
    // Absent members are skipped, so the front is the master only when it is present. Callers
    // check this by comparing the front with lastSeen.front(), which is 0 when the master is
    // missing.
    if (seen) out.push_back(seen);
  }
  return out;
}

std::optional<std::vector<AudioObjectID>> AudioHardware::membersOf(AudioObjectID id) {
  // Nothing comes back only for IDs below kFirstAggregateID; an ID in the aggregate range that was
  // never made gets an empty list.
  if (!isAggregate(id)) return std::nullopt;
  std::lock_guard lock(aggregatesMutex_);
  for (auto& a : aggregates_)
    if (a.id == id) return presentMembers(a);
  return std::vector<AudioObjectID>{};
}

std::optional<AudioObjectID> AudioHardware::createAggregate(const AggregateDescription& description) {
  if (description.uid.empty() || description.subdevices.empty()) return std::nullopt;
  std::vector<std::string> uids;
  for (const auto& s : description.subdevices) {
    if (!findPlainByUid(s.uid)) return std::nullopt;
    // Each UID is kept once, in first-seen order.
    if (std::find(uids.begin(), uids.end(), s.uid) == uids.end()) uids.push_back(s.uid);
  }
  if (!findPlainByUid(description.master)) return std::nullopt;
  // The master's UID moves to the front while the others keep their order: ["B","A","C"] with
  // master "A" gives ["A","B","C"].
  std::stable_partition(uids.begin(), uids.end(), [&](const std::string& u) { return u == description.master; });
  // An aggregate's UID also names no plain device.
  if (findPlainByUid(description.uid)) return std::nullopt;

  AudioObjectID id = kAudioObjectUnknown;
  bool made = false;
  {
    std::lock_guard lock(aggregatesMutex_);
    auto it = std::find_if(aggregates_.begin(), aggregates_.end(),
                           [&](const Aggregate& a) { return a.uid == description.uid; });
    if (it == aggregates_.end()) {
      // The limit applies only to new UIDs, so an existing aggregate can still be redefined when
      // 64 exist.
      if (aggregates_.size() >= kMaxAggregates) {
        diagLine("audio: too many aggregate devices; " + description.uid + " is not made");
        return std::nullopt;
      }
      aggregates_.push_back({});
      it = std::prev(aggregates_.end());
      // Aggregates are never removed, so IDs based on their index stay unique: the first is
      // 0x10000, the second 0x10001.
      it->id = kFirstAggregateID + static_cast<AudioObjectID>(aggregates_.size() - 1);
      it->uid = description.uid;
      made = true;
    }
    it->name = description.name;
    it->memberUids = std::move(uids);
    // Resetting lastSeen to unknown makes the next presentMembers look up every member by UID.
    it->lastSeen.assign(it->memberUids.size(), kAudioObjectUnknown);
    id = it->id;
  }
  // Posted after the lock is released; a redefinition posts nothing because its ID was already
  // listed.
  if (made) postDeviceListChange({id}, {});
  return id;
}

std::shared_ptr<AudioDevice> AudioHardware::createAggregateDevice(const AudioDevice& master, const AudioDevice* second,
                                                                  const std::string& name, const std::string& uid) {
  auto masterUid = master.uid();
  if (!masterUid) return nullptr;
  AggregateDescription d;
  d.name = name;
  d.uid = uid;
  d.master = *masterUid;
  // Both sub-devices get drift 1; the second joins only when its UID is readable and differs from
  // the master's.
  d.subdevices.push_back({*masterUid, 1});
  if (second) {
    auto secondUid = second->uid();
    if (secondUid && *secondUid != *masterUid) d.subdevices.push_back({*secondUid, 1});
  }
  auto id = createAggregate(d);
  if (!id) return nullptr;
  return deviceByID(*id);
}

void AudioHardware::notifyAggregateRateListeners(AudioObjectID changed) {
  std::vector<AggregateListener> due;
  {
    std::lock_guard lock(aggregatesMutex_);
    for (const auto& l : aggregateListeners_) {
      if (l.address.selector != PropertySelector::nominalSampleRate) continue;
      for (auto& a : aggregates_) {
        if (a.id != l.id) continue;
        const auto members = presentMembers(a);
        // An aggregate's rate is its master's: only a present master's change counts.
        const bool masterHere = !members.empty() && members.front() == a.lastSeen.front();
        if (masterHere && (changed == kAudioObjectUnknown || members.front() == changed)) due.push_back(l);
      }
    }
  }
  // aggregatesMutex_ is released before any listener runs; each runs as its own background task
  // with its own copy of the address.
  for (const auto& l : due)
    backgroundQueue().post([l] {
      PropertyAddress a = l.address;
      l.proc(l.id, 1, &a, l.context);
    });
}

void AudioHardware::postDeviceListChange(const std::vector<AudioObjectID>& added,
                                         const std::vector<AudioObjectID>& removed) {
  if (added.empty() && removed.empty()) return;
  AudioDeviceList a, r;
  // Handles are resolved on the calling thread, and the notification carries them as
  // AudioDeviceLists.
  for (auto id : added) a.push_back(deviceByID(id));
  for (auto id : removed) r.push_back(deviceByID(id));
  MainQueue::main().post([a = std::move(a), r = std::move(r)] {
    NotificationCenter::defaultCenter().post(notes::deviceListChanged, {},
                                             UserInfo{{"addedDevices", a}, {"removedDevices", r}});
  });
}

// --- properties: an aggregate's from its present members, a plain device's from the backend.
std::optional<std::string> AudioHardware::uid(AudioObjectID id) {
  if (!isAggregate(id)) return plainUid(id);
  std::lock_guard lock(aggregatesMutex_);
  for (const auto& a : aggregates_)
    if (a.id == id) return a.uid;
  return std::nullopt;
}

std::optional<std::string> AudioHardware::modelUID(AudioObjectID id) {
  if (!isAggregate(id)) return plainModelUID(id);
  return std::nullopt;
}

std::optional<TransportType> AudioHardware::transportType(AudioObjectID id) {
  if (!isAggregate(id)) return plainTransportType(id);
  // An aggregate-range ID that was never made has no UID, so it gets no transport type.
  if (!uid(id)) return std::nullopt;
  return TransportType::aggregate;
}

std::vector<AudioObjectID> AudioHardware::ownedDevices(AudioObjectID id) { return membersOf(id).value_or(std::vector<AudioObjectID>{}); }

std::optional<std::uint32_t> AudioHardware::channels(AudioObjectID id, Direction dir) {
  auto members = membersOf(id);
  if (!members) return plainChannels(id, dir);
  // membersOf returns an empty list for an unknown aggregate ID; this check turns that into
  // nothing, while a known aggregate with no present members reports 0.
  if (!uid(id)) return std::nullopt;
  std::uint32_t sum = 0;
  // An absent or unreadable member counts 0: a master with 2 outputs plus an unplugged second
  // device with 8 gives 2.
  for (auto m : *members) sum += plainChannels(m, dir).value_or(0);
  return sum;
}

// An aggregate's clock-related properties are its master's.
std::optional<std::uint32_t> AudioHardware::safetyOffset(AudioObjectID id, Direction dir) {
  if (!isAggregate(id)) return plainSafetyOffset(id, dir);
  // masterOf takes aggregatesMutex_; the backend getter then runs with the lock released.
  auto m = masterOf(id);
  return m ? plainSafetyOffset(*m, dir) : std::nullopt;
}

std::optional<std::uint32_t> AudioHardware::bufferFrameSize(AudioObjectID id, Direction dir) {
  if (!isAggregate(id)) return plainBufferFrameSize(id, dir);
  auto m = masterOf(id);
  return m ? plainBufferFrameSize(*m, dir) : std::nullopt;
}

std::optional<double> AudioHardware::nominalSampleRate(AudioObjectID id) {
  if (!isAggregate(id)) return plainNominalSampleRate(id);
  auto m = masterOf(id);
  return m ? plainNominalSampleRate(*m) : std::nullopt;
}

bool AudioHardware::setNominalSampleRate(AudioObjectID id, double rate) {
  auto members = membersOf(id);
  if (!members) return plainSetNominalSampleRate(id, rate);
  // An aggregate runs all its sub-devices at one rate; without its master it has none.
  if (!masterOf(id)) return false;
  bool ok = true;
  // The call sits left of && so every present member is set even after one fails; the result is
  // false if any set failed.
  for (auto m : *members) ok = plainSetNominalSampleRate(m, rate) && ok;
  return ok;
}

std::optional<double> AudioHardware::actualSampleRate(AudioObjectID id) {
  if (!isAggregate(id)) return plainActualSampleRate(id);
  auto m = masterOf(id);
  return m ? plainActualSampleRate(*m) : std::nullopt;
}

std::optional<AudioObjectID> AudioHardware::masterOf(AudioObjectID id) {
  std::lock_guard lock(aggregatesMutex_);
  for (auto& a : aggregates_) {
    if (a.id != id) continue;
    const auto members = presentMembers(a);
    // The same master-present test as in notifyAggregateRateListeners.
    if (!members.empty() && members.front() == a.lastSeen.front()) return members.front();
    return std::nullopt;
  }
  return std::nullopt;
}

bool AudioHardware::setDefaultOutputDevice(AudioObjectID id) {
  // Applications play into a plain device; an aggregate is not offered to them.
  if (isAggregate(id)) return false;
  return plainSetDefaultOutputDevice(id);
}

bool AudioHardware::addPropertyListener(AudioObjectID id, PropertyAddress address, ListenerProc proc,
                                        void* context) {
  if (!isAggregate(id)) return plainAddPropertyListener(id, address, proc, context);
  // A listener is stored whatever its selector, but notifyAggregateRateListeners only calls the
  // nominalSampleRate ones.
  if (!proc || !uid(id)) return false;
  std::lock_guard lock(aggregatesMutex_);
  aggregateListeners_.push_back({id, address, proc, context});
  return true;
}

bool AudioHardware::startIo(AudioObjectID id, IoClient* client) {
  // Aggregates get no I/O of their own, and a null client is refused before it reaches the
  // backend.
  if (isAggregate(id) || !client) return false;
  return plainStartIo(id, client);
}

void AudioHardware::stopIo(AudioObjectID id, IoClient* client) {
  if (isAggregate(id) || !client) return;
  plainStopIo(id, client);
}

std::optional<std::string> AudioDevice::uid() const { return hw_->uid(deviceID); }
std::optional<std::string> AudioDevice::modelUID() const { return hw_->modelUID(deviceID); }
std::optional<TransportType> AudioDevice::transportType() const { return hw_->transportType(deviceID); }
std::vector<std::shared_ptr<AudioDevice>> AudioDevice::subDevices() const {
  std::vector<std::shared_ptr<AudioDevice>> out;
  for (AudioObjectID id : hw_->ownedDevices(deviceID)) out.push_back(hw_->deviceByID(id));
  return out;
}
// An unknown or unreadable channel count becomes 0 here, unlike the other getters, which return
// nothing.
std::uint32_t AudioDevice::channels(Direction dir) const { return hw_->channels(deviceID, dir).value_or(0); }
std::optional<std::uint32_t> AudioDevice::safetyOffset(Direction dir) const { return hw_->safetyOffset(deviceID, dir); }
std::optional<std::uint32_t> AudioDevice::bufferFrameSize(Direction dir) const {
  return hw_->bufferFrameSize(deviceID, dir);
}
std::optional<double> AudioDevice::nominalSampleRate() const { return hw_->nominalSampleRate(deviceID); }
bool AudioDevice::setNominalSampleRate(double rate) const { return hw_->setNominalSampleRate(deviceID, rate); }
std::optional<double> AudioDevice::actualSampleRate() const { return hw_->actualSampleRate(deviceID); }

}  // namespace k5
