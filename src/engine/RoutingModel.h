#pragma once
// How the routing matrix is numbered in each firmware mode: its sources (rows) and
// destinations (columns), their labels and the chips' numbers. Pure functions, any thread.
// What is stored of the routes is in core/state/RouteSettings.h.
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace k5::routing {

// Hardware channel count N of a firmware mode (10, 14, 8, 8; 0 for any other value).
int hardwareChannels(std::optional<std::int64_t> mode);
// Loopback channels after the hardware ones.
inline constexpr int kLoopbackChannels = 8;
// First virtual source row (N + 1), 0 for an unknown mode.
int firstVirtualRow(std::optional<std::int64_t> mode);

// Grid labels of sources (rows) and destinations (columns) for a mode, in order.
std::vector<std::string> sourceLabels(std::optional<std::int64_t> mode);
std::vector<std::string> destinationLabels(std::optional<std::int64_t> mode);
// Text of a route chip: the row number for a hardware source, row − N for a virtual one.
int chipNumber(int row, std::optional<std::int64_t> mode);

// Linear gain of a destination pair's volume 0..100 (the strip's knob): 0.4 dB a step
// below 102, and −96 dB at 0.
inline double pairVolumeGain(int v) {
  if (v <= 0) return std::pow(10.0, -4.8);
  return std::pow(10.0, (v - 102) / 2.5 / 20.0);
}

}  // namespace k5::routing
