// Drift: the speed controller steering one route each way between the interface and the
// loopback device, in virtual time, for clock offsets of 0, ±100, ±500 and ±1000 ppm with
// 0.5 ms of callback jitter on both devices. The devices report only their nominal rate
// as actual rate, so the controller has to find the whole offset itself. Both control
// laws run on the same cases: "block-stamp" (block stamps, 10-tick mean, error relative to
// the safety offset) and "locked" (device time estimates at one instant, PI in frames).
//
// The lead is measured against the truth: where the writer's clock and the chain's
// reading really stand at the tick's instant (SimAudioHardware::truePosition), not from
// what either side reports. And by what the destination played: both sources carry the
// time code (engine/backends/sim/TimeCode.h), recorded over the last 10 s of a drift case
// and from 1 s before to 30 s after each disturbance, which gives the true latency of
// every played frame and every stretch played twice, skipped or broken (the true_… columns;
// true_latency is the median over the last second recorded, engine_lead the engine's own
// measured lead then).
//
// Three more cases per law: a writer stall of 10 periods at 600 s (the device clock runs
// on), the same stall on a writer whose positions count only the frames delivered (the
// lead loses 2560 frames, more than its 800-frame target; "lost-few" loses 1 to 9 periods,
// less than the lead, in 12-minute runs), and the interface's period
// going 256 → 1024 → 4096 → 256 at 300, 600 and 900 s.
//
//   drift_bench [--hours H] [--series series.csv] [--law block-stamp|locked|both]
//               [--case all|drift|stall|lost|lost-few|quantum]
//
// --hours is the length of each drift case (default 0.25, a quick run; the full
// measurement is --hours 6). Prints one summary line per law, case and route (CSV);
// writes the first 300 s of the drift runs and the whole of the other runs, every 100 ms,
// to the series file for the plot in docs/. "glitches" counts runs of ticks on which
// over/underruns or resyncs grew, after 120 s; "per_change" splits them by disturbance.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "engine/AudioRouter.h"
#include "engine/backends/sim/TimeCode.h"

