// The device-state store, its routing-map key rules and the settings store.
#include <filesystem>

#include "core/state/NotificationCenter.h"
#include "core/state/SettingsStore.h"
#include "core/state/DeviceState.h"
#include "support/TestSupport.h"

using namespace k5;
using namespace k5test;

namespace {

class StateStoreTest : public CoreFixture {};

// The firmware mode chooses the storage key. No mode, or an unknown one, falls back to the 48 key.
// Writing and then reading through the store shows that both sides use the same key.
TEST_F(StateStoreTest, TheRoutingMapKeyFollowsTheFirmwareMode) {
  const struct {
    std::optional<std::int64_t> mode;
    const char* key;
  } cases[] = {{1, "k5pProChannel10MapArray"}, {2, "k5pProChannel14MapArray"}, {3, "k5pProChannel38MapArray"},
               {4, "k5pProChannel48MapArray"}, {std::nullopt, "k5pProChannel48MapArray"},
               {7, "k5pProChannel48MapArray"}};
  auto& s = k5test::deviceState();
  for (const auto& c : cases) {
    s.firmwareMode = c.mode;
    // No aggregate device is set, so this 3x2 map is stored and read back without a length check.
    const BoolMatrix map{{true, false}, {false, true}, {true, true}};
    s.setRouteMap(map);
    EXPECT_EQ(SettingsStore::shared().boolMatrix(c.key), map) << c.key;
    EXPECT_EQ(s.routeMap(), map);
    // Three cases share the 48 key. Removing it stops a later case from reading an earlier write.
    SettingsStore::shared().remove(c.key);
  }
}

TEST_F(StateStoreTest, AMapOfTheWrongLengthReadsAsEmptyWhileAnAggregateDeviceIsSet) {
  auto& s = k5test::deviceState();
  s.firmwareMode = 1;
  const BoolMatrix map(10, std::vector<bool>(18, false));
  s.setRouteMap(map);
  // The counter reports the aggregate device's output channels, and the map's 10 rows are compared
  // with that count. 14 gives an empty map, while 10 returns the map.
  DeviceState::setOutputChannelCounter([](const AudioDevice&) -> std::int64_t { return 14; });
  // Any object serves as the device handle here; the counter decides its channel count.
  s.aggregateDevice = std::shared_ptr<AudioDevice>(reinterpret_cast<AudioDevice*>(new int(0)),
                                                     [](AudioDevice* p) { delete reinterpret_cast<int*>(p); });
  EXPECT_TRUE(s.routeMap().empty());
  DeviceState::setOutputChannelCounter([](const AudioDevice&) -> std::int64_t { return 10; });
  EXPECT_EQ(s.routeMap(), map);
  s.aggregateDevice.store(nullptr);
  DeviceState::setOutputChannelCounter([](const AudioDevice&) -> std::int64_t { return 14; });
  EXPECT_EQ(s.routeMap(), map) << "no aggregate device: returned unchanged";
  // Resets the counter so that later tests use the default.
  DeviceState::setOutputChannelCounter(nullptr);
}

TEST_F(StateStoreTest, NoStoredMapReadsAsEmpty) {
  EXPECT_TRUE(k5test::deviceState().routeMap().empty());
}

TEST_F(StateStoreTest, SettingsKeepTheirTypesAcrossReopening) {
  auto& st = SettingsStore::shared();
  st.setBool("startup", true);
  st.setInt("micIn1Volume", 42);
  st.setDouble("volume12", 0.75);
  st.setString("channelName2", "Vocals, left/right");
  // Ragged rows, including an empty one, must survive the round trip.
  st.setBoolMatrix("k5pProChannel14MapArray", {{true, false, true}, {}, {false}});
  SettingsStore::useFile(tmp->file("settings.conf"));  // reopen from disk
  EXPECT_TRUE(st.boolValue("startup"));
  EXPECT_EQ(st.intValue("micIn1Volume"), 42);
  EXPECT_DOUBLE_EQ(st.doubleValue("volume12"), 0.75);
  EXPECT_EQ(st.stringValue("channelName2"), "Vocals, left/right");
  EXPECT_EQ(st.boolMatrix("k5pProChannel14MapArray"), (BoolMatrix{{true, false, true}, {}, {false}}));
}

TEST_F(StateStoreTest, AValueAlreadyStoredIsNotWrittenAgain) {
  auto& st = SettingsStore::shared();
  st.setInt("volume12", 100);
  st.setString("channelName2", "Vocals");
  st.setBool("startup", true);
  const auto before = st.writeCount();
  st.setInt("volume12", 100);  // every write syncs the file; these must not
  st.setString("channelName2", "Vocals");
  st.setBool("startup", true);
  EXPECT_EQ(st.writeCount(), before);
  st.setInt("volume12", 99);
  EXPECT_EQ(st.writeCount(), before + 1) << "a changed value is written";
  // After a reopen, values read from disk count as stored, so writing the same value again is
  // skipped.
  SettingsStore::useFile(st.fileName());  // from disk: the same rule holds for values read back
  const auto reread = st.writeCount();
  st.setInt("volume12", 99);
  EXPECT_EQ(st.writeCount(), reread);
  EXPECT_EQ(st.intValue("volume12"), 99);
}

// A disk that fills up: the failure is said once, the values are kept, and the file gets
// them once there is room again.
TEST_F(StateStoreTest, AFailedWriteIsSaidOnceAndTriedAgain) {
  auto& st = SettingsStore::shared();
  st.setString("channelName2", "before");
  ASSERT_EQ(st.saveProblem(), "");
  // Long enough that its write cannot fit while the disk is full.
  const std::string longName(4000, 'n');
  std::string said;
  {
    FullDisk full(200);
    st.setString("channelName4", longName);
    st.setInt("outputVolume5", 7);
    EXPECT_NE(st.saveProblem().find(st.fileName()), std::string::npos) << st.saveProblem();
    EXPECT_FALSE(st.retrySave());
    said = full.diagnostics();
  }
  std::size_t times = 0;
  // Counts how often the failure message appears. Two failed sets and one failed retry must say it
  // only once.
  for (std::size_t at = said.find("Settings not saved: "); at != std::string::npos;
       at = said.find("Settings not saved: ", at + 1))
    ++times;
  EXPECT_EQ(times, 1u) << said;
  EXPECT_EQ(st.stringValue("channelName4"), longName) << "the value is kept in memory";

  StdoutCapture out;
  // The disk has room again once FullDisk is gone. The retry writes every value held in memory and
  // prints the recovery line.
  EXPECT_TRUE(st.retrySave());
  EXPECT_EQ(st.saveProblem(), "");
  EXPECT_EQ(out.take(), "The settings are saved again to " + st.fileName() + "\n");
  // Reopening shows what actually reached the file.
  SettingsStore::useFile(st.fileName());  // what the file holds
  EXPECT_EQ(st.stringValue("channelName2"), "before");
  EXPECT_EQ(st.stringValue("channelName4"), longName);
  EXPECT_EQ(st.intValue("outputVolume5"), 7);
}

// A settings file as the panel writes it today, checked in: every user's routes, gains,
// names and volumes are stored like this, so the store must go on reading it whatever
// changes in how it writes. Each mode's routes (destination box, source row; from 1) on
// that mode's map size: 10 + 8 channels in mode 1, 14 + 8 in mode 2, 8 + 8 in modes 3
// and 4.
struct StoredRoutes {
  std::int64_t mode;
  std::size_t channels;
  std::vector<std::pair<std::size_t, std::size_t>> routes;
};
// Routes held in the checked-in file, numbered from 1, with each map the size of its mode.
const StoredRoutes kStoredRoutes[] = {
    {1, 18, {{1, 1}, {2, 2}, {11, 3}, {12, 4}, {18, 18}}},
    {2, 22, {{1, 15}, {2, 16}, {15, 1}, {16, 2}, {21, 14}, {22, 14}}},
    {3, 16, {{3, 9}, {4, 10}, {9, 1}, {10, 1}}},
    {4, 16, {{1, 1}, {2, 2}, {7, 12}, {16, 16}}},
};
// Builds a channels-by-channels map with every cell false except the listed routes. For example,
// route {1,1} sets m[0][0].
BoolMatrix mapOf(const StoredRoutes& r) {
  BoolMatrix m(r.channels, std::vector<bool>(r.channels, false));
  for (auto [destination, source] : r.routes) m[destination - 1][source - 1] = true;
  return m;
}

TEST_F(StateStoreTest, ASettingsFileWrittenByThisVersionIsRestored) {
  // The fixture file is copied, so the test can never change the checked-in copy.
  std::filesystem::copy_file(K5_STORED_SETTINGS, tmp->file("stored.conf"));
  SettingsStore::useFile(tmp->file("stored.conf"));
  auto& s = k5test::deviceState();
  for (const auto& r : kStoredRoutes) {
    // Changing the mode changes which key's map routeMap reads.
    s.firmwareMode = r.mode;
    EXPECT_EQ(s.routeMap(), mapOf(r)) << "the routes of mode " << r.mode;
  }
  auto& st = SettingsStore::shared();
  // Gains of routes (row, column), names of source and destination pairs, the unit's
  // volumes and the output strips' knobs.
  const std::pair<const char*, double> gains[] = {{"volume11", 100.0}, {"volume312", 75.5}, {"volume1516", 12.25}};
  for (auto [key, gain] : gains) EXPECT_DOUBLE_EQ(st.doubleValue(key), gain) << key;
  const std::pair<const char*, const char*> names[] = {
      {"channelName2", "Vocals, left/right"}, {"channelName16", "Stream = \"main\"; 直播"}, {"channelRowName16", "Guitar"}};
  for (auto [key, name] : names) EXPECT_EQ(st.stringValue(key), name) << key;
  const std::pair<const char*, std::int64_t> volumes[] = {{"micIn1Volume", 42},   {"micIn2Volume", 7},
                                                          {"hoOutVolume", 110},   {"LineOutVolume", 127},
                                                          {"outputVolume0", 64}, {"outputVolume14", 1}};
  for (auto [key, v] : volumes) EXPECT_EQ(st.intValue(key), v) << key;
  EXPECT_TRUE(st.boolValue("startup"));
}

TEST_F(StateStoreTest, MissingOrUnreadableValuesGiveTheFallback) {
  auto& st = SettingsStore::shared();
  EXPECT_FALSE(st.contains("nothing"));
  EXPECT_EQ(st.intValue("nothing", 7), 7);
  st.setString("word", "not a number");
  EXPECT_EQ(st.intValue("word", 7), 7);
  EXPECT_DOUBLE_EQ(st.doubleValue("word", 1.5), 1.5);
  // Values that are not finite count as unreadable. "1e999" overflows a double.
  for (const char* notFinite : {"nan", "inf", "-inf", "1e999"}) {
    st.setString("word", notFinite);
    EXPECT_DOUBLE_EQ(st.doubleValue("word", 1.5), 1.5) << notFinite;
  }
  // The stored text is not a bool, so the fallback true comes back.
  EXPECT_TRUE(st.boolValue("word", true));
  EXPECT_TRUE(st.boolMatrix("nothing").empty());
  st.setBoolMatrix("empty", {});
  EXPECT_TRUE(st.boolMatrix("empty").empty());
}

TEST_F(StateStoreTest, NotificationsReachTheirObserversOnly) {
  int a = 0, b = 0;
  std::string uid;
  // The observer stays registered only while its token lives.
  auto t1 = observe("rawDeviceAdded", [&](const Notification& n) {
    ++a;
    uid = n.info<std::string>("uid");
  });
  {
    auto t2 = observe("rawDeviceRemoved", [&](const Notification&) { ++b; });
    NotificationCenter::defaultCenter().post("rawDeviceAdded", {}, {{"uid", std::string("x")}});
    NotificationCenter::defaultCenter().post("rawDeviceRemoved");
  }
  // t2 was destroyed at the end of the block, so this post reaches no observer and b stays 1.
  NotificationCenter::defaultCenter().post("rawDeviceRemoved");  // its observer is gone
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 1);
  EXPECT_EQ(uid, "x");
}

TEST_F(StateStoreTest, AnObserverMayRemoveAnotherWhileBeingCalled) {
  int second = 0;
  ObserverToken t2;
  // second stays 0 only if this observer runs first and the removal takes effect within the same
  // post.
  auto t1 = observe("n", [&](const Notification&) { t2.reset(); });
  t2 = observe("n", [&](const Notification&) { ++second; });
  NotificationCenter::defaultCenter().post("n");
  EXPECT_EQ(second, 0);
}

}  // namespace
