#include "platform/async/after_paint_handler.h"

namespace platform {

void AfterPaintHandler::connect(GdkFrameClock* clock, Callback callback, gpointer data) {
  disconnect();
  clock_ = GDK_FRAME_CLOCK(g_object_ref(clock));
  handler_ = g_signal_connect(clock, "after-paint", G_CALLBACK(callback), data);
}

void AfterPaintHandler::disconnect() {
  // The window's end disposes of its frame clock, handlers and all, while the reference keeps the
  // object: the handler may be gone already.
  if (handler_ && g_signal_handler_is_connected(clock_, handler_)) {
    g_signal_handler_disconnect(clock_, handler_);
  }
  handler_ = 0;
  g_clear_object(&clock_);
}

}  // namespace platform
