#pragma once
// The process's notification center: named notifications with an optional object and a
// userInfo dictionary, delivered synchronously on the posting thread.
//
// Observers that touch widgets must be on the main thread; every poster in the core posts
// from the main thread except the audio device manager's sample-rate listener (see
// NotificationNames.h), whose observers hop to the main queue themselves.
#include <any>
#include <cassert>
#include <cstdint>
#include <functional>
#include <memory>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace k5 {

using UserInfo = std::map<std::string, std::any>;

struct Notification {
  std::string name;
  std::any object;
  UserInfo userInfo;

  // Convenience readers; give `fallback` when the entry (or the object) is missing. One of
  // another type is the poster's mistake, not a message: it stops a debug build, and gives
  // `fallback` in a release build.
  template <typename T>
  T info(const std::string& key, T fallback = {}) const {
    auto it = userInfo.find(key);
    if (it == userInfo.end()) return fallback;
    if (const T* v = std::any_cast<T>(&it->second)) return *v;
    assert(!"a notification's userInfo entry has another type than its reader expects");
    return fallback;
  }
  template <typename T>
  T objectAs(T fallback = {}) const {
    if (const T* v = std::any_cast<T>(&object)) return *v;
    assert(!object.has_value() && "a notification's object has another type than its reader expects");
    return fallback;
  }
};

class NotificationCenter {
 public:
  using Token = std::uint64_t;
  using Handler = std::function<void(const Notification&)>;

  static NotificationCenter& defaultCenter();

  // Observes every notification named `name`. Returns a token for removeObserver.
  Token addObserver(const std::string& name, Handler handler);
  void removeObserver(Token token);
  // Removes every observer (tests).
  void removeAll();

  // Delivers to the observers registered at the moment of posting, in registration order.
  // An observer may add or remove observers while being called.
  void post(const std::string& name, std::any object = {}, UserInfo userInfo = {});

 private:
  struct Entry {
    Token token;
    std::string name;
    std::shared_ptr<Handler> handler;
  };
  std::mutex mutex_;
  Token next_ = 1;
  std::vector<Entry> entries_;
};

// Removes its observer when destroyed: views and services hold one per observation.
class ObserverToken {
 public:
  ObserverToken() = default;
  ObserverToken(NotificationCenter& center, NotificationCenter::Token token)
      : center_(&center), token_(token) {}
  ObserverToken(ObserverToken&& o) noexcept : center_(o.center_), token_(o.token_) { o.center_ = nullptr; }
  ObserverToken& operator=(ObserverToken&& o) noexcept {
    if (this != &o) {
      reset();
      center_ = o.center_;
      token_ = o.token_;
      o.center_ = nullptr;
    }
    return *this;
  }
  ~ObserverToken() { reset(); }
  void reset() {
    if (center_) center_->removeObserver(token_);
    center_ = nullptr;
  }

 private:
  NotificationCenter* center_ = nullptr;
  NotificationCenter::Token token_ = 0;
};

// Shorthand: observe on the default center, removed with the returned token.
ObserverToken observe(const std::string& name, NotificationCenter::Handler handler);

}  // namespace k5
