/*
 * Implements the USB bus and control channel on libusb. A shared LibusbContext owns the libusb
 * context; the bus, each candidate and each opened channel hold a reference, so libusb_exit runs
 * only after the last of them is gone. watch starts one background thread: either a libusb
 * hot-plug event loop or, without hot-plug support, a once-a-second rescan. Both feed onHotplug,
 * which hands arrivals and removals to the main queue rather than calling the handlers itself.
 * Names and audio UIDs come from sysfs under sysRoot, matched by "bus-address" location.
 */
#include "core/link/LibusbBus.h"

#include <libusb.h>

#include "core/util/CrashStack.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>

#include "core/link/AlsaCardUid.h"
#include "core/util/Diagnostics.h"
#include "core/util/MainQueue.h"
#include "core/util/ThreadName.h"

namespace k5 {

namespace fs = std::filesystem;

namespace {

// A transfer that hangs (a wedged device) must not freeze the main thread for long.
constexpr unsigned kTransferTimeoutMs = 1000;

class LibusbControlChannel : public ControlChannel {
 public:
  LibusbControlChannel(std::shared_ptr<LibusbContext> ctx, libusb_device_handle* h)
      : ctx_(std::move(ctx)), handle_(h) {}
  ~LibusbControlChannel() override { libusb_close(handle_); }
  // Returns 0 on success with `moved` set to the bytes moved, or else a negative libusb error
  // code, with `moved` at 0.
  int controlTransfer(const ControlSetup& s, std::uint8_t* data, std::uint32_t& moved) override {
    const auto start = std::chrono::steady_clock::now();
    const int r = libusb_control_transfer(handle_, s.bmRequestType, s.bRequest, s.wValue, s.wIndex, data, s.wLength,
                                          kTransferTimeoutMs);
    moved = r > 0 ? static_cast<std::uint32_t>(r) : 0;
    // Any non-negative result, zero bytes included, counts as success.
    if (r >= 0) return 0;
    // A transfer that waited out its whole timeout went unanswered, whatever status its
    // cancellation left behind on a loaded machine.
    if (r != LIBUSB_ERROR_TIMEOUT &&
        std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(kTransferTimeoutMs))
      return LIBUSB_ERROR_TIMEOUT;
    return r;
  }

 private:
  // It is declared before handle_, so it is destroyed after the destructor body has closed the
  // handle.
  std::shared_ptr<LibusbContext> ctx_;  // the handle belongs to it: keep it alive as long
  libusb_device_handle* handle_;
};

class LibusbCandidate : public UsbCandidate {
 public:
  LibusbCandidate(std::shared_ptr<LibusbContext> ctx, libusb_device* d)
      : ctx_(std::move(ctx)), dev_(libusb_ref_device(d)) {
    libusb_get_device_descriptor(dev_, &desc_);
  }
  ~LibusbCandidate() override { libusb_unref_device(dev_); }
  std::uint16_t vendorId() const override { return desc_.idVendor; }
  std::uint16_t productId() const override { return desc_.idProduct; }
  // release() is bcdDevice as read from the descriptor at construction; it is not re-read.
  std::uint16_t release() const override { return desc_.bcdDevice; }
  // Bus number and device address, such as "3-7", the same form that sysfsDevices builds from
  // busnum and devnum.
  std::string location() const override {
    return std::to_string(libusb_get_bus_number(dev_)) + "-" + std::to_string(libusb_get_device_address(dev_));
  }

  std::shared_ptr<ControlChannel> open(int& error, Stage& stage) override {
    libusb_device_handle* h = nullptr;
    if (int r = libusb_open(dev_, &h); r != 0) {
      error = r;
      stage = Stage::Device;
      return nullptr;
    }
    // Made before the later checks so that an early return closes the handle through the channel's
    // destructor.
    auto channel = std::make_shared<LibusbControlChannel>(ctx_, h);  // closes h from here on
    libusb_config_descriptor* config = nullptr;
    if (int r = libusb_get_active_config_descriptor(dev_, &config); r != 0) {
      error = r;
      stage = Stage::InterfaceList;
      return nullptr;
    }
    // The device only has to expose at least one interface with an alternate setting; none is
    // claimed.
    const bool hasInterface = config->bNumInterfaces > 0 && config->interface[0].num_altsetting > 0;
    libusb_free_config_descriptor(config);
    if (!hasInterface) {
      error = 0;
      stage = Stage::NoInterface;
      return nullptr;
    }
    // Vendor requests to the device recipient travel on the default pipe; the class
    // driver keeps its interfaces, nothing is claimed or detached.
    return channel;
  }

