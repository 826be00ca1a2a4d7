#include "platform/async/frame.h"

#include <gtk/gtk.h>

#include <utility>
#include <vector>

#include "platform/async/after_paint_handler.h"
#include "platform/async/pending_work.h"

namespace platform {
namespace {

// How long a requested frame may take before the callbacks run without it.
constexpr guint kFrameFallbackMs = 200;

struct FrameQueue {
  std::vector<std::function<void()>> callbacks;
  AfterPaintHandler painted;
  guint fallbackSource = 0;
};

FrameQueue& frameQueue() {
  // Never destroyed: a frame awaited at the process's end is left to it.
  static auto* queue = new FrameQueue();
  return *queue;
}

GdkFrameClock* findFrameClock() {
  GList* toplevels = gtk_window_list_toplevels();
  GdkFrameClock* found = nullptr;
  for (GList* item = toplevels; item && !found; item = item->next) {
    GtkWidget* window = GTK_WIDGET(item->data);
    if (gtk_widget_get_mapped(window)) found = gtk_widget_get_frame_clock(window);
  }
  g_list_free(toplevels);
  return found;
}

void runQueued() {
  FrameQueue& queue = frameQueue();
  queue.painted.disconnect();
  if (queue.fallbackSource) g_source_remove(std::exchange(queue.fallbackSource, 0));
  std::vector<std::function<void()>> callbacks = std::move(queue.callbacks);
  queue.callbacks.clear();
  for (auto& callback : callbacks) detail::invokeGuarded(callback);
}

gboolean runQueuedFromSource(gpointer) {
  frameQueue().fallbackSource = 0;  // this source ends by returning G_SOURCE_REMOVE
  runQueued();
  return G_SOURCE_REMOVE;
}

void onAfterPaint(GdkFrameClock*, gpointer) { runQueued(); }

}  // namespace

void afterFrame(std::function<void()> callback) {
  FrameQueue& queue = frameQueue();
  queue.callbacks.push_back(std::move(callback));
  if (queue.callbacks.size() > 1) return;  // the next frame is already awaited
  if (GdkFrameClock* clock = findFrameClock()) {
    queue.painted.connect(clock, onAfterPaint, nullptr);
    gdk_frame_clock_request_phase(clock, GDK_FRAME_CLOCK_PHASE_PAINT);
    queue.fallbackSource = g_timeout_add(kFrameFallbackMs, runQueuedFromSource, nullptr);
  } else {
    queue.fallbackSource =
        g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, runQueuedFromSource, nullptr, nullptr);
  }
}

Future<void> loopTurn() {
  auto* promise = new Promise<void>();
  g_idle_add_full(
      G_PRIORITY_DEFAULT_IDLE,
      [](gpointer data) -> gboolean {
        static_cast<Promise<void>*>(data)->resolve();
        return G_SOURCE_REMOVE;
      },
      promise, [](gpointer data) { delete static_cast<Promise<void>*>(data); });
  return promise->future();
}

Future<void> nextFrame() {
  // Pending until the frame has come, so that a test settles what resumes after it before it
  // destroys the objects that work uses.
  PendingWork pending;
  Promise<void> promise;
  afterFrame([promise] { promise.resolve(); });
  co_await promise.future();
}

}  // namespace platform
