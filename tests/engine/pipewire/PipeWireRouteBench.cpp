// Benchmark of the engine's routes on PipeWire, against the private daemon of
// private-pipewire.sh (run it with bench-routes.sh). Four routes carry a tone from the
// loopback device's channels 1-4 to its destinations 1-4 while pw-play plays and
// pw-record records. Prints:
//  - the latency one route adds (frames): how far behind the newest captured sample the
//    route reads, from its controller's history, plus the one cycle it takes to play;
//  - dropouts per hour: 10 ms blocks of the recording in which the tone is missing, and
//    the playback units' ring faults (overruns, underruns, overloads), scaled to an hour;
//  - the program's CPU share (user + system time over wall time) while the routes play;
//  - per route, the recorded tone's figures: pitch error, THD+N of 100 ms windows (median
//    and worst), dropouts and breaks, with the route's rate (one graph driver: exactly 1).
//   pipewire_route_bench [seconds]   (default 30)
#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "PipeWireTestSupport.h"
#include "core/state/SettingsStore.h"
#include "core/state/DeviceState.h"
#include "core/util/MainQueue.h"
#include "engine/AudioRouter.h"
#include "engine/backends/pipewire/PipeWireAudioHardware.h"
#include "engine/backends/pipewire/PipeWireNames.h"

