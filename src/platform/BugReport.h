#pragma once
// The start-up step that sets up crash capture and sends the report of an earlier crash.
//
// Threads: run() on the main thread during start-up. It never blocks on the network: the
// upload runs on ReportUploader's worker, and its handlers come back on the main queue.
#include <optional>
#include <string>

#include "platform/AppIdentity.h"
#include "platform/net/ReportUploader.h"

namespace k5 {
class DeviceState;
}

namespace k5::platform {

struct BugReportOptions {
  std::string reportDirectory;  // empty: CrashReporter::defaultReportDirectory()
  std::string reportService;    // scheme and host; empty: defaultReportService()
  AppIdentity identity = AppIdentity::current();
  // Whether a debugger is attached; unset: ask the system (isDebuggerAttached()).
  std::optional<bool> debuggerAttached;
  // The unit whose name, serial number and firmware version go with the report; none
  // (empty fields) when nullptr.
  const DeviceState* device = nullptr;
};

class BugReport {
 public:
  // 1. Create the crash recorder ("Could not create an instance of PLCrashReporter").
  // 2. Unless a debugger is attached, enable it ("Warning: Could not enable crash reporter: ").
  // 3-5. If a report is pending, load, parse and format it
  //    ("CrashReporter failed to load and parse with error: ", "CrashReporter: can't convert
  //    report to text"). A report that cannot be read or formatted would fail the same way
  //    at every start: it is moved aside once (CrashReporter::setAsidePendingReport) and
  //    "The unreadable crash report was moved to <file>" is written.
  // 6. Write the text whole to reportFilePath() ("写入文件失败："). The text file lives in the
  //    report folder under a name of its own, never in a folder the user keeps files in:
  //    the program overwrites and deletes only what it created itself.
  // 7. Upload it with the identity fields to "<service>/Api/UploadReport". On a JSON
  //    answer the report is purged and the file deleted ("文件删除成功", "删除文件时发生错误: ",
  //    "文件不存在"); otherwise both stay for the next start.
  //    With no service configured (reportServiceConfigured) nothing is sent: the file stays,
  //    "No crash-report service is configured; the report is kept in <file>" is written and
  //    the report purged, so that the next start neither says it again nor rewrites the file.
  static void run(const BugReportOptions& options = {});

  // Whether `service` ("scheme://host[:port]") names a report service: not empty, and not a
  // host of the reserved domain "invalid", which packagers leave as the default.
  static bool reportServiceConfigured(const std::string& service);

  // The upload's text fields, in the order they are sent. The device fields are `device`'s
  // values at the moment of the call (empty when nullptr).
  static ReportUploader::Fields uploadFields(const AppIdentity& identity, const DeviceState* device);
  // "<report folder>/crash-report.txt".
  static std::string reportFilePath(const BugReportOptions& options);
  static std::string uploadUrl(const BugReportOptions& options);
};

}  // namespace k5::platform
