#pragma once
// Small helpers of the benchmark programs: CPU time of the calling thread and a world of
// simulated devices in virtual time.
#include <time.h>

#include <cstdio>
#include <memory>

#include "core/state/DeviceState.h"
#include "core/util/MainQueue.h"
#include "engine/backends/sim/SimAudioHardware.h"

namespace k5bench {

inline double threadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + ts.tv_nsec * 1e-9;
}

// The interface in `mode` and the loopback device, their aggregate, and the device state
// filled in as the main window leaves it. Main-queue work runs in step with the clocks.
struct World {
  k5::ManualQueue queue;
  std::shared_ptr<k5::SimAudioHardware> hw;
  k5::AudioObjectID hardwareId = 0, nullId = 0;
  std::shared_ptr<k5::AudioDevice> hardware, null, aggregate;
  k5::DeviceState state;

  World(int mode, k5::SimDeviceConfig iface, k5::SimDeviceConfig loop) {
    k5::MainQueue::setMain(&queue);
    hw = std::make_shared<k5::SimAudioHardware>(k5::SimAudioHardware::Clocking::virtualTime);
    hw->attachMainQueue(&queue);
    k5::AudioHardware::setCurrent(hw);
    hardwareId = hw->addDevice(iface);
    nullId = hw->addDevice(loop);
    hardware = hw->deviceByID(hardwareId);
    null = hw->deviceByID(nullId);
    aggregate = hw->createAggregateDevice(*hardware, null.get(), "ZEL Nova Aggregation K5 P", "aggregationsim:K5Pro");
    auto& s = state;
    s.firmwareMode = mode;
    s.interfaceDevice = hardware;
    s.loopbackDevice = null;
    std::atomic_store(&s.aggregateDevice, aggregate);
    queue.runPending();
  }
  explicit World(int mode)
      : World(mode, k5::SimAudioHardware::interfaceConfig(mode), k5::SimAudioHardware::loopbackConfig()) {}
  ~World() {
    auto& s = state;
    s.setInputUnits(nullptr);
    s.setOutputUnits(nullptr);
    s.interfaceDevice.store(nullptr);
    s.loopbackDevice.store(nullptr);
    std::atomic_store(&s.aggregateDevice, std::shared_ptr<k5::AudioDevice>());
    k5::AudioHardware::setCurrent(nullptr);
    k5::MainQueue::setMain(nullptr);
  }
};

}  // namespace k5bench
