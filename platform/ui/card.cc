#include "platform/ui/card.h"

#include "platform/ui/style.h"

namespace platform::ui {

Card::Card(Gtk::Orientation orientation, int spacing, int padding)
    : frame_(Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL))),
      content_(Gtk::manage(new Gtk::Box(orientation, spacing))) {
  set_visible_window(false);
  add_events(Gdk::ENTER_NOTIFY_MASK | Gdk::LEAVE_NOTIFY_MASK | Gdk::BUTTON_PRESS_MASK |
             Gdk::BUTTON_RELEASE_MASK);
  // The frame draws the card; the content's border width is the padding inside it.
  style::addClass(*frame_, style::kCard);
  content_->set_border_width(padding);
  frame_->pack_start(*content_, Gtk::PACK_EXPAND_WIDGET);
  add(*frame_);
}

void Card::setOnTap(std::function<void()> onTap) { onTap_ = std::move(onTap); }

void Card::setHovered(bool hovered) {
  hovered_ = hovered;
  style::setClass(*frame_, "ui-hover", hovered);
}

bool Card::on_enter_notify_event(GdkEventCrossing* event) {
  setHovered(true);
  return Gtk::EventBox::on_enter_notify_event(event);
}

bool Card::on_leave_notify_event(GdkEventCrossing* event) {
  // Moving onto a child (a button inside the card) is no leaving.
  if (event->detail != GDK_NOTIFY_INFERIOR) setHovered(false);
  return Gtk::EventBox::on_leave_notify_event(event);
}

bool Card::on_button_press_event(GdkEventButton* event) {
  pressed_ = onTap_ && event->button == GDK_BUTTON_PRIMARY;
  return pressed_ || Gtk::EventBox::on_button_press_event(event);
}

bool Card::on_button_release_event(GdkEventButton* event) {
  if (pressed_ && event->button == GDK_BUTTON_PRIMARY) {
    pressed_ = false;
    if (onTap_) onTap_();
    return true;
  }
  return Gtk::EventBox::on_button_release_event(event);
}

}  // namespace platform::ui
