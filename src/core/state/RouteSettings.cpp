/*
 * Builds settings keys by joining a fixed prefix with numbers and reads stored values with
 * fallbacks for missing or out-of-range entries.
 */
#include "core/state/RouteSettings.h"

#include "core/state/SettingsStore.h"

namespace k5::routing {

std::string gainKey(std::int64_t row, std::int64_t column) {
  // Row 3, column 5 gives "volume35".
  return "volume" + std::to_string(row) + std::to_string(column);
}
std::string sourcePairNameKey(std::int64_t evenRow) { return "channelRowName" + std::to_string(evenRow); }
std::string destinationPairNameKey(std::int64_t evenColumn) { return "channelName" + std::to_string(evenColumn); }
std::string pairVolumeKey(std::int64_t firstColumn) { return "outputVolume" + std::to_string(firstColumn); }

float storedGain(std::int64_t row, std::int64_t column) {
  const double v = SettingsStore::shared().doubleValue(gainKey(row, column), 0.0);
  // A stored 0 cannot be told from a missing entry: storing 0 reads back as 100, while 42.5 reads
  // back as 42.5.
  return v == 0.0 ? 100.0f : static_cast<float>(v);
}
void storeGain(std::int64_t row, std::int64_t column, double gain) {
  SettingsStore::shared().setDouble(gainKey(row, column), gain);
}

int storedPairVolume(std::int64_t firstColumn) {
  const auto v = SettingsStore::shared().intValue(pairVolumeKey(firstColumn), 0);
  // A stored 57 reads as 57; missing, 0 or 150 reads as 100.
  return v >= 1 && v <= 100 ? static_cast<int>(v) : 100;
}
void storePairVolume(std::int64_t firstColumn, int volume) {
  SettingsStore::shared().setInt(pairVolumeKey(firstColumn), volume);
}

std::optional<std::string> pairName(const std::string& key) {
  auto& store = SettingsStore::shared();
  // Presence is tested first, so a stored empty name comes back as an empty string rather than
  // nothing.
  if (!store.contains(key)) return std::nullopt;
  return store.stringValue(key);
}
void setPairName(const std::string& key, const std::string& name) { SettingsStore::shared().setString(key, name); }

}  // namespace k5::routing
