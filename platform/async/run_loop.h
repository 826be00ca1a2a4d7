#pragma once

// Running the default GLib main context until something happens: for tests and command-line tools.
// App code never calls these; it awaits.

#include <chrono>
#include <functional>
#include <type_traits>
#include <utility>

#include "platform/async/future.h"

namespace platform {

namespace detail {
// One blocking iteration of the default main context.
void iterateMainContext();
}  // namespace detail

// Runs the default main context until `future` is done, then yields its value or throws its error.
// The value is copied when T is copyable and moved out of the result otherwise. Blocks for ever if
// nothing completes the future.
template <class T>
T runUntilComplete(Future<T> future) {
  if (!future.valid()) throw std::logic_error("runUntilComplete on an empty Future");
  while (!future.isDone()) detail::iterateMainContext();
  const auto& state = detail::FutureAccess::state(future);
  state->markObserved();
  state->rethrowIfFailed();
  if constexpr (std::is_void_v<T>) {
    return;
  } else if constexpr (std::is_copy_constructible_v<T>) {
    return state->value();
  } else {
    return std::move(state->value());
  }
}

// Runs the default main context until `done()` is true (checked before each iteration, and at
// least every 10 ms, so that what another thread or process changes is seen too) or until
// `timeout` has passed. Returns the last value of `done()`.
bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);

// Runs the default main context without blocking until nothing is ready to run (pending idles,
// due timers, ready I/O); what becomes ready later is left.
void pumpPending();

// Runs the default main context until no PendingWork is left (or `timeout` has passed), then
// what is ready: so that no request or child program still in flight resumes a coroutine after
// the caller has destroyed what it works on. Returns whether none was left.
bool settlePendingWork(std::chrono::milliseconds timeout);

}  // namespace platform
