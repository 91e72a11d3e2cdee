#pragma once
// The main queue: where device requests, hot-plug events and delayed work run.
//
// The program installs a Qt-backed queue (QtMainQueue); tests install a ManualQueue that
// runs delayed work in virtual time. Code that needs "later, on the main thread" calls
// MainQueue::main() and never a timer API directly.
#include <functional>
#include <map>
#include <mutex>
#include <vector>

namespace k5 {

class MainQueue {
 public:
  virtual ~MainQueue() = default;

  // Runs `fn` on the main thread as soon as it is free. Callable from any thread.
  virtual void post(std::function<void()> fn) = 0;
  // Runs `fn` on the main thread `seconds` from now.  Callable from any thread.
  virtual void after(double seconds, std::function<void()> fn) = 0;
  // Wall-clock time in seconds since 1970-01-01 (virtual in tests).
  virtual double now() const = 0;

  // The process's main queue. Before anything is installed this is a ManualQueue,
  // so core code never finds it missing.
  static MainQueue& main();
  // Installs `queue` (not owned) as the main queue; nullptr restores the default.
  static void setMain(MainQueue* queue);
};

// A queue that runs nothing by itself: tests call runPending() / advance() to run the
// work in order of due time. Thread-safe for post/after; run on one thread.
class ManualQueue : public MainQueue {
 public:
  explicit ManualQueue(double startTime = 1.7e9);
  void post(std::function<void()> fn) override;
  void after(double seconds, std::function<void()> fn) override;
  double now() const override;

  // Runs everything already due, including work that becomes due while running.
  // Returns how many items ran.
  int runPending();
  // Moves virtual time forward by `seconds`, running each item at its due time.
  int advance(double seconds);
  // Number of items waiting (due or not).
  size_t pending() const;

 private:
  mutable std::mutex mutex_;
  double now_;
  unsigned long long seq_ = 0;
  std::multimap<std::pair<double, unsigned long long>, std::function<void()>> items_;
};

}  // namespace k5
