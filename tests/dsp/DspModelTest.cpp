// The parameter record's byte layout, sanitising, meter conversion and value text.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <set>

#include "dsp/DSPSetting.h"
#include "dsp/PresetLibrary.h"

namespace {

using k5::DSPSetting;

// Builds the 32-bit word least-significant byte first, whatever the host's byte order. For
// example, bytes 04 03 02 01 give 0x01020304. The top byte is cast before shifting by 24 so a
// value of 0x80 or more does not shift into int's sign bit.
std::uint32_t wordAt(const DSPSetting::Image& img, std::size_t off) {
  return img[off] | img[off + 1] << 8 | img[off + 2] << 16 | static_cast<std::uint32_t>(img[off + 3]) << 24;
}

// memcpy reinterprets the word's bits as a float rather than converting the integer's value.
float floatAt(const DSPSetting::Image& img, std::size_t off) {
  const std::uint32_t w = wordAt(img, off);
  float f;
  std::memcpy(&f, &w, 4);
  return f;
}

TEST(DspLayout, FieldsSitAtTheirOffsetsLittleEndian) {
  DSPSetting s{};
  s.eq0s.c1Freq1 = 100.0f;
  s.eq0s.c2Freq0 = 30.0f;
  s.eq1s.c1Q0 = 0.5f;
  s.eq2s.c1GainOut = -3.0f;
  s.eq2s.c2Gain0 = 4.0f;
  s.drcs.c1Treshold = -20.0f;
  s.drcs.c2Treshold = -30.0f;
  s.rbs.c1INFX = -10.0f;
  s.rbs.Diffusion = 2.0f;
  s.others.TrackMono = 0x01020304u;
  s.others.MainOut = -6.5f;
  const auto img = s.encode();
  // 284 bytes hold 71 four-byte words, offsets 0 to 280. MainOut, at 280, is the last word.
  ASSERT_EQ(img.size(), 284u);
  const struct {
    std::size_t offset;
    float value;
  } cases[] = {{4, 100.0f}, {28, 30.0f},  {56, 0.5f},  {140, -3.0f}, {144, 4.0f},
               {176, -20.0f}, {200, -30.0f}, {224, -10.0f}, {264, 2.0f}, {280, -6.5f}};
  for (const auto& c : cases) EXPECT_EQ(floatAt(img, c.offset), c.value) << "offset " << c.offset;
  // TrackMono is an unsigned integer in little-endian byte order, not a float.
  EXPECT_EQ(img[268], 0x04);
  // 0x01020304 stored least-significant byte first puts 0x04 at 268 and 0x01 at 271.
  EXPECT_EQ(img[271], 0x01);
}

TEST(DspLayout, DecodeReadsTrackMonoAsIntegerAndRoundTrips) {
  DSPSetting::Image img{};
  // The pattern i*7+3, truncated to a byte, gives every word different bits. A round trip that
  // reproduced only some fields would therefore fail.
  for (std::size_t i = 0; i < img.size(); ++i) img[i] = static_cast<std::uint8_t>(i * 7 + 3);
  // The comma operator chains the four stores. This makes the TrackMono word the integer 1, so
  // decode must read it as an integer to get 1u.
  img[268] = 1, img[269] = 0, img[270] = 0, img[271] = 0;
  const DSPSetting s = DSPSetting::decode(img);
  EXPECT_EQ(s.others.TrackMono, 1u);
  // Encoding the decoded setting reproduces every byte, so decode and encode keep each word's bits
  // unchanged.
  EXPECT_EQ(s.encode(), img);
  EXPECT_EQ(s.others.MainOut, floatAt(img, 280));
}

TEST(DspLayout, FieldTableCoversEveryWordOnceWithExactNames) {
  std::set<std::size_t> offsets;
  std::set<std::string> names;
  for (const auto& f : k5::dspFields()) {
    offsets.insert(f.offset);
    names.insert(f.qualifiedName());
    EXPECT_LT(f.min, f.max) << f.name;
  }
  // 71 distinct offsets with the highest at 280 means every word of the 284-byte image has exactly
  // one table entry.
  EXPECT_EQ(offsets.size(), 71u);
  EXPECT_EQ(*offsets.rbegin(), 280u);
  EXPECT_EQ(names.size(), 71u);
  for (const char* n : {"drcs.c1Treshold", "drcs.c2Treshold", "rbs.LowShelfgain", "rbs.HighShelfgain",
                        "others.TrackMono", "eq2s.c2GainOut"})
    EXPECT_TRUE(names.count(n)) << n;
  ASSERT_NE(k5::findDspField("MainOut"), nullptr);
  EXPECT_EQ(k5::findDspField("others.MainOut")->offset, 280u);
  // The table keeps the spelling "Treshold". The correctly spelled lookup finds nothing, while a
  // bare name such as "MainOut" is accepted as well as the qualified "others.MainOut".
  EXPECT_EQ(k5::findDspField("c1Threshold"), nullptr);
}

TEST(DspLayout, SubRecordsDecodeAloneAndWrongLengthZeroesOnlyThatRecord) {
  DSPSetting s = DSPSetting::decode(DSPSetting::Image{});
  s.rbs.Lowcut = 100.0f;
  s.drcs.c1Ratio = 4.0f;
  const auto rb = k5::encodeSubRecord(s, k5::SubRecord::rbs);
  DSPSetting t{};
  // 44 bytes is the rbs sub-record's full length (11 words), so it decodes and Lowcut comes back
  // as 100.
  k5::decodeSubRecord(t, k5::SubRecord::rbs, std::span<const std::uint8_t>(rb.data(), 44));
  EXPECT_EQ(t.rbs.Lowcut, 100.0f);

  t.drcs.c1Ratio = 4.0f;
  // With 40 bytes, only rbs is zeroed. drcs.c1Ratio, set just before on the same object, shows the
  // other sub-records are untouched.
  k5::decodeSubRecord(t, k5::SubRecord::rbs, std::span<const std::uint8_t>(rb.data(), 40));
  EXPECT_EQ(t.rbs.Lowcut, 0.0f);
  EXPECT_EQ(t.drcs.c1Ratio, 4.0f);
}

// Each field clamps to its own range, for example c1Freq3 30000 gives 22000 and c2Freq0 1 gives 5.
// In-range values such as c1Freq2 1000 pass unchanged. NaN of either sign becomes the field's
// minimum, and an infinity becomes the bound on its side.
TEST(DspSanitise, ClampsEachFieldToItsRange) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* field;
    float in, out;
  } cases[] = {
      {"c1Freq3", 30000, 22000}, {"c2Freq0", 1, 5},       {"c1Q2", 0, 0.01f},       {"c2Q6", 25, 20},
      {"c1Gain0", -30, -24},     {"c2GainOut", 30, 24},   {"c2Ratio", 0.5f, 1},     {"c1DecayTime", 0, 1},
      {"c1AttackTime", 500, 400}, {"Lowcut", 3000, 2000}, {"Highcut", 100, 200},   {"LowShelfgain", -40, -36},
      {"DecayTime", 3.5f, 3},    {"Diffusion", -1, 0},    {"MainOut", 20, 12},      {"MainOut", -80, -60},
      {"Wet", 1, 0},             {"c1Freq2", 1000, 1000}, {"PreDelayTime", 80, 80},
      // Nothing that is not a finite number gets through.
      {"c1Freq0", nan, 5},       {"MainOut", nan, -60},   {"c2Q3", -nan, 0.01f},
      {"Dry", inf, 0},           {"c1Gain4", -inf, -24},
  };
  for (const auto& c : cases) {
    const auto* f = k5::findDspField(c.field);
    ASSERT_NE(f, nullptr) << c.field;
    // A fresh zero setting for each case means only the field under test carries a set value.
    DSPSetting s = DSPSetting::decode(DSPSetting::Image{});
    k5::setFieldValue(s, *f, c.in);
    EXPECT_EQ(k5::fieldValue(s.sanitised(), *f), c.out) << c.field << " " << c.in;
  }
}

