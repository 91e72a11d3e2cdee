// The real libusb path: a K5 Pro presented to libusb by umockdev (sysfs, udev and the
// usbfs device node), whose control transfers are answered by the emulated unit. Runs
// under umockdev-wrapper, which preloads the library that redirects /sys and /dev.
#include <gtest/gtest.h>
#include <linux/ioctl.h>
#include <linux/usbdevice_fs.h>
#include <umockdev.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "core/emu/EmulatedK5Pro.h"
#include "core/link/DeviceLink.h"
#include "core/link/Discovery.h"
#include "core/link/LibusbBus.h"
#include "core/link/UsbIds.h"
#include "core/state/NotificationNames.h"
#include "core/state/ZELShareHelper.h"
#include "support/TestSupport.h"

using namespace k5;
using namespace k5test;

namespace {

// Answers usbfs ioctls for one device: control URBs complete at once with the emulated
// unit's reply and wait to be reaped.
struct UsbfsDevice {
  std::shared_ptr<EmulatedK5Pro> unit = std::make_shared<EmulatedK5Pro>();
  std::mutex mutex;
  std::deque<UMockdevIoctlData*> done;
  int controlTransfers = 0;

  static gboolean onIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
    return static_cast<UsbfsDevice*>(self)->handle(client);
  }

  gboolean handle(UMockdevIoctlClient* client) {
    const unsigned long request = umockdev_ioctl_client_get_request(client);
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    switch (request) {
      case USBDEVFS_GET_CAPABILITIES: {
        UMockdevIoctlData* d = umockdev_ioctl_data_resolve(arg, 0, sizeof(guint32), nullptr);
        *reinterpret_cast<guint32*>(d->data) = USBDEVFS_CAP_NO_PACKET_SIZE_LIM | USBDEVFS_CAP_REAP_AFTER_DISCONNECT;
        umockdev_ioctl_data_unref(d);
        umockdev_ioctl_client_complete(client, 0, 0);
        return TRUE;
      }
      case USBDEVFS_SUBMITURB: {
        UMockdevIoctlData* urbData = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), nullptr);
        auto* urb = reinterpret_cast<usbdevfs_urb*>(urbData->data);
        if (urb->type != USBDEVFS_URB_TYPE_CONTROL || urb->buffer_length < 8) {
          umockdev_ioctl_data_unref(urbData);
          umockdev_ioctl_client_complete(client, -1, EINVAL);
          return TRUE;
        }
        UMockdevIoctlData* buf =
            umockdev_ioctl_data_resolve(urbData, G_STRUCT_OFFSET(usbdevfs_urb, buffer), urb->buffer_length, nullptr);
        auto* bytes = reinterpret_cast<std::uint8_t*>(buf->data);
        ControlSetup s{bytes[0], bytes[1], static_cast<std::uint16_t>(bytes[2] | bytes[3] << 8),
                       static_cast<std::uint16_t>(bytes[4] | bytes[5] << 8),
                       static_cast<std::uint16_t>(bytes[6] | bytes[7] << 8)};
        std::uint32_t moved = 0;
        const int status = unit->handle(s, bytes + 8, moved);
        urb->status = status == 0 ? 0 : -EPIPE;
        urb->actual_length = static_cast<int>(moved);
        umockdev_ioctl_data_unref(buf);
        {
          std::lock_guard lock(mutex);
          ++controlTransfers;
          done.push_back(urbData);
        }
        umockdev_ioctl_client_complete(client, 0, 0);
        return TRUE;
      }
      case USBDEVFS_REAPURB:
      case USBDEVFS_REAPURBNDELAY: {
        UMockdevIoctlData* urbData = nullptr;
        {
          std::lock_guard lock(mutex);
          if (!done.empty()) {
            urbData = done.front();
            done.pop_front();
          }
        }
        if (!urbData) {
          umockdev_ioctl_client_complete(client, -1, EAGAIN);
          return TRUE;
        }
        UMockdevIoctlData* ptr = umockdev_ioctl_data_resolve(arg, 0, sizeof(gpointer), nullptr);
        umockdev_ioctl_data_set_ptr(ptr, 0, urbData);
        umockdev_ioctl_data_unref(ptr);
        umockdev_ioctl_data_unref(urbData);
        umockdev_ioctl_client_complete(client, 0, 0);
        return TRUE;
      }
      case USBDEVFS_DISCARDURB:
        umockdev_ioctl_client_complete(client, -1, EINVAL);
        return TRUE;
      default:
        return FALSE;
    }
  }
};

