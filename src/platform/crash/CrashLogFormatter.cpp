/*
 * Turns a parsed CrashReport into readable text: header lines, a symbolized backtrace of the
 * crashed thread, pc and sp, and the executable images. crashImages folds mappings into one image
 * per file, and openImages loads the executable ones into libdwfl at their base. crashBacktrace
 * attaches a thread whose registers and memory come only from the report and unwinds it through
 * the callbacks here. describe names each frame's module, symbol and source line. formatCrashLog
 * assembles the text and turns a std::exception into a failed result.
 */
#include "platform/crash/CrashLogFormatter.h"

#include <cxxabi.h>
#include <elf.h>
#include <elfutils/libdwfl.h>
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>

namespace k5::platform {

using crash::CrashReport;

namespace {

// Upper bound on unwound frames, so a looping stack still ends.
constexpr std::size_t kMaxFrames = 128;

std::string baseName(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Returns the input unchanged when it is not a mangled C++ name; the demangler's malloc'd buffer
// is freed here.
std::string demangle(const char* name) {
  int status = 0;
  char* out = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  if (status != 0 || !out) return name;
  std::string s(out);
  std::free(out);
  return s;
}

// Zero-pads to `width` hex digits: hex(0x1f) gives 0x000000000000001f, and hex(0x1f, 1) gives
// 0x1f.
std::string hex(std::uint64_t v, int width = 16) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%0*llx", width, static_cast<unsigned long long>(v));
  return buf;
}

// No separate debug files are looked for: that could reach out to the network
// (debuginfod) during start-up. The binaries' own tables are used.
int noSeparateDebugInfo(Dwfl_Module*, void**, const char*, Dwarf_Addr, const char*, const char*, GElf_Word,
                        char**) {
  return -1;
}

struct UnwindContext {
  const CrashReport* report;
};

// Yields the crashed thread once. The first call stores arg and returns its tid; the next call
// finds threadArg set and returns 0, which ends the list.
pid_t nextThread(Dwfl*, void* arg, void** threadArg) {
  if (*threadArg) return 0;
  *threadArg = arg;
  return pid_t(static_cast<UnwindContext*>(arg)->report->tid);
}

bool getThread(Dwfl*, pid_t tid, void* arg, void** threadArg) {
  *threadArg = arg;
  // Only the recorded thread exists; any other tid is refused.
  return std::uint32_t(tid) == static_cast<UnwindContext*>(arg)->report->tid;
}

bool memoryRead(Dwfl*, Dwarf_Addr addr, Dwarf_Word* result, void* arg) {
  const CrashReport& r = *static_cast<UnwindContext*>(arg)->report;
  // Reads come only from the saved stack copy. Example: with a 16-byte stack at 0x1000 and 8-byte
  // words, reads at 0x1000 through 0x1008 succeed, while 0x1009 would pass the end and fails.
  if (addr < r.stackStart || r.stack.size() < sizeof(Dwarf_Word) ||
      addr - r.stackStart > r.stack.size() - sizeof(Dwarf_Word))
    return false;
  std::memcpy(result, r.stack.data() + (addr - r.stackStart), sizeof(Dwarf_Word));
  return true;
}

bool setInitialRegisters(Dwfl_Thread* thread, void* arg) {
  const CrashReport& r = *static_cast<UnwindContext*>(arg)->report;
  // Entries from index 2 on become DWARF registers 0 onward, and pc is set separately. This needs
  // more than two entries, which crashBacktrace checks before attaching.
  const std::vector<Dwarf_Word> regs(r.registers.begin() + 2, r.registers.end());
  if (!dwfl_thread_state_registers(thread, 0, unsigned(regs.size()), regs.data())) return false;
  dwfl_thread_state_register_pc(thread, r.registers[0]);
  return true;
}

const Dwfl_Thread_Callbacks kThreadCallbacks = {nextThread, getThread, memoryRead, setInitialRegisters,
                                                nullptr, nullptr};

struct DwflDeleter {
  void operator()(Dwfl* d) const { dwfl_end(d); }
};

void describe(Dwfl* dwfl, CrashFrame& f, bool activation) {
  // A return address points after the call; the call itself belongs to the caller's line.
  const Dwarf_Addr lookup = activation || f.pc == 0 ? f.pc : f.pc - 1;
  Dwfl_Module* mod = dwfl ? dwfl_addrmodule(dwfl, lookup) : nullptr;
  if (!mod) return;
  const char* modName = dwfl_module_info(mod, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  if (modName) f.image = modName;
  GElf_Off offset = 0;
  GElf_Sym sym;
  if (const char* name = dwfl_module_addrinfo(mod, lookup, &offset, &sym, nullptr, nullptr, nullptr)) {
    f.symbol = demangle(name);
    f.symbolOffset = offset + (f.pc - lookup);
  }
  if (Dwfl_Line* line = dwfl_module_getsrc(mod, lookup)) {
    int lineNo = 0;
    if (const char* file = dwfl_lineinfo(line, nullptr, &lineNo, nullptr, nullptr, nullptr); file && lineNo > 0)
      f.source = baseName(file) + ":" + std::to_string(lineNo);
  }
}

std::unique_ptr<Dwfl, DwflDeleter> openImages(const CrashReport& r) {
  static char* debuginfoPath = nullptr;
  // The callbacks and their debuginfo path are static, so they stay valid for the Dwfl's whole
  // life.
  static const Dwfl_Callbacks callbacks = {nullptr, noSeparateDebugInfo, nullptr, &debuginfoPath};
  std::unique_ptr<Dwfl, DwflDeleter> dwfl(dwfl_begin(&callbacks));
  if (!dwfl) return dwfl;
  dwfl_report_begin(dwfl.get());
  for (const CrashImage& img : crashImages(r)) {
    if (!img.executable) continue;
    // Files that are not ELF (or vanished) are simply not reported.
    dwfl_report_elf(dwfl.get(), baseName(img.path).c_str(), img.path.c_str(), -1, img.base, false);
  }
  dwfl_report_end(dwfl.get(), nullptr, nullptr);
  return dwfl;
}

const char* machineName(std::uint32_t m) {
  switch (m) {
    case EM_X86_64: return "X86-64";
    case EM_AARCH64: return "ARM-64";
    default: return "unknown";
  }
}

std::string signalName(int sig) {
  if (const char* abbrev = sigabbrev_np(sig)) return std::string("SIG") + abbrev;
  return "signal " + std::to_string(sig);
}

// Signal-specific codes are matched first because their numbers overlap between signals. Generic
// sender codes come next, and otherwise the raw number is printed.
std::string codeName(int sig, int code) {
  struct Entry {
    int sig, code;
    const char* name;
  };
  static const Entry table[] = {
      {SIGSEGV, SEGV_MAPERR, "SEGV_MAPERR"}, {SIGSEGV, SEGV_ACCERR, "SEGV_ACCERR"},
      {SIGBUS, BUS_ADRALN, "BUS_ADRALN"},    {SIGBUS, BUS_ADRERR, "BUS_ADRERR"},
      {SIGBUS, BUS_OBJERR, "BUS_OBJERR"},    {SIGILL, ILL_ILLOPC, "ILL_ILLOPC"},
      {SIGILL, ILL_ILLOPN, "ILL_ILLOPN"},    {SIGILL, ILL_PRVOPC, "ILL_PRVOPC"},
      {SIGFPE, FPE_INTDIV, "FPE_INTDIV"},    {SIGFPE, FPE_INTOVF, "FPE_INTOVF"},
      {SIGFPE, FPE_FLTDIV, "FPE_FLTDIV"},    {SIGFPE, FPE_FLTINV, "FPE_FLTINV"},
      {SIGTRAP, TRAP_BRKPT, "TRAP_BRKPT"},
  };
  for (const Entry& e : table)
    if (e.sig == sig && e.code == code) return e.name;
  switch (code) {
    case SI_USER: return "SI_USER";
    case SI_TKILL: return "SI_TKILL";
    case SI_QUEUE: return "SI_QUEUE";
    case SI_KERNEL: return "SI_KERNEL";
    default: return "code " + std::to_string(code);
  }
}

// Always UTC; a time that cannot be converted is printed as raw seconds.
std::string dateText(std::int64_t t) {
  const std::time_t tt = std::time_t(t);
  std::tm tm{};
  if (!gmtime_r(&tt, &tm)) return std::to_string(t);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S +0000", &tm);
  return buf;
}

// Pads the label to 22 columns so the values line up.
void line(std::string& out, const char* label, const std::string& value) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%-22s", label);
  out += buf;
  out += value;
  out += '\n';
}

}  // namespace

// Builds one image per path, with empty paths included. start and end span all of its mappings,
// and it is executable if any mapping is. base is the lowest offset-0 mapping, or the first
// mapping's start when none has offset 0. Example: [0x7000,0x8000) at offset 0x1000, then
// [0x6000,0x7000) at offset 0, give start and base 0x6000 and end 0x8000.
std::vector<CrashImage> crashImages(const CrashReport& r) {
  std::map<std::string, CrashImage> byPath;
  std::map<std::string, bool> hasBase;
  for (const crash::Mapping& m : r.mappings) {
    auto [it, fresh] = byPath.try_emplace(m.path);
    CrashImage& img = it->second;
    if (fresh) {
      img.path = m.path;
      img.start = m.start;
      img.end = m.end;
      img.base = m.start;
    }
    img.start = std::min(img.start, m.start);
    img.end = std::max(img.end, m.end);
    img.executable |= (m.flags & crash::kMappingExecutable) != 0;
    // The mapping of the file's first page is where the file was placed.
    if (m.offset == 0 && (!hasBase[m.path] || m.start < img.base)) {
      img.base = m.start;
      hasBase[m.path] = true;
    }
  }
  std::vector<CrashImage> out;
  for (auto& [path, img] : byPath) out.push_back(img);
  std::sort(out.begin(), out.end(), [](const CrashImage& a, const CrashImage& b) { return a.start < b.start; });
  return out;
}

std::vector<CrashFrame> crashBacktrace(const CrashReport& r) {
  std::vector<CrashFrame> frames;
  // Without both pc and sp there is nothing to show, so the list is empty.
  if (r.registers.size() < 2) return frames;
  auto dwfl = openImages(r);
  UnwindContext ctx{&r};

  struct Collect {
    Dwfl* dwfl;
    std::vector<CrashFrame>* frames;
  } collect{dwfl.get(), &frames};
  // Unwinding is tried only when there are registers beyond pc and sp; with exactly two, the
  // fallback frame below is all there is.
  if (dwfl && r.registers.size() > 2 && dwfl_attach_state(dwfl.get(), nullptr, pid_t(r.pid), &kThreadCallbacks, &ctx)) {
    dwfl_getthread_frames(
        dwfl.get(), pid_t(r.tid),
        [](Dwfl_Frame* state, void* arg) -> int {
          auto& c = *static_cast<Collect*>(arg);
          Dwarf_Addr pc = 0;
          bool activation = false;
          if (!dwfl_frame_pc(state, &pc, &activation)) return DWARF_CB_ABORT;
          CrashFrame f;
          f.pc = pc;
          // The first frame is the faulting instruction, so it is looked up at its own pc even
          // when libdwfl does not flag an activation.
          describe(c.dwfl, f, activation || c.frames->empty());
          c.frames->push_back(std::move(f));
          return c.frames->size() < kMaxFrames ? DWARF_CB_OK : DWARF_CB_ABORT;
        },
        &collect);
  }
  if (frames.empty()) {
    // Unwinding impossible (unknown machine, no stack): at least the faulting instruction.
    CrashFrame f;
    f.pc = r.registers[0];
    describe(dwfl.get(), f, true);
    frames.push_back(std::move(f));
  }
  return frames;
}

std::optional<std::string> formatCrashLog(const CrashReport& r, std::string* error) {
  try {
    std::string out;
    // The recorded app name wins; without it, the executable's file name is used.
    const std::string process = r.appName.empty() ? baseName(r.executable) : r.appName;
    line(out, "Process:", process + " [" + std::to_string(r.pid) + "]");
    line(out, "Path:", r.executable);
    line(out, "Identifier:", r.appId);
    line(out, "Version:", r.appVersion);
    line(out, "Code Type:", machineName(r.machine));
    line(out, "OS Version:", "Linux " + r.osRelease);
    line(out, "Date/Time:", dateText(r.time));
    out += '\n';
    line(out, "Exception Type:", signalName(r.signal));
    line(out, "Exception Codes:", codeName(r.signal, r.code) + " at " + hex(r.faultAddress));
    // The crashed thread is always numbered 0, since only it is recorded.
    line(out, "Crashed Thread:", "0  " + r.threadName);
    out += '\n';

    out += "Thread 0 Crashed:: " + r.threadName + " (tid " + std::to_string(r.tid) + ")\n";
    const auto frames = crashBacktrace(r);
    for (std::size_t i = 0; i < frames.size(); ++i) {
      const CrashFrame& f = frames[i];
      char head[96];
      std::snprintf(head, sizeof head, "%-4zu%-32s", i, f.image.empty() ? "???" : f.image.c_str());
      out += head;
      out += hex(f.pc);
      if (!f.symbol.empty()) out += " " + f.symbol + " + " + std::to_string(f.symbolOffset);
      if (!f.source.empty()) out += " (" + f.source + ")";
      out += '\n';
    }
    out += '\n';

    if (r.registers.size() >= 2) {
      out += std::string("Thread 0 crashed with ") + machineName(r.machine) + " Thread State:\n";
      out += "  pc: " + hex(r.registers[0]) + "  sp: " + hex(r.registers[1]) + "\n\n";
    }

    out += "Binary Images:\n";
    for (const CrashImage& img : crashImages(r)) {
      if (!img.executable) continue;
      char buf[64];
      // An image's end is exclusive, so end - 1 shows its last byte.
      std::snprintf(buf, sizeof buf, "%18s - %18s  ", hex(img.start, 1).c_str(), hex(img.end - 1, 1).c_str());
      out += buf + baseName(img.path) + "  " + img.path + "\n";
    }
    return out;
  } catch (const std::exception& e) {
    if (error) *error = e.what();
    return std::nullopt;
  }
}

}  // namespace k5::platform