 private:
  std::shared_ptr<LibusbContext> ctx_;
  libusb_device* dev_;
  libusb_device_descriptor desc_{};
};

int LIBUSB_CALL hotplugCallback(libusb_context*, libusb_device* device, libusb_hotplug_event event, void* user) {
  static_cast<LibusbBus*>(user)->onHotplug(device, event == LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED);
  // Returning 0 keeps the callback registered with libusb.
  return 0;
}

std::string readLine(const fs::path& p) {
  std::ifstream in(p);
  std::string line;
  std::getline(in, line);
  return line;
}

}  // namespace

std::shared_ptr<LibusbBus> LibusbBus::create(std::uint16_t vendor, std::uint16_t product, std::string sysRoot) {
  libusb_context* ctx = nullptr;
  if (int r = libusb_init(&ctx); r != 0) {
    diagPrintf("ERR: Couldn’t create a master I/O Kit port(%08x)\n", static_cast<unsigned>(r));
    return nullptr;
  }
  return std::shared_ptr<LibusbBus>(
      new LibusbBus(std::make_shared<LibusbContext>(ctx), vendor, product, std::move(sysRoot)));
}

LibusbContext::~LibusbContext() {
  libusb_exit(ctx);
}

LibusbBus::LibusbBus(std::shared_ptr<LibusbContext> ctx, std::uint16_t vendor, std::uint16_t product,
                     std::string sysRoot)
    : context_(std::move(ctx)), ctx_(context_->ctx), vendor_(vendor), product_(product), sysRoot_(std::move(sysRoot)) {}

LibusbBus::~LibusbBus() {
  stop();
}

// stop_ is set first, so any callback still running in the event loop posts nothing before the
// join. A second call finds no registration and no joinable thread and does nothing.
void LibusbBus::stop() {
  stop_ = true;
  if (hotplugRegistered_) {
    // Callbacks run inside libusb_handle_events on our thread: once it is joined below,
    // none runs any more.
    libusb_hotplug_deregister_callback(ctx_, hotplugHandle_);
    hotplugRegistered_ = false;
  }
  if (thread_.joinable()) thread_.join();
}

std::vector<std::shared_ptr<UsbCandidate>> LibusbBus::present() {
  std::vector<std::shared_ptr<UsbCandidate>> out;
  libusb_device** list = nullptr;
  const ssize_t n = libusb_get_device_list(ctx_, &list);
  for (ssize_t i = 0; i < n; ++i) {
    libusb_device_descriptor d{};
    // Devices whose descriptor cannot be read are skipped, not reported.
    if (libusb_get_device_descriptor(list[i], &d) == 0 && d.idVendor == vendor_ && d.idProduct == product_)
      out.push_back(std::make_shared<LibusbCandidate>(context_, list[i]));
  }
  if (list) libusb_free_device_list(list, 1);
  return out;
}

void LibusbBus::onHotplug(libusb_device* device, bool arrived) {
  // A null device comes from scanLoop for a removal; only arrivals wrap the device in a candidate.
  if (stop_) return;
  if (arrived) {
    std::vector<std::shared_ptr<UsbCandidate>> c{std::make_shared<LibusbCandidate>(context_, device)};
    // The handlers are copied into the posted closures, so they run on the main thread with the
    // values that watch set.
    MainQueue::main().post([cb = arrived_, c] { cb(c); });
  } else {
    MainQueue::main().post([cb = removed_] { cb(); });
  }
}

bool LibusbBus::watch(std::function<void(std::vector<std::shared_ptr<UsbCandidate>>)> arrived,
                      std::function<void()> removed) {
  arrived_ = std::move(arrived);
  removed_ = std::move(removed);
  // Falls back to the rescan thread both when hot-plug is unsupported and when registration fails,
  // so watch always returns true.
  if (libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG)) {
    const int r = libusb_hotplug_register_callback(
        ctx_, static_cast<libusb_hotplug_event>(LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED | LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT),
        LIBUSB_HOTPLUG_NO_FLAGS, vendor_, product_, LIBUSB_HOTPLUG_MATCH_ANY, hotplugCallback, this, &hotplugHandle_);
    if (r == LIBUSB_SUCCESS) {
      hotplugRegistered_ = true;
      thread_ = std::thread([this] { eventLoop(); });
      return true;
    }
  }
  thread_ = std::thread([this] { scanLoop(); });
  return true;
}

