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
//      cycle's frame time, publishes writeSeq = s and posts `ready`;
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
  std::atomic<std::uint64_t> frameTime{0};  // frames delivered since this connection began
  std::atomic<std::uint64_t> usecs{0};      // server's time of the cycle's start (µs)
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

// How far the device's position moves from one cycle to the next, given the server's
// frame-time difference, the host time between the two cycles' starts (µs) and the
// previous cycle's length. A cycle that follows the one before moves by its length. After
// an xrun jackd2 re-bases its frame time and adds the wake-up delay in microseconds,
// rounded down to whole periods, as if it were frames: at 48 kHz about 21 times the
// frames the device really let pass (and nothing for a delay shorter than a period's
// frame count in µs). So when the difference is not one period, the position moves by the
// whole periods the host time says were due. A difference of exactly one period is taken as
// it is: a timer-driven server's late cycle shows in its cycle times too and is made up by
// the cycles after it, and an xrun that lost one period without moving the frame time
// cannot be told from it (the device's time estimate re-phases on such a count): the capture ring keeps its gap where the audio was lost
// and the device's time estimate stays on its clock.
inline std::uint64_t framesSinceLastCycle(std::uint32_t frameTimeDifference, double microseconds,
                                          std::uint32_t lastCycleFrames, double sampleRate) {
  if (frameTimeDifference == lastCycleFrames || lastCycleFrames == 0 || !(sampleRate > 0) || !(microseconds > 0))
    return frameTimeDifference;
  const double periods = microseconds * 1e-6 * sampleRate / lastCycleFrames;
  const auto whole = periods < 1.5 ? std::uint64_t{1} : static_cast<std::uint64_t>(periods + 0.5);
  return whole * lastCycleFrames;
}

static_assert(std::atomic<std::uint64_t>::is_always_lock_free, "shared atomics must be address-free");
static_assert(std::atomic<std::uint32_t>::is_always_lock_free, "shared atomics must be address-free");

}  // namespace k5::jackbridge
