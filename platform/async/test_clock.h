#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "platform/async/timer.h"

namespace platform {

// A Clock for tests: time stands still until advance() moves it, firing the timers that fall due
// on the way in time order (ties in start order), each with now() at its due time. Timers started
// by a callback fire within the same advance() when they fall due before its end.
class TestClock final : public Clock {
 public:
  explicit TestClock(TimePoint start = TimePoint(std::chrono::hours(24 * 365 * 54)));
  ~TestClock() override;

  TimePoint now() const override { return now_; }
  TimerId startTimer(std::chrono::milliseconds delay, std::function<void()> callback) override;
  void cancelTimer(TimerId id) override;

  void advance(std::chrono::milliseconds by);
  // Timers started and not yet fired or cancelled.
  std::size_t pendingTimers() const { return timers_.size(); }

 private:
  struct PendingTimer {
    TimePoint due;
    TimerId id;
    std::function<void()> callback;
  };

  TimePoint now_;
  TimerId lastId_ = 0;
  std::vector<PendingTimer> timers_;
};

}  // namespace platform
