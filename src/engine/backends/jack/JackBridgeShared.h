#pragma once
// The memory shared between the JACK backend and one k5-jack-bridge process.
//
// Why a second process: libjack (jackd2 1.9.x) keeps the server's shared state in
// process-wide globals, so one process cannot be a client of two servers at once. The
// backend therefore serves each JACK server through its own small bridge process, a
// JACK client of exactly that server, and meets it in this block (a memfd mapped by
// both). Nothing here calls libjack, so the engine library does not link it.
//
// Per JACK cycle the bridge's process callback (server's real-time thread):
//   1. copies the server's capture side into slot s % kSlots, stamps it with the
//      device's position and its host time (CycleClock), publishes writeSeq = s and posts
//      `ready`;
//   2. plays the output of block s − kOutputLatencyBlocks if the backend has finished it
//      (outSeq matches), else silence, counted in lateCycles.
// The backend's device thread wakes on `ready`, runs its IoClients on every new block in
// order and marks each slot's output finished. Neither side waits for the other: the
// bridge's callback only copies, stores atomics and posts a semaphore.
//
// All fields that cross the process boundary are lock-free atomics (address-free on
// Linux), except the sample arrays, which are guarded by the slot's sequence numbers.
#include <semaphore.h>

#include <atomic>
#include <cmath>
#include <cstdint>

namespace k5::jackbridge {

inline constexpr std::uint32_t kMagic = 0x4B354A42;  // "K5JB"
inline constexpr std::uint32_t kVersion = 3;
inline constexpr std::uint32_t kMaxChannels = 32;
// The largest period a JACK server runs (its buffer size tops out at 8192 frames). The
// block is sized for it: 8 slots × 2 ways × 32 channels × 8192 frames is 16 MiB of address
// space per server, of which only the pages the server's channels and period use are ever
// touched (the backend leaves the sample arrays as the zeroed memfd gives them).
inline constexpr std::uint32_t kMaxFrames = 8192;
inline constexpr std::uint32_t kSlots = 8;
// Blocks between the backend rendering a block and the bridge playing it: the backend's
// thread has this many periods to answer before the bridge plays silence.
inline constexpr std::uint32_t kOutputLatencyBlocks = 2;
// Exit status of a bridge whose connection ended, or whose last few connection attempts
// failed. Reconnecting from the same process after the server died failed now and then
// (libjack holds on to state of the server it lost or met while it shut down), so the next
// connection is made by a fresh process that the backend starts on its next round.
inline constexpr int kExitToReconnect = 3;

// What the bridge is doing, for the backend's report of a bridge that hangs.
enum class Phase : std::uint32_t {
  idle = 0,     // between attempts, or not started
  opening = 1,  // jack_client_open
  joining = 2,  // registering and connecting ports, activating
  serving = 3,  // connected; only the process callback calls into libjack
  closing = 4,  // jack_deactivate / jack_client_close after the backend asked it to stop
};

enum class State : std::uint32_t {
  starting = 0,    // bridge not yet connected (no server, or still trying)
  running = 1,     // client active; the fields below describe the server
  gone = 2,        // the server shut down or threw the client out; a new bridge retries
  unsupported = 3, // connected, but the server's period is larger than kMaxFrames
  exited = 4,      // the bridge ended
};

struct Slot {
  std::atomic<std::uint64_t> inSeq{0};   // block whose input the slot holds; 0 while rewritten
  std::atomic<std::uint64_t> outSeq{0};  // block whose output the backend finished
  std::atomic<std::uint64_t> frameTime{0};  // the device's position (CycleClock)
  std::atomic<std::uint64_t> usecs{0};      // host time of the cycle's start (µs, CycleClock)
  std::atomic<std::uint32_t> frames{0};
  float in[kMaxChannels][kMaxFrames];
  float out[kMaxChannels][kMaxFrames];
};

struct Shared {
  std::uint32_t magic = kMagic;
  std::uint32_t version = kVersion;
  sem_t ready;  // process-shared; one post per published block
  std::atomic<std::uint32_t> state{static_cast<std::uint32_t>(State::starting)};
  std::atomic<std::uint32_t> generation{0};  // +1 on every successful connection
  std::atomic<std::uint32_t> sampleRate{0};
  std::atomic<std::uint32_t> bufferSize{0};
  std::atomic<std::uint32_t> inChannels{0};
  std::atomic<std::uint32_t> outChannels{0};
  std::atomic<std::uint64_t> writeSeq{0};  // last published block; monotonic over connections
  std::atomic<std::uint64_t> firstSeq{0};  // first block of the current connection
  std::atomic<std::uint64_t> lateCycles{0};
  std::atomic<std::uint64_t> xruns{0};
  std::atomic<std::uint32_t> stop{0};  // set by the backend: the bridge closes and exits
  // Advanced by the bridge whenever it is between calls into libjack (at least every 25 ms);
  // one that stands still means the bridge hangs inside libjack.
  std::atomic<std::uint64_t> heartbeat{0};
  std::atomic<std::uint32_t> phase{0};  // Phase
  Slot slots[kSlots];
};

// The device's position and host time at each cycle of the server, from the server's own
// stamp of the cycle's start and the host time at which the bridge's callback began (µs of
// one clock, CLOCK_MONOTONIC).
//
// The server's frame time cannot say what the device lost. A timer-driven server that wakes
// more than a period late reports an xrun, runs the late cycle and one more at once and
// counts on from the late moment: the time it slept through is never counted. jackd2 1.9.21
// moves its frame time on by one period per cycle as ever, and its stamps step to the late
// wake-up and back onto the old line, which its clock filter leaves only over the next
// second; later jackd2 re-bases the frame time by the delay in µs read as frames (about 21
// times the frames missed at 48 kHz). And a callback that runs late reads the timer of the
// cycle after it (two periods, then none).
//
// So the position moves by each cycle's frames, and by the frames the host time says the
// device lost: a callback later than the position's time (beyond its usual delay after the
// cycle's start) is a late cycle, which the next ones make up (they follow sooner), or a
// loss, which they do not: two cycles in a row late by the same (within an eighth of a
// period) move the position by that lateness. Lateness counts from half a period (at least
// 2 ms), and for a few cycles after the server reported an xrun from 0.25 ms. A cycle carries
// the server's stamp where it lies within 0.2 ms (at most a quarter period) of the line the
// stamps before it and the cycles' frames draw, else the line's time, for at most 10 s; after
// a loss, the line's time until the server's stamps have agreed with the line from the loss
// on for 64 cycles in a row (its filter takes a second or two to swing back onto the real
// time, passing it on the way at a rate a few per cent off). Real-time safe: arithmetic only.
class CycleClock {
 public:
  struct Cycle {
    std::uint64_t position = 0;  // frames since the connection began, lost ones included
    double usecs = 0;            // host time at which the device stood at `position`
  };
  static constexpr double kLeastLateness = 2000;          // µs
  static constexpr double kLeastLatenessAfterXrun = 250;  // µs
  static constexpr int kCyclesAfterXrun = 16;
  static constexpr double kStampTolerance = 200;  // µs
  static constexpr int kAgreeingCycles = 64;
  // Longest the stamps stay on the line (a server whose stamps never agree with it again).
  static constexpr double kLongestOnLine = 10e6;  // µs

