// jack_test_peer: the other end of the JACK backend's tests, one process per server
// (libjack serves one server per process).
//
//   jack_test_peer tone   <server> <client> <ready-file> <frequency> <amplitude> <port>...
//       plays a sine at <frequency> (on the server's nominal rate) into every <port>
//   jack_test_peer record <server> <client> <ready-file> <out-file> <port>...
//       records every <port> into <out-file>: interleaved 32-bit floats, one frame per
//       server frame, from the first cycle after connecting
// Creates <ready-file> once connected; runs until SIGTERM or SIGINT.
#include <jack/jack.h>
#include <jack/ringbuffer.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {
// Set from the SIGTERM/SIGINT handler; the main loop polls it every 20 ms and then shuts down.
std::atomic<bool> g_stop{false};
void onSignal(int) { g_stop = true; }

// Shared by main and the JACK process thread: main fills it before jack_activate. The tone fields
// are used in tone mode only, and ring only in record mode (null otherwise).
struct Peer {
  jack_client_t* client = nullptr;
  std::vector<jack_port_t*> ports;
  bool tone = false;
  // Phase is in cycles, kept in [0, 1). Step is frequency over sample rate, e.g. 1000 / 48000 ≈
  // 0.0208 cycles per frame.
  double phase = 0, step = 0;
  float amplitude = 0;
  jack_ringbuffer_t* ring = nullptr;
  // Whole cycles skipped because the ring lacked room; any drop makes the exit status 3.
  std::atomic<unsigned long> dropped{0};
  std::atomic<unsigned long> cycles{0}, frames{0};
};

// Said in the peer's log, which the tests print when a recording falls short.
void onShutdown(jack_status_t status, const char* reason, void*) {
  std::fprintf(stderr, "jack_test_peer: the server shut the client down (status 0x%x): %s\n",
               static_cast<unsigned>(status), reason ? reason : "");
}

