/*
 * Runs queued functions one at a time on a single thread, ordered by due time on a steady clock
 * counted from construction. after() inserts under the mutex and wakes the thread, which sleeps
 * until the earliest item is due.
 */
#include "engine/TaskQueue.h"

#include "core/util/CrashStack.h"
#include "core/util/ThreadName.h"

namespace k5 {

ThreadTaskQueue::ThreadTaskQueue() : thread_([this] { run(); }) {}

ThreadTaskQueue::~ThreadTaskQueue() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

double ThreadTaskQueue::now() const {
  return std::chrono::duration<double>(Clock::now() - epoch_).count();
}

void ThreadTaskQueue::after(double seconds, std::function<void()> fn) {
  {
    std::lock_guard lock(mutex_);
    // Negative delays count as zero. The sequence number breaks ties, so items due at the same
    // moment, such as posts, run in the order they were queued.
    items_.emplace(std::make_pair(now() + (seconds > 0 ? seconds : 0.0), seq_++), std::move(fn));
  }
  cv_.notify_all();
}

void ThreadTaskQueue::run() {
  installCrashStack();
  nameThisThread("k5-background");
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (items_.empty()) {
      cv_.wait(lock);
      continue;
    }
    double due = items_.begin()->first.first;
    double t = now();
    if (due > t) {
      cv_.wait_for(lock, std::chrono::duration<double>(due - t));
      continue;
    }
    auto fn = std::move(items_.begin()->second);
    items_.erase(items_.begin());
    // The function runs without the lock, so it may itself post or call after().
    lock.unlock();
    fn();
    lock.lock();
  }
}

}  // namespace k5
