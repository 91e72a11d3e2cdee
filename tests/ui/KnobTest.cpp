// Knob and slider arithmetic and the input rules of the knob widgets.
#include <gtest/gtest.h>

#include "engine/RoutingModel.h"

#include <QApplication>
#include <QScrollArea>
#include <QScrollBar>
#include <QSpontaneKeyEvent>
#include <QWheelEvent>
#include <functional>

#include "core/state/DeviceState.h"
#include "support/TestSupport.h"
#include "ui/logic/KnobLogic.h"
#include "ui/dsp/DspWidgets.h"
#include "ui/widgets/Controls.h"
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
  EXPECT_NEAR(k5::routing::pairVolumeGain(100), std::pow(10.0, -0.04), 1e-12);
  EXPECT_NEAR(20 * std::log10(k5::routing::pairVolumeGain(50)), -20.8, 1e-9);
  EXPECT_NEAR(20 * std::log10(k5::routing::pairVolumeGain(1)), -40.4, 1e-9);
  EXPECT_NEAR(20 * std::log10(k5::routing::pairVolumeGain(0)), -96, 1e-9);
}

class KnobWidgetTest : public k5test::CoreFixture {};

TEST_F(KnobWidgetTest, DragStepsEveryThirdEventAndReportsOnRelease) {
  LevelKnob knob(100);
  std::vector<int> calls;
  knob.callBack = [&](int v) { calls.push_back(v); };
  knob.setValue(40);
  bool polling = true;  // what the owner does with the knob's word: holds the poll
  knob.onTurning = [&](bool turning) { polling = !turning; };
  knob.dragBy(0);  // no vertical movement: ignored
  EXPECT_TRUE(polling);
  knob.dragBy(-2);
  knob.dragBy(-2);
  EXPECT_EQ(knob.value(), 40);
  knob.dragBy(-2);  // upwards: raises
  EXPECT_EQ(knob.value(), 41);
  EXPECT_FALSE(polling) << "the poll pauses while the knob turns";
  EXPECT_TRUE(calls.empty());
  knob.release();
  EXPECT_EQ(calls, std::vector<int>{41});
  queue.advance(0.9);
  EXPECT_FALSE(polling);
  queue.advance(0.2);
  EXPECT_TRUE(polling);
}

TEST_F(KnobWidgetTest, AClickWithoutDragReportsTheUnchangedValue) {
  LevelKnob knob(54);
  int got = -1;
  knob.callBack = [&](int v) { got = v; };
  knob.setValue(12);
  knob.release();
  EXPECT_EQ(got, 12);
}

TEST_F(KnobWidgetTest, AWheelBurstGivesOneCallbackAfterTheLastEvent) {
  LevelKnob knob(100);
  std::vector<int> calls;
  knob.callBack = [&](int v) { calls.push_back(v); };
  bool polling = true;
  knob.onTurning = [&](bool turning) { polling = !turning; };
  for (int i = 0; i < 5; ++i) {
    knob.wheelBy(1);
    queue.advance(0.05);
  }
  EXPECT_TRUE(calls.empty());
  EXPECT_FALSE(polling);
  queue.advance(0.14);
  EXPECT_TRUE(calls.empty());
  queue.advance(0.02);
  EXPECT_EQ(calls, std::vector<int>{5});
  EXPECT_TRUE(polling);
}

TEST_F(KnobWidgetTest, SmallKnobReportsEveryStepEvenAtItsLimit) {
  StripKnob knob;
  std::vector<int> calls;
  knob.callBack = [&](int v) { calls.push_back(v); };
  knob.setValue(100);
  knob.wheelBy(1);
  knob.dragBy(-1);
  knob.dragBy(-1);
  knob.dragBy(-1);
  EXPECT_EQ(calls, (std::vector<int>{100, 100}));
  knob.wheelBy(-1);
  EXPECT_EQ(calls.back(), 99);
  EXPECT_FALSE(k5test::deviceState().poll.isHeld()) << "the small knob leaves the poll alone";
}

