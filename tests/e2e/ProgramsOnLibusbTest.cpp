// The real programs on the real USB path: the panel and k5ctl started as processes, finding
// a K5 Pro that umockdev presents (sysfs, udev events and the usbfs node; control transfers
// answered by the emulated unit in this process). No audio server runs: the panel must
// operate the unit's own controls without one. What the panel shows is read from its
// --trace-state lines; what reaches the device is counted here.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <map>
#include <regex>
#include <thread>
#include <tuple>

#include "platform/PlatformSupport.h"
#include "support/TestSupport.h"
#include "usb/UmockdevUnit.h"

using namespace k5test;
namespace fs = std::filesystem;

namespace {

bool inCi() {
  for (const char* name : {"CI", "K5_CI"})
    if (const char* v = std::getenv(name); v && *v) return true;
  return false;
}

class ProgramsOnLibusb : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!underUmockdev()) {
      if (inCi()) FAIL() << "the end-to-end tests must run under umockdev-wrapper in CI";
      GTEST_SKIP() << "run under umockdev-wrapper";
    }
    unit = std::make_unique<UmockdevUnit>();
    fs::create_directories(tmp.path() / "run");
    fs::permissions(tmp.path() / "run", fs::perms::owner_all, fs::perm_options::replace);
  }

  // A user's session of its own: home, XDG folders, no display, no session bus, and an
  // empty runtime folder, so that no PipeWire or JACK server answers.
  std::map<std::string, std::string> environment() const {
    const std::string home = tmp.path().string();
    return {{"HOME", home},
            {"XDG_CONFIG_HOME", home + "/config"},
            {"XDG_DATA_HOME", home + "/data"},
            {"XDG_STATE_HOME", home + "/state"},
            {"XDG_CACHE_HOME", home + "/cache"},
            {"XDG_RUNTIME_DIR", home + "/run"},
            {"QT_QPA_PLATFORM", "offscreen"},
            {"LANG", "C.UTF-8"},
            {"LC_ALL", "C.UTF-8"},
            {"DISPLAY", ""},
            {"WAYLAND_DISPLAY", ""},
            {"DBUS_SESSION_BUS_ADDRESS", ""},
            {"PIPEWIRE_REMOTE", ""},
            {"K5_AUDIO_BACKEND", ""},
            {"K5_JACK_SERVERS", ""},
            {"K5_REPORT_SERVICE", "http://127.0.0.1:9/"}};
  }

  std::string output() const { return readFile(logFile()); }
  std::string logFile() const { return tmp.file("program.log"); }

  // The panel's last trace line ("panel: …"), or "".
  std::string lastPanelLine() const {
    const std::string text = output();
    std::string last;
    std::size_t pos = 0;
    while ((pos = text.find("panel: ", pos)) != std::string::npos) {
      const std::size_t end = text.find('\n', pos);
      if (end == std::string::npos) break;
      last = text.substr(pos + 7, end - pos - 7);
      pos = end;
    }
    return last;
  }
  bool panelShows(const std::string& pattern, double seconds) const {
    const std::regex re(pattern);
    return waitUntil([&] { return std::regex_search(lastPanelLine(), re); }, seconds);
  }
  // Transfers that reach the unit over `seconds`.
  int transfersOver(double seconds) {
    const int before = unit->usb.transfers();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    return unit->usb.transfers() - before;
  }
  // The poll's period as the unit sees it over `seconds`: the median time between two
  // requests for the control read most often (every control is read once a round). A
  // longer period or a faster one shows here whatever each round sends.
  double pollPeriod(double seconds) {
    std::size_t from = 0;
    {
      std::lock_guard lock(unit->usb.mutex);
      from = unit->usb.requests.size();
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    using Key = std::tuple<int, int, int, int>;
    std::map<Key, std::vector<UsbfsDevice::Clock::time_point>> reads;
    {
      std::lock_guard lock(unit->usb.mutex);
      for (std::size_t i = from; i < unit->usb.requests.size(); ++i) {
        const auto& r = unit->usb.requests[i];
        reads[{r.bmRequestType, r.bRequest, r.wValue, r.wIndex}].push_back(unit->usb.submittedAt[i]);
      }
    }
    std::vector<UsbfsDevice::Clock::time_point> times;
    for (auto& [key, t] : reads)
      if (t.size() > times.size()) times = t;
    if (times.size() < 3) return std::numeric_limits<double>::infinity();
    std::vector<double> gaps;
    for (std::size_t i = 1; i < times.size(); ++i)
      gaps.push_back(std::chrono::duration<double>(times[i] - times[i - 1]).count());
    std::nth_element(gaps.begin(), gaps.begin() + gaps.size() / 2, gaps.end());
    return gaps[gaps.size() / 2];
  }
  std::vector<fs::path> crashReports() const {
    std::vector<fs::path> found;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(tmp.path() / "data", ec))
      if (e.is_regular_file() && e.path().string().find("CrashReports") != std::string::npos) found.push_back(e.path());
    return found;
  }
  void expectNoSanitizerReport() const {
    const std::string text = output();
    EXPECT_EQ(text.find("AddressSanitizer"), std::string::npos) << text;
    EXPECT_EQ(text.find("runtime error:"), std::string::npos) << text;
  }

  TempDir tmp;
  std::unique_ptr<UmockdevUnit> unit;
};

