#pragma once
// The DSP window's knobs: the stepped knob, the knob with a title box and side labels that
// edits one field, and the main output knob.
//
// A knob pauses the device state's poll while the user turns it. Main thread only.
#include <QColor>
#include <QLabel>
#include <functional>
#include <optional>

#include "core/state/DeviceState.h"
#include "ui/dsp/DspParameterView.h"
#include "ui/dsp/DspWidgetLogic.h"
#include "ui/widgets/KnobInput.h"

namespace k5::ui {

// Vertical wheel movement of a Qt wheel event in the knobs' units: one notch of a mouse
// wheel is 0.1 (one fine step), touchpad pixels count 0.01 each.
double knobWheelDelta(const QWheelEvent* e);

// The knob of a knob-with-title: value in start … end, stepped by drag and wheel with the
// increments of DspWidgetLogic; `callBack` hears every change. setValue() moves it silently.
class DspKnob : public KnobInput<DspParameterView> {
  Q_OBJECT
 public:
  DspKnob(DeviceState& state, double start, double end, double step, QColor color, QWidget* parent = nullptr);
  ~DspKnob() override;
  double controlValue() const override { return currentValue; }
  double controlMinimum() const override { return startValue; }
  double controlMaximum() const override { return endValue; }
  double controlStep() const override { return step; }
  QString controlText() const override;
  // A value from the keyboard or a screen reader: shown and reported like a drag.
  void setControlValue(double v) override;
  std::function<void(double)> callBack;
  double startValue, endValue, step;
  double currentValue;
  double avgCount;  // steps of the full turn
  int calculCount = 0;
  QColor color;
  // A frequency knob: turns on a logarithmic scale (see KnobRange).
  bool logarithmic = false;

  void setValue(double v);
  // Input, public so tests drive exact sequences. d: vertical movement, y upwards; `fine`:
  // Shift held (fine steps on a logarithmic knob).
  void dragBy(double d, bool fine = false);
  void release();
  void wheelBy(double d, bool fine = false);
  QSize sizeHint() const override { return {56, 56}; }

 protected:
  void paintEvent(QPaintEvent*) override;
  void pressInput() override;
  void dragInput(double up, bool fine) override { dragBy(up, fine); }
  void releaseInput() override { release(); }
  void wheelInput(double up, bool fine) override { wheelBy(up, fine); }
  double wheelAmount(const QWheelEvent* e) const override { return knobWheelDelta(e); }
  void keyPressEvent(QKeyEvent* e) override;

 private:
  dspw::KnobRange range() const { return {startValue, endValue, step, logarithmic}; }
  DeviceState& state_;
  // A drag of a logarithmic knob goes from where it started by all the pixels moved since,
  // so that rounding to whole steps does not add up over many one-pixel moves. Reset by a
  // press, a release and a change of Shift.
  std::optional<double> dragAnchor_;
  double dragPixels_ = 0;
  bool dragFine_ = false;
};

// Knob with a title box and side labels that edits `field` over the field's range: shows
// each change at once and sends it after a 0.2 s pause, rounded to two decimals.
class TitledKnob : public DspParameterView {
  Q_OBJECT
 public:
  TitledKnob(DeviceState& state, const DspField& field, const QString& title, double step, QColor color,
             QWidget* parent = nullptr);
  TitledField* titleView;
  DspKnob* circleView;
  QLabel *leftLabel, *rightLabel;
  QString leftStr, rightStr, title;
  QColor color;
  double startValue, endValue, step;

  const QString& titleValue() const { return titleView->titleValue; }
  // The show path: the box shows `text` and valueNum becomes its number (0 without one).
  void setTitleValue(const QString& text);
  // Shows a setting's value: pointer at `v`, text "%.2f"; sends nothing.
  void showValue(double v);
  void showField(const DSPSetting& s) override { showValue(fieldValue(s, *field())); }
  void collectField(DSPSetting& s) const override { setFieldValue(s, *field(), valueNum); }
  // Writes the value, keeps it as valueNum and, with `post` and linking on, tells the
  // mirrored knob.
  void send(bool post, float value);
  // The value box was edited by the user.
  void editEnded(const QString& text);
  bool settlePending() const { return settling_; }
  // Widens the column, where the section has the room, so that the range's ends stand
  // beside the dial rather than over the ends of its arc.
  void widenForRange();
  // Makes it a frequency knob, turning on a logarithmic scale.
  void setLogarithmic(bool on);

 protected:
  void addressChanged() override;

 private:
  void changed(double x);
  void linkReceived(const Notification& n);
  DeviceState& state_;
  unsigned generation_ = 0;
  bool settling_ = false;
  ObserverToken linkObserver_;
};

// The main output knob: 0 … kMax in steps of 1, the main output level being value − 60 dB.
// Drag reports on every moving event, the wheel after a 0.2 s pause, the release always.
class MainLevelKnob : public KnobInput<DspParameterView> {
  Q_OBJECT
 public:
  // The top of the track is +12 dB, the highest main output level the processor takes.
  static constexpr int kMax = 72;
  explicit MainLevelKnob(DeviceState& state, QWidget* parent = nullptr);
  ~MainLevelKnob() override;
  double controlValue() const override { return currentValue; }
  double controlMinimum() const override { return 0; }
  double controlMaximum() const override { return kMax; }
  double controlStep() const override { return 1; }
  QString controlText() const override;
  // A value from the keyboard or a screen reader: sent at once, like a release.
  void setControlValue(double v) override;
  std::function<void(int)> callBack;
  int currentValue = 0;
  int calculCount = 0;
  void setValue(double v);
  void dragBy(double d);  // y upwards
  void release();
  void wheelBy(double d);
  QSize sizeHint() const override { return {120, 120}; }

 protected:
  void paintEvent(QPaintEvent*) override;
  void pressInput() override { calculCount = 0; }
  void dragInput(double up, bool) override { dragBy(up); }
  void releaseInput() override { release(); }
  void wheelInput(double up, bool) override { wheelBy(up); }
  double wheelAmount(const QWheelEvent* e) const override { return knobWheelDelta(e); }

 private:
  void stepBy(double direction);
  DeviceState& state_;
  unsigned generation_ = 0;
};

}  // namespace k5::ui
