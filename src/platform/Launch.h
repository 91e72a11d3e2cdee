#pragma once
// What the panel does at start-up for launching at login and crash reports, in one call.
//
//   k5::platform::onLaunch();   // in the main window's set-up, after "startup" is stored
//
// Threads: call once on the main thread, after the QCoreApplication/QApplication exists and
// the main queue (QtMainQueue) is installed. It returns at once: the only slow part, the
// crash-report upload, runs on a worker thread and reports back on the main queue. At exit
// an upload still running is cancelled (ReportUploader's destructor, after main returns), so
// put the default main queue back (MainQueue::setMain(nullptr)) before the application
// object goes away: a late handler then lands in a queue that nobody runs.
#include <string>

#include "platform/BugReport.h"

namespace k5::platform {

struct LaunchOptions {
  // Where the helper program is; empty: beside this program in the install layout
  // (AppAutoStartUtils::defaultHelperPath()).
  std::string helperPath;
  BugReportOptions bugReport;
};

// The main program's name on the session bus, by which the helper sees it running, is
// taken before this, by SingleInstance (launch/SingleInstance.h), before anything else
// starts: a second start ends there.
// 1. AppAutoStartUtils::setAutoStart(true): writes the helper's autostart entry and, if the
//    helper is running, posts "TerminateAppHelperNotificationName".
// 2. BugReport::run(): installs the crash recorder unless a debugger is attached and sends a
//    pending report in the background.
void onLaunch(const LaunchOptions& options = {});

}  // namespace k5::platform
