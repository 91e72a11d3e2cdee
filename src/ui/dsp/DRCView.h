#pragma once
// The compressor section: two identical channel strips (top = channel 1, bottom = channel 2)
// with threshold and make-up gain sliders, ratio, attack, knee-depth and decay knobs, and
// three meters (envelope, current gain, level after EQ and compressor).
#include "dsp/DSPSetting.h"
#include "ui/dsp/DspWidgets.h"

namespace k5::ui {

class ZELDRCSubView : public QWidget {
  Q_OBJECT
 public:
  ZELDRCSubView(int index, QWidget* parent = nullptr);
  const int index;
  ZELTextSliderView* threshold;
  ZELTextProgressView *envState, *curenGain;
  ZELTextCircleView *ratio, *attack, *kneeDepth, *decay;
  ZELTextSliderView* gain;
  ZELTextProgressView* eq_drc;
  void show(const DSPSetting& s);
  void collect(DSPSetting& s) const;
};

class ZELDRCView : public ZELDSPBaseView {
  Q_OBJECT
 public:
  explicit ZELDRCView(QWidget* parent = nullptr);
  ZELDRCSubView *topView, *botView;
  void show(const DSPSetting& s);
  void collect(DSPSetting& s) const;
  void showMeters(const LeverMeters& m);
};

}  // namespace k5::ui
