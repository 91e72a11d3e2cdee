// The JACK backend against real jackd servers (dummy driver) on independent clocks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "CycleWatch.h"
#include "ToneAnalysis.h"
#include "TwoClockRig.h"
#include "core/state/NotificationCenter.h"
#include "core/state/NotificationNames.h"
#include "support/TestSupport.h"
#include "support/TimerWatch.h"

namespace {

using k5::JackBackendConfig;
using k5::JackServerConfig;
using Role = JackServerConfig::Role;

// ---------------------------------------------------------------------------------------
TEST(JackBackendConfigTest, ParsesServerListsAndRefusesBadOnes) {
  struct Case {
    const char* text;
    bool ok;
    std::vector<std::pair<std::string, Role>> servers;
  };
  const Case cases[] = {
      {"hw", true, {{"hw", Role::plain}}},
      {"hw=interface, loop=loopback", true, {{"hw", Role::interface}, {"loop", Role::loopback}}},
      {" a=plain ,,b ", true, {{"a", Role::plain}, {"b", Role::plain}}},
      {"", false, {}},
      {" , ", false, {}},
      {"=loopback", false, {}},
      {"hw=speaker", false, {}},
      {"a,a=loopback", false, {}},
      {"../x", false, {}},
  };
  for (const auto& c : cases) {
    std::string error;
    auto config = JackBackendConfig::parse(c.text, &error);
    ASSERT_EQ(config.has_value(), c.ok) << c.text;
    if (!c.ok) {
      EXPECT_FALSE(error.empty()) << c.text;
      continue;
    }
    ASSERT_EQ(config->servers.size(), c.servers.size()) << c.text;
    for (std::size_t i = 0; i < c.servers.size(); ++i) {
      EXPECT_EQ(config->servers[i].name, c.servers[i].first) << c.text;
      EXPECT_EQ(config->servers[i].role, c.servers[i].second) << c.text;
    }
  }
}

// ---------------------------------------------------------------------------------------
class JackServersTest : public k5test::CoreFixture {
 protected:
  void SetUp() override {
    CoreFixture::SetUp();
    rig = std::make_unique<k5jack::TwoClockRig>(queue, tmp->path().string());
  }
  void TearDown() override {
    rig.reset();
    CoreFixture::TearDown();
  }
  // Runs the main queue while waiting for `done`.
  template <class F>
  bool pumpUntil(F done, double seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      queue.runPending();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }
  // Collects the IDs of the devices that arrive and leave while the token lives.
  k5::ObserverToken recordListChanges(std::vector<k5::AudioObjectID>& added, std::vector<k5::AudioObjectID>& removed) {
    return k5::observe(k5::notes::deviceListChanged, [&added, &removed](const k5::Notification& n) {
      for (const auto& d : std::any_cast<k5::AudioDeviceList>(n.userInfo.at("addedDevices"))) added.push_back(d->deviceID);
      for (const auto& d : std::any_cast<k5::AudioDeviceList>(n.userInfo.at("removedDevices")))
        removed.push_back(d->deviceID);
    });
  }
  std::unique_ptr<k5jack::TwoClockRig> rig;
};

TEST_F(JackServersTest, ServersBecomeDevicesWithTheirRatesPeriodsAndPorts) {
  recordNotifications({k5::notes::deviceListChanged});
  ASSERT_TRUE(rig->startServers()) << rig->interfaceServer().log() << rig->loopbackServer().log();
  ASSERT_TRUE(rig->startBackend());
  auto& hw = *rig->hw;
  const auto iface = rig->interfaceId(), loop = rig->loopbackId();
  ASSERT_NE(iface, 0u);
  ASSERT_NE(loop, 0u);
  EXPECT_EQ(hw.uid(iface), "jack:" + rig->interfaceServer().name());
  EXPECT_EQ(hw.transportType(iface), k5::TransportType::usb);
  EXPECT_EQ(hw.uid(loop), std::string("ZEL Nova Device_UID"));
  EXPECT_EQ(hw.modelUID(loop), "jack:" + rig->loopbackServer().name());
  for (auto id : {iface, loop}) {
    EXPECT_EQ(hw.channels(id, k5::Direction::input), 8u);
    EXPECT_EQ(hw.channels(id, k5::Direction::output), 8u);
    EXPECT_EQ(hw.bufferFrameSize(id, k5::Direction::output), 256u);
  }
  EXPECT_EQ(hw.nominalSampleRate(iface), 48000.0);
  EXPECT_EQ(hw.nominalSampleRate(loop), 48005.0);
  // A running server's rate is what it is.
  EXPECT_TRUE(hw.setNominalSampleRate(iface, 48000.0));
  EXPECT_FALSE(hw.setNominalSampleRate(iface, 44100.0));

  const auto lines = hw.statusLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("(interface): running"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("(loopback): running"), std::string::npos) << lines[1];
  // Both arrivals reach the main queue with their devices.
  std::vector<k5::AudioObjectID> added;
  const auto arrived = [&](k5::AudioObjectID id) { return std::find(added.begin(), added.end(), id) != added.end(); };
  EXPECT_TRUE(pumpUntil(
      [&] {
        added.clear();
        for (const auto& n : postedNotes)
          for (const auto& d : std::any_cast<k5::AudioDeviceList>(n.userInfo.at("addedDevices")))
            added.push_back(d->deviceID);
        return arrived(iface) && arrived(loop);
      },
      5.0));
  EXPECT_TRUE(arrived(iface));
  EXPECT_TRUE(arrived(loop));

  // The actual rate comes from the devices' positions over the host time: near nominal, not
  // equal to it for long (the dummy driver's clock is the system timer). A server held up
  // for a few milliseconds just after it started (a busy machine) pulls a two-second figure
  // out of the band, and a longer window dilutes such a loss while a wrong estimate stays
  // wrong, so rates outside 0.2 % are judged again over eight seconds. Outside it then, they
  // step aside only when the servers or the machine's timer say they could not keep time.
  k5test::TimerWatch timer;
  const auto ratesNear = [&](double seconds) {
    if (!rig->waitMeasured(seconds)) {
      ADD_FAILURE() << "the rates were not measured over " << seconds << " s";
      return false;
    }
    bool near = true;
    for (auto id : {iface, loop}) {
      const double actual = *hw.actualSampleRate(id), nominal = *hw.nominalSampleRate(id);
      std::printf("%s: actual rate %.2f Hz over %.1f s (nominal %.0f)\n", hw.uid(id)->c_str(), actual,
                  hw.counters(id).measuredSeconds, nominal);
      near = near && std::abs(actual / nominal - 1.0) <= 2e-3;
    }
    return near;
  };
  if (ratesNear(2.0) || ratesNear(8.0)) return;
  timer.stop();
  std::uint64_t xruns = 0;
  for (auto id : {iface, loop}) xruns += hw.counters(id).xruns;
  if (xruns > 0 || !timer.steady())
    GTEST_SKIP() << "the servers reported " << xruns << " xruns while their rates were measured; " << timer.summary()
                 << " (the devices, their arrivals and status were judged)";
  for (auto id : {iface, loop}) EXPECT_NEAR(*hw.actualSampleRate(id) / *hw.nominalSampleRate(id), 1.0, 2e-3);
  std::printf("%s\n", timer.summary().c_str());
}

TEST_F(JackServersTest, AServerThatIsNotRunningIsNoDeviceUntilItStarts) {
  recordNotifications({k5::notes::deviceListChanged});
  ASSERT_TRUE(rig->interfaceServer().start());
  auto config = JackBackendConfig::parse(rig->interfaceServer().name() + "," + rig->loopbackServer().name());
  config->clientName = rig->clientName();
  config->bridgePath = K5_JACK_TEST_BRIDGE;
  rig->hw = std::make_shared<k5::JackAudioHardware>(*config);
  EXPECT_FALSE(rig->hw->waitForDevices(1.0));
  EXPECT_EQ(rig->hw->deviceIDs().size(), 1u);
  EXPECT_NE(rig->hw->statusLines()[1].find("waiting for the server"), std::string::npos);

  ASSERT_TRUE(rig->loopbackServer().start());
  EXPECT_TRUE(rig->hw->waitForDevices(10.0));
  EXPECT_TRUE(pumpUntil([&] { return posted.size() >= 2; }, 5.0));
}

// The tone crosses from the loopback server's clock to the interface server's through
// the engine's varispeed chain for a minute. Judged on what the engine gave the interface
// server, cycle by cycle (CycleWatch), over exactly the routed minute, from a second after
// the tone arrived to the end, with every over- and underrun placed in it, against the time
// the servers lost (their positions show it). On every run: the tone breaks nowhere a loss
// does not explain and never peaks above itself; no overrun, no underrun a loss does not
// explain nor more than the lost time; the chain's rate within the band around the clocks'
// measured ratio at every tick; the tone on its channel only. The fine figures (the tone's
// frequency against the ratio, the mean rate, its noise and distortion, the recording of
// the server's playback side with the backend's late cycles) step aside, printed, where the
// servers reported xruns and the machine's timer measurably lost time.
TEST_F(JackServersTest, ToneCrossesIndependentClocksIntactForAMinute) {
  constexpr double kSeconds = 65.0, kPeriod = 256;
  constexpr int kChain = k5jack::TwoClockRig::kChain;
  ASSERT_TRUE(rig->startServers()) << rig->interfaceServer().log() << rig->loopbackServer().log();
  ASSERT_TRUE(rig->startBackend());
  ASSERT_TRUE(rig->startTone());
  ASSERT_TRUE(rig->waitMeasured(3.0));
  ASSERT_TRUE(rig->buildEngine());
  auto& hw = *rig->hw;
  auto& out = rig->output();
  k5jack::CycleWatch played(0, kSeconds + 10, 48000, &out), source;
  ASSERT_TRUE(hw.startIo(rig->interfaceId(), &played));
  ASSERT_TRUE(hw.startIo(rig->loopbackId(), &source));
  ASSERT_TRUE(rig->startRecorder());

  k5test::TimerWatch timer;
  const auto ci0 = hw.counters(rig->interfaceId()), cl0 = hw.counters(rig->loopbackId());
  const auto& writer = rig->helper->inputUnits()[k5jack::TwoClockRig::kSource]->clock();
  std::vector<double> rates;  // chain rate every 100 ms
  double ratioSum = 0;        // measured clock ratio, summed every 100 ms
  double worstBand = 0;       // the rate's largest distance from the ratio its clock estimates give
  double longestLead = 0;     // the chain's longest lead
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(kSeconds);
  while (std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    queue.runPending();
    const double rate = out.rate(kChain);
    rates.push_back(rate);
    longestLead = std::max(longestLead, out.measuredLead(kChain).value_or(0));
    ratioSum += rig->measuredRatio();
    const auto w = writer.estimate(), r = out.clock().estimate();
    if (w && r) worstBand = std::max(worstBand, std::abs(rate / (w->rate() / r->rate()) - 1));
  }
  auto rec = rig->stopRecorder();
  timer.stop();
  hw.stopIo(rig->interfaceId(), &played);
  hw.stopIo(rig->loopbackId(), &source);
  const double ratio = ratioSum / static_cast<double>(rates.size());
  const auto ci = hw.counters(rig->interfaceId()), cl = hw.counters(rig->loopbackId());
  const auto xruns = (ci.xruns - ci0.xruns) + (cl.xruns - cl0.xruns);
  std::printf("server xruns: interface %llu, loopback %llu; %s\n",
              static_cast<unsigned long long>(ci.xruns - ci0.xruns),
              static_cast<unsigned long long>(cl.xruns - cl0.xruns), timer.summary().c_str());
  std::printf("late/skipped cycles: interface %llu/%llu, loopback %llu/%llu (during the build: %llu, %llu late)\n",
              static_cast<unsigned long long>(ci.lateCycles - ci0.lateCycles),
              static_cast<unsigned long long>(ci.skipped - ci0.skipped),
              static_cast<unsigned long long>(cl.lateCycles - cl0.lateCycles),
              static_cast<unsigned long long>(cl.skipped - cl0.skipped),
              static_cast<unsigned long long>(ci0.lateCycles), static_cast<unsigned long long>(cl0.lateCycles));

  // The routed minute, as the engine played it.
  const auto x = played.played();
  const std::size_t start = k5jack::firstAbove(x, 0.25f);
  ASSERT_LT(start, x.size()) << "the engine played no tone\n" << rig->logs();
  const std::size_t from = start + 48000, to = x.size();
  ASSERT_GT(to, from + 50 * 48000) << "less than 50 s of tone played";
  const double cycles = k5jack::cyclesPerSample(x, from, to);
  const double target = out.safety(kChain);
  const auto stretches =
      k5jack::explainedStretches(played, source, std::max(target, longestLead) + kPeriod, 3 * kPeriod);
  double lost = 0;
  for (const auto& st : stretches)
    if (st.to > from && st.from < to) lost += st.lost;
  std::uint64_t overruns = 0, underruns = 0, unexplainedFaults = 0, faultsBefore = 0;
  for (const auto& f : played.faults()) {
    if (f.at < from) {
      faultsBefore += f.overruns + f.underruns;
      continue;
    }
    overruns += f.overruns;
    underruns += f.underruns;
    if (!k5jack::explained(stretches, f.at)) unexplainedFaults += f.overruns + f.underruns;
  }
  std::vector<std::size_t> ownBreaks;
  for (std::size_t at : k5jack::breaksOf(x, from, to, cycles))
    if (!k5jack::explained(stretches, at)) ownBreaks.push_back(at);
  // Where a loss breaks the tone, the variable-speed stage's filter rings past it (a jump
  // through a band-limited interpolator overshoots by about 9 %); elsewhere nothing may.
  float level = 0;
  for (std::size_t i = from; i < to; ++i)
    if (!k5jack::explained(stretches, i)) level = std::max(level, std::fabs(x[i]));
  const double expected = 1000.0 / 48005.0 * ratio;  // the tone's cycles per interface frame
  double mean = 0;
  const std::size_t last = std::min<std::size_t>(rates.size(), 300);
  for (std::size_t i = rates.size() - last; i < rates.size(); ++i) mean += rates[i];
  mean /= static_cast<double>(last);
  const double nd = k5jack::noiseAndDistortionDb(x, from, to);
  std::printf(
      "routed minute: %.1f s played, %zu losses (%.0f frames), %llu overruns, %llu underruns (%llu no loss "
      "explains; %llu before the minute), %zu breaks no loss explains, peak away from the losses %.4f; rate at most "
      "%.0f ppm from the "
      "estimates' ratio\n",
      static_cast<double>(to - from) / 48000, stretches.size(), lost, static_cast<unsigned long long>(overruns),
      static_cast<unsigned long long>(underruns), static_cast<unsigned long long>(unexplainedFaults),
      static_cast<unsigned long long>(faultsBefore), ownBreaks.size(), static_cast<double>(level), worstBand * 1e6);
  std::printf(
      "measured ratio %.7f, tone %.4f Hz (expected %.4f), mean rate of the last %zu ticks %.7f (%.1f ppm from "
      "the ratio), N+D %.1f dB\n",
      ratio, cycles * 48000, expected * 48000, last, mean, (mean / ratio - 1) * 1e6, nd);

  // The engine's invariants, whatever the servers' clocks did.
  EXPECT_TRUE(ownBreaks.empty()) << ownBreaks.size() << " breaks, the first at " << ownBreaks[0] - from
                                 << " frames into the minute";
  EXPECT_LE(level, 0.5f * 1.01f) << "a peak above the tone";
  EXPECT_GT(level, 0.45f);
  EXPECT_EQ(overruns, 0u);
  EXPECT_EQ(unexplainedFaults, 0u);
  EXPECT_LE(static_cast<double>(underruns) * k5::PlaybackUnit::kPullFrames,
            lost + 3 * kPeriod * static_cast<double>(stretches.size()));
  EXPECT_LE(worstBand, (k5::PlaybackUnit::kHighestFactor - 1) + 1e-4) << "the rate left the band around the clocks' ratio";
  ASSERT_EQ(rec.size(), 2u);
  EXPECT_LT(k5jack::peak(rec[1], 0, rec[1].size()), 1e-6f) << "tone leaked onto output 2";

  // The fine figures: the recording of the server's playback side (the backend's late
  // cycles are silence there), the tone's frequency against the measured ratio, the mean
  // rate. A scheduling slack of late cycles in the minute (~11,000 per server) is our process
  // being scheduled late on a loaded machine.
  const auto& y = rec[0];
  const std::size_t yStart = k5jack::firstAbove(y, 0.25f);
  ASSERT_LT(yStart, y.size()) << "no tone on interface output 1\n" << rig->logs();
  const std::size_t yFrom = yStart + 48000, yTo = y.size() - 4800;
  const double recorded = yTo > yFrom ? static_cast<double>(yTo - yFrom) / 48000.0 : 0.0;
  const double recordedJump = k5jack::largestJump(y, yFrom, yTo, cycles);
  std::printf("recording: %.1f s of tone, largest jump %.4f, peak %.4f\n", recorded, recordedJump,
              static_cast<double>(k5jack::peak(y, yFrom, yTo)));
  constexpr unsigned long long kSchedulingSlack = 25;
  const bool fine = ci.lateCycles - ci0.lateCycles <= kSchedulingSlack &&
                    cl.lateCycles - cl0.lateCycles <= kSchedulingSlack &&
                    ci.skipped - ci0.skipped <= kSchedulingSlack && cl.skipped - cl0.skipped <= kSchedulingSlack &&
                    std::abs(cycles / expected - 1.0) <= 300e-6 && std::abs(mean / ratio - 1.0) <= 500e-6 &&
                    recorded > 60.0 && recordedJump < 0.02;
  if (!fine && xruns > 0 && !timer.steady())
    GTEST_SKIP() << "the servers reported " << xruns << " xruns and " << timer.summary()
                 << ": the fine figures could not be judged (figures above); the engine's invariants were judged";
  EXPECT_LE(ci.lateCycles - ci0.lateCycles, kSchedulingSlack);
  EXPECT_LE(cl.lateCycles - cl0.lateCycles, kSchedulingSlack);
  EXPECT_LE(ci.skipped - ci0.skipped, kSchedulingSlack);
  EXPECT_LE(cl.skipped - cl0.skipped, kSchedulingSlack);
  // The average speed equals the clock ratio up to the change of the chain's lead over the
  // minute.
  EXPECT_NEAR(cycles / expected, 1.0, 300e-6);
  EXPECT_NEAR(mean / ratio, 1.0, 500e-6);
  EXPECT_GT(recorded, 60.0) << "less than 60 s of tone recorded";
  EXPECT_LT(recordedJump, 0.02) << "a discontinuity in the recording";
}

// Periods up to JACK's largest, 8192 frames: servers started at 8192, and servers whose
// period changes mid-stream, keep the routed tone flowing. The devices report each new
// period and, once the chain has followed it, a recording of the interface's output has
// the tone in every 100 ms window.
TEST_F(JackServersTest, PeriodsUpTo8192FramesPlayAlsoWhenTheyChangeMidStream) {
  struct Case {
    int period;                // both servers' period at start
    std::vector<int> changes;  // then, mid-stream, both servers switch to each in turn
  };
  const Case cases[] = {{8192, {}}, {256, {1024, 8192, 256}}};
  std::string unjudged, judged;
  for (const auto& c : cases) {
    SCOPED_TRACE("servers started at " + std::to_string(c.period) + " frames");
    k5jack::RigOptions options;
    options.period = c.period;
    rig = std::make_unique<k5jack::TwoClockRig>(queue, tmp->path().string(), options);
    ASSERT_TRUE(rig->startServers()) << rig->interfaceServer().log() << rig->loopbackServer().log();
    ASSERT_TRUE(rig->startBackend());
    ASSERT_TRUE(rig->startTone());
    ASSERT_TRUE(rig->buildEngine());
    auto& hw = *rig->hw;
    auto& out = rig->output();
    std::vector<int> periods{c.period};
    periods.insert(periods.end(), c.changes.begin(), c.changes.end());
    for (std::size_t step = 0; step < periods.size(); ++step) {
      const auto period = static_cast<std::uint32_t>(periods[step]);
      SCOPED_TRACE("period " + std::to_string(period));
      if (step > 0) {
        ASSERT_TRUE(rig->loopbackServer().setPeriod(periods[step]));
        ASSERT_TRUE(rig->interfaceServer().setPeriod(periods[step]));
      }
      ASSERT_TRUE(pumpUntil(
          [&] {
            return hw.bufferFrameSize(rig->interfaceId(), k5::Direction::output) == period &&
                   hw.bufferFrameSize(rig->loopbackId(), k5::Direction::input) == period;
          },
          5.0));
      // The chain follows the new period (a resynchronisation), then plays on.
      pumpUntil([] { return false; }, 1.5);
      k5test::TimerWatch timer(period / 48000.0);
      const auto ci0 = hw.counters(rig->interfaceId()), cl0 = hw.counters(rig->loopbackId());
      const auto under0 = out.underruns(), over0 = out.overruns();
      ASSERT_TRUE(rig->startRecorder());
      pumpUntil([] { return false; }, 3.0);
      auto rec = rig->stopRecorder();
      timer.stop();
      const auto ci = hw.counters(rig->interfaceId()), cl = hw.counters(rig->loopbackId());
      const auto& x = rec[0];
      constexpr std::size_t kWindow = 4800;
      std::size_t windows = 0, silent = 0;
      for (std::size_t from = 0; from + kWindow <= x.size(); from += kWindow, ++windows)
        if (k5jack::peak(x, from, from + kWindow) < 0.4f) ++silent;
      const auto xruns = (ci.xruns - ci0.xruns) + (cl.xruns - cl0.xruns);
      std::printf("period %u: %zu of %zu windows without the tone, %llu underruns, %llu overruns, %llu server xruns, "
                  "%llu/%llu skipped blocks; %s\n",
                  period, silent, windows, static_cast<unsigned long long>(out.underruns() - under0),
                  static_cast<unsigned long long>(out.overruns() - over0), static_cast<unsigned long long>(xruns),
                  static_cast<unsigned long long>(ci.skipped - ci0.skipped),
                  static_cast<unsigned long long>(cl.skipped - cl0.skipped), timer.summary().c_str());
      const bool pass = windows >= 20 && silent == 0 && out.underruns() == under0 && out.overruns() == over0;
      // A period whose figures fail while the servers could not keep time is left unjudged;
      // the next periods are still played and judged.
      if (!pass && xruns > 0 && !timer.steady()) {
        unjudged += " " + std::to_string(period);
        continue;
      }
      EXPECT_GE(windows, 20u) << "the recording is short: the interface's server stalled";
      EXPECT_EQ(silent, 0u) << "the tone stopped";
      EXPECT_EQ(out.underruns(), under0);
      EXPECT_EQ(out.overruns(), over0);
      if (HasFailure()) return;
      judged += " " + std::to_string(period);
    }
  }
  if (!unjudged.empty())
    GTEST_SKIP() << "periods" << unjudged << " could not be judged: the servers reported xruns and the machine's "
                 << "timer stumbled (figures above); periods" << (judged.empty() ? " none" : judged) << " played";
}

// Either server loses 1 to 9 periods: its process is held up right after one of its cycles
// began, for the periods and two and a quarter more. The dummy driver's next cycle then wakes
// that late, reports an xrun and runs with one more at once, and counts on from the late
// moment: the periods it slept through beyond those two are lost, as when the machine holds
// it up. Judged by what the engine gave the interface server, cycle by cycle, against the
// losses the devices' positions show (CycleWatch): the route breaks nowhere a loss does not
// explain, so the tone is intact once the loss has passed; a loss of the loopback server
// (the route's source) is silence no longer than the time the server stood still, with no
// more underruns than that and no overrun; a loss of the interface server (the
// destination) costs neither; no chain starts over; one loss leaves the lead on its target.
// Before the bridge counted lost time,
// jackd2's frame time (one period per cycle across the xrun) hid every loss: a source's loss
// was a second of silence, hundreds of underruns and every chain on it started over.
TEST_F(JackServersTest, XrunsOfOneToNinePeriodsLeaveTheRoutePlaying) {
  struct Case {
    bool ofSource;  // the loopback server (the route's source), else the interface server
    int periods;
  };
  std::vector<Case> cases;
  for (bool ofSource : {true, false})
    for (int n = 1; n <= 9; ++n) cases.push_back({ofSource, n});
  constexpr double kPeriod = 256, kRecover = 2.0;
  constexpr int kChain = k5jack::TwoClockRig::kChain;
  ASSERT_TRUE(rig->startServers()) << rig->interfaceServer().log() << rig->loopbackServer().log();
  ASSERT_TRUE(rig->startBackend());
  ASSERT_TRUE(rig->startTone());
  ASSERT_TRUE(rig->waitMeasured(3.0));
  ASSERT_TRUE(rig->buildEngine());
  auto& hw = *rig->hw;
  auto& out = rig->output();
  const double seconds = 2.0 + static_cast<double>(cases.size()) * (kRecover + 0.5);
  k5jack::CycleWatch played(0, seconds, 48000, &out), source;
  ASSERT_TRUE(hw.startIo(rig->interfaceId(), &played));
  ASSERT_TRUE(hw.startIo(rig->loopbackId(), &source));
  pumpUntil([] { return false; }, 1.5);
  const double target = out.safety(kChain);
  k5test::TimerWatch timer;

  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.ofSource ? "loopback" : "interface") + " server held up for " +
                 std::to_string(c.periods) + " periods");
    k5jack::JackServer& server = c.ofSource ? rig->loopbackServer() : rig->interfaceServer();
    const auto id = c.ofSource ? rig->loopbackId() : rig->interfaceId();
    const auto xruns0 = hw.counters(rig->interfaceId()).xruns + hw.counters(rig->loopbackId()).xruns;
    const auto over0 = out.overruns(), under0 = out.underruns(), resyncs0 = out.resyncs();
    const long playedJumps0 = played.jumpCount(), sourceJumps0 = source.jumpCount();
    const std::size_t from = played.frames();
    const double lead0 = out.measuredLead(kChain).value_or(target);
    const auto blocks = hw.counters(id).blocks;
    for (int spin = 0; spin < 2000 && hw.counters(id).blocks == blocks; ++spin)
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    kill(server.pid(), SIGSTOP);
    std::this_thread::sleep_for(std::chrono::duration<double>((c.periods + 2.25) * kPeriod / 48000));
    kill(server.pid(), SIGCONT);
    pumpUntil([] { return false; }, kRecover);
    const std::size_t to = played.frames();
    const auto xruns = hw.counters(rig->interfaceId()).xruns + hw.counters(rig->loopbackId()).xruns - xruns0;
    const auto overruns = out.overruns() - over0, underruns = out.underruns() - under0;
    const auto resyncs = out.resyncs() - resyncs0;
    const double lead = out.measuredLead(kChain).value_or(0);
    double lost = 0, otherLost = 0;
    const auto heldJumps = (c.ofSource ? source : played).jumps(c.ofSource ? sourceJumps0 : playedJumps0);
    const auto otherJumps = (c.ofSource ? played : source).jumps(c.ofSource ? playedJumps0 : sourceJumps0);
    for (const auto& j : heldJumps) lost += j.frames;
    for (const auto& j : otherJumps) otherLost += j.frames;
    // What the servers' losses explain: each loss and the two cycles that ran late at once
    // (their blocks come after the chain has read past their place), and half a period for
    // the loss as the host time measures it.
    const double stood = lost + otherLost + 2 * kPeriod * (1 + (otherLost > 0)) + kPeriod / 2;
    const auto x = played.played();
    const double cycles = k5jack::cyclesPerSample(x, from, to);
    // A source's loss reaches the destination one lead later: the longer of the target and
    // the lead the chain stood at (a lead a loss left long is played back down over seconds).
    const auto stretches =
        k5jack::explainedStretches(played, source, std::max({target, lead0, lead}) + kPeriod, 3 * kPeriod);
    std::vector<std::size_t> own;
    for (std::size_t at : k5jack::breaksOf(x, from, to, cycles))
      if (!k5jack::explained(stretches, at)) own.push_back(at - from);
    const std::size_t silent = k5jack::silentFrames(x, from, to);
    const std::size_t settled = from + static_cast<std::size_t>(0.5 * 48000);
    std::printf(
        "%s held up for %d periods: %.0f frames lost (%.2f periods; the other server %.0f), %llu xruns "
        "reported; %zu silent frames, %llu underruns, %llu overruns, %llu resyncs, %zu breaks no loss "
        "explains; after it: largest jump %.4f, peak %.4f, lead %.1f (target %.0f)\n",
        c.ofSource ? "loopback" : "interface", c.periods, lost, lost / kPeriod, otherLost,
        static_cast<unsigned long long>(xruns), silent, static_cast<unsigned long long>(underruns),
        static_cast<unsigned long long>(overruns), static_cast<unsigned long long>(resyncs), own.size(),
        k5jack::largestJump(x, settled, to, cycles), static_cast<double>(k5jack::peak(x, settled, to)), lead, target);
    EXPECT_GE(lost, kPeriod / 2) << "the held-up server lost time";
    EXPECT_GE(xruns, 1u) << "and said so";
    EXPECT_TRUE(own.empty()) << own.size() << " breaks no loss explains, the first " << own[0]
                             << " frames after the hold-up began";
    EXPECT_EQ(overruns, 0u);
    EXPECT_EQ(resyncs, 0u) << "a chain started over";
    EXPECT_LE(static_cast<double>(silent), stood) << "silence longer than the servers stood still";
    EXPECT_LE(static_cast<double>(underruns) * k5::PlaybackUnit::kPullFrames, stood);
    if (!c.ofSource && otherLost == 0) {
      EXPECT_EQ(silent, 0u) << "the destination's loss is no silence";
      EXPECT_EQ(underruns, 0u);
    }
    EXPECT_GT(k5jack::peak(x, settled, to), 0.45f) << "the tone plays on";
    // One loss leaves the lead on its target (more, from a stumbling machine, may leave it
    // being played back).
    if (heldJumps.size() == 1 && otherJumps.empty()) {
      EXPECT_NEAR(lead, target, k5::PlaybackUnit::kSlewStart) << "the lead after one loss";
    }
    if (HasFailure()) break;
  }
  timer.stop();
  hw.stopIo(rig->interfaceId(), &played);
  hw.stopIo(rig->loopbackId(), &source);
  std::printf("%s\n", timer.summary().c_str());
}

