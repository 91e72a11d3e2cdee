#pragma once
// The compressor section: two identical channel strips (top = channel 1, bottom = channel 2)
// with threshold and make-up gain sliders, ratio, attack, knee-depth and decay knobs, and
// three meters (envelope, current gain, level after EQ and compressor).
#include "dsp/DSPSetting.h"
#include "ui/dsp/DspWidgets.h"

namespace k5::ui {

class CompressorChannelView : public QWidget {
  Q_OBJECT
 public:
  CompressorChannelView(DeviceState& state, int index, QWidget* parent = nullptr);
  const int index;
  TitledSlider* threshold;
  TitledMeter *envState, *curenGain;
  TitledKnob *ratio, *attack, *kneeDepth, *decay;
  TitledSlider* gain;
  TitledMeter* eq_drc;
  void show(const DSPSetting& s);
  void collect(DSPSetting& s) const;

 private:
  DspControlSet controls_;
};

class CompressorView : public DspSection {
  Q_OBJECT
 public:
  explicit CompressorView(DeviceState& state, QWidget* parent = nullptr);
  CompressorChannelView *topView, *botView;
  void show(const DSPSetting& s);
  void collect(DSPSetting& s) const;
  void showMeters(const LeverMeters& m);
};

}  // namespace k5::ui
