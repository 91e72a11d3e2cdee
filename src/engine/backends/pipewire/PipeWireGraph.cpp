// The PipeWire backend's work on PipeWire's threads: registry and metadata events, device
// grouping, the loopback nodes, links and the per-device filter's process callback.
#include <algorithm>
#include <cmath>
#include <ctime>

#include "core/link/AlsaCardUid.h"
#include "core/link/Discovery.h"
#include "core/state/NotificationCenter.h"
#include "core/state/NotificationNames.h"
#include "core/util/CrashStack.h"
#include "core/util/Diagnostics.h"
#include "core/util/MainQueue.h"
#include "core/util/ThreadName.h"
#include "engine/backends/pipewire/PipeWireImpl.h"
#include "engine/backends/pipewire/PipeWireNames.h"

namespace k5 {

using namespace pwdetail;

// ---------------------------------------------------------------------------------------
// PipeWire callbacks. They run on the loop thread with the loop locked.
namespace {

void coreDone(void* data, std::uint32_t id, int seq) {
  auto* impl = static_cast<PipeWireAudioHardware::Impl*>(data);
  if (id == PW_ID_CORE && seq == impl->syncSeq) {
    impl->synced = true;
    pw_thread_loop_signal(impl->loop, false);
  }
}

void coreError(void* data, std::uint32_t id, int seq, int res, const char* message) {
  auto* impl = static_cast<PipeWireAudioHardware::Impl*>(data);
  if (id == PW_ID_CORE && res == -EPIPE) {
    // The core cannot be torn down inside its own callback: do it from the loop next.
    pw_loop_signal_event(pw_thread_loop_get_loop(impl->loop), impl->lostEvent);
    return;
  }
  diagPrintf("PipeWire: error on object %u: %s (%d)\n", id, message ? message : "", res);
}

const pw_core_events kCoreEvents = [] {
  pw_core_events e{};
  e.version = PW_VERSION_CORE_EVENTS;
  e.done = coreDone;
  e.error = coreError;
  return e;
}();

void registryGlobal(void* data, std::uint32_t id, std::uint32_t, const char* type, std::uint32_t,
                    const spa_dict* props) {
  static_cast<PipeWireAudioHardware::Impl*>(data)->onGlobal(id, type, props);
}
void registryGlobalRemove(void* data, std::uint32_t id) {
  static_cast<PipeWireAudioHardware::Impl*>(data)->onGlobalRemove(id);
}
const pw_registry_events kRegistryEvents = [] {
  pw_registry_events e{};
  e.version = PW_VERSION_REGISTRY_EVENTS;
  e.global = registryGlobal;
  e.global_remove = registryGlobalRemove;
  return e;
}();

void nodeInfo(void* data, const pw_node_info* info) {
  auto* node = static_cast<NodeRec*>(data);
  node->impl->onNodeInfo(node, info);
}
const pw_node_events kNodeEvents = [] {
  pw_node_events e{};
  e.version = PW_VERSION_NODE_EVENTS;
  e.info = nodeInfo;
  return e;
}();

// A core key of a metadata object as the daemon tells it (nullptr key: all cleared).
void noteValue(MetadataValues& now, const char* key, const char* type, const char* value) {
  if (!key)
    now.clear();
  else if (!value)
    now.erase(key);
  else
    now[key] = {type ? type : "", value};
}

int settingsProperty(void* data, std::uint32_t subject, const char* key, const char* type, const char* value) {
  auto* impl = static_cast<PipeWireAudioHardware::Impl*>(data);
  if (subject != PW_ID_CORE) return 0;
  noteValue(impl->settingsNow, key, type, value);
  impl->onSetting(key, value);
  return 0;
}
const pw_metadata_events kSettingsEvents = [] {
  pw_metadata_events e{};
  e.version = PW_VERSION_METADATA_EVENTS;
  e.property = settingsProperty;
  return e;
}();

int defaultsProperty(void* data, std::uint32_t subject, const char* key, const char* type, const char* value) {
  auto* impl = static_cast<PipeWireAudioHardware::Impl*>(data);
  if (subject != PW_ID_CORE) return 0;
  noteValue(impl->defaultsNow, key, type, value);
  if (key == nullptr) {  // everything cleared
    std::lock_guard lock(impl->mutex);
    impl->defaultSink.clear();
  } else if (std::strcmp(key, "default.audio.sink") == 0) {
    std::lock_guard lock(impl->mutex);
    impl->defaultSink = nameFromJson(value);
  }
  return 0;
}
const pw_metadata_events kDefaultsEvents = [] {
  pw_metadata_events e{};
  e.version = PW_VERSION_METADATA_EVENTS;
  e.property = defaultsProperty;
  return e;
}();

void filterStateChanged(void* data, pw_filter_state, pw_filter_state state, const char* error) {
  auto* f = static_cast<Filter*>(data);
  if (state == PW_FILTER_STATE_ERROR) diagPrintf("PipeWire: filter of %s failed: %s\n", f->dev->uid.c_str(), error ? error : "");
  // The node id is known from the paused state on: its ports can now be linked.
  if (state == PW_FILTER_STATE_PAUSED || state == PW_FILTER_STATE_STREAMING) f->impl->ensureLinks(f->dev);
}
const pw_filter_events kFilterEvents = [] {
  pw_filter_events e{};
  e.version = PW_VERSION_FILTER_EVENTS;
  e.state_changed = filterStateChanged;
  e.process = PipeWireAudioHardware::Impl::processFilter;
  return e;
}();

}  // namespace

// Loop sources: the burst timer, the lost-connection event and the reconnect timer.
void PipeWireAudioHardware::Impl::onFlushTimer(void* data, std::uint64_t) { static_cast<PipeWireAudioHardware::Impl*>(data)->flush(); }

void PipeWireAudioHardware::Impl::onLostEvent(void* data, std::uint64_t) { static_cast<PipeWireAudioHardware::Impl*>(data)->onConnectionLost(); }

int PipeWireAudioHardware::Impl::onDataThreadStart(spa_loop*, bool, std::uint32_t, const void*, std::size_t, void*) {
  installCrashStack();
  nameThisThread("k5-pw-audio");
  return 0;
}

void PipeWireAudioHardware::Impl::onReconnectTimer(void* data, std::uint64_t) {
  auto* impl = static_cast<PipeWireAudioHardware::Impl*>(data);
  if (impl->core) return;
  std::string error;
  if (impl->connectCore(&error)) {
    diagLine("PipeWire: connected again");
    timespec off{};
    pw_loop_update_timer(pw_thread_loop_get_loop(impl->loop), impl->reconnectTimer, &off, &off, false);
  }
}

// ---------------------------------------------------------------------------------------
// The real-time path: one call per graph cycle on PipeWire's data thread.
namespace {
double monotonicSeconds() noexcept {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}
}  // namespace

void PipeWireAudioHardware::Impl::processFilter(void* data, spa_io_position* position) {
  auto* f = static_cast<Filter*>(data);
  PwDevice* d = f->dev;
  if (!position) return;
  const double began = monotonicSeconds();
  const std::uint32_t n = static_cast<std::uint32_t>(position->clock.duration);
  if (n == 0) return;
  if (n > kMaxFrames) {
    // Larger than any buffer sized before starting: silence, and count it.
    for (std::uint32_t c = 0; c < f->nOut; ++c)
      if (auto* out = static_cast<float*>(pw_filter_get_dsp_buffer(f->outPorts[c], n))) std::memset(out, 0, n * sizeof(float));
    d->oversized.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  for (std::uint32_t c = 0; c < f->nIn; ++c) {
    auto* in = static_cast<const float*>(pw_filter_get_dsp_buffer(f->inPorts[c], n));
    f->inPtr[c] = in ? in : f->silence.data();
  }
  for (std::uint32_t c = 0; c < f->nOut; ++c) {
    auto* out = static_cast<float*>(pw_filter_get_dsp_buffer(f->outPorts[c], n));
    f->outPtr[c] = out ? out : f->trash.data() + static_cast<std::size_t>(c) * kMaxFrames;
    std::memset(f->outPtr[c], 0, n * sizeof(float));
  }
  // The graph clock's position and the monotonic time of this cycle: a cycle the graph
  // lost shows as a jump in position, so capture rings keep a gap at the right time and
  // the chains' time estimates stay on the clock.
  // A new driver (the interface left and the loopback's own driver took over, or a new
  // interface node started near 0) brings its own count: the filter takes it as it is,
  // back or forth, so that every filter the driver runs counts alike and the units see a
  // break in their device's time. A count that goes back under the same driver is not
  // followed (positions never repeat), which sets this filter's count apart.
  const std::uint64_t position64 = position->clock.position;
  if (position->clock.id != f->driver) {
    f->driver = position->clock.id;
    f->sampleTime = position64;
  } else if (position64 > f->sampleTime) {
    d->skipped.fetch_add(1, std::memory_order_relaxed);
    f->sampleTime = position64;
  }
  d->driver.store(position->clock.id, std::memory_order_relaxed);
  const double hostTime = static_cast<double>(position->clock.nsec) * 1e-9;
  const bool live = !d->removed.load(std::memory_order_acquire);
  // Devices whose filters one driver runs share its clock: the driver's node and the
  // filter's distance from the driver's count are the domain, so that two filters whose
  // counts differ never share one time estimate.
  const std::uint64_t domain =
      (std::uint64_t{position->clock.id} + 1) ^ ((f->sampleTime - position64) * 0x9E3779B97F4A7C15ull);
  d->clients.cycle([&](IoClient* c) {
    c->clockDomain.store(domain, std::memory_order_relaxed);
    if (live)
      c->timedIoCycle(hostTime, static_cast<double>(f->sampleTime), n, f->inPtr.data(), f->nIn, f->outPtr.data(),
                      f->nOut);
  });
  f->sampleTime += n;
  // How much of the cycle's period this callback took: a share near 1 makes the graph late.
  const double busy = monotonicSeconds() - began;
  const double period = position->clock.rate.denom > 0
                            ? static_cast<double>(n) * position->clock.rate.num / position->clock.rate.denom
                            : 0.0;
  if (period > 0 && busy / period > d->slowest.load(std::memory_order_relaxed))
    d->slowest.store(busy / period, std::memory_order_relaxed);
  d->quantum.store(n, std::memory_order_relaxed);
  if (position->clock.rate_diff > 0.5 && position->clock.rate_diff < 2.0)
    d->rateDiff.store(position->clock.rate_diff, std::memory_order_relaxed);
  d->cycles.fetch_add(1, std::memory_order_relaxed);
  d->frames.fetch_add(n, std::memory_order_relaxed);
}

// ---------------------------------------------------------------------------------------
bool PipeWireAudioHardware::Impl::connectCore(std::string* error) {
  pw_properties* props = pw_properties_new(PW_KEY_APP_NAME, config.clientName.c_str(), nullptr);
  if (!config.remote.empty()) pw_properties_set(props, PW_KEY_REMOTE_NAME, config.remote.c_str());
  core = pw_context_connect(context, props, 0);
  if (!core) {
    if (error) *error = std::string("no PipeWire daemon answers (") + std::strerror(errno) + ")";
    return false;
  }
  synced = false;
  pw_core_add_listener(core, &coreHook, &kCoreEvents, this);
  registry = pw_core_get_registry(core, PW_VERSION_REGISTRY, 0);
  pw_registry_add_listener(registry, &registryHook, &kRegistryEvents, this);
  if (config.createLoopback && !config.observeOnly) createLoopback();
  syncSeq = pw_core_sync(core, PW_ID_CORE, 0);
  connected = true;
  return true;
}

void PipeWireAudioHardware::Impl::createLoopback() {
  // Applications play into the sink and record from the source. The engine captures the
  // sink's monitor and plays into the source, so nothing loops back on itself.
  const char* positions = "[ AUX0 AUX1 AUX2 AUX3 AUX4 AUX5 AUX6 AUX7 ]";
  struct Node {
    const char* name;
    const char* mediaClass;
    const char* role;
  };
  const std::string sinkName = kLoopbackNodeSink, sourceName = kLoopbackNodeSource;
  for (const Node& n : {Node{sinkName.c_str(), "Audio/Sink", kRoleCapture}, Node{sourceName.c_str(), "Audio/Source/Virtual", kRolePlayback}}) {
    pw_properties* p = pw_properties_new(
        "factory.name", "support.null-audio-sink", PW_KEY_NODE_NAME, n.name, PW_KEY_NODE_DESCRIPTION, kLoopbackDescription,
        PW_KEY_MEDIA_CLASS, n.mediaClass, "audio.channels", "8", "audio.position", positions, PW_KEY_OBJECT_LINGER, "false",
        "monitor.channel-volumes", "true", kPropDeviceUid, kLoopbackUid, kPropLoopbackRole, n.role, nullptr);
    auto* proxy = static_cast<pw_proxy*>(
        pw_core_create_object(core, "adapter", PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, &p->dict, 0));
    pw_properties_free(p);
    if (proxy)
      loopbackNodes.push_back(proxy);
    else
      diagPrintf("PipeWire: cannot create the loopback node %s\n", n.name);
  }
}

void PipeWireAudioHardware::Impl::disconnectCore() {
  // Loop locked. Everything made on this connection goes; devices are posted as removed.
  std::vector<PwDevice*> live;
  {
    std::lock_guard lock(mutex);
    for (auto& [key, id] : byKey)
      if (PwDevice* d = dev(id)) live.push_back(d);
  }
  disconnecting = true;
  for (PwDevice* d : live) removeDevice(d);
  disconnecting = false;
  // The daemon's settings go with it. The default output the session manager keeps may
  // outlive it: what it was before this program changed it stays known, to come back when
  // the program quits or, once the devices are back and the default is set again, when
  // they leave.
  forcedRate.changed = false;
  rateHolders.clear();
  rateTied = false;
  outputHolders.clear();
  outputTied = false;
  settingsNow.clear();
  defaultsNow.clear();
  for (auto& [id, node] : nodes) {
    if (node->proxy) {
      spa_hook_remove(&node->hook);
      pw_proxy_destroy(node->proxy);
    }
  }
  {
    std::lock_guard lock(mutex);
    nodes.clear();
    ports.clear();
    pwDevices.clear();
    byKey.clear();
    defaultSink.clear();
  }
  if (settings) {
    spa_hook_remove(&settingsHook);
    pw_proxy_destroy(reinterpret_cast<pw_proxy*>(settings));
    settings = nullptr;
  }
  if (defaults) {
    spa_hook_remove(&defaultsHook);
    pw_proxy_destroy(reinterpret_cast<pw_proxy*>(defaults));
    defaults = nullptr;
  }
  for (pw_proxy* p : loopbackNodes) pw_proxy_destroy(p);
  loopbackNodes.clear();
  if (registry) {
    spa_hook_remove(&registryHook);
    pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry));
    registry = nullptr;
  }
  if (core) {
    spa_hook_remove(&coreHook);
    pw_core_disconnect(core);
    core = nullptr;
  }
  connected = false;
  flush();
}

