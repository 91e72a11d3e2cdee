/*
 * Runs the test programs through gtest and supplies the shared helpers that isolate the core's
 * global state between tests. runAllTests swaps gtest's default printer for a wrapper that
 * rewrites skip lines and the final summary, and returns a distinct exit status when tests were
 * skipped and none failed. CoreFixture resets the main queue, notifications, settings file, device
 * state, device link and diagnostic stream in SetUp, and undoes them in TearDown. TempDir,
 * TapChannel, StdoutCapture and FullDisk each hold their effect only while they live.
 */
#include "support/TestSupport.h"

#include <sys/resource.h>

#include <csignal>
#include <cstdlib>
#include <random>

#include "core/link/DeviceLink.h"
#include "core/link/Discovery.h"
#include "core/state/SettingsStore.h"
#include "core/state/DeviceState.h"
#include "core/util/Diagnostics.h"

namespace k5test {

// Only presence is checked, not the value, so CI=0 still counts as CI.
bool inCi() { return std::getenv("CI") || std::getenv("K5_CI"); }

namespace {

// gtest's own printer, except for the lines of skipped tests, which carry "[   SKIP   ]"
// instead of "[  SKIPPED ]": gtest_discover_tests makes any output with the latter a skip,
// whatever the exit status, and the status is what tells a skip from a failure here.
class SkipMarkingPrinter : public ::testing::TestEventListener {
 public:
  // Takes ownership of gtest's released default printer, which gets every event except skipped
  // test ends and iteration ends with skips.
  explicit SkipMarkingPrinter(::testing::TestEventListener* inner) : inner_(inner) {}

  void OnTestProgramStart(const ::testing::UnitTest& u) override { inner_->OnTestProgramStart(u); }
  void OnTestIterationStart(const ::testing::UnitTest& u, int i) override { inner_->OnTestIterationStart(u, i); }
  void OnEnvironmentsSetUpStart(const ::testing::UnitTest& u) override { inner_->OnEnvironmentsSetUpStart(u); }
  void OnEnvironmentsSetUpEnd(const ::testing::UnitTest& u) override { inner_->OnEnvironmentsSetUpEnd(u); }
  void OnTestSuiteStart(const ::testing::TestSuite& t) override { inner_->OnTestSuiteStart(t); }
  void OnTestStart(const ::testing::TestInfo& t) override { inner_->OnTestStart(t); }
  void OnTestPartResult(const ::testing::TestPartResult& r) override { inner_->OnTestPartResult(r); }
  void OnTestEnd(const ::testing::TestInfo& t) override {
    // A skipped test's line goes out here instead of through the inner printer, with the elapsed
    // time from gtest's result.
    if (!t.result()->Skipped()) return inner_->OnTestEnd(t);
    std::printf("[   SKIP   ] %s.%s (%lld ms)\n", t.test_suite_name(), t.name(),
                static_cast<long long>(t.result()->elapsed_time()));
    std::fflush(stdout);
  }
  void OnTestSuiteEnd(const ::testing::TestSuite& t) override { inner_->OnTestSuiteEnd(t); }
  void OnEnvironmentsTearDownStart(const ::testing::UnitTest& u) override { inner_->OnEnvironmentsTearDownStart(u); }
  void OnEnvironmentsTearDownEnd(const ::testing::UnitTest& u) override { inner_->OnEnvironmentsTearDownEnd(u); }
  void OnTestIterationEnd(const ::testing::UnitTest& u, int i) override {
    // With no skips, gtest's own summary stands; otherwise it is replaced whole, so the skipped
    // list carries the new mark too.
    if (u.skipped_test_count() == 0) return inner_->OnTestIterationEnd(u, i);
    std::printf("[==========] %d tests from %d test suites ran. (%lld ms total)\n", u.test_to_run_count(),
                u.test_suite_to_run_count(), static_cast<long long>(u.elapsed_time()));
    std::printf("[  PASSED  ] %d tests.\n", u.successful_test_count());
    std::printf("[   SKIP   ] %d tests, listed below:\n", u.skipped_test_count());
    listTests(u, "[   SKIP   ]", [](const ::testing::TestResult& r) { return r.Skipped(); });
    // The failure part is printed only when something failed, after the skips, in gtest's own
    // trailer format.
    if (u.failed_test_count() > 0) {
      std::printf("[  FAILED  ] %d tests, listed below:\n", u.failed_test_count());
      listTests(u, "[  FAILED  ]", [](const ::testing::TestResult& r) { return r.Failed(); });
      std::printf("\n%2d FAILED TESTS\n", u.failed_test_count());
    }
    std::fflush(stdout);
  }
  void OnTestProgramEnd(const ::testing::UnitTest& u) override { inner_->OnTestProgramEnd(u); }

