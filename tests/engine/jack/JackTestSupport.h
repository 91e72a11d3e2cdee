#pragma once
// Real JACK servers and peer clients for the backend's tests and benchmark: each a child
// process started here and stopped by its process id (also when a test fails, from the
// destructor). Servers use the dummy driver, so no audio hardware is needed.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace k5jack {

// A child process. The child gets SIGKILL if the thread that started it ends, so a
// crashed test leaves no server behind.
class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(std::vector<std::string> args, const std::string& logFile, std::vector<std::string> env = {}) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
      // Only async-signal-safe calls from here to exec.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(127);
      int fd = open(logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd >= 0) {
        dup2(fd, 1);
        dup2(fd, 2);
      }
      for (auto& e : env) putenv(e.data());
      execvp(argv[0], argv.data());
      _exit(127);
    }
  }
  ChildProcess(ChildProcess&& o) noexcept : pid_(o.pid_) { o.pid_ = -1; }
  ChildProcess& operator=(ChildProcess&& o) noexcept {
    if (this != &o) {
      stop();
      pid_ = o.pid_;
      o.pid_ = -1;
    }
    return *this;
  }
  ~ChildProcess() { stop(); }

  pid_t pid() const { return pid_; }
  bool running() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      exitStatus_ = status;
      pid_ = -1;
      return false;
    }
    return true;
  }
  // SIGTERM (or `sig`), then SIGKILL after `grace` seconds. Returns the wait status.
  int stop(int sig = SIGTERM, double grace = 3.0) {
    if (pid_ <= 0) return exitStatus_;
    kill(pid_, sig);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(grace);
    int status = 0;
    for (;;) {
      if (waitpid(pid_, &status, WNOHANG) == pid_) break;
      if (std::chrono::steady_clock::now() > deadline) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_ = -1;
    exitStatus_ = status;
    return status;
  }

 private:
  pid_t pid_ = -1;
  int exitStatus_ = 0;
};

// The process id of the backend's bridge to `server` (0 if there is none).
inline pid_t bridgeOf(const std::string& server) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "cmdline");
    std::vector<std::string> args;
    for (std::string arg; std::getline(in, arg, '\0');) args.push_back(arg);
    if (args.size() >= 2 && args[0].ends_with("k5-jack-bridge") && args[1] == server) return std::stoi(pid);
  }
  return 0;
}

inline bool waitForFile(const std::string& path, double seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!std::filesystem::exists(path)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// A tag for the names of one rig's servers and clients, from a small pool shared by every
// process on the machine. JACK registers each running server in a machine-wide table of
// eight; a server that dies without its shutdown (a test or benchmark killed, a timeout, a
// crash) leaves its entry behind, and only a later server of the same name takes it back.
// With a name of its own per process, eight such deaths would fill the table for good and
// no server could start on the machine any more (jackd exits at once); a returning server
// could also find its freed entry taken by another process's server. Pool names are
// reused, so whatever a killed rig left is reclaimed by the next rig in its slot. A slot is
// held with a lock on its file for the life of the tag; the kernel drops it when the
// process ends, however it ends.
class NameSlot {
 public:
  // Two servers per rig: as many rigs as the table has room for.
  static constexpr int kSlots = 4;
  NameSlot() {
    std::error_code ec;
    const auto dir = std::filesystem::temp_directory_path(ec) / "k5-jack-test-names";
    std::filesystem::create_directories(dir, ec);
    for (int n = 0; n < kSlots; ++n) {
      const int fd = open((dir / (std::to_string(n) + ".lock")).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
      if (fd < 0) continue;
      if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
        fd_ = fd;
        tag_ = "t" + std::to_string(n);
        return;
      }
      close(fd);
    }
    tag_ = std::to_string(getpid());  // every slot taken: a name of our own
  }
  ~NameSlot() {
    if (fd_ >= 0) close(fd_);
  }
  NameSlot(const NameSlot&) = delete;
  NameSlot& operator=(const NameSlot&) = delete;
  const std::string& tag() const { return tag_; }

 private:
  int fd_ = -1;
  std::string tag_;
};

// jackd -n <name> -d dummy -r <rate> -p <period> -C <ins> -P <outs>, ready when it answers.
class JackServer {
 public:
  JackServer(std::string name, int rate, int period, int channels, std::string logDir)
      : name_(std::move(name)), rate_(rate), period_(period), channels_(channels), logDir_(std::move(logDir)) {}
  bool start(double timeout = 10.0) {
    proc_ = ChildProcess({"jackd", "-n", name_, "-d", "dummy", "-r", std::to_string(rate_), "-p",
                          std::to_string(period_), "-C", std::to_string(channels_), "-P", std::to_string(channels_)},
                         logDir_ + "/jackd-" + name_ + ".log", {"JACK_NO_AUDIO_RESERVATION=1"});
    ChildProcess wait({"jack_wait", "-s", name_, "-w", "-t", std::to_string(static_cast<int>(timeout))},
                      logDir_ + "/jack_wait-" + name_ + ".log");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout + 2);
    while (wait.running()) {
      if (!proc_.running() || std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return proc_.running();
  }
  void stop(int sig = SIGTERM) { proc_.stop(sig); }
  bool running() { return proc_.running(); }
  pid_t pid() const { return proc_.pid(); }
  // Changes the running server's period (jack_bufsize as a client of this server).
  bool setPeriod(int frames) {
    ChildProcess tool({"jack_bufsize", std::to_string(frames)}, logDir_ + "/jack_bufsize-" + name_ + ".log",
                      {"JACK_DEFAULT_SERVER=" + name_});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (tool.running()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const int status = tool.stop();
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  const std::string& name() const { return name_; }
  std::string log() const {
    std::ifstream in(logDir_ + "/jackd-" + name_ + ".log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  std::string name_;
  int rate_, period_, channels_;
  std::string logDir_;
  ChildProcess proc_;
};

// Reads a file of interleaved 32-bit floats into one vector per channel.
inline std::vector<std::vector<float>> readInterleaved(const std::string& path, std::size_t channels) {
  std::ifstream in(path, std::ios::binary);
  std::vector<float> all;
  float buf[4096];
  while (in.read(reinterpret_cast<char*>(buf), sizeof buf) || in.gcount() > 0)
    all.insert(all.end(), buf, buf + in.gcount() / static_cast<std::streamsize>(sizeof(float)));
  std::vector<std::vector<float>> out(channels);
  for (std::size_t i = 0; i + channels <= all.size(); i += channels)
    for (std::size_t c = 0; c < channels; ++c) out[c].push_back(all[i + c]);
  return out;
}

}  // namespace k5jack
