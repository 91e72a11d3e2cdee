#pragma once
// The I/O clients of one device, as every backend keeps them: fixed slots that control
// threads fill and clear with atomics, walked by the device's real-time thread without
// lock or allocation. A sequence counter, odd while a cycle runs, lets a control thread
// wait until a client it removed is no longer being called.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "engine/AudioHardware.h"

namespace k5 {

template <std::size_t N>
class IoClientSet {
 public:
  // Control threads. Adds `client` once; false when every slot is taken.
  bool add(IoClient* client) {
    for (auto& slot : slots_)
      if (slot.load() == client) return true;
    for (auto& slot : slots_) {
      IoClient* expected = nullptr;
      if (slot.compare_exchange_strong(expected, client)) return true;
    }
    return false;
  }

  // Control threads. Clears the slot of `client`; false when it held none.
  bool remove(IoClient* client) {
    bool found = false;
    for (auto& slot : slots_) {
      IoClient* expected = client;
      if (slot.compare_exchange_strong(expected, nullptr)) found = true;
    }
    return found;
  }

  // Control threads. Returns once the cycle running at the call, if any, has ended.
  void waitForCycle() const {
    const std::uint64_t s = seq_.load();
    while ((s & 1) && seq_.load() == s) std::this_thread::sleep_for(std::chrono::microseconds(50));
  }

  // Real-time thread: one cycle, calling `call(client)` for every client.
  template <typename Call>
  void cycle(Call&& call) noexcept {
    seq_.fetch_add(1, std::memory_order_acq_rel);
    for (auto& slot : slots_)
      if (IoClient* c = slot.load(std::memory_order_acquire)) call(c);
    seq_.fetch_add(1, std::memory_order_acq_rel);
  }

 private:
  std::array<std::atomic<IoClient*>, N> slots_{};
  std::atomic<std::uint64_t> seq_{0};
};

}  // namespace k5
