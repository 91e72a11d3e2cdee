#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>

#include "EngineFixture.h"
#include "core/link/Discovery.h"
#include "core/state/NotificationNames.h"
#include "engine/AudioRouter.h"

namespace {

class SimBackendTest : public k5test::EngineFixture {};

TEST_F(SimBackendTest, InterfaceDeviceFollowsTheFirmwareMode) {
  recordNotifications({k5::notes::deviceListChanged});
  struct Case { int mode; std::uint32_t channels; };
  for (auto c : {Case{1, 10}, Case{2, 14}, Case{3, 8}, Case{4, 8}}) {
    auto id = hw->setInterfaceMode(c.mode);
    auto d = hw->deviceByID(id);
    EXPECT_EQ(d->channels(k5::Direction::input), c.channels);
    EXPECT_EQ(d->channels(k5::Direction::output), c.channels);
    EXPECT_EQ(d->uid(), k5::kEmulatedAudioUid);
    EXPECT_EQ(d->transportType(), k5::TransportType::usb);
    EXPECT_TRUE(k5::matchesByModel(true, *d->modelUID()));
  }
  queue.runPending();
  // One arrival for the first mode, then a removal and an arrival per change.
  ASSERT_EQ(postedNotes.size(), 7u);
  auto removed = postedNotes[1].info<k5::AudioDeviceList>("removedDevices");
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_FALSE(removed[0]->uid()) << "a removed device answers nothing";
  EXPECT_EQ(hw->allDevices().size(), 1u);
}

// A long demo session: every firmware-mode change gives the interface a new ID. The
// interface must keep coming back long after the first table's worth of IDs, and never
// under an ID a unit of the old device may still hold.
TEST_F(SimBackendTest, TheInterfaceReturnsAfterManyModeChanges) {
  k5::AudioObjectID previous = hw->setInterfaceMode(2);
  for (int change = 0; change < 600; ++change) {
    const k5::AudioObjectID id = hw->setInterfaceMode(change % 2 ? 2 : 3);
    ASSERT_NE(id, 0u) << "no interface after " << change << " changes";
    ASSERT_GT(id, previous);
    previous = id;
  }
  ASSERT_EQ(hw->allDevices().size(), 1u);
  EXPECT_EQ(hw->allDevices()[0]->uid(), k5::kEmulatedAudioUid);
}

TEST_F(SimBackendTest, LoopbackAndAggregate) {
  makeWorld(2);
  EXPECT_EQ(null->uid(), "ZEL Nova Device_UID");
  EXPECT_EQ(null->channels(k5::Direction::input), 8u);
  ASSERT_TRUE(aggregate);
  EXPECT_EQ(aggregate->uid(), "aggregationsim:K5Pro");
  EXPECT_EQ(aggregate->channels(k5::Direction::output), 22u);
  auto subs = aggregate->subDevices();
  ASSERT_EQ(subs.size(), 2u);
  EXPECT_EQ(subs[0], hardware) << "handles are cached per ID; the master comes first";
  EXPECT_EQ(hw->deviceByID(hardwareId), hardware);
  // The master's UID must be readable; a second device equal to the master is left out.
  auto self = hw->createAggregateDevice(*hardware, hardware.get(), "x", "y");
  ASSERT_TRUE(self);
  EXPECT_EQ(self->subDevices().size(), 1u);
  hw->removeDevice(nullId);
  EXPECT_FALSE(hw->createAggregateDevice(*null, hardware.get(), "x", "z"));
  // The stored-map length rule sees the aggregate's channel count, now 14 without the
  // loopback device: a 22-entry map reads as empty.
  k5test::deviceState().setRouteMap(k5::BoolMatrix(22, std::vector<bool>(24)));
  EXPECT_TRUE(k5test::deviceState().routeMap().empty());
}

// The interface leaves and comes back under a new ID (a firmware-mode restart): the
// aggregate made of it before is made of the returning device, with that device's
// channels, rate and rate changes; while it is away the aggregate has no rate.
TEST_F(SimBackendTest, AnAggregateFollowsASubDeviceThatLeavesAndReturns) {
  makeWorld(2);
  int heard = 0;
  ASSERT_TRUE(aggregate->hardware()->addPropertyListener(
      aggregate->deviceID, {k5::PropertySelector::nominalSampleRate},
      [](k5::AudioObjectID, std::uint32_t, const k5::PropertyAddress*, void* c) {
        ++*static_cast<int*>(c);
        return 0;
      },
      &heard));
  struct Case { int mode; std::uint32_t interfaceChannels; };
  for (auto c : {Case{3, 8}, Case{2, 14}, Case{1, 10}, Case{2, 14}}) {
    SCOPED_TRACE(c.mode);
    hw->removeDevice(hardwareId);
    EXPECT_EQ(aggregate->channels(k5::Direction::output), 8u) << "only the loopback device is there";
    EXPECT_FALSE(aggregate->nominalSampleRate()) << "no master, no rate";
    EXPECT_FALSE(aggregate->setNominalSampleRate(44100));
    EXPECT_EQ(aggregate->subDevices(), k5::AudioDeviceList{null});

    hardwareId = hw->addDevice(k5::SimAudioHardware::interfaceConfig(c.mode));
    auto back = hw->deviceByID(hardwareId);
    EXPECT_EQ(aggregate->subDevices(), (k5::AudioDeviceList{back, null})) << "master first";
    EXPECT_EQ(aggregate->channels(k5::Direction::output), c.interfaceChannels + 8);
    EXPECT_EQ(aggregate->channels(k5::Direction::input), c.interfaceChannels + 8);
    EXPECT_EQ(aggregate->bufferFrameSize(k5::Direction::output), back->bufferFrameSize(k5::Direction::output));
    EXPECT_EQ(aggregate->safetyOffset(k5::Direction::input), back->safetyOffset(k5::Direction::input));
    EXPECT_EQ(hw->findByUid("aggregationsim:K5Pro"), aggregate->deviceID) << "still found by its UID";

    heard = 0;
    ASSERT_TRUE(aggregate->setNominalSampleRate(44100));
    run(0.01);
    EXPECT_EQ(aggregate->nominalSampleRate(), 44100.0);
    EXPECT_EQ(back->nominalSampleRate(), 44100.0);
    EXPECT_EQ(null->nominalSampleRate(), 44100.0) << "every sub-device runs at the aggregate's rate";
    EXPECT_EQ(heard, 1) << "the listener hears the returned master";
    ASSERT_TRUE(aggregate->setNominalSampleRate(48000));
    run(0.01);
    EXPECT_EQ(heard, 2);

    // The stored-map length rule sees the returned device's channels.
    k5test::deviceState().firmwareMode = c.mode;
    const k5::BoolMatrix map(c.interfaceChannels + 8, std::vector<bool>(24));
    k5test::deviceState().setRouteMap(map);
    EXPECT_EQ(k5test::deviceState().routeMap(), map);
  }
  // Making the aggregate again under its UID redefines it: one aggregate, the same ID.
  auto again = hw->createAggregateDevice(*hw->deviceByID(hardwareId), null.get(), "ZEL Nova Aggregation K5 P",
                                         "aggregationsim:K5Pro");
  EXPECT_EQ(again, aggregate);
  std::size_t aggregates = 0;
  for (const auto& d : hw->allDevices()) aggregates += d->transportType() == k5::TransportType::aggregate;
  EXPECT_EQ(aggregates, 1u);
  // An aggregate is not a device to start audio on or to offer applications.
  EXPECT_FALSE(hw->setDefaultOutputDevice(aggregate->deviceID));
}

TEST_F(SimBackendTest, ClocksRunAtTheirOwnRates) {
  auto a = k5::SimAudioHardware::interfaceConfig(2);
  a.clockPpm = 1000;
  makeWorld(2, a);
  run(10.0);
  EXPECT_NEAR(static_cast<double>(hw->sampleTime(hardwareId)), 48048.0 * 10, 256);
  EXPECT_NEAR(static_cast<double>(hw->sampleTime(nullId)), 48000.0 * 10, 512);
  EXPECT_DOUBLE_EQ(*hardware->actualSampleRate(), 48048.0);
  EXPECT_DOUBLE_EQ(*hardware->nominalSampleRate(), 48000.0);
}

// The same routing on real threads: each device on its own clock thread, the controller
// timers on the background thread, the main queue pumped here. Meant for ThreadSanitizer.
TEST_F(SimBackendTest, RealTimeRoutingAcrossDeviceThreads) {
  hw.reset();
  auto rt = std::make_shared<k5::SimAudioHardware>(k5::SimAudioHardware::Clocking::realTime);
  k5::AudioHardware::setCurrent(rt);
  auto iface = k5::SimAudioHardware::interfaceConfig(3);
  iface.clockPpm = 300;
  iface.jitterSeconds = 0.0005;
  auto hid = rt->addDevice(iface);
  auto nid = rt->addDevice(k5::SimAudioHardware::loopbackConfig());
  auto h = rt->deviceByID(hid), n = rt->deviceByID(nid);
  auto agg = rt->createAggregateDevice(*h, n.get(), "ZEL Nova Aggregation K5 P", "aggregationsim:K5Pro");
  auto& s = k5test::deviceState();
  s.firmwareMode = 3;
  s.interfaceDevice = h;
  s.loopbackDevice = n;
  std::atomic_store(&s.aggregateDevice, agg);
  rt->setInputSignal(hid, 1, {k5::SimSignal::Kind::tone, 1000, 0.5f});
  rt->startRealTime();
  auto helper = k5::AudioRouter::create(k5test::deviceState(), agg, n, h);
  helper->setRoute(1, 8 + 3, 1);  // interface input 2 → loopback output 4
  helper->setRoute(9, 0, 1);      // loopback input 2 → interface output 1 (silence)
  rt->recordOutput(nid, 3, 48000);
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(800);
  while (std::chrono::steady_clock::now() < until) {
    queue.advance(0.01);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // A rebuild while audio runs: units stop and are replaced under the device threads.
  helper->buildUnits(false);
  queue.advance(0.3);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  rt->stopRealTime();
  auto rec = rt->recorded(nid, 3);
  ASSERT_GT(rec.size(), 4800u);
  double peak = 0;
  for (float x : rec) peak = std::max(peak, static_cast<double>(std::abs(x)));
  // The tone arrived. Its exact shape is not checked here: under a sanitizer the device
  // threads miss deadlines, and each resynchronisation is a small discontinuity.
  EXPECT_GT(peak, 0.4);
  EXPECT_LT(peak, 1.0);
  helper.reset();
  k5::AudioHardware::setCurrent(nullptr);
}

// Route changes from the main thread while rate changes from another thread make the
// manager rebuild its units, with audio running on the device threads: thousands of
// toggles, no crash, and (under ThreadSanitizer) no race between a rebuild and a route
// change.
TEST_F(SimBackendTest, RouteTogglesWhileRateChangesRebuildTheUnits) {
  hw.reset();
  auto rt = std::make_shared<k5::SimAudioHardware>(k5::SimAudioHardware::Clocking::realTime);
  k5::AudioHardware::setCurrent(rt);
  auto hid = rt->addDevice(k5::SimAudioHardware::interfaceConfig(3));
  auto nid = rt->addDevice(k5::SimAudioHardware::loopbackConfig());
  auto h = rt->deviceByID(hid), n = rt->deviceByID(nid);
  auto agg = rt->createAggregateDevice(*h, n.get(), "ZEL Nova Aggregation K5 P", "aggregationsim:K5Pro");
  ASSERT_TRUE(agg);
  auto& s = k5test::deviceState();
  s.firmwareMode = 3;
  s.interfaceDevice = h;
  s.loopbackDevice = n;
  s.aggregateDevice = agg;
  rt->setInputSignal(hid, 0, {k5::SimSignal::Kind::tone, 1000, 0.5f});
  rt->startRealTime();
  auto helper = k5::AudioRouter::create(k5test::deviceState(), agg, n, h);
  int rebuilds = 0;
  helper->onSampleRateMenu = [&](double) { ++rebuilds; };
  while (!s.unitsReady) queue.runPending();

  std::atomic<bool> stop{false};
  std::thread rates([&] {
    // A few changes: every rebuild makes all units anew (rings included), which takes far
    // longer than a toggle, above all under a sanitizer.
    for (int i = 1; i <= 4 && !stop.load(); ++i) {
      agg->setNominalSampleRate(i % 2 ? 44100.0 : 48000.0);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  const int sources = static_cast<int>(helper->inputUnits().size());
  // Toggles go on until the rebuilds have run among them.
  int toggles = 0;
  for (; toggles < 2000 || rebuilds < 2; ++toggles) {
    const int i = toggles;
    helper->setRoute(i % sources, (i / sources) % 16, (i / 7) % 2);
    if (i % 10 == 0) queue.runPending();  // rebuilds handed over from the listener run here
    if (toggles >= 1000000) break;  // no rebuild runs: reported below
  }
  stop = true;
  rates.join();
  queue.runPending();
  EXPECT_GE(rebuilds, 2);
  EXPECT_EQ(helper->outputUnits().size(), 16u);
  EXPECT_EQ(s.routeMap().size(), 16u);
  rt->stopRealTime();
  helper.reset();
  k5::AudioHardware::setCurrent(nullptr);
}

}  // namespace
