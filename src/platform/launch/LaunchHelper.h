#pragma once
// The helper program's whole behaviour. Started at login, it opens the main program
// unless that already runs, then waits for the main program's quit request.
//
// Threads: main thread, inside a running Qt event loop (the quit request arrives through it).
#include <functional>
#include <memory>

namespace k5::platform {

class NotificationObserver;

// The settings key of the user's choice to open the panel's window at login (default: no,
// the panel starts with its routes and no window).
inline constexpr const char* kOpenWindowAtLoginKey = "openWindowAtLogin";

class LaunchHelper {
 public:
  // `terminate` quits the helper program; it may be called more than once.
  explicit LaunchHelper(std::function<void()> terminate);
  ~LaunchHelper();

  // 1. The main program is running (owns its session-bus name): quit at once.
  // 2. Observe "TerminateAppHelperNotificationName" with the main program's id → quit,
  //    and take the helper's own bus name so the main program can see the helper.
  // 3. Open the main program through its desktop file, with --background unless the user
  //    chose to see its window at login; when none is installed write
  //    "bundleId not found(com.zel.zelNova.k5pluspro" and keep running.
  // Without a session bus the helper cannot learn that it may quit: it opens the main
  // program and quits.
  void applicationDidFinishLaunching();

  // Whether state is restored securely; kept for parity with the other desktop platform's
  // helper, it has no effect here.
  static bool applicationSupportsSecureRestorableState() { return true; }

 private:
  bool openMainProgram();
  std::function<void()> terminate_;
  std::unique_ptr<NotificationObserver> observer_;
};

}  // namespace k5::platform
