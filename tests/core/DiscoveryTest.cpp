// Arrival and removal sequences, identity formation and the audio-device rules.
#include "core/link/DeviceLink.h"
#include "core/link/Discovery.h"
#include "core/link/UsbIds.h"
#include "core/state/NotificationNames.h"
#include "core/state/DeviceState.h"
#include "support/TestSupport.h"

using namespace k5;
using namespace k5test;

namespace {

// Each test gets its own emulated unit, and the raw arrival and removal notifications are recorded
// into posted and postedNotes for the checks.
class DiscoveryTest : public CoreFixture {
 protected:
  void SetUp() override {
    CoreFixture::SetUp();
    // Only these two names are recorded. A test that needs another name, such as the inaccessible
    // notice, adds it itself.
    recordNotifications({notes::rawDeviceAdded, notes::rawDeviceRemoved});
    device = std::make_shared<EmulatedK5Pro>();
  }
  std::shared_ptr<EmulatedK5Pro> device;
};

// The identity goes to the device state discovery was given, and to no other.
TEST_F(DiscoveryTest, ADevicePresentAtStartArrivesAtOnceWithItsIdentity) {
  // A local state rather than the shared one, so the test can show that the identity is written
  // only where registerHotPlug points.
  DeviceState own;
  auto st = device->state();
  // The serial has a zero byte and an 0xFF byte, so the text check covers both padding and the top
  // value. Expected text: "1A2B00FF".
  st.serial = {0x1A, 0x2B, 0x00, 0xFF};
  // bcdDevice 0x0102 must read back as version "1.02" and as firmware number 102.
  st.bcdDevice = 0x0102;
  st.productName = "K5 Pro";
  device->setState(st);
  // Set to false first, so the true check below shows that discovery wrote the field.
  own.hasOtgPort = false;

  StdoutCapture out;
  registerHotPlug(EmulatedBus::create(device), &own);
  // This is the stdout trace of a successful open. An exact match means no error line was printed.
  EXPECT_EQ(out.take(), "while .....1\ncreate interface iterator\n");

  // ASSERT rather than EXPECT, because postedNotes[0] is read on the next line.
  ASSERT_EQ(posted, (std::vector<std::string>{"rawDeviceAdded"}));
  EXPECT_EQ(postedNotes[0].info<std::string>("uid"), kEmulatedAudioUid);
  const auto& s = own;
  EXPECT_EQ(s.deviceName, "K5 Pro");
  EXPECT_EQ(s.deviceVersion, "1.02");
  EXPECT_EQ(s.firmware, 102);
  EXPECT_EQ(s.deviceSn, "1A2B00FF");
  EXPECT_TRUE(s.hasOtgPort);
  EXPECT_EQ(k5test::deviceState().deviceSn, "") << "another state is left alone";
  EXPECT_NE(DeviceLink::interface(), nullptr);
}

TEST_F(DiscoveryTest, NoDeviceAtStartPostsNothingAndLeavesTheLinkEmpty) {
  // With plugged=false, the bus lists nothing when discovery starts.
  registerHotPlug(EmulatedBus::create(device, /*plugged=*/false), &k5test::deviceState());
  // Draining the queue shows that no arrival was merely deferred.
  queue.runPending();
  EXPECT_TRUE(posted.empty());
  EXPECT_EQ(DeviceLink::interface(), nullptr);
}

TEST_F(DiscoveryTest, UnplugAndReplugPostRemovalThenArrivalOnTheMainQueue) {
  auto bus = EmulatedBus::create(device);
  registerHotPlug(bus, &k5test::deviceState());
  // Cleared so that only the notifications caused by the unplug and replug are compared.
  posted.clear();
  bus->unplug();
  EXPECT_TRUE(posted.empty()) << "delivered on the main queue, not inside unplug()";
  queue.runPending();
  EXPECT_EQ(posted, (std::vector<std::string>{"rawDeviceRemoved"}));
  // The link keeps its handle; requests now fail with their diagnostic.
  EXPECT_NE(DeviceLink::interface(), nullptr);
  std::uint8_t b = 3;
  {
    StdoutCapture out;
    // The return value is not checked here, only the diagnostic the failing request prints.
    DeviceLink::GetMute(1, 1, b);
    EXPECT_EQ(out.take(), "ZELNovaUSBAudioGetMute do request error\n");
  }
  // The same emulated unit comes back. Once its queued arrival runs, requests succeed again.
  bus->plug();
  queue.runPending();
  EXPECT_EQ(posted, (std::vector<std::string>{"rawDeviceRemoved", "rawDeviceAdded"}));
  EXPECT_TRUE(DeviceLink::GetMute(1, 1, b));
}

TEST_F(DiscoveryTest, AFirmwareModeChangeRestartsTheUnitWithTheNewMode) {
  auto bus = EmulatedBus::create(device);
  registerHotPlug(bus, &k5test::deviceState());
  posted.clear();
  // The request succeeds at once, but the unit goes on reporting its current mode until it
  // restarts.
  ASSERT_TRUE(DeviceLink::SetFirmwareMode(3));
  std::uint8_t mode = 0;
  DeviceLink::GetFirmwareMode(mode);
  EXPECT_EQ(mode, 2) << "the new mode applies only after the restart";
  // Moving the queue's clock 0.1 s ahead delivers only the removal. The arrival needs
  // restartSeconds more.
  queue.advance(0.1);
  EXPECT_EQ(posted, (std::vector<std::string>{"rawDeviceRemoved"}));
  queue.advance(bus->restartSeconds + 0.1);
  EXPECT_EQ(posted, (std::vector<std::string>{"rawDeviceRemoved", "rawDeviceAdded"}));
  ASSERT_TRUE(DeviceLink::GetFirmwareMode(mode));
  EXPECT_EQ(mode, 3);
  // After restarting in mode 3, the emulated unit reports 8 channels.
  EXPECT_EQ(device->channelCount(), 8);
}

TEST_F(DiscoveryTest, ADeviceThatCannotBeOpenedIsNotAnnounced) {
  // Each case fails the open at one stage. It expects the trace to stop at that stage's error
  // line.
  struct Case {
    UsbCandidate::Stage stage;
    const char* line;
  };
  const Case cases[] = {
      {UsbCandidate::Stage::Device, "while .....1\nUnable to create a plug-in (ffffffff)\n"},
      {UsbCandidate::Stage::InterfaceList, "while .....1\nUnable to create interface iterator: ffffffff\n"},
      {UsbCandidate::Stage::Interface, "while .....1\nCouldn't create interface interface: (ffffffff)\n"},
      {UsbCandidate::Stage::InterfaceNumber, "while .....1\nCould not retriev interface #: (ffffffff)\n"},
  };
  for (const auto& c : cases) {
    auto bus = EmulatedBus::create(device);
    // Status -1 shows up in each expected line as ffffffff, its 32-bit hex form.
    bus->failOpen(c.stage, -1);
    StdoutCapture out;
    registerHotPlug(bus, &k5test::deviceState());
    EXPECT_EQ(out.take(), c.line);
    // posted is never cleared inside the loop, so this checks that no case so far announced
    // anything.
    EXPECT_TRUE(posted.empty());
    EXPECT_EQ(DeviceLink::interface(), nullptr);
  }
}

// A unit this user may not open (no udev rule yet) is present, not absent: said once, and
// over with its removal or a unit that opens.
TEST_F(DiscoveryTest, AUnitThatMayNotBeOpenedIsReportedAsInaccessible) {
  // Added to the recorded names so that the notice shows up in posted.
  recordNotifications({notes::deviceInaccessible});
  auto bus = EmulatedBus::create(device);
  // With kAccessDenied as the open status, the unit is present but cannot be opened, unlike the -1
  // failures.
  bus->failOpen(UsbCandidate::Stage::Device, kAccessDenied);
  StdoutCapture out;
  registerHotPlug(bus, &k5test::deviceState());
  // The same unit arrives a second time. A single notice in posted shows that the report is made
  // only once.
  deviceArrived(bus->present());  // announced again by the watch
  EXPECT_NE(out.take().find("install the udev rule (70-k5-pro.rules) and plug the unit in again"), std::string::npos);
  // No rawDeviceAdded: a unit that cannot be opened is not announced as arrived.
  EXPECT_EQ(posted, std::vector<std::string>{"deviceInaccessible"});
  EXPECT_TRUE(unitInaccessible());
  EXPECT_EQ(DeviceLink::interface(), nullptr);

  bus->unplug();
  queue.runPending();
  EXPECT_FALSE(unitInaccessible()) << "gone with the unit";

  // The rule installed and the unit plugged in again: it opens.
  bus->failOpen(UsbCandidate::Stage::Device, 0);
  bus->plug();
  queue.runPending();
  EXPECT_FALSE(unitInaccessible());
  EXPECT_NE(DeviceLink::interface(), nullptr);
}

// A failed identity read is unknown, not a version "0.0".
TEST_F(DiscoveryTest, AFailedFirmwareVersionReadIsUnknown) {
  device->failNext(1);  // the first request after the open is the descriptor read
  StdoutCapture out;
  registerHotPlug(EmulatedBus::create(device), &k5test::deviceState());
  // The serial below comes from a later request, so one failed read blanks only the version
  // fields.
  EXPECT_EQ(k5test::deviceState().deviceVersion, "");
  EXPECT_EQ(k5test::deviceState().firmware, 0);
  // "1A2B3C4D" is the emulated unit's default serial.
  EXPECT_EQ(k5test::deviceState().deviceSn, "1A2B3C4D");
}

// A unit plugged in while discovery starts: the bus plugs it right after the first of
// present() and watch() returns, whichever discovery calls first. It must be announced once:
// never lost between the listing and the watch, never opened twice.
TEST_F(DiscoveryTest, AUnitPluggedWhileWatchingStartsIsAnnouncedOnce) {
  // A candidate whose open always succeeds. It counts each open in the bus's counter, so a second
  // open shows up.
  struct Candidate : UsbCandidate {
    explicit Candidate(std::shared_ptr<EmulatedK5Pro> d, int& opens) : device(std::move(d)), opens(opens) {}
    std::uint16_t vendorId() const override { return kVendorId; }
    std::uint16_t productId() const override { return kProductId; }
    std::uint16_t release() const override { return 0x0102; }
    std::string location() const override { return "1-7"; }
    std::shared_ptr<ControlChannel> open(int&, Stage&) override {
      ++opens;
      return std::make_shared<TapChannel>(device);
    }
    std::shared_ptr<EmulatedK5Pro> device;
    int& opens;
  };
  // This bus plugs the unit right after its first call to present() or watch(). In either order
  // discovery must reconcile. Watch first: the unit appears both in the posted arrival and in a
  // later listing, so it must be opened only once. Present first: the listing is empty and nothing
  // is posted, so only a listing made after the watch starts can find the unit.
  struct RacingBus : UsbBus {
    std::shared_ptr<EmulatedK5Pro> device;
    int opens = 0, calls = 0;
    bool plugged = false;
    std::function<void(std::vector<std::shared_ptr<UsbCandidate>>)> arrived;
    std::vector<std::shared_ptr<UsbCandidate>> unit() { return {std::make_shared<Candidate>(device, opens)}; }
    // Only the first call plugs the unit. The arrival is posted only if watch() has already
    // supplied its callback.
    void afterCall() {
      if (++calls != 1) return;
      plugged = true;
      if (arrived) MainQueue::main().post([cb = arrived, c = unit()] { cb(c); });
    }
    std::vector<std::shared_ptr<UsbCandidate>> present() override {
      // The listing is taken before afterCall, so the call that plugs the unit does not see it.
      auto now = plugged ? unit() : std::vector<std::shared_ptr<UsbCandidate>>{};
      afterCall();
      return now;
    }
    bool watch(std::function<void(std::vector<std::shared_ptr<UsbCandidate>>)> a, std::function<void()>) override {
      arrived = std::move(a);
      afterCall();
      return true;
    }
    std::string productName(std::uint16_t, std::uint16_t, const std::string&) override { return "K5 Pro"; }
    // An empty uid keeps this bus free of any audio-device match.
    std::string audioDeviceUid(std::uint16_t, std::uint16_t, const std::string&) override { return ""; }
  };
  auto bus = std::make_shared<RacingBus>();
  bus->device = device;
  StdoutCapture quiet;
  // stdout is captured only to keep the run quiet. Its text is thrown away.
  registerHotPlug(bus, &k5test::deviceState());
  // Runs any posted arrival, so both call orders are settled before the checks.
  queue.runPending();
  quiet.take();
  EXPECT_EQ(posted, std::vector<std::string>{"rawDeviceAdded"});
  // Exactly one open: the unit was neither lost nor opened twice.
  EXPECT_EQ(bus->opens, 1);
  EXPECT_NE(DeviceLink::interface(), nullptr);

  // After a removal the same place on the bus is a new unit.
  deviceRemoved();
  // The same location "1-7" arriving again is opened and announced anew, which brings opens to 2.
  deviceArrived(bus->unit());
  EXPECT_EQ(posted, (std::vector<std::string>{"rawDeviceAdded", "rawDeviceRemoved", "rawDeviceAdded"}));
  EXPECT_EQ(bus->opens, 2);
  registerHotPlug(nullptr);
}

TEST_F(DiscoveryTest, OnlyTheFirstOfTwoMatchingDevicesIsUsed) {
  auto other = std::make_shared<EmulatedK5Pro>();
  auto st = other->state();
  st.serial = {0xDE, 0xAD, 0xBE, 0xEF};
  other->setState(st);
  auto first = EmulatedBus::create(device);
  auto second = EmulatedBus::create(other);
  registerHotPlug(first, &k5test::deviceState());
  posted.clear();
  // Joining both buses' listings into one batch presents two matching units in a single arrival.
  auto batch = first->present();
  auto more = second->present();
  batch.insert(batch.end(), more.begin(), more.end());
  StdoutCapture out;
  deviceArrived(batch);
  // A single open trace: the second candidate is never opened.
  EXPECT_EQ(out.take(), "while .....1\ncreate interface iterator\n");
  // The first unit's default serial is kept, not the second unit's DEADBEEF.
  EXPECT_EQ(k5test::deviceState().deviceSn, "1A2B3C4D");
  EXPECT_EQ(posted.size(), 1u);
}

TEST_F(DiscoveryTest, AUnitWithoutAudioDeviceIsAnnouncedWithAnEmptyUid) {
  auto bus = EmulatedBus::create(device);
  bus->announcesAudioUid = false;
  registerHotPlug(bus, &k5test::deviceState());
  ASSERT_EQ(postedNotes.size(), 1u);
  // The fallback "unset" tells a missing key from an empty one. The uid is present, but empty.
  EXPECT_EQ(postedNotes[0].info<std::string>("uid", "unset"), "");
}

TEST_F(DiscoveryTest, ASerialOfZerosIsReadAsEightZeros) {
  auto st = device->state();
  st.serial = {0, 0, 0, 0};
  device->setState(st);
  registerHotPlug(EmulatedBus::create(device), &k5test::deviceState());
  // Each byte becomes two digits, so four zero bytes give eight zeros.
  EXPECT_EQ(k5test::deviceState().deviceSn, "00000000");
}

TEST_F(DiscoveryTest, TheArmingRemovalCallPostsNothing) {
  // A call with "remove" only arms the removal. The next call without an argument posts it.
  deviceRemoved("remove");
  EXPECT_TRUE(posted.empty());
  deviceRemoved();
  EXPECT_EQ(posted, (std::vector<std::string>{"rawDeviceRemoved"}));
}

// The version puts a dot after the first character when there is more than one: "12" gives "1.2"
// and "4" stays "4". The number is the leading digits only, or 0 when there are none: "10a" gives
// 10 and "a1" gives 0.
TEST(Identity, VersionAndFirmwareNumber) {
  const struct {
    const char* text;
    const char* version;
    std::int64_t number;
  } cases[] = {{"102", "1.02", 102}, {"12", "1.2", 12}, {"10a", "1.0a", 10}, {"4", "4", 4}, {"", "", 0},
               {"a1", "a.1", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(formatDeviceVersion(c.text), c.version);
    EXPECT_EQ(firmwareNumber(c.text), c.number);
  }
}

// Each byte becomes two upper-case hex digits, in the order the bytes were received.
TEST(Identity, SerialTextIsUpperCaseHexInReceivedOrder) {
  const std::uint8_t a[4] = {0x1A, 0x2B, 0x00, 0xFF};
  EXPECT_EQ(serialText(a), "1A2B00FF");
}

// A model matches only when usb is true and the model splits into exactly three parts. The first
// two parts must be the ids in hex4 form, and the third part may be empty. Every call prints the
// model line, whether or not it matches.
TEST(AudioDeviceRules, ByModelNeedsThreePartsWithTheIdsInUpperCaseHex) {
  const std::string vid = hex4(kVendorId), pid = hex4(kProductId);
  const struct {
    bool usb;
    std::string model;
    bool match;
  } cases[] = {
      {true, vid + ":" + pid + ":1", true},
      {true, vid + ":" + pid + ":", true},
      {false, vid + ":" + pid + ":1", false},
      {true, vid + ":" + pid, false},
      {true, vid + ":" + pid + ":1:2", false},
      {true, "0000:" + pid + ":1", false},
      {true, vid + ":0000:1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    StdoutCapture out;
    EXPECT_EQ(matchesByModel(c.usb, c.model), c.match);
    EXPECT_EQ(out.take(), "item.modelUID==" + c.model + "\n");
  }
}

// The uid must equal the announced one exactly, and usb must be true.
TEST(AudioDeviceRules, ByUidNeedsUsbAndTheAnnouncedUid) {
  EXPECT_TRUE(matchesByUid(true, "alsa:K5Pro", "alsa:K5Pro"));
  EXPECT_FALSE(matchesByUid(false, "alsa:K5Pro", "alsa:K5Pro"));
  EXPECT_FALSE(matchesByUid(true, "alsa:Other", "alsa:K5Pro"));
}

}  // namespace
