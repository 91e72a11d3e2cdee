// Starts like the panel as far as the session goes (one instance, launching at login),
// then idles for a while.
//   platform_fake_panel <helper path> <marker file> <data folder> <seconds>
// A second start while one runs brings the first forward and ends with status 0; the
// first writes "activated by another start" (and "raised <token>" with the token it got).
#include <QCoreApplication>
#include <QFile>
#include <QTimer>
#include <string>

#include "core/util/Diagnostics.h"
#include "core/util/MainQueue.h"
#include "core/util/QtMainQueue.h"
#include "platform/AppIdentity.h"
#include "platform/Launch.h"
#include "platform/launch/SingleInstance.h"

int main(int argc, char** argv) {
  if (argc < 5) return 2;
  QCoreApplication app(argc, argv);
  k5::platform::SingleInstance instance(k5::platform::kMainProgramId);
  if (instance.start() == k5::platform::SingleInstance::Role::secondary) return 0;

  k5::QtMainQueue queue;
  k5::MainQueue::setMain(&queue);

  k5::platform::LaunchOptions options;
  options.helperPath = argv[1];
  options.bugReport.reportDirectory = std::string(argv[3]) + "/crash";
  options.bugReport.debuggerAttached = true;
  k5::platform::onLaunch(options);
  instance.setActivationHandler([](const std::string& token) { k5::diagLine("raised " + token); });

  QFile marker(argv[2]);
  marker.open(QIODevice::WriteOnly);
  marker.write("started\n");
  marker.close();

  QTimer::singleShot(int(std::stod(argv[4]) * 1000), &app, &QCoreApplication::quit);
  const int rc = app.exec();
  k5::MainQueue::setMain(nullptr);
  return rc;
}
