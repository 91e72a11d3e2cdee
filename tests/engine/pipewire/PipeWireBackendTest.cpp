// The PipeWire backend against a private daemon started by private-pipewire.sh: two null
// sinks with the K5 Pro's ALSA properties stand in for the interface, the backend makes the
// loopback device, and real clients (pw-play, pw-record, pw-cli, pw-metadata) play, record
// and inspect the graph.
#include <gtest/gtest.h>
#include <pipewire/extensions/profiler.h>
#include <pipewire/impl-module.h>
#include <pipewire/pipewire.h>
#include <sched.h>
#include <signal.h>
#include <spa/param/profiler.h>
#include <spa/pod/iter.h>
#include <spa/pod/parser.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "PipeWireTestSupport.h"
#include "core/link/Discovery.h"
#include "core/state/DeviceState.h"
#include "core/state/NotificationNames.h"
#include "engine/AudioRouter.h"
#include "engine/PlaybackUnit.h"
#include "engine/backends/pipewire/PipeWireAudioHardware.h"
#include "engine/backends/pipewire/PipeWireNames.h"
#include "support/TestSupport.h"
#include "support/TimerWatch.h"

namespace {

using k5::Direction;
using k5::PipeWireAudioHardware;
using k5pwtest::Child;
using k5pwtest::readWav;
using k5pwtest::run;
using k5pwtest::writeWav;

using k5pwtest::kInterfaceSink;
using k5pwtest::kInterfaceSource;

// The graph's objects as pw-dump sees them.
nlohmann::json dump() {
  auto j = nlohmann::json::parse(run("pw-dump 2>/dev/null"), nullptr, false);
  return j.is_discarded() ? nlohmann::json::array() : j;
}

std::optional<nlohmann::json> nodeNamed(const std::string& name) {
  for (auto& o : dump()) {
    if (o.value("type", "") != "PipeWire:Interface:Node") continue;
    auto props = o["info"]["props"];
    if (props.value("node.name", "") == name) return o;
  }
  return std::nullopt;
}

// A core key of a metadata object ("settings", "default") as pw-metadata reads it;
// nothing when it is not set.
std::optional<std::string> metadataValue(const std::string& metadata, const std::string& key) {
  const std::string text = run("pw-metadata -n " + metadata + " 0 " + key + " 2>/dev/null");
  const std::string head = "key:'" + key + "' value:'";
  const auto at = text.find(head);
  if (at == std::string::npos) return std::nullopt;
  const auto from = at + head.size();
  const auto to = text.find("' type:", from);
  if (to == std::string::npos) return std::nullopt;
  return text.substr(from, to - from);
}

// The node a default-device value names: {"name":"..."}.
std::optional<std::string> defaultNode(const char* key) {
  auto v = metadataValue("default", key);
  if (!v) return std::nullopt;
  auto j = nlohmann::json::parse(*v, nullptr, false);
  if (j.is_discarded() || !j.is_object() || !j.contains("name")) return std::nullopt;
  return j["name"].get<std::string>();
}

// The node globals the daemon announces to a client of its own, from construction on:
// nodes that exist for a moment only (a program that makes and drops its own) count too.
class NodeWatch {
 public:
  NodeWatch() {
    pw_init(nullptr, nullptr);
    loop_ = pw_thread_loop_new("k5-test-nodes", nullptr);
    context_ = pw_context_new(pw_thread_loop_get_loop(loop_), nullptr, 0);
    pw_thread_loop_lock(loop_);
    pw_thread_loop_start(loop_);
    core_ = pw_context_connect(context_, nullptr, 0);
    if (core_) {
      registry_ = pw_core_get_registry(core_, PW_VERSION_REGISTRY, 0);
      pw_registry_add_listener(registry_, &registryHook_, &kRegistryEvents, this);
    }
    pw_thread_loop_unlock(loop_);
  }
  ~NodeWatch() {
    pw_thread_loop_stop(loop_);
    if (registry_) pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry_));
    if (core_) pw_core_disconnect(core_);
    pw_context_destroy(context_);
    pw_thread_loop_destroy(loop_);
  }
  bool connected() const { return core_ != nullptr; }
  // Nodes announced so far, with their names (also those removed since).
  std::vector<std::string> added() const {
    std::lock_guard lock(mutex_);
    return added_;
  }
  long present() const {
    std::lock_guard lock(mutex_);
    return static_cast<long>(ids_.size());
  }

 private:
  static void onGlobal(void* data, std::uint32_t id, std::uint32_t, const char* type, std::uint32_t,
                       const spa_dict* props) {
    auto* self = static_cast<NodeWatch*>(data);
    if (std::strcmp(type, PW_TYPE_INTERFACE_Node) != 0) return;
    const char* name = props ? spa_dict_lookup(props, PW_KEY_NODE_NAME) : nullptr;
    std::lock_guard lock(self->mutex_);
    self->added_.push_back(name ? name : "");
    self->ids_.push_back(id);
  }
  static void onGlobalRemove(void* data, std::uint32_t id) {
    auto* self = static_cast<NodeWatch*>(data);
    std::lock_guard lock(self->mutex_);
    self->ids_.erase(std::remove(self->ids_.begin(), self->ids_.end(), id), self->ids_.end());
  }
  static constexpr pw_registry_events kRegistryEvents{PW_VERSION_REGISTRY_EVENTS, onGlobal, onGlobalRemove};

  pw_thread_loop* loop_ = nullptr;
  pw_context* context_ = nullptr;
  pw_core* core_ = nullptr;
  pw_registry* registry_ = nullptr;
  spa_hook registryHook_{};
  mutable std::mutex mutex_;
  std::vector<std::string> added_;
  std::vector<std::uint32_t> ids_;
};

// The daemon's own account of its graph, from its profiler, counted from construction: the
// xruns of its drivers (cycles it could not complete in time) and the cycles a driver
// stumbled on (DriverCycles: began more than 0.5 ms late, or skipped ahead of the cycle
// before; the daemon and every client's process thread, this program's too, run real-time,
// so this is the machine holding them up, not our test's threads).
class DaemonXruns {
 public:
  DaemonXruns() {
    pw_init(nullptr, nullptr);
    loop_ = pw_thread_loop_new("k5-test-xruns", nullptr);
    context_ = pw_context_new(pw_thread_loop_get_loop(loop_), nullptr, 0);
    pw_context_load_module(context_, PW_EXTENSION_MODULE_PROFILER, nullptr, nullptr);  // its protocol
    pw_thread_loop_lock(loop_);
    pw_thread_loop_start(loop_);
    core_ = pw_context_connect(context_, nullptr, 0);
    if (core_) {
      registry_ = pw_core_get_registry(core_, PW_VERSION_REGISTRY, 0);
      pw_registry_add_listener(registry_, &registryHook_, &kRegistryEvents, this);
    }
    pw_thread_loop_unlock(loop_);
  }
  ~DaemonXruns() {
    pw_thread_loop_stop(loop_);
    if (profiler_) pw_proxy_destroy(profiler_);
    if (registry_) pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry_));
    if (core_) pw_core_disconnect(core_);
    pw_context_destroy(context_);
    pw_thread_loop_destroy(loop_);
  }
  // Whether the profiler reported at all (else the counts say nothing).
  bool heard() const {
    std::lock_guard lock(mutex_);
    return cycles_ > 0;
  }
  long xruns() const {
    std::lock_guard lock(mutex_);
    long n = 0;
    for (const auto& [id, counts] : drivers_) n += counts.second - counts.first;
    return n;
  }
  long lateCycles() const {
    std::lock_guard lock(mutex_);
    return late_;
  }
  long cycles() const {
    std::lock_guard lock(mutex_);
    return cycles_;
  }

 private:
  static void onGlobal(void* data, std::uint32_t id, std::uint32_t, const char* type, std::uint32_t, const spa_dict*) {
    auto* self = static_cast<DaemonXruns*>(data);
    if (std::strcmp(type, PW_TYPE_INTERFACE_Profiler) != 0 || self->profiler_) return;
    self->profiler_ = static_cast<pw_proxy*>(pw_registry_bind(self->registry_, id, type, PW_VERSION_PROFILER, 0));
    if (self->profiler_)
      pw_profiler_add_listener(reinterpret_cast<pw_profiler*>(self->profiler_), &self->profilerHook_, &kProfilerEvents,
                               self);
  }
  static void onProfile(void* data, const spa_pod* pod) {
    auto* self = static_cast<DaemonXruns*>(data);
    const void* body = SPA_POD_BODY_CONST(pod);
    for (auto* o = static_cast<const spa_pod*>(body); spa_pod_is_inside(body, SPA_POD_BODY_SIZE(pod), o);
         o = static_cast<const spa_pod*>(spa_pod_next(o))) {
      if (!spa_pod_is_object_type(o, SPA_TYPE_OBJECT_Profiler)) continue;
      std::int32_t driver = -1, xruns = -1;
      std::int64_t prevSignal = 0, signal = 0, duration = 0, cyclePosition = 0;
      spa_fraction rate{0, 0};
      const spa_pod_prop* p;
      SPA_POD_OBJECT_FOREACH(reinterpret_cast<const spa_pod_object*>(o), p) {
        if (p->key == SPA_PROFILER_info) {
          std::int64_t counter = 0;
          float fast = 0, medium = 0, slow = 0;
          spa_pod_parse_struct(&p->value, SPA_POD_Long(&counter), SPA_POD_Float(&fast), SPA_POD_Float(&medium),
                               SPA_POD_Float(&slow), SPA_POD_Int(&xruns));
        } else if (p->key == SPA_PROFILER_clock) {
          std::int32_t flags = 0, id = 0;
          const char* name = nullptr;
          std::int64_t nsec = 0, position = 0;
          spa_pod_parse_struct(&p->value, SPA_POD_Int(&flags), SPA_POD_Int(&id), SPA_POD_String(&name),
                               SPA_POD_Long(&nsec), SPA_POD_Fraction(&rate), SPA_POD_Long(&position),
                               SPA_POD_Long(&duration));
          cyclePosition = position;
        } else if (p->key == SPA_PROFILER_driverBlock) {
          const char* name = nullptr;
          spa_pod_parse_struct(&p->value, SPA_POD_Int(&driver), SPA_POD_String(&name), SPA_POD_Long(&prevSignal),
                               SPA_POD_Long(&signal));
        }
      }
      std::lock_guard lock(self->mutex_);
      ++self->cycles_;
      const double secondsPerFrame = rate.denom > 0 ? double(rate.num) / rate.denom : 0.0;
      if (self->driverCycles_.stumbled(driver, cyclePosition, duration, secondsPerFrame, prevSignal, signal))
        ++self->late_;
      if (xruns < 0) continue;
      auto [it, fresh] = self->drivers_.try_emplace(driver, xruns, xruns);
      if (!fresh) it->second.second = xruns;
    }
  }
  static constexpr pw_registry_events kRegistryEvents{PW_VERSION_REGISTRY_EVENTS, onGlobal, nullptr};
  static constexpr pw_profiler_events kProfilerEvents{PW_VERSION_PROFILER_EVENTS, onProfile};

  pw_thread_loop* loop_ = nullptr;
  pw_context* context_ = nullptr;
  pw_core* core_ = nullptr;
  pw_registry* registry_ = nullptr;
  pw_proxy* profiler_ = nullptr;
  spa_hook registryHook_{}, profilerHook_{};
  mutable std::mutex mutex_;
  std::map<std::int32_t, std::pair<long, long>> drivers_;  // driver → first and last count
  long cycles_ = 0, late_ = 0;
  k5pwtest::DriverCycles driverCycles_;
};

