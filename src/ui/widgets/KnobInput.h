#pragma once
// The input every knob of the panel shares: a left-button drag reports the vertical
// distance since the last event (upwards positive), the wheel its movement in the knob's
// units, the keys step the value through ValueControl (arrows, pages, Home, End), and the
// focus ring repaints. A knob says only what a press, a drag, a release and a wheel turn do.
#include <QFocusEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QWheelEvent>

#include "ui/widgets/Accessibility.h"
#include "ui/widgets/Controls.h"

namespace k5::ui {

template <class Widget>
class KnobInput : public Widget, public ValueControl {
 public:
  using Widget::Widget;

 protected:
  virtual void pressInput() {}
  // `up`: pixels moved upwards since the last drag event; `fine`: Shift held.
  virtual void dragInput(double up, bool fine) = 0;
  virtual void releaseInput() {}
  // `up`: the wheel's movement in wheelAmount()'s units, upwards positive.
  virtual void wheelInput(double up, bool fine) = 0;
  virtual double wheelAmount(const QWheelEvent* e) const = 0;

  void mousePressEvent(QMouseEvent* e) override {
    lastY_ = e->position().y();
    pressInput();
  }
  void mouseMoveEvent(QMouseEvent* e) override {
    if (!(e->buttons() & Qt::LeftButton)) return;
    const double y = e->position().y();
    const double up = lastY_ - y;  // Qt counts y downwards
    lastY_ = y;
    dragInput(up, e->modifiers() & Qt::ShiftModifier);
  }
  void mouseReleaseEvent(QMouseEvent*) override { releaseInput(); }
  void wheelEvent(QWheelEvent* e) override {
    // A wheel meant for the scrolling panel passes through (see takesWheel).
    if (!takesWheel(this, e)) {
      e->ignore();
      return;
    }
    // Horizontal scrolling is not the knob's.
    if (const double amount = wheelAmount(e); amount != 0) wheelInput(amount, e->modifiers() & Qt::ShiftModifier);
    e->accept();
  }
  void keyPressEvent(QKeyEvent* e) override {
    if (!handleValueKey(*this, e)) Widget::keyPressEvent(e);
  }
  void focusInEvent(QFocusEvent* e) override {
    Widget::focusInEvent(e);
    this->update();
  }
  void focusOutEvent(QFocusEvent* e) override {
    Widget::focusOutEvent(e);
    this->update();
  }

 private:
  double lastY_ = 0;
};

}  // namespace k5::ui
