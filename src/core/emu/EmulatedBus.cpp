/*
 * Presents one EmulatedK5Pro as a USB bus: present() offers an EmulatedCandidate while plugged,
 * and each open() gives a fresh EmulatedChannel onto the same device. plug() and unplug() keep the
 * device's removed flag in step and post the watch callbacks to the main queue. create() installs
 * the device's restart hook, which unplugs the bus and, restartSeconds later, applies the pending
 * mode and plugs it back.
 */
#include "core/emu/EmulatedBus.h"

#include "core/link/UsbIds.h"
#include "core/util/MainQueue.h"

namespace k5 {

class EmulatedCandidate : public UsbCandidate {
 public:
  explicit EmulatedCandidate(std::shared_ptr<EmulatedBus> bus) : bus_(std::move(bus)) {}
  std::uint16_t vendorId() const override { return kVendorId; }
  std::uint16_t productId() const override { return kProductId; }
  std::uint16_t release() const override { return bus_->device_->state().bcdDevice; }
  std::shared_ptr<ControlChannel> open(int& error, Stage& stage) override {
    // An injected failure is checked before the plugged state, so it applies even to a candidate
    // kept from before an unplug.
    if (bus_->failError_ != 0) {
      error = bus_->failError_;
      stage = bus_->failStage_;
      return nullptr;
    }
    if (!bus_->plugged_) {
      error = -4;
      stage = Stage::Device;
      return nullptr;
    }
    return std::make_shared<EmulatedChannel>(bus_->device_);
  }

 private:
  std::shared_ptr<EmulatedBus> bus_;
};

std::shared_ptr<EmulatedBus> EmulatedBus::create(std::shared_ptr<EmulatedK5Pro> device, bool plugged) {
  auto bus = std::shared_ptr<EmulatedBus>(new EmulatedBus(std::move(device), plugged));
  // The hook captures only a weak pointer: the bus owns the device, which owns the hook, so a
  // strong capture would keep both alive for good.
  std::weak_ptr<EmulatedBus> weak = bus;
  bus->device_->setRestartHook([weak] {
    // Runs inside the SetFirmwareMode request: the unit drops off the bus after the
    // request has completed, and comes back with its new mode.
    MainQueue::main().post([weak] {
      auto b = weak.lock();
      if (!b) return;
      b->unplug();
      MainQueue::main().after(b->restartSeconds, [weak] {
        if (auto b2 = weak.lock()) {
          // The pending mode is applied before plug(), so the arrival reports the new mode.
          b2->device_->completeRestart();
          b2->plug();
        }
      });
    });
  });
  return bus;
}

EmulatedBus::EmulatedBus(std::shared_ptr<EmulatedK5Pro> device, bool plugged)
    : device_(std::move(device)), plugged_(plugged) {
  device_->setRemoved(!plugged);
}

std::vector<std::shared_ptr<UsbCandidate>> EmulatedBus::present() {
  if (!plugged_) return {};
  return {std::make_shared<EmulatedCandidate>(shared_from_this())};
}

bool EmulatedBus::watch(std::function<void(std::vector<std::shared_ptr<UsbCandidate>>)> arrived,
                        std::function<void()> removed) {
  // A later watch() replaces the callbacks; callbacks already posted keep the copies they
  // captured.
  arrived_ = std::move(arrived);
  removed_ = std::move(removed);
  return true;
}

std::string EmulatedBus::productName(std::uint16_t vendor, std::uint16_t product, const std::string&) {
  if (!plugged_ || vendor != kVendorId || product != kProductId) return {};
  return device_->state().productName.substr(0, 255);
}

std::string EmulatedBus::audioDeviceUid(std::uint16_t vendor, std::uint16_t product, const std::string&) {
  if (!plugged_ || !announcesAudioUid || vendor != kVendorId || product != kProductId) return {};
  return kEmulatedAudioUid;
}

void EmulatedBus::plug() {
  if (plugged_) return;
  plugged_ = true;
  device_->setRemoved(false);
  if (arrived_) {
    // The candidates are taken at plug time and posted by value, together with a copy of the
    // callback.
    auto candidates = present();
    MainQueue::main().post([cb = arrived_, candidates] { cb(candidates); });
  }
}

void EmulatedBus::unplug() {
  if (!plugged_) return;
  plugged_ = false;
  device_->setRemoved(true);
  if (removed_) MainQueue::main().post([cb = removed_] { cb(); });
}

}  // namespace k5
