#pragma once
// The routing matrix model shared by the matrix panel's views: numbering of sources and
// destinations per firmware mode, the source reference counts, the per-route gain and the
// user names of channel pairs. Routes themselves switch through AudioRouter::setRoute;
// the channel map lives in DeviceState::routeMap. Main thread only.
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

// Reference counts (DeviceState::sourceRouteCounts). addReference posts
// "indexQuoteAdditionName" on every increment; removeReference posts
// "indexQuoteSubtractionName" when the count reaches 0. Rows outside 1..22 and a count
// that would fall below 0 are ignored (nothing changes, nothing is posted).
void addReference(std::int64_t row);
void removeReference(std::int64_t row);
// Every count to 0, posting "indexQuoteSubtractionName" for each source that had one, so
// the source buttons drop their "routed" border (a settings import rebuilds the routes).
void clearReferences();

// Settings keys.
std::string gainKey(std::int64_t row, std::int64_t column);        // "volume" + row + column
std::string sourcePairNameKey(std::int64_t evenRow);               // "channelRowName" + row
std::string destinationPairNameKey(std::int64_t evenColumn);       // "channelName" + column
// The stored gain of a crosspoint, 0..100; 0 or missing reads as 100.
float storedGain(std::int64_t row, std::int64_t column);
// A pair's stored name, or nothing (the strip then keeps "</>").
std::optional<std::string> pairName(const std::string& key);
void setPairName(const std::string& key, const std::string& name);

// Applies a crosspoint gain (0..100) to output unit column−1's mixer on input elements
// 2(row−1) and 2(row−1)+1 and stores it. Gives the label value (the gain truncated to an
// integer) when applied; nothing (and nothing stored) without an aggregate device, an
// output unit or its mixer, or for indices outside the lists. A failed element write
// prints "Error: " and the status, and the remaining steps still run.
std::optional<int> applyGain(std::int64_t row, std::int64_t column, float gain);

}  // namespace k5::routing
