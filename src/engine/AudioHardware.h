#pragma once
// The audio hardware layer: the only way the routing engine and the application shell
// reach the audio system. A backend (the simulated one under backends/sim, or a real one)
// implements AudioHardware; everything above sees AudioDevice handles and the operations
// below, never the backend.
//
// What a backend guarantees:
//  - Property getters give nothing when the device lacks the property or is gone. They
//    may be called from the main thread, background queues and, for the rate, size and
//    safety-offset getters, from real-time threads: those must not lock or allocate.
//  - Device-list changes are posted as the notification k5::notes::deviceListChanged on
//    the main queue with userInfo "addedDevices" and "removedDevices" (AudioDeviceList).
//  - Property listeners are called on the backend's background queue after the change.
//  - An IoClient started on a device is called once per I/O cycle on that device's
//    real-time thread with the device's input channels and its output channels (which
//    the client adds into; several clients of one device are summed). After stopIo
//    returns the client is no longer called and may be destroyed.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/TaskQueue.h"

namespace k5 {

using AudioObjectID = std::uint32_t;
inline constexpr AudioObjectID kAudioObjectUnknown = 0;

enum class Direction { input, output };
enum class TransportType { unknown, builtIn, usb, virtualDevice, aggregate };

// Selectors of the properties a listener may watch.
enum class PropertySelector { nominalSampleRate, actualSampleRate, deviceList };
struct PropertyAddress {
  PropertySelector selector = PropertySelector::nominalSampleRate;
};

class AudioHardware;

// A handle on one audio device of the audio system. Handles are cached per object ID by
// the hardware object: the same ID always gives the same handle.
class AudioDevice {
 public:
  AudioDevice(AudioHardware* hw, AudioObjectID id) : hw_(hw), deviceID(id) {}

  std::optional<std::string> uid() const;
  std::optional<std::string> modelUID() const;
  std::optional<TransportType> transportType() const;
  std::vector<std::shared_ptr<AudioDevice>> subDevices() const;  // empty for a plain device
  // Sum of the channels of the device's streams of that direction; 0 when unreadable.
  std::uint32_t channels(Direction dir) const;
  std::optional<std::uint32_t> safetyOffset(Direction dir) const;
  std::optional<std::uint32_t> bufferFrameSize(Direction dir) const;
  std::optional<double> nominalSampleRate() const;
  bool setNominalSampleRate(double rate) const;
  std::optional<double> actualSampleRate() const;

  AudioHardware* hardware() const { return hw_; }

 private:
  AudioHardware* hw_;

 public:
  const AudioObjectID deviceID;
};

using AudioDeviceList = std::vector<std::shared_ptr<AudioDevice>>;

// One started audio graph on a device: a capture unit or a playback unit.
class IoClient {
 public:
  virtual ~IoClient() = default;
  // Real-time thread of the device. `in` holds inCount device input channels, `out`
  // outCount device output channels to add into; each has `frames` samples. sampleTime is
  // the device's sample time of the cycle's first frame.
  virtual void ioCycle(double sampleTime, std::uint32_t frames, const float* const* in, std::uint32_t inCount,
                       float* const* out, std::uint32_t outCount) noexcept = 0;
  // The same cycle with the host time (seconds on the backend's monotonic clock, the same
  // clock for every device of one backend) at which the device clock stood at sampleTime.
  // Backends call this one; sampleTime is the device clock's position, so a cycle the
  // device lost shows as a jump. Clients that follow the device clock override it.
  virtual void timedIoCycle(double hostTime, double sampleTime, std::uint32_t frames, const float* const* in,
                            std::uint32_t inCount, float* const* out, std::uint32_t outCount) noexcept {
    (void)hostTime;
    ioCycle(sampleTime, frames, in, inCount, out, outCount);
  }

  // The clock that drives the device's cycles, as far as the backend knows it: clients
  // whose devices carry the same nonzero domain run on one clock (an audio server that
  // drives both devices from one driver), so nothing drifts between them, and count their
  // positions alike (one position means one instant on both), so that one time estimate
  // serves both. A device whose count starts over on its own (a replug, a new driver)
  // is in another domain from then on. 0: the device's own clock, unknown to be shared.
  // Set by the backend before each cycle.
  std::atomic<std::uint64_t> clockDomain{0};
};

class AudioHardware {
 public:
  virtual ~AudioHardware() = default;

  // The process's audio layer; installing one also lets the device state compare a
  // stored routing map with the aggregate device's output channel count.
  static std::shared_ptr<AudioHardware> current();
  static void setCurrent(std::shared_ptr<AudioHardware> hw);

  // --- device objects: the backend's devices and the aggregates made here.
  std::vector<AudioObjectID> deviceIDs();
  AudioDeviceList allDevices();
  std::shared_ptr<AudioDevice> deviceByID(AudioObjectID id);
  std::optional<AudioObjectID> findByUid(const std::string& uid);

  std::optional<std::string> uid(AudioObjectID id);
  std::optional<std::string> modelUID(AudioObjectID id);
  std::optional<TransportType> transportType(AudioObjectID id);
  // An aggregate's sub-devices that are present now, the master first; empty otherwise.
  std::vector<AudioObjectID> ownedDevices(AudioObjectID id);
  std::optional<std::uint32_t> channels(AudioObjectID id, Direction dir);
  std::optional<std::uint32_t> safetyOffset(AudioObjectID id, Direction dir);
  std::optional<std::uint32_t> bufferFrameSize(AudioObjectID id, Direction dir);
  std::optional<double> nominalSampleRate(AudioObjectID id);
  bool setNominalSampleRate(AudioObjectID id, double rate);
  std::optional<double> actualSampleRate(AudioObjectID id);

