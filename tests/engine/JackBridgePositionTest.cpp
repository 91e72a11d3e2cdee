#include <gtest/gtest.h>

#include "engine/backends/jack/JackBridgeShared.h"

namespace {

using k5::jackbridge::framesSinceLastCycle;

TEST(JackBridgePosition, AnXrunMovesThePositionByThePeriodsTheHostTimeSaysWereDue) {
  // 48 kHz, 256-frame periods (5333 µs). jackd2 re-bases its frame time after an xrun by
  // the wake-up delay in µs rounded down to whole periods, read as frames.
  const struct {
    const char* what;
    std::uint32_t frameTimeDifference;
    double microseconds;
    std::uint64_t want;
  } cases[] = {
      {"a cycle after the one before", 256, 5333, 256},
      {"a cycle the server's clock filter placed a little late", 256, 6100, 256},
      {"a late cycle a timer-driven server makes up with the next ones", 256, 27000, 256},
      {"2 periods lost, the server's frame time 21 times that", 256 + 10496, 3 * 5333.3, 3 * 256},
      {"9 periods lost", 256 + 47360, 10 * 5333.3 + 900, 10 * 256},
      {"jitter within half a period rounds to the periods due", 512 + 21 * 256, 2 * 5333.3 + 2400, 2 * 256},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(framesSinceLastCycle(c.frameTimeDifference, c.microseconds, 256, 48000.0), c.want) << c.what;
  }
  EXPECT_EQ(framesSinceLastCycle(1024, 21333, 1024, 48000.0), 1024u) << "a new period follows the last cycle's";
  EXPECT_EQ(framesSinceLastCycle(700, 0, 256, 48000.0), 700u) << "no host time: the server's count";
}

}  // namespace
