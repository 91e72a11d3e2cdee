/*
 * Maps a firmware mode to its hardware channel count N and derives everything else from N: the
 * first virtual row, the grid labels and the chip numbers. An unknown or missing mode gives N = 0,
 * which means no labels and no virtual row.
 */
#include "engine/RoutingModel.h"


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
  // For mode 1 (N = 10), the virtual rows start at 11.
  return n ? n + 1 : 0;
}

namespace {
std::vector<std::string> labels(std::optional<std::int64_t> mode, const char* first, const char* second,
                                const char* virtualPrefix) {
  const int n = hardwareChannels(mode);
  if (!n) return {};
  std::vector<std::string> out{std::string(first) + "1", std::string(second) + "2", "L3", "L4", "O5", "O6"};
  // Channels past the six fixed labels are named A1 upward. Mode 1 (N = 10) adds A1..A4, and with
  // the 8 loopback labels the list has 18 entries.
  for (int a = 1; a <= n - 6; ++a) out.push_back("A" + std::to_string(a));
  for (int v = 1; v <= kLoopbackChannels; ++v) out.push_back(virtualPrefix + std::to_string(v));
  return out;
}
}  // namespace

std::vector<std::string> sourceLabels(std::optional<std::int64_t> mode) { return labels(mode, "M", "M", "O"); }
std::vector<std::string> destinationLabels(std::optional<std::int64_t> mode) { return labels(mode, "H", "H", "L"); }

int chipNumber(int row, std::optional<std::int64_t> mode) {
  const int n = hardwareChannels(mode);
  // With N = 10, row 12 shows 2 and row 10 shows 10. When N is 0, every positive row is shown
  // unchanged.
  return row > n ? row - n : row;
}

}  // namespace k5::routing
