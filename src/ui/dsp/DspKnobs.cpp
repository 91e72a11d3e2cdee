/*
 * Draws and drives the DSP window's knobs. paintKnob renders the shared dial: a 300-degree track,
 * a coloured arc up to the value, and a pointer. DspKnob turns drag, wheel and key input into
 * stepped values and reports each one through callBack. TitledKnob wraps a DspKnob with a title
 * box and range labels, writes its field's address kSettleSeconds after the last change, and
 * mirrors values between channels 1 and 2 through the knobWheel notification. MainLevelKnob is an
 * integer dial from 0 to 72. Each knob holds the device state's poll, keyed by its own pointer,
 * while input is in progress.
 */
#include "ui/dsp/DspKnobs.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QPainter>
#include <QPointer>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <algorithm>
#include <cmath>

#include "core/state/NotificationNames.h"
#include "core/util/MainQueue.h"
#include "ui/dsp/DspLook.h"

namespace k5::ui {

using dspw::shortText;
using dspw::twoDecimals;
using dsplook::columnWidth;
using dsplook::kDim;
using dsplook::kSettleSeconds;
using dsplook::makeLabel;
using dsplook::smallFont;

namespace {

// Height of the value text under a DSP knob's dial.
constexpr double kKnobValueHeight = 13;

// Track, foreground arc and pointer of a DSP knob in `r`.
void paintKnob(QPainter& p, const QRectF& r, double arcFraction, double pointerDegrees, QColor fg,
               const QString& label) {
  p.setRenderHint(QPainter::Antialiasing);
  // With a value text the dial takes the top of the rectangle and the text goes under it,
  // clear of the arc and the pointer.
  const QRectF dialArea(r.left(), r.top(), r.width(), r.height() - (label.isEmpty() ? 0 : kKnobValueHeight));
  const double side = std::min(dialArea.width(), dialArea.height());
  // Example: side 46 gives radius 20, so the dark face and the pointer's reach (dial) are both 15.
  const double radius = (side - 6) / 2;
  const QPointF c = dialArea.center();
  const QRectF arc(c.x() - radius, c.y() - radius, 2 * radius, 2 * radius);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(24, 25, 29));
  p.drawEllipse(c, radius - 5, radius - 5);
  const double dial = radius - 5;
  QPen pen(QColor(70, 72, 80), 4, Qt::SolidLine, Qt::FlatCap, Qt::RoundJoin);
  p.setPen(pen);
  p.setBrush(Qt::NoBrush);
  // Qt angles are in sixteenths of a degree, counterclockwise from three o'clock: the track starts
  // at 240° and runs 300° clockwise to -60°, which leaves a 60° gap at the bottom.
  p.drawArc(arc, 240 * 16, -300 * 16);
  const double f = std::clamp(arcFraction, 0.0, 1.0);
  if (f > 0) {
    pen.setColor(fg);
    p.setPen(pen);
    // The coloured arc covers fraction f of the track; f = 0.5 gives 150°, ending straight up.
    p.drawArc(arc, 240 * 16, static_cast<int>(std::lround(-300 * 16 * f)));
  }
  const double theta = pointerDegrees * M_PI / 180.0;
  // y is subtracted because screen y grows downwards. The pointer runs from a quarter of the dial
  // radius out to 2 px inside the face's rim.
  const QPointF tip(c.x() + std::cos(theta) * (dial - 2), c.y() - std::sin(theta) * (dial - 2));
  const QPointF base(c.x() + std::cos(theta) * (dial * 0.25), c.y() - std::sin(theta) * (dial * 0.25));
  p.setPen(QPen(QColor(235, 235, 235), 2, Qt::SolidLine, Qt::RoundCap));
  p.drawLine(base, tip);
  if (!label.isEmpty()) {
    p.setFont(smallFont(7));
    p.setPen(kDim);
    // The text box starts 2 px above the dial area's bottom, so the text sits just under the face.
    p.drawText(QRectF(r.left(), dialArea.bottom() - 2, r.width(), kKnobValueHeight + 2), Qt::AlignHCenter | Qt::AlignTop,
               label);
  }
}

}  // namespace

// Touchpad pixels are preferred when present: 30 pixels give 0.3. Otherwise one mouse notch
// (angleDelta 120) gives 0.1.
double knobWheelDelta(const QWheelEvent* e) {
  if (!e->pixelDelta().isNull()) return e->pixelDelta().y() * 0.01;
  return e->angleDelta().y() / 120.0 * 0.1;
}

