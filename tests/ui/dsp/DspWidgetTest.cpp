// The DSP controls on the emulated unit: settle timers, two-decimal sends, text editing,
// linking of the two channels, checkboxes, the main output knob, the save lock, meters.
#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QWheelEvent>
#include <cmath>

#include "DspFixture.h"
#include "core/state/NotificationNames.h"
#include "ui/dsp/DRCView.h"
#include "ui/dsp/EQView.h"
#include "ui/dsp/MainView.h"
#include "ui/dsp/ReverbView.h"

namespace {

using namespace k5;
using namespace k5::ui;
using k5test::Addr;
using k5test::ParamWrite;

// DspWidgets builds its controls straight from the views, without the window, on top of the
// fixture's emulated unit.
class DspWidgets : public k5test::DspFixture {
 protected:
  void SetUp() override {
    DspFixture::SetUp();
    // Knob and slider wheel notifications are recorded into posted, so the linking tests can count
    // how many a change produced.
    recordNotifications({notes::knobWheel, notes::sliderWheel});
    k5test::deviceState().link = false;  // the linking tests turn it on
  }
};

// q3 of the top strip writes to {1,1,2,2}, which lands in the image as eq1s.c1Q2.
TEST_F(DspWidgets, KnobDragSendsOnceAfterThePauseWithTwoDecimals) {
  EqView eq(state);
  TitledKnob* q = eq.topView->q3;
  q->showValue(1.0);
  k5test::StdoutCapture out;
  for (int i = 0; i < 5; ++i) {
    q->circleView->dragBy(2.0);  // upwards
    // The five moves span half a second and nothing is written; the single write comes 0.2 s after
    // the last move, so the settle time runs from the latest move and the poll stays held until
    // then.
    queue.advance(0.1);          // shorter than the settle time: nothing goes out
  }
  EXPECT_TRUE(k5test::deviceState().poll.isHeld()) << "the poll pauses while the knob moves";
  EXPECT_TRUE(writes().empty());
  queue.advance(0.2);
  const auto w = writes();
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].address, (Addr{1, 1, 2, 2}));
  const double moved = q->circleView->currentValue;
  // Each drag event moves a 0.01-step knob by at least 0.04 (the band in
  // DragIncrementsStayInTheirBands), so five moves from 1.0 give more than 1.2.
  EXPECT_GT(moved, 1.0 + 5 * 0.04 - 1e-9);
  EXPECT_EQ(w[0].value, dspw::roundedTwoDecimals(moved)) << "sent rounded to two decimals";
  EXPECT_EQ(q->valueNum, w[0].value);
  EXPECT_EQ(q->titleValue(), dspw::twoDecimals(moved)) << "a 0.01-step knob shows two decimals";
  EXPECT_FALSE(k5test::deviceState().poll.isHeld());
  // The send also prints the same parameter line to stdout, which the capture takes.
  EXPECT_EQ(out.take(), dsp::paramLine({1, 1, 2, 2}, w[0].value) + "\n");
  EXPECT_FLOAT_EQ(image().eq1s.c1Q2, w[0].value) << "the write landed in the device image";
}

// The ratio knob runs 1 to 10 in whole steps and moves on every second drag event: 4, 4, 5, 5, 6.
// Only the last value, 6, is written, to {2,1,3,0}.
TEST_F(DspWidgets, KnobsWithFewStepsMoveOnEverySecondDragEvent) {
  CompressorView drc(state);
  auto* ratio = drc.topView->ratio;
  ratio->showValue(4);
  std::vector<double> seen;
  for (int i = 0; i < 4; ++i) {
    ratio->circleView->dragBy(1);
    seen.push_back(ratio->circleView->currentValue);
  }
  EXPECT_EQ(seen, (std::vector<double>{4, 5, 5, 6}));
  EXPECT_EQ(ratio->titleValue(), "6.0") << "whole-step knobs show the shortest text at once";
  queue.advance(0.2);
  ASSERT_EQ(writes().size(), 1u);
  EXPECT_EQ(writes()[0], (ParamWrite{{2, 1, 3, 0}, 6.0f}));
}

