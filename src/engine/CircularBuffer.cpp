/*
 * Moves float samples between a capture thread and reader threads by device sample time. store()
 * keeps the held range within capacity and zero-fills skipped frames, copies the block across the
 * ring's wrap point, then publishes the new bounds. fetch() reads those bounds through
 * CircularBufferTimeBounds, zeroes the parts of the request outside them and copies the rest out,
 * also split at the wrap. Every ring sample is read and written through the relaxed atomic helpers
 * below, so a reader and the writer may overlap on the same frames.
 */
#include "engine/CircularBuffer.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>

namespace k5 {

namespace {
// Times are non-negative on every path that reaches a modulo; this keeps a stray negative
// value from indexing before the region.
inline std::int64_t wrap(std::int64_t t, std::int64_t cap) {
  std::int64_t r = t % cap;
  return r < 0 ? r + cap : r;
}

// Ring samples are written by the capture thread while other threads may read them (a
// reader lagging by more than the capacity reads overwritten frames, by design). Each
// sample therefore moves as a relaxed atomic: no ordering, no tearing, defined behaviour,
// and on x86 the same plain moves a memcpy makes, only not vectorised.
inline void ringWrite(float* dst, const float* src, std::int64_t n) {
  for (std::int64_t i = 0; i < n; ++i) std::atomic_ref<float>(dst[i]).store(src[i], std::memory_order_relaxed);
}
inline void ringZero(float* dst, std::int64_t n) {
  for (std::int64_t i = 0; i < n; ++i) std::atomic_ref<float>(dst[i]).store(0.0f, std::memory_order_relaxed);
}
inline void ringRead(float* dst, const float* src, std::int64_t n) {
  // std::atomic_ref needs a non-const referent; the relaxed load does not modify the ring.
  float* s = const_cast<float*>(src);
  for (std::int64_t i = 0; i < n; ++i) dst[i] = std::atomic_ref<float>(s[i]).load(std::memory_order_relaxed);
}
}  // namespace

void CircularBufferTimeBounds::setTimeBounds(std::int64_t start, std::int64_t end) {
  // Only the writer calls this, so a relaxed read of its own counter is enough.
  std::int64_t c = atomic_.load(std::memory_order_relaxed);
  std::int64_t next = c + 1;
  Bounds& b = queue_[static_cast<std::size_t>(next % queueSize)];
  // Invalidate first so that a reader still holding this slot from 32 publications ago
  // cannot take a half-rewritten pair as valid.
  b.queueIndex.store(-1, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_release);
  b.start.store(start, std::memory_order_relaxed);
  b.end.store(end, std::memory_order_relaxed);
  b.queueIndex.store(next, std::memory_order_release);
  // With the one writer the counter still equals c, so this advances it to next only after the
  // entry is complete.
  atomic_.compare_exchange_strong(c, next, std::memory_order_release, std::memory_order_relaxed);
}

std::optional<std::pair<std::int64_t, std::int64_t>> CircularBufferTimeBounds::getTimeBounds() const {
  for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
    std::int64_t c = atomic_.load(std::memory_order_acquire);
    // The entry at c mod 32: for example, counter 33 reads slot 1. A writer already at 65 has set
    // that slot's queueIndex to -1 or 65, so q1 or q2 differs from 33 and the read is retried.
    const Bounds& b = queue_[static_cast<std::size_t>(c % queueSize)];
    std::int64_t q1 = b.queueIndex.load(std::memory_order_acquire);
    std::int64_t start = b.start.load(std::memory_order_relaxed);
    std::int64_t end = b.end.load(std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_acquire);
    std::int64_t q2 = b.queueIndex.load(std::memory_order_relaxed);
    if (q1 == c && q2 == c) return std::make_pair(start, end);
  }
  return std::nullopt;
}

std::pair<std::int64_t, std::int64_t> CircularBufferTimeBounds::writerBounds() const {
  std::int64_t c = atomic_.load(std::memory_order_relaxed);
  const Bounds& b = queue_[static_cast<std::size_t>(c % queueSize)];
  return {b.start.load(std::memory_order_relaxed), b.end.load(std::memory_order_relaxed)};
}

