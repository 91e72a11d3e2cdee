#pragma once
// The DSP window's control widgets: knobs and sliders that send their own parameter once the
// user pauses for 0.2 s, checkboxes, level meters with scale labels, title boxes, the titled
// section frame and the main output knob.
//
// Every parameter widget knows its DspParamAddress and writes through dsp::writeParam. With
// the device state's `link` on, a user change is mirrored to the same control of the other
// channel (or the other input's reverb send): the sender posts "CircleWheelNotifyName"
// (knobs) or "sliderWheelNotifyName" (sliders) and the widget at the mirrored address
// applies and sends the value without posting again, so a change travels exactly once.
//
// Main thread only. Settle timers run on the main queue (virtual time in tests); a widget
// that is destroyed while a timer is pending sends nothing.
#include <QColor>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>
#include <QStringList>
#include <QWidget>
#include <functional>
#include <optional>
#include <vector>

#include "core/state/NotificationCenter.h"
#include "dsp/DspSync.h"
#include "ui/dsp/DspWidgetLogic.h"
#include "ui/widgets/Accessibility.h"
#include "ui/widgets/KnobInput.h"
#include "ui/widgets/Controls.h"

namespace k5::ui {

// Column widths of the section layouts.
inline constexpr int kKnobWidth = 66, kSliderWidth = 46, kMeterWidth = 52;

// Vertical wheel movement of a Qt wheel event in the knobs' units: one notch of a mouse
// wheel is 0.1 (one fine step), touchpad pixels count 0.01 each.
double knobWheelDelta(const QWheelEvent* e);

// Base of every parameter widget: its device address and the value it last showed or sent.
class DspParameterView : public QWidget {
  Q_OBJECT
 public:
  explicit DspParameterView(QWidget* parent = nullptr) : QWidget(parent) {}
  int feature = 0, channel = 0, function = 0, no = 0;
  float valueNum = 0;
  DspParamAddress address() const { return {feature, channel, function, no}; }
  void setAddress(const DspParamAddress& a);

 protected:
  // The name a screen reader gives the control: its title on one line, with the channel
  // for the per-channel sections.
  QString accessibleTitle(const QString& title) const;
  virtual void addressChanged() {}
};

// Title over an editable value field.
class TitledField : public QWidget {
  Q_OBJECT
 public:
  TitledField(const QString& title, QColor color, QWidget* parent = nullptr);
  QLabel* titleLable;
  QLineEdit* titleTextFeild;
  QString title;
  QString titleValue;  // what the field shows
  bool canEdit = true;
  // Called with the field's text when the user ends editing.
  std::function<void(const QString&)> textDidEndChange;
  void setTitleValue(const QString& text);
};

// Title over a value text that cannot be edited (meters).
class TitledReading : public QWidget {
  Q_OBJECT
 public:
  TitledReading(const QString& title, QColor color, QWidget* parent = nullptr);
  QLabel* titleLable;
  QLabel* titleTextFeild;
  QString title, titleValue;
  QColor color;
  void setTitleValue(const QString& text);
};

// Title over two value texts (the two-bar meters).
class TitledReadingPair : public QWidget {
  Q_OBJECT
 public:
  TitledReadingPair(const QString& title, QColor color, QWidget* parent = nullptr);
  QLabel *titleLable, *value1Lable, *value2Lable;
  QString title, value1, value2;
  QColor color;
  void setValues(const QString& v1, const QString& v2);
};

// A titled section of the window; the section's widgets go into `containView`.
class DspSection : public QFrame {
  Q_OBJECT
 public:
  DspSection(const QString& titleString, QColor color, QWidget* parent = nullptr);
  // Stacks the two channels' editors in `containView`, a rule between them.
  void stackChannels(QWidget* top, QWidget* bottom);
  QLabel* title;
  QWidget* containView;
  QString titleString;
  QColor color;
};

// Meters change up to 200 times a second, screens show 60 frames: meter widgets keep each
// new value at once but draw it at most once per frame, all together on one frame clock.
class MeterFrameClock {
 public:
  // `apply` runs at the next frame (once, however often it is requested meanwhile).
  static void request(QWidget* widget, std::function<void()> apply);
  // Draws everything pending now (before grabbing a picture of the window).
  static void flush();
};

// Vertical bars with scale labels beside them. A bar fills its frame from the bottom to
// fraction × height and may overshoot the frame (a headroom band above it stays visible).
class MeterColumn : public QWidget {
  Q_OBJECT
 public:
  // `headroom`: leave room above the frame for overshooting bars (meters); a slider's scale
  // has none and follows the slider's travel.
  MeterColumn(const QStringList& textArray, int bars, bool headroom = true, QWidget* parent = nullptr);
  QStringList textArray;
  void setFraction(int bar, double fraction);
  double fraction(int bar) const { return fractions_.at(static_cast<std::size_t>(bar)); }
  // The gradient's end point (y, unit coordinates of the bar) as last drawn.
  double gradientEnd(int bar) const { return dspw::meterGradientEnd(fraction(bar)); }
  QSize sizeHint() const override;
  // Where label i's tick is drawn: a number at its value between the first and last label.
  double labelY(int i) const;

 protected:
  void paintEvent(QPaintEvent*) override;
  void resizeEvent(QResizeEvent*) override;