void PipeWireAudioHardware::Impl::onConnectionLost() {
  if (!core) return;
  diagLine("PipeWire: lost the connection to the daemon");
  disconnectCore();
  if (config.reconnect) {
    timespec first{0, 500'000'000}, every{0, 500'000'000};
    pw_loop_update_timer(pw_thread_loop_get_loop(loop), reconnectTimer, &first, &every, false);
  }
}

void PipeWireAudioHardware::Impl::scheduleFlush() {
  // Registry changes come in bursts (a device's nodes and ports one by one): the event
  // goes out once the burst has settled.
  timespec t{0, 50'000'000}, none{0, 0};
  pw_loop_update_timer(pw_thread_loop_get_loop(loop), flushTimer, &t, &none, false);
}

void PipeWireAudioHardware::Impl::flush() {
  std::vector<AudioObjectID> added, removed;
  {
    std::lock_guard lock(mutex);
    added.swap(pendingAdded);
    removed.swap(pendingRemoved);
  }
  // A device that came and went within one burst is reported in neither list.
  std::vector<AudioObjectID> a, r;
  for (auto id : added)
    if (std::find(removed.begin(), removed.end(), id) == removed.end()) a.push_back(id);
  for (auto id : removed)
    if (std::find(added.begin(), added.end(), id) == added.end()) r.push_back(id);
  if (a.empty() && r.empty()) return;
  owner->postDeviceListChange(a, r);
}

