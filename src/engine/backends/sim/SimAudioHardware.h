#pragma once
// The simulated audio backend: audio devices with their own nominal and actual sample
// rates, buffer frame sizes, safety offsets and channel counts, each driven by its own
// clock. Inputs carry test signals (tones, noise, silence); outputs can be recorded.
//
// Two ways of running:
//  - virtual time (tests, benchmarks): nothing runs by itself; runFor(seconds) advances
//    every device clock, the background queue and (if attached) the main queue in one
//    deterministic order of events, without sleeping. Everything runs on the caller.
//  - real time (demo, concurrency tests): startRealTime() gives every device its own
//    thread paced by its own clock and the background queue its own thread.
//
// Devices are never freed while the backend lives (a removed device only stops answering),
// so property reads by ID stay lock-free and safe from real-time threads.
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

class ManualQueue;

// UID of the virtual loopback device.
inline constexpr const char* kLoopbackDeviceUid = "ZEL Nova Device_UID";

struct SimSignal {
  // timeCode: a sawtooth that carries the true time at which each sample entered (see
  // engine/backends/sim/TimeCode.h), so that a recording tells what every route played.
  enum class Kind { silence, tone, noise, clicks, timeCode };
  Kind kind = Kind::silence;
  double frequency = 1000.0;  // Hz on the device's true clock (tone); clicks per second (clicks)
  float amplitude = 0.5f;     // peak (tone, clicks) or bound of the uniform noise
};

struct SimDeviceConfig {
  std::string uid;
  std::string name;
  std::string modelUID;
  TransportType transport = TransportType::usb;
  std::uint32_t inputChannels = 2;
  std::uint32_t outputChannels = 2;
  double nominalRate = 48000.0;
  // The device clock runs at nominal × (1 + clockPpm·1e-6).
  double clockPpm = 0.0;
  // The actual rate the device reports: its true rate, or (false) just the nominal rate,
  // as a device that does not measure its clock would.
  bool reportsTrueActualRate = true;
  std::uint32_t bufferFrames = 256;
  bool hasBufferFrameSize = true;  // false: the property is missing
  std::uint32_t safetyOffsetIn = 32;
  std::uint32_t safetyOffsetOut = 32;
  // Each I/O callback arrives up to this many seconds late (uniformly distributed).
  double jitterSeconds = 0.0;
  // Nonzero: the device tells its clients it shares this clock domain with the devices of
  // the same value, as an audio server running them from one driver would. Meant for
  // devices whose clocks truly coincide: same rate, added together in virtual time.
  std::uint64_t clockDomain = 0;
};

class SimAudioHardware : public AudioHardware {
 public:
  enum class Clocking { virtualTime, realTime };
  static constexpr std::size_t kMaxClientsPerDevice = 96;
  static constexpr std::uint32_t kMaxBufferFrames = 8192;

  explicit SimAudioHardware(Clocking clocking = Clocking::virtualTime);
  ~SimAudioHardware() override;

  // The emulated K5 Pro's audio device in a firmware mode: UID "sim:K5Pro", USB, model UID
  // "<VID>:<PID>:1", channels per mode each way.
  static SimDeviceConfig interfaceConfig(int firmwareMode);
  // The virtual loopback device: 8 in, 8 out.
  static SimDeviceConfig loopbackConfig();
  // Demo world: a backend (real time) with the interface in `firmwareMode` and the
  // loopback device, installed as AudioHardware::current().
  static std::shared_ptr<SimAudioHardware> startDemoWorld(int firmwareMode);

  // Device life. Both post deviceListChanged on the main queue.
  AudioObjectID addDevice(const SimDeviceConfig& config);
  bool removeDevice(AudioObjectID id);
  // Follows a firmware-mode change of the emulated unit: the interface device disappears
  // and comes back (under a new ID) with the mode's channel counts. Returns the new ID,
  // or 0 (logged) when the backend's IDs are used up.
  AudioObjectID setInterfaceMode(int firmwareMode);

  // Test signals and recordings. Safe while running (values cross as atomics); a
  // recording is sized here, on the caller's thread, and filled by the I/O thread.
  void setInputSignal(AudioObjectID id, std::uint32_t channel, SimSignal signal);
  void recordOutput(AudioObjectID id, std::uint32_t channel, std::size_t maxFrames);
  std::vector<float> recorded(AudioObjectID id, std::uint32_t channel);
  // The true host time at which each recorded frame played: its position plus the largest
  // period (kMaxBufferFrames), the device's own output latency, so that a block never
  // plays before the cycle that made it is over.
  std::vector<double> recordedTimes(AudioObjectID id, std::uint32_t channel);
  void setClockPpm(AudioObjectID id, double ppm);
  void setJitter(AudioObjectID id, double seconds);
  // The device's period (buffer frame size) from its next cycle on, up to kMaxBufferFrames.
  void setBufferFrames(AudioObjectID id, std::uint32_t frames);
  // The next `cycles` I/O cycles call no client (a stalled or lost cycle); the clock runs
  // on. With `losePosition` the position does not count those cycles either, as a backend
  // that hands out frames delivered rather than its clock's position would.
  void stall(AudioObjectID id, std::uint32_t cycles, bool losePosition = false);
  // Virtual time: the device's exact clock position at a host instant, on the same footing
  // as the host times its cycles carry. For measurements against the truth (benchmarks,
  // tests).
  double truePosition(AudioObjectID id, double hostTime);
  // Total I/O cycles a device has run (tests).
  std::uint64_t cycles(AudioObjectID id);
  // Current sample time of a device (frames since its clock last started).
  std::int64_t sampleTime(AudioObjectID id);

  // Virtual time. `mainQueue`, when attached, is advanced in step so that main-thread
  // work (delayed starts, device-list events) runs at the right moment.
  void attachMainQueue(ManualQueue* queue) { mainQueue_ = queue; }
  void runFor(double seconds);
  double virtualNow() const { return vnow_; }

  // Real time.
  void startRealTime();
  void stopRealTime();

  std::optional<AudioObjectID> defaultOutputDevice() override;
  TaskQueue& backgroundQueue() override;

  struct Device;  // defined in the .cpp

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
  Device* dev(AudioObjectID id) const;
  void notifyRateListeners(AudioObjectID changed);
  void startThread(Device* d);
  void advanceMainQueueTo(double t);

  const Clocking clocking_;
  DeviceIdTable<Device> devices_;
  std::mutex mutex_;  // device life, listeners, defaults; never taken on an I/O thread
  std::optional<AudioObjectID> defaultOutput_;
  struct Listener {
    AudioObjectID id;
    PropertyAddress address;
    ListenerProc proc;
    void* context;
  };
  std::vector<Listener> listeners_;

  class VirtualQueue;
  std::unique_ptr<TaskQueue> queue_;
  VirtualQueue* virtualQueue_ = nullptr;
  ManualQueue* mainQueue_ = nullptr;
  double vnow_ = 0.0;
  double mainQueueTime_ = 0.0;
  std::atomic<bool> realTimeRunning_{false};
};

}  // namespace k5
