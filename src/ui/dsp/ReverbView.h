#pragma once
// The reverb section: the reverb's sends, pre-delay, cut and shelf filters, decay and
// diffusion, the output stage's mono switch and wet/dry levels, the channel "Link" switch and
// the reverb output meter.
#include "dsp/DSPSetting.h"
#include "ui/dsp/DspWidgets.h"

namespace k5::ui {

class ZELReverbView : public ZELDSPBaseView {
  Q_OBJECT
 public:
  explicit ZELReverbView(QWidget* parent = nullptr);
  ZELTextSliderView *in1_fc, *in2_fc;
  ZELTextCheckboxView *mono, *link;
  ZELTextCircleView *pre_delay, *low_shelf, *low_cut;
  ZELTextSliderView* low_shelf_c;
  ZELTextCircleView *High_shelf, *High_cut;
  ZELTextSliderView *High_shelf_c, *diffusion, *decay, *wet_level, *dry_level;
  ZELOutTwoView* reverb_out;

  void show(const DSPSetting& s);
  void collect(DSPSetting& s) const;
  void showMeters(const LeverMeters& m);
};

}  // namespace k5::ui
