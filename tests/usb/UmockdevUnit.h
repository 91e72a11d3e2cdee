#pragma once
// A K5 Pro presented through umockdev: its sysfs entry, udev properties and usbfs device
// node, with control transfers answered by the emulated unit. Works for this process and
// for programs it starts (they inherit the preload and $UMOCKDEV_DIR), as long as the
// testbed lives. Needs the umockdev preload library (run under umockdev-wrapper).
#include <linux/ioctl.h>
#include <linux/usbdevice_fs.h>
#include <umockdev.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/emu/EmulatedK5Pro.h"
#include "core/link/UsbIds.h"

namespace k5test {

// Answers usbfs ioctls for one device: control URBs complete at once with the emulated
// unit's reply and wait to be reaped. A unit told to stop answering takes URBs and leaves
// them pending, as a wedged device does, until the program discards them (the kernel then
// gives them back cancelled) or the unit is unplugged. The handler runs on umockdev's own
// thread; `mutex` guards the unit and the counters against the test's thread.
struct UsbfsDevice {
  using Clock = std::chrono::steady_clock;
  std::shared_ptr<k5::EmulatedK5Pro> unit = std::make_shared<k5::EmulatedK5Pro>();
  std::mutex mutex;
  std::deque<UMockdevIoctlData*> done;
  std::deque<UMockdevIoctlData*> pending;  // taken, never answered
  int controlTransfers = 0;                // answered by the unit
  int discarded = 0;                       // pending URBs the program cancelled
  // Every control request submitted, answered or not, and when.
  std::vector<k5::ControlSetup> requests;
  std::vector<Clock::time_point> submittedAt;
  // How many more requests the unit answers; -1: all of them.
  int answersLeft = -1;
  // False once unplugged: the kernel fails every request on a handle of a removed device.
  bool attached = true;
  // Requests for which this returns true stall instead of reaching the unit.
  std::function<bool(const k5::ControlSetup&)> stalls;

  UsbfsDevice() = default;
  UsbfsDevice(const UsbfsDevice&) = delete;
  UsbfsDevice& operator=(const UsbfsDevice&) = delete;
  ~UsbfsDevice() {
    for (auto* d : done) umockdev_ioctl_data_unref(d);
    for (auto* d : pending) umockdev_ioctl_data_unref(d);
  }

  int transfers() {
    std::lock_guard lock(mutex);
    return controlTransfers;
  }
  // The unit answers `n` more requests, then none until answerAgain().
  void stopAnsweringAfter(int n) {
    std::lock_guard lock(mutex);
    answersLeft = n;
  }
  void answerAgain() {
    std::lock_guard lock(mutex);
    answersLeft = -1;
  }
  int pendingCount() {
    std::lock_guard lock(mutex);
    return static_cast<int>(pending.size());
  }
  template <typename Fn>
  void withUnit(Fn&& fn) {
    std::lock_guard lock(mutex);
    fn(*unit);
  }

  bool isAttached() {
    std::lock_guard lock(mutex);
    return attached;
  }
  void setAttached(bool on) {
    std::lock_guard lock(mutex);
    attached = on;
    // A removed device's pending URBs come back failed.
    if (!on) giveBackPending(-ENODEV);
  }
  void giveBackPending(int status) {
    for (auto* d : pending) {
      auto* urb = reinterpret_cast<usbdevfs_urb*>(d->data);
      urb->status = status;
      urb->actual_length = 0;
      done.push_back(d);
    }
    pending.clear();
  }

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
        if (!isAttached()) {
          umockdev_ioctl_client_complete(client, -1, ENODEV);
          return TRUE;
        }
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
        k5::ControlSetup s{bytes[0], bytes[1], static_cast<std::uint16_t>(bytes[2] | bytes[3] << 8),
                           static_cast<std::uint16_t>(bytes[4] | bytes[5] << 8),
                           static_cast<std::uint16_t>(bytes[6] | bytes[7] << 8)};
        std::uint32_t moved = 0;
        std::lock_guard lock(mutex);
        requests.push_back(s);
        submittedAt.push_back(Clock::now());
        if (answersLeft == 0) {
          umockdev_ioctl_data_unref(buf);
          pending.push_back(urbData);
          umockdev_ioctl_client_complete(client, 0, 0);
          return TRUE;
        }
        if (answersLeft > 0) --answersLeft;
        const int status = stalls && stalls(s) ? -1 : unit->handle(s, bytes + 8, moved);
        urb->status = status == 0 ? 0 : -EPIPE;
        urb->actual_length = static_cast<int>(moved);
        umockdev_ioctl_data_unref(buf);
        ++controlTransfers;
        done.push_back(urbData);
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
      case USBDEVFS_DISCARDURB: {
        // The argument is the URB's address in the program; one that is no longer pending
        // (answered already) is not found, as in the kernel.
        const gulong address = *reinterpret_cast<const gulong*>(arg->data);
        std::lock_guard lock(mutex);
        const auto it = std::find_if(pending.begin(), pending.end(),
                                     [&](UMockdevIoctlData* d) { return d->client_addr == address; });
        if (it == pending.end()) {
          umockdev_ioctl_client_complete(client, -1, EINVAL);
          return TRUE;
        }
        auto* urb = reinterpret_cast<usbdevfs_urb*>((*it)->data);
        urb->status = -ECONNRESET;
        urb->actual_length = 0;
        done.push_back(*it);
        pending.erase(it);
        ++discarded;
        umockdev_ioctl_client_complete(client, 0, 0);
        return TRUE;
      }
      default:
        return FALSE;
    }
  }
};

