/*
 * Records a fatal signal into a binary report from inside the signal handler, and manages that
 * report at the next start. enable() fills one long-lived RecorderState with paths, the executable
 * path and app strings, sets an alternate stack and installs onFatalSignal for each signal in
 * kSignals, saving the handlers it replaces. onFatalSignal lets one thread through, has
 * writeReport emit process, app, signal, thread, register, stack and mapping records into the
 * ".part" file, renames it over the pending one only when writing and fsync succeeded, then passes
 * the signal on to the saved handler. The other members find, load, set aside or remove the
 * pending report with Qt file calls.
 */
#include "platform/crash/CrashRecorder.h"

#include <elf.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/uio.h>
#include <sys/utsname.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "platform/crash/CrashFormat.h"

namespace k5::platform {

using namespace crash;

namespace {

constexpr const char* kPendingName = "pending.k5crash";
constexpr const char* kUnreadableName = "unreadable.k5crash";
constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP};
// At most this many bytes of the crashed thread's stack are recorded, counted up from the stack
// pointer.
constexpr std::size_t kStackCopy = 256 * 1024;
constexpr std::size_t kAltStackSize = 256 * 1024;

// Everything the handler needs is prepared here beforehand: it may not allocate.
struct RecorderState {
  char partPath[PATH_MAX];
  char finalPath[PATH_MAX];
  char exe[PATH_MAX];
  char app[4 * 256];
  // Four NUL-ended fields are stored in app, so its length cannot come from strlen.
  std::size_t appLength;
  // Indexed by signal number; only the kSignals entries are filled by enable(), the rest stay
  // zeroed from calloc.
  struct sigaction previous[NSIG];
  std::uint8_t stackCopy[kStackCopy];
  char mapsChunk[16 * 1024];
  char line[PATH_MAX + 256];
};
RecorderState* g_state = nullptr;
// Thread id of the first thread to enter the handler; 0 while none has.
std::atomic<pid_t> g_crashingThread{0};

// Copies s with its NUL; false, leaving dst untouched, when s plus the NUL exceeds cap.
bool copyText(char* dst, std::size_t cap, const std::string& s) {
  if (s.size() + 1 > cap) return false;
  std::memcpy(dst, s.c_str(), s.size() + 1);
  return true;
}

// Reads lowercase hex digits and leaves p on the first other character: "7f0a-" yields 0x7f0a with
// p on '-'; no digits yields 0.
std::uint64_t parseHex(const char*& p) {
  std::uint64_t v = 0;
  for (;; ++p) {
    const char c = *p;
    if (c >= '0' && c <= '9') v = v * 16 + std::uint64_t(c - '0');
    else if (c >= 'a' && c <= 'f') v = v * 16 + std::uint64_t(c - 'a' + 10);
    else return v;
  }
}

void skipField(const char*& p) {
  while (*p && *p != ' ') ++p;
  while (*p == ' ') ++p;
}

// path points into g_state->line, so it is valid only inside the forEachMapping callback.
struct MapLine {
  std::uint64_t start, end, offset;
  bool readable, executable;
  const char* path;  // "" for anonymous mappings
};

// "start-end perms offset dev inode   path"
bool parseMapLine(const char* p, MapLine& m) {
  m.start = parseHex(p);
  if (*p++ != '-') return false;
  m.end = parseHex(p);
  if (*p++ != ' ') return false;
  m.readable = p[0] == 'r';
  // Perms look like "r-xp": index 0 is read, index 2 is execute.
  m.executable = p[2] == 'x';
  skipField(p);
  m.offset = parseHex(p);
  skipField(p);  // to dev
  skipField(p);  // to inode
  skipField(p);  // to the path
  // When no path field follows the inode, p has reached the NUL and path is "".
  m.path = p;
  return true;
}

// Calls fn(MapLine) for every line of /proc/self/maps, reading with plain read(2).
template <typename Fn>
void forEachMapping(Fn&& fn) {
  // Only open, read and close are used, so this also runs inside the handler; a failed open yields
  // no mappings.
  const int fd = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  std::size_t used = 0;
  while (true) {
    const ssize_t n = ::read(fd, g_state->mapsChunk, sizeof g_state->mapsChunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      const char c = g_state->mapsChunk[i];
      if (c != '\n') {
        // Characters beyond the line buffer are dropped, so an overlong line is parsed cut short
        // but still NUL-terminated.
        if (used + 1 < sizeof g_state->line) g_state->line[used++] = c;
        continue;
      }
      // A line is parsed only at its newline; bytes after the last newline are never handed on.
      g_state->line[used] = '\0';
      MapLine m;
      if (parseMapLine(g_state->line, m)) fn(m);
      used = 0;
    }
  }
  ::close(fd);
}

struct Registers {
  std::uint32_t machine = 0;
  std::uint64_t values[2 + 33] = {};  // pc, sp, then DWARF registers
  std::size_t count = 0;
};

Registers registersOf(const ucontext_t* uc) {
  Registers r;
#if defined(__x86_64__)
  const greg_t* g = uc->uc_mcontext.gregs;
  // DWARF order: rax rdx rcx rbx rsi rdi rbp rsp r8..r15 rip
  const int order[] = {REG_RAX, REG_RDX, REG_RCX, REG_RBX, REG_RSI, REG_RDI, REG_RBP, REG_RSP, REG_R8,
                       REG_R9,  REG_R10, REG_R11, REG_R12, REG_R13, REG_R14, REG_R15, REG_RIP};
  r.machine = EM_X86_64;
  r.values[0] = std::uint64_t(g[REG_RIP]);
  r.values[1] = std::uint64_t(g[REG_RSP]);
  // order[i] is the gregs index of DWARF register i, so rip lands last as column 16.
  for (int i = 0; i < 17; ++i) r.values[2 + i] = std::uint64_t(g[order[i]]);
  r.count = 2 + 17;
#elif defined(__aarch64__)
  r.machine = EM_AARCH64;
  r.values[0] = uc->uc_mcontext.pc;
  r.values[1] = uc->uc_mcontext.sp;
  for (int i = 0; i < 31; ++i) r.values[2 + i] = uc->uc_mcontext.regs[i];
  // x0..x30 are DWARF 0..30 and sp is DWARF 31, giving 2 + 32 values.
  r.values[2 + 31] = uc->uc_mcontext.sp;
  r.count = 2 + 32;
#else
  (void)uc;
#endif
  // On other architectures machine and count stay 0 and sp reads as 0.
  return r;
}

// Writes the whole report to `fd`; false when any write failed. Async-signal-safe.
bool writeReport(int fd, int signo, const siginfo_t* info, const ucontext_t* uc) {
  RecorderState& s = *g_state;
  // Every later write is joined with &&, so after the first failure no further writeRecord runs
  // and false is returned.
  bool ok = writeHeader(fd);

  const std::uint32_t pid = std::uint32_t(::getpid());
  const std::int64_t now = std::int64_t(::time(nullptr));
  ok = ok && writeRecord(fd, kTagProcess, {{&pid, sizeof pid}, {&now, sizeof now}, {s.exe, textLength(s.exe)}});
  ok = ok && writeRecord(fd, kTagApp, {{s.app, s.appLength}});

  const std::int32_t sig = signo, code = info ? info->si_code : 0;
  const std::uint64_t addr = info ? std::uint64_t(reinterpret_cast<std::uintptr_t>(info->si_addr)) : 0;
  ok = ok && writeRecord(fd, kTagSignal, {{&sig, sizeof sig}, {&code, sizeof code}, {&addr, sizeof addr}});

  const std::uint32_t tid = std::uint32_t(::syscall(SYS_gettid));
  char name[64] = {};
  std::size_t nameLength = 0;
  const int comm = ::open("/proc/thread-self/comm", O_RDONLY | O_CLOEXEC);
  if (comm >= 0) {
    // At most 63 bytes are read; a failed or empty read leaves the name empty.
    const ssize_t n = ::read(comm, name, sizeof name - 1);
    if (n > 0) nameLength = std::size_t(n);
    while (nameLength && name[nameLength - 1] == '\n') --nameLength;
    ::close(comm);
  }
  ok = ok && writeRecord(fd, kTagThread, {{&tid, sizeof tid}, {name, nameLength}});

  // Without a context only process, app, signal and thread records are written.
  if (!uc) return ok && writeRecord(fd, kTagEnd, {});
  const Registers regs = registersOf(uc);
  ok = ok && writeRecord(fd, kTagRegisters, {{&regs.machine, sizeof regs.machine}, {regs.values, regs.count * 8}});

  // The stack from the stack pointer to the end of its mapping, read through the kernel
  // so that an unreadable page gives an error rather than a second fault.
  const std::uint64_t sp = regs.values[1];
  std::uint64_t stackEnd = 0;
  // The readable mapping holding sp gives the stack's end; none leaves 0 and skips the copy.
  forEachMapping([&](const MapLine& m) {
    if (m.readable && sp >= m.start && sp < m.end) stackEnd = m.end;
  });
  if (stackEnd > sp) {
    std::size_t want = std::size_t(stackEnd - sp);
    // Example: sp at 0x7ffc0000 in a mapping ending at 0x7ffe0000 wants 128 KiB, under the cap; a
    // 1 MiB span is cut to 256 KiB.
    if (want > kStackCopy) want = kStackCopy;
    iovec local{s.stackCopy, want};
    iovec remote{reinterpret_cast<void*>(sp), want};
    // got may fall short of want; only the bytes read are written, after the sp they start at.
    const ssize_t got = ::process_vm_readv(::getpid(), &local, 1, &remote, 1, 0);
    if (got > 0) ok = ok && writeRecord(fd, kTagStack, {{&sp, sizeof sp}, {s.stackCopy, std::size_t(got)}});
  }

  forEachMapping([&](const MapLine& m) {
    // Only file-backed mappings are kept; anonymous ones and names like "[stack]" are skipped.
    if (m.path[0] != '/') return;
    const std::uint32_t flags = m.executable ? kMappingExecutable : 0;
    ok = ok && writeRecord(fd, kTagMapping,
                           {{&m.start, 8}, {&m.end, 8}, {&m.offset, 8}, {&flags, 4}, {m.path, textLength(m.path)}});
  });
  return ok && writeRecord(fd, kTagEnd, {});
}

void onFatalSignal(int signo, siginfo_t* info, void* context) {
  const pid_t self = pid_t(::syscall(SYS_gettid));
  pid_t expected = 0;
  // On failure expected receives the id of the thread already recording.
  if (!g_crashingThread.compare_exchange_strong(expected, self)) {
    if (expected == self) {
      // A fault inside the recorder itself: give up recording and die.
      ::signal(signo, SIG_DFL);
      ::raise(signo);
      return;
    }
    // Another thread is writing its report and will end the process.
    while (true) ::pause();
  }

  // O_TRUNC discards a stale .part; if opening fails nothing is recorded but the signal is still
  // passed on.
  const int fd = ::open(g_state->partPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd >= 0) {
    // A disk that fills up may only say so when the data is flushed.
    bool whole = writeReport(fd, signo, info, static_cast<const ucontext_t*>(context)) && ::fsync(fd) == 0;
    // close runs even after a failed write, so the descriptor is always released.
    whole = ::close(fd) == 0 && whole;
    // Only a complete report becomes the pending one; a cut-off one would replace a good
    // report with one that cannot be read.
    if (whole)
      ::rename(g_state->partPath, g_state->finalPath);
    else
      ::unlink(g_state->partPath);
  }

  ::sigaction(signo, &g_state->previous[signo], nullptr);
  // A fault raised by the processor repeats when the handler returns and reaches the
  // previous handler with its real details; anything else is raised again.
  const bool hardwareFault = info && info->si_code > 0 &&
                             (signo == SIGSEGV || signo == SIGBUS || signo == SIGILL || signo == SIGFPE);
  // The signal stays blocked while the handler runs, so this raise reaches the restored handler
  // once the handler returns.
  if (!hardwareFault) ::raise(signo);
}

}  // namespace