// Any non-zero word, the high bit alone included, becomes 1, so the flag is always 0 or 1 after
// sanitising.
TEST(DspSanitise, TrackMonoBecomesZeroOrOne) {
  for (const auto& [in, out] : std::initializer_list<std::pair<std::uint32_t, std::uint32_t>>{
           {0, 0}, {1, 1}, {7, 1}, {0x80000000u, 1}}) {
    DSPSetting s{};
    s.others.TrackMono = in;
    EXPECT_EQ(s.sanitised().others.TrackMono, out) << in;
  }
}

TEST(DspMeters, DecibelsAndDecode) {
  // The expectations match 20·log10(v) floored at -60. 2.0 gives about 6.0206, 0.001 reaches the
  // floor exactly, and zero or negative input gives -60.
  EXPECT_EQ(k5::meterDb(0.0f), -60.0f);
  EXPECT_EQ(k5::meterDb(-0.5f), -60.0f);
  EXPECT_EQ(k5::meterDb(1.0f), 0.0f);
  EXPECT_NEAR(k5::meterDb(2.0f), 6.0206f, 1e-3);
  EXPECT_NEAR(k5::meterDb(0.001f), -60.0f, 1e-3);

  std::array<std::uint8_t, 48> bytes{};
  const float mainOut2 = 0.25f;
  // The meter block is 48 bytes, 12 floats in all. The one at offset 44 is the twelfth, which
  // values() and names() both index as 11. The value is copied in host byte order.
  std::memcpy(&bytes[44], &mainOut2, 4);
  const auto m = k5::LeverMeters::decode(bytes);
  EXPECT_EQ(m.MainOut2, 0.25f);
  EXPECT_EQ(m.values()[11], 0.25f);
  EXPECT_STREQ(k5::LeverMeters::names()[11], "MainOut2");
}

