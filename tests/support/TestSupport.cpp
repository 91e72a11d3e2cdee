#include "support/TestSupport.h"

#include <sys/resource.h>

#include <csignal>
#include <cstdlib>
#include <random>

#include "core/link/DeviceLink.h"
#include "core/link/Discovery.h"
#include "core/state/SettingsStore.h"
#include "core/state/ZELShareHelper.h"
#include "core/util/Diagnostics.h"

namespace k5test {

bool inCi() { return std::getenv("CI") || std::getenv("K5_CI"); }

int runAllTests() {
  const int status = RUN_ALL_TESTS();
  if (status != 0) return status;
  return ::testing::UnitTest::GetInstance()->skipped_test_count() > 0 ? kSkippedExitStatus : 0;
}

TempDir::TempDir() {
  std::random_device rd;
  path_ = std::filesystem::temp_directory_path() / ("k5test-" + std::to_string(rd()) + std::to_string(rd()));
  std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

int TapChannel::controlTransfer(const k5::ControlSetup& s, std::uint8_t* data, std::uint32_t& moved) {
  Transfer t{s, {}};
  if (!(s.bmRequestType & 0x80)) t.sent.assign(data, data + s.wLength);
  log.push_back(t);
  return device_->handle(s, data, moved);
}

void CoreFixture::SetUp() {
  k5::MainQueue::setMain(&queue);
  k5::NotificationCenter::defaultCenter().removeAll();
  tmp = std::make_unique<TempDir>();
  k5::SettingsStore::useFile(tmp->file("settings.conf"));
  k5::ZELShareHelper::shared().resetForTesting();
  k5::DeviceLink::setInterface(nullptr);
  k5::setDiagnosticStream(stdout);
}

void CoreFixture::TearDown() {
  observers.clear();
  k5::registerHotPlug(nullptr);
  k5::DeviceLink::setInterface(nullptr);
  k5::NotificationCenter::defaultCenter().removeAll();
  k5::ZELShareHelper::shared().resetForTesting();
  k5::MainQueue::setMain(nullptr);
  k5::SettingsStore::useFile(tmp->file("unused.conf"));
}

void CoreFixture::recordNotifications(std::initializer_list<const char*> names) {
  for (const char* n : names)
    observers.push_back(k5::observe(n, [this](const k5::Notification& note) {
      posted.push_back(note.name);
      postedNotes.push_back(note);
    }));
}

StdoutCapture::StdoutCapture() : active_(true) {
  std::fflush(stdout);
  ::testing::internal::CaptureStdout();
}

StdoutCapture::~StdoutCapture() {
  if (active_) ::testing::internal::GetCapturedStdout();
}

std::string StdoutCapture::take() {
  std::fflush(stdout);
  active_ = false;
  return ::testing::internal::GetCapturedStdout();
}

FullDisk::FullDisk(std::size_t bytes) {
  stream_ = open_memstream(&text_, &size_);
  rlimit limit{};
  if (!stream_ || getrlimit(RLIMIT_FSIZE, &limit) != 0) {
    ADD_FAILURE() << "cannot simulate a full disk";
    return;
  }
  oldLimit_ = limit.rlim_cur;
  maxLimit_ = limit.rlim_max;
  k5::setDiagnosticStream(stream_);
  oldHandler_ = std::signal(SIGXFSZ, SIG_IGN);  // the write fails with EFBIG instead
  const rlimit small{static_cast<rlim_t>(bytes), limit.rlim_max};
  active_ = setrlimit(RLIMIT_FSIZE, &small) == 0;
  if (!active_) ADD_FAILURE() << "cannot simulate a full disk";
}

FullDisk::~FullDisk() {
  end();
  std::free(text_);
}

void FullDisk::end() {
  if (!stream_) return;
  if (active_) {
    const rlimit limit{static_cast<rlim_t>(oldLimit_), static_cast<rlim_t>(maxLimit_)};
    setrlimit(RLIMIT_FSIZE, &limit);
    active_ = false;
  }
  std::signal(SIGXFSZ, oldHandler_);
  k5::setDiagnosticStream(stdout);
  std::fclose(stream_);
  stream_ = nullptr;
}

std::string FullDisk::diagnostics() {
  end();
  return text_ ? std::string(text_, size_) : std::string();
}

}  // namespace k5test
