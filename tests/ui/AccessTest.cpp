// The panel without a mouse: knobs and switches take the focus, follow the keys as Qt's
// sliders do, and a screen reader finds every focusable control with a name and the knobs
// with their values (Qt's accessibility interface on the offscreen platform).
#include <QAccessible>
#include <QAccessibleValueInterface>
#include <QKeyEvent>

#include "core/link/DeviceLink.h"
#include "ui/matrix/Quadrants.h"
#include "ui/matrix/Strips.h"
#include "ui/widgets/Controls.h"
#include "ui/widgets/Knobs.h"
#include "PanelFixture.h"

using namespace k5;
using namespace k5::ui;
using namespace k5test;

namespace {

// Drives widgets with synthetic key events sent straight to them, as the keyboard would with
// focus.
class Access : public PanelFixture {
 protected:
  static void key(QWidget* w, int k) {
    // Each key is a press followed by a release, like a real keystroke; only the space bar carries
    // text.
    QKeyEvent press(QEvent::KeyPress, k, Qt::NoModifier, k == Qt::Key_Space ? " " : "");
    QApplication::sendEvent(w, &press);
    QKeyEvent release(QEvent::KeyRelease, k, Qt::NoModifier, k == Qt::Key_Space ? " " : "");
    QApplication::sendEvent(w, &release);
  }
};

TEST_F(Access, KnobsFollowTheKeysAndSendWhatTheyShow) {
  ready(3);
  auto* gain = container()->inputView->micKnob;
  auto* hp = container()->outputView->hpKnob;
  auto* small = container()->loopbackDestinationView->strips[0]->volumeView;
  gain->setValue(20);
  hp->setValue(50);
  small->setValue(60);
  // Gain knob, 0 to 54: from 20, Up and Right step to 21, 22, Down and Left back to 20, PageUp +10
  // to 30, End 54, PageDown 44, Home 0, and Down stays 0 at the bottom. The headphone knob, 0 to
  // 100, goes from 50 by PageUp to 60 and stays at 100 after End and Up.
  const struct {
    KnobBase* knob;
    int key, expected;
  } cases[] = {
      {gain, Qt::Key_Up, 21},     {gain, Qt::Key_Right, 22}, {gain, Qt::Key_Down, 21},     {gain, Qt::Key_Left, 20},
      {gain, Qt::Key_PageUp, 30}, {gain, Qt::Key_End, 54},   {gain, Qt::Key_PageDown, 44}, {gain, Qt::Key_Home, 0},
      {gain, Qt::Key_Down, 0},    {hp, Qt::Key_PageUp, 60},  {hp, Qt::Key_End, 100},       {hp, Qt::Key_Up, 100},
      {hp, Qt::Key_Home, 0},      {small, Qt::Key_Down, 59}, {small, Qt::Key_PageDown, 49}, {small, Qt::Key_End, 100},
  };
  for (const auto& c : cases) {
    // ASSERT stops at the first knob that tab cannot reach, before keys are sent to it.
    ASSERT_TRUE(c.knob->focusPolicy() & Qt::TabFocus) << c.knob->accessibleName().toStdString();
    key(c.knob, c.key);
    EXPECT_EQ(c.knob->value(), c.expected) << c.knob->accessibleName().toStdString() << " key " << c.key;
  }
  run(0.1);
  EXPECT_EQ(device->state().inputVolume[0], 0) << "the gain knob sent its last value";
  // The unit stores output volume with kOutputVolumeOffset added, so subtracting it gives the
  // knob's 0 after Home.
  EXPECT_EQ(device->state().outputVolume[0] - DeviceLink::kOutputVolumeOffset, 0);
  // The small loopback knob's label follows the value End set.
  EXPECT_EQ(container()->loopbackDestinationView->strips[0]->volumeLabel->text(), "100");
}

TEST_F(Access, AScreenReaderReadsAndSetsKnobValues) {
  ready(3);
  auto* gain = container()->inputView->micKnob;
  gain->setValue(20);
  QAccessibleInterface* a = QAccessible::queryAccessibleInterface(gain);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->role(), QAccessible::Dial);
  EXPECT_EQ(a->text(QAccessible::Name), "Mic 1 gain");
  EXPECT_EQ(a->text(QAccessible::Value), "29 dB") << "as the gain label reads it";
  QAccessibleValueInterface* v = a->valueInterface();
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->currentValue().toDouble(), 20);
  EXPECT_EQ(v->minimumValue().toDouble(), 0);
  EXPECT_EQ(v->maximumValue().toDouble(), 54);
  // A value set through the accessibility interface goes to the knob and on to the unit, like one
  // set from the keys.
  v->setCurrentValue(33);
  EXPECT_EQ(gain->value(), 33);
  EXPECT_EQ(device->state().inputVolume[0], 33) << "a value set by the reader reaches the unit";
  // 500 lies beyond the maximum of 54 reported above.
  v->setCurrentValue(500);
  EXPECT_EQ(gain->value(), 54) << "clamped to the range";

  // The second loopback strip, whose name reads "Loopback 3-4 volume".
  auto* small = container()->loopbackDestinationView->strips[1]->volumeView;
  QAccessibleInterface* s = QAccessible::queryAccessibleInterface(small);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->text(QAccessible::Name), "Loopback 3-4 volume");
  s->valueInterface()->setCurrentValue(40);
  EXPECT_EQ(container()->loopbackDestinationView->strips[1]->volumeLabel->text(), "40");
}

TEST_F(Access, SwitchesFlipWithTheSpaceBar) {
  ready(3);
  auto* phantom = container()->inputView->mic48V;
  ASSERT_FALSE(phantom->isOn());
  ASSERT_TRUE(phantom->focusPolicy() & Qt::TabFocus);
  QAccessibleInterface* a = QAccessible::queryAccessibleInterface(phantom);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->text(QAccessible::Name), "Mic 1 48 V");
  // A single space keystroke turns the switch on, reaches the unit's phantom[0], and shows in the
  // accessible checked state.
  key(phantom, Qt::Key_Space);
  EXPECT_TRUE(phantom->isOn());
  EXPECT_EQ(device->state().phantom[0], 1);
  EXPECT_TRUE(a->state().checked);
}

TEST_F(Access, EveryFocusableControlHasAName) {
  ready(3);  // the mode with the most kinds of control: the DSP button too
  int controls = 0;
  for (QWidget* w : container()->findChildren<QWidget*>()) {
    // Controls that tab cannot reach, and those hidden in this mode, are left out.
    if (!(w->focusPolicy() & Qt::TabFocus) || w->isHidden()) continue;
    QAccessibleInterface* a = QAccessible::queryAccessibleInterface(w);
    ASSERT_NE(a, nullptr);
    EXPECT_FALSE(a->text(QAccessible::Name).isEmpty()) << w->metaObject()->className();
    ++controls;
  }
  // The lower bound keeps the test from passing when the search finds almost no controls.
  EXPECT_GT(controls, 20);
}

}  // namespace
