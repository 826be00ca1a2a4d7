#pragma once

// Future<T>: the result of an eager coroutine, and Promise<T>, its completer for callback APIs.
//
// A coroutine that returns Future<T> starts running when it is called and runs to its first
// suspension. The Future is a copyable handle on a shared result: any number of coroutines may
// `co_await` it, before or after it completes, or it may be dropped. A dropped future keeps running
// to its end. An exception that no one ever awaited is handed to the unobserved-error sink exactly
// once, when the last handle on the failed result goes away (see setUnobservedErrorSink).
//
// Resumption: when a result completes, its awaiters resume inline, in the order they started to
// wait, before the completing call (the coroutine's end, Promise::resolve, Promise::reject)
// returns. Everything runs on the one main thread.
//
// Awaiting a Future<T> yields a copy of the value when T is copyable. For a move-only T it yields a
// `const T&` into the shared result, valid while any Future handle on that result lives; keep the
// future in a named variable when you bind the reference.

#include <coroutine>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

namespace platform {

template <class T>
class Future;
namespace detail {
template <class T>
class PromiseBase;
}  // namespace detail

// Receives errors of futures that nobody awaited and of listeners that threw.
using ErrorSink = std::function<void(std::exception_ptr)>;

// Installs the process-wide sink and returns the previous one. An empty function restores the
// default sink, which prints the error to stderr.
ErrorSink setUnobservedErrorSink(ErrorSink sink);

// Hands `error` to the current sink. Never throws (a throwing sink is reported to stderr).
void reportUnobservedError(std::exception_ptr error) noexcept;

// The error of a future whose Promise (or stream whose controller) was dropped without a result.
class BrokenPromise : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

namespace detail {

// Runs `fn` and reports anything it throws to the sink.
template <class Fn, class... Args>
void invokeGuarded(Fn& fn, Args&&... args) noexcept {
  try {
    fn(std::forward<Args>(args)...);
  } catch (...) {
    reportUnobservedError(std::current_exception());
  }
}

// Posts `fn` to run on the next iteration of the default main context.
void postToMainLoop(std::function<void()> fn);

class StateBase {
 public:
  StateBase() = default;
  StateBase(const StateBase&) = delete;
  StateBase& operator=(const StateBase&) = delete;
  ~StateBase();

  bool done() const { return done_; }
  bool hasError() const { return done_ && error_ != nullptr; }
  void markObserved() { observed_ = true; }
  void addWaiter(std::coroutine_handle<> waiter) {
    // (Nearly every result has one awaiter: it takes no allocation.)
    if (!firstWaiter_) {
      firstWaiter_ = waiter;
    } else {
      moreWaiters_.push_back(waiter);
    }
  }
  void setError(std::exception_ptr error) { error_ = std::move(error); }
  void rethrowIfFailed() const {
    if (error_) std::rethrow_exception(error_);
  }
  // Marks the result complete and resumes the waiters inline. The caller keeps the state alive.
  void finish() noexcept;
  // The same for a state handed over with `state`: it is let go before the waiters resume (their
  // awaiters hold it), so that a waiter may find itself its only holder.
  static void finishAndRelease(std::shared_ptr<StateBase> state) noexcept;

 private:
  bool done_ = false;
  bool observed_ = false;
  std::exception_ptr error_;
  // The awaiters in the order they started to wait: the first, then the others.
  std::coroutine_handle<> firstWaiter_;
  std::vector<std::coroutine_handle<>> moreWaiters_;
  // Resumes the waiters taken from a state that is done.
  static void resume(std::coroutine_handle<> first, std::vector<std::coroutine_handle<>> more) noexcept;
};

template <class T>
class State : public StateBase {
 public:
  void setValue(T value) { value_.emplace(std::move(value)); }
  T& value() { return *value_; }

 private:
  std::optional<T> value_;
};

template <>
class State<void> : public StateBase {};

// What `co_await Future<T>` yields.
template <class T, bool copy = std::is_copy_constructible_v<T>>
struct AwaitResultOf {
  using type = T;
};
template <class T>
struct AwaitResultOf<T, false> {
  using type = const T&;
};
template <>
struct AwaitResultOf<void, false> {
  using type = void;
};
template <class T>
using AwaitResult = typename AwaitResultOf<T>::type;

// `handedOver`: the awaited Future was a temporary (or moved), which gave its hold on the result
// to the awaiter; when nothing else holds the result then, its value is moved out, not copied.
template <class T>
class FutureAwaiter {
 public:
  FutureAwaiter(std::shared_ptr<State<T>> state, bool handedOver)
      : state_(std::move(state)), handedOver_(handedOver) {
    state_->markObserved();
  }
  bool await_ready() const noexcept { return state_->done(); }
  void await_suspend(std::coroutine_handle<> waiter) { state_->addWaiter(waiter); }
  AwaitResult<T> await_resume() const {
    state_->rethrowIfFailed();
    if constexpr (std::is_copy_constructible_v<T> && !std::is_void_v<T>) {
      if (handedOver_ && state_.use_count() == 1) return std::move(state_->value());
    }
    if constexpr (!std::is_void_v<T>) return state_->value();
  }

