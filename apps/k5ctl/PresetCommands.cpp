// k5ctl preset list | apply | import | export | rename | delete
#include <iostream>

#include "DspCli.h"
#include "dsp/DspSync.h"
#include "dsp/PresetLibrary.h"

namespace k5ctl {

namespace {

using nlohmann::json;
using k5::PresetLibrary;

// The library is reloaded under a capture, and on failure its first line becomes the message. The
// JSON also carries the folder, while the text lists only titles.
int list(Context& ctx, const std::vector<std::string>& args) {
  if (!args.empty()) return ctx.fail(kUsage, "usage: k5ctl preset list");
  DiagCapture cap(ctx);
  const auto entries = PresetLibrary::reloadList();
  const auto lines = cap.lines();
  if (!entries) {
    return failWithLines(ctx, kFailed, lines, Reason::firstLine, "the preset library cannot be read");
  }
  json j = json::array();
  std::string text;
  for (const auto& e : *entries) {
    j.push_back({{"name", e.title}, {"file", e.fileUrl}, {"builtIn", e.builtIn}});
    // The built-in preset is marked so it can be told from library files.
    text += e.title + (e.builtIn ? "  (built-in)" : "") + "\n";
  }
  if (!text.empty()) text.pop_back();
  ctx.print(json{{"folder", PresetLibrary::folder()}, {"presets", j}}, text);
  return kOk;
}

int apply(Context& ctx, const std::vector<std::string>& args) {
  if (args.size() != 1) return ctx.fail(kUsage, "usage: k5ctl preset apply <name|file.dsp5pro>");
  return applyPreset(ctx, args[0]);
}

// Connects before reading the file. `sent` is set only if importPreset calls the callback, so a
// callback that never runs leaves 0 and ends in the "only 0 of 63" failure.
int import(Context& ctx, const std::vector<std::string>& args) {
  if (args.size() != 1) return ctx.fail(kUsage, "usage: k5ctl preset import <file.dsp5pro>");
  if (!connectDevice(ctx)) return kNoDevice;
  int sent = 0;
  DiagCapture cap(ctx);
  const auto s = PresetLibrary::importPreset(args[0], [&](const k5::DSPSetting& setting) {
    sent = k5::dsp::writeAll(setting);
  });
  const auto lines = cap.lines();
  if (!s) {
    return failWithLines(ctx, kFailed, lines, Reason::firstLine, "the preset could not be read");
  }
  // The core's messages go to standard output in text mode and into "messages" in JSON.
  printLines(ctx, lines, false);
  if (sent != static_cast<int>(k5::dspParams().size()))
    return ctx.fail(kFailed, "only " + std::to_string(sent) + " of 63 parameters reached the device");
  ctx.print(json{{"imported", args[0]}, {"messages", lines}}, "applied " + args[0]);
  return kOk;
}

// The built-in name is refused before connecting. Other names resolve to the library folder
// through presetPath.
int exportPreset(Context& ctx, const std::vector<std::string>& args) {
  if (args.size() != 1) return ctx.fail(kUsage, "usage: k5ctl preset export <name|file.dsp5pro>");
  if (args[0] == PresetLibrary::kDefaultName)
    return ctx.fail(kUsage, std::string("\"") + PresetLibrary::kDefaultName + "\" is the built-in preset's name");
  if (!connectDevice(ctx)) return kNoDevice;
  const std::string path = presetPath(args[0]);
  DiagCapture cap(ctx);
  // What the device runs now, as the DSP window shows it after its first read; a read that
  // did not come back whole would save zeros as a preset.
  bool whole = false;
  const k5::DSPSetting s = k5::dsp::readAll(&whole);
  // This returns with the general message; the capture is dropped and its lines are not shown.
  if (!whole) return ctx.fail(kFailed, "reading the DSP parameters failed; nothing was saved");
  const bool ok = PresetLibrary::exportPreset(s, path);
  const auto lines = cap.lines();
  if (!ok) {
    // For a write failure the last captured line is taken as the reason.
    return failWithLines(ctx, kFailed, lines, Reason::lastLine, "the preset could not be written");
  }
  ctx.print(json{{"exported", path}}, "saved " + path);
  return kOk;
}

// The results map to statuses: done gives kOk, reserved gives a fixed kUsage message, refused
// gives kUsage with the core's last line, and anything else gives kFailed.
int rename(Context& ctx, const std::vector<std::string>& args) {
  if (args.size() != 2) return ctx.fail(kUsage, "usage: k5ctl preset rename <name> <new name>");
  DiagCapture cap(ctx);
  const auto entry = PresetLibrary::findEntry(args[0]);
  if (!entry) return ctx.fail(kUsage, "no preset named '" + args[0] + "' (see 'k5ctl preset list')");
  const auto r = PresetLibrary::renamePreset(*entry, args[1]);
  const auto lines = cap.lines();
  switch (r) {
    case PresetLibrary::Result::done:
      printLines(ctx, lines, false);
      ctx.print(json{{"renamed", args[0]}, {"to", args[1]}}, "renamed " + args[0] + " to " + args[1]);
      return kOk;
    case PresetLibrary::Result::reserved:
      return ctx.fail(kUsage, std::string("\"") + PresetLibrary::kDefaultName +
                                  "\" is reserved for the built-in preset; nothing was renamed");
    case PresetLibrary::Result::refused:
      return failWithLines(ctx, kUsage, lines, Reason::lastLine, "refused");
    default:
      return failWithLines(ctx, kFailed, lines, Reason::lastLine, "renaming failed");
  }
}

// A missing name is kUsage. After the delete, refused maps to kUsage and any other result except
// done maps to kFailed, both with the core's last line as the reason.
int remove(Context& ctx, const std::vector<std::string>& args) {
  if (args.size() != 1) return ctx.fail(kUsage, "usage: k5ctl preset delete <name>");
  DiagCapture cap(ctx);
  const auto entry = PresetLibrary::findEntry(args[0]);
  if (!entry) return ctx.fail(kUsage, "no preset named '" + args[0] + "' (see 'k5ctl preset list')");
  // Asking on the command line would stop scripts; naming the preset is the confirmation.
  const auto r = PresetLibrary::deletePreset(*entry, true);
  const auto lines = cap.lines();
  if (r == PresetLibrary::Result::done) {
    ctx.print(json{{"deleted", args[0]}}, "deleted " + args[0]);
    return kOk;
  }
  return failWithLines(ctx, r == PresetLibrary::Result::refused ? kUsage : kFailed, lines, Reason::lastLine,
                       "deleting failed");
}

int preset(Context& ctx, const std::vector<std::string>& args) {
  return runSubCommand(ctx, args,
                       {{"list", list}, {"apply", apply}, {"import", import}, {"export", exportPreset},
                        {"rename", rename}, {"delete", remove}},
                       "usage: k5ctl preset list|apply|import|export|rename|delete … (see k5ctl --help)");
}

}  // namespace

// Marked as not needing a device; only apply, import and export connect, and they do so
// themselves.
void addPresetCommands(std::vector<Command>& out) {
  out.push_back({"preset",
                 "preset list                  the presets of the library (Documents/ZELNova) and the built-in one\n"
                 "  preset apply <name|file>     send a preset to the device\n"
                 "  preset import <file>         send a preset file to the device and file a copy in the library\n"
                 "  preset export <name|file>    save the device's current parameters as a preset\n"
                 "  preset rename <name> <new>   rename a preset of the library\n"
                 "  preset delete <name>         delete a preset of the library",
                 false, preset});
}

}  // namespace k5ctl
