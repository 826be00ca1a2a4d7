// A peer of the start-up benchmark: a start screen in plain GTK 3, without the app library (no
// gtkmm, libsoup, ICU): the launcher's window with the brand's mark as an image (72 px) above the
// start screen's status line, reporting its first drawn frame as the embedding view does
// (first_frame_report.h). What a GTK start screen with text and an image costs.
//
//   plain_start_screen IMAGE
#include <gtk/gtk.h>

#include "bench/startup/first_frame_report.h"

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Plain GTK start screen");
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 720);
  GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 24);
  gtk_widget_set_valign(column, GTK_ALIGN_CENTER);
  GdkPixbuf* mark =
      argc > 1 ? gdk_pixbuf_new_from_file_at_size(argv[1], 72, 72, nullptr) : nullptr;
  GtkWidget* image = mark != nullptr ? gtk_image_new_from_pixbuf(mark) : gtk_image_new();
  if (mark != nullptr) g_object_unref(mark);
  gtk_box_pack_start(GTK_BOX(column), image, FALSE, FALSE, 0);
  GtkWidget* label = gtk_label_new("Signing in and preparing local workspace...");
  gtk_box_pack_start(GTK_BOX(column), label, FALSE, FALSE, 0);
  bench::reportFirstFrame(label);
  gtk_container_add(GTK_CONTAINER(window), column);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
