// The real libusb path: a K5 Pro presented to libusb by umockdev (sysfs, udev and the
// usbfs device node), whose control transfers are answered by the emulated unit. Runs
// under umockdev-wrapper, which preloads the library that redirects /sys and /dev.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>
#include <thread>

#include "core/emu/EmulatedK5Pro.h"
#include "core/link/DeviceLink.h"
#include "core/link/Discovery.h"
#include "core/link/LibusbBus.h"
#include "core/link/UsbIds.h"
#include "core/state/NotificationNames.h"
#include "core/state/DeviceState.h"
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
  EXPECT_EQ(bus->productName(kVendorId, kProductId, "1-7"), "K5 Pro");
  EXPECT_EQ(bus->productName(kVendorId, kProductId, "1-8"), "") << "no unit at that address";

  StdoutCapture quiet;
  registerHotPlug(bus, &k5test::deviceState());
  quiet.take();
  ASSERT_EQ(posted.size(), 1u);
  auto& s = k5test::deviceState();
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

// The strings shown for the unit are those of the unit that was opened, not of another
// device with the same IDs that sorts after it in sysfs (one that cannot be opened here).
TEST_F(LibusbUmockdevTest, TheOpenedUnitsOwnNameIsUsed) {
  char ids[160];
  std::snprintf(ids, sizeof ids, "A: idVendor=%04x\\n\nA: idProduct=%04x\\n\n", kVendorId, kProductId);
  const std::string other = std::string("P: /devices/pci0000:00/usb1/1-9\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\n") +
                            ids + "A: product=<b>Another</b>\\n\nA: busnum=1\\n\nA: devnum=9\\n\n";
  GError* e = nullptr;
  ASSERT_TRUE(umockdev_testbed_add_from_string(testbed(), other.c_str(), &e)) << (e ? e->message : "");

  auto bus = LibusbBus::create(kVendorId, kProductId);
  ASSERT_NE(bus, nullptr);
  EXPECT_EQ(bus->productName(kVendorId, kProductId, "1-9"), "<b>Another</b>");
  StdoutCapture quiet;
  registerHotPlug(bus, &k5test::deviceState());
  quiet.take();
  EXPECT_NE(DeviceLink::interface(), nullptr);
  EXPECT_EQ(k5test::deviceState().deviceName, "K5 Pro");
  registerHotPlug(nullptr);
}

