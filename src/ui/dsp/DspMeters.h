#pragma once
// The DSP window's level meters: bars with scale labels beside them, one or two to a meter,
// under a title box with the level as text; all drawn on one frame clock.
//
// Main thread only.
#include <QColor>
#include <QLabel>
#include <QPixmap>
#include <QStringList>
#include <QWidget>
#include <functional>
#include <vector>

#include "ui/dsp/DspParameterView.h"
#include "ui/dsp/DspWidgetLogic.h"

namespace k5::ui {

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

}  // namespace k5::ui
