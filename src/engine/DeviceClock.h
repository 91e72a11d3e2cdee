#pragma once
// The time estimate of one device clock: a second-order delay-locked loop over the host
// times at which the device's I/O cycles began. It maps host time to the device's sample
// position smoothly, so that two devices can be compared at one host instant however
// their cycles fall, and it measures the device's real rate even when the device only
// reports its nominal one.
//
// Threads: update()/reset() on the device's real-time thread only (one writer); estimate(),
// positionAt() and rate() on any thread. The estimate crosses as three doubles behind a
// sequence counter (a seqlock of atomics): no lock, no allocation, readers retry a bounded
// number of times.
#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <optional>

namespace k5 {

// N doubles published by one writer and read whole by any thread.
template <std::size_t N>
class PublishedValues {
 public:
  void store(const std::array<double, N>& v) noexcept {
    const std::uint64_t s = seq_.load(std::memory_order_relaxed);
    seq_.store(s + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    for (std::size_t i = 0; i < N; ++i) values_[i].store(v[i], std::memory_order_relaxed);
    seq_.store(s + 2, std::memory_order_release);
  }
  // Nothing before the first store, or when the writer kept overlapping the reads.
  std::optional<std::array<double, N>> load() const noexcept {
    for (int attempt = 0; attempt < 16; ++attempt) {
      const std::uint64_t s1 = seq_.load(std::memory_order_acquire);
      if (s1 == 0) return std::nullopt;
      if (s1 & 1) continue;
      std::array<double, N> v;
      for (std::size_t i = 0; i < N; ++i) v[i] = values_[i].load(std::memory_order_relaxed);
      std::atomic_thread_fence(std::memory_order_acquire);
      if (seq_.load(std::memory_order_relaxed) == s1) return v;
    }
    return std::nullopt;
  }
  void clear() noexcept { seq_.store(0, std::memory_order_release); }

 private:
  std::atomic<std::uint64_t> seq_{0};
  std::array<std::atomic<double>, N> values_{};
};

class DeviceClock {
 public:
  // Loop bandwidth: wide at the start so that a wrong nominal rate is found within a
  // second, then narrowing as 1/(2·t) (the estimate keeps improving like a fit over all
  // the cycles seen) down to kBandwidth, reached after about three minutes. There callback
  // jitter of half a millisecond leaves the position about a twentieth of a frame off and
  // the rate a few hundredths of a ppm. A speed controller that holds the lead measured
  // from two of these estimates makes the true lead follow their position noise, so its
  // rate carries that noise's slope: at 0.01 Hz that was 0.5 ppm RMS and 1.4 ppm over the
  // worst 10 s, at 0.003 Hz 0.15 and 0.35 (bench/drift_bench). A clock whose rate drifts
  // by 0.1 ppm a minute is still followed within a tenth of a frame.
  static constexpr double kStartBandwidth = 1.0;  // Hz
  static constexpr double kBandwidth = 0.003;     // Hz
  // A cycle this far (seconds) from the prediction means the clock restarted: the loop
  // starts over from that cycle, keeping its rate.
  static constexpr double kRestartError = 0.05;
  // A cycle off the prediction by more than half its own length (and at least this many
  // seconds) is no callback jitter. A one-off (a late stamp from a stumbling timer) is left
  // out, so that it does not move the estimate; a position that lost or gained frames
  // against the time (a backend counting frames delivered, a server that re-based its
  // count after an xrun) keeps every later cycle off the same way, and after
  // kSuspectCyclesToRestart of them the loop's phase moves by their mean offset, its rate
  // and bandwidth kept (the loop itself would take minutes to absorb an error of a few
  // periods). Any kLongestSuspectRun cycles off in a row start the loop over.
  static constexpr double kSmallestSuspectError = 0.001;
  static constexpr int kSuspectCyclesToRestart = 3;
  static constexpr int kLongestSuspectRun = 8;

  struct Estimate {
    double hostTime;         // a host instant …
    double position;         // … and the device position at it
    double secondsPerFrame;  // the device's measured period
    double positionAt(double t) const { return position + (t - hostTime) / secondsPerFrame; }
    double rate() const { return 1.0 / secondsPerFrame; }
  };

  // One I/O cycle: the device was at `position` at `hostTime` (seconds on the backend's
  // monotonic clock). `nominalRate` seeds the loop. Non-finite values are ignored.
  void update(double hostTime, double position, double nominalRate) noexcept;
  // Starts over at the next update (a clock restart, a new stream).
  void reset() noexcept;

  std::optional<Estimate> estimate() const noexcept;
  // Cycles taken since the last start (real-time thread, tests).
  std::uint64_t updates() const noexcept { return updates_.load(std::memory_order_relaxed); }

 private:
  bool started_ = false;
  double tRef_ = 0, pRef_ = 0, spf_ = 0, elapsed_ = 0;
  std::atomic<bool> resetRequested_{false};
  std::atomic<std::uint64_t> updates_{0};
  int suspectRun_ = 0, suspectSameWay_ = 0, suspectSign_ = 0;
  double suspectSum_ = 0;
  double lastPosition_ = 0;  // of the newest cycle, taken or left out
  PublishedValues<3> published_;
};

}  // namespace k5
