/*
 * Supplies this program's identity and helper locations; version, build, report service and helper
 * paths come from definitions fixed at build time.
 */
#include "platform/AppIdentity.h"

namespace k5::platform {

AppIdentity AppIdentity::current() {
  return AppIdentity{K5_APP_VERSION, K5_APP_BUILD, "K5 Pro Controller", kMainProgramId};
}

std::string defaultReportService() { return K5_REPORT_SERVICE; }

std::string helperRelativeDir() { return K5_HELPER_RELATIVE_DIR; }

std::string installedHelperPath() { return K5_HELPER_INSTALLED_PATH; }

}  // namespace k5::platform
