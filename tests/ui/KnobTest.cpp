// Knob and slider arithmetic and the input rules of the knob widgets.
#include <gtest/gtest.h>

#include "core/state/ZELShareHelper.h"
#include "support/TestSupport.h"
#include "ui/logic/KnobLogic.h"
#include "ui/widgets/Knobs.h"

using namespace k5;
using namespace k5::ui;

namespace {

TEST(KnobLogic, StepsCountExactly) {
  // Summing 1/54 in binary floating point gives 16 after 17 steps; the knob gives 17.
  KnobValue k(54);
  for (int i = 0; i < 17; ++i) k.step(1);
  EXPECT_EQ(k.value(), 17);
  for (int i = 0; i < 100; ++i) k.step(1);
  EXPECT_EQ(k.value(), 54);
  EXPECT_DOUBLE_EQ(k.fraction(), 1.0);
  k.step(-1);
  EXPECT_EQ(k.value(), 53);
  k.set(-5);
  EXPECT_EQ(k.value(), 0);
  k.step(0);  // a zero direction steps down
  EXPECT_EQ(k.value(), 0);
}

TEST(KnobLogic, LabelsAndAngles) {
  const struct {
    int value, max, label;
  } labels[] = {{0, 54, 0}, {1, 54, 10}, {48, 54, 57}, {54, 54, 63}, {0, 100, 0}, {73, 100, 73}};
  for (const auto& c : labels) EXPECT_EQ(knobLabelValue(c.value, c.max), c.label) << c.value << "/" << c.max;
  EXPECT_DOUBLE_EQ(knobPointerDegrees(0), 240);
  EXPECT_DOUBLE_EQ(knobPointerDegrees(1), -60);
}

TEST(KnobLogic, SliderWheelAcceleration) {
  const struct {
    double delta;
    int step;
  } cases[] = {{30, 3}, {8, 4}, {0.5, 0}, {0.1, 1}, {11, 2}, {-30, -3}, {-8, -4}, {-0.1, -1}, {-0.5, 0}, {0, 0}};
  for (const auto& c : cases) EXPECT_EQ(sliderWheelStep(c.delta), c.step) << c.delta;
}

TEST(KnobLogic, CrosspointWheelAndStripGain) {
  EXPECT_EQ(crosspointWheelStep(12), 2);
  EXPECT_EQ(crosspointWheelStep(10), 1);
  EXPECT_EQ(crosspointWheelStep(0), -1);
  EXPECT_EQ(crosspointWheelStep(-10), -1);
  EXPECT_EQ(crosspointWheelStep(-11), -2);
  EXPECT_NEAR(stripGain(100), std::pow(10.0, -0.04), 1e-12);
  EXPECT_NEAR(20 * std::log10(stripGain(50)), -20.8, 1e-9);
  EXPECT_NEAR(20 * std::log10(stripGain(1)), -40.4, 1e-9);
  EXPECT_NEAR(20 * std::log10(stripGain(0)), -96, 1e-9);
}

class KnobWidgetTest : public k5test::CoreFixture {};

TEST_F(KnobWidgetTest, DragStepsEveryThirdEventAndReportsOnRelease) {
  JyCircularView knob(100);
  std::vector<int> calls;
  knob.callBack = [&](int v) { calls.push_back(v); };
  knob.setValue(40);
  ZELShareHelper::shared().canReadStatue = true;
  knob.dragBy(0);  // no vertical movement: ignored
  EXPECT_TRUE(ZELShareHelper::shared().canReadStatue);
  knob.dragBy(-2);
  knob.dragBy(-2);
  EXPECT_EQ(knob.value(), 40);
  knob.dragBy(-2);  // upwards: raises
  EXPECT_EQ(knob.value(), 41);
  EXPECT_FALSE(ZELShareHelper::shared().canReadStatue) << "the poll pauses while the knob turns";
  EXPECT_TRUE(calls.empty());
  knob.release();
  EXPECT_EQ(calls, std::vector<int>{41});
  queue.advance(0.9);
  EXPECT_FALSE(ZELShareHelper::shared().canReadStatue);
  queue.advance(0.2);
  EXPECT_TRUE(ZELShareHelper::shared().canReadStatue);
}

TEST_F(KnobWidgetTest, AClickWithoutDragReportsTheUnchangedValue) {
  JyCircularView knob(54);
  int got = -1;
  knob.callBack = [&](int v) { got = v; };
  knob.setValue(12);
  knob.release();
  EXPECT_EQ(got, 12);
}

TEST_F(KnobWidgetTest, AWheelBurstGivesOneCallbackAfterTheLastEvent) {
  JyCircularView knob(100);
  std::vector<int> calls;
  knob.callBack = [&](int v) { calls.push_back(v); };
  for (int i = 0; i < 5; ++i) {
    knob.wheelBy(1);
    queue.advance(0.05);
  }
  EXPECT_TRUE(calls.empty());
  EXPECT_FALSE(ZELShareHelper::shared().canReadStatue);
  queue.advance(0.14);
  EXPECT_TRUE(calls.empty());
  queue.advance(0.02);
  EXPECT_EQ(calls, std::vector<int>{5});
  EXPECT_TRUE(ZELShareHelper::shared().canReadStatue);
}

TEST_F(KnobWidgetTest, SmallKnobReportsEveryStepEvenAtItsLimit) {
  JyVolumeVircleView knob;
  std::vector<int> calls;
  knob.callBack = [&](int v) { calls.push_back(v); };
  knob.setValue(100);
  knob.wheelBy(1);
  knob.dragBy(-1);
  knob.dragBy(-1);
  knob.dragBy(-1);
  EXPECT_EQ(calls, (std::vector<int>{100, 100}));
  ZELShareHelper::shared().canReadStatue = true;
  knob.wheelBy(-1);
  EXPECT_EQ(calls.back(), 99);
  EXPECT_TRUE(ZELShareHelper::shared().canReadStatue) << "the small knob leaves the poll alone";
}

}  // namespace
