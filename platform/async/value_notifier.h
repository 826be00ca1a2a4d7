#pragma once

// A change notifier that holds one value: setValue() notifies when the value changes.

#include <initializer_list>
#include <utility>
#include <vector>

#include "platform/async/notifier.h"

namespace platform {

template <class T>
class ValueNotifier : public Notifier {
 public:
  explicit ValueNotifier(T value = T()) : value_(std::move(value)) {}

  const T& value() const { return value_; }
  void setValue(T value) {
    if (value_ == value) return;
    value_ = std::move(value);
    notifyListeners();
  }

 private:
  T value_;
};

}  // namespace platform

namespace platform {

// One listenable made of several: notifies whenever any of them does. The notifiers must outlive
// it (or be dropped with it).
class MergedNotifier : public Notifier {
 public:
  explicit MergedNotifier(std::initializer_list<Notifier*> notifiers) {
    for (Notifier* notifier : notifiers) {
      subscriptions_.push_back(notifier->addListener([this] { notifyListeners(); }));
    }
  }

 private:
  std::vector<Subscription> subscriptions_;
};

}  // namespace platform