// freq4 writes to {1,1,1,3}; a shown value reads "1000.00", while a typed one reads "22000.0".
TEST_F(DspWidgets, KnobTextEditing) {
  EqView eq(state);
  auto* f = eq.topView->freq4;
  f->showValue(1000);
  ASSERT_EQ(f->titleValue(), "1000.00");

  f->titleView->titleTextFeild->setText("abc");
  // Text that does not parse is put back, an unchanged value writes nothing, and a value past
  // either end is limited to 22000 or 5 and written at once.
  f->editEnded("abc");
  EXPECT_EQ(f->titleView->titleTextFeild->text(), "1000.00") << "text that is no number is put back";
  f->editEnded("1000");
  EXPECT_TRUE(writes().empty()) << "the same value sends nothing";

  f->editEnded("30000");
  ASSERT_EQ(writes().size(), 1u);
  EXPECT_EQ(writes()[0], (ParamWrite{{1, 1, 1, 3}, 22000.0f})) << "limited to the knob's end";
  EXPECT_EQ(f->circleView->currentValue, 22000);
  EXPECT_EQ(f->titleValue(), "22000.0");
  f->editEnded("-4");
  EXPECT_EQ(writes().back(), (ParamWrite{{1, 1, 1, 3}, 5.0f})) << "and to its start";
}

// The frequency knobs of the EQ and the reverb turn on a logarithmic scale, from drag
// and wheel events as the window gets them; Shift gives fine steps. Other knobs keep
// their linear steps.
TEST_F(DspWidgets, FrequencyKnobsTurnOnALogarithmicScaleWithFineStepsOnShift) {
  EqView eq(state);
  CompressorView drc(state);
  ReverbView rb(state);
  const auto* t = eq.topView;
  // The listed EQ and reverb frequency knobs turn logarithmically; Q, compressor and pre-delay
  // knobs stay linear.
  for (TitledKnob* k : {t->low_cut, t->hight_cut, t->freq2, t->freq3, t->freq4, t->freq5, t->freq6,
                               eq.botView->freq2, rb.low_shelf, rb.low_cut, rb.High_shelf, rb.High_cut})
    EXPECT_TRUE(k->circleView->logarithmic) << k->title.toStdString();
  for (TitledKnob* k : {t->q2, drc.topView->decay, drc.topView->attack, drc.topView->ratio, rb.pre_delay})
    EXPECT_FALSE(k->circleView->logarithmic) << k->title.toStdString();

  DspKnob* knob = t->freq3->circleView;
  // At 56 by 56, x = 28 runs down the knob's middle column for every event below.
  knob->resize(56, 56);
  auto move = [&](double fromY, double toY, Qt::KeyboardModifiers mods) {
    const QPointF from(28, fromY), to(28, toY);
    QMouseEvent press(QEvent::MouseButtonPress, from, knob->mapToGlobal(from), Qt::LeftButton, Qt::LeftButton, mods);
    QApplication::sendEvent(knob, &press);
    // One move event per pixel: moving from 50 to 20 sends thirty moves, at y 49 down to 20.
    for (double y = fromY - 1; y >= toY; --y) {
      const QPointF at(28, y);
      QMouseEvent drag(QEvent::MouseMove, at, knob->mapToGlobal(at), Qt::NoButton, Qt::LeftButton, mods);
      QApplication::sendEvent(knob, &drag);
    }
    QMouseEvent up(QEvent::MouseButtonRelease, to, knob->mapToGlobal(to), Qt::LeftButton, Qt::NoButton, mods);
    QApplication::sendEvent(knob, &up);
  };
  auto wheel = [&](int angle, Qt::KeyboardModifiers mods) {
    // An angle of 120 is one wheel notch in Qt's angle units.
    QWheelEvent e(QPointF(28, 28), knob->mapToGlobal(QPointF(28, 28)), QPoint(), QPoint(0, angle), Qt::NoButton, mods,
                  Qt::NoScrollPhase, false);
    QApplication::sendEvent(knob, &e);
  };

  t->freq3->showValue(400);
  move(50, 20, Qt::NoModifier);  // 30 pixels up, one move event per pixel
  // Drags turn 24 pixels to the octave: 400 · 2^(30/24) is about 951 Hz; with Shift it is 240
  // pixels to the octave, about 436 Hz.
  EXPECT_NEAR(knob->currentValue, 400 * std::exp2(30.0 / 24), 15) << "30 pixels: 1.25 octaves, not 6.6 kHz";
  t->freq3->showValue(400);
  move(50, 20, Qt::ShiftModifier);
  EXPECT_NEAR(knob->currentValue, 400 * std::exp2(30.0 / 240), 3) << "with Shift a tenth of that";

  t->freq3->showValue(20);
  for (int notch = 0; notch < 5; ++notch) wheel(120, Qt::NoModifier);
  // Each notch is a sixth of an octave: 20 · 2^(5/6) is about 35.6, rounded to whole hertz.
  EXPECT_NEAR(knob->currentValue, 20 * std::exp2(5.0 / 6), 2) << "five notches: 5/6 octave, not 5 Hz";
  t->freq3->showValue(1000);
  wheel(120, Qt::ShiftModifier);
  // A Shift notch is 1/48 octave: 1000 · 2^(1/48) is about 1014.5, which becomes 1015.
  EXPECT_EQ(knob->currentValue, 1015) << "a Shift notch: 1/48 octave";

  // A full second lets every pending settle end, so the last write is the value left on the knob.
  queue.advance(1.0);
  ASSERT_FALSE(writes().empty());
  EXPECT_EQ(writes().back(), (ParamWrite{{1, 1, 1, 2}, 1015.0f})) << "the value sent is the hertz shown";
  EXPECT_EQ(t->freq3->titleValue(), "1015.0");

  // The keys step as the wheel does: an arrow a notch, Shift a fine one, a page six.
  const struct {
    int key;
    Qt::KeyboardModifiers mods;
    double from, to;
  } keys[] = {{Qt::Key_Up, Qt::NoModifier, 1000, 1122},
              {Qt::Key_Down, Qt::ShiftModifier, 1000, 986},
              {Qt::Key_PageUp, Qt::NoModifier, 1000, 2000},
              {Qt::Key_End, Qt::NoModifier, 1000, 22000}};
  for (const auto& k : keys) {
    t->freq3->showValue(k.from);
    QKeyEvent press(QEvent::KeyPress, k.key, k.mods);
    QApplication::sendEvent(knob, &press);
    EXPECT_EQ(knob->currentValue, k.to) << k.key;
  }
}

