/*
 * Implements the GLib-backed clock and, on top of any Clock, the one-shot and periodic Timer,
 * delay() and completesWithin(). A Timer shares its State with the callback it hands to the clock,
 * which holds it only weakly. Each firing of a periodic timer starts the next one-shot on the
 * clock, so State's id changes with every round. cancel() is the common way out for destruction
 * and move assignment.
 */
#include "platform/async/timer.h"

#include <glib.h>

#include <algorithm>
#include <utility>

namespace platform {

Clock::TimePoint SystemClock::now() const { return std::chrono::system_clock::now(); }

Clock::TimerId SystemClock::startTimer(std::chrono::milliseconds delay,
                                       std::function<void()> callback) {
  // GLib takes the interval as a guint: -5 becomes 0, and anything above G_MAXUINT is cut to it.
  auto milliseconds = std::clamp<std::chrono::milliseconds::rep>(delay.count(), 0, G_MAXUINT);
  // GLib owns the heap copy of the callback and deletes it through the last argument, whether the
  // timeout fired or was destroyed first.
  return g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(milliseconds),
      [](gpointer data) -> gboolean {
        detail::invokeGuarded(*static_cast<std::function<void()>*>(data));
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(callback)),
      [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

void SystemClock::cancelTimer(TimerId id) {
  // Source ids are guints, so a larger id would be narrowed by the cast and could hit another
  // source.
  if (id == 0 || id > G_MAXUINT) return;
  if (GSource* source = g_main_context_find_source_by_id(nullptr, static_cast<guint>(id))) {
    g_source_destroy(source);
  }
}

Clock& systemClock() {
  static SystemClock clock;
  return clock;
}

struct Timer::State {
  Clock* clock;
  std::function<void()> callback;
  std::chrono::milliseconds interval;
  bool periodic;
  bool active = true;
  Clock::TimerId id = 0;
};

Timer::Timer(std::chrono::milliseconds delay, std::function<void()> callback, Clock& clock)
    : Timer(delay, std::move(callback), clock, false) {}

Timer Timer::periodic(std::chrono::milliseconds interval, std::function<void()> callback,
                      Clock& clock) {
  return Timer(interval, std::move(callback), clock, true);
}

Timer::Timer(std::chrono::milliseconds delay, std::function<void()> callback, Clock& clock,
             bool periodic)
    : state_(std::make_shared<State>(State{&clock, std::move(callback), delay, periodic})) {
  schedule(state_, delay);
}

void Timer::schedule(const std::shared_ptr<State>& state, std::chrono::milliseconds delay) {
  // The weak pointer lets State go with its Timer, even while the clock still holds this callback.
  state->id = state->clock->startTimer(delay, [weak = std::weak_ptr<State>(state)] {
    std::shared_ptr<State> state = weak.lock();
    if (!state || !state->active) return;
    if (state->periodic) {
      // Rearmed before the callback runs, so a cancel() inside the callback finds the new id and
      // stops the next round.
      schedule(state, state->interval);
    } else {
      state->active = false;
      state->id = 0;
    }
    // `state` keeps the callback alive even if it destroys its own Timer.
    detail::invokeGuarded(state->callback);
  });
}

Timer& Timer::operator=(Timer&& other) noexcept {
  if (this != &other) {
    // Without this the timer held so far would stay registered with its clock until due.
    cancel();
    state_ = std::move(other.state_);
  }
  return *this;
}

Timer::~Timer() { cancel(); }

void Timer::cancel() {
  // Taking the state out first leaves this Timer inactive, and the local keeps State alive until
  // the end.
  std::shared_ptr<State> state = std::move(state_);
  state_ = nullptr;
  if (!state || !state->active) return;
  state->active = false;
  state->clock->cancelTimer(std::exchange(state->id, 0));
}

bool Timer::isActive() const { return state_ && state_->active; }

Future<void> delay(std::chrono::milliseconds duration, Clock& clock) {
  Promise<void> promise;
  clock.startTimer(duration, [promise] { promise.resolve(); });
  return promise.future();
}

namespace {

// Resolves `completed` with true once `future` has completed; its error stays with `future`.
Future<void> noteCompletion(Future<void> future, Promise<bool> completed) {
  try {
    co_await future;
  } catch (...) {
  }
  completed.resolve(true);
}

}  // namespace

Future<bool> completesWithin(Future<void> future, std::chrono::milliseconds limit, Clock& clock) {
  Promise<bool> completed;
  // A local of the coroutine: when the future wins, its destructor cancels the limit.
  Timer timer(
      limit, [completed] { completed.resolve(false); }, clock);
  spawn(noteCompletion(std::move(future), completed));
  Future<bool> result = completed.future();
  const bool inTime = co_await result;
  co_return inTime;
}

}  // namespace platform