 private:
  std::shared_ptr<State<T>> state_;
  bool handedOver_;
};

// Waits for a Future's completion without taking its value; rethrows its error.
template <class T>
class CompletionAwaiter {
 public:
  explicit CompletionAwaiter(std::shared_ptr<State<T>> state) : state_(std::move(state)) {
    state_->markObserved();
  }
  bool await_ready() const noexcept { return state_->done(); }
  void await_suspend(std::coroutine_handle<> waiter) { state_->addWaiter(waiter); }
  void await_resume() const { state_->rethrowIfFailed(); }

 private:
  std::shared_ptr<State<T>> state_;
};

// Ends a Future coroutine: frees the frame first, then resumes the awaiters.
class FinalAwaiter {
 public:
  FinalAwaiter() noexcept {}
  bool await_ready() const noexcept { return false; }
  template <class P>
  void await_suspend(std::coroutine_handle<P> coroutine) noexcept {
    std::shared_ptr<StateBase> state = std::move(coroutine.promise().state);
    coroutine.destroy();
    StateBase::finishAndRelease(std::move(state));
  }
  void await_resume() const noexcept {}
};

template <class T>
class CoroutinePromiseBase {
 public:
  Future<T> get_return_object() { return Future<T>(state); }
  std::suspend_never initial_suspend() noexcept { return {}; }
  FinalAwaiter final_suspend() noexcept { return FinalAwaiter(); }
  void unhandled_exception() noexcept { state->setError(std::current_exception()); }

  std::shared_ptr<State<T>> state = std::make_shared<State<T>>();
};

template <class T>
class CoroutinePromise : public CoroutinePromiseBase<T> {
 public:
  void return_value(T value) { this->state->setValue(std::move(value)); }
};

template <>
class CoroutinePromise<void> : public CoroutinePromiseBase<void> {
 public:
  void return_void() noexcept {}
};

struct FutureAccess;

template <class T>
class FutureBase {
 public:
  using promise_type = CoroutinePromise<T>;

  // False for a default-constructed Future, which has no result to wait for.
  bool valid() const { return state_ != nullptr; }
  bool isDone() const { return state_ && state_->done(); }
  bool hasError() const { return state_ && state_->hasError(); }

  FutureAwaiter<T> operator co_await() const& {
    if (!state_) throw std::logic_error("co_await on an empty Future");
    return FutureAwaiter<T>(state_, false);
  }
  // A temporary (or moved) Future hands its hold on the result to the awaiter and is empty after.
  FutureAwaiter<T> operator co_await() && {
    if (!state_) throw std::logic_error("co_await on an empty Future");
    return FutureAwaiter<T>(std::move(state_), true);
  }

 protected:
  FutureBase() = default;
  explicit FutureBase(std::shared_ptr<State<T>> state) : state_(std::move(state)) {}

  static std::shared_ptr<State<T>> failedState(std::exception_ptr error) {
    auto state = std::make_shared<State<T>>();
    state->setError(std::move(error));
    state->finish();
    return state;
  }

 private:
  friend struct FutureAccess;
  std::shared_ptr<State<T>> state_;
};

struct FutureAccess {
  template <class T>
  static const std::shared_ptr<State<T>>& state(const FutureBase<T>& future) {
    return future.state_;
  }
  // Awaits the completion of `future` (not empty), yielding nothing.
  template <class T>
  static CompletionAwaiter<T> completion(const FutureBase<T>& future) {
    return CompletionAwaiter<T>(future.state_);
  }
  // The value of the completed `future`: moved out when `future` was its result's only holder,
  // copied otherwise.
  template <class T>
  static T take(FutureBase<T>&& future) {
    std::shared_ptr<State<T>> state = std::move(future.state_);
    if (state.use_count() == 1) return std::move(state->value());
    return state->value();
  }
};

}  // namespace detail

template <class T>
class [[nodiscard]] Future : public detail::FutureBase<T> {
 public:
  static_assert(!std::is_reference_v<T>, "Future<T&> is not supported");

  Future() = default;

  static Future ready(T value) {
    auto state = std::make_shared<detail::State<T>>();
    state->setValue(std::move(value));
    state->finish();
    return Future(std::move(state));
  }
  static Future failed(std::exception_ptr error) {
    return Future(detail::FutureBase<T>::failedState(std::move(error)));
  }

 private:
  friend class detail::CoroutinePromiseBase<T>;
  friend class detail::PromiseBase<T>;
  explicit Future(std::shared_ptr<detail::State<T>> state)
      : detail::FutureBase<T>(std::move(state)) {}
};

template <>
class [[nodiscard]] Future<void> : public detail::FutureBase<void> {
 public:
  Future() = default;

  static Future ready() {
    auto state = std::make_shared<detail::State<void>>();
    state->finish();
    return Future(std::move(state));
  }
  static Future failed(std::exception_ptr error) { return Future(failedState(std::move(error))); }

