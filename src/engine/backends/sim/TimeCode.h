#pragma once
// The ground truth of a route: a source whose every sample carries the true time at which
// it entered, decoded from what the destination device played at the true time of each
// played frame. The engine's own bookkeeping (its lead, its resync counts) can be exactly on
// target while the route plays silence, plays late or plays a stretch twice; this cannot.
//
// The code is a sawtooth of ±0.5 that rises by one step per 1/48000 s of true time and
// wraps every kTimeCodeSteps steps (5.46 s). A variable-speed stage passes a straight line
// through unchanged, so away from the wraps and from silence every played sample decodes to
// the true time of the source instant it plays, to a small fraction of a frame.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

namespace k5 {

inline constexpr double kTimeCodeStepsPerSecond = 48000.0;
inline constexpr double kTimeCodeSteps = 262144.0;

inline float timeCodeSample(double trueTime) {
  double s = std::fmod(trueTime * kTimeCodeStepsPerSecond, kTimeCodeSteps);
  if (s < 0) s += kTimeCodeSteps;
  return static_cast<float>(s / kTimeCodeSteps - 0.5);
}

// What a recording of one route played. Latencies are in frames of 48 kHz (1/48000 s).
struct RouteTruth {
  std::size_t frames = 0;   // frames analysed
  std::size_t decoded = 0;  // frames that carried a readable code
  double latencyMedian = 0, latencyMin = 0, latencyMax = 0;
  double latencyFirst = 0, latencyLast = 0;  // of the first and the last decoded frame
  std::size_t repeatedFrames = 0;  // played source audio that had already been played
  std::size_t repeats = 0;         // … in so many runs
  std::size_t skips = 0;           // the source jumped ahead (audio never played) …
  double skippedFrames = 0;        // … by so much in all
  std::size_t gaps = 0;            // the latency stepped up without a repeat (silence, a stall)
  double gapFrames = 0;
  std::size_t silentFrames = 0;    // exact zeros
};

// Analyses played samples `x` with the true times `t` at which they played, frames
// [from, to) (to = 0: the end). A frame decodes when it and both its neighbours lie on one
// line rising by one step per step of true time (within 5 %: a float holds the code to 1/128 of a step), which leaves out the wraps,
// the edges of silence and a stage's start.
inline RouteTruth analyseTimeCode(const std::vector<float>& x, const std::vector<double>& t, std::size_t from = 0,
                                  std::size_t to = 0) {
  RouteTruth r;
  const std::size_t n = std::min(x.size(), t.size());
  if (to == 0 || to > n) to = n;
  if (from >= to) return r;
  r.frames = to - from;
  auto steps = [&](std::size_t k) { return (static_cast<double>(x[k]) + 0.5) * kTimeCodeSteps; };
  // Within a stage's filter length of a wrap the tooth's edge smears the line.
  auto clearOfWrap = [&](std::size_t k) { return steps(k) > 64.0 && steps(k) < kTimeCodeSteps - 64.0; };
  auto onLine = [&](std::size_t a, std::size_t b) {
    const double expected = (t[b] - t[a]) * kTimeCodeStepsPerSecond;
    return std::abs(steps(b) - steps(a) - expected) < 0.05 * expected;
  };
  std::vector<double> latency;
  latency.reserve(r.frames);
  double previous = 0, newestSource = -1e300;
  bool inRepeat = false;
  for (std::size_t k = from; k < to; ++k) {
    if (x[k] == 0.0f) ++r.silentFrames;
    if (k == 0 || k + 1 >= n || !clearOfWrap(k) || !onLine(k - 1, k) || !onLine(k, k + 1)) continue;
    const double now = t[k] * kTimeCodeStepsPerSecond;
    // The code gives the source time modulo one tooth; a route's latency is less than one.
    double l = std::fmod(now - steps(k), kTimeCodeSteps);
    if (l < 0) l += kTimeCodeSteps;
    const double source = now - l;
    if (!latency.empty()) {
      const double change = l - previous;
      if (source < newestSource - 0.5) {
        ++r.repeatedFrames;
        if (!inRepeat) ++r.repeats;
        inRepeat = true;
      } else {
        inRepeat = false;
        if (change < -1.5) {
          ++r.skips;
          r.skippedFrames -= change;
        } else if (change > 1.5) {
          ++r.gaps;
          r.gapFrames += change;
        }
      }
    } else {
      r.latencyFirst = l;
    }
    newestSource = std::max(newestSource, source);
    previous = l;
    latency.push_back(l);
  }
  r.decoded = latency.size();
  if (latency.empty()) return r;
  r.latencyLast = latency.back();
  r.latencyMin = *std::min_element(latency.begin(), latency.end());
  r.latencyMax = *std::max_element(latency.begin(), latency.end());
  std::nth_element(latency.begin(), latency.begin() + static_cast<std::ptrdiff_t>(latency.size() / 2), latency.end());
  r.latencyMedian = latency[latency.size() / 2];
  return r;
}

}  // namespace k5
