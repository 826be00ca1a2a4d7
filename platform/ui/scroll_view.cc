#include "platform/ui/scroll_view.h"

#include <gtkmm/adjustment.h>
#include <gtkmm/window.h>

#include <algorithm>

#include "platform/ui/navigator.h"

namespace platform::ui {

ScrollView::ScrollView(std::string storageKey) : key_(std::move(storageKey)) {
  set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  set_hexpand(true);
  set_vexpand(true);
  // No stop of Tab itself (GTK's scrolled window is one where nothing inside takes the focus,
  // and a reader finds it unnamed): the focus goes to the controls in it.
  set_can_focus(false);
  get_vadjustment()->signal_value_changed().connect([this] {
    // Offsets are kept once the kept one was restored: GTK's own clamping while the content is
    // laid out the first time must not overwrite it.
    if (restoring_ || restorePending_ || !storage_ || key_.empty()) return;
    storage_->write(key_, get_vadjustment()->get_value());
  });
}

double ScrollView::offset() const { return get_vadjustment()->get_value(); }

void ScrollView::setOffset(double offset) {
  restorePending_ = false;
  get_vadjustment()->set_value(offset);
}

void ScrollView::on_hierarchy_changed(Gtk::Widget* previous) {
  Gtk::ScrolledWindow::on_hierarchy_changed(previous);
  if (key_.empty()) return;
  if (auto route = Route::of(*this)) {
    storage_ = &route->pageStorage();
  } else if (get_parent()) {
    storage_ = &PageStorage::global();
  }
}

void ScrollView::on_size_allocate(Gtk::Allocation& allocation) {
  Gtk::ScrolledWindow::on_size_allocate(allocation);
  if (restorePending_) restore();
}

void ScrollView::restore() {
  restorePending_ = false;
  std::optional<double> kept;
  if (storage_ && !key_.empty()) kept = storage_->read(key_);
  if (kept) {
    auto adjustment = get_vadjustment();
    const double limit = std::max(0.0, adjustment->get_upper() - adjustment->get_page_size());
    restoring_ = true;
    adjustment->set_value(std::clamp(*kept, 0.0, limit));
    restoring_ = false;
  }
  // A view rebuilt around the keyboard's focus shows the focused control.
  auto* window = dynamic_cast<Gtk::Window*>(get_toplevel());
  Gtk::Widget* focus = window ? window->get_focus() : nullptr;
  if (focus && focus->is_ancestor(*this)) scrollIntoView(*focus);
}

void scrollIntoView(Gtk::Widget& widget) {
  for (Gtk::Widget* up = widget.get_parent(); up; up = up->get_parent()) {
    auto* scrolled = dynamic_cast<Gtk::ScrolledWindow*>(up);
    Gtk::Widget* content = scrolled ? scrolled->get_child() : nullptr;
    if (!content || widget.get_allocated_height() <= 1) continue;
    if (auto* viewport = dynamic_cast<Gtk::Bin*>(content)) {
      if (viewport->get_child()) content = viewport->get_child();
    }
    int x = 0, y = 0;
    if (!widget.translate_coordinates(*content, 0, 0, x, y)) continue;
    // The content's own place in the viewport: its coordinates are the adjustment's.
    const Gtk::Allocation place = content->get_allocation();
    y += place.get_y();
    scrolled->get_vadjustment()->clamp_page(y, y + widget.get_allocated_height());
  }
}

}  // namespace platform::ui
