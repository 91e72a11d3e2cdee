// The real programs on the real USB path: the panel and k5ctl started as processes, finding
// a K5 Pro that umockdev presents (sysfs, udev events and the usbfs node; control transfers
// answered by the emulated unit in this process). No audio server runs: the panel must
// operate the unit's own controls without one. What the panel shows is read from its
// --trace-state lines; what reaches the device is counted here.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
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
  // Settled: the poll runs, and the window's own first reads, a second after its views
  // were built, are done (on a loaded machine they could otherwise fall after the unit
  // went silent and pass for a round that went on).
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_NEAR(pollPeriod(1.0), kPollPeriod, kPollPeriodTolerance);

  // Mid-round: a round is a dozen requests, and a count that is no multiple of it stops
  // inside one whatever the round's length.
  std::size_t silentFrom = 0;
  {
    std::lock_guard lock(unit->usb.mutex);
    silentFrom = unit->usb.requests.size() + 5;
    unit->usb.answersLeft = 5;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(5500));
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
  ASSERT_GE(unanswered.size(), 4u) << "the poll stopped while the unit did not answer\n" << output();
  EXPECT_LE(unanswered.size(), 7u) << "requests came faster than one per transfer timeout";
  EXPECT_GE(discarded, static_cast<int>(unanswered.size()) - 1) << "timed-out transfers were not cancelled";
  // The first unanswered request may leave the rest of its round one more request on a
  // loaded machine (the next one then ends it); from the next whole round on, each round
  // tries only its first.
  for (std::size_t i = 3; i < unanswered.size(); ++i) {
    const auto &a = unanswered[2], &b = unanswered[i];
    EXPECT_TRUE(a.bmRequestType == b.bmRequestType && a.bRequest == b.bRequest && a.wValue == b.wValue &&
                a.wIndex == b.wIndex)
        << "request " << i << " after the unit went silent is not its round's first: the round went on ("
        << std::hex << "wValue " << b.wValue << " wIndex " << b.wIndex << ", the first wValue " << a.wValue
        << " wIndex " << a.wIndex << std::dec << ")";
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

// The panel beside a private PipeWire daemon (this suite's PanelOnPipeWire tests run under
// tests/engine/pipewire/private-pipewire.sh): the daemon's stand-in nodes for the interface
// carry the unit's USB ids, so the panel routes as with a real unit, makes its loopback
// device and makes it the default output.
class PanelOnPipeWire : public ProgramsOnLibusb {
 protected:
  void SetUp() override {
    ProgramsOnLibusb::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    const char* runtime = std::getenv("PIPEWIRE_RUNTIME_DIR");
    ASSERT_TRUE(runtime && std::getenv("K5_TEST_PIPEWIRE_PID")) << "run under private-pipewire.sh";
    remote = std::string(runtime) + "/pipewire-0";
  }
  std::map<std::string, std::string> pipeWireEnvironment() const {
    auto env = environment();
    env["PIPEWIRE_REMOTE"] = remote;
    // The private daemon's session bus: the panel's name and its session interface.
    env["DBUS_SESSION_BUS_ADDRESS"] = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    return env;
  }
  // A program run to its end beside the panel: its exit status and its output.
  std::pair<int, std::string> runToEnd(std::vector<std::string> args) {
    const std::string log = tmp.file("run-" + std::to_string(++runs_) + ".log");
    Child child(args, pipeWireEnvironment(), log);
    const auto status = child.waitFor(60);
    const int code = status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
    return {code, readFile(log)};
  }
  // k5ctl on the panel's settings file.
  std::pair<int, std::string> ctl(std::vector<std::string> args) {
    args.insert(args.begin(), {K5_CTL, "--settings", tmp.file("settings.conf")});
    return runToEnd(std::move(args));
  }
  static std::string shell(const std::string& command) {
    std::string text;
    if (FILE* p = popen(command.c_str(), "r")) {
      char buffer[4096];
      std::size_t n;
      while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) text.append(buffer, n);
      pclose(p);
    }
    return text;
  }
  // How many of the daemon's nodes carry `name`.
  static int nodesNamed(const std::string& name) {
    const std::string text = shell("pw-cli ls Node 2>/dev/null");
    int count = 0;
    for (std::size_t pos = 0; (pos = text.find("node.name = \"" + name + "\"", pos)) != std::string::npos; ++pos)
      ++count;
    return count;
  }
  // Plays a 1 kHz tone at half scale into the loopback device's first playback channel
  // for two seconds and records the interface's 14 outputs meanwhile: the peak of each, as
  // a fraction of full scale.
  std::vector<double> interfaceOutputPeaksWhilePlayingIntoTheLoopback() {
    const std::string tone = tmp.file("tone.wav"), recorded = tmp.file("recorded.wav");
    writeTone(tone);
    shell("timeout 3 pw-record -P '{ stream.capture.sink=true }' --target alsa_output.usb-ZEL_K5_Pro-00.pro-output-0 "
          "--channels 14 --format s16 '" + recorded + "' & sleep 0.5; timeout 5 pw-play --target 'ZEL Nova Device_UID' '" +
          tone + "'; wait");
    const std::string wav = readFile(recorded);
    std::vector<double> peaks(14, 0.0);
    const std::size_t data = wav.find("data");
    if (data == std::string::npos) return peaks;
    const std::size_t frames = (wav.size() - data - 8) / 28;
    for (std::size_t f = 0; f < frames; ++f)
      for (std::size_t c = 0; c < 14; ++c) {
        std::int16_t v;
        std::memcpy(&v, wav.data() + data + 8 + f * 28 + c * 2, 2);
        peaks[c] = std::max(peaks[c], std::abs(v) / 32768.0);
      }
    return peaks;
  }
  static void writeTone(const std::string& path) {
    const std::uint32_t frames = 2 * 48000;
    std::string wav = "RIFF____WAVEfmt ";
    auto put = [&wav](std::uint32_t v, int bytes) {
      for (int b = 0; b < bytes; ++b) wav.push_back(static_cast<char>((v >> (8 * b)) & 0xff));
    };
    put(16, 4), put(1, 2), put(1, 2), put(48000, 4), put(96000, 4), put(2, 2), put(16, 2);
    wav += "data";
    put(frames * 2, 4);
    for (std::uint32_t i = 0; i < frames; ++i)
      put(static_cast<std::uint16_t>(static_cast<std::int16_t>(16384 * std::sin(2 * M_PI * 1000 * i / 48000.0))), 2);
    const std::uint32_t riff = static_cast<std::uint32_t>(wav.size() - 8);
    for (int b = 0; b < 4; ++b) wav[4 + b] = static_cast<char>((riff >> (8 * b)) & 0xff);
    std::ofstream(path, std::ios::binary) << wav;
  }
  // The node a key of the daemon's "default" metadata names; "" when it is not set.
  static std::string defaultNode(const std::string& key) {
    std::string text;
    if (FILE* p = popen(("pw-metadata -n default 0 " + key + " 2>/dev/null").c_str(), "r")) {
      char buffer[4096];
      std::size_t n;
      while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) text.append(buffer, n);
      pclose(p);
    }
    std::smatch m;
    const std::regex name("key:'" + key + "' value:'\\{ *\"name\": *\"([^\"]*)\"");
    return std::regex_search(text, m, name) ? m[1].str() : std::string();
  }

  std::string remote;
  int runs_ = 0;
};

