#include "platform/ui/scroll_view.h"

#include <gtkmm/adjustment.h>

#include <algorithm>

#include "platform/ui/navigator.h"

namespace platform::ui {

ScrollView::ScrollView(std::string storageKey) : key_(std::move(storageKey)) {
  set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  set_hexpand(true);
  set_vexpand(true);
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
  if (!storage_ || key_.empty()) return;
  std::optional<double> kept = storage_->read(key_);
  if (!kept) return;
  auto adjustment = get_vadjustment();
  const double limit = std::max(0.0, adjustment->get_upper() - adjustment->get_page_size());
  restoring_ = true;
  adjustment->set_value(std::clamp(*kept, 0.0, limit));
  restoring_ = false;
}

}  // namespace platform::ui
