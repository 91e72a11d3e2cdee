#pragma once
// A USB bus carrying one emulated K5 Pro. plug() and unplug() drive the same discovery
// path as a real device (arrival and removal on the main queue); a firmware-mode change
// restarts the unit: removal at once, arrival with the new mode `restartSeconds` later.
#include <memory>

#include "core/emu/EmulatedK5Pro.h"
#include "core/link/UsbBus.h"

namespace k5 {

class EmulatedBus : public UsbBus, public std::enable_shared_from_this<EmulatedBus> {
 public:
  static std::shared_ptr<EmulatedBus> create(std::shared_ptr<EmulatedK5Pro> device, bool plugged = true);

  std::vector<std::shared_ptr<UsbCandidate>> present() override;
  bool watch(std::function<void(std::vector<std::shared_ptr<UsbCandidate>>)> arrived,
             std::function<void()> removed) override;
  std::string productName(std::uint16_t vendor, std::uint16_t product, const std::string& location) override;
  std::string audioDeviceUid(std::uint16_t vendor, std::uint16_t product, const std::string& location) override;

  void plug();
  void unplug();
  bool plugged() const { return plugged_; }
  std::shared_ptr<EmulatedK5Pro> device() const { return device_; }

  // Open fails at the given stage (tests of the arrival diagnostics); Stage::Device with
  // `error` 0 means "opens fine".
  void failOpen(UsbCandidate::Stage stage, int error) {
    failStage_ = stage;
    failError_ = error;
  }
  double restartSeconds = 2.0;
  // Whether the unit announces an audio device UID (a unit without one is found by model).
  bool announcesAudioUid = true;

 private:
  explicit EmulatedBus(std::shared_ptr<EmulatedK5Pro> device, bool plugged);
  friend class EmulatedCandidate;

  std::shared_ptr<EmulatedK5Pro> device_;
  bool plugged_;
  std::function<void(std::vector<std::shared_ptr<UsbCandidate>>)> arrived_;
  std::function<void()> removed_;
  UsbCandidate::Stage failStage_ = UsbCandidate::Stage::Device;
  int failError_ = 0;
};

}  // namespace k5
