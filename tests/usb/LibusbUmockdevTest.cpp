// The real libusb path: a K5 Pro presented to libusb by umockdev (sysfs, udev and the
// usbfs device node), whose control transfers are answered by the emulated unit. Runs
// under umockdev-wrapper, which preloads the library that redirects /sys and /dev.
#include <gtest/gtest.h>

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
    if (!underUmockdev()) GTEST_SKIP() << "run under umockdev-wrapper";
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

}  // namespace
