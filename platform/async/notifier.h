#pragma once

#include <functional>
#include <memory>

#include "platform/async/listeners.h"
#include "platform/async/subscription.h"

namespace platform {

// A change notifier: listeners are called synchronously, in the order they were added, by
// notifyListeners(). Adding or removing listeners from inside a notification is safe: a listener
// added during a notification is first called by the next one, a removed listener is not called
// again (not even later in the same round). A listener that throws is reported to the
// unobserved-error sink and the others still run. The notifier may be destroyed by one of its own
// listeners; the rest of that round is then skipped. Subscriptions may outlive the notifier.
class Notifier {
 public:
  Notifier() = default;
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;
  virtual ~Notifier();

  Subscription addListener(std::function<void()> listener);
  void notifyListeners();
  bool hasListeners() const;

 private:
  std::shared_ptr<detail::ListenerList<>> listeners_ = detail::ListenerList<>::create();
};

}  // namespace platform
