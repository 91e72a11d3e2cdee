/*
 * main() returns the installed queue, or a static ManualQueue when none is installed. ManualQueue
 * keys its work by (due time, sequence number), so work due at the same time runs in the order it
 * was posted.
 */
#include "core/util/MainQueue.h"

#include <atomic>

namespace k5 {

namespace {
std::atomic<MainQueue*> g_installed{nullptr};
}

MainQueue& MainQueue::main() {
  if (auto* q = g_installed.load(std::memory_order_acquire)) return *q;
  static ManualQueue fallback;
  return fallback;
}

void MainQueue::setMain(MainQueue* queue) { g_installed.store(queue, std::memory_order_release); }

ManualQueue::ManualQueue(double startTime) : now_(startTime) {}

void ManualQueue::post(std::function<void()> fn) { after(0.0, std::move(fn)); }

void ManualQueue::after(double seconds, std::function<void()> fn) {
  std::lock_guard lock(mutex_);
  // A negative delay counts as zero. Two posts at time 100 get the keys (100,0) and (100,1).
  items_.emplace(std::make_pair(now_ + (seconds > 0 ? seconds : 0.0), seq_++), std::move(fn));
}

double ManualQueue::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

size_t ManualQueue::pending() const {
  std::lock_guard lock(mutex_);
  return items_.size();
}

int ManualQueue::runPending() { return advance(0.0); }

int ManualQueue::advance(double seconds) {
  int ran = 0;
  double target;
  {
    std::lock_guard lock(mutex_);
    // The target is fixed at the start. Work posted while running still runs if it is due by then,
    // which is how runPending also runs newly posted work.
    target = now_ + seconds;
  }
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard lock(mutex_);
      if (items_.empty() || items_.begin()->first.first > target) {
        now_ = target;
        break;
      }
      auto it = items_.begin();
      // Time only moves forward; running overdue work leaves now_ where it is.
      if (it->first.first > now_) now_ = it->first.first;
      fn = std::move(it->second);
      items_.erase(it);
    }
    // Runs outside the lock, so fn can post or schedule more work without deadlocking.
    fn();
    ++ran;
  }
  return ran;
}

}  // namespace k5
