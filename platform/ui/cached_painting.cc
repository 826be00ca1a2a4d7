/*
 * Serves repeated paintings from a short list of surfaces, searched in order. A miss runs the
 * caller's drawing into a new surface; hit or miss, the widget is then painted from the stored
 * one.
 */
#include "platform/ui/cached_painting.h"

#include <algorithm>

namespace platform::ui {

void CachedPainting::paint(const Cairo::RefPtr<Cairo::Context>& cr, Gtk::Widget& widget,
                           std::uint64_t key, int width, int height, const Draw& draw) {
  GdkWindow* window = gtk_widget_get_window(widget.gobj());
  if (window == nullptr || width <= 0 || height <= 0) {
    draw(cr);
    return;
  }
  const int scale = gtk_widget_get_scale_factor(widget.gobj());
  // The scale is part of the match, so a window at another scale gets a picture of its own.
  auto found = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& entry) {
    return entry.key == key && entry.width == width && entry.height == height &&
           entry.scale == scale;
  });
  if (found == entries_.end()) {
    // With the default capacity, the seventeenth picture empties the list and is then stored
    // alone.
    if (entries_.size() >= capacity_) entries_.clear();
    // In the window's scale: drawn in widget units, as the widget would.
    auto surface = Cairo::RefPtr<Cairo::Surface>(new Cairo::Surface(
        gdk_window_create_similar_surface(window, CAIRO_CONTENT_COLOR_ALPHA, width, height), true));
    draw(Cairo::Context::create(surface));
    surface->flush();
    ++drawn_;
    entries_.push_back({key, width, height, scale, surface});
    // Looked up again because push_back may have moved the entries.
    found = entries_.end() - 1;
  }
  cr->save();
  cr->set_source(found->surface, 0, 0);
  cr->paint();
  cr->restore();
}

}  // namespace platform::ui