std::unique_ptr<CrashReporter> CrashReporter::create(const CrashReporterConfig& config, std::string* error) {
  if (config.reportDirectory.empty() || !QDir().mkpath(QString::fromStdString(config.reportDirectory))) {
    if (error) *error = "cannot create the crash report folder " + config.reportDirectory;
    return nullptr;
  }
  return std::unique_ptr<CrashReporter>(new CrashReporter(config));
}

std::string CrashReporter::defaultReportDirectory() {
  return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation).toStdString() +
         "/ZEL/K5 Pro Controller/CrashReports";
}

std::string CrashReporter::pendingReportPath() const { return config_.reportDirectory + "/" + kPendingName; }

bool CrashReporter::enable(std::string* error) {
  auto fail = [&](const std::string& why) {
    if (error) *error = why;
    return false;
  };
  // Kept for the life of the process: the handler may run at any moment until exit.
  static RecorderState* state = static_cast<RecorderState*>(std::calloc(1, sizeof(RecorderState)));
  // Allocated once, on the first call; a later enable() reuses both, so its config overwrites the
  // paths and strings the handler reads.
  static void* altStack = std::malloc(kAltStackSize);
  if (!state || !altStack) return fail("out of memory");

  const std::string final = pendingReportPath();
  if (!copyText(state->finalPath, sizeof state->finalPath, final) ||
      !copyText(state->partPath, sizeof state->partPath, final + ".part"))
    return fail("crash report path too long");
  // readlink adds no NUL; on failure n is -1 and exe becomes "", and a longer target is cut to
  // PATH_MAX-1 bytes.
  const ssize_t n = ::readlink("/proc/self/exe", state->exe, sizeof state->exe - 1);
  state->exe[n > 0 ? n : 0] = '\0';
  utsname un{};
  ::uname(&un);
  // Fields are cut to 255, 255, 255 and 200 bytes plus four NULs: at most 969 bytes, within the
  // 1024 of state->app.
  const std::string app = config_.appName.substr(0, 255) + '\0' + config_.appVersion.substr(0, 255) + '\0' +
                          config_.appId.substr(0, 255) + '\0' + std::string(un.release).substr(0, 200) + '\0';
  std::memcpy(state->app, app.data(), app.size());
  state->appLength = app.size();

  stack_t ss{};
  ss.ss_sp = altStack;
  ss.ss_size = kAltStackSize;
  // The alternate stack is set for the calling thread only.
  if (::sigaltstack(&ss, nullptr) != 0) return fail(std::string("sigaltstack: ") + std::strerror(errno));

  // Published before the first sigaction, so the handler never sees it null.
  g_state = state;
  struct sigaction sa{};
  sa.sa_sigaction = onFatalSignal;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  for (int sig : kSignals) {
    struct sigaction previous{};
    if (::sigaction(sig, &sa, &previous) != 0) return fail(std::string("sigaction: ") + std::strerror(errno));
    // Enabling twice must not make the recorder its own predecessor.
    if (previous.sa_sigaction != onFatalSignal) state->previous[sig] = previous;
  }
  return true;
}

