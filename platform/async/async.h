#pragma once

// The async layer: one thread, one GLib main loop (the default main context), no locks.
//
// Every long operation is asynchronous on the main loop, written as a coroutine that returns
// Future<T> (future.h). Calling it starts it at once; it runs to its first suspension and goes on
// when what it awaits completes. A future may be awaited by any number of coroutines or dropped
// (spawn() says so deliberately); a dropped future keeps running, and an error nobody awaited
// goes to the sink set with setUnobservedErrorSink(). Awaiters resume inline when a result
// completes; streams, dropped promises and frame callbacks deliver from the main loop instead.
//
//   future.h        Future<T>, Promise<T>, spawn, whenAll, the unobserved-error sink
//   stream.h        StreamController<T>, Stream<T>, Broadcast<T>
//   subscription.h  Subscription (RAII end of a listener registration)
//   notifier.h      Notifier (change notifier)
//   cancellation.h  CancellationToken, CancelledError
//   timer.h         Clock, SystemClock, Timer, delay
//   test_clock.h    TestClock (tests)
//   frame.h         afterFrame, nextFrame, loopTurn
//   loop_slice.h    LoopSlice (a byte-moving loop's share of the main loop)
//   run_loop.h      runUntilComplete, pumpUntil, pumpPending (tests and tools)
//
// Rules for coroutine code. The compiler is g++ 12, whose coroutine support has known faults;
// the test suite runs under AddressSanitizer and UndefinedBehaviorSanitizer, where they show.
//
// - Coroutine functions take their parameters by value. Never hold a reference, a pointer into a
//   container or a std::string_view across a co_await.
// - A member coroutine may use `this` only when the object outlives the call: a service in the
//   registry does; a screen does not, so capture its liveness handle and check it after every
//   co_await before touching the screen.
// - No coroutine lambdas with captures: write a named member or free function.
// - Await a call directly: `T value = co_await f(args);`. g++ 12 compiles this form correctly
//   for every argument that is a variable (copied or moved), a value a function returns, or a
//   temporary of a class with a constructor (std::string, std::optional, nlohmann::json, Future),
//   also when the call throws or the awaited future fails. The awaited value may be an aggregate.
// - A statement that holds a co_await (its condition, initializer or co_return included) creates
//   no aggregate temporary. g++ 12 gives every temporary of such a statement its own slot in the
//   coroutine frame, also the members of an aggregate built in place, and then destroys those
//   members twice: once on their own and once with the aggregate (GCC bugs 99576, 100611,
//   107288). That is:
//     - no `Agg{...}` or `Agg(...)`, and no `{...}` or `{}` where the parameter is an aggregate;
//     - no lambda with captures (its closure is such an aggregate), also not one that becomes a
//       std::function;
//     - no aggregate default argument: a type that a function returning a Future takes with a
//       default argument declares a constructor (static_assert(!std::is_aggregate_v<...>)), so
//       `co_await f(x)` never builds one unseen;
//     - no braced list that becomes a std::initializer_list (`{{"key", value}}` for a json,
//       `{a, b}` for a vector): g++ 12 rejects it there ("array used as initializer").
//   Where a call needs one of these, start it in the statement before and await its future:
//   `Future<T> sent = f(Options{...}); T value = co_await sent;`. Aggregates whose members are
//   all trivially destructible (ints, enums, pointers) are not affected, but keep them out too.
// - Name a future otherwise only where it is needed beyond one statement: started before other
//   work and awaited after it, awaited more than once, or holding a move-only result that is
//   bound by reference (future.h). A future that is already a variable is awaited as it is.
//   tests/platform/async/coroutine_rule_test.cc shows the fault and the allowed forms.
// - Never block the main loop: no sleeping, no synchronous waiting, no runUntilComplete in app
//   code.

#include "platform/async/cancellation.h"
#include "platform/async/frame.h"
#include "platform/async/future.h"
#include "platform/async/loop_slice.h"
#include "platform/async/notifier.h"
#include "platform/async/stream.h"
#include "platform/async/subscription.h"
#include "platform/async/timer.h"