  // One cycle of `frames` frames whose start the server stamped `serverUsecs` and whose
  // callback began at `now`; `xrun`: the server reported an xrun since the cycle before.
  Cycle next(std::uint32_t frames, double serverUsecs, double now, double sampleRate, bool xrun = false) noexcept {
    const double usPerFrame = sampleRate > 0 ? 1e6 / sampleRate : 0.0;
    if (!started_ || usPerFrame == 0) {
      started_ = usPerFrame > 0;
      lastFrames_ = frames;
      anchorUsecs_ = serverUsecs;
      anchorPosition_ = position_;
      delay_ = now - serverUsecs;
      return {position_, serverUsecs};
    }
    position_ += lastFrames_;
    lastFrames_ = frames;
    if (xrun) afterXrun_ = kCyclesAfterXrun;
    const double period = frames * usPerFrame;
    double bound = period / 2 > kLeastLateness ? period / 2 : kLeastLateness;
    if (afterXrun_ > 0) {
      --afterXrun_;
      bound = kLeastLatenessAfterXrun;
    }
    double line = anchorUsecs_ + static_cast<double>(position_ - anchorPosition_) * usPerFrame;
    const double lateness = now - line - delay_;
    if (lateness > bound) {
      // The same: within an eighth of a period (at least 0.25 ms). The cycles a late one is
      // made up with follow it closer than a period, each less late by what it saved.
      const double same = period / 8 > kLeastLatenessAfterXrun ? period / 8 : kLeastLatenessAfterXrun;
      if (late_ && std::abs(lateness - lastLateness_) < same) {
        const auto lost = static_cast<std::uint64_t>((lateness + lastLateness_) / 2 / usPerFrame + 0.5);
        position_ += lost;
        lost_ += lost;
        line += static_cast<double>(lost) * usPerFrame;
        anchorUsecs_ = line;
        anchorPosition_ = position_;
        late_ = false;
        settling_ = true;
        agreeing_ = 0;
        return {position_, line};
      }
      late_ = true;
      lastLateness_ = lateness;
      return {position_, line};
    }
    late_ = false;
    const double tolerance = period / 4 < kStampTolerance ? period / 4 : kStampTolerance;
    const bool agrees = std::abs(serverUsecs - line) < tolerance;
    if (settling_) {
      // After a loss the line runs on from it until the server's stamps have agreed with it
      // for a while: its filter, converging, also agrees now and then in passing, and
      // meanwhile runs at a rate a few per cent off.
      agreeing_ = agrees ? agreeing_ + 1 : 0;
      settling_ = agreeing_ < kAgreeingCycles && line - anchorUsecs_ < kLongestOnLine;
      if (settling_) return {position_, line};
    } else if (!agrees && line - anchorUsecs_ < kLongestOnLine) {
      return {position_, line};
    }
    // On time: the server's stamp, and the callback's usual delay after it.
    delay_ += (now - serverUsecs - delay_) / 64;
    anchorUsecs_ = serverUsecs;
    anchorPosition_ = position_;
    return {position_, serverUsecs};
  }
  // Frames the position moved on by beyond the cycles' own.
  std::uint64_t lostFrames() const noexcept { return lost_; }

 private:
  bool started_ = false;
  std::uint64_t position_ = 0;
  std::uint32_t lastFrames_ = 0;
  double anchorUsecs_ = 0;
  std::uint64_t anchorPosition_ = 0;
  double delay_ = 0;  // µs from a cycle's start to its callback, as it usually is
  int afterXrun_ = 0;
  bool late_ = false;
  double lastLateness_ = 0;
  bool settling_ = false;
  int agreeing_ = 0;
  std::uint64_t lost_ = 0;
};

static_assert(std::atomic<std::uint64_t>::is_always_lock_free, "shared atomics must be address-free");
static_assert(std::atomic<std::uint32_t>::is_always_lock_free, "shared atomics must be address-free");

}  // namespace k5::jackbridge
