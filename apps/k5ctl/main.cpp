// k5ctl: the K5 Pro from the command line, on the same core as the panel.
#include <QCoreApplication>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "Cli.h"
#include "core/emu/EmulatedBus.h"
#include "core/link/Controls.h"
#include "core/link/DeviceLink.h"
#include "core/link/Discovery.h"
#include "core/link/LibusbBus.h"
#include "core/link/UsbIds.h"
#include "core/state/SettingsStore.h"
#include "core/util/Diagnostics.h"
#include "core/util/QtMainQueue.h"

namespace k5ctl {

std::string dumpJson(const nlohmann::json& j, int indent) {
  // Names and messages come from files and devices and need not be UTF-8: bytes that are
  // not become U+FFFD instead of ending the program.
  return j.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

// JSON mode prints only the JSON, and text mode only the text, both on standard output.
void Context::print(const nlohmann::json& j, const std::string& text) const {
  if (json)
    std::cout << dumpJson(j, 2) << std::endl;
  else
    std::cout << text << std::endl;
}

// The message always goes to standard error. In JSON mode an error object also goes to standard
// output for scripts that read only that. The status is returned so a command can end with `return
// ctx.fail(...)`.
int Context::fail(int status, const std::string& message) const {
  std::cerr << "k5ctl: " << message << std::endl;
  if (json) std::cout << dumpJson(nlohmann::json{{"error", message}, {"status", status}}, 2) << std::endl;
  return status;
}

int Context::requireDevice() const {
  if (deviceFound) return kOk;
  return fail(kNoDevice, demo ? "the emulated K5 Pro is not present"
                              : "no K5 Pro found (USB " + k5::hex4(k5::kVendorId) + ":" + k5::hex4(k5::kProductId) +
                                    "); is it plugged in, and does the udev rule grant access? Try --demo.");
}

// The words are tried first, then a base-10 integer. The integer is limited to ±1000000, so the
// cast to int cannot overflow. "on" gives 1, "42" gives 42, and "4x" and "" give false.
bool parseValue(const std::string& text, int& value) {
  static const std::pair<const char*, int> words[] = {{"on", 1},    {"off", 0}, {"true", 1},
                                                      {"false", 0}, {"yes", 1}, {"no", 0}};
  for (const auto& [w, v] : words)
    if (text == w) {
      value = v;
      return true;
    }
  // Without this check, `strtol` on "" would read 0 and stop at the terminator, and the empty
  // string would pass as 0.
  if (text.empty()) return false;
  char* end = nullptr;
  // `errno` is reset so that `ERANGE` reflects only this call.
  errno = 0;
  const long v = std::strtol(text.c_str(), &end, 10);
  if (*end != '\0' || errno == ERANGE || v < -1000000 || v > 1000000) return false;
  value = static_cast<int>(v);
  return true;
}

namespace {

void usage(const std::vector<Command>& commands, std::FILE* to) {
  std::fprintf(to,
               "Usage: k5ctl [options] <command> [arguments]\n"
               "\n"
               "Controls the K5 Pro USB audio interface.\n"
               "\n"
               "Options:\n"
               "  --demo            use the emulated K5 Pro (no hardware needed); its state is\n"
               "                    kept between runs in --state FILE\n"
               "  --state FILE      state file of the emulated unit\n"
               "                    (default $XDG_STATE_HOME/k5-pro-controller/demo-device.json)\n"
               "  --settings FILE   settings store file instead of the per-user one\n"
               "  --json            machine-readable output\n"
               "  --verbose         device diagnostics on standard error\n"
               "  -h, --help        this text\n"
               "\n"
               "Commands:\n");
  for (const auto& c : commands) std::fprintf(to, "  %s\n", c.usage);
  std::fprintf(to, "\nControls:\n");
  // This prints one line per control, with its range, marked when read-only.
  for (const auto& c : k5::controls())
    std::fprintf(to, "  %-14s %d..%d%s  %s\n", c.name, c.min, c.max, c.writable ? "" : " (read-only)", c.description);
  std::fprintf(to,
               "\nExit status: 0 success, 1 bad arguments or out-of-range value, 2 no device,\n"
               "3 the device or a file operation failed.\n");
}

}  // namespace
}  // namespace k5ctl

namespace {

// The order matters: the application, then the main queue, then `UsbShutdown`, which is destroyed
// first. Options are read only before the first plain word, and every later word goes to the
// command, so "route list --mode 2" keeps its --mode.
int run(int argc, char** argv) {
  using namespace k5ctl;
  QCoreApplication app(argc, argv);
  k5::QtMainQueue queue;
  k5::MainQueue::setMain(&queue);
  // Ends the USB side (channel, hot-plug thread, libusb context) before the queue that its
  // thread posts to, on every way out of main.
  k5::UsbShutdown usbShutdown;

  std::vector<Command> commands;
  addDeviceCommands(commands);
  addDspCommands(commands);
  addPresetCommands(commands);
  addSettingsCommands(commands);
  addAudioCommands(commands);
  addRouteCommands(commands);

  Context ctx;
  bool verbose = false;
  std::vector<std::string> rest;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Once the command word is seen, words starting with a dash pass through to the command
    // unchanged.
    if (!rest.empty()) {
      rest.push_back(a);
    } else if (a == "--demo") {
      ctx.demo = true;
    } else if (a == "--json") {
      ctx.json = true;
    } else if (a == "--verbose") {
      verbose = true;
    } else if (a == "--state" && i + 1 < argc) {
      ctx.demoStatePath = argv[++i];
    } else if (a == "--settings" && i + 1 < argc) {
      k5::SettingsStore::useFile(argv[++i]);
    } else if (a == "-h" || a == "--help" || a == "help") {
      usage(commands, stdout);
      return kOk;
    } else if (!a.empty() && a[0] == '-') {
      std::fprintf(stderr, "k5ctl: unknown option '%s'\n\n", a.c_str());
      usage(commands, stderr);
      return kUsage;
    } else {
      rest.push_back(a);
    }
  }
  if (rest.empty()) {
    usage(commands, stderr);
    return kUsage;
  }
  const Command* cmd = nullptr;
  for (const auto& c : commands)
    if (rest[0] == c.name) cmd = &c;
  if (!cmd) {
    std::fprintf(stderr, "k5ctl: unknown command '%s'\n\n", rest[0].c_str());
    usage(commands, stderr);
    return kUsage;
  }
  const std::vector<std::string> args(rest.begin() + 1, rest.end());