  // --- system object
  bool setDefaultOutputDevice(AudioObjectID id);
  virtual std::optional<AudioObjectID> defaultOutputDevice() = 0;

  // --- property listeners: called on backgroundQueue() after each change. A listener on
  // an aggregate hears its master's rate changes, whichever device the master is now.
  using ListenerProc = int (*)(AudioObjectID id, std::uint32_t count, const PropertyAddress* addresses, void* context);
  bool addPropertyListener(AudioObjectID id, PropertyAddress address, ListenerProc proc, void* context);

  // --- aggregate devices. An aggregate is defined by its sub-devices' UIDs, not by the
  // devices of the moment: a sub-device that goes away and comes back under a new ID (a
  // replug, a server restart, a firmware-mode restart) is its sub-device again, and the
  // aggregate's channels, rates and rate listeners follow it. An aggregate lives as long
  // as the backend; while a sub-device is away it only lacks that sub-device's channels
  // (without its master it has no rate). Its properties are resolved under a lock: they
  // are not for real-time threads.
  //
  // The master's UID must be readable; the second device joins when its UID is readable
  // and differs from the master's. Nothing on failure.
  std::shared_ptr<AudioDevice> createAggregateDevice(const AudioDevice& master, const AudioDevice* second,
                                                     const std::string& name, const std::string& uid);
  struct SubDeviceDescription {
    std::string uid;
    int drift = 1;
  };
  struct AggregateDescription {
    std::string name;
    std::string uid;
    std::vector<SubDeviceDescription> subdevices;
    std::string master;
  };
  // Nothing when the description is incomplete or names a device that is not there. A
  // description whose UID is an existing aggregate's redefines that aggregate (same ID).
  std::optional<AudioObjectID> createAggregate(const AggregateDescription& description);
  bool isAggregate(AudioObjectID id) const { return id >= kFirstAggregateID; }
  static constexpr AudioObjectID kFirstAggregateID = 0x10000;
  static constexpr std::size_t kMaxAggregates = 64;

  // --- audio graphs (plain devices only)
  bool startIo(AudioObjectID id, IoClient* client);
  void stopIo(AudioObjectID id, IoClient* client);

  // The audio system's background queue (listeners, controller timers, hand-overs).
  virtual TaskQueue& backgroundQueue() = 0;

 protected:
  // What a backend implements, for its own (plain) devices; IDs below kFirstAggregateID.
  // These are the operations above, with the same threading rules.
  virtual std::vector<AudioObjectID> plainDeviceIDs() = 0;
  virtual std::optional<std::string> plainUid(AudioObjectID id) = 0;
  virtual std::optional<std::string> plainModelUID(AudioObjectID id) = 0;
  virtual std::optional<TransportType> plainTransportType(AudioObjectID id) = 0;
  virtual std::optional<std::uint32_t> plainChannels(AudioObjectID id, Direction dir) = 0;
  virtual std::optional<std::uint32_t> plainSafetyOffset(AudioObjectID id, Direction dir) = 0;
  virtual std::optional<std::uint32_t> plainBufferFrameSize(AudioObjectID id, Direction dir) = 0;
  virtual std::optional<double> plainNominalSampleRate(AudioObjectID id) = 0;
  virtual bool plainSetNominalSampleRate(AudioObjectID id, double rate) = 0;
  virtual std::optional<double> plainActualSampleRate(AudioObjectID id) = 0;
  virtual bool plainSetDefaultOutputDevice(AudioObjectID id) = 0;
  virtual bool plainAddPropertyListener(AudioObjectID id, PropertyAddress address, ListenerProc proc,
                                        void* context) = 0;
  virtual bool plainStartIo(AudioObjectID id, IoClient* client) = 0;
  virtual void plainStopIo(AudioObjectID id, IoClient* client) = 0;

  // For backends: the nominal rate of plain device `changed` changed (kAudioObjectUnknown:
  // of every device, as when all share one graph): the listeners of the aggregates whose
  // master it is are called on backgroundQueue().
  void notifyAggregateRateListeners(AudioObjectID changed);
  // For backends: posts deviceListChanged on the main queue (nothing when both are empty).
  void postDeviceListChange(const std::vector<AudioObjectID>& added, const std::vector<AudioObjectID>& removed);

 private:
  struct Aggregate {
    AudioObjectID id = 0;
    std::string uid, name;
    std::vector<std::string> memberUids;  // master first
    std::vector<AudioObjectID> lastSeen;  // the device each member was last found as
  };
  struct AggregateListener {
    AudioObjectID id;
    PropertyAddress address;
    ListenerProc proc;
    void* context;
  };
  std::optional<AudioObjectID> findPlainByUid(const std::string& uid);
  // The members present now, master first (aggregatesMutex_ held).
  std::vector<AudioObjectID> presentMembers(Aggregate& a);
  // The present members of aggregate `id`; nothing when `id` is no aggregate.
  std::optional<std::vector<AudioObjectID>> membersOf(AudioObjectID id);
  // Aggregate `id`'s master when it is present.
  std::optional<AudioObjectID> masterOf(AudioObjectID id);

  std::mutex handlesMutex_;
  std::map<AudioObjectID, std::shared_ptr<AudioDevice>> handles_;
  std::mutex aggregatesMutex_;  // never taken on a real-time thread
  std::vector<Aggregate> aggregates_;
  std::vector<AggregateListener> aggregateListeners_;
};

// The same handle, or both empty.
inline bool sameDevice(const std::shared_ptr<AudioDevice>& a, const std::shared_ptr<AudioDevice>& b) {
  if (!a || !b) return !a && !b;
  return a->deviceID == b->deviceID && a->hardware() == b->hardware();
}

}  // namespace k5