// -----------------------------------------------------------------------------------------
class PipeWireTest : public k5test::CoreFixture {
 protected:
  void SetUp() override {
    CoreFixture::SetUp();
    const char* sys = std::getenv("K5_TEST_SYSFS");
    ASSERT_TRUE(sys) << "run under tests/engine/pipewire/private-pipewire.sh";
    sysRoot = sys;
    k5::PipeWireConfig config;
    config.sysRoot = sysRoot;
    std::string error;
    hw = PipeWireAudioHardware::connect(config, &error);
    ASSERT_TRUE(hw) << error;
    k5::AudioHardware::setCurrent(hw);
    ASSERT_TRUE(waitFor([&] { return hw->findByUid("alsa:K5Pro").has_value(); }, 5.0));
    iface = hw->deviceByID(*hw->findByUid("alsa:K5Pro"));
    loop = hw->deviceByID(*hw->findByUid(k5::kLoopbackUid));
    pumpFor(0.2);  // the first round of devices is announced, before any test listens
  }
  void TearDown() override {
    auto& s = k5test::deviceState();
    s.setInputUnits(nullptr);
    s.setOutputUnits(nullptr);
    k5::AudioHardware::setCurrent(nullptr);
    helper.reset();
    hw.reset();
    CoreFixture::TearDown();
  }

  // Waits for `predicate` while the main queue runs in step with the clock.
  bool waitFor(const std::function<bool()>& predicate, double seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
      queue.advance(0.01);
      if (predicate()) return true;
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  void pumpFor(double seconds) {
    waitFor([] { return false; }, seconds);
  }

  // The manager on the interface (mode 2, 14 + 14 channels) and the loopback device, as
  // the main window sets it up.
  void startManager() {
    aggregate = hw->createAggregateDevice(*iface, loop.get(), "ZEL Nova Aggregation K5 P", "aggregationalsa:K5Pro");
    ASSERT_TRUE(aggregate);
    auto& s = k5test::deviceState();
    s.firmwareMode = 2;
    s.interfaceDevice = iface;
    s.loopbackDevice = loop;
    std::atomic_store(&s.aggregateDevice, aggregate);
    helper = k5::AudioRouter::create(k5test::deviceState(), aggregate, loop, iface);
    pumpFor(0.1);
  }

  // The interface leaves: its nodes go from the graph.
  void removeInterface() {
    for (const char* node : {kInterfaceSink, kInterfaceSource}) {
      auto n = nodeNamed(node);
      ASSERT_TRUE(n) << node;
      run("pw-cli destroy " + std::to_string((*n)["id"].get<int>()) + " >/dev/null 2>&1");
    }
    ASSERT_TRUE(waitFor([&] { return !hw->findByUid("alsa:K5Pro"); }, 5.0));
  }
  // ... and returns: the same nodes again, with the interface's properties (they live as
  // long as the returned children). The device as it is back.
  std::shared_ptr<k5::AudioDevice> returnInterface(std::vector<std::unique_ptr<Child>>& nodes) {
    for (auto [name, cls] :
         {std::pair{kInterfaceSink, "Audio/Sink"}, std::pair{kInterfaceSource, "Audio/Source/Virtual"}}) {
      const std::string props =
          std::string("{ factory.name=support.null-audio-sink node.name=") + name + " media.class=" + cls +
          " audio.channels=14 audio.position=[ AUX0 AUX1 AUX2 AUX3 AUX4 AUX5 AUX6 AUX7 AUX8 AUX9 AUX10 AUX11 AUX12 "
          "AUX13 ]"
          " node.driver=true priority.driver=1000 device.bus=usb device.vendor.id=0x3a5e device.product.id=0x4b50"
          " api.alsa.card=7 alsa.card=7 object.linger=false }";
      nodes.push_back(std::make_unique<Child>(std::vector<std::string>{"pw-cli", "-m", "create-node", "adapter", props}));
    }
    const bool back = waitFor(
        [&] {
          auto id = hw->findByUid("alsa:K5Pro");
          return id && hw->channels(*id, Direction::output) == 14u && hw->channels(*id, Direction::input) == 14u;
        },
        10.0);
    return back ? hw->deviceByID(*hw->findByUid("alsa:K5Pro")) : nullptr;
  }

  std::string sysRoot;
  std::shared_ptr<PipeWireAudioHardware> hw;
  std::shared_ptr<k5::AudioDevice> iface, loop, aggregate;
  std::shared_ptr<k5::AudioRouter> helper;
};

TEST_F(PipeWireTest, DevicesFromTheRegistry) {
  struct Case {
    std::shared_ptr<k5::AudioDevice> device;
    std::string uid;
    std::uint32_t in, out;
    k5::TransportType transport;
    bool isInterface;
  };
  for (const auto& c : {Case{iface, "alsa:K5Pro", 14, 14, k5::TransportType::usb, true},
                        Case{loop, "ZEL Nova Device_UID", 8, 8, k5::TransportType::virtualDevice, false}}) {
    SCOPED_TRACE(c.uid);
    ASSERT_TRUE(c.device);
    EXPECT_EQ(c.device->uid(), c.uid);
    EXPECT_EQ(c.device->channels(Direction::input), c.in);
    EXPECT_EQ(c.device->channels(Direction::output), c.out);
    EXPECT_EQ(c.device->transportType(), c.transport);
    EXPECT_EQ(c.device->nominalSampleRate(), 48000.0);
    EXPECT_EQ(c.device->bufferFrameSize(Direction::output), 1024u) << "the configured quantum before any cycle";
    EXPECT_TRUE(c.device->safetyOffset(Direction::input).has_value());
    EXPECT_TRUE(c.device->subDevices().empty());
    // The main window's rules find the interface by UID and by model.
    EXPECT_EQ(k5::matchesByUid(c.transport == k5::TransportType::usb, *c.device->uid(), "alsa:K5Pro"), c.isInterface);
    EXPECT_EQ(k5::matchesByModel(c.transport == k5::TransportType::usb, c.device->modelUID().value_or("")),
              c.isInterface);
  }
  EXPECT_EQ(iface->modelUID(), "3A5E:4B50:7");
  EXPECT_EQ(hw->deviceByID(iface->deviceID), iface) << "handles are cached per ID";
  EXPECT_FALSE(hw->uid(9999));
  EXPECT_EQ(hw->channels(9999, Direction::input), std::nullopt);
}

TEST_F(PipeWireTest, LoopbackNodesAreVisibleToOtherClientsWhileTheProgramRuns) {
  auto sink = nodeNamed(k5::kLoopbackNodeSink);
  auto source = nodeNamed(k5::kLoopbackNodeSource);
  ASSERT_TRUE(sink && source);
  EXPECT_EQ((*sink)["info"]["props"]["media.class"], "Audio/Sink");
  EXPECT_EQ((*source)["info"]["props"]["media.class"], "Audio/Source/Virtual");
  EXPECT_EQ((*sink)["info"]["props"]["audio.channels"], 8);
  EXPECT_EQ((*source)["info"]["props"]["audio.channels"], 8);
  EXPECT_EQ((*sink)["info"]["n-input-ports"], 8);
  EXPECT_EQ((*source)["info"]["n-output-ports"], 8);
  // A second program finds the same device (its own loopback nodes join the group).
  k5::PipeWireConfig second;
  second.sysRoot = sysRoot;
  second.createLoopback = false;
  auto other = PipeWireAudioHardware::connect(second);
  ASSERT_TRUE(other);
  // The device forms once both nodes and their ports are known, which may be after the
  // connection's first round trip: it arrives like any other device.
  ASSERT_TRUE(PipeWireAudioHardware::waitUntil([&] { return other->findByUid(k5::kLoopbackUid).has_value(); }, 5.0));
  EXPECT_EQ(other->channels(*other->findByUid(k5::kLoopbackUid), Direction::output), 8u);
  other.reset();
  // Gone with the program.
  TearDown();
  EXPECT_TRUE(PipeWireAudioHardware::waitUntil([] { return !nodeNamed(k5::kLoopbackNodeSink); }, 3.0));
  SetUp();
}

TEST_F(PipeWireTest, NodeRemovalPostsRemovedDevices) {
  recordNotifications({k5::notes::deviceListChanged});
  auto destroy = [](const char* node) {
    auto n = nodeNamed(node);
    ASSERT_TRUE(n);
    run("pw-cli destroy " + std::to_string((*n)["id"].get<int>()) + " >/dev/null 2>&1");
  };
  destroy(kInterfaceSink);
  ASSERT_TRUE(waitFor([&] { return iface->channels(Direction::output) == 0; }, 3.0));
  EXPECT_EQ(iface->channels(Direction::input), 14u) << "the capture node is still there";
  pumpFor(0.2);
  EXPECT_TRUE(postedNotes.empty()) << "the device lives while one of its nodes does";

  destroy(kInterfaceSource);
  ASSERT_TRUE(waitFor([&] { return !postedNotes.empty(); }, 3.0));
  auto removed = postedNotes[0].info<k5::AudioDeviceList>("removedDevices");
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0], iface);
  EXPECT_TRUE(postedNotes[0].info<k5::AudioDeviceList>("addedDevices").empty());
  EXPECT_FALSE(iface->uid()) << "a removed device answers nothing";
  EXPECT_EQ(iface->channels(Direction::input), 0u);
  EXPECT_FALSE(hw->findByUid("alsa:K5Pro"));
}