// The panel reads the unit ten times a second. The tolerance takes a loaded machine's late
// timer ticks; a poll of 0.15 s or more, or one that runs away, is outside it.
constexpr double kPollPeriod = 0.1, kPollPeriodTolerance = 0.03;

// Start with no unit, plug it a second later, see the poll run and a device-side change
// shown, unplug, replug, quit: every step on the libusb path with no audio server.
TEST_F(ProgramsOnLibusb, ThePanelOperatesAUnitPluggedAfterStartWithoutAnAudioServer) {
  Child panel({K5_PANEL, "--trace-state", "--settings", tmp.file("settings.conf")}, environment(), logFile());
  ASSERT_TRUE(panelShows("^not-connected", 30)) << output();
  std::this_thread::sleep_for(std::chrono::seconds(1));

  std::string error;
  ASSERT_TRUE(unit->plug(/*announce=*/true, &error)) << error;
  ASSERT_TRUE(panelShows("^matrix mode=2 routing=off", 20)) << "the unit's controls need no audio server\n" << output();
  // Ten polls a second.
  EXPECT_NEAR(pollPeriod(2.0), kPollPeriod, kPollPeriodTolerance) << "the poll runs every 0.1 s";

  unit->usb.withUnit([](k5::EmulatedK5Pro& u) {
    auto st = u.state();
    st.inputVolume[0] = 30;
    st.phantom[0] = 1;
    u.setState(st);
  });
  EXPECT_TRUE(panelShows(" mic-gain=30 .* mic-48v=1 ", 5.0)) << "a device-side change shows within a few polls\n"
                                                             << lastPanelLine();

  unit->unplug();
  ASSERT_TRUE(panelShows("^not-connected", 10)) << output();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(transfersOver(1.0), 0) << "no requests to a unit that is gone";

  ASSERT_TRUE(unit->plug(/*announce=*/true, &error)) << error;
  ASSERT_TRUE(panelShows("^matrix mode=2 routing=off", 20)) << output();
  EXPECT_NEAR(pollPeriod(2.0), kPollPeriod, kPollPeriodTolerance) << "the poll runs again on the new handle";
  EXPECT_TRUE(panelShows(" mic-gain=30 ", 5.0)) << lastPanelLine();

  ASSERT_EQ(::kill(panel.pid(), SIGTERM), 0);
  const auto status = panel.waitFor(30);
  ASSERT_TRUE(status.has_value()) << "the panel did not quit\n" << output();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "wait status " << *status << "\n" << output();
  expectNoSanitizerReport();
  EXPECT_TRUE(crashReports().empty()) << crashReports().front();
}

// A unit that stops answering in the middle of a poll round (a wedged device): each URB
// it takes stays pending until the program's transfer timeout cancels it. The round gives
// up at its first unanswered request, every later round tries only its first request, the
// window shows the last values read rather than the zeros of reads that never came, and
// when the unit answers again the poll picks up as before. A panel told to quit while a
// transfer hangs quits.
TEST_F(ProgramsOnLibusb, ThePanelRidesOutAUnitThatStopsAnsweringMidPoll) {
  std::string error;
  ASSERT_TRUE(unit->plug(/*announce=*/false, &error)) << error;
  unit->usb.withUnit([](k5::EmulatedK5Pro& u) {
    auto st = u.state();
    st.inputVolume[0] = 30;
    u.setState(st);
  });
  Child panel({K5_PANEL, "--trace-state", "--settings", tmp.file("settings.conf")}, environment(), logFile());
  ASSERT_TRUE(panelShows("^matrix mode=2 routing=off.* mic-gain=30 ", 30)) << output();
  // Settled: the poll runs, the arrival's own reads are done.
  EXPECT_NEAR(pollPeriod(1.0), kPollPeriod, kPollPeriodTolerance);

  // Mid-round: a round is a dozen requests, and a count that is no multiple of it stops
  // inside one whatever the round's length.
  std::size_t silentFrom = 0;
  {
    std::lock_guard lock(unit->usb.mutex);
    silentFrom = unit->usb.requests.size() + 5;
    unit->usb.answersLeft = 5;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(4500));
  std::vector<k5::ControlSetup> unanswered;
  int discarded = 0;
  {
    std::lock_guard lock(unit->usb.mutex);
    const auto& all = unit->usb.requests;
    unanswered.assign(all.begin() + static_cast<std::ptrdiff_t>(std::min(silentFrom, all.size())), all.end());
    discarded = unit->usb.discarded;
  }
  std::printf("after the unit went silent: %zu requests, %d cancelled\n", unanswered.size(), discarded);
  // One request a round, each ending in the transfer timeout (1 s) and cancelled.
  ASSERT_GE(unanswered.size(), 3u) << "the poll stopped while the unit did not answer\n" << output();
  EXPECT_LE(unanswered.size(), 6u) << "requests came faster than one per transfer timeout";
  EXPECT_GE(discarded, static_cast<int>(unanswered.size()) - 1) << "timed-out transfers were not cancelled";
  for (std::size_t i = 2; i < unanswered.size(); ++i) {
    const auto &a = unanswered[1], &b = unanswered[i];
    EXPECT_TRUE(a.bmRequestType == b.bmRequestType && a.bRequest == b.bRequest && a.wValue == b.wValue &&
                a.wIndex == b.wIndex)
        << "request " << i << " after the unit went silent is not its round's first: the round went on";
  }
  EXPECT_TRUE(panelShows(" mic-gain=30 ", 0)) << "the window keeps the last values read\n" << lastPanelLine();

  unit->usb.withUnit([](k5::EmulatedK5Pro& u) {
    auto st = u.state();
    st.inputVolume[0] = 12;
    u.setState(st);
  });
  unit->usb.answerAgain();
  EXPECT_TRUE(panelShows(" mic-gain=12 ", 5.0)) << "the poll picks up when the unit answers again\n" << lastPanelLine();
  EXPECT_NEAR(pollPeriod(1.0), kPollPeriod, kPollPeriodTolerance);

  unit->usb.stopAnsweringAfter(0);
  ASSERT_TRUE(waitUntil([&] { return unit->usb.pendingCount() > 0; }, 5)) << "no request reached the unit";
  ASSERT_EQ(::kill(panel.pid(), SIGTERM), 0);
  const auto status = panel.waitFor(30);
  ASSERT_TRUE(status.has_value()) << "the panel did not quit while a transfer hung\n" << output();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "wait status " << *status << "\n" << output();
  expectNoSanitizerReport();
}

