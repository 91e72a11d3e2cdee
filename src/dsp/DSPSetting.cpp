/*
 * Describes the processor's parameter set as a fixed table of 71 four-byte fields and converts it
 * between the in-memory structs and the 284-byte little-endian image. Every conversion walks
 * kFields, so the field table, the struct layout and the sub-record table must agree offset for
 * offset. Words move through getU32/putU32 for byte order and through rawWord/setRawWord for the
 * struct, which keeps the results independent of the host's byte order. On top of that sit
 * per-field access, clamping into range, per-sub-record copies and the text helpers used by
 * diagnostics.
 */
#include "dsp/DSPSetting.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>

namespace k5 {

namespace {

// These pin spot offsets of the structs to the numbers written in kFields. For example, c1GainOut
// is the eighth float of eq2s, 112 + 7·4 = 140; if a struct member were moved, the build would
// fail here instead of the table silently pointing at the wrong field.
static_assert(offsetof(DSPSetting, eq2s) + offsetof(EQ2s, c1GainOut) == 140);
static_assert(offsetof(DSPSetting, drcs) == 176 && offsetof(DSPSetting, rbs) == 224);
static_assert(offsetof(DSPSetting, others) + offsetof(Others, TrackMono) == 268);
static_assert(offsetof(DSPSetting, others) + offsetof(Others, MainOut) == 280);

// The layout: every field with its offset and valid range, in layout order.
constexpr DspField kFields[] = {
    {SubRecord::eq0s, "c1Freq0", 0, 5.0f, 22000.0f, false},
    {SubRecord::eq0s, "c1Freq1", 4, 5.0f, 22000.0f, false},
    {SubRecord::eq0s, "c1Freq2", 8, 5.0f, 22000.0f, false},
    {SubRecord::eq0s, "c1Freq3", 12, 5.0f, 22000.0f, false},
    {SubRecord::eq0s, "c1Freq4", 16, 5.0f, 22000.0f, false},
    {SubRecord::eq0s, "c1Freq5", 20, 5.0f, 22000.0f, false},
    {SubRecord::eq0s, "c1Freq6", 24, 5.0f, 22000.0f, false},
    {SubRecord::eq0s, "c2Freq0", 28, 5.0f, 22000.0f, false},
    {SubRecord::eq0s, "c2Freq1", 32, 5.0f, 22000.0f, false},
    {SubRecord::eq0s, "c2Freq2", 36, 5.0f, 22000.0f, false},
    {SubRecord::eq0s, "c2Freq3", 40, 5.0f, 22000.0f, false},
    {SubRecord::eq0s, "c2Freq4", 44, 5.0f, 22000.0f, false},
    {SubRecord::eq0s, "c2Freq5", 48, 5.0f, 22000.0f, false},
    {SubRecord::eq0s, "c2Freq6", 52, 5.0f, 22000.0f, false},
    {SubRecord::eq1s, "c1Q0", 56, 0.01f, 20.0f, false},
    {SubRecord::eq1s, "c1Q1", 60, 0.01f, 20.0f, false},
    {SubRecord::eq1s, "c1Q2", 64, 0.01f, 20.0f, false},
    {SubRecord::eq1s, "c1Q3", 68, 0.01f, 20.0f, false},
    {SubRecord::eq1s, "c1Q4", 72, 0.01f, 20.0f, false},
    {SubRecord::eq1s, "c1Q5", 76, 0.01f, 20.0f, false},
    {SubRecord::eq1s, "c1Q6", 80, 0.01f, 20.0f, false},
    {SubRecord::eq1s, "c2Q0", 84, 0.01f, 20.0f, false},
    {SubRecord::eq1s, "c2Q1", 88, 0.01f, 20.0f, false},
    {SubRecord::eq1s, "c2Q2", 92, 0.01f, 20.0f, false},
    {SubRecord::eq1s, "c2Q3", 96, 0.01f, 20.0f, false},
    {SubRecord::eq1s, "c2Q4", 100, 0.01f, 20.0f, false},
    {SubRecord::eq1s, "c2Q5", 104, 0.01f, 20.0f, false},
    {SubRecord::eq1s, "c2Q6", 108, 0.01f, 20.0f, false},
    {SubRecord::eq2s, "c1Gain0", 112, -24.0f, 24.0f, false},
    {SubRecord::eq2s, "c1Gain1", 116, -24.0f, 24.0f, false},
    {SubRecord::eq2s, "c1Gain2", 120, -24.0f, 24.0f, false},
    {SubRecord::eq2s, "c1Gain3", 124, -24.0f, 24.0f, false},
    {SubRecord::eq2s, "c1Gain4", 128, -24.0f, 24.0f, false},
    {SubRecord::eq2s, "c1Gain5", 132, -24.0f, 24.0f, false},
    {SubRecord::eq2s, "c1Gain6", 136, -24.0f, 24.0f, false},
    {SubRecord::eq2s, "c1GainOut", 140, -24.0f, 24.0f, false},
    {SubRecord::eq2s, "c2Gain0", 144, -24.0f, 24.0f, false},
    {SubRecord::eq2s, "c2Gain1", 148, -24.0f, 24.0f, false},
    {SubRecord::eq2s, "c2Gain2", 152, -24.0f, 24.0f, false},
    {SubRecord::eq2s, "c2Gain3", 156, -24.0f, 24.0f, false},
    {SubRecord::eq2s, "c2Gain4", 160, -24.0f, 24.0f, false},
    {SubRecord::eq2s, "c2Gain5", 164, -24.0f, 24.0f, false},
    {SubRecord::eq2s, "c2Gain6", 168, -24.0f, 24.0f, false},
    {SubRecord::eq2s, "c2GainOut", 172, -24.0f, 24.0f, false},
    {SubRecord::drcs, "c1Treshold", 176, -60.0f, 0.0f, false},
    {SubRecord::drcs, "c1Gain", 180, -24.0f, 24.0f, false},
    {SubRecord::drcs, "c1Ratio", 184, 1.0f, 10.0f, false},
    {SubRecord::drcs, "c1KneeDepth", 188, 0.0f, 20.0f, false},
    {SubRecord::drcs, "c1AttackTime", 192, 0.0f, 400.0f, false},
    {SubRecord::drcs, "c1DecayTime", 196, 1.0f, 2000.0f, false},
    {SubRecord::drcs, "c2Treshold", 200, -60.0f, 0.0f, false},
    {SubRecord::drcs, "c2Gain", 204, -24.0f, 24.0f, false},
    {SubRecord::drcs, "c2Ratio", 208, 1.0f, 10.0f, false},
    {SubRecord::drcs, "c2KneeDepth", 212, 0.0f, 20.0f, false},
    {SubRecord::drcs, "c2AttackTime", 216, 0.0f, 400.0f, false},
    {SubRecord::drcs, "c2DecayTime", 220, 1.0f, 2000.0f, false},
    {SubRecord::rbs, "c1INFX", 224, -60.0f, 0.0f, false},
    {SubRecord::rbs, "c2INFX", 228, -60.0f, 0.0f, false},
    {SubRecord::rbs, "PreDelayTime", 232, 0.0f, 80.0f, false},
    {SubRecord::rbs, "Lowcut", 236, 5.0f, 2000.0f, false},
    {SubRecord::rbs, "Highcut", 240, 200.0f, 22000.0f, false},
    {SubRecord::rbs, "LowShelf", 244, 5.0f, 2000.0f, false},
    {SubRecord::rbs, "HighShelf", 248, 200.0f, 22000.0f, false},
    {SubRecord::rbs, "LowShelfgain", 252, -36.0f, 12.0f, false},
    {SubRecord::rbs, "HighShelfgain", 256, -36.0f, 12.0f, false},
    {SubRecord::rbs, "DecayTime", 260, 0.0f, 3.0f, false},
    {SubRecord::rbs, "Diffusion", 264, 0.0f, 5.0f, false},
    {SubRecord::others, "TrackMono", 268, 0.0f, 1.0f, true},
    {SubRecord::others, "Wet", 272, -60.0f, 0.0f, false},
    {SubRecord::others, "Dry", 276, -60.0f, 0.0f, false},
    {SubRecord::others, "MainOut", 280, -60.0f, 12.0f, false},
};
// 71 fields × 4 bytes = 284 = DSPSetting::kSize, so the table covers every byte of the image
// exactly once, and encode leaves no byte unwritten.
static_assert(std::size(kFields) == 71);

// Indexed by the SubRecord enum value, so the order here must match the enum. The ranges are
// contiguous (0+56, 56+56, 112+64, 176+48, 224+44, 268+16 = 284), and the largest, 64, is the size
// of encodeSubRecord's buffer.
constexpr SubRecordInfo kRecords[] = {
    {"eq0s", 0, 56}, {"eq1s", 56, 56}, {"eq2s", 112, 64}, {"drcs", 176, 48}, {"rbs", 224, 44}, {"others", 268, 16},
};

// Little-endian assembly: the bytes 01 02 03 04 give 0x04030201 on any host.
std::uint32_t getU32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// Inverse of getU32: the least significant byte goes to p[0].
void putU32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
  p[2] = static_cast<std::uint8_t>(v >> 16);
  p[3] = static_cast<std::uint8_t>(v >> 24);
}

// Raw 32-bit word of a field in the in-memory struct (same layout as the image).
std::uint32_t rawWord(const DSPSetting& s, std::size_t offset) {
  // memcpy in native order avoids aliasing a float through an integer pointer, and the layout
  // static_asserts guarantee the offset lands on the field itself.
  std::uint32_t w;
  std::memcpy(&w, reinterpret_cast<const unsigned char*>(&s) + offset, 4);
  return w;
}

void setRawWord(DSPSetting& s, std::size_t offset, std::uint32_t w) {
  std::memcpy(reinterpret_cast<unsigned char*>(&s) + offset, &w, 4);
}

}  // namespace

