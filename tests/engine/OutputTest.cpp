#include <gtest/gtest.h>

#include <cmath>

#include "EngineFixture.h"
#include "engine/PlaybackUnit.h"

namespace {

using k5::PlaybackUnit;

// Capture units fed by hand (the sim is not run), and one playback unit whose cycles the
// test drives, so that leads and times are exact. Hand-fed cycles carry no host time, so
// these units run the block-stamp law; the locked law is tested on running devices below.
class ControllerTest : public k5test::EngineFixture {
 protected:
  void build(int mode) {
    makeWorld(mode);
    PlaybackUnit::setDefaultLaw(k5::DriftLaw::blockStamp);
    k5::CaptureUnitList list;
    for (std::uint32_t i = 0; i < hardware->channels(k5::Direction::input); ++i)
      list.push_back(std::make_shared<k5::CaptureUnit>(hardware, i));
    for (std::uint32_t i = 0; i < null->channels(k5::Direction::input); ++i)
      list.push_back(std::make_shared<k5::CaptureUnit>(null, i));
    engines = std::make_shared<const k5::CaptureUnitList>(list);
    out = PlaybackUnit::create(hardware, engines, 0, unitLayout());
  }
  void feed(std::size_t unit, double t) {
    std::vector<float> a(256, 0.0f), b(256, 0.0f);
    k5::FixedBufferList<2> l;
    l.add(a.data(), 256);
    l.add(b.data(), 256);
    (*engines)[unit]->renderCallback(k5::kRenderActionPostRender, t, 256, l.get());
  }
  void cycle(double t) { out->ioCycle(t, 256, nullptr, 0, nullptr, 0); }
  void TearDown() override {
    PlaybackUnit::setDefaultLaw(k5::DriftLaw::locked);
    out.reset();
    engines.reset();
    EngineFixture::TearDown();
  }

