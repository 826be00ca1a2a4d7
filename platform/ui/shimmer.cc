/*
 * Paints the child into an off-screen group, then uses that group as the mask for a gradient.
 * While the widget is mapped, a frame-clock callback turns elapsed time into the phase value_ and
 * queues a draw, and on_draw places the gradient by that phase.
 */
#include "platform/ui/shimmer.h"

#include <gdkmm/frameclock.h>

#include <cmath>

namespace platform::ui {

ShimmerMask::ShimmerMask(Color base, Color highlight, std::chrono::milliseconds period)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL),
      periodUs_(std::max<double>(1.0, double(period.count()) * 1000.0)) {
  setColors(base, highlight);
}

ShimmerMask::~ShimmerMask() {
  if (tick_) remove_tick_callback(tick_);
}

void ShimmerMask::setColors(Color base, Color highlight) {
  // In pattern space the gradient spans 0..1; on_draw maps it onto the moving band.
  gradient_ = Cairo::LinearGradient::create(0, 0, 1, 0);
  gradient_->set_extend(Cairo::EXTEND_PAD);
  for (auto [offset, color] : {std::pair{0.25, base}, {0.5, highlight}, {0.75, base}}) {
    gradient_->add_color_stop_rgba(offset, color.red(), color.green(), color.blue(), color.alpha());
  }
  queue_draw();
}

void ShimmerMask::on_map() {
  Gtk::Box::on_map();
  // With -1 the first tick after mapping takes its own time as the start, so the sweep begins
  // again at phase 0.
  startUs_ = -1;
  if (!tick_) {
    tick_ = add_tick_callback([this](const Glib::RefPtr<Gdk::FrameClock>& clock) {
      const gint64 now = clock->get_frame_time();
      if (startUs_ < 0) startUs_ = now;
      value_ = std::fmod(double(now - startUs_), periodUs_) / periodUs_;
      queue_draw();
      return true;
    });
  }
}

void ShimmerMask::on_unmap() {
  if (tick_) {
    remove_tick_callback(tick_);
    tick_ = 0;
  }
  value_ = 0.0;
  Gtk::Box::on_unmap();
}

bool ShimmerMask::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  const double width = get_allocated_width();
  if (width <= 0) return Gtk::Box::on_draw(cr);
  cr->push_group();
  Gtk::Box::on_draw(cr);
  // The C call: cairomm's pop_group() wrapper keeps a reference too many.
  cairo_pattern_t* shape = cairo_pop_group(cr->cobj());
  // Alignment a maps to x = (a + 1) / 2 * width; the band spans alignments c - 1 .. c + 1.
  const double c = 2.0 * value_ - 1.0;
  const double x0 = c * width / 2.0;
  const double x1 = (c + 2.0) * width / 2.0;
  const double span = x1 - x0;
  cairo_matrix_t matrix;
  // The matrix takes widget coordinates to gradient offsets: at width 200 and phase 0.5, x0 is 0
  // and span 200, so x = 100 reads offset 0.5, the highlight. The span equals the width, so the
  // early return for zero width also avoids a division by zero.
  cairo_matrix_init(&matrix, 1.0 / span, 0, 0, 1, -x0 / span, 0);
  cairo_pattern_set_matrix(gradient_->cobj(), &matrix);
  cairo_set_source(cr->cobj(), gradient_->cobj());
  cairo_mask(cr->cobj(), shape);
  cairo_pattern_destroy(shape);
  return true;
}

}  // namespace platform::ui
