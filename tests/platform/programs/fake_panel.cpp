// Starts like the panel as far as launching at login goes, then idles for a while.
//   platform_fake_panel <helper path> <marker file> <data folder> <seconds>
#include <QCoreApplication>
#include <QFile>
#include <QTimer>
#include <string>

#include "core/util/MainQueue.h"
#include "core/util/QtMainQueue.h"
#include "platform/Launch.h"

int main(int argc, char** argv) {
  if (argc < 5) return 2;
  QCoreApplication app(argc, argv);
  k5::QtMainQueue queue;
  k5::MainQueue::setMain(&queue);

  k5::platform::LaunchOptions options;
  options.helperPath = argv[1];
  options.bugReport.reportDirectory = std::string(argv[3]) + "/crash";
  options.bugReport.documentsDirectory = std::string(argv[3]) + "/documents";
  options.bugReport.debuggerAttached = true;
  k5::platform::onLaunch(options);

  QFile marker(argv[2]);
  marker.open(QIODevice::WriteOnly);
  marker.write("started\n");
  marker.close();

  QTimer::singleShot(int(std::stod(argv[4]) * 1000), &app, &QCoreApplication::quit);
  const int rc = app.exec();
  k5::MainQueue::setMain(nullptr);
  return rc;
}
