#include "ui/dsp/ReverbView.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QVBoxLayout>

namespace k5::ui {

namespace {
const QColor kRbColor(190, 140, 255);
const QStringList kSendScale{"0", "-10", "-20", "-30", "-40", "-50", "-60"};
const QStringList kShelfScale{"12", "6", "0", "-6", "-12", "-18", "-24", "-30", "-36"};
const QStringList kDiffusionScale{"5", "4", "3", "2", "1", "0"};
const QStringList kDecayScale{"3", "2", "1", "0"};
}  // namespace

ReverbView::ReverbView(QWidget* parent) : DspSection("Reverb FX", kRbColor, parent) {
  QWidget* box = containView;
  auto slider = [box](const QString& label, const QStringList& scale, DspParamAddress a) {
    auto* sl = new TitledSlider(label, scale, "knobImage_rb", kRbColor, box);
    sl->setAddress(a);
    return sl;
  };
  auto knob = [box](const QString& label, double s, double e, DspParamAddress a) {
    auto* k = new TitledKnob(label, s, e, 1, kRbColor, box);
    k->setAddress(a);
    return k;
  };
  in1_fc = slider("IN1 FX\n(dB)", kSendScale, {3, 0, 1, 0});
  in2_fc = slider("IN2 FX\n(dB)", kSendScale, {3, 0, 2, 0});
  mono = new TitledCheckbox("Mono/Stereo", "mono", kRbColor, box);
  mono->setAddress({4, 0, 1, 0});
  link = new TitledCheckbox("Link", "link", kRbColor, box);
  pre_delay = knob("Pre-Delay\n(msec)", 0, 80, {3, 0, 3, 0});
  low_shelf = knob("Low-Shelf\n(Hz)", 5, 2000, {3, 0, 6, 0});
  low_cut = knob("Low-cut\n(Hz)", 5, 2000, {3, 0, 4, 0});
  low_shelf_c = slider("Low-Shelf\n(dB)", kShelfScale, {3, 0, 7, 0});
  High_shelf = knob("High-Shelf\n(Hz)", 200, 22000, {3, 0, 6, 1});
  High_cut = knob("High-Cut\n(Hz)", 200, 22000, {3, 0, 5, 0});
  for (TitledKnob* hz : {low_shelf, low_cut, High_shelf, High_cut}) hz->setLogarithmic(true);
  High_shelf_c = slider("High-Shelf\n(dB)", kShelfScale, {3, 0, 7, 1});
  diffusion = slider("Diffusion\n(linear)", kDiffusionScale, {3, 0, 9, 0});
  decay = slider("Decay\n(dB)", kDecayScale, {3, 0, 8, 0});
  wet_level = slider("Wet-Level\n(dB)", kSendScale, {4, 0, 2, 0});
  dry_level = slider("Dry-Level\n(dB)", kSendScale, {4, 0, 3, 0});
  reverb_out = new StereoMeter("REVERB OUT", kSendScale, kRbColor, box);

  auto* row = new QHBoxLayout(box);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(4);
  row->addWidget(in1_fc);
  row->addWidget(in2_fc);
  auto* switches = new QVBoxLayout;
  switches->setSpacing(12);
  mono->setFixedWidth(76);
  link->setFixedWidth(76);
  switches->addWidget(mono);
  switches->addWidget(link);
  switches->addStretch(1);
  row->addLayout(switches);
  // The section has room to spare: its knobs keep their range labels clear of the dials.
  for (TitledKnob* k : {pre_delay, low_shelf, low_cut, High_shelf, High_cut}) k->widenForRange();
  auto* knobs = new QGridLayout;
  knobs->setHorizontalSpacing(8);
  knobs->setVerticalSpacing(2);
  knobs->addWidget(pre_delay, 0, 0);
  knobs->addWidget(low_shelf, 0, 1);
  knobs->addWidget(low_cut, 0, 2);
  knobs->addWidget(High_shelf, 1, 1);
  knobs->addWidget(High_cut, 1, 2);
  row->addLayout(knobs);
  row->addStretch(1);
  for (QWidget* w : std::initializer_list<QWidget*>{low_shelf_c, High_shelf_c, diffusion, decay, wet_level, dry_level,
                                                    reverb_out})
    row->addWidget(w);
}

void ReverbView::show(const DSPSetting& s) {
  in1_fc->showValue(s.rbs.c1INFX);
  in2_fc->showValue(s.rbs.c2INFX);
  low_shelf_c->showValue(s.rbs.LowShelfgain);
  High_shelf_c->showValue(s.rbs.HighShelfgain);
  diffusion->showValue(s.rbs.Diffusion);
  decay->showValue(s.rbs.DecayTime);
  wet_level->showValue(s.others.Wet);
  dry_level->showValue(s.others.Dry);
  pre_delay->showValue(s.rbs.PreDelayTime);
  low_shelf->showValue(s.rbs.LowShelf);
  low_cut->showValue(s.rbs.Lowcut);
  High_shelf->showValue(s.rbs.HighShelf);
  High_cut->showValue(s.rbs.Highcut);
  mono->setOn(s.others.TrackMono != 0);
}

void ReverbView::collect(DSPSetting& s) const {
  s.rbs.c1INFX = in1_fc->valueNum;
  s.rbs.c2INFX = in2_fc->valueNum;
  s.rbs.PreDelayTime = pre_delay->valueNum;
  s.rbs.Lowcut = low_cut->valueNum;
  s.rbs.Highcut = High_cut->valueNum;
  s.rbs.LowShelf = low_shelf->valueNum;
  s.rbs.HighShelf = High_shelf->valueNum;
  s.rbs.LowShelfgain = low_shelf_c->valueNum;
  s.rbs.HighShelfgain = High_shelf_c->valueNum;
  s.rbs.DecayTime = decay->valueNum;
  s.rbs.Diffusion = diffusion->valueNum;
  s.others.TrackMono = mono->isOn() ? 1u : 0u;
  s.others.Wet = wet_level->valueNum;
  s.others.Dry = dry_level->valueNum;
}

void ReverbView::showMeters(const LeverMeters& m) { reverb_out->showLevels(m.Reverbout1, 60, m.Reverbout2, 60); }

}  // namespace k5::ui
