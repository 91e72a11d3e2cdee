/*
 * Builds the equaliser section from two strips, each of which turns its channel number into
 * parameter field names and creates the matching knobs and sliders through a DspControlSet. That
 * set also moves the controls to a setting and reads them back. EqView stacks channel 1 above
 * channel 2, passes show and collect on to both strips, and feeds each strip's meter its own
 * channel's level.
 */
#include "ui/dsp/EQView.h"

#include <QHBoxLayout>
#include <QVBoxLayout>
#include <string>

namespace k5::ui {

namespace {
const QColor kEqColor(96, 170, 255);
const QStringList kMeterScale{"10", "0", "-10", "-20", "-30", "-40", "-50", "-60"};
const QStringList kGainScale{"24", "16", "8", "0", "-8", "-16", "-24"};
}  // namespace

EqBandView::EqBandView(DeviceState& state, int idx, QWidget* parent)
    : QWidget(parent), index(idx), controls_(state, kEqColor, this) {
  // This channel's field of a kind, by band: ("Freq", 3) → c1Freq3.
  const auto field = [this](const char* kind, int band = -1) {
    // A negative band leaves the number off, so index 2 with ("GainOut") gives c2GainOut.
    return "c" + std::to_string(index) + kind + (band < 0 ? "" : std::to_string(band));
  };
  auto slider = [this](const std::string& f, const QString& label) {
    return controls_.slider(f, label, kGainScale, "knobImage");
  };
  Chan1 = new TitledMeter("Chan1\n(dB)", "-60.00", kMeterScale, kEqColor, this);
  // The cut filters are device bands 0 and 6, which leaves bands 1..5 for the adjustable ones.
  low_cut = controls_.knob(field("Freq", 0), "Low-Cut\n(Hz)");
  hight_cut = controls_.knob(field("Freq", 6), "High-Cut\n(Hz)");
  low_cut->setLogarithmic(true);
  hight_cut->setLogarithmic(true);
  TitledKnob** freqs[] = {&freq2, &freq3, &freq4, &freq5, &freq6};
  TitledKnob** qs[] = {&q2, &q3, &q4, &q5, &q6};
  TitledSlider** gains[] = {&gain2, &gain3, &gain4, &gain5, &gain6};
  // Each device band 1..5 is labelled one higher, so band 1 fills freq2, q2 and gain2 under the
  // title Freq[2].
  for (int band = 1; band <= 5; ++band) {
    const QString n = QString::number(band + 1);
    *freqs[band - 1] = controls_.knob(field("Freq", band), "Freq[" + n + "]\n(Hz)");
    (*freqs[band - 1])->setLogarithmic(true);
    *qs[band - 1] = controls_.knob(field("Q", band), "Q[" + n + "]", 0.01);
    *gains[band - 1] = slider(field("Gain", band), "Gain[" + n + "]\n(dB)");
  }
  eqoutGain = slider(field("GainOut"), "EQ OUT GAIN\n(dB)");

  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(2);
  row->addWidget(Chan1);
  auto column = [row](QWidget* a, QWidget* b) {
    auto* v = new QVBoxLayout;
    v->setSpacing(2);
    v->addWidget(a);
    v->addWidget(b);
    row->addLayout(v);
  };
  column(low_cut, hight_cut);
  // Each band is a frequency-over-Q column followed by its gain slider, in band order, so the
  // strip reads left to right in the device's band order.
  for (int band = 1; band <= 5; ++band) {
    row->addSpacing(3);
    column(freq(band), q(band));
    row->addWidget(gain(band));
  }
  row->addSpacing(3);
  row->addWidget(eqoutGain);
}

// band must be 1..5 because the array index is band - 1, so freq(1) is freq2.
TitledKnob* EqBandView::freq(int band) const {
  TitledKnob* const all[] = {freq2, freq3, freq4, freq5, freq6};
  return all[band - 1];
}
TitledKnob* EqBandView::q(int band) const {
  TitledKnob* const all[] = {q2, q3, q4, q5, q6};
  return all[band - 1];
}
TitledSlider* EqBandView::gain(int band) const {
  TitledSlider* const all[] = {gain2, gain3, gain4, gain5, gain6};
  return all[band - 1];
}

void EqBandView::show(const DSPSetting& s) { controls_.show(s); }

void EqBandView::collect(DSPSetting& s) const { controls_.collect(s); }

EqView::EqView(DeviceState& state, QWidget* parent) : DspSection("EQ", kEqColor, parent) {
  topView = new EqBandView(state, 1, containView);
  botView = new EqBandView(state, 2, containView);
  stackChannels(topView, botView);
}

void EqView::show(const DSPSetting& s) {
  topView->show(s);
  botView->show(s);
}

void EqView::collect(DSPSetting& s) const {
  topView->collect(s);
  botView->collect(s);
}

void EqView::showMeters(const LeverMeters& m) {
  topView->Chan1->showLevel(m.EQc1, 70);
  botView->Chan1->showLevel(m.EQc2, 70);
}

}  // namespace k5::ui
