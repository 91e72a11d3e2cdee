#pragma once
// Pieces shared by the PipeWire backend's tests and its benchmark: child processes that
// die with their parent, command output, and 32-bit float WAV files.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace k5pwtest {

// A child process that dies with the test, whatever happens to the test.
class Child {
 public:
  explicit Child(std::vector<std::string> argv, const std::string& stdoutFile = "") {
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (!stdoutFile.empty()) freopen(stdoutFile.c_str(), "w", stdout);
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      execvp(args[0], args.data());
      _exit(127);
    }
  }
  ~Child() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  // SIGINT (clients finish their files), then the exit status.
  int interrupt() {
    if (pid_ <= 0) return -1;
    kill(pid_, SIGINT);
    return wait();
  }
  int wait() {
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
};

inline std::string run(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// --- WAV files (32-bit float) -------------------------------------------------------------
inline void writeWav(const std::string& path, std::uint32_t channels, std::uint32_t rate, const std::vector<float>& interleaved) {
  std::ofstream f(path, std::ios::binary);
  auto u32 = [&](std::uint32_t v) { f.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](std::uint16_t v) { f.write(reinterpret_cast<const char*>(&v), 2); };
  const std::uint32_t bytes = static_cast<std::uint32_t>(interleaved.size() * 4);
  f.write("RIFF", 4);
  u32(36 + bytes);
  f.write("WAVEfmt ", 8);
  u32(16);
  u16(3);
  u16(static_cast<std::uint16_t>(channels));
  u32(rate);
  u32(rate * channels * 4);
  u16(static_cast<std::uint16_t>(channels * 4));
  u16(32);
  f.write("data", 4);
  u32(bytes);
  f.write(reinterpret_cast<const char*>(interleaved.data()), bytes);
}

struct Wav {
  std::uint32_t channels = 0, rate = 0;
  std::vector<float> data;  // interleaved
  std::vector<float> channel(std::uint32_t c) const {
    std::vector<float> out;
    for (std::size_t i = c; i < data.size(); i += channels) out.push_back(data[i]);
    return out;
  }
};

// Reads a float WAV (plain or extensible); a data chunk whose size was never written
// runs to the end of the file.
inline std::optional<Wav> readWav(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::vector<char> b((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  if (b.size() < 12 || std::memcmp(b.data(), "RIFF", 4) || std::memcmp(b.data() + 8, "WAVE", 4)) return std::nullopt;
  Wav w;
  std::uint16_t bits = 0;
  for (std::size_t pos = 12; pos + 8 <= b.size();) {
    std::uint32_t size;
    std::memcpy(&size, b.data() + pos + 4, 4);
    const std::size_t body = pos + 8;
    if (!std::memcmp(b.data() + pos, "fmt ", 4) && body + 16 <= b.size()) {
      std::uint16_t ch;
      std::memcpy(&ch, b.data() + body + 2, 2);
      std::memcpy(&w.rate, b.data() + body + 4, 4);
      std::memcpy(&bits, b.data() + body + 14, 2);
      w.channels = ch;
    } else if (!std::memcmp(b.data() + pos, "data", 4)) {
      std::size_t n = std::min<std::size_t>(size, b.size() - body);
      if (size == 0 || size == 0xFFFFFFFF) n = b.size() - body;
      if (bits != 32 || w.channels == 0) return std::nullopt;
      w.data.resize(n / 4);
      std::memcpy(w.data.data(), b.data() + body, w.data.size() * 4);
      return w;
    }
    pos = body + size + (size & 1);
  }
  return std::nullopt;
}

}  // namespace k5pwtest
