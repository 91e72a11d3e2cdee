// K5ProLaunchHelper: started at login by its autostart entry, it opens the control panel
// and waits until the panel tells it to quit. No window.
#include <QCoreApplication>

#include "core/util/MainQueue.h"
#include "core/util/QtMainQueue.h"
#include "platform/launch/LaunchHelper.h"

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  app.setApplicationName("K5ProLaunchHelper");
  k5::QtMainQueue queue;
  k5::MainQueue::setMain(&queue);

  k5::platform::LaunchHelper helper([] { QCoreApplication::exit(0); });
  // Start once the event loop runs, so that quitting at once takes effect.
  queue.post([&helper] { helper.applicationDidFinishLaunching(); });
  const int rc = app.exec();
  k5::MainQueue::setMain(nullptr);
  return rc;
}
