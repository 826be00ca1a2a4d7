#include "platform/async/run_loop.h"

#include <glib.h>

#include <algorithm>

#include "platform/async/pending_work.h"

namespace platform {

namespace detail {

void iterateMainContext() { g_main_context_iteration(nullptr, TRUE); }

}  // namespace detail

bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  bool timedOut = false;
  guint timer = g_timeout_add_full(
      G_PRIORITY_HIGH,
      static_cast<guint>(std::max<std::chrono::milliseconds::rep>(timeout.count(), 0)),
      [](gpointer data) -> gboolean {
        *static_cast<bool*>(data) = true;
        return G_SOURCE_REMOVE;
      },
      &timedOut, nullptr);
  // A condition that another thread or process changes wakes nothing in this loop: it is looked
  // at again at least this often.
  guint recheck = g_timeout_add_full(
      G_PRIORITY_HIGH, 10, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr,
      nullptr);
  bool result = done();
  while (!result && !timedOut) {
    g_main_context_iteration(nullptr, TRUE);
    result = done();
  }
  g_source_remove(recheck);
  if (!timedOut) g_source_remove(timer);
  return result;
}

void pumpPending() {
  while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
}

bool settlePendingWork(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // What was ready to run may have started more.
  do {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (!pumpUntil([] { return PendingWork::count() == 0; }, left)) return false;
    pumpPending();
  } while (PendingWork::count() != 0);
  return true;
}

}  // namespace platform
