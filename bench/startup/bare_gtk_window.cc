// A peer of the start-up benchmark: a bare GTK 3 window of the launcher's size that reports its
// first drawn frame the way the embedding view does (first_frame_report.h). It draws nothing: the
// floor of any GTK start. Run with GDK_GL=disable it is the floor of a start without GL.
#include <gtk/gtk.h>

#include "bench/startup/first_frame_report.h"

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Bare GTK window");
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 720);
  GtkWidget* area = gtk_drawing_area_new();
  bench::reportFirstFrame(area);
  gtk_container_add(GTK_CONTAINER(window), area);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
