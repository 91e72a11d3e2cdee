/*
 * Computes what the DSP window's controls and meters show and how far they move. Meter levels
 * become a bar fraction and a two-decimal text. Knob step counts are taken in millionths so they
 * come out exact, and position, pointer angle and arc follow either the step count or the log
 * scale. Drag and wheel steps choose an increment from the knob's range. Every random drag
 * increment comes from the one generator returned by knobRandom, so seeding it makes a sequence
 * repeat. The text helpers format values for the boxes and parse typed numbers back.
 */
#include "ui/dsp/DspWidgetLogic.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "dsp/DSPSetting.h"

namespace k5::ui::dspw {

MeterReading meterReading(float x, double divisor) {
  const float level = k5::meterDb(x);
  // A level under −60 dB gives an empty bar and "-inf", so the clamp below in effect only caps the
  // top at 10 dB. At divisor 70, 0 dB gives (0 + 60) / 70 ≈ 0.857, and 10 dB gives 1.0.
  if (level < -60.0f) return {0.0, QStringLiteral("-inf")};
  const double l = std::clamp(static_cast<double>(level), -60.0, 10.0);
  return {(l + 60.0) / divisor, twoDecimals(l)};
}

namespace {
// Millionths: every start, end and step of the editors is a whole number of them, so the
// step count comes out exact.
std::int64_t micro(double v) { return static_cast<std::int64_t>(std::llround(v * 1e6)); }
}  // namespace

double knobStepCount(double start, double end, double step) {
  const std::int64_t st = micro(step);
  // A zero or negative step would divide by zero or flip the sign, so the count falls back to 1.
  // Example: start 0.01, end 20, step 0.01 gives (20000000 − 10000) / 10000 = 1999.
  if (st <= 0) return 1;
  return static_cast<double>(micro(end) - micro(start)) / static_cast<double>(st);
}

QString knobLeftLabel(double start) {
  // Above 1 the start is truncated to an integer (20 → "20"). At or below 1 it keeps its short
  // float text.
  if (start > 1) return QString::number(static_cast<long long>(start));
  return shortText(start);
}

QString knobRightLabel(double end) {
  // Integer division truncates, so 22050 shows "22k". Exactly 1000 is not above 1000 and shows
  // "1000".
  if (end > 1000) return QString::number(static_cast<long long>(end / 1000)) + "k";
  return QString::number(static_cast<long long>(end));
}

namespace {
double stepsFromStart(const KnobRange& r, double value) {
  const double n = value - r.start;
  // Fine knobs count hundredths, which matches a step count taken at step 0.01: value 1.5 from
  // start 0.01 gives 149.
  return r.fine() ? n * 100.0 : n;
}
}  // namespace

double knobLogPosition(const KnobRange& r, double value) {
  // Any knob not on the log scale gets 0, which is why callers check logScale first.
  if (!r.logScale()) return 0;
  const double v = std::clamp(value, r.start, r.end);
  // The clamp keeps v / start at 1 or more, so the result stays in 0 … 1. For a 20 … 20000 Hz
  // knob, 632 Hz gives log(31.6) / log(1000) ≈ 0.5.
  return std::log(v / r.start) / std::log(r.end / r.start);
}

double knobPointerDegrees(const KnobRange& r, double avgCount, double value) {
  // The pointer sweeps 300° clockwise, from 240° at the start to −60° at the end. A zero step
  // count leaves it at the start.
  if (r.logScale()) return 240.0 - 300.0 * knobLogPosition(r, value);
  if (avgCount <= 0) return 240.0;
  return 240.0 - 300.0 * stepsFromStart(r, value) / avgCount;
}

double knobArcFraction(const KnobRange& r, double avgCount, double value) {
  if (r.logScale()) return knobLogPosition(r, value);
  // Fine knobs measure the arc against end rather than end − start.
  if (r.fine()) return r.end != 0 ? (value - r.start) / r.end : 0;
  return avgCount > 0 ? stepsFromStart(r, value) / avgCount : 0;
}

std::mt19937& knobRandom() {
  // The generator is seeded once from random_device on first use. It is a function-local static,
  // so every knob draws from the same sequence.
  static std::mt19937 rng{std::random_device{}()};
  return rng;
}

namespace {
int randomInt(int a, int b) { return std::uniform_int_distribution<int>(a, b)(knobRandom()); }
double randomReal(double a, double b) { return std::uniform_real_distribution<double>(a, b)(knobRandom()); }

double limit(const KnobRange& r, double v) {
  if (v > r.end) v = r.end;
  if (v < r.start) v = r.start;
  return v;
}

// A Q knob is recognised only by an end of exactly 20 together with a fine step.
bool isQKnob(const KnobRange& r) { return r.end == 20 && r.fine(); }

// `v` moved by `octaves` on a logarithmic knob, in whole steps and at least one, so that
// a small move near the start (5 Hz up 1/48 octave is 5.07) still goes somewhere.
double moveOctaves(const KnobRange& r, double v, double octaves) {
  // A zero move only clamps the value into range.
  if (octaves == 0) return limit(r, v);
  // Values below the start move from the start, so a value of 0 still goes somewhere.
  const double from = std::max(v, r.start);
  double next = std::round(from * std::exp2(octaves) / r.step) * r.step;
  // Rounding can land back on v, and the forced single step keeps the move going in its direction.
  // Example: 5 Hz with step 1 moved up 1/48 octave rounds 5.07 to 5, so next becomes 6.
  if (octaves > 0 && next <= v) next = v + r.step;
  if (octaves < 0 && next >= v) next = v - r.step;
  return limit(r, next);
}
}  // namespace

double knobDragStep(const KnobRange& r, double v, double d, bool fine) {
  if (r.logScale()) return moveOctaves(r, v, d * (fine ? kOctavesPerFineDragPixel : kOctavesPerDragPixel));
  const double sign = d > 0 ? 1.0 : -1.0;
  double next;
  // Ranges are told apart by their end: 10000 and up, 1000 and up, exactly 400, the Q knob, and
  // everything else, which moves one step in the direction of d.
  if (r.end >= 10000)
    next = std::trunc(v + sign * (200 + randomInt(0, 50)));
  else if (r.end >= 1000)
    next = std::trunc(v + sign * (5 + randomInt(0, 45)));
  else if (r.end == 400)
    next = std::trunc(v + sign * (5 + randomInt(0, 5)));
  else if (isQKnob(r))
    next = v + sign * randomReal(0.04, 0.2);
  else
    next = d > 0 ? v + r.step : v - r.step;
  return limit(r, next);
}

double knobWheelStep(const KnobRange& r, double v, double d, bool fine) {
  if (r.logScale()) return moveOctaves(r, v, d * 10 * (fine ? kOctavesPerFineNotch : kOctavesPerNotch));
  // d comes in tenths of a notch, so k counts notches, truncated. One notch is 0.1 → k = 1; a fast
  // scroll of 0.5 → k = 5.
  const int k = static_cast<int>(std::trunc(d * 10));
  // A single notch moves one unit. A larger k is scaled by range: ×3 from 10000 (k = 5 → 15), ×½
  // from 1000, ×1/9 at 400, and k / 110 on a Q knob.
  const bool one = k == 1 || k == -1;
  double next;
  if (r.end >= 10000)
    next = std::trunc(one ? v + k : v + 3.0 * k);
  else if (r.end >= 1000)
    next = std::trunc(one ? v + k : v + k / 2.0);
  else if (r.end == 400)
    next = std::trunc(one ? v + k : v + k / 9.0);
  else if (isQKnob(r))
    next = one ? v + k * 0.01 : v + k / 110.0;
  else
    next = d > 0 ? v + r.step : v - r.step;
  return limit(r, next);
}

QString shortText(double v) { return QString::fromStdString(k5::floatText(static_cast<float>(v))); }

QString twoDecimals(double v) { return QString::asprintf("%.2f", v); }

// Going through the shortest text removes float noise: 0.01f becomes 0.01.
double decimalOf(float v) { return shortText(v).toDouble(); }

float roundedTwoDecimals(double v) { return twoDecimals(v).toFloat(); }

std::optional<double> parseNumber(const QString& text) {
  bool ok = false;
  const double v = text.trimmed().toDouble(&ok);
  // Trimmed text that fails to parse, or parses to infinity or NaN, gives nothing.
  if (!ok || !std::isfinite(v)) return std::nullopt;
  return v;
}

}  // namespace k5::ui::dspw