 private:
  template <typename Which>
  static void listTests(const ::testing::UnitTest& u, const char* mark, Which which) {
    // should_run() leaves out tests excluded by filters or disabled, so only tests that actually
    // ran are listed.
    for (int i = 0; i < u.total_test_suite_count(); ++i) {
      const ::testing::TestSuite& suite = *u.GetTestSuite(i);
      for (int j = 0; j < suite.total_test_count(); ++j) {
        const ::testing::TestInfo& t = *suite.GetTestInfo(j);
        if (t.should_run() && which(*t.result())) std::printf("%s %s.%s\n", mark, suite.name(), t.name());
      }
    }
  }
  std::unique_ptr<::testing::TestEventListener> inner_;
};

}  // namespace

int runAllTests() {
  auto& listeners = ::testing::UnitTest::GetInstance()->listeners();
  // Without a default printer there is nothing to wrap, and output stays as gtest makes it.
  if (auto* printer = listeners.default_result_printer()) {
    // Release hands the printer's ownership to us, so the wrapper's unique_ptr can delete it;
    // Append passes the wrapper's ownership to gtest.
    listeners.Release(printer);
    listeners.Append(new SkipMarkingPrinter(printer));
  }
  const int status = RUN_ALL_TESTS();
  // A failure outranks a skip: one failed and two skipped return the nonzero status from
  // RUN_ALL_TESTS, not kSkippedExitStatus.
  if (status != 0) return status;
  return ::testing::UnitTest::GetInstance()->skipped_test_count() > 0 ? kSkippedExitStatus : 0;
}

TempDir::TempDir() {
  std::random_device rd;
  // Two random_device draws make a name clash between test programs running at once unlikely.
  path_ = std::filesystem::temp_directory_path() / ("k5test-" + std::to_string(rd()) + std::to_string(rd()));
  std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
  // The error_code overload keeps the destructor from throwing when removal fails.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

int TapChannel::controlTransfer(const k5::ControlSetup& s, std::uint8_t* data, std::uint32_t& moved) {
  Transfer t{s, {}};
  // Bit 7 of bmRequestType is the USB direction bit; when clear (host to device) the wLength bytes
  // to be sent are copied before the device handles them.
  if (!(s.bmRequestType & 0x80)) t.sent.assign(data, data + s.wLength);
  log.push_back(t);
  // The device's status and moved count pass through unchanged.
  return device_->handle(s, data, moved);
}

k5::DeviceState& deviceState() {
  static k5::DeviceState* state = new k5::DeviceState();  // lives until the program ends
  return *state;
}

void CoreFixture::SetUp() {
  k5::MainQueue::setMain(&queue);
  k5::NotificationCenter::defaultCenter().removeAll();
  tmp = std::make_unique<TempDir>();
  // Each test writes settings to its own temporary file, so tests do not see each other's
  // settings.
  k5::SettingsStore::useFile(tmp->file("settings.conf"));
  k5test::deviceState().resetForTesting();
  k5::DeviceLink::setInterface(nullptr);
  k5::setDiagnosticStream(stdout);
}

void CoreFixture::TearDown() {
  // TearDown undoes SetUp's global changes so that no state carries over into the next test.
  observers.clear();
  k5::registerHotPlug(nullptr);
  k5::DeviceLink::setInterface(nullptr);
  k5::NotificationCenter::defaultCenter().removeAll();
  k5test::deviceState().resetForTesting();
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
  // Flushing first keeps output buffered before the capture out of it.
  std::fflush(stdout);
  ::testing::internal::CaptureStdout();
}

StdoutCapture::~StdoutCapture() {
  // Without a take() the capture is still ended and its text discarded, so standard output is
  // restored.
  if (active_) ::testing::internal::GetCapturedStdout();
}

std::string StdoutCapture::take() {
  // Flushing makes the core's buffered writes part of the captured text.
  std::fflush(stdout);
  active_ = false;
  return ::testing::internal::GetCapturedStdout();
}

FullDisk::FullDisk(std::size_t bytes) {
  // The memory stream keeps text_ and size_ up to date on each flush and on close.
  stream_ = open_memstream(&text_, &size_);
  rlimit limit{};
  if (!stream_ || getrlimit(RLIMIT_FSIZE, &limit) != 0) {
    ADD_FAILURE() << "cannot simulate a full disk";
    return;
  }
  oldLimit_ = limit.rlim_cur;
  maxLimit_ = limit.rlim_max;
  k5::setDiagnosticStream(stream_);
  // Past the soft file-size limit the kernel raises SIGXFSZ, whose default action ends the
  // process.
  oldHandler_ = std::signal(SIGXFSZ, SIG_IGN);  // the write fails with EFBIG instead
  // Only the soft limit drops; the hard limit stays, so end() can raise it back. With bytes = 100,
  // a write that would take any file past 100 bytes fails.
  const rlimit small{static_cast<rlim_t>(bytes), limit.rlim_max};
  // active_ records whether the limit was lowered, so end() restores it only in that case.
  active_ = setrlimit(RLIMIT_FSIZE, &small) == 0;
  if (!active_) ADD_FAILURE() << "cannot simulate a full disk";
}

FullDisk::~FullDisk() {
  end();
  std::free(text_);
}

void FullDisk::end() {
  // stream_ is null after the first call, so diagnostics() followed by the destructor ends things
  // once.
  if (!stream_) return;
  if (active_) {
    const rlimit limit{static_cast<rlim_t>(oldLimit_), static_cast<rlim_t>(maxLimit_)};
    setrlimit(RLIMIT_FSIZE, &limit);
    active_ = false;
  }
  // The handler and the diagnostic stream are put back before the memory stream closes, so the
  // core never writes to a closed stream.
  std::signal(SIGXFSZ, oldHandler_);
  k5::setDiagnosticStream(stdout);
  std::fclose(stream_);
  stream_ = nullptr;
}

std::string FullDisk::diagnostics() {
  end();
  // text_ is null when open_memstream failed, giving an empty result.
  return text_ ? std::string(text_, size_) : std::string();
}

}  // namespace k5test