// The bridge of the loopback server hangs (stopped, as if stuck inside libjack): the
// backend notices its heartbeat standing still, replaces it, and the device returns.
TEST_F(JackServersTest, AHangingBridgeIsReplaced) {
  ASSERT_TRUE(rig->startServers());
  ASSERT_TRUE(rig->startBackend());
  const auto loopId = rig->loopbackId();
  const pid_t bridge = k5jack::bridgeOf(rig->loopbackServer().name());
  ASSERT_GT(bridge, 0);
  queue.runPending();  // the servers' arrivals

  std::vector<k5::AudioObjectID> added, removed;
  auto token = recordListChanges(added, removed);
  k5test::StdoutCapture out;
  kill(bridge, SIGSTOP);
  EXPECT_TRUE(pumpUntil([&] { return !removed.empty() && !added.empty(); }, 20.0));
  const std::string diagnostics = out.take();
  EXPECT_EQ(removed, std::vector<k5::AudioObjectID>{loopId});
  ASSERT_EQ(added.size(), 1u);
  EXPECT_EQ(rig->hw->uid(added[0]), std::string("ZEL Nova Device_UID"));
  EXPECT_NE(k5jack::bridgeOf(rig->loopbackServer().name()), bridge);
  EXPECT_NE(kill(bridge, 0), 0) << "the hanging bridge is gone";
  EXPECT_NE(diagnostics.find("server " + rig->loopbackServer().name() + ": bridge hangs, restarting it"),
            std::string::npos)
      << diagnostics;
}

