#include "core/util/CrashStack.h"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>

namespace k5 {

namespace {

// Room for the recorder's handler, which copies the crashing stack through a kernel call
// and walks the process's mappings with fixed buffers of its own.
constexpr std::size_t kStackSize = 256 * 1024;

struct ThreadCrashStack {
  void* mapping = nullptr;
  std::size_t mappingSize = 0;

  void install() {
    if (mapping) return;
    const std::size_t page = std::size_t(::sysconf(_SC_PAGESIZE));
    mappingSize = kStackSize + page;
    void* m = ::mmap(nullptr, mappingSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (m == MAP_FAILED) return;
    // A guard page below the stack: a handler that overruns it faults instead of writing
    // over whatever lies beneath.
    ::mprotect(m, page, PROT_NONE);
    stack_t ss{};
    ss.ss_sp = static_cast<char*>(m) + page;
    ss.ss_size = kStackSize;
    if (::sigaltstack(&ss, nullptr) != 0) {
      ::munmap(m, mappingSize);
      return;
    }
    mapping = m;
  }

  ~ThreadCrashStack() {
    if (!mapping) return;
    // Switched off before it is unmapped: a signal arriving in between must not land on
    // freed memory.
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    ::sigaltstack(&off, nullptr);
    ::munmap(mapping, mappingSize);
  }
};

}  // namespace

void installCrashStack() {
  thread_local ThreadCrashStack stack;
  stack.install();
}

}  // namespace k5
