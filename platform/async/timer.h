#pragma once

// Time: an injectable Clock (the wall-clock time and one-shot callbacks), Timer (one-shot or
// periodic, cancelled by cancel() or destruction) and delay(). The default clock is the system's,
// driven by the default GLib main context; tests pass a TestClock (test_clock.h) instead.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "platform/async/future.h"

namespace platform {

class Clock {
 public:
  using TimePoint = std::chrono::system_clock::time_point;
  using TimerId = std::uint64_t;

  virtual ~Clock() = default;

  // The current wall-clock time.
  virtual TimePoint now() const = 0;

  // Calls `callback` once, `delay` from now (a negative delay counts as zero). Returns an id for
  // cancelTimer. The callback runs from the main loop (or the test clock's advance).
  virtual TimerId startTimer(std::chrono::milliseconds delay, std::function<void()> callback) = 0;

  // Cancels a timer that has not fired yet; does nothing for a fired or cancelled one.
  virtual void cancelTimer(TimerId id) = 0;
};

// The system clock: std::chrono::system_clock and GLib timeouts on the default main context.
class SystemClock final : public Clock {
 public:
  TimePoint now() const override;
  TimerId startTimer(std::chrono::milliseconds delay, std::function<void()> callback) override;
  void cancelTimer(TimerId id) override;
};

// The process-wide SystemClock, the default wherever a Clock can be passed.
Clock& systemClock();

// Calls a callback after a delay, once or periodically, until cancelled or destroyed. A periodic
// timer first fires one interval after it starts. The callback may cancel, replace or destroy its
// own Timer. The clock must outlive the timer.
class Timer {
 public:
  Timer() = default;
  // A one-shot timer.
  Timer(std::chrono::milliseconds delay, std::function<void()> callback,
        Clock& clock = systemClock());
  static Timer periodic(std::chrono::milliseconds interval, std::function<void()> callback,
                        Clock& clock = systemClock());

  Timer(Timer&& other) noexcept = default;
  Timer& operator=(Timer&& other) noexcept;
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;
  ~Timer();

  void cancel();
  // True until a one-shot timer has fired, or until cancel().
  bool isActive() const;

 private:
  struct State;
  Timer(std::chrono::milliseconds delay, std::function<void()> callback, Clock& clock,
        bool periodic);
  static void schedule(const std::shared_ptr<State>& state, std::chrono::milliseconds delay);

  std::shared_ptr<State> state_;
};

// Completes `duration` from now.
Future<void> delay(std::chrono::milliseconds duration, Clock& clock = systemClock());

// Yields true as soon as `future` completes (with a value or an error), false when `limit` runs out
// first; `future` itself goes on either way. An error of `future` is not passed on (and counts as
// seen): await `future` for it.
Future<bool> completesWithin(Future<void> future, std::chrono::milliseconds limit,
                             Clock& clock = systemClock());

namespace detail {
template <class T>
Future<void> completionOf(Future<T> future) {
  co_await future;
}
}  // namespace detail

// The same for a future with a value (kept by `future`).
template <class T>
Future<bool> completesWithin(Future<T> future, std::chrono::milliseconds limit,
                             Clock& clock = systemClock()) {
  return completesWithin(detail::completionOf(std::move(future)), limit, clock);
}

}  // namespace platform
