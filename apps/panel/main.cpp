// K5 Pro Controller: the control panel.
#include <fcntl.h>
#include <unistd.h>

#include <QApplication>
#include <QCommandLineParser>
#include <QCursor>
#include <QLibraryInfo>
#include <QLocale>
#include <QPointer>
#include <QSocketNotifier>
#include <QTimer>
#include <QTranslator>
#include <csignal>
#include <QMainWindow>
#include <QScreen>
#include <algorithm>
#include <cstdio>
#include <string>

#include "core/emu/EmulatedBus.h"
#include "core/link/Discovery.h"
#include "core/link/LibusbBus.h"
#include "core/link/UsbIds.h"
#include "core/state/DeviceState.h"
#include "core/state/NotificationNames.h"
#include "core/state/SettingsStore.h"
#include "core/util/MainQueue.h"
#include "core/util/QtMainQueue.h"
#include "engine/backends/pipewire/DefaultAudioHardware.h"
#include "engine/backends/sim/SimAudioHardware.h"
#include "platform/BugReport.h"
#include "platform/AppIdentity.h"
#include "platform/Launch.h"
#include "platform/launch/SingleInstance.h"
#include "service/SessionService.h"
#include "session/Session.h"
#include "ui/dsp/DspWindow.h"
#include "ui/dsp/DspWidgets.h"
#include "ui/matrix/RoutingViews.h"
#include "ui/matrix/Strips.h"
#include "ui/shell/DemoWorld.h"
#include "ui/shell/MainWindow.h"
#include "ui/shell/PanelTrace.h"

