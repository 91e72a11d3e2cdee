#pragma once
// The effects processor's parameter set and its level-meter snapshot.
//
// DSPSetting is 71 four-byte little-endian values, 284 bytes, in one fixed layout that the
// device blocks, the preset files and the in-memory copies share byte for byte. Every field
// is an f32 except others.TrackMono, a u32 flag. The in-memory structs mirror that layout
// (no padding, static_asserts below), but encoding never copies them raw: each field is
// written little-endian through the field table, so the bytes are right on any host.
//
// Plain values: copy freely, use from any thread.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace k5 {

struct EQ0s {  // band frequencies, Hz
  float c1Freq0, c1Freq1, c1Freq2, c1Freq3, c1Freq4, c1Freq5, c1Freq6;
  float c2Freq0, c2Freq1, c2Freq2, c2Freq3, c2Freq4, c2Freq5, c2Freq6;
};
struct EQ1s {  // band Q
  float c1Q0, c1Q1, c1Q2, c1Q3, c1Q4, c1Q5, c1Q6;
  float c2Q0, c2Q1, c2Q2, c2Q3, c2Q4, c2Q5, c2Q6;
};
struct EQ2s {  // band gains and the equaliser's output gain, dB
  float c1Gain0, c1Gain1, c1Gain2, c1Gain3, c1Gain4, c1Gain5, c1Gain6, c1GainOut;
  float c2Gain0, c2Gain1, c2Gain2, c2Gain3, c2Gain4, c2Gain5, c2Gain6, c2GainOut;
};
struct DRCs {  // compressor per channel
  float c1Treshold, c1Gain, c1Ratio, c1KneeDepth, c1AttackTime, c1DecayTime;
  float c2Treshold, c2Gain, c2Ratio, c2KneeDepth, c2AttackTime, c2DecayTime;
};
struct RBs {  // reverb
  float c1INFX, c2INFX, PreDelayTime, Lowcut, Highcut, LowShelf, HighShelf, LowShelfgain, HighShelfgain, DecayTime,
      Diffusion;
};
struct Others {  // output stage
  std::uint32_t TrackMono;
  float Wet, Dry, MainOut;
};

struct DSPSetting {
  EQ0s eq0s;
  EQ1s eq1s;
  EQ2s eq2s;
  DRCs drcs;
  RBs rbs;
  Others others;

  static constexpr std::size_t kSize = 284;
  using Image = std::array<std::uint8_t, kSize>;

  Image encode() const;
  static DSPSetting decode(std::span<const std::uint8_t, kSize> bytes);
  // Every field brought into its valid range: above the top (+∞ included) → top, below
  // the bottom (−∞ included) → bottom, a NaN → bottom, anything else unchanged; TrackMono
  // becomes 0 or 1.
  DSPSetting sanitised() const;
  // All fields, one "record.field = value" line each (diagnostics).
  std::string describe() const;

  // Byte-wise, as the device and the files see it (a NaN equals the same NaN).
  friend bool operator==(const DSPSetting& a, const DSPSetting& b) { return a.encode() == b.encode(); }
};

static_assert(sizeof(EQ0s) == 56 && sizeof(EQ1s) == 56 && sizeof(EQ2s) == 64);
static_assert(sizeof(DRCs) == 48 && sizeof(RBs) == 44 && sizeof(Others) == 16);
static_assert(sizeof(DSPSetting) == DSPSetting::kSize);

// The six sub-records as the device's parameter blocks carry them.
enum class SubRecord { eq0s, eq1s, eq2s, drcs, rbs, others };
inline constexpr std::array<SubRecord, 6> kSubRecords{SubRecord::eq0s, SubRecord::eq1s, SubRecord::eq2s,
                                                      SubRecord::drcs, SubRecord::rbs,  SubRecord::others};
struct SubRecordInfo {
  const char* key;  // "eq0s" … "others"
  std::size_t offset, size;
};
const SubRecordInfo& subRecordInfo(SubRecord r);
// Bytes of one sub-record of `s` (size of the record), and the reverse; `fromBytes` with a
// span of the wrong length zeroes the record.
std::array<std::uint8_t, 64> encodeSubRecord(const DSPSetting& s, SubRecord r);
void decodeSubRecord(DSPSetting& s, SubRecord r, std::span<const std::uint8_t> bytes);
void zeroSubRecord(DSPSetting& s, SubRecord r);

// One field of the layout.
struct DspField {
  SubRecord record;
  const char* name;  // spelled as in the layout: "c1Freq0", "c1Treshold", "TrackMono" …
  std::size_t offset;
  float min, max;
  bool isFlag;  // TrackMono: u32 0/1
  std::string qualifiedName() const;  // "eq0s.c1Freq0"
};
// The 71 fields in layout order.
std::span<const DspField> dspFields();
// By "c1Freq0" or "eq0s.c1Freq0"; nullptr when unknown.
const DspField* findDspField(std::string_view name);
// Field access as float (TrackMono converted) and assignment (TrackMono: non-zero → 1).
float fieldValue(const DSPSetting& s, const DspField& f);
void setFieldValue(DSPSetting& s, const DspField& f, float v);

struct LeverMeters {
  float EQc1, EQc2, currentGainc1, envStatec1, EQDRCc1VU, currentGainc2, envStatec2, EQDRCc2VU, Reverbout1,
      Reverbout2, MainOut1, MainOut2;

  static constexpr std::size_t kSize = 48;
  static LeverMeters decode(std::span<const std::uint8_t, kSize> bytes);
  // Names in field order, for printing.
  static const std::array<const char*, 12>& names();
  std::array<float, 12> values() const;
};
static_assert(sizeof(LeverMeters) == LeverMeters::kSize);

// Level of a linear meter value in dB: −60 for x ≤ 0, else 20·log10(x) in single precision.
float meterDb(float x);

// Shortest text that reads back as the same float, always with a point or exponent:
// 1000 → "1000.0", -12 → "-12.0", 0.71 → "0.71".
std::string floatText(float v);

}  // namespace k5
