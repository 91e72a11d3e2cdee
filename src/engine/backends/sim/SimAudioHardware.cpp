#include "engine/backends/sim/SimAudioHardware.h"

#include "core/util/ThreadName.h"
#include "engine/IoClientSet.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <cmath>
#include <limits>
#include <map>

#include "core/emu/EmulatedK5Pro.h"
#include "core/link/Discovery.h"
#include "core/link/UsbIds.h"
#include "core/state/NotificationCenter.h"
#include "core/state/NotificationNames.h"
#include "core/util/CrashStack.h"
#include "core/util/Diagnostics.h"
#include "core/util/MainQueue.h"
#include "engine/backends/sim/TimeCode.h"

namespace k5 {

namespace {
constexpr double kTwoPi = 6.283185307179586476925286766559;
}

// ---------------------------------------------------------------------------------------
// Virtual-time background queue: runs in SimAudioHardware::runFor, interleaved with the
// device cycles by due time.
class SimAudioHardware::VirtualQueue : public TaskQueue {
 public:
  explicit VirtualQueue(const double* now) : now_(now) {}
  void post(std::function<void()> fn) override { after(0.0, std::move(fn)); }
  void after(double seconds, std::function<void()> fn) override {
    std::lock_guard lock(mutex_);
    items_.emplace(std::make_pair(*now_ + std::max(seconds, 0.0), seq_++), std::move(fn));
  }
  double now() const override { return *now_; }
  std::optional<double> nextDue() {
    std::lock_guard lock(mutex_);
    if (items_.empty()) return std::nullopt;
    return items_.begin()->first.first;
  }
  void runOne() {
    std::function<void()> fn;
    {
      std::lock_guard lock(mutex_);
      if (items_.empty()) return;
      fn = std::move(items_.begin()->second);
      items_.erase(items_.begin());
    }
    fn();
  }

 private:
  const double* now_;
  std::mutex mutex_;
  std::multimap<std::pair<double, unsigned long long>, std::function<void()>> items_;
  unsigned long long seq_ = 0;
};

// ---------------------------------------------------------------------------------------
struct SimAudioHardware::Device {
  AudioObjectID id = 0;
  SimDeviceConfig config;  // strings and channel counts fixed at creation
  std::atomic<bool> removed{false};
  std::atomic<double> nominalRate{48000.0};
  std::atomic<double> clockPpm{0.0};
  std::atomic<double> jitter{0.0};
  std::atomic<bool> restartClock{false};
  std::atomic<std::uint32_t> bufferFrames{256};  // takes effect at the next cycle
  std::atomic<std::uint32_t> stallCycles{0};     // cycles whose clients are not called
  std::atomic<bool> stallLosesPosition{false};   // … and whose frames the position skips
  IoClientSet<kMaxClientsPerDevice> clients;
  std::atomic<std::uint64_t> cycleCount{0};
  std::atomic<std::int64_t> publishedSampleTime{0};

  struct InputChannel {
    std::atomic<int> kind{0};
    std::atomic<double> frequency{1000.0};
    std::atomic<float> amplitude{0.5f};
    double phase = 0.0;  // I/O thread only
  };
  struct Recorder {
    std::vector<float> data;  // sized before recording starts
    std::vector<double> times;  // true host time of each frame
    std::atomic<std::size_t> written{0};
    std::atomic<bool> active{false};
  };
  std::vector<InputChannel> inputs;
  std::vector<Recorder> recorders;
  std::vector<std::vector<float>> inBuf, outBuf;
  std::vector<const float*> inPtr;
  std::vector<float*> outPtr;

  // Clock state: I/O thread (or the virtual scheduler) only.
  std::int64_t sampleTime = 0;
  std::uint64_t cycleInClock = 0;
  double clockBase = 0.0;  // seconds at which sample time 0 began
  std::uint64_t domain = 0;  // the clock domain its clients are told
  double nextCallback = 0.0;
  std::uint64_t rng = 0x9E3779B97F4A7C15ull;
  std::thread thread;
  std::atomic<bool> threadStop{false};

  double trueRate() const { return nominalRate.load() * (1.0 + clockPpm.load() * 1e-6); }
  std::uint32_t frames = 256;  // of the cycle being scheduled

