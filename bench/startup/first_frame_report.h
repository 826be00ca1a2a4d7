#pragma once

// How a peer of the start-up benchmark reports its first drawn frame, as the embedding view does:
// one byte to the descriptor EMBEDDER_FIRST_FRAME_FD names, at the frame clock's "after-paint"
// of the first frame that draws `widget`.
#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdlib>

namespace bench {

inline void reportFirstFrame(GtkWidget* widget) {
  static int frameFd = -1;
  if (const char* fd = g_getenv("EMBEDDER_FIRST_FRAME_FD")) frameFd = std::atoi(fd);
  auto report = +[](GdkFrameClock* clock, gpointer) {
    if (frameFd >= 0) {
      const char byte = 1;
      if (write(frameFd, &byte, 1) != 1) g_printerr("cannot report the first frame\n");
      close(frameFd);
      frameFd = -1;
    }
    g_signal_handlers_disconnect_matched(clock, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr,
                                         &frameFd);
  };
  auto draw = +[](GtkWidget* drawn, cairo_t*, gpointer report) -> gboolean {
    static bool armed = false;
    if (!armed) {
      armed = true;
      g_signal_connect(gtk_widget_get_frame_clock(drawn), "after-paint", G_CALLBACK(report),
                       &frameFd);
    }
    return FALSE;
  };
  g_signal_connect(widget, "draw", G_CALLBACK(draw), reinterpret_cast<gpointer>(report));
}

}  // namespace bench
