/*
 * Builds rounded-rectangle paths and paints fills and outlines along them, for a free function and
 * for a box widget. Cairo centres a stroke on its path, so outlines follow a path inset by half
 * the line width and stay inside the box. The widget paints its fill, then its border, and last
 * lets Gtk::Box draw the children over both.
 */
#include "platform/ui/decorated_box.h"

#include <algorithm>
#include <cmath>

namespace platform::ui {

void roundedRectangle(const Cairo::RefPtr<Cairo::Context>& cr, double x, double y, double width,
                      double height, double radius) {
  // At most half the shorter side, so that neighbouring corners don't overlap: a 100 × 20 box with
  // radius 16 gets 10.
  const double r = std::clamp(radius, 0.0, std::min(width, height) / 2);
  if (r <= 0) {
    cr->rectangle(x, y, width, height);
    return;
  }
  // Without a new sub-path, the first arc would be joined by a line to the current point. The arcs
  // then run clockwise from the top right, and Cairo adds the straight edges between them.
  cr->begin_new_sub_path();
  cr->arc(x + width - r, y + r, r, -M_PI / 2, 0);
  cr->arc(x + width - r, y + height - r, r, 0, M_PI / 2);
  cr->arc(x + r, y + height - r, r, M_PI / 2, M_PI);
  cr->arc(x + r, y + r, r, M_PI, 3 * M_PI / 2);
  cr->close_path();
}

void paintOutlinedBox(const Cairo::RefPtr<Cairo::Context>& cr, double width, double height,
                      double radius, Color fill, Color outline) {
  roundedRectangle(cr, 0.5, 0.5, width - 1, height - 1, radius);
  setSourceColor(cr, fill);
  // Keeps the path, which the outline strokes next.
  cr->fill_preserve();
  setSourceColor(cr, outline);
  cr->set_line_width(1);
  cr->stroke();
}

DecoratedBox::DecoratedBox(BoxDecoration decoration, Gtk::Orientation orientation, int spacing)
    : Gtk::Box(orientation, spacing), decoration_(std::move(decoration)) {}

DecoratedBox* DecoratedBox::sized(BoxDecoration decoration, int width, int height) {
  auto* box = new DecoratedBox(std::move(decoration));
  box->set_size_request(width, height);
  // A size request is only a minimum: alignments other than fill keep a roomier parent from
  // stretching the box.
  box->set_halign(Gtk::ALIGN_START);
  box->set_valign(Gtk::ALIGN_CENTER);
  return box;
}

void DecoratedBox::setDecoration(BoxDecoration decoration) {
  decoration_ = std::move(decoration);
  // A decoration takes no part in the size request, so a redraw is enough.
  queue_draw();
}

bool DecoratedBox::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  const double width = get_allocated_width();
  const double height = get_allocated_height();
  const BoxDecoration& d = decoration_;
  if (d.diagonalGradient || d.color) {
    roundedRectangle(cr, 0, 0, width, height, d.radius);
    if (d.diagonalGradient) {
      auto gradient = Cairo::LinearGradient::create(0, 0, width, height);
      const auto& [from, to] = *d.diagonalGradient;
      gradient->add_color_stop_rgba(0, from.red(), from.green(), from.blue(), from.alpha());
      gradient->add_color_stop_rgba(1, to.red(), to.green(), to.blue(), to.alpha());
      cr->set_source(gradient);
    } else {
      setSourceColor(cr, *d.color);
    }
    cr->fill();
  }
  if (d.borderColor && d.borderWidth > 0) {
    // The radius shrinks with the inset so that the border's outer edge keeps the decoration's
    // radius: width 2 and radius 8 give a path 1 px inside with radius 7, and the stroke reaches
    // out to 8.
    const double inset = d.borderWidth / 2;
    roundedRectangle(cr, inset, inset, width - d.borderWidth, height - d.borderWidth,
                     std::max(0.0, d.radius - inset));
    cr->set_line_width(d.borderWidth);
    setSourceColor(cr, *d.borderColor);
    cr->stroke();
  }
  return Gtk::Box::on_draw(cr);
}

}  // namespace platform::ui