  std::shared_ptr<const k5::CaptureUnitList> engines;
  std::shared_ptr<PlaybackUnit> out;
};

// Per mode: how many chains, and how many of them (the first ones) play the interface's
// inputs; the rest play the loopback device's.
TEST_F(ControllerTest, ChainsPerModeAndTheirKind) {
  struct Case { int mode; int chains; int hardChains; };
  for (auto c : {Case{1, 18, 10}, Case{2, 22, 14}, Case{3, 16, 8}, Case{4, 16, 8}}) {
    SCOPED_TRACE(c.mode);
    build(c.mode);
    EXPECT_EQ(PlaybackUnit::chainCountForMode(c.mode), c.chains);
    ASSERT_EQ(out->chainCount(), c.chains);
    for (int i = 0; i < c.chains; ++i) EXPECT_EQ(out->isHardwareChain(i), i < c.hardChains) << "chain " << i;
  }
  EXPECT_EQ(PlaybackUnit::chainCountForMode(std::nullopt), 16);
}

TEST_F(ControllerTest, SafetyOffsetsAndRateLimitsFromTheDevices) {
  build(2);
  for (std::size_t u = 0; u < engines->size(); ++u) feed(u, 10000);
  cycle(5000);
  // interface: 32 + 256 in, 32 + 256 out; loopback: 0 + 512 in.
  EXPECT_EQ(out->safetyHardOffset(), 576.0);
  EXPECT_EQ(out->safetyNullOffset(), 512.0 + 288.0);
  EXPECT_EQ(out->lastSampleTime(0), 5000.0);
  EXPECT_EQ(out->sampleOffset(0), 5000.0);
  EXPECT_EQ(out->initialRate(0), 1.0f);
  EXPECT_EQ(out->lowestRate(0), 0.998f);
  EXPECT_EQ(out->highestRate(0), 1.002f);
}

TEST_F(ControllerTest, ConstantLeadAtTheSafetyChangesNothing) {
  build(2);
  for (std::size_t u = 0; u < engines->size(); ++u) feed(u, 10000);
  cycle(5000);
  for (int tick = 0; tick < 5; ++tick) out->controllerStep(0);
  EXPECT_EQ(out->rate(0), 1.0f);
  EXPECT_EQ(out->history(0), std::vector<double>(5, 576.0));
}

TEST_F(ControllerTest, TwiceTheSafetyRaisesTheRateUpToTheLimit) {
  build(2);
  for (std::size_t u = 0; u < engines->size(); ++u) feed(u, 10000);
  cycle(5000);
  feed(0, 10000 + 576);  // lead = 2 × safety → error 0.5 on every tick
  out->controllerStep(0);
  // first tick: 0.5 × 0.0001 plus the derivative 0.5 / 0.1 × 0.0001
  EXPECT_NEAR(out->rate(0), 1.0 + 0.00005 + 0.0005, 1e-7);
  float before = out->rate(0);
  out->controllerStep(0);
  EXPECT_NEAR(out->rate(0) - before, 0.00005, 1e-7);
  for (int tick = 0; tick < 100; ++tick) out->controllerStep(0);
  EXPECT_EQ(out->rate(0), 1.002f);
  EXPECT_EQ(out->history(0).size(), 10u) << "the history keeps ten leads";
}

TEST_F(ControllerTest, RatesClampToTheBand) {
  build(2);
  for (std::size_t u = 0; u < engines->size(); ++u) feed(u, 10000);
  cycle(5000);
  feed(1, 10000 - 576 + 57.6);  // lead = safety / 10 → error −9
  out->controllerStep(1);
  EXPECT_EQ(out->rate(1), 0.998f);
  out->setRate(2, 1.0019f);
  feed(2, 10000 + 576);
  out->controllerStep(2);
  EXPECT_EQ(out->rate(2), 1.002f);
}

TEST_F(ControllerTest, ZeroAverageLeadLeavesTheRate) {
  build(2);
  for (std::size_t u = 0; u < engines->size(); ++u) feed(u, 10000);
  cycle(5000);
  feed(3, 10000 - 576);  // lead 0: error would be −∞
  out->controllerStep(3);
  EXPECT_EQ(out->rate(3), 1.0f);
}

TEST_F(ControllerTest, SourceThatNeverCapturedKeepsTheChainIdle) {
  build(2);
  feed(0, 10000);  // only unit 0 runs
  cycle(5000);
  EXPECT_EQ(out->lastSampleTime(0), 5000.0);
  EXPECT_EQ(out->lastSampleTime(5), -1.0);
  out->controllerStep(5);
  EXPECT_TRUE(out->history(5).empty());
}

TEST_F(ControllerTest, TimerRunsEveryChainOfTheModeEvery100ms) {
  build(2);
  for (std::size_t u = 0; u < engines->size(); ++u) feed(u, 10000);
  cycle(5000);
  out->startPlayout();
  run(0.25);  // ticks at 0, 0.1, 0.2
  for (int i : {0, 15, 21}) EXPECT_EQ(out->history(i).size(), 3u) << i;
  // The timer holds the unit only weakly: once released the unit is gone, and the ticks
  // that come due find nothing to run (nor anything to keep alive).
  std::weak_ptr<PlaybackUnit> weak = out;
  out.reset();
  EXPECT_TRUE(weak.expired()) << "the timer keeps a released unit alive";
  run(0.3);
  EXPECT_TRUE(weak.expired());
}

// A new unit's mixer plays every level at unity; the gains set on it before play-out starts
// (the stored ones the router puts back at every build) stay once it runs.
TEST_F(ControllerTest, ANewMixerIsAtUnityAndPlayoutKeepsTheGainsSetBeforeIt) {
  build(2);
  auto* m = out->mixerUnit();
  EXPECT_EQ(m->volume(k5::MixerScope::global, k5::MatrixMixer::kMasterElement), 1.0f);
  EXPECT_EQ(m->volume(k5::MixerScope::input, 5), 1.0f);
  EXPECT_EQ(m->volume(k5::MixerScope::output, 1), 1.0f);
  EXPECT_EQ(m->volume(k5::MixerScope::global, (43u << 16) | 1u), 1.0f);
  m->setVolume(k5::MixerScope::global, k5::MatrixMixer::kMasterElement, 0.3f);
  m->setVolume(k5::MixerScope::input, 5, 0.2f);
  out->markStarted();
  EXPECT_TRUE(out->isStart());
  EXPECT_FALSE(out->isRunning());
  queue.advance(0.19);
  EXPECT_FALSE(out->isRunning());
  queue.advance(0.02);
  EXPECT_TRUE(out->isRunning());
  EXPECT_EQ(m->dimensions(), std::make_pair(44u, 2u));
  EXPECT_EQ(m->volume(k5::MixerScope::global, k5::MatrixMixer::kMasterElement), 0.3f);
  EXPECT_EQ(m->volume(k5::MixerScope::input, 5), 0.2f);
  EXPECT_EQ(m->volume(k5::MixerScope::global, (43u << 16) | 1u), 1.0f);
  EXPECT_FALSE(m->volume(k5::MixerScope::input, 44).has_value());
}

TEST_F(ControllerTest, OutputChannelMapDrivesOnlyItsChannel) {
  build(2);
  auto o3 = PlaybackUnit::create(hardware, engines, 3, unitLayout());
  std::vector<std::int32_t> want(14, -1);
  want[3] = 1;
  EXPECT_EQ(o3->outputChannelMap(), want);
}

TEST_F(ControllerTest, EnableArrayShorterThanTheChainsReadsFalse) {
  build(2);
  out->setEnabledSources({true, false});
  EXPECT_TRUE(out->anyEnabled());
  EXPECT_TRUE(out->setEnabled(20, true));
  EXPECT_EQ(out->enabledSources().size(), 21u) << "grows only as far as needed";
  EXPECT_FALSE(out->setEnabled(5000, true));
}

}  // namespace
