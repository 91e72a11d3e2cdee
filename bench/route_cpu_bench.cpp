// CPU cost of routing, in virtual time on one thread: seconds of CPU per second of 48 kHz
// audio for the capture units alone, all 22 playback units started with no route (every
// chain idle but keeping its timing), one route, and all 22 × 22 routes of mode 2.
#include <algorithm>
#include <cstdio>

#include "BenchSupport.h"
#include "engine/AudioRouter.h"

namespace {

double measure(int routes, bool startAll, double seconds) {
  k5bench::World w(2);
  for (std::uint32_t c = 0; c < 14; ++c) w.hw->setInputSignal(w.hardwareId, c, {k5::SimSignal::Kind::noise, 0, 0.3f});
  for (std::uint32_t c = 0; c < 8; ++c) w.hw->setInputSignal(w.nullId, c, {k5::SimSignal::Kind::tone, 440, 0.3f});
  auto helper = k5::AudioRouter::create(w.aggregate, w.null, w.hardware);
  if (startAll) {
    for (int d = 0; d < 22; ++d) {
      helper->setRoute(0, d, 1);
      helper->setRoute(0, d, 0);
    }
  }
  int made = 0;
  for (int d = 0; d < 22 && made < routes; ++d)
    for (int s = 0; s < 22 && made < routes; ++s, ++made) helper->setRoute(s, d, 1);
  w.hw->runFor(1.0);  // play-out started, chains synchronised
  const double t0 = k5bench::threadCpuSeconds();
  w.hw->runFor(seconds);
  const double cpu = k5bench::threadCpuSeconds() - t0;
  helper.reset();
  return cpu / seconds;
}

}  // namespace

int main() {
  // Each figure is the least of three runs: the machine may be shared.
  const double seconds = 10.0;
  auto best = [&](int routes, bool startAll) {
    double v = 1e9;
    for (int k = 0; k < 3; ++k) v = std::min(v, measure(routes, startAll, seconds));
    return v;
  };
  const double capture = best(0, false);
  const double idle = best(0, true);
  const double one = best(22, true);  // one full destination: 22 routes
  const double all = best(22 * 22, true);
  std::printf("scenario,cpu_seconds_per_audio_second\n");
  std::printf("capture_only_22_units,%.5f\n", capture);
  std::printf("22_outputs_started_no_route,%.5f\n", idle);
  std::printf("22_routes,%.5f\n", one);
  std::printf("all_484_routes,%.5f\n", all);
  std::printf("\nper idle chain: %.2f us CPU per second of audio (484 idle chains)\n", (idle - capture) / 484 * 1e6);
  std::printf("per active route: %.1f us CPU per second of audio (22 routes), %.1f us (484 routes)\n",
              (one - idle) / 22 * 1e6, (all - idle) / 484 * 1e6);
  std::printf("all 484 routes: %.1f %% of one core\n", all * 100);
  return 0;
}