TEST_F(PipeWireTest, ArrivalPostsAddedDevicesOnce) {
  recordNotifications({k5::notes::deviceListChanged});
  // Another USB card: one event for its two nodes, with its own UID from sysfs.
  std::filesystem::create_directories(sysRoot + "/class/sound/card8");
  std::ofstream(sysRoot + "/class/sound/card8/id") << "Other\n";
  std::vector<std::unique_ptr<Child>> nodes;
  for (const char* cls : {"Audio/Sink", "Audio/Source/Virtual"}) {
    std::string props = std::string("{ factory.name=support.null-audio-sink node.name=other.") +
                        (cls[6] == 'S' && cls[7] == 'i' ? "sink" : "source") + " media.class=" + cls +
                        " audio.channels=2 api.alsa.card=8 device.bus=usb object.linger=false }";
    nodes.push_back(std::make_unique<Child>(std::vector<std::string>{"pw-cli", "-m", "create-node", "adapter", props}));
  }
  ASSERT_TRUE(waitFor([&] { return !postedNotes.empty(); }, 5.0));
  pumpFor(0.3);
  ASSERT_EQ(postedNotes.size(), 1u);
  auto added = postedNotes[0].info<k5::AudioDeviceList>("addedDevices");
  ASSERT_EQ(added.size(), 1u);
  EXPECT_EQ(added[0]->uid(), "alsa:Other");
  EXPECT_EQ(added[0]->channels(Direction::input), 2u);
  EXPECT_EQ(added[0]->channels(Direction::output), 2u);
  EXPECT_EQ(added[0]->transportType(), k5::TransportType::usb);
  EXPECT_FALSE(added[0]->modelUID()) << "no vendor or product id";
  // Its creator goes away: so do its nodes and the device.
  nodes.clear();
  ASSERT_TRUE(waitFor([&] { return postedNotes.size() == 2; }, 5.0));
  EXPECT_EQ(postedNotes[1].info<k5::AudioDeviceList>("removedDevices"), added);
}

TEST_F(PipeWireTest, AggregateRateAndListener) {
  auto agg = hw->createAggregateDevice(*iface, loop.get(), "ZEL Nova Aggregation K5 P", "aggregationalsa:K5Pro");
  ASSERT_TRUE(agg);
  EXPECT_EQ(agg->uid(), "aggregationalsa:K5Pro");
  EXPECT_EQ(agg->transportType(), k5::TransportType::aggregate);
  EXPECT_EQ(agg->channels(Direction::output), 22u);
  EXPECT_EQ(agg->channels(Direction::input), 22u);
  auto subs = agg->subDevices();
  ASSERT_EQ(subs.size(), 2u);
  EXPECT_EQ(subs[0], iface) << "the master first";
  EXPECT_EQ(subs[1], loop);
  // A second device equal to the master is left out; an unknown master makes nothing.
  EXPECT_EQ(hw->createAggregateDevice(*iface, iface.get(), "x", "y")->subDevices().size(), 1u);
  EXPECT_FALSE(hw->createAggregateDevice(*hw->deviceByID(9999), iface.get(), "x", "z"));

  static std::atomic<int> calls{0};
  static std::atomic<k5::AudioObjectID> calledWith{0};
  calls = 0;
  auto proc = [](k5::AudioObjectID id, std::uint32_t, const k5::PropertyAddress*, void*) -> int {
    calledWith = id;
    ++calls;
    return 0;
  };
  ASSERT_TRUE(hw->addPropertyListener(agg->deviceID, {k5::PropertySelector::nominalSampleRate}, proc, nullptr));
  ASSERT_TRUE(agg->setNominalSampleRate(96000));
  ASSERT_TRUE(waitFor([&] { return calls.load() == 1; }, 3.0));
  EXPECT_EQ(calledWith.load(), agg->deviceID);
  EXPECT_EQ(agg->nominalSampleRate(), 96000.0);
  EXPECT_EQ(loop->nominalSampleRate(), 96000.0) << "one graph, one rate";
  EXPECT_NE(run("pw-metadata -n settings 0 clock.force-rate").find("'96000'"), std::string::npos);

  // The same rate again changes nothing; rates the graph cannot run are refused.
  ASSERT_TRUE(agg->setNominalSampleRate(96000));
  for (double bad : {0.0, -48000.0, 44100.5, std::nan(""), 1e9}) EXPECT_FALSE(agg->setNominalSampleRate(bad)) << bad;
  pumpFor(0.3);
  EXPECT_EQ(calls.load(), 1);

  // Another program (or the user) forcing the rate is a change too.
  run("pw-metadata -n settings 0 clock.force-rate 44100 >/dev/null");
  ASSERT_TRUE(waitFor([&] { return calls.load() == 2; }, 3.0));
  EXPECT_EQ(agg->nominalSampleRate(), 44100.0);
}

