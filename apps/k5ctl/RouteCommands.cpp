// k5ctl route …, audio-status and quit: the routes of the running panel over the session
// bus; without a running panel, the stored routes that the next start restores.
//
// Channel names: sources in1..inN (the interface's inputs, the grid's rows M1, M2, L3, …)
// and play1..play8 (the software playback channels, the grid's O1..O8); destinations
// out1..outN (the interface's outputs, H1, H2, …) and rec1..rec8 (the loopback's recording
// channels, L1..L8). A pair ("in1-2", "out3-4") routes channel by channel.
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusInterface>
#include <QDBusMetaType>
#include <QDBusReply>
#include <cmath>
#include <cstdio>
#include <optional>

#include "Cli.h"
#include "core/link/DeviceLink.h"
#include "core/link/Discovery.h"
#include "core/state/DeviceState.h"
#include "core/state/RouteSettings.h"
#include "core/state/SettingsStore.h"
#include "engine/RoutingModel.h"
#include "platform/AppIdentity.h"
#include "service/BusInterface.h"

namespace k5ctl {

namespace {

using nlohmann::json;

// One side of a route: the 1-based rows (sources) or columns (destinations) it names.
struct Channels {
  std::vector<int> numbers;
};

// "in3", "play1-2": rows of `mode`; "out1", "rec7-8": columns. Nothing when the name is
// not one of the mode's channels.
std::optional<Channels> parseChannels(const std::string& text, bool source, int mode) {
  // The count of hardware channels decides both where the play and rec numbers start and how many
  // in and out channels a name may reach.
  const int hardware = k5::routing::hardwareChannels(mode);
  const std::pair<const char*, int> kinds[] = {{source ? "in" : "out", 0},
                                               {source ? "play" : "rec", hardware}};
  for (const auto& [prefix, offset] : kinds) {
    const std::string p = prefix;
    // `rfind(p, 0) == 0` is a prefix test. "in3" matches "in", "play1" matches "play", and a name
    // with neither prefix reaches the `nullopt` at the end.
    if (text.rfind(p, 0) != 0) continue;
    const std::string rest = text.substr(p.size());
    int first = 0, last = 0;
    char dash = 0, extra = 0;
    // "3" scans as n == 1. "1-2" scans as n == 3 with a dash. "1-2x" reads a fourth field (n ==
    // 4), and "1-" stops at n == 2, so both are refused on the next line, as is "1-3" because its
    // second number is not first + 1.
    const int n = std::sscanf(rest.c_str(), "%d%c%d%c", &first, &dash, &last, &extra);
    if (n == 1) last = first;
    else if (n != 3 || dash != '-' || last != first + 1) return std::nullopt;
    // Printing the numbers back and comparing them with the text refuses forms that `sscanf`
    // accepts. "01" scans as 1 but prints as "1", and "+1" and " 1" fail the same way.
    if (std::to_string(first) + (n == 3 ? "-" + std::to_string(last) : "") != rest) return std::nullopt;
    const int count = offset == 0 ? hardware : k5::routing::kLoopbackChannels;
    // Any two consecutive channels pass here, whether they start on an odd or an even number.
    // `pairVolume` adds its own odd-first check.
    if (first < 1 || last > count) return std::nullopt;
    Channels c;
    // The stored number is the 1-based grid row or column. With 4 hardware channels, "rec7-8"
    // gives 11 and 12.
    for (int k = first; k <= last; ++k) c.numbers.push_back(offset + k);
    return c;
  }
  return std::nullopt;
}

// This reverses the numbering of `parseChannels`: numbers up to the hardware count are in/out, and
// higher numbers are play/rec less that count. With 4 hardware channels, 6 prints as play2 or
// rec2.
std::string channelName(int number, bool source, int mode) {
  const int hardware = k5::routing::hardwareChannels(mode);
  if (number <= hardware) return (source ? "in" : "out") + std::to_string(number);
  return (source ? "play" : "rec") + std::to_string(number - hardware);
}

// The panel counts as running when the session bus is connected and the main program's name is
// registered on it.
bool panelRunning() {
  auto bus = QDBusConnection::sessionBus();
  return bus.isConnected() && bus.interface() &&
         bus.interface()->isServiceRegistered(QString::fromUtf8(k5::platform::kMainProgramId)).value();
}

// Each caller builds a fresh proxy to the panel's exported object on the session bus and keeps it
// only for its own calls.
QDBusInterface panel() {
  return QDBusInterface(QString::fromUtf8(k5::platform::kMainProgramId), k5::service::kObjectPath,
                        k5::service::kInterface, QDBusConnection::sessionBus());
}

// `InvalidArgs` from the panel means the arguments it got were refused, so the status is `kUsage`.
// Every other bus error is `kFailed`. The status is returned so callers can return it directly.
int busError(Context& ctx, const QDBusError& e) {
  const bool invalid = e.type() == QDBusError::InvalidArgs;
  return ctx.fail(invalid ? kUsage : kFailed, "the panel refused: " + e.message().toStdString());
}

// The routes' firmware mode: the running panel's, else --mode, else the unit's.
struct Target {
  // When true, the commands go to the panel over the bus; otherwise they read and write the
  // settings store for the next start.
  bool live = false;
  // Stays 0 until `findTarget` sets it to a mode from 1 to 4.
  int mode = 0;
};

// Only the first "--mode N" is taken out of `args`. A "--mode" that is the last word has no value,
// stays in `args`, and later counts as an extra argument. A running panel's mode overrides --mode,
// and a different --mode is an error. Without a panel, --mode wins, else the unit is asked.
int findTarget(Context& ctx, std::vector<std::string>& args, Target& t) {
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] != "--mode") continue;
    if (!parseValue(args[i + 1], t.mode) || t.mode < 1 || t.mode > 4)
      return ctx.fail(kUsage, "--mode takes 1 to 4");
    // The flag and its value both go, so the callers see only the verb's own words.
    args.erase(args.begin() + static_cast<long>(i), args.begin() + static_cast<long>(i) + 2);
    break;
  }
  // A demo run never talks to a panel, so its routes always go to the settings store.
  t.live = !ctx.demo && panelRunning();
  if (t.live) {
    auto p = panel();
    QDBusReply<QVariantMap> state = p.call("State");
    if (!state.isValid()) return busError(ctx, state.error());
    const int mode = state.value().value("firmwareMode").toInt();
    if (t.mode && t.mode != mode)
      return ctx.fail(kUsage, "the running panel is in firmware mode " + std::to_string(mode));
    t.mode = mode;
    // A panel without a unit reports firmware mode 0.
    if (!t.mode) return ctx.fail(kNoDevice, "the running panel has no unit connected");
    return kOk;
  }
  // "route" is registered without `needsDevice`, so `run` has not connected yet. The unit is
  // looked for here only when no --mode was given.
  if (!t.mode && !ctx.deviceFound && ctx.bus) {
    k5::registerHotPlug(ctx.bus, &ctx.state);
    ctx.deviceFound = k5::DeviceLink::interface() != nullptr;
  }
  if (!t.mode && ctx.deviceFound) {
    std::uint8_t m = 0;
    // If the query fails, the mode stays 0 and the range check below reports that no unit
    // answered.
    if (k5::DeviceLink::GetFirmwareMode(m)) t.mode = m;
  }
  // This also refuses a mode outside 1..4 reported by the unit.
  if (t.mode < 1 || t.mode > 4)
    return ctx.fail(kNoDevice, "no panel is running and no unit answers: say which firmware mode with --mode N");
  return kOk;
}