TEST_F(LibusbUmockdevTest, RemovalIsDeliveredFromTheHotPlugWatch) {
  recordNotifications({notes::rawDeviceAdded, notes::rawDeviceRemoved});
  auto bus = LibusbBus::create(kVendorId, kProductId);
  ASSERT_NE(bus, nullptr);
  StdoutCapture quiet;
  registerHotPlug(bus, &k5test::deviceState());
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
// it is unplugged and another is plugged in, requests go to the new one. Each unit has a
// device node of its own, so that a handle on the old one cannot pass for the new.
class LibusbArrivalTest : public CoreFixture {
 protected:
  void SetUp() override {
    if (!underUmockdev()) {
      if (inCi()) FAIL() << "not run under umockdev-wrapper";
      GTEST_SKIP() << "run under umockdev-wrapper";
    }
    CoreFixture::SetUp();
    testbed = umockdev_testbed_new();
  }
  void TearDown() override {
    if (!testbed) return;
    CoreFixture::TearDown();
    for (auto*& h : handlers) g_clear_object(&h);
    g_clear_object(&testbed);
  }

  // Presents `usb` as a K5 Pro at bus 1, address `devnum` (port 1-<devnum>) and sends the
  // "add" uevent; returns its sysfs path.
  std::string plug(UsbfsDevice& usb, int devnum) {
    char node[64], port[16];
    std::snprintf(node, sizeof node, "/dev/bus/usb/001/%03d", devnum);
    std::snprintf(port, sizeof port, "1-%d", devnum);
    UMockdevIoctlBase* handler = umockdev_ioctl_base_new();
    handlers.push_back(handler);
    g_signal_connect(handler, "handle-ioctl", G_CALLBACK(&UsbfsDevice::onIoctl), &usb);
    EXPECT_TRUE(umockdev_testbed_attach_ioctl(testbed, node, handler, nullptr));
    char text[800];
    std::snprintf(text, sizeof text,
                  "P: /devices/pci0000:00/usb1/%s\nN: %s\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\n"
                  "E: BUSNUM=001\nE: DEVNUM=%03d\nE: DEVNAME=%s\n"
                  "A: idVendor=%04x\\n\nA: idProduct=%04x\\n\nA: product=K5 Pro\\n\n"
                  "A: busnum=1\\n\nA: devnum=%d\\n\nA: bConfigurationValue=1\\n\nA: speed=480\\n\n"
                  // device, configuration and one audio-control interface descriptor
                  "H: descriptors=12010002EF020140%02X%02X%02X%02X020101020301090212000101008032090400000001010000\n",
                  port, node + 5, devnum, node, kVendorId, kProductId, devnum, kVendorId & 0xFF, kVendorId >> 8,
                  kProductId & 0xFF, kProductId >> 8);
    GError* error = nullptr;
    EXPECT_TRUE(umockdev_testbed_add_from_string(testbed, text, &error)) << (error ? error->message : "");
    if (error) g_error_free(error);
    const std::string sys = std::string("/sys/devices/pci0000:00/usb1/") + port;
    umockdev_testbed_uevent(testbed, sys.c_str(), "add");
    return sys;
  }
  void unplug(UsbfsDevice& usb, const std::string& sys) {
    usb.setAttached(false);  // its node answers ENODEV, as the kernel's does
    umockdev_testbed_uevent(testbed, sys.c_str(), "remove");
    umockdev_testbed_remove_device(testbed, sys.c_str());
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

  UMockdevTestbed* testbed = nullptr;
  std::vector<UMockdevIoctlBase*> handlers;
};

TEST_F(LibusbArrivalTest, AUnitPluggedInAfterStartIsOpenedAndAReplugReachesTheNewUnit) {
  recordNotifications({notes::rawDeviceAdded, notes::rawDeviceRemoved});
  auto bus = LibusbBus::create(kVendorId, kProductId);
  ASSERT_NE(bus, nullptr);
  StdoutCapture quiet;
  registerHotPlug(bus, &k5test::deviceState());
  queue.runPending();
  EXPECT_TRUE(posted.empty()) << "nothing is plugged in yet";

  UsbfsDevice first;
  first.withUnit([](EmulatedK5Pro& u) {
    auto st = u.state();
    st.serial = {0x11, 0x22, 0x33, 0x44};
    st.bcdDevice = 0x0103;
    u.setState(st);
  });
  const std::string sys = plug(first, 7);
  ASSERT_TRUE(pumpUntil([&] { return !posted.empty(); }));
  EXPECT_EQ(posted, (std::vector<std::string>{"rawDeviceAdded"}));
  auto& s = k5test::deviceState();
  EXPECT_EQ(s.deviceSn, "11223344");
  EXPECT_EQ(s.deviceVersion, "1.03");
  ASSERT_TRUE(DeviceLink::SetVolume(DeviceLink::kDirInput, 2, 21));
  first.withUnit([](EmulatedK5Pro& u) { EXPECT_EQ(u.state().inputVolume[1], 21); });

  unplug(first, sys);
  ASSERT_TRUE(pumpUntil([&] { return posted.size() >= 2; }));
  EXPECT_EQ(posted.back(), "rawDeviceRemoved");

  UsbfsDevice second;
  plug(second, 8);
  ASSERT_TRUE(pumpUntil([&] { return posted.size() >= 3; }));
  EXPECT_EQ(posted, (std::vector<std::string>{"rawDeviceAdded", "rawDeviceRemoved", "rawDeviceAdded"}));
  EXPECT_EQ(s.deviceSn, "1A2B3C4D") << "the new unit's identity";
  const int before = first.transfers();
  ASSERT_TRUE(DeviceLink::Set48V(1, 1));
  second.withUnit([](EmulatedK5Pro& u) { EXPECT_EQ(u.state().phantom[0], 1); });
  EXPECT_EQ(first.transfers(), before) << "nothing goes to the unplugged unit";
  quiet.take();
  registerHotPlug(nullptr);
  DeviceLink::setInterface(nullptr);
}

}  // namespace
