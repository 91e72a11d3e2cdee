// k5ctl dsp read | set | apply | save | edit | meters | params
#include <QCoreApplication>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <thread>

#include "DspCli.h"
#include "core/emu/EmulatedBus.h"
#include "core/link/DeviceLink.h"
#include "core/link/Discovery.h"
#include "core/link/LibusbBus.h"
#include "core/link/UsbIds.h"
#include "core/state/NotificationCenter.h"
#include "core/state/NotificationNames.h"
#include "core/util/Diagnostics.h"
#include "dsp/DspSync.h"
#include "dsp/PresetLibrary.h"

namespace k5ctl {

using nlohmann::json;

// Every "--json" is removed wherever it appears and turns JSON mode on. The first remaining word
// picks the subcommand, which gets the rest. For example, ["read","--json"] runs read with no
// arguments in JSON mode. No words, or an unknown name, fail with `usage` and kUsage.
int runSubCommand(Context& ctx, const std::vector<std::string>& all, const std::vector<SubCommand>& subs,
                  const char* usage) {
  std::vector<std::string> args;
  for (const auto& a : all) {
    if (a == "--json")
      ctx.json = true;
    else
      args.push_back(a);
  }
  // Names are matched exactly, and the first match in `subs` wins.
  if (!args.empty())
    for (const auto& sub : subs)
      if (args[0] == sub.name) return sub.run(ctx, std::vector<std::string>(args.begin() + 1, args.end()));
  return ctx.fail(kUsage, usage);
}

// The bus is opened at most once per run: once `deviceFound` is set, later calls only recheck it.
// The demo bus serves the shared `ctx.emulated` unit. The unit counts as found when DeviceLink has
// an interface after hot-plug registration.
bool connectDevice(Context& ctx) {
  if (!ctx.deviceFound) {
    std::shared_ptr<k5::UsbBus> bus;
    if (ctx.demo)
      bus = k5::EmulatedBus::create(ctx.emulated);
    else
      bus = k5::LibusbBus::create(k5::kVendorId, k5::kProductId);
    // A bus that could not be created is not registered, so the interface stays null and
    // requireDevice prints the standard message.
    if (bus) k5::registerHotPlug(bus, &ctx.state);
    ctx.deviceFound = k5::DeviceLink::interface() != nullptr;
  }
  return ctx.requireDevice() == kOk;
}

// open_memstream gives a growing memory buffer; if it fails, the diagnostic destination is left
// unchanged and `lines()` returns nothing.
DiagCapture::DiagCapture(const Context& ctx) : ctx_(ctx) {
  stream_ = open_memstream(&buffer_, &size_);
  if (stream_) k5::setDiagnosticStream(stream_);
}

DiagCapture::~DiagCapture() {
  // The destination is reset before the stream is closed, so the core never writes to a closed
  // stream. This runs even when the capture never opened.
  k5::setDiagnosticStream(ctx_.verbose ? stderr : nullptr);
  if (stream_) std::fclose(stream_);
  // The buffer is freed only after fclose, because the stream keeps updating `buffer_` until it is
  // closed.
  std::free(buffer_);
}

std::vector<std::string> DiagCapture::lines() {
  std::vector<std::string> out;
  if (!stream_) return out;
  // fflush makes `buffer_` and `size_` cover everything written so far.
  std::fflush(stream_);
  const std::string text(buffer_, size_);
  bool inDump = false;
  std::size_t pos = 0;
  // Splits on '\n'; a last line without a newline is still taken. Empty lines are dropped.
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    // Whole-setting dumps are for the log, not for the user.
    if (line == "DSPSetting {") inDump = true;
    if (!inDump && !line.empty()) out.push_back(line);
    if (inDump && line == "}") inDump = false;
  }
  return out;
}

void printLines(const Context& ctx, const std::vector<std::string>& lines, bool failed) {
  // In JSON mode nothing is printed, so standard output holds only the JSON document.
  if (ctx.json) return;
  for (const auto& l : lines) (failed ? std::cerr : std::cout) << l << "\n";
}

// Example: with lines ["A","B","C"] and lastLine, "A" and "B" go to standard error and the command
// fails with "C". With firstLine, "B" and "C" go first and "A" is the message.
int failWithLines(const Context& ctx, int status, const std::vector<std::string>& lines, Reason which,
                  const std::string& fallback) {
  if (lines.empty()) return ctx.fail(status, fallback);
  std::vector<std::string> others = lines;
  std::string message;
  if (which == Reason::firstLine) {
    message = others.front();
    others.erase(others.begin());
  } else {
    message = others.back();
    others.pop_back();
  }
  printLines(ctx, others, true);
  return ctx.fail(status, message);
}