namespace {

struct Route {
  const char* name;
  int source, destination, chain;
  double truePpm;  // true chain rate − 1, in ppm
};

struct Stats {
  double peak = 0, sum = 0, sumSq = 0, rateSumSq = 0, maxStep = 0;
  long samples = 0;
  double lastOutside = 0;  // last time the lead error was outside ±16 frames
  double prevRate = 0;
  // Rate error averaged over the last 10 s (a tone's frequency error over that window)
  std::vector<double> window = std::vector<double>(100, 0.0);
  double windowSum = 0, worstWindow = 0;
  long windowFill = 0;
  bool pinned = false;  // ended at a rate limit
  std::uint64_t trouble = 0;  // over/underruns and resyncs so far
  int episodes = 0;           // ticks on which they grew, runs of ticks counted once
  int episodesIn[3] = {};     // … between one disturbance and the next
  bool inEpisode = false;
};

enum class Case { drift, stall, lostLead, quantum };

const char* lawName(k5::DriftLaw law) { return law == k5::DriftLaw::locked ? "locked" : "block-stamp"; }

void runCase(k5::DriftLaw law, Case kind, double ppm, double seconds, std::FILE* series, int lostPeriods = 10) {
  k5::PlaybackUnit::setDefaultLaw(law);
  auto iface = k5::SimAudioHardware::interfaceConfig(3);
  auto loop = k5::SimAudioHardware::loopbackConfig();
  iface.clockPpm = ppm;
  iface.reportsTrueActualRate = loop.reportsTrueActualRate = false;
  iface.jitterSeconds = loop.jitterSeconds = 0.0005;
  k5bench::World w(3, iface, loop);
  w.hw->setInputSignal(w.hardwareId, 0, {k5::SimSignal::Kind::timeCode});
  w.hw->setInputSignal(w.nullId, 0, {k5::SimSignal::Kind::timeCode});
  auto helper = k5::AudioRouter::create(w.state, w.aggregate, w.null, w.hardware);
  // interface input 1 → loopback output 1 (a hardware chain on the loopback device's
  // clock), loopback input 1 → interface output 1 (a loopback chain on the interface's).
  const Route routes[] = {{"iface_to_loop", 0, 8, 0, ppm}, {"loop_to_iface", 8, 0, 8, -ppm / (1 + ppm * 1e-6)}};
  const k5::AudioObjectID writerOf[] = {w.hardwareId, w.nullId}, readerOf[] = {w.nullId, w.hardwareId};
  for (const auto& r : routes) helper->setRoute(r.source, r.destination, 1);
  w.hw->runFor(0.25);  // play-out starts 200 ms after the route
  const double start = w.hw->virtualNow();

  // Statistics after the start-up transient; lock times from the (last) disturbance.
  const double measureFrom = 120.0;
  const double disturbedAt = kind == Case::quantum ? 900.0 : kind == Case::drift ? 0.0 : 600.0;
  Stats stats[2];
  std::uint64_t underrunsAt[2] = {}, overrunsAt[2] = {};
  const long steps = static_cast<long>(seconds * 10);
  // Recorded windows (first tick, ticks) and what they played.
  std::vector<std::pair<long, long>> windows;
  if (kind == Case::drift)
    windows.push_back({steps - 100, 100});
  else if (kind == Case::quantum)
    windows = {{2990, 310}, {5990, 310}, {8990, 310}};
  else
    windows.push_back({5990, 310});
  k5::RouteTruth truth[2];
  double trueLatency[2] = {}, engineLead[2] = {};
  const auto truthAt = [&](long step) {
    for (const auto& [first, ticks] : windows) {
      if (step == first)
        for (int k = 0; k < 2; ++k)
          w.hw->recordOutput(readerOf[k], static_cast<std::uint32_t>(routes[k].destination % 8),
                             static_cast<std::size_t>(ticks * 4800));
      if (step != first + ticks - 1) continue;
      for (int k = 0; k < 2; ++k) {
        const auto channel = static_cast<std::uint32_t>(routes[k].destination % 8);
        const auto x = w.hw->recorded(readerOf[k], channel);
        const auto t = w.hw->recordedTimes(readerOf[k], channel);
        const auto played = k5::analyseTimeCode(x, t);
        truth[k].repeatedFrames += played.repeatedFrames;
        truth[k].skips += played.skips;
        truth[k].skippedFrames += played.skippedFrames;
        truth[k].gaps += played.gaps;
        truth[k].gapFrames += played.gapFrames;
        // The recording's times add the device's own play-out latency (its largest period).
        trueLatency[k] = k5::analyseTimeCode(x, t, x.size() > 48000 ? x.size() - 48000 : 0).latencyMedian -
                         k5::SimAudioHardware::kMaxBufferFrames;
        auto& out = helper->outputUnits()[static_cast<std::size_t>(routes[k].destination)];
        engineLead[k] = out->measuredLead(routes[k].chain).value_or(0.0);
      }
    }
  };
  for (long step = 0; step < steps; ++step) {
    const double t = (step + 1) * 0.1;
    if ((kind == Case::stall || kind == Case::lostLead) && step == 6000)
      w.hw->stall(w.hardwareId, static_cast<std::uint32_t>(lostPeriods), kind == Case::lostLead);
    if (kind == Case::quantum) {
      if (step == 3000) w.hw->setBufferFrames(w.hardwareId, 1024);
      if (step == 6000) w.hw->setBufferFrames(w.hardwareId, 4096);
      if (step == 9000) w.hw->setBufferFrames(w.hardwareId, 256);
    }
    truthAt(step);
    w.hw->runFor(0.1);
    const double now = w.hw->virtualNow();
    for (int k = 0; k < 2; ++k) {
      const Route& r = routes[k];
      auto& out = helper->outputUnits()[static_cast<std::size_t>(r.destination)];
      auto reading = out->readerPosition(r.chain, w.hw->truePosition(readerOf[k], now));
      if (!reading) continue;
      const double lead = w.hw->truePosition(writerOf[k], now) - *reading;
      const double err = lead - out->safety(r.chain);
      const double rate = out->rate(r.chain);
      const double rateErr = (rate - 1.0) * 1e6 - r.truePpm;
      if (series && (kind != Case::drift || t <= 300.0))
        std::fprintf(series, "%s,%s,%g,%s,%.1f,%.2f,%.3f\n", lawName(law),
                     kind == Case::stall ? "stall" : kind == Case::lostLead ? "lost" : kind == Case::quantum ? "quantum" : "drift", ppm,
                     r.name, t, err, rateErr);
      Stats& s = stats[k];
      if (std::abs(err) > 16.0) s.lastOutside = t;
      const std::uint64_t trouble = out->underruns() + out->overruns() + out->resyncs();
      if (t >= measureFrom && trouble != s.trouble && !s.inEpisode) {
        ++s.episodes;
        ++s.episodesIn[std::min(2L, std::max(0L, step / 3000 - 1))];
      }
      s.inEpisode = trouble != s.trouble;
      s.trouble = trouble;
      if (t >= measureFrom) {
        s.peak = std::max(s.peak, std::abs(err));
        s.sum += err;
        s.sumSq += err * err;
        s.rateSumSq += rateErr * rateErr;
        if (s.prevRate != 0) s.maxStep = std::max(s.maxStep, std::abs(rate - s.prevRate) * 1e6);
        double& slot = s.window[static_cast<std::size_t>(s.windowFill % 100)];
        s.windowSum += rateErr - slot;
        slot = rateErr;
        if (++s.windowFill >= 100) s.worstWindow = std::max(s.worstWindow, std::abs(s.windowSum / 100));
        ++s.samples;
      }
      s.prevRate = rate;
      s.pinned = rate == out->lowestRate(r.chain) || rate == out->highestRate(r.chain);
      if (kind == Case::drift && step + 2 == static_cast<long>(measureFrom * 10)) {
        underrunsAt[k] = out->underruns();
        overrunsAt[k] = out->overruns();
      }
    }
  }
  (void)start;
  char lostName[32];
  std::snprintf(lostName, sizeof lostName, "lost_position_%d_periods", lostPeriods);
  const char* caseName = kind == Case::drift      ? "drift"
                         : kind == Case::stall    ? "stall_10_periods"
                         : kind == Case::lostLead ? lostName
                                                  : "quantum_256_1024_4096_256";
  for (int k = 0; k < 2; ++k) {
    const Route& r = routes[k];
    auto& out = helper->outputUnits()[static_cast<std::size_t>(r.destination)];
    Stats& s = stats[k];
    const double n = std::max<double>(1, static_cast<double>(s.samples));
    // Lock: the lead error stays within ±16 frames from then on (−1: it never did for
    // the last minute). After a disturbance, counted from it.
    double lock = s.lastOutside < seconds - 60 ? s.lastOutside : -1;
    if (lock >= 0) lock = std::max(0.0, lock - disturbedAt);
    char perChange[32] = "";
    if (kind == Case::quantum)
      std::snprintf(perChange, sizeof perChange, "%d/%d/%d", s.episodesIn[0], s.episodesIn[1], s.episodesIn[2]);
    else
      std::snprintf(perChange, sizeof perChange, "%d", s.episodes);
    std::printf("%s,%s,%g,%s,%.1f,%.1f,%.2f,%.2f,%.3f,%.3f,%.3f,%llu,%llu,%llu,%llu,%d,%s,%s,%.2f,%.2f,%.2f,%zu,%zu,%.1f,%zu,%.1f\n", lawName(law), caseName, ppm,
                r.name, lock, s.peak, s.sum / n, std::sqrt(s.sumSq / n), std::sqrt(s.rateSumSq / n), s.worstWindow, s.maxStep,
                static_cast<unsigned long long>(out->overruns() - overrunsAt[k]),
                static_cast<unsigned long long>(out->underruns() - underrunsAt[k]),
                static_cast<unsigned long long>(out->overloads()), static_cast<unsigned long long>(out->resyncs()),
                s.episodes, perChange, s.pinned ? "yes" : "no", seconds / 3600, trueLatency[k], engineLead[k],
                truth[k].repeatedFrames, truth[k].skips, truth[k].skippedFrames, truth[k].gaps, truth[k].gapFrames);
    std::fflush(stdout);
  }
  helper.reset();
}

}  // namespace

