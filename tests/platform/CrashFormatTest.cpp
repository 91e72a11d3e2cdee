// The crash report's reader, formatter and the small parsers around launching at login.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <fstream>
#include <random>

#include "platform/crash/CrashFormat.h"
#include "platform/crash/CrashLogFormatter.h"
#include "platform/crash/DebuggerCheck.h"
#include "platform/launch/DesktopEntry.h"
#include "platform/net/ReportUploader.h"
#include "support/TestSupport.h"

using namespace k5::platform;
using namespace k5::platform::crash;

namespace {

// Writes records with the handler's own writer into a temporary file and reads them back.
class ReportBuilder {
 public:
  // The file is created with owner-only permissions and truncated. The header is written before
  // any record, so every record call appends after it.
  ReportBuilder() : path_(tmp_.file("report")) {
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    writeHeader(fd_);
  }
  // finish closes the descriptor and sets it to -1, so this closes it only when a test never
  // called finish.
  ~ReportBuilder() {
    if (fd_ >= 0) ::close(fd_);
  }
  ReportBuilder& record(std::uint32_t tag, const std::string& payload) {
    // The payload is passed as a list of byte spans; a record with no payload, like the end
    // record, passes an empty list.
    writeRecord(fd_, tag, {{payload.data(), payload.size()}});
    return *this;
  }
  template <typename... T>
  static std::string pod(const T&... v) {
    std::string s;
    (s.append(reinterpret_cast<const char*>(&v), sizeof v), ...);
    return s;
  }
  // The records every report has.
  ReportBuilder& essentials() {
    record(kTagProcess, pod(std::uint32_t(77), std::int64_t(1700000000)) + "/usr/bin/panel");
    // The explicit length keeps the embedded NULs. The four NUL-terminated fields take 18, 6, 26
    // and 6 bytes, which makes 56; building the string from the literal alone would stop at the
    // first NUL.
    record(kTagApp, std::string("K5 Pro Controller\0" "0.1.0\0" "com.zel.zelNova.k5pluspro\0" "6.1.0\0", 56));
    record(kTagSignal, pod(std::int32_t(SIGSEGV), std::int32_t(SEGV_MAPERR), std::uint64_t(0x10)));
    // Returning the result of the last record call lets a case chain one more record after
    // essentials.
    return record(kTagThread, pod(std::uint32_t(78)) + "worker");
  }
  std::vector<std::uint8_t> finish(bool withEnd = true) {
    // The end record is written only when withEnd is true; otherwise the file stops right after
    // the last record.
    if (withEnd) writeRecord(fd_, kTagEnd, {});
    ::close(fd_);
    fd_ = -1;
    const std::string s = k5test_readAll(path_);
    return {s.begin(), s.end()};
  }
  static std::string k5test_readAll(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  k5test::TempDir tmp_;
  std::string path_;
  int fd_ = -1;
};

TEST(CrashReportReader, ReadsWhatTheHandlerWrites) {
  ReportBuilder b;
  b.essentials();
  b.record(kTagRegisters, ReportBuilder::pod(std::uint32_t(62), std::uint64_t(0x1234), std::uint64_t(0x7000)));
  b.record(kTagStack, ReportBuilder::pod(std::uint64_t(0x7000)) + std::string(24, 'S'));
  b.record(kTagMapping, ReportBuilder::pod(std::uint64_t(0x1000), std::uint64_t(0x2000), std::uint64_t(0),
                                           kMappingExecutable) + "/usr/bin/panel");
  // Tag 99 is not a tag the reader knows, and the test expects such a record to be skipped, not
  // refused.
  b.record(99, "a record of a later version");
  std::string error;
  const auto r = parseReport(b.finish(), &error);
  ASSERT_TRUE(r) << error;
  EXPECT_EQ(r->pid, 77u);
  EXPECT_EQ(r->time, 1700000000);
  EXPECT_EQ(r->executable, "/usr/bin/panel");
  EXPECT_EQ(r->appName, "K5 Pro Controller");
  EXPECT_EQ(r->appId, "com.zel.zelNova.k5pluspro");
  EXPECT_EQ(r->osRelease, "6.1.0");
  EXPECT_EQ(r->signal, SIGSEGV);
  EXPECT_EQ(r->faultAddress, 0x10u);
  EXPECT_EQ(r->tid, 78u);
  EXPECT_EQ(r->threadName, "worker");
  // The register record holds a 4-byte value (62) followed by 8-byte words. Only the words, two
  // here, are expected in registers.
  EXPECT_EQ(r->registers, (std::vector<std::uint64_t>{0x1234, 0x7000}));
  EXPECT_EQ(r->stack.size(), 24u);
  ASSERT_EQ(r->mappings.size(), 1u);
  EXPECT_EQ(r->mappings[0].path, "/usr/bin/panel");
}

TEST(CrashReportReader, RefusesEveryTruncation) {
  ReportBuilder b;
  b.essentials();
  const auto full = b.finish();
  ASSERT_TRUE(parseReport(full, nullptr));
  // Every strict prefix must be refused with a message, from the empty input up to one byte short
  // of the end. That includes a prefix that loses only part of the end record, so a report cut off
  // anywhere is never taken as complete.
  for (std::size_t n = 0; n < full.size(); ++n) {
    std::string error;
    EXPECT_FALSE(parseReport(std::span(full.data(), n), &error)) << "prefix of " << n << " bytes";
    EXPECT_FALSE(error.empty());
  }
}

TEST(CrashReportReader, RefusesMalformedRecords) {
  using P = ReportBuilder;
  struct Case {
    const char* what;
    std::function<void(ReportBuilder&)> build;
    const char* error;
  };
  // Each case builds a report that has exactly one flaw. It also names a substring that the
  // reader's error message must contain.
  const Case cases[] = {
      {"no thread record",
       [](ReportBuilder& b) {
         // Only process and signal records are written, so the reader must report what the report
         // lacks.
         b.record(kTagProcess, P::pod(std::uint32_t(1), std::int64_t(0)));
         b.record(kTagSignal, P::pod(std::int32_t(11), std::int32_t(1), std::uint64_t(0)));
       },
       "lacks"},
      {"short signal record", [](ReportBuilder& b) { b.essentials().record(kTagSignal, "abc"); }, "too short"},
      {"mapping ending before its start",
       [](ReportBuilder& b) {
         // Start 9 and end 1 give a mapping that ends before it starts.
         b.essentials().record(kTagMapping, P::pod(std::uint64_t(9), std::uint64_t(1), std::uint64_t(0), 0u) + "/x");
       },
       "ends before"},
      {"ragged registers",
       [](ReportBuilder& b) { b.essentials().record(kTagRegisters, P::pod(62u) + "12345"); }, "malformed"},
      {"oversized stack",
       [](ReportBuilder& b) {
         // The stack bytes after the 8-byte start address are one more than kMaxStackBytes.
         b.essentials().record(kTagStack, P::pod(std::uint64_t(0)) + std::string(kMaxStackBytes + 1, 0));
       },
       "too long"},
      {"stack wrapping the address space",
       [](ReportBuilder& b) { b.essentials().record(kTagStack, P::pod(~std::uint64_t(0)) + "xy"); }, "wraps"},
      {"app record without its separators",
       [](ReportBuilder& b) { b.essentials().record(kTagApp, "name only"); }, "malformed"},
      {"overlong thread name",
       [](ReportBuilder& b) { b.essentials().record(kTagThread, P::pod(1u) + std::string(kMaxText + 1, 'n')); },
       "too long"},
  };
  for (const Case& c : cases) {
    ReportBuilder b;
    c.build(b);
    std::string error;
    EXPECT_FALSE(parseReport(b.finish(), &error)) << c.what;
    EXPECT_NE(error.find(c.error), std::string::npos) << c.what << ": " << error;
  }

  std::string error;
  // These bytes do not begin with the report magic, so the reader refuses them at its first check.
  const std::vector<std::uint8_t> notAReport = {'P', 'K', 3, 4, 1, 0, 0, 0};
  EXPECT_FALSE(parseReport(notAReport, &error));
  EXPECT_NE(error.find("magic"), std::string::npos);
  // The magic matches, but the version field after it holds 2, and the error must name that
  // version.
  std::vector<std::uint8_t> laterVersion = {'K', '5', 'C', 'R', 2, 0, 0, 0};
  EXPECT_FALSE(parseReport(laterVersion, &error));
  EXPECT_NE(error.find("version 2"), std::string::npos);
}

// Random damage must never take the reader out of bounds (run under AddressSanitizer).
TEST(CrashReportReader, SurvivesRandomDamage) {
  ReportBuilder b;
  b.essentials();
  b.record(kTagStack, ReportBuilder::pod(std::uint64_t(0x7000)) + std::string(64, 'S'));
  b.record(kTagMapping, ReportBuilder::pod(std::uint64_t(1), std::uint64_t(2), std::uint64_t(0), 1u) + "/lib/x.so");
  const auto good = b.finish();
  // A fixed seed means every run applies the same 3000 damaged copies, so any failure reproduces.
  std::mt19937 rng(12345);
  for (int i = 0; i < 3000; ++i) {
    auto bad = good;
    const int flips = 1 + int(rng() % 4);
    // Overwrites 1 to 4 random positions with random bytes; the same position may be hit twice.
    for (int f = 0; f < flips; ++f) bad[rng() % bad.size()] = std::uint8_t(rng());
    const auto r = parseReport(bad, nullptr);
    if (r) {
      EXPECT_LE(r->stack.size(), kMaxStackBytes);
    }
    // Any report the reader accepts is also fed to the formatter, and its result is discarded.
    if (r) (void)formatCrashLog(*r);
  }
}

// noinline keeps a real out-of-line copy with its own symbol, so an address 4 bytes past its start
// resolves to this function.
__attribute__((noinline)) int formatterMarkerFunction(int x) { return x * 3 + 1; }

TEST(CrashLogFormatter, NamesTheFaultingFunctionAndListsImages) {
  // A report of this very process with the program counter inside a known function.
  CrashReport r;
  r.pid = std::uint32_t(::getpid());
  r.tid = r.pid;
  r.threadName = "main";
  r.appName = "K5 Pro Controller";
  r.signal = SIGSEGV;
  r.code = SEGV_MAPERR;
  r.faultAddress = 0x10;
  r.machine = 62;
  // The test expects the first register value, the function's address plus 4, to be printed as the
  // function's name with offset 4.
  r.registers = {reinterpret_cast<std::uint64_t>(&formatterMarkerFunction) + 4, 0};
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    Mapping m;
    char perms[8] = {};
    unsigned long long s, e, off;
    int pathAt = 0;
    // Reads start, end, permissions and offset, skips the device and inode, and %n stores where
    // the path begins. %n is not counted in the return value, so a result below 4 means the line
    // did not parse.
    if (std::sscanf(line.c_str(), "%llx-%llx %7s %llx %*s %*s %n", &s, &e, perms, &off, &pathAt) < 4) continue;
    // Lines without an absolute path, such as anonymous or bracketed mappings, are skipped. For a
    // line with no path, %n points at its end, where std::string's operator[] yields '\0'.
    if (pathAt <= 0 || line[std::size_t(pathAt)] != '/') continue;
    // The third permission character is 'x' for executable mappings.
    m.start = s, m.end = e, m.offset = off, m.flags = perms[2] == 'x' ? kMappingExecutable : 0;
    m.path = line.substr(std::size_t(pathAt));
    r.mappings.push_back(m);
  }
  std::string error;
  const auto text = formatCrashLog(r, &error);
  ASSERT_TRUE(text) << error;
  EXPECT_NE(text->find("Process:              K5 Pro Controller [" + std::to_string(r.pid) + "]"), std::string::npos);
  EXPECT_NE(text->find("Exception Type:       SIGSEGV"), std::string::npos) << *text;
  EXPECT_NE(text->find("SEGV_MAPERR at 0x0000000000000010"), std::string::npos);
  EXPECT_NE(text->find("Thread 0 Crashed:: main"), std::string::npos);
  EXPECT_NE(text->find("formatterMarkerFunction(int) + 4"), std::string::npos) << *text;
  EXPECT_NE(text->find("Binary Images:"), std::string::npos);
  // The test binary's own image, taken from this process's maps, must appear in the list.
  EXPECT_NE(text->find("platform_unit_tests"), std::string::npos);
}

TEST(DebuggerCheck, ReadsTracerPid) {
  k5test::TempDir tmp;
  struct Case {
    const char* content;
    std::optional<bool> traced;
  };
  // A nonzero TracerPid means traced and zero means not traced. A status with no TracerPid line,
  // or with a value that is not a number, gives nullopt.
  const Case cases[] = {
      {"Name:\tpanel\nTracerPid:\t0\nUid:\t1000\n", false},
      {"Name:\tpanel\nTracerPid:\t4321\n", true},
      {"Name:\tpanel\n", std::nullopt},
      {"TracerPid:\tnot-a-number\n", std::nullopt},
  };
  for (const Case& c : cases) {
    std::ofstream(tmp.file("status")) << c.content;
    EXPECT_EQ(tracerPresent(tmp.file("status")), c.traced) << c.content;
  }
  std::string error;
  EXPECT_EQ(tracerPresent(tmp.file("missing"), &error), std::nullopt);
  EXPECT_FALSE(error.empty());
  // This line relies on the running kernel showing TracerPid in /proc/self/status.
  EXPECT_TRUE(tracerPresent("/proc/self/status").has_value()) << "this system shows TracerPid";
}

TEST(DesktopEntry, ExecLineBecomesACommand) {
  k5test::TempDir tmp;
  using V = std::vector<std::string>;
  struct Case {
    const char* file;
    std::optional<V> command;
  };
  // Field codes such as %U and %f are dropped, %% becomes %, and double quotes group one argument.
  // Escapes work at two levels: the file holds "say \\"hi\\"", value unescaping turns it into "say
  // \"hi\"", and quote parsing then yields say "hi". An Exec found only in an action group, or
  // made only of a field code, gives nullopt.
  const Case cases[] = {
      {"[Desktop Entry]\nName=x\nExec=/usr/bin/k5-pro-controller %U\n", V{"/usr/bin/k5-pro-controller"}},
      {"[Desktop Entry]\nExec=\"/opt/My App/panel\" --demo %f\n", V{"/opt/My App/panel", "--demo"}},
      {"[Desktop Entry]\nExec=panel 100%% \"say \\\\\"hi\\\\\"\"\n", V{"panel", "100%", "say \"hi\""}},
      // \s is a space of the value, and a space outside quotes separates arguments.
      {"# comment\n[Desktop Entry]\nExec = panel\\sfile \"a\\sb\"\n", V{"panel", "file", "a b"}},
      {"[Desktop Entry]\nName=x\n[Desktop Action new]\nExec=other\n", std::nullopt},
      {"[Desktop Entry]\nExec=%U\n", std::nullopt},
      {"not a desktop file", std::nullopt},
  };
  for (const Case& c : cases) {
    std::ofstream(tmp.file("e.desktop")) << c.file;
    EXPECT_EQ(desktopExecCommand(tmp.file("e.desktop")), c.command) << c.file;
  }
  // A desktop file that does not exist also gives nullopt.
  EXPECT_EQ(desktopExecCommand(tmp.file("missing.desktop")), std::nullopt);
}

TEST(DesktopEntry, AutostartEntryStartsTheHelperWhateverItsPath) {
  k5test::TempDir tmp;
  // Each path contains characters that Exec treats specially: spaces, quotes, dollar, backtick,
  // backslash, percent and tab. Each must come back as one unchanged argument.
  for (std::string path : {"/usr/lib/k5-pro-controller/K5ProLaunchHelper", "/home/a b/\"q\" $x `y` back\\slash/H",
                           "/home/100%/%f %U/H", "/tab\there/H"}) {
    std::ofstream(tmp.file("a.desktop")) << autostartEntryText("K5ProLaunchHelper", path);
    EXPECT_EQ(desktopExecCommand(tmp.file("a.desktop")), std::vector<std::string>{path}) << path;
    // The session tests TryExec for the program's presence: the bare path.
    EXPECT_EQ(desktopEntryValue(tmp.file("a.desktop"), "TryExec"), path);
    // A freshly written autostart entry is never reported as disabled.
    EXPECT_FALSE(autostartEntryDisabled(tmp.file("a.desktop")));
  }
}

TEST(DesktopEntry, AnEntryTurnedOffByTheUserIsSeenAsSuch) {
  k5test::TempDir tmp;
  // Either Hidden=true or X-GNOME-Autostart-enabled=false turns the entry off. An entry without
  // these keys counts as enabled.
  const struct {
    const char* lines;
    bool disabled;
  } cases[] = {
      {"Hidden=true\n", true},
      {"X-GNOME-Autostart-enabled=false\n", true},
      {"X-GNOME-Autostart-enabled=true\n", false},
      {"Hidden=false\nX-GNOME-Autostart-enabled=true\n", false},
      {"", false},
  };
  for (const auto& c : cases) {
    // The action group with Hidden=true is appended to every case and must not count, because only
    // keys of the [Desktop Entry] group decide.
    std::ofstream(tmp.file("a.desktop")) << "[Desktop Entry]\nType=Application\nExec=x\n" << c.lines
                                         << "[Desktop Action x]\nHidden=true\n";
    EXPECT_EQ(autostartEntryDisabled(tmp.file("a.desktop")), c.disabled) << c.lines;
  }
  // A desktop file that does not exist is reported as not disabled.
  EXPECT_FALSE(autostartEntryDisabled(tmp.file("missing.desktop")));
}

TEST(Upload, ProgressLineReadsLikeADouble) {
  // Values print with at least one decimal digit and as many as needed: 0.125 keeps three digits,
  // and 1 becomes 1.0.
  EXPECT_EQ(progressLine(0), "Upload Progress: 0.0");
  EXPECT_EQ(progressLine(0.5), "Upload Progress: 0.5");
  EXPECT_EQ(progressLine(1), "Upload Progress: 1.0");
  EXPECT_EQ(progressLine(0.125), "Upload Progress: 0.125");
}

}  // namespace
