#pragma once
// The DSP window's sliders and switches: the slider that edits one field, with its title box
// and scale, and the titled checkbox (the mono switch and the channel link).
//
// Main thread only.
#include <QColor>
#include <QLabel>
#include <QPushButton>
#include <QStringList>

#include "core/state/DeviceState.h"
#include "ui/dsp/DspParameterView.h"
#include "ui/widgets/Controls.h"

namespace k5::ui {

// A StepSlider that draws its bar and the section's knob picture.
class DspSlider : public StepSlider {
  Q_OBJECT
 public:
  DspSlider(const QString& imageName, QColor color, QWidget* parent = nullptr);
  QString imageName;
  QColor color;
  QSize sizeHint() const override { return {24, 150}; }
  // The handle's centre for `value`, in the slider's coordinates.
  double handleY(double value) const;
  static constexpr int kHandleHeight = 14;

 protected:
  void paintEvent(QPaintEvent*) override;
};

// Vertical slider with a title box and scale labels (first = top, last = bottom) that edits
// `field` over the field's range. Sends its integer value after a 0.2 s pause.
class TitledSlider : public DspParameterView {
  Q_OBJECT
 public:
  TitledSlider(DeviceState& state, const DspField& field, const QString& title, const QStringList& textArray,
               const QString& imageName, QColor color, QWidget* parent = nullptr);
  ~TitledSlider() override;
  TitledField* titleView;
  DspSlider* slider;
  QString title;
  QStringList textArray;
  QColor color;
  QString imageName;

  const QString& titleValue() const { return titleView->titleValue; }
  void setTitleValue(const QString& text);
  // Shows a setting's value: position and "%.2f" text; sends nothing.
  void showValue(double v);
  void showField(const DSPSetting& s) override { showValue(fieldValue(s, *field())); }
  void collectField(DSPSetting& s) const override { setFieldValue(s, *field(), valueNum); }
  void send(bool post, float value);
  void editEnded(const QString& text);
  // A user change of the slider (tracking or wheel).
  void userChanged();
  bool settlePending() const { return settling_; }
  int sliderMaximum() const { return slider->maximum(); }
  int sliderMinimum() const { return slider->minimum(); }

 protected:
  void addressChanged() override;

 private:
  void setPosition(double v);
  void linkReceived(const Notification& n);
  DeviceState& state_;
  unsigned generation_ = 0;
  bool settling_ = false;
  bool programmatic_ = false;
  ObserverToken linkObserver_;
};

// A titled checkbox. Mark "link" switches the device state's channel link; any other mark
// (the mono switch, bound to its field) sends 1.0 / 0.0 to its address.
class TitledCheckbox : public DspParameterView {
  Q_OBJECT
 public:
  TitledCheckbox(DeviceState& state, const QString& title, const QString& mark, QColor color,
                 QWidget* parent = nullptr);
  QLabel* titleLable;
  QPushButton* btn;
  QString mark, title;
  QColor color;
  bool isOn() const { return btn->isChecked(); }
  // Shows a state without sending (the show path).
  void setOn(bool on);
  void showField(const DSPSetting& s) override { setOn(fieldValue(s, *field()) != 0); }
  void collectField(DSPSetting& s) const override { setFieldValue(s, *field(), isOn() ? 1.0f : 0.0f); }
  // What a click does with the new state.
  void clicked(bool on);

 private:
  void restyle();
  DeviceState& state_;
};

}  // namespace k5::ui
