// k5ctl settings export FILE.zel | settings import FILE.zel
#include <iostream>

#include "DspCli.h"
#include "core/state/DeviceState.h"
#include "dsp/SettingsFile.h"

namespace k5ctl {

namespace {

using nlohmann::json;
using k5::SettingsFile;

int exportFile(Context& ctx, const std::vector<std::string>& args) {
  if (args.size() != 1) return ctx.fail(kUsage, "usage: k5ctl settings export <file.zel>");
  std::string path = args[0];
  // The save panel allows only this type; the tool adds it the same way.
  if (path.size() < 4 || path.compare(path.size() - 4, 4, ".zel") != 0) path += ".zel";
  if (!connectDevice(ctx)) return kNoDevice;
  // The panel's poll keeps the state current; the tool reads it once.
  if (!k5::pullStateFromDevice(ctx.state)) return ctx.fail(kFailed, "reading the device's state failed");
  DiagCapture cap(ctx);
  const bool ok = SettingsFile(ctx.state).exportFile(path);
  const auto lines = cap.lines();
  if (!ok) {
    return failWithLines(ctx, kFailed, lines, Reason::lastLine, "the settings file could not be written");
  }
  ctx.print(json{{"exported", path}}, "saved " + path);
  return kOk;
}

int importFile(Context& ctx, const std::vector<std::string>& args) {
  if (args.size() != 1) return ctx.fail(kUsage, "usage: k5ctl settings import <file.zel>");
  if (!connectDevice(ctx)) return kNoDevice;
  // The routing map that applies is the current firmware mode's.
  if (!k5::pullStateFromDevice(ctx.state)) return ctx.fail(kFailed, "reading the device's state failed");
  k5::ImportResult r;
  std::vector<std::string> lines;
  {
    DiagCapture cap(ctx);
    r = SettingsFile(ctx.state).importFile(args[0]);
    lines = cap.lines();
  }
  if (!r.applied) {
    printLines(ctx, lines, true);
    return ctx.fail(kFailed, r.alert.messageText + ": " + r.alert.informativeText);
  }
  // What the panel does when the import is announced: the device takes the imported levels
  // and switches.
  if (!k5::pushStateToDevice(ctx.state)) return ctx.fail(kFailed, "the device did not take every imported level and switch");
  ctx.print(json{{"imported", args[0]}}, "applied " + args[0] + " to " + ctx.state.deviceName);
  return kOk;
}

int settings(Context& ctx, const std::vector<std::string>& args) {
  return runSubCommand(ctx, args, {{"export", exportFile}, {"import", importFile}},
                       "usage: k5ctl settings export|import <file.zel>");
}

}  // namespace

void addSettingsCommands(std::vector<Command>& out) {
  out.push_back({"settings",
                 "settings export <file.zel>   save levels, switches, routing maps and names in a settings file\n"
                 "  settings import <file.zel>   load a settings file made for this model and apply it",
                 false, settings});
}

}  // namespace k5ctl