// The expectations show the shortest text that reads back as the same float, with ".0" added when
// no decimal point would appear: 1000 gives "1000.0" while 0.71 stays "0.71".
TEST(DspText, ShortestFloatTextKeepsAPoint) {
  const std::pair<float, const char*> cases[] = {{1000.0f, "1000.0"}, {-12.0f, "-12.0"}, {0.71f, "0.71"},
                                                 {0.01f, "0.01"},     {0.0f, "0.0"},     {22000.0f, "22000.0"},
                                                 {-6.5f, "-6.5"}};
  for (const auto& [v, text] : cases) EXPECT_EQ(k5::floatText(v), text);
  // 0.1f+0.2f has no short exact decimal, yet its text parses back to the identical float.
  EXPECT_EQ(std::stof(k5::floatText(0.1f + 0.2f)), 0.1f + 0.2f);
  const std::string d = DSPSetting{}.describe();
  // TrackMono is printed as an integer ("0") while float fields keep the point ("0.0").
  EXPECT_NE(d.find("others.TrackMono = 0"), std::string::npos);
  EXPECT_NE(d.find("drcs.c2Treshold = 0.0"), std::string::npos);
}

TEST(DspDefaultPreset, ShippedImageIsAValidSettingWithinRange) {
  const auto s = k5::PresetLibrary::readPreset(k5::PresetLibrary::builtInPath());
  ASSERT_TRUE(s.has_value());
  // The shipped preset is already inside every range: sanitising it changes nothing.
  EXPECT_EQ(s->sanitised(), *s);
  EXPECT_EQ(s->drcs.c1Ratio, 1.0f);
  EXPECT_EQ(s->others.MainOut, 0.0f);
}

}  // namespace