// The loopback server stops mid-stream: the route falls silent, the device disappears
// from the list (and comes back under a new ID when the server returns), nothing hangs.
TEST_F(JackServersTest, AServerThatStopsMidStreamGivesSilenceAndADeviceListEvent) {
  ASSERT_TRUE(rig->startServers());
  ASSERT_TRUE(rig->startBackend());
  ASSERT_TRUE(rig->startTone());
  ASSERT_TRUE(rig->waitMeasured(1.0));
  ASSERT_TRUE(rig->buildEngine());
  ASSERT_TRUE(rig->startRecorder());
  const auto loopId = rig->loopbackId();
  std::this_thread::sleep_for(std::chrono::seconds(3));

  std::vector<k5::AudioObjectID> added, removed;
  auto token = recordListChanges(added, removed);
  const auto stoppedAt = std::chrono::steady_clock::now();
  rig->loopbackServer().stop(SIGTERM);
  EXPECT_TRUE(pumpUntil([&] { return !removed.empty(); }, 5.0));
  EXPECT_EQ(removed, std::vector<k5::AudioObjectID>{loopId});
  EXPECT_FALSE(rig->hw->uid(loopId).has_value());
  EXPECT_EQ(rig->hw->channels(loopId, k5::Direction::input), std::nullopt);
  const double removalDelay = std::chrono::duration<double>(std::chrono::steady_clock::now() - stoppedAt).count();
  // The interface server's cycles from here to the end of the recording, counted in its own
  // frames: a dummy server whose timer wakes late runs fewer frames than the wall clock's
  // seconds, so "the last 1.75 s of the recording" may reach back before the removal.
  const auto blocksAtRemoval = rig->hw->counters(rig->interfaceId()).blocks;
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const auto blocksAtEnd = rig->hw->counters(rig->interfaceId()).blocks;
  auto rec = rig->stopRecorder();

  // Tone before the stop, silence from shortly after it to the end.
  const auto& x = rec[0];
  const std::size_t start = k5jack::firstAbove(x, 0.25f);
  ASSERT_LT(start, x.size()) << x.size() << " frames recorded\n" << rig->logs();
  // Silence from a quarter second of the interface's frames after the device was gone (the
  // ring drains) to the end. The recording ends after blocksAtEnd was read, so its last
  // frames since the removal are at least those blocks' frames.
  constexpr std::size_t kDrain = 12000;
  const std::size_t sinceRemoval = static_cast<std::size_t>(blocksAtEnd - blocksAtRemoval) * 256;
  std::printf("removal noticed after %.3f s; the interface server ran %zu frames in the 2 s after it\n", removalDelay,
              sinceRemoval);
  // Judged on a quarter second at least; a server that ran less in 2 s could not keep time.
  const bool silenceJudged = sinceRemoval >= kDrain + 12000;
  if (silenceJudged) {
    ASSERT_LE(sinceRemoval - kDrain, x.size());
    const std::size_t silentFrom = x.size() - (sinceRemoval - kDrain);
    EXPECT_LT(k5jack::peak(x, silentFrom, x.size()), 1e-6f) << "tone after the removal, from frame " << silentFrom
                                                             << " of " << x.size();
  }
  EXPECT_GT(k5jack::peak(x, start, start + 48000), 0.45f);
  EXPECT_TRUE(rig->output().isRunning()) << "the interface side keeps running";
  EXPECT_GT(rig->hw->counters(rig->interfaceId()).blocks, 0u);

  // The server comes back: a new device under the loopback UID, again a sub-device of
  // the aggregate.
  ASSERT_TRUE(rig->loopbackServer().start());
  EXPECT_TRUE(pumpUntil([&] { return !added.empty(); }, 10.0));
  ASSERT_EQ(added.size(), 1u);
  EXPECT_NE(added[0], loopId);
  EXPECT_EQ(rig->hw->uid(added[0]), std::string("ZEL Nova Device_UID"));
  EXPECT_EQ(rig->aggregate->subDevices(), (k5::AudioDeviceList{rig->hardware, rig->hw->deviceByID(added[0])}));
  EXPECT_EQ(rig->aggregate->channels(k5::Direction::output), 16u);
  if (!silenceJudged && !HasFailure())
    GTEST_SKIP() << "the interface server ran only " << sinceRemoval
                 << " frames in the 2 s after the removal: the silence after it could not be judged";
}