bool CrashReporter::hasPendingReport() const { return QFile::exists(QString::fromStdString(pendingReportPath())); }

std::optional<std::vector<std::uint8_t>> CrashReporter::loadPendingReport(std::string* error) const {
  QFile f(QString::fromStdString(pendingReportPath()));
  if (!f.open(QIODevice::ReadOnly)) {
    if (error) *error = "cannot read " + pendingReportPath() + ": " + f.errorString().toStdString();
    return std::nullopt;
  }
  // Checked before readAll, so an oversized file is never read into memory.
  constexpr qint64 kMax = 64 * 1024 * 1024;
  if (f.size() > kMax) {
    if (error) *error = "crash report too large (" + std::to_string(f.size()) + " bytes)";
    return std::nullopt;
  }
  const QByteArray bytes = f.readAll();
  return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

bool CrashReporter::setAsidePendingReport(std::string* where, std::string* error) {
  const std::string aside = config_.reportDirectory + "/" + kUnreadableName;
  // QFile::rename does not overwrite an existing target, so an earlier aside file is removed
  // first.
  QFile::remove(QString::fromStdString(aside));
  QFile pending(QString::fromStdString(pendingReportPath()));
  if (!pending.rename(QString::fromStdString(aside))) {
    if (error) *error = pending.errorString().toStdString();
    return false;
  }
  if (where) *where = aside;
  return true;
}

bool CrashReporter::purgePendingReport() {
  // A leftover .part from a failed write is removed too; its result is not counted.
  QFile::remove(QString::fromStdString(pendingReportPath() + ".part"));
  const QString path = QString::fromStdString(pendingReportPath());
  return !QFile::exists(path) || QFile::remove(path);
}

}  // namespace k5::platform
