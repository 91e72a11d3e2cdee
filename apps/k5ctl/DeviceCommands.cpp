// k5ctl status | get | set | controls | reset
#include <cstdio>
#include <filesystem>

#include "Cli.h"
#include "core/emu/EmulatedK5Pro.h"
#include "core/link/Controls.h"
#include "core/state/DeviceState.h"

namespace k5ctl {

namespace {

using nlohmann::json;

// The identity lines come from `ctx.state`, filled when the unit was opened, while every control
// is read live from the device. A control that does not answer still gets printed, but the exit
// status becomes kFailed.
int status(Context& ctx, const std::vector<std::string>& args) {
  if (!args.empty()) return ctx.fail(kUsage, "status takes no arguments");
  auto& s = ctx.state;
  json j;
  j["name"] = s.deviceName;
  j["serial"] = s.deviceSn;
  j["firmwareVersion"] = s.deviceVersion;
  j["demo"] = ctx.demo;
  // An empty firmware version reads "unknown" in the text, but it stays an empty string in the
  // JSON.
  std::string text = "Device:           " + s.deviceName + (ctx.demo ? " (emulated)" : "") + "\n" +
                     "Serial:           " + s.deviceSn + "\n" +
                     "Firmware version: " + (s.deviceVersion.empty() ? "unknown" : s.deviceVersion) + "\n";
  bool allRead = true;
  json controls = json::object();
  for (const auto& c : k5::controls()) {
    // `read()` gives an optional; an empty one means the device did not answer for this control.
    const auto v = c.read();
    char line[160];
    if (!v) {
      allRead = false;
      // An unreadable control is a JSON null, so a script can tell it apart from a real zero.
      controls[c.name] = nullptr;
      // The name and its colon are padded to 17 columns so that the values line up; snprintf cuts
      // anything beyond the 160-byte buffer.
      std::snprintf(line, sizeof line, "%-17s (unreadable)\n", (std::string(c.name) + ":").c_str());
    } else {
      controls[c.name] = *v;
      // Only firmware-mode also shows the name of its mode next to the number.
      if (std::string(c.name) == "firmware-mode")
        std::snprintf(line, sizeof line, "%-17s %d (%s)\n", (std::string(c.name) + ":").c_str(), *v,
                      k5::firmwareModeName(*v));
      else
        std::snprintf(line, sizeof line, "%-17s %d\n", (std::string(c.name) + ":").c_str(), *v);
    }
    text += line;
  }
  j["controls"] = controls;
  // `text` is never empty here because the identity lines always end in '\n', so `back()` is
  // valid; the last control's newline is dropped.
  if (text.back() == '\n') text.pop_back();
  ctx.print(j, text);
  return allRead ? kOk : kFailed;
}

// An unknown name is a usage error (kUsage), while a device that does not answer is kFailed, so
// scripts can tell the two apart.
int get(Context& ctx, const std::vector<std::string>& args) {
  if (args.size() != 1) return ctx.fail(kUsage, "usage: k5ctl get <control>");
  const auto* c = k5::findControl(args[0]);
  if (!c) return ctx.fail(kUsage, "unknown control '" + args[0] + "' (see 'k5ctl controls')");
  const auto v = c->read();
  if (!v) return ctx.fail(kFailed, std::string("reading ") + c->name + " failed: the device did not answer");
  // The text form is the bare number, so a shell can use it directly.
  ctx.print(json{{"control", c->name}, {"value", *v}}, std::to_string(*v));
  return kOk;
}

// The checks run in order: known name, writable, parsable, in range. Only then is the device
// written, so bad input never reaches it. For example, with min 0, max 10 and value 11, the
// message is "takes 0..10, not 11".
int set(Context& ctx, const std::vector<std::string>& args) {
  if (args.size() != 2) return ctx.fail(kUsage, "usage: k5ctl set <control> <value>");
  const auto* c = k5::findControl(args[0]);
  if (!c) return ctx.fail(kUsage, "unknown control '" + args[0] + "' (see 'k5ctl controls')");
  if (!c->writable) return ctx.fail(kUsage, std::string(c->name) + " is read-only");
  int value = 0;
  if (!parseValue(args[1], value)) return ctx.fail(kUsage, "'" + args[1] + "' is not a number or on/off");
  if (value < c->min || value > c->max)
    return ctx.fail(kUsage, std::string(c->name) + " takes " + std::to_string(c->min) + ".." + std::to_string(c->max) +
                                ", not " + std::to_string(value));
  if (!c->write(value)) return ctx.fail(kFailed, std::string("setting ") + c->name + " failed: the device did not answer");
  std::string text = std::string(c->name) + " = " + std::to_string(value);
  // A firmware-mode change gets a note that the unit restarts.
  if (std::string(c->name) == "firmware-mode")
    text += std::string(" (") + k5::firmwareModeName(value) + "); the unit restarts to apply it";
  ctx.print(json{{"control", c->name}, {"value", value}}, text);
  return kOk;
}

// Needs no device: it only lists the static control table, and its arguments are ignored.
int listControls(Context& ctx, const std::vector<std::string>&) {
  json j = json::array();
  std::string text;
  for (const auto& c : k5::controls()) {
    j.push_back({{"name", c.name}, {"min", c.min}, {"max", c.max}, {"writable", c.writable},
                 {"description", c.description}});
    char line[200];
    std::snprintf(line, sizeof line, "%-14s %3d..%-3d %s  %s\n", c.name, c.min, c.max, c.writable ? "rw" : "ro",
                  c.description);
    text += line;
  }
  // Drops the final newline; an empty table leaves `text` empty.
  if (!text.empty()) text.pop_back();
  ctx.print(j, text);
  return kOk;
}

// Only the emulated unit can be reset. The saved demo state file is deleted, and errors go to
// `ec`, so a missing file is not a failure.
int reset(Context& ctx, const std::vector<std::string>& args) {
  if (!ctx.demo) return ctx.fail(kUsage, "reset applies to the emulated unit only (use --demo)");
  std::error_code ec;
  std::filesystem::remove(ctx.demoStatePath, ec);
  // Starts from a default EmulatedState, then puts the factory DSP image into both the running and
  // the stored copy and sets the state again.
  ctx.emulated->setState(k5::EmulatedState{});
  auto st = ctx.emulated->state();
  st.dspImage = st.dspStored = k5::EmulatedK5Pro::factoryDspImage();
  ctx.emulated->setState(st);
  ctx.print(json{{"reset", true}}, "emulated K5 Pro reset to factory state");
  return kOk;
}

}  // namespace

// Only status, get and set are marked as needing a device; reset works on `ctx.emulated` directly.
void addDeviceCommands(std::vector<Command>& out) {
  out.push_back({"status", "status                       identity and every control's state", true, status});
  out.push_back({"get", "get <control>                one control's value", true, get});
  out.push_back({"set", "set <control> <value>        set a control (numbers, or on/off for switches)", true, set});
  out.push_back({"controls", "controls                     the control names with their ranges", false, listControls});
  out.push_back({"reset", "reset                        (--demo) put the emulated unit back to factory state", false,
                 reset});
}

}  // namespace k5ctl