// The interface's server (the aggregate's master) stops and starts again: the aggregate
// has no rate while it is away, is whole again with the returning device, and the route
// carries the tone once the manager follows, as the main window has it do.
TEST_F(JackServersTest, AnInterfaceServerThatRestartsRejoinsTheAggregateAndCarriesTheRouteAgain) {
  ASSERT_TRUE(rig->startServers());
  ASSERT_TRUE(rig->startBackend());
  ASSERT_TRUE(rig->startTone());
  ASSERT_TRUE(rig->buildEngine());
  const auto ifaceId = rig->interfaceId();
  queue.runPending();

  std::vector<k5::AudioObjectID> added, removed;
  auto token = recordListChanges(added, removed);
  rig->interfaceServer().stop(SIGTERM);
  ASSERT_TRUE(pumpUntil([&] { return !removed.empty(); }, 5.0));
  EXPECT_EQ(removed, std::vector<k5::AudioObjectID>{ifaceId});
  EXPECT_EQ(rig->aggregate->channels(k5::Direction::output), 8u) << "only the loopback server is left";
  EXPECT_FALSE(rig->aggregate->nominalSampleRate()) << "no master, no rate";

  ASSERT_TRUE(rig->interfaceServer().start());
  ASSERT_TRUE(pumpUntil([&] { return !added.empty(); }, 10.0)) << "the restarted server is picked up";
  ASSERT_EQ(added.size(), 1u);
  auto back = rig->hw->deviceByID(added[0]);
  EXPECT_NE(added[0], ifaceId);
  EXPECT_EQ(rig->aggregate->subDevices(), (k5::AudioDeviceList{back, rig->null}));
  EXPECT_EQ(rig->aggregate->channels(k5::Direction::output), 16u);
  EXPECT_EQ(rig->aggregate->nominalSampleRate(), 48000.0);

  rig->hardware = back;
  rig->helper->reconfigure(rig->aggregate, rig->null, back);
  queue.advance(0.25);
  ASSERT_TRUE(rig->output().isRunning());
  ASSERT_TRUE(rig->startRecorder());
  std::this_thread::sleep_for(std::chrono::seconds(2));
  auto rec = rig->stopRecorder();
  ASSERT_FALSE(rec[0].empty());
  EXPECT_GT(k5jack::peak(rec[0], 0, rec[0].size()), 0.4f) << "the tone reaches the returned interface";
}