 private:
  QRectF frame() const;
  QRectF slot(int bar) const;
  int barPixels(double fraction) const;
  std::vector<double> fractions_;
  bool headroom_;
  QPixmap background_;  // scale and empty slots, drawn once per size
};

// The knob of a knob-with-title: value in start … end, stepped by drag and wheel with the
// increments of DspWidgetLogic; `callBack` hears every change. setValue() moves it silently.
class DspKnob : public KnobInput<DspParameterView> {
  Q_OBJECT
 public:
  DspKnob(double start, double end, double step, QColor color, QWidget* parent = nullptr);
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
  // A drag of a logarithmic knob goes from where it started by all the pixels moved since,
  // so that rounding to whole steps does not add up over many one-pixel moves. Reset by a
  // press, a release and a change of Shift.
  std::optional<double> dragAnchor_;
  double dragPixels_ = 0;
  bool dragFine_ = false;
};

// Knob with a title box and side labels: shows each change at once and sends it after a
// 0.2 s pause, rounded to two decimals.
class TitledKnob : public DspParameterView {
  Q_OBJECT
 public:
  TitledKnob(const QString& title, double start, double end, double step, QColor color,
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
  unsigned generation_ = 0;
  bool settling_ = false;
  ObserverToken linkObserver_;
};

// A StepSlider that draws its bar and the section's knob picture.
class DspSlider : public StepSlider {
  Q_OBJECT
 public:
  DspSlider(const QString& imageName, QColor color, QWidget* parent = nullptr);
  QString imageName;
  QColor color;
  QSize sizeHint() const override { return {24, 150}; }
  // The handle's centre for `value`, in the slider's coordinates.
  double handleY(double value) const;
  static constexpr int kHandleHeight = 14;

 protected:
  void paintEvent(QPaintEvent*) override;
};

// Vertical slider with a title box and scale labels; the range comes from the labels (first
// = maximum, last = minimum). Sends its integer value after a 0.2 s pause.
class TitledSlider : public DspParameterView {
  Q_OBJECT
 public:
  TitledSlider(const QString& title, const QStringList& textArray, const QString& imageName, QColor color,
                    QWidget* parent = nullptr);
  TitledField* titleView;
  DspSlider* slider;
  QString title;
  QStringList textArray;
  QColor color;
  QString imageName;

  const QString& titleValue() const { return titleView->titleValue; }
  void setTitleValue(const QString& text);
  // Shows a setting's value: position and "%.2f" text; sends nothing.
  void showValue(double v);
  void send(bool post, float value);
  void editEnded(const QString& text);
  // A user change of the slider (tracking or wheel).
  void userChanged();
  bool settlePending() const { return settling_; }
  int sliderMaximum() const { return slider->maximum(); }
  int sliderMinimum() const { return slider->minimum(); }

 protected:
  void addressChanged() override;

 private:
  void setPosition(double v);
  void linkReceived(const Notification& n);
  unsigned generation_ = 0;
  bool settling_ = false;
  bool programmatic_ = false;
  ObserverToken linkObserver_;
};

// A titled checkbox. Mark "link" switches the device state's channel link; any other mark
// (the mono switch) sends 1.0 / 0.0 to its address.
class TitledCheckbox : public DspParameterView {
  Q_OBJECT
 public:
  TitledCheckbox(const QString& title, const QString& mark, QColor color, QWidget* parent = nullptr);
  QLabel* titleLable;
  QPushButton* btn;
  QString mark, title;
  QColor color;
  bool isOn() const { return btn->isChecked(); }
  // Shows a state without sending (the show path).
  void setOn(bool on);
  // What a click does with the new state.
  void clicked(bool on);

 private:
  void restyle();
};

// Vertical level meter with a title box and scale labels.
class TitledMeter : public DspParameterView {
  Q_OBJECT
 public:
  TitledMeter(const QString& title, const QString& value, const QStringList& textArray, QColor color,
                      QWidget* parent = nullptr);
  TitledReading* titleView;
  MeterColumn* bar;
  QString title, value;
  QStringList textArray;
  QColor color;
  // Shows linear level x by the meter display rule with divisor D.
  void showLevel(float x, double divisor);
  double fraction() const { return bar->fraction(0); }
  QString text() const { return titleView->titleValue; }
  // Fixes the column's width, the value text's included: a fixed-size text changes 200 times
  // a second without asking the layout to run again.
  void setColumnWidth(int w);
};

// Two-bar (left/right) level meter with one title box showing both texts.
class StereoMeter : public QWidget {
  Q_OBJECT
 public:
  StereoMeter(const QString& title, const QStringList& textArray, QColor color, QWidget* parent = nullptr);
  TitledReadingPair* titleView;
  MeterColumn* bars;  // bar 0 = left, bar 1 = right
  QStringList textArray;
  QString title, leftText, rightText;
  QColor color;
  void showLevels(float left, double leftDivisor, float right, double rightDivisor);
  double leftFraction() const { return bars->fraction(0); }
  double rightFraction() const { return bars->fraction(1); }
};

// The main output knob: 0 … kMax in steps of 1, the main output level being value − 60 dB.
// Drag reports on every moving event, the wheel after a 0.2 s pause, the release always.
class MainLevelKnob : public KnobInput<DspParameterView> {
  Q_OBJECT
 public:
  // The top of the track is +12 dB, the highest main output level the processor takes.
  static constexpr int kMax = 72;
  explicit MainLevelKnob(QWidget* parent = nullptr);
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
  unsigned generation_ = 0;
};


}  // namespace k5::ui
