/*
 * Forwards to a shared listener list, which a round in progress keeps alive even if a listener
 * destroys the notifier.
 */
#include "platform/async/notifier.h"

#include <utility>

namespace platform {

Notifier::~Notifier() { listeners_->clear(); }

Subscription Notifier::addListener(std::function<void()> listener) {
  return listeners_->add(std::move(listener));
}

void Notifier::notifyListeners() { listeners_->notify(); }

bool Notifier::hasListeners() const { return !listeners_->empty(); }

}  // namespace platform
