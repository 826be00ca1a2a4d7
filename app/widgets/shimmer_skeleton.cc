/*
 * Paints loading placeholders in the theme's colours. The scope lays its base's moving gradient
 * over the child it packs, and a box fills itself with the colour its function returns. A theme
 * change is noticed while drawing, not through a signal.
 */
#include "app/widgets/shimmer_skeleton.h"

#include <algorithm>

#include "platform/ui/decorated_box.h"

namespace orvanta {

Color shimmerBaseColor(const Gtk::Widget& widget) { return AppColors::of(widget).surfaceMuted; }

ShimmerScope::ShimmerScope(Gtk::Widget& child)
    : platform::ui::ShimmerMask(AppColors::current().surfaceMuted, AppColors::current().border,
                                kPeriod),
      palette_(&AppColors::current()) {
  pack_start(child, Gtk::PACK_EXPAND_WIDGET);
}

bool ShimmerScope::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  const AppColorPalette& palette = AppColors::current();
  // Palettes are compared by address, so a palette altered in place would not be noticed.
  if (&palette != palette_) {
    palette_ = &palette;
    setColors(palette.surfaceMuted, palette.border);
  }
  return platform::ui::ShimmerMask::on_draw(cr);
}

ShimmerBox::ShimmerBox(Color color, int width, int height)
    : ShimmerBox([color](const Gtk::Widget&) { return color; }, width, height) {}

ShimmerBox::ShimmerBox(ColorOf color, int width, int height) : color_(std::move(color)) {
  set_size_request(width, height);
  set_halign(Gtk::ALIGN_START);
  set_valign(Gtk::ALIGN_CENTER);
}

bool ShimmerBox::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  const double width = get_allocated_width();
  const double height = get_allocated_height();
  // Half the shorter side is the limit: a box 10 px high gets a radius of 5, not 6.
  const double radius = std::min({kRadius, width / 2, height / 2});
  platform::ui::roundedRectangle(cr, 0, 0, width, height, radius);
  platform::ui::setSourceColor(cr, color_(*this));
  cr->fill();
  return true;
}

}  // namespace orvanta
