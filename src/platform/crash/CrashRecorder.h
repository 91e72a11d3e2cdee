#pragma once
// The in-process crash recorder. Once enabled, a fatal signal (SIGSEGV, SIGBUS, SIGILL,
// SIGFPE, SIGABRT, SIGTRAP) runs a handler on an alternate stack that writes a binary
// report (CrashFormat.h) into the report folder: the signal and faulting address, the
// crashing thread's registers and a copy of its stack, and the process's mapped files.
// The stack is unwound and symbolised at the next start (CrashLogFormatter.h), so the
// handler itself calls only async-signal-safe functions (open, read, write, fsync, rename,
// unlink, process_vm_readv, sigaction, raise). The report is written beside the pending
// one and renamed over it only when every byte reached the file, so a full disk or a
// quota never replaces a good report with a cut-off one. After writing it hands the signal on to the handler
// that was installed before (the default one: the process dies as it would have).
//
// Threads: create/enable/pending/purge on the main thread at start-up. The handler runs on
// whichever thread crashed; the alternate stack is set up for the thread that calls
// enable(), and every other thread of the program sets up its own at its entry point
// (installCrashStack(), core/util/CrashStack.h), so that a stack overflow is recorded
// there too.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace k5::platform {

struct CrashReporterConfig {
  std::string reportDirectory;  // created when missing
  std::string appName, appVersion, appId;
};

class CrashReporter {
 public:
  // Fails (nothing, with `error`) when the report folder cannot be created.
  static std::unique_ptr<CrashReporter> create(const CrashReporterConfig& config, std::string* error = nullptr);
  // "$XDG_DATA_HOME/ZEL/K5 Pro Controller/CrashReports".
  static std::string defaultReportDirectory();

  // Installs the signal handlers. One reporter per process: the last enabled one records.
  bool enable(std::string* error = nullptr);

  bool hasPendingReport() const;
  std::string pendingReportPath() const;
  // The raw bytes of the pending report (at most 64 MiB).
  std::optional<std::vector<std::uint8_t>> loadPendingReport(std::string* error = nullptr) const;
  // Removes the pending report. True when none is left.
  bool purgePendingReport();
  // Renames the pending report to "unreadable.k5crash" in the same folder (replacing an
  // earlier one there), so that it is kept for a closer look but not read at every start.
  // On success `where` names the new file; on failure `error` says why.
  bool setAsidePendingReport(std::string* where = nullptr, std::string* error = nullptr);

 private:
  explicit CrashReporter(CrashReporterConfig c) : config_(std::move(c)) {}
  CrashReporterConfig config_;
};

}  // namespace k5::platform
