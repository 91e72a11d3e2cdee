#include "ui/widgets/Knobs.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QWheelEvent>
#include <QPointer>
#include <cmath>

#include "core/state/ZELShareHelper.h"
#include "core/util/MainQueue.h"

namespace k5::ui {

namespace {
const QColor kDefaultFg(230, 150, 162);  // (0.902, 0.588, 0.635)
}

KnobBase::KnobBase(int max, QColor bg, QColor fg, QWidget* parent)
    : QWidget(parent),
      knob_(max),
      bgCcolor_(bg.isValid() ? bg : QColor(Qt::black)),
      froColor_(fg.isValid() ? fg : kDefaultFg) {
  setMinimumSize(40, 40);
}

void KnobBase::setValue(double v) {
  knob_.set(v);
  update();
}

void KnobBase::step(double direction) {
  knob_.step(direction);
  update();
}

void KnobBase::mousePressEvent(QMouseEvent* e) {
  lastY_ = e->position().y();
  calculCount_ = 0;
}

double KnobBase::dragDelta(QMouseEvent* e) {
  const double y = e->position().y();
  const double dy = y - lastY_;
  lastY_ = y;
  return dy;
}

void KnobBase::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const double side = std::min(width(), height());
  const double radius = (side - 8) / 2;
  const QPointF c(width() / 2.0, height() / 2.0);
  const QRectF arc(c.x() - radius, c.y() - radius, 2 * radius, 2 * radius);
  // Track: 300° from −120° clockwise, a 60° gap at the bottom (Qt angles: ccw, 1/16°).
  QPen pen(bgCcolor_, 8, Qt::SolidLine, Qt::FlatCap, Qt::RoundJoin);
  p.setPen(pen);
  p.drawArc(arc, 240 * 16, -300 * 16);
  pen.setColor(froColor_);
  p.setPen(pen);
  const double f = knob_.fraction();
  if (f > 0) p.drawArc(arc, 240 * 16, static_cast<int>(-300 * 16 * f));
  // Pointer.
  const double theta = knobPointerDegrees(f) * M_PI / 180.0 + pointerExtraRadians();
  const QPointF tip(c.x() + std::cos(theta) * (radius - 8), c.y() - std::sin(theta) * (radius - 8));
  const QPointF base(c.x() + std::cos(theta) * (radius * 0.35), c.y() - std::sin(theta) * (radius * 0.35));
  p.setPen(QPen(QColor(220, 220, 220), 2, Qt::SolidLine, Qt::RoundCap));
  p.drawLine(base, tip);
  const QString text = labelText();
  if (!text.isEmpty()) {
    QFont font = p.font();
    font.setPointSizeF(10);
    p.setFont(font);
    p.setPen(QColor(160, 160, 160));
    p.drawText(QRectF(0, c.y() + radius * 0.45, width(), 16), Qt::AlignHCenter | Qt::AlignTop, text);
  }
}

JyCircularView::JyCircularView(int max, QColor bg, QColor fg, QWidget* parent) : KnobBase(max, bg, fg, parent) {
  setMinimumSize(80, 80);
}

QString JyCircularView::labelText() const { return QString::number(knobLabelValue(value(), avgCount())); }

void JyCircularView::dragBy(double dy) {
  if (dy == 0) return;
  ZELShareHelper::shared().canReadStatue = false;
  if (++calculCount_ % 3 == 0) {
    calculCount_ = 0;
    step(-dy);
  }
}

void JyCircularView::release() {
  calculCount_ = 0;
  if (callBack) callBack(value());
  MainQueue::main().after(1.0, [] { ZELShareHelper::shared().canReadStatue = true; });
}

void JyCircularView::wheelBy(double dy) {
  ZELShareHelper::shared().canReadStatue = false;
  step(dy);
  const unsigned generation = ++wheelGeneration_;
  QPointer<JyCircularView> self(this);
  MainQueue::main().after(0.2, [self, generation] {
    if (!self || generation != self->wheelGeneration_) return;  // a later event took over
    if (self->callBack) self->callBack(self->value());
    ZELShareHelper::shared().canReadStatue = true;
  });
}

void JyCircularView::mouseMoveEvent(QMouseEvent* e) {
  if (e->buttons() & Qt::LeftButton) dragBy(dragDelta(e));
}

void JyCircularView::mouseReleaseEvent(QMouseEvent*) { release(); }

void JyCircularView::wheelEvent(QWheelEvent* e) {
  const double dy = e->angleDelta().y() / 120.0;
  if (dy == 0 && e->angleDelta().x() != 0) return;  // horizontal scrolling is not ours
  wheelBy(dy);
  e->accept();
}

JyVolumeVircleView::JyVolumeVircleView(QWidget* parent) : KnobBase(100, QColor(), QColor(), parent) {
  setMinimumSize(36, 36);
}

double JyVolumeVircleView::pointerExtraRadians() const { return width() > 0 ? 2.0 / width() : 0; }

void JyVolumeVircleView::stepAndReport(double direction) {
  knob_.step(direction);
  if (callBack) callBack(value());
  update();
}

void JyVolumeVircleView::dragBy(double dy) {
  if (dy == 0) return;
  if (++calculCount_ % 3 == 0) {
    calculCount_ = 0;
    stepAndReport(-dy);
  }
}

void JyVolumeVircleView::wheelBy(double dy) { stepAndReport(dy); }

void JyVolumeVircleView::mouseMoveEvent(QMouseEvent* e) {
  if (e->buttons() & Qt::LeftButton) dragBy(dragDelta(e));
}

void JyVolumeVircleView::wheelEvent(QWheelEvent* e) {
  wheelBy(e->angleDelta().y() / 120.0);
  e->accept();
}

}  // namespace k5::ui
