#pragma once

// Shimmering loading placeholders: ShimmerScope paints its child through a moving gradient (a
// light band sweeps from left to right once every 1.5 s); ShimmerBox is one rounded box.

#include <gtkmm/drawingarea.h>

#include <chrono>
#include <functional>

#include "app/theme/app_colors.h"
#include "platform/ui/shimmer.h"

namespace orvanta {

// surfaceMuted of AppColors::of(widget).
Color shimmerBaseColor(const Gtk::Widget& widget);

// The shimmer over `child`: the colours surfaceMuted, border, surfaceMuted of AppColors::current()
// (followed when the theme changes), a period of 1500 ms, repeating forward.
class ShimmerScope : public platform::ui::ShimmerMask {
 public:
  static constexpr std::chrono::milliseconds kPeriod{1500};

  explicit ShimmerScope(Gtk::Widget& child);

 protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;

 private:
  const AppColorPalette* palette_ = nullptr;
};

class ShimmerBox : public Gtk::DrawingArea {
 public:
  using ColorOf = std::function<Color(const Gtk::Widget&)>;
  static constexpr double kRadius = 6;

  ShimmerBox(Color color, int width, int height);
  // The colour is asked for at every paint (it follows the theme).
  ShimmerBox(ColorOf color, int width, int height);

 protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;

 private:
  ColorOf color_;
};

}  // namespace orvanta