  ctx.verbose = verbose;
  k5::setDiagnosticStream(verbose ? stderr : nullptr);

  std::shared_ptr<k5::UsbBus> bus;
  if (ctx.demo) {
    if (ctx.demoStatePath.empty()) ctx.demoStatePath = k5::EmulatedK5Pro::defaultStatePath();
    ctx.emulated = std::make_shared<k5::EmulatedK5Pro>();
    std::string error;
    // Only "reset" may run when the emulated state file fails to load.
    if (!ctx.emulated->load(ctx.demoStatePath, error) && std::string(cmd->name) != "reset")
      return ctx.fail(kFailed, error);
    bus = k5::EmulatedBus::create(ctx.emulated);
  } else {
    bus = k5::LibusbBus::create(k5::kVendorId, k5::kProductId);
  }
  ctx.bus = bus;
  // Only commands that need a device connect here. The others connect themselves, if they need to.
  if (bus && cmd->needsDevice) {
    k5::registerHotPlug(bus, &ctx.state);
    ctx.deviceFound = k5::DeviceLink::interface() != nullptr;
  }
  if (cmd->needsDevice) {
    if (int r = ctx.requireDevice(); r != kOk) return r;
  }
  const int result = cmd->run(ctx, args);
  // The emulated state is saved after every command, whatever its result. A failed save replaces
  // the command's status with `kFailed`.
  if (ctx.demo) {
    std::string error;
    if (!ctx.emulated->save(ctx.demoStatePath, error)) return ctx.fail(kFailed, error);
  }
  // Early returns skip this call and rely on `usbShutdown`'s destructor instead.
  k5::shutdownHotPlug();
  return result;
}

}  // namespace

// Exit status 3 (`kFailed`) also covers exceptions that no command caught.
int main(int argc, char** argv) {
  // Whatever a command meets that it did not expect ends the run with a message and a
  // status of its own rather than an abort.
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "k5ctl: unexpected error: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "k5ctl: unexpected error\n");
  }
  return k5ctl::kFailed;
}