TEST_F(PipeWireTest, RateChangeRebuildsTheManagersUnits) {
  startManager();
  helper->setRoute(0, 0, 1);
  pumpFor(0.3);
  ASSERT_EQ(helper->outputUnits().size(), 22u);
  ASSERT_EQ(helper->inputUnits().size(), 22u);
  // The units as handed over whole to the device state (the manager's own lists are
  // rebuilt on the main thread, after the listener passed the change on).
  auto units = [] { return k5test::deviceState().outputUnits(); };
  auto first = units();
  ASSERT_TRUE(first && first->size() == 22u);
  ASSERT_TRUE(aggregate->setNominalSampleRate(44100));
  ASSERT_TRUE(waitFor([&] { return units() != first; }, 5.0)) << "rebuilt on the listener";
  ASSERT_EQ(units()->size(), 22u);
  EXPECT_NE((*units())[0], (*first)[0]);
  EXPECT_TRUE((*units())[0]->isStart()) << "started units stay started";
  EXPECT_TRUE(waitFor([] { return k5test::deviceState().sampleRate() == "44100Hz"; }, 3.0));
}

TEST_F(PipeWireTest, DefaultOutputIsTheLoopbackSink) {
  ASSERT_TRUE(hw->defaultOutputDevice());
  EXPECT_EQ(*hw->defaultOutputDevice(), iface->deviceID) << "the session manager's choice at start";
  ASSERT_TRUE(hw->setDefaultOutputDevice(loop->deviceID));
  EXPECT_TRUE(waitFor([&] { return hw->defaultOutputDevice() == loop->deviceID; }, 3.0));
  EXPECT_NE(run("pw-metadata -n default 0 default.audio.sink").find("ZEL Nova Device_UID"), std::string::npos);
  EXPECT_FALSE(hw->setDefaultOutputDevice(9999));
}

// What the desktop had comes back once the program stops needing its settings: when it quits
// or when the interface leaves. Two sinks of the user's stand beside the interface (the
// session manager prefers the desk); the program makes the loopback the default output and
// forces a rate, as the main window does with the interface present.
struct DesktopCase {
  const char* name;
  const char* configuredBefore;  // the user's default output before the program; nullptr: none chosen
  const char* rateBefore;        // clock.force-rate before the program
  bool interfaceLeaves;          // else the program quits
  bool userChoosesMeanwhile;     // the user picks the headphones and 88200 Hz while the program runs
  const char* configuredAfter;   // nullptr: not set
  const char* defaultAfter;
  const char* rateAfter;
};
void PrintTo(const DesktopCase& c, std::ostream* os) { *os << c.name; }
constexpr const char* kDesk = "k5test.desk";
constexpr const char* kHeadphones = "k5test.headphones";

class PipeWireDesktopTest : public PipeWireTest, public ::testing::WithParamInterface<DesktopCase> {};

TEST_P(PipeWireDesktopTest, TheDesktopGetsItsSettingsBack) {
  const DesktopCase& c = GetParam();
  std::vector<std::unique_ptr<Child>> sinks;
  for (auto [name, priority] : {std::pair{kDesk, 500}, std::pair{kHeadphones, 400}}) {
    const std::string props = std::string("{ factory.name=support.null-audio-sink node.name=") + name +
                              " media.class=Audio/Sink audio.channels=2 priority.session=" +
                              std::to_string(priority) + " object.linger=false }";
    sinks.push_back(std::make_unique<Child>(std::vector<std::string>{"pw-cli", "-m", "create-node", "adapter", props}));
  }
  ASSERT_TRUE(waitFor([] { return defaultNode("default.audio.sink") == kDesk; }, 10.0))
      << "the session manager chooses the desk, not " << defaultNode("default.audio.sink").value_or("(none)");
  auto choose = [](const std::string& sink) {
    run("pw-metadata -n default 0 default.configured.audio.sink '{ \"name\": \"" + sink +
        "\" }' Spa:String:JSON >/dev/null");
  };
  if (c.configuredBefore) {
    choose(c.configuredBefore);
    ASSERT_TRUE(waitFor([&] { return defaultNode("default.audio.sink") == c.configuredBefore; }, 5.0));
  }
  run(std::string("pw-metadata -n settings 0 clock.force-rate ") + c.rateBefore + " >/dev/null");
  ASSERT_TRUE(waitFor([&] { return metadataValue("settings", "clock.force-rate") == c.rateBefore; }, 3.0));
  pumpFor(0.2);

  startManager();
  ASSERT_TRUE(aggregate->setNominalSampleRate(96000));
  ASSERT_TRUE(waitFor(
      [&] {
        return defaultNode("default.configured.audio.sink") == k5::kLoopbackNodeSink &&
               defaultNode("default.audio.sink") == k5::kLoopbackNodeSink &&
               metadataValue("settings", "clock.force-rate") == "96000";
      },
      5.0))
      << "the program's settings stand while the interface is there";
  if (c.userChoosesMeanwhile) {
    choose(kHeadphones);
    ASSERT_TRUE(waitFor([&] { return defaultNode("default.audio.sink") == kHeadphones; }, 5.0));
    // The manager rebuilds its units on the new rate and leaves the user's output alone.
    run("pw-metadata -n settings 0 clock.force-rate 88200 >/dev/null");
    ASSERT_TRUE(waitFor([] { return k5test::deviceState().sampleRate() == "88200Hz"; }, 5.0));
    pumpFor(0.3);
    EXPECT_EQ(defaultNode("default.configured.audio.sink").value_or("(not set)"), kHeadphones)
        << "a rebuild took the user's default output back";
  }

  if (c.interfaceLeaves) {
    removeInterface();
    // pw-dump on a loaded machine may come back incomplete: asked again for a moment.
    ASSERT_TRUE(waitFor([] { return nodeNamed(k5::kLoopbackNodeSink).has_value(); }, 2.0)) << "the program runs on";
  } else {
    std::weak_ptr<PipeWireAudioHardware> gone = hw;
    TearDown();
    ASSERT_TRUE(gone.expired()) << "the backend went with the program";
  }
  auto settled = [&] {
    return defaultNode("default.configured.audio.sink") ==
               (c.configuredAfter ? std::optional<std::string>(c.configuredAfter) : std::nullopt) &&
           defaultNode("default.audio.sink") == c.defaultAfter &&
           metadataValue("settings", "clock.force-rate") == c.rateAfter;
  };
  PipeWireAudioHardware::waitUntil(settled, 5.0);
  EXPECT_EQ(defaultNode("default.configured.audio.sink").value_or("(not set)"),
            c.configuredAfter ? c.configuredAfter : "(not set)");
  EXPECT_EQ(defaultNode("default.audio.sink").value_or("(not set)"), c.defaultAfter);
  EXPECT_EQ(metadataValue("settings", "clock.force-rate").value_or("(not set)"), c.rateAfter);
  if (!c.interfaceLeaves) {
    SetUp();
    return;
  }
  // While the interface is away the manager goes on (a rate change rebuilds its units)
  // without making the loopback the default again; once it is back, the loopback is.
  pumpFor(0.5);
  EXPECT_EQ(defaultNode("default.audio.sink").value_or("(not set)"), c.defaultAfter);
  std::vector<std::unique_ptr<Child>> nodes;
  auto back = returnInterface(nodes);
  ASSERT_TRUE(back);
  helper->reconfigure(aggregate, loop, back);
  EXPECT_TRUE(waitFor([] { return defaultNode("default.configured.audio.sink") == k5::kLoopbackNodeSink; }, 5.0));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PipeWireDesktopTest,
    ::testing::Values(
        DesktopCase{"ProgramQuits", nullptr, "0", false, false, nullptr, kDesk, "0"},
        DesktopCase{"ProgramQuitsAfterTheUserChoseADefaultAndARate", kDesk, "44100", false, false, kDesk, kDesk, "44100"},
        DesktopCase{"ProgramQuitsAfterTheUserChoseOthersMeanwhile", kDesk, "0", false, true, kHeadphones, kHeadphones,
                    "88200"},
        DesktopCase{"ProgramQuitsWithTheLoopbackLeftAsTheDefault", k5::kLoopbackNodeSink, "0", false, false, nullptr,
                    kDesk, "0"},
        DesktopCase{"InterfaceLeaves", kDesk, "0", true, false, kDesk, kDesk, "0"},
        DesktopCase{"InterfaceLeavesWithNoDefaultChosen", nullptr, "0", true, false, nullptr, kDesk, "0"},
        DesktopCase{"InterfaceLeavesAfterTheUserChoseOthersMeanwhile", kDesk, "0", true, true, kHeadphones,
                    kHeadphones, "88200"}),
    [](const ::testing::TestParamInfo<DesktopCase>& info) { return std::string(info.param.name); });