// The wheel starts a settle toward 1001; the typed 500 is written at once and cancels that settle,
// so 500 is the only write.
TEST_F(DspWidgets, AnEditReplacesAPendingSettle) {
  EqView eq(state);
  auto* f = eq.topView->freq2;
  f->showValue(1000);
  f->circleView->wheelBy(0.1);
  f->editEnded("500");
  queue.advance(1.0);
  ASSERT_EQ(writes().size(), 1u) << "the older wheel value must not follow the typed one";
  EXPECT_EQ(writes()[0].value, 500.0f);
}

TEST_F(DspWidgets, LinkedKnobChangeSendsTwoWritesAndTheOtherStripShowsIt) {
  EqView eq(state);
  k5test::deviceState().link = true;
  eq.topView->q3->showValue(0.01);
  // With link on, one settled change writes channel 1 then channel 2; the bottom strip is shown
  // the value without posting, so posted holds only the wheel's one notification, and a later
  // second adds no writes.
  eq.topView->q3->circleView->wheelBy(0.1);  // 0.01 → 0.02
  queue.advance(0.2);
  const auto w = writes();
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[0], (ParamWrite{{1, 1, 2, 2}, 0.02f}));
  EXPECT_EQ(w[1], (ParamWrite{{1, 2, 2, 2}, 0.02f}));
  EXPECT_EQ(eq.botView->q3->titleValue(), "0.02");
  EXPECT_EQ(eq.botView->q3->circleView->currentValue, 0.02f);
  EXPECT_EQ(eq.botView->q3->valueNum, 0.02f);
  EXPECT_EQ(posted.size(), 1u) << "the mirrored knob does not post again";
  queue.advance(1.0);
  EXPECT_EQ(writes().size(), 2u);
}

