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
  // The login start runs the helper as the user at every login, so only a helper that no
  // other user can replace is registered (see helperTrustProblem); otherwise nothing is
  // written and "auto start not registered: " + the reason is said.
  // Diagnostics: "launcherApp no exist" + "(<path>)" when the helper is missing (and
  // nothing else happens); "auto start register ok" / "auto start unregister ok";
  // "auto start left off: …" for an entry the user turned off; or the error.
  static void setAutoStart(bool enabled);

  // Why the helper at `path` may not be started at login, or "" when it may: it is the
  // installed helper (installedHelperPath()), or it and every folder above it belong to
  // root or this user and no one else can write to them (a sticky folder such as /tmp
  // counts as closed: others cannot replace what lies in it).
  static std::string helperTrustProblem(const std::string& path);

  // The autostart entry's file: "<autostartDirectory()>/ZEL.K5ProLaunchHelper.desktop".
  static std::string autostartEntryPath();
};

}  // namespace k5::platform