// The stored map of `mode`, columns × rows, grown to the mode's size.
k5::BoolMatrix storedMap(int mode) {
  // The stored map is indexed [column][row] from 0, one stored matrix for each firmware mode.
  k5::BoolMatrix map = k5::SettingsStore::shared().boolMatrix(k5::DeviceState::routeMapKey(mode));
  const int columns = static_cast<int>(k5::routing::destinationLabels(mode).size());
  const int rows = static_cast<int>(k5::routing::sourceLabels(mode).size());
  // The map only grows. A shorter or empty stored map gets false cells up to the mode's size, and
  // a longer one stays as stored.
  if (static_cast<int>(map.size()) < columns) map.resize(static_cast<std::size_t>(columns));
  for (auto& entry : map)
    if (static_cast<int>(entry.size()) < rows) entry.resize(static_cast<std::size_t>(rows), false);
  return map;
}

int list(Context& ctx, const Target& t) {
  json routes = json::array();
  std::string text;
  // Each route becomes one JSON entry and one aligned text line, with the channel numbers turned
  // back into names.
  auto add = [&](int row, int column, double gain) {
    const std::string s = channelName(row, true, t.mode), d = channelName(column, false, t.mode);
    routes.push_back({{"source", s}, {"destination", d}, {"gain", gain}});
    char line[128];
    std::snprintf(line, sizeof line, "%-7s -> %-7s gain %g\n", s.c_str(), d.c_str(), gain);
    text += line;
  };
  if (t.live) {
    auto p = panel();
    QDBusReply<QList<QVariantMap>> reply = p.call("Routes");
    if (!reply.isValid()) return busError(ctx, reply.error());
    // The panel reports 1-based source and destination numbers, in the same numbering that
    // `parseChannels` produces.
    for (const auto& r : reply.value())
      add(r.value("source").toInt(), r.value("destination").toInt(), r.value("gain").toDouble());
  } else {
    const auto map = storedMap(t.mode);
    for (std::size_t c = 0; c < map.size(); ++c)
      for (std::size_t r = 0; r < map[c].size(); ++r)
        if (map[c][r]) add(static_cast<int>(r) + 1, static_cast<int>(c) + 1, k5::routing::storedGain(r + 1, c + 1));
    text += "(stored routes of firmware mode " + std::to_string(t.mode) + "; no panel is running)\n";
  }
  // "no routes" goes in front, so the stored-routes note still follows it.
  if (routes.empty()) text = "no routes\n" + text;
  // The text always ends in a newline, and `print` adds its own, so the last one is dropped.
  ctx.print(json{{"mode", t.mode}, {"live", t.live}, {"routes", routes}}, text.substr(0, text.size() - 1));
  return kOk;
}

