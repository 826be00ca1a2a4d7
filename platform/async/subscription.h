#pragma once

#include <functional>

namespace platform {

// A registration (a stream listener, a notifier listener, a cancellation callback) that ends when
// this handle is cancelled or destroyed. Move-only; cancelling twice does nothing.
class [[nodiscard]] Subscription {
 public:
  Subscription() = default;
  explicit Subscription(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
  Subscription(Subscription&& other) noexcept : cancel_(std::move(other.cancel_)) {
    other.cancel_ = nullptr;
  }
  Subscription& operator=(Subscription&& other) noexcept {
    if (this != &other) {
      cancel();
      cancel_ = std::move(other.cancel_);
      other.cancel_ = nullptr;
    }
    return *this;
  }
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  ~Subscription() { cancel(); }

  bool isActive() const { return cancel_ != nullptr; }

  void cancel() {
    std::function<void()> cancel = std::move(cancel_);
    cancel_ = nullptr;
    if (cancel) cancel();
  }

 private:
  std::function<void()> cancel_;
};

}  // namespace platform