CircularBuffer::CircularBuffer(std::int64_t channelCount, std::int64_t capacity) {
  // Both size checks come before the multiplication so that it cannot overflow; a rejected size
  // leaves capacity_ at 0.
  if (channelCount > 0 && capacity > 0 &&
      channelCount <= std::numeric_limits<std::int64_t>::max() / capacity &&
      channelCount * capacity <= static_cast<std::int64_t>(std::numeric_limits<std::size_t>::max() / sizeof(float))) {
    channelCount_ = channelCount;
    capacity_ = capacity;
    buffer_.reset(new float[static_cast<std::size_t>(channelCount * capacity)]());
  }
}

void CircularBuffer::zeroRange(std::int64_t offset, std::int64_t count) {
  // A range outside the ring is ignored.
  if (count <= 0 || offset < 0 || offset + count > capacity_) return;
  for (std::int64_t c = 0; c < channelCount_; ++c)
    ringZero(buffer_.get() + c * capacity_ + offset, count);
}

void CircularBuffer::copyIn(const AudioBufferList* list, std::int64_t s, std::int64_t p, std::int64_t n) {
  // Channels without a source buffer in the list are written as zeros. A buffer with null data
  // leaves its channel unchanged, and a short buffer writes only the frames it holds after source
  // frame s.
  const std::int64_t nb = (list && list->buffers) ? list->numberBuffers : 0;
  for (std::int64_t c = 0; c < channelCount_; ++c) {
    float* dst = buffer_.get() + c * capacity_ + p;
    if (c < nb) {
      const AudioBuffer& buf = list->buffers[c];
      if (!buf.data) continue;
      std::int64_t available = static_cast<std::int64_t>(buf.dataByteSize) / bytesPerFrame_ - s;
      if (available < 0) continue;
      std::int64_t m = std::min(available, n);
      if (m > 0) ringWrite(dst, static_cast<const float*>(buf.data) + s, m);
    } else {
      ringZero(dst, n);
    }
  }
}

void CircularBuffer::copyOut(AudioBufferList* list, std::int64_t p, std::int64_t d, std::int64_t n) const {
  // Buffers beyond the ring's channel count get zeros. Each copy is clipped to the buffer's size
  // after destination frame d.
  for (std::uint32_t b = 0; b < list->numberBuffers; ++b) {
    AudioBuffer& buf = list->buffers[b];
    if (!buf.data) continue;
    std::int64_t frames = static_cast<std::int64_t>(buf.dataByteSize) / bytesPerFrame_;
    if (frames < d) continue;
    std::int64_t m = std::min(frames - d, n);
    if (m <= 0) continue;
    float* dst = static_cast<float*>(buf.data) + d;
    if (static_cast<std::int64_t>(b) < channelCount_)
      ringRead(dst, buffer_.get() + b * capacity_ + p, m);
    else
      std::memset(dst, 0, static_cast<std::size_t>(m) * sizeof(float));
  }
}

CircularBufferError CircularBuffer::store(const AudioBufferList* list, std::int64_t startTime, std::int64_t endTime) {
  const std::int64_t frames = endTime - startTime;
  if (frames == 0) return CircularBufferError::noError;
  if (frames > capacity_ || frames < 0) return CircularBufferError::tooMuch;

  auto [curStart, curEnd] = timeBounds_.writerBounds();
  // A block that starts before the held end (an overlap or time moving back) empties the range at
  // startTime.
  if (startTime < curEnd) {
    setTimeBounds(startTime, startTime);
  } else if (endTime - curStart > capacity_) {
    std::int64_t newStart = endTime - capacity_;
    setTimeBounds(newStart, std::max(newStart, curEnd));
  }

  curEnd = timeBounds_.writerBounds().second;
  // Frames skipped between the held end and this block read as silence. After the trim above the
  // gap is always shorter than capacity, so its ring offsets differ and may wrap.
  if (startTime > curEnd) {
    std::int64_t o0 = wrap(curEnd, capacity_), o1 = wrap(startTime, capacity_);
    if (o0 < o1) {
      zeroRange(o0, o1 - o0);
    } else {
      zeroRange(o0, capacity_ - o0);
      zeroRange(0, o1);
    }
  }
  std::int64_t offset0 = wrap(startTime, capacity_);
  std::int64_t offset1 = wrap(endTime, capacity_);
  // Example: with capacity 65536, a block at 65000..65600 gives offsets 65000 and 64. It copies
  // 536 frames at 65000, then 64 frames from source frame 536 at 0. A block of exactly capacity
  // frames has equal offsets and also takes the split path.
  if (offset0 < offset1) {
    copyIn(list, 0, offset0, offset1 - offset0);
  } else {
    copyIn(list, 0, offset0, capacity_ - offset0);
    copyIn(list, capacity_ - offset0, 0, offset1);
  }
  // The start set above is kept; only the end advances.
  setTimeBounds(timeBounds_.writerBounds().first, endTime);
  return CircularBufferError::noError;
}

