#pragma once
// The binary crash report: what the signal handler writes and what the next start reads.
//
// Layout (host byte order: the report is read back on the machine that wrote it):
//   "K5CR", u32 version, then records { u32 tag, u32 length, payload[length] },
//   closed by an End record. A report without its End record was cut short and is refused.
// The writer side uses only write(2) on a descriptor and stack memory, so the signal
// handler can call it; the reader side is ordinary code that treats the file as untrusted.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace k5::platform::crash {

inline constexpr char kMagic[4] = {'K', '5', 'C', 'R'};
inline constexpr std::uint32_t kVersion = 1;

enum Tag : std::uint32_t {
  kTagProcess = 1,    // u32 pid, i64 unix time, then the executable's path
  kTagApp = 2,        // name \0 version \0 identifier \0 OS release
  kTagSignal = 3,     // i32 signal, i32 code, u64 fault address
  kTagThread = 4,     // u32 thread id, then its name
  kTagRegisters = 5,  // u32 ELF machine, u64 pc, u64 sp, then u64 registers in DWARF numbering
  kTagStack = 6,      // u64 address of the first byte, then the bytes
  kTagMapping = 7,    // u64 start, u64 end, u64 file offset, u32 flags, then the file's path
  kTagEnd = 0xFFFF,
};

inline constexpr std::uint32_t kMappingExecutable = 1;

// Bounds the reader enforces; the writer stays well inside them.
inline constexpr std::size_t kMaxStackBytes = 512 * 1024;
inline constexpr std::size_t kMaxMappings = 16384;
inline constexpr std::size_t kMaxRegisters = 128;
inline constexpr std::size_t kMaxText = 4096;

struct Mapping {
  std::uint64_t start = 0, end = 0, offset = 0;
  std::uint32_t flags = 0;
  std::string path;
};

struct CrashReport {
  std::uint32_t pid = 0;
  std::int64_t time = 0;
  std::string executable;
  std::string appName, appVersion, appId, osRelease;
  int signal = 0;
  int code = 0;
  std::uint64_t faultAddress = 0;
  std::uint32_t tid = 0;
  std::string threadName;
  std::uint32_t machine = 0;
  std::vector<std::uint64_t> registers;
  std::uint64_t stackStart = 0;
  std::vector<std::uint8_t> stack;
  std::vector<Mapping> mappings;
};

// Parses a whole report. On failure returns nothing and sets `error`.
std::optional<CrashReport> parseReport(std::span<const std::uint8_t> data, std::string* error);

// ---- writer side: async-signal-safe ----

// Writes all of `data` (retrying short writes). False on error.
bool writeAll(int fd, const void* data, std::size_t size);
bool writeHeader(int fd);
// A record whose payload is the concatenation of up to four pieces.
struct Piece {
  const void* data;
  std::size_t size;
};
bool writeRecord(int fd, std::uint32_t tag, std::initializer_list<Piece> pieces);
std::size_t textLength(const char* s);

}  // namespace k5::platform::crash
