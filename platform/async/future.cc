/*
 * Completes results, resumes their waiters and reports errors that nobody awaited. Completion
 * marks a result done, takes its waiters out and resumes them inline, so the completing call
 * returns after them. A failed result still unobserved when destroyed passes its error to the
 * current sink. Nothing is locked, so all calls belong on the main thread.
 */
#include "platform/async/future.h"

#include <glib.h>

#include <cstdio>
#include <utility>

namespace platform {
namespace {

void printToStderr(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "unobserved async error: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "unobserved async error of a non-standard type\n");
  }
}

ErrorSink& currentSink() {
  static ErrorSink sink = printToStderr;
  return sink;
}

}  // namespace

ErrorSink setUnobservedErrorSink(ErrorSink sink) {
  ErrorSink previous = std::move(currentSink());
  currentSink() = sink ? std::move(sink) : ErrorSink(printToStderr);
  return previous;
}

void reportUnobservedError(std::exception_ptr error) noexcept {
  if (!error) return;
  try {
    // A copy, so that a sink that replaces itself stays alive until it returns.
    ErrorSink sink = currentSink();
    sink(error);
  } catch (...) {
    std::fprintf(stderr, "the unobserved-error sink threw\n");
    printToStderr(error);
  }
}

namespace detail {

void postToMainLoop(std::function<void()> fn) {
  // The destroy notify frees the function, also when the source is removed before it ran.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        invokeGuarded(*static_cast<std::function<void()>*>(data));
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(fn)),
      [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

StateBase::~StateBase() {
  if (error_ && !observed_) reportUnobservedError(error_);
}

void StateBase::resume(std::coroutine_handle<> first,
                       std::vector<std::coroutine_handle<>> more) noexcept {
  if (first) first.resume();
  for (std::coroutine_handle<> waiter : more) waiter.resume();
}

void StateBase::finish() noexcept {
  if (done_) return;
  // Set before resuming: a waiter that awaits this result again then continues without suspending.
  done_ = true;
  std::coroutine_handle<> first = std::exchange(firstWaiter_, nullptr);
  std::vector<std::coroutine_handle<>> more = std::move(moreWaiters_);
  moreWaiters_.clear();
  resume(first, std::move(more));
}

void StateBase::finishAndRelease(std::shared_ptr<StateBase> state) noexcept {
  if (state->done_) return;
  state->done_ = true;
  std::coroutine_handle<> first = std::exchange(state->firstWaiter_, nullptr);
  std::vector<std::coroutine_handle<>> more = std::move(state->moreWaiters_);
  state->moreWaiters_.clear();
  // With a single awaiter handed the only future, the count drops from 2 to 1 here, which lets
  // await_resume() move the value.
  state.reset();
  resume(first, std::move(more));
}

}  // namespace detail

Future<void> whenAll(std::vector<Future<void>> futures) {
  std::exception_ptr firstError;
  // Waits in index order: if member 2 fails before member 0 does, member 0's error is still the
  // one rethrown.
  for (std::size_t i = 0; i < futures.size(); ++i) {
    Future<void> member = futures[i];
    try {
      co_await member;
    } catch (...) {
      if (!firstError) firstError = std::current_exception();
    }
  }
  if (firstError) std::rethrow_exception(firstError);
}

}  // namespace platform
