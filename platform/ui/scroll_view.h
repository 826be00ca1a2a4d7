#pragma once

// A vertically scrolling view that keeps its offset under a storage key: in the page storage of
// the route it is shown in (views of one route with the same key share the offset), or in the
// process-wide storage outside any route. A rebuilt view with the same key starts at the kept
// offset (clamped to its content), unless the keyboard's focus is inside it: then where the
// focused control shows (as Tab moving the focus inside it scrolls to the focused control).

#include <gtkmm/scrolledwindow.h>

#include <string>

#include "platform/ui/page_storage.h"

namespace platform::ui {

class ScrollView : public Gtk::ScrolledWindow {
 public:
  explicit ScrollView(std::string storageKey = {});

  const std::string& storageKey() const { return key_; }
  // The storage the offset goes to (null before the view is placed, or without a key).
  PageStorage* storage() const { return storage_; }
  double offset() const;
  void setOffset(double offset);

 protected:
  void on_hierarchy_changed(Gtk::Widget* previous) override;
  void on_size_allocate(Gtk::Allocation& allocation) override;

 private:
  void restore();

  std::string key_;
  PageStorage* storage_ = nullptr;
  bool restorePending_ = true;
  bool restoring_ = false;
};

// Scrolls the nearest scrolled window around `widget` (and those around that) so that the widget
// shows, as little as it takes; nothing when it is not laid out yet or not in one.
void scrollIntoView(Gtk::Widget& widget);

}  // namespace platform::ui
