// Starts as the panel does (crash capture enabled by the start-up step) and then crashes
// on purpose, so that the next start finds a pending report.
//   platform_crasher <report folder> segv|abort
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/BugReport.h"

namespace crashtest {

// Not inlined, so that the frame appears under this name in the crash log.
__attribute__((noinline)) int crashInHere(const char* where) {
  volatile int* p = reinterpret_cast<volatile int*>(std::strtoull(where, nullptr, 16));
  *p = 42;
  return *p;
}

__attribute__((noinline)) int callsTheCrash(const char* where) { return crashInHere(where) + 1; }

}  // namespace crashtest

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  k5::platform::BugReportOptions options;
  options.reportDirectory = argv[1];
  options.documentsDirectory = std::string(argv[1]) + "/documents";
  options.debuggerAttached = false;
  k5::platform::BugReport::run(options);
  if (std::strcmp(argv[2], "abort") == 0) std::abort();
  return crashtest::callsTheCrash("10");
}
