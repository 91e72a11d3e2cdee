#pragma once
// The PipeWire audio backend (libpipewire-0.3).
//
// Devices. The registry's audio nodes are grouped into devices:
//  - nodes carrying "zel.device.uid" form the device of that UID (the loopback device that
//    this backend creates itself, see below);
//  - nodes of an ALSA card (api.alsa.card / alsa.card) form the device "alsa:<card id>",
//    the card id read from <sysRoot>/class/sound/cardN/id, which is the UID discovery
//    announces for the interface;
//  - other nodes of one PipeWire device object form that device (named by device.name);
//  - any other node is a device of its own, named by node.name.
// A device's input channels are the capture ports of its source nodes, its output channels
// the playback ports of its sink nodes. The model UID is "<VID>:<PID>:<card>" from
// device.vendor.id / device.product.id; the transport is USB when device.bus says so.
// Every appearance of a device gets a fresh ID: a node group that vanishes and returns
// (replug, daemon restart) is a new device, as on other backends. Devices are never freed
// while the backend lives, so reads by ID take no lock and are safe from real-time threads.
//
// The loopback device "ZEL Nova Device_UID" is made of two virtual nodes that this backend
// creates on its connection (so they live exactly as long as the program): a sink that
// applications play into, whose monitor ports are the device's 8 input channels, and a
// virtual source that applications record from, whose input ports are the device's 8
// output channels.
//
// Rates. All devices of one PipeWire graph share its rate. The nominal rate is the
// "settings" metadata's clock.force-rate when set, else clock.rate; setting a nominal rate
// writes clock.force-rate. Rate listeners are called on backgroundQueue() when the nominal
// rate changes. The actual rate is the nominal rate times the driver's measured rate
// difference; the buffer frame size is the graph's quantum.
//
// Audio. The first startIo on a device creates one filter node for it with one port per
// device channel and links the device's ports to it. Its process callback runs on
// PipeWire's real-time data thread and calls the device's IoClients with all inputs and
// outputs of the cycle (no allocation, lock or logging there); its sample time counts the
// frames the filter has processed. A device whose nodes vanish stops calling its clients:
// their rings stop, their readers hear silence.
//
// The desktop's settings. Setting a nominal rate (clock.force-rate in the "settings"
// metadata) and the default output (default.configured.audio.sink and default.audio.sink
// in the "default" metadata) change what the whole desktop uses; each change is made for
// the device it was asked for and the devices sharing an aggregate with it, other than the
// loopback device. When the last of those leaves, or the backend goes, what the desktop
// had before comes back: a key that still holds what this backend wrote gets its earlier
// value again (none, when it had none); a key that someone else changed meanwhile keeps
// theirs. A change asked for the loopback device alone stands until the backend goes; one
// asked for a device whose aggregates all lack their master (the interface is away) is
// not made.
//
// Connection. A lost daemon (restart, crash) removes every device (deviceListChanged) and
// the backend reconnects every 0.5 s; the devices come back under new IDs, the loopback
// nodes are made again.
//
// Threads: PipeWire's own loop thread handles registry and metadata events and posts
// device-list changes on the main queue; public methods may be called from any thread
// except the data thread, and never from inside a listener on the loop thread.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/AudioHardware.h"

namespace k5 {

struct PipeWireConfig {
  // Remote daemon name; empty: the default (PIPEWIRE_REMOTE or "pipewire-0").
  std::string remote;
  std::string clientName = "K5 Pro Controller";
  // Where ALSA card ids are read ("/sys" outside tests).
  std::string sysRoot = "/sys";
  // Create the loopback device's nodes on every connection.
  bool createLoopback = true;
  // Reconnect after losing the daemon.
  bool reconnect = true;
  // Only look: list the graph's devices and their settings, and change nothing in it. No
  // loopback nodes (whatever createLoopback says), no filters or links (startIo fails), no
  // metadata written (setting a rate or the default output fails). For status output
  // beside a running program.
  bool observeOnly = false;
};

class PipeWireAudioHardware : public AudioHardware {
 public:
  static constexpr std::size_t kMaxDevices = 4096;
  static constexpr std::size_t kMaxClientsPerDevice = 96;
  static constexpr std::uint32_t kMaxChannels = 64;
  static constexpr std::uint32_t kMaxFrames = 8192;