// For example, record eq0s and name "c1Freq0" give "eq0s.c1Freq0".
std::string DspField::qualifiedName() const { return std::string(subRecordInfo(record).key) + "." + name; }

std::span<const DspField> dspFields() { return kFields; }

// A linear scan that builds each qualified name as it goes. Bare names are distinct across all six
// records, so either form of the name finds at most one field.
const DspField* findDspField(std::string_view name) {
  for (const auto& f : kFields)
    if (name == f.name || name == f.qualifiedName()) return &f;
  return nullptr;
}

const SubRecordInfo& subRecordInfo(SubRecord r) { return kRecords[static_cast<int>(r)]; }

float fieldValue(const DSPSetting& s, const DspField& f) {
  const std::uint32_t w = rawWord(s, f.offset);
  // The flag is an integer word converted numerically (raw 1 → 1.0f); every other field
  // reinterprets the bits as an f32.
  return f.isFlag ? static_cast<float>(w) : std::bit_cast<float>(w);
}

void setFieldValue(DSPSetting& s, const DspField& f, float v) {
  // A flag stores 1 for any non-zero value, so 0.5 and NaN both give 1, while -0.0 compares equal
  // to 0 and gives 0.
  setRawWord(s, f.offset, f.isFlag ? (v != 0.0f ? 1u : 0u) : std::bit_cast<std::uint32_t>(v));
}

