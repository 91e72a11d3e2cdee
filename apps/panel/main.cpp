// K5 Pro Controller: the control panel.
#include <QApplication>
#include <QCommandLineParser>
#include <QLibraryInfo>
#include <QLocale>
#include <QTimer>
#include <QTranslator>
#include <cstdio>

#include "core/emu/EmulatedBus.h"
#include "core/link/LibusbBus.h"
#include "core/link/UsbIds.h"
#include "core/state/NotificationNames.h"
#include "core/state/SettingsStore.h"
#include "core/util/QtMainQueue.h"
#include "engine/backends/pipewire/DefaultAudioHardware.h"
#include "engine/backends/sim/SimAudioHardware.h"
#include "platform/BugReport.h"
#include "platform/Launch.h"
#include "ui/dsp/ZELDSPViewController.h"
#include "ui/shell/DemoWorld.h"
#include "ui/matrix/RoutingViews.h"
#include "ui/shell/MainWindow.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationName("K5 Pro Controller");
  QApplication::setOrganizationName("ZEL");
  QApplication::setDesktopFileName("com.zel.zelNova.k5pluspro");

  QCommandLineParser parser;
  parser.setApplicationDescription("Control panel of the K5 Pro USB audio interface.");
  parser.addHelpOption();
  QCommandLineOption demo("demo", "Run on an emulated K5 Pro and simulated audio devices (no hardware needed).");
  QCommandLineOption demoMode("demo-mode", "Firmware mode (1-4) the emulated K5 Pro starts in.", "mode", "2");
  QCommandLineOption settings("settings", "Use FILE as the settings store.", "file");
  QCommandLineOption exitAfter("exit-after-shown", "Quit once the window is shown (smoke tests).");
  QCommandLineOption exitAfterMs("exit-after", "Quit after MS milliseconds.", "ms");
  QCommandLineOption screenshot("screenshot", "With --exit-after: save the window as a PNG to FILE before quitting.",
                                "file");
  QCommandLineOption matrix("matrix-view", "Start on the matrix (grid) view of the routes.");
  parser.addOptions({demo, demoMode, settings, exitAfter, exitAfterMs, screenshot, matrix});
  parser.process(app);

  k5::ui::MiddleArea::startWithMatrix = parser.isSet(matrix);
  if (parser.isSet(settings)) k5::SettingsStore::useFile(parser.value(settings).toStdString());

  // The texts are written in Chinese; other locales get the English translation.
  QTranslator translator;
  if (!QLocale().name().startsWith("zh") && translator.load(":/k5/i18n/k5panel_en.qm")) app.installTranslator(&translator);

  k5::QtMainQueue queue;
  k5::MainQueue::setMain(&queue);

  std::unique_ptr<k5::ui::DemoWorld> world;
  std::shared_ptr<k5::UsbBus> bus;
  std::shared_ptr<k5::AudioHardware> audio;
  if (parser.isSet(demo)) {
    bool ok = false;
    int mode = parser.value(demoMode).toInt(&ok);
    if (!ok || mode < 1 || mode > 4) {
      std::fprintf(stderr, "--demo-mode takes 1 to 4\n");
      return 1;
    }
    world = std::make_unique<k5::ui::DemoWorld>(mode);
    bus = world->bus;
    audio = world->audio;
  } else {
    bus = k5::LibusbBus::create(k5::kVendorId, k5::kProductId);
    // PipeWire when a daemon answers (the choice goes to the log); otherwise the audio
    // layer already installed, if any.
    if (auto pw = k5::createDefaultAudioHardware()) k5::AudioHardware::setCurrent(pw);
    audio = k5::AudioHardware::current();
  }

  k5::ui::installDspWindow();
  k5::ui::AppDelegate delegate(bus, audio);
  // Launch at login and crash reports. The demo registers no login item: trying the panel
  // out should not change what starts with the session.
  if (parser.isSet(demo))
    k5::platform::BugReport::run();
  else
    k5::platform::onLaunch();
  delegate.window->show();
  delegate.applicationDidFinishLaunching();

  if (parser.isSet(exitAfter)) QTimer::singleShot(0, &app, &QApplication::quit);
  if (parser.isSet(exitAfterMs)) {
    const QString shot = parser.value(screenshot);
    QTimer::singleShot(parser.value(exitAfterMs).toInt(), &app, [&delegate, shot] {
      if (!shot.isEmpty() && !delegate.window->grab().save(shot)) std::fprintf(stderr, "cannot write %s\n", qPrintable(shot));
      QApplication::quit();
    });
  }
  const int rc = app.exec();
  k5::MainQueue::setMain(nullptr);
  return rc;
}
