// The emulated unit's state file and fault injection.
#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

#include "core/link/DeviceLink.h"
#include "support/TestSupport.h"

using namespace k5;
using namespace k5test;

namespace {

// Reads the whole file as bytes. A file that cannot be opened gives an empty string.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(Emulator, StateSurvivesASaveAndLoad) {
  TempDir tmp;
  EmulatedK5Pro a;
  auto st = a.state();
  st.inputVolume = {54, 3};
  st.phantom = {1, 0};
  // The pending mode is saved as it is. Loading applies it, so b sees mode 4 and no pending mode.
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

// The state file stays readable whatever happens to a save: a full disk, two demo runs
// saving at once, a product name that is not UTF-8.
TEST(Emulator, SavesAreWholeOrNothing) {
  TempDir tmp;
  const std::string file = tmp.file("dev.json");
  EmulatedK5Pro a;
  auto st = a.state();
  st.inputVolume = {33, 4};
  a.setState(st);
  std::string error;
  ASSERT_TRUE(a.save(file, error)) << error;
  const std::string before = readFile(file);

  {
    // While this object lives, writes run out of space. The save must fail and the file must keep
    // its earlier bytes.
    FullDisk full(100);
    EmulatedK5Pro b;
    EXPECT_FALSE(b.save(file, error)) << "a failed write reported as saved";
  }
  EXPECT_EQ(readFile(file), before);

  // Four threads each save 20 times, with both volume values equal to the thread's index. If saves
  // mixed in one file, the loaded pair could differ or fail to parse.
  std::vector<std::thread> runs;
  for (int i = 0; i < 4; ++i)
    runs.emplace_back([&, i] {
      EmulatedK5Pro d;
      auto s = d.state();
      s.inputVolume = {std::uint8_t(i), std::uint8_t(i)};
      d.setState(s);
      for (int n = 0; n < 20; ++n) {
        std::string e;
        EXPECT_TRUE(d.save(file, e)) << e;
      }
    });
  for (auto& t : runs) t.join();
  EmulatedK5Pro c;
  EXPECT_TRUE(c.load(file, error)) << error;
  EXPECT_EQ(c.state().inputVolume[0], c.state().inputVolume[1]);

  // The 0xff byte is not valid UTF-8. Both save and load must still succeed.
  st.productName = "K5 \xff Pro";
  a.setState(st);
  EXPECT_TRUE(a.save(file, error)) << error;
  EXPECT_TRUE(c.load(file, error)) << error;

  // Only dev.json may remain in the directory after all the saves above.
  const auto files = std::distance(std::filesystem::directory_iterator(tmp.path()), {});
  EXPECT_EQ(files, 1) << "a temporary file was left beside the state file";
}

TEST(Emulator, ACorruptStateFileIsRefusedAndChangesNothing) {
  TempDir tmp;
  // Each text is malformed or out of range. The load must fail with an error that mentions reset
  // and must leave the default state untouched.
  const char* bad[] = {"{", "[]", R"({"firmwareMode": 9})", R"({"inputVolume": [1]})", R"({"serial": "zz"})",
                       R"({"dspImage": "00"})"};
  for (const char* text : bad) {
    // The temporary stream closes at the end of the statement, so the text is on disk before load
    // reads it.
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
  // A missing file is not an error. The unit keeps factory mode 2.
  EXPECT_TRUE(d.load("/nonexistent/dir/dev.json", error));
  EXPECT_EQ(d.state().firmwareMode, 2);
}

// A nonzero status from handle is a stall. None of these three requests is one the emulated unit
// answers.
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
  // Packs the four address bytes, then the float's four bytes, into the 8-byte payload of the
  // write.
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
    // -7.5f is exactly representable, so the float comparison below can be exact.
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
    // Every byte of the first 284 outside the four written ones must be unchanged.
    for (int i = 0; i < 284; ++i) {
      if (i < k.offset || i >= k.offset + 4) ASSERT_EQ(after[i], before[i]) << where << " also changed byte " << i;
    }
  }
  // The mono switch is an integer flag in the image.
  EmulatedK5Pro d;
  // The value 1.0 is stored as the integer 1, not as the float's bits.
  ASSERT_EQ(write(d, 4, 0, 1, 0, 1.0f), 0);
  const auto img = d.state().dspImage;
  EXPECT_EQ((std::array<std::uint8_t, 4>{img[268], img[269], img[270], img[271]}),
            (std::array<std::uint8_t, 4>{1, 0, 0, 0}));
}

TEST(Emulator, MetersMove) {
  EmulatedK5Pro d;
  std::uint8_t a[48], b[48];
  std::uint32_t moved = 0;
  // A 48-byte read moves all 48 bytes. After 20 ms a second read must return different levels.
  ASSERT_EQ(d.handle({0xC0, 0x00, 0x8500, 0x000C, 48}, a, moved), 0);
  EXPECT_EQ(moved, 48u);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  d.handle({0xC0, 0x00, 0x8500, 0x000C, 48}, b, moved);
  EXPECT_NE(0, std::memcmp(a, b, 48));
}

}  // namespace