// route volume PAIR 0..100: a destination pair's volume (the strip's small knob).
int pairVolume(Context& ctx, const Target& t, const std::vector<std::string>& args) {
  // `args` holds only the pair and the volume; the verb and --mode were already removed.
  if (args.size() != 2) return ctx.fail(kUsage, "usage: route volume DESTINATION-PAIR 0..100 (out1-2, rec3-4, …)");
  const auto pair = parseChannels(args[0], false, t.mode);
  // A pair must name two channels with an odd first number: out1-2 and out3-4 pass, out2-3 is
  // refused.
  if (!pair || pair->numbers.size() != 2 || pair->numbers[0] % 2 != 1)
    return ctx.fail(kUsage, "no destination pair '" + args[0] + "' in firmware mode " + std::to_string(t.mode));
  int volume = 0;
  // `parseValue` also accepts words such as "on" (1) and "off" (0). The range check keeps the
  // result to 0..100.
  if (!parseValue(args[1], volume) || volume < 0 || volume > 100) return ctx.fail(kUsage, "volume takes 0..100");
  // The pair is identified, both on the bus and in the store, by its first column number.
  const int first = pair->numbers[0];
  if (t.live) {
    auto p = panel();
    const QDBusMessage reply = p.call("SetPairVolume", first, volume);
    if (reply.type() == QDBusMessage::ErrorMessage) return busError(ctx, QDBusError(reply));
  } else {
    k5::routing::storePairVolume(first, volume);
    // A non-empty `saveProblem` means the store could not write the value.
    if (!k5::SettingsStore::shared().saveProblem().empty())
      return ctx.fail(kFailed, "the settings could not be written: " + k5::SettingsStore::shared().saveProblem());
  }
  ctx.print(json{{"live", t.live}, {"mode", t.mode}},
            t.live ? "done" : "stored for the next start (no panel is running)");
  return kOk;
}

