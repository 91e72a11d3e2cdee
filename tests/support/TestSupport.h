#pragma once
// Fixtures shared by the test programs.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/emu/EmulatedBus.h"
#include "core/emu/EmulatedK5Pro.h"
#include "core/link/ControlChannel.h"
#include "core/state/NotificationCenter.h"
#include "core/util/MainQueue.h"

namespace k5 {
class DeviceState;
}

namespace k5test {

// The device state the tests hand to the parts they drive (the program makes one in main):
// one per test program, put back to its initial values by CoreFixture.
k5::DeviceState& deviceState();

// True in CI (CI or K5_CI set): there a test that cannot run fails instead of stepping aside.
bool inCi();

// Exit status of a test program whose tests all passed except some that stepped aside
// (GTEST_SKIP). CTest counts it as skipped (SKIP_RETURN_CODE); any other status is a pass
// (0) or a failure, also for a program that printed a skip and then failed (a crash at
// exit, a sanitizer's report).
inline constexpr int kSkippedExitStatus = 77;
// RUN_ALL_TESTS(), ending with kSkippedExitStatus when a test stepped aside and none failed.
// Skipped tests are printed as "[   SKIP   ]", which CTest's output pattern for gtest's
// skips does not match, so that the exit status decides.
int runAllTests();

// A fresh temporary directory, removed at destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// One recorded transfer: the setup fields and, for writes, the data stage sent.
struct Transfer {
  k5::ControlSetup setup;
  std::vector<std::uint8_t> sent;
};

// Forwards every transfer to an emulated unit and records it.
class TapChannel : public k5::ControlChannel {
 public:
  explicit TapChannel(std::shared_ptr<k5::EmulatedK5Pro> device) : device_(std::move(device)) {}
  int controlTransfer(const k5::ControlSetup& s, std::uint8_t* data, std::uint32_t& moved) override;
  std::vector<Transfer> log;

 private:
  std::shared_ptr<k5::EmulatedK5Pro> device_;
};

// Every test of the core starts from the same world: a virtual-time main queue, an empty
// notification center, a settings store in a temporary file, a fresh device state and no
// device link.
class CoreFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Records the names of the notifications posted while the fixture lives.
  std::vector<std::string> posted;
  std::vector<k5::Notification> postedNotes;
  void recordNotifications(std::initializer_list<const char*> names);

  k5::ManualQueue queue;
  std::unique_ptr<TempDir> tmp;
  std::vector<k5::ObserverToken> observers;
};

// Captures what the core writes to standard output while it lives.
class StdoutCapture {
 public:
  StdoutCapture();
  ~StdoutCapture();
  std::string take();

 private:
  bool active_;
};

// A disk that is full beyond `bytes` per file while this lives: writes past it fail as they
// would on a full disk. The core's diagnostics go to memory meanwhile (a captured standard
// output is a file too).
class FullDisk {
 public:
  explicit FullDisk(std::size_t bytes);
  ~FullDisk();
  // What the core reported while the disk was full; ends the full disk.
  std::string diagnostics();

 private:
  void end();
  bool active_ = false;
  unsigned long long oldLimit_ = 0, maxLimit_ = 0;
  void (*oldHandler_)(int) = nullptr;
  char* text_ = nullptr;
  std::size_t size_ = 0;
  std::FILE* stream_ = nullptr;
};

}  // namespace k5test
