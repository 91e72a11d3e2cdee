// The emulated unit's state file and fault injection.
#include <array>
#include <cstring>
#include <fstream>
#include <thread>

#include "core/link/DeviceLink.h"
#include "support/TestSupport.h"

using namespace k5;
using namespace k5test;

namespace {

TEST(Emulator, StateSurvivesASaveAndLoad) {
  TempDir tmp;
  EmulatedK5Pro a;
  auto st = a.state();
  st.inputVolume = {54, 3};
  st.phantom = {1, 0};
  st.pendingMode = 4;
  a.setState(st);
  std::string error;
  ASSERT_TRUE(a.save(tmp.file("dev.json"), error)) << error;
  EmulatedK5Pro b;
  ASSERT_TRUE(b.load(tmp.file("dev.json"), error)) << error;
  EXPECT_EQ(b.state().inputVolume, st.inputVolume);
  EXPECT_EQ(b.state().phantom, st.phantom);
  EXPECT_EQ(b.state().firmwareMode, 4) << "a pending mode applies at the next start";
  EXPECT_EQ(b.state().pendingMode, 0);
}

TEST(Emulator, ACorruptStateFileIsRefusedAndChangesNothing) {
  TempDir tmp;
  const char* bad[] = {"{", "[]", R"({"firmwareMode": 9})", R"({"inputVolume": [1]})", R"({"serial": "zz"})",
                       R"({"dspImage": "00"})"};
  for (const char* text : bad) {
    std::ofstream(tmp.file("dev.json")) << text;
    EmulatedK5Pro d;
    const auto before = d.state();
    std::string error;
    EXPECT_FALSE(d.load(tmp.file("dev.json"), error)) << text;
    EXPECT_NE(error.find("reset"), std::string::npos);
    EXPECT_EQ(d.state().inputVolume, before.inputVolume);
  }
}

TEST(Emulator, AMissingStateFileIsTheFactoryState) {
  EmulatedK5Pro d;
  std::string error;
  EXPECT_TRUE(d.load("/nonexistent/dir/dev.json", error));
  EXPECT_EQ(d.state().firmwareMode, 2);
}

TEST(Emulator, UnknownRequestsStall) {
  EmulatedK5Pro d;
  std::uint8_t b = 0;
  std::uint32_t moved = 0;
  EXPECT_NE(d.handle({0xC0, 0x00, 0x0000, 0x0099, 1}, &b, moved), 0);
  EXPECT_NE(d.handle({0xC0, 0x00, 0x0103, 0x0000, 1}, &b, moved), 0) << "input 3 does not exist";
  b = 9;
  EXPECT_NE(d.handle({0x40, 0x03, 0x0000, 0x0083, 1}, &b, moved), 0) << "mode 9 does not exist";
}

// SetDspParam as the unit answers it: a value lands at the image offset of its address, an
// address the unit has no parameter for stalls and changes nothing.
TEST(Emulator, DspWritesLandAtTheirImageOffsetAndUnknownAddressesStall) {
  auto write = [](EmulatedK5Pro& d, std::uint8_t f, std::uint8_t c, std::uint8_t fn, std::uint8_t no, float v) {
    std::uint8_t payload[8] = {f, c, fn, no};
    std::memcpy(payload + 4, &v, 4);
    std::uint32_t moved = 0;
    return d.handle({0x40, 0x03, 0x0000, 0x000C, 8}, payload, moved);
  };
  struct Case {
    std::uint8_t f, c, fn, no;
    int offset;  // -1: no such parameter
  } cases[] = {
      {1, 1, 1, 0, 0},    {1, 2, 1, 6, 52},   {1, 1, 2, 1, 60},   {1, 2, 2, 5, 104}, {1, 1, 3, 1, 116},
      {1, 2, 3, 5, 164},  {1, 1, 4, 0, 140},  {1, 2, 4, 0, 172},  {2, 1, 1, 0, 176}, {2, 2, 6, 0, 220},
      {3, 0, 1, 0, 224},  {3, 0, 5, 0, 240},  {3, 0, 6, 0, 244},  {3, 0, 6, 1, 248}, {3, 0, 7, 0, 252},
      {3, 0, 7, 1, 256},  {3, 0, 8, 0, 260},  {3, 0, 9, 0, 264},  {4, 0, 2, 0, 272}, {4, 0, 4, 0, 280},
      {1, 1, 2, 0, -1},   {1, 2, 3, 6, -1},   {1, 3, 1, 0, -1},   {1, 0, 1, 0, -1},  {1, 1, 1, 7, -1},
      {1, 1, 4, 1, -1},   {1, 1, 5, 0, -1},   {2, 1, 7, 0, -1},   {2, 1, 1, 1, -1},  {2, 0, 1, 0, -1},
      {3, 1, 1, 0, -1},   {3, 0, 6, 2, -1},   {3, 0, 1, 1, -1},   {3, 0, 10, 0, -1}, {4, 0, 5, 0, -1},
      {4, 1, 2, 0, -1},   {0, 0, 0, 0, -1},   {5, 0, 1, 0, -1},
  };
  for (const auto& k : cases) {
    EmulatedK5Pro d;
    const auto before = d.state().dspImage;
    const int status = write(d, k.f, k.c, k.fn, k.no, -7.5f);
    const auto after = d.state().dspImage;
    const std::string where = std::to_string(k.f) + "," + std::to_string(k.c) + "," + std::to_string(k.fn) + "," +
                              std::to_string(k.no);
    if (k.offset < 0) {
      EXPECT_NE(status, 0) << where;
      EXPECT_EQ(after, before) << where;
      continue;
    }
    ASSERT_EQ(status, 0) << where;
    float v;
    std::memcpy(&v, &after[k.offset], 4);
    EXPECT_EQ(v, -7.5f) << where;
    for (int i = 0; i < 284; ++i) {
      if (i < k.offset || i >= k.offset + 4) ASSERT_EQ(after[i], before[i]) << where << " also changed byte " << i;
    }
  }
  // The mono switch is an integer flag in the image.
  EmulatedK5Pro d;
  ASSERT_EQ(write(d, 4, 0, 1, 0, 1.0f), 0);
  const auto img = d.state().dspImage;
  EXPECT_EQ((std::array<std::uint8_t, 4>{img[268], img[269], img[270], img[271]}),
            (std::array<std::uint8_t, 4>{1, 0, 0, 0}));
}

TEST(Emulator, MetersMove) {
  EmulatedK5Pro d;
  std::uint8_t a[48], b[48];
  std::uint32_t moved = 0;
  ASSERT_EQ(d.handle({0xC0, 0x00, 0x8500, 0x000C, 48}, a, moved), 0);
  EXPECT_EQ(moved, 48u);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  d.handle({0xC0, 0x00, 0x8500, 0x000C, 48}, b, moved);
  EXPECT_NE(0, std::memcmp(a, b, 48));
}

}  // namespace