CircularBufferError CircularBuffer::fetch(AudioBufferList* list, std::int64_t startTime, std::int64_t endTime) const {
  const std::int64_t frames = endTime - startTime;
  if (frames == 0) return CircularBufferError::noError;
  // A null list or reversed range returns without writing anything.
  if (!list || !list->buffers || frames < 0) return CircularBufferError::noError;
  const auto silence = [&] { silenceList(list, static_cast<std::uint32_t>(std::min<std::int64_t>(frames, UINT32_MAX))); };

  // A negative start moves the whole window to 0 and keeps its length.
  const std::int64_t s0 = std::max<std::int64_t>(startTime, 0);
  const std::int64_t e0 = s0 + frames;
  auto bounds = timeBounds_.getTimeBounds();
  // The list is left untouched when the bounds could not be read consistently.
  if (!bounds) return CircularBufferError::cpuOverload;
  auto [bufStart, bufEnd] = *bounds;
  if (bufEnd < s0 || e0 < bufStart) {
    silence();
    return CircularBufferError::noError;
  }
  const std::int64_t s = std::max(bufStart, s0);
  const std::int64_t e = std::min(bufEnd, e0);
  if (s >= e) {
    silence();
    return CircularBufferError::noError;
  }
  // Example: held range 1000..1100 and request 900..1156 give lead 100 and tail 56. Destination
  // frames 0..99 and 200..255 are zeroed, and 100..199 are copied.
  const std::int64_t lead = s - s0;
  if (lead > 0) {
    AudioBufferList* l = list;
    for (std::uint32_t b = 0; b < l->numberBuffers; ++b) {
      AudioBuffer& buf = l->buffers[b];
      if (!buf.data) continue;
      std::int64_t n = std::min<std::int64_t>(std::min(lead, frames), buf.dataByteSize / bytesPerFrame_);
      if (n > 0) std::memset(buf.data, 0, static_cast<std::size_t>(n) * sizeof(float));
    }
  }
  const std::int64_t tail = e0 - e;
  if (tail > 0) {
    const std::int64_t from = lead + (e - s);
    for (std::uint32_t b = 0; b < list->numberBuffers; ++b) {
      AudioBuffer& buf = list->buffers[b];
      if (!buf.data) continue;
      std::int64_t size = buf.dataByteSize / bytesPerFrame_;
      std::int64_t n = std::min(from + tail, size) - from;
      if (n > 0) std::memset(static_cast<float*>(buf.data) + from, 0, static_cast<std::size_t>(n) * sizeof(float));
    }
  }
  const std::int64_t offset0 = wrap(s, capacity_), offset1 = wrap(e, capacity_);
  if (offset1 > offset0) {
    copyOut(list, offset0, lead, offset1 - offset0);
  } else {
    const std::int64_t k = capacity_ - offset0;
    copyOut(list, offset0, lead, k);
    // An offset1 of 0 means the range ends exactly at the ring's end, so there is no second part.
    if (offset1 != 0) copyOut(list, 0, lead + k, offset1);
  }
  return CircularBufferError::noError;
}

}  // namespace k5
