#pragma once

// A picture that many widgets paint alike (every card's frame and shadow at rest): drawn once per
// key and size into a surface like the widget's window (on X11 a pixmap of the server), then
// painted from there, which spares each widget the path's tessellation and the server its
// rasterisation. Holds at most `capacity` pictures; a new one beyond them drops the others.

#include <gtkmm/widget.h>

#include <cstdint>
#include <functional>
#include <vector>

namespace platform::ui {

class CachedPainting {
 public:
  using Draw = std::function<void(const Cairo::RefPtr<Cairo::Context>&)>;

  explicit CachedPainting(std::size_t capacity = 16) : capacity_(capacity) {}

  // Paints at (0, 0) of `cr` what `draw` draws into `width` × `height` for `key` (the caller's
  // name for what `draw` makes: the same key and size must make the same picture). `draw` runs
  // only for the first widget of a key, size and scale; without a window (or for an empty size)
  // it draws into `cr` directly.
  void paint(const Cairo::RefPtr<Cairo::Context>& cr, Gtk::Widget& widget, std::uint64_t key,
             int width, int height, const Draw& draw);

  // How many times a picture was drawn into the cache (tests).
  int drawn() const { return drawn_; }

 private:
  struct Entry {
    std::uint64_t key;
    int width;
    int height;
    int scale;
    Cairo::RefPtr<Cairo::Surface> surface;
  };

  std::size_t capacity_;
  std::vector<Entry> entries_;
  int drawn_ = 0;
};

}  // namespace platform::ui