// --- registry ------------------------------------------------------------------------------
void PipeWireAudioHardware::Impl::onGlobal(std::uint32_t id, const char* type, const spa_dict* props) {
  if (std::strcmp(type, PW_TYPE_INTERFACE_Node) == 0) {
    const char* cls = props ? spa_dict_lookup(props, PW_KEY_MEDIA_CLASS) : nullptr;
    if (!cls || std::strncmp(cls, "Audio/", 6) != 0) return;
    auto rec = std::make_unique<NodeRec>();
    rec->impl = this;
    rec->id = id;
    rec->proxy = static_cast<pw_proxy*>(pw_registry_bind(registry, id, PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, 0));
    if (!rec->proxy) return;
    pw_proxy_add_object_listener(rec->proxy, &rec->hook, &kNodeEvents, rec.get());
    std::lock_guard lock(mutex);
    nodes[id] = std::move(rec);
  } else if (std::strcmp(type, PW_TYPE_INTERFACE_Port) == 0) {
    auto m = toMap(props);
    PortRec p;
    p.id = id;
    p.node = static_cast<std::uint32_t>(parseLong(propOf(m, PW_KEY_NODE_ID)).value_or(0));
    p.out = propOf(m, PW_KEY_PORT_DIRECTION) == "out";
    p.monitor = propOf(m, PW_KEY_PORT_MONITOR) == "true";
    p.index = parseLong(propOf(m, PW_KEY_PORT_ID)).value_or(static_cast<long>(id));
    p.name = propOf(m, PW_KEY_PORT_NAME);
    AudioObjectID owner = 0;
    Filter* ownFilter = nullptr;
    {
      std::lock_guard lock(mutex);
      ports[id] = p;
      if (auto it = nodes.find(p.node); it != nodes.end()) owner = it->second->device;
    }
    if (owner) {
      if (PwDevice* d = dev(owner)) ensureLinks(d);
    } else {
      // Perhaps a port of one of our filters.
      {
        std::lock_guard lock(mutex);
        for (auto& up : owned)
          if (up->filter && up->filter->filter && pw_filter_get_node_id(up->filter->filter) == p.node)
            ownFilter = up->filter;
      }
      if (ownFilter && !ownFilter->dev->removed) ensureLinks(ownFilter->dev);
    }
  } else if (std::strcmp(type, PW_TYPE_INTERFACE_Device) == 0) {
    auto m = toMap(props);
    std::lock_guard lock(mutex);
    pwDevices[id] = std::move(m);
  } else if (std::strcmp(type, PW_TYPE_INTERFACE_Metadata) == 0) {
    const char* name = props ? spa_dict_lookup(props, PW_KEY_METADATA_NAME) : nullptr;
    if (!name) return;
    if (std::strcmp(name, "settings") == 0 && !settings) {
      settings = static_cast<pw_metadata*>(pw_registry_bind(registry, id, PW_TYPE_INTERFACE_Metadata, PW_VERSION_METADATA, 0));
      if (settings) pw_metadata_add_listener(settings, &settingsHook, &kSettingsEvents, this);
    } else if (std::strcmp(name, "default") == 0 && !defaults) {
      defaults = static_cast<pw_metadata*>(pw_registry_bind(registry, id, PW_TYPE_INTERFACE_Metadata, PW_VERSION_METADATA, 0));
      if (defaults) pw_metadata_add_listener(defaults, &defaultsHook, &kDefaultsEvents, this);
    }
  }
}

