#include "platform/async/worker.h"

#include <gio/gio.h>

#include <memory>

namespace platform::detail {

void runOnWorkerThread(std::function<void()> work, std::function<void()> done) {
  // `done` belongs to the task's callback, which runs on the context that is this thread's default
  // (the main one) and deletes it there; `work` belongs to the task, which the thread that lets it
  // go last frees.
  GTask* task = g_task_new(
      nullptr, nullptr,
      [](GObject*, GAsyncResult*, gpointer data) {
        std::unique_ptr<std::function<void()>> done(static_cast<std::function<void()>*>(data));
        invokeGuarded(*done);
      },
      new std::function<void()>(std::move(done)));
  g_task_set_task_data(task, new std::function<void()>(std::move(work)), [](gpointer data) {
    delete static_cast<std::function<void()>*>(data);
  });
  g_task_run_in_thread(task, [](GTask* task, gpointer, gpointer data, GCancellable*) {
    (*static_cast<std::function<void()>*>(data))();
    g_task_return_boolean(task, TRUE);
  });
  g_object_unref(task);
}

}  // namespace platform::detail
