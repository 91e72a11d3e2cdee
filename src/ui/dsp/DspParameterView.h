#pragma once
// The base of the DSP window's parameter widgets, the titled value box they share and the
// titled section frame.
//
// Every parameter widget edits one field of the setting and writes through dsp::writeParam
// at that field's address. With the device state's `link` on, a user change is mirrored to
// the same control of the other channel (or the other input's reverb send): the sender
// posts "CircleWheelNotifyName" (knobs) or "sliderWheelNotifyName" (sliders) and the widget
// at the mirrored address applies and sends the value without posting again, so a change
// travels exactly once.
//
// Main thread only. Settle timers run on the main queue (virtual time in tests); a widget
// that is destroyed while a timer is pending sends nothing.
#include <QColor>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QWidget>
#include <any>
#include <functional>

#include "core/state/NotificationCenter.h"
#include "dsp/DspSync.h"

namespace k5::ui {

// Column widths of the section layouts.
inline constexpr int kKnobWidth = 66, kSliderWidth = 46, kMeterWidth = 52;

// Base of every parameter widget: the field it edits, its device address and the value it
// last showed or sent.
class DspParameterView : public QWidget {
  Q_OBJECT
 public:
  explicit DspParameterView(QWidget* parent = nullptr) : QWidget(parent) {}
  float valueNum = 0;
  DspParamAddress address() const { return address_; }
  // The field this widget edits; nullptr for the meters and the link switch.
  const DspField* field() const { return field_; }
  // Makes the widget edit `f`, at the address of f's parameter.
  void bindField(const DspField& f);
  // Shows the field's value in `s`; sends nothing.
  virtual void showField(const DSPSetting&) {}
  // Writes the value the widget last showed or sent into its field of `s`.
  virtual void collectField(DSPSetting&) const {}

 protected:
  // The name a screen reader gives the control: its title on one line, with the channel
  // for the per-channel sections.
  QString accessibleTitle(const QString& title) const;
  virtual void addressChanged() {}
  // The object of a link notification: this widget's address and `value`.
  std::any linkPayload(float value) const;
  // The sender's address and value of a link notification; false when it carries none.
  static bool readLinkPayload(const Notification& n, DspParamAddress& from, float& value);

 private:
  const DspField* field_ = nullptr;
  DspParamAddress address_;
};

// Title over an editable value field.
class TitledField : public QWidget {
  Q_OBJECT
 public:
  TitledField(const QString& title, QColor color, QWidget* parent = nullptr);
  QLabel* titleLable;
  QLineEdit* titleTextFeild;
  QString title;
  QString titleValue;  // what the field shows
  bool canEdit = true;
  // Called with the field's text when the user ends editing.
  std::function<void(const QString&)> textDidEndChange;
  void setTitleValue(const QString& text);
};

// A titled section of the window; the section's widgets go into `containView`.
class DspSection : public QFrame {
  Q_OBJECT
 public:
  DspSection(const QString& titleString, QColor color, QWidget* parent = nullptr);
  // Stacks the two channels' editors in `containView`, a rule between them.
  void stackChannels(QWidget* top, QWidget* bottom);
  QLabel* title;
  QWidget* containView;
  QString titleString;
  QColor color;
};

}  // namespace k5::ui
