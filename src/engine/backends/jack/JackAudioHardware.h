#pragma once
// The JACK audio backend: every configured JACK server is one audio device. Its system
// capture and playback ports are the device's input and output channels, its sample rate
// and period are the device's nominal rate and buffer frame size, and its actual rate is
// measured from the server's frame time against the server's clock. The UID is
// "jack:<server name>"; a server given the loopback role carries the loopback device's
// UID "ZEL Nova Device_UID" instead (its server name stays in the model UID), and one
// given the interface role reports USB transport and the interface's model UID, so the
// main window finds both as it finds them on other backends.
//
// Each server is served by a k5-jack-bridge process (see JackBridgeShared.h for why and
// how). A server that is not running yet is no device; when it starts the device appears,
// when it stops the device disappears (deviceListChanged either way) and comes back under
// a new ID when the server returns. Started IoClients of a vanished device are simply no
// longer called: their capture rings stop and their readers hear silence.
//
// Threads: one device thread per server calls that device's IoClients (real-time rules:
// it waits only for the bridge's next block); one monitor thread follows the bridges and
// posts device-list changes on the main queue; property listeners and controller timers
// run on backgroundQueue(). Devices are never freed while the backend lives, so property
// reads by ID take no lock and are safe from the device threads.
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/AudioHardware.h"
#include "engine/DeviceIdTable.h"

namespace k5 {

struct JackServerConfig {
  enum class Role { plain, interface, loopback };
  std::string name;  // the JACK server name (jackd -n)
  Role role = Role::plain;
};

struct JackBackendConfig {
  std::vector<JackServerConfig> servers;
  // The bridge program; empty: $K5_JACK_BRIDGE, else the one installed with us (never one
  // in a build folder: tests name theirs here).
  std::string bridgePath;
  // Base of the client names; empty: "k5-<pid>". The bridge to the n-th server (from 1) is
  // client "<clientName>-<n>" of it (see clientNameOf).
  std::string clientName;
  // Device IDs available (tests of a full table); 0 or more than the table holds: all.
  std::size_t deviceIdLimit = 0;

  // "name[=interface|loopback],name…" — the form of $K5_JACK_SERVERS. Unknown roles and
  // empty names are refused with a message in `error`.
  static std::optional<JackBackendConfig> parse(const std::string& text, std::string* error = nullptr);
  // From $K5_JACK_SERVERS; nothing when it is unset or empty.
  static std::optional<JackBackendConfig> fromEnvironment(std::string* error = nullptr);
};

class JackAudioHardware : public AudioHardware {
 public:
  // Every appearance of a server takes a fresh device ID (its old ID may still be in use by
  // clients being stopped; see DeviceIdTable). Past the last ID a returning server is a
  // logged error.
  static constexpr std::size_t kMaxClientsPerDevice = 96;

  // Starts one bridge per server and the monitor. Servers already running show up within
  // about 0.1 s (waitForDevices). Writes one line per server to the log.
  explicit JackAudioHardware(JackBackendConfig config);
  ~JackAudioHardware() override;
  JackAudioHardware(const JackAudioHardware&) = delete;
  JackAudioHardware& operator=(const JackAudioHardware&) = delete;

  const JackBackendConfig& config() const { return config_; }
  // One line per server for status output: name, role, state, rate, period, channels.
  std::vector<std::string> statusLines();
  // The JACK client name of the bridge to `server` (empty for a server not configured).
  // Each server has its own: libjack makes a client's notification socket from its name
  // alone (not the server's), so two clients of one name on two servers that join at the
  // same moment take each other's socket, and a server's notices reach the other's bridge
  // or nobody: a client stuck in the graph, a shutdown never seen, a join that never ends.
  std::string clientNameOf(const std::string& server) const;
  // The device that currently stands for `server`, if it is running.
  std::optional<AudioObjectID> deviceOfServer(const std::string& server);
  // Waits (up to `seconds`) until every configured server is a device; false on timeout.
  bool waitForDevices(double seconds);

  // Figures of a device, for tests and benchmarks.
  struct DeviceCounters {
    std::uint64_t blocks = 0;      // blocks the device thread ran
    std::uint64_t skipped = 0;     // blocks it came too late for (input lost)
    std::uint64_t lateCycles = 0;  // server cycles that played silence: output not ready
    std::uint64_t xruns = 0;       // xruns the server reported to the bridge
    double measuredSeconds = 0;    // span of the actual-rate measurement
  };
  DeviceCounters counters(AudioObjectID id);

  std::optional<AudioObjectID> defaultOutputDevice() override;
  TaskQueue& backgroundQueue() override;

  struct Device;  // defined in the .cpp
  struct Server;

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
  // A JACK server's rate is fixed while it runs: only its current rate is accepted.
  bool plainSetNominalSampleRate(AudioObjectID id, double rate) override;
  std::optional<double> plainActualSampleRate(AudioObjectID id) override;
  bool plainSetDefaultOutputDevice(AudioObjectID id) override;
  bool plainAddPropertyListener(AudioObjectID id, PropertyAddress address, ListenerProc proc, void* context) override;
  bool plainStartIo(AudioObjectID id, IoClient* client) override;
  void plainStopIo(AudioObjectID id, IoClient* client) override;

 private:
  Device* dev(AudioObjectID id) const;
  AudioObjectID addDevice(std::unique_ptr<Device> d);
  void monitor();
  void deviceThread(Server* s);
  bool spawnBridge(Server& s);

  JackBackendConfig config_;
  Device* slot(AudioObjectID id) const { return devices_.find(id); }  // also a removed device; lock-free
  DeviceIdTable<Device> devices_;
  std::vector<std::unique_ptr<Server>> servers_;
  std::mutex mutex_;  // device life, listeners, default output; never taken on a device thread
  std::optional<AudioObjectID> defaultOutput_;
  std::unique_ptr<TaskQueue> queue_;
  std::atomic<bool> stopping_{false};
  std::thread monitor_;
};

}  // namespace k5