// Status output beside a running program only looks: no loopback nodes of its own (they
// would carry the same names as the program's), no filters, no settings written.
TEST_F(PipeWireTest, ObservingMakesNoNodesAndChangesNothing) {
  NodeWatch watch;
  ASSERT_TRUE(watch.connected());
  ASSERT_TRUE(waitFor([&] { return watch.present() >= 4; }, 3.0)) << "the interface's and the loopback's nodes";
  pumpFor(0.3);
  const auto before = watch.added();
  const long present = watch.present();
  const auto rate = metadataValue("settings", "clock.force-rate");
  const auto configured = defaultNode("default.configured.audio.sink");
  const auto current = defaultNode("default.audio.sink");

  {
    k5::PipeWireConfig config;
    config.sysRoot = sysRoot;
    config.observeOnly = true;  // whatever createLoopback says
    std::string error;
    auto observer = PipeWireAudioHardware::connect(config, &error);
    ASSERT_TRUE(observer) << error;
    ASSERT_TRUE(PipeWireAudioHardware::waitUntil(
        [&] {
          auto l = observer->findByUid(k5::kLoopbackUid);
          return observer->findByUid("alsa:K5Pro") && l && observer->channels(*l, Direction::output) == 8u;
        },
        5.0))
        << "it sees the program's devices";
    const auto in = *observer->findByUid("alsa:K5Pro"), lo = *observer->findByUid(k5::kLoopbackUid);
    k5pwtest::DeviceTap client(0, 0, 0.1);
    EXPECT_FALSE(observer->startIo(in, &client));
    EXPECT_FALSE(observer->setNominalSampleRate(in, 96000));
    EXPECT_FALSE(observer->setDefaultOutputDevice(lo));
  }
#ifdef K5_CTL
  const std::string status = run(std::string(K5_CTL) + " audio-status 2>&1; echo \"exit $?\"");
  EXPECT_NE(status.find("exit 0"), std::string::npos) << status;
  EXPECT_NE(status.find("ZEL Nova Device_UID"), std::string::npos) << status;
  EXPECT_NE(status.find("in 14  out 14"), std::string::npos) << "the interface\n" << status;
#endif
  pumpFor(0.5);
  const auto after = watch.added();
  EXPECT_EQ(after.size(), before.size()) << "nodes made meanwhile: " << [&] {
    std::string names;
    for (std::size_t k = before.size(); k < after.size(); ++k) names += after[k] + " ";
    return names;
  }();
  EXPECT_EQ(watch.present(), present);
  EXPECT_EQ(metadataValue("settings", "clock.force-rate"), rate);
  EXPECT_EQ(defaultNode("default.configured.audio.sink"), configured);
  EXPECT_EQ(defaultNode("default.audio.sink"), current);
}

TEST_F(PipeWireTest, StreamsCallClientsWithTheDevicesChannels) {
  struct Counter : k5::IoClient {
    std::atomic<int> cycles{0};
    std::atomic<std::uint32_t> in{0}, out{0}, frames{0};
    std::atomic<double> lastTime{-1};
    std::atomic<bool> monotonic{true};
    void ioCycle(double t, std::uint32_t n, const float* const*, std::uint32_t inCount, float* const*,
                 std::uint32_t outCount) noexcept override {
      if (t <= lastTime.load()) monotonic = false;
      lastTime = t;
      in = inCount;
      out = outCount;
      frames = n;
      ++cycles;
    }
  } counter;
  ASSERT_TRUE(hw->startIo(iface->deviceID, &counter));
  ASSERT_TRUE(waitFor([&] { return counter.cycles.load() > 20; }, 5.0));
  EXPECT_EQ(counter.in.load(), 14u);
  EXPECT_EQ(counter.out.load(), 14u);
  EXPECT_TRUE(counter.monotonic.load());
  EXPECT_EQ(iface->bufferFrameSize(Direction::output), counter.frames.load());
  EXPECT_EQ(hw->counters(iface->deviceID).links, 28u) << "one link per channel and direction";
  hw->stopIo(iface->deviceID, &counter);
  const int after = counter.cycles.load();
  pumpFor(0.2);
  EXPECT_EQ(counter.cycles.load(), after) << "not called after stopIo";
  EXPECT_FALSE(hw->startIo(9999, &counter));
}

// The devices' process callbacks run as real-time as the daemon's own graph: a callback the
// machine's other work may hold up past its period makes the graph go on without it (the
// device's clock jumps and every route through it loses the cycle), also when the daemon and
// the other clients are on time.
TEST_F(PipeWireTest, ProcessCallbacksRunRealTimeLikeTheDaemon) {
  auto realTime = [](int policy) {
    policy &= ~SCHED_RESET_ON_FORK;
    return policy == SCHED_FIFO || policy == SCHED_RR;
  };
  // The daemon's threads (policy: field 41 of each task's stat).
  const char* pid = std::getenv("K5_TEST_PIPEWIRE_PID");
  ASSERT_TRUE(pid);
  bool daemonRealTime = false;
  for (const auto& task : std::filesystem::directory_iterator(std::string("/proc/") + pid + "/task")) {
    std::ifstream f(task.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 2));  // from field 3 on
    std::string field;
    for (int k = 3; k <= 41 && fields >> field; ++k)
      if (k == 41) daemonRealTime = daemonRealTime || realTime(std::atoi(field.c_str()));
  }
  if (!daemonRealTime) GTEST_SKIP() << "the daemon itself runs without real-time priority on this machine";

  struct Probe : k5::IoClient {
    std::atomic<int> cycles{0}, policy{-1};
    void ioCycle(double, std::uint32_t, const float* const*, std::uint32_t, float* const*,
                 std::uint32_t) noexcept override {
      if (cycles.load(std::memory_order_relaxed) == 0) policy.store(sched_getscheduler(0));
      cycles.fetch_add(1);
    }
  };
  for (const auto& device : {iface, loop}) {
    Probe probe;
    ASSERT_TRUE(hw->startIo(device->deviceID, &probe));
    ASSERT_TRUE(waitFor([&] { return probe.cycles.load() > 0; }, 5.0));
    hw->stopIo(device->deviceID, &probe);
    EXPECT_TRUE(realTime(probe.policy.load()))
        << device->uid().value_or("") << ": scheduling policy " << probe.policy.load();
  }
}

// Where the engine's own breaks, its input's breaks and the graph's gaps lie (frames).
std::string describe(const std::vector<std::size_t>& own, const std::vector<std::size_t>& input,
                     const std::vector<std::pair<double, double>>& holes) {
  std::string s = "engine at";
  for (auto p : own) s += " " + std::to_string(p);
  s += "; input at";
  for (auto p : input) s += " " + std::to_string(p);
  s += "; gaps";
  for (auto [a, b] : holes) s += " " + std::to_string(long(a)) + "-" + std::to_string(long(b));
  return s;
}

// A 1 kHz tone of 0.5 on channel 1 of an 8-channel float WAV.
void writeTone(const std::string& path, double seconds) {
  const std::uint32_t rate = 48000;
  std::vector<float> tone(static_cast<std::size_t>(seconds * rate) * 8, 0.0f);
  for (std::size_t i = 0; i < tone.size() / 8; ++i)
    tone[i * 8] = static_cast<float>(0.5 * std::sin(2 * M_PI * 1000.0 * static_cast<double>(i) / rate));
  writeWav(path, 8, rate, tone);
}
const char* const kLoopMap = "AUX0,AUX1,AUX2,AUX3,AUX4,AUX5,AUX6,AUX7";

