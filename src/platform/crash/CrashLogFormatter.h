#pragma once
// Turns a parsed crash report into crash-log text: process, the crashed thread with its
// backtrace, its registers, and the binary images.
//
// The backtrace is unwound here, after the fact, from the recorded registers and stack
// copy with the binaries' unwind tables (libdw); frames are named from the binaries'
// symbol tables and, where debug information is present, get a source line. A binary that
// changed since the crash gives wrong names, which is why the images are listed too.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/crash/CrashFormat.h"

namespace k5::platform {

struct CrashFrame {
  std::uint64_t pc = 0;
  std::string image;   // file name of the binary, empty when unknown
  std::string symbol;  // demangled, empty when unknown
  std::uint64_t symbolOffset = 0;
  std::string source;  // "file.cpp:12" when debug information exists
};

struct CrashImage {
  std::uint64_t start = 0, end = 0, base = 0;
  std::string path;
  bool executable = false;
};

// The binary images of a report: its file mappings grouped by file.
std::vector<CrashImage> crashImages(const crash::CrashReport& report);
// The crashed thread's frames, innermost first (at most 128).
std::vector<CrashFrame> crashBacktrace(const crash::CrashReport& report);
// The crash-log text; nothing (with `error`) when it cannot be produced.
std::optional<std::string> formatCrashLog(const crash::CrashReport& report, std::string* error = nullptr);

}  // namespace k5::platform