void LibusbBus::eventLoop() {
  installCrashStack();
  nameThisThread("k5-usb-device");
  while (!stop_) {
    // A 200 ms wait bounds how long stop() waits before the loop sees stop_.
    timeval tv{0, 200000};
    libusb_handle_events_timeout_completed(ctx_, &tv, nullptr);
  }
}

void LibusbBus::scanLoop() {
  installCrashStack();
  nameThisThread("k5-usb-poll");
  // Without hot-plug support: compare the set of matching devices once a second.
  auto key = [](libusb_device* d) { return libusb_get_bus_number(d) << 8 | libusb_get_device_address(d); };
  std::set<int> known;
  {
    libusb_device** list = nullptr;
    const ssize_t n = libusb_get_device_list(ctx_, &list);
    for (ssize_t i = 0; i < n; ++i) {
      libusb_device_descriptor d{};
      if (libusb_get_device_descriptor(list[i], &d) == 0 && d.idVendor == vendor_ && d.idProduct == product_)
        known.insert(key(list[i]));
    }
    if (list) libusb_free_device_list(list, 1);
  }
  while (!stop_) {
    // Sleeps in 100 ms steps so that stop() is not held up for a full second.
    for (int i = 0; i < 10 && !stop_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (stop_) break;
    std::set<int> now;
    libusb_device** list = nullptr;
    const ssize_t n = libusb_get_device_list(ctx_, &list);
    for (ssize_t i = 0; i < n; ++i) {
      libusb_device_descriptor d{};
      if (libusb_get_device_descriptor(list[i], &d) != 0 || d.idVendor != vendor_ || d.idProduct != product_) continue;
      now.insert(key(list[i]));
      if (!known.count(key(list[i]))) onHotplug(list[i], true);
    }
    for (int k : known)
      if (!now.count(k)) onHotplug(nullptr, false);
    known = std::move(now);
    if (list) libusb_free_device_list(list, 1);
  }
}

std::vector<std::string> LibusbBus::sysfsDevices(std::uint16_t vendor, std::uint16_t product,
                                                 const std::string& location) const {
  std::vector<std::string> out;
  std::error_code ec;
  char v[5], p[5];
  std::snprintf(v, sizeof v, "%04x", vendor);
  std::snprintf(p, sizeof p, "%04x", product);
  // With an error code the iterator yields nothing on failure, so an unreadable sysfs gives an
  // empty list. Entries lacking the ID files read as "" and never match.
  for (const auto& e : fs::directory_iterator(sysRoot_ + "/bus/usb/devices", ec)) {
    if (readLine(e.path() / "idVendor") != v || readLine(e.path() / "idProduct") != p) continue;
    if (!location.empty() && readLine(e.path() / "busnum") + "-" + readLine(e.path() / "devnum") != location) continue;
    out.push_back(e.path().string());
  }
  // Sorted so that, among several matching devices, the later loops settle on the same one each
  // time.
  std::sort(out.begin(), out.end());
  return out;
}

std::string LibusbBus::productName(std::uint16_t vendor, std::uint16_t product, const std::string& location) {
  std::string name;
  for (const auto& dir : sysfsDevices(vendor, product, location)) {
    std::string n = readLine(fs::path(dir) / "product");
    // The last non-empty name in sorted order wins, cut to at most 255 characters.
    if (!n.empty()) name = n.substr(0, 255);
  }
  return name;
}

std::string LibusbBus::audioDeviceUid(std::uint16_t vendor, std::uint16_t product, const std::string& location) {
  std::string uid;
  for (const auto& dir : sysfsDevices(vendor, product, location)) {
    // As with productName, the last non-empty UID wins; devices without a sound card give "" and
    // are passed over.
    const std::string u = alsaCardUid(alsaCardOfUsbDevice(dir), sysRoot_);
    if (!u.empty()) uid = u.substr(0, 255);
  }
  return uid;
}

}  // namespace k5