namespace {
double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_utime.tv_usec * 1e-6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec * 1e-6;
}
}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 30.0;
  const char* sys = std::getenv("K5_TEST_SYSFS");
  const char* tmp = std::getenv("XDG_RUNTIME_DIR");
  if (!sys || !tmp || !(seconds > 2)) {
    std::fprintf(stderr, "run under private-pipewire.sh, with a duration over 2 s\n");
    return 2;
  }
  k5::ManualQueue queue;
  k5::MainQueue::setMain(&queue);
  k5::SettingsStore::useFile(std::string(tmp) + "/bench-settings.ini");
  auto pump = [&](double s) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(s);
    while (std::chrono::steady_clock::now() < end) {
      queue.advance(0.01);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  };

  k5::PipeWireConfig config;
  config.sysRoot = sys;
  std::string error;
  auto hw = k5::PipeWireAudioHardware::connect(config, &error);
  if (!hw) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  k5::AudioHardware::setCurrent(hw);
  auto ifaceId = hw->findByUid("alsa:K5Pro");
  auto loopId = hw->findByUid(k5::kLoopbackUid);
  if (!ifaceId || !loopId) {
    std::fprintf(stderr, "the interface's stand-in or the loopback device is missing\n");
    return 1;
  }
  auto iface = hw->deviceByID(*ifaceId), loop = hw->deviceByID(*loopId);
  auto aggregate = hw->createAggregateDevice(*iface, loop.get(), "ZEL Nova Aggregation K5 P", "aggregationalsa:K5Pro");
  k5::DeviceState s;
  s.firmwareMode = 2;
  s.interfaceDevice = iface;
  s.loopbackDevice = loop;
  std::atomic_store(&s.aggregateDevice, aggregate);
  auto helper = k5::AudioRouter::create(s, aggregate, loop, iface);
  constexpr int kRoutes = 4, kHard = 14;
  for (int r = 0; r < kRoutes; ++r) helper->setRoute(kHard + r, kHard + r, 1);
  // One route across the two devices, as a user has it: what an application plays into
  // loopback channel 5 comes out of the interface's first output.
  constexpr int kCrossSource = kHard + kRoutes;
  constexpr double kCrossTone = 1000.0;
  helper->setRoute(kCrossSource, 0, 1);
  pump(0.5);

  const std::uint32_t rate = 48000;
  std::vector<float> tone(static_cast<std::size_t>(seconds * rate) * 8, 0.0f);
  for (std::size_t i = 0; i < tone.size() / 8; ++i) {
    for (int r = 0; r < kRoutes; ++r)
      tone[i * 8 + r] =
          static_cast<float>(0.5 * std::sin(2 * M_PI * (500.0 + 250.0 * r) * static_cast<double>(i) / rate));
    tone[i * 8 + kRoutes] = static_cast<float>(0.5 * std::sin(2 * M_PI * kCrossTone * static_cast<double>(i) / rate));
  }
  const std::string in = std::string(tmp) + "/bench-tone.wav", out = std::string(tmp) + "/bench-rec.wav";
  k5pwtest::writeWav(in, 8, rate, tone);
  const std::string map = "AUX0,AUX1,AUX2,AUX3,AUX4,AUX5,AUX6,AUX7";
  k5pwtest::Child rec({"pw-record", "--target", k5::kLoopbackNodeSource, "--rate", "48000", "--channels", "8",
                       "--channel-map", map, "--format", "f32", out});
  const std::string crossOut = std::string(tmp) + "/bench-cross.wav";
  k5pwtest::Child crossRec({"pw-record", "--target", k5pwtest::kInterfaceSink, "-P",
                            "{ stream.capture.sink=true }", "--rate", "48000", "--channels", "2", "--format", "f32",
                            crossOut});
  pump(0.5);
  const double cpu0 = cpuSeconds();
  const auto wall0 = std::chrono::steady_clock::now();
  k5pwtest::Child play({"pw-play", "--target", k5::kLoopbackNodeSink, "--channel-map", map, in});
  // Sample the route's lead while it plays (between controller ticks is good enough for
  // an average).
  double leadSum = 0;
  int leadCount = 0;
  const auto end = wall0 + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    pump(0.5);
    auto units = s.outputUnits();
    if (!units || units->size() <= static_cast<std::size_t>(kHard)) continue;
    auto h = (*units)[kHard]->history(kHard);
    if (!h.empty()) {
      leadSum += h[0];
      ++leadCount;
    }
  }
  play.wait();
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
  const double cpu = cpuSeconds() - cpu0;
  pump(0.3);
  rec.interrupt();
  crossRec.interrupt();

  std::uint64_t faults = 0;
  if (auto units = s.outputUnits())
    for (int r = 0; r < kRoutes; ++r) {
      const auto& u = (*units)[static_cast<std::size_t>(kHard + r)];
      faults += u->overruns() + u->underruns() + u->overloads();
    }
  int dropouts = 0;
  double analysed = 0;
  std::vector<std::string> figures;
  if (auto wav = k5pwtest::readWav(out)) {
    for (int r = 0; r < kRoutes; ++r) {
      auto ch = wav->channel(static_cast<std::uint32_t>(r));
      const auto f = k5pwtest::toneFigures(ch, 500.0 + 250.0 * r, seconds - 1.5);
      const double routeRate = (*s.outputUnits())[static_cast<std::size_t>(kHard + r)]->rate(kHard + r);
      char line[400];
      std::snprintf(line, sizeof line, "route %d (%.0f Hz): rate %.12f, %s", r + 1, 500.0 + 250.0 * r, routeRate,
                    f.complete() ? f.text().c_str() : "too short to analyse");
      figures.push_back(line);
      std::size_t first = 0;
      while (first < ch.size() && std::abs(ch[first]) < 0.05f) ++first;
      // The first and last half second hold the tone's start and end.
      const std::size_t from = first + rate / 2, to = first + static_cast<std::size_t>((seconds - 0.5) * rate);
      for (std::size_t b = from; b + 480 <= std::min(to, ch.size()); b += 480) {
        double e = 0;
        for (std::size_t i = b; i < b + 480; ++i) e += double(ch[i]) * ch[i];
        if (std::sqrt(e / 480) < 0.1) ++dropouts;
      }
      analysed += static_cast<double>(std::min(to, ch.size()) - std::min(from, std::min(to, ch.size()))) / rate;
    }
  }
  if (auto wav = k5pwtest::readWav(crossOut)) {
    const auto f = k5pwtest::toneFigures(wav->channel(0), kCrossTone, seconds - 1.5);
    const double routeRate = (*s.outputUnits())[0]->rate(kCrossSource);
    char line[400];
    std::snprintf(line, sizeof line, "loopback 5 -> interface output 1 (%.0f Hz): rate %.12f, %s", kCrossTone,
                  routeRate, f.complete() ? f.text().c_str() : "too short to analyse");
    figures.push_back(line);
    const auto reader = (*s.outputUnits())[0]->clock().estimate();
    const auto writer = (*s.inputUnits())[kCrossSource]->clock().estimate();
    if (reader && writer) {
      std::snprintf(line, sizeof line,
                    "  estimated rates: interface %.3f Hz, loopback %.3f Hz (ratio %.9f); driven by nodes %u and %u",
                    reader->rate(), writer->rate(), writer->rate() / reader->rate(), hw->counters(*ifaceId).driver,
                    hw->counters(*loopId).driver);
      figures.push_back(line);
    }
  } else {
    figures.push_back("loopback 5 -> interface output 1: nothing recorded");
  }
  const auto quantum = loop->bufferFrameSize(k5::Direction::output).value_or(0);
  const double routeHours = analysed / 3600.0;
  std::printf("PipeWire routes: %d routes, %.1f s, quantum %u frames at %.0f Hz\n", kRoutes, wall, quantum,
              loop->nominalSampleRate().value_or(0));
  std::printf("route latency: %.0f frames (ring lead %.0f + one cycle %u)\n",
              (leadCount ? leadSum / leadCount : 0) + quantum, leadCount ? leadSum / leadCount : 0.0, quantum);
  std::printf("dropouts per hour (per route): %.1f (%d silent 10 ms blocks in %.0f route-seconds; %llu ring faults)\n",
              routeHours > 0 ? dropouts / routeHours : -1.0, dropouts, analysed,
              static_cast<unsigned long long>(faults));
  std::printf("CPU share of the program: %.1f %% of one core\n", 100.0 * cpu / wall);
  for (const auto& line : figures) std::printf("%s\n", line.c_str());
  const auto c = hw->counters(*loopId);
  std::printf(
      "the loopback device's clock moved on without calling it %llu times; its slowest callback took %.0f %% "
      "of its period\n",
      static_cast<unsigned long long>(c.skipped), 100 * c.slowest);
  helper.reset();
  s.setInputUnits(nullptr);
  s.setOutputUnits(nullptr);
  k5::AudioHardware::setCurrent(nullptr);
  hw.reset();
  k5::MainQueue::setMain(nullptr);
  return 0;
}