// Runs once per server cycle with n frames; cycles and frames feed the summary printed at exit.
int process(jack_nframes_t n, void* arg) {
  auto& p = *static_cast<Peer*>(arg);
  p.cycles.fetch_add(1, std::memory_order_relaxed);
  p.frames.fetch_add(n, std::memory_order_relaxed);
  if (p.tone) {
    // Tone mode has one output port; main connects it to every target, so one buffer feeds them
    // all.
    float* first = static_cast<float*>(jack_port_get_buffer(p.ports[0], n));
    for (jack_nframes_t i = 0; i < n; ++i) {
      first[i] = p.amplitude * static_cast<float>(std::sin(2 * M_PI * p.phase));
      p.phase += p.step;
      if (p.phase >= 1) p.phase -= 1;
    }
    return 0;
  }
  const std::size_t nports = p.ports.size();
  // For example, 256 frames × 2 ports × 4 bytes = 2048 bytes per cycle.
  const std::size_t bytes = n * nports * sizeof(float);
  // A cycle is written whole or not at all, so the file stays aligned on interleaved frames.
  if (jack_ringbuffer_write_space(p.ring) < bytes) {
    p.dropped.fetch_add(n);
    return 0;
  }
  // Sixteen is the port cap; main exits with 2 when more are given.
  float frame[16];
  float* bufs[16];
  for (std::size_t k = 0; k < nports; ++k) bufs[k] = static_cast<float*>(jack_port_get_buffer(p.ports[k], n));
  for (jack_nframes_t i = 0; i < n; ++i) {
    for (std::size_t k = 0; k < nports; ++k) frame[k] = bufs[k][i];
    jack_ringbuffer_write(p.ring, reinterpret_cast<const char*>(frame), nports * sizeof(float));
  }
  return 0;
}
}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr, "usage: see the head of JackTestPeer.cpp\n");
    return 2;
  }
  const std::string mode = argv[1], server = argv[2], name = argv[3], readyFile = argv[4];
  signal(SIGTERM, onSignal);
  signal(SIGINT, onSignal);
  Peer p;
  p.tone = mode == "tone";
  // Tone mode takes frequency and amplitude at argv[5] and argv[6], so its ports start at 7.
  // Record mode takes the out-file at argv[5], so its ports start at 6. At least one port is
  // required.
  int firstPort = p.tone ? 7 : 6;
  if (argc <= firstPort || (!p.tone && mode != "record")) {
    std::fprintf(stderr, "jack_test_peer: bad arguments\n");
    return 2;
  }
  jack_status_t status{};
  // JackNoStartServer makes a missing server a failure rather than a new server.
  p.client = jack_client_open(name.c_str(), static_cast<jack_options_t>(JackNoStartServer | JackServerName),
                              &status, server.c_str());
  if (!p.client) {
    std::fprintf(stderr, "jack_test_peer: cannot connect to %s\n", server.c_str());
    return 1;
  }
  std::FILE* out = nullptr;
  const int nports = argc - firstPort;
  if (p.tone) {
    // Uses the server's nominal rate, so the pitch follows that rate, not the clock's actual
    // speed.
    p.step = std::atof(argv[5]) / jack_get_sample_rate(p.client);
    p.amplitude = static_cast<float>(std::atof(argv[6]));
    p.ports.push_back(jack_port_register(p.client, "out", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0));
  } else {
    if (nports > 16) return 2;
    out = std::fopen(argv[5], "wb");
    if (!out) return 1;
    // 4 MiB, about 10.9 s of two-channel audio at 48000 Hz.
    p.ring = jack_ringbuffer_create(1 << 22);
    for (int k = 0; k < nports; ++k)
      p.ports.push_back(jack_port_register(p.client, ("in_" + std::to_string(k + 1)).c_str(),
                                           JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0));
  }
  jack_set_process_callback(p.client, process, &p);
  jack_on_info_shutdown(p.client, onShutdown, &p);
  // Connections are made after activation.
  if (jack_activate(p.client) != 0) return 1;
  for (int k = 0; k < nports; ++k) {
    const char* target = argv[firstPort + k];
    // Tone mode links its output to each target; record mode links each source to its own numbered
    // input.
    int rc = p.tone ? jack_connect(p.client, jack_port_name(p.ports[0]), target)
                    : jack_connect(p.client, target, jack_port_name(p.ports[static_cast<std::size_t>(k)]));
    if (rc != 0) {
      std::fprintf(stderr, "jack_test_peer: cannot connect to %s\n", target);
      return 1;
    }
  }
  // Created only after every connection succeeded, so a waiter sees a fully wired peer.
  if (std::FILE* f = std::fopen(readyFile.c_str(), "w")) std::fclose(f);

  std::vector<char> chunk(1 << 16);
  // The ring is drained on this thread, so file writes stay off the process thread.
  while (!g_stop) {
    if (p.ring) {
      std::size_t n;
      while ((n = jack_ringbuffer_read(p.ring, chunk.data(), chunk.size())) > 0) std::fwrite(chunk.data(), 1, n, out);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Deactivating first stops the process callback, so the final drain catches every written frame.
  jack_deactivate(p.client);
  if (p.ring) {
    std::size_t n;
    while ((n = jack_ringbuffer_read(p.ring, chunk.data(), chunk.size())) > 0) std::fwrite(chunk.data(), 1, n, out);
    std::fclose(out);
    if (p.dropped) std::fprintf(stderr, "jack_test_peer: %lu frames dropped\n", p.dropped.load());
  }
  std::fprintf(stderr, "jack_test_peer: %lu cycles, %lu frames\n", p.cycles.load(), p.frames.load());
  jack_client_close(p.client);
  if (p.ring) jack_ringbuffer_free(p.ring);
  // Exit statuses: 3 when frames were dropped, 2 for bad arguments, 1 for connection or file
  // failures.
  return p.dropped ? 3 : 0;
}
