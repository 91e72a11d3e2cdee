/*
 * Builds the compressor section from two identical channel strips. CompressorView stacks a strip
 * for channel 1 over one for channel 2, and each strip owns a DspControlSet that creates its
 * sliders and knobs from table fields prefixed "c<index>". show and collect pass from the section
 * to both strips and on to their control sets. showMeters feeds the meters, which belong to no
 * control set, from the c1 and c2 readings.
 */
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
}  // namespace

CompressorChannelView::CompressorChannelView(DeviceState& state, int idx, QWidget* parent)
    : QWidget(parent), index(idx), controls_(state, kDrcColor, this) {
  // This channel's field: "Ratio" → c1Ratio.
  const auto field = [this](const char* name) { return "c" + std::to_string(index) + name; };
  auto slider = [&](const char* name, const QString& label, const QStringList& scale) {
    return controls_.slider(field(name), label, scale, "knobImage_drc");
  };
  // Each name must exist in the table exactly as written, here c1Treshold or c2Treshold, or
  // DspControlSet throws std::logic_error while the strip is built.
  threshold = slider("Treshold", "Threshold\n(dB)", kThresholdScale);
  // The meters are made here rather than through controls_, so show and collect never touch them;
  // each starts with the text -60.00.
  envState = new TitledMeter("EnvState\n(dB)", "-60.00", kMeterScale, kDrcColor, this);
  curenGain = new TitledMeter("CurrentGain\n(dB)", "-60.00", kMeterScale, kDrcColor, this);
  ratio = controls_.knob(field("Ratio"), "Ratio");
  attack = controls_.knob(field("AttackTime"), "Attack\n(msec)");
  kneeDepth = controls_.knob(field("KneeDepth"), "KneeDepth\n(dB)");
  decay = controls_.knob(field("DecayTime"), "Decay\n(msec)");
  gain = slider("Gain", "Gain\n(dB)", kGainScale);
  eq_drc = new TitledMeter("EQ-DRC VU\n(dB)", "-60.00", kMeterScale, kDrcColor, this);

  // From left to right: the threshold slider, two meters, a two-by-two knob grid, the gain slider,
  // then the EQ-DRC meter.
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

void CompressorChannelView::show(const DSPSetting& s) { controls_.show(s); }

void CompressorChannelView::collect(DSPSetting& s) const { controls_.collect(s); }

CompressorView::CompressorView(DeviceState& state, QWidget* parent) : DspSection("DRC(Combined)", kDrcColor, parent) {
  // Both strips are children of containView, and index 1 becomes the top strip.
  topView = new CompressorChannelView(state, 1, containView);
  botView = new CompressorChannelView(state, 2, containView);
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
