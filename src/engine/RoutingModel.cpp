#include "engine/RoutingModel.h"

#include <atomic>

#include "core/state/NotificationCenter.h"
#include "core/state/NotificationNames.h"
#include "core/state/SettingsStore.h"
#include "core/state/DeviceState.h"
#include "core/util/Diagnostics.h"
#include "engine/PlaybackUnit.h"

namespace k5::routing {

int hardwareChannels(std::optional<std::int64_t> mode) {
  if (!mode) return 0;
  switch (*mode) {
    case 1: return 10;
    case 2: return 14;
    case 3:
    case 4: return 8;
    default: return 0;
  }
}

int firstVirtualRow(std::optional<std::int64_t> mode) {
  int n = hardwareChannels(mode);
  return n ? n + 1 : 0;
}

namespace {
std::vector<std::string> labels(std::optional<std::int64_t> mode, const char* first, const char* second,
                                const char* virtualPrefix) {
  const int n = hardwareChannels(mode);
  if (!n) return {};
  std::vector<std::string> out{std::string(first) + "1", std::string(second) + "2", "L3", "L4", "O5", "O6"};
  for (int a = 1; a <= n - 6; ++a) out.push_back("A" + std::to_string(a));
  for (int v = 1; v <= kLoopbackChannels; ++v) out.push_back(virtualPrefix + std::to_string(v));
  return out;
}
}  // namespace

std::vector<std::string> sourceLabels(std::optional<std::int64_t> mode) { return labels(mode, "M", "M", "O"); }
std::vector<std::string> destinationLabels(std::optional<std::int64_t> mode) { return labels(mode, "H", "H", "L"); }

int chipNumber(int row, std::optional<std::int64_t> mode) {
  const int n = hardwareChannels(mode);
  return row > n ? row - n : row;
}

void addReference(std::int64_t row) {
  auto& counts = DeviceState::shared().sourceRouteCounts;
  if (row < 1 || row > static_cast<std::int64_t>(counts.size())) return;
  ++counts[static_cast<std::size_t>(row - 1)];
  NotificationCenter::defaultCenter().post(notes::sourceRouted, static_cast<long long>(row));
}

void removeReference(std::int64_t row) {
  auto& counts = DeviceState::shared().sourceRouteCounts;
  if (row < 1 || row > static_cast<std::int64_t>(counts.size())) return;
  auto& c = counts[static_cast<std::size_t>(row - 1)];
  if (c <= 0) return;
  if (--c == 0) NotificationCenter::defaultCenter().post(notes::sourceUnrouted, static_cast<long long>(row));
}

void clearReferences() {
  auto& counts = DeviceState::shared().sourceRouteCounts;
  for (std::size_t k = 0; k < counts.size(); ++k) {
    if (counts[k] <= 0) continue;
    counts[k] = 0;
    NotificationCenter::defaultCenter().post(notes::sourceUnrouted, static_cast<long long>(k + 1));
  }
}

std::string gainKey(std::int64_t row, std::int64_t column) {
  return "volume" + std::to_string(row) + std::to_string(column);
}
std::string sourcePairNameKey(std::int64_t evenRow) { return "channelRowName" + std::to_string(evenRow); }
std::string destinationPairNameKey(std::int64_t evenColumn) { return "channelName" + std::to_string(evenColumn); }

float storedGain(std::int64_t row, std::int64_t column) {
  double v = SettingsStore::shared().doubleValue(gainKey(row, column), 0.0);
  return v == 0.0 ? 100.0f : static_cast<float>(v);
}

std::optional<std::string> pairName(const std::string& key) {
  auto& store = SettingsStore::shared();
  if (!store.contains(key)) return std::nullopt;
  return store.stringValue(key);
}

void setPairName(const std::string& key, const std::string& name) { SettingsStore::shared().setString(key, name); }

std::optional<int> applyGain(std::int64_t row, std::int64_t column, float gain) {
  auto& share = DeviceState::shared();
  if (!share.aggregateDevice.load()) return std::nullopt;
  auto outputs = share.outputUnits();
  if (!outputs || column < 1 || column > static_cast<std::int64_t>(outputs->size()) || row < 1) return std::nullopt;
  MatrixMixer* mixer = (*outputs)[static_cast<std::size_t>(column - 1)]->mixerUnit();
  if (!mixer) return std::nullopt;
  const auto first = static_cast<std::uint32_t>(2 * (row - 1));
  for (std::uint32_t element : {first, first + 1}) {
    if (int status = mixer->setVolume(MixerScope::input, element, gain / 100.0f))
      diagPrintf("Error: %d\n", status);
  }
  SettingsStore::shared().setDouble(gainKey(row, column), gain);
  return static_cast<int>(gain);
}

}  // namespace k5::routing