DspKnob::DspKnob(DeviceState& state, double start, double end, double st, QColor c, QWidget* parent)
    : KnobInput<DspParameterView>(parent),
      startValue(start),
      endValue(end),
      step(st),
      currentValue(start),
      avgCount(dspw::knobStepCount(start, end, st)),
      color(c),
      state_(state) {
  setMinimumSize(44, 44);
  setCursor(Qt::SizeVerCursor);
  makeValueControl(this, QString());
}

QString DspKnob::controlText() const { return shortText(currentValue); }

void DspKnob::setControlValue(double v) {
  setValue(std::clamp(v, startValue, endValue));
  if (callBack) callBack(currentValue);
}

void DspKnob::keyPressEvent(QKeyEvent* e) {
  // A frequency knob steps by the keys as by the wheel: a notch per arrow (fine with
  // Shift), six per page; Home and End as on every knob.
  const auto move = keyMove(e->key());
  // Linear knobs, and Home and End on any knob, fall through to KnobInput. This path does not hold
  // the poll, unlike wheelBy.
  if (logarithmic && move && *move != KeyMove::toMinimum && *move != KeyMove::toMaximum) {
    const bool up = *move == KeyMove::stepUp || *move == KeyMove::pageUp;
    const bool page = *move == KeyMove::pageUp || *move == KeyMove::pageDown;
    // Example: Page Up gives +0.6, the same as six wheel notches, and Down gives -0.1.
    const double notches = (up ? 0.1 : -0.1) * (page ? 6 : 1);
    setValue(dspw::knobWheelStep(range(), currentValue, notches, e->modifiers() & Qt::ShiftModifier));
    if (callBack) callBack(currentValue);
    e->accept();
    return;
  }
  KnobInput::keyPressEvent(e);
}

void DspKnob::setValue(double v) {
  // No clamping happens here; setControlValue clamps before calling, and a NaN or infinity resets
  // the value to startValue.
  if (!std::isfinite(v)) v = startValue;
  currentValue = v;
  update();
}

// Releases any poll hold this knob still has, for example when it is destroyed during a drag.
DspKnob::~DspKnob() { state_.poll.release(this); }

void DspKnob::dragBy(double d, bool fine) {
  if (d == 0) return;
  state_.poll.hold(this);
  // Knobs with few steps would race across their range; they move on every second event.
  bool apply = true;
  // With fewer than 1000 steps, only every second event moves a linear knob: events 1 to 4 apply
  // on 2 and 4. A logarithmic knob ignores apply, because it follows its accumulated pixels.
  if (avgCount < 1000) {
    if (++calculCount >= 2)
      calculCount = 0;
    else
      apply = false;
  }
  const auto r = range();
  if (r.logScale()) {
    // The anchor restarts when none is set or when Shift changes, because the fine and coarse
    // rates per pixel differ.
    if (!dragAnchor_ || dragFine_ != fine) {
      dragAnchor_ = currentValue;
      dragPixels_ = 0;
      dragFine_ = fine;
    }
    // Movement beyond an end is not stored up: turning back moves at once.
    const double perPixel = fine ? dspw::kOctavesPerFineDragPixel : dspw::kOctavesPerDragPixel;
    const double anchor = std::clamp(*dragAnchor_, r.start, r.end);
    // dragPixels_ is clamped to the pixel counts that reach start and end from the anchor. For an
    // anchor of 1000 and an end of 20000, the upper bound is log2(20) ≈ 4.32 octaves divided by
    // perPixel.
    dragPixels_ = std::clamp(dragPixels_ + d, std::log2(r.start / anchor) / perPixel, std::log2(r.end / anchor) / perPixel);
    setValue(dspw::knobDragStep(r, anchor, dragPixels_, fine));
  } else if (apply) {
    setValue(dspw::knobDragStep(r, currentValue, d, fine));
  }
  // callBack fires on every drag event, even when this event left the value unchanged.
  if (callBack) callBack(currentValue);
}

void DspKnob::release() {
  dragAnchor_.reset();
  state_.poll.release(this);
}

void DspKnob::wheelBy(double d, bool fine) {
  state_.poll.hold(this);
  // The hold taken here stays after the wheel stops; TitledKnob's settle releases it.
  setValue(dspw::knobWheelStep(range(), currentValue, d, fine));
  if (callBack) callBack(currentValue);
}

void DspKnob::paintEvent(QPaintEvent*) {
  QPainter p(this);
  const auto r = range();
  // The arc and the pointer both come from DspWidgetLogic, with avgCount as the number of steps
  // over the full turn.
  paintKnob(p, rect(), dspw::knobArcFraction(r, avgCount, currentValue),
            dspw::knobPointerDegrees(r, avgCount, currentValue), color, shortText(currentValue));
  if (hasFocus()) paintFocusRing(p, rect());
}

