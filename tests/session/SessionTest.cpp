// The session without any widget: an emulated unit on the emulated bus, the virtual-time
// simulated audio devices, and the session's own signals and figures.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <cmath>

#include "core/emu/EmulatedBus.h"
#include "core/emu/EmulatedK5Pro.h"
#include "core/state/SettingsStore.h"
#include "engine/RoutingModel.h"
#include "engine/AudioRouter.h"
#include "engine/EngineFixture.h"
#include "session/RouteMatrix.h"
#include "session/Session.h"

namespace {

using k5::Connection;
using k5::ControlId;

class SessionTest : public k5test::EngineFixture {
 protected:
  void SetUp() override {
    // The session's poll timer wants an application object; the tests run the poll
    // themselves.
    static int argc = 1;
    static char name[] = "session_tests";
    static char* argv[] = {name, nullptr};
    static QCoreApplication application(argc, argv);
    EngineFixture::SetUp();
    device = std::make_shared<k5::EmulatedK5Pro>();
  }
  void TearDown() override {
    session.reset();
    EngineFixture::TearDown();
  }
  void setMode(int mode) {
    auto st = device->state();
    st.firmwareMode = static_cast<std::uint8_t>(mode);
    device->setState(st);
  }
  // The audio devices the system would show: the interface's in `mode` and the loopback.
  void addAudio(int mode, bool loopback = true) {
    hw->addDevice(k5::SimAudioHardware::interfaceConfig(mode));
    if (loopback) hw->addDevice(k5::SimAudioHardware::loopbackConfig());
    queue.runPending();
  }
  void start(bool audio = true) {
    bus = k5::EmulatedBus::create(device, true);
    session = std::make_unique<k5::Session>(k5test::deviceState(), bus, audio ? std::shared_ptr<k5::AudioHardware>(hw) : nullptr);
    QObject::connect(session.get(), &k5::Session::connectionChanged, [this](Connection c) { states.push_back(c); });
    QObject::connect(session.get(), &k5::Session::controlChanged,
                     [this](ControlId id, int v) { changes.emplace_back(id, v); });
    session->start();
  }