// Whether this process runs with umockdev's preload library.
inline bool underUmockdev() {
  const char* preload = std::getenv("LD_PRELOAD");
  return preload && std::strstr(preload, "umockdev");
}

// The testbed with one K5 Pro slot at bus 1, address 7.
class UmockdevUnit {
 public:
  static constexpr const char* kSysPath = "/sys/devices/pci0000:00/usb1/1-3";
  static constexpr const char* kDevNode = "/dev/bus/usb/001/007";

  UmockdevUnit() {
    testbed_ = umockdev_testbed_new();
    handler_ = umockdev_ioctl_base_new();
    g_signal_connect(handler_, "handle-ioctl", G_CALLBACK(&UsbfsDevice::onIoctl), &usb);
  }
  ~UmockdevUnit() {
    g_clear_object(&handler_);
    g_clear_object(&testbed_);
  }
  UmockdevUnit(const UmockdevUnit&) = delete;
  UmockdevUnit& operator=(const UmockdevUnit&) = delete;

  // Adds the device; with `announce`, also sends the "add" uevent a hot-plug watch sees.
  bool plug(bool announce, std::string* error = nullptr) {
    usb.setAttached(true);
    if (!umockdev_testbed_attach_ioctl(testbed_, kDevNode, handler_, nullptr)) {
      if (error) *error = "attach_ioctl failed";
      return false;
    }
    GError* e = nullptr;
    if (!umockdev_testbed_add_from_string(testbed_, description().c_str(), &e)) {
      if (error) *error = e ? e->message : "add_from_string failed";
      if (e) g_error_free(e);
      return false;
    }
    if (announce) umockdev_testbed_uevent(testbed_, kSysPath, "add");
    return true;
  }
  void unplug() {
    usb.setAttached(false);
    umockdev_testbed_uevent(testbed_, kSysPath, "remove");
    umockdev_testbed_remove_device(testbed_, kSysPath);
    umockdev_testbed_detach_ioctl(testbed_, kDevNode, nullptr);
  }

  UMockdevTestbed* testbed() const { return testbed_; }
  UsbfsDevice usb;

 private:
  static std::string description() {
    char ids[160];
    std::snprintf(ids, sizeof ids, "A: idVendor=%04x\\n\nA: idProduct=%04x\\n\n", k5::kVendorId, k5::kProductId);
    // Device, configuration and one audio-control interface descriptor.
    char descriptors[200];
    std::snprintf(descriptors, sizeof descriptors,
                  "H: descriptors=12010002EF020140%02X%02X%02X%02X020101020301"
                  "090212000101008032"
                  "090400000001010000\n",
                  k5::kVendorId & 0xFF, k5::kVendorId >> 8, k5::kProductId & 0xFF, k5::kProductId >> 8);
    return std::string("P: /devices/pci0000:00/usb1/1-3\n") +
           "N: bus/usb/001/007\n"
           "E: SUBSYSTEM=usb\n"
           "E: DEVTYPE=usb_device\n"
           "E: BUSNUM=001\nE: DEVNUM=007\nE: DEVNAME=/dev/bus/usb/001/007\n" +
           ids +
           "A: product=K5 Pro\\n\n"
           "A: busnum=1\\n\nA: devnum=7\\n\nA: bConfigurationValue=1\\n\nA: speed=480\\n\n" +
           descriptors;
  }

  UMockdevTestbed* testbed_ = nullptr;
  UMockdevIoctlBase* handler_ = nullptr;
};

}  // namespace k5test
