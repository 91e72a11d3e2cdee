/*
 * Draws and drives the knobs. KnobBase paints the track, fill and pointer from knob_ and counts
 * wheel notches. LevelKnob holds the owner's poll through onTurning and sends callBack on release,
 * on a keyboard value, or 0.2 s after the last wheel event. StripKnob sends callBack on every
 * step. Drags step once per three non-zero moves, counted in calculCount_, which a press resets.
 */
#include "ui/widgets/Knobs.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QWheelEvent>
#include <QPointer>
#include <cmath>

#include "core/util/MainQueue.h"
#include "ui/widgets/Controls.h"

namespace k5::ui {

namespace {
const QColor kDefaultFg(230, 150, 162);  // (0.902, 0.588, 0.635)


}

// Invalid colours fall back to a black track and the default fill.
KnobBase::KnobBase(int max, QColor bg, QColor fg, QWidget* parent)
    : KnobInput<QWidget>(parent),
      knob_(max),
      bgCcolor_(bg.isValid() ? bg : QColor(Qt::black)),
      froColor_(fg.isValid() ? fg : kDefaultFg) {
  setMinimumSize(40, 40);
  makeValueControl(this, QString());
}

// Wheel notches up (positive) or down; a touchpad that reports only pixels counts by their
// sign, and a horizontal scroll not at all.
double KnobBase::wheelAmount(const QWheelEvent* e) const {
  if (e->angleDelta().y() != 0) return e->angleDelta().y() / 120.0;
  const int pixels = e->pixelDelta().y();
  return pixels > 0 ? 1.0 : pixels < 0 ? -1.0 : 0.0;
}

void KnobBase::setValue(double v) {
  knob_.set(v);
  update();
}

void KnobBase::step(double direction) {
  knob_.step(direction);
  update();
}

double KnobBase::trackWidth() const { return std::min(width(), height()) >= 60 ? 8 : 5; }

// The track is 8 px when the smaller side reaches 60 px, else 5 px; an 80×80 knob gets radius (80
// − 8) / 2 − 1 = 35.
double KnobBase::trackRadius() const { return (std::min(width(), height()) - trackWidth()) / 2 - 1; }

QLineF KnobBase::pointer() const {
  // From near the centre to just inside the track, so that even the small knob's pointer is
  // a line and not a dot.
  const QPointF c(width() / 2.0, height() / 2.0);
  const double reach = trackRadius() - trackWidth() / 2 - 2;
  // For 80×80: reach is 35 − 4 − 2 = 29 and inner is 11.6. For a 36×36 strip knob: radius 14.5,
  // reach 10, inner 1.5.
  const double inner = reach * (trackWidth() >= 8 ? 0.4 : 0.15);
  const double theta = knobPointerDegrees(knob_.fraction()) * M_PI / 180.0 + pointerExtraRadians();
  return {QPointF(c.x() + std::cos(theta) * inner, c.y() - std::sin(theta) * inner),
          QPointF(c.x() + std::cos(theta) * reach, c.y() - std::sin(theta) * reach)};
}

void KnobBase::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const double radius = trackRadius();
  const QPointF c(width() / 2.0, height() / 2.0);
  const QRectF arc(c.x() - radius, c.y() - radius, 2 * radius, 2 * radius);
  // Track: 300° from −120° clockwise, a 60° gap at the bottom (Qt angles: ccw, 1/16°).
  QPen pen(bgCcolor_, trackWidth(), Qt::SolidLine, Qt::FlatCap, Qt::RoundJoin);
  p.setPen(pen);
  p.drawArc(arc, 240 * 16, -300 * 16);
  pen.setColor(froColor_);
  p.setPen(pen);
  const double f = knob_.fraction();
  // The fill sweeps that fraction of the 300°, e.g. f = 0.5 gives −2400 sixteenths, 150°.
  if (f > 0) p.drawArc(arc, 240 * 16, static_cast<int>(-300 * 16 * f));
  p.setPen(QPen(QColor(220, 220, 220), 2, Qt::SolidLine, Qt::RoundCap));
  p.drawLine(pointer());
  if (hasFocus()) paintFocusRing(p, rect());
  const QString text = labelText();
  if (!text.isEmpty()) {
    QFont font = p.font();
    font.setPointSizeF(10);
    p.setFont(font);
    p.setPen(QColor(160, 160, 160));
    p.drawText(QRectF(0, c.y() + radius * 0.45, width(), 16), Qt::AlignHCenter | Qt::AlignTop, text);
  }
}

LevelKnob::LevelKnob(int max, QColor bg, QColor fg, QWidget* parent) : KnobBase(max, bg, fg, parent) {
  setMinimumSize(80, 80);
}

QString LevelKnob::labelText() const { return QString::number(knobLabelValue(value(), avgCount())); }

QString LevelKnob::controlText() const {
  // With 54 steps the text is the label value in dB; any other range reads as the raw step.
  return avgCount() == 54 ? QString::number(knobLabelValue(value(), 54)) + " dB" : QString::number(value());
}

void LevelKnob::setControlValue(double v) {
  if (onTurning) onTurning(true);
  setValue(std::round(v));
  release();
}

void LevelKnob::dragBy(double dy) {
  if (dy == 0) return;
  if (onTurning) onTurning(true);
  // Only every third non-zero drag event steps, in the direction of −dy, so an upward drag raises
  // the value; the count restarts after each step and on press and release.
  if (++calculCount_ % 3 == 0) {
    calculCount_ = 0;
    step(-dy);
    if (onTurn) onTurn(value());
  }
}

void LevelKnob::release() {
  calculCount_ = 0;
  if (callBack) callBack(value());
  // The lambda holds a copy of onTurning, not the knob, so the false still arrives 1 s later if
  // the knob was deleted meanwhile.
  MainQueue::main().after(1.0, [done = onTurning] {
    if (done) done(false);
  });
}

void LevelKnob::wheelBy(double dy) {
  if (dy == 0) return;
  if (onTurning) onTurning(true);
  step(dy);
  if (onTurn) onTurn(value());
  // Each wheel event bumps the generation, and only the timer of the latest one sends. Notches at
  // 0, 0.1 and 0.15 s give generations 1 to 3; the first two timers return, and the third sends
  // once at 0.35 s.
  const unsigned generation = ++wheelGeneration_;
  QPointer<LevelKnob> self(this);
  MainQueue::main().after(0.2, [self, generation] {
    if (!self || generation != self->wheelGeneration_) return;  // a later event took over
    if (self->callBack) self->callBack(self->value());
    if (self->onTurning) self->onTurning(false);
  });
}


StripKnob::StripKnob(QWidget* parent) : KnobBase(100, QColor(), QColor(), parent) {
  setMinimumSize(36, 36);
}

double StripKnob::pointerExtraRadians() const { return width() > 0 ? 2.0 / width() : 0; }

void StripKnob::stepAndReport(double direction) {
  knob_.step(direction);
  if (callBack) callBack(value());
  update();
}

void StripKnob::setControlValue(double v) {
  knob_.set(std::round(v));
  if (callBack) callBack(value());
  update();
}

void StripKnob::dragBy(double dy) {
  if (dy == 0) return;
  if (++calculCount_ % 3 == 0) {
    calculCount_ = 0;
    stepAndReport(-dy);
  }
}

void StripKnob::wheelBy(double dy) {
  if (dy != 0) stepAndReport(dy);
}


}  // namespace k5::ui
