#include "platform/launch/LaunchHelper.h"

#include <vector>

#include "core/state/SettingsStore.h"
#include "core/util/Diagnostics.h"
#include "platform/AppIdentity.h"
#include "platform/launch/DesktopEntry.h"
#include "platform/launch/SessionBus.h"

namespace k5::platform {

LaunchHelper::LaunchHelper(std::function<void()> terminate) : terminate_(std::move(terminate)) {}

LaunchHelper::~LaunchHelper() = default;

bool LaunchHelper::openMainProgram() {
  const auto desktopFile = locateDesktopFile(kMainProgramId);
  if (!desktopFile) {
    diagLine(std::string("bundleId not found(") + kMainProgramId);
    return false;
  }
  // At login the panel starts quietly (routing only) unless the user asked for its window.
  const bool window = SettingsStore::shared().boolValue(kOpenWindowAtLoginKey, false);
  std::string error;
  if (!launchDesktopFile(*desktopFile, &error, window ? std::vector<std::string>{} : std::vector<std::string>{"--background"})) {
    diagLine(error);
    return false;
  }
  return true;
}

void LaunchHelper::applicationDidFinishLaunching() {
  std::string busError;
  if (!sessionBusAvailable(&busError)) {
    diagLine("session bus not available: " + busError);
    openMainProgram();
    terminate_();
    return;
  }
  if (isRunning(kMainProgramId)) {
    terminate_();
    return;
  }
  // Only the panel itself may end the helper, not any process of the session.
  observer_ = std::make_unique<NotificationObserver>(
      kTerminateHelperName, kMainProgramId, [this] { terminate_(); }, kMainProgramId);
  std::string nameError;
  if (!claimName(kHelperId, &nameError)) diagLine(std::string("cannot take the bus name ") + kHelperId + ": " + nameError);
  openMainProgram();
}

}  // namespace k5::platform
