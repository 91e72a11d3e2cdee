#pragma once
// Measures a recorded sine: where it begins, its frequency, its largest discontinuity and
// its noise plus distortion. Shared by the JACK tests and the drift benchmark.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

namespace k5jack {

// First index whose magnitude reaches `threshold`; size() when none.
inline std::size_t firstAbove(const std::vector<float>& x, float threshold, std::size_t from = 0) {
  for (std::size_t i = from; i < x.size(); ++i)
    if (std::fabs(x[i]) >= threshold) return i;
  return x.size();
}

inline float peak(const std::vector<float>& x, std::size_t from, std::size_t to) {
  float p = 0;
  for (std::size_t i = from; i < to && i < x.size(); ++i) p = std::max(p, std::fabs(x[i]));
  return p;
}

// Cycles per sample from the rising zero crossings in [from, to), interpolated linearly.
inline double cyclesPerSample(const std::vector<float>& x, std::size_t from, std::size_t to) {
  double first = -1, last = -1;
  long count = 0;
  for (std::size_t i = from + 1; i < to && i < x.size(); ++i) {
    if (x[i - 1] < 0 && x[i] >= 0) {
      const double at = static_cast<double>(i - 1) + x[i - 1] / (x[i - 1] - x[i]);
      if (first < 0) first = at;
      last = at;
      ++count;
    }
  }
  if (count < 2) return 0;
  return static_cast<double>(count - 1) / (last - first);
}

// Largest |x[n+1] − 2cos(w)x[n] + x[n−1]| for w = 2π·cycles: zero for a pure sine, about
// the amplitude at a gap, a jump or a dropped block.
inline double largestJump(const std::vector<float>& x, std::size_t from, std::size_t to, double cycles) {
  const double c = 2 * std::cos(2 * M_PI * cycles);
  double worst = 0;
  for (std::size_t n = from + 1; n + 1 < to && n + 1 < x.size(); ++n)
    worst = std::max(worst, std::fabs(x[n + 1] - c * x[n] + x[n - 1]));
  return worst;
}

// Where a sine of `cycles` per sample breaks within [from, to): the places where
// |x[n+1] − 2cos(w)x[n] + x[n−1]| exceeds `threshold` (a gap, a jump, a dropped block), those
// within `merge` samples of each other as one.
inline std::vector<std::size_t> breaksOf(const std::vector<float>& x, std::size_t from, std::size_t to, double cycles,
                                         double threshold = 0.02, std::size_t merge = 480) {
  const double c = 2 * std::cos(2 * M_PI * cycles);
  std::vector<std::size_t> at;
  std::size_t last = 0;
  for (std::size_t n = std::max<std::size_t>(from, 1); n + 1 < to && n + 1 < x.size(); ++n) {
    if (std::fabs(x[n + 1] - c * x[n] + x[n - 1]) <= threshold) continue;
    if (at.empty() || n > last + merge) at.push_back(n);
    last = n;
  }
  return at;
}

// Frames within [from, to) that are silence: runs of at least four samples below 1e-4 (a
// sine passes zero within one).
inline std::size_t silentFrames(const std::vector<float>& x, std::size_t from, std::size_t to) {
  std::size_t silent = 0, run = 0;
  for (std::size_t n = from; n < to && n < x.size(); ++n) {
    if (std::fabs(x[n]) < 1e-4f) {
      ++run;
      continue;
    }
    if (run >= 4) silent += run;
    run = 0;
  }
  return run >= 4 ? silent + run : silent;
}

// Noise plus distortion against a sine fitted block by block (amplitude, phase and
// offset per block; the frequency measured over each block): residual power over the
// fitted sine's power, in dB. Blocks of `block` samples.
inline double noiseAndDistortionDb(const std::vector<float>& x, std::size_t from, std::size_t to,
                                   std::size_t block = 4800) {
  double signal = 0, residual = 0;
  for (std::size_t b = from; b + block <= to && b + block <= x.size(); b += block) {
    const double f = cyclesPerSample(x, b, b + block);
    if (f <= 0) continue;
    // Least squares for a·sin + c·cos + d.
    double ss = 0, cc = 0, sc = 0, s1 = 0, c1 = 0, xs = 0, xc = 0, x1 = 0;
    const double n1 = static_cast<double>(block);
    for (std::size_t i = 0; i < block; ++i) {
      const double ph = 2 * M_PI * f * static_cast<double>(i);
      const double s = std::sin(ph), c = std::cos(ph), v = x[b + i];
      ss += s * s; cc += c * c; sc += s * c; s1 += s; c1 += c;
      xs += v * s; xc += v * c; x1 += v;
    }
    // Solve the 3×3 normal equations by Cramer's rule.
    const double m[3][3] = {{ss, sc, s1}, {sc, cc, c1}, {s1, c1, n1}};
    const double r[3] = {xs, xc, x1};
    auto det3 = [](const double a[3][3]) {
      return a[0][0] * (a[1][1] * a[2][2] - a[1][2] * a[2][1]) - a[0][1] * (a[1][0] * a[2][2] - a[1][2] * a[2][0]) +
             a[0][2] * (a[1][0] * a[2][1] - a[1][1] * a[2][0]);
    };
    const double d = det3(m);
    if (d == 0) continue;
    double sol[3];
    for (int k = 0; k < 3; ++k) {
      double t[3][3];
      for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) t[i][j] = j == k ? r[i] : m[i][j];
      sol[k] = det3(t) / d;
    }
    for (std::size_t i = 0; i < block; ++i) {
      const double ph = 2 * M_PI * f * static_cast<double>(i);
      const double fit = sol[0] * std::sin(ph) + sol[1] * std::cos(ph);
      const double e = x[b + i] - fit - sol[2];
      signal += fit * fit;
      residual += e * e;
    }
  }
  if (signal <= 0) return 0;
  return 10 * std::log10(std::max(residual, 1e-30) / signal);
}

}  // namespace k5jack
