#pragma once

// A box that paints a decoration behind its children: a fill (a colour or a diagonal gradient),
// an outline and rounded corners. Padding is the container's border width.

#include <gtkmm/box.h>

#include <optional>
#include <utility>

#include "platform/ui/color.h"

namespace platform::ui {

struct BoxDecoration {
  std::optional<Color> color;
  // A linear gradient from the top-left to the bottom-right corner (replaces `color`).
  std::optional<std::pair<Color, Color>> diagonalGradient;
  std::optional<Color> borderColor;
  double borderWidth = 1.0;
  double radius = 0.0;
};

class DecoratedBox : public Gtk::Box {
 public:
  explicit DecoratedBox(BoxDecoration decoration = {},
                        Gtk::Orientation orientation = Gtk::ORIENTATION_VERTICAL, int spacing = 0);
  // A box of a fixed size (a skeleton box, a placeholder).
  static DecoratedBox* sized(BoxDecoration decoration, int width, int height);

  void setDecoration(BoxDecoration decoration);
  const BoxDecoration& decoration() const { return decoration_; }

 protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;

 private:
  BoxDecoration decoration_;
};

// Adds a rounded rectangle to the current path of `cr`.
void roundedRectangle(const Cairo::RefPtr<Cairo::Context>& cr, double x, double y, double width,
                      double height, double radius);

// Paints a rounded box of `width` × `height` at the origin: filled with `fill`, outlined by a
// 1 px line of `outline` just inside its edge (tiles, chips, cards).
void paintOutlinedBox(const Cairo::RefPtr<Cairo::Context>& cr, double width, double height,
                      double radius, Color fill, Color outline);

}  // namespace platform::ui