void PipeWireAudioHardware::Impl::onGlobalRemove(std::uint32_t id) {
  std::unique_ptr<NodeRec> node;
  AudioObjectID portOwner = 0;
  {
    std::lock_guard lock(mutex);
    if (auto it = nodes.find(id); it != nodes.end()) {
      node = std::move(it->second);
      nodes.erase(it);
    } else if (auto pt = ports.find(id); pt != ports.end()) {
      if (auto nt = nodes.find(pt->second.node); nt != nodes.end()) portOwner = nt->second->device;
      ports.erase(pt);
    } else {
      pwDevices.erase(id);
    }
  }
  if (node) {
    detachNode(node.get());
    spa_hook_remove(&node->hook);
    pw_proxy_destroy(node->proxy);
  } else if (portOwner) {
    if (PwDevice* d = dev(portOwner)) recount(d);
  }
}

void PipeWireAudioHardware::Impl::onNodeInfo(NodeRec* node, const pw_node_info* info) {
  if (!info || !(info->change_mask & PW_NODE_CHANGE_MASK_PROPS)) return;
  if (node->haveInfo) return;  // grouping is decided once, from the first full properties
  node->haveInfo = true;
  node->props = toMap(info->props);
  attachNode(node);
}

void PipeWireAudioHardware::Impl::attachNode(NodeRec* node) {
  const auto& props = node->props;
  const std::string cls = propOf(props, PW_KEY_MEDIA_CLASS);
  const std::string role = propOf(props, kPropLoopbackRole);
  if (role == kRoleCapture) {
    node->capture = node->captureMonitor = true;
  } else if (role == kRolePlayback) {
    node->playback = true;
  } else {
    node->capture = cls.rfind("Audio/Source", 0) == 0 || cls == "Audio/Duplex";
    node->playback = cls.rfind("Audio/Sink", 0) == 0 || cls == "Audio/Duplex";
  }
  node->channels = static_cast<std::uint32_t>(
      std::clamp<long>(parseLong(propOf(props, PW_KEY_AUDIO_CHANNELS)).value_or(0), 0, kMaxChannels));

  // The grouping key is the device's UID.
  std::map<std::string, std::string> devProps;
  if (auto devId = parseLong(propOf(props, PW_KEY_DEVICE_ID))) {
    std::lock_guard lock(mutex);
    if (auto it = pwDevices.find(static_cast<std::uint32_t>(*devId)); it != pwDevices.end()) devProps = it->second;
  }
  auto either = [&](const char* key) {
    std::string v = propOf(props, key);
    return v.empty() ? propOf(devProps, key) : v;
  };
  std::string key = propOf(props, kPropDeviceUid);
  std::optional<long> card = parseLong(either("api.alsa.card"));
  if (!card) card = parseLong(either("alsa.card"));
  if (key.empty() && card) {
    key = alsaCardUid(static_cast<int>(*card), config.sysRoot);
    // Without a readable card id the card's nodes still make one device.
    if (key.empty()) key = "alsa:card" + std::to_string(*card);
  }
  if (key.empty()) key = propOf(devProps, PW_KEY_DEVICE_NAME);
  if (key.empty()) key = propOf(props, PW_KEY_NODE_NAME);
  if (key.empty()) key = "node:" + std::to_string(node->id);

  PwDevice* d = nullptr;
  {
    std::lock_guard lock(mutex);
    if (auto it = byKey.find(key); it != byKey.end()) d = dev(it->second);
  }
  if (!d) {
    d = newDevice(key, *node);
    if (!d) return;
    auto vendor = usbId(either(PW_KEY_DEVICE_VENDOR_ID));
    auto product = usbId(either(PW_KEY_DEVICE_PRODUCT_ID));
    if (vendor && product)
      d->modelUID = hex4(*vendor) + ":" + hex4(*product) + ":" + (card ? std::to_string(*card) : std::string("0"));
    const std::string bus = either(PW_KEY_DEVICE_BUS);
    if (bus == "usb")
      d->transport = TransportType::usb;
    else if (bus == "pci" || bus == "platform")
      d->transport = TransportType::builtIn;
    else if (!propOf(props, kPropDeviceUid).empty() || propOf(props, "factory.name") == "support.null-audio-sink")
      d->transport = TransportType::virtualDevice;
    std::string desc = propOf(props, PW_KEY_NODE_DESCRIPTION);
    d->name = desc.empty() ? key : desc;
  }
  if (auto headroom = parseLong(either("api.alsa.headroom"))) {
    if (node->capture) d->safetyIn = static_cast<std::uint32_t>(std::max<long>(*headroom, 0));
    if (node->playback) d->safetyOut = static_cast<std::uint32_t>(std::max<long>(*headroom, 0));
  }
  node->device = d->id;
  d->nodes.push_back(node->id);
  recount(d);
  ensureLinks(d);
}

