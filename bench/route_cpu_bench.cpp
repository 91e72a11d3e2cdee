// CPU cost of routing, in virtual time on one thread: seconds of CPU per second of 48 kHz
// audio for the capture units alone, all 22 playback units started with no route (every
// chain idle but keeping its timing), 22 routes across the two devices' clocks, 22 routes
// within one device's clock, one source to all 22 destinations, and all 22 × 22 routes of
// mode 2. Every figure in two layouts, side by side: every route through its own
// variable-speed stage (a stage per route), and one bank of stages per device (a stage per
// source and destination device, shared by the device's outputs) with routes within one
// clock copied from the ring.
#include <algorithm>
#include <cstdio>
#include <utility>
#include <vector>

#include "BenchSupport.h"
#include "engine/AudioRouter.h"
#include "engine/PlaybackUnit.h"

namespace {

// Mode 2: inputs and outputs 0–13 are the interface's, 14–21 the loopback device's.
using Routes = std::vector<std::pair<int, int>>;  // (source, destination)

Routes acrossClocks() {
  Routes r;
  for (int s = 0; s < 14; ++s) r.emplace_back(s, 14);
  for (int s = 14; s < 22; ++s) r.emplace_back(s, 0);
  return r;
}
Routes withinOneClock() {
  Routes r;
  for (int s = 0; s < 14; ++s) r.emplace_back(s, 0);
  for (int s = 14; s < 22; ++s) r.emplace_back(s, 14);
  return r;
}
Routes oneSourceEverywhere() {
  Routes r;
  for (int d = 0; d < 22; ++d) r.emplace_back(0, d);
  return r;
}
Routes everything() {
  Routes r;
  for (int d = 0; d < 22; ++d)
    for (int s = 0; s < 22; ++s) r.emplace_back(s, d);
  return r;
}

struct Figures {
  double cpu = 0;               // seconds of CPU per second of audio
  double lead = 0, safety = 0;  // of the first route, frames
};

Figures measure(const Routes& routes, bool startAll, double seconds) {
  k5bench::World w(2);
  for (std::uint32_t c = 0; c < 14; ++c) w.hw->setInputSignal(w.hardwareId, c, {k5::SimSignal::Kind::noise, 0, 0.3f});
  for (std::uint32_t c = 0; c < 8; ++c) w.hw->setInputSignal(w.nullId, c, {k5::SimSignal::Kind::tone, 440, 0.3f});
  auto helper = k5::AudioRouter::create(w.state, w.aggregate, w.null, w.hardware);
  if (startAll) {
    for (int d = 0; d < 22; ++d) {
      helper->setRoute(0, d, 1);
      helper->setRoute(0, d, 0);
    }
  }
  for (const auto& [s, d] : routes) helper->setRoute(s, d, 1);
  w.hw->runFor(1.0);  // play-out started, chains synchronised
  const double t0 = k5bench::threadCpuSeconds();
  w.hw->runFor(seconds);
  Figures f;
  f.cpu = (k5bench::threadCpuSeconds() - t0) / seconds;
  if (!routes.empty()) {
    const auto [s, d] = routes.front();
    const auto& unit = *helper->outputUnits()[static_cast<std::size_t>(d)];
    f.lead = unit.measuredLead(s).value_or(0.0);
    f.safety = unit.safety(s);
  }
  helper.reset();
  return f;
}

}  // namespace

int main() {
  // Each figure is the least of three runs: the machine may be shared.
  const double seconds = 10.0;
  auto best = [&](bool copy, const Routes& routes, bool startAll) {  // copy: the shared layout
    k5::PlaybackUnit::setDefaultCopyWithinOneClock(copy);
    k5::PlaybackUnit::setDefaultSharedStages(copy);
    Figures b;
    b.cpu = 1e9;
    for (int k = 0; k < 3; ++k) {
      const Figures f = measure(routes, startAll, seconds);
      if (f.cpu < b.cpu) b = f;
    }
    return b;
  };
  const struct {
    const char* name;
    Routes routes;
    bool startAll;
  } scenarios[] = {
      {"capture_only_22_units", {}, false},
      {"22_outputs_started_no_route", {}, true},
      {"22_routes_across_clocks", acrossClocks(), true},
      {"22_routes_within_one_clock", withinOneClock(), true},
      {"one_source_to_22_destinations", oneSourceEverywhere(), true},
      {"all_484_routes", everything(), true},
  };
  constexpr int kScenarios = sizeof(scenarios) / sizeof(scenarios[0]);
  Figures per[2][kScenarios];  // [layout][scenario]
  for (int layout = 0; layout < 2; ++layout)
    for (int k = 0; k < kScenarios; ++k) per[layout][k] = best(layout == 1, scenarios[k].routes, scenarios[k].startAll);

  std::printf("scenario,stage_per_route,shared_stages (CPU seconds per second of audio)\n");
  for (int k = 0; k < kScenarios; ++k)
    std::printf("%s,%.5f,%.5f\n", scenarios[k].name, per[0][k].cpu, per[1][k].cpu);
  const double idle[2] = {per[0][1].cpu, per[1][1].cpu};
  auto perRoute = [&](int layout, int k) { return (per[layout][k].cpu - idle[layout]) / 22 * 1e6; };
  std::printf("\nper idle chain (us per second of audio): %.2f | %.2f\n", (idle[0] - per[0][0].cpu) / 484 * 1e6,
              (idle[1] - per[1][0].cpu) / 484 * 1e6);
  std::printf("per route across clocks (us): %.1f | %.1f (target: within 10 %% of the first)\n", perRoute(0, 2),
              perRoute(1, 2));
  std::printf("per route within one clock (us): %.1f | %.1f (target: at most 0.1 of a route across clocks: %.2f)\n",
              perRoute(0, 3), perRoute(1, 3), perRoute(1, 3) / perRoute(0, 2));
  std::printf("one source to 22 destinations, in routes across clocks: %.1f | %.1f (target: at most 2)\n",
              perRoute(0, 4) * 22 / perRoute(0, 2), perRoute(1, 4) * 22 / perRoute(0, 2));
  std::printf("all 484 routes (%% of one core): %.1f | %.1f (target: at most 10)\n", per[0][5].cpu * 100,
              per[1][5].cpu * 100);
  std::printf("latency of a route, frames (measured lead; safety offset): across clocks %.1f; %.0f | %.1f; %.0f,"
              " within one clock %.1f; %.0f | %.1f; %.0f\n",
              per[0][2].lead, per[0][2].safety, per[1][2].lead, per[1][2].safety, per[0][3].lead, per[0][3].safety,
              per[1][3].lead, per[1][3].safety);
  return 0;
}
