// Starts as the panel does (crash capture enabled by the start-up step) and then crashes
// on purpose, so that the next start finds a pending report.
//   platform_crasher <report folder> segv|abort|queue-overflow|segv-disk-full
// queue-overflow: a task on the engine's background queue runs out of stack.
// segv-disk-full: the disk takes only a few kilobytes per file when the crash comes.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/TaskQueue.h"
#include "platform/BugReport.h"
#include "platform/crash/CrashRecorder.h"

namespace crashtest {

// Not inlined, so that the frame appears under this name in the crash log.
__attribute__((noinline)) int crashInHere(const char* where) {
  volatile int* p = reinterpret_cast<volatile int*>(std::strtoull(where, nullptr, 16));
  *p = 42;
  return *p;
}

__attribute__((noinline)) int callsTheCrash(const char* where) { return crashInHere(where) + 1; }

// Each call takes a page of stack until the thread's stack is gone; `limit` is never
// reached, it only keeps the recursion from looking endless to the compiler.
__attribute__((noinline)) int overflowHere(int depth, long limit) {
  volatile char page[4096];
  page[0] = char(depth);
  if (depth == limit) return page[0];
  return overflowHere(depth + 1, limit) + page[depth % 4096];
}

}  // namespace crashtest

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  if (std::strcmp(argv[2], "segv-disk-full") == 0) {
    // Only the recorder: the start-up step would first deal with the report already pending.
    auto reporter = k5::platform::CrashReporter::create({argv[1], "crasher", "1", "crasher"});
    if (!reporter || !reporter->enable()) return 3;
    // Writes past the limit fail with EFBIG, as on a full disk, instead of ending the process.
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit small{4096, 4096};
    if (::setrlimit(RLIMIT_FSIZE, &small) != 0) return 3;
    return crashtest::callsTheCrash("10");
  }
  k5::platform::BugReportOptions options;
  options.reportDirectory = argv[1];
  options.debuggerAttached = false;
  k5::platform::BugReport::run(options);
  if (std::strcmp(argv[2], "abort") == 0) std::abort();
  if (std::strcmp(argv[2], "queue-overflow") == 0) {
    k5::ThreadTaskQueue queue;
    queue.post([limit = std::strtol("-1", nullptr, 10)] { crashtest::overflowHere(0, limit); });
    ::sleep(60);
    return 0;
  }
  return crashtest::callsTheCrash("10");
}
