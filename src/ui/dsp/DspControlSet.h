#pragma once
// A view's parameter controls, built from the parameter table: each control is named by its
// field, takes its address from the field's parameter and its range from the field. The set
// keeps them, so that the view shows and collects a setting without naming its fields again.
// What the view says itself: layout, titles, steps, scales, logarithmic knobs and colour.
//
// Main thread only.
#include <QColor>
#include <QStringList>
#include <string_view>
#include <vector>

#include "core/state/DeviceState.h"
#include "ui/dsp/DspKnobs.h"
#include "ui/dsp/DspSliders.h"

namespace k5::ui {

class DspControlSet {
 public:
  // Controls are made children of `parent` in `color`, and read and set `state`.
  DspControlSet(DeviceState& state, QColor color, QWidget* parent) : state_(state), color_(color), parent_(parent) {}

  // `field` as in the layout ("c1Freq3", "Lowcut"); it must be in the table.
  TitledKnob* knob(std::string_view field, const QString& title, double step = 1);
  TitledSlider* slider(std::string_view field, const QString& title, const QStringList& scale,
                       const QString& imageName);
  TitledCheckbox* checkbox(std::string_view field, const QString& title, const QString& mark);

  // Shows `s` in every control; sends nothing.
  void show(const DSPSetting& s) const;
  // Writes every control's value into its field of `s`.
  void collect(DSPSetting& s) const;

  DeviceState& state() const { return state_; }

 private:
  template <class Control>
  Control* keep(Control* c) {
    controls_.push_back(c);
    return c;
  }
  DeviceState& state_;
  QColor color_;
  QWidget* parent_;
  std::vector<DspParameterView*> controls_;  // children of parent_, which owns the set
};

}  // namespace k5::ui
