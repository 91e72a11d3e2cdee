#pragma once
// Two JACK servers on independent clocks as the interface (48000 Hz) and the loopback
// device (48005 Hz), the JACK backend serving both, a tone played into the loopback
// server's capture side, the engine built by the device manager with one route from
// loopback input 1 to interface output 1, and a recorder of the interface server's
// playback side. Used by the tests and by the drift benchmark.
#include <memory>
#include <string>
#include <vector>

#include "JackTestSupport.h"
#include "core/state/DeviceState.h"
#include "core/util/MainQueue.h"
#include "engine/AudioRouter.h"
#include "engine/backends/jack/JackAudioHardware.h"

#ifndef K5_JACK_TEST_PEER
#error "K5_JACK_TEST_PEER must name the jack_test_peer program"
#endif

namespace k5jack {

struct RigOptions {
  int interfaceRate = 48000;
  int loopbackRate = 48005;
  int period = 256;
  int channels = 8;  // each way on both servers: the interface in firmware mode 3
  double toneHz = 1000.0;
  float amplitude = 0.5f;
  std::size_t deviceIdLimit = 0;  // the backend's (0: all)
};

class TwoClockRig {
 public:
  // Source and destination of the route (0-based, as the manager counts), and the chain
  // that carries it in the destination's playback unit.
  static constexpr int kSource = 8, kDestination = 0, kChain = 8;

  TwoClockRig(k5::ManualQueue& queue, std::string dir, RigOptions options = {})
      : queue_(queue), dir_(std::move(dir)), o_(options),
        tag_(names_.tag()),
        iface_("k5if" + tag_, o_.interfaceRate, o_.period, o_.channels, dir_),
        loop_("k5lb" + tag_, o_.loopbackRate, o_.period, o_.channels, dir_) {}
  ~TwoClockRig() { teardown(); }

  JackServer& interfaceServer() { return iface_; }
  JackServer& loopbackServer() { return loop_; }
  std::string clientName() const { return "k5-" + tag_; }

  bool startServers() { return iface_.start() && loop_.start(); }

  bool startBackend() {
    auto config = k5::JackBackendConfig::parse(iface_.name() + "=interface," + loop_.name() + "=loopback");
    if (!config) return false;
    config->clientName = clientName();
    config->bridgePath = K5_JACK_TEST_BRIDGE;
    config->deviceIdLimit = o_.deviceIdLimit;
    hw = std::make_shared<k5::JackAudioHardware>(*config);
    k5::AudioHardware::setCurrent(hw);
    return hw->waitForDevices(10.0);
  }

  bool startTone() {
    const std::string ready = dir_ + "/tone.ready";
    tone_ = ChildProcess({K5_JACK_TEST_PEER, "tone", loop_.name(), "tone-" + tag_, ready, std::to_string(o_.toneHz),
                          std::to_string(o_.amplitude), hw->clientNameOf(loop_.name()) + ":capture_1"},
                         dir_ + "/tone.log");
    return waitForFile(ready, 10.0);
  }

  // Waits until both devices' actual rates are measured over `seconds`.
  bool waitMeasured(double seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds + 10);
    for (;;) {
      auto a = hw->counters(interfaceId()), b = hw->counters(loopbackId());
      if (a.measuredSeconds >= seconds && b.measuredSeconds >= seconds) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  k5::AudioObjectID interfaceId() { return hw->deviceOfServer(iface_.name()).value_or(0); }
  k5::AudioObjectID loopbackId() { return hw->deviceOfServer(loop_.name()).value_or(0); }

  // The manager's build on the two devices and the route, started as the main thread
  // would start it (the play-out begins 200 ms after the route).
  bool buildEngine() {
    hardware = hw->deviceByID(interfaceId());
    null = hw->deviceByID(loopbackId());
    aggregate = hw->createAggregateDevice(*hardware, null.get(), "ZEL Nova Aggregation K5 P",
                                          "aggregation" + clientName());
    if (!aggregate) return false;
    auto& s = state;
    s.firmwareMode = 3;
    s.interfaceDevice = hardware;
    s.loopbackDevice = null;
    std::atomic_store(&s.aggregateDevice, aggregate);
    queue_.runPending();
    helper = k5::AudioRouter::create(state, aggregate, null, hardware);
    helper->setRoute(kSource, kDestination, 1);
    queue_.advance(0.25);
    return output().isRunning();
  }

  k5::PlaybackUnit& output() { return *helper->outputUnits()[kDestination]; }

  // Records the interface server's playback channels 1 and 2 (as the bridge sends them).
  bool startRecorder() {
    const std::string ready = dir_ + "/record.ready";
    std::filesystem::remove(ready);
    recordFile_ = dir_ + "/recorded.f32";
    recorder_ = ChildProcess({K5_JACK_TEST_PEER, "record", iface_.name(), "rec-" + tag_, ready, recordFile_,
                              hw->clientNameOf(iface_.name()) + ":playback_1",
                              hw->clientNameOf(iface_.name()) + ":playback_2"},
                             dir_ + "/record.log");
    return waitForFile(ready, 10.0);
  }
  std::vector<std::vector<float>> stopRecorder() {
    recorder_.stop(SIGTERM, 5.0);
    return readInterleaved(recordFile_, 2);
  }

  // The peers' and servers' logs, for the message of a failed check.
  std::string logs() const {
    std::string text;
    for (const char* name : {"tone.log", "record.log"}) {
      std::ifstream in(dir_ + "/" + name);
      text += std::string("--- ") + name + "\n" + std::string(std::istreambuf_iterator<char>(in), {});
    }
    return text + "--- interface server\n" + iface_.log() + "--- loopback server\n" + loop_.log();
  }

  // Measured clock ratio of the route: loopback's actual rate over the interface's.
  double measuredRatio() {
    auto a = hw->actualSampleRate(interfaceId()), b = hw->actualSampleRate(loopbackId());
    return (a && b) ? *b / *a : 0.0;
  }

  void teardown() {
    helper.reset();
    auto& s = state;
    s.setInputUnits(nullptr);
    s.setOutputUnits(nullptr);
    s.interfaceDevice.store(nullptr);
    s.loopbackDevice.store(nullptr);
    std::atomic_store(&s.aggregateDevice, std::shared_ptr<k5::AudioDevice>());
    hardware.reset();
    null.reset();
    aggregate.reset();
    k5::AudioHardware::setCurrent(nullptr);
    hw.reset();
    recorder_.stop();
    tone_.stop();
    loop_.stop();
    iface_.stop();
  }

  std::shared_ptr<k5::JackAudioHardware> hw;
  k5::DeviceState state;
  std::shared_ptr<k5::AudioDevice> hardware, null, aggregate;
  std::shared_ptr<k5::AudioRouter> helper;

 private:
  k5::ManualQueue& queue_;
  std::string dir_;
  RigOptions o_;
  NameSlot names_;
  std::string tag_;
  JackServer iface_, loop_;
  ChildProcess tone_, recorder_;
  std::string recordFile_;
};

}  // namespace k5jack
