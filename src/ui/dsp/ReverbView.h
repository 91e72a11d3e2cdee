#pragma once
// The reverb section: the reverb's sends, pre-delay, cut and shelf filters, decay and
// diffusion, the output stage's mono switch and wet/dry levels, the channel "Link" switch and
// the reverb output meter.
#include "dsp/DSPSetting.h"
#include "ui/dsp/DspWidgets.h"

namespace k5::ui {

class ReverbView : public DspSection {
  Q_OBJECT
 public:
  explicit ReverbView(DeviceState& state, QWidget* parent = nullptr);
  TitledSlider *in1_fc, *in2_fc;
  TitledCheckbox *mono, *link;
  TitledKnob *pre_delay, *low_shelf, *low_cut;
  TitledSlider* low_shelf_c;
  TitledKnob *High_shelf, *High_cut;
  TitledSlider *High_shelf_c, *diffusion, *decay, *wet_level, *dry_level;
  StereoMeter* reverb_out;

  void show(const DSPSetting& s);
  void collect(DSPSetting& s) const;
  void showMeters(const LeverMeters& m);

 private:
  DspControlSet controls_;
};

}  // namespace k5::ui