TEST_F(DspWidgets, LinkedSlidersInEqualiserCompressorAndReverbSends) {
  EqView eq(state);
  CompressorView drc(state);
  ReverbView rb(state);
  k5test::deviceState().link = true;
  struct Case {
    TitledSlider *from, *to;
    int value;
    Addr a, b;
  };
  // The writes come from the moved strip first: the compressor case moves the bottom strip, so
  // {2,2,1,0} precedes {2,1,1,0}.
  const Case cases[] = {
      {eq.topView->gain3, eq.botView->gain3, -6, {1, 1, 3, 2}, {1, 2, 3, 2}},
      {drc.botView->threshold, drc.topView->threshold, -20, {2, 2, 1, 0}, {2, 1, 1, 0}},
      {rb.in1_fc, rb.in2_fc, -20, {3, 0, 1, 0}, {3, 0, 2, 0}},
  };
  for (const auto& c : cases) {
    channel->log.clear();
    c.from->slider->setValue(c.value);
    queue.advance(0.2);
    const auto w = writes();
    ASSERT_EQ(w.size(), 2u);
    EXPECT_EQ(w[0], (ParamWrite{c.a, static_cast<float>(c.value)}));
    EXPECT_EQ(w[1], (ParamWrite{c.b, static_cast<float>(c.value)}));
    EXPECT_EQ(c.to->slider->value(), c.value);
    EXPECT_EQ(c.to->titleValue(), dspw::shortText(c.value));
  }
  // The output stage is not linked.
  channel->log.clear();
  // The wet level belongs to the output stage, which is not linked, so only its own address is
  // written.
  rb.wet_level->slider->setValue(-12);
  queue.advance(0.2);
  EXPECT_EQ(writes(), (std::vector<ParamWrite>{{{4, 0, 2, 0}, -12.0f}}));
}

TEST_F(DspWidgets, WithLinkOffNothingIsMirroredOrPosted) {
  EqView eq(state);
  CompressorView drc(state);
  // With link off, each control writes its own channel once (two writes in total) and nothing is
  // posted.
  k5test::deviceState().link = false;
  eq.topView->gain2->slider->setValue(3);
  drc.topView->attack->circleView->wheelBy(0.1);
  queue.advance(0.2);
  EXPECT_EQ(writes().size(), 2u);
  EXPECT_TRUE(posted.empty());
}

TEST_F(DspWidgets, SliderMovedSeveralTimesWithinTheSettleTimeSendsOnce) {
  EqView eq(state);
  auto* g = eq.topView->gain2;
  g->showValue(0);
  // Five slider moves 0.05 s apart keep restarting the settle, so only the last value, -5, is
  // sent.
  for (int v : {-1, -2, -3, -4, -5}) {
    g->slider->setValue(v);
    queue.advance(0.05);
  }
  EXPECT_TRUE(writes().empty());
  queue.advance(0.2);
  EXPECT_EQ(writes(), (std::vector<ParamWrite>{{{1, 1, 3, 1}, -5.0f}}));
  EXPECT_EQ(g->titleValue(), "-5.0");
  EXPECT_EQ(g->valueNum, -5.0f);
}

TEST_F(DspWidgets, SliderWheelUsesTheAcceleratedStepAndSettles) {
  ReverbView rb(state);
  rb.decay->showValue(1);
  // A wheel of 30 moves the slider by 3, so 1 goes to the top of 0 … 3; the second wheel stays
  // there, and one write of 3 follows the settle.
  rb.decay->slider->wheelBy(30);  // step 3, limited to the top of 0 … 3
  rb.decay->slider->wheelBy(30);
  queue.advance(0.2);
  EXPECT_EQ(writes(), (std::vector<ParamWrite>{{{3, 0, 8, 0}, 3.0f}}));
}

TEST_F(DspWidgets, SliderRangeComesFromItsScaleAndTextEditsAreNotRounded) {
  ReverbView rb(state);
  struct Case {
    TitledSlider* s;
    int max, min;
  };
  // Each slider's range is taken from the numbers on its scale.
  for (const Case& c : {Case{rb.low_shelf_c, 12, -36}, Case{rb.diffusion, 5, 0}, Case{rb.decay, 3, 0},
                        Case{rb.in1_fc, 0, -60}}) {
    EXPECT_EQ(c.s->sliderMaximum(), c.max);
    EXPECT_EQ(c.s->sliderMinimum(), c.min);
  }
  rb.decay->showValue(1);
  // A typed 2.5 is sent as typed, 9 is limited to 3, and "x" sends nothing.
  rb.decay->editEnded("2.5");
  rb.decay->editEnded("9");
  rb.decay->editEnded("x");
  EXPECT_EQ(writes(), (std::vector<ParamWrite>{{{3, 0, 8, 0}, 2.5f}, {{3, 0, 8, 0}, 3.0f}}));
  EXPECT_EQ(rb.decay->titleValue(), "3.0");
}

