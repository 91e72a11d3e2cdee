#include "engine/backends/pipewire/PipeWireAudioHardware.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>

#include "core/util/Diagnostics.h"
#include "engine/backends/pipewire/PipeWireImpl.h"
#include "engine/backends/pipewire/PipeWireNames.h"

namespace k5 {

using namespace pwdetail;

namespace {
std::once_flag g_pwInit;
}  // namespace

// =========================================================================================
PipeWireAudioHardware::PipeWireAudioHardware(PipeWireConfig config) : impl_(std::make_unique<Impl>()) {
  impl_->owner = this;
  impl_->config = std::move(config);
}

std::shared_ptr<PipeWireAudioHardware> PipeWireAudioHardware::connect(PipeWireConfig config, std::string* error,
                                                                      double timeoutSeconds) {
  std::call_once(g_pwInit, [] { pw_init(nullptr, nullptr); });
  if (config.observeOnly) config.createLoopback = false;
  std::shared_ptr<PipeWireAudioHardware> hw(new PipeWireAudioHardware(std::move(config)));
  Impl& m = *hw->impl_;
  m.loop = pw_thread_loop_new("k5-pipewire", nullptr);
  if (!m.loop) {
    if (error) *error = "cannot make the PipeWire loop";
    return nullptr;
  }
  // The filters' process callbacks run on the context's data thread, which must run
  // real-time like the daemon's and every other client's: a thread the machine's other work
  // can hold up past its period makes the graph go on without this program's filters (their
  // device's clock jumps, the routes lose the cycle). The real-time client configuration
  // loads the module that gives it that priority; a library without that file has it in
  // its default one.
  m.context = pw_context_new(pw_thread_loop_get_loop(m.loop),
                             pw_properties_new(PW_KEY_CONFIG_NAME, "client-rt.conf", nullptr), 0);
  if (!m.context) m.context = pw_context_new(pw_thread_loop_get_loop(m.loop), nullptr, 0);
  if (!m.context) {
    if (error) *error = "cannot make the PipeWire context";
    return nullptr;
  }
  // The filters' process callbacks run on the context's data thread, which libpipewire
  // starts unnamed and without an alternate signal stack: give it both from its own loop,
  // once, before any filter exists.
  pw_loop_invoke(pw_data_loop_get_loop(pw_context_get_data_loop(m.context)), Impl::onDataThreadStart, 0,
                 nullptr, 0, false, nullptr);
  pw_loop* l = pw_thread_loop_get_loop(m.loop);
  m.flushTimer = pw_loop_add_timer(l, Impl::onFlushTimer, &m);
  m.reconnectTimer = pw_loop_add_timer(l, Impl::onReconnectTimer, &m);
  m.lostEvent = pw_loop_add_event(l, Impl::onLostEvent, &m);
  if (pw_thread_loop_start(m.loop) < 0) {
    if (error) *error = "cannot start the PipeWire loop";
    return nullptr;
  }
  pw_thread_loop_lock(m.loop);
  const bool ok = m.connectCore(error);
  pw_thread_loop_unlock(m.loop);
  if (!ok) return nullptr;

  // The registry's first round (and our loopback nodes with it) answers the sync.
  const bool synced = waitUntil([&] { return m.synced.load(); }, timeoutSeconds);
  if (!synced) {
    if (error) *error = "the PipeWire daemon does not answer";
    return nullptr;
  }
  // The nodes bound in that round answer with their properties in the next: then every
  // device already in the graph is formed (what an observer lists at once).
  pw_thread_loop_lock(m.loop);
  m.roundTrip(timeoutSeconds);
  pw_thread_loop_unlock(m.loop);
  if (m.config.createLoopback) {
    const bool loopback = waitUntil(
        [&] {
          auto id = hw->findByUid(kLoopbackUid);
          return id && hw->channels(*id, Direction::input) == 8 && hw->channels(*id, Direction::output) == 8;
        },
        timeoutSeconds);
    if (!loopback) diagLine("PipeWire: the loopback device did not appear");
  }
  m.announcedRate = m.nominalRate();
  return hw;
}

PipeWireAudioHardware::~PipeWireAudioHardware() {
  Impl& m = *impl_;
  if (m.loop) {
    pw_thread_loop_lock(m.loop);
    // The desktop gets its settings back while the loopback nodes still exist, so that the
    // session manager never moves applications into a default that is going.
    if (m.core) {
      m.restoreRate();
      m.restoreOutput();
      if (!m.roundTrip(1.0)) diagLine("PipeWire: the daemon did not confirm the restored settings");
    }
    for (auto& d : m.owned) m.destroyFilter(d.get());
    if (m.core) m.disconnectCore();
    pw_thread_loop_unlock(m.loop);
    pw_thread_loop_stop(m.loop);
    pw_loop* l = pw_thread_loop_get_loop(m.loop);
    if (m.flushTimer) pw_loop_destroy_source(l, m.flushTimer);
    if (m.reconnectTimer) pw_loop_destroy_source(l, m.reconnectTimer);
    if (m.lostEvent) pw_loop_destroy_source(l, m.lostEvent);
  }
  if (m.context) pw_context_destroy(m.context);
  if (m.loop) pw_thread_loop_destroy(m.loop);
}

bool PipeWireAudioHardware::isConnected() const { return impl_->connected.load(); }

bool PipeWireAudioHardware::waitUntil(const std::function<bool()>& predicate, double seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    if (predicate()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::vector<std::string> PipeWireAudioHardware::statusLines() {
  std::vector<std::string> out;
  for (AudioObjectID id : deviceIDs()) {
    char line[512];
    std::snprintf(line, sizeof(line), "%u %s in=%u out=%u rate=%.0f quantum=%u", id, uid(id).value_or("").c_str(),
                  channels(id, Direction::input).value_or(0), channels(id, Direction::output).value_or(0),
                  nominalSampleRate(id).value_or(0), bufferFrameSize(id, Direction::output).value_or(0));
    out.emplace_back(line);
  }
  return out;
}

std::vector<std::string> PipeWireAudioHardware::nodeNames(AudioObjectID id) {
  Impl& m = *impl_;
  std::vector<std::string> out;
  pw_thread_loop_lock(m.loop);
  if (PwDevice* d = m.dev(id)) {
    std::lock_guard lock(m.mutex);
    for (auto nid : d->nodes)
      if (auto it = m.nodes.find(nid); it != m.nodes.end()) out.push_back(propOf(it->second->props, PW_KEY_NODE_NAME));
  }
  pw_thread_loop_unlock(m.loop);
  return out;
}

PipeWireAudioHardware::DeviceCounters PipeWireAudioHardware::counters(AudioObjectID id) {
  DeviceCounters c;
  if (PwDevice* d = impl_->devAny(id)) {
    c.cycles = d->cycles.load();
    c.frames = d->frames.load();
    c.oversized = d->oversized.load();
    c.skipped = d->skipped.load();
    c.slowest = d->slowest.load();
    c.driver = d->driver.load();
    c.links = d->links.load();
  }
  return c;
}

// --- AudioHardware ---------------------------------------------------------------------------
std::vector<AudioObjectID> PipeWireAudioHardware::plainDeviceIDs() {
  std::vector<AudioObjectID> ids;
  AudioObjectID last;
  {
    std::lock_guard lock(impl_->mutex);
    last = impl_->nextId;
  }
  for (AudioObjectID id = 1; id < last; ++id)
    if (impl_->dev(id)) ids.push_back(id);
  return ids;
}

std::optional<std::string> PipeWireAudioHardware::plainUid(AudioObjectID id) {
  PwDevice* d = impl_->dev(id);
  if (!d) return std::nullopt;
  return d->uid;
}

std::optional<std::string> PipeWireAudioHardware::plainModelUID(AudioObjectID id) {
  PwDevice* d = impl_->dev(id);
  if (!d || d->modelUID.empty()) return std::nullopt;
  return d->modelUID;
}

std::optional<TransportType> PipeWireAudioHardware::plainTransportType(AudioObjectID id) {
  PwDevice* d = impl_->dev(id);
  if (!d) return std::nullopt;
  return d->transport;
}

std::optional<std::uint32_t> PipeWireAudioHardware::plainChannels(AudioObjectID id, Direction dir) {
  PwDevice* d = impl_->dev(id);
  if (!d) return std::nullopt;
  return dir == Direction::input ? d->inChannels.load() : d->outChannels.load();
}

std::optional<std::uint32_t> PipeWireAudioHardware::plainSafetyOffset(AudioObjectID id, Direction dir) {
  PwDevice* d = impl_->dev(id);
  if (!d) return std::nullopt;
  return dir == Direction::input ? d->safetyIn.load() : d->safetyOut.load();
}

std::optional<std::uint32_t> PipeWireAudioHardware::plainBufferFrameSize(AudioObjectID id, Direction dir) {
  PwDevice* d = impl_->dev(id);
  if (!d) return std::nullopt;
  // The quantum the device's graph last ran at; before it ran, the configured one.
  if (std::uint32_t q = d->quantum.load(std::memory_order_relaxed)) return q;
  std::uint32_t forced = impl_->forceQuantum.load(std::memory_order_relaxed);
  return forced ? forced : impl_->clockQuantum.load(std::memory_order_relaxed);
}

std::optional<double> PipeWireAudioHardware::plainNominalSampleRate(AudioObjectID id) {
  if (!impl_->dev(id)) return std::nullopt;
  return impl_->nominalRate();
}

bool PipeWireAudioHardware::plainSetNominalSampleRate(AudioObjectID id, double rate) {
  Impl& m = *impl_;
  if (m.config.observeOnly) return false;
  if (!m.dev(id) || !std::isfinite(rate) || rate < 8000 || rate > 768000 || rate != std::floor(rate)) return false;
  const std::string value = std::to_string(static_cast<long>(rate));
  const auto holders = settingHolders(id);
  if (!holders) return false;
  pw_thread_loop_lock(m.loop);
  const bool ok = m.changeSetting(m.forcedRate, "", value);
  if (ok) {
    m.rateHolders = *holders;
    m.rateTied = !holders->empty();
  }
  pw_thread_loop_unlock(m.loop);
  if (!ok) diagLine("PipeWire: cannot set the graph rate (no settings metadata)");
  return ok;
}

std::optional<double> PipeWireAudioHardware::plainActualSampleRate(AudioObjectID id) {
  PwDevice* d = impl_->dev(id);
  if (!d) return std::nullopt;
  return impl_->nominalRate() * d->rateDiff.load(std::memory_order_relaxed);
}

bool PipeWireAudioHardware::plainSetDefaultOutputDevice(AudioObjectID id) {
  Impl& m = *impl_;
  PwDevice* d = m.dev(id);
  if (!d || m.config.observeOnly) return false;
  const auto holders = settingHolders(id);
  if (!holders) return false;
  pw_thread_loop_lock(m.loop);
  std::string sink;
  {
    std::lock_guard lock(m.mutex);
    for (auto nid : d->nodes) {
      auto it = m.nodes.find(nid);
      if (it == m.nodes.end()) continue;
      // The node applications play into: a sink (for the loopback device, its sink).
      const std::string cls = propOf(it->second->props, PW_KEY_MEDIA_CLASS);
      if (cls.rfind("Audio/Sink", 0) == 0) {
        sink = propOf(it->second->props, PW_KEY_NODE_NAME);
        break;
      }
    }
  }
  bool ok = false;
  if (!sink.empty() && m.defaults) {
    const std::string value = "{ \"name\": " + jsonQuoted(sink) + " }";
    // The configured default is what the session manager keeps choosing; the current
    // default takes effect at once, also without a session manager.
    // Either may still name the loopback's sink after a run that ended without putting
    // the default back: that is no default to return to.
    ok = m.changeSetting(m.configuredSink, "Spa:String:JSON", value, kLoopbackNodeSink);
    ok = m.changeSetting(m.currentSink, "Spa:String:JSON", value, kLoopbackNodeSink) && ok;
    m.outputHolders = *holders;
    m.outputTied = !holders->empty();
  }
  pw_thread_loop_unlock(m.loop);
  return ok;
}

std::optional<AudioObjectID> PipeWireAudioHardware::defaultOutputDevice() {
  Impl& m = *impl_;
  std::lock_guard lock(m.mutex);
  if (m.defaultSink.empty()) return std::nullopt;
  for (const auto& [nid, n] : m.nodes)
    if (propOf(n->props, PW_KEY_NODE_NAME) == m.defaultSink && m.dev(n->device)) return n->device;
  return std::nullopt;
}

bool PipeWireAudioHardware::plainAddPropertyListener(AudioObjectID id, PropertyAddress address, ListenerProc proc,
                                                void* context) {
  if (!proc || !impl_->dev(id)) return false;
  std::lock_guard lock(impl_->mutex);
  impl_->listeners.push_back({id, address, proc, context});
  return true;
}

bool PipeWireAudioHardware::plainStartIo(AudioObjectID id, IoClient* client) {
  Impl& m = *impl_;
  PwDevice* d = m.dev(id);
  if (!d || !client || m.config.observeOnly) return false;
  if (!d->clients.add(client)) return false;
  pw_thread_loop_lock(m.loop);
  const bool ok = !d->removed && m.makeFilter(d);
  if (ok) m.ensureLinks(d);
  pw_thread_loop_unlock(m.loop);
  if (!ok) d->clients.remove(client);
  return ok;
}

void PipeWireAudioHardware::plainStopIo(AudioObjectID id, IoClient* client) {
  PwDevice* d = impl_->devAny(id);  // also a removed device: its slots still hold the client
  if (!d || !client) return;
  if (!d->clients.remove(client)) return;
  // A cycle that began before the slot was cleared may still be calling the client.
  d->clients.waitForCycle();
}

TaskQueue& PipeWireAudioHardware::backgroundQueue() { return impl_->queue; }

std::optional<std::vector<AudioObjectID>> PipeWireAudioHardware::settingHolders(AudioObjectID id) {
  // Not under the loop lock: the aggregates' members are resolved under their own.
  std::vector<AudioObjectID> holders;
  bool aggregated = false, running = false;
  auto add = [&](AudioObjectID d) {
    if (uid(d) == kLoopbackUid) return;
    if (std::find(holders.begin(), holders.end(), d) == holders.end()) holders.push_back(d);
  };
  add(id);
  for (AudioObjectID a : deviceIDs()) {
    if (!isAggregate(a)) continue;
    const auto members = ownedDevices(a);
    if (std::find(members.begin(), members.end(), id) == members.end()) continue;
    aggregated = true;
    if (!nominalSampleRate(a)) continue;  // its master is away
    running = true;
    for (AudioObjectID member : members) add(member);
  }
  if (aggregated && !running) return std::nullopt;
  return holders;
}

}  // namespace k5