void DspKnob::pressInput() {
  // Resetting the counter means that, on a linear knob with few steps, the first drag event after
  // a press does not move it.
  calculCount = 0;
  dragAnchor_.reset();
}

TitledKnob::TitledKnob(DeviceState& state, const DspField& field, const QString& t, double st, QColor c,
                       QWidget* parent)
    : DspParameterView(parent),
      title(t),
      color(c),
      startValue(dspw::decimalOf(field.min)),
      endValue(dspw::decimalOf(field.max)),
      step(st),
      state_(state) {
  leftStr = dspw::knobLeftLabel(startValue);
  rightStr = dspw::knobRightLabel(endValue);
  auto* lay = new QVBoxLayout(this);
  lay->setContentsMargins(0, 0, 0, 0);
  lay->setSpacing(0);
  titleView = new TitledField(title, color, this);
  circleView = new DspKnob(state, startValue, endValue, step, color, this);
  // The height is 46 for the dial plus kKnobValueHeight for the value text under it.
  circleView->setFixedSize(46, 46 + static_cast<int>(kKnobValueHeight));
  leftLabel = makeLabel(leftStr, kDim, 7, this);
  rightLabel = makeLabel(rightStr, kDim, 7, this);
  auto* row = new QHBoxLayout;
  row->setSpacing(0);
  // The range's ends beside the ends of the arc, on a line of their own above the value text
  // under the dial, so that "5  20.0  22k" never reads as one number.
  for (QLabel* l : {leftLabel, rightLabel}) l->setContentsMargins(0, 0, 0, static_cast<int>(kKnobValueHeight) + 1);
  row->addWidget(leftLabel, 0, Qt::AlignBottom);
  row->addWidget(circleView, 0, Qt::AlignCenter);
  row->addWidget(rightLabel, 0, Qt::AlignBottom);
  lay->addWidget(titleView);
  lay->addLayout(row);
  setFixedWidth(columnWidth(kKnobWidth, titleView->titleLable));
  // Each knob change goes to changed(), which shows it at once and sends it once the change
  // settles.
  circleView->callBack = [this](double x) { changed(x); };
  titleView->textDidEndChange = [this](const QString& text) { editEnded(text); };
  circleView->setAccessibleName(accessibleTitle(title));
  titleView->titleTextFeild->setAccessibleName(accessibleTitle(title) + " value");
  linkObserver_ = observe(notes::knobWheel, [this](const Notification& n) { linkReceived(n); });
  bindField(field);
}

void TitledKnob::widenForRange() {
  const int needed = leftLabel->sizeHint().width() + circleView->width() + rightLabel->sizeHint().width();
  setFixedWidth(std::max(width(), needed));
}

void TitledKnob::addressChanged() { circleView->setAccessibleName(accessibleTitle(title)); }

void TitledKnob::setTitleValue(const QString& text) {
  titleView->setTitleValue(text);
  // collectField writes valueNum, so a box that does not hold a number is collected as 0.
  valueNum = text.isEmpty() ? 0.0f : text.toFloat();
}

void TitledKnob::showValue(double v) {
  circleView->setValue(v);
  setTitleValue(twoDecimals(v));
}

void TitledKnob::send(bool post, float value) {
  dsp::writeParam(address(), value);
  valueNum = value;
  // Only a posted send reaches the mirrored knob, and only while state_.link is set.
  if (post && state_.link) NotificationCenter::defaultCenter().post(notes::knobWheel, linkPayload(value));
}

void TitledKnob::changed(double x) {
  titleView->setTitleValue(step >= 1 ? shortText(x) : twoDecimals(x));
  // Each change bumps generation_, and only the newest pending send still matches when its timer
  // fires. For changes numbered 5, 6 and 7, only 7 is written.
  const unsigned generation = ++generation_;
  settling_ = true;
  // The QPointer turns the delayed send into a no-op if the knob is destroyed first.
  QPointer<TitledKnob> self(this);
  MainQueue::main().after(kSettleSeconds, [self, generation, x] {
    if (!self || generation != self->generation_) return;  // replaced by a later change
    self->settling_ = false;
    self->state_.poll.release(self->circleView);  // the wheel's hold: no release ends it
    self->send(true, dspw::roundedTwoDecimals(x));
  });
}