PwDevice* PipeWireAudioHardware::Impl::newDevice(const std::string& key, const NodeRec&) {
  std::lock_guard lock(mutex);
  if (nextId >= kMaxDevices) {
    diagLine("PipeWire: too many devices over this run; " + key + " is left out");
    return nullptr;
  }
  auto d = std::make_unique<PwDevice>();
  d->id = nextId++;
  d->uid = key;
  PwDevice* raw = d.get();
  owned.push_back(std::move(d));
  table[raw->id].store(raw, std::memory_order_release);
  byKey[key] = raw->id;
  pendingAdded.push_back(raw->id);
  scheduleFlush();
  return raw;
}

void PipeWireAudioHardware::Impl::detachNode(NodeRec* node) {
  PwDevice* d = dev(node->device);
  if (!d) return;
  d->nodes.erase(std::remove(d->nodes.begin(), d->nodes.end(), node->id), d->nodes.end());
  if (d->nodes.empty())
    removeDevice(d);
  else
    recount(d);
}

void PipeWireAudioHardware::Impl::removeDevice(PwDevice* d) {
  d->removed.store(true, std::memory_order_release);
  destroyFilter(d);
  if (!disconnecting) holderLeft(d->id);
  std::lock_guard lock(mutex);
  if (auto it = byKey.find(d->uid); it != byKey.end() && it->second == d->id) byKey.erase(it);
  pendingRemoved.push_back(d->id);
  scheduleFlush();
}