 private:
  friend class detail::CoroutinePromiseBase<void>;
  friend class detail::PromiseBase<void>;
  explicit Future(std::shared_ptr<detail::State<void>> state)
      : detail::FutureBase<void>(std::move(state)) {}
};

namespace detail {

// Shared by all copies of one Promise; when the last copy goes without a result, the future fails
// with BrokenPromise. That failure is delivered from the main loop, not from the destructor.
template <class T>
class Completer {
 public:
  Completer() : state(std::make_shared<State<T>>()) {}
  Completer(const Completer&) = delete;
  Completer& operator=(const Completer&) = delete;
  ~Completer() {
    if (!state || state->done()) return;
    postToMainLoop([state = std::move(state)] {
      if (state->done()) return;
      state->setError(std::make_exception_ptr(BrokenPromise("promise dropped without a result")));
      state->finish();
    });
  }

  std::shared_ptr<State<T>> state;
};

template <class T>
class PromiseBase {
 public:
  Future<T> future() const { return Future<T>(completer_->state); }
  bool isCompleted() const { return completer_->state->done(); }

  // Fails the future with `error`; a no-op once the future is complete.
  void reject(std::exception_ptr error) const {
    std::shared_ptr<State<T>> state = completer_->state;
    if (state->done()) return;
    state->setError(std::move(error));
    state->finish();
  }

 protected:
  std::shared_ptr<Completer<T>> completer_ = std::make_shared<Completer<T>>();
};

}  // namespace detail

// The completer of a Future<T> for callback APIs. Copies share one result; resolving or rejecting
// a completed promise does nothing. Awaiters resume inline inside resolve/reject.
template <class T>
class Promise : public detail::PromiseBase<T> {
 public:
  Promise() = default;

  void resolve(T value) const {
    std::shared_ptr<detail::State<T>> state = this->completer_->state;
    if (state->done()) return;
    state->setValue(std::move(value));
    state->finish();
  }

  // As resolve(), by the last copy of a promise that is done with then (it is empty after): it
  // lets go of the result before the awaiters resume, so that an awaiter handed the only future
  // takes the value moved, not copied (a large message would be copied on the main loop).
  void resolveLast(T value) && {
    std::shared_ptr<detail::Completer<T>> completer = std::move(this->completer_);
    if (completer.use_count() > 1) {
      Promise(std::move(completer)).resolve(std::move(value));
      return;
    }
    std::shared_ptr<detail::State<T>> state = std::move(completer->state);
    completer.reset();
    if (state->done()) return;
    state->setValue(std::move(value));
    detail::StateBase::finishAndRelease(std::move(state));
  }

 private:
  explicit Promise(std::shared_ptr<detail::Completer<T>> completer) {
    this->completer_ = std::move(completer);
  }
};

template <>
class Promise<void> : public detail::PromiseBase<void> {
 public:
  void resolve() const {
    std::shared_ptr<detail::State<void>> state = completer_->state;
    if (state->done()) return;
    state->finish();
  }
};

// Marks `future` as deliberately not awaited ("started without waiting"). It keeps running; an
// error it ends with goes to the unobserved-error sink.
template <class T>
void spawn(Future<T> future) {
  (void)future;
}

// Completes once every member has completed. Yields the values in the order of `futures`, or fails
// with the error of the first member (in that order) that failed; the errors of the other members
// count as observed. The value of a member that nothing else holds is moved, not copied.
template <class T>
Future<std::vector<T>> whenAll(std::vector<Future<T>> futures) {
  static_assert(std::is_copy_constructible_v<T>, "whenAll needs a copyable T");
  std::exception_ptr firstError;
  for (std::size_t i = 0; i < futures.size(); ++i) {
    try {
      co_await detail::FutureAccess::completion(futures[i]);
    } catch (...) {
      if (!firstError) firstError = std::current_exception();
    }
  }
  if (firstError) std::rethrow_exception(firstError);
  std::vector<T> values;
  values.reserve(futures.size());
  for (Future<T>& member : futures) values.push_back(detail::FutureAccess::take(std::move(member)));
  co_return values;
}

Future<void> whenAll(std::vector<Future<void>> futures);

namespace detail {

// Waits for a Future's completion and leaves its result alone: not taken, not rethrown, and an
// error not counted as observed.
template <class T>
class SettleAwaiter {
 public:
  explicit SettleAwaiter(std::shared_ptr<State<T>> state) : state_(std::move(state)) {}
  bool await_ready() const noexcept { return state_->done(); }
  void await_suspend(std::coroutine_handle<> waiter) { state_->addWaiter(waiter); }
  void await_resume() const noexcept {}

 private:
  std::shared_ptr<State<T>> state_;
};

}  // namespace detail

// Completes once `future` (not empty) has, and never fails: its value or error stays in it for
// whoever awaits it after, neither taken nor copied here (for a future waited for before it is
// handed on; an error that no one awaits then still reaches the sink).
template <class T>
Future<void> completion(Future<T> future) {
  co_await detail::SettleAwaiter<T>(detail::FutureAccess::state(future));
}

}  // namespace platform
