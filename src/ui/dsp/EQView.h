#pragma once
// The equaliser section: two identical channel strips (top = channel 1, bottom = channel 2),
// each with its output-level meter, the cut filters, five adjustable bands (frequency, Q,
// gain) and the output gain.
#include "dsp/DSPSetting.h"
#include "ui/dsp/DspWidgets.h"

namespace k5::ui {

class EqBandView : public QWidget {
  Q_OBJECT
 public:
  EqBandView(DeviceState& state, int index, QWidget* parent = nullptr);
  const int index;  // channel 1 or 2
  TitledMeter* Chan1;
  TitledKnob *low_cut, *hight_cut;
  TitledKnob *freq2, *freq3, *freq4, *freq5, *freq6;
  TitledKnob *q2, *q3, *q4, *q5, *q6;
  TitledSlider *gain2, *gain3, *gain4, *gain5, *gain6;
  TitledSlider* eqoutGain;

  // The adjustable bands by device band number 1..5 (labelled 2..6).
  TitledKnob* freq(int band) const;
  TitledKnob* q(int band) const;
  TitledSlider* gain(int band) const;

  // Moves every control to the setting's values of this strip's channel; sends nothing.
  void show(const DSPSetting& s);
  // Writes this channel's controlled fields (not the cut filters' Q and gain).
  void collect(DSPSetting& s) const;

 private:
  DspControlSet controls_;
};

class EqView : public DspSection {
  Q_OBJECT
 public:
  explicit EqView(DeviceState& state, QWidget* parent = nullptr);
  EqBandView *topView, *botView;
  void show(const DSPSetting& s);
  void collect(DSPSetting& s) const;
  void showMeters(const LeverMeters& m);
};

}  // namespace k5::ui
