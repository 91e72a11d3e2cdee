#pragma once
// Running the programs under test as child processes, and waiting for things to happen.
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace k5test {

class Child {
 public:
  // Starts `argv` with the environment changed by `env` (an empty value unsets the
  // variable); its standard output and error go to `outputFile`.
  Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
        const std::string& outputFile);
  ~Child();  // kills it if still running
  // The wait status once it ended within `seconds`; nothing while it still runs.
  std::optional<int> waitFor(double seconds);
  bool running();
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

std::string readFile(const std::string& path);
// Calls `pump` and tests `done` until it holds or `seconds` pass.
bool waitUntil(const std::function<bool()>& done, double seconds, const std::function<void()>& pump = {});

}  // namespace k5test
