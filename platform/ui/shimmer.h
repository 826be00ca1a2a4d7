#pragma once

// The shimmer mask: paints its child through a horizontal gradient that keeps the child's shape
// (the gradient shows only where the child paints). The gradient runs from the alignment (c - 1)
// to (c + 1) of the width, with c = 2v - 1 and v rising from 0 to 1 once per period (forward,
// no reverse), and holds `base`, `highlight`, `base` at 0.25, 0.5 and 0.75: a light band sweeps
// from left to right once per period. Animates on the frame clock only while mapped.

#include <gtkmm/box.h>

#include <chrono>

#include "platform/ui/color.h"

namespace platform::ui {

class ShimmerMask : public Gtk::Box {
 public:
  ShimmerMask(Color base, Color highlight,
              std::chrono::milliseconds period = std::chrono::milliseconds(1500));
  ~ShimmerMask() override;

  void setColors(Color base, Color highlight);
  // The animation's value v in 0..1 at the last frame.
  double value() const { return value_; }
  bool isAnimating() const { return tick_ != 0; }

 protected:
  void on_map() override;
  void on_unmap() override;
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;

 private:
  Cairo::RefPtr<Cairo::LinearGradient> gradient_;
  double periodUs_;
  double value_ = 0.0;
  gint64 startUs_ = -1;
  guint tick_ = 0;
};

}  // namespace platform::ui
