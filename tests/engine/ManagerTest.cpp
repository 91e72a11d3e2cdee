/*
 * Exercises AudioRouter in the sim world: how many units each firmware mode builds, their
 * hand-over into DeviceState, restoring and storing the route map per mode, setRoute on started,
 * unstarted and out-of-range units, the three-second guard on sample-rate changes, and audio end
 * to end. Most tests build the world with makeWorld, create the router over the aggregate,
 * loopback and interface devices, then run the sim for 1 ms so the background-queue hand-over has
 * landed before anything is checked.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <numeric>
#include <set>

#include "EngineFixture.h"
#include "core/link/DeviceLink.h"
#include "core/state/NotificationNames.h"
#include "core/state/SettingsStore.h"
#include "engine/RoutingModel.h"
#include "engine/AudioRouter.h"

namespace {

using k5::AudioRouter;

class ManagerTest : public k5test::EngineFixture {
 protected:
  // The 1 ms run is what lets DeviceState see the new unit lists; tests that check before the
  // hand-over call create themselves instead.
  std::shared_ptr<AudioRouter> connect(int mode) {
    makeWorld(mode);
    auto helper = AudioRouter::create(k5test::deviceState(), aggregate, null, hardware);
    run(0.001);  // the hand-over runs on the background queue
    return helper;
  }
  // Each started unit adds one, since isStart's bool converts to 0 or 1.
  static int started(const AudioRouter& h) {
    int n = 0;
    for (auto& o : h.outputUnits()) n += o->isStart();
    return n;
  }
  // The key follows DeviceState's current firmware mode, so this reads whichever mode's map is
  // live.
  static k5::BoolMatrix storedMap() {
    return k5::SettingsStore::shared().boolMatrix(k5::DeviceState::routeMapKey(k5test::deviceState().firmwareMode));
  }
};

// In mode 2 the interface has 14 channels and the loopback 8, giving 22 input and 22 output units;
// the first connect stores an all-false map of 22 rows and moves the default output to the
// loopback device.
TEST_F(ManagerTest, FirstConnectWithEmptyMapBuildsEveryUnitStartsNone) {
  recordNotifications({k5::notes::sampleRateShown});
  auto h = connect(2);
  auto& s = k5test::deviceState();
  EXPECT_EQ(h->inputUnits().size(), 22u);
  EXPECT_EQ(h->outputUnits().size(), 22u);
  EXPECT_EQ(started(*h), 0);
  EXPECT_EQ(s.interfaceOutputChannels, 14);
  EXPECT_EQ(s.interfaceInputChannels, 14);
  EXPECT_EQ(s.sampleRate(), "48000Hz");
  EXPECT_EQ(posted, std::vector<std::string>{k5::notes::sampleRateShown});
  EXPECT_TRUE(s.unitsReady);
  ASSERT_TRUE(s.outputUnits());
  EXPECT_EQ(s.outputUnits()->size(), 22u);
  EXPECT_EQ(storedMap(), k5::BoolMatrix(22, std::vector<bool>(24, false)));
  EXPECT_EQ(hw->defaultOutputDevice(), nullId);
  // Units are numbered hardware first, then loopback.
  EXPECT_EQ(h->inputUnits()[13]->device()->deviceID, hardwareId);
  // Index 13 is the last interface channel and 14 the first loopback one, so output unit 14 drives
  // loopback channel 0.
  EXPECT_EQ(h->inputUnits()[14]->device()->deviceID, nullId);
  EXPECT_EQ(h->outputUnits()[14]->channel(), 0u);
}

TEST_F(ManagerTest, HandOverWaitsForTheBackgroundQueue) {
  makeWorld(2);
  auto h = AudioRouter::create(k5test::deviceState(), aggregate, null, hardware);
  EXPECT_FALSE(k5test::deviceState().unitsReady) << "readers see the previous lists until the hand-over";
  run(0.001);
  EXPECT_TRUE(k5test::deviceState().unitsReady);
}

// Rows with a set flag start their unit; unit 21's stored row of 16 is kept at 16 rather than
// padded, so two units start (0 and 21).
TEST_F(ManagerTest, RestoreRules) {
  makeWorld(2);
  k5::BoolMatrix map(22, std::vector<bool>(24, false));
  map[0][3] = true;               // unit 0 restored
  map[5] = std::vector<bool>(22, false);  // an entry with no flag: unit 5 stays unstarted
  map[21] = std::vector<bool>(16, false);
  map[21][15] = true;             // a shorter entry keeps its stored length
  k5test::deviceState().setRouteMap(map);
  auto h = AudioRouter::create(k5test::deviceState(), aggregate, null, hardware);
  run(0.001);
  EXPECT_EQ(started(*h), 2);
  EXPECT_TRUE(h->outputUnits()[0]->isStart());
  EXPECT_EQ(h->outputUnits()[21]->enabledSources().size(), 16u);
  EXPECT_FALSE(h->outputUnits()[5]->isStart());

  // A rebuild without restore keeps started units with their routes and mute.
  h->outputUnits()[0]->setIsMute(true);
  // Starting unit 9 with source 7 makes three started units for the rebuild below: 0, 9 and 21.
  h->setRoute(7, 9, 1);
  auto oldFirst = h->outputUnits()[0];
  // Every unit object is replaced (the pointer differs) while started state, mute and routes carry
  // over from the old units.
  h->buildUnits(false);
  run(0.001);
  EXPECT_NE(h->outputUnits()[0], oldFirst);
  EXPECT_EQ(started(*h), 3);
  EXPECT_TRUE(h->outputUnits()[0]->isMute());
  EXPECT_TRUE(h->outputUnits()[9]->enabledSources()[7]);
  EXPECT_TRUE(h->outputUnits()[0]->enabledSources()[3]);
}

// Each firmware mode has its own channel layout and its own stored map. Switching modes
// (the unit restarts, the manager is reconfigured) brings back that mode's routes and
// leaves every other mode's map as it was; nothing is carried over by unit position.
TEST_F(ManagerTest, AFourModeRoundTripKeepsEachModesRoutesAndStoredMaps) {
  using Routes = std::set<std::pair<int, int>>;  // (source, destination), 0-based
  // Hardware channels per mode: 10, 14, 8, 8; loopback sources and destinations follow.
  const std::map<int, Routes> wanted = {
      {1, {{0, 10}, {10, 0}, {9, 17}}},
      {2, {{0, 14}, {1, 15}, {14, 0}, {15, 1}, {13, 21}}},
      {3, {{2, 8}, {8, 2}, {15, 7}}},
      {4, {{1, 9}, {9, 1}, {7, 7}, {0, 0}}},
  };
  // Only started units count, so an unstarted unit with leftover flags adds no route.
  auto unitRoutes = [](const AudioRouter& h) {
    Routes r;
    for (std::size_t d = 0; d < h.outputUnits().size(); ++d) {
      const auto& unit = *h.outputUnits()[d];
      if (!unit.isStart()) continue;
      const auto flags = unit.enabledSources();
      for (std::size_t src = 0; src < flags.size(); ++src)
        if (flags[src]) r.insert({static_cast<int>(src), static_cast<int>(d)});
    }
    return r;
  };
  // Reads the persisted map straight from SettingsStore, independent of the router's units.
  auto storedRoutes = [](int mode) {
    Routes r;
    const auto map = k5::SettingsStore::shared().boolMatrix(k5::DeviceState::routeMapKey(mode));
    for (std::size_t d = 0; d < map.size(); ++d)
      for (std::size_t src = 0; src < map[d].size(); ++src)
        if (map[d][src]) r.insert({static_cast<int>(src), static_cast<int>(d)});
    return r;
  };

  auto& s = k5test::deviceState();
  makeWorld(2);
  auto h = AudioRouter::create(k5test::deviceState(), aggregate, null, hardware);
  run(0.001);
  // The sim replaces the interface with a device of a new ID, so it must be looked up again before
  // reconfigure; runPending delivers the main-queue work of that change first, and the 1 ms run
  // completes the hand-over.
  auto switchTo = [&](int mode) {
    s.firmwareMode = mode;
    hardwareId = hw->setInterfaceMode(mode);
    hardware = hw->deviceByID(hardwareId);
    queue.runPending();
    h->reconfigure(aggregate, null, hardware);
    run(0.001);
  };

  std::map<int, Routes> drawn;
  // Modes are first visited in the order 2, 3, 1, 4; each starts empty, and after each drawing
  // every map drawn so far must still match what is stored.
  for (int mode : {2, 3, 1, 4}) {
    if (mode != 2) switchTo(mode);
    SCOPED_TRACE("first visit to mode " + std::to_string(mode));
    EXPECT_EQ(unitRoutes(*h), Routes{}) << "a mode without stored routes starts without any";
    for (auto [src, dst] : wanted.at(mode)) h->setRoute(src, dst, 1);
    EXPECT_EQ(unitRoutes(*h), wanted.at(mode));
    drawn[mode] = wanted.at(mode);
    for (auto& [m, r] : drawn) EXPECT_EQ(storedRoutes(m), r) << "stored map of mode " << m;
  }
  // Every mode from every other one, twice round.
  for (int mode : {2, 3, 1, 2, 4, 3, 2, 1, 4, 2}) {
    switchTo(mode);
    SCOPED_TRACE("back in mode " + std::to_string(mode));
    // The unit count is the mode's interface channels plus 8 loopback ones, e.g. mode 3 gives 8 +
    // 8 = 16.
    EXPECT_EQ(h->outputUnits().size(), static_cast<std::size_t>(k5::routing::hardwareChannels(mode) + 8));
    EXPECT_EQ(unitRoutes(*h), wanted.at(mode));
    for (auto& [m, r] : wanted) EXPECT_EQ(storedRoutes(m), r) << "stored map of mode " << m;
  }

  // A reconnect in the same mode still keeps the running routes over the stored map.
  h->setRoute(3, 3, 1);
  // Wiping mode 2's stored map before a same-mode reconfigure shows the running routes win and are
  // written back to the store.
  k5::SettingsStore::shared().setBoolMatrix(k5::DeviceState::routeMapKey(2), {});
  h->reconfigure(aggregate, null, hardware);
  run(0.001);
  Routes withNew = wanted.at(2);
  withNew.insert({3, 3});
  EXPECT_EQ(unitRoutes(*h), withNew);
  EXPECT_EQ(storedRoutes(2), withNew);
}

// Ten rows do not match mode 2's 22 units, so the map is not restored at all and a 22-row map
// replaces it.
TEST_F(ManagerTest, MapOfTheWrongLengthIsIgnoredAndReplaced) {
  makeWorld(2);
  k5test::deviceState().setRouteMap(k5::BoolMatrix(10, std::vector<bool>(24, true)));
  auto h = AudioRouter::create(k5test::deviceState(), aggregate, null, hardware);
  run(0.001);
  EXPECT_EQ(started(*h), 0);
  EXPECT_EQ(storedMap().size(), 22u);
}

TEST_F(ManagerTest, SetRouteOnStartedAndUnstartedUnits) {
  auto h = connect(2);
  h->setRoute(3, 4, 0);  // unstarted, off: unit unchanged, map rewritten
  EXPECT_FALSE(h->outputUnits()[4]->isStart());
  EXPECT_EQ(storedMap().size(), 22u);

  h->setRoute(3, 4, 1);
  EXPECT_EQ(started(*h), 1);
  EXPECT_TRUE(storedMap()[4][3]);
  EXPECT_FALSE(h->outputUnits()[4]->isRunning());
  // The unit is marked started at once but play-out only begins 200 ms later on the main queue.
  queue.advance(0.2);
  EXPECT_TRUE(h->outputUnits()[4]->isRunning()) << "play-out 200 ms after being marked";

  h->setRoute(3, 4, 0);  // last route off: stays started, all false
  EXPECT_TRUE(h->outputUnits()[4]->isStart());
  EXPECT_FALSE(h->outputUnits()[4]->anyEnabled());
  EXPECT_FALSE(storedMap()[4][3]);

  // Out-of-range indices change nothing and do not crash.
  for (auto [s, d] : {std::pair{-1, 0}, {0, -1}, {22, 0}, {0, 22}, {1000, 1000}}) h->setRoute(s, d, 1);
  EXPECT_EQ(started(*h), 1);
}

// Setting timestamp marks a device arrival; a rate change within 3.0 s of it leaves the units and
// the shown rate alone.
TEST_F(ManagerTest, SampleRateChangesWithinThreeSecondsOfAnArrivalAreIgnored) {
  auto h = connect(2);
  auto& s = k5test::deviceState();
  h->setRoute(0, 0, 1);
  s.timestamp = queue.now();
  auto first = h->outputUnits()[0];
  aggregate->setNominalSampleRate(44100);
  run(0.01);
  EXPECT_EQ(h->outputUnits()[0], first) << "within 3.0 s: ignored";
  EXPECT_EQ(s.sampleRate(), "48000Hz");

  // With the 0.01 s already run this puts the next change more than 3 s after the arrival.
  run(3.0);
  // The user picked another output since the connect: a rebuild does not take it back.
  hw->setDefaultOutputDevice(hardwareId);
  recordNotifications({k5::notes::sampleRateShown});
  double menuRate = 0;
  h->onSampleRateMenu = [&](double r) { menuRate = r; };
  aggregate->setNominalSampleRate(48000);
  run(0.01);
  EXPECT_NE(h->outputUnits()[0], first) << "3 s later: rebuilt";
  EXPECT_TRUE(h->outputUnits()[0]->isStart());
  EXPECT_EQ(s.sampleRate(), "48000Hz");
  EXPECT_EQ(posted, std::vector<std::string>{k5::notes::sampleRateShown});
  // The menu callback receives the rate the rebuild found on the aggregate.
  EXPECT_EQ(menuRate, 48000.0);
  EXPECT_EQ(hw->defaultOutputDevice(), hardwareId) << "the user's default output stays";

  // With unitsReady false, as after a removal, rate changes rebuild nothing.
  s.unitsReady = false;  // after a removal nothing is rebuilt
  auto second = h->outputUnits()[0];
  aggregate->setNominalSampleRate(44100);
  run(0.01);
  EXPECT_EQ(h->outputUnits()[0], second);
}

// No arrival time is set here, so the guard never applies and the change rebuilds at once, showing
// 44100Hz.
TEST_F(ManagerTest, WithNoTimeRecordedTheChangeIsHandled) {
  auto h = connect(2);
  auto first = h->outputUnits()[0];
  aggregate->setNominalSampleRate(44100);
  run(0.01);
  EXPECT_NE(h->outputUnits()[0], first);
  EXPECT_EQ(k5test::deviceState().sampleRate(), "44100Hz");
}

// With no aggregate and no interface only the loopback's 8 channels get units, 8 each way.
TEST_F(ManagerTest, MissingDevicesBuildWhatTheyCan) {
  makeWorld(2);
  auto h = AudioRouter::create(k5test::deviceState(), nullptr, null, nullptr);
  run(0.001);
  EXPECT_EQ(h->inputUnits().size(), 8u);
  EXPECT_EQ(h->outputUnits().size(), 8u);
}

// Sim world end to end: a tone on interface input 3 routed to loopback output 5 arrives
// there and nowhere else.
TEST_F(ManagerTest, ToneArrivesAtTheRoutedOutputOnly) {
  // Channel indices are 0-based: index 2 is input 3 and loopOut 4 is output 5; its unit is 14 + 4
  // = 18 because outputs are numbered interface first.
  auto h = connect(2);
  hw->setInputSignal(hardwareId, 2, {k5::SimSignal::Kind::tone, 1000, 0.5f});
  hw->setInputSignal(hardwareId, 5, {k5::SimSignal::Kind::noise, 0, 0.5f});  // routed nowhere
  const std::uint32_t loopOut = 4;
  h->setRoute(2, 14 + loopOut, 1);
  const std::size_t frames = 48000;
  for (std::uint32_t c = 0; c < 8; ++c) hw->recordOutput(nullId, c, frames);
  for (std::uint32_t c = 0; c < 14; ++c) hw->recordOutput(hardwareId, c, frames);
  run(1.05);
  for (std::uint32_t c = 0; c < 8; ++c) {
    auto rec = hw->recorded(nullId, c);
    ASSERT_EQ(rec.size(), frames);
    double energy = 0;
    // Only the second half is measured, leaving out start-up; a 0.5-amplitude sine gives an RMS of
    // 0.5 / √2 ≈ 0.354.
    for (std::size_t i = frames / 2; i < frames; ++i) energy += rec[i] * rec[i];
    double rms = std::sqrt(energy / (frames / 2));
    if (c == loopOut)
      EXPECT_NEAR(rms, 0.5 / std::sqrt(2.0), 0.01) << "loopback channel " << c;
    else
      EXPECT_EQ(rms, 0.0) << "loopback channel " << c;
  }
  for (std::uint32_t c = 0; c < 14; ++c) {
    auto rec = hw->recorded(hardwareId, c);
    // Summing absolute values catches any nonzero sample on an interface output, none of which is
    // routed.
    EXPECT_EQ(std::accumulate(rec.begin(), rec.end(), 0.0, [](double a, float x) { return a + std::abs(x); }), 0.0)
        << "interface channel " << c;
  }
  // The meters: the routed unit shows a level, an unstarted one none.
  EXPECT_GT(h->outputUnits()[14 + loopOut]->meterLevel(), 0.0);
  EXPECT_EQ(h->outputUnits()[0]->meterLevel(), 0.0);
}

// Switching the only route on and off leaves unit 1 started and running with no source; its output
// must be exactly zero, not merely quiet.
TEST_F(ManagerTest, StartedUnitWithNoRouteIsExactlySilent) {
  auto h = connect(2);
  hw->setInputSignal(hardwareId, 0, {k5::SimSignal::Kind::tone, 1000, 0.5f});
  h->setRoute(0, 1, 1);
  h->setRoute(0, 1, 0);
  hw->recordOutput(hardwareId, 1, 24000);
  run(0.6);
  auto rec = hw->recorded(hardwareId, 1);
  ASSERT_FALSE(rec.empty());
  for (float x : rec) ASSERT_EQ(x, 0.0f);
  EXPECT_EQ(h->outputUnits()[1]->meterLevel(), 0.0);
  EXPECT_TRUE(h->outputUnits()[1]->isRunning());
}

TEST_F(ManagerTest, CrosspointGainScalesTheRoute) {
  auto h = connect(2);
  hw->setInputSignal(hardwareId, 0, {k5::SimSignal::Kind::tone, 1000, 0.5f});
  h->setRoute(0, 15, 1);
  // Play-out begins 200 ms after the route starts the unit, so 0.3 s is past it.
  run(0.3);  // play-out started
  EXPECT_TRUE(h->setCrosspointGain(1, 16, 50.0f));
  // Loopback channel 1 is the output of unit 15, the destination of the route set above.
  hw->recordOutput(nullId, 1, 24000);
  run(0.6);
  auto rec = hw->recorded(nullId, 1);
  double e = 0;
  for (std::size_t i = 12000; i < rec.size(); ++i) e += rec[i] * rec[i];
  // The expected RMS is half the unscaled 0.5 / √2, so a gain of 50 halves the level; the first
  // 12000 frames after the change are skipped.
  EXPECT_NEAR(std::sqrt(e / 12000), 0.25 / std::sqrt(2.0), 0.005);
}

}  // namespace
