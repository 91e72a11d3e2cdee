#pragma once
// The hand-over point between two clock domains: a planar ring of float samples addressed
// by device sample time. One writer (a capture unit's render thread) stores blocks at the
// capture device's sample times; any number of readers (playback chains on other devices'
// render threads) fetch blocks by sample time. Times outside the held range read as
// silence.
//
// Threads: store() on the one writer thread only; fetch()/getTimeBounds() on any thread.
// Neither allocates, locks or makes a system call. The held range is published through a
// 32-entry queue of bounds and a counter: the writer fills an entry, then advances the
// counter with release order; a reader takes the entry under the counter it read (acquire)
// and accepts it only if the entry still carries that counter value, retrying up to 8
// times. Sample data itself is unguarded: a reader lagging more than `capacity` frames
// behind the writer reads overwritten frames.
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "engine/AudioBufferList.h"

namespace k5 {

enum class CircularBufferError : int { noError = 0, tooMuch = 1, cpuOverload = 2 };

class CircularBufferTimeBounds {
 public:
  static constexpr std::int64_t queueSize = 32;
  static constexpr int kReadAttempts = 8;

  // Writer only: publishes a new range.
  void setTimeBounds(std::int64_t start, std::int64_t end);
  // Any thread: the published range, or nothing after 8 inconsistent reads.
  std::optional<std::pair<std::int64_t, std::int64_t>> getTimeBounds() const;
  // Writer only: the current entry without the consistency check (it is the only writer).
  std::pair<std::int64_t, std::int64_t> writerBounds() const;

  // Publication counter (tests).
  std::int64_t counter() const { return atomic_.load(std::memory_order_acquire); }

 private:
  // Entry fields are atomics so that a reader overlapping a rewrite of its entry (after
  // 32 more publications) sees a changed queueIndex rather than a torn value.
  struct Bounds {
    std::atomic<std::int64_t> start{0};
    std::atomic<std::int64_t> end{0};
    std::atomic<std::int64_t> queueIndex{0};
  };
  std::array<Bounds, queueSize> queue_{};
  std::atomic<std::int64_t> atomic_{0};
};

class CircularBuffer {
 public:
  // channelCount × capacity floats, zero-filled. A non-positive or overflowing size gives
  // a buffer that holds nothing: every store of frames is refused with tooMuch and every
  // fetch reads silence.
  CircularBuffer(std::int64_t channelCount, std::int64_t capacity);

  CircularBufferError store(const AudioBufferList* list, std::int64_t startTime, std::int64_t endTime);
  CircularBufferError fetch(AudioBufferList* list, std::int64_t startTime, std::int64_t endTime) const;

  std::optional<std::pair<std::int64_t, std::int64_t>> getTimeBounds() const { return timeBounds_.getTimeBounds(); }
  void setTimeBounds(std::int64_t start, std::int64_t end) { timeBounds_.setTimeBounds(start, end); }
  // Writes zeros over ring positions offset … offset+count−1 of every channel.
  void zeroRange(std::int64_t offset, std::int64_t count);

  std::int64_t channelCount() const { return channelCount_; }
  std::int64_t capacity() const { return capacity_; }
  std::int64_t bytesPerFrame() const { return bytesPerFrame_; }
  const CircularBufferTimeBounds& timeBounds() const { return timeBounds_; }
  // Direct view of channel c's region (tests).
  const float* channelData(std::int64_t c) const { return buffer_.get() + c * capacity_; }

 private:
  void copyIn(const AudioBufferList* list, std::int64_t srcOffset, std::int64_t pos, std::int64_t n);
  void copyOut(AudioBufferList* list, std::int64_t pos, std::int64_t dst, std::int64_t n) const;

  std::int64_t channelCount_ = 0;
  std::int64_t capacity_ = 0;
  CircularBufferTimeBounds timeBounds_;
  std::int64_t bytesPerFrame_ = sizeof(float);
  std::unique_ptr<float[]> buffer_;
};

}  // namespace k5