TEST_F(DspWidgets, ShowMovesControlsWithoutSending) {
  EqView eq(state);
  ReverbView rb(state);
  DSPSetting s{};
  s.eq0s.c1Freq3 = 1000;
  s.eq1s.c2Q5 = 0.7f;
  s.eq2s.c1Gain2 = -6;
  s.others.TrackMono = 2;
  // A field ending in 3 (c1Freq3) shows on the top strip's freq4 and c2Q5 on the bottom strip's
  // q6; show() writes nothing to the device.
  eq.topView->show(s);
  EXPECT_EQ(eq.topView->freq4->titleValue(), "1000.00");
  EXPECT_EQ(eq.topView->freq4->circleView->currentValue, 1000);
  EXPECT_EQ(eq.topView->gain3->slider->value(), -6);
  EXPECT_EQ(eq.topView->gain3->titleValue(), "-6.00");
  EXPECT_EQ(eq.botView->freq4->titleValue(), "") << "a channel-1 show leaves the bottom strip alone";
  eq.botView->show(s);
  EXPECT_EQ(eq.botView->q6->titleValue(), "0.70");
  EXPECT_FLOAT_EQ(eq.botView->q6->valueNum, 0.7f);
  rb.mono->setOn(false);
  rb.show(s);
  EXPECT_TRUE(rb.mono->isOn()) << "any non-zero TrackMono checks mono";
  EXPECT_TRUE(writes().empty());
}

TEST_F(DspWidgets, CollectLeavesTheCutFiltersQAndGainAlone) {
  EqView eq(state);
  DSPSetting shown{};
  for (const auto& f : dspFields()) setFieldValue(shown, f, 1.5f);
  // Every field is shown as 1.5, and collect() writes into a setting that holds 9.0 everywhere.
  // The Q and gain of bands 0 and 6 on both channels keep 9.0, while the other checked fields take
  // the shown 1.5.
  eq.show(shown);
  DSPSetting out{};
  for (const auto& f : dspFields()) setFieldValue(out, f, 9.0f);
  eq.collect(out);
  for (const char* untouched : {"c1Q0", "c1Q6", "c2Q0", "c2Q6", "c1Gain0", "c1Gain6", "c2Gain0", "c2Gain6"})
    EXPECT_EQ(fieldValue(out, *findDspField(untouched)), 9.0f) << untouched;
  for (const char* taken : {"c1Freq0", "c2Freq6", "c1Q3", "c2Gain5", "c1GainOut", "c2GainOut"})
    EXPECT_EQ(fieldValue(out, *findDspField(taken)), 1.5f) << taken;
}

TEST_F(DspWidgets, CheckboxesMonoSendsLinkOnlySwitches) {
  ReverbView rb(state);
  // Mono starts on; the link switch mirrors the link flag of the state it was built with.
  EXPECT_TRUE(rb.mono->isOn()) << "mono starts on until the first read";
  EXPECT_FALSE(rb.link->isOn()) << "the link switch shows the stored link state (off here)";
  {
    k5test::deviceState().link = true;
    ReverbView linked(state);
    EXPECT_TRUE(linked.link->isOn());
    k5test::deviceState().link = false;
  }
  k5test::StdoutCapture out;
  rb.mono->btn->click();  // off
  rb.mono->btn->click();  // on
  // Each mono click writes {4,0,1,0} at once, 0 when turned off and 1 when turned back on, and
  // prints a line for each.
  EXPECT_EQ(out.take(),
            "feature = 4,channel = 0,function = 1,no = 0, value = 0\n"
            "feature = 4,channel = 0,function = 1,no = 0, value = 1\n");
  EXPECT_EQ(writes(), (std::vector<ParamWrite>{{{4, 0, 1, 0}, 0.0f}, {{4, 0, 1, 0}, 1.0f}}));

  channel->log.clear();
  rb.link->btn->click();
  EXPECT_TRUE(k5test::deviceState().link);
  // The link switch only flips the state's link flag; the channel log stays empty.
  rb.link->btn->click();
  EXPECT_FALSE(k5test::deviceState().link);
  EXPECT_TRUE(channel->log.empty()) << "the link switch sends nothing";
}

