// Launching at login on a real session bus. Each test runs in its own bus
// (dbus-run-session), so bus names taken here never leak into another test.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/AppIdentity.h"
#include "platform/PlatformSupport.h"
#include "platform/launch/AppAutoStartUtils.h"
#include "platform/launch/DesktopEntry.h"
#include "platform/launch/SessionBus.h"
#include "support/TestSupport.h"

using namespace k5::platform;
namespace fs = std::filesystem;

namespace {

// Runs pending Qt events for up to 10 ms; passed to waitUntil as its pump so that D-Bus signals
// reach the observers while a test waits.
void pumpQt() { QCoreApplication::processEvents(QEventLoop::AllEvents, 10); }

// Each test gets the fixture's temporary folder. XDG_CONFIG_HOME points into it, so the autostart
// entry is written there and never into the real user's configuration.
class BusTest : public k5test::CoreFixture {
 protected:
  void SetUp() override {
    CoreFixture::SetUp();
    // Every test needs a session bus; without one the run stops here with a hint.
    ASSERT_TRUE(sessionBusAvailable()) << "run under dbus-run-session";
    setenv("XDG_CONFIG_HOME", tmp->file("config").c_str(), 1);
    AppAutoStartUtils::setHelperPath(K5_HELPER);
    // The panel's desktop entry goes under data/applications. nodata stays empty and serves as
    // XDG_DATA_DIRS for the helper, so the system's data folders add no entries.
    fs::create_directories(tmp->file("data/applications"));
    fs::create_directories(tmp->file("nodata"));
  }
  void TearDown() override {
    // Undoes SetUp's global settings and gives up any name claimName took in this process, so the
    // next test starts without them.
    AppAutoStartUtils::setHelperPath("");
    unsetenv("XDG_CONFIG_HOME");
    for (const char* name : {kHelperId, kMainProgramId}) QDBusConnection::sessionBus().unregisterService(name);
    CoreFixture::TearDown();
  }
  // Installs the panel's desktop entry where the helper looks for it.
  void installPanelEntry(const std::string& exec) {
    // The file is named after the id that the helper reports in "bundleId not found(...)" when the
    // entry is missing.
    std::ofstream(tmp->file("data/applications/com.zel.zelNova.k5pluspro.desktop"))
        << "[Desktop Entry]\nType=Application\nName=K5 Pro Controller\nExec=" << exec << "\n";
  }
  // A panel that writes its arguments to `file` and ends.
  void installRecordingPanel(const std::string& file) {
    const std::string script = tmp->file("recording-panel");
    // The script writes all of its arguments on one line, so a test can read back how the panel
    // was started.
    std::ofstream(script) << "#!/bin/sh\necho \"$*\" > '" << file << "'\n";
    // Owner read, write and execute, so the helper can run the script.
    fs::permissions(script, fs::perms::owner_all);
    installPanelEntry(script);
  }
  // Environment for a child helper: the panel entry from the temporary data folder, no system
  // entries, and the same config folder as this process.
  std::map<std::string, std::string> helperEnv() {
    return {{"XDG_DATA_HOME", tmp->file("data")}, {"XDG_DATA_DIRS", tmp->file("nodata")},
            {"XDG_CONFIG_HOME", tmp->file("config")}};
  }
  std::string entryPath() { return tmp->file("config/autostart/ZEL.K5ProLaunchHelper.desktop"); }
};

TEST_F(BusTest, StartByHandRegistersTheEntryAndPostsNothing) {
  int quitRequests = 0;
  // Counts terminate notifications addressed to the main program's id; a start by hand must post
  // none.
  NotificationObserver observer(kTerminateHelperName, kMainProgramId, [&] { ++quitRequests; });
  ASSERT_TRUE(observer.isObserving());
  {
    k5test::StdoutCapture out;
    AppAutoStartUtils::setAutoStart(true);
    EXPECT_EQ(out.take(), "auto start register ok\n");
  }
  // The predicate is never true, so this pumps Qt for 0.3 s, giving a late notification time to
  // arrive.
  k5test::waitUntil([] { return false; }, 0.3, pumpQt);
  EXPECT_EQ(quitRequests, 0);
  const std::string entry = k5test::readFile(entryPath());
  // The entry runs the canonical path of the helper, in quotes.
  EXPECT_NE(entry.find("Exec=\"" + fs::canonical(K5_HELPER).string() + "\"\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find("Type=Application\n"), std::string::npos);

  k5test::StdoutCapture out;
  AppAutoStartUtils::setAutoStart(false);
  EXPECT_EQ(out.take(), "auto start unregister ok\n");
  // Unregistering deletes the entry file.
  EXPECT_FALSE(fs::exists(entryPath()));
}

TEST_F(BusTest, AnEntryTheUserTurnedOffStaysOff) {
  // Two ways a desktop marks an autostart entry as off; each must survive setAutoStart(true).
  for (const char* off : {"Hidden=true", "X-GNOME-Autostart-enabled=false"}) {
    fs::create_directories(fs::path(entryPath()).parent_path());
    // What a desktop's settings leave behind: the entry, marked off.
    const std::string disabled = "[Desktop Entry]\nType=Application\nName=K5ProLaunchHelper\nExec=\"/old/place/H\"\n" +
                                 std::string(off) + "\n";
    std::ofstream(entryPath()) << disabled;
    k5test::StdoutCapture out;
    AppAutoStartUtils::setAutoStart(true);
    EXPECT_EQ(out.take(), "auto start left off: the autostart entry was turned off by the user\n");
    // The entry is left exactly as it was, byte for byte.
    EXPECT_EQ(k5test::readFile(entryPath()), disabled) << off;
  }
  // Turned on again by the user: registered as usual.
  std::ofstream(entryPath()) << "[Desktop Entry]\nExec=\"/old/place/H\"\nX-GNOME-Autostart-enabled=true\n";
  k5test::StdoutCapture out;
  AppAutoStartUtils::setAutoStart(true);
  EXPECT_EQ(out.take(), "auto start register ok\n");
  EXPECT_EQ(desktopExecCommand(entryPath()), std::vector<std::string>{fs::canonical(K5_HELPER).string()});
}

// The login start runs whatever file the entry names, as the user, at every login: a
// helper that another user could replace is never registered.
TEST_F(BusTest, OnlyAHelperNoOtherUserCanReplaceIsRegistered) {
  using fs::perms;
  struct Case {
    const char* what;
    perms folder, file;
    bool otherOwner;   // the folder belongs to another user
    bool throughLink;  // registered through a link in a closed folder
    std::string problem;  // "" when registered
  };
  // rwxr-xr-x: only the owner may write.
  const perms closed = perms::owner_all | perms::group_read | perms::group_exec | perms::others_read |
                       perms::others_exec;
  // A sticky folder that anyone can write to is accepted. A link is judged by the folder of its
  // target, not by the folder that holds the link.
  const Case cases[] = {
      {"a closed folder", closed, closed, false, false, ""},
      {"a sticky shared folder", perms::all | perms::sticky_bit, closed, false, false, ""},
      {"a folder anyone can write to", perms::all, closed, false, false, "is a folder other users can write to"},
      {"a folder the group can write to", closed | perms::group_write, closed, false, false,
       "is a folder other users can write to"},
      {"a helper others can change", closed, closed | perms::others_write, false, false,
       "can be changed by other users"},
      {"another user's folder", closed, closed, true, false, "belongs to another user"},
      {"a link to a helper in an open folder", perms::all, closed, false, true,
       "is a folder other users can write to"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case gets a new folder, so permissions or an owner set by an earlier case do not carry
    // over.
    const fs::path dir = tmp->path() / ("place" + std::to_string(n++));
    fs::create_directories(dir);
    const fs::path helper = dir / "K5ProLaunchHelper";
    std::ofstream(helper) << "#!/bin/sh\n";
    fs::permissions(helper, c.file);
    fs::permissions(dir, c.folder);
    // chown needs privileges. If it fails, the test stops rather than check a case it could not
    // set up.
    if (c.otherOwner) ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
    fs::path registered = helper;
    if (c.throughLink) {
      fs::create_directories(tmp->path() / "links");
      registered = tmp->path() / "links" / "K5ProLaunchHelper";
      fs::create_symlink(helper, registered);
    }
    // Removes the entry left by the previous case, so only this case's setAutoStart can have
    // created it.
    fs::remove(entryPath());
    AppAutoStartUtils::setHelperPath(registered.string());
    k5test::StdoutCapture out;
    AppAutoStartUtils::setAutoStart(true);
    const std::string printed = out.take();
    if (c.problem.empty()) {
      EXPECT_EQ(printed, "auto start register ok\n") << c.what;
      EXPECT_EQ(desktopExecCommand(entryPath()), std::vector<std::string>{fs::canonical(registered).string()})
          << c.what;
    } else {
      // rfind(prefix, 0) == 0 means the output starts with the prefix.
      EXPECT_EQ(printed.rfind("auto start not registered: ", 0), 0u) << c.what << ": " << printed;
      EXPECT_NE(printed.find(c.problem), std::string::npos) << c.what << ": " << printed;
      EXPECT_FALSE(fs::exists(entryPath())) << c.what;
    }
    // The links folder is shared by all cases, and create_symlink fails where the name already
    // exists.
    if (c.throughLink) fs::remove(registered);
  }
}

TEST_F(BusTest, RunningHelperIsToldToQuit) {
  // With the helper's name owned, setAutoStart sees a running helper and tells it to quit.
  ASSERT_TRUE(claimName(kHelperId));  // this process plays the running helper
  std::vector<std::string> seen;
  NotificationObserver mine(kTerminateHelperName, kMainProgramId, [&] { seen.push_back("quit"); });
  // A request must reach only observers of the main program's id, never those of another id.
  NotificationObserver other(kTerminateHelperName, "some.other.program", [&] { seen.push_back("other"); });
  AppAutoStartUtils::setAutoStart(true);
  EXPECT_TRUE(k5test::waitUntil([&] { return !seen.empty(); }, 5, pumpQt));
  // Keeps pumping for 0.2 s, so a second or misaddressed delivery would still show up in seen.
  k5test::waitUntil([] { return false; }, 0.2, pumpQt);
  EXPECT_EQ(seen, std::vector<std::string>{"quit"});
}

TEST_F(BusTest, FaultsAreWrittenAndTheStartGoesOn) {
  {
    const std::string missing = tmp->file("lib/K5ProLaunchHelper");
    AppAutoStartUtils::setHelperPath(missing);
    k5test::StdoutCapture out;
    AppAutoStartUtils::setAutoStart(true);
    // A missing helper is reported with its path, and no entry is written.
    EXPECT_EQ(out.take(), "launcherApp no exist\n(" + missing + ")\n");
    EXPECT_FALSE(fs::exists(entryPath()));
  }
  {
    // A plain file where the config folder should be: even root cannot create below it.
    std::ofstream(tmp->file("configfile")) << "x";
    // The autostart folder would have to be created below a plain file.
    setenv("XDG_CONFIG_HOME", tmp->file("configfile").c_str(), 1);
    AppAutoStartUtils::setHelperPath(K5_HELPER);
    k5test::StdoutCapture out;
    AppAutoStartUtils::setAutoStart(true);
    const std::string printed = out.take();
    // Only the start of the message is checked; what follows it is not fixed by this test.
    EXPECT_EQ(printed.rfind("cannot create the folder " + tmp->file("configfile") + "/autostart", 0), 0u) << printed;
  }
}

#ifdef K5_PANEL
// The panel itself, started twice in one session: the second start brings the running
// panel forward with its activation token and ends before it opens the device or the
// audio system (it writes no settings); the first goes on and quits when told to.
TEST_F(BusTest, ASecondPanelBringsTheFirstForwardAndEnds) {
  fs::create_directories(tmp->file("run"));
  // Owner-only permissions, replacing the defaults, as a runtime folder is expected to have.
  fs::permissions(tmp->file("run"), fs::perms::owner_all, fs::perm_options::replace);
  // A user's session of its own: no audio server answers, crash reports go nowhere.
  auto env = helperEnv();
  env.insert({{"HOME", tmp->path().string()},
              {"XDG_STATE_HOME", tmp->file("state")},
              {"XDG_RUNTIME_DIR", tmp->file("run")},
              {"QT_QPA_PLATFORM", "offscreen"},
              {"PIPEWIRE_REMOTE", ""},
              {"K5_JACK_SERVERS", ""},
              {"K5_REPORT_SERVICE", "http://127.0.0.1:9/"}});
  // Each instance gets its own settings file. A missing second.conf shows that the second start
  // wrote no settings.
  auto panel = [&](const std::string& name) {
    return std::vector<std::string>{K5_PANEL, "--trace-state", "--settings", tmp->file(name + ".conf")};
  };
  k5test::Child first(panel("first"), env, tmp->file("first.out"));
  // The first panel has started once it traces the not-connected state.
  ASSERT_TRUE(k5test::waitUntil(
      [&] { return k5test::readFile(tmp->file("first.out")).find("panel: not-connected") != std::string::npos; }, 60))
      << k5test::readFile(tmp->file("first.out"));
  ASSERT_TRUE(isRunning(kMainProgramId));

  // Two tokens in turn: the first panel must receive each activation, not just the first one.
  for (const char* token : {"token-1", "token-2"}) {
    auto secondEnv = env;
    secondEnv["XDG_ACTIVATION_TOKEN"] = token;
    k5test::Child second(panel("second"), secondEnv, tmp->file("second.out"));
    // waitFor gives no status while the child still runs after the timeout.
    const auto status = second.waitFor(60);
    ASSERT_TRUE(status) << "the second panel keeps running\n" << k5test::readFile(tmp->file("second.out"));
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "wait status " << *status;
    EXPECT_EQ(k5test::readFile(tmp->file("second.out")), "already running: the running panel was brought forward\n");
    EXPECT_FALSE(fs::exists(tmp->file("second.conf"))) << "the second panel went on starting";
    EXPECT_TRUE(k5test::waitUntil(
        [&] {
          return k5test::readFile(tmp->file("first.out")).find(std::string("activated: token=") + token) !=
                 std::string::npos;
        },
        10))
        << k5test::readFile(tmp->file("first.out"));
  }
  ASSERT_TRUE(first.running());
  // SIGTERM must end the panel with status 0 and release the main program's name.
  ASSERT_EQ(::kill(first.pid(), SIGTERM), 0);
  const auto status = first.waitFor(30);
  ASSERT_TRUE(status) << "the panel did not quit";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << k5test::readFile(tmp->file("first.out"));
  EXPECT_TRUE(k5test::waitUntil([] { return !isRunning(kMainProgramId); }, 10, pumpQt)) << "the name was not given up";
}
#endif

TEST_F(BusTest, HelperQuitsAtOnceWhenThePanelRuns) {
  // With the panel's name owned here, the helper finds a panel already running.
  ASSERT_TRUE(claimName(kMainProgramId));  // this process plays the running panel
  // If the helper opened the panel, this Exec would create the file named opened.
  installPanelEntry("/usr/bin/touch " + tmp->file("opened"));
  k5test::Child helper({K5_HELPER}, helperEnv(), tmp->file("helper.out"));
  const auto status = helper.waitFor(20);
  ASSERT_TRUE(status) << "the helper keeps running";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  // Sleeps for 0.3 s so that a panel started late would still create the file before the check.
  k5test::waitUntil([] { return false; }, 0.3);
  EXPECT_FALSE(fs::exists(tmp->file("opened"))) << "the helper opened the panel";
  EXPECT_EQ(k5test::readFile(tmp->file("helper.out")), "");
}

TEST_F(BusTest, HelperOpensThePanelAndQuitsWhenThePanelSaysSo) {
  // The entry starts K5_FAKE_PANEL with these arguments. The test then expects the helper to be
  // registered and the helper to end with status 0.
  installPanelEntry(std::string(K5_FAKE_PANEL) + " " + K5_HELPER + " " + tmp->file("panel-started") + " " +
                    tmp->file("panel") + " 1");
  k5test::Child helper({K5_HELPER}, helperEnv(), tmp->file("helper.out"));
  const auto status = helper.waitFor(30);
  ASSERT_TRUE(status) << "the helper was not told to quit\n" << k5test::readFile(tmp->file("helper.out"));
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  EXPECT_TRUE(fs::exists(tmp->file("panel-started")));
  // The panel registered the helper for the next login.
  EXPECT_NE(k5test::readFile(entryPath()).find(fs::canonical(K5_HELPER).string()), std::string::npos);
  EXPECT_NE(k5test::readFile(tmp->file("helper.out")).find("auto start register ok\n"), std::string::npos);
  // The panel ends by itself; no later test may find it running.
  EXPECT_TRUE(k5test::waitUntil([] { return !isRunning(kMainProgramId); }, 20, pumpQt));
}

TEST_F(BusTest, HelperWithoutAnInstalledPanelWaitsForTheQuitRequest) {
  k5test::Child helper({K5_HELPER}, helperEnv(), tmp->file("helper.out"));
  // The message is matched exactly as the helper writes it.
  ASSERT_TRUE(k5test::waitUntil(
      [&] { return k5test::readFile(tmp->file("helper.out")) == "bundleId not found(com.zel.zelNova.k5pluspro\n"; },
      20))
      << k5test::readFile(tmp->file("helper.out"));
  // The helper owns its name before any request is posted.
  ASSERT_TRUE(k5test::waitUntil([] { return isRunning(kHelperId); }, 10, pumpQt));

  postNotification(kTerminateHelperName, "some.other.program");
  // An empty result from waitFor(0.5) means the helper is still running.
  EXPECT_FALSE(helper.waitFor(0.5)) << "a request for another program made the helper quit";

  // A process of the session that is not the panel: its request is ignored.
  ASSERT_FALSE(isRunning(kMainProgramId));
  // The request names the panel, but no process owns the panel's name, so the helper must refuse
  // it and say so.
  postNotification(kTerminateHelperName, kMainProgramId);
  EXPECT_FALSE(helper.waitFor(0.5)) << "a stranger made the helper quit";
  EXPECT_NE(k5test::readFile(tmp->file("helper.out")).find("does not own com.zel.zelNova.k5pluspro"),
            std::string::npos)
      << k5test::readFile(tmp->file("helper.out"));

  // The panel's own request (this process now owns the panel's name) ends it.
  ASSERT_TRUE(claimName(kMainProgramId));
  postNotification(kTerminateHelperName, kMainProgramId);
  const auto status = helper.waitFor(10);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
}

// Without a bus the helper opens the panel and quits. At login the panel starts with its
// routes and no window, unless the user chose to see it.
TEST_F(BusTest, HelperWithoutABusOpensThePanelAndQuits) {
  // Each pair gives the openWindowAtLogin setting and the arguments the panel must then receive.
  for (const auto& [windowAtLogin, arguments] : {std::pair{false, "--background"}, std::pair{true, ""}}) {
    SCOPED_TRACE(windowAtLogin ? "window at login" : "quiet start");
    fs::remove(tmp->file("opened"));
    fs::create_directories(tmp->file("config/ZEL"));
    // The setting the helper reads to choose between --background and no arguments.
    std::ofstream(tmp->file("config/ZEL/K5 Pro Controller.conf"))
        << "[General]\nopenWindowAtLogin=" << (windowAtLogin ? "true" : "false") << "\n";
    installRecordingPanel(tmp->file("opened"));
    auto env = helperEnv();
    // The socket named here does not exist, so connecting to the bus fails.
    env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + tmp->file("no-bus");
    k5test::Child helper({K5_HELPER}, env, tmp->file("helper.out"));
    const auto status = helper.waitFor(20);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    EXPECT_TRUE(k5test::waitUntil([&] { return fs::exists(tmp->file("opened")); }, 5));
    // The file exists as soon as the shell opens it for the redirection, so this waits until echo
    // has written its line.
    k5test::waitUntil([&] { return !k5test::readFile(tmp->file("opened")).empty(); }, 2);
    EXPECT_EQ(k5test::readFile(tmp->file("opened")), std::string(arguments) + "\n");
    // The helper reports the missing bus and still exits with status 0.
    EXPECT_EQ(k5test::readFile(tmp->file("helper.out")).rfind("session bus not available: ", 0), 0u);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // QtDBus delivers through the application's event loop.
  QCoreApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  // Uses k5test's runner rather than RUN_ALL_TESTS directly.
  return k5test::runAllTests();
}
