/*
 * Sets up crash capture at start-up and forwards a report left by an earlier crash. run() creates
 * the recorder and keeps it alive in a file-level pointer. Unless a debugger is attached it
 * enables the recorder. It then takes any pending report through crash::parseReport,
 * formatCrashLog, a text file in the report folder and an upload through ReportUploader. The
 * report is purged only after the service answers or when no service is configured. Reports that
 * cannot be parsed or formatted are set aside instead.
 */
#include "platform/BugReport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <cctype>
#include <memory>

#include "core/link/Discovery.h"
#include "core/link/UsbIds.h"
#include "core/state/DeviceState.h"
#include "core/util/Diagnostics.h"
#include "core/util/WholeFile.h"
#include "platform/crash/CrashFormat.h"
#include "platform/crash/CrashLogFormatter.h"
#include "platform/crash/CrashRecorder.h"
#include "platform/crash/DebuggerCheck.h"

namespace k5::platform {

namespace {
// The recorder lives as long as the process: its signal handlers stay installed.
std::shared_ptr<CrashReporter> g_reporter;

// An empty option falls back to the recorder's own default folder.
std::string reportDirectory(const BugReportOptions& o) {
  return o.reportDirectory.empty() ? CrashReporter::defaultReportDirectory() : o.reportDirectory;
}

// Moves a report that cannot be read aside, so that later starts do not trip over it again.
void setAside(CrashReporter& reporter) {
  std::string where, error;
  if (reporter.setAsidePendingReport(&where, &error))
    diagLine("The unreadable crash report was moved to " + where);
  else
    diagLine("The unreadable crash report could not be moved aside: " + error);
}

bool writeReportFile(const std::string& path, const std::string& text, std::string& error) {
  const QFileInfo info(QString::fromStdString(path));
  // The parent folder is created first and the result is not checked, so a folder that cannot be
  // made shows up as the write's error.
  QDir().mkpath(info.absolutePath());
  return replaceFileWhole(info.absoluteFilePath().toStdString(), text, error);
}
}  // namespace

ReportUploader::Fields BugReport::uploadFields(const AppIdentity& id, const DeviceState* device) {
  // Reads one string member through a pointer-to-member and gives an empty string without a
  // device, so all three device fields are always sent.
  const auto field = [device](std::string DeviceState::*member) { return device ? device->*member : std::string(); };
  return {{"appVersion", id.appVersion},
          {"appBuild", id.appBuild},
          {"appName", id.appName},
          {"appId", id.appId},
          {"vendorId", hex4(kVendorId)},
          {"productId", hex4(kProductId)},
          {"deviceSn", field(&DeviceState::deviceSn)},
          {"deviceVersion", field(&DeviceState::deviceVersion)},
          {"deviceName", field(&DeviceState::deviceName)}};
}

std::string BugReport::reportFilePath(const BugReportOptions& o) {
  return reportDirectory(o) + "/crash-report.txt";
}

std::string BugReport::uploadUrl(const BugReportOptions& o) {
  return (o.reportService.empty() ? defaultReportService() : o.reportService) + "/Api/UploadReport";
}

bool BugReport::reportServiceConfigured(const std::string& service) {
  // "scheme://host[:port][/…]"; the reserved top-level domain "invalid" never resolves.
  const auto schemeEnd = service.find("://");
  // With no scheme separator there is no service, and this includes the empty string.
  if (schemeEnd == std::string::npos) return false;
  std::string host = service.substr(schemeEnd + 3);
  host = host.substr(0, host.find_first_of("/?#"));
  if (const auto at = host.rfind('@'); at != std::string::npos) host.erase(0, at + 1);
  // A bracketed IPv6 literal keeps its colons and port, and is accepted because it is neither
  // empty nor an invalid host.
  if (!host.empty() && host.front() != '[') host = host.substr(0, host.find(':'));
  for (char& c : host) c = char(std::tolower(static_cast<unsigned char>(c)));
  while (!host.empty() && host.back() == '.') host.pop_back();
  if (host.empty()) return false;
  return host != "invalid" && !(host.size() > 8 && host.compare(host.size() - 8, 8, ".invalid") == 0);
}

void BugReport::run(const BugReportOptions& o) {
  CrashReporterConfig config{reportDirectory(o), o.identity.appName, o.identity.appVersion, o.identity.appId};
  std::string error;
  std::shared_ptr<CrashReporter> reporter = CrashReporter::create(config, &error);
  if (!reporter) {
    diagLine("Could not create an instance of PLCrashReporter");
    return;
  }
  // Stored before anything else can fail, so the recorder and its handlers outlive this call.
  g_reporter = reporter;

  // An explicit option overrides detection. With a debugger attached the recorder stays off, but a
  // pending report is still processed.
  const bool debugger = o.debuggerAttached ? *o.debuggerAttached : isDebuggerAttached();
  if (!debugger && !reporter->enable(&error)) diagLine("Warning: Could not enable crash reporter: " + error);

  if (!reporter->hasPendingReport()) return;

  const auto data = reporter->loadPendingReport(&error);
  // A load failure skips parsing and, through the shared error string, reaches the same set-aside
  // path.
  const auto report = data ? crash::parseReport(*data, &error) : std::nullopt;
  if (!report) {
    diagLine("CrashReporter failed to load and parse with error: " + error);
    setAside(*reporter);
    return;
  }
  const auto text = formatCrashLog(*report, &error);
  if (!text) {
    diagLine("CrashReporter: can't convert report to text");
    setAside(*reporter);
    return;
  }
  const std::string file = reportFilePath(o);
  // A failed write neither purges nor sets aside, so the same report is tried again at the next
  // start.
  if (!writeReportFile(file, *text, error)) {
    diagLine("写入文件失败：" + error);
    return;
  }

  const std::string service = o.reportService.empty() ? defaultReportService() : o.reportService;
  if (!reportServiceConfigured(service)) {
    // Nowhere to send it: retrying at every start would only rewrite the same file. The
    // text stays in the report folder, the user is told once, and the raw report goes.
    diagLine("No crash-report service is configured; the report is kept in " + file);
    reporter->purgePendingReport();
    return;
  }

  // The reporter and the file path are captured by value because the handler runs on the main
  // queue after run() has returned. The empty failure handler leaves both the report and the file
  // for the next start.
  ReportUploader::shared().upload(
      uploadUrl(o), uploadFields(o.identity, o.device), file, "File",
      [reporter, file](const std::optional<nlohmann::json>& answer) {
        // The service acknowledges with a JSON object; any other JSON (an array, a bare
        // number) is no acknowledgement, so the report waits for the next start.
        if (!answer) {
          diagLine("Upload answer is not a JSON object; the report stays pending");
          return;
        }
        // The report is purged before the file is touched, so a failed delete does not cause a
        // resend.
        reporter->purgePendingReport();
        QFile f(QString::fromStdString(file));
        if (!f.exists()) {
          diagLine("文件不存在");
        } else if (f.remove()) {
          diagLine("文件删除成功");
        } else {
          diagLine("删除文件时发生错误: " + f.errorString().toStdString());
        }
      },
      [](const std::string&) {});
}

}  // namespace k5::platform
