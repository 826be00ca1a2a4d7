#pragma once

// A view laid out by the width it is offered: it builds its child for the width and builds it
// anew whenever the width crosses one of the breakpoints. Before the first allocation the width
// counts as infinite (the widest layout).

#include <gtkmm/box.h>

#include <functional>
#include <vector>

namespace platform::ui {

class ResponsiveBuilder : public Gtk::Box {
 public:
  using Builder = std::function<Gtk::Widget*(double width)>;

  // `breakpoints` ascending; a width at a breakpoint belongs to the layout above it.
  ResponsiveBuilder(std::vector<double> breakpoints, Builder builder);

  // The index of the current layout: the number of breakpoints at or below the width.
  std::size_t layout() const { return layout_; }
  int builds() const { return builds_; }
  std::size_t layoutFor(double width) const;

 protected:
  void on_size_allocate(Gtk::Allocation& allocation) override;

 private:
  void rebuild(double width);

  std::vector<double> breakpoints_;
  Builder builder_;
  Gtk::Widget* child_ = nullptr;
  std::size_t layout_ = 0;
  int builds_ = 0;
};

}  // namespace platform::ui
