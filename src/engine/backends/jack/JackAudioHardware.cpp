/*
 * Presents each configured JACK server as an audio device by running a separate bridge process per
 * server and trading audio with it through a shared-memory block of numbered slots. A monitor
 * thread polls every bridge, restarts dead or hung ones, and turns each new running connection (a
 * new generation) into a Device. One device thread per server renders each block the bridge writes
 * through the current Device's IO clients and marks it done. A lost connection only flags its
 * Device removed, and the plain* queries skip flagged devices.
 */
#include "engine/backends/jack/JackAudioHardware.h"

#include "core/util/ThreadName.h"
#include "engine/IoClientSet.h"
#include "core/util/CrashStack.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <sstream>

#include "core/link/Discovery.h"
#include "core/link/UsbIds.h"
#include "core/state/NotificationCenter.h"
#include "core/state/NotificationNames.h"
#include "core/util/Diagnostics.h"
#include "core/util/MainQueue.h"
#include "engine/backends/jack/JackBridgeShared.h"

extern char** environ;

namespace k5 {

namespace jb = jackbridge;

namespace {
// The UID given to the device of a server in the loopback role.
constexpr const char* kLoopbackUid = "ZEL Nova Device_UID";
// The monitor polls every bridge this often, in seconds.
constexpr double kMonitorPeriod = 0.05;
// Wait before retrying after a failed spawn or an unexpected bridge exit.
constexpr double kRespawnDelay = 1.0;
// A bridge whose heartbeat stands still this long hangs in libjack (a call to a server that
// went away at the wrong moment can wait for ever): it is killed and started afresh.
constexpr double kBridgeHangs = 5.0;
// The actual rate is reported once the measurement spans this long; before that the
// nominal rate stands for it.
constexpr double kMinMeasureSeconds = 1.0;

const char* roleName(JackServerConfig::Role r) {
  switch (r) {
    case JackServerConfig::Role::interface: return "interface";
    case JackServerConfig::Role::loopback: return "loopback";
    default: return "plain";
  }
}

const char* stateName(jb::State s) {
  switch (s) {
    case jb::State::starting: return "waiting for the server";
    case jb::State::running: return "running";
    case jb::State::gone: return "server gone";
    case jb::State::unsupported: return "period too large";
    case jb::State::exited: return "bridge ended";
  }
  return "unknown";
}

const char* phaseName(jb::Phase p) {
  switch (p) {
    case jb::Phase::idle: return "between connection attempts";
    case jb::Phase::opening: return "opening its client";
    case jb::Phase::joining: return "joining the server";
    case jb::Phase::serving: return "serving";
    case jb::Phase::closing: return "closing its client";
  }
  return "in an unknown phase";
}

double monotonicSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Only the installed bridge or an explicit choice: a build folder named in the program
// may be gone, stale, or (under /tmp) made by another user.
std::string defaultBridgePath() {
  // A non-empty K5_JACK_BRIDGE overrides the built-in path.
  if (const char* env = std::getenv("K5_JACK_BRIDGE"); env && *env) return env;
#ifdef K5_JACK_BRIDGE_INSTALL_PATH
  return K5_JACK_BRIDGE_INSTALL_PATH;
#else
  return "k5-jack-bridge";
#endif
}
}  // namespace

// ---------------------------------------------------------------------------------------
std::optional<JackBackendConfig> JackBackendConfig::parse(const std::string& text, std::string* error) {
  JackBackendConfig config;
  std::stringstream in(text);
  std::string item;
  // Writes the reason to error when one was given, and yields no config.
  auto fail = [&](const std::string& why) -> std::optional<JackBackendConfig> {
    if (error) *error = why;
    return std::nullopt;
  };
  // Items are comma-separated, each a name with an optional =role. For example, " main=interface,
  // ,aux " gives two servers, main as interface and aux with the default role; the blank item is
  // skipped.
  while (std::getline(in, item, ',')) {
    item.erase(0, item.find_first_not_of(" \t"));
    item.erase(item.find_last_not_of(" \t") + 1);
    if (item.empty()) continue;
    JackServerConfig s;
    const auto eq = item.find('=');
    s.name = item.substr(0, eq);
    if (s.name.empty()) return fail("a JACK server without a name in \"" + text + "\"");
    // Names over 64 characters or containing a slash or backslash are rejected.
    if (s.name.size() > 64 || s.name.find_first_of("/\\") != std::string::npos)
      return fail("JACK server name \"" + s.name + "\" is not usable");
    if (eq != std::string::npos) {
      const std::string role = item.substr(eq + 1);
      // An empty role or "plain" leaves the role as a fresh JackServerConfig has it.
      if (role == "interface")
        s.role = JackServerConfig::Role::interface;
      else if (role == "loopback")
        s.role = JackServerConfig::Role::loopback;
      else if (role != "plain" && !role.empty())
        return fail("unknown role \"" + role + "\" for JACK server \"" + s.name + "\"");
    }
    // A duplicate name fails the whole list rather than being dropped.
    for (const auto& other : config.servers)
      if (other.name == s.name) return fail("JACK server \"" + s.name + "\" is listed twice");
    config.servers.push_back(s);
  }
  if (config.servers.empty()) return fail("no JACK server named");
  return config;
}

std::optional<JackBackendConfig> JackBackendConfig::fromEnvironment(std::string* error) {
  const char* env = std::getenv("K5_JACK_SERVERS");
  // An unset or empty variable gives no config and leaves error untouched, unlike a parse failure.
  if (!env || !*env) return std::nullopt;
  return parse(env, error);
}

// ---------------------------------------------------------------------------------------
struct JackAudioHardware::Server {
  JackServerConfig config;
  std::string clientName;
  // The memfd holding the shared block; -1 when it could not be made.
  int fd = -1;
  // Null when the shared memory failed; such a server gets no bridge and no device thread.
  jb::Shared* shared = nullptr;
  // The bridge's process ID, -1 while none runs.
  pid_t pid = -1;
  // Written by the monitor, read by the device thread and the queries. It points at the Device for
  // the bridge's current connection, or is null.
  std::atomic<Device*> current{nullptr};
  // Why the device thread runs without real-time priority (0: it has it).
  std::atomic<int> realtimeRefused{0};
  // Monitor thread only.
  std::uint32_t knownGeneration = 0;
  // Earliest monotonic time the monitor may spawn a new bridge.
  double respawnAt = 0;
  std::uint64_t lastHeartbeat = 0;
  double heartbeatAt = 0;  // when lastHeartbeat was last seen to change
  // Starts as exited, so the first round logs any other state.
  jb::State loggedState = jb::State::exited;
  std::thread thread;
};

struct JackAudioHardware::Device {
  AudioObjectID id = 0;
  Server* server = nullptr;
  std::string uid, modelUID;
  TransportType transport = TransportType::virtualDevice;
  std::uint32_t inChannels = 0, outChannels = 0, rate = 0;
  std::atomic<std::uint32_t> period{0};  // follows the server's buffer size (monitor thread)
  std::atomic<bool> removed{false};
  IoClientSet<kMaxClientsPerDevice> clients;
  // Blocks rendered through the clients.
  std::atomic<std::uint64_t> blocks{0};
  // Blocks lost: lapped by the bridge, torn while rendering, or dropped to catch up.
  std::atomic<std::uint64_t> skipped{0};
  // The bridge's late-cycle and xrun counts when this Device was made, subtracted in counters().
  std::uint64_t lateBase = 0, xrunBase = 0;
  // 0 until measure() has a fit, and readers then fall back to the nominal rate.
  std::atomic<double> actualRate{0.0};
  std::atomic<double> measuredSeconds{0.0};