// A server stopped and started again and again, with the gap between its end and its
// return from none to a few bridge rounds, so that bridges meet it while it shuts down
// and while it starts: it is a device again every time. Killed servers (a crash) send no
// shutdown notice and leave their files behind; they come back too.
TEST_F(JackServersTest, AServerRestartedAgainAndAgainIsPickedUpEveryTime) {
  struct Round {
    int signal;
    int gapMs;  // between the server's end and its new start
  };
  const Round rounds[] = {{SIGTERM, 0},   {SIGTERM, 40}, {SIGTERM, 80}, {SIGTERM, 120}, {SIGTERM, 0},
                          {SIGTERM, 40},  {SIGTERM, 80}, {SIGTERM, 120}, {SIGKILL, 0}, {SIGKILL, 120}};
  ASSERT_TRUE(rig->startServers());
  ASSERT_TRUE(rig->startBackend());
  queue.runPending();
  for (const auto& r : rounds) {
    SCOPED_TRACE(std::string(r.signal == SIGKILL ? "killed" : "stopped") + ", back after " + std::to_string(r.gapMs) +
                 " ms");
    const auto before = rig->loopbackId();
    ASSERT_TRUE(before);
    rig->loopbackServer().stop(r.signal);
    std::this_thread::sleep_for(std::chrono::milliseconds(r.gapMs));
    ASSERT_TRUE(rig->loopbackServer().start()) << rig->loopbackServer().log();
    const auto startedAt = std::chrono::steady_clock::now();
    EXPECT_TRUE(pumpUntil([&] { return rig->loopbackId() && rig->loopbackId() != before; }, 10.0))
        << "the restarted server never came back";
    std::printf("%s, back after %d ms: a device again %.2f s after the server answered\n",
                r.signal == SIGKILL ? "killed" : "stopped", r.gapMs,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - startedAt).count());
    if (HasFailure()) break;
  }
  EXPECT_TRUE(rig->interfaceId());
}

