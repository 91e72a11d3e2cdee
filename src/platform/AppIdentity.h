#pragma once
// Who this program is: the identifiers both programs agree on and the identity the
// crash-report upload sends. Fixed at build time.
#include <string>

namespace k5::platform {

// Desktop-file id of the main program; also its name on the session bus.
inline constexpr const char* kMainProgramId = "com.zel.zelNova.k5pluspro";
// Id of the helper program; also its session-bus name and its autostart entry's name.
inline constexpr const char* kHelperId = "ZEL.K5ProLaunchHelper";
// File name of the helper program.
inline constexpr const char* kHelperFileName = "K5ProLaunchHelper";
// Name of the quit request the main program sends to the helper.
inline constexpr const char* kTerminateHelperName = "TerminateAppHelperNotificationName";

struct AppIdentity {
  std::string appVersion;  // e.g. "0.1.0"
  std::string appBuild;    // build number
  std::string appName;     // "K5 Pro Controller"
  std::string appId;       // kMainProgramId

  static AppIdentity current();
};

// Scheme and host of the report service, as configured at build time.
std::string defaultReportService();
// Folder of the helper relative to the main program's folder (e.g. "../lib/k5-pro-controller").
std::string helperRelativeDir();
// Where the install puts the helper (absolute, under the install prefix).
std::string installedHelperPath();

}  // namespace k5::platform