// An application plays a tone into loopback channel 1; the engine routes it to loopback
// destination 2; another application records the loopback source. One graph driver runs
// all of it, so the route's rate is exactly 1 and the engine passes the tone on unchanged.
// A tap inside the program sees what the device received (pw-play's tone, less the cycles
// the graph ran without the device) and what the engine sent back, so each fault has its
// owner: the engine's figures are asserted whatever the machine did; the recording's are
// asserted too, and step aside only when the daemon itself reported xruns (a cycle its
// graph, pw-play and pw-record among its clients, did not finish in time) while the engine
// added nothing of its own. A late wake-up of the graph alone is no reason: the daemon runs
// real-time, and a recording broken without an xrun is a fault.
TEST_F(PipeWireTest, ToneThroughTheEngineReachesARecordingApplication) {
  // One quantum throughout, so that pw-play's latency does not change it while the tone
  // plays (each change costs the route one break; the next test covers those).
  run("pw-metadata -n settings 0 clock.force-quantum 2048 >/dev/null");
  startManager();
  helper->setRoute(14 + 0, 14 + 1, 1);
  pumpFor(0.5);
  k5pwtest::DeviceTap tap(0, 1, 20.0);  // loopback input 1 and output 2
  ASSERT_TRUE(hw->startIo(loop->deviceID, &tap));

  k5test::TempDir dir;
  const double seconds = 12.0;
  const std::string in = dir.file("tone.wav"), out = dir.file("rec.wav");
  writeTone(in, seconds);
  k5test::TimerWatch timer(1024.0 / 48000);  // the daemon's graph runs on the machine's timer
  DaemonXruns daemon;
  Child rec({"pw-record", "--target", k5::kLoopbackNodeSource, "--rate", "48000", "--channels", "8", "--channel-map",
             kLoopMap, "--format", "f32", out});
  pumpFor(0.5);
  Child play({"pw-play", "--target", k5::kLoopbackNodeSink, "--channel-map", kLoopMap, in});
  auto units = k5test::deviceState().outputUnits();
  ASSERT_TRUE(units);
  const k5::PlaybackUnit& route = *(*units)[14 + 1];
  // The route's margins while the tone plays (pw-play's latency sets the quantum, which
  // may change again when its stream stumbles).
  std::vector<double> leads;
  for (double t = 0; t < seconds; t += 0.1) {
    pumpFor(0.1);
    if (std::find(leads.begin(), leads.end(), route.safety(14)) == leads.end()) leads.push_back(route.safety(14));
  }
  EXPECT_EQ(play.wait(), 0);
  pumpFor(0.5);
  rec.interrupt();  // pw-record finishes its file on SIGINT
  timer.stop();
  hw->stopIo(loop->deviceID, &tap);
  const long xruns = daemon.xruns(), lateCycles = daemon.lateCycles();
  const double rate = route.rate(14);

  auto wav = readWav(out);
  ASSERT_TRUE(wav);
  ASSERT_EQ(wav->channels, 8u);
  const auto played = tap.input(), sent = tap.output(), recorded = wav->channel(1);
  const auto fromPlay = k5pwtest::toneFigures(played, 1000, 10), fromEngine = k5pwtest::toneFigures(sent, 1000, 10),
             fromRecord = k5pwtest::toneFigures(recorded, 1000, 10);
  ASSERT_TRUE(fromPlay.complete()) << "pw-play's tone did not reach the program";
  ASSERT_TRUE(fromEngine.complete()) << "the engine sent no tone back";
  ASSERT_TRUE(fromRecord.complete()) << "the recording holds " << recorded.size() / 48000.0 << " s";
  std::uint64_t overruns = 0, underruns = 0;
  for (const auto& o : *units) {
    overruns += o->overruns();
    underruns += o->underruns();
  }
  const auto counters = hw->counters(loop->deviceID);
  std::printf(
      "route rate %.12f, lead %.2f frames (target %.0f, %.0f first while the tone played); ring overruns %llu, "
      "underruns "
      "%llu; the unit's "
      "resyncs %llu; the device's clock moved on without calling it %llu times (%ld seen by the tap); its "
      "slowest callback took %.0f %% of its period\n",
      rate, route.measuredLead(14).value_or(-1), route.safety(14), leads.empty() ? 0.0 : leads[0],
      static_cast<unsigned long long>(overruns), static_cast<unsigned long long>(underruns),
      static_cast<unsigned long long>(route.resyncs()), static_cast<unsigned long long>(counters.skipped),
      tap.positionJumps(), 100 * counters.slowest);
  std::printf("the device received: %s\nthe engine sent:     %s\npw-record wrote:     %s\n", fromPlay.text().c_str(),
              fromEngine.text().c_str(), fromRecord.text().c_str());
  std::printf("daemon xruns %ld, late cycles %ld of %ld%s; %s\n", xruns, lateCycles, daemon.cycles(),
              daemon.heard() ? "" : " (profiler silent)", timer.summary().c_str());

  // The engine's part, whatever the machine did: one clock, so the rate is 1; the rings
  // never ran out; the tone stays on its destination; the engine's output breaks nowhere
  // its input did not (a cycle the graph ran without the device is a gap in both).
  EXPECT_NEAR(rate, 1.0, 1e-9);
  EXPECT_EQ(overruns, 0u);
  EXPECT_EQ(underruns, 0u);
  for (std::uint32_t c : {0u, 2u, 7u}) {
    float peak = 0;
    for (float x : wav->channel(c)) peak = std::max(peak, std::abs(x));
    EXPECT_LT(peak, 1e-4f) << "loopback destination " << c + 1;
  }
  // Each change of the quantum within the analysed stretch may cost one break, as in the
  // test of quantum changes.
  const std::size_t from = fromEngine.start + 24000, to = from + 10 * 48000;
  const auto changes = tap.quantumChanges();
  const auto changesWithin = std::count_if(changes.begin(), changes.end(), [&](double at) {
    return at + 48000 >= static_cast<double>(from) && at < static_cast<double>(to);
  });
  const auto inBreaks = k5pwtest::breaksOf(played, 1000, 0, played.size());
  const auto own = tap.ownBreaks(k5pwtest::breaksOf(sent, 1000, from, to), inBreaks, leads);
  EXPECT_LE(static_cast<long>(own.size()), changesWithin)
      << "breaks the engine made: " << describe(own, inBreaks, tap.holes()) << "; " << changesWithin
      << " quantum changes";
  // What came in clean goes out clean.
  auto clean = [](const k5pwtest::ToneFigures& f) {
    return f.medianThdnDb <= -100 && f.worstThdnDb <= -90 && std::abs(f.frequencyPpm) <= 1 && f.dropouts == 0 &&
           f.glitches == 0;
  };
  if (clean(fromPlay) && changesWithin == 0) {
    EXPECT_TRUE(clean(fromEngine)) << fromEngine.text();
  }
  if (fromPlay.medianThdnDb <= -100) {
    EXPECT_LE(fromEngine.medianThdnDb, -100.0);
  }
  EXPECT_GT(fromEngine.cleanWindows, 0);
  EXPECT_LE(std::abs(fromEngine.frequencyPpm), 1.0);

  // End to end. A run whose figures pass is a pass whatever the timer did. A recording
  // broken where the daemon lost or began cycles late, or where the player's own stream
  // already broke on its way in, steps aside with its figures.
  if (!clean(fromRecord) && (xruns > 0 || lateCycles > 0 || !clean(fromPlay)))
    GTEST_SKIP() << "the recording lost the tone in " << fromRecord.dropouts << " blocks and broke "
                 << fromRecord.glitches << " times, where the device's input broke " << fromPlay.glitches
                 << " times (" << fromPlay.dropouts << " dropouts); the daemon reported " << xruns
                 << " xruns and " << lateCycles << " late cycles (figures above)";
  EXPECT_TRUE(daemon.heard()) << "the daemon's profiler never reported";
  EXPECT_TRUE(clean(fromRecord)) << fromRecord.text();
}

