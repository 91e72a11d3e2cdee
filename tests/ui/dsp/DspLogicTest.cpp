// The DSP controls' arithmetic: meter display rule, knob resolution, side labels, stepping.
#include <gtest/gtest.h>

#include <cmath>

#include "ui/dsp/DspWidgetLogic.h"

namespace {

using namespace k5::ui::dspw;

TEST(DspMeterRule, LevelsTextsAndFractionsByDivisor) {
  struct Case {
    float x;
    double divisor;
    const char* text;
    double fraction;
  };
  const Case cases[] = {
      {0.0f, 70, "-60.00", 0.0},            // exactly 0: −60 dB, an empty bar, but a number
      {-1.0f, 60, "-60.00", 0.0},           // negative levels read as 0
      {0.0005f, 70, "-inf", 0.0},           // about −66 dB: below the scale
      {1.0f, 60, "0.00", 1.0},              // reverb bars are full at 0 dB
      {1.0f, 70, "0.00", 60.0 / 70.0},
      {10.0f, 70, "10.00", 1.0},            // +20 dB is clamped to +10
      {10.0f, 60, "10.00", 70.0 / 60.0},    // …and overshoots a 60-divisor bar
      {0.5f, 70, "-6.02", (60 - 6.0206) / 70},
      {0.001f, 70, "-60.00", 0.0},          // exactly −60 dB stays on the scale
  };
  for (const auto& c : cases) {
    const auto r = meterReading(c.x, c.divisor);
    EXPECT_EQ(r.text.toStdString(), c.text) << c.x << " / " << c.divisor;
    EXPECT_NEAR(r.fraction, c.fraction, 1e-4) << c.x << " / " << c.divisor;
  }
}

TEST(DspMeterRule, GradientShowsYellowAndOrangeOnlyAboveSixTenths) {
  EXPECT_EQ(meterGradientEnd(0.3), 5.0);
  EXPECT_EQ(meterGradientEnd(0.6), 5.0);
  EXPECT_DOUBLE_EQ(meterGradientEnd(0.8), 1.2);
  EXPECT_DOUBLE_EQ(meterGradientEnd(1.1), 0.9);
}

TEST(DspKnobLogic, StepCountIsDecimalExact) {
  EXPECT_EQ(knobStepCount(0.01, 20, 0.01), 1999);
  EXPECT_EQ(knobStepCount(5, 22000, 1), 21995);
  EXPECT_EQ(knobStepCount(1, 10, 1), 9);
  EXPECT_EQ(knobStepCount(0, 400, 1), 400);
}

// The table's bounds are floats; a knob takes the decimal number each stands for.
TEST(DspKnobLogic, TableBoundsAsDecimals) {
  const std::pair<float, double> cases[] = {{0.01f, 0.01}, {5.0f, 5}, {22000.0f, 22000}, {-60.0f, -60}, {0.71f, 0.71}};
  for (auto [bound, decimal] : cases) EXPECT_EQ(decimalOf(bound), decimal) << bound;
  EXPECT_EQ(knobStepCount(decimalOf(0.01f), decimalOf(20.0f), 0.01), 1999);
  EXPECT_EQ(knobLeftLabel(decimalOf(0.01f)).toStdString(), "0.01");
}

TEST(DspKnobLogic, SideLabels) {
  const std::pair<double, const char*> left[] = {{5, "5"}, {200, "200"}, {1, "1.0"}, {0, "0.0"}, {0.01, "0.01"}};
  for (auto [v, text] : left) EXPECT_EQ(knobLeftLabel(v).toStdString(), text) << v;
  const std::pair<double, const char*> right[] = {{22000, "22k"}, {2000, "2k"}, {400, "400"}, {20, "20"}, {1000, "1000"}};
  for (auto [v, text] : right) EXPECT_EQ(knobRightLabel(v).toStdString(), text) << v;
}

TEST(DspKnobLogic, PointerAndArcFollowTheValue) {
  const KnobRange freq{5, 22000, 1}, q{0.01, 20, 0.01};
  EXPECT_DOUBLE_EQ(knobPointerDegrees(freq, 21995, 5), 240);
  EXPECT_DOUBLE_EQ(knobPointerDegrees(freq, 21995, 22000), -60);
  EXPECT_NEAR(knobPointerDegrees(q, 1999, 20), -60, 1e-9);
  EXPECT_NEAR(knobArcFraction(q, 1999, 10.005), 0.49975, 1e-9);  // (value − start) / end
  EXPECT_NEAR(knobArcFraction(freq, 21995, 11002.5), 0.5, 1e-9);
}

TEST(DspKnobLogic, WheelSteps) {
  struct Case {
    KnobRange range;
    double value, d, expected;
  };
  const KnobRange freq{5, 22000, 1}, k2{5, 2000, 1}, attack{0, 400, 1}, q{0.01, 20, 0.01}, ratio{1, 10, 1};
  const Case cases[] = {
      {freq, 1000, 0.05, 1000},    // k = 0: a tiny scroll does not move a frequency knob
      {freq, 1000, 0.1, 1001},     // one notch, one hertz
      {freq, 1000, -0.5, 985},     // k = −5: three times k
      {freq, 21999, 0.5, 22000},   // limited to the end
      {k2, 100, 0.4, 102},         // k / 2
      {attack, 100, 0.9, 101},     // k / 9
      {q, 0.01, -0.1, 0.01},       // one notch down at the start stays there
      {q, 0.01, 0.1, 0.02},
      {q, 1.0, 1.1, 1.1},          // k / 110
      {ratio, 4, 0.3, 5},          // small knobs move one step whatever the speed
      {ratio, 4, -2.0, 3},
  };
  for (const auto& c : cases)
    EXPECT_NEAR(knobWheelStep(c.range, c.value, c.d), c.expected, 1e-9)
        << c.range.end << " from " << c.value << " by " << c.d;
}

TEST(DspKnobLogic, DragIncrementsStayInTheirBands) {
  knobRandom().seed(7);
  struct Band {
    KnobRange range;
    double from, lo, hi;
  };
  const Band bands[] = {
      {{5, 22000, 1}, 1000, 200, 250},
      {{5, 2000, 1}, 1000, 5, 50},
      {{200, 22000, 1}, 1000, 200, 250},
      {{0, 400, 1}, 100, 5, 10},
      {{0.01, 20, 0.01}, 5, 0.04, 0.2},
      {{1, 10, 1}, 5, 1, 1},
  };
  for (const auto& b : bands) {
    for (int i = 0; i < 200; ++i) {
      const double up = knobDragStep(b.range, b.from, 1) - b.from;
      const double down = b.from - knobDragStep(b.range, b.from, -1);
      for (double step : {up, down}) {
        EXPECT_GE(step, b.lo - 1e-9) << b.range.end;
        EXPECT_LE(step, b.hi + 1e-9) << b.range.end;
      }
      if (b.range.step >= 1) EXPECT_EQ(up, std::trunc(up)) << "whole units on " << b.range.end;
    }
  }
  // Limited to the end, then to the start.
  EXPECT_EQ(knobDragStep({5, 22000, 1}, 21900, 3), 22000);
  EXPECT_EQ(knobDragStep({5, 22000, 1}, 100, -3), 5);
  EXPECT_NEAR(knobDragStep({0.01, 20, 0.01}, 0.05, -1), 0.01, 1e-12);
}

// Frequency knobs turn on a logarithmic scale: equal movements are equal ratios, the
// values stay whole hertz, and every movement moves at least one step.
TEST(DspKnobLogic, FrequencyKnobsTurnOnALogarithmicScale) {
  const KnobRange hz{5, 22000, 1, true}, reverb{200, 22000, 1, true};
  struct Case {
    const char* what;
    KnobRange range;
    double value, d;
    bool fine, wheel;
    double expected;
  };
  const Case cases[] = {
      {"notch up at 20 Hz", hz, 20, 0.1, false, true, 22},          // 20 · 2^(1/6) = 22.4
      {"notch up at 1 kHz", hz, 1000, 0.1, false, true, 1122},
      {"notch down at 1 kHz", hz, 1000, -0.1, false, true, 891},
      {"five notches at 20 Hz", hz, 20, 0.5, false, true, 36},       // 20 · 2^(5/6) = 35.6
      {"fine notch at 1 kHz", hz, 1000, 0.1, true, true, 1015},      // 1000 · 2^(1/48)
      {"fine notch at the start", hz, 5, 0.1, true, true, 6},        // at least one step
      {"fine notch down near the start", hz, 6, -0.1, true, true, 5},
      {"notch up at the end", hz, 21999, 0.1, false, true, 22000},
      {"notch down at the start", hz, 5, -0.1, false, true, 5},
      {"touchpad pixel", hz, 1000, 0.01, false, true, 1012},          // a tenth of a notch
      {"30-pixel drag at 400 Hz", hz, 400, 30, false, false, 951},   // 400 · 2^(30/24)
      {"1-pixel drag at 1 kHz", hz, 1000, 1, false, false, 1029},
      {"1-pixel fine drag at 1 kHz", hz, 1000, 1, true, false, 1003},
      {"1-pixel drag down at 1 kHz", hz, 1000, -1, false, false, 972},
      {"reverb: drag below its start", reverb, 250, -24, false, false, 200},
  };
  for (const auto& c : cases) {
    const double got =
        c.wheel ? knobWheelStep(c.range, c.value, c.d, c.fine) : knobDragStep(c.range, c.value, c.d, c.fine);
    EXPECT_EQ(got, c.expected) << c.what;
  }

  // A drag of a few hundred pixels covers the range, one pixel at a time.
  double v = 5;
  int pixels = 0;
  while (v < 22000 && pixels < 1000) v = knobDragStep(hz, v, 1), ++pixels;
  EXPECT_GT(pixels, 250);
  EXPECT_LT(pixels, 320);

  // The pointer and the arc follow the same scale: the geometric middle is the middle.
  EXPECT_DOUBLE_EQ(knobPointerDegrees(hz, 21995, 5), 240);
  EXPECT_NEAR(knobPointerDegrees(hz, 21995, 22000), -60, 1e-9);
  EXPECT_NEAR(knobArcFraction(hz, 21995, std::sqrt(5.0 * 22000)), 0.5, 1e-9);
  EXPECT_NEAR(knobPointerDegrees(hz, 21995, std::sqrt(5.0 * 22000)), 90, 1e-9);
}

TEST(DspKnobLogic, ValueTextParsing) {
  EXPECT_EQ(parseNumber(" 12.5 "), 12.5);
  for (const char* bad : {"abc", "", "1,5", "nan", "inf", "12dB"}) EXPECT_FALSE(parseNumber(bad)) << bad;
  EXPECT_EQ(shortText(-12).toStdString(), "-12.0");
  EXPECT_EQ(twoDecimals(0.7f).toStdString(), "0.70");
  EXPECT_EQ(roundedTwoDecimals(0.17342), 0.17f);
}

}  // namespace