// Quitting (a termination signal, as at logout) puts the desktop's default output back: the
// next login without the unit must not send the desktop's audio into the loopback device.
TEST_F(PanelOnPipeWire, QuittingPutsTheDesktopsDefaultOutputBack) {
  const std::string sessionChoice = defaultNode("default.audio.sink");
  ASSERT_FALSE(sessionChoice.empty()) << "the session manager chose a default output";
  ASSERT_EQ(defaultNode("default.configured.audio.sink"), "") << "the user chose none";

  std::string error;
  ASSERT_TRUE(unit->plug(/*announce=*/false, &error)) << error;
  Child panel({K5_PANEL, "--trace-state", "--settings", tmp.file("settings.conf")}, pipeWireEnvironment(), logFile());
  ASSERT_TRUE(panelShows("^matrix mode=2 routing=on", 30)) << output();
  ASSERT_TRUE(waitUntil(
      [] {
        return defaultNode("default.configured.audio.sink") == "ZEL Nova Device_UID" &&
               defaultNode("default.audio.sink") == "ZEL Nova Device_UID";
      },
      10))
      << "the loopback device is the default output while the unit is there";

  ASSERT_EQ(::kill(panel.pid(), SIGTERM), 0);
  const auto status = panel.waitFor(30);
  ASSERT_TRUE(status.has_value()) << "the panel did not quit\n" << output();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "wait status " << *status << "\n" << output();
  waitUntil([&] { return defaultNode("default.audio.sink") == sessionChoice; }, 5);
  EXPECT_EQ(defaultNode("default.configured.audio.sink"), "") << "the user's choice (none) is back";
  EXPECT_EQ(defaultNode("default.audio.sink"), sessionChoice);
  expectNoSanitizerReport();
}

