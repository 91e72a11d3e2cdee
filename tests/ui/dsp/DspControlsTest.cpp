// The DSP window as a user meets it: slider scales whose ticks stand at their values, every
// text whole in its box, no text caret waiting in a box when the window opens.
#include <QApplication>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QScrollArea>
#include <QScrollBar>

#include "DspFixture.h"
#include <QAccessible>
#include <QAccessibleValueInterface>
#include <QKeyEvent>

#include "ui/dsp/DspWidgets.h"
#include "ui/dsp/EQView.h"
#include "ui/dsp/MainView.h"
#include "ui/dsp/ReverbView.h"
#include "ui/dsp/DspWindow.h"

namespace {

using namespace k5;
using namespace k5::ui;
using k5test::ParamWrite;

// DspControls adds nothing to DspFixture: each test gets the emulated unit behind the recording
// channel, plus open() for the whole window, which tear-down deletes.
class DspControls : public k5test::DspFixture {};

// Each scale label is read as a number, and both its tick and the slider handle for that number
// are mapped into the TitledSlider's own coordinates, so the two can be compared within one pixel
// however the scale and slider sit inside the view.
TEST_F(DspControls, EveryScaleTickStandsWhereTheSliderReadsItsLabel) {
  auto* w = open();
  const auto sliders = w->findChildren<TitledSlider*>();
  // With fewer than 20 sliders found the test fails, so an empty search cannot pass by looping
  // over nothing.
  ASSERT_GE(sliders.size(), 20);
  for (TitledSlider* view : sliders) {
    auto* scale = view->findChild<MeterColumn*>();
    ASSERT_NE(scale, nullptr);
    for (int i = 0; i < scale->textArray.size(); ++i) {
      const double value = scale->textArray[i].toDouble();
      const double tick = scale->mapTo(view, QPointF(0, scale->labelY(i))).y();
      const double handle = view->slider->mapTo(view, QPointF(0, view->slider->handleY(value))).y();
      EXPECT_NEAR(tick, handle, 1.0) << view->title.toStdString() << ": tick \"" << scale->textArray[i].toStdString()
                                     << "\"";
    }
  }
}

// Columns widen for their longest title ("EQ OUT GAIN", "CurrentGain"), and the sections
// still stand side by side in the window without scrolling sideways. Checked with the
// widest value of every field in the boxes.
TEST_F(DspControls, EveryTextFitsItsBoxAndTheSectionsFitTheWindow) {
  DSPSetting widest{};
  // Each field takes the bound likely to need the most characters: a flag takes 1, a field with a
  // negative minimum takes that minimum (for the minus sign), and any other field takes its
  // maximum; a field running from -60 to 0 shows -60.
  for (const auto& f : dspFields()) setFieldValue(widest, f, f.isFlag ? 1.0f : (f.min < 0 ? f.min : f.max));
  setImage(widest);
  auto* w = open();
  // Running past the window's first read delay and flushing the meter clock lets the window read
  // the image set above and fill its boxes before anything is measured.
  queue.advance(DspWindow::kInitialReadDelay);
  MeterFrameClock::flush();
  QApplication::processEvents();

  auto* scroller = w->findChild<QScrollArea*>();
  ASSERT_NE(scroller, nullptr);
  // The content's minimum width must fit the viewport; if it were wider, the sections would need
  // the sideways scrollbar.
  EXPECT_LE(scroller->widget()->minimumSizeHint().width(), scroller->viewport()->width());
  EXPECT_FALSE(scroller->horizontalScrollBar()->isVisible());

  int labels = 0, boxes = 0;
  for (QLabel* l : w->findChildren<QLabel*>()) {
    if (!l->isVisibleTo(w) || l->text().isEmpty()) continue;
    ++labels;
    const QFontMetrics fm(l->font());
    // contentsRect already leaves out the frame; the label's margin is taken from all four sides
    // as well, which leaves the room the text may use.
    const QRect room = l->contentsRect().marginsRemoved(QMargins(l->margin(), l->margin(), l->margin(), l->margin()));
    const QStringList lines = l->text().split('\n');
    for (const QString& line : lines)
      EXPECT_LE(fm.horizontalAdvance(line), room.width()) << "\"" << line.toStdString() << "\" is cut";
    // One pixel of slack absorbs rounding between the line height and the box height.
    EXPECT_LE(lines.size() * fm.height(), room.height() + 1) << "\"" << l->text().toStdString() << "\" is cut";
  }
  for (QLineEdit* e : w->findChildren<QLineEdit*>()) {
    if (!e->isVisibleTo(w)) continue;
    ++boxes;
    // A line edit keeps two pixels each side of its text inside the frame.
    EXPECT_LE(e->fontMetrics().horizontalAdvance(e->text()), e->contentsRect().width() - 4)
        << "\"" << e->text().toStdString() << "\" is cut";
  }
  // Lower bounds on both counts keep the checks from passing when labels or boxes go unfound or
  // hidden.
  EXPECT_GE(labels, 100);
  EXPECT_GE(boxes, 40);
}

TEST_F(DspControls, TheWindowOpensWithoutACaretInAValueBox) {
  auto* w = open();
  w->activateWindow();
  // The window is made the active one so Qt gives out its initial focus; neither the application's
  // focus widget nor the window's may then be a line edit.
  QApplication::setActiveWindow(w);
  QApplication::processEvents();
  EXPECT_EQ(qobject_cast<QLineEdit*>(QApplication::focusWidget()), nullptr);
  EXPECT_EQ(qobject_cast<QLineEdit*>(w->focusWidget()), nullptr);
}

// The press goes straight to the widget through sendEvent, whatever has focus; no release follows.
void key(QWidget* w, int k) {
  QKeyEvent press(QEvent::KeyPress, k, Qt::NoModifier);
  QApplication::sendEvent(w, &press);
}

// The cases run in order and each starts where the one before left the control: pre-delay 10 goes
// to 11 on Up, then to 21 on PageUp, to 80 on End and to 0 on Home; decay 1 goes to 2, then to 3
// on End, and back to 2 on Down.
TEST_F(DspControls, KnobsAndSlidersFollowTheKeysAndSendAfterTheSettleTime) {
  ReverbView rb(state);
  rb.pre_delay->showValue(10);
  rb.decay->showValue(1);
  const struct {
    QWidget* control;
    int key;
    ParamWrite sent;
  } cases[] = {
      {rb.pre_delay->circleView, Qt::Key_Up, {{3, 0, 3, 0}, 11}},
      {rb.pre_delay->circleView, Qt::Key_PageUp, {{3, 0, 3, 0}, 21}},
      {rb.pre_delay->circleView, Qt::Key_End, {{3, 0, 3, 0}, 80}},
      {rb.pre_delay->circleView, Qt::Key_Home, {{3, 0, 3, 0}, 0}},
      {rb.decay->slider, Qt::Key_Up, {{3, 0, 8, 0}, 2}},
      {rb.decay->slider, Qt::Key_End, {{3, 0, 8, 0}, 3}},
      {rb.decay->slider, Qt::Key_Down, {{3, 0, 8, 0}, 2}},
  };
  for (const auto& c : cases) {
    // The control must take Tab focus, so the keyboard can reach it without the mouse.
    ASSERT_TRUE(c.control->focusPolicy() & Qt::TabFocus);
    channel->log.clear();
    key(c.control, c.key);
    // A quarter second is past the settle time, so each case's single write has gone out before
    // the check.
    queue.advance(0.25);
    EXPECT_EQ(writes(), std::vector<ParamWrite>{c.sent}) << c.control->accessibleName().toStdString() << " key " << c.key;
  }

  OutputStageView main(state);
  channel->log.clear();
  // No queue time passes here: the main output knob writes its top, +12 dB, as the key lands.
  key(main.circle, Qt::Key_End);
  EXPECT_EQ(main.circle->currentValue, MainLevelKnob::kMax);
  ASSERT_FALSE(writes().empty());
  EXPECT_EQ(writes().back().value, 12.0f) << "the main output's top, +12 dB, at once";
}

TEST_F(DspControls, AScreenReaderFindsNamedControlsWithValues) {
  ReverbView rb(state);
  rb.pre_delay->showValue(25);
  QAccessibleInterface* knob = QAccessible::queryAccessibleInterface(rb.pre_delay->circleView);
  ASSERT_NE(knob, nullptr);
  EXPECT_EQ(knob->role(), QAccessible::Dial);
  EXPECT_EQ(knob->text(QAccessible::Name), "Pre-Delay (msec)");
  ASSERT_NE(knob->valueInterface(), nullptr);
  EXPECT_EQ(knob->valueInterface()->currentValue().toDouble(), 25);
  EXPECT_EQ(knob->valueInterface()->maximumValue().toDouble(), 80);
  // A value set through the accessibility interface takes the same settled path as a turn of the
  // knob, so it arrives as one write after the quarter second.
  knob->valueInterface()->setCurrentValue(40);
  queue.advance(0.25);
  EXPECT_EQ(writes(), (std::vector<ParamWrite>{{{3, 0, 3, 0}, 40}}));

  QAccessibleInterface* slider = QAccessible::queryAccessibleInterface(rb.wet_level->slider);
  ASSERT_NE(slider, nullptr);
  EXPECT_EQ(slider->role(), QAccessible::Slider);
  EXPECT_EQ(slider->text(QAccessible::Name), "Wet-Level (dB)");

  EqView eq(state);
  const auto knobs = eq.findChildren<DspKnob*>();
  ASSERT_FALSE(knobs.isEmpty());
  QStringList names;
  for (auto* k : knobs) names << QAccessible::queryAccessibleInterface(k)->text(QAccessible::Name);
  EXPECT_TRUE(names.contains("Low-Cut (Hz), channel 1")) << names.join(" | ").toStdString();
  EXPECT_TRUE(names.contains("Low-Cut (Hz), channel 2"));
  // removeDuplicates returns how many entries it dropped, so 0 means every EQ knob's name is
  // distinct.
  EXPECT_EQ(names.removeDuplicates(), 0) << "each knob has its own name";
}

}  // namespace