// A wheel event as the window system delivers it: spontaneous, so that a control that
// does not take it passes it on to its parents (the scroll area).
void wheelOver(QWidget* w, int angle) {
  const QPointF at(w->width() / 2.0, w->height() / 2.0);
  QWheelEvent e(at, w->mapToGlobal(at), QPoint(), QPoint(0, angle), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase,
                false);
  QSpontaneKeyEvent::setSpontaneous(&e);
  qApp->notify(w, &e);  // sendEvent would make it a synthetic event again
}

// In a view that scrolls up and down the wheel scrolls the view, also over a knob, slider
// or DSP knob, until that control has the focus; where the view has nothing to scroll the
// control takes the wheel as before.
TEST_F(KnobWidgetTest, AWheelOverAControlInAScrolledViewScrollsTheViewUntilTheControlHasFocus) {
  struct Control {
    const char* name;
    std::function<QWidget*(QWidget*)> make;
    std::function<double(QWidget*)> value;
  };
  const Control controls[] = {
      {"gain knob",
       [](QWidget* p) {
         auto* k = new LevelKnob(54, QColor(), QColor(), p);
         k->setValue(30);
         return k;
       },
       [](QWidget* w) { return double(static_cast<LevelKnob*>(w)->value()); }},
      {"strip volume knob",
       [](QWidget* p) {
         auto* k = new StripKnob(p);
         k->setValue(100);
         return k;
       },
       [](QWidget* w) { return double(static_cast<StripKnob*>(w)->value()); }},
      {"DSP slider",
       [](QWidget* p) {
         auto* sl = new StepSlider(Qt::Vertical, p);
         sl->setRange(0, 100);
         sl->setValue(50);
         return sl;
       },
       [](QWidget* w) { return double(static_cast<StepSlider*>(w)->value()); }},
      {"DSP knob",
       [](QWidget* p) {
         auto* k = new DspKnob(k5test::deviceState(), 5, 22000, 1, Qt::green, p);
         k->setValue(1000);
         return k;
       },
       [](QWidget* w) { return static_cast<DspKnob*>(w)->currentValue; }},
      {"DSP main knob",
       [](QWidget* p) {
         auto* k = new MainLevelKnob(k5test::deviceState(), p);
         k->setValue(40);
         return k;
       },
       [](QWidget* w) { return double(static_cast<MainLevelKnob*>(w)->currentValue); }},
  };
  for (const auto& c : controls) {
    SCOPED_TRACE(c.name);
    QScrollArea area;
    area.resize(300, 200);
    auto* content = new QWidget;
    content->setFixedSize(260, 1000);
    QWidget* control = c.make(content);
    control->setGeometry(20, 40, 80, 80);
    auto* other = new QWidget(content);  // takes the focus away again
    other->setFocusPolicy(Qt::StrongFocus);
    area.setWidget(content);
    area.show();
    QApplication::setActiveWindow(&area);
    QApplication::processEvents();
    other->setFocus();  // the window gave its first control the focus
    ASSERT_FALSE(control->hasFocus());
    QScrollBar* bar = area.verticalScrollBar();
    ASSERT_GT(bar->maximum(), 0);

    const double before = c.value(control);
    wheelOver(control, -120);
    EXPECT_GT(bar->value(), 0) << "the view scrolled";
    EXPECT_EQ(c.value(control), before) << "the control did not turn";

    bar->setValue(0);
    control->setFocus(Qt::MouseFocusReason);
    ASSERT_TRUE(control->hasFocus());
    wheelOver(control, -120);
    EXPECT_EQ(bar->value(), 0) << "a focused control takes the wheel";
    EXPECT_LT(c.value(control), before);

    other->setFocus();
    content->setFixedSize(260, 150);  // nothing left to scroll
    QApplication::processEvents();
    ASSERT_EQ(bar->maximum(), 0);
    const double now = c.value(control);
    wheelOver(control, 120);
    EXPECT_GT(c.value(control), now) << "with nothing to scroll the wheel turns the control";
    queue.advance(1.0);  // wheel reports that wait for a pause
  }
}

}  // namespace
