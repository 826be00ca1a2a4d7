#include "platform/ui/card.h"

#include "platform/ui/style.h"

namespace platform::ui {

Card::Card(Gtk::Orientation orientation, int spacing, int padding)
    : frame_(Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL))),
      content_(Gtk::manage(new Gtk::Box(orientation, spacing))) {
  add_events(Gdk::ENTER_NOTIFY_MASK | Gdk::LEAVE_NOTIFY_MASK);
  // The frame draws the card; the content's border width is the padding inside it.
  style::addClass(*frame_, style::kCard);
  content_->set_border_width(padding);
  frame_->pack_start(*content_, Gtk::PACK_EXPAND_WIDGET);
  add(*frame_);
}

void Card::setHovered(bool hovered) {
  hovered_ = hovered;
  style::setClass(*frame_, "ui-hover", hovered);
}

bool Card::on_enter_notify_event(GdkEventCrossing* event) {
  setHovered(true);
  return Tappable::on_enter_notify_event(event);
}

bool Card::on_leave_notify_event(GdkEventCrossing* event) {
  // Moving onto a child (a button inside the card) is no leaving.
  if (event->detail != GDK_NOTIFY_INFERIOR) setHovered(false);
  return Tappable::on_leave_notify_event(event);
}

}  // namespace platform::ui