// `findTarget` runs before the verb is checked, so even an unknown verb needs a mode. The mode
// decides how the channel names parse.
int route(Context& ctx, const std::vector<std::string>& argsIn) {
  std::vector<std::string> args = argsIn;
  if (args.empty()) return ctx.fail(kUsage, "route takes list, add, remove, gain or volume");
  const std::string verb = args[0];
  args.erase(args.begin());
  Target t;
  if (int rc = findTarget(ctx, args, t)) return rc;
  if (verb == "list") {
    if (!args.empty()) return ctx.fail(kUsage, "route list takes no channels");
    return list(ctx, t);
  }
  if (verb == "volume") return pairVolume(ctx, t, args);
  const bool gain = verb == "gain";
  // add and remove take a source and a destination; gain also takes a level.
  if ((verb != "add" && verb != "remove" && !gain) || args.size() != (gain ? 3u : 2u))
    return ctx.fail(kUsage, "usage: route add|remove SOURCE DESTINATION, route gain SOURCE DESTINATION 0..100");
  const auto sources = parseChannels(args[0], true, t.mode);
  const auto destinations = parseChannels(args[1], false, t.mode);
  if (!sources) return ctx.fail(kUsage, "no source '" + args[0] + "' in firmware mode " + std::to_string(t.mode));
  if (!destinations)
    return ctx.fail(kUsage, "no destination '" + args[1] + "' in firmware mode " + std::to_string(t.mode));
  // A pair maps channel by channel: in1-2 to out3-4 routes in1 to out3 and in2 to out4. in1-2 to
  // out3 is refused.
  if (sources->numbers.size() != destinations->numbers.size())
    return ctx.fail(kUsage, "a pair routes to a pair, a channel to a channel");
  double level = 0;
  if (gain) {
    char* end = nullptr;
    // `strtod` allows fractional gains such as 50.5. An empty string must be checked separately
    // because `strtod` leaves `*end` at its terminator. `isfinite` refuses "inf" and "nan".
    level = std::strtod(args[2].c_str(), &end);
    if (args[2].empty() || *end || !std::isfinite(level) || level < 0 || level > 100)
      return ctx.fail(kUsage, "gain takes 0..100");
  }
  // Each channel of a pair is a separate call. If the second call fails, the command returns after
  // the first has already been applied.
  for (std::size_t k = 0; k < sources->numbers.size(); ++k) {
    const int row = sources->numbers[k], column = destinations->numbers[k];
    if (t.live) {
      auto p = panel();
      const QDBusMessage reply = gain ? p.call("SetGain", row, column, level)
                                      : p.call(verb == "add" ? "AddRoute" : "RemoveRoute", row, column);
      if (reply.type() == QDBusMessage::ErrorMessage) return busError(ctx, QDBusError(reply));
    } else if (gain) {
      k5::routing::storeGain(row, column, level);
    } else {
      // The map is reloaded on every pass, so the second channel of a pair builds on the first
      // channel's write.
      auto map = storedMap(t.mode);
      // The indices are [column-1][row-1], the same layout that `storedMap` returns.
      map[static_cast<std::size_t>(column - 1)][static_cast<std::size_t>(row - 1)] = verb == "add";
      ctx.state.setRouteMap(map, t.mode);
      // A newly added stored route starts at gain 100. A removed route keeps whatever gain it had
      // stored.
      if (verb == "add") k5::routing::storeGain(row, column, 100);
    }
  }
  // The store's write is checked once, after every channel has been handled.
  if (!t.live && !k5::SettingsStore::shared().saveProblem().empty())
    return ctx.fail(kFailed, "the settings could not be written: " + k5::SettingsStore::shared().saveProblem());
  const std::string what = t.live ? "done" : "stored for the next start (no panel is running)";
  ctx.print(json{{"live", t.live}, {"mode", t.mode}}, what);
  return kOk;
}

// Quit takes no --mode and needs no unit, only a panel that owns the bus name.
int quit(Context& ctx, const std::vector<std::string>& args) {
  if (!args.empty()) return ctx.fail(kUsage, "quit takes no arguments");
  if (!panelRunning()) return ctx.fail(kNoDevice, "no panel is running");
  auto p = panel();
  const QDBusMessage reply = p.call("Quit");
  if (reply.type() == QDBusMessage::ErrorMessage) return busError(ctx, QDBusError(reply));
  ctx.print(json{{"quit", true}}, "the panel quits");
  return kOk;
}

}  // namespace

