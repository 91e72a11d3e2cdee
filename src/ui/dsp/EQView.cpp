#include "ui/dsp/EQView.h"

#include <QHBoxLayout>
#include <QVBoxLayout>
#include <string>

namespace k5::ui {

namespace {
const QColor kEqColor(96, 170, 255);
const QStringList kMeterScale{"10", "0", "-10", "-20", "-30", "-40", "-50", "-60"};
const QStringList kGainScale{"24", "16", "8", "0", "-8", "-16", "-24"};

// A field of this channel by its name without the channel prefix ("Freq3" → c1Freq3).
float get(const DSPSetting& s, int channel, const std::string& name) {
  return fieldValue(s, *findDspField("c" + std::to_string(channel) + name));
}
void put(DSPSetting& s, int channel, const std::string& name, float v) {
  setFieldValue(s, *findDspField("c" + std::to_string(channel) + name), v);
}
std::string band(const char* kind, int b) { return kind + std::to_string(b); }
}  // namespace

EqBandView::EqBandView(int idx, QWidget* parent) : QWidget(parent), index(idx) {
  const int c = index;
  auto knob = [this](const QString& label, double s, double e, double st, DspParamAddress a) {
    auto* k = new TitledKnob(label, s, e, st, kEqColor, this);
    k->setAddress(a);
    return k;
  };
  auto slider = [this](const QString& label, DspParamAddress a) {
    auto* sl = new TitledSlider(label, kGainScale, "knobImage", kEqColor, this);
    sl->setAddress(a);
    return sl;
  };
  Chan1 = new TitledMeter("Chan1\n(dB)", "-60.00", kMeterScale, kEqColor, this);
  low_cut = knob("Low-Cut\n(Hz)", 5, 22000, 1, {1, c, 1, 0});
  hight_cut = knob("High-Cut\n(Hz)", 5, 22000, 1, {1, c, 1, 6});
  low_cut->setLogarithmic(true);
  hight_cut->setLogarithmic(true);
  TitledKnob** freqs[] = {&freq2, &freq3, &freq4, &freq5, &freq6};
  TitledKnob** qs[] = {&q2, &q3, &q4, &q5, &q6};
  TitledSlider** gains[] = {&gain2, &gain3, &gain4, &gain5, &gain6};
  for (int band = 1; band <= 5; ++band) {
    const QString n = QString::number(band + 1);
    *freqs[band - 1] = knob("Freq[" + n + "]\n(Hz)", 5, 22000, 1, {1, c, 1, band});
    (*freqs[band - 1])->setLogarithmic(true);
    *qs[band - 1] = knob("Q[" + n + "]", 0.01, 20, 0.01, {1, c, 2, band});
    *gains[band - 1] = slider("Gain[" + n + "]\n(dB)", {1, c, 3, band});
  }
  eqoutGain = slider("EQ OUT GAIN\n(dB)", {1, c, 4, 0});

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
  for (int band = 1; band <= 5; ++band) {
    row->addSpacing(3);
    column(freq(band), q(band));
    row->addWidget(gain(band));
  }
  row->addSpacing(3);
  row->addWidget(eqoutGain);
}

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

void EqBandView::show(const DSPSetting& s) {
  low_cut->showValue(get(s, index, "Freq0"));
  hight_cut->showValue(get(s, index, "Freq6"));
  for (int b = 1; b <= 5; ++b) {
    freq(b)->showValue(get(s, index, band("Freq", b)));
    q(b)->showValue(get(s, index, band("Q", b)));
    gain(b)->showValue(get(s, index, band("Gain", b)));
  }
  eqoutGain->showValue(get(s, index, "GainOut"));
}

void EqBandView::collect(DSPSetting& s) const {
  put(s, index, "Freq0", low_cut->valueNum);
  put(s, index, "Freq6", hight_cut->valueNum);
  for (int b = 1; b <= 5; ++b) {
    put(s, index, band("Freq", b), freq(b)->valueNum);
    put(s, index, band("Q", b), q(b)->valueNum);
    put(s, index, band("Gain", b), gain(b)->valueNum);
  }
  put(s, index, "GainOut", eqoutGain->valueNum);
}

EqView::EqView(QWidget* parent) : DspSection("EQ", kEqColor, parent) {
  topView = new EqBandView(1, containView);
  botView = new EqBandView(2, containView);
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
