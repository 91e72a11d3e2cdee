/*
 * Lays out the reverb section and passes show and collect to a DspControlSet, which makes the
 * controls bound to named DSPSetting fields. The Link checkbox is built directly from the
 * DeviceState rather than through controls_, so show and collect handle only the other controls.
 * Every widget sits in one horizontal row: the two sends, a column with the mono and link
 * switches, a grid of frequency and delay knobs, a stretch, then the gain and level sliders and
 * the output meter.
 */
#include "ui/dsp/ReverbView.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QVBoxLayout>

namespace k5::ui {

namespace {
// One colour for the section title, its controls, the Link switch and the meter.
const QColor kRbColor(190, 140, 255);
// Scale marks listed from the top; the send scale also serves wet, dry and the meter.
const QStringList kSendScale{"0", "-10", "-20", "-30", "-40", "-50", "-60"};
const QStringList kShelfScale{"12", "6", "0", "-6", "-12", "-18", "-24", "-30", "-36"};
const QStringList kDiffusionScale{"5", "4", "3", "2", "1", "0"};
const QStringList kDecayScale{"3", "2", "1", "0"};
}  // namespace

ReverbView::ReverbView(DeviceState& state, QWidget* parent)
    : DspSection("Reverb FX", kRbColor, parent), controls_(state, kRbColor, containView) {
  QWidget* box = containView;
  // Each slider of this section gets the "knobImage_rb" image.
  auto slider = [this](const char* field, const QString& label, const QStringList& scale) {
    return controls_.slider(field, label, scale, "knobImage_rb");
  };
  in1_fc = slider("c1INFX", "IN1 FX\n(dB)", kSendScale);
  in2_fc = slider("c2INFX", "IN2 FX\n(dB)", kSendScale);
  mono = controls_.checkbox("TrackMono", "Mono/Stereo", "mono");
  link = new TitledCheckbox(state, "Link", "link", kRbColor, box);
  pre_delay = controls_.knob("PreDelayTime", "Pre-Delay\n(msec)");
  low_shelf = controls_.knob("LowShelf", "Low-Shelf\n(Hz)");
  low_cut = controls_.knob("Lowcut", "Low-cut\n(Hz)");
  low_shelf_c = slider("LowShelfgain", "Low-Shelf\n(dB)", kShelfScale);
  High_shelf = controls_.knob("HighShelf", "High-Shelf\n(Hz)");
  High_cut = controls_.knob("Highcut", "High-Cut\n(Hz)");
  // Only the four frequency knobs are logarithmic; pre_delay stays linear.
  for (TitledKnob* hz : {low_shelf, low_cut, High_shelf, High_cut}) hz->setLogarithmic(true);
  High_shelf_c = slider("HighShelfgain", "High-Shelf\n(dB)", kShelfScale);
  diffusion = slider("Diffusion", "Diffusion\n(linear)", kDiffusionScale);
  decay = slider("DecayTime", "Decay\n(dB)", kDecayScale);
  wet_level = slider("Wet", "Wet-Level\n(dB)", kSendScale);
  dry_level = slider("Dry", "Dry-Level\n(dB)", kSendScale);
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
  // Column 0 of the second grid row stays empty, so the high filters sit under the low ones.
  knobs->addWidget(High_shelf, 1, 1);
  knobs->addWidget(High_cut, 1, 2);
  row->addLayout(knobs);
  // The stretch pushes the sliders and meter to the right edge.
  row->addStretch(1);
  for (QWidget* w : std::initializer_list<QWidget*>{low_shelf_c, High_shelf_c, diffusion, decay, wet_level, dry_level,
                                                    reverb_out})
    row->addWidget(w);
}

void ReverbView::show(const DSPSetting& s) { controls_.show(s); }

void ReverbView::collect(DSPSetting& s) const { controls_.collect(s); }

// Only the reverb output pair is read from the meter frame.
void ReverbView::showMeters(const LeverMeters& m) { reverb_out->showLevels(m.Reverbout1, 60, m.Reverbout2, 60); }

}  // namespace k5::ui