// Each field's native word is re-emitted little-endian at its offset. Because kFields covers all
// 284 bytes, the zero-initialised image is fully overwritten.
DSPSetting::Image DSPSetting::encode() const {
  Image img{};
  for (const auto& f : kFields) putU32(&img[f.offset], rawWord(*this, f.offset));
  return img;
}

// The mirror of encode: each little-endian word is assembled and stored natively, so the bit
// pattern of every float, NaNs included, survives unchanged.
DSPSetting DSPSetting::decode(std::span<const std::uint8_t, kSize> bytes) {
  DSPSetting s{};
  for (const auto& f : kFields) setRawWord(s, f.offset, getU32(&bytes[f.offset]));
  return s;
}

// Works on a copy, so *this is never changed. For example, Lowcut 1.0 becomes 5.0, +∞ in Highcut
// becomes 22000.0, and a raw TrackMono of 7 becomes 1.
DSPSetting DSPSetting::sanitised() const {
  DSPSetting out = *this;
  for (const auto& f : kFields) {
    if (f.isFlag) {
      setRawWord(out, f.offset, rawWord(out, f.offset) != 0 ? 1u : 0u);
      continue;
    }
    // Each field is read through fieldValue and written back through setFieldValue, so only values
    // that fall outside the range have their bits replaced.
    const float v = fieldValue(out, f);
    // A NaN compares false with both ends and would pass unchanged to the device and
    // into presets; it takes the bottom of the range, as a settings file's NaN does.
    if (std::isnan(v))
      setFieldValue(out, f, f.min);
    else if (v > f.max)
      setFieldValue(out, f, f.max);
    else if (v < f.min)
      setFieldValue(out, f, f.min);
  }
  return out;
}

