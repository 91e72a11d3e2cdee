#pragma once
// Whether the session's 0.1 s poll may read the unit's controls now.
//
// Two kinds of say, kept apart so that neither undoes the other:
//  - open or shut: the session opens the gate once a connected unit's controls can be read
//    and shuts it when the unit leaves and while it writes an imported state;
//  - holds: a control the user is moving holds the gate, so that no read shows the unit's
//    earlier value under the user's hand, and lets go when the user has finished. Each
//    holder counts once however often it holds, and letting go of a gate it does not hold
//    does nothing. A holder that goes away lets go first.
// The poll reads only while the gate is open and nobody holds it. Main thread only.
#include <algorithm>
#include <vector>

namespace k5 {

class PollGate {
 public:
  void setOpen(bool open) { open_ = open; }
  bool isOpen() const { return open_; }

  void hold(const void* holder) {
    if (!isHeldBy(holder)) holders_.push_back(holder);
  }
  void release(const void* holder) { std::erase(holders_, holder); }
  void setHeld(const void* holder, bool held) { held ? hold(holder) : release(holder); }
  bool isHeldBy(const void* holder) const {
    return std::find(holders_.begin(), holders_.end(), holder) != holders_.end();
  }
  bool isHeld() const { return !holders_.empty(); }

  bool mayRead() const { return open_ && holders_.empty(); }

  // Shut, nobody holding (tests).
  void reset() {
    open_ = false;
    holders_.clear();
  }

 private:
  bool open_ = false;
  std::vector<const void*> holders_;
};

}  // namespace k5
