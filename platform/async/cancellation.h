#pragma once

#include <functional>
#include <memory>
#include <stdexcept>

#include "platform/async/listeners.h"
#include "platform/async/subscription.h"

namespace platform {

// The error of an operation that stopped because it was cancelled.
class CancelledError : public std::runtime_error {
 public:
  CancelledError() : std::runtime_error("cancelled") {}
};

// A cancellation request shared by the one who cancels and the work that honours it. Copies share
// one state; a default-constructed token is a fresh, uncancelled one. Pass it by value into
// coroutines and check it after each wait.
class CancellationToken {
 public:
  CancellationToken();

  // Requests cancellation. The first call runs the onCancel callbacks inline, in order; later
  // calls do nothing.
  void cancel() const;
  bool isCancelled() const;
  // Throws CancelledError once cancel() was called.
  void throwIfCancelled() const;

  // Runs `callback` on cancel() while the subscription lives; at once (inline) when the token is
  // already cancelled, with an inactive subscription as the result.
  Subscription onCancel(std::function<void()> callback) const;

 private:
  struct State {
    bool cancelled = false;
    // Made with the first callback (most tokens never get one).
    std::shared_ptr<detail::ListenerList<>> callbacks;
  };
  std::shared_ptr<State> state_;
};

}  // namespace platform
