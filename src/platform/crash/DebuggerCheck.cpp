/*
 * Reads the TracerPid line of a /proc status file; isDebuggerAttached uses /proc/self/status and,
 * after logging, counts a failure as false.
 */
#include "platform/crash/DebuggerCheck.h"

#include <syslog.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace k5::platform {

std::optional<bool> tracerPresent(const std::string& statusPath, std::string* error) {
  std::ifstream in(statusPath);
  if (!in) {
    if (error) *error = std::strerror(errno);
    return std::nullopt;
  }
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("TracerPid:", 0) != 0) continue;
    // Skips "TracerPid:"; strtol skips the tab, so "TracerPid:\t0" gives false, "TracerPid:\t812"
    // true, and no digits ends the search with an error.
    const char* p = line.c_str() + 10;
    char* end = nullptr;
    const long pid = std::strtol(p, &end, 10);
    if (end == p) break;
    return pid != 0;
  }
  if (error) *error = "no TracerPid in " + statusPath;
  return std::nullopt;
}

bool isDebuggerAttached() {
  std::string error;
  const auto traced = tracerPresent("/proc/self/status", &error);
  if (!traced) {
    syslog(LOG_ERR, "sysctl() failed: %s", error.c_str());
    return false;
  }
  return *traced;
}

}  // namespace k5::platform