void TitledKnob::editEnded(const QString& text) {
  const auto typed = dspw::parseNumber(text);
  // Unparsable text restores the shown value; text equal to the shown value sends nothing.
  if (!typed) {
    titleView->setTitleValue(titleView->titleValue);
    return;
  }
  const auto shown = dspw::parseNumber(titleView->titleValue);
  if (shown && *typed == *shown) return;
  double x = *typed;
  // A typed value is clamped to the range; for example, 30000 on a knob ending at 20000 becomes
  // 20000.
  if (x > endValue) x = endValue;
  if (x < startValue) x = startValue;
  ++generation_;  // a pending settle would send an older value after this one
  settling_ = false;
  state_.poll.release(circleView);
  circleView->setValue(x);
  send(true, static_cast<float>(x));
  titleView->setTitleValue(shortText(x));
}

void TitledKnob::setLogarithmic(bool on) {
  circleView->logarithmic = on;
  circleView->update();
}

void TitledKnob::linkReceived(const Notification& n) {
  DspParamAddress from;
  float x = 0;
  if (!readLinkPayload(n, from, x)) return;
  // Only features 1 and 2 are mirrored. 3 - channel swaps channel 1 and channel 2 and keeps the
  // function and the number.
  if (from.feature != 1 && from.feature != 2) return;
  const DspParamAddress mirror{from.feature, 3 - from.channel, from.function, from.no};
  if (mirror != address()) return;
  circleView->setValue(x);
  // send(false) writes the mirrored value without posting it again, so the two knobs do not echo
  // each other.
  send(false, x);
  titleView->setTitleValue(shortText(x));
}

MainLevelKnob::~MainLevelKnob() { state_.poll.release(this); }

MainLevelKnob::MainLevelKnob(DeviceState& state, QWidget* parent) : KnobInput<DspParameterView>(parent), state_(state) {
  setMinimumSize(90, 90);
  setCursor(Qt::SizeVerCursor);
  makeValueControl(this, "Main output");
}

// A value of 72 reads "12 dB", 60 reads "0 dB", and 0 reads "-60 dB".
QString MainLevelKnob::controlText() const { return QString::number(currentValue - 60) + " dB"; }

void MainLevelKnob::setControlValue(double v) {
  setValue(v);
  if (callBack) callBack(currentValue);
}

void MainLevelKnob::setValue(double v) {
  if (!std::isfinite(v)) v = 0;
  // The value is clamped first and then rounded: 72.6 gives 72, and 35.5 gives 36.
  currentValue = static_cast<int>(std::lround(std::clamp(v, 0.0, static_cast<double>(kMax))));
  update();
}

// Only the sign of direction counts: each call moves the value by exactly one.
void MainLevelKnob::stepBy(double direction) { setValue(currentValue + (direction > 0 ? 1 : -1)); }

void MainLevelKnob::dragBy(double d) {
  if (d == 0) return;
  state_.poll.hold(this);
  // The value moves one step on every second event, while the unchanged value is still reported on
  // the others.
  if (++calculCount >= 2) {
    calculCount = 0;
    stepBy(d);
  }
  // The main level follows the hand: every moving event is sent, not only the steps.
  if (callBack) callBack(currentValue);
}

void MainLevelKnob::release() {
  calculCount = 0;
  if (callBack) callBack(currentValue);
  // The poll stays held for one second after the final report; the QPointer skips the release if
  // the knob is gone.
  MainQueue::main().after(1.0, [self = QPointer<MainLevelKnob>(this)] {
    if (self) self->state_.poll.release(self.data());
  });
}

void MainLevelKnob::wheelBy(double d) {
  if (d == 0) return;
  state_.poll.hold(this);
  stepBy(d);
  // As in TitledKnob, only the last wheel turn's timer reports the value and releases the hold.
  const unsigned generation = ++generation_;
  QPointer<MainLevelKnob> self(this);
  MainQueue::main().after(kSettleSeconds, [self, generation] {
    if (!self || generation != self->generation_) return;
    if (self->callBack) self->callBack(self->currentValue);
    self->state_.poll.release(self.data());
  });
}

void MainLevelKnob::paintEvent(QPaintEvent*) {
  QPainter p(this);
  // f = value / 72 drives both the arc and the pointer: 0 points at 240°, 36 at 90° (straight up),
  // and 72 at -60°.
  const double f = static_cast<double>(currentValue) / kMax;
  paintKnob(p, rect(), f, 240.0 - 300.0 * f, QColor(90, 200, 140), QString());
  if (hasFocus()) paintFocusRing(p, rect());
}

}  // namespace k5::ui