// Every appearance of a server takes a new device ID; past the last one the server is
// left out with a logged error, never shown as running without a device.
TEST_F(JackServersTest, AServerPastTheLastDeviceIdIsALoggedError) {
  k5jack::RigOptions options;
  options.deviceIdLimit = 3;  // IDs 1 and 2: the two servers' first appearances
  rig = std::make_unique<k5jack::TwoClockRig>(queue, tmp->path().string(), options);
  ASSERT_TRUE(rig->startServers());
  ASSERT_TRUE(rig->startBackend());
  k5test::StdoutCapture out;
  rig->loopbackServer().stop(SIGTERM);
  ASSERT_TRUE(rig->loopbackServer().start());
  // The bridge reports the returned server running (as the status lines show) ...
  auto loopStatus = [&] {
    for (const auto& l : rig->hw->statusLines())
      if (l.rfind(rig->loopbackServer().name() + " ", 0) == 0) return l;
    return std::string();
  };
  EXPECT_TRUE(pumpUntil([&] { return loopStatus().find(": running") != std::string::npos; }, 10.0)) << loopStatus();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // a monitor round or more
  const std::string diagnostics = out.take();
  // ... but no device stands for it, and the log says why.
  EXPECT_NE(diagnostics.find("server " + rig->loopbackServer().name() + ": no device ID left"), std::string::npos)
      << diagnostics;
  EXPECT_EQ(loopStatus().find("device"), std::string::npos) << loopStatus();
  EXPECT_FALSE(rig->loopbackId());
  EXPECT_TRUE(rig->interfaceId()) << "the other server is untouched";
}

}  // namespace