// A flag prints its raw integer word, while floats go through floatText, so a NaN prints as "nan"
// instead of being dropped.
std::string DSPSetting::describe() const {
  std::string text = "DSPSetting {\n";
  for (const auto& f : kFields) {
    text += "  " + f.qualifiedName() + " = ";
    text += f.isFlag ? std::to_string(rawWord(*this, f.offset)) : floatText(fieldValue(*this, f));
    text += "\n";
  }
  text += "}";
  return text;
}

std::array<std::uint8_t, 64> encodeSubRecord(const DSPSetting& s, SubRecord r) {
  std::array<std::uint8_t, 64> out{};
  const auto img = s.encode();
  const auto& info = subRecordInfo(r);
  std::memcpy(out.data(), &img[info.offset], info.size);
  return out;
}

// `bytes` holds the record alone, starting at its own offset 0, not at the record's offset in the
// image.
void decodeSubRecord(DSPSetting& s, SubRecord r, std::span<const std::uint8_t> bytes) {
  const auto& info = subRecordInfo(r);
  if (bytes.size() != info.size) {
    zeroSubRecord(s, r);
    return;
  }
  // Every record size is a multiple of 4, so the loop never reads past the end of the checked
  // span.
  for (std::size_t i = 0; i < info.size; i += 4) setRawWord(s, info.offset + i, getU32(&bytes[i]));
}

// Writes zero words over the record's range. Every float field then reads as 0.0, which may lie
// outside its range (for example Ratio, whose minimum is 1), until sanitised runs.
void zeroSubRecord(DSPSetting& s, SubRecord r) {
  const auto& info = subRecordInfo(r);
  for (std::size_t i = 0; i < info.size; i += 4) setRawWord(s, info.offset + i, 0);
}

// The 48 bytes are read as 12 little-endian f32 values, stored in declaration order starting from
// EQc1.
LeverMeters LeverMeters::decode(std::span<const std::uint8_t, kSize> bytes) {
  LeverMeters m{};
  float* out = &m.EQc1;
  for (std::size_t i = 0; i < 12; ++i) {
    const float v = std::bit_cast<float>(getU32(&bytes[i * 4]));
    std::memcpy(reinterpret_cast<unsigned char*>(out) + i * 4, &v, 4);
  }
  return m;
}

// This order must match both the struct's member order and values(), because callers pair the two
// arrays index by index.
const std::array<const char*, 12>& LeverMeters::names() {
  static const std::array<const char*, 12> n{"EQc1",          "EQc2",       "currentGainc1", "envStatec1",
                                             "EQDRCc1VU",     "currentGainc2", "envStatec2", "EQDRCc2VU",
                                             "Reverbout1",    "Reverbout2", "MainOut1",      "MainOut2"};
  return n;
}

std::array<float, 12> LeverMeters::values() const {
  return {EQc1,          EQc2,       currentGainc1, envStatec1, EQDRCc1VU, currentGainc2,
          envStatec2,    EQDRCc2VU,  Reverbout1,    Reverbout2, MainOut1,  MainOut2};
}

// Returns −60 for zero, negatives and NaN, since !(x > 0) holds for all three. Otherwise, for
// example, 0.1 → −20.
float meterDb(float x) {
  if (!(x > 0.0f)) return -60.0f;
  return 20.0f * std::log10(x);
}

// std::to_chars without a precision gives the shortest text that round-trips. Magnitudes from 1e-4
// up to below 1e16, and zero, use fixed notation; anything else uses scientific, so 1e-5 gives
// "1e-05".
std::string floatText(float v) {
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  char buf[64];
  const float mag = std::fabs(v);
  // Plain decimals for the values the parameters take; exponents only far outside them.
  const auto fmt = (mag == 0.0f || (mag >= 1e-4f && mag < 1e16f)) ? std::chars_format::fixed
                                                                   : std::chars_format::scientific;
  const auto res = std::to_chars(buf, buf + sizeof buf, v, fmt);
  std::string text(buf, res.ptr);
  // Integral results get ".0" added: 1000 → "1000" → "1000.0". Scientific text already has an 'e',
  // so it is left as it is.
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

}  // namespace k5
