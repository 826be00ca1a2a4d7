// The baseline of the start-up benchmark: a bare GTK 3 window of the launcher's size that reports
// its first drawn frame the way the embedding view does (one byte to EMBEDDER_FIRST_FRAME_FD).
#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdlib>

namespace {

int frameFd = -1;

void reportFrame(GdkFrameClock* clock, gpointer) {
  if (frameFd >= 0) {
    const char byte = 1;
    if (write(frameFd, &byte, 1) != 1) g_printerr("cannot report the first frame\n");
    close(frameFd);
    frameFd = -1;
  }
  g_signal_handlers_disconnect_by_func(clock, reinterpret_cast<gpointer>(reportFrame), nullptr);
}

gboolean onDraw(GtkWidget* widget, cairo_t*, gpointer) {
  static bool armed = false;
  if (!armed) {
    armed = true;
    g_signal_connect(gtk_widget_get_frame_clock(widget), "after-paint", G_CALLBACK(reportFrame),
                     nullptr);
  }
  return FALSE;
}

}  // namespace

int main(int argc, char** argv) {
  if (const char* fd = g_getenv("EMBEDDER_FIRST_FRAME_FD")) frameFd = std::atoi(fd);
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Bare GTK window");
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 720);
  GtkWidget* area = gtk_drawing_area_new();
  g_signal_connect(area, "draw", G_CALLBACK(onDraw), nullptr);
  gtk_container_add(GTK_CONTAINER(window), area);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
