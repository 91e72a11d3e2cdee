/*
 * Writes and reads the binary crash report. The writer functions emit the header and
 * tag-length-payload records with raw write(2) calls. parseReport walks the same records with a
 * bounds-checked Reader and hands each payload to readPayload, which fills one CrashReport. It
 * accepts the result only if process, signal and thread records were seen. A later record of a tag
 * overwrites an earlier one, except mappings, which accumulate; unknown tags are skipped.
 */
#include "platform/crash/CrashFormat.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace k5::platform::crash {

// Loops until every byte is written. EINTR retries the same write, and a zero-byte write counts as
// failure so the loop cannot spin.
bool writeAll(int fd, const void* data, std::size_t size) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool writeHeader(int fd) {
  return writeAll(fd, kMagic, sizeof kMagic) && writeAll(fd, &kVersion, sizeof kVersion);
}

bool writeRecord(int fd, std::uint32_t tag, std::initializer_list<Piece> pieces) {
  std::uint32_t length = 0;
  // The length is the sum of the pieces and is written before any payload: pieces of 4 and 8 bytes
  // give 12. Empty pieces are skipped, so a null pointer with size 0 is allowed.
  for (const Piece& p : pieces) length += static_cast<std::uint32_t>(p.size);
  if (!writeAll(fd, &tag, sizeof tag) || !writeAll(fd, &length, sizeof length)) return false;
  for (const Piece& p : pieces)
    if (p.size && !writeAll(fd, p.data, p.size)) return false;
  return true;
}

// Counts the bytes before the terminating NUL; s must not be null.
std::size_t textLength(const char* s) {
  std::size_t n = 0;
  while (s[n]) ++n;
  return n;
}

namespace {

// Cursor over a byte span. take() does no bounds check, so callers pass only sizes checked with
// has() or taken from remaining().
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> d) : d_(d) {}
  bool has(std::size_t n) const { return d_.size() - pos_ >= n; }
  template <typename T>
  bool get(T& v) {
    if (!has(sizeof v)) return false;
    std::memcpy(&v, d_.data() + pos_, sizeof v);
    pos_ += sizeof v;
    return true;
  }
  std::span<const std::uint8_t> take(std::size_t n) {
    auto s = d_.subspan(pos_, n);
    pos_ += n;
    return s;
  }
  std::size_t remaining() const { return d_.size() - pos_; }

 private:
  std::span<const std::uint8_t> d_;
  std::size_t pos_ = 0;
};

// Copies the bytes as they are, embedded NULs included; more than kMaxText bytes is refused.
bool text(std::span<const std::uint8_t> s, std::string& out) {
  if (s.size() > kMaxText) return false;
  out.assign(reinterpret_cast<const char*>(s.data()), s.size());
  return true;
}

bool fail(std::string* error, const std::string& why) {
  if (error) *error = why;
  return false;
}

bool readPayload(std::uint32_t tag, std::span<const std::uint8_t> p, CrashReport& r, std::string* error) {
  Reader in(p);
  switch (tag) {
    case kTagProcess:
      if (!in.get(r.pid) || !in.get(r.time)) return fail(error, "process record too short");
      if (!text(in.take(in.remaining()), r.executable)) return fail(error, "executable path too long");
      return true;
    case kTagApp: {
      if (p.size() > 4 * kMaxText) return fail(error, "app record too long");
      // Four NUL-terminated fields are read in order: name, version, id, release. Fewer than four
      // NULs is malformed, and bytes after the fourth are ignored.
      std::string all(reinterpret_cast<const char*>(p.data()), p.size());
      std::string* fields[] = {&r.appName, &r.appVersion, &r.appId, &r.osRelease};
      std::size_t start = 0;
      for (std::string* f : fields) {
        const std::size_t end = all.find('\0', start);
        if (end == std::string::npos) return fail(error, "app record malformed");
        *f = all.substr(start, end - start);
        start = end + 1;
      }
      return true;
    }
    case kTagSignal:
      if (!in.get(r.signal) || !in.get(r.code) || !in.get(r.faultAddress)) return fail(error, "signal record too short");
      return true;
    case kTagThread:
      if (!in.get(r.tid)) return fail(error, "thread record too short");
      if (!text(in.take(in.remaining()), r.threadName)) return fail(error, "thread name too long");
      return true;
    case kTagRegisters: {
      if (!in.get(r.machine)) return fail(error, "register record too short");
      // Example: after the 4-byte machine, 24 bytes give three registers, while 20 bytes are
      // refused. This size check guarantees that every get() in the loop succeeds.
      const std::size_t n = in.remaining() / 8;
      if (in.remaining() % 8 || n > kMaxRegisters) return fail(error, "register record malformed");
      r.registers.resize(n);
      for (auto& reg : r.registers) in.get(reg);
      return true;
    }
    case kTagStack:
      if (!in.get(r.stackStart)) return fail(error, "stack record too short");
      if (in.remaining() > kMaxStackBytes) return fail(error, "stack record too long");
      // Refuses a stack whose end would overflow 64 bits; a start 16 bytes below the top with 32
      // bytes of stack fails.
      if (r.stackStart + in.remaining() < r.stackStart) return fail(error, "stack record wraps around");
      {
        auto bytes = in.take(in.remaining());
        r.stack.assign(bytes.begin(), bytes.end());
      }
      return true;
    case kTagMapping: {
      Mapping m;
      if (!in.get(m.start) || !in.get(m.end) || !in.get(m.offset) || !in.get(m.flags))
        return fail(error, "mapping record too short");
      if (m.end < m.start) return fail(error, "mapping ends before it starts");
      if (!text(in.take(in.remaining()), m.path)) return fail(error, "mapping path too long");
      // The cap bounds how many mapping records one file can add.
      if (r.mappings.size() >= kMaxMappings) return fail(error, "too many mappings");
      r.mappings.push_back(std::move(m));
      return true;
    }
    default:
      return true;  // a later version's record: skipped
  }
}

}  // namespace

std::optional<CrashReport> parseReport(std::span<const std::uint8_t> data, std::string* error) {
  Reader in(data);
  char magic[4];
  std::uint32_t version = 0;
  // A span shorter than four bytes fails get() and is reported as bad magic.
  if (!in.get(magic) || std::memcmp(magic, kMagic, 4) != 0) {
    fail(error, "not a crash report (bad magic)");
    return std::nullopt;
  }
  if (!in.get(version) || version != kVersion) {
    fail(error, "unsupported crash report version " + std::to_string(version));
    return std::nullopt;
  }
  CrashReport r;
  bool sawProcess = false, sawSignal = false, sawThread = false;
  while (true) {
    std::uint32_t tag = 0, length = 0;
    // Running out of bytes before an End record means the writer was cut short.
    if (!in.get(tag) || !in.get(length)) {
      fail(error, "crash report is truncated");
      return std::nullopt;
    }
    // End's length field is read, but its payload is never examined.
    if (tag == kTagEnd) break;
    if (!in.has(length)) {
      fail(error, "crash report is truncated");
      return std::nullopt;
    }
    if (!readPayload(tag, in.take(length), r, error)) return std::nullopt;
    sawProcess |= tag == kTagProcess;
    sawSignal |= tag == kTagSignal;
    sawThread |= tag == kTagThread;
  }
  if (!sawProcess || !sawSignal || !sawThread) {
    fail(error, "crash report lacks its process, signal or thread record");
    return std::nullopt;
  }
  return r;
}

}  // namespace k5::platform::crash