// The built-in name is checked first. Then anything with a '/' or ending in the extension is taken
// as a path, and any other word is put into the library folder with the extension added. An
// argument that is only the extension does not count, because the length must exceed the
// extension's.
std::string presetPath(const std::string& arg) {
  if (arg == k5::PresetLibrary::kDefaultName) return k5::PresetLibrary::builtInPath();
  const std::string ext = std::string(".") + k5::PresetLibrary::kExtension;
  const bool endsWithExt = arg.size() > ext.size() && arg.compare(arg.size() - ext.size(), ext.size(), ext) == 0;
  if (arg.find('/') != std::string::npos || endsWithExt) return arg;
  return k5::PresetLibrary::folder() + "/" + arg + ext;
}

namespace {

// Nests the fields under their sub-record key. Flag fields take `others.TrackMono` rather than
// going through `fieldValue`.
json settingJson(const k5::DSPSetting& s) {
  json j = json::object();
  for (const auto& f : k5::dspFields()) {
    const char* rec = k5::subRecordInfo(f.record).key;
    if (f.isFlag)
      j[rec][f.name] = s.others.TrackMono;
    else
      j[rec][f.name] = k5::fieldValue(s, f);
  }
  return j;
}

// One "qualified name = value" line per field, in the order of the field table, with the final
// newline dropped.
std::string settingText(const k5::DSPSetting& s) {
  std::string text;
  for (const auto& f : k5::dspFields()) {
    text += f.qualifiedName() + " = ";
    text += f.isFlag ? std::to_string(s.others.TrackMono) : k5::floatText(k5::fieldValue(s, f));
    text += "\n";
  }
  if (!text.empty()) text.pop_back();
  return text;
}

// "1,1,1,3" → an address.
std::optional<k5::DspParamAddress> parseAddress(const std::string& text) {
  int v[4];
  char tail;
  if (std::sscanf(text.c_str(), "%d,%d,%d,%d%c", &v[0], &v[1], &v[2], &v[3], &tail) != 4) return std::nullopt;
  return k5::DspParamAddress{v[0], v[1], v[2], v[3]};
}

bool parseFloat(const std::string& text, float& out) {
  if (text == "on" || text == "off") {
    out = text == "on" ? 1.0f : 0.0f;
    return true;
  }
  // Needed because strtof on "" leaves `end` at the terminator, which would accept 0.
  if (text.empty()) return false;
  char* end = nullptr;
  out = std::strtof(text.c_str(), &end);
  // The whole text must be consumed, and inf or nan are refused.
  return *end == '\0' && std::isfinite(out);
}

std::string addressText(const k5::DspParamAddress& a) {
  return std::to_string(a.feature) + "," + std::to_string(a.channel) + "," + std::to_string(a.function) + "," +
         std::to_string(a.no);
}

// Connects only after the arguments are checked, so a usage error never opens the device.
int read(Context& ctx, const std::vector<std::string>& args) {
  if (!args.empty()) return ctx.fail(kUsage, "usage: k5ctl dsp read [--json]");
  if (!connectDevice(ctx)) return kNoDevice;
  bool whole = false;
  const k5::DSPSetting s = k5::dsp::readAll(&whole);
  // A block that did not come back would print as zeros that the device does not run.
  if (!whole)
    return ctx.fail(kFailed, "reading the DSP parameters failed: the device did not answer every block whole");
  ctx.print(settingJson(s), settingText(s));
  return kOk;
}

// The address form is tried first, then the field name. An address resolves only if it is in the
// parameter table.
int set(Context& ctx, const std::vector<std::string>& args) {
  if (args.size() != 2) return ctx.fail(kUsage, "usage: k5ctl dsp set <parameter|feature,channel,function,no> <value>");
  const k5::DspParam* p = nullptr;
  if (auto a = parseAddress(args[0]))
    p = k5::findDspParam(*a);
  else if (const auto* f = k5::findDspField(args[0]))
    p = k5::findDspParam(*f);
  // Tells apart a field that is known by name but has no device address from a name that is
  // unknown.
  if (!p) {
    if (const auto* f = k5::findDspField(args[0]))
      return ctx.fail(kUsage, f->qualifiedName() + " has no address on the device and is never written");
    return ctx.fail(kUsage, "unknown DSP parameter '" + args[0] + "' (see 'k5ctl dsp params')");
  }
  float v = 0;
  if (!parseFloat(args[1], v)) return ctx.fail(kUsage, "'" + args[1] + "' is not a number");
  const auto& f = *p->field;
  // Flags must be exactly 0 or 1, then every value must lie within the field's min and max. Both
  // checks run before connecting.
  if (f.isFlag && v != 0.0f && v != 1.0f) return ctx.fail(kUsage, f.qualifiedName() + " takes 0 or 1 (off/on)");
  if (v < f.min || v > f.max)
    return ctx.fail(kUsage, f.qualifiedName() + " takes " + k5::floatText(f.min) + " … " + k5::floatText(f.max) +
                                ", not " + args[1]);
  if (!connectDevice(ctx)) return kNoDevice;
  if (!k5::dsp::writeParam(p->address, v))
    return ctx.fail(kFailed, "writing " + f.qualifiedName() + " failed: the device did not answer");
  // Flags print as integers, other values through floatText.
  const std::string value = f.isFlag ? std::to_string(static_cast<int>(v)) : k5::floatText(v);
  ctx.print(json{{"parameter", f.qualifiedName()}, {"address", addressText(p->address)}, {"value", v}},
            f.qualifiedName() + " = " + value + "  (" + addressText(p->address) + ")");
  return kOk;
}

int apply(Context& ctx, const std::vector<std::string>& args) {
  if (args.size() != 1) return ctx.fail(kUsage, "usage: k5ctl dsp apply <preset name|file.dsp5pro>");
  return applyPreset(ctx, args[0]);
}

int save(Context& ctx, const std::vector<std::string>& args) {
  if (!args.empty()) return ctx.fail(kUsage, "usage: k5ctl dsp save");
  if (!connectDevice(ctx)) return kNoDevice;
  if (!k5::dsp::saveToDevice()) return ctx.fail(kFailed, "saving on the device failed: the device did not answer");
  ctx.print(json{{"saved", true}}, "the device stored its current DSP parameters");
  return kOk;
}

// Only the literal words on and off are accepted here, not numbers.
int edit(Context& ctx, const std::vector<std::string>& args) {
  if (args.size() != 1 || (args[0] != "on" && args[0] != "off"))
    return ctx.fail(kUsage, "usage: k5ctl dsp edit on|off");
  if (!connectDevice(ctx)) return kNoDevice;
  const bool on = args[0] == "on";
  if (!k5::dsp::setEditing(on)) return ctx.fail(kFailed, "the device did not answer");
  ctx.print(json{{"editing", on}}, std::string("DSP editing ") + (on ? "on" : "off"));
  return kOk;
}

// The defaults are one reading at 100 ms. --follow turns a count of 1 into -1 (no limit), so
// "--follow --count 5" reads five times, while "--count 5 --follow" keeps 5. Each number must be
// between 1 and 1000000.
int meters(Context& ctx, const std::vector<std::string>& args) {
  bool follow = false;
  long count = 1;
  long intervalMs = 100;
  for (std::size_t i = 0; i < args.size(); ++i) {
    char* end = nullptr;
    if (args[i] == "--follow") {
      follow = true;
      if (count == 1) count = -1;
    } else if ((args[i] == "--count" || args[i] == "--interval") && i + 1 < args.size()) {
      const long v = std::strtol(args[i + 1].c_str(), &end, 10);
      if (*end != '\0' || v < 1 || v > 1000000) return ctx.fail(kUsage, args[i] + " takes a positive number");
      (args[i] == "--count" ? count : intervalMs) = v;
      ++i;
    } else {
      return ctx.fail(kUsage, "usage: k5ctl dsp meters [--follow] [--count N] [--interval MS]");
    }
  }
  if (!follow) count = count < 1 ? 1 : count;
  if (!connectDevice(ctx)) return kNoDevice;
  // The removal reaches us through the main queue, which this loop runs between reads.
  bool removed = false;
  auto removal = k5::observe(k5::notes::rawDeviceRemoved, [&removed](const k5::Notification&) { removed = true; });
  int status = kOk;
  // A negative count loops until removal. The sleep falls only between readings, never before the
  // first.
  for (long n = 0; count < 0 || n < count; ++n) {
    if (n > 0) std::this_thread::sleep_for(std::chrono::milliseconds(intervalMs));
    const auto m = k5::dsp::readMeters();
    if (!m) {
      // A unit that went away ends the follow; a read that failed for another reason is
      // reported and the next one tried.
      for (int i = 0; i < 10 && !removed; ++i) {
        QCoreApplication::processEvents();
        if (auto bus = k5::currentBus(); bus && bus->present().empty()) removed = true;
        if (!removed) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      if (removed) return ctx.fail(kFailed, "the K5 Pro was removed");
      // Without --follow this failure ends the command. With --follow the loop goes on, but the
      // final status stays kFailed even if later reads succeed.
      status = ctx.fail(kFailed, "reading the meters failed: the device did not answer in full");
      if (!follow) return status;
      continue;
    }
    json j = json::object();
    std::string text;
    // Each meter name is paired with the value at the same index, and meterDb converts that raw
    // level for display.
    const auto& names = k5::LeverMeters::names();
    const auto values = m->values();
    for (std::size_t i = 0; i < names.size(); ++i) {
      const float db = k5::meterDb(values[i]);
      j[names[i]] = {{"level", values[i]}, {"dB", db}};
      char buf[64];
      std::snprintf(buf, sizeof buf, "%s%s %.1f dB", i ? "  " : "", names[i], static_cast<double>(db));
      text += buf;
    }
    // One line per reading, in JSON mode a compact object. std::endl flushes, so --follow output
    // appears as it comes.
    if (ctx.json)
      std::cout << dumpJson(j) << std::endl;
    else
      std::cout << text << std::endl;
  }
  return status;
}

int params(Context& ctx, const std::vector<std::string>& args) {
  json j = json::array();
  std::string text;
  for (const auto& p : k5::dspParams()) {
    const auto& f = *p.field;
    j.push_back(
        {{"parameter", f.qualifiedName()}, {"address", addressText(p.address)}, {"min", f.min}, {"max", f.max}});
    char line[160];
    std::snprintf(line, sizeof line, "%-22s %-8s %s … %s\n", f.qualifiedName().c_str(), addressText(p.address).c_str(),
                  k5::floatText(f.min).c_str(), k5::floatText(f.max).c_str());
    text += line;
  }
  if (!text.empty()) text.pop_back();
  ctx.print(j, text);
  return kOk;
}

// The "dsp" command is marked as not needing a device; each subcommand connects itself when it
// must.
int dsp(Context& ctx, const std::vector<std::string>& args) {
  return runSubCommand(ctx, args,
                       {{"read", read},
                        {"set", set},
                        {"apply", apply},
                        {"save", save},
                        {"edit", edit},
                        {"meters", meters},
                        {"params", params}},
                       "usage: k5ctl dsp read|set|apply|save|edit|meters|params … (see k5ctl --help)");
}

}  // namespace

// The preset is read under a capture so that the core's own message becomes the error. The capture
// ends before connecting, so device diagnostics are not swallowed. A bad file fails without
// touching the device.
int applyPreset(Context& ctx, const std::string& arg) {
  const std::string path = presetPath(arg);
  std::optional<k5::DSPSetting> s;
  {
    DiagCapture cap(ctx);
    s = k5::PresetLibrary::readPreset(path);
    if (!s) {
      const auto lines = cap.lines();
      return failWithLines(ctx, kFailed, lines, Reason::firstLine, "the preset could not be read");
    }
  }
  if (!connectDevice(ctx)) return kNoDevice;
  // The clamped copy only feeds the warnings on standard error; `writeAll` is given `*s`.
  const k5::DSPSetting clamped = s->sanitised();
  for (const auto& f : k5::dspFields())
    if (!f.isFlag && k5::fieldValue(*s, f) != k5::fieldValue(clamped, f) && !ctx.json)
      std::cerr << "k5ctl: " << f.qualifiedName() << " = " << k5::floatText(k5::fieldValue(*s, f))
                << " is out of range; the device gets " << k5::floatText(k5::fieldValue(clamped, f)) << "\n";
  const int sent = k5::dsp::writeAll(*s);
  // Success needs every entry of the parameter table to be sent; the message's total is the fixed
  // number 63.
  if (sent != static_cast<int>(k5::dspParams().size()))
    return ctx.fail(kFailed, "only " + std::to_string(sent) + " of 63 parameters reached the device");
  ctx.print(json{{"applied", path}, {"parameters", sent}},
            "applied " + arg + " (" + std::to_string(sent) + " parameters)");
  return kOk;
}

void addDspCommands(std::vector<Command>& out) {
  out.push_back({"dsp",
                 "dsp read [--json]            the effects processor's whole parameter set\n"
                 "  dsp set <param> <value>      one parameter, by name (c1Freq3) or address (1,1,1,3)\n"
                 "  dsp apply <preset|file>      send a preset to the device\n"
                 "  dsp save                     make the device keep its current parameters\n"
                 "  dsp edit on|off              tell the device that editing begins or ends\n"
                 "  dsp meters [--follow] [--count N] [--interval MS]   the processor's level meters\n"
                 "  dsp params                   parameter names, addresses and ranges",
                 false, dsp});
}

}  // namespace k5ctl
