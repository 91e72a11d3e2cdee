// End to end: a 1 kHz tone through one route from the interface (clock +200 ppm) to the
// loopback device, after the controller has settled. Prints the measured frequency error,
// noise and distortion relative to the tone (THD+N, over the 10 s recording and over its
// 100 ms windows: the median and the worst), the largest rate step per tick and the added
// latency in frames, for devices that report their measured rate and for devices that
// report only the nominal rate, under both control laws ("block-stamp" and "locked").
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "engine/AudioRouter.h"

namespace {

constexpr double kPi = 3.141592653589793238462643383279502884;

struct Fit {
  double frequency;  // cycles per sample
  double thdn_db;    // residual relative to the fitted tone
};

// Least-squares fit of a·cos + b·sin + c at frequency f; gives the residual and tone power.
std::pair<double, double> fitAt(const std::vector<float>& x, double f) {
  const double w = 2 * kPi * f;
  double scc = 0, sss = 0, ssc = 0, sc = 0, ss = 0, s1 = 0, xc = 0, xs = 0, x1 = 0;
  for (std::size_t n = 0; n < x.size(); ++n) {
    double c = std::cos(w * static_cast<double>(n)), s = std::sin(w * static_cast<double>(n));
    scc += c * c; sss += s * s; ssc += s * c; sc += c; ss += s; s1 += 1;
    xc += x[n] * c; xs += x[n] * s; x1 += x[n];
  }
  auto det3 = [](double a11, double a12, double a13, double a21, double a22, double a23, double a31, double a32,
                 double a33) {
    return a11 * (a22 * a33 - a23 * a32) - a12 * (a21 * a33 - a23 * a31) + a13 * (a21 * a32 - a22 * a31);
  };
  const double d = det3(scc, ssc, sc, ssc, sss, ss, sc, ss, s1);
  const double pa = det3(xc, ssc, sc, xs, sss, ss, x1, ss, s1) / d;
  const double pb = det3(scc, xc, sc, ssc, xs, ss, sc, x1, s1) / d;
  const double pc = det3(scc, ssc, xc, ssc, sss, xs, sc, ss, x1) / d;
  double resid = 0, tone = 0;
  for (std::size_t n = 0; n < x.size(); ++n) {
    double y = pa * std::cos(w * static_cast<double>(n)) + pb * std::sin(w * static_cast<double>(n));
    resid += (x[n] - y - pc) * (x[n] - y - pc);
    tone += y * y;
  }
  return {resid, tone};
}

// Golden-section search for the frequency with the least residual within [lo, hi].
double bestFrequency(const std::vector<float>& x, double lo, double hi) {
  const double g = (std::sqrt(5.0) - 1) / 2;
  double a = hi - g * (hi - lo), b = lo + g * (hi - lo);
  double fa = fitAt(x, a).first, fb = fitAt(x, b).first;
  for (int it = 0; it < 50; ++it) {
    if (fa < fb) {
      hi = b; b = a; fb = fa; a = hi - g * (hi - lo); fa = fitAt(x, a).first;
    } else {
      lo = a; a = b; fa = fb; b = lo + g * (hi - lo); fb = fitAt(x, b).first;
    }
  }
  return (lo + hi) / 2;
}

// The tone's frequency and THD+N over the whole of x: the frequency is found on a short
// stretch first (where the residual has one minimum in a ±0.3 % bracket) and refined on
// ever longer stretches, each bracket well inside the previous stretch's resolution.
Fit fitTone(const std::vector<float>& x, double guess) {
  std::size_t n = std::min<std::size_t>(x.size(), 2400);
  double f = bestFrequency(std::vector<float>(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(n)), guess * 0.997,
                           guess * 1.003);
  while (n < x.size()) {
    const double half = 0.2 / static_cast<double>(n);
    n = std::min(x.size(), n * 10);
    f = bestFrequency(std::vector<float>(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(n)), f - half, f + half);
  }
  auto [resid, tone] = fitAt(x, f);
  return {f, 10 * std::log10(resid / tone)};
}

// THD+N over consecutive windows of `window` frames, sorted: the median shows the stage's
// quality while the rate moves slowly, apart from the slow wander a long fit sees; the
// worst is what a listener hears as a glitch.
std::vector<double> windowThdn(const std::vector<float>& x, std::size_t window, double guess) {
  std::vector<double> v;
  for (std::size_t at = 0; at + window <= x.size(); at += window)
    v.push_back(fitTone(std::vector<float>(x.begin() + at, x.begin() + at + window), guess).thdn_db);
  std::sort(v.begin(), v.end());
  return v;
}

enum class Mode { controller, fixedRate };

void run(k5::DriftLaw law, bool measuredRates, Mode mode = Mode::controller) {
  k5::PlaybackUnit::setDefaultLaw(law);
  const double ppm = 200.0;
  auto iface = k5::SimAudioHardware::interfaceConfig(3);
  auto loop = k5::SimAudioHardware::loopbackConfig();
  iface.clockPpm = ppm;
  iface.reportsTrueActualRate = loop.reportsTrueActualRate = measuredRates;
  iface.jitterSeconds = loop.jitterSeconds = 0.0005;
  const double fsOut = 48000.0, fsIn = 48000.0 * (1 + ppm * 1e-6);

  // Tone.
  {
    k5bench::World w(3, iface, loop);
    w.hw->setInputSignal(w.hardwareId, 0, {k5::SimSignal::Kind::tone, 1000, 0.5f});
    auto helper = k5::AudioRouter::create(w.state, w.aggregate, w.null, w.hardware);
    helper->setRoute(0, 8, 1);
    w.hw->runFor(120.0);
    if (mode == Mode::fixedRate) {
      // The stage alone: the controller stopped, the chain at the exact ratio of the clocks.
      helper->outputUnits()[8]->stopController();
      helper->outputUnits()[8]->setRate(0, fsIn / fsOut);
      w.hw->runFor(1.0);
    }
    const std::size_t frames = 480000;
    w.hw->recordOutput(w.nullId, 0, frames);
    double maxStep = 0;
    double prevRate = helper->outputUnits()[8]->rate(0);
    for (int k = 0; k < 105; ++k) {
      w.hw->runFor(0.1);
      const double r = helper->outputUnits()[8]->rate(0);
      maxStep = std::max(maxStep, std::abs(r - prevRate) * 1e6);
      prevRate = r;
    }
    auto x = w.hw->recorded(w.nullId, 0);
    Fit fit = fitTone(x, 1000.0 / fsOut);
    const double hz = fit.frequency * fsOut;
    const std::string name = std::string(law == k5::DriftLaw::locked ? "locked_" : "block_stamp_") +
                             (mode == Mode::fixedRate ? "fixed_exact_rate" : measuredRates ? "measured_rates" : "nominal_rates");
    const char* tag = name.c_str();
    std::printf("%s,frequency_error_ppm_10s,%.3f\n", tag, (hz / 1000.0 - 1) * 1e6);
    std::printf("%s,thd_n_db_10s_fit,%.1f\n", tag, fit.thdn_db);
    auto windows = windowThdn(x, 4800, 1000.0 / fsOut);
    std::printf("%s,thd_n_db_median_of_100ms_fits,%.1f\n", tag, windows.empty() ? 0.0 : windows[windows.size() / 2]);
    std::printf("%s,thd_n_db_worst_100ms_fit,%.1f\n", tag, windows.empty() ? 0.0 : windows.back());
    std::printf("%s,max_rate_step_ppm_per_tick,%.3f\n", tag, maxStep);
    double lo = 1e9, hi = -1e9;
    for (std::size_t at = 0; at + 48000 <= x.size(); at += 48000) {
      double f = fitTone(std::vector<float>(x.begin() + at, x.begin() + at + 48000), 1000.0 / fsOut).frequency * fsOut;
      lo = std::min(lo, (f / 1000.0 - 1) * 1e6);
      hi = std::max(hi, (f / 1000.0 - 1) * 1e6);
    }
    std::printf("%s,frequency_error_ppm_1s_min,%.3f\n%s,frequency_error_ppm_1s_max,%.3f\n", tag, lo, tag, hi);
    helper.reset();
  }
  if (mode == Mode::fixedRate) return;
  // Latency, with clicks ten times a second.
  {
    k5bench::World w(3, iface, loop);
    w.hw->setInputSignal(w.hardwareId, 0, {k5::SimSignal::Kind::clicks, 10, 1.0f});
    auto helper = k5::AudioRouter::create(w.state, w.aggregate, w.null, w.hardware);
    helper->setRoute(0, 8, 1);
    w.hw->runFor(120.0);
    const std::int64_t first = w.hw->sampleTime(w.nullId);
    w.hw->recordOutput(w.nullId, 0, 48000);
    w.hw->runFor(1.05);
    auto y = w.hw->recorded(w.nullId, 0);
    double sum = 0, lo = 1e9, hi = -1e9;
    int count = 0;
    for (std::size_t n = 1; n + 1 < y.size(); ++n) {
      if (!(y[n] > 0.3f && y[n] >= y[n - 1] && y[n] > y[n + 1])) continue;
      // Sub-sample peak by a parabola through three points.
      double den = y[n - 1] - 2 * y[n] + y[n + 1];
      double m = static_cast<double>(first + static_cast<std::int64_t>(n)) + (den != 0 ? 0.5 * (y[n - 1] - y[n + 1]) / den : 0);
      double tOut = m / fsOut;
      double tIn = std::floor(tOut * fsIn / 4800.0) * 4800.0 / fsIn;  // the latest click before
      double frames48 = (tOut - tIn) * 48000.0;
      sum += frames48;
      lo = std::min(lo, frames48);
      hi = std::max(hi, frames48);
      ++count;
    }
    const std::string name = std::string(law == k5::DriftLaw::locked ? "locked_" : "block_stamp_") +
                             (measuredRates ? "measured_rates" : "nominal_rates");
    const char* tag = name.c_str();
    std::printf("%s,latency_frames_mean,%.1f\n%s,latency_frames_min,%.1f\n%s,latency_frames_max,%.1f\n", tag,
                count ? sum / count : 0.0, tag, lo, tag, hi);
    helper.reset();
  }
}

}  // namespace

int main() {
  std::printf("case,figure,value\n");
  for (auto law : {k5::DriftLaw::blockStamp, k5::DriftLaw::locked}) {
    run(law, true);
    run(law, false);
  }
  run(k5::DriftLaw::locked, true, Mode::fixedRate);
  return 0;
}
