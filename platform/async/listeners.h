#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "platform/async/future.h"
#include "platform/async/subscription.h"

namespace platform::detail {

// An ordered list of callbacks that may be added or removed while it is being notified: a callback
// added during a notification is first called by the next one; a callback removed during a
// notification is not called again, not even later in the same round. A callback that throws is
// reported to the unobserved-error sink and the others still run.
template <class... Args>
class ListenerList : public std::enable_shared_from_this<ListenerList<Args...>> {
 public:
  using Callback = std::function<void(const Args&...)>;

  static std::shared_ptr<ListenerList> create() { return std::make_shared<ListenerList>(); }

  Subscription add(Callback callback) {
    std::uint64_t id = ++lastId_;
    entries_.push_back(std::make_unique<Entry>(Entry{id, std::move(callback), true}));
    return Subscription([list = this->weak_from_this(), id] {
      if (auto self = list.lock()) self->remove(id);
    });
  }

  void notify(const Args&... args) {
    std::shared_ptr<ListenerList> keepAlive = this->shared_from_this();
    ++depth_;
    const std::size_t count = entries_.size();
    for (std::size_t i = 0; i < count; ++i) {
      // Entries stay in place (and their callbacks alive) until the outermost round ends.
      Entry* entry = entries_[i].get();
      if (entry->active) invokeGuarded(entry->callback, args...);
    }
    if (--depth_ == 0 && removed_) compact();
  }

  bool empty() const {
    for (const auto& entry : entries_) {
      if (entry->active) return false;
    }
    return true;
  }

  // Deactivates every callback (for the owner's destruction).
  void clear() {
    for (auto& entry : entries_) entry->active = false;
    removed_ = true;
    if (depth_ == 0) compact();
  }

 private:
  struct Entry {
    std::uint64_t id;
    Callback callback;
    bool active;
  };

  void remove(std::uint64_t id) {
    for (auto& entry : entries_) {
      if (entry->id == id) entry->active = false;
    }
    removed_ = true;
    if (depth_ == 0) compact();
  }

  void compact() {
    std::vector<std::unique_ptr<Entry>> kept, gone;
    for (auto& entry : entries_) (entry->active ? kept : gone).push_back(std::move(entry));
    entries_ = std::move(kept);
    removed_ = false;
    // Destroyed once the list is whole again: a callback may own its own subscription (or
    // another's), which its destruction cancels.
    ++depth_;
    gone.clear();
    if (--depth_ == 0 && removed_) compact();
  }

  std::vector<std::unique_ptr<Entry>> entries_;
  std::uint64_t lastId_ = 0;
  int depth_ = 0;
  bool removed_ = false;
};

}  // namespace platform::detail