void PipeWireAudioHardware::Impl::recount(PwDevice* d) {
  // Channels: the node's announced count, or its ports when it announces none.
  std::uint32_t in = 0, out = 0;
  std::lock_guard lock(mutex);
  for (std::uint32_t nid : d->nodes) {
    auto it = nodes.find(nid);
    if (it == nodes.end()) continue;
    const NodeRec& n = *it->second;
    const auto capPorts = static_cast<std::uint32_t>(portsOf(n, true).size());
    const auto playPorts = static_cast<std::uint32_t>(portsOf(n, false).size());
    if (n.capture) in += n.channels ? n.channels : capPorts;
    if (n.playback) out += n.channels ? n.channels : playPorts;
  }
  d->inChannels = std::min(in, kMaxChannels);
  d->outChannels = std::min(out, kMaxChannels);
}

std::vector<std::uint32_t> PipeWireAudioHardware::Impl::devicePorts(const PwDevice* d, bool capture) {
  // mutex held. Ports in node order, then port index.
  std::vector<std::uint32_t> out;
  for (std::uint32_t nid : d->nodes) {
    auto it = nodes.find(nid);
    if (it == nodes.end()) continue;
    const NodeRec& n = *it->second;
    if (capture ? !n.capture : !n.playback) continue;
    for (const PortRec* p : portsOf(n, capture)) out.push_back(p->id);
  }
  return out;
}

std::vector<const PortRec*> PipeWireAudioHardware::Impl::portsOf(const NodeRec& n, bool capture) {
  // mutex held. A capture node's own output ports; a virtual source marks its outputs as
  // monitor ports, so a node with only those captures from them. The loopback sink's
  // monitor ports carry what applications played.
  std::vector<const PortRec*> plain, monitor;
  for (const auto& [pid, p] : ports) {
    if (p.node != n.id || p.out != capture) continue;
    (capture && p.monitor ? monitor : plain).push_back(&p);
  }
  std::vector<const PortRec*>& list = capture && (n.captureMonitor || plain.empty()) ? monitor : plain;
  std::sort(list.begin(), list.end(), [](const PortRec* a, const PortRec* b) { return a->index < b->index; });
  return list;
}

std::vector<std::uint32_t> PipeWireAudioHardware::Impl::filterPorts(const Filter* f, bool in) {
  // mutex held. Our filter's ports are named in_<k> / out_<k>.
  const std::uint32_t nodeId = pw_filter_get_node_id(f->filter);
  const std::uint32_t count = in ? f->nIn : f->nOut;
  std::vector<std::uint32_t> out(count, 0);
  if (nodeId == SPA_ID_INVALID) return out;
  const std::string prefix = in ? "in_" : "out_";
  for (const auto& [pid, p] : ports) {
    if (p.node != nodeId || p.name.rfind(prefix, 0) != 0) continue;
    auto k = parseLong(p.name.substr(prefix.size()));
    if (k && *k >= 0 && static_cast<std::uint32_t>(*k) < count) out[static_cast<std::size_t>(*k)] = pid;
  }
  return out;
}

void PipeWireAudioHardware::Impl::ensureLinks(PwDevice* d) {
  Filter* f = d->filter;
  if (!f || !core || d->removed) return;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> wanted;
  {
    std::lock_guard lock(mutex);
    auto cap = devicePorts(d, true), play = devicePorts(d, false);
    auto fin = filterPorts(f, true), fout = filterPorts(f, false);
    for (std::size_t k = 0; k < std::min(cap.size(), fin.size()); ++k)
      if (fin[k]) wanted.emplace_back(cap[k], fin[k]);
    for (std::size_t k = 0; k < std::min(play.size(), fout.size()); ++k)
      if (fout[k]) wanted.emplace_back(fout[k], play[k]);
    // Links whose ports are gone went with them.
    for (auto& l : f->links) {
      if (l.proxy && (!ports.count(l.outPort) || !ports.count(l.inPort))) {
        pw_proxy_destroy(l.proxy);
        l.proxy = nullptr;
      }
    }
  }
  f->links.erase(std::remove_if(f->links.begin(), f->links.end(), [](const LinkRec& l) { return !l.proxy; }),
                 f->links.end());
  for (auto [o, i] : wanted) {
    bool have = std::any_of(f->links.begin(), f->links.end(), [&](const LinkRec& l) { return l.outPort == o && l.inPort == i; });
    if (have) continue;
    std::string so = std::to_string(o), si = std::to_string(i);
    pw_properties* p = pw_properties_new(PW_KEY_LINK_OUTPUT_PORT, so.c_str(), PW_KEY_LINK_INPUT_PORT, si.c_str(),
                                         PW_KEY_OBJECT_LINGER, "false", nullptr);
    // The link factory wants the nodes too.
    {
      std::lock_guard lock(mutex);
      pw_properties_setf(p, PW_KEY_LINK_OUTPUT_NODE, "%u", ports[o].node);
      pw_properties_setf(p, PW_KEY_LINK_INPUT_NODE, "%u", ports[i].node);
    }
    auto* proxy = static_cast<pw_proxy*>(
        pw_core_create_object(core, "link-factory", PW_TYPE_INTERFACE_Link, PW_VERSION_LINK, &p->dict, 0));
    pw_properties_free(p);
    if (proxy) f->links.push_back({proxy, o, i});
  }
  d->links = static_cast<std::uint32_t>(f->links.size());
}

