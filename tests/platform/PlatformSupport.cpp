/*
 * Starts child processes with an adjusted environment and their output sent to a file, and polls
 * for their exit or for a test condition. Child caches the wait status in status_ once waitpid
 * reaps the process, so waitFor and running can be called repeatedly. The destructor kills a child
 * that is still running.
 */
#include "platform/PlatformSupport.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace k5test {

Child::Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
             const std::string& outputFile) {
  std::vector<std::string> envText;
  std::set<std::string> changed;
  for (const auto& [k, v] : env) {
    changed.insert(k);
    // An empty value removes the variable, and any named variable replaces the inherited one.
    if (!v.empty()) envText.push_back(k + "=" + v);
  }
  for (char** e = environ; *e; ++e) {
    const std::string entry(*e);
    if (!changed.count(entry.substr(0, entry.find('=')))) envText.push_back(entry);
  }
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (auto& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard output is opened on the file first and then duplicated onto standard error, so both
  // end up in the same file.
  posix_spawn_file_actions_addopen(&actions, 1, outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  // posix_spawn does not search PATH, so argv[0] must be a path to the program.
  const int rc = posix_spawn(&pid_, argv[0].c_str(), &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
}

Child::~Child() {
  if (running()) {
    ::kill(pid_, SIGKILL);
    waitFor(10);
  }
}

std::optional<int> Child::waitFor(double seconds) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!status_) {
    int st = 0;
    // WNOHANG makes each check return at once; checks repeat every 20 ms until the deadline
    // passes.
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      status_ = st;
      break;
    }
    if (std::chrono::steady_clock::now() >= until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return status_;
}

bool Child::running() { return !waitFor(0); }

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// pump runs before each check, and done is tested at least once even when seconds is zero.
bool waitUntil(const std::function<bool()>& done, double seconds, const std::function<void()>& pump) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (true) {
    if (pump) pump();
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace k5test