int main(int argc, char** argv) {
  double hours = 0.25;
  std::string seriesPath = "drift_series.csv", which = "both", cases = "all";
  for (int a = 1; a < argc; ++a) {
    const std::string opt = argv[a];
    if (a + 1 >= argc) {
      std::fprintf(stderr, "%s needs a value\n", opt.c_str());
      return 2;
    }
    const std::string value = argv[++a];
    if (opt == "--hours")
      hours = std::atof(value.c_str());
    else if (opt == "--series")
      seriesPath = value;
    else if (opt == "--law")
      which = value;
    else if (opt == "--case")
      cases = value;
    else {
      std::fprintf(stderr, "unknown option %s\n", opt.c_str());
      return 2;
    }
  }
  // Statistics start at 120 s and lock needs a last minute to show.
  if (!(hours * 3600 >= 180)) {
    std::fprintf(stderr, "--hours must be at least 0.05\n");
    return 2;
  }
  auto wanted = [&](const char* name) { return cases == "all" || cases == name; };
  std::FILE* series = std::fopen(seriesPath.c_str(), "w");
  if (series && which == "both" && cases == "all") std::fprintf(series, "law,case,ppm,route,t,lead_error,rate_error_ppm\n");
  if (which == "both" && cases == "all")
    std::printf("law,case,ppm,route,lock_s,peak_lead_error_frames,mean_lead_error_frames,rms_lead_error_frames,rms_rate_error_ppm,"
              "worst_10s_rate_error_ppm,max_rate_step_ppm,overruns,underruns,overloads,resyncs,glitches,per_change,ends_at_limit,simulated_hours,"
                "true_latency,engine_lead,true_repeated_frames,true_skips,true_skipped_frames,true_gaps,true_gap_frames\n");
  for (auto law : {k5::DriftLaw::blockStamp, k5::DriftLaw::locked}) {
    if (which != "both" && which != lawName(law)) continue;
    if (wanted("drift"))
      for (double ppm : {0.0, 100.0, -100.0, 500.0, -500.0, 1000.0, -1000.0})
        runCase(law, Case::drift, ppm, hours * 3600, series);
    if (wanted("stall")) runCase(law, Case::stall, 200.0, 1200.0, series);
    if (wanted("lost")) runCase(law, Case::lostLead, 200.0, 1200.0, series);
    // A position that loses fewer periods than the lead (a server that re-based its count
    // after an xrun by less): the writer's estimate must follow within a few cycles.
    if (wanted("lost-few"))
      for (int periods = 1; periods <= 9; ++periods) runCase(law, Case::lostLead, 200.0, 720.0, series, periods);
    if (wanted("quantum")) runCase(law, Case::quantum, 200.0, 1200.0, series);
  }
  if (series) std::fclose(series);
  return 0;
}
