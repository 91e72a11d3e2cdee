#pragma once
// The real USB bus over libusb-1.0. Devices are matched by vendor and product ID; the
// product name and the audio device's UID come from sysfs, which needs no open device.
//
// Hot-plug: libusb's hot-plug callbacks where the platform offers them, else a 1 s scan
// of the device list. Either way events are handled on a private thread and delivered
// on the main queue.
#include <atomic>
#include <memory>
#include <thread>

#include "core/link/UsbBus.h"

struct libusb_context;
struct libusb_device;

namespace k5 {

// The libusb context, shared by the bus and every candidate and open channel made from
// it: libusb_exit runs only after the last device handle is closed, whatever order the
// owners go in.
struct LibusbContext {
  explicit LibusbContext(libusb_context* c) : ctx(c) {}
  ~LibusbContext();
  LibusbContext(const LibusbContext&) = delete;
  LibusbContext& operator=(const LibusbContext&) = delete;
  libusb_context* const ctx;
};

class LibusbBus : public UsbBus, public std::enable_shared_from_this<LibusbBus> {
 public:
  // Returns nullptr (with a diagnostic) when libusb cannot start.
  static std::shared_ptr<LibusbBus> create(std::uint16_t vendor, std::uint16_t product, std::string sysRoot = "/sys");
  ~LibusbBus() override;

  std::vector<std::shared_ptr<UsbCandidate>> present() override;
  bool watch(std::function<void(std::vector<std::shared_ptr<UsbCandidate>>)> arrived,
             std::function<void()> removed) override;
  std::string productName(std::uint16_t vendor, std::uint16_t product, const std::string& location) override;
  std::string audioDeviceUid(std::uint16_t vendor, std::uint16_t product, const std::string& location) override;
  // Ends the watch: deregisters the hot-plug callback and joins the event (or scan) thread.
  // No callback runs and nothing is posted after it returns.
  void stop() override;

  // Called from libusb's event thread.
  void onHotplug(libusb_device* device, bool arrived);

 private:
  LibusbBus(std::shared_ptr<LibusbContext> ctx, std::uint16_t vendor, std::uint16_t product, std::string sysRoot);
  void eventLoop();
  void scanLoop();
  // sysfs directories of present devices with these IDs (at `location`, "bus-address",
  // when it is not empty).
  std::vector<std::string> sysfsDevices(std::uint16_t vendor, std::uint16_t product, const std::string& location) const;

  std::shared_ptr<LibusbContext> context_;
  libusb_context* ctx_;
  std::uint16_t vendor_, product_;
  std::string sysRoot_;
  std::function<void(std::vector<std::shared_ptr<UsbCandidate>>)> arrived_;
  std::function<void()> removed_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  int hotplugHandle_ = 0;
  bool hotplugRegistered_ = false;
};

}  // namespace k5