// Routing is a service of the desktop session: a panel started at login shows no window and
// routes; k5ctl changes the routes of the running panel (what it shows and what the
// interface plays); a second start brings the window of the running one; a closed window
// leaves the routes playing; bad bus arguments are errors; quit ends it all cleanly.
TEST_F(PanelOnPipeWire, RoutingRunsWithoutTheWindowAndOtherProgramsDriveIt) {
  std::string error;
  ASSERT_TRUE(unit->plug(/*announce=*/false, &error)) << error;
  const std::vector<std::string> start{K5_PANEL, "--trace-state", "--settings", tmp.file("settings.conf")};
  auto background = start;
  background.push_back("--background");
  Child panel(background, pipeWireEnvironment(), logFile());
  ASSERT_TRUE(panelShows("^matrix mode=2 routing=on .* routes=0 window=hidden$", 30)) << output();

  auto [rc, out] = ctl({"route", "add", "play1", "out1"});
  ASSERT_EQ(rc, 0) << out;
  EXPECT_TRUE(panelShows(" routes=1 window=hidden$", 5)) << "the panel shows the route\n" << lastPanelLine();
  std::tie(rc, out) = ctl({"--json", "route", "list"});
  EXPECT_NE(out.find("\"live\": true"), std::string::npos) << out;
  EXPECT_NE(out.find("\"source\": \"play1\""), std::string::npos) << out;
  auto peaks = interfaceOutputPeaksWhilePlayingIntoTheLoopback();
  EXPECT_GT(peaks[0], 0.3) << "the tone plays on output 1";
  EXPECT_LT(*std::max_element(peaks.begin() + 1, peaks.end()), 0.01) << "and nowhere else";
  // The output pair's volume, from k5ctl: half scale at volume 50 is 0.5 · 10^(−52/50).
  std::tie(rc, out) = ctl({"route", "volume", "out1-2", "50"});
  ASSERT_EQ(rc, 0) << out;
  peaks = interfaceOutputPeaksWhilePlayingIntoTheLoopback();
  EXPECT_NEAR(peaks[0], 0.5 * std::pow(10.0, -52.0 / 50), 0.006) << "the pair plays at the volume set";
  std::tie(rc, out) = ctl({"route", "volume", "out1-2", "100"});
  ASSERT_EQ(rc, 0) << out;

  // Bad arguments change nothing: k5ctl says so, and so does the bus.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"route", "add", "play9", "out1"}, {"route", "gain", "play1", "out1", "150"}, {"route", "add", "in1-2", "out1"},
           {"route", "volume", "out2-3", "50"}, {"route", "volume", "out1-2", "101"}}) {
    EXPECT_EQ(ctl(args).first, 1) << args[2] << " " << args[3];
  }
  const std::string busError = shell(
      "dbus-send --session --print-reply --dest=com.zel.zelNova.k5pluspro /com/zel/zelNova/k5pluspro/Session "
      "com.zel.zelNova.k5pluspro.Session.AddRoute int32:99 int32:1 2>&1");
  EXPECT_NE(busError.find("org.freedesktop.DBus.Error.InvalidArgs"), std::string::npos) << busError;

  // audio-status asks the running panel and makes no nodes of its own.
  const int loopbackNodes = nodesNamed("ZEL Nova Device_UID");
  std::tie(rc, out) = ctl({"audio-status"});
  EXPECT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("play1   -> out1    ratio"), std::string::npos) << out;
  EXPECT_EQ(nodesNamed("ZEL Nova Device_UID"), loopbackNodes);

  // A second start shows the running panel's window and ends.
  std::tie(rc, out) = runToEnd(start);
  EXPECT_EQ(rc, 0) << out;
  EXPECT_TRUE(panelShows(" window=shown$", 10)) << lastPanelLine();
  expectNoSanitizerReport();

  ASSERT_EQ(ctl({"quit"}).first, 0);
  const auto status = panel.waitFor(30);
  ASSERT_TRUE(status.has_value()) << "the panel did not quit\n" << output();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << output();
  EXPECT_EQ(nodesNamed("ZEL Nova Device_UID"), 0) << "the loopback device goes with the panel";
  std::tie(rc, out) = ctl({"route", "list"});
  EXPECT_NE(out.find("play1   -> out1"), std::string::npos) << "the stored routes, for the next start\n" << out;
  EXPECT_NE(out.find("no panel is running"), std::string::npos) << out;
}