  // Connects to the daemon and waits (up to `timeoutSeconds`) until the registry has been
  // read and, with createLoopback, the loopback device exists. nullptr, with the reason in
  // `error`, when no daemon answers. The destructor puts the desktop's settings back (see
  // above) and waits (up to a second) until the daemon has them, before the loopback
  // nodes go.
  static std::shared_ptr<PipeWireAudioHardware> connect(PipeWireConfig config, std::string* error = nullptr,
                                                        double timeoutSeconds = 3.0);
  ~PipeWireAudioHardware() override;
  PipeWireAudioHardware(const PipeWireAudioHardware&) = delete;
  PipeWireAudioHardware& operator=(const PipeWireAudioHardware&) = delete;

  bool isConnected() const;
  // Waits until `predicate` holds, polling every 10 ms; false after `seconds`.
  static bool waitUntil(const std::function<bool()>& predicate, double seconds);
  // One line per device for status output: id, UID, channels, rate, quantum.
  std::vector<std::string> statusLines();
  // The PipeWire node names behind a device (tests, status).
  std::vector<std::string> nodeNames(AudioObjectID id);

  // Figures of a device's filter, for tests and benchmarks.
  struct DeviceCounters {
    std::uint64_t cycles = 0;      // process callbacks run
    std::uint64_t frames = 0;      // frames processed
    std::uint64_t oversized = 0;   // cycles larger than kMaxFrames (played as silence)
    std::uint64_t skipped = 0;     // times the graph's clock moved on without calling the filter
    double slowest = 0;            // the longest callback, as a share of its cycle's period
    std::uint32_t driver = 0;      // the graph node whose clock drove the last cycle
    std::uint32_t links = 0;       // links between the device and its filter
  };
  DeviceCounters counters(AudioObjectID id);

  std::optional<AudioObjectID> defaultOutputDevice() override;
  TaskQueue& backgroundQueue() override;

  struct Impl;

 protected:
  // --- AudioHardware
  std::vector<AudioObjectID> plainDeviceIDs() override;
  std::optional<std::string> plainUid(AudioObjectID id) override;
  std::optional<std::string> plainModelUID(AudioObjectID id) override;
  std::optional<TransportType> plainTransportType(AudioObjectID id) override;
  std::optional<std::uint32_t> plainChannels(AudioObjectID id, Direction dir) override;
  std::optional<std::uint32_t> plainSafetyOffset(AudioObjectID id, Direction dir) override;
  std::optional<std::uint32_t> plainBufferFrameSize(AudioObjectID id, Direction dir) override;
  std::optional<double> plainNominalSampleRate(AudioObjectID id) override;
  bool plainSetNominalSampleRate(AudioObjectID id, double rate) override;
  std::optional<double> plainActualSampleRate(AudioObjectID id) override;
  bool plainSetDefaultOutputDevice(AudioObjectID id) override;
  bool plainAddPropertyListener(AudioObjectID id, PropertyAddress address, ListenerProc proc, void* context) override;
  bool plainStartIo(AudioObjectID id, IoClient* client) override;
  void plainStopIo(AudioObjectID id, IoClient* client) override;

 private:
  explicit PipeWireAudioHardware(PipeWireConfig config);
  // The devices a desktop setting asked for `id` is made for: `id` and the devices that
  // share an aggregate with it, without the loopback device. Nothing when every aggregate
  // `id` belongs to lacks its master: the setting is not made then.
  std::optional<std::vector<AudioObjectID>> settingHolders(AudioObjectID id);
  std::unique_ptr<Impl> impl_;
};

}  // namespace k5
