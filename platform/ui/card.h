#pragma once

// A card: a themed panel (`.ui-card`: surface, outline, rounded corners, soft shadow) whose
// outline strengthens and shadow deepens while the pointer is over it (`.ui-hover`, animated by
// the theme). An optional tap action makes it clickable (and reachable by the keyboard, see
// Tappable).

#include <gtkmm/box.h>

#include <functional>

#include "platform/ui/tappable.h"

namespace platform::ui {

class Card : public Tappable {
 public:
  explicit Card(Gtk::Orientation orientation = Gtk::ORIENTATION_VERTICAL, int spacing = 0,
                int padding = 16);

  // Where the card's content goes (inside the padding).
  Gtk::Box& content() { return *content_; }
  bool isHovered() const { return hovered_; }

 protected:
  bool on_enter_notify_event(GdkEventCrossing* event) override;
  bool on_leave_notify_event(GdkEventCrossing* event) override;

 private:
  void setHovered(bool hovered);

  Gtk::Box* frame_;
  Gtk::Box* content_;
  bool hovered_ = false;
};

}  // namespace platform::ui
