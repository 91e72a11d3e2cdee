// k5-jack-bridge: a JACK client of one server on behalf of the JACK audio backend.
//
//   k5-jack-bridge <server-name> <client-name> <shared-memory-fd> <parent-pid>
//
// Started by the backend (never by hand). It connects to the named server without ever
// starting one, registers one input port per system capture port and one output port per
// system playback port, connects them to the system ports and moves audio between the
// server and the shared block (JackBridgeShared.h). When the server goes away it marks
// the block "gone" and exits, and so does a bridge whose connection attempts keep failing
// for a second: the backend starts a fresh one (see kExitToReconnect). It also exits when
// the backend asks or when the backend's process ends.
#include <jack/jack.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "engine/backends/jack/JackBridgeShared.h"

namespace jb = k5::jackbridge;

namespace {

// Connection attempts one process makes before it leaves the next ones to a fresh process.
// An attempt that meets a server while it starts or shuts down can leave libjack's
// process-wide state of that server behind, and every later attempt of the process then
// fails, also once the server is up: a restarted server would never be picked up. Such an
// attempt ends the process at once (Outcome::freshProcess); attempts that found no server
// at all leave nothing behind and are repeated this many times.
constexpr int kAttemptsPerProcess = 4;
// A connection whose server has run no cycle for this long is over: a server that went
// away while the client was joining it does not always send the shutdown notice, and
// the client would wait for it for ever instead of joining the server's next run.
constexpr double kServerSilentSeconds = 3.0;

std::atomic<bool> g_terminate{false};

void onSignal(int) { g_terminate.store(true); }

// libjack reports every failed connection attempt; while the bridge waits for a server
// those lines would repeat several times a second.
void quiet(const char*) {}

struct Connection {
  jb::Shared* shared = nullptr;
  jack_client_t* client = nullptr;
  std::vector<jack_port_t*> inPorts, outPorts;  // sized before activation
  std::atomic<bool> shutdown{false};
  // Process-callback state.
  std::uint64_t seq = 0;
  std::uint64_t firstSeq = 0;
  jb::CycleClock clock;
  std::uint64_t xrunsSeen = 0;
  double sampleRate = 0;  // set before activation
};

void store(std::atomic<std::uint32_t>& a, jb::State s) { a.store(static_cast<std::uint32_t>(s), std::memory_order_release); }
void enter(jb::Shared& sh, jb::Phase p) { sh.phase.store(static_cast<std::uint32_t>(p), std::memory_order_relaxed); }

// The server's real-time thread. Copies, atomics and one semaphore post: nothing here
// allocates, locks or waits.
int process(jack_nframes_t nframes, void* arg) {
  auto& c = *static_cast<Connection*>(arg);
  jb::Shared& sh = *c.shared;
  const std::uint32_t ins = static_cast<std::uint32_t>(c.inPorts.size());
  const std::uint32_t outs = static_cast<std::uint32_t>(c.outPorts.size());
  if (nframes > jb::kMaxFrames) {
    for (std::uint32_t ch = 0; ch < outs; ++ch)
      std::memset(jack_port_get_buffer(c.outPorts[ch], nframes), 0, nframes * sizeof(float));
    return 0;
  }
  jack_nframes_t frameNow = 0;
  jack_time_t usecsNow = 0, nextUsecs = 0;
  float periodUsecs = 0;
  const jack_time_t now = jack_get_time();
  // The server's filtered cycle start time; the callback's own if it has none yet.
  if (jack_get_cycle_times(c.client, &frameNow, &usecsNow, &nextUsecs, &periodUsecs) != 0) usecsNow = now;
  // The device's sample time: the frames of every cycle since the connection began and the
  // periods the host time says the server lost (CycleClock), so that capture rings keep a
  // gap of silence where audio was lost and the chains' time estimates stay on the clock.
  const std::uint64_t xruns = sh.xruns.load(std::memory_order_relaxed);
  const jb::CycleClock::Cycle cycle = c.clock.next(nframes, static_cast<double>(usecsNow), static_cast<double>(now),
                                                   c.sampleRate, xruns != c.xrunsSeen);
  c.xrunsSeen = xruns;

  const std::uint64_t s = ++c.seq;
  jb::Slot& slot = sh.slots[s % jb::kSlots];
  slot.inSeq.store(0, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_release);
  for (std::uint32_t ch = 0; ch < ins; ++ch)
    std::memcpy(slot.in[ch], jack_port_get_buffer(c.inPorts[ch], nframes), nframes * sizeof(float));
  slot.frameTime.store(cycle.position, std::memory_order_relaxed);
  slot.usecs.store(static_cast<std::uint64_t>(cycle.usecs), std::memory_order_relaxed);
  slot.frames.store(nframes, std::memory_order_relaxed);
  slot.inSeq.store(s, std::memory_order_release);
  sh.writeSeq.store(s, std::memory_order_release);
  sem_post(&sh.ready);

  const std::uint64_t want = s - jb::kOutputLatencyBlocks;
  const jb::Slot& done = sh.slots[want % jb::kSlots];
  const bool ready = want >= c.firstSeq && done.outSeq.load(std::memory_order_acquire) == want &&
                     done.frames.load(std::memory_order_relaxed) == nframes;
  for (std::uint32_t ch = 0; ch < outs; ++ch) {
    auto* dst = static_cast<float*>(jack_port_get_buffer(c.outPorts[ch], nframes));
    if (ready)
      std::memcpy(dst, done.out[ch], nframes * sizeof(float));
    else
      std::memset(dst, 0, nframes * sizeof(float));
  }
  if (!ready && want >= c.firstSeq) sh.lateCycles.fetch_add(1, std::memory_order_relaxed);
  return 0;
}

void onShutdown(jack_status_t, const char*, void* arg) {
  static_cast<Connection*>(arg)->shutdown.store(true);
}

// A new period: published for the backend, which recomputes its margins from it. Periods
// above kMaxFrames play silence (process) until the server goes back to a smaller one.
int onBufferSize(jack_nframes_t frames, void* arg) {
  auto& c = *static_cast<Connection*>(arg);
  c.shared->bufferSize.store(frames, std::memory_order_relaxed);
  return 0;
}

int onXrun(void* arg) {
  static_cast<Connection*>(arg)->shared->xruns.fetch_add(1, std::memory_order_relaxed);
  return 0;
}

std::vector<std::string> physicalPorts(jack_client_t* client, unsigned long flags) {
  std::vector<std::string> names;
  const char** ports = jack_get_ports(client, nullptr, JACK_DEFAULT_AUDIO_TYPE, JackPortIsPhysical | flags);
  if (!ports) return names;
  for (const char** p = ports; *p; ++p) names.emplace_back(*p);
  jack_free(ports);
  return names;
}

bool stopRequested(const jb::Shared& sh, pid_t parent) {
  return g_terminate.load() || sh.stop.load(std::memory_order_acquire) != 0 || getppid() != parent;
}

enum class Outcome {
  stopped,       // the backend asked the bridge to stop
  tryAgain,      // no connection; this process may try again
  freshProcess,  // no connection, after talking to a server: the next attempt needs a new process
};

// One connection to the server: returns when the backend asks the bridge to stop, or when
// an attempt fails. A connection that the server ends does not return: the process exits
// (see below).
Outcome serve(jb::Shared& sh, const std::string& server, const std::string& name, pid_t parent) {
  Connection c;
  c.shared = &sh;
  jack_status_t status{};
  enter(sh, jb::Phase::opening);
  c.client = jack_client_open(name.c_str(),
                              static_cast<jack_options_t>(JackNoStartServer | JackServerName | JackUseExactName),
                              &status, server.c_str());
  enter(sh, jb::Phase::joining);
  if (!c.client) {
    // "No server" is the normal wait; anything else is worth one line each time it changes.
    static jack_status_t reported = static_cast<jack_status_t>(JackFailure | JackServerFailed);
    if (status != reported)
      std::fprintf(stderr, "k5-jack-bridge: server %s: cannot connect as %s (status 0x%x)\n", server.c_str(),
                   name.c_str(), static_cast<unsigned>(status));
    reported = status;
    enter(sh, jb::Phase::idle);
    return (status & JackServerError) ? Outcome::freshProcess : Outcome::tryAgain;
  }

  const auto captures = physicalPorts(c.client, JackPortIsOutput);
  const auto playbacks = physicalPorts(c.client, JackPortIsInput);
  const std::uint32_t ins = std::min<std::uint32_t>(static_cast<std::uint32_t>(captures.size()), jb::kMaxChannels);
  const std::uint32_t outs = std::min<std::uint32_t>(static_cast<std::uint32_t>(playbacks.size()), jb::kMaxChannels);
  bool ok = true;
  for (std::uint32_t i = 0; i < ins && ok; ++i) {
    auto* p = jack_port_register(c.client, ("capture_" + std::to_string(i + 1)).c_str(), JACK_DEFAULT_AUDIO_TYPE,
                                 JackPortIsInput, 0);
    ok = p != nullptr;
    c.inPorts.push_back(p);
  }
  for (std::uint32_t i = 0; i < outs && ok; ++i) {
    auto* p = jack_port_register(c.client, ("playback_" + std::to_string(i + 1)).c_str(), JACK_DEFAULT_AUDIO_TYPE,
                                 JackPortIsOutput, 0);
    ok = p != nullptr;
    c.outPorts.push_back(p);
  }
  const jack_nframes_t period = jack_get_buffer_size(c.client);
  if (!ok || period > jb::kMaxFrames) {
    if (ok) {
      std::fprintf(stderr, "k5-jack-bridge: server %s runs %u-frame periods, more than %u\n", server.c_str(),
                   period, jb::kMaxFrames);
      store(sh.state, jb::State::unsupported);
    }
    jack_client_close(c.client);
    enter(sh, jb::Phase::idle);
    if (ok) std::this_thread::sleep_for(std::chrono::seconds(1));
    return Outcome::tryAgain;
  }

  // Blocks of this connection start after every block of the previous one.
  c.seq = sh.writeSeq.load();
  c.firstSeq = c.seq + 1;
  sh.firstSeq.store(c.firstSeq, std::memory_order_relaxed);
  c.sampleRate = jack_get_sample_rate(c.client);
  sh.sampleRate.store(jack_get_sample_rate(c.client), std::memory_order_relaxed);
  sh.bufferSize.store(period, std::memory_order_relaxed);
  sh.inChannels.store(ins, std::memory_order_relaxed);
  sh.outChannels.store(outs, std::memory_order_relaxed);

  jack_set_process_callback(c.client, process, &c);
  jack_set_xrun_callback(c.client, onXrun, &c);
  jack_set_buffer_size_callback(c.client, onBufferSize, &c);
  jack_on_info_shutdown(c.client, onShutdown, &c);
  if (jack_activate(c.client) != 0) {
    jack_client_close(c.client);
    enter(sh, jb::Phase::idle);
    return Outcome::freshProcess;
  }
  for (std::uint32_t i = 0; i < ins; ++i) jack_connect(c.client, captures[i].c_str(), jack_port_name(c.inPorts[i]));
  for (std::uint32_t i = 0; i < outs; ++i) jack_connect(c.client, jack_port_name(c.outPorts[i]), playbacks[i].c_str());
  sh.generation.fetch_add(1, std::memory_order_release);
  store(sh.state, jb::State::running);
  enter(sh, jb::Phase::serving);

  std::uint64_t lastSeq = sh.writeSeq.load(std::memory_order_relaxed);
  auto lastCycle = std::chrono::steady_clock::now();
  bool silent = false;
  while (!c.shutdown.load() && !stopRequested(sh, parent)) {
    sh.heartbeat.fetch_add(1, std::memory_order_relaxed);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const auto now = std::chrono::steady_clock::now();
    if (const std::uint64_t seq = sh.writeSeq.load(std::memory_order_relaxed); seq != lastSeq) {
      lastSeq = seq;
      lastCycle = now;
    } else if (std::chrono::duration<double>(now - lastCycle).count() > kServerSilentSeconds) {
      std::fprintf(stderr, "k5-jack-bridge: server %s has run no cycle for %.0f s; connecting afresh\n",
                   server.c_str(), kServerSilentSeconds);
      silent = true;
      break;
    }
  }

  if (c.shutdown.load() || silent) {
    // The server is gone (or is no server any more). Closing the client would talk to it:
    // jack_client_close then waits for answers that never come, seconds at a time, and
    // the next bridge, the one that finds the server again, is only started once this one
    // has been killed as hanging. The process ends here instead; its sockets and memory go
    // with it, which is all the server (if it still exists) needs to drop the client.
    store(sh.state, jb::State::gone);
    std::fflush(stderr);
    std::_Exit(jb::kExitToReconnect);
  }
  store(sh.state, jb::State::exited);
  enter(sh, jb::Phase::closing);
  jack_deactivate(c.client);
  jack_client_close(c.client);
  enter(sh, jb::Phase::idle);
  return Outcome::stopped;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: k5-jack-bridge <server-name> <client-name> <shared-memory-fd> <parent-pid>\n");
    return 2;
  }
  const std::string server = argv[1];
  const std::string name = argv[2];
  const int fd = std::atoi(argv[3]);
  const pid_t parent = static_cast<pid_t>(std::atol(argv[4]));
  // Ends with the backend's process, even if that one is killed.
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (getppid() != parent) return 0;
  signal(SIGTERM, onSignal);
  signal(SIGINT, onSignal);
  signal(SIGPIPE, SIG_IGN);

  void* mem = mmap(nullptr, sizeof(jb::Shared), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (mem == MAP_FAILED) {
    std::perror("k5-jack-bridge: mmap");
    return 1;
  }
  auto& sh = *static_cast<jb::Shared*>(mem);
  if (sh.magic != jb::kMagic || sh.version != jb::kVersion) {
    std::fprintf(stderr, "k5-jack-bridge: shared block has the wrong layout\n");
    return 1;
  }
  jack_set_error_function(quiet);
  jack_set_info_function(quiet);

  for (int attempt = 1; !stopRequested(sh, parent); ++attempt) {
    const Outcome outcome = serve(sh, server, name, parent);
    if (outcome == Outcome::stopped || stopRequested(sh, parent)) break;
    if (outcome == Outcome::freshProcess || attempt >= kAttemptsPerProcess) return jb::kExitToReconnect;
    // No server (yet), or it just went away: try again shortly.
    for (int i = 0; i < 10 && !stopRequested(sh, parent); ++i) {
      sh.heartbeat.fetch_add(1, std::memory_order_relaxed);
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
  }
  store(sh.state, jb::State::exited);
  sem_post(&sh.ready);
  return 0;
}
