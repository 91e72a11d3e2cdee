#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "engine/backends/jack/JackBridgeShared.h"

namespace {

using k5::jackbridge::CycleClock;

constexpr double P = 256 * 1e6 / 48000;  // µs of a 256-frame period at 48 kHz

struct Step {
  std::uint32_t frames;
  double serverUsecs, now;
  bool xrun = false;
};

// `n` cycles from cycle `from` on, a period apart, each stamped `stampOffset` after k periods
// and its callback beginning `nowOffset` + 100 µs after them.
std::vector<Step> onTime(std::vector<Step> steps, int from, int n, double stampOffset = 0, double nowOffset = 0) {
  for (int k = from; k < from + n; ++k) steps.push_back({256, k * P + stampOffset, k * P + nowOffset + 100});
  return steps;
}

// Positions of `n` cycles of 256 frames, `lost` frames more from cycle `lostFrom` on.
std::vector<std::uint64_t> counted(int n, std::uint64_t lost = 0, int lostFrom = 0) {
  std::vector<std::uint64_t> p;
  for (int k = 0; k < n; ++k) p.push_back(256u * static_cast<std::uint64_t>(k) + (k >= lostFrom ? lost : 0));
  return p;
}

std::uint64_t framesOf(double usecs) {
  return static_cast<std::uint64_t>(std::llround(usecs * 48000 / 1e6));
}

// Each case is a run of cycles as a server and the bridge's callback see them: the server's
// stamp of the cycle's start and the host time at which the callback began (100 µs later
// as a rule). The position moves by every cycle's frames and by the frames the host time says
// the device lost; a late cycle the next ones make up moves it by nothing more.
TEST(JackBridgePosition, ThePositionFollowsTheCyclesAndTheTimeTheDeviceLost) {
  struct Case {
    const char* what;
    std::vector<Step> steps;
    std::vector<std::uint64_t> positions;
    std::vector<double> stamps;  // empty: not checked
  };
  const Case cases[] = {
      {"cycles on time", onTime({}, 0, 6), counted(6), {0, P, 2 * P, 3 * P, 4 * P, 5 * P}},
      // jackd2 1.9.21's dummy driver held up for 5¼ periods from its cycle 1 on: cycle 2 wakes
      // late (an xrun) and is stamped so, cycle 3 follows at once stamped on the old line, cycle
      // 4 a period later; 3¼ periods were never run, and the server's filter stays on the old
      // line.
      {"3¼ periods lost: two cycles at once, then a period later, the stamps on the old line",
       onTime({{256, 0, 100},
               {256, P, P + 100},
               {256, 6.25 * P, 6.25 * P + 60},
               {256, 3 * P, 6.25 * P + 140},
               {256, 4 * P + 20, 7.25 * P + 140}},
              5, 8, 10, 3.25 * P),
       counted(13, framesOf(3.25 * P + 40), 4),
       {}},
      {"a fifth of a period lost, just after the server reported an xrun",
       onTime({{256, 0, 100}, {256, P, P + 100}, {256, 3.2 * P, 3.2 * P + 100, true}, {256, 3 * P, 3.2 * P + 150}}, 4,
              4, 0, 0.2 * P),
       counted(8, framesOf(0.2 * P + 25), 4),
       {}},
      {"the same lateness without an xrun is the callback's own",
       onTime(onTime({}, 0, 3), 3, 5, 0, 0.2 * P),
       counted(8),
       {}},
      {"a callback later than half a period, the next on time",
       onTime({{256, 0, 100}, {256, P, 1.8 * P}}, 2, 4),
       counted(6),
       {0, P, 2 * P, 3 * P, 4 * P, 5 * P}},
      {"a cycle 5 periods late whose missed cycles run at once",
       onTime({{256, 0, 100},
               {256, 6 * P, 6 * P + 100},
               {256, 6 * P + 300, 6 * P + 400},
               {256, 6 * P + 600, 6 * P + 700},
               {256, 6 * P + 900, 6 * P + 1000},
               {256, 6 * P + 1200, 6 * P + 1300}},
              6, 4),
       counted(10),
       {}},
      {"a cycle 1.2 periods late made up by the next ones, each less late",
       onTime({{256, 0, 100}, {256, P, P + 6318}, {256, 2 * P, 2 * P + 4231}, {256, 3 * P, 3 * P + 1100}}, 4, 4),
       counted(8),
       {}},
      {"a late callback that reads the timer of the cycle after it (two periods, then none)",
       onTime({{256, 0, 100}, {256, 2 * P, 2 * P + 100}, {256, 2 * P, 2 * P + 200}}, 3, 3),
       counted(6),
       {0, P, 2 * P, 3 * P, 4 * P, 5 * P}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CycleClock clock;
    ASSERT_EQ(c.steps.size(), c.positions.size());
    for (std::size_t k = 0; k < c.steps.size(); ++k) {
      const auto& s = c.steps[k];
      const auto cycle = clock.next(s.frames, s.serverUsecs, s.now, 48000.0, s.xrun);
      EXPECT_EQ(cycle.position, c.positions[k]) << "cycle " << k;
      if (!c.stamps.empty()) {
        EXPECT_NEAR(cycle.usecs, c.stamps[k], 1.0) << "cycle " << k;
      }
    }
  }
}

// After a loss the stamps lie on the host time's line from where the loss was seen, not on
// the server's filtered line that still runs the periods behind (and swings past the real
// time on its way back, at a rate a few per cent off); the server's stamps are used again once
// they have agreed with the line for 64 cycles in a row. A new period is counted from the
// cycle after it.
TEST(JackBridgePosition, AfterALossTheStampsFollowTheHostTimeUntilTheServersAgree) {
  CycleClock clock;
  clock.next(256, 0, 100, 48000);
  clock.next(256, P, P + 100, 48000);
  clock.next(256, 6.25 * P, 6.25 * P + 60, 48000);
  clock.next(256, 3 * P, 6.25 * P + 140, 48000);
  auto c = clock.next(256, 4 * P, 7.25 * P + 140, 48000);
  const std::uint64_t lost = framesOf(3.25 * P + 40);
  EXPECT_EQ(c.position, 4u * 256 + lost);
  EXPECT_EQ(clock.lostFrames(), lost);
  EXPECT_NEAR(c.usecs, 7.25 * P, 50) << "on the host time's line";
  // The server's filter still three periods behind: the line goes on.
  c = clock.next(256, 5 * P, 8.25 * P + 100, 48000);
  EXPECT_NEAR(c.usecs, 8.25 * P, 50);
  // Swinging past the real time, then back on the line: used again once they have agreed
  // with it for 64 cycles in a row.
  c = clock.next(256, 9.25 * P + 0.4 * P, 9.25 * P + 100, 48000);
  EXPECT_NEAR(c.usecs, 9.25 * P, 50);
  int k = 7;
  for (; k < 7 + CycleClock::kAgreeingCycles - 1; ++k) {
    c = clock.next(256, (k + 3.25) * P + 30, (k + 3.25) * P + 130, 48000);
    ASSERT_NEAR(c.usecs, (k + 3.25) * P, 50) << "cycle " << k << ": still on the line";
  }
  c = clock.next(256, (k + 3.25) * P + 30, (k + 3.25) * P + 130, 48000);
  EXPECT_EQ(c.usecs, (k + 3.25) * P + 30);
  ++k;
  EXPECT_EQ(clock.next(1024, (k + 3.25) * P + 30, (k + 3.25) * P + 130, 48000).position,
            static_cast<std::uint64_t>(k) * 256 + lost);
  EXPECT_EQ(clock.next(1024, (k + 7.25) * P + 30, (k + 7.25) * P + 130, 48000).position,
            static_cast<std::uint64_t>(k) * 256 + lost + 1024);
}

}  // namespace
