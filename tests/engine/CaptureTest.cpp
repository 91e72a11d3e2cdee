#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "EngineFixture.h"
#include "engine/CaptureUnit.h"
#include "engine/Level.h"

namespace {

using k5::FixedBufferList;

TEST(ComputeLevel, FoldsTheRootSumOfSquares) {
  struct Case { std::vector<float> samples; double want; };
  const Case cases[] = {
      {{0, 0, 0, 0}, 0.0},
      {{1.0f}, 1.0},                          // √1 = 1, no folding
      {{1, 1, 1, 1}, 1.0},                    // √4 = 2 → exactly 2 is not > 2, halved to 1
      {{1, 1, 1, 1, 1, 1, 1, 1, 1}, 0.75},    // √9 = 3 → 0.75
      {std::vector<float>(256, 1.0f), 1.0},   // full scale: 16 → 4 → 2 → clamped 1
      {{0.3f}, 0.3},
  };
  for (const auto& c : cases) {
    std::vector<float> s = c.samples;
    FixedBufferList<1> l;
    l.add(s.data(), static_cast<std::uint32_t>(s.size()));
    EXPECT_NEAR(k5::computeLevel(l.get()), c.want, 1e-6) << s.size();
  }
  // Null data and buffers under 4 bytes are skipped; no list at all is silence.
  FixedBufferList<2> odd;
  odd.add(nullptr, 8);
  float x = 5.0f;
  odd.storage[1] = k5::AudioBuffer{1, 2, &x};
  odd.list.numberBuffers = 2;
  EXPECT_EQ(k5::computeLevel(odd.get()), 0.0);
  EXPECT_EQ(k5::computeLevel(nullptr), 0.0);
}

class CaptureTest : public k5test::EngineFixture {};

TEST_F(CaptureTest, RendersOnlyOnPostRenderExactly) {
  makeWorld(2);
  k5::CaptureUnit e(hardware, 0);
  std::vector<float> s(256, 0.5f), z(256, 0.0f);
  FixedBufferList<2> l;
  l.add(s.data(), 256);
  l.add(z.data(), 256);
  for (std::uint32_t flags : {4u, 8u | 4u, 8u | 1u, 0u}) {
    e.renderCallback(flags, 1000.0, 256, l.get());
    EXPECT_EQ(e.lastSampleTime(), -1.0) << flags;
    EXPECT_EQ(e.meterLevel(), 0.0);
  }
  e.renderCallback(8, 1000.75, 256, l.get());
  EXPECT_EQ(e.lastSampleTime(), 1000.75);
  EXPECT_GT(e.meterLevel(), 0.0);
  EXPECT_EQ(e.buffer().getTimeBounds()->second, 1256);
  // A refused block (more than the ring holds) keeps level and time.
  std::vector<float> huge(static_cast<std::size_t>(e.buffer().capacity() + 1));
  FixedBufferList<1> h;
  h.add(huge.data(), static_cast<std::uint32_t>(huge.size()));
  e.renderCallback(8, 5000.0, static_cast<std::uint32_t>(huge.size()), h.get());
  EXPECT_EQ(e.lastSampleTime(), 1000.75);
  // Sample times that are no frame number store nothing.
  for (double t : {std::nan(""), std::numeric_limits<double>::infinity(), -3.0}) {
    e.renderCallback(8, t, 256, l.get());
    EXPECT_EQ(e.lastSampleTime(), 1000.75);
  }
}

TEST_F(CaptureTest, RingSizeAndChannelPlacement) {
  makeWorld(2);
  // The ring holds the captured channel alone, for the same time at any device period.
  for (std::uint32_t period : {32u, 256u, 8192u}) {
    hw->setBufferFrames(hardwareId, period);
    k5::CaptureUnit e(hardware, 0);
    EXPECT_EQ(e.buffer().channelCount(), 1);
    EXPECT_EQ(e.buffer().capacity(), k5::CaptureUnit::kRingFrames) << period;
  }
  for (std::uint32_t k : {0u, 3u}) {
    k5::CaptureUnit e(hardware, k);
    std::vector<std::int32_t> want(14, -1);
    want[k % 2] = static_cast<std::int32_t>(k);
    EXPECT_EQ(e.channelMap(), want);
  }
  // Device channel 3 carries a tone and channel 2 noise; the unit of channel 3 holds the tone.
  hw->setBufferFrames(hardwareId, 256);
  hw->setInputSignal(hardwareId, 3, {k5::SimSignal::Kind::tone, 1000, 0.5f});
  hw->setInputSignal(hardwareId, 2, {k5::SimSignal::Kind::noise, 0, 0.9f});
  k5::CaptureUnit e(hardware, 3);
  run(0.1);
  ASSERT_GE(e.lastSampleTime(), 0.0);
  auto [start, end] = *e.buffer().getTimeBounds();
  double peak = 0;
  for (std::int64_t t = start; t < end; ++t)
    peak = std::max(peak, double(std::abs(e.buffer().channelData(0)[t % e.buffer().capacity()])));
  EXPECT_NEAR(peak, 0.5, 0.01) << "the tone, not the noise beside it";
}

TEST_F(CaptureTest, DeviceWithoutBufferFrameSizeCapturesSilence) {
  auto cfg = k5::SimAudioHardware::interfaceConfig(2);
  cfg.hasBufferFrameSize = false;
  makeWorld(2, cfg);
  hw->setInputSignal(hardwareId, 0, {k5::SimSignal::Kind::tone, 1000, 0.5f});
  k5::CaptureUnit e(hardware, 0);
  run(0.05);
  EXPECT_EQ(e.buffer().capacity(), 0);
  EXPECT_EQ(e.lastSampleTime(), -1.0) << "every block is refused";
}

}  // namespace