  std::shared_ptr<k5::EmulatedK5Pro> device;
  std::shared_ptr<k5::EmulatedBus> bus;
  std::unique_ptr<k5::Session> session;
  std::vector<Connection> states;
  std::vector<std::pair<ControlId, int>> changes;
};

// Each way a connect can go, from the unit's arrival on: the states passed through, and
// what the session holds at the end.
TEST_F(SessionTest, TheConnectSequenceEndsInTheStateTheWorldAllows) {
  struct Case {
    const char* what;
    int unitMode, audioMode;
    bool audio, loopback;
    std::vector<Connection> states;
    k5::RoutingGap gap;
  };
  const Case cases[] = {
      {"audio devices listed", 2, 2, true, true,
       {Connection::waitingForAudio, Connection::checkingMode, Connection::running},
       k5::RoutingGap::none},
      {"no audio server", 2, 2, false, false, {Connection::waitingForAudio, Connection::controlsOnly},
       k5::RoutingGap::noAudioServer},
      {"interface not listed", 2, 0, true, true, {Connection::waitingForAudio, Connection::controlsOnly},
       k5::RoutingGap::interfaceNotListed},
      {"no loopback device", 2, 2, true, false,
       {Connection::waitingForAudio, Connection::checkingMode, Connection::controlsOnly},
       k5::RoutingGap::noLoopback},
      {"audio device of another mode", 1, 2, true, true,
       {Connection::waitingForAudio, Connection::checkingMode, Connection::wrongMode},
       k5::RoutingGap::none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    states.clear();
    setMode(c.unitMode);
    if (c.audioMode) addAudio(c.audioMode, c.loopback);
    start(c.audio);
    run(3.1);
    EXPECT_EQ(states, c.states);
    if (c.states.back() != Connection::wrongMode) {
      EXPECT_EQ(session->routingGap(), c.gap);
      EXPECT_EQ(session->firmwareMode(), c.unitMode);
      EXPECT_TRUE(session->pollEnabled()) << "the poll runs with or without routes";
      EXPECT_EQ(session->router() != nullptr, c.gap == k5::RoutingGap::none);
      EXPECT_EQ(session->routes().available(), c.gap == k5::RoutingGap::none);
    }
    states.clear();
    bus->unplug();
    run(0.5);
    EXPECT_EQ(states, std::vector<Connection>{Connection::noUnit});
    EXPECT_FALSE(session->pollEnabled());
    EXPECT_FALSE(session->routes().available());
  }
}

// A unit that leaves before its firmware mode was read: the delayed steps of that connect
// do nothing, and the next arrival connects afresh.
TEST_F(SessionTest, ARemovalMidConnectEndsThatConnect) {
  addAudio(2);
  start();
  run(0.5);
  bus->unplug();
  run(3);
  EXPECT_EQ(states.back(), Connection::noUnit);
  EXPECT_EQ(session->router(), nullptr);
  bus->plug();
  run(2.1);
  EXPECT_EQ(states.back(), Connection::running);
}

// An audio server found after the unit connected on its controls alone gives it routes.
TEST_F(SessionTest, AnAudioServerThatAppearsLaterAddsRouting) {
  start(/*audio=*/false);
  run(2.1);
  ASSERT_EQ(session->connection(), Connection::controlsOnly);
  addAudio(2);
  session->attachAudioHardware(hw);
  run(1.1);
  EXPECT_EQ(session->connection(), Connection::running);
  EXPECT_TRUE(session->routes().available());
}

// The poll reads every polled control in the round's order, announces each change once,
// and a wedged unit costs a round one transfer.
TEST_F(SessionTest, ThePollAnnouncesChangesOnceAndAWedgedUnitCostsOneTransfer) {
  addAudio(2);
  start();
  run(2.1);
  session->pollOnce();
  changes.clear();
  session->pollOnce();
  EXPECT_EQ(changes.size(), 1u) << "only the OTG port is announced at every round";

  auto st = device->state();
  st.inputVolume[1] = 12;
  st.phantom[0] = 1;
  st.hi = 1;
  device->setState(st);
  changes.clear();
  session->pollOnce();
  session->pollOnce();
  const std::vector<std::pair<ControlId, int>> expected{{ControlId::otg, 0},    {ControlId::instGain, 12},
                                                        {ControlId::mic48v, 1}, {ControlId::hpHi, 1},
                                                        {ControlId::otg, 0}};
  EXPECT_EQ(changes, expected);
  EXPECT_EQ(session->value(ControlId::instGain), 12);

  device->setWedged(true);
  const int before = device->transfers();
  session->pollOnce();
  EXPECT_EQ(device->transfers() - before, 1);
  device->setWedged(false);

  session->holdPoll(this, true);
  const int quiet = device->transfers();
  session->pollOnce();
  EXPECT_EQ(device->transfers(), quiet) << "no round while the poll is held";
}

// A write goes through the control table's rules: out of range or read-only is refused
// before any transfer, a failed write keeps nothing, a level written is stored for the
// next connect.
TEST_F(SessionTest, WritesFollowTheControlTable) {
  addAudio(2);
  start();
  run(2.1);
  auto& store = k5::SettingsStore::shared();
  struct Case {
    ControlId id;
    int value;
    bool fail, accepted;
  };
  const Case cases[] = {
      {ControlId::micGain, 55, false, false}, {ControlId::otg, 1, false, false},
      {ControlId::micGain, 20, true, false},  {ControlId::micGain, 20, false, true},
      {ControlId::lineMute, 1, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(k5::control(c.id).name + std::string(" = ") + std::to_string(c.value));
    const int before = device->transfers();
    const auto stored = store.intValue("micIn1Volume", -1);
    if (c.fail) device->failNext(1);
    EXPECT_EQ(session->write(c.id, c.value), c.accepted);
    if (!c.accepted && !c.fail) EXPECT_EQ(device->transfers(), before) << "refused before any transfer";
    if (c.id == ControlId::micGain)
      EXPECT_EQ(store.intValue("micIn1Volume", -1), c.accepted ? c.value : stored);
    if (c.accepted) EXPECT_EQ(session->value(c.id), c.value);
  }
  EXPECT_EQ(device->state().inputVolume[0], 20);
  EXPECT_EQ(device->state().outputMute[2], 1);
  EXPECT_EQ(device->state().outputMute[3], 1) << "a pair's mute is written to both channels";
}

// Routes switch the engine, the stored map and the signal together; anything outside the
// mode, or while routing is unavailable, changes nothing.
TEST_F(SessionTest, RoutesSwitchTheEngineAndTheStoredMapTogether) {
  addAudio(2);
  start();
  run(2.1);
  ASSERT_TRUE(session->routes().available());
  auto& routes = session->routes();
  std::vector<std::tuple<int, int, bool>> heard;
  QObject::connect(&routes, &k5::RouteMatrix::routeChanged,
                   [&](int r, int c, bool on) { heard.emplace_back(r, c, on); });
  EXPECT_EQ(routes.sourceCount(), 22);
  EXPECT_EQ(routes.destinationCount(), 22);

  ASSERT_TRUE(routes.set(15, 1, true));  // loopback playback 1 to the headphones' left
  run(0.2);
  EXPECT_TRUE(routes.isOn(15, 1));
  const auto units = k5test::deviceState().outputUnits();
  ASSERT_TRUE(units && units->size() == 22);
  EXPECT_TRUE((*units)[0]->enabledSources()[14]);
  EXPECT_EQ(routes.gain(15, 1), 100.0f);
  ASSERT_TRUE(routes.setGain(15, 1, 40));
  EXPECT_EQ(routes.routes().size(), 1u);
  EXPECT_EQ(routes.routes()[0].gain, 40.0f);

  for (auto [r, c] : {std::pair{0, 1}, {23, 1}, {1, 0}, {1, 23}}) {
    EXPECT_FALSE(routes.set(r, c, true)) << r << "," << c;
    EXPECT_FALSE(routes.setGain(r, c, 50)) << r << "," << c;
  }
  for (float g : {101.0f, -1.0f, std::nanf("")}) EXPECT_FALSE(routes.setGain(15, 1, g)) << g;
  EXPECT_EQ(routes.gain(15, 1), 40.0f);
  ASSERT_TRUE(routes.set(15, 1, false));
  EXPECT_FALSE(routes.isOn(15, 1));
  EXPECT_FALSE((*units)[0]->enabledSources()[14]);
  EXPECT_EQ(heard, (std::vector<std::tuple<int, int, bool>>{{15, 1, true}, {15, 1, false}}));

  bus->unplug();
  run(0.5);
  EXPECT_FALSE(routes.set(15, 1, true)) << "no unit, no routes";
}

// The gains users set live in the settings store, and every build of the engine's units
// starts them at unity: the session puts the stored crosspoint gains and pair volumes back
// at the first connect and after a sample-rate change, with no window to do it.
TEST_F(SessionTest, StoredGainsAndPairVolumesReachEveryBuildOfTheUnits) {
  auto& store = k5::SettingsStore::shared();
  store.setDouble("volume151", 40);   // loopback playback 1 → headphones left
  store.setInt("outputVolume1", 50);  // the headphone pair
  k5::BoolMatrix map(22, std::vector<bool>(22, false));
  map[0][14] = true;  // the route is on, so its unit starts playing out
  k5test::deviceState().setRouteMap(map, 2);
  addAudio(2);
  start();
  run(3.1);  // connected, and past the quiet time after the arrival
  ASSERT_TRUE(session->routes().available());
  auto expectGains = [&](const char* when, float crosspoint, int volume) {
    SCOPED_TRACE(when);
    const auto& units = session->router()->outputUnits();
    ASSERT_GE(units.size(), 2u);
    k5::MatrixMixer* mixer = units[0]->mixerUnit();
    EXPECT_FLOAT_EQ(*mixer->volume(k5::MixerScope::input, 28), crosspoint / 100);
    EXPECT_FLOAT_EQ(*mixer->volume(k5::MixerScope::input, 29), crosspoint / 100);
    for (std::size_t u : {0u, 1u})
      EXPECT_FLOAT_EQ(*units[u]->mixerUnit()->volume(k5::MixerScope::global, k5::MatrixMixer::kMasterElement),
                      static_cast<float>(k5::routing::pairVolumeGain(volume)));
  };
  ASSERT_TRUE(session->router()->outputUnits()[0]->isRunning());
  expectGains("first connect", 40, 50);
  EXPECT_EQ(session->routes().pairVolume(1), 50);

  std::vector<std::pair<int, int>> heard;
  QObject::connect(&session->routes(), &k5::RouteMatrix::pairVolumeChanged,
                   [&](int first, int v) { heard.emplace_back(first, v); });
  ASSERT_TRUE(session->routes().setPairVolume(1, 70));
  EXPECT_EQ(store.intValue("outputVolume1", 0), 70);
  EXPECT_EQ(heard, (std::vector<std::pair<int, int>>{{1, 70}}));
  for (auto [first, v] : {std::pair{1, 101}, {1, -1}, {0, 50}, {23, 50}})
    EXPECT_FALSE(session->routes().setPairVolume(first, v)) << first << " " << v;
  EXPECT_EQ(store.intValue("outputVolume1", 0), 70);

  const auto before = session->router()->outputUnits()[0];
  session->aggregateDevice()->setNominalSampleRate(44100);
  run(0.2);
  ASSERT_NE(session->router()->outputUnits()[0], before) << "the rate change rebuilt the units";
  expectGains("after a sample-rate change", 40, 70);
}

// The poll waits while any control the user moves holds it, and nothing else lets go for
// that control: not a rebuild of the units after a sample-rate change (which used to turn
// the poll back on mid-turn), not another control let go, not a settings import.
TEST_F(SessionTest, APollHeldByAControlStaysHeldUntilThatControlLetsGo) {
  k5::BoolMatrix map(22, std::vector<bool>(22, false));
  map[0][14] = true;
  k5test::deviceState().setRouteMap(map, 2);
  addAudio(2);
  start();
  run(3.1);
  ASSERT_TRUE(session->pollEnabled());
  int levelKnob = 0, dspKnob = 0;
  session->holdPoll(&levelKnob, true);
  session->holdPoll(&dspKnob, true);
  session->holdPoll(&dspKnob, true);
  EXPECT_FALSE(session->pollEnabled());

  const auto before = session->router()->outputUnits()[0];
  session->aggregateDevice()->setNominalSampleRate(44100);
  run(0.2);
  ASSERT_NE(session->router()->outputUnits()[0], before) << "the rate change rebuilt the units";
  EXPECT_FALSE(session->pollEnabled()) << "a rebuild leaves a held poll held";

  session->holdPoll(&dspKnob, false);
  EXPECT_FALSE(session->pollEnabled()) << "one control letting go, however often it held, frees no other's hold";
  session->applyImportedSettings();
  EXPECT_FALSE(session->pollEnabled()) << "an import ends with the holds as they were";

  // While it is held the unit's changes are not read, so none is announced.
  auto st = device->state();
  st.inputVolume[0] = 12;
  device->setState(st);
  changes.clear();
  session->pollOnce();
  EXPECT_TRUE(changes.empty());

  session->holdPoll(&levelKnob, false);
  EXPECT_TRUE(session->pollEnabled());
  session->pollOnce();
  EXPECT_NE(std::find(changes.begin(), changes.end(), std::pair{ControlId::micGain, 12}), changes.end());

  bus->unplug();
  run(0.5);
  session->holdPoll(&levelKnob, true);
  session->holdPoll(&levelKnob, false);
  EXPECT_FALSE(session->pollEnabled()) << "letting go opens no poll the session shut";
}

// A source is marked routed while any destination plays it, whichever way the route came.
TEST_F(SessionTest, ASourceIsRoutedWhileAnyDestinationPlaysIt) {
  addAudio(2);
  start();
  run(2.1);
  auto& routes = session->routes();
  EXPECT_FALSE(routes.isRouted(15));
  ASSERT_TRUE(routes.set(15, 1, true));
  ASSERT_TRUE(routes.set(15, 16, true));
  EXPECT_TRUE(routes.isRouted(15));
  EXPECT_FALSE(routes.isRouted(16));
  ASSERT_TRUE(routes.set(15, 1, false));
  EXPECT_TRUE(routes.isRouted(15)) << "still on destination 16";
  ASSERT_TRUE(routes.set(15, 16, false));
  EXPECT_FALSE(routes.isRouted(15));
  for (int row : {0, -1, 23}) EXPECT_FALSE(routes.isRouted(row));
}

// After the unit comes back, the levels kept in the settings store go to it 1.5 s after its
// routes were rebuilt (the audio server may have reset them meanwhile).
TEST_F(SessionTest, AReconnectSendsTheStoredLevelsAfterOneAndAHalfSeconds) {
  auto& store = k5::SettingsStore::shared();
  store.setInt("micIn1Volume", 30);
  store.setInt("hoOutVolume", 90);
  store.setInt("LineOutVolume", 0);  // 0 sends nothing
  addAudio(2);
  start();
  run(3.1);
  const auto first = device->state();
  EXPECT_NE(first.inputVolume[0], 30) << "the first connect sends no levels";
  bus->unplug();
  run(0.5);
  bus->plug();
  run(1.0 + 1.4);  // the mode read, then not yet
  EXPECT_EQ(device->state().inputVolume[0], first.inputVolume[0]);
  run(0.2);
  EXPECT_EQ(device->state().inputVolume[0], 30);
  EXPECT_EQ(device->state().outputVolume[0], 90);
  EXPECT_EQ(device->state().outputVolume[1], 90);
  EXPECT_EQ(device->state().outputVolume[2], first.outputVolume[2]);
}

// The audio server drops the interface and the loopback device (it stopped or restarts)
// while the unit stays: the routes stop, the unit's controls go on, and once the devices
// are listed again, in either order, the routes play again as they were.
TEST_F(SessionTest, RoutesComeBackWhenTheAudioServerListsTheDevicesAgain) {
  enum class Return { interfaceFirst, loopbackFirst, loopbackAlone };
  for (const Return order : {Return::interfaceFirst, Return::loopbackFirst, Return::loopbackAlone}) {
    const bool loopbackFirst = order != Return::interfaceFirst;
    SCOPED_TRACE(order == Return::interfaceFirst  ? "the interface returns first"
                 : order == Return::loopbackFirst ? "the loopback device returns first"
                                                  : "only the loopback device left and returns");
    TearDown();
    SetUp();
    auto iface = hw->addDevice(k5::SimAudioHardware::interfaceConfig(2));
    auto loop = hw->addDevice(k5::SimAudioHardware::loopbackConfig());
    queue.runPending();
    start();
    run(2.1);
    ASSERT_EQ(session->connection(), Connection::running);
    ASSERT_TRUE(session->routes().set(15, 1, true));
    ASSERT_TRUE(session->routes().setGain(15, 1, 40));

    if (order != Return::loopbackAlone) ASSERT_TRUE(hw->removeDevice(iface));
    ASSERT_TRUE(hw->removeDevice(loop));
    run(0.1);
    EXPECT_EQ(session->connection(), Connection::controlsOnly);
    EXPECT_FALSE(session->routes().available());
    EXPECT_TRUE(session->pollEnabled()) << "the unit's controls go on";

    const k5::SimDeviceConfig returning[] = {k5::SimAudioHardware::interfaceConfig(2),
                                             k5::SimAudioHardware::loopbackConfig()};
    hw->addDevice(returning[loopbackFirst ? 1 : 0]);
    run(0.5);
    if (order != Return::loopbackAlone) hw->addDevice(returning[loopbackFirst ? 0 : 1]);
    run(1.1);
    ASSERT_EQ(session->connection(), Connection::running);
    EXPECT_TRUE(session->routes().isOn(15, 1)) << "the route is back";
    const auto& units = session->router()->outputUnits();
    ASSERT_FALSE(units.empty());
    EXPECT_TRUE(units[0]->enabledSources()[14]);
    EXPECT_FLOAT_EQ(*units[0]->mixerUnit()->volume(k5::MixerScope::input, 28), 0.4f) << "at its gain";
    EXPECT_EQ(units[0]->device()->uid(), session->interfaceDevice()->uid());
  }
}

}  // namespace
