#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "EngineFixture.h"
#include "engine/DeviceClock.h"
#include "engine/PlaybackUnit.h"
#include "engine/AudioRouter.h"
#include "engine/backends/sim/TimeCode.h"

namespace {

using k5::DeviceClock;

// A device clock at 48 kHz × (1 + ppm), its cycles reported up to `jitter` seconds late.
struct ClockFeed {
  double ppm = 0, jitter = 0;
  std::uint32_t period = 256;
  std::mt19937 rng{7};
  double position = 0;
  double rate() const { return 48000.0 * (1 + ppm * 1e-6); }
  double hostTime() { return 100.0 + position / rate() + jitter * std::uniform_real_distribution<>(0, 1)(rng); }
  void run(DeviceClock& clock, double seconds) {
    for (double end = position + seconds * rate(); position < end; position += period)
      clock.update(hostTime(), position, 48000.0);
  }
  double trueAt(double t) const { return (t - 100.0) * rate(); }
};

TEST(DeviceClockTest, ConvergesFromAWrongNominalRate) {
  struct Case { double ppm, jitter, afterSeconds, ppmBound, framesBound; };
  for (auto c : {Case{1000, 0.0, 5, 0.5, 0.05}, Case{1000, 0.0005, 10, 5, 2}, Case{-700, 0.0005, 90, 1, 0.5}}) {
    DeviceClock clock;
    ClockFeed feed{c.ppm, c.jitter};
    feed.run(clock, c.afterSeconds);
    auto e = clock.estimate();
    ASSERT_TRUE(e);
    EXPECT_NEAR((e->rate() / 48000.0 - 1) * 1e6, c.ppm, c.ppmBound) << c.ppm << " after " << c.afterSeconds;
    // Half a millisecond of lateness on average half that: the estimate sits that late.
    const double t = e->hostTime + 0.003;
    EXPECT_NEAR(e->positionAt(t), feed.trueAt(t - c.jitter / 2), c.framesBound) << c.afterSeconds;
  }
}

TEST(DeviceClockTest, LostCyclesKeepTheEstimateAndARestartBeginsAgain) {
  DeviceClock clock;
  ClockFeed feed{250, 0.0};
  feed.run(clock, 20);
  const auto before = clock.updates();
  feed.position += 10 * feed.period;  // ten cycles the device never delivered
  feed.run(clock, 1);
  EXPECT_GT(clock.updates(), before) << "a jump in position at the right time is no restart";
  EXPECT_NEAR((clock.estimate()->rate() / 48000.0 - 1) * 1e6, 250, 0.01);

  clock.update(500.0, 0.0, 48000.0);  // the clock started over
  EXPECT_EQ(clock.updates(), 0u);
  EXPECT_EQ(clock.estimate()->positionAt(500.0), 0.0);
  EXPECT_NEAR((clock.estimate()->rate() / 48000.0 - 1) * 1e6, 250, 0.01) << "the measured rate is kept";

  DeviceClock fresh;
  fresh.update(std::nan(""), 0.0, 48000.0);
  fresh.update(1.0, 0.0, 0.0);
  EXPECT_FALSE(fresh.estimate()) << "nothing usable to start from";
}

TEST(DeviceClockTest, APositionThatLosesPeriodsIsRephasedAndALateStampIsLeftOut) {
  // A backend whose count loses 1 to 9 periods against the time (frames delivered only, or
  // a server re-basing its count after an xrun): the estimate follows the count again
  // within a few cycles instead of absorbing the error over minutes. A single stamp 20 ms
  // late (a stumbling timer) does not move it.
  for (int lost = 0; lost <= 9; ++lost) {
    SCOPED_TRACE(lost);
    DeviceClock clock;
    ClockFeed feed{150, 0.0005};
    feed.run(clock, 60);
    const double shift = lost * feed.period;
    const auto reported = [&](double t) { return feed.trueAt(t) - shift; };
    if (lost == 0) {
      const double t = 100.0 + (feed.position + feed.period) / feed.rate() + 0.020;
      clock.update(t, feed.position + feed.period, 48000.0);
      feed.position += 2 * feed.period;
    }
    feed.position -= shift;
    // The feed's stamps follow its position; its positions from now on miss `shift` frames.
    for (int k = 0; k < 10; ++k, feed.position += feed.period)
      clock.update(100.0 + (feed.position + shift) / feed.rate() + 0.00025, feed.position, 48000.0);
    const double t = clock.estimate()->hostTime + 0.003;
    EXPECT_NEAR(clock.estimate()->positionAt(t), reported(t - 0.00025), 2.0) << "frames";
    EXPECT_NEAR((clock.estimate()->rate() / 48000.0 - 1) * 1e6, 150, 1.0) << "the rate is kept";
  }
}

// One route each way between the interface and the loopback device, played by the sim in
// virtual time, with the lead measured against the devices' true clocks.
class DriftControlTest : public k5test::EngineFixture {
 protected:
  // By default interface input 1 → loopback output 1 (chain 0 of output unit 8).
  void start(double ppm, double jitter = 0.0005, int source = 0, int destination = 8, std::uint64_t domain = 0) {
    const auto [iface, loop] = configs(ppm, jitter, domain);
    makeWorld(3, iface, loop);
    hw->setInputSignal(hardwareId, 0, {k5::SimSignal::Kind::tone, 1000, 0.5f});
    hw->setInputSignal(nullId, 0, {k5::SimSignal::Kind::tone, 1000, 0.5f});
    helper = k5::AudioRouter::create(k5test::deviceState(), aggregate, null, hardware);
    helper->setRoute(source, destination, 1);
    run(0.25);
  }
  // The interface (mode 3) running `ppm` off and the loopback device, both reporting only
  // their nominal rate, their callbacks up to `jitter` seconds late.
  static std::pair<k5::SimDeviceConfig, k5::SimDeviceConfig> configs(double ppm, double jitter, std::uint64_t domain) {
    auto iface = k5::SimAudioHardware::interfaceConfig(3);
    auto loop = k5::SimAudioHardware::loopbackConfig();
    iface.clockDomain = loop.clockDomain = domain;
    iface.clockPpm = ppm;
    iface.reportsTrueActualRate = loop.reportsTrueActualRate = false;
    iface.jitterSeconds = loop.jitterSeconds = jitter;
    return {iface, loop};
  }
  void TearDown() override {
    helper.reset();
    EngineFixture::TearDown();
  }
  k5::PlaybackUnit& out() { return *helper->outputUnits()[8]; }
  // True lead error of chain 0 (frames): where the interface's clock stands minus where
  // the chain's reading stands, at this instant, minus the safety offset.
  double leadError() {
    const double now = hw->virtualNow();
    auto reading = out().readerPosition(0, hw->truePosition(nullId, now));
    return reading ? hw->truePosition(hardwareId, now) - *reading - out().safety(0) : 1e9;
  }
  // Runs `seconds` and gives the largest |lead error| seen at the 100 ms ticks.
  double worstLeadError(double seconds) {
    double worst = 0;
    for (int k = 0; k < static_cast<int>(seconds * 10); ++k) {
      run(0.1);
      worst = std::max(worst, std::abs(leadError()));
    }
    return worst;
  }
  // Runs `seconds` and gives the largest change of chain 0's rate from one tick to the
  // next, in ppm.
  double largestRateStep(double seconds) {
    double worst = 0, prev = out().rate(0);
    for (int k = 0; k < static_cast<int>(seconds * 10); ++k) {
      run(0.1);
      worst = std::max(worst, std::abs(out().rate(0) - prev) * 1e6);
      prev = out().rate(0);
    }
    return worst;
  }
  // Runs of at least `minimum` exact zeros in a recording.
  static int silentRuns(const std::vector<float>& x, std::size_t minimum) {
    int runs = 0;
    std::size_t zeros = 0;
    for (float v : x) {
      zeros = v == 0.0f ? zeros + 1 : 0;
      if (zeros == minimum) ++runs;
    }
    return runs;
  }

