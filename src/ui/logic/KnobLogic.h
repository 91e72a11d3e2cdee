#pragma once
// The arithmetic of the panel's knobs and sliders, kept apart from the widgets so it can
// be checked exactly.
#include <cmath>
#include <cstdint>

namespace k5::ui {

// A knob's position: a fraction of its maximum, moved in steps of 1/max.
//
// The fraction is kept as the exact count of steps (a numerator over `max`), so k steps
// up from 0 always read back as k: summing 1/54 in binary floating point would give 16
// after 17 steps.
class KnobValue {
 public:
  explicit KnobValue(int max = 100) : max_(max > 0 ? max : 1) {}

  int max() const { return max_; }
  // Shows `v` (clamped to 0..max); a non-integer v is kept as it is.
  void set(double v) {
    if (!std::isfinite(v)) v = 0;
    units_ = v < 0 ? 0 : (v > max_ ? max_ : v);
  }
  // One step up (direction > 0) or down, clamped to 0..max.
  void step(double direction) { set(units_ + (direction > 0 ? 1.0 : -1.0)); }
  // fraction · max, truncated toward zero.
  int value() const { return static_cast<int>(std::trunc(units_ + 1e-9)); }
  double fraction() const { return units_ / max_; }

 private:
  int max_;
  double units_ = 0;  // fraction · max; integral except after set() with a fraction
};

// The big knob's label: the value, except that a gain knob (maximum 54) shows decibels:
// 0 for 0, value + 9 above.
inline int knobLabelValue(int value, int max) { return max == 54 ? (value == 0 ? 0 : value + 9) : value; }

// Pointer angle in degrees, counter-clockwise from +x: 240° at 0, −60° at the maximum.
inline double knobPointerDegrees(double fraction) { return 240.0 - 300.0 * fraction; }

// The wheel step of a DSP slider for a vertical wheel delta d.
inline int sliderWheelStep(double d) {
  double a, b;
  if (d > 0) {
    a = d > 10 ? d / 5 : d;
    b = a > 5 ? a * 0.5 : a;
    if (b <= 0.11) b *= 10;
  } else {
    a = d < -10 ? d / 5 : d;
    b = a < -5 ? a * 0.5 : a;
    if (b > -0.11) b *= 10;
  }
  return static_cast<int>(std::trunc(b));
}

// Crosspoint gain change for a vertical wheel delta (only while the crosspoint is on).
inline int crosspointWheelStep(double d) {
  if (d > 10) return 2;
  if (d > 0) return 1;
  if (d >= -10) return -1;
  return -2;
}


}  // namespace k5::ui
