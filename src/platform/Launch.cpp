/*
 * Applies an optional helper path, turns launching at login on, then runs crash-report handling,
 * in that order.
 */
#include "platform/Launch.h"

#include "platform/launch/AppAutoStartUtils.h"

namespace k5::platform {

void onLaunch(const LaunchOptions& options) {
  if (!options.helperPath.empty()) AppAutoStartUtils::setHelperPath(options.helperPath);
  AppAutoStartUtils::setAutoStart(true);
  BugReport::run(options.bugReport);
}

}  // namespace k5::platform