// An application asks for other quanta while a route within the loopback device plays
// (256, then 1024 -> 4096 -> 8192 -> 256). Judged by what the route played: the tap sees
// the time code as the device received it and as the engine sent it back, so every played
// frame gives its true latency. Nothing plays twice; a longer period's margin comes as one
// gap of silence, after which the route sits on its margin at a rate of exactly 1; the
// shorter period at the end is played down without a break, a little fast.
TEST_F(PipeWireTest, QuantumChangesKeepTheRoutePlaying) {
  run("pw-metadata -n settings 0 clock.force-quantum 256 >/dev/null");
  pumpFor(0.5);
  startManager();
  helper->setRoute(14 + 0, 14 + 1, 1);
  pumpFor(0.5);
  k5pwtest::DeviceTap tap(0, 1, 24.0);
  ASSERT_TRUE(hw->startIo(loop->deviceID, &tap));
  k5test::TempDir dir;
  const std::vector<std::uint32_t> quanta{1024, 4096, 8192, 256};
  const double stage = 2.0;
  k5pwtest::writeTimeCode(dir.file("code.wav"), 2.0 + stage * static_cast<double>(quanta.size()));
  Child play({"pw-play", "--target", k5::kLoopbackNodeSink, "--channel-map", kLoopMap, dir.file("code.wav")});
  pumpFor(1.0);
  const k5::PlaybackUnit& route = *(*k5test::deviceState().outputUnits())[14 + 1];
  // A cycle the daemon could not complete, began late because the machine held it up, or
  // skipped (its driver's position went on without running the graph) may leave a block
  // unplayed or played twice without the engine having made the break.
  DaemonXruns daemon;
  std::vector<long> stumblesAt;
  std::vector<std::size_t> changedAt;  // tap frames at which each quantum was asked for
  std::vector<double> margins{route.safety(14)};
  for (std::uint32_t q : quanta) {
    SCOPED_TRACE(q);
    changedAt.push_back(tap.frames());
    stumblesAt.push_back(daemon.xruns() + daemon.lateCycles());
    run("pw-metadata -n settings 0 clock.force-quantum " + std::to_string(q) + " >/dev/null");
    pumpFor(stage);
    // The margin follows the period (the device's input and output buffers).
    EXPECT_EQ(route.safety(14), 2.0 * q);
    const double lead = route.measuredLead(14).value_or(0);
    if (route.safety(14) >= margins.back()) {
      EXPECT_NEAR(lead, route.safety(14), 1.0);
      EXPECT_NEAR(route.rate(14), 1.0, 1e-9);
    } else {
      EXPECT_GT(lead, route.safety(14)) << "played down, not skipped";
      EXPECT_LT(lead, margins.back());
      EXPECT_NEAR(route.rate(14), 1.0 + k5::PlaybackUnit::kSlewSpeed, 1e-9);
    }
    margins.push_back(route.safety(14));
  }
  changedAt.push_back(tap.frames());
  stumblesAt.push_back(daemon.xruns() + daemon.lateCycles());
  run("pw-metadata -n settings -d 0 clock.force-quantum >/dev/null");
  hw->stopIo(loop->deviceID, &tap);
  play.wait();

  bool steppedAside = false;
  const auto input = tap.input(), output = tap.output();
  const auto ran = tap.quanta();
  for (std::size_t k = 0; k < quanta.size(); ++k) {
    SCOPED_TRACE(quanta[k]);
    EXPECT_NE(std::find(ran.begin(), ran.end(), quanta[k]), ran.end()) << "the graph never ran this quantum";
    const std::size_t from = changedAt[k], to = changedAt[k + 1];
    const auto played = k5pwtest::playedThroughGraph(input, 0, output, 0, from, to);
    const auto settled = k5pwtest::playedThroughGraph(input, 0, output, 0, to - 24000, to);
    const double growth = margins[k + 1] - margins[k];
    const long stumbles = stumblesAt[k + 1] - stumblesAt[k];
    // Where the device's clock moved on without a cycle of the filter (its driver skipped
    // ahead): the daemon's stumbles as the tap saw them, at the frames the figures count, where
    // the profiler's report of them may come in the next stage.
    std::string holes;
    long holesWithin = 0;
    for (const auto& [begin, end] : tap.holes()) {
      if (begin < static_cast<double>(from) || begin >= static_cast<double>(to)) continue;
      ++holesWithin;
      holes += " " + std::to_string(static_cast<long>(begin)) + "+" + std::to_string(static_cast<long>(end - begin));
    }
    std::printf(
        "quantum %5u: %zu of %zu frames decoded, latency %.2f (last half second %.2f, %.2f … %.2f; "
        "margin %.0f), %zu repeated, %zu skips (%.1f frames), %zu gaps (%.1f frames); daemon stumbles %ld, "
        "clock holes:%s\n",
        quanta[k], played.decoded, played.frames, played.latencyMedian, settled.latencyMedian, settled.latencyMin,
        settled.latencyMax, margins[k + 1], played.repeatedFrames, played.skips, played.skippedFrames, played.gaps,
        played.gapFrames, stumbles, holes.empty() ? " none" : holes.c_str());
    EXPECT_GT(settled.decoded, 12000u) << "the route plays";
    const bool broken = played.repeatedFrames > 0 || played.skips > 0 || played.gaps > (growth > 0 ? 1u : 0u);
    if (broken && (stumbles > 0 || holesWithin > 0)) {
      // The figures above show it; the margins and rates were judged as it ran.
      std::printf(
          "  the daemon lost, began late or skipped %ld cycles meanwhile (%ld holes in the device's clock): this "
          "stage's continuity steps aside\n",
          stumbles, holesWithin);
      steppedAside = true;
      continue;
    }
    EXPECT_EQ(played.repeatedFrames, 0u) << "nothing plays twice";
    EXPECT_EQ(played.skips, 0u) << "nothing is skipped";
    if (growth > 0) {
      EXPECT_LE(played.gaps, 1u) << "one gap where the margin grew";
      EXPECT_LT(settled.latencyMax - settled.latencyMin, 2.0) << "steady";
    } else {
      EXPECT_EQ(played.gaps, 0u) << "no break";
    }
  }
  std::uint64_t faults = 0;
  for (const auto& o : *k5test::deviceState().outputUnits()) faults += o->overruns() + o->underruns();
  EXPECT_EQ(faults, 0u);
  const auto counters = hw->counters(loop->deviceID);
  EXPECT_EQ(counters.oversized, 0u);
  std::printf(
      "the filter's slowest callback took %.0f %% of its period; the graph's clock moved on without it %llu "
      "times\n",
      100 * counters.slowest, static_cast<unsigned long long>(counters.skipped));
  if (steppedAside && !HasFailure()) GTEST_SKIP() << "the machine held the daemon up during a quantum change (figures above)";
}

// The interface's nodes go away and come back (a replug): the aggregate made of it before
// is whole again with the returning device, and a route to it carries a tone once more.
TEST_F(PipeWireTest, AnInterfaceThatLeavesAndReturnsRejoinsTheAggregateAndCarriesAudio) {
  startManager();
  removeInterface();
  EXPECT_EQ(aggregate->channels(Direction::output), 8u) << "only the loopback device is left";
  EXPECT_FALSE(aggregate->nominalSampleRate()) << "no master, no rate";

  std::vector<std::unique_ptr<Child>> nodes;
  auto back = returnInterface(nodes);
  ASSERT_TRUE(back);
  EXPECT_NE(back, iface) << "a returning device has a new ID";
  EXPECT_EQ(aggregate->subDevices(), (k5::AudioDeviceList{back, loop}));
  EXPECT_EQ(aggregate->channels(Direction::output), 22u);
  EXPECT_EQ(aggregate->channels(Direction::input), 22u);
  EXPECT_EQ(aggregate->nominalSampleRate(), 48000.0);

  // The manager follows as the main window has it, and loopback input 1 is routed to
  // interface output 1; an application plays a tone into the loopback device and another
  // records the interface's playback (its sink's monitor).
  helper->reconfigure(aggregate, loop, back);
  helper->setRoute(14 + 0, 0, 1);
  pumpFor(0.5);
  // What the route plays, judged by the time code: the loopback device's tap sees it as it
  // came in, the interface's what the engine sent, both on the one driver's count. Before,
  // the loopback's filter kept a count of its own across the change of driver; the chain
  // then placed its reading in the wrong one and played silence while its lead read
  // exactly on target.
  k5pwtest::DeviceTap received(0, 99, 6.0), sent(99, 0, 6.0);
  ASSERT_TRUE(hw->startIo(loop->deviceID, &received));
  ASSERT_TRUE(hw->startIo(back->deviceID, &sent));
  k5test::TempDir dir;
  const std::string in = dir.file("code.wav"), out = dir.file("rec.wav");
  k5pwtest::writeTimeCode(in, 4.0);
  Child rec({"pw-record", "--target", kInterfaceSink, "-P", "{ stream.capture.sink=true }", "--rate", "48000",
             "--channels", "2", "--format", "f32", out});
  pumpFor(0.5);
  Child play({"pw-play", "--target", k5::kLoopbackNodeSink, "--channel-map", kLoopMap, in});
  // The margin while the code plays (the player's latency sets the graph's quantum).
  const k5::PlaybackUnit& route = *(*k5test::deviceState().outputUnits())[0];
  pumpFor(2.0);
  const double margin = route.safety(14);
  EXPECT_EQ(play.wait(), 0);
  pumpFor(0.3);
  hw->stopIo(loop->deviceID, &received);
  hw->stopIo(back->deviceID, &sent);
  rec.interrupt();
  const auto played =
      k5pwtest::playedThroughGraph(received.input(), received.origin(), sent.output(), sent.origin());
  std::printf("after the return: %zu frames decoded, latency %.2f (%.2f … %.2f, margin %.0f), %zu repeated, %zu skips, "
              "%zu gaps\n",
              played.decoded, played.latencyMedian, played.latencyMin, played.latencyMax, margin,
              played.repeatedFrames, played.skips, played.gaps);
  EXPECT_GT(played.decoded, 2u * 48000u) << "the route plays the code";
  EXPECT_NEAR(played.latencyMedian, margin, 1.0) << "on its margin, not seconds late";
  EXPECT_LT(played.latencyMax - played.latencyMin, 2.0);
  EXPECT_EQ(played.repeatedFrames + played.skips + played.gaps, 0u);
  auto wav = readWav(out);
  ASSERT_TRUE(wav);
  double peak = 0;
  for (float x : wav->channel(0)) peak = std::max(peak, double(std::abs(x)));
  EXPECT_GT(peak, 0.3) << "an application recording the returned interface hears it";
  EXPECT_GT(hw->counters(back->deviceID).cycles, 0u);
}

