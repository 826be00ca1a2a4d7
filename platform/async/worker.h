#pragma once

// Work off the main thread: CPU work long enough to stall a frame (decoding a large answer, say)
// runs on GLib's worker pool and its result comes back to the main loop as a Future.
//
//   Future<std::vector<Record>> records =
//       runOnWorker<std::vector<Record>>([body = std::move(body)] { return decode(body); });
//
// `work` owns everything it reads (an owned copy of its input, moved in) and touches nothing of
// the main thread's: no app object, no widget, no Future. Its result, or the exception it threw,
// completes the future on the main context, where awaiters resume as usual. The future counts
// as pending work until then (pending_work.h). Whichever thread lets the work go last destroys
// it and what it captured; the result is moved out on the main thread.

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "platform/async/future.h"
#include "platform/async/pending_work.h"

namespace platform {
namespace detail {

// Runs `work` on a thread of GLib's worker pool, then `done` on the main context, where `done` is
// also destroyed.
void runOnWorkerThread(std::function<void()> work, std::function<void()> done);

}  // namespace detail

template <class T>
Future<T> runOnWorker(std::function<T()> work) {
  // Written by the worker, read on the main thread once the worker has returned.
  struct Outcome {
    std::optional<T> value;
    std::exception_ptr error;
  };
  auto outcome = std::make_shared<Outcome>();
  Promise<T> promise;
  Future<T> result = promise.future();
  auto pending = std::make_shared<PendingWork>();
  detail::runOnWorkerThread(
      [outcome, work = std::move(work)] {
        try {
          outcome->value.emplace(work());
        } catch (...) {
          outcome->error = std::current_exception();
        }
      },
      [outcome, promise, pending] {
        if (outcome->error) {
          promise.reject(outcome->error);
        } else {
          promise.resolve(std::move(*outcome->value));
        }
      });
  return result;
}

}  // namespace platform
