#include "platform/Launch.h"

#include "core/util/Diagnostics.h"
#include "platform/AppIdentity.h"
#include "platform/launch/AppAutoStartUtils.h"
#include "platform/launch/SessionBus.h"

namespace k5::platform {

void onLaunch(const LaunchOptions& options) {
  std::string error;
  // Without a bus there is nobody to tell; setAutoStart says so.
  if (sessionBusAvailable() && !claimName(kMainProgramId, &error))
    diagLine(std::string("cannot take the bus name ") + kMainProgramId + ": " + error);
  if (!options.helperPath.empty()) AppAutoStartUtils::setHelperPath(options.helperPath);
  AppAutoStartUtils::setAutoStart(true);
  BugReport::run(options.bugReport);
}

}  // namespace k5::platform