bool PipeWireAudioHardware::Impl::makeFilter(PwDevice* d) {
  // Loop locked.
  if (d->filter) return true;
  if (!core) return false;
  auto f = std::make_unique<Filter>();
  f->impl = this;
  f->dev = d;
  f->nIn = d->inChannels.load();
  f->nOut = d->outChannels.load();
  f->silence.assign(kMaxFrames, 0.0f);
  f->trash.assign(static_cast<std::size_t>(f->nOut) * kMaxFrames, 0.0f);
  const std::string name = "K5 Pro Controller: " + d->name;
  pw_properties* props = pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Duplex", PW_KEY_MEDIA_ROLE,
                                           "DSP", PW_KEY_NODE_NAME, ("k5-" + d->uid).c_str(), PW_KEY_NODE_DESCRIPTION,
                                           name.c_str(), PW_KEY_NODE_AUTOCONNECT, "false", PW_KEY_NODE_GROUP,
                                           kFilterGroup, nullptr);
  f->filter = pw_filter_new(core, name.c_str(), props);
  if (!f->filter) return false;
  pw_filter_add_listener(f->filter, &f->hook, &kFilterEvents, f.get());
  for (std::uint32_t c = 0; c < f->nIn; ++c) {
    std::string pn = "in_" + std::to_string(c);
    f->inPorts[c] = pw_filter_add_port(f->filter, PW_DIRECTION_INPUT, PW_FILTER_PORT_FLAG_MAP_BUFFERS, 0,
                                       pw_properties_new(PW_KEY_FORMAT_DSP, "32 bit float mono audio", PW_KEY_PORT_NAME,
                                                         pn.c_str(), nullptr),
                                       nullptr, 0);
  }
  for (std::uint32_t c = 0; c < f->nOut; ++c) {
    std::string pn = "out_" + std::to_string(c);
    f->outPorts[c] = pw_filter_add_port(f->filter, PW_DIRECTION_OUTPUT, PW_FILTER_PORT_FLAG_MAP_BUFFERS, 0,
                                        pw_properties_new(PW_KEY_FORMAT_DSP, "32 bit float mono audio", PW_KEY_PORT_NAME,
                                                          pn.c_str(), nullptr),
                                        nullptr, 0);
  }
  if (pw_filter_connect(f->filter, PW_FILTER_FLAG_RT_PROCESS, nullptr, 0) < 0) {
    spa_hook_remove(&f->hook);
    pw_filter_destroy(f->filter);
    return false;
  }
  d->filter = f.release();
  return true;
}

void PipeWireAudioHardware::Impl::destroyFilter(PwDevice* d) {
  Filter* f = d->filter;
  if (!f) return;
  d->filter = nullptr;
  for (auto& l : f->links)
    if (l.proxy) pw_proxy_destroy(l.proxy);
  spa_hook_remove(&f->hook);
  // Takes the filter off the data thread before it returns.
  pw_filter_destroy(f->filter);
  d->links = 0;
  delete f;
}

// --- metadata ------------------------------------------------------------------------------
void PipeWireAudioHardware::Impl::onSetting(const char* key, const char* value) {
  auto number = [&](std::uint32_t fallback) {
    auto v = parseLong(value ? value : "");
    return v && *v >= 0 ? static_cast<std::uint32_t>(*v) : fallback;
  };
  if (!key) return;
  if (std::strcmp(key, "clock.rate") == 0)
    clockRate = number(48000);
  else if (std::strcmp(key, "clock.force-rate") == 0)
    forceRate = number(0);
  else if (std::strcmp(key, "clock.quantum") == 0)
    clockQuantum = number(1024);
  else if (std::strcmp(key, "clock.force-quantum") == 0)
    forceQuantum = number(0);
  else
    return;
  notifyRateListeners();
}

