#pragma once

// Saves what a window shows as a PNG file by drawing it offscreen. Unlike reading the window's
// pixels back from the X server, this holds when test programs share one Xvfb server and their
// windows overlap.

#include <cairo.h>
#include <gtkmm/window.h>

#include <string>

#include "tests/support/ui_harness.h"

namespace orvanta::testing_support {

inline bool saveWindowPicture(Gtk::Window& window, const std::string& path) {
  testsupport::ui::waitForFrame(window);
  GtkWidget* raw = GTK_WIDGET(window.gobj());
  const int width = gtk_widget_get_allocated_width(raw);
  const int height = gtk_widget_get_allocated_height(raw);
  if (width <= 0 || height <= 0) return false;
  const int scale = gtk_widget_get_scale_factor(raw);
  cairo_surface_t* surface =
      cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width * scale, height * scale);
  cairo_surface_set_device_scale(surface, scale, scale);
  cairo_t* cr = cairo_create(surface);
  gtk_widget_draw(raw, cr);
  cairo_destroy(cr);
  const bool saved = cairo_surface_write_to_png(surface, path.c_str()) == CAIRO_STATUS_SUCCESS;
  cairo_surface_destroy(surface);
  return saved;
}

}  // namespace orvanta::testing_support