  std::shared_ptr<k5::AudioRouter> helper;
};

TEST_F(DriftControlTest, LocksWithinHalfAMinuteAndHoldsTheLead) {
  for (double ppm : {-1000.0, 300.0}) {
    SCOPED_TRACE(ppm);
    start(ppm);
    ASSERT_EQ(out().law(), k5::DriftLaw::locked);
    run(30);
    EXPECT_LT(worstLeadError(60), 16.0);
    EXPECT_NEAR((out().rate(0) - 1) * 1e6, ppm, 5.0) << "the rate is the clocks' ratio";
    // Locked, the rate moves by hundredths of a ppm per tick; the noise of the two clock
    // estimates passed straight through the proportional term made steps of 0.2 ppm.
    EXPECT_LT(largestRateStep(20), 0.1);
    EXPECT_EQ(out().underruns() + out().overruns() + out().resyncs(), 0u);
    helper.reset();
    TearDown();
    SetUp();
  }
}

TEST_F(DriftControlTest, ConstantLeadAtTheTargetLeavesTheRate) {
  start(0.0, 0.0);
  run(30);
  const double rate = out().rate(0);
  EXPECT_NEAR(rate, 1.0, 2e-7);
  run(10);
  EXPECT_NEAR(out().rate(0), rate, 1e-12) << "unchanged but for rounding";
}

TEST_F(DriftControlTest, ARouteOnOneClockRunsAtExactlyOne) {
  // Writer and reader on one clock: within one device, or on two devices that one driver
  // runs (they say so by a shared clock domain). Their units start at different cycles;
  // two time estimates of that clock under callback jitter would disagree by ppm for many
  // seconds, and the chain must not follow that.
  const struct {
    const char* what;
    int source, destination;
    std::uint64_t domain;
  } cases[] = {
      {"loopback input 1 -> loopback output 2", 8, 9, 0},
      {"loopback input 1 -> interface output 1, one clock domain", 8, 0, 7},
  };
  for (const auto& c : cases) {
    if (&c != cases) {  // a fresh world per case
      TearDown();
      SetUp();
    }
    start(0.0, 0.0005, c.source, c.destination, c.domain);
    auto& o = *helper->outputUnits()[static_cast<std::size_t>(c.destination)];
    double worstRate = 0, worstLead = 0;
    for (int k = 0; k < 100; ++k) {
      run(0.1);
      worstRate = std::max(worstRate, std::abs(o.rate(c.source) - 1.0));
      if (auto lead = o.measuredLead(c.source)) worstLead = std::max(worstLead, std::abs(*lead - o.safety(c.source)));
    }
    EXPECT_LT(worstRate, 1e-9) << c.what << ": the rate is 1 from the first tick";
    EXPECT_LT(worstLead, 0.01) << c.what << ": frames";
    EXPECT_EQ(o.resyncs() + o.underruns() + o.overruns(), 0u) << c.what;
    EXPECT_TRUE(o.isCopying(c.source)) << c.what << ": copied from the ring, not resampled";
  }
}

TEST_F(DriftControlTest, ARouteOnOneClockPlaysAShrinkDownAndIsCopiedAgain) {
  // Within the loopback device: the route is copied from the ring; a shorter period leaves
  // a longer lead than the new margin, which the variable-speed stage plays down before
  // the copy takes over again. Neither hand-over may repeat, skip or break the audio.
  start(0.0, 0.0005, 8, 9);
  auto& o = *helper->outputUnits()[9];
  hw->setInputSignal(nullId, 0, {k5::SimSignal::Kind::timeCode});
  hw->setBufferFrames(nullId, 1024);
  run(10);
  ASSERT_TRUE(o.isCopying(8));
  hw->recordOutput(nullId, 1, 48000 * 2);
  run(2);
  const auto atLongPeriod = k5::analyseTimeCode(hw->recorded(nullId, 1), hw->recordedTimes(nullId, 1));
  ASSERT_GT(atLongPeriod.decoded, 90000u);
  const double longMargin = o.safety(8);
  hw->recordOutput(nullId, 1, 48000 * 40);
  hw->setBufferFrames(nullId, 256);
  run(2);
  EXPECT_FALSE(o.isCopying(8)) << "a longer lead than the margin is played down by the stage";
  EXPECT_EQ(o.rate(8), 1.0 + k5::PlaybackUnit::kSlewSpeed);
  run(38);
  EXPECT_TRUE(o.isCopying(8)) << "copied again once on target";
  EXPECT_EQ(o.rate(8), 1.0);
  const auto x = hw->recorded(nullId, 1);
  const auto t = hw->recordedTimes(nullId, 1);
  const auto played = k5::analyseTimeCode(x, t);
  const auto end = k5::analyseTimeCode(x, t, x.size() - 48000);
  EXPECT_EQ(played.repeatedFrames, 0u) << "nothing plays twice";
  EXPECT_EQ(played.skips, 0u) << "nothing is skipped";
  EXPECT_EQ(played.gaps, 0u) << "no break";
  EXPECT_LT(end.latencyMax - end.latencyMin, 0.01) << "a copy plays whole frames";
  const double shrink = longMargin - o.safety(8);
  ASSERT_GT(shrink, 1000.0);
  EXPECT_NEAR(end.latencyMedian, atLongPeriod.latencyMedian - shrink, k5::PlaybackUnit::kSlewEnd + 1.0)
      << "on target (within the slew's end)";
  EXPECT_NEAR(end.latencyMedian - atLongPeriod.latencyMedian, *o.measuredLead(8) - longMargin, 1.0)
      << "the engine's lead is what plays";
  EXPECT_EQ(o.resyncs() + o.underruns() + o.overruns(), 0u);
}

TEST_F(DriftControlTest, ClampsAtTheBandWithoutWindingUp) {
  // The interface runs 3000 ppm fast while the devices claim equal rates: more than the
  // ±0.2 % band can follow, so the rate sits at the band's top.
  start(3000.0, 0.0);
  run(20);
  EXPECT_EQ(out().rate(0), out().highestRate(0));
  const double integral = out().integral(0);
  run(5);
  EXPECT_EQ(out().rate(0), out().highestRate(0));
  EXPECT_EQ(out().integral(0), integral) << "no integration while clamped";
}

TEST_F(DriftControlTest, AStalledWriterLeavesOneGapAndKeepsTheLead) {
  start(200.0);
  run(60);
  ASSERT_LT(std::abs(leadError()), 16.0);
  hw->recordOutput(nullId, 0, 48000 * 4);
  run(1);
  hw->stall(hardwareId, 10);  // the interface loses ten periods; its clock runs on
  run(3);
  EXPECT_LT(std::abs(leadError()), 16.0) << "the lead is what it was";
  EXPECT_EQ(out().resyncs(), 0u);
  EXPECT_EQ(silentRuns(hw->recorded(nullId, 0), 200), 1) << "one gap of silence, at the stall";
}

TEST_F(DriftControlTest, AWriterThatLosesMoreThanTheLeadRecovers) {
  // As a backend handing out frames delivered rather than its clock's position would:
  // the writer falls 2560 frames behind a chain that leads it by 800. Steering within the
  // band could never make that up; the chain starts over and locks again.
  start(200.0);
  run(60);
  hw->stall(hardwareId, 10, true);
  run(1);
  EXPECT_GE(out().resyncs(), 1u);
  run(19);
  EXPECT_LT(std::abs(leadError()), 16.0) << "back on target within 20 s";
  EXPECT_NE(out().rate(0), out().highestRate(0));
  EXPECT_NE(out().rate(0), out().lowestRate(0));
  hw->recordOutput(nullId, 0, 4800);
  run(0.2);
  auto x = hw->recorded(nullId, 0);
  float peak = 0;
  for (float v : x) peak = std::max(peak, std::abs(v));
  EXPECT_GT(peak, 0.45f) << "the tone plays again";
}

// What a route played, decoded from the time code its source carries: the true latency of
// every played frame and every stretch played twice, skipped or broken by silence.
TEST_F(DriftControlTest, AWriterThatLosesAFewPeriodsPlaysOnTimeAgain) {
  // The interface's count loses 1 to 9 periods against its clock (a server re-basing its
  // count after an xrun, a backend counting frames delivered): the audio of those periods
  // is gone, but the route must be back at its latency, its lead as the engine measures it
  // what the device plays, and nothing played twice.
  for (std::uint32_t lost : {1u, 2u, 4u, 9u}) {
    SCOPED_TRACE(lost);
    if (lost != 1) {
      helper.reset();
      TearDown();
      SetUp();
    }
    start(200.0);
    hw->setInputSignal(hardwareId, 0, {k5::SimSignal::Kind::timeCode});
    run(60);
    hw->recordOutput(nullId, 0, 48000);
    run(1);
    const auto before = k5::analyseTimeCode(hw->recorded(nullId, 0), hw->recordedTimes(nullId, 0));
    hw->recordOutput(nullId, 0, 48000 * 60);
    hw->stall(hardwareId, lost, true);
    run(60);
    const auto x = hw->recorded(nullId, 0);
    const auto t = hw->recordedTimes(nullId, 0);
    const auto played = k5::analyseTimeCode(x, t);
    const auto end = k5::analyseTimeCode(x, t, x.size() - 48000);
    EXPECT_EQ(played.repeatedFrames, 0u);
    // Within the few frames by which the writer's estimate is still settling from the
    // change of phase (as after a period change).
    EXPECT_NEAR(end.latencyMedian, before.latencyMedian, 3.0) << "back at its latency";
    EXPECT_NEAR(end.latencyMedian - before.latencyMedian, *out().measuredLead(0) - out().safety(0), 3.0)
        << "the engine's lead is what plays";
  }
}

TEST_F(DriftControlTest, PeriodChangesNeverReplayAndAShrinkPlaysOn) {
  start(200.0);
  hw->setInputSignal(hardwareId, 0, {k5::SimSignal::Kind::timeCode});
  run(60);
  // The loopback device plays the route: its period sets the chain's block and margin.
  const struct {
    std::uint32_t frames;
    double seconds;  // played at this period; a shrink is played down at 0.15 %
  } stages[] = {{1024, 20}, {4096, 20}, {256, 70}, {8192, 20}, {256, 250}};
  hw->recordOutput(nullId, 0, 48000 * 5);
  run(5);
  auto x = hw->recorded(nullId, 0);
  const auto before = k5::analyseTimeCode(x, hw->recordedTimes(nullId, 0));
  ASSERT_GT(before.decoded, x.size() * 9 / 10);
  const double baseMargin = out().safety(0);
  const std::uint64_t resyncsBefore = out().resyncs();
  for (const auto& stage : stages) {
    SCOPED_TRACE(stage.frames);
    const double margin = out().safety(0);
    hw->recordOutput(nullId, 0, static_cast<std::size_t>(48000 * (stage.seconds + 1)));
    run(0.5);
    hw->setBufferFrames(nullId, stage.frames);
    run(stage.seconds);
    x = hw->recorded(nullId, 0);
    const auto t = hw->recordedTimes(nullId, 0);
    const auto played = k5::analyseTimeCode(x, t);
    const auto end = k5::analyseTimeCode(x, t, x.size() - 48000);
    EXPECT_EQ(out().safety(0), 32.0 + 256.0 + stage.frames) << "the margin follows the period";
    EXPECT_EQ(played.repeatedFrames, 0u) << "nothing plays twice";
    EXPECT_EQ(played.skips, 0u) << "nothing is skipped";
    if (out().safety(0) > margin) {
      EXPECT_LE(played.gaps, 1u) << "one gap of silence where the margin grew";
      EXPECT_NEAR(played.gapFrames, out().safety(0) - margin, 2.0);
    } else {
      EXPECT_EQ(played.gaps, 0u) << "a smaller margin plays on without a break";
    }
    // Within the few frames by which the reader's clock estimate is still settling from
    // the period change (the engine's own lead error is within a frame by then).
    EXPECT_NEAR(end.latencyMedian, before.latencyMedian + out().safety(0) - baseMargin, 3.0)
        << "on target at the end of the stage";
    EXPECT_LT(end.latencyMax - end.latencyMin, 2.0);
  }
  EXPECT_EQ(out().resyncs(), resyncsBefore) << "no start-over";
}

TEST_F(DriftControlTest, RoutesPlayOnTimeAfterTheirDevicesReturn) {
  // A replug (the interface's count starts over while the loopback's runs on), a
  // firmware-mode restart into the same layout and a restarted audio server (both
  // devices new), on two clocks and with both devices in one clock domain; the route
  // must play at the latency it had, nothing twice.
  enum class Leaves { interface, both };
  const struct {
    const char* what;
    Leaves leaves;
    std::uint64_t domain;
    int source, destination;
  } cases[] = {
      {"interface replugged, two clocks, interface -> loopback", Leaves::interface, 0, 0, 8},
      {"interface replugged, one domain, interface -> loopback", Leaves::interface, 7, 0, 8},
      {"interface replugged, one domain, loopback -> interface", Leaves::interface, 7, 8, 0},
      {"audio server restarted, one domain, loopback -> interface", Leaves::both, 7, 8, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (&c != cases) {
      TearDown();
      SetUp();
    }
    start(c.domain == 0 ? 200.0 : 0.0, 0.0005, c.source, c.destination, c.domain);
    const bool toInterface = c.destination < 8;
    auto sourceId = [&] { return toInterface ? nullId : hardwareId; };
    auto destinationId = [&] { return toInterface ? hardwareId : nullId; };
    const std::uint32_t destinationChannel = static_cast<std::uint32_t>(c.destination % 8);
    auto playedFor = [&](double seconds) {
      hw->setInputSignal(sourceId(), 0, {k5::SimSignal::Kind::timeCode});
      hw->recordOutput(destinationId(), destinationChannel, static_cast<std::size_t>(48000 * seconds));
      run(seconds);
      return k5::analyseTimeCode(hw->recorded(destinationId(), destinationChannel),
                                 hw->recordedTimes(destinationId(), destinationChannel));
    };
    run(40);
    const auto before = playedFor(2);
    ASSERT_GT(before.decoded, 90000u);
    ASSERT_EQ(before.repeatedFrames + before.skips + before.gaps, 0u);

    const auto [iface, loop] = configs(c.domain == 0 ? 200.0 : 0.0, 0.0005, c.domain);
    hw->removeDevice(hardwareId);
    if (c.leaves == Leaves::both) hw->removeDevice(nullId);
    run(12.3);  // away long enough for the loopback's count to be far from a new one's
    const auto returned = hw->addDevice(iface);
    useDevices(returned, c.leaves == Leaves::both ? hw->addDevice(loop) : nullId);
    helper->reconfigure(aggregate, null, hardware);
    run(1);
    // Playing again within a second of the return, near its latency (the new clock's
    // estimate is still settling), and exactly on it once settled.
    const auto soon = playedFor(2);
    EXPECT_GT(soon.decoded, 90000u) << "the route plays";
    EXPECT_EQ(soon.repeatedFrames + soon.skips + soon.gaps, 0u);
    EXPECT_NEAR(soon.latencyMedian, before.latencyMedian, 16.0) << "not late";
    run(60);
    const auto after = playedFor(2);
    EXPECT_EQ(after.repeatedFrames + after.skips + after.gaps, 0u);
    EXPECT_NEAR(after.latencyMedian, before.latencyMedian, 1.0) << "at the latency it had";
    EXPECT_LT(after.latencyMax - after.latencyMin, 1.0);
  }
}

TEST_F(DriftControlTest, OutputsOfOneDeviceShareTheStageOfASource) {
  // Interface input 1 to loopback outputs 1 and 2: one stage for both, which plays on for
  // the second output when the first lets the source go, and which only the outputs that
  // route the source hear.
  start(200.0);
  helper->setRoute(0, 9, 1);
  run(30);
  auto& second = *helper->outputUnits()[9];
  EXPECT_EQ(out().rate(0), second.rate(0));
  EXPECT_EQ(out().measuredLead(0), second.measuredLead(0));
  hw->setInputSignal(hardwareId, 0, {k5::SimSignal::Kind::timeCode});
  run(1);
  hw->recordOutput(nullId, 1, 48000 * 4);
  run(1);
  helper->setRoute(0, 8, 0);
  run(3);
  const auto played = k5::analyseTimeCode(hw->recorded(nullId, 1), hw->recordedTimes(nullId, 1));
  EXPECT_GT(played.decoded, 180000u) << "the second output plays on";
  EXPECT_EQ(played.repeatedFrames + played.skips + played.gaps, 0u);
  hw->recordOutput(nullId, 0, 4800);
  run(0.2);
  float peak = 0;
  for (float v : hw->recorded(nullId, 0)) peak = std::max(peak, std::abs(v));
  EXPECT_EQ(peak, 0.0f) << "the first output no longer hears the source";
  EXPECT_EQ(out().resyncs() + out().underruns() + out().overruns(), 0u);
}

TEST_F(DriftControlTest, ChainsOfOneSourcePlayInStep) {
  // Left and right of one stereo source into two loopback outputs, the second route made
  // later, so that its chain starts over at another instant: both play the same latency.
  start(200.0);
  for (std::uint32_t ch : {0u, 1u}) hw->setInputSignal(hardwareId, ch, {k5::SimSignal::Kind::timeCode});
  run(10.013);
  helper->setRoute(1, 9, 1);
  run(60);
  for (std::uint32_t ch : {0u, 1u}) hw->recordOutput(nullId, ch, 4800);
  run(0.1);
  const auto left = k5::analyseTimeCode(hw->recorded(nullId, 0), hw->recordedTimes(nullId, 0));
  const auto right = k5::analyseTimeCode(hw->recorded(nullId, 1), hw->recordedTimes(nullId, 1));
  ASSERT_GT(left.decoded, 4000u);
  ASSERT_GT(right.decoded, 4000u);
  // What each chain plays and what its controller measures differ by one constant (the
  // decoder's and the engine's idea of when a frame plays); a fraction of a frame kept in
  // the bookkeeping but not in the read would make it differ per chain.
  auto& rightUnit = *helper->outputUnits()[9];
  const double leftOffset = left.latencyMedian - (*out().measuredLead(0) - out().safety(0));
  const double rightOffset = right.latencyMedian - (*rightUnit.measuredLead(1) - rightUnit.safety(1));
  EXPECT_NEAR(leftOffset, rightOffset, 0.15) << "frames";
  EXPECT_NEAR(left.latencyMedian, right.latencyMedian, 1.0) << "frames";
}

}  // namespace