namespace {
// How often the panel looks for an audio server while none answers.
constexpr double kAudioServerRetrySeconds = 3.0;

// SIGTERM (the session ending, `kill`), SIGINT and SIGHUP quit as the menu's Quit does, so
// that the device link, the bus thread and the audio engine shut down in order. The handler
// only writes a byte; the event loop reads it.
int g_quitPipe[2] = {-1, -1};
void onQuitSignal(int) {
  const char byte = 1;
  [[maybe_unused]] const ssize_t n = ::write(g_quitPipe[1], &byte, 1);
}

void quitOnTerminationSignals(QApplication& app) {
  if (::pipe2(g_quitPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  auto* notifier = new QSocketNotifier(g_quitPipe[0], QSocketNotifier::Read, &app);
  QObject::connect(notifier, &QSocketNotifier::activated, &app, [] {
    char buffer[16];
    while (::read(g_quitPipe[0], buffer, sizeof buffer) > 0) {
    }
    QApplication::quit();
  });
  struct sigaction sa {};
  sa.sa_handler = onQuitSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(sig, &sa, nullptr);
}
}  // namespace

namespace {

// Screenshots for the documentation: taken once the panel is ready (its first reads and the
// stored volumes applied, meters moving), however long a loaded machine takes to get there,
// rather than after a fixed time.
class ReadyShot {
 public:
  ReadyShot(QMainWindow* window, QString file, bool dsp, bool wholeScreen)
      : window_(window), file_(std::move(file)), dsp_(dsp), wholeScreen_(wholeScreen) {
    ready_ = k5::observe(k5::notes::panelReady, [this](const k5::Notification&) {
      // The pointer of a bare X server rests in the middle of the screen, over the window:
      // it goes to a corner, so that no hover highlight shows in the picture.
      if (const QScreen* screen = window_->screen()) QCursor::setPos(screen->geometry().bottomRight());
      // The panel's own delayed reads (1.0 s) and the menus (2.0 s after the connect) come
      // first; a second of meter polls after them.
      k5::MainQueue::main().after(1.2, [this] { dsp_ ? openDsp() : take(window_); });
    });
  }
  // The not-connected view has nothing to wait for.
  void withoutUnit() {
    k5::MainQueue::main().after(1.5, [this] { take(window_); });
  }

 private:
  void openDsp() {
    for (auto* strip : window_->findChildren<k5::ui::SourceStrip*>()) {
      if (!strip->spec.dspButton || !k5::ui::SourceStrip::openDspWindow) continue;
      QWidget* dsp = k5::ui::SourceStrip::openDspWindow(strip);
      k5::MainQueue::main().after(k5::ui::DspWindow::kInitialReadDelay + 0.8, [this, dsp] { take(dsp); });
      return;
    }
    std::fprintf(stderr, "no DSP window in this firmware mode\n");
    QApplication::exit(1);
  }
  void take(QWidget* w) {
    if (done_) return;
    done_ = true;
    k5::ui::MeterFrameClock::flush();
    QApplication::processEvents();
    const QPixmap shot = wholeScreen_ && w->screen() ? w->screen()->grabWindow(0) : w->grab();
    if (!shot.save(file_)) {
      std::fprintf(stderr, "cannot write %s\n", qPrintable(file_));
      QApplication::exit(1);
      return;
    }
    QApplication::quit();
  }

  QMainWindow* window_;
  QString file_;
  bool dsp_, wholeScreen_, done_ = false;
  k5::ObserverToken ready_;
};

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationName("K5 Pro Controller");
  QApplication::setOrganizationName("ZEL");
  QApplication::setDesktopFileName("com.zel.zelNova.k5pluspro");
  quitOnTerminationSignals(app);

  QCommandLineParser parser;
  parser.setApplicationDescription("Control panel of the K5 Pro USB audio interface.");
  parser.addHelpOption();
  QCommandLineOption demo("demo", "Run on an emulated K5 Pro and simulated audio devices (no hardware needed).");
  QCommandLineOption demoMode("demo-mode", "Firmware mode (1-4) the emulated K5 Pro starts in.", "mode", "2");
  QCommandLineOption settings("settings", "Use FILE as the settings store.", "file");
  QCommandLineOption demoState("state",
                               "With --demo: the emulated K5 Pro's state file, shared with 'k5ctl --demo' "
                               "(default $XDG_STATE_HOME/k5-pro-controller/demo-device.json).",
                               "file");
  QCommandLineOption exitAfter("exit-after-shown", "Quit once the window is shown (smoke tests).");
  QCommandLineOption exitAfterMs("exit-after", "Quit after MS milliseconds.", "ms");
  QCommandLineOption screenshot("screenshot", "With --exit-after: save the window as a PNG to FILE before quitting.",
                                "file");
  QCommandLineOption matrix("matrix-view", "Start on the matrix (grid) view of the routes.");
  QCommandLineOption traceState(
      "trace-state",
      "Print a line on standard output whenever what the window shows changes, and when a later start "
      "brings the window forward (scripts, tests).");
  QCommandLineOption dspWindow("dsp-window",
                               "Open the DSP window once the panel is shown (--screenshot then saves it); with "
                               "--screenshot-when-ready, once the panel is ready.");
  QCommandLineOption readyShot("screenshot-when-ready",
                               "Save the window as a PNG to FILE once the panel is ready (or the not-connected "
                               "view has shown), then quit.",
                               "file");
  QCommandLineOption screenShot("whole-screen", "With --screenshot-when-ready: save the whole screen.");
  QCommandLineOption background("background",
                                "Start without showing the window (the login item does); routing runs, and "
                                "starting the panel again shows the window.");
  QCommandLineOption closeAfter("close-window-after",
                                "Close the window after MS milliseconds, as the user would (tests).", "ms");
  QCommandLineOption demoRoutes("demo-routes",
                                "Demo: start with N routes (0-8) in every firmware mode's routing map. A first "
                                "run (a fresh settings store) starts with 4.",
                                "n");
  parser.addOptions({demo, demoMode, demoState, settings, exitAfter, exitAfterMs, screenshot, matrix, traceState, dspWindow,
                     readyShot, screenShot, demoRoutes, background, closeAfter});
  parser.process(app);

  // One panel per session: a later start (the menu entry while the panel started at login
  // runs) brings the running one forward and ends here, before it opens the device or the
  // audio system. The demo stands beside a real panel and takes no part.
  k5::platform::SingleInstance instance(k5::platform::kMainProgramId);
  const auto role = parser.isSet(demo) ? k5::platform::SingleInstance::Role::alone : instance.start();
  if (role == k5::platform::SingleInstance::Role::secondary) return 0;

  k5::ui::MiddleArea::startWithMatrix = parser.isSet(matrix);
  if (parser.isSet(settings)) k5::SettingsStore::useFile(parser.value(settings).toStdString());

  // The texts are written in Chinese; other locales get the English translation.
  QTranslator translator;
  if (!QLocale().name().startsWith("zh") && translator.load(":/k5/i18n/k5panel_en.qm"))
    app.installTranslator(&translator);

  k5::QtMainQueue queue;
  k5::MainQueue::setMain(&queue);
  // The connected unit's identity, levels, audio devices and routes: the session works on
  // it, hot-plug discovery fills in the identity. It outlives both.
  k5::DeviceState state;
  k5::UsbShutdown usbShutdown;  // before the queue goes: the bus thread posts to it

  std::unique_ptr<k5::ui::DemoWorld> world;
  std::shared_ptr<k5::UsbBus> bus;
  std::shared_ptr<k5::AudioHardware> audio;
  std::string audioLookedFor, audioBackend;
  if (parser.isSet(demo)) {
    audioBackend = "sim (demo)";
    bool ok = false;
    int mode = parser.value(demoMode).toInt(&ok);
    if (!ok || mode < 1 || mode > 4) {
      std::fprintf(stderr, "--demo-mode takes 1 to 4\n");
      return 1;
    }
    // A newcomer's first run shows routes at once: chips drawn, audio on the destinations.
    if (parser.isSet(demoRoutes))
      k5::ui::DemoWorld::seedRoutes(std::clamp(parser.value(demoRoutes).toInt(), 0, 8));
    else if (!k5::SettingsStore::shared().contains("startup"))
      k5::ui::DemoWorld::seedRoutes(4);
    // One emulated unit for the panel and `k5ctl --demo`: they share its state file.
    world = std::make_unique<k5::ui::DemoWorld>(
        mode, parser.isSet(demoState) ? parser.value(demoState).toStdString() : k5::EmulatedK5Pro::defaultStatePath());
    bus = world->bus;
    audio = world->audio;
  } else {
    bus = k5::LibusbBus::create(k5::kVendorId, k5::kProductId);
    // PipeWire when a daemon answers (the choice goes to the log); otherwise the audio
    // layer already installed, if any.
    if (auto pw = k5::createDefaultAudioHardware(&audioLookedFor)) k5::AudioHardware::setCurrent(pw);
    audio = k5::AudioHardware::current();
    audioBackend = audioLookedFor;
  }

  k5::ui::installDspWindow(state);
  k5::Session session(state, bus, audio);
  k5::ui::AppDelegate delegate(session);
  // No audio server: the unit's own controls work without one, and routing starts when a
  // server appears (a session that starts PipeWire late, a user who starts it by hand).
  std::shared_ptr<k5::AudioServerWatch> audioWatch;
  if (!audio && !parser.isSet(demo)) {
    const std::string noneTag = "none: ";
    auto lookedFor = [noneTag](std::string text) {
      return text.rfind(noneTag, 0) == 0 ? text.substr(noneTag.size()) : text;
    };
    session.audioLookedFor = lookedFor(audioLookedFor);
    if (!k5::audioBackendDisabled()) {
      audioWatch =
          k5::AudioServerWatch::start([](std::string* d) { return k5::createDefaultAudioHardware(d, /*log=*/false); },
                                      [&session, &audioBackend](std::shared_ptr<k5::AudioHardware> hw) {
                                        k5::AudioHardware::setCurrent(hw);
                                        audioBackend = "found later";
                                        session.attachAudioHardware(std::move(hw));
                                      },
                                      kAudioServerRetrySeconds, audioLookedFor);
    }
  }
  // Launch at login and crash reports. The demo registers no login item: trying the panel
  // out should not change what starts with the session.
  k5::platform::LaunchOptions launch;
  launch.bugReport.device = &state;
  if (parser.isSet(demo))
    k5::platform::BugReport::run(launch.bugReport);
  else
    k5::platform::onLaunch(launch);
  // Routing is the desktop session's: closing the window hides it, Quit ends the program.
  delegate.runInBackgroundWhenClosed();
  if (!parser.isSet(background)) delegate.window->show();
  instance.setActivationHandler([&delegate, trace = parser.isSet(traceState)](const std::string& token) {
    if (trace) std::printf("activated: token=%s\n", token.c_str());
    // Wayland compositors give the focus only with the token of the start that asked.
    if (!token.empty()) qputenv("XDG_ACTIVATION_TOKEN", QByteArray::fromStdString(token));
    delegate.showWindow();
  });
  // Other programs of this user (k5ctl) drive the routes of the panel that owns the name.
  k5::service::SessionService service(
      session, [&audioBackend] { return audioBackend; }, [] { QApplication::quit(); });
  if (role == k5::platform::SingleInstance::Role::primary) {
    std::string error;
    if (!service.exportOnBus(&error)) std::fprintf(stderr, "session bus: %s\n", error.c_str());
  }
  delegate.applicationDidFinishLaunching();
  if (parser.isSet(closeAfter))
    QTimer::singleShot(parser.value(closeAfter).toInt(), delegate.window, [&delegate] { delegate.window->close(); });

  QTimer traceTimer;
  if (parser.isSet(traceState)) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    QObject::connect(&traceTimer, &QTimer::timeout, [&delegate, last = std::string()]() mutable {
      const std::string now = k5::ui::describePanel(delegate);
      if (now == last) return;
      last = now;
      std::printf("panel: %s\n", now.c_str());
    });
    traceTimer.start(50);
  }

  QPointer<QWidget> shown = delegate.window;
  std::unique_ptr<ReadyShot> readyShotTaker;
  if (parser.isSet(readyShot)) {
    readyShotTaker = std::make_unique<ReadyShot>(delegate.window, parser.value(readyShot), parser.isSet(dspWindow),
                                                 parser.isSet(screenShot));
    if (!parser.isSet(demo)) readyShotTaker->withoutUnit();
  } else if (parser.isSet(dspWindow) && k5::ui::SourceStrip::openDspWindow)
    shown = k5::ui::SourceStrip::openDspWindow(delegate.window);
  if (parser.isSet(exitAfter)) QTimer::singleShot(0, &app, &QApplication::quit);
  if (parser.isSet(exitAfterMs)) {
    const QString shot = parser.value(screenshot);
    QTimer::singleShot(parser.value(exitAfterMs).toInt(), &app, [&shown, shot] {
      if (!shot.isEmpty() && (!shown || !shown->grab().save(shot)))
        std::fprintf(stderr, "cannot write %s\n", qPrintable(shot));
      QApplication::quit();
    });
  }
  const int rc = app.exec();
  if (audioWatch) audioWatch->stop();
  k5::shutdownHotPlug();
  readyShotTaker.reset();
  k5::MainQueue::setMain(nullptr);
  return rc;
}
