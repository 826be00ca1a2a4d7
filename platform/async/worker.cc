/*
 * Wraps two plain function pointers in a GTask, so that `done` is called only after `run` has
 * returned. `self` is passed through and never freed here; it must live until `done`.
 */
#include "platform/async/worker.h"

#include <gio/gio.h>

namespace platform::detail {

void runOnWorkerThread(void (*run)(void*), void (*done)(void*), void* self) {
  struct Calls {
    void (*run)(void*);
    void (*done)(void*);
    void* self;
  };
  // The task's callback runs on the context that is this thread's default (the main one).
  GTask* task = g_task_new(
      nullptr, nullptr,
      [](GObject*, GAsyncResult* result, gpointer) {
        const auto* calls = static_cast<const Calls*>(g_task_get_task_data(G_TASK(result)));
        calls->done(calls->self);
      },
      nullptr);
  g_task_set_task_data(task, new Calls{run, done, self},
                       [](gpointer calls) { delete static_cast<Calls*>(calls); });
  g_task_run_in_thread(task, [](GTask* task, gpointer, gpointer data, GCancellable*) {
    const auto* calls = static_cast<const Calls*>(data);
    calls->run(calls->self);
    // Returned after run(), so done() sees its finished results.
    g_task_return_boolean(task, TRUE);
  });
  // The running task holds its own reference; this drops the creator's.
  g_object_unref(task);
}

}  // namespace platform::detail