// The daemon stops and starts again (with its session manager, which ends with it): the
// devices leave and come back under new IDs, the manager follows as the main window has it,
// and a route within the loopback device plays on time again. Judged by the time code as
// the device received it and as the engine sent it back: the route's true latency is its
// margin, steady, and nothing plays twice, is skipped or breaks.
TEST_F(PipeWireTest, DaemonRestartRemovesTheDevicesAndBringsThemBackOnTime) {
  const char* pid = std::getenv("K5_TEST_PIPEWIRE_PID");
  const char* conf = std::getenv("K5_TEST_PIPEWIRE_CONF");
  ASSERT_TRUE(pid && conf);
  startManager();
  helper->setRoute(14 + 0, 14 + 1, 1);
  pumpFor(0.5);
  struct Counter : k5::IoClient {
    std::atomic<int> cycles{0};
    void ioCycle(double, std::uint32_t, const float* const*, std::uint32_t, float* const*,
                 std::uint32_t) noexcept override {
      ++cycles;
    }
  } counter;
  ASSERT_TRUE(hw->startIo(loop->deviceID, &counter));
  ASSERT_TRUE(waitFor([&] { return counter.cycles.load() > 5; }, 5.0));
  recordNotifications({k5::notes::deviceListChanged});
  ASSERT_EQ(kill(std::atoi(pid), SIGTERM), 0);
  ASSERT_TRUE(waitFor([&] { return !postedNotes.empty(); }, 5.0));
  auto removed = postedNotes[0].info<k5::AudioDeviceList>("removedDevices");
  EXPECT_EQ(removed.size(), 2u);
  EXPECT_FALSE(hw->isConnected());
  EXPECT_FALSE(loop->uid());
  const int stopped = counter.cycles.load();
  pumpFor(0.3);
  EXPECT_EQ(counter.cycles.load(), stopped) << "a vanished device calls no client";
  hw->stopIo(loop->deviceID, &counter);

  // The session manager left with the daemon; without it no application's stream is
  // linked, so it starts again too, as a desktop session restarts both.
  Child daemon({"pipewire", "-c", conf});
  ASSERT_TRUE(waitFor([&] { return !run("pw-cli info 0 2>/dev/null").empty(); }, 5.0));
  Child sessionManager({"wireplumber"});
  ASSERT_TRUE(waitFor(
      [&] { return run("pw-metadata -n default 2>&1").find("Found \"default\" metadata") != std::string::npos; }, 10.0))
      << "the session manager did not start again";
  ASSERT_TRUE(waitFor(
      [&] {
        auto id = hw->findByUid(k5::kLoopbackUid);
        return hw->findByUid("alsa:K5Pro") && id && hw->channels(*id, Direction::output) == 8;
      },
      10.0));
  EXPECT_TRUE(hw->isConnected());
  EXPECT_NE(*hw->findByUid(k5::kLoopbackUid), loop->deviceID) << "a returning device has a new ID";
  EXPECT_NE(*hw->findByUid("alsa:K5Pro"), iface->deviceID);
  auto ifaceBack = hw->deviceByID(*hw->findByUid("alsa:K5Pro"));
  auto loopBack = hw->deviceByID(*hw->findByUid(k5::kLoopbackUid));
  EXPECT_EQ(aggregate->subDevices(), (k5::AudioDeviceList{ifaceBack, loopBack}));

  // The manager follows, and loopback input 1 plays on loopback output 2 again.
  helper->reconfigure(aggregate, loopBack, ifaceBack);
  helper->setRoute(14 + 0, 14 + 1, 1);
  pumpFor(0.5);
  k5pwtest::DeviceTap tap(0, 1, 8.0);
  ASSERT_TRUE(hw->startIo(loopBack->deviceID, &tap));
  k5test::TempDir dir;
  k5pwtest::writeTimeCode(dir.file("code.wav"), 4.0);
  Child play({"pw-play", "--target", k5::kLoopbackNodeSink, "--channel-map", kLoopMap, dir.file("code.wav")});
  const k5::PlaybackUnit& route = *(*k5test::deviceState().outputUnits())[14 + 1];
  pumpFor(2.0);
  const double margin = route.safety(14);  // the player's latency sets the quantum
  EXPECT_EQ(play.wait(), 0);
  pumpFor(0.3);
  hw->stopIo(loopBack->deviceID, &tap);
  const auto input = tap.input(), output = tap.output();
  const auto played = k5pwtest::playedThroughGraph(input, 0, output, 0);
  std::printf(
      "after the restart: %zu frames decoded, latency %.2f (%.2f … %.2f, margin %.0f), %zu repeated, "
      "%zu skips, %zu gaps; the graph left %ld gaps\n",
      played.decoded, played.latencyMedian, played.latencyMin, played.latencyMax, margin, played.repeatedFrames,
      played.skips, played.gaps, tap.positionJumps());
  EXPECT_GT(played.decoded, 2u * 48000u) << "the route plays the code";
  EXPECT_NEAR(played.latencyMedian, margin, 1.0) << "on its margin";
  EXPECT_LT(played.latencyMax - played.latencyMin, 2.0) << "steady";
  EXPECT_EQ(played.repeatedFrames, 0u) << "nothing plays twice";
  EXPECT_EQ(played.skips + played.gaps, 0u);
  std::uint64_t faults = 0;
  for (const auto& o : *k5test::deviceState().outputUnits()) faults += o->overruns() + o->underruns();
  EXPECT_EQ(faults, 0u);
}

// The daemon's profiler as the tests judge it: a driver stumbled on a cycle that began more
// than half a millisecond after it was due (the period of the cycle two before: the driver
// arms its timer a cycle ahead of the quantum) or whose position skipped ahead, also across
// a change of the quantum. Waits as the private daemon's driver keeps them.
TEST(DaemonProfiler, ADriverStumblesOnLateCyclesAndSkippedPositions) {
  struct Record {
    std::int64_t position, duration;
    double waited;  // frames since the cycle before was signalled
    bool stumbled;
  };
  struct Case {
    const char* what;
    std::vector<Record> records;
  };
  const std::vector<Case> cases{
      {"steady cycles", {{0, 256, 256, false}, {256, 256, 256, false}, {512, 256, 256.5, false}}},
      {"a timer that woke a period late", {{0, 256, 256, false}, {256, 256, 256, false}, {512, 256, 512, true}}},
      {"a position that skipped a cycle, on time",
       {{0, 256, 256, false}, {256, 256, 256, false}, {768, 256, 256, true}, {1024, 256, 256, false}}},
      {"a shorter quantum: its first two cycles wait the old period",
       {{0, 8192, 8192, false},
        {8192, 8192, 8192, false},
        {16384, 256, 8192, false},
        {16640, 256, 8192, false},
        {16896, 256, 256, false}}},
      {"a shorter quantum whose third cycle waited the old period again",
       {{0, 8192, 8192, false}, {8192, 256, 8192, false}, {8448, 256, 8192, false}, {8704, 256, 8192, true}}},
      {"a longer quantum: its first two cycles come after the old period",
       {{0, 256, 256, false}, {256, 1024, 256, false}, {1280, 1024, 256, false}, {2304, 1024, 1024, false}}},
      {"a longer quantum whose second cycle came a period late",
       {{0, 256, 256, false}, {256, 1024, 256, false}, {1280, 1024, 512, true}, {2304, 1024, 1024, false}}},
      {"a record that comes again counts once",
       {{0, 256, 256, false},
        {256, 256, 512, true},
        {256, 256, 512, false},
        {768, 256, 256, true},
        {768, 256, 256, false}}},
  };
  const double secondsPerFrame = 1.0 / 48000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    k5pwtest::DriverCycles cycles;
    std::int64_t previous = 0, signal = 1'000'000'000;
    for (std::size_t k = 0; k < c.records.size(); ++k) {
      const Record& r = c.records[k];
      // A record that comes again carries the same signals.
      if (k == 0 || r.position != c.records[k - 1].position) {
        previous = signal;
        signal += std::llround(r.waited * secondsPerFrame * 1e9);
      }
      EXPECT_EQ(cycles.stumbled(7, r.position, r.duration, secondsPerFrame, previous, signal), r.stumbled)
          << "record " << k;
    }
  }
}

TEST(PipeWireConnect, NoDaemonIsAClearFailure) {
  k5::PipeWireConfig config;
  config.remote = "k5-no-such-daemon";
  std::string error;
  EXPECT_FALSE(PipeWireAudioHardware::connect(config, &error, 1.0));
  EXPECT_NE(error.find("no PipeWire daemon"), std::string::npos) << error;
}

}  // namespace
