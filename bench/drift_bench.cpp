// Drift: the specified speed controller steering one route each way between the interface
// and the loopback device, in virtual time, for clock offsets of 0, ±100, ±500 and
// ±1000 ppm with 0.5 ms of callback jitter on both devices. The devices report only their
// nominal rate as actual rate, so the controller has to find the whole offset itself.
//
//   drift_bench [hours=6] [series.csv]
//
// Prints one summary line per offset and route (CSV); writes the first 300 s of every
// run, every 100 ms, to series.csv for the plot in docs/.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "engine/ZELAudioHelper.h"

namespace {

struct Route {
  const char* name;
  int source, destination, chain;
  double truePpm;  // true chain rate − 1, in ppm
};

struct Stats {
  double settle = -1;  // s; −1: never within the band for good
  double peak = 0, sumSq = 0, rateSum = 0, rateSumSq = 0;
  long samples = 0;
  double lastOutside = 0;
};

}  // namespace

int main(int argc, char** argv) {
  const double hours = argc > 1 ? std::atof(argv[1]) : 6.0;
  const char* seriesPath = argc > 2 ? argv[2] : "drift_series.csv";
  std::FILE* series = std::fopen(seriesPath, "w");
  if (series) std::fprintf(series, "ppm,route,t,lead_error,avg_lead_error,rate_error_ppm\n");
  const double band = 16.0;        // frames: "within a few frames" of the target, averaged
  const double measureFrom = 120;  // s: statistics after the start-up transient
  std::printf("ppm,route,settle_s,peak_lead_error_frames,rms_lead_error_frames,rate_jitter_ppm,"
              "mean_rate_error_ppm,overruns,underruns,overloads,simulated_hours\n");
  for (double ppm : {0.0, 100.0, -100.0, 500.0, -500.0, 1000.0, -1000.0}) {
    auto iface = k5::SimAudioHardware::interfaceConfig(3);
    auto loop = k5::SimAudioHardware::loopbackConfig();
    iface.clockPpm = ppm;
    iface.reportsTrueActualRate = loop.reportsTrueActualRate = false;
    iface.jitterSeconds = loop.jitterSeconds = 0.0005;
    k5bench::World w(3, iface, loop);
    w.hw->setInputSignal(w.hardwareId, 0, {k5::SimSignal::Kind::tone, 1000, 0.5f});
    w.hw->setInputSignal(w.nullId, 0, {k5::SimSignal::Kind::tone, 1000, 0.5f});
    auto helper = k5::ZELAudioHelper::create(w.aggregate, w.null, w.hardware);
    // interface input 1 → loopback output 1 (a hardware chain on the loopback device's
    // clock), loopback input 1 → interface output 1 (a loopback chain on the interface's).
    const Route routes[] = {{"iface_to_loop", 0, 8, 0, ppm}, {"loop_to_iface", 8, 0, 8, -ppm / (1 + ppm * 1e-6)}};
    for (const auto& r : routes) helper->setRoute(r.source, r.destination, 1);
    w.hw->runFor(0.25);  // play-out starts 200 ms after the route

    Stats stats[2];
    std::deque<double> window[2];
    const long steps = static_cast<long>(hours * 3600 * 10);
    for (long step = 0; step < steps; ++step) {
      w.hw->runFor(0.1);
      const double t = (step + 1) * 0.1;
      for (int k = 0; k < 2; ++k) {
        const Route& r = routes[k];
        auto& out = helper->outputUnits()[static_cast<std::size_t>(r.destination)];
        auto& src = helper->inputUnits()[static_cast<std::size_t>(r.source)];
        const double lead = src->lastSampleTime() - (out->lastSampleTime(r.chain) + out->sampleOffset(r.chain) - out->safety(r.chain));
        const double err = lead - out->safety(r.chain);
        window[k].push_front(err);
        if (window[k].size() > 10) window[k].pop_back();
        double avg = 0;
        for (double v : window[k]) avg += v;
        avg /= static_cast<double>(window[k].size());
        const double rateErr = (out->rate(r.chain) - 1.0) * 1e6 - r.truePpm;
        if (series && t <= 300.0)
          std::fprintf(series, "%g,%s,%.1f,%.2f,%.2f,%.3f\n", ppm, r.name, t, err, avg, rateErr);
        Stats& s = stats[k];
        if (std::abs(avg) > band) s.lastOutside = t;
        if (t >= measureFrom) {
          s.peak = std::max(s.peak, std::abs(err));
          s.sumSq += err * err;
          s.rateSum += rateErr;
          s.rateSumSq += rateErr * rateErr;
          ++s.samples;
        }
      }
    }
    for (int k = 0; k < 2; ++k) {
      const Route& r = routes[k];
      auto& out = helper->outputUnits()[static_cast<std::size_t>(r.destination)];
      Stats& s = stats[k];
      const double n = std::max<double>(1, static_cast<double>(s.samples));
      const double mean = s.rateSum / n;
      const double jitter = std::sqrt(std::max(0.0, s.rateSumSq / n - mean * mean));
      const double settle = s.lastOutside < steps * 0.1 - 60 ? s.lastOutside : -1;
      std::printf("%g,%s,%.1f,%.1f,%.1f,%.2f,%.2f,%llu,%llu,%llu,%.2f\n", ppm, r.name, settle, s.peak,
                  std::sqrt(s.sumSq / n), jitter, mean, static_cast<unsigned long long>(out->overruns()),
                  static_cast<unsigned long long>(out->underruns()),
                  static_cast<unsigned long long>(out->overloads()), hours);
      std::fflush(stdout);
    }
    helper.reset();
  }
  if (series) std::fclose(series);
  return 0;
}
