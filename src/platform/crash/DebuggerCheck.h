#pragma once
// Whether a debugger is attached: a traced process has a non-zero "TracerPid" in its status.
#include <optional>
#include <string>

namespace k5::platform {

// Reads "TracerPid" from a status file in the layout of /proc/<pid>/status. Nothing when
// the file cannot be read or has no such line; `error` then says why.
std::optional<bool> tracerPresent(const std::string& statusPath, std::string* error = nullptr);

// For this process. A status that cannot be read counts as no debugger attached and is
// written to the system log as "sysctl() failed: <reason>".
bool isDebuggerAttached();

}  // namespace k5::platform