// The controls read and set the device state they are given (link, poll pause), never the
// program's shared one.
TEST_F(DspWidgets, ControlsUseTheDeviceStateTheyAreGiven) {
  // A separate DeviceState with link on, while the shared one has link off, shows which state each
  // control reads and holds.
  DeviceState own;
  own.link = true;
  state.link = false;
  EqView eq(own);
  ReverbView rb(own);
  OutputStageView main(own);
  EXPECT_TRUE(rb.link->isOn()) << "the link switch shows the given state";

  eq.topView->q3->showValue(0.5);
  eq.topView->q3->circleView->wheelBy(0.1);
  eq.topView->gain3->slider->setValue(-6);
  main.circle->dragBy(1);
  EXPECT_TRUE(own.poll.isHeld()) << "turning a knob pauses the given state's poll";
  EXPECT_FALSE(state.poll.isHeld()) << "and leaves the shared one's alone";
  channel->log.clear();
  queue.advance(0.2);
  // The wheel moves q3 one 0.01 step, from 0.5 to 0.51; knob and slider each write both channels
  // because the given state is linked. The main knob's immediate write went out before the log was
  // cleared.
  EXPECT_EQ(writes(), (std::vector<ParamWrite>{{{1, 1, 2, 2}, 0.51f},
                                               {{1, 2, 2, 2}, 0.51f},
                                               {{1, 1, 3, 2}, -6.0f},
                                               {{1, 2, 3, 2}, -6.0f}}))
      << "knob and slider linked by the given state";
  // Releasing the main knob lets the given state's poll resume once the queue has run.
  main.circle->release();
  queue.advance(1.0);
  EXPECT_FALSE(own.poll.isHeld());

  rb.link->btn->click();
  EXPECT_FALSE(own.link);
  rb.link->btn->click();
  EXPECT_TRUE(own.link);
  EXPECT_FALSE(state.link) << "the shared state's link is untouched";
}

TEST_F(DspWidgets, MainKnobSendsValueMinusSixtyWithTwoDecimals) {
  OutputStageView main(state);
  struct Case {
    int knob;
    float sent;
    const char* shown;
  };
  // The main knob's 0 … 72 maps to value − 60: 72 sends 12, 54 sends −6 and 0 sends −60, and each
  // is printed and shown with two decimals.
  for (const Case& c : {Case{72, 12.0f, "12.00"}, Case{54, -6.0f, "-6.00"}, Case{0, -60.0f, "-60.00"}}) {
    channel->log.clear();
    k5test::StdoutCapture out;
    main.mainOutChanged(c.knob);
    EXPECT_EQ(out.take(), std::string("feature = 4,channel = 0,function = 4,no = 0, value = ") + c.shown + "\n");
    EXPECT_EQ(writes(), (std::vector<ParamWrite>{{{4, 0, 4, 0}, c.sent}}));
    EXPECT_EQ(main.titleLabel->text(), c.shown);
  }
  main.showMainOut(-6.0f);
  // A shown value, as against a sent one, reads as one decimal with "dB", and knob 54 stands for
  // −6.
  EXPECT_EQ(main.titleLabel->text(), "-6.0dB");
  EXPECT_EQ(main.circle->currentValue, 54);
  EXPECT_EQ(main.mainOut(), -6.0f);
}

TEST_F(DspWidgets, MainKnobDragSendsOnEveryEventAndStopsAtPlusTwelve) {
  OutputStageView main(state);
  // Six one-unit drags from knob 70 write on every event, even when the value repeats, and stop at
  // +12: 10, 11, 11, 12, 12, 12.
  main.showMainOut(10.0f);  // knob 70
  for (int i = 0; i < 6; ++i) main.circle->dragBy(1);
  const auto w = writes();
  ASSERT_EQ(w.size(), 6u) << "one write per moving drag event";
  std::vector<float> values;
  for (const auto& x : w) values.push_back(x.value);
  EXPECT_EQ(values, (std::vector<float>{10, 11, 11, 12, 12, 12}));
  main.circle->dragBy(0);
  EXPECT_EQ(writes().size(), 6u) << "no movement, no event";
  // Release adds one more write, and the poll stays held until a second has passed.
  main.circle->release();
  EXPECT_EQ(writes().size(), 7u);
  EXPECT_TRUE(k5test::deviceState().poll.isHeld());
  queue.advance(1.0);
  EXPECT_FALSE(k5test::deviceState().poll.isHeld());

  channel->log.clear();
  // The wheel takes the settled path: two notches from 12 give one write of 10 after 0.2 s.
  main.circle->wheelBy(-0.1);
  main.circle->wheelBy(-0.1);
  EXPECT_TRUE(writes().empty());
  queue.advance(0.2);
  EXPECT_EQ(writes(), (std::vector<ParamWrite>{{{4, 0, 4, 0}, 10.0f}}));
}

