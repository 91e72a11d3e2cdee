/*
 * Checks the routing tables for each firmware mode, the settings keys and their read-back
 * defaults, and how an AudioRouter writes crosspoint and pair gains into its output units' mixers.
 * Numbering and keys are plain functions, tested without the engine. Gain tests use the fixture's
 * world from makeWorld(2), which includes an aggregate device.
 */
#include "engine/RoutingModel.h"

#include <gtest/gtest.h>

#include "EngineFixture.h"
#include "core/state/NotificationNames.h"
#include "core/state/RouteSettings.h"
#include "core/state/SettingsStore.h"
#include "engine/AudioRouter.h"

namespace {

namespace routing = k5::routing;

TEST(RoutingNumbering, PerMode) {
  struct Case { std::optional<std::int64_t> mode; int n; int firstVirtual; const char* lastHardSource; };
  // For mode 1, n is 10: 18 source rows, row 9 is "A4", row 10 is "O1" and the first virtual row
  // is 11. No mode gives no channels and no rows.
  const Case cases[] = {{1, 10, 11, "A4"}, {2, 14, 15, "A8"}, {3, 8, 9, "A2"}, {4, 8, 9, "A2"}, {std::nullopt, 0, 0, ""}};
  for (const auto& c : cases) {
    EXPECT_EQ(routing::hardwareChannels(c.mode), c.n);
    EXPECT_EQ(routing::firstVirtualRow(c.mode), c.firstVirtual);
    auto rows = routing::sourceLabels(c.mode);
    auto cols = routing::destinationLabels(c.mode);
    if (!c.n) {
      EXPECT_TRUE(rows.empty());
      continue;
    }
    ASSERT_EQ(rows.size(), static_cast<std::size_t>(c.n + 8));
    EXPECT_EQ(rows[0], "M1");
    EXPECT_EQ(cols[0], "H1");
    EXPECT_EQ(rows[c.n - 1], c.lastHardSource);
    EXPECT_EQ(rows[c.n], "O1");
    EXPECT_EQ(cols.back(), "L8");
    // A row past the hardware counts from the first virtual row: with n = 10, row 13 gives chip 3.
    // Row 2, a hardware row, stays 2.
    EXPECT_EQ(routing::chipNumber(c.n + 3, c.mode), 3);
    EXPECT_EQ(routing::chipNumber(2, c.mode), 2);
  }
}

TEST(RoutingKeys, GainAndPairNames) {
  EXPECT_EQ(routing::gainKey(3, 12), "volume312");
  // Both rows are formed by plain concatenation into "volume112", with no separator.
  EXPECT_EQ(routing::gainKey(1, 12), routing::gainKey(11, 2)) << "the keys collide, as stored files expect";
  EXPECT_EQ(routing::sourcePairNameKey(10), "channelRowName10");
  EXPECT_EQ(routing::destinationPairNameKey(4), "channelName4");
  EXPECT_EQ(routing::pairVolumeKey(3), "outputVolume3");
}

class RoutingModelTest : public k5test::EngineFixture {};

TEST_F(RoutingModelTest, StoredGainsReadZeroOrMissingAsHundred) {
  auto& store = k5::SettingsStore::shared();
  EXPECT_EQ(routing::storedGain(2, 5), 100.0f);
  // A stored 0 reads back like a missing value, as 100.
  store.setDouble("volume25", 0.0);
  EXPECT_EQ(routing::storedGain(2, 5), 100.0f);
  store.setDouble("volume25", 42.5);
  EXPECT_EQ(routing::storedGain(2, 5), 42.5f);
  // Pair volumes: 1..100 as stored, anything else reads as 100.
  for (const auto& [stored, read] : {std::pair{0, 100}, {1, 1}, {57, 57}, {100, 100}, {101, 100}, {-3, 100}}) {
    store.setInt("outputVolume3", stored);
    EXPECT_EQ(routing::storedPairVolume(3), read) << stored;
  }
  EXPECT_FALSE(routing::pairName("channelName2"));
  routing::setPairName("channelName2", "Monitors");
  EXPECT_EQ(routing::pairName("channelName2"), "Monitors");
}

TEST_F(RoutingModelTest, CrosspointGainNeedsAggregateAndMixer) {
  makeWorld(2);
  // The second argument is null here, so the router has no aggregate device.
  auto none = k5::AudioRouter::create(k5test::deviceState(), nullptr, null, hardware);
  run(0.001);
  EXPECT_FALSE(none->setCrosspointGain(1, 1, 57.9f)) << "no aggregate device";
  none.reset();
  auto h = k5::AudioRouter::create(k5test::deviceState(), aggregate, null, hardware);
  run(0.001);
  EXPECT_TRUE(h->setCrosspointGain(3, 12, 57.9f));
  // Column 12 maps to output unit 11. Row 3 lands on input elements 4 and 5, at 57.9 / 100 =
  // 0.579.
  EXPECT_FLOAT_EQ(*h->outputUnits()[11]->mixerUnit()->volume(k5::MixerScope::input, 4), 0.579f);
  EXPECT_FLOAT_EQ(*h->outputUnits()[11]->mixerUnit()->volume(k5::MixerScope::input, 5), 0.579f);
  EXPECT_FALSE(h->setCrosspointGain(1, 23, 50.0f)) << "column outside the units";
  EXPECT_FALSE(h->setCrosspointGain(0, 1, 50.0f)) << "row 0";
  EXPECT_FALSE(k5::SettingsStore::shared().contains("volume312")) << "the engine stores nothing";
  // A row past the mixer's inputs: the element writes fail with a diagnostic.
  k5test::StdoutCapture cap;
  // The call still returns true. Each of the two element writes prints its own error line.
  EXPECT_TRUE(h->setCrosspointGain(30, 1, 10.0f));
  EXPECT_EQ(cap.take(), "Error: -10877\nError: -10877\n");
  // Pair gains: both units' master element, or nothing when the pair is incomplete.
  EXPECT_TRUE(h->setPairGain(3, 0.5));
  // Pair 3 maps to output units 2 and 3.
  for (std::size_t u : {2u, 3u})
    EXPECT_FLOAT_EQ(*h->outputUnits()[u]->mixerUnit()->volume(k5::MixerScope::global, k5::MatrixMixer::kMasterElement),
                    0.5f);
  const auto last = static_cast<int>(h->outputUnits().size());
  // A pair index equal to the unit count has no complete pair of units.
  EXPECT_FALSE(h->setPairGain(last, 0.5)) << "a pair past the last unit";
}

}  // namespace