  std::uint64_t nextRandom() {
    rng ^= rng << 13;
    rng ^= rng >> 7;
    rng ^= rng << 17;
    return rng;
  }
  double uniform() { return (nextRandom() >> 11) * (1.0 / 9007199254740992.0); }

  // A cycle runs once its block has been captured: the cycle starting at position p is
  // due at clockBase + (p + frames) / rate, plus the callback's lateness.
  void scheduleNext() {
    frames = bufferFrames.load(std::memory_order_relaxed);
    double ideal = clockBase + static_cast<double>(sampleTime + frames) / trueRate();
    nextCallback = ideal + jitter.load(std::memory_order_relaxed) * uniform();
  }

  void restart(double now) {
    clockBase = now;
    // Devices of one configured domain count alike only while they started together.
    domain = config.clockDomain == 0 ? 0 : config.clockDomain ^ (std::hash<double>{}(clockBase) << 1);
    cycleInClock = 0;
    sampleTime = 0;
    scheduleNext();
  }

  // One I/O cycle, run at host time `now`: fill inputs, call every client, record outputs.
  void runCycle(double now) {
    const double rate = trueRate();
    for (std::size_t ch = 0; ch < inputs.size(); ++ch) {
      InputChannel& in = inputs[ch];
      float* p = inBuf[ch].data();
      int kind = in.kind.load(std::memory_order_relaxed);
      float amp = in.amplitude.load(std::memory_order_relaxed);
      if (kind == static_cast<int>(SimSignal::Kind::tone)) {
        // A phasor turned by one sample's angle per frame, set from the exact phase at the
        // start of every cycle: within a cycle its error stays near 1e-12, far below a
        // float sample's, and it costs a fraction of a sine per frame (the benchmarks run
        // hours of virtual time).
        const double step = in.frequency.load(std::memory_order_relaxed) / rate;
        const double dc = std::cos(kTwoPi * step), ds = std::sin(kTwoPi * step);
        double c = std::cos(kTwoPi * in.phase), s = std::sin(kTwoPi * in.phase);
        for (std::uint32_t i = 0; i < frames; ++i) {
          p[i] = amp * static_cast<float>(s);
          const double nc = c * dc - s * ds;
          s = s * dc + c * ds;
          c = nc;
        }
        in.phase = std::fmod(in.phase + frames * step, 1.0);
        if (in.phase < 0) in.phase += 1.0;
      } else if (kind == static_cast<int>(SimSignal::Kind::clicks)) {
        // One full sample every rate/frequency frames of the device's own count, so that
        // a test can tell exactly when each click entered.
        const auto period = static_cast<std::int64_t>(std::llround(nominalRate.load() / in.frequency.load()));
        for (std::uint32_t i = 0; i < frames; ++i)
          p[i] = (period > 0 && (sampleTime + i) % period == 0) ? amp : 0.0f;
      } else if (kind == static_cast<int>(SimSignal::Kind::timeCode)) {
        for (std::uint32_t i = 0; i < frames; ++i)
          p[i] = timeCodeSample(clockBase + static_cast<double>(sampleTime + i) / rate);
      } else if (kind == static_cast<int>(SimSignal::Kind::noise)) {
        for (std::uint32_t i = 0; i < frames; ++i)
          p[i] = amp * static_cast<float>(uniform() * 2.0 - 1.0);
      } else {
        std::fill(p, p + frames, 0.0f);
      }
    }
    for (auto& b : outBuf) std::fill(b.begin(), b.begin() + frames, 0.0f);

    // A stalled cycle is lost to every client: the clock moves on, the clients next see
    // a position further on.
    // The host time the cycle carries is when the clock stood at the cycle's first frame
    // (as an audio server stamps its cycles), plus the callback's lateness: a period
    // change then leaves the clock's mapping of host time to position where it was.
    const double hostTime = now - frames / rate;
    bool lost = false;
    if (stallCycles.load(std::memory_order_relaxed) > 0) {
      stallCycles.fetch_sub(1, std::memory_order_relaxed);
      lost = stallLosesPosition.load(std::memory_order_relaxed);
    } else {
      clients.cycle([&](IoClient* c) {
        c->clockDomain.store(domain, std::memory_order_relaxed);
        c->timedIoCycle(hostTime, static_cast<double>(sampleTime), frames, inPtr.data(),
                        static_cast<std::uint32_t>(inPtr.size()), outPtr.data(), static_cast<std::uint32_t>(outPtr.size()));
      });
    }

    for (std::size_t ch = 0; ch < recorders.size(); ++ch) {
      Recorder& r = recorders[ch];
      if (!r.active.load(std::memory_order_acquire)) continue;
      std::size_t w = r.written.load(std::memory_order_relaxed);
      std::size_t n = std::min<std::size_t>(frames, r.data.size() - w);
      std::copy(outBuf[ch].begin(), outBuf[ch].begin() + n, r.data.begin() + w);
      // A block made in this cycle can play only once the cycle is over: the device plays
      // frame i at its clock's position sampleTime + i plus its largest period, a constant
      // latency of its own, so that a period change does not move its frames in time.
      for (std::size_t i = 0; i < n; ++i)
        r.times[w + i] = clockBase + static_cast<double>(sampleTime + i + kMaxBufferFrames) / rate;
      r.written.store(w + n, std::memory_order_release);
    }
    if (lost)
      clockBase += frames / rate;  // the position stays where it was: the origin moves
    else
      sampleTime += frames;
    publishedSampleTime.store(sampleTime, std::memory_order_relaxed);
    ++cycleInClock;
    cycleCount.fetch_add(1, std::memory_order_relaxed);
  }
};

// ---------------------------------------------------------------------------------------
SimAudioHardware::SimAudioHardware(Clocking clocking) : clocking_(clocking) {
  if (clocking_ == Clocking::virtualTime) {
    auto q = std::make_unique<VirtualQueue>(&vnow_);
    virtualQueue_ = q.get();
    queue_ = std::move(q);
  } else {
    queue_ = std::make_unique<ThreadTaskQueue>();
  }
}

SimAudioHardware::~SimAudioHardware() {
  stopRealTime();
  queue_.reset();
}

SimDeviceConfig SimAudioHardware::interfaceConfig(int firmwareMode) {
  SimDeviceConfig c;
  c.uid = kEmulatedAudioUid;
  c.name = "K5 Pro";
  c.modelUID = hex4(kVendorId) + ":" + hex4(kProductId) + ":1";
  c.transport = TransportType::usb;
  int n = EmulatedK5Pro::channelCount(firmwareMode);
  c.inputChannels = c.outputChannels = static_cast<std::uint32_t>(n);
  c.bufferFrames = 256;
  c.safetyOffsetIn = 32;
  c.safetyOffsetOut = 32;
  return c;
}

SimDeviceConfig SimAudioHardware::loopbackConfig() {
  SimDeviceConfig c;
  c.uid = kLoopbackDeviceUid;
  c.name = "ZEL Nova Device";
  c.modelUID = "ZEL Nova Device_ModelUID";
  c.transport = TransportType::virtualDevice;
  c.inputChannels = c.outputChannels = 8;
  c.bufferFrames = 512;
  c.safetyOffsetIn = 0;
  c.safetyOffsetOut = 0;
  return c;
}

std::shared_ptr<SimAudioHardware> SimAudioHardware::startDemoWorld(int firmwareMode) {
  auto hw = std::make_shared<SimAudioHardware>(Clocking::realTime);
  hw->addDevice(interfaceConfig(firmwareMode));
  hw->addDevice(loopbackConfig());
  AudioHardware::setCurrent(hw);
  hw->startRealTime();
  return hw;
}

SimAudioHardware::Device* SimAudioHardware::dev(AudioObjectID id) const {
  Device* d = devices_.find(id);
  if (!d || d->removed.load(std::memory_order_acquire)) return nullptr;
  return d;
}

AudioObjectID SimAudioHardware::addDevice(const SimDeviceConfig& config) {
  auto d = std::make_unique<Device>();
  d->config = config;
  d->nominalRate = config.nominalRate;
  d->clockPpm = config.clockPpm;
  d->jitter = config.jitterSeconds;
  d->bufferFrames = config.bufferFrames;
  d->inputs = std::vector<Device::InputChannel>(config.inputChannels);
  d->recorders = std::vector<Device::Recorder>(config.outputChannels);
  // Room for the largest cycle the device may switch to while running.
  const std::uint32_t frames = std::max<std::uint32_t>(config.bufferFrames, kMaxBufferFrames);
  d->inBuf.assign(config.inputChannels, std::vector<float>(frames));
  d->outBuf.assign(config.outputChannels, std::vector<float>(frames));
  for (auto& b : d->inBuf) d->inPtr.push_back(b.data());
  for (auto& b : d->outBuf) d->outPtr.push_back(b.data());
  Device* raw = d.get();
  AudioObjectID id;
  {
    std::lock_guard lock(mutex_);
    id = devices_.add(std::move(d));
    if (!id) {
      diagLine("simulated audio: no device ID left for " + config.name);
      return 0;
    }
    raw->rng ^= id * 0x2545F4914F6CDD1Dull;
    raw->restart(vnow_);
  }
  if (realTimeRunning_) startThread(raw);
  postDeviceListChange({id}, {});
  return id;
}

bool SimAudioHardware::removeDevice(AudioObjectID id) {
  Device* d = dev(id);
  if (!d) return false;
  d->removed.store(true, std::memory_order_release);
  if (d->thread.joinable()) {
    d->threadStop = true;
    d->thread.join();
  }
  // No cycle runs on it any more (its thread has ended; in virtual time removed devices are
  // skipped): the I/O buffers go, the object and its recordings stay for late lookups.
  d->inPtr = {};
  d->outPtr = {};
  d->inBuf = {};
  d->outBuf = {};
  postDeviceListChange({}, {id});
  return true;
}

AudioObjectID SimAudioHardware::setInterfaceMode(int firmwareMode) {
  if (auto old = findByUid(kEmulatedAudioUid)) removeDevice(*old);
  return addDevice(interfaceConfig(firmwareMode));
}

void SimAudioHardware::setInputSignal(AudioObjectID id, std::uint32_t channel, SimSignal signal) {
  Device* d = dev(id);
  if (!d || channel >= d->inputs.size()) return;
  auto& in = d->inputs[channel];
  in.frequency = signal.frequency;
  in.amplitude = signal.amplitude;
  in.kind = static_cast<int>(signal.kind);
}

void SimAudioHardware::recordOutput(AudioObjectID id, std::uint32_t channel, std::size_t maxFrames) {
  Device* d = dev(id);
  if (!d || channel >= d->recorders.size()) return;
  auto& r = d->recorders[channel];
  r.active.store(false, std::memory_order_release);
  // Wait out a cycle that may still be writing the old recording (real time only).
  if (clocking_ == Clocking::realTime && d->thread.joinable()) d->clients.waitForCycle();
  r.data.assign(maxFrames, 0.0f);
  r.times.assign(maxFrames, 0.0);
  r.written.store(0, std::memory_order_relaxed);
  r.active.store(true, std::memory_order_release);
}

std::vector<float> SimAudioHardware::recorded(AudioObjectID id, std::uint32_t channel) {
  Device* d = devices_.find(id);
  if (!d || channel >= d->recorders.size()) return {};
  auto& r = d->recorders[channel];
  std::size_t n = r.written.load(std::memory_order_acquire);
  return std::vector<float>(r.data.begin(), r.data.begin() + static_cast<std::ptrdiff_t>(n));
}

std::vector<double> SimAudioHardware::recordedTimes(AudioObjectID id, std::uint32_t channel) {
  Device* d = devices_.find(id);
  if (!d || channel >= d->recorders.size()) return {};
  auto& r = d->recorders[channel];
  std::size_t n = r.written.load(std::memory_order_acquire);
  return std::vector<double>(r.times.begin(), r.times.begin() + static_cast<std::ptrdiff_t>(n));
}

void SimAudioHardware::setClockPpm(AudioObjectID id, double ppm) {
  if (Device* d = dev(id)) d->clockPpm = ppm;
}
void SimAudioHardware::setJitter(AudioObjectID id, double seconds) {
  if (Device* d = dev(id)) d->jitter = seconds;
}
void SimAudioHardware::setBufferFrames(AudioObjectID id, std::uint32_t frames) {
  if (Device* d = dev(id); d && frames > 0 && frames <= kMaxBufferFrames) d->bufferFrames = frames;
}
void SimAudioHardware::stall(AudioObjectID id, std::uint32_t cycles, bool losePosition) {
  if (Device* d = dev(id)) {
    d->stallLosesPosition = losePosition;
    d->stallCycles = cycles;
  }
}
double SimAudioHardware::truePosition(AudioObjectID id, double hostTime) {
  Device* d = dev(id);
  if (!d) return 0.0;
  return (hostTime - d->clockBase) * d->trueRate();
}
std::uint64_t SimAudioHardware::cycles(AudioObjectID id) {
  Device* d = dev(id);
  return d ? d->cycleCount.load() : 0;
}
std::int64_t SimAudioHardware::sampleTime(AudioObjectID id) {
  Device* d = dev(id);
  return d ? d->publishedSampleTime.load() : 0;
}

// --- virtual time ------------------------------------------------------------------------
void SimAudioHardware::advanceMainQueueTo(double t) {
  if (!mainQueue_) return;
  if (t > mainQueueTime_) {
    mainQueue_->advance(t - mainQueueTime_);
    mainQueueTime_ = t;
  } else {
    mainQueue_->runPending();
  }
}

void SimAudioHardware::runFor(double seconds) {
  if (clocking_ != Clocking::virtualTime) return;
  const double target = vnow_ + seconds;
  mainQueueTime_ = std::max(mainQueueTime_, vnow_);
  for (;;) {
    // Earliest event: a device callback or a background task.
    Device* next = nullptr;
    double due = std::numeric_limits<double>::infinity();
    for (AudioObjectID id = 1, end = devices_.end(); id < end; ++id) {
      Device* d = dev(id);
      if (!d) continue;
      if (d->restartClock.exchange(false)) d->restart(vnow_);
      if (d->nextCallback < due) {
        due = d->nextCallback;
        next = d;
      }
    }
    auto qdue = virtualQueue_->nextDue();
    bool runQueue = qdue && *qdue <= due;
    if (runQueue) due = *qdue;
    if (mainQueue_ && due > mainQueueTime_) {
      // Main-queue work due before the next event runs first, at its own time.
      advanceMainQueueTo(std::min(due, target));
      // That work may have removed the device chosen above (a firmware-mode change): choose
      // again. A removed device's buffers are gone.
      if (!runQueue && next && next->removed.load(std::memory_order_acquire)) continue;
    }
    if (due > target) break;
    vnow_ = std::max(vnow_, due);
    if (runQueue) {
      virtualQueue_->runOne();
    } else if (next) {
      next->runCycle(vnow_);
      next->scheduleNext();
    }
  }
  vnow_ = target;
  advanceMainQueueTo(target);
}

// --- real time ---------------------------------------------------------------------------
void SimAudioHardware::startThread(Device* d) {
  if (d->thread.joinable()) return;
  d->threadStop = false;
  d->thread = std::thread([d] {
    installCrashStack();
    nameThisThread("k5-sim-audio");
    // Seconds on the steady clock, the same for every device of the backend.
    using Clock = std::chrono::steady_clock;
    auto secondsNow = [] { return std::chrono::duration<double>(Clock::now().time_since_epoch()).count(); };
    d->restart(secondsNow());
    while (!d->threadStop.load()) {
      if (d->restartClock.exchange(false)) d->restart(secondsNow());
      double wait = d->nextCallback - secondsNow();
      if (wait > 0) std::this_thread::sleep_for(std::chrono::duration<double>(std::min(wait, 0.05)));
      if (d->nextCallback > secondsNow()) continue;
      d->runCycle(secondsNow());
      d->scheduleNext();
    }
  });
}

void SimAudioHardware::startRealTime() {
  if (clocking_ != Clocking::realTime || realTimeRunning_.exchange(true)) return;
  std::lock_guard lock(mutex_);
  for (auto& d : devices_.all())
    if (!d->removed) startThread(d.get());
}

void SimAudioHardware::stopRealTime() {
  realTimeRunning_ = false;
  std::lock_guard lock(mutex_);
  for (auto& d : devices_.all()) {
    d->threadStop = true;
    if (d->thread.joinable()) d->thread.join();
  }
}

// --- AudioHardware -----------------------------------------------------------------------
std::vector<AudioObjectID> SimAudioHardware::plainDeviceIDs() {
  std::vector<AudioObjectID> ids;
  for (AudioObjectID id = 1, end = devices_.end(); id < end; ++id)
    if (dev(id)) ids.push_back(id);
  return ids;
}

std::optional<std::string> SimAudioHardware::plainUid(AudioObjectID id) {
  Device* d = dev(id);
  if (!d) return std::nullopt;
  return d->config.uid;
}
std::optional<std::string> SimAudioHardware::plainModelUID(AudioObjectID id) {
  Device* d = dev(id);
  if (!d || d->config.modelUID.empty()) return std::nullopt;
  return d->config.modelUID;
}
std::optional<TransportType> SimAudioHardware::plainTransportType(AudioObjectID id) {
  Device* d = dev(id);
  if (!d) return std::nullopt;
  return d->config.transport;
}
std::optional<std::uint32_t> SimAudioHardware::plainChannels(AudioObjectID id, Direction dir) {
  Device* d = dev(id);
  if (!d) return std::nullopt;
  return dir == Direction::input ? d->config.inputChannels : d->config.outputChannels;
}

std::optional<std::uint32_t> SimAudioHardware::plainSafetyOffset(AudioObjectID id, Direction dir) {
  Device* d = dev(id);
  if (!d) return std::nullopt;
  return dir == Direction::input ? d->config.safetyOffsetIn : d->config.safetyOffsetOut;
}

std::optional<std::uint32_t> SimAudioHardware::plainBufferFrameSize(AudioObjectID id, Direction dir) {
  Device* d = dev(id);
  if (!d) return std::nullopt;
  if (!d->config.hasBufferFrameSize) return std::nullopt;
  return d->bufferFrames.load();
}

std::optional<double> SimAudioHardware::plainNominalSampleRate(AudioObjectID id) {
  Device* d = dev(id);
  if (!d) return std::nullopt;
  return d->nominalRate.load();
}

bool SimAudioHardware::plainSetNominalSampleRate(AudioObjectID id, double rate) {
  Device* d = dev(id);
  if (!d || !(rate > 0) || !std::isfinite(rate)) return false;
  if (d->nominalRate.load() == rate) return true;
  d->nominalRate = rate;
  // A device restarts its clock after a rate change: its sample time begins again at 0.
  d->restartClock = true;
  notifyRateListeners(id);
  return true;
}

std::optional<double> SimAudioHardware::plainActualSampleRate(AudioObjectID id) {
  Device* d = dev(id);
  if (!d) return std::nullopt;
  return d->config.reportsTrueActualRate ? d->trueRate() : d->nominalRate.load();
}

void SimAudioHardware::notifyRateListeners(AudioObjectID changed) {
  std::vector<Listener> due;
  {
    std::lock_guard lock(mutex_);
    for (const auto& l : listeners_) {
      if (l.address.selector == PropertySelector::nominalSampleRate && l.id == changed) due.push_back(l);
    }
  }
  for (const auto& l : due) {
    queue_->post([l] {
      PropertyAddress a = l.address;
      l.proc(l.id, 1, &a, l.context);
    });
  }
  notifyAggregateRateListeners(changed);
}

bool SimAudioHardware::plainSetDefaultOutputDevice(AudioObjectID id) {
  if (!dev(id)) return false;
  std::lock_guard lock(mutex_);
  defaultOutput_ = id;
  return true;
}

std::optional<AudioObjectID> SimAudioHardware::defaultOutputDevice() {
  std::lock_guard lock(mutex_);
  return defaultOutput_;
}

bool SimAudioHardware::plainAddPropertyListener(AudioObjectID id, PropertyAddress address, ListenerProc proc,
                                           void* context) {
  if (!proc || !dev(id)) return false;
  std::lock_guard lock(mutex_);
  listeners_.push_back({id, address, proc, context});
  return true;
}

bool SimAudioHardware::plainStartIo(AudioObjectID id, IoClient* client) {
  Device* d = dev(id);
  if (!d || !client) return false;
  return d->clients.add(client);
}

void SimAudioHardware::plainStopIo(AudioObjectID id, IoClient* client) {
  if (!client) return;
  Device* d = devices_.find(id);  // also a removed device: its slots still hold the client
  if (!d) return;
  if (!d->clients.remove(client)) return;
  // A cycle that began before the slot was cleared may still be calling the client.
  if (d->thread.joinable()) d->clients.waitForCycle();
}

TaskQueue& SimAudioHardware::backgroundQueue() { return *queue_; }

}  // namespace k5
