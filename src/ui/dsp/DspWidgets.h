#pragma once
// The DSP window's control widgets: knobs and sliders that send their own parameter once the
// user pauses for 0.2 s, checkboxes, level meters with scale labels, title boxes, the titled
// section frame and the main output knob; and the set that builds a view's controls from the
// parameter table.
#include "ui/dsp/DspControlSet.h"
#include "ui/dsp/DspKnobs.h"
#include "ui/dsp/DspMeters.h"
#include "ui/dsp/DspParameterView.h"
#include "ui/dsp/DspSliders.h"
