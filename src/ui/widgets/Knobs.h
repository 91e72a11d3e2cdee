#pragma once
// The panel's knobs: the big knob of input gains and analogue volumes (reports on release
// or when the wheel stops, pausing the device poll meanwhile) and the small knob of a
// destination strip (reports on every step).
#include <QColor>
#include <QLineF>
#include <QWidget>
#include <functional>

#include "ui/logic/KnobLogic.h"
#include "ui/widgets/Accessibility.h"
#include "ui/widgets/KnobInput.h"

namespace k5::ui {

class KnobBase : public KnobInput<QWidget> {
  Q_OBJECT
 public:
  KnobBase(int max, QColor bg, QColor fg, QWidget* parent);

  // Keyboard and screen readers: whole steps 0..max.
  double controlValue() const override { return value(); }
  double controlMinimum() const override { return 0; }
  double controlMaximum() const override { return knob_.max(); }
  double controlStep() const override { return 1; }
  std::function<void(int)> callBack;

  // Shows `v` without calling the callback.
  void setValue(double v);
  int value() const { return knob_.value(); }
  double progress() const { return knob_.fraction(); }
  int avgCount() const { return knob_.max(); }
  // One step as a drag or wheel event makes it (tests and keyboard use).
  void step(double direction);
  // The pointer as drawn, in widget coordinates.
  QLineF pointer() const;

 protected:
  void paintEvent(QPaintEvent*) override;
  void pressInput() override { calculCount_ = 0; }
  // Wheel notches.
  double wheelAmount(const QWheelEvent* e) const override;
  virtual QString labelText() const { return {}; }
  virtual double pointerExtraRadians() const { return 0; }
  double trackWidth() const;
  double trackRadius() const;

  KnobValue knob_;
  QColor bgCcolor_, froColor_;
  int calculCount_ = 0;
};

class LevelKnob : public KnobBase {
  Q_OBJECT
 public:
  explicit LevelKnob(int max = 100, QColor bg = QColor(), QColor fg = QColor(), QWidget* parent = nullptr);

  // Input handling, public so tests can drive exact event sequences.
  void dragBy(double dy);   // one mouse-dragged event with vertical delta dy (y down)
  void release();           // mouse-up
  void wheelBy(double dy);  // one wheel event of dy notches (up positive)
  // A value set from the keyboard or a screen reader: sent at once, like a release.
  void setControlValue(double v) override;
  QString controlText() const override;
  // Hears every step of a drag or the wheel as the knob shows it (callBack hears the value
  // only when it is sent).
  std::function<void(int)> onTurn;
  // Told true while the knob is being turned and false again once its value was sent (1 s
  // after a release, at once after the wheel stops): the owner holds the device poll
  // meanwhile, so the poll does not set the knob back. Called also after the knob is gone.
  std::function<void(bool turning)> onTurning;

 protected:
  void dragInput(double up, bool) override { dragBy(-up); }
  void releaseInput() override { release(); }
  void wheelInput(double up, bool) override { wheelBy(up); }
  QString labelText() const override;

 private:
  unsigned wheelGeneration_ = 0;
};

class StripKnob : public KnobBase {
  Q_OBJECT
 public:
  explicit StripKnob(QWidget* parent = nullptr);
  void dragBy(double dy);
  void wheelBy(double dy);
  void setControlValue(double v) override;

 protected:
  void dragInput(double up, bool) override { dragBy(-up); }
  void wheelInput(double up, bool) override { wheelBy(up); }
  double pointerExtraRadians() const override;

 private:
  void stepAndReport(double direction);
};

}  // namespace k5::ui
