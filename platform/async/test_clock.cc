/*
 * Simulates time with a list of pending timers and a current time that only advance() moves.
 * Cancelled timers leave the list at once, fired ones just before their callback runs.
 */
#include "platform/async/test_clock.h"

#include <algorithm>
#include <utility>

namespace platform {

TestClock::TestClock(TimePoint start) : now_(start) {}

TestClock::~TestClock() = default;

Clock::TimerId TestClock::startTimer(std::chrono::milliseconds delay,
                                     std::function<void()> callback) {
  TimerId id = ++lastId_;
  timers_.push_back(
      {now_ + std::max(delay, std::chrono::milliseconds(0)), id, std::move(callback)});
  return id;
}

void TestClock::cancelTimer(TimerId id) {
  std::erase_if(timers_, [id](const PendingTimer& timer) { return timer.id == id; });
}

void TestClock::advance(std::chrono::milliseconds by) {
  // From 0, advance(100) fires a timer due at 30; if its callback starts one of 50, that is due at
  // 80 and fires too.
  const TimePoint end = now_ + by;
  for (;;) {
    // Earliest due first; ids grow with start order, so they break ties.
    auto next = std::min_element(timers_.begin(), timers_.end(),
                                 [](const PendingTimer& a, const PendingTimer& b) {
                                   return a.due != b.due ? a.due < b.due : a.id < b.id;
                                 });
    if (next == timers_.end() || next->due > end) break;
    now_ = std::max(now_, next->due);
    // Moved out and erased before the call, because the callback may start or cancel timers and so
    // invalidate `next`.
    std::function<void()> callback = std::move(next->callback);
    timers_.erase(next);
    detail::invokeGuarded(callback);
  }
  // A callback may itself call advance() and pass `end`; the max keeps time from running
  // backwards.
  now_ = std::max(now_, end);
}

}  // namespace platform
