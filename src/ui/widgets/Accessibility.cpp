/*
 * Gives custom value widgets keyboard stepping and an accessibility value interface through the
 * ValueControl abstraction. keyMove maps a key to a move, movedValue computes the new value on the
 * control's step grid, and handleValueKey applies it. makeValueControl gives a widget strong focus
 * and, on first use, installs a factory that wraps any ValueControl widget in ValueAccessible so
 * assistive tools can read and set its value. paintFocusRing draws the focus mark for such
 * widgets.
 */
#include "ui/widgets/Accessibility.h"

#include <QAccessible>
#include <QAccessibleValueInterface>
#include <QAccessibleWidget>
#include <QKeyEvent>
#include <QPainter>
#include <QWidget>
#include <algorithm>
#include <cmath>

namespace k5::ui {

QString ValueControl::controlText() const { return QString::number(controlValue()); }

// Right and Up both step up, Left and Down step down; any unmapped key gives nullopt.
std::optional<KeyMove> keyMove(int key) {
  switch (key) {
    case Qt::Key_Up:
    case Qt::Key_Right: return KeyMove::stepUp;
    case Qt::Key_Down:
    case Qt::Key_Left: return KeyMove::stepDown;
    case Qt::Key_PageUp: return KeyMove::pageUp;
    case Qt::Key_PageDown: return KeyMove::pageDown;
    case Qt::Key_Home: return KeyMove::toMinimum;
    case Qt::Key_End: return KeyMove::toMaximum;
    default: return std::nullopt;
  }
}

double movedValue(const ValueControl& c, KeyMove move) {
  const double lo = c.controlMinimum(), hi = c.controlMaximum(), step = c.controlStep();
  // A page is a tenth of the range but never less than ten steps: 0–100 with step 1 gives 10,
  // 0–1000 gives 100, and 0–10 still gives 10.
  const double page = std::max(10 * step, (hi - lo) / 10);
  double v = c.controlValue();
  switch (move) {
    case KeyMove::stepUp: v += step; break;
    case KeyMove::stepDown: v -= step; break;
    case KeyMove::pageUp: v += page; break;
    case KeyMove::pageDown: v -= page; break;
    case KeyMove::toMinimum: v = lo; break;
    case KeyMove::toMaximum: v = hi; break;
  }
  // Whole steps from the minimum, so a page of a tenth of the range stays on the grid.
  if (step > 0) v = lo + std::round((v - lo) / step) * step;
  // Snapping comes before the clamp, so a value rounded past either end is pulled back; with lo 0
  // and step 0.5, a value of 3.3 rounds to 7 steps, 3.5.
  return std::clamp(v, lo, hi);
}

// Unmapped keys return false so the caller can pass them on; a mapped key is accepted even at a
// limit, and setControlValue runs only on a change.
bool handleValueKey(ValueControl& c, QKeyEvent* e) {
  const auto move = keyMove(e->key());
  if (!move) return false;
  const double v = movedValue(c, *move);
  if (v != c.controlValue()) c.setControlValue(v);
  e->accept();
  return true;
}

namespace {

// Exposes the widget as a dial whose value interface reads and writes through the ValueControl.
class ValueAccessible : public QAccessibleWidget, public QAccessibleValueInterface {
 public:
  ValueAccessible(QWidget* w, ValueControl* c) : QAccessibleWidget(w, QAccessible::Dial), control_(c) {}

  void* interface_cast(QAccessible::InterfaceType t) override {
    if (t == QAccessible::ValueInterface) return static_cast<QAccessibleValueInterface*>(this);
    return QAccessibleWidget::interface_cast(t);
  }
  QString text(QAccessible::Text t) const override {
    if (t == QAccessible::Value) return control_->controlText();
    return QAccessibleWidget::text(t);
  }
  QVariant currentValue() const override { return control_->controlValue(); }
  // Values set by assistive tools are clamped to the range but not snapped to the step grid.
  void setCurrentValue(const QVariant& v) override {
    const double x = std::clamp(v.toDouble(), control_->controlMinimum(), control_->controlMaximum());
    if (x != control_->controlValue()) control_->setControlValue(x);
  }
  QVariant maximumValue() const override { return control_->controlMaximum(); }
  QVariant minimumValue() const override { return control_->controlMinimum(); }
  QVariant minimumStepSize() const override { return control_->controlStep(); }

 private:
  ValueControl* control_;
};

// Returning null for anything that is not a ValueControl widget leaves it to Qt's other factories
// and defaults.
QAccessibleInterface* valueFactory(const QString&, QObject* object) {
  auto* w = qobject_cast<QWidget*>(object);
  if (!w) return nullptr;
  if (auto* c = dynamic_cast<ValueControl*>(w)) return new ValueAccessible(w, c);
  return nullptr;
}

}  // namespace

void makeValueControl(QWidget* w, const QString& accessibleName) {
  // The static local installs the factory once per process, whichever widget comes first.
  static const bool installed = [] {
    QAccessible::installFactory(valueFactory);
    return true;
  }();
  (void)installed;
  // Strong focus lets the widget take focus by tab and by click, so it receives the keys
  // handleValueKey reads.
  w->setFocusPolicy(Qt::StrongFocus);
  if (!accessibleName.isEmpty()) w->setAccessibleName(accessibleName);
}

void paintFocusRing(QPainter& p, const QRectF& r) {
  // Save and restore keep the caller's painter state; the one-pixel inset keeps the 1.5-pixel
  // dotted pen inside r.
  p.save();
  p.setRenderHint(QPainter::Antialiasing);
  p.setBrush(Qt::NoBrush);
  p.setPen(QPen(QColor(120, 170, 255), 1.5, Qt::DotLine));
  p.drawRoundedRect(r.adjusted(1, 1, -1, -1), 4, 4);
  p.restore();
}

}  // namespace k5::ui
