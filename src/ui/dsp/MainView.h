#pragma once
// The main section of the DSP window: main output knob and meter, the preset selection
// button and list, import, export and save buttons.
#include <QLabel>
#include <QPushButton>
#include <functional>

#include "dsp/DSPSetting.h"
#include "ui/dsp/DspWidgets.h"
#include "ui/dsp/PresetList.h"

namespace k5::ui {

class OutputStageView : public DspSection {
  Q_OBJECT
 public:
  explicit OutputStageView(DeviceState& state, QWidget* parent = nullptr);
  StereoMeter* main_out;
  MainLevelKnob* circle;
  QLabel *leftLabel, *rightLabel;
  QLabel* titleLabel;  // the main output level
  PresetButton* sbtn;
  PresetPopup* selectView;
  QPushButton *importBtn, *exportBtn, *saveBtn;
  QLabel* logoV;

  // Connected by the window.
  std::function<void()> exportCallBack, importCallBack, saveCallBack;
  std::function<void(const QString& name, const DSPSetting& setting)> selectCallBack;

  void showMainMeters(const LeverMeters& m);
  // Shows the setting's main output level (showMainOut); sends nothing.
  void show(const DSPSetting& s) { showMainOut(fieldValue(s, *circle->field())); }
  // Writes mainOut() into its field of `s`.
  void collect(DSPSetting& s) const { setFieldValue(s, *circle->field(), mainOut()); }
  // Moves the knob to m + 60 without sending and shows m as "<shortest>dB".
  void showMainOut(float m);
  // MainOut as the knob last showed or sent it.
  float mainOut() const { return circle->valueNum - 60.0f; }
  // The knob moved by the user: send value − 60 with two decimals and show it.
  void mainOutChanged(int value);
  // The save button's click: save on the device, then lock the button for 0.3 s.
  void saveClicked();
  // Shows or hides the preset list (reloaded whenever it opens).
  void toggleList();
};

}  // namespace k5::ui