TEST_F(DspWidgets, SaveButtonIsLockedForThreeTenthsOfASecond) {
  OutputStageView main(state);
  int saves = 0;
  // The callback counts clicks and sends a real save request, which the fixture's saves() counts
  // on the channel.
  main.saveCallBack = [&saves] {
    ++saves;
    dsp::saveToDevice();
  };
  main.saveBtn->click();
  // The second click falls inside the 0.3 s lock and does nothing; once the lock has passed the
  // button is enabled and saves again.
  main.saveBtn->click();
  EXPECT_EQ(saves, 1);
  EXPECT_EQ(this->saves(), 1u);
  queue.advance(0.3);
  EXPECT_TRUE(main.saveBtn->isEnabled());
  main.saveBtn->click();
  EXPECT_EQ(this->saves(), 2u);
}

// Each meter shows its own field of the snapshot on its section's scale; the display rule
// itself (texts, fractions, the ends of the scale) is DspMeterRule's table.
TEST_F(DspWidgets, MetersOfEverySectionShowTheirOwnField) {
  EqView eq(state);
  CompressorView drc(state);
  ReverbView rb(state);
  OutputStageView main(state);
  LeverMeters m{};
  float* fields = &m.EQc1;
  // The twelve float fields from EQc1 onward each get a level of their own, from 0.05 up in steps
  // of 0.07.
  for (int i = 0; i < 12; ++i) fields[i] = 0.05f + 0.07f * static_cast<float>(i);  // a level of its own each
  eq.showMeters(m);
  drc.showMeters(m);
  rb.showMeters(m);
  main.showMainMeters(m);
  struct Shown {
    const char* meter;
    QString text;
    double fraction;
    float level;
    double divisor;
  };
  // EQ and compressor meters use the divisor 70, reverb and main output 60; the reverb title
  // repeats the right channel's text.
  const Shown shown[] = {
      {"EQ 1", eq.topView->Chan1->text(), eq.topView->Chan1->fraction(), m.EQc1, 70},
      {"EQ 2", eq.botView->Chan1->text(), eq.botView->Chan1->fraction(), m.EQc2, 70},
      {"DRC 1 envelope", drc.topView->envState->text(), drc.topView->envState->fraction(), m.envStatec1, 70},
      {"DRC 1 gain", drc.topView->curenGain->text(), drc.topView->curenGain->fraction(), m.currentGainc1, 70},
      {"DRC 1 EQ-DRC", drc.topView->eq_drc->text(), drc.topView->eq_drc->fraction(), m.EQDRCc1VU, 70},
      {"DRC 2 envelope", drc.botView->envState->text(), drc.botView->envState->fraction(), m.envStatec2, 70},
      {"DRC 2 gain", drc.botView->curenGain->text(), drc.botView->curenGain->fraction(), m.currentGainc2, 70},
      {"DRC 2 EQ-DRC", drc.botView->eq_drc->text(), drc.botView->eq_drc->fraction(), m.EQDRCc2VU, 70},
      {"reverb left", rb.reverb_out->leftText, rb.reverb_out->leftFraction(), m.Reverbout1, 60},
      {"reverb right", rb.reverb_out->rightText, rb.reverb_out->rightFraction(), m.Reverbout2, 60},
      {"reverb title", rb.reverb_out->titleView->value2, rb.reverb_out->rightFraction(), m.Reverbout2, 60},
      {"main left", main.main_out->leftText, main.main_out->leftFraction(), m.MainOut1, 60},
      {"main right", main.main_out->rightText, main.main_out->rightFraction(), m.MainOut2, 60},
  };
  for (const auto& k : shown) {
    const auto want = dspw::meterReading(k.level, k.divisor);
    EXPECT_EQ(k.text, want.text) << k.meter;
    EXPECT_DOUBLE_EQ(k.fraction, want.fraction) << k.meter;
  }
}

TEST_F(DspWidgets, AWidgetDestroyedWhileSettlingSendsNothing) {
  auto eq = std::make_unique<EqView>(state);
  eq->topView->freq2->circleView->wheelBy(0.1);
  eq->topView->gain2->slider->setValue(4);
  // The EQ view is destroyed while both the wheel and the slider settles are pending; a second
  // later neither has written anything.
  eq.reset();
  queue.advance(1.0);
  EXPECT_TRUE(writes().empty());
}

}  // namespace
