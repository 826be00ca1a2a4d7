#pragma once

// Work off the main thread: CPU work long enough to stall a frame (decoding a large answer, say)
// runs on GLib's worker pool and its result comes back to the main loop as a Future.
//
//   Future<std::vector<Record>> records =
//       runOnWorker<std::vector<Record>>([body = std::move(body)] { return decode(body); });
//
// `work` owns everything it reads (an owned copy of its input, moved in) and touches nothing of
// the main thread's: no app object, no widget, no Future. Its result, or the exception it threw,
// completes the future on the main context, where awaiters resume as usual; the result is moved
// there, never copied (a large one would hold the loop). The future counts as pending work until
// then (pending_work.h). The work and what it captured are destroyed on the main thread.

#include <coroutine>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "platform/async/future.h"
#include "platform/async/pending_work.h"

namespace platform {
namespace detail {

// Runs `run(self)` on a thread of GLib's worker pool, then `done(self)` on the main context.
void runOnWorkerThread(void (*run)(void*), void (*done)(void*), void* self);

// The work and its result, held by the coroutine that awaits them until the worker is done and
// the main loop resumes it.
template <class T>
class WorkerRun {
 public:
  explicit WorkerRun(std::function<T()> work) : work_(std::move(work)) {}
  WorkerRun(const WorkerRun&) = delete;
  WorkerRun& operator=(const WorkerRun&) = delete;

  void start(std::coroutine_handle<> waiter) {
    waiter_ = waiter;
    runOnWorkerThread(&WorkerRun::run, &WorkerRun::done, this);
  }
  T take() {
    if (error_) std::rethrow_exception(error_);
    return std::move(*result_);
  }

 private:
  // On the worker thread.
  static void run(void* self) {
    auto* job = static_cast<WorkerRun*>(self);
    try {
      job->result_.emplace(job->work_());
    } catch (...) {
      job->error_ = std::current_exception();
    }
  }
  static void done(void* self) { static_cast<WorkerRun*>(self)->waiter_.resume(); }

  std::function<T()> work_;
  std::optional<T> result_;
  std::exception_ptr error_;
  std::coroutine_handle<> waiter_;
  PendingWork pending_;
};

template <class T>
class WorkerAwaiter {
 public:
  explicit WorkerAwaiter(WorkerRun<T>* run) : run_(run) {}
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> waiter) { run_->start(waiter); }
  T await_resume() { return run_->take(); }

 private:
  WorkerRun<T>* run_;
};

// (The run is made before the coroutine, which holds it by pointer: nothing of the work's passes
// through a coroutine's parameters.)
template <class T>
Future<T> awaitWorker(std::unique_ptr<WorkerRun<T>> run) {
  co_return co_await WorkerAwaiter<T>(run.get());
}

}  // namespace detail

template <class T>
Future<T> runOnWorker(std::function<T()> work) {
  return detail::awaitWorker<T>(std::make_unique<detail::WorkerRun<T>>(std::move(work)));
}

// The same where the input may be small: `work` runs at once, on the main loop, when it reads at
// most `atOnce` bytes (`inputBytes`), since the hop to a worker and back costs more than the
// work then; the future is done when this returns, with the result or the error. Else on GLib's
// worker pool as runOnWorker.
template <class T>
Future<T> runOnWorkerIfLarge(std::size_t inputBytes, std::size_t atOnce,
                             std::function<T()> work) {
  if (inputBytes > atOnce) return runOnWorker<T>(std::move(work));
  try {
    return Future<T>::ready(work());
  } catch (...) {
    return Future<T>::failed(std::current_exception());
  }
}

}  // namespace platform
