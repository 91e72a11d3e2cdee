/*
 * Answers the matrix panel's questions of the routing engine by reading the unit lists and the
 * route map from the shared device state, and passes reference counts and crosspoint gains
 * straight on to the routing model. The unit lists come as shared pointers that may be null;
 * unitAt turns a null list or an out-of-range index into a null unit, so each reader falls back to
 * 0, 0.0 or false. Destination columns and grid rows are 1-based here, while the unit lists are
 * 0-based.
 */
#include "ui/matrix/EngineAccess.h"

#include <string>

#include "core/state/NotificationCenter.h"
#include "core/state/NotificationNames.h"
#include "core/state/DeviceState.h"
#include "engine/RoutingModel.h"
#include "engine/AudioRouter.h"

namespace k5::ui {

namespace {
// Bounds-checked lookup that returns the list's element type, empty when the list is absent or the
// index lies outside 0..size−1; for example, index 8 in an 8-unit list gives nullptr.
template <typename List>
auto unitAt(const std::shared_ptr<const List>& list, int index) -> typename List::value_type {
  if (!list || index < 0 || index >= static_cast<int>(list->size())) return nullptr;
  return (*list)[static_cast<std::size_t>(index)];
}
}  // namespace

double inputLevel(int index) {
  auto u = unitAt(DeviceState::shared().inputUnits(), index);
  return u ? u->volumeIntensity() : 0.0;
}

double outputLevel(int index) {
  auto u = unitAt(DeviceState::shared().outputUnits(), index);
  return u ? u->volumeIntensity() : 0.0;
}

int inputUnitCount() {
  auto l = DeviceState::shared().inputUnits();
  return l ? static_cast<int>(l->size()) : 0;
}

int outputUnitCount() {
  auto l = DeviceState::shared().outputUnits();
  return l ? static_cast<int>(l->size()) : 0;
}

bool setPairMasterGain(int firstColumn, double gain) {
  const auto units = DeviceState::shared().outputUnits();
  // Column c is unit c − 1 and column c + 1 is unit c, so firstColumn 3 means units 2 and 3. Both
  // units are checked before either is set, so a pair is never left half-changed.
  auto a = unitAt(units, firstColumn - 1), b = unitAt(units, firstColumn);
  if (!a || !b || !a->mixerUnit() || !b->mixerUnit()) return false;
  a->mixerUnit()->setVolume(MixerScope::global, MatrixMixer::kMasterElement, static_cast<float>(gain));
  b->mixerUnit()->setVolume(MixerScope::global, MatrixMixer::kMasterElement, static_cast<float>(gain));
  return true;
}

void addReference(int row) { routing::addReference(row); }
void removeReference(int row) { routing::removeReference(row); }
bool applyGain(int row, int column, float gain) { return routing::applyGain(row, column, gain).has_value(); }
float storedGain(int row, int column) { return routing::storedGain(row, column); }

bool routeIsOn(int row, int column) {
  const auto map = DeviceState::shared().routeMap();
  // The map is indexed by column first and then by row, both 1-based here. A column beyond the
  // map, or a row beyond its entry, reads as off instead of indexing out of range.
  if (column < 1 || column > static_cast<int>(map.size())) return false;
  const auto& entry = map[static_cast<std::size_t>(column - 1)];
  return row >= 1 && row <= static_cast<int>(entry.size()) && entry[static_cast<std::size_t>(row - 1)];
}

}  // namespace k5::ui
