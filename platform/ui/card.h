#pragma once

// A card: a themed panel (`.ui-card`: surface, outline, rounded corners, soft shadow) whose
// outline strengthens and shadow deepens while the pointer is over it (`.ui-hover`, animated by
// the theme). An optional tap action makes it clickable.

#include <gtkmm/box.h>
#include <gtkmm/eventbox.h>

#include <functional>

namespace platform::ui {

class Card : public Gtk::EventBox {
 public:
  explicit Card(Gtk::Orientation orientation = Gtk::ORIENTATION_VERTICAL, int spacing = 0,
                int padding = 16);

  // Where the card's content goes (inside the padding).
  Gtk::Box& content() { return *content_; }
  void setOnTap(std::function<void()> onTap);
  bool isHovered() const { return hovered_; }

 protected:
  bool on_enter_notify_event(GdkEventCrossing* event) override;
  bool on_leave_notify_event(GdkEventCrossing* event) override;
  bool on_button_press_event(GdkEventButton* event) override;
  bool on_button_release_event(GdkEventButton* event) override;

 private:
  void setHovered(bool hovered);

  Gtk::Box* frame_;
  Gtk::Box* content_;
  std::function<void()> onTap_;
  bool hovered_ = false;
  bool pressed_ = false;
};

}  // namespace platform::ui