// The gains a user stored play from the start, window or not: a panel started at login
// puts the stored crosspoint gain and pair volume on the route it restores (it used to play
// at unity).
TEST_F(PanelOnPipeWire, StoredGainsPlayWithoutTheWindow) {
  std::string error;
  ASSERT_TRUE(unit->plug(/*announce=*/false, &error)) << error;
  for (const auto& args : std::vector<std::vector<std::string>>{{"route", "add", "play1", "out1", "--mode", "2"},
                                                                {"route", "gain", "play1", "out1", "50", "--mode", "2"},
                                                                {"route", "volume", "out1-2", "80", "--mode", "2"}}) {
    const auto [rc, out] = ctl(args);
    ASSERT_EQ(rc, 0) << out;
  }
  Child panel({K5_PANEL, "--trace-state", "--settings", tmp.file("settings.conf"), "--background"},
              pipeWireEnvironment(), logFile());
  ASSERT_TRUE(panelShows("^matrix mode=2 routing=on .* routes=1 window=hidden$", 30)) << output();
  // Half scale at gain 50 and the output pair's volume 80 (−8.8 dB): 0.091.
  const auto peaks = interfaceOutputPeaksWhilePlayingIntoTheLoopback();
  EXPECT_NEAR(peaks[0], 0.5 * 0.5 * std::pow(10.0, -22.0 / 50), 0.008) << "the stored gain and volume play";
  ASSERT_EQ(::kill(panel.pid(), SIGTERM), 0);
  ASSERT_TRUE(panel.waitFor(30).has_value());
  expectNoSanitizerReport();
}

// The unit leaves and comes back while the panel runs without a window: its routes play
// again at the gain the user stored.
TEST_F(PanelOnPipeWire, AReplugBringsTheRoutesBackAtTheirGains) {
  std::string error;
  ASSERT_TRUE(unit->plug(/*announce=*/false, &error)) << error;
  for (const auto& args : std::vector<std::vector<std::string>>{{"route", "add", "play1", "out1", "--mode", "2"},
                                                                {"route", "gain", "play1", "out1", "50", "--mode", "2"}}) {
    const auto [rc, out] = ctl(args);
    ASSERT_EQ(rc, 0) << out;
  }
  Child panel({K5_PANEL, "--trace-state", "--settings", tmp.file("settings.conf"), "--background"},
              pipeWireEnvironment(), logFile());
  ASSERT_TRUE(panelShows("^matrix mode=2 routing=on .* routes=1 window=hidden$", 30)) << output();
  const double atGain50 = 0.5 * 0.5 * std::pow(10.0, -0.8 / 20);  // pair volume 100: −0.8 dB
  EXPECT_NEAR(interfaceOutputPeaksWhilePlayingIntoTheLoopback()[0], atGain50, 0.02);

  unit->unplug();
  ASSERT_TRUE(panelShows("^not-connected", 10)) << lastPanelLine();
  ASSERT_TRUE(unit->plug(/*announce=*/true, &error)) << error;
  ASSERT_TRUE(panelShows("^matrix mode=2 routing=on .* routes=1 window=hidden$", 20)) << output();
  double peak = 0;
  waitUntil(
      [&] {
        peak = interfaceOutputPeaksWhilePlayingIntoTheLoopback()[0];
        return std::abs(peak - atGain50) < 0.02;
      },
      10);
  EXPECT_NEAR(peak, atGain50, 0.02) << "the route plays again at its stored gain";
  ASSERT_EQ(::kill(panel.pid(), SIGTERM), 0);
  ASSERT_TRUE(panel.waitFor(30).has_value());
  expectNoSanitizerReport();
}

