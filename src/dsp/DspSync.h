#pragma once
// Addresses of the processor's parameters on the device, and how parameters move between
// the host and the device: one parameter, the whole setting (63 writes), the six-block
// read, the meter block, and the editing/save commands.
//
// Threads: main thread only; every operation blocks for its control transfers. Failed
// transfers are reported by the device link (one diagnostic line each) and otherwise
// ignored: no retry, no result, no change of state.
#include <cstdint>
#include <optional>
#include <span>

#include "dsp/DSPSetting.h"

namespace k5 {

// (feature, channel, function, no): feature 1 EQ, 2 DRC, 3 reverb, 4 output stage;
// channel 1/2 for features 1 and 2, else 0; function = parameter kind; no = EQ band or the
// low/high member of a reverb shelf pair.
struct DspParamAddress {
  int feature = 0, channel = 0, function = 0, no = 0;
  friend bool operator==(const DspParamAddress&, const DspParamAddress&) = default;
};

// How a parameter's value appears in writeParam's diagnostic line.
enum class DiagStyle {
  shortest,   // shortest float text: 1000.0, -12.0
  flag,       // the mono checkbox: 0 or 1
  twoDecimals // the main output knob: "%.2f"
};

// One writable parameter: its address and the field it carries. The table is in the order
// of the whole-setting write.
struct DspParam {
  DspParamAddress address;
  const DspField* field;
  DiagStyle style;
};
// The 63 writable parameters, in write order.
std::span<const DspParam> dspParams();
const DspParam* findDspParam(const DspParamAddress& a);
const DspParam* findDspParam(const DspField& f);

namespace dsp {

// One parameter: a diagnostic line "feature = f,channel = c,function = g,no = n, value = v",
// then SetDspParam. Returns the transfer's result (false also with no device). A value that
// is not a finite number is refused without a transfer.
bool writeParam(const DspParamAddress& address, float value);
// The line writeParam prints for `address` and `value`.
std::string paramLine(const DspParamAddress& address, float value);

// The whole setting: sanitised, then the 63 writes in table order, each followed by a
// yield. Runs to the end whatever fails; prints nothing of its own. Returns how many
// transfers succeeded (63 when all did).
int writeAll(const DSPSetting& setting);

// SetDSP1State(1), then the six blocks; a block whose transfer fails, whose reply is not
// exactly its length or that holds a value that is not a finite number reads as zeros. The
// result is printed as a diagnostic. With no device every field is 0. `whole` (when given)
// tells whether every block came back whole: only then is the result what the device runs.
DSPSetting readAll(bool* whole = nullptr);

// Block 0x85: the twelve meter levels, or nothing when the reply is not 48 bytes.
std::optional<LeverMeters> readMeters();

bool setEditing(bool on);
bool saveToDevice();

// The same parameter on the other channel (features 1, 2) or the other input's reverb
// send (feature 3, functions 1/2); nothing for every other address.
std::optional<DspParamAddress> mirrorAddress(const DspParamAddress& address);

// Main output knob (0 … 100) to the dB value it sends: knob − 60, rounded to two decimals.
float mainKnobToDb(double knob);

}  // namespace dsp
}  // namespace k5
