// Drift on real, independent clocks: two jackd servers (dummy driver) as the interface
// at 48000 Hz and the loopback device at 48005 Hz, a 1 kHz tone played into the loopback
// server's capture side and routed by the engine to interface output 1, recorded there.
//
//   jack_drift_bench [seconds=600] [series.csv] [locked|block-stamp]
//
// The lead is measured at one instant from the two devices' time estimates (the same
// measurement for either control law).
//
// Prints, every 10 s, the chain's rate and its lead error; at the end the measured clock
// ratio, the rate's mean and spread, the lead error around its target (peak and RMS, after
// a 30 s start), over/underruns of the chain and of both devices, the routed tone's
// frequency and its noise plus distortion. series.csv gets every 100 ms tick.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <string>
#include <vector>

#include "TwoClockRig.h"
#include "ToneAnalysis.h"
#include "core/state/SettingsStore.h"
#include "support/TimerWatch.h"

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 600.0;
  const char* seriesPath = argc > 2 ? argv[2] : "jack_drift_series.csv";
  const double measureFrom = 30.0;
  const std::string law = argc > 3 ? argv[3] : "locked";
  k5::PlaybackUnit::setDefaultLaw(law == "block-stamp" ? k5::DriftLaw::blockStamp : k5::DriftLaw::locked);
  auto dir = std::filesystem::temp_directory_path() / ("k5-jack-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);

  k5::ManualQueue queue;
  k5::MainQueue::setMain(&queue);
  k5::SettingsStore::useFile((dir / "settings.conf").string());
  int rc = 0;
  {
    k5jack::TwoClockRig rig(queue, dir.string());
    if (!rig.startServers() || !rig.startBackend() || !rig.startTone() || !rig.waitMeasured(5.0) ||
        !rig.buildEngine() || !rig.startRecorder()) {
      std::fprintf(stderr, "jack_drift_bench: setting up the servers and the route failed (logs in %s)\n",
                   dir.c_str());
      return 1;
    }
    std::FILE* series = std::fopen(seriesPath, "w");
    if (series) std::fprintf(series, "t,rate,ratio,lead_error,avg_lead_error\n");
    auto& out = rig.output();
    const int chain = k5jack::TwoClockRig::kChain;
    const auto& src = rig.helper->inputUnits()[k5jack::TwoClockRig::kSource];
    double peak = 0, sumSq = 0, rateSum = 0, rateSumSq = 0, ratioSum = 0;
    long n = 0;
    std::deque<double> window;
    k5test::TimerWatch timer;  // the figures mean little where the servers' clocks stumble
    const auto t0 = std::chrono::steady_clock::now();
    for (long tick = 1;; ++tick) {
      std::this_thread::sleep_until(t0 + std::chrono::milliseconds(100 * tick));
      queue.runPending();
      const double t = tick * 0.1;
      const double lead = out.measuredLead(chain).value_or(
          src->lastSampleTime() - (out.lastSampleTime(chain) + out.sampleOffset(chain) - out.safety(chain)));
      const double err = lead - out.safety(chain);
      window.push_front(err);
      if (window.size() > 10) window.pop_back();
      double avg = 0;
      for (double v : window) avg += v;
      avg /= static_cast<double>(window.size());
      const double rate = out.rate(chain), ratio = rig.measuredRatio();
      if (series) std::fprintf(series, "%.1f,%.9f,%.9f,%.1f,%.2f\n", t, rate, ratio, err, avg);
      if (t >= measureFrom) {
        peak = std::max(peak, std::fabs(err));
        sumSq += err * err;
        const double ppm = (rate / ratio - 1) * 1e6;
        rateSum += ppm;
        ratioSum += ratio;
        rateSumSq += ppm * ppm;
        ++n;
      }
      if (tick % 100 == 0) {
        auto w = src->clock().estimate();
        auto o = out.clock().estimate();
        const double clockRatio = w && o ? w->rate() / o->rate() : 0.0;
        std::printf("t=%5.0f s  rate %.7f  ratio %.7f (clocks %.7f)  lead error %7.1f (avg %7.1f) frames  under %llu "
                    "over %llu resyncs %llu\n",
                    t, rate, ratio, clockRatio, err, avg, static_cast<unsigned long long>(out.underruns()),
                    static_cast<unsigned long long>(out.overruns()), static_cast<unsigned long long>(out.resyncs()));
        std::fflush(stdout);
      }
      if (t >= seconds) break;
    }
    if (series) std::fclose(series);
    auto rec = rig.stopRecorder();
    timer.stop();
    // The clocks wander with the machine's load: the ratio averaged over the measured part.
    const double ratio = n ? ratioSum / static_cast<double>(n) : rig.measuredRatio();
    const auto ci = rig.hw->counters(rig.interfaceId()), cl = rig.hw->counters(rig.loopbackId());
    const double actualIface = rig.hw->actualSampleRate(rig.interfaceId()).value_or(0);
    const double actualLoop = rig.hw->actualSampleRate(rig.loopbackId()).value_or(0);
    std::printf("\nlaw,%s\nseconds,%.0f\n", law.c_str(), seconds);
    std::printf("timer_lost_ppm,%.0f\n", timer.lostShare() * 1e6);
    if (!timer.steady()) std::printf("# %s\n", timer.summary().c_str());
    std::printf("actual_rate_interface_hz,%.3f\nactual_rate_loopback_hz,%.3f\n", actualIface, actualLoop);
    std::printf("measured_clock_ratio_mean,%.9f\nclock_offset_beyond_nominal_ppm,%.1f\n", ratio,
                (ratio / (48005.0 / 48000.0) - 1) * 1e6);
    const double mean = n ? rateSum / static_cast<double>(n) : 0;
    std::printf("chain_rate_minus_ratio_mean_ppm,%.2f\nchain_rate_minus_ratio_sd_ppm,%.2f\n", mean,
                n ? std::sqrt(std::max(0.0, rateSumSq / static_cast<double>(n) - mean * mean)) : 0.0);
    std::printf("lead_error_peak_frames,%.1f\nlead_error_rms_frames,%.1f\n", peak,
                n ? std::sqrt(sumSq / static_cast<double>(n)) : 0.0);
    std::printf("chain_underruns,%llu\nchain_overruns,%llu\nchain_overloads,%llu\nchain_resyncs,%llu\n",
                static_cast<unsigned long long>(out.underruns()), static_cast<unsigned long long>(out.overruns()),
                static_cast<unsigned long long>(out.overloads()), static_cast<unsigned long long>(out.resyncs()));
    std::printf("interface_late_cycles,%llu\ninterface_skipped_blocks,%llu\ninterface_xruns,%llu\n",
                static_cast<unsigned long long>(ci.lateCycles), static_cast<unsigned long long>(ci.skipped),
                static_cast<unsigned long long>(ci.xruns));
    std::printf("loopback_late_cycles,%llu\nloopback_skipped_blocks,%llu\nloopback_xruns,%llu\n",
                static_cast<unsigned long long>(cl.lateCycles), static_cast<unsigned long long>(cl.skipped),
                static_cast<unsigned long long>(cl.xruns));
    const auto& x = rec[0];
    const std::size_t start = k5jack::firstAbove(x, 0.25f);
    if (start + 48000 * 35 < x.size()) {
      const std::size_t from = start + static_cast<std::size_t>(measureFrom * 48000), to = x.size() - 4800;
      const double cycles = k5jack::cyclesPerSample(x, from, to);
      std::printf("tone_hz,%.4f\ntone_expected_hz,%.4f\n", cycles * 48000, 1000.0 / 48005.0 * ratio * 48000);
      std::printf("tone_largest_jump,%.5f\n", k5jack::largestJump(x, from, to, cycles));
      std::printf("tone_noise_and_distortion_db,%.1f\n", k5jack::noiseAndDistortionDb(x, from, to));
      std::printf("output2_peak,%.2g\n", static_cast<double>(k5jack::peak(rec[1], 0, rec[1].size())));
    } else {
      std::printf("tone,missing\n");
      rc = 1;
    }
  }
  k5::MainQueue::setMain(nullptr);
  std::filesystem::remove_all(dir);
  return rc;
}
