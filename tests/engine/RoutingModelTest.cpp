#include "engine/RoutingModel.h"

#include <gtest/gtest.h>

#include "EngineFixture.h"
#include "core/state/NotificationNames.h"
#include "core/state/SettingsStore.h"
#include "engine/AudioRouter.h"

namespace {

namespace routing = k5::routing;

TEST(RoutingNumbering, PerMode) {
  struct Case { std::optional<std::int64_t> mode; int n; int firstVirtual; const char* lastHardSource; };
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
    EXPECT_LE(rows.size(), k5::DeviceState::shared().sourceRouteCounts.size()) << "every source row is counted";
    EXPECT_EQ(rows[0], "M1");
    EXPECT_EQ(cols[0], "H1");
    EXPECT_EQ(rows[c.n - 1], c.lastHardSource);
    EXPECT_EQ(rows[c.n], "O1");
    EXPECT_EQ(cols.back(), "L8");
    EXPECT_EQ(routing::chipNumber(c.n + 3, c.mode), 3);
    EXPECT_EQ(routing::chipNumber(2, c.mode), 2);
  }
}

TEST(RoutingKeys, GainAndPairNames) {
  EXPECT_EQ(routing::gainKey(3, 12), "volume312");
  EXPECT_EQ(routing::gainKey(1, 12), routing::gainKey(11, 2)) << "the keys collide, as stored files expect";
  EXPECT_EQ(routing::sourcePairNameKey(10), "channelRowName10");
  EXPECT_EQ(routing::destinationPairNameKey(4), "channelName4");
}

class RoutingModelTest : public k5test::EngineFixture {};

TEST_F(RoutingModelTest, ReferenceCountsPostOnIncrementAndOnReachingZero) {
  recordNotifications({k5::notes::sourceRouted, k5::notes::sourceUnrouted});
  routing::addReference(3);
  routing::addReference(3);
  EXPECT_EQ(k5::DeviceState::shared().sourceRouteCounts[2], 2);
  routing::removeReference(3);
  EXPECT_EQ(posted.size(), 2u) << "removing one of two posts nothing";
  routing::removeReference(3);
  ASSERT_EQ(posted.size(), 3u);
  EXPECT_EQ(posted[2], k5::notes::sourceUnrouted);
  EXPECT_EQ(postedNotes[2].objectAs<long long>(), 3);
  // Below zero and outside 1..22: ignored.
  for (std::int64_t row : {3, 0, 23, -1}) routing::removeReference(row);
  routing::addReference(0);
  routing::addReference(23);
  EXPECT_EQ(posted.size(), 3u);
  EXPECT_EQ(k5::DeviceState::shared().sourceRouteCounts[2], 0);
}

TEST_F(RoutingModelTest, StoredGainsReadZeroOrMissingAsHundred) {
  auto& store = k5::SettingsStore::shared();
  EXPECT_EQ(routing::storedGain(2, 5), 100.0f);
  store.setDouble("volume25", 0.0);
  EXPECT_EQ(routing::storedGain(2, 5), 100.0f);
  store.setDouble("volume25", 42.5);
  EXPECT_EQ(routing::storedGain(2, 5), 42.5f);
  EXPECT_FALSE(routing::pairName("channelName2"));
  routing::setPairName("channelName2", "Monitors");
  EXPECT_EQ(routing::pairName("channelName2"), "Monitors");
}

TEST_F(RoutingModelTest, ApplyGainNeedsAggregateAndMixer) {
  EXPECT_FALSE(routing::applyGain(1, 1, 57.9f)) << "no aggregate device";
  makeWorld(2);
  auto h = k5::AudioRouter::create(aggregate, null, hardware);
  run(0.001);
  EXPECT_EQ(routing::applyGain(3, 12, 57.9f), 57);
  EXPECT_FLOAT_EQ(*h->outputUnits()[11]->mixerUnit()->volume(k5::MixerScope::input, 4), 0.579f);
  EXPECT_FLOAT_EQ(*h->outputUnits()[11]->mixerUnit()->volume(k5::MixerScope::input, 5), 0.579f);
  EXPECT_FLOAT_EQ(routing::storedGain(3, 12), 57.9f);
  EXPECT_FALSE(routing::applyGain(1, 23, 50.0f)) << "column outside the units";
  EXPECT_FALSE(k5::SettingsStore::shared().contains("volume123"));
  // A row past the mixer's inputs: the element writes fail with a diagnostic, the gain is
  // still shown and stored.
  k5test::StdoutCapture cap;
  EXPECT_EQ(routing::applyGain(30, 1, 10.0f), 10);
  EXPECT_EQ(cap.take(), "Error: -10877\nError: -10877\n");
}

}  // namespace
