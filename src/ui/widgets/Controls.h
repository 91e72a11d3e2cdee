#pragma once
// Small widgets of the panels: level meter, toggle switch, wheel-driven slider.
#include <QAbstractButton>
#include <QSlider>
#include <QWidget>
#include <functional>

class QWheelEvent;

namespace k5::ui {

// Whether a wheel event moves vertically. Horizontal swipes and the begin/end phases of a
// touchpad scroll carry no vertical motion; the vertical controls ignore them.
bool movesVertically(const QWheelEvent* e);

// Whether `control` (a knob, slider or crosspoint) takes a vertical wheel event. Inside a
// view that scrolls up and down, the wheel scrolls the view unless the control has the
// focus (clicked or tabbed to): a user scrolling past a knob must not turn it.
bool takesWheel(const QWidget* control, const QWheelEvent* e);

// A horizontal bar: green, turning yellow and orange only above 0.6.
class LevelMeter : public QWidget {
  Q_OBJECT
 public:
  explicit LevelMeter(QWidget* parent = nullptr);
  void setLevel(double level);  // 0..1; other values are clamped
  double level() const { return level_; }
  void setHighlighted(bool on);  // white border (hover highlight)
  bool highlighted() const { return highlighted_; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  double level_ = 0;
  bool highlighted_ = false;
};

// A titled toggle ("48v", "M", "Hi"). A click flips it, shows the new state and calls
// `handler` with it; setOn() shows a state read from the device and calls nothing.
class ToggleButton : public QAbstractButton {
  Q_OBJECT
 public:
  explicit ToggleButton(const QString& title, QWidget* parent = nullptr);
  std::function<void(bool)> handler;
  void setOn(bool on);
  bool isOn() const { return isChecked(); }
  QSize sizeHint() const override { return {34, 22}; }

 protected:
  void paintEvent(QPaintEvent*) override;
  void nextCheckState() override;

 private:
  bool setByProgram_ = true;
};

// A slider whose wheel moves it by the accelerated step and then calls wheelCallBack.
class StepSlider : public QSlider {
  Q_OBJECT
 public:
  explicit StepSlider(Qt::Orientation o = Qt::Horizontal, QWidget* parent = nullptr);
  std::function<void(StepSlider*)> wheelCallBack;
  void wheelBy(double delta);

 protected:
  void wheelEvent(QWheelEvent* e) override;
};

}  // namespace k5::ui
