// The real libusb path: a K5 Pro presented to libusb by umockdev (sysfs, udev and the
// usbfs device node), whose control transfers are answered by the emulated unit. Runs
// under umockdev-wrapper, which preloads the library that redirects /sys and /dev.
#include <gtest/gtest.h>

#include <array>
#include <thread>

#include "core/emu/EmulatedK5Pro.h"
#include "core/link/DeviceLink.h"
#include "core/link/Discovery.h"
#include "core/link/LibusbBus.h"
#include "core/link/UsbIds.h"
#include "core/state/NotificationNames.h"
#include "core/state/ZELShareHelper.h"
#include "support/TestSupport.h"
#include "usb/UmockdevUnit.h"

using namespace k5;
using namespace k5test;

namespace {

class LibusbUmockdevTest : public CoreFixture {
 protected:
  void SetUp() override {
    if (!underUmockdev()) {
      if (inCi()) FAIL() << "not run under umockdev-wrapper";
      GTEST_SKIP() << "run under umockdev-wrapper";
    }
    CoreFixture::SetUp();
    unit = std::make_unique<UmockdevUnit>();
    std::string error;
    ASSERT_TRUE(unit->plug(/*announce=*/false, &error)) << error;
  }
  void TearDown() override {
    if (!unit) return;
    CoreFixture::TearDown();
    unit.reset();
  }