// The running panel's audio status and each route's health; false when no panel runs.
bool printPanelAudioStatus(Context& ctx, int& status) {
  // A demo run never reports a panel's status. Returning false tells the caller that no panel
  // answered.
  if (ctx.demo || !panelRunning()) return false;
  // The type must be registered before `QDBusReply` can take the list of maps from `RouteHealth`.
  qDBusRegisterMetaType<QList<QVariantMap>>();
  auto p = panel();
  QDBusReply<QVariantMap> audio = p.call("AudioStatus");
  QDBusReply<QVariantMap> state = p.call("State");
  QDBusReply<QList<QVariantMap>> health = p.call("RouteHealth");
  // All three calls are made before any is checked. The first failure, in the order audio, state,
  // health, is the one reported.
  if (!audio.isValid() || !state.isValid() || !health.isValid()) {
    status = busError(ctx, !audio.isValid() ? audio.error() : !state.isValid() ? state.error() : health.error());
    // Returning true with `status` set means a panel ran but refused, so the caller reports the
    // error rather than treating it as no panel.
    return true;
  }
  // The panel's mode names the channels; it is not a --mode or the unit's answer.
  const int mode = state.value().value("firmwareMode").toInt();
  const std::string backend = audio.value().value("backend").toString().toStdString();
  const std::string routing = audio.value().value("routing").toString().toStdString();
  std::string text = "Audio backend: " + backend + " (the running panel's)\nRouting: " + routing + "\n";
  json routes = json::array();
  for (const auto& h : health.value()) {
    const int row = h.value("source").toInt(), column = h.value("destination").toInt();
    json r{{"source", channelName(row, true, mode)},
           {"destination", channelName(column, false, mode)},
           {"ratio", h.value("ratio").toDouble()},
           {"target", h.value("target").toDouble()},
           {"restarts", h.value("restarts").toULongLong()},
           {"overruns", h.value("overruns").toULongLong()},
           {"underruns", h.value("underruns").toULongLong()}};
    char line[256];
    // "lead" is optional. When it is absent the text prints "-" and the JSON leaves the key out.
    // `to_string` writes six decimals.
    const std::string lead = h.contains("lead") ? std::to_string(h.value("lead").toDouble()) : "-";
    if (h.contains("lead")) r["lead"] = h.value("lead").toDouble();
    // `snprintf` cuts a line that would exceed 256 bytes.
    std::snprintf(line, sizeof line, "  %-7s -> %-7s ratio %.6f lead %s target %.0f restarts %llu over %llu under %llu\n",
                  r["source"].get<std::string>().c_str(), r["destination"].get<std::string>().c_str(),
                  h.value("ratio").toDouble(), lead.c_str(), h.value("target").toDouble(),
                  h.value("restarts").toULongLong(), h.value("overruns").toULongLong(),
                  h.value("underruns").toULongLong());
    text += line;
    routes.push_back(r);
  }
  // The text ends in a newline, which the `substr` below drops before `print` adds its own.
  if (routes.empty()) text += "  no routes\n";
  ctx.print(json{{"backend", backend}, {"routing", routing}, {"mode", mode}, {"routes", routes}},
            text.substr(0, text.size() - 1));
  status = kOk;
  return true;
}

// The list type is registered here before any command can call "Routes". Both commands pass false
// for what `run` reads as `needsDevice`, since `route` connects on its own in `findTarget` and
// `quit` needs only the panel.
void addRouteCommands(std::vector<Command>& out) {
  qDBusRegisterMetaType<QList<QVariantMap>>();
  out.push_back({"route",
                 "route list|add|remove SRC DST|gain SRC DST 0..100 [--mode N]\n"
                 "                               the running panel's routes (without one: the stored routes\n"
                 "                               of the next start); SRC in1..N, play1..8, DST out1..N,\n"
                 "                               rec1..8, or pairs such as in1-2",
                 false, route});
  out.push_back({"quit", "quit                         ends the running panel (and its routes)", false, quit});
}

}  // namespace k5ctl