class LibusbUmockdevTest : public CoreFixture {
 protected:
  void SetUp() override {
    const char* preload = std::getenv("LD_PRELOAD");
    if (!preload || !std::strstr(preload, "umockdev")) GTEST_SKIP() << "run under umockdev-wrapper";
    CoreFixture::SetUp();
    testbed = umockdev_testbed_new();
    handler = umockdev_ioctl_base_new();
    g_signal_connect(handler, "handle-ioctl", G_CALLBACK(&UsbfsDevice::onIoctl), &usb);
    ASSERT_TRUE(umockdev_testbed_attach_ioctl(testbed, "/dev/bus/usb/001/007", handler, nullptr));
    char ids[160];
    std::snprintf(ids, sizeof ids, "A: idVendor=%04x\\n\nA: idProduct=%04x\\n\n", kVendorId, kProductId);
    // Device, configuration and one audio-control interface descriptor.
    char descriptors[200];
    std::snprintf(descriptors, sizeof descriptors,
                  "H: descriptors=12010002EF020140%02X%02X%02X%02X020101020301"
                  "090212000101008032"
                  "090400000001010000\n",
                  kVendorId & 0xFF, kVendorId >> 8, kProductId & 0xFF, kProductId >> 8);
    const std::string desc(descriptors);
    const std::string device = std::string("P: /devices/pci0000:00/usb1/1-3\n") +
                               "N: bus/usb/001/007\n"
                               "E: SUBSYSTEM=usb\n"
                               "E: DEVTYPE=usb_device\n"
                               "E: BUSNUM=001\nE: DEVNUM=007\nE: DEVNAME=/dev/bus/usb/001/007\n" +
                               ids +
                               "A: product=K5 Pro\\n\n"
                               "A: busnum=1\\n\nA: devnum=7\\n\nA: bConfigurationValue=1\\n\nA: speed=480\\n\n" +
                               desc;
    GError* error = nullptr;
    ASSERT_TRUE(umockdev_testbed_add_from_string(testbed, device.c_str(), &error))
        << (error ? error->message : "add_from_string failed");
  }
  void TearDown() override {
    if (!testbed) return;
    CoreFixture::TearDown();
    g_clear_object(&handler);
    g_clear_object(&testbed);
  }

  UMockdevTestbed* testbed = nullptr;
  UMockdevIoctlBase* handler = nullptr;
  UsbfsDevice usb;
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
  EXPECT_EQ(usb.unit->state().inputVolume[0], 33);
  EXPECT_EQ(usb.unit->state().phantom[1], 1);
  std::uint8_t v = 0;
  ASSERT_TRUE(DeviceLink::GetVolume(DeviceLink::kDirOutput, 3, v));
  EXPECT_EQ(v, usb.unit->state().outputVolume[2]);
  std::uint8_t block[64];
  std::uint32_t count = 0;
  ASSERT_TRUE(DeviceLink::GetDspBlock(0x81, 2, block, count, 64));
  EXPECT_EQ(count, 64u);
  EXPECT_EQ(usb.controlTransfers, 6) << "one transfer per request, no second round trip";
  DeviceLink::setInterface(nullptr);
}

TEST_F(LibusbUmockdevTest, RemovalIsDeliveredFromTheHotPlugWatch) {
  recordNotifications({notes::rawDeviceAdded, notes::rawDeviceRemoved});
  auto bus = LibusbBus::create(kVendorId, kProductId);
  ASSERT_NE(bus, nullptr);
  StdoutCapture quiet;
  registerHotPlug(bus);
  ASSERT_EQ(posted, (std::vector<std::string>{"rawDeviceAdded"}));
  umockdev_testbed_uevent(testbed, "/sys/devices/pci0000:00/usb1/1-3", "remove");
  umockdev_testbed_remove_device(testbed, "/sys/devices/pci0000:00/usb1/1-3");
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
  usb.unit->failNext(1);
  std::uint8_t on = 9;
  StdoutCapture out;
  EXPECT_FALSE(DeviceLink::Get48V(1, on));
  EXPECT_EQ(out.take(), "ZELNovaUSBAudioGet48V do request error\n");
  EXPECT_EQ(on, 9);
  DeviceLink::setInterface(nullptr);
}

}  // namespace