// The audio server stops and starts again (a desktop session restarts it, or it crashed)
// while the unit stays plugged in: the panel routes again, with no replug and no window.
TEST_F(PanelOnPipeWire, RoutesPlayAgainAfterTheAudioServerRestarts) {
  const char* daemonPid = std::getenv("K5_TEST_PIPEWIRE_PID");
  const char* daemonConf = std::getenv("K5_TEST_PIPEWIRE_CONF");
  ASSERT_TRUE(daemonPid && daemonConf);
  std::string error;
  ASSERT_TRUE(unit->plug(/*announce=*/false, &error)) << error;
  auto [rc, out] = ctl({"route", "add", "play1", "out1", "--mode", "2"});
  ASSERT_EQ(rc, 0) << out;
  Child panel({K5_PANEL, "--trace-state", "--settings", tmp.file("settings.conf"), "--background"},
              pipeWireEnvironment(), logFile());
  ASSERT_TRUE(panelShows("^matrix mode=2 routing=on .* routes=1 window=hidden$", 30)) << output();
  ASSERT_GT(interfaceOutputPeaksWhilePlayingIntoTheLoopback()[0], 0.3) << "the route plays before the restart";

  // The session manager ends with the daemon; both start again, as a desktop session does.
  ASSERT_EQ(::kill(std::atoi(daemonPid), SIGTERM), 0);
  ASSERT_TRUE(waitUntil([] { return shell("timeout 2 pw-cli info 0 2>/dev/null").empty(); }, 5)) << "the daemon did not stop";
  const auto tool = [](const char* name) {
    std::string path = shell(std::string("command -v ") + name);
    return path.substr(0, path.find('\n'));
  };
  Child daemon({tool("pipewire"), "-c", daemonConf}, {}, tmp.file("pipewire-again.log"));
  ASSERT_TRUE(waitUntil([] { return !shell("timeout 2 pw-cli info 0 2>/dev/null").empty(); }, 10)) << "the daemon did not start";
  Child sessionManager({tool("wireplumber")}, {}, tmp.file("wireplumber-again.log"));
  ASSERT_TRUE(waitUntil(
      [] { return shell("pw-metadata -n default 2>&1").find("Found \"default\" metadata") != std::string::npos; }, 10))
      << "the session manager did not start again";

  double peak = 0;
  waitUntil(
      [&] {
        peak = interfaceOutputPeaksWhilePlayingIntoTheLoopback()[0];
        return peak > 0.3;
      },
      20);
  EXPECT_GT(peak, 0.3) << "the route plays again after the restart\n"
                       << output() << shell("timeout 2 pw-cli ls Node 2>&1 | grep node.name");
  EXPECT_TRUE(panel.running());
  EXPECT_EQ(nodesNamed("ZEL Nova Device_UID"), 1) << "one loopback device again";
  ASSERT_EQ(ctl({"quit"}).first, 0);
  const auto status = panel.waitFor(30);
  ASSERT_TRUE(status.has_value()) << "the panel did not quit\n" << output();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << output();
  expectNoSanitizerReport();
}

// Closing the window is not quitting: the routes go on playing and the loopback device stays.
TEST_F(PanelOnPipeWire, AClosedWindowLeavesTheRoutesPlaying) {
  std::string error;
  ASSERT_TRUE(unit->plug(/*announce=*/false, &error)) << error;
  // Stored for the next start while no panel runs.
  auto [rc, out] = ctl({"route", "add", "play1", "out1", "--mode", "2"});
  ASSERT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("stored for the next start"), std::string::npos) << out;
  Child panel({K5_PANEL, "--trace-state", "--settings", tmp.file("settings.conf"), "--close-window-after", "3000"},
              pipeWireEnvironment(), logFile());
  ASSERT_TRUE(panelShows("^matrix mode=2 routing=on .* routes=1 window=shown$", 30)) << output();
  ASSERT_TRUE(panelShows(" routes=1 window=hidden$", 10)) << lastPanelLine();
  EXPECT_TRUE(panel.running());
  EXPECT_EQ(nodesNamed("ZEL Nova Device_UID"), 1);
  const auto peaks = interfaceOutputPeaksWhilePlayingIntoTheLoopback();
  EXPECT_GT(peaks[0], 0.3) << "the route plays on with the window closed";
  ASSERT_EQ(::kill(panel.pid(), SIGTERM), 0);
  ASSERT_TRUE(panel.waitFor(30).has_value());
  expectNoSanitizerReport();
}

}  // namespace
