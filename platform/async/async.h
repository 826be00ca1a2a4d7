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
//   frame.h         afterFrame, nextFrame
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
// - Awaiter types get a constructor: never `co_await SomeAggregate{...}` (g++ 12 destroys such
//   temporaries twice).
// - Never block the main loop: no sleeping, no synchronous waiting, no runUntilComplete in app
//   code.

#include "platform/async/cancellation.h"
#include "platform/async/frame.h"
#include "platform/async/future.h"
#include "platform/async/notifier.h"
#include "platform/async/stream.h"
#include "platform/async/subscription.h"
#include "platform/async/timer.h"
