/*
 * Connects the processor's parameter fields to device addresses and runs the transfers between
 * host and device through DeviceLink. kParamRows names each writable field by its qualified name.
 * On first use, params() resolves those names to DspField pointers, and every lookup and
 * whole-setting write walks that table. Reads go block by block through kBlocks, and each block is
 * decoded into one sub-record. The batch operations hold a DeviceLink::PollRound for their whole
 * duration so that a device that stops answering costs one timeout.
 */
#include "dsp/DspSync.h"

#include <cmath>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "core/link/DeviceLink.h"
#include "core/util/Diagnostics.h"

namespace k5 {

namespace {

// A row of the static address table. `field` is a qualified name that is resolved to a pointer
// only when params() is first built.
struct ParamRow {
  DspParamAddress address;
  const char* field;
  DiagStyle style;
};

// Every writable parameter, in the order of the whole-setting write. The cut filters'
// Q and gain (band 0 and 6 of eq1s/eq2s) have no address: the device has no such controls.
constexpr ParamRow kParamRows[] = {
    {{1, 1, 1, 0}, "eq0s.c1Freq0", DiagStyle::shortest},
    {{1, 1, 1, 1}, "eq0s.c1Freq1", DiagStyle::shortest},
    {{1, 1, 1, 2}, "eq0s.c1Freq2", DiagStyle::shortest},
    {{1, 1, 1, 3}, "eq0s.c1Freq3", DiagStyle::shortest},
    {{1, 1, 1, 4}, "eq0s.c1Freq4", DiagStyle::shortest},
    {{1, 1, 1, 5}, "eq0s.c1Freq5", DiagStyle::shortest},
    {{1, 1, 1, 6}, "eq0s.c1Freq6", DiagStyle::shortest},
    {{1, 1, 2, 1}, "eq1s.c1Q1", DiagStyle::shortest},
    {{1, 1, 2, 2}, "eq1s.c1Q2", DiagStyle::shortest},
    {{1, 1, 2, 3}, "eq1s.c1Q3", DiagStyle::shortest},
    {{1, 1, 2, 4}, "eq1s.c1Q4", DiagStyle::shortest},
    {{1, 1, 2, 5}, "eq1s.c1Q5", DiagStyle::shortest},
    {{1, 1, 3, 1}, "eq2s.c1Gain1", DiagStyle::shortest},
    {{1, 1, 3, 2}, "eq2s.c1Gain2", DiagStyle::shortest},
    {{1, 1, 3, 3}, "eq2s.c1Gain3", DiagStyle::shortest},
    {{1, 1, 3, 4}, "eq2s.c1Gain4", DiagStyle::shortest},
    {{1, 1, 3, 5}, "eq2s.c1Gain5", DiagStyle::shortest},
    {{1, 1, 4, 0}, "eq2s.c1GainOut", DiagStyle::shortest},
    {{1, 2, 1, 0}, "eq0s.c2Freq0", DiagStyle::shortest},
    {{1, 2, 1, 1}, "eq0s.c2Freq1", DiagStyle::shortest},
    {{1, 2, 1, 2}, "eq0s.c2Freq2", DiagStyle::shortest},
    {{1, 2, 1, 3}, "eq0s.c2Freq3", DiagStyle::shortest},
    {{1, 2, 1, 4}, "eq0s.c2Freq4", DiagStyle::shortest},
    {{1, 2, 1, 5}, "eq0s.c2Freq5", DiagStyle::shortest},
    {{1, 2, 1, 6}, "eq0s.c2Freq6", DiagStyle::shortest},
    {{1, 2, 2, 1}, "eq1s.c2Q1", DiagStyle::shortest},
    {{1, 2, 2, 2}, "eq1s.c2Q2", DiagStyle::shortest},
    {{1, 2, 2, 3}, "eq1s.c2Q3", DiagStyle::shortest},
    {{1, 2, 2, 4}, "eq1s.c2Q4", DiagStyle::shortest},
    {{1, 2, 2, 5}, "eq1s.c2Q5", DiagStyle::shortest},
    {{1, 2, 3, 1}, "eq2s.c2Gain1", DiagStyle::shortest},
    {{1, 2, 3, 2}, "eq2s.c2Gain2", DiagStyle::shortest},
    {{1, 2, 3, 3}, "eq2s.c2Gain3", DiagStyle::shortest},
    {{1, 2, 3, 4}, "eq2s.c2Gain4", DiagStyle::shortest},
    {{1, 2, 3, 5}, "eq2s.c2Gain5", DiagStyle::shortest},
    {{1, 2, 4, 0}, "eq2s.c2GainOut", DiagStyle::shortest},
    {{2, 1, 1, 0}, "drcs.c1Treshold", DiagStyle::shortest},
    {{2, 1, 2, 0}, "drcs.c1Gain", DiagStyle::shortest},
    {{2, 1, 3, 0}, "drcs.c1Ratio", DiagStyle::shortest},
    {{2, 1, 4, 0}, "drcs.c1KneeDepth", DiagStyle::shortest},
    {{2, 1, 5, 0}, "drcs.c1AttackTime", DiagStyle::shortest},
    {{2, 1, 6, 0}, "drcs.c1DecayTime", DiagStyle::shortest},
    {{2, 2, 1, 0}, "drcs.c2Treshold", DiagStyle::shortest},
    {{2, 2, 2, 0}, "drcs.c2Gain", DiagStyle::shortest},
    {{2, 2, 3, 0}, "drcs.c2Ratio", DiagStyle::shortest},
    {{2, 2, 4, 0}, "drcs.c2KneeDepth", DiagStyle::shortest},
    {{2, 2, 5, 0}, "drcs.c2AttackTime", DiagStyle::shortest},
    {{2, 2, 6, 0}, "drcs.c2DecayTime", DiagStyle::shortest},
    {{3, 0, 1, 0}, "rbs.c1INFX", DiagStyle::shortest},
    {{3, 0, 2, 0}, "rbs.c2INFX", DiagStyle::shortest},
    {{3, 0, 3, 0}, "rbs.PreDelayTime", DiagStyle::shortest},
    {{3, 0, 4, 0}, "rbs.Lowcut", DiagStyle::shortest},
    {{3, 0, 5, 0}, "rbs.Highcut", DiagStyle::shortest},
    {{3, 0, 6, 0}, "rbs.LowShelf", DiagStyle::shortest},
    {{3, 0, 6, 1}, "rbs.HighShelf", DiagStyle::shortest},
    {{3, 0, 7, 0}, "rbs.LowShelfgain", DiagStyle::shortest},
    {{3, 0, 7, 1}, "rbs.HighShelfgain", DiagStyle::shortest},
    {{3, 0, 8, 0}, "rbs.DecayTime", DiagStyle::shortest},
    {{3, 0, 9, 0}, "rbs.Diffusion", DiagStyle::shortest},
    {{4, 0, 1, 0}, "others.TrackMono", DiagStyle::flag},
    {{4, 0, 2, 0}, "others.Wet", DiagStyle::shortest},
    {{4, 0, 3, 0}, "others.Dry", DiagStyle::shortest},
    {{4, 0, 4, 0}, "others.MainOut", DiagStyle::twoDecimals},
};
// 63 = 71 fields minus 8: bands 0 and 6 of Q and of gain, on both channels.
static_assert(std::size(kParamRows) == 63);

// Built once, on the first call, by a thread-safe static initialiser. Every row's name must be one
// findDspField knows: otherwise the entry's field is nullptr, and writeAll dereferences it.
const std::vector<DspParam>& params() {
  static const std::vector<DspParam> table = [] {
    std::vector<DspParam> t;
    for (const auto& r : kParamRows) t.push_back({r.address, findDspField(r.field), r.style});
    return t;
  }();
  return table;
}

// One read request: the block and sub numbers passed to GetDspBlock, and the sub-record its reply
// fills.
struct BlockRead {
  std::uint8_t block, sub;
  SubRecord record;
};
// The order here is the read order in readAll; each reply is expected to be exactly the paired
// record's size.
constexpr BlockRead kBlocks[] = {{0x81, 0, SubRecord::eq0s}, {0x81, 1, SubRecord::eq1s}, {0x81, 2, SubRecord::eq2s},
                                 {0x82, 0, SubRecord::drcs}, {0x83, 0, SubRecord::rbs},  {0x84, 0, SubRecord::others}};
constexpr std::uint8_t kMeterBlock = 0x85;

// Keeps only the low 8 bits; every value in the address table fits within them.
std::uint8_t byteOf(int v) { return static_cast<std::uint8_t>(v); }

}  // namespace

std::span<const DspParam> dspParams() { return params(); }

// A linear search over the 63 entries, comparing all four members of the address.
const DspParam* findDspParam(const DspParamAddress& a) {
  for (const auto& p : params())
    if (p.address == a) return &p;
  return nullptr;
}

// Matches by pointer identity, so `f` must be an element of dspFields() itself, not a copy of one.
const DspParam* findDspParam(const DspField& f) {
  for (const auto& p : params())
    if (p.field == &f) return &p;
  return nullptr;
}

namespace dsp {

// An address with no table entry falls back to shortest text. For example, {4,0,4,0} with 12 gives
// "feature = 4,channel = 0,function = 4,no = 0, value = 12.00".
std::string paramLine(const DspParamAddress& a, float value) {
  const DspParam* p = findDspParam(a);
  const DiagStyle style = p ? p->style : DiagStyle::shortest;
  std::string v;
  if (style == DiagStyle::flag) {
    v = value != 0.0f ? "1" : "0";
  } else if (style == DiagStyle::twoDecimals) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.2f", static_cast<double>(value));
    v = buf;
  } else {
    v = floatText(value);
  }
  return "feature = " + std::to_string(a.feature) + ",channel = " + std::to_string(a.channel) +
         ",function = " + std::to_string(a.function) + ",no = " + std::to_string(a.no) + ", value = " + v;
}

bool writeParam(const DspParamAddress& a, float value) {
  // The line is printed before the finiteness check, so a refused value still leaves a trace of
  // what was asked.
  diagLine(paramLine(a, value));
  // The unit has no meaning for a NaN or an infinity, and would hand it back in every read.
  if (!std::isfinite(value)) {
    diagLine("DSP parameter refused: not a finite number");
    return false;
  }
  return DeviceLink::SetDspParam(byteOf(a.feature), byteOf(a.channel), byteOf(a.function), byteOf(a.no), value);
}

int writeAll(const DSPSetting& setting) {
  // Sanitising first turns any NaN or infinity into a range end, so none of the 63 writes can
  // carry a non-finite value.
  const DSPSetting s = setting.sanitised();
  // A wedged device would hold the caller (the panel's main thread) for a whole timeout
  // per parameter, over a minute in all: the first timeout ends the batch.
  const DeviceLink::PollRound batch;
  // Counts the successful transfers. These writes go straight to SetDspParam instead of through
  // writeParam, so no per-parameter diagnostic line is printed.
  int ok = 0;
  for (const auto& p : params()) {
    const auto& a = p.address;
    if (DeviceLink::SetDspParam(byteOf(a.feature), byteOf(a.channel), byteOf(a.function), byteOf(a.no),
                                fieldValue(s, *p.field)))
      ++ok;
    std::this_thread::yield();
  }
  return ok;
}

// Switches the device into state 1 before the block reads, and starts from all zeros, so any
// record that is rejected ends up zero.
DSPSetting readAll(bool* whole) {
  const DeviceLink::PollRound batch;  // as in writeAll: one timeout, not seven
  DeviceLink::SetDSP1State(1);
  std::this_thread::yield();
  DSPSetting s{};
  bool allWhole = true;
  for (const auto& b : kBlocks) {
    const auto& info = subRecordInfo(b.record);
    // 64 bytes holds the largest record (eq2s); the requested length is the record's own size.
    std::uint8_t buffer[64] = {};
    std::uint32_t count = 0;
    const bool answered =
        DeviceLink::GetDspBlock(b.block, b.sub, buffer, count, static_cast<std::uint16_t>(info.size));
    std::this_thread::yield();
    // A failed or short block cannot be told from genuine zeros, and a value that is not a
    // finite number is no parameter: either reads as zeros, and the other blocks stand.
    bool usable = answered && count == info.size;
    // For example, if the rbs reply carries 40 bytes, the record is not decoded, is zeroed below,
    // and `whole` becomes false, while the other five records keep what they read.
    if (usable) decodeSubRecord(s, b.record, std::span<const std::uint8_t>(buffer, info.size));
    for (const auto& f : dspFields())
      if (usable && f.record == b.record && !f.isFlag && !std::isfinite(fieldValue(s, f))) usable = false;
    if (!usable) {
      zeroSubRecord(s, b.record);
      allWhole = false;
    }
  }
  if (whole) *whole = allWhole;
  diagLine(s.describe());
  return s;
}

// The transfer's return value is ignored here; the byte count alone decides whether the buffer is
// decoded.
std::optional<LeverMeters> readMeters() {
  // Every 5 ms a read of a wedged device would hold the main thread for a whole timeout;
  // the meters wait until the poll finds the device answering again.
  if (DeviceLink::deviceUnanswered()) return std::nullopt;
  std::array<std::uint8_t, LeverMeters::kSize> buffer{};
  std::uint32_t count = 0;
  DeviceLink::GetDspBlock(kMeterBlock, 0, buffer.data(), count, LeverMeters::kSize);
  if (count != LeverMeters::kSize) return std::nullopt;
  return LeverMeters::decode(buffer);
}

bool setEditing(bool on) { return DeviceLink::SetDSP1State(on ? 1 : 0); }

bool saveToDevice() { return DeviceLink::SaveDSP1Params(); }

// For example, {1,1,3,2} ↔ {1,2,3,2}. {3,0,1,0} ↔ {3,0,2,0} swaps the two reverb inputs' INFX, and
// {3,0,6,1} or any feature-4 address gives nothing. A channel other than 1 or 2 under features 1
// and 2 also gives nothing.
std::optional<DspParamAddress> mirrorAddress(const DspParamAddress& a) {
  if (a.feature == 1 || a.feature == 2) {
    if (a.channel != 1 && a.channel != 2) return std::nullopt;
    DspParamAddress m = a;
    m.channel = a.channel == 1 ? 2 : 1;
    return m;
  }
  if (a.feature == 3 && (a.function == 1 || a.function == 2)) {
    DspParamAddress m = a;
    m.function = a.function == 1 ? 2 : 1;
    return m;
  }
  return std::nullopt;
}

// Examples: knob 50 → −10.0, knob 72.3 → 12.3, knob 0.004 → −59.996·100 ≈ −5999.6, rounded to
// −6000 → −60.0.
float mainKnobToDb(double knob) { return static_cast<float>(std::round((knob - 60.0) * 100.0) / 100.0); }

}  // namespace dsp
}  // namespace k5