// The same path in k5ctl: meters followed from a unit that is then removed end with a
// clear error and exit status 3, not a crash.
TEST_F(ProgramsOnLibusb, K5ctlFollowingTheMetersOfARemovedUnitEndsWithStatus3) {
  std::string error;
  ASSERT_TRUE(unit->plug(/*announce=*/false, &error)) << error;
  Child ctl({K5_CTL, "dsp", "meters", "--follow", "--interval", "50"}, environment(), logFile());
  ASSERT_TRUE(waitUntil([&] { return output().find("dB") != std::string::npos; }, 30)) << output();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  unit->unplug();
  const auto status = ctl.waitFor(20);
  ASSERT_TRUE(status.has_value()) << "k5ctl went on after the removal\n" << output();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 3) << "wait status " << *status << "\n" << output();
  EXPECT_NE(output().find("k5ctl: the K5 Pro was removed"), std::string::npos) << output();
  expectNoSanitizerReport();
}

// Each k5ctl run opens the unit, uses it and exits: the channel, the hot-plug thread and the
// libusb context end in order every time.
TEST_F(ProgramsOnLibusb, K5ctlExitsCleanlyAfterUsingTheUnit) {
  std::string error;
  ASSERT_TRUE(unit->plug(/*announce=*/false, &error)) << error;
  const std::vector<std::vector<std::string>> runs = {
      {K5_CTL, "status"}, {K5_CTL, "set", "mic-gain", "21"}, {K5_CTL, "get", "mic-gain"}, {K5_CTL, "dsp", "read"}};
  for (const auto& args : runs) {
    Child ctl(args, environment(), logFile());
    const auto status = ctl.waitFor(30);
    ASSERT_TRUE(status.has_value()) << args[1];
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << args[1] << ": wait status " << *status << "\n"
                                                                 << output();
    expectNoSanitizerReport();
    if (args[1] == "get") EXPECT_NE(output().find("21"), std::string::npos) << output();
  }
  unit->usb.withUnit([](k5::EmulatedK5Pro& u) { EXPECT_EQ(u.state().inputVolume[0], 21); });
}

// A unit whose reverb block does not come back: k5ctl reports the failed read with status 3
// instead of printing zeros, and saves no preset of them.
TEST_F(ProgramsOnLibusb, K5ctlReportsADspReadThatDidNotComeBackWhole) {
  std::string error;
  ASSERT_TRUE(unit->plug(/*announce=*/false, &error)) << error;
  {
    std::lock_guard lock(unit->usb.mutex);
    unit->usb.stalls = [](const k5::ControlSetup& s) {
      return (s.bmRequestType & 0x80) && s.wIndex == 0x000C && s.wValue == 0x8300;
    };
  }
  const std::string preset = tmp.file("home-preset.dsp5pro");
  const std::vector<std::vector<std::string>> runs = {
      {K5_CTL, "dsp", "read"}, {K5_CTL, "--json", "dsp", "read"}, {K5_CTL, "preset", "export", preset}};
  for (const auto& args : runs) {
    Child ctl(args, environment(), logFile());
    const auto status = ctl.waitFor(30);
    ASSERT_TRUE(status.has_value()) << args[2];
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 3) << args[2] << ": wait status " << *status << "\n"
                                                                 << output();
    EXPECT_EQ(output().find("rbs.Lowcut = 0.0"), std::string::npos) << "zeros printed as the device's\n" << output();
    expectNoSanitizerReport();
  }
  EXPECT_FALSE(fs::exists(preset)) << "a preset of zeros was saved";
}

}  // namespace