  std::unique_ptr<UmockdevUnit> unit;
  UMockdevTestbed* testbed() const { return unit->testbed(); }
  UsbfsDevice& usb() const { return unit->usb; }
};

TEST_F(LibusbUmockdevTest, DiscoveryOpensTheUnitAndRequestsTravelAsUsbfsControlUrbs) {
  recordNotifications({notes::rawDeviceAdded});
  auto bus = LibusbBus::create(kVendorId, kProductId);
  ASSERT_NE(bus, nullptr);
  ASSERT_EQ(bus->present().size(), 1u);
  EXPECT_EQ(bus->productName(kVendorId, kProductId), "K5 Pro");

  StdoutCapture quiet;
  deviceArrived(bus->present());
  quiet.take();
  ASSERT_EQ(posted.size(), 1u);
  auto& s = ZELShareHelper::shared();
  EXPECT_EQ(s.deviceVersion, "1.02");
  EXPECT_EQ(s.deviceSn, "1A2B3C4D");

  ASSERT_TRUE(DeviceLink::SetVolume(DeviceLink::kDirInput, 1, 33));
  ASSERT_TRUE(DeviceLink::Set48V(2, 1));
  EXPECT_EQ(usb().unit->state().inputVolume[0], 33);
  EXPECT_EQ(usb().unit->state().phantom[1], 1);
  std::uint8_t v = 0;
  ASSERT_TRUE(DeviceLink::GetVolume(DeviceLink::kDirOutput, 3, v));
  EXPECT_EQ(v, usb().unit->state().outputVolume[2]);
  std::uint8_t block[64];
  std::uint32_t count = 0;
  ASSERT_TRUE(DeviceLink::GetDspBlock(0x81, 2, block, count, 64));
  EXPECT_EQ(count, 64u);
  EXPECT_EQ(usb().controlTransfers, 6) << "one transfer per request, no second round trip";
  DeviceLink::setInterface(nullptr);
}

TEST_F(LibusbUmockdevTest, RemovalIsDeliveredFromTheHotPlugWatch) {
  recordNotifications({notes::rawDeviceAdded, notes::rawDeviceRemoved});
  auto bus = LibusbBus::create(kVendorId, kProductId);
  ASSERT_NE(bus, nullptr);
  StdoutCapture quiet;
  registerHotPlug(bus);
  ASSERT_EQ(posted, (std::vector<std::string>{"rawDeviceAdded"}));
  umockdev_testbed_uevent(testbed(), "/sys/devices/pci0000:00/usb1/1-3", "remove");
  umockdev_testbed_remove_device(testbed(), "/sys/devices/pci0000:00/usb1/1-3");
  // Events arrive on libusb's thread and are handed to the main queue.
  for (int i = 0; i < 300 && posted.size() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    queue.runPending();
  }
  quiet.take();
  EXPECT_EQ(posted, (std::vector<std::string>{"rawDeviceAdded", "rawDeviceRemoved"}));
  registerHotPlug(nullptr);
  DeviceLink::setInterface(nullptr);
}

TEST_F(LibusbUmockdevTest, AStalledRequestIsReportedAsAFailure) {
  auto bus = LibusbBus::create(kVendorId, kProductId);
  ASSERT_NE(bus, nullptr);
  StdoutCapture quiet;
  deviceArrived(bus->present());
  quiet.take();
  usb().unit->failNext(1);
  std::uint8_t on = 9;
  StdoutCapture out;
  EXPECT_FALSE(DeviceLink::Get48V(1, on));
  EXPECT_EQ(out.take(), "ZELNovaUSBAudioGet48V do request error\n");
  EXPECT_EQ(on, 9);
  DeviceLink::setInterface(nullptr);
}

// The program's arrival path: the bus is watched before any unit is there; a unit plugged
// in later arrives through the hot-plug watch, is opened and identified, and answers; after
// it is unplugged and plugged in again, a fresh handle carries the requests.
class LibusbArrivalTest : public CoreFixture {
 protected:
  void SetUp() override {
    if (!underUmockdev()) {
      if (inCi()) FAIL() << "not run under umockdev-wrapper";
      GTEST_SKIP() << "run under umockdev-wrapper";
    }
    CoreFixture::SetUp();
    unit = std::make_unique<UmockdevUnit>();
  }
  void TearDown() override {
    if (!unit) return;
    CoreFixture::TearDown();
    unit.reset();
  }
  // Runs the main queue until `done`, for at most three seconds.
  template <class F>
  bool pumpUntil(F done) {
    for (int i = 0; i < 300 && !done(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      queue.runPending();
    }
    return done();
  }
  void setSerial(std::array<std::uint8_t, 4> serial) {
    unit->usb.withUnit([&](EmulatedK5Pro& u) {
      auto st = u.state();
      st.serial = serial;
      u.setState(st);
    });
  }

  std::unique_ptr<UmockdevUnit> unit;
};

TEST_F(LibusbArrivalTest, AUnitPluggedInAfterStartIsOpenedAndAReplugGetsAFreshHandle) {
  recordNotifications({notes::rawDeviceAdded, notes::rawDeviceRemoved});
  auto bus = LibusbBus::create(kVendorId, kProductId);
  ASSERT_NE(bus, nullptr);
  StdoutCapture quiet;
  registerHotPlug(bus);
  queue.runPending();
  EXPECT_TRUE(posted.empty()) << "nothing is plugged in yet";
  EXPECT_EQ(DeviceLink::interface(), nullptr);

  setSerial({0x11, 0x22, 0x33, 0x44});
  std::string error;
  ASSERT_TRUE(unit->plug(/*announce=*/true, &error)) << error;
  ASSERT_TRUE(pumpUntil([&] { return !posted.empty(); }));
  EXPECT_EQ(posted, (std::vector<std::string>{"rawDeviceAdded"}));
  auto& s = ZELShareHelper::shared();
  EXPECT_EQ(s.deviceSn, "11223344");
  EXPECT_EQ(s.deviceVersion, "1.02");
  const auto firstHandle = DeviceLink::interface();
  ASSERT_NE(firstHandle, nullptr);
  ASSERT_TRUE(DeviceLink::SetVolume(DeviceLink::kDirInput, 2, 21));
  unit->usb.withUnit([](EmulatedK5Pro& u) { EXPECT_EQ(u.state().inputVolume[1], 21); });

  unit->unplug();
  ASSERT_TRUE(pumpUntil([&] { return posted.size() >= 2; }));
  EXPECT_EQ(posted.back(), "rawDeviceRemoved");

  setSerial({0x55, 0x66, 0x77, 0x88});
  ASSERT_TRUE(unit->plug(/*announce=*/true, &error)) << error;
  ASSERT_TRUE(pumpUntil([&] { return posted.size() >= 3; }));
  EXPECT_EQ(posted, (std::vector<std::string>{"rawDeviceAdded", "rawDeviceRemoved", "rawDeviceAdded"}));
  EXPECT_EQ(s.deviceSn, "55667788") << "the returning unit is identified again";
  const auto secondHandle = DeviceLink::interface();
  ASSERT_NE(secondHandle, nullptr);
  EXPECT_NE(secondHandle, firstHandle) << "requests go to a handle of the new arrival";
  const int before = unit->usb.transfers();
  ASSERT_TRUE(DeviceLink::Set48V(1, 1));
  EXPECT_EQ(unit->usb.transfers(), before + 1);
  unit->usb.withUnit([](EmulatedK5Pro& u) { EXPECT_EQ(u.state().phantom[0], 1); });
  quiet.take();
  registerHotPlug(nullptr);
  DeviceLink::setInterface(nullptr);
}

}  // namespace
