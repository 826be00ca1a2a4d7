#include "platform/ui/responsive_builder.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <limits>

#include "platform/ui/automation.h"

namespace platform::ui {

ResponsiveBuilder::ResponsiveBuilder(std::vector<double> breakpoints, Builder builder)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL),
      breakpoints_(std::move(breakpoints)),
      builder_(std::move(builder)) {
  std::sort(breakpoints_.begin(), breakpoints_.end());
  layout_ = breakpoints_.size();
  rebuild(std::numeric_limits<double>::infinity());
}

std::size_t ResponsiveBuilder::layoutFor(double width) const {
  if (!(width == width)) return breakpoints_.size();  // not a number: the widest
  return static_cast<std::size_t>(
      std::upper_bound(breakpoints_.begin(), breakpoints_.end(), width) - breakpoints_.begin());
}

void ResponsiveBuilder::rebuild(double width) {
  Gtk::Widget* old = child_;
  child_ = nullptr;
  ++builds_;
  if (Gtk::Widget* child = builder_ ? builder_(width) : nullptr) {
    child_ = Gtk::manage(child);
    pack_start(*child_, Gtk::PACK_EXPAND_WIDGET);
    child_->show_all();
  }
  // The new layout takes the focus the old one held.
  if (old) replaceView(*old, child_);
}

void ResponsiveBuilder::on_size_allocate(Gtk::Allocation& allocation) {
  const std::size_t layout = layoutFor(allocation.get_width());
  if (layout != layout_) {
    // The new child is measured and allocated by the box below, in this same pass.
    layout_ = layout;
    rebuild(allocation.get_width());
  }
  Gtk::Box::on_size_allocate(allocation);
}

}  // namespace platform::ui
