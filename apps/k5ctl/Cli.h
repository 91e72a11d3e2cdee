#pragma once
// Shared pieces of k5ctl's commands.
#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

#include "core/state/DeviceState.h"

namespace k5 {
class EmulatedK5Pro;
class UsbBus;
}

namespace k5ctl {

// Exit statuses.
inline constexpr int kOk = 0;
inline constexpr int kUsage = 1;      // bad arguments or out-of-range value
inline constexpr int kNoDevice = 2;   // no K5 Pro present
inline constexpr int kFailed = 3;     // a transfer or file operation failed

struct Context {
  bool json = false;
  bool demo = false;
  std::string demoStatePath;
  std::shared_ptr<k5::EmulatedK5Pro> emulated;  // set in demo mode
  bool deviceFound = false;
  bool verbose = false;  // device diagnostics go to standard error
  // Where the unit is looked for, for a command that opens it only when it needs to.
  std::shared_ptr<k5::UsbBus> bus;
  // The opened unit's identity and levels, and the stored routes the commands work on.
  k5::DeviceState state;

  // Prints `j` as JSON, or `text` when not in JSON mode.
  void print(const nlohmann::json& j, const std::string& text) const;
  // Error message on standard error (and as {"error": …} on standard output with --json).
  int fail(int status, const std::string& message) const;
  // kNoDevice with the standard message unless a device was found.
  int requireDevice() const;
};

struct Command {
  const char* name;
  const char* usage;  // one or more lines for --help
  bool needsDevice;
  int (*run)(Context& ctx, const std::vector<std::string>& args);
};

// Command groups; each adds its commands to `out`.
void addDeviceCommands(std::vector<Command>& out);
void addDspCommands(std::vector<Command>& out);       // dsp …
void addPresetCommands(std::vector<Command>& out);    // preset …
void addSettingsCommands(std::vector<Command>& out);  // settings …
void addAudioCommands(std::vector<Command>& out);     // audio-status
void addRouteCommands(std::vector<Command>& out);     // route …, quit

// The running panel's audio status and routes' health, printed; false (nothing printed)
// when no panel runs. `status` is the exit status.
bool printPanelAudioStatus(Context& ctx, int& status);

// `j` as JSON text; bytes that are not UTF-8 become U+FFFD.
std::string dumpJson(const nlohmann::json& j, int indent = -1);

// Parses an integer or an on/off word ("on", "off", "true", "false", "yes", "no").
bool parseValue(const std::string& text, int& value);

}  // namespace k5ctl
