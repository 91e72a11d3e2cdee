/*
 * Keeps observers as token-tagged entries under one mutex and delivers a post by first copying the
 * matching handlers, then calling each outside the lock. That lets a handler add or remove
 * observers without deadlocking on the same mutex.
 */
#include "core/state/NotificationCenter.h"

#include <algorithm>

namespace k5 {

NotificationCenter& NotificationCenter::defaultCenter() {
  static NotificationCenter center;
  return center;
}

NotificationCenter::Token NotificationCenter::addObserver(const std::string& name, Handler handler) {
  std::lock_guard lock(mutex_);
  Token t = next_++;
  // The handler sits behind a shared_ptr so that post's copy keeps it alive even if the entry is
  // erased mid-delivery.
  entries_.push_back({t, name, std::make_shared<Handler>(std::move(handler))});
  return t;
}

void NotificationCenter::removeObserver(Token token) {
  std::lock_guard lock(mutex_);
  std::erase_if(entries_, [token](const Entry& e) { return e.token == token; });
}

void NotificationCenter::removeAll() {
  std::lock_guard lock(mutex_);
  entries_.clear();
}

void NotificationCenter::post(const std::string& name, std::any object, UserInfo userInfo) {
  std::vector<std::pair<Token, std::shared_ptr<Handler>>> targets;
  {
    std::lock_guard lock(mutex_);
    for (const auto& e : entries_)
      if (e.name == name) targets.emplace_back(e.token, e.handler);
  }
  const Notification n{name, std::move(object), std::move(userInfo)};
  for (auto& [token, handler] : targets) {
    // An earlier observer may have removed this one; skip it then.
    {
      std::lock_guard lock(mutex_);
      // Checked again under the lock for each target; observers added during this post are not in
      // targets, so they first hear the next one.
      if (std::none_of(entries_.begin(), entries_.end(), [t = token](const Entry& e) { return e.token == t; }))
        continue;
    }
    (*handler)(n);
  }
}

ObserverToken observe(const std::string& name, NotificationCenter::Handler handler) {
  auto& c = NotificationCenter::defaultCenter();
  return ObserverToken(c, c.addObserver(name, std::move(handler)));
}

}  // namespace k5
