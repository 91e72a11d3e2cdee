#include "ui/dsp/DRCView.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QVBoxLayout>
#include <string>

namespace k5::ui {

namespace {
const QColor kDrcColor(255, 170, 80);
const QStringList kMeterScale{"10", "0", "-10", "-20", "-30", "-40", "-50", "-60"};
const QStringList kThresholdScale{"0", "-10", "-20", "-30", "-40", "-50", "-60"};
const QStringList kGainScale{"24", "16", "8", "0", "-8", "-16", "-24"};

float get(const DSPSetting& s, int channel, const char* name) {
  return fieldValue(s, *findDspField("c" + std::to_string(channel) + name));
}
void put(DSPSetting& s, int channel, const char* name, float v) {
  setFieldValue(s, *findDspField("c" + std::to_string(channel) + name), v);
}
}  // namespace

CompressorChannelView::CompressorChannelView(int idx, QWidget* parent) : QWidget(parent), index(idx) {
  const int c = index;
  auto knob = [this](const QString& label, double s, double e, DspParamAddress a) {
    auto* k = new TitledKnob(label, s, e, 1, kDrcColor, this);
    k->setAddress(a);
    return k;
  };
  auto slider = [this](const QString& label, const QStringList& scale, DspParamAddress a) {
    auto* sl = new TitledSlider(label, scale, "knobImage_drc", kDrcColor, this);
    sl->setAddress(a);
    return sl;
  };
  threshold = slider("Threshold\n(dB)", kThresholdScale, {2, c, 1, 0});
  envState = new TitledMeter("EnvState\n(dB)", "-60.00", kMeterScale, kDrcColor, this);
  curenGain = new TitledMeter("CurrentGain\n(dB)", "-60.00", kMeterScale, kDrcColor, this);
  ratio = knob("Ratio", 1, 10, {2, c, 3, 0});
  attack = knob("Attack\n(msec)", 0, 400, {2, c, 5, 0});
  kneeDepth = knob("KneeDepth\n(dB)", 0, 20, {2, c, 4, 0});
  decay = knob("Decay\n(msec)", 1, 2000, {2, c, 6, 0});
  gain = slider("Gain\n(dB)", kGainScale, {2, c, 2, 0});
  eq_drc = new TitledMeter("EQ-DRC VU\n(dB)", "-60.00", kMeterScale, kDrcColor, this);

  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(2);
  row->addWidget(threshold);
  row->addWidget(envState);
  row->addWidget(curenGain);
  auto* knobs = new QGridLayout;
  knobs->setHorizontalSpacing(8);
  knobs->setVerticalSpacing(2);
  knobs->addWidget(ratio, 0, 0);
  knobs->addWidget(attack, 0, 1);
  knobs->addWidget(kneeDepth, 1, 0);
  knobs->addWidget(decay, 1, 1);
  row->addLayout(knobs);
  row->addWidget(gain);
  row->addWidget(eq_drc);
}

void CompressorChannelView::show(const DSPSetting& s) {
  threshold->showValue(get(s, index, "Treshold"));
  gain->showValue(get(s, index, "Gain"));
  ratio->showValue(get(s, index, "Ratio"));
  attack->showValue(get(s, index, "AttackTime"));
  kneeDepth->showValue(get(s, index, "KneeDepth"));
  decay->showValue(get(s, index, "DecayTime"));
}

void CompressorChannelView::collect(DSPSetting& s) const {
  put(s, index, "Treshold", threshold->valueNum);
  put(s, index, "Gain", gain->valueNum);
  put(s, index, "Ratio", ratio->valueNum);
  put(s, index, "KneeDepth", kneeDepth->valueNum);
  put(s, index, "AttackTime", attack->valueNum);
  put(s, index, "DecayTime", decay->valueNum);
}

CompressorView::CompressorView(QWidget* parent) : DspSection("DRC(Combined)", kDrcColor, parent) {
  topView = new CompressorChannelView(1, containView);
  botView = new CompressorChannelView(2, containView);
  stackChannels(topView, botView);
}

void CompressorView::show(const DSPSetting& s) {
  topView->show(s);
  botView->show(s);
}

void CompressorView::collect(DSPSetting& s) const {
  topView->collect(s);
  botView->collect(s);
}

void CompressorView::showMeters(const LeverMeters& m) {
  topView->envState->showLevel(m.envStatec1, 70);
  topView->curenGain->showLevel(m.currentGainc1, 70);
  topView->eq_drc->showLevel(m.EQDRCc1VU, 70);
  botView->envState->showLevel(m.envStatec2, 70);
  botView->curenGain->showLevel(m.currentGainc2, 70);
  botView->eq_drc->showLevel(m.EQDRCc2VU, 70);
}

}  // namespace k5::ui
