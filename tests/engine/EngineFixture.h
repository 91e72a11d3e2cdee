#pragma once
// A simulated world for the engine tests: the virtual-time sim backend with the emulated
// interface's audio device and the loopback device, their aggregate device, the device
// state filled in as the main window leaves it, and the main queue advanced in step with
// the device clocks.
#include <memory>

#include "core/state/DeviceState.h"
#include "engine/PlaybackUnit.h"
#include "engine/backends/sim/SimAudioHardware.h"
#include "support/TestSupport.h"

namespace k5test {

class EngineFixture : public CoreFixture {
 protected:
  void SetUp() override {
    CoreFixture::SetUp();
    hw = std::make_shared<k5::SimAudioHardware>(k5::SimAudioHardware::Clocking::virtualTime);
    hw->attachMainQueue(&queue);
    k5::AudioHardware::setCurrent(hw);
  }
  void TearDown() override {
    auto& s = k5test::deviceState();
    s.setInputUnits(nullptr);
    s.setOutputUnits(nullptr);
    k5::AudioHardware::setCurrent(nullptr);
    CoreFixture::TearDown();
    hw.reset();
  }

  // Adds the interface in `mode` and the loopback device, and an aggregate of the two;
  // fills DeviceState's mode and devices.
  void makeWorld(int mode, k5::SimDeviceConfig iface = {}, k5::SimDeviceConfig loop = {}) {
    if (iface.uid.empty()) iface = k5::SimAudioHardware::interfaceConfig(mode);
    if (loop.uid.empty()) loop = k5::SimAudioHardware::loopbackConfig();
    k5test::deviceState().firmwareMode = mode;
    const auto interfaceId = hw->addDevice(iface);  // first: the devices' cycles run in the order they came
    useDevices(interfaceId, hw->addDevice(loop));
  }

  // The interface and loopback devices of these IDs (a device that returned has a new
  // one), their aggregate, and the device state as the main window leaves it.
  void useDevices(k5::AudioObjectID interfaceId, k5::AudioObjectID loopbackId) {
    hardwareId = interfaceId;
    nullId = loopbackId;
    hardware = hw->deviceByID(hardwareId);
    null = hw->deviceByID(nullId);
    aggregate = hw->createAggregateDevice(*hardware, null.get(), "ZEL Nova Aggregation K5 P",
                                          std::string("aggregation") + k5::kEmulatedAudioUid);
    auto& s = k5test::deviceState();
    s.interfaceDevice = hardware;
    s.loopbackDevice = null;
    std::atomic_store(&s.aggregateDevice, aggregate);
    queue.runPending();
  }

  void run(double seconds) { hw->runFor(seconds); }
  // What a playback unit of this world is built for.
  k5::PlaybackUnit::Layout unitLayout() const {
    return {hardware, null, static_cast<int>(k5test::deviceState().firmwareMode.value_or(0))};
  }

  std::shared_ptr<k5::SimAudioHardware> hw;
  k5::AudioObjectID hardwareId = 0, nullId = 0;
  std::shared_ptr<k5::AudioDevice> hardware, null, aggregate;
};

}  // namespace k5test
