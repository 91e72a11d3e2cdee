#pragma once
// The main program's side of launching at login: the helper program is registered as an
// XDG autostart entry, and a helper that is still running (it started us at login) is
// told to quit.
//
// Threads: main thread, with a QCoreApplication (the quit request goes over the session bus).
// Every failure is written as a diagnostic line and otherwise ignored; nothing here can
// stop the program's start.
#include <string>

namespace k5::platform {

class AppAutoStartUtils {
 public:
  // The helper's location: beside the running program, in the install layout's helper
  // folder (see helperRelativeDir()).
  static std::string defaultHelperPath();

  // Uses `path` instead of defaultHelperPath() (tests, or a program run from its build
  // folder); an empty path returns to the default.
  static void setHelperPath(const std::string& path);
  static std::string helperPath();

  // Registers (true) or removes (false) the autostart entry of the helper, then, if the
  // helper is running, posts "TerminateAppHelperNotificationName" with the main program's id.
  // An entry the user turned off (autostartEntryDisabled) stays as it is: registering
  // never overrules the desktop's settings.
  // Diagnostics: "launcherApp no exist" + "(<path>)" when the helper is missing (and
  // nothing else happens); "auto start register ok" / "auto start unregister ok";
  // "auto start left off: …" for an entry the user turned off; or the error.
  static void setAutoStart(bool enabled);

  // The autostart entry's file: "<autostartDirectory()>/ZEL.K5ProLaunchHelper.desktop".
  static std::string autostartEntryPath();
};

}  // namespace k5::platform