  // Device thread only: the actual rate is the least-squares slope of frame time against
  // the server's clock over the last ~10 s (a point every 0.25 s). A dummy or loaded
  // server's clock wanders with the machine's load, so the window is short enough to
  // follow it and long enough that single cycles' wake-up jitter averages out.
  static constexpr int kPoints = 41;
  static constexpr std::uint64_t kPointSpacingUsecs = 250'000;
  // A ring of up to 41 points at least 0.25 s apart, so the window spans about 10 s.
  std::array<std::pair<std::uint64_t, std::uint64_t>, kPoints> points{};  // (usecs, frames)
  int pointCount = 0, pointHead = 0;
  std::uint64_t startUsecs = 0;

  void measure(std::uint64_t frameTime, std::uint64_t usecs) {
    // startUsecs is set only by the very first point, so measuredSeconds counts from then, not
    // from the start of the window.
    if (pointCount == 0) startUsecs = usecs;
    if (pointCount > 0) {
      const auto& newest = points[static_cast<std::size_t>((pointHead + kPoints - 1) % kPoints)];
      // Blocks arriving sooner than 0.25 s after the newest point add no point.
      if (usecs < newest.first + kPointSpacingUsecs) return;
    }
    points[static_cast<std::size_t>(pointHead)] = {usecs, frameTime};
    pointHead = (pointHead + 1) % kPoints;
    pointCount = std::min(pointCount + 1, kPoints);
    // The oldest point still in the ring, which is the origin of the fit below.
    const auto& oldest = points[static_cast<std::size_t>((pointHead + kPoints - pointCount) % kPoints)];
    const double span = static_cast<double>(usecs - oldest.first) * 1e-6;
    if (span < kMinMeasureSeconds) return;
    double n = 0, st = 0, sf = 0, stt = 0, stf = 0;
    for (int k = 0; k < pointCount; ++k) {
      const auto& p = points[static_cast<std::size_t>((pointHead + kPoints - pointCount + k) % kPoints)];
      // Times and frames are taken relative to the oldest point, which keeps the sums small.
      // Casting the unsigned differences through int64 keeps them signed.
      const double t = static_cast<double>(static_cast<std::int64_t>(p.first - oldest.first)) * 1e-6;
      const double f = static_cast<double>(static_cast<std::int64_t>(p.second - oldest.second));
      n += 1;
      st += t;
      sf += f;
      stt += t * t;
      stf += t * f;
    }
    // For example, points at t = 0, 0.25, ..., 1.0 s with f = 48000·t give n = 5, st = 2.5, sf =
    // 120000, stt = 1.875 and stf = 90000. That yields 150000 / 3.125 = 48000.
    const double slope = (n * stf - st * sf) / (n * stt - st * st);
    // A non-finite or non-positive fit leaves the last reported rate in place.
    if (!std::isfinite(slope) || slope <= 0) return;
    actualRate.store(slope, std::memory_order_relaxed);
    measuredSeconds.store(static_cast<double>(usecs - startUsecs) * 1e-6, std::memory_order_relaxed);
  }
};

// ---------------------------------------------------------------------------------------
JackAudioHardware::JackAudioHardware(JackBackendConfig config)
    : config_(std::move(config)), queue_(std::make_unique<ThreadTaskQueue>()) {
  // Each server's client name appends its 1-based position, e.g. "k5-4242-1", "k5-4242-2".
  if (config_.clientName.empty()) config_.clientName = "k5-" + std::to_string(getpid());
  if (config_.bridgePath.empty()) config_.bridgePath = defaultBridgePath();
  for (const auto& sc : config_.servers) {
    auto s = std::make_unique<Server>();
    s->config = sc;
    s->clientName = config_.clientName + "-" + std::to_string(servers_.size() + 1);
    // Close-on-exec keeps the block out of other children; the bridge receives it through dup2 in
    // spawnBridge.
    s->fd = memfd_create(("k5-jack-" + sc.name).c_str(), MFD_CLOEXEC);
    if (s->fd < 0 || ftruncate(s->fd, sizeof(jb::Shared)) != 0) {
      diagLine("JACK backend: server " + sc.name + ": no shared memory for its bridge");
      // A server without shared memory stays in the list, so statusLines reports it and later
      // servers keep their positions.
      servers_.push_back(std::move(s));
      continue;
    }
    void* mem = mmap(nullptr, sizeof(jb::Shared), PROT_READ | PROT_WRITE, MAP_SHARED, s->fd, 0);
    if (mem == MAP_FAILED) {
      diagLine("JACK backend: server " + sc.name + ": no shared memory for its bridge");
      servers_.push_back(std::move(s));
      continue;
    }
    // Default-initialised, not value-initialised: the sample arrays keep the memfd's zero
    // pages instead of being written, so a server with few channels and a short period
    // never commits the block's full size.
    s->shared = new (mem) jb::Shared;
    // The semaphore is process-shared (pshared 1) and starts at 0. The bridge posts it and the
    // device thread waits on it.
    sem_init(&s->shared->ready, 1, 0);
    diagLine(std::string("JACK backend: server ") + sc.name + " (" + roleName(sc.role) + ") as client " +
             s->clientName + ", bridge " + config_.bridgePath);
    spawnBridge(*s);
    servers_.push_back(std::move(s));
  }
  for (auto& s : servers_)
    if (s->shared) s->thread = std::thread([this, p = s.get()] { deviceThread(p); });
  monitor_ = std::thread([this] { monitor(); });
}

JackAudioHardware::~JackAudioHardware() {
  stopping_ = true;
  // The monitor is stopped first so it cannot respawn bridges during shutdown.
  if (monitor_.joinable()) monitor_.join();
  for (auto& s : servers_) {
    if (!s->shared) continue;
    s->shared->stop.store(1, std::memory_order_release);
    // The post wakes the device thread now instead of after its 100 ms timeout.
    sem_post(&s->shared->ready);
    if (s->thread.joinable()) s->thread.join();
  }
  // Bridges close their clients and leave; one that does not within 2 s is killed.
  const double deadline = monotonicSeconds() + 2.0;
  for (auto& s : servers_) {
    while (s->pid > 0) {
      if (waitpid(s->pid, nullptr, WNOHANG) == s->pid) {
        s->pid = -1;
      } else if (monotonicSeconds() > deadline) {
        kill(s->pid, SIGKILL);
        waitpid(s->pid, nullptr, 0);
        s->pid = -1;
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    if (s->shared) {
      sem_destroy(&s->shared->ready);
      s->shared->~Shared();
      munmap(s->shared, sizeof(jb::Shared));
    }
    if (s->fd >= 0) close(s->fd);
  }
  // The background queue goes last, after every other thread has ended.
  queue_.reset();
}

bool JackAudioHardware::spawnBridge(Server& s) {
  if (!s.shared) return false;
  // Reset before the spawn, so the monitor reads starting until the new bridge writes its own
  // state, rather than whatever the previous bridge left.
  s.shared->state.store(static_cast<std::uint32_t>(jb::State::starting));
  s.shared->phase.store(static_cast<std::uint32_t>(jb::Phase::idle));
  s.shared->stop.store(0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The shared block becomes the bridge's fd 3 (dup2 clears close-on-exec).
  posix_spawn_file_actions_adddup2(&actions, s.fd, 3);
  const std::string pidText = std::to_string(getpid());
  // The bridge gets the server name, its client name, the fd number of the shared block and this
  // process's ID.
  std::vector<std::string> args = {config_.bridgePath, s.config.name, s.clientName, "3", pidText};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, config_.bridgePath.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    diagLine("JACK backend: server " + s.config.name + ": cannot start " + config_.bridgePath + ": " +
             std::strerror(rc));
    s.pid = -1;
    // A failed spawn is retried by the monitor one kRespawnDelay later.
    s.respawnAt = monotonicSeconds() + kRespawnDelay;
    return false;
  }
  s.pid = pid;
  // The heartbeat baseline is taken at spawn, so the kBridgeHangs limit counts from then.
  s.lastHeartbeat = s.shared->heartbeat.load(std::memory_order_relaxed);
  s.heartbeatAt = monotonicSeconds();
  return true;
}

JackAudioHardware::Device* JackAudioHardware::dev(AudioObjectID id) const {
  Device* d = slot(id);
  // A removed Device keeps its slot but is invisible to every query that goes through dev().
  if (!d || d->removed.load(std::memory_order_acquire)) return nullptr;
  return d;
}

AudioObjectID JackAudioHardware::addDevice(std::unique_ptr<Device> d) {
  std::lock_guard lock(mutex_);
  // Returns 0 when no ID is left under deviceIdLimit, which the monitor treats as failure.
  return devices_.add(std::move(d), config_.deviceIdLimit);
}

// ---------------------------------------------------------------------------------------
void JackAudioHardware::monitor() {
  installCrashStack();
  nameThisThread("k5-jack-poll");
  while (!stopping_.load()) {
    std::vector<AudioObjectID> added, removed;
    const double now = monotonicSeconds();
    for (auto& sp : servers_) {
      Server& s = *sp;
      if (!s.shared) continue;
      if (s.pid > 0) {
        int status = 0;
        if (waitpid(s.pid, &status, WNOHANG) == s.pid) {
          // Only a normal exit with jb::kExitToReconnect is a planned reconnect. A signal or any
          // other status is logged as unexpected.
          const bool reconnect = WIFEXITED(status) && WEXITSTATUS(status) == jb::kExitToReconnect;
          if (!reconnect)
            diagLine("JACK backend: server " + s.config.name + ": bridge ended unexpectedly, restarting it");
          s.pid = -1;
          // A bridge that lost its server is replaced on the next round, after this one has
          // seen and logged its last state.
          s.respawnAt = now + (reconnect ? kMonitorPeriod : kRespawnDelay);
        } else if (const auto beat = s.shared->heartbeat.load(std::memory_order_relaxed); beat != s.lastHeartbeat) {
          s.lastHeartbeat = beat;
          s.heartbeatAt = now;
        } else if (now - s.heartbeatAt > kBridgeHangs) {
          diagLine("JACK backend: server " + s.config.name + ": bridge hangs, restarting it (it was " +
                   phaseName(static_cast<jb::Phase>(s.shared->phase.load(std::memory_order_relaxed))) + ")");
          kill(s.pid, SIGKILL);
          waitpid(s.pid, nullptr, 0);
          s.pid = -1;
          s.respawnAt = now;
        }
      }
      // This also covers a server whose earlier spawn failed, once its retry time has come.
      if (s.pid < 0 && now >= s.respawnAt) spawnBridge(s);

      const auto state = static_cast<jb::State>(s.shared->state.load(std::memory_order_acquire));
      const std::uint32_t generation = s.shared->generation.load(std::memory_order_acquire);
      const bool running = s.pid > 0 && state == jb::State::running;
      Device* cur = s.current.load();
      // The Device is flagged removed when the bridge is not running or has opened a new
      // connection. The device thread stops using it on its next wake-up.
      if (cur && (!running || generation != s.knownGeneration)) {
        cur->removed.store(true, std::memory_order_release);
        s.current.store(nullptr, std::memory_order_release);
        removed.push_back(cur->id);
      }
      // The server's period may change while it runs (its buffer-size callback).
      if (cur && running && generation == s.knownGeneration)
        cur->period.store(s.shared->bufferSize.load(std::memory_order_relaxed), std::memory_order_relaxed);
      // A new generation while running means a new connection. For example, after a server restart
      // the old Device is removed above and the new one added in the same round, so both appear in
      // one device-list change.
      if (running && generation != s.knownGeneration) {
        auto d = std::make_unique<Device>();
        d->server = &s;
        d->rate = s.shared->sampleRate.load();
        d->period = s.shared->bufferSize.load();
        d->inChannels = s.shared->inChannels.load();
        d->outChannels = s.shared->outChannels.load();
        d->lateBase = s.shared->lateCycles.load();
        d->xrunBase = s.shared->xruns.load();
        switch (s.config.role) {
          case JackServerConfig::Role::loopback:
            d->uid = kLoopbackUid;
            d->modelUID = "jack:" + s.config.name;
            d->transport = TransportType::virtualDevice;
            break;
          case JackServerConfig::Role::interface:
            d->uid = "jack:" + s.config.name;
            d->modelUID = hex4(kVendorId) + ":" + hex4(kProductId) + ":1";
            d->transport = TransportType::usb;
            break;
          default:
            d->uid = "jack:" + s.config.name;
            d->modelUID = "jack:" + s.config.name;
            d->transport = TransportType::virtualDevice;
        }
        Device* raw = d.get();
        if (const AudioObjectID id = addDevice(std::move(d))) {
          s.current.store(raw, std::memory_order_release);
          added.push_back(id);
        } else {
          diagLine("JACK backend: server " + s.config.name +
                   ": no device ID left for it (too many server restarts in this run); it is not shown");
        }
        // Recorded even when no ID was left, so the monitor does not retry and log again every 50
        // ms.
        s.knownGeneration = generation;
      }
      // Only state transitions are logged, with the figures of a running server.
      if (state != s.loggedState) {
        std::string line = "JACK backend: server " + s.config.name + ": " + stateName(state);
        if (state == jb::State::running)
          line += ", " + std::to_string(s.shared->sampleRate.load()) + " Hz, " +
                  std::to_string(s.shared->bufferSize.load()) + " frames, " +
                  std::to_string(s.shared->inChannels.load()) + " in, " +
                  std::to_string(s.shared->outChannels.load()) + " out";
        diagLine(line);
        s.loggedState = state;
      }
    }
    // One call per round carries every server's added and removed IDs.
    postDeviceListChange(added, removed);
    std::this_thread::sleep_for(std::chrono::duration<double>(kMonitorPeriod));
  }
}

void JackAudioHardware::deviceThread(Server* s) {
  installCrashStack();
  nameThisThread("k5-jack-audio");
  // Above ordinary threads where the system allows it; below the server's own threads.
  sched_param param{};
  // Priority 5 under SCHED_FIFO.
  param.sched_priority = 5;
  // Refused (no rtprio allowance for this user), the thread still runs at ordinary
  // priority and may be late under load: say so once, and in the status lines.
  if (const int error = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param)) {
    // exchange keeps the first error and logs only when none was recorded before.
    if (s->realtimeRefused.exchange(error) == 0)
      diagLine("JACK: the audio thread of " + s->config.name + " runs without real-time priority (" +
               std::strerror(error) + "); allow this user real-time priority (rtprio) to keep it on time under load");
  }

  jb::Shared& sh = *s->shared;
  std::array<const float*, jb::kMaxChannels> in{};
  std::array<float*, jb::kMaxChannels> out{};
  Device* served = nullptr;
  std::uint64_t next = 0;
  while (!stopping_.load(std::memory_order_relaxed)) {
    timespec deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    // A 100 ms timeout lets the thread see the stop flag and device changes even when the bridge
    // posts nothing, e.g. while its server is gone.
    deadline.tv_nsec += 100'000'000;
    if (deadline.tv_nsec >= 1'000'000'000) {
      deadline.tv_nsec -= 1'000'000'000;
      deadline.tv_sec += 1;
    }
    sem_clockwait(&sh.ready, CLOCK_MONOTONIC, &deadline);
    if (sh.stop.load(std::memory_order_relaxed)) break;
    Device* d = s->current.load(std::memory_order_acquire);
    if (d && d->removed.load(std::memory_order_acquire)) d = nullptr;
    const std::uint64_t w = sh.writeSeq.load(std::memory_order_acquire);
    const std::uint64_t first = sh.firstSeq.load(std::memory_order_relaxed);
    // A new device, or the first pass, starts at the newest block, so a fresh connection is not
    // handed a stale backlog.
    if (d != served || next == 0) {
      // A new connection or device begins at the newest block.
      served = d;
      next = std::max(w, first);
    }
    // Blocks older than firstSeq no longer exist in the current connection.
    if (next < first) next = first;
    if (w < next) continue;
    // So far behind that the bridge may already be rewriting the oldest blocks (or would
    // play them late anyway): go on from the newest.
    if (w - next >= jb::kSlots - jb::kOutputLatencyBlocks) {
      if (d) d->skipped.fetch_add(w - next, std::memory_order_relaxed);
      next = w;
    }
    for (; next <= w; ++next) {
      // Block seq lives in slot seq mod kSlots; inSeq says which block the slot holds right now.
      jb::Slot& slot = sh.slots[next % jb::kSlots];
      if (slot.inSeq.load(std::memory_order_acquire) != next) {
        if (d) d->skipped.fetch_add(1, std::memory_order_relaxed);
        continue;
      }
      const std::uint32_t frames = slot.frames.load(std::memory_order_relaxed);
      // A slot with an impossible frame count is passed over without marking it done.
      if (frames == 0 || frames > jb::kMaxFrames) continue;
      const std::uint64_t frameTime = slot.frameTime.load(std::memory_order_relaxed);
      const std::uint32_t ins = std::min(sh.inChannels.load(std::memory_order_relaxed), jb::kMaxChannels);
      const std::uint32_t outs = std::min(sh.outChannels.load(std::memory_order_relaxed), jb::kMaxChannels);
      // Outputs are cleared first, so channels no client writes, and every block while no device
      // is served, carry silence.
      for (std::uint32_t ch = 0; ch < outs; ++ch) {
        std::memset(slot.out[ch], 0, frames * sizeof(float));
        out[ch] = slot.out[ch];
      }
      for (std::uint32_t ch = 0; ch < ins; ++ch) in[ch] = slot.in[ch];
      if (d) {
        d->measure(frameTime, slot.usecs.load(std::memory_order_relaxed));
        // Channels are limited to both the bridge's current count and the counts the Device was
        // created with.
        const std::uint32_t din = std::min(ins, d->inChannels), dout = std::min(outs, d->outChannels);
        d->clients.cycle([&](IoClient* client) {
          client->timedIoCycle(static_cast<double>(slot.usecs.load(std::memory_order_relaxed)) * 1e-6,
                               static_cast<double>(frameTime), frames, in.data(), din, out.data(), dout);
        });
        d->blocks.fetch_add(1, std::memory_order_relaxed);
      }
      // The bridge lapped this block while it was being rendered: its input was torn.
      if (slot.inSeq.load(std::memory_order_acquire) != next) {
        if (d) d->skipped.fetch_add(1, std::memory_order_relaxed);
        continue;
      }
      // The release store publishes the rendered output to the bridge; only blocks that passed
      // both inSeq checks get it.
      slot.outSeq.store(next, std::memory_order_release);
    }
  }
}

// ---------------------------------------------------------------------------------------
std::vector<std::string> JackAudioHardware::statusLines() {
  std::vector<std::string> lines;
  for (auto& s : servers_) {
    std::string line = s->config.name + " (" + roleName(s->config.role) + "): ";
    if (!s->shared) {
      lines.push_back(line + "no shared memory");
      continue;
    }
    const auto state = static_cast<jb::State>(s->shared->state.load());
    line += stateName(state);
    if (Device* d = s->current.load()) {
      char figures[200];
      std::snprintf(figures, sizeof figures, ", device %u \"%s\", %u Hz (measured %.2f), %u frames, %u in, %u out",
                    d->id, d->uid.c_str(), d->rate, d->actualRate.load() > 0 ? d->actualRate.load() : d->rate,
                    d->period.load(), d->inChannels, d->outChannels);
      line += figures;
    }
    if (const int error = s->realtimeRefused.load()) line += std::string(", no real-time priority (") + std::strerror(error) + ")";
    lines.push_back(line);
  }
  return lines;
}

std::string JackAudioHardware::clientNameOf(const std::string& server) const {
  for (const auto& s : servers_)
    if (s->config.name == server) return s->clientName;
  // An unknown server name gives an empty string.
  return {};
}

std::optional<AudioObjectID> JackAudioHardware::deviceOfServer(const std::string& server) {
  for (auto& s : servers_)
    if (s->config.name == server)
      if (Device* d = s->current.load(); d && !d->removed.load()) return d->id;
  return std::nullopt;
}

bool JackAudioHardware::waitForDevices(double seconds) {
  const double deadline = monotonicSeconds() + seconds;
  for (;;) {
    bool all = true;
    for (auto& s : servers_)
      if (!deviceOfServer(s->config.name)) all = false;
    if (all) return true;
    if (monotonicSeconds() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

JackAudioHardware::DeviceCounters JackAudioHardware::counters(AudioObjectID id) {
  DeviceCounters c;
  Device* d = slot(id);
  // Uses slot() rather than dev(), so a removed device's own counts stay readable.
  if (!d || !d->server || !d->server->shared) return c;
  c.blocks = d->blocks.load();
  c.skipped = d->skipped.load();
  c.measuredSeconds = d->measuredSeconds.load();
  // The bridge's counters belong to the connection this device stands for while it is current.
  if (d->server->current.load() == d) {
    c.lateCycles = d->server->shared->lateCycles.load() - d->lateBase;
    c.xruns = d->server->shared->xruns.load() - d->xrunBase;
  }
  return c;
}

// --- AudioHardware -----------------------------------------------------------------------
std::vector<AudioObjectID> JackAudioHardware::plainDeviceIDs() {
  std::vector<AudioObjectID> ids;
  const AudioObjectID last = devices_.end();
  // IDs start at 1, since addDevice reports 0 as failure.
  for (AudioObjectID id = 1; id < last; ++id)
    if (dev(id)) ids.push_back(id);
  return ids;
}

std::optional<std::string> JackAudioHardware::plainUid(AudioObjectID id) {
  Device* d = dev(id);
  if (!d) return std::nullopt;
  return d->uid;
}

std::optional<std::string> JackAudioHardware::plainModelUID(AudioObjectID id) {
  Device* d = dev(id);
  if (!d || d->modelUID.empty()) return std::nullopt;
  return d->modelUID;
}

std::optional<TransportType> JackAudioHardware::plainTransportType(AudioObjectID id) {
  Device* d = dev(id);
  if (!d) return std::nullopt;
  return d->transport;
}

std::optional<std::uint32_t> JackAudioHardware::plainChannels(AudioObjectID id, Direction dir) {
  Device* d = dev(id);
  if (!d) return std::nullopt;
  return dir == Direction::input ? d->inChannels : d->outChannels;
}

std::optional<std::uint32_t> JackAudioHardware::plainSafetyOffset(AudioObjectID id, Direction dir) {
  Device* d = dev(id);
  if (!d) return std::nullopt;
  // Input: a block reaches the device thread after its cycle, up to a period later when
  // that thread wakes late. Output: the bridge plays a block kOutputLatencyBlocks cycles
  // after it was rendered.
  return dir == Direction::input ? d->period.load() : d->period.load() * jb::kOutputLatencyBlocks;
}

std::optional<std::uint32_t> JackAudioHardware::plainBufferFrameSize(AudioObjectID id, Direction dir) {
  Device* d = dev(id);
  if (!d) return std::nullopt;
  // The same for both directions; it follows the server's buffer size as the monitor updates it.
  return d->period.load();
}

std::optional<double> JackAudioHardware::plainNominalSampleRate(AudioObjectID id) {
  Device* d = dev(id);
  if (!d) return std::nullopt;
  return static_cast<double>(d->rate);
}

bool JackAudioHardware::plainSetNominalSampleRate(AudioObjectID id, double rate) {
  Device* d = dev(id);
  if (!d) return false;
  // The rate belongs to the server, so only a request for the rate it already has succeeds.
  return rate == static_cast<double>(d->rate);
}

std::optional<double> JackAudioHardware::plainActualSampleRate(AudioObjectID id) {
  Device* d = dev(id);
  if (!d) return std::nullopt;
  const double measured = d->actualRate.load(std::memory_order_relaxed);
  // Until measure() has spanned kMinMeasureSeconds, the nominal rate is reported.
  return measured > 0 ? measured : static_cast<double>(d->rate);
}

bool JackAudioHardware::plainSetDefaultOutputDevice(AudioObjectID id) {
  // JACK has no system default output; the choice is kept for those who ask.
  if (!dev(id)) return false;
  std::lock_guard lock(mutex_);
  defaultOutput_ = id;
  return true;
}

std::optional<AudioObjectID> JackAudioHardware::defaultOutputDevice() {
  std::lock_guard lock(mutex_);
  // A stored default whose device was removed reads as none.
  if (defaultOutput_ && !dev(*defaultOutput_)) return std::nullopt;
  return defaultOutput_;
}

bool JackAudioHardware::plainAddPropertyListener(AudioObjectID id, PropertyAddress, ListenerProc proc, void*) {
  // A running server's rate never changes (a server restarted at another rate is a new
  // device), so a listener is accepted and never called.
  return proc && dev(id);
}

bool JackAudioHardware::plainStartIo(AudioObjectID id, IoClient* client) {
  Device* d = dev(id);
  if (!d || !client) return false;
  // The result is whatever the device's client set reports for the addition.
  return d->clients.add(client);
}

void JackAudioHardware::plainStopIo(AudioObjectID id, IoClient* client) {
  Device* d = slot(id);  // also for a vanished device: its slots still hold the client
  if (!d) return;
  if (!d->clients.remove(client)) return;
  // A cycle that began before the slot was cleared may still be calling the client.
  d->clients.waitForCycle();
}

// The ThreadTaskQueue created with the hardware, which lives until the end of the destructor.
TaskQueue& JackAudioHardware::backgroundQueue() { return *queue_; }

}  // namespace k5
