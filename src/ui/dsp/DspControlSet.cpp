/*
 * Creates each control from its named table field and records it in controls_, so show and collect
 * visit every control in the order it was made.
 */
#include "ui/dsp/DspControlSet.h"

#include <stdexcept>
#include <string>

namespace k5::ui {

namespace {
// A name missing from the table throws std::logic_error, so a misnamed field stops the view's
// construction rather than leaving a control unbound.
const DspField& tableField(std::string_view name) {
  const DspField* f = findDspField(name);
  if (!f) throw std::logic_error("no DSP field " + std::string(name));
  return *f;
}
}  // namespace

TitledKnob* DspControlSet::knob(std::string_view field, const QString& title, double step) {
  return keep(new TitledKnob(state_, tableField(field), title, step, color_, parent_));
}

TitledSlider* DspControlSet::slider(std::string_view field, const QString& title, const QStringList& scale,
                                    const QString& imageName) {
  return keep(new TitledSlider(state_, tableField(field), title, scale, imageName, color_, parent_));
}

// The checkbox's constructor takes no field, so it is bound after creation, unlike knobs and
// sliders.
TitledCheckbox* DspControlSet::checkbox(std::string_view field, const QString& title, const QString& mark) {
  auto* box = keep(new TitledCheckbox(state_, title, mark, color_, parent_));
  box->bindField(tableField(field));
  return box;
}

void DspControlSet::show(const DSPSetting& s) const {
  for (DspParameterView* c : controls_) c->showField(s);
}

void DspControlSet::collect(DSPSetting& s) const {
  for (const DspParameterView* c : controls_) c->collectField(s);
}

}  // namespace k5::ui
