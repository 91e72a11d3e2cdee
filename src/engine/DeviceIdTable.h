#pragma once
// Device IDs of a backend, with lock-free lookup.
//
// An ID is never given to another device: a unit that still holds the ID of a device that
// went away (it may be stopping its I/O on it right now) must not reach the device that
// came back in its place. So every arrival takes a new ID, and the table grows in chunks
// as devices come and go (a server restarting, a USB replug, a firmware-mode change).
// A removed device keeps its slot and its object, so a lookup racing with the removal
// never sees freed memory; backends mark it removed and release what it holds.
//
// Lookups (`find`, `end`) are lock-free; `add` must be serialised by the backend's own
// device-life lock.

#include "engine/AudioHardware.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <memory>
#include <vector>

namespace k5 {

template <class Device>
class DeviceIdTable {
 public:
  static constexpr std::size_t kIdsPerChunk = 256;
  static constexpr std::size_t kMaxChunks = 256;
  static constexpr std::size_t kMaxIds = kIdsPerChunk * kMaxChunks;
  static_assert(kMaxIds <= AudioHardware::kFirstAggregateID, "plain IDs stay below the aggregates'");

  // The device under `id`, removed or not; null for an ID never given.
  Device* find(AudioObjectID id) const {
    if (id == 0 || id >= kMaxIds) return nullptr;
    Chunk* chunk = chunks_[id / kIdsPerChunk].load(std::memory_order_acquire);
    return chunk ? chunk->entries[id % kIdsPerChunk].load(std::memory_order_acquire) : nullptr;
  }

  // One past the last ID given: lookups of every device run over [1, end()).
  AudioObjectID end() const { return next_.load(std::memory_order_acquire); }

  // Takes the device under a new ID and returns it, or 0 when `limit` IDs (at most kMaxIds;
  // 0: kMaxIds) are used up. Caller holds the backend's device-life lock.
  AudioObjectID add(std::unique_ptr<Device> device, std::size_t limit = 0) {
    if (limit == 0 || limit > kMaxIds) limit = kMaxIds;
    const AudioObjectID id = next_.load(std::memory_order_relaxed);
    if (id >= limit) return 0;
    auto& chunk = chunks_[id / kIdsPerChunk];
    if (!chunk.load(std::memory_order_relaxed)) {
      ownedChunks_.push_back(std::make_unique<Chunk>());
      chunk.store(ownedChunks_.back().get(), std::memory_order_release);
    }
    device->id = id;
    Device* raw = device.get();
    owned_.push_back(std::move(device));
    chunk.load(std::memory_order_relaxed)->entries[id % kIdsPerChunk].store(raw, std::memory_order_release);
    next_.store(id + 1, std::memory_order_release);
    return id;
  }

  // Every device ever added, in ID order (caller holds the device-life lock).
  const std::vector<std::unique_ptr<Device>>& all() const { return owned_; }

 private:
  struct Chunk {
    std::array<std::atomic<Device*>, kIdsPerChunk> entries{};
  };
  std::array<std::atomic<Chunk*>, kMaxChunks> chunks_{};
  std::vector<std::unique_ptr<Chunk>> ownedChunks_;
  std::vector<std::unique_ptr<Device>> owned_;
  std::atomic<AudioObjectID> next_{1};
};

}  // namespace k5
