#pragma once
// A background work queue of the audio system: where the playback units' controller
// timers tick, where property listeners are called and where the device manager hands its
// units over. The real-time sim backend and real backends use ThreadTaskQueue (one
// utility-priority thread); the virtual-time sim backend runs the same work in its own
// virtual time, in step with the device clocks.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace k5 {

class TaskQueue {
 public:
  virtual ~TaskQueue() = default;
  // Runs `fn` on the queue's thread as soon as it is free. Callable from any thread
  // except a real-time one.
  virtual void post(std::function<void()> fn) = 0;
  // Runs `fn` on the queue's thread `seconds` from now.
  virtual void after(double seconds, std::function<void()> fn) = 0;
  // Seconds on the queue's clock (monotonic; virtual in the virtual-time backend).
  virtual double now() const = 0;
};

// One background thread serving the queue in due-time order.
class ThreadTaskQueue : public TaskQueue {
 public:
  ThreadTaskQueue();
  ~ThreadTaskQueue() override;  // drops work not yet due and joins the thread
  void post(std::function<void()> fn) override { after(0.0, std::move(fn)); }
  void after(double seconds, std::function<void()> fn) override;
  double now() const override;

 private:
  void run();
  using Clock = std::chrono::steady_clock;
  Clock::time_point epoch_ = Clock::now();
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::multimap<std::pair<double, unsigned long long>, std::function<void()>> items_;
  unsigned long long seq_ = 0;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace k5