void PipeWireAudioHardware::Impl::notifyRateListeners() {
  const double rate = nominalRate();
  const double before = announcedRate.exchange(rate);
  if (before == 0.0 || before == rate) return;  // the first reading is no change
  std::vector<Listener> due;
  {
    std::lock_guard lock(mutex);
    for (const auto& l : listeners)
      if (l.address.selector == PropertySelector::nominalSampleRate && devAny(l.id)) due.push_back(l);
  }
  for (const auto& l : due)
    queue.post([l] {
      PropertyAddress a = l.address;
      l.proc(l.id, 1, &a, l.context);
    });
  // Every device shares the graph's rate.
  owner->notifyAggregateRateListeners(kAudioObjectUnknown);
}

// --- the desktop's settings ---------------------------------------------------------------
std::string PipeWireAudioHardware::Impl::rateMeaning(const std::string& value) {
  // "0", "" and nonsense force nothing.
  auto v = parseLong(value);
  return v && *v > 0 ? std::to_string(*v) : std::string();
}

std::string PipeWireAudioHardware::Impl::nodeMeaning(const std::string& value) { return nameFromJson(value.c_str()); }

pw_metadata* PipeWireAudioHardware::Impl::metadataOf(const DesktopSetting& s) const {
  return std::strcmp(s.metadata, "settings") == 0 ? settings : defaults;
}

MetadataValues& PipeWireAudioHardware::Impl::valuesOf(const DesktopSetting& s) {
  return std::strcmp(s.metadata, "settings") == 0 ? settingsNow : defaultsNow;
}

bool PipeWireAudioHardware::Impl::changeSetting(DesktopSetting& s, const char* type, const std::string& value,
                                                const std::string& leftover) {
  pw_metadata* md = metadataOf(s);
  if (!md) return false;
  MetadataValues& now = valuesOf(s);
  auto it = now.find(s.key);
  std::optional<MetadataValue> current;
  if (it != now.end()) current = it->second;
  const std::string currentMeaning = current ? s.meaning(current->value) : std::string();
  // What the key holds is the desktop's own, unless this backend wrote it and it stands.
  if (!(s.changed && currentMeaning == s.ours)) {
    s.before = current;
    if (s.before && !leftover.empty() && currentMeaning == leftover) s.before.reset();
  }
  if (pw_metadata_set_property(md, PW_ID_CORE, s.key, type, value.c_str()) < 0) return false;
  // The daemon's echo confirms it later; until then this is what the key holds.
  now[s.key] = {type ? type : "", value};
  s.changed = true;
  s.ours = s.meaning(value);
  return true;
}

void PipeWireAudioHardware::Impl::restoreSetting(DesktopSetting& s) {
  if (!s.changed) return;
  s.changed = false;
  pw_metadata* md = metadataOf(s);
  MetadataValues& now = valuesOf(s);
  auto it = now.find(s.key);
  const std::string current = it == now.end() ? std::string() : s.meaning(it->second.value);
  if (!md || current != s.ours) return;  // someone chose otherwise meanwhile: theirs stays
  std::optional<MetadataValue> back = s.before;
  if (!back && s.unsetValue) back = MetadataValue{"", s.unsetValue};
  if (back) {
    pw_metadata_set_property(md, PW_ID_CORE, s.key, back->type.empty() ? nullptr : back->type.c_str(),
                             back->value.c_str());
    now[s.key] = *back;
  } else {
    pw_metadata_set_property(md, PW_ID_CORE, s.key, nullptr, nullptr);
    now.erase(s.key);
  }
  s.before.reset();
}

void PipeWireAudioHardware::Impl::restoreRate() {
  restoreSetting(forcedRate);
  rateHolders.clear();
  rateTied = false;
}

void PipeWireAudioHardware::Impl::restoreOutput() {
  // The current default names a node that is there, or nothing: a node that left (the
  // interface that was the default before) is no default to go back to; the session
  // manager chooses one when it runs.
  if (currentSink.before) {
    const std::string name = nodeMeaning(currentSink.before->value);
    bool present = false;
    {
      std::lock_guard lock(mutex);
      for (const auto& [nid, n] : nodes)
        if (n->haveInfo && propOf(n->props, PW_KEY_NODE_NAME) == name && n->device && dev(n->device)) present = true;
    }
    if (!present) currentSink.before.reset();
  }
  restoreSetting(configuredSink);
  restoreSetting(currentSink);
  outputHolders.clear();
  outputTied = false;
}

void PipeWireAudioHardware::Impl::holderLeft(AudioObjectID id) {
  auto leave = [id](std::vector<AudioObjectID>& holders, bool tied) {
    auto it = std::find(holders.begin(), holders.end(), id);
    if (it == holders.end()) return false;
    holders.erase(it);
    return tied && holders.empty();
  };
  if (leave(rateHolders, rateTied)) restoreRate();
  if (leave(outputHolders, outputTied)) restoreOutput();
}

bool PipeWireAudioHardware::Impl::roundTrip(double seconds) {
  if (!core) return false;
  synced = false;
  syncSeq = pw_core_sync(core, PW_ID_CORE, syncSeq);
  timespec end{};
  pw_thread_loop_get_time(loop, &end, static_cast<std::int64_t>(seconds * 1e9));
  while (!synced) {
    if (pw_thread_loop_timed_wait_full(loop, &end) != 0) return synced;
  }
  return true;
}

}  // namespace k5
