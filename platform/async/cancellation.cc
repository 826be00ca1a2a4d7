/*
 * Keeps one cancelled flag and a callback list per token state, so every copy of a token sees the
 * same request.
 */
#include "platform/async/cancellation.h"

#include <utility>

namespace platform {

CancellationToken::CancellationToken() : state_(std::make_shared<State>()) {}

void CancellationToken::cancel() const {
  if (state_->cancelled) return;
  state_->cancelled = true;
  // Held locally because a callback may drop the last token and its state. The flag is already
  // set, so a nested cancel() returns at once.
  std::shared_ptr<detail::ListenerList<>> callbacks = state_->callbacks;
  if (!callbacks) return;
  callbacks->notify();
  callbacks->clear();
}

bool CancellationToken::isCancelled() const { return state_->cancelled; }

void CancellationToken::throwIfCancelled() const {
  if (state_->cancelled) throw CancelledError();
}

Subscription CancellationToken::onCancel(std::function<void()> callback) const {
  if (state_->cancelled) {
    detail::invokeGuarded(callback);
    return Subscription();
  }
  if (!state_->callbacks) state_->callbacks = detail::ListenerList<>::create();
  return state_->callbacks->add(std::move(callback));
}

}  // namespace platform
