// The emulated unit's state file and fault injection.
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
