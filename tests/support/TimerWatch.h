#pragma once
// The test audio servers (JACK's dummy driver, the private PipeWire daemon's dummy driver)
// take their clock from the machine's timer: they sleep to the end of each period and, when
// they wake late, count on from the late moment, so the time they wake late is time their
// "48000 Hz" never counts and audio they never move. On a machine whose virtual CPUs are
// held up for milliseconds at a time (a busy host) the servers then stumble, each by its
// own amount; no engine can hide that, and the tests' timing checks say so and step aside
// instead of failing.
//
// TimerWatch sleeps the way such a driver does, one period at a time on its own thread, and
// adds up how late it wakes beyond what a scheduled thread normally needs.
#include <time.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>

namespace k5test {

class TimerWatch {
 public:
  // Late wake-ups beyond this cost the driver's clock time.
  static constexpr double kToleratedLateness = 0.5e-3;
  // Time lost above this share makes the servers' clocks useless for timing checks: the
  // engine's chains follow a clock ratio within ±0.2 %, and it must hold still to ~0.01 %.
  static constexpr double kSteadyLimit = 100e-6;

  explicit TimerWatch(double periodSeconds = 256.0 / 48000.0) : period_(periodSeconds) {
    thread_ = std::thread([this] { run(); });
  }
  ~TimerWatch() { stop(); }
  TimerWatch(const TimerWatch&) = delete;
  TimerWatch& operator=(const TimerWatch&) = delete;

  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

  // Share of the watched time the driver's clock would have lost.
  double lostShare() const {
    const double watched = watched_.load();
    return watched > 0 ? lost_.load() / watched : 0.0;
  }
  bool steady() const { return lostShare() <= kSteadyLimit; }

  std::string summary() const {
    char text[200];
    std::snprintf(text, sizeof text,
                  "the machine's timer woke %ld of %ld periods more than 0.5 ms late (worst %.1f ms): a "
                  "timer-driven clock loses %.0f ppm (limit %.0f)",
                  late_.load(), periods_.load(), worst_.load() * 1e3, lostShare() * 1e6, kSteadyLimit * 1e6);
    return text;
  }

 private:
  static double seconds(const timespec& t) { return static_cast<double>(t.tv_sec) + t.tv_nsec * 1e-9; }

  void run() {
    timespec next;
    clock_gettime(CLOCK_MONOTONIC, &next);
    const double start = seconds(next);
    const long step = static_cast<long>(period_ * 1e9);
    while (!stop_) {
      next.tv_nsec += step;
      while (next.tv_nsec >= 1000000000L) {
        next.tv_nsec -= 1000000000L;
        ++next.tv_sec;
      }
      clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
      timespec now;
      clock_gettime(CLOCK_MONOTONIC, &now);
      const double lateness = seconds(now) - seconds(next);
      ++periods_;
      if (lateness > kToleratedLateness) {
        ++late_;
        lost_ = lost_.load() + (lateness - kToleratedLateness);
        if (lateness > worst_.load()) worst_ = lateness;
        next = now;  // as the driver does: count on from the late moment
      }
      watched_ = seconds(now) - start;
    }
  }

  double period_;
  std::atomic<bool> stop_{false};
  std::atomic<double> watched_{0}, lost_{0}, worst_{0};
  std::atomic<long> periods_{0}, late_{0};
  std::thread thread_;
};

}  // namespace k5test
