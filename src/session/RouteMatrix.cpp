/*
 * Answers route questions from two sources. The firmware mode in the device state fixes the ranges
 * and labels through the routing tables, while the state's stored route map, indexed
 * map[column-1][row-1], tells which routes are on. Gain and pair-volume changes go to the
 * Session's AudioRouter first, and are stored and signalled only when it accepts them.
 * applyStoredGains and reloadStored work the other way, pushing stored values back onto the
 * engine.
 */
#include "session/RouteMatrix.h"

#include <algorithm>

#include "core/state/DeviceState.h"
#include "engine/AudioRouter.h"
#include "core/state/RouteSettings.h"
#include "engine/RoutingModel.h"
#include "session/Session.h"

namespace k5 {

RouteMatrix::RouteMatrix(Session& session) : session_(session) {}

int RouteMatrix::sourceCount() const {
  const int n = routing::hardwareChannels(session_.state().firmwareMode);
  // A mode with no hardware channels has no rows at all, not just the loopback ones, so contains()
  // turns away every route. Example: 4 hardware channels give 12 rows, of which 9..12 are
  // loopback.
  return n > 0 ? n + routing::kLoopbackChannels : 0;
}

int RouteMatrix::destinationCount() const {
  const auto mode = session_.state().firmwareMode;
  return static_cast<int>(routing::destinationLabels(mode).size());
}

bool RouteMatrix::contains(int row, int column) const {
  return row >= 1 && row <= sourceCount() && column >= 1 && column <= destinationCount();
}

bool RouteMatrix::available() const { return session_.router() && session_.connection() == Connection::running; }

bool RouteMatrix::isOn(int row, int column) const {
  if (!contains(row, column)) return false;
  // The stored map may be shorter than the mode's ranges. The column and the row are both checked
  // against it, and anything past its end counts as off.
  const auto map = session_.state().routeMap();
  if (column > static_cast<int>(map.size())) return false;
  const auto& entry = map[static_cast<std::size_t>(column - 1)];
  return row <= static_cast<int>(entry.size()) && entry[static_cast<std::size_t>(row - 1)];
}

std::vector<RouteMatrix::Route> RouteMatrix::routes() const {
  std::vector<Route> out;
  const auto map = session_.state().routeMap();
  // Columns stop at the shorter of the mode and the map, and rows stop at the shorter of the mode
  // and each entry. Entries beyond the mode are ignored.
  const int rows = sourceCount(), columns = std::min(destinationCount(), static_cast<int>(map.size()));
  for (int c = 1; c <= columns; ++c) {
    const auto& entry = map[static_cast<std::size_t>(c - 1)];
    for (int r = 1; r <= rows && r <= static_cast<int>(entry.size()); ++r)
      if (entry[static_cast<std::size_t>(r - 1)]) out.push_back({r, c, gain(r, c)});
  }
  return out;
}

std::vector<std::string> RouteMatrix::sourceNames() const {
  return routing::sourceLabels(session_.state().firmwareMode);
}
std::vector<std::string> RouteMatrix::destinationNames() const {
  return routing::destinationLabels(session_.state().firmwareMode);
}

std::vector<RouteMatrix::Health> RouteMatrix::health() const {
  std::vector<Health> out;
  if (!available()) return out;
  const auto units = session_.state().outputUnits();
  if (!units) return out;
  for (const Route& r : routes()) {
    // Each column indexes an output unit, and each row a chain of that unit. Example: route (3, 2)
    // reads chain 2 of unit 1. Routes with no unit or chain are skipped. The restart and run
    // counts are the unit's own, so every route on one column shows the same counts.
    if (r.column > static_cast<int>(units->size())) continue;
    const auto& unit = (*units)[static_cast<std::size_t>(r.column - 1)];
    const int chain = r.row - 1;
    if (chain >= unit->chainCount()) continue;
    out.push_back({r.row, r.column, unit->rate(chain), unit->measuredLead(chain), unit->safety(chain), unit->resyncs(),
                   unit->overruns(), unit->underruns()});
  }
  return out;
}

float RouteMatrix::gain(int row, int column) const { return routing::storedGain(row, column); }

bool RouteMatrix::set(int row, int column, bool on) {
  if (!contains(row, column) || !available()) return false;
  session_.router()->setRoute(row - 1, column - 1, on ? 1 : 0);
  // A route switched on starts at gain 100, which setGain stores and signals before routeChanged
  // is emitted. Switching a route off leaves its stored gain.
  if (on) setGain(row, column, 100);
  emit routeChanged(row, column, on);
  return true;
}

bool RouteMatrix::setGain(int row, int column, float gain) {
  // The range test is written positively so that NaN fails it.
  if (!contains(row, column) || !available() || !(gain >= 0 && gain <= 100)) return false;
  // A gain the engine refuses leaves the stored value and the views unchanged.
  if (!session_.router()->setCrosspointGain(row, column, gain)) return false;
  routing::storeGain(row, column, gain);
  emit gainChanged(row, column, gain);
  return true;
}

bool RouteMatrix::isRouted(int row) const {
  const auto map = session_.state().routeMap();
  return std::any_of(map.begin(), map.end(), [row](const std::vector<bool>& entry) {
    // A row of 0 or below never matches, because the lambda checks the row before indexing.
    return row >= 1 && row <= static_cast<int>(entry.size()) && entry[static_cast<std::size_t>(row - 1)];
  });
}

int RouteMatrix::pairVolume(int firstColumn) const { return routing::storedPairVolume(firstColumn); }

bool RouteMatrix::setPairVolume(int firstColumn, int volume) {
  // This needs only a router, not a running connection, and contains(1, firstColumn) checks just
  // the column. The engine receives pairVolumeGain(volume), while the stored value stays 0..100.
  if (volume < 0 || volume > 100 || !contains(1, firstColumn) || !session_.router()) return false;
  if (!session_.router()->setPairGain(firstColumn, routing::pairVolumeGain(volume))) return false;
  routing::storePairVolume(firstColumn, volume);
  emit pairVolumeChanged(firstColumn, volume);
  return true;
}

void RouteMatrix::applyStoredGains() {
  const auto& router = session_.router();
  if (!router) return;
  const int rows = sourceCount(), columns = destinationCount();
  for (int c = 1; c <= columns; ++c) {
    // Every crosspoint of the mode gets its stored gain, whether the route is on or off. Each odd
    // column also gets its pair's volume.
    for (int r = 1; r <= rows; ++r) router->setCrosspointGain(r, c, routing::storedGain(r, c));
    if (c % 2 == 1) router->setPairGain(c, routing::pairVolumeGain(routing::storedPairVolume(c)));
  }
}

void RouteMatrix::reloadStored() {
  auto& s = session_.state();
  if (const auto units = s.outputUnits()) {
    const auto map = s.routeMap();
    // Map entries and units are paired by index, and extras on either side are ignored. A unit
    // that gains an enabled source is marked started unless it already is. A unit whose sources
    // are all off is left as it is.
    for (std::size_t k = 0; k < map.size() && k < units->size(); ++k) {
      auto& unit = (*units)[k];
      unit->setEnabledSources(map[k]);
      const bool any = std::find(map[k].begin(), map[k].end(), true) != map[k].end();
      if (!unit->isStart() && any) unit->markStarted();
    }
  }
  // Gains go on after the sources are set, and reloaded then tells the views to rebuild from the
  // stored map.
  applyStoredGains();
  emit reloaded();
}

}  // namespace k5
