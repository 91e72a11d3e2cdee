#include "ui/widgets/Controls.h"

#include <QAbstractScrollArea>
#include <QLinearGradient>
#include <QPainter>
#include <QScrollBar>
#include <QWheelEvent>
#include <cmath>

#include "ui/logic/KnobLogic.h"
#include "ui/widgets/Accessibility.h"

namespace k5::ui {

bool movesVertically(const QWheelEvent* e) { return e->angleDelta().y() != 0 || e->pixelDelta().y() != 0; }

bool takesWheel(const QWidget* control, const QWheelEvent* e) {
  if (!movesVertically(e)) return false;
  if (control->hasFocus()) return true;
  for (const QWidget* w = control->parentWidget(); w; w = w->parentWidget())
    if (const auto* area = qobject_cast<const QAbstractScrollArea*>(w))
      if (area->verticalScrollBar()->maximum() > area->verticalScrollBar()->minimum()) return false;
  return true;
}

LevelMeter::LevelMeter(QWidget* parent) : QWidget(parent) { setMinimumSize(40, 6); }

void LevelMeter::setLevel(double level) {
  if (!(level > 0)) level = 0;  // NaN too
  if (level > 1) level = 1;
  if (level == level_) return;
  // Levels change on every poll; repaint only when the bar's pixels change (or, above 0.6,
  // its gradient visibly does), so a panel at rest does not repaint every meter ten times a
  // second.
  const auto pixels = [this](double l) { return static_cast<int>(std::lround(l * width())); };
  const bool visible = pixels(level) != pixels(level_) || (level > 0.6 && std::abs(level - level_) > 0.01);
  level_ = level;
  if (visible) update();
}

void LevelMeter::setHighlighted(bool on) {
  if (on == highlighted_) return;
  highlighted_ = on;
  update();
}

void LevelMeter::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), QColor(30, 30, 34));
  if (level_ > 0) {
    const double w = width() * level_;
    // The gradient's end point moves with the level so yellow and orange show only above 0.6.
    const double endX = level_ > 0.6 ? (2.0 - level_) : 5.0;
    QLinearGradient g(QPointF(0, 0), QPointF(w * endX, 0));
    g.setColorAt(0.0, QColor::fromRgbF(0, 0.8f, 0));
    g.setColorAt(0.5, QColor::fromRgbF(1, 1, 0));
    g.setColorAt(1.0, QColor::fromRgbF(1, 0.6f, 0));
    p.fillRect(QRectF(0, 0, w, height()), g);
  }
  if (highlighted_) {
    p.setPen(QPen(Qt::white, 1));
    p.drawRect(rect().adjusted(0, 0, -1, -1));
  }
}

ToggleButton::ToggleButton(const QString& title, QWidget* parent) : QAbstractButton(parent) {
  setText(title);
  setCheckable(true);
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::StrongFocus);  // Space flips it, as any button
}

void ToggleButton::setOn(bool on) {
  setByProgram_ = true;
  setChecked(on);
  update();
}

void ToggleButton::nextCheckState() {
  setByProgram_ = false;
  setChecked(!isChecked());
  if (handler) handler(isChecked());
}

void ToggleButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QColor bg;
  if (isChecked())
    bg = QColor::fromRgbF(1, 0, 0, 0.6f);
  else if (setByProgram_)
    bg = QColor::fromRgbF(0.251f, 0.251f, 0.251f);
  else
    bg = QColor::fromRgbF(0.902f, 0.588f, 0.635f, 0.7f);
  p.setPen(Qt::NoPen);
  p.setBrush(bg);
  p.drawRoundedRect(rect().adjusted(1, 1, -1, -1), 3, 3);
  p.setPen(Qt::white);
  QFont f = font();
  f.setPointSizeF(10);
  p.setFont(f);
  p.drawText(rect(), Qt::AlignCenter, text());
  if (hasFocus()) paintFocusRing(p, rect());
}

StepSlider::StepSlider(Qt::Orientation o, QWidget* parent) : QSlider(o, parent) {}

void StepSlider::wheelBy(double delta) {
  long v = static_cast<long>(value()) + sliderWheelStep(delta);
  if (v < minimum()) v = minimum();
  if (v > maximum()) v = maximum();
  setValue(static_cast<int>(v));
  if (wheelCallBack) wheelCallBack(this);
}

void StepSlider::wheelEvent(QWheelEvent* e) {
  if (!takesWheel(this, e)) {
    e->ignore();
    return;
  }
  // A notched wheel moves one line per notch (one step); a touchpad reports pixels, whose
  // larger deltas the acceleration turns into bigger steps.
  const double d = e->pixelDelta().isNull() ? e->angleDelta().y() / 120.0 : e->pixelDelta().y();
  wheelBy(d);
  e->accept();
}

}  // namespace k5::ui
