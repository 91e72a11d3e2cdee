#pragma once
// What the settings store keeps of the routes besides the routing map itself: the gain of
// every crosspoint, the software volume of every destination pair and the names users gave
// to channel pairs. The keys are those of the stored files and must not change.
//
// Main thread only (the settings store is).
#include <cstdint>
#include <optional>
#include <string>

namespace k5::routing {

std::string gainKey(std::int64_t row, std::int64_t column);        // "volume" + row + column
std::string sourcePairNameKey(std::int64_t evenRow);               // "channelRowName" + row
std::string destinationPairNameKey(std::int64_t evenColumn);       // "channelName" + column
std::string pairVolumeKey(std::int64_t firstColumn);               // "outputVolume" + column

// The stored gain of a crosspoint, 0..100; 0 or missing reads as 100.
float storedGain(std::int64_t row, std::int64_t column);
void storeGain(std::int64_t row, std::int64_t column, double gain);
// The stored volume 1..100 of the destination pair starting at `firstColumn`; missing or
// outside that range reads as 100.
int storedPairVolume(std::int64_t firstColumn);
void storePairVolume(std::int64_t firstColumn, int volume);
// A pair's stored name, or nothing (the strip then keeps "</>").
std::optional<std::string> pairName(const std::string& key);
void setPairName(const std::string& key, const std::string& name);

}  // namespace k5::routing
