#pragma once
// The arithmetic of the DSP window's controls and meters, apart from the widgets so that it
// can be checked exactly: knob stepping with its random drag increments, knob resolution and
// geometry, side labels, and the meter display rule.
#include <QString>
#include <optional>
#include <random>

namespace k5::ui::dspw {

// ---- Meters ----------------------------------------------------------------------------

// What one bar shows for a linear level x and divisor D (70 for most bars, 60 for the
// reverb bars and the left main-out bar, so those reach 1.0 at 0 dB).
struct MeterReading {
  double fraction = 0;  // 0 = empty; may exceed 1 (the bar overshoots its frame)
  QString text;         // "-inf" or the level "%.2f"
};
// x ≤ 0 reads as −60 dB (text -60.00, empty bar); a tiny positive level below −60 dB reads
// "-inf"; otherwise the level is clamped to −60 … 10 dB.
MeterReading meterReading(float x, double divisor);

// End point of the bar's gradient in unit coordinates of the bar (start is the bottom
// centre): far above the bar while it is low, so only green shows; 2 − fraction above 0.6,
// bringing yellow and orange in as the bar rises.
inline double meterGradientEnd(double fraction) { return fraction <= 0.6 ? 5.0 : 2.0 - fraction; }

// ---- Knobs -----------------------------------------------------------------------------

// Number of steps of a full turn, (end − start) / step in decimal arithmetic: a Q knob
// (0.01 … 20, step 0.01) has 1999 steps, not 1998.9999….
double knobStepCount(double start, double end, double step);

// Side labels of a knob with title: the start as an integer above 1, else in the shortest
// float text (1.0, 0.0, 0.01); the end in thousands with "k" above 1000 (22k), else as an
// integer (400).
QString knobLeftLabel(double start);
QString knobRightLabel(double end);

struct KnobRange {
  double start = 0, end = 1, step = 1;
  // Frequency knobs: position, drag and wheel follow a logarithmic scale (equal turns are
  // equal ratios), the values stay the same numbers. Needs start > 0.
  bool logarithmic = false;
  bool fine() const { return step < 0.1; }  // the 0.01-step Q knobs
  bool logScale() const { return logarithmic && start > 0 && end > start; }
};

// Octaves a frequency knob moves: per pixel of drag, per wheel notch; with Shift a tenth
// of the drag and an eighth of the notch.
inline constexpr double kOctavesPerDragPixel = 1.0 / 24;
inline constexpr double kOctavesPerFineDragPixel = 1.0 / 240;
inline constexpr double kOctavesPerNotch = 1.0 / 6;
inline constexpr double kOctavesPerFineNotch = 1.0 / 48;

// Where `value` lies on a logarithmic knob, 0 at the start and 1 at the end.
double knobLogPosition(const KnobRange& r, double value);

// Position of `value` on the knob: the pointer angle in degrees (240 at the start, −60 at
// the end) and the fraction where the foreground arc ends.
double knobPointerDegrees(const KnobRange& r, double avgCount, double value);
double knobArcFraction(const KnobRange& r, double avgCount, double value);

// Source of the random drag increments; tests seed it to make sequences repeatable.
std::mt19937& knobRandom();

// New knob value after one input event with vertical movement d (y upwards: positive d
// turns the knob up; a drag in pixels, the wheel in tenths of a notch). A logarithmic knob
// moves by the octaves above (`fine`: Shift held), rounded to whole steps and at least one
// step. Other drag increments are random by the knob's scale (two-thousand scales 5–50,
// attack 5–10, Q 0.04–0.2; frequency scales that are not logarithmic 200–250); the wheel
// moves one unit for a single notch and more for fast scrolling. Limited to end, then to
// start.
double knobDragStep(const KnobRange& r, double value, double d, bool fine = false);
double knobWheelStep(const KnobRange& r, double value, double d, bool fine = false);

// Text of a number as the value boxes show it after a send: the shortest float text
// (-12.0, 1000.0, 0.71).
QString shortText(double v);
// "%.2f".
QString twoDecimals(double v);
// A float as the decimal number its shortest text stands for: 0.01f → 0.01, not
// 0.00999999977…, so that a control whose range comes from the parameter table (floats)
// counts its steps from the number its label shows.
double decimalOf(float v);
// `v` rounded as "%.2f" shows it, read back as a float (what a knob sends).
float roundedTwoDecimals(double v);
// A value box's text read as a number; nothing for text that is not a finite number.
std::optional<double> parseNumber(const QString& text);

}  // namespace k5::ui::dspw
