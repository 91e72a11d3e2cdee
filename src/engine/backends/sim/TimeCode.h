#pragma once
// The ground truth of a route: a source whose every sample carries the true time at which
// it entered, decoded from what the destination device played at the true time of each
// played frame. The engine's own bookkeeping (its lead, its resync counts) can be exactly on
// target while the route plays silence, plays late or plays a stretch twice; this cannot.
//
// The code is a sawtooth of ±0.5 that rises by one step per 1/48000 s of true time (or, in
// a file, per frame) and
// wraps every kTimeCodeSteps steps (21.8 s). A variable-speed stage passes a straight line
// through unchanged, so away from the wraps and from silence every played sample decodes to
// the true time of the source instant it plays, to a small fraction of a frame.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

namespace k5 {

inline constexpr double kTimeCodeStepsPerSecond = 48000.0;
inline constexpr double kTimeCodeSteps = 1048576.0;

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
  std::size_t repeatedFrames = 0;  // played source audio that had already been played
  std::size_t repeats = 0;         // … in so many runs
  std::size_t skips = 0;           // the source jumped ahead (audio never played) …
  double skippedFrames = 0;        // … by so much in all
  std::size_t gaps = 0;            // the latency stepped up without a repeat (silence, a stall)
  double gapFrames = 0;
};

// The analysis of played frames whose source instants are known: `played[k]` is when frame
// k played, `source[k]` the source instant it carried (NaN: not decoded), both in frames of
// one clock. Frames [from, to) (to = 0: the end).
inline RouteTruth analysePlayed(const std::vector<double>& played, const std::vector<double>& source,
                                std::size_t from = 0, std::size_t to = 0) {
  RouteTruth r;
  const std::size_t n = std::min(played.size(), source.size());
  if (to == 0 || to > n) to = n;
  if (from >= to) return r;
  r.frames = to - from;
  std::vector<double> latency;
  latency.reserve(r.frames);
  double previousPlayed = 0, newestSource = -1e300;
  bool inRepeat = false;
  for (std::size_t k = from; k < to; ++k) {
    if (std::isnan(source[k])) continue;
    const double l = played[k] - source[k];
    if (!latency.empty()) {
      // A route steered within its band (±0.2 %) changes its latency that much a frame;
      // more than that between two decoded frames is a skip or a gap.
      const double change = l - latency.back();
      const double steered = 1.5 + 0.002 * std::abs(played[k] - previousPlayed);
      if (source[k] < newestSource - 0.5) {
        ++r.repeatedFrames;
        if (!inRepeat) ++r.repeats;
        inRepeat = true;
      } else {
        inRepeat = false;
        if (change < -steered) {
          ++r.skips;
          r.skippedFrames -= change;
        } else if (change > steered) {
          ++r.gaps;
          r.gapFrames += change;
        }
      }
    }
    newestSource = std::max(newestSource, source[k]);
    previousPlayed = played[k];
    latency.push_back(l);
  }
  r.decoded = latency.size();
  if (latency.empty()) return r;
  r.latencyMin = *std::min_element(latency.begin(), latency.end());
  r.latencyMax = *std::max_element(latency.begin(), latency.end());
  std::nth_element(latency.begin(), latency.begin() + static_cast<std::ptrdiff_t>(latency.size() / 2), latency.end());
  r.latencyMedian = latency[latency.size() / 2];
  return r;
}

// The code value of sample k decoded in steps (0 … kTimeCodeSteps), or NaN where it and its
// neighbours do not lie on one line rising by `stepsPerFrame` steps a frame (within 10 %:
// a float holds the code to 1/32 of a step), which leaves out the wraps, the edges of
// silence and a stage's start.
inline double decodeTimeCode(const std::vector<float>& x, std::size_t k, double stepsPerFrame,
                             double stepsPerNextFrame) {
  if (k == 0 || k + 1 >= x.size()) return std::nan("");
  auto steps = [&](std::size_t i) { return (static_cast<double>(x[i]) + 0.5) * kTimeCodeSteps; };
  const double s = steps(k);
  // Within a stage's filter length of a wrap the tooth's edge smears the line.
  if (!(s > 64.0 && s < kTimeCodeSteps - 64.0)) return std::nan("");
  if (std::abs(s - steps(k - 1) - stepsPerFrame) > 0.1 * stepsPerFrame) return std::nan("");
  if (std::abs(steps(k + 1) - s - stepsPerNextFrame) > 0.1 * stepsPerNextFrame) return std::nan("");
  return s;
}

// Analyses played samples `x` with the true times `t` at which they played, frames
// [from, to) (to = 0: the end). Latencies in frames of 48 kHz.
inline RouteTruth analyseTimeCode(const std::vector<float>& x, const std::vector<double>& t, std::size_t from = 0,
                                  std::size_t to = 0) {
  const std::size_t n = std::min(x.size(), t.size());
  std::vector<double> played(n), source(n, std::nan(""));
  for (std::size_t k = 0; k < n; ++k) {
    played[k] = t[k] * kTimeCodeStepsPerSecond;
    if (k == 0 || k + 1 >= n) continue;
    const double s =
        decodeTimeCode(x, k, (t[k] - t[k - 1]) * kTimeCodeStepsPerSecond, (t[k + 1] - t[k]) * kTimeCodeStepsPerSecond);
    if (std::isnan(s)) continue;
    // The code gives the source time modulo one tooth; a route's latency is less than one.
    double l = std::fmod(played[k] - s, kTimeCodeSteps);
    if (l < 0) l += kTimeCodeSteps;
    source[k] = played[k] - l;
  }
  return analysePlayed(played, source, from, to);
}

}  // namespace k5
