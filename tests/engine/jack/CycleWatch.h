#pragma once
// An I/O client of one JACK device, started after the engine's units, that watches the
// device's cycles as the engine sees them: every cycle whose position is not where the one
// before ended (the server lost periods: an xrun), with its host time and the frames the
// position moved on by, and, if asked, one output channel as the units left it, frame after
// frame as the server plays it (a lost period is no gap here: the server never ran it).
// Real-time thread: copies into buffers sized beforehand and stores atomics, nothing else.
#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/AudioHardware.h"
#include "engine/PlaybackUnit.h"

namespace k5jack {

class CycleWatch : public k5::IoClient {
 public:
  struct Jump {
    double hostTime = 0;  // the cycle's host time (seconds, CLOCK_MONOTONIC)
    double frames = 0;    // how far the position moved on beyond the cycle before it
    std::size_t at = 0;   // frames played before this cycle (an index into played())
  };

  // Over- and underrun counts of the watched unit after the cycle that played from `at`.
  struct Fault {
    std::size_t at = 0;
    std::uint64_t overruns = 0, underruns = 0;
  };

  // `outChannel` out of range: no channel kept. `unit`: a playback unit of this device,
  // started before the watch, so that the watch runs after it in every cycle.
  explicit CycleWatch(std::uint32_t outChannel = ~0u, double seconds = 0, double rate = 48000,
                      const k5::PlaybackUnit* unit = nullptr)
      : outChannel_(outChannel),
        unit_(unit),
        played_(static_cast<std::size_t>(seconds * rate)),
        cycleHost_(played_.size() / 16 + 1),
        cycleAt_(cycleHost_.size()) {
    if (unit_) {
      overruns_ = unit_->overruns();
      underruns_ = unit_->underruns();
    }
  }

  void ioCycle(double, std::uint32_t, const float* const*, std::uint32_t, float* const*,
               std::uint32_t) noexcept override {}
  void timedIoCycle(double hostTime, double sampleTime, std::uint32_t frames, const float* const*, std::uint32_t,
                    float* const* out, std::uint32_t outCount) noexcept override {
    const std::size_t at = size_.load(std::memory_order_relaxed);
    if (expected_ >= 0 && sampleTime != expected_) {
      const long k = jumpCount_.load(std::memory_order_relaxed);
      if (k < static_cast<long>(jumps_.size()))
        jumps_[static_cast<std::size_t>(k)] = {hostTime, sampleTime - expected_, at};
      jumpCount_.store(k + 1, std::memory_order_release);
    }
    expected_ = sampleTime + frames;
    lastHostTime_.store(hostTime, std::memory_order_relaxed);
    if (outChannel_ < outCount && at < played_.size()) {
      const std::size_t n = std::min<std::size_t>(frames, played_.size() - at);
      std::copy_n(out[outChannel_], n, played_.data() + at);
      size_.store(at + n, std::memory_order_release);
    }
    const std::uint64_t cycle = cycles_.load(std::memory_order_relaxed);
    if (cycle < cycleHost_.size()) {
      cycleHost_[cycle] = hostTime;
      cycleAt_[cycle] = at;
    }
    if (unit_) {
      const std::uint64_t over = unit_->overruns(), under = unit_->underruns();
      if (over != overruns_ || under != underruns_) {
        const long k = faultCount_.load(std::memory_order_relaxed);
        if (k < static_cast<long>(faults_.size()))
          faults_[static_cast<std::size_t>(k)] = {at, over - overruns_, under - underruns_};
        faultCount_.store(k + 1, std::memory_order_release);
        overruns_ = over;
        underruns_ = under;
      }
    }
    cycles_.store(cycle + 1, std::memory_order_release);
  }

  // Any thread.
  std::size_t frames() const { return size_.load(std::memory_order_acquire); }
  std::uint64_t cycles() const { return cycles_.load(std::memory_order_acquire); }
  long jumpCount() const { return jumpCount_.load(std::memory_order_acquire); }
  double lastHostTime() const { return lastHostTime_.load(std::memory_order_relaxed); }
  // Read once the watch no longer runs (after stopIo), or for jumps already counted.
  std::vector<Jump> jumps(long from = 0) const {
    const long n = std::min<long>(jumpCount_.load(std::memory_order_acquire), static_cast<long>(jumps_.size()));
    if (from >= n) return {};
    return {jumps_.begin() + from, jumps_.begin() + n};
  }
  // The unit's over- and underruns, each entry the counts one cycle added.
  std::vector<Fault> faults() const {
    const long n = std::min<long>(faultCount_.load(std::memory_order_acquire), static_cast<long>(faults_.size()));
    return {faults_.begin(), faults_.begin() + n};
  }
  // The played frame of the first cycle that began at or after `hostTime` (frames() if none).
  std::size_t frameAt(double hostTime) const {
    const std::size_t n = std::min<std::size_t>(cycles_.load(std::memory_order_acquire), cycleHost_.size());
    const auto it = std::lower_bound(cycleHost_.begin(), cycleHost_.begin() + static_cast<std::ptrdiff_t>(n), hostTime);
    return it == cycleHost_.begin() + static_cast<std::ptrdiff_t>(n)
               ? frames()
               : cycleAt_[static_cast<std::size_t>(it - cycleHost_.begin())];
  }
  std::vector<float> played() const {
    return {played_.begin(), played_.begin() + static_cast<std::ptrdiff_t>(size_.load(std::memory_order_acquire))};
  }

 private:
  std::uint32_t outChannel_;
  const k5::PlaybackUnit* unit_;
  std::vector<float> played_;
  std::vector<double> cycleHost_;
  std::vector<std::size_t> cycleAt_;
  std::array<Fault, 4096> faults_{};
  std::atomic<long> faultCount_{0};
  std::uint64_t overruns_ = 0, underruns_ = 0;
  std::atomic<std::size_t> size_{0};
  std::atomic<std::uint64_t> cycles_{0};
  std::array<Jump, 1024> jumps_{};
  std::atomic<long> jumpCount_{0};
  std::atomic<double> lastHostTime_{0};
  double expected_ = -1;
};

// Stretches of the frames `played` kept that the servers' lost periods explain: around each
// cycle at which the played device (`played`) or the device feeding the route (`source`) lost
// periods, from `slack` frames and the loss before it (a source's loss shows once the route's
// lead has passed) to the loss, the lead and `slack` after it.
struct Stretch {
  std::size_t from = 0, to = 0;
  double lost = 0;  // frames the server lost there
  bool contains(std::size_t at) const { return at >= from && at < to; }
};
inline std::vector<Stretch> explainedStretches(const CycleWatch& played, const CycleWatch& source, double lead,
                                               double slack) {
  std::vector<Stretch> out;
  auto add = [&](std::size_t at, double lost) {
    const double from = static_cast<double>(at) - lost - slack;
    out.push_back({from > 0 ? static_cast<std::size_t>(from) : 0,
                   static_cast<std::size_t>(static_cast<double>(at) + lost + lead + slack), lost});
  };
  for (const auto& j : played.jumps()) add(j.at, j.frames);
  for (const auto& j : source.jumps()) add(played.frameAt(j.hostTime), j.frames);
  return out;
}
inline bool explained(const std::vector<Stretch>& stretches, std::size_t at) {
  for (const auto& s : stretches)
    if (s.contains(at)) return true;
  return false;
}

}  // namespace k5jack
