/*
 * Turns pointer and key input into one tap action, and keeps focusability and the accessible role
 * in step with whether an action is set. The constructor and later callers both change that state
 * through setOnTap. The mouse, the keyboard and the accessible click all end in tap(); input that
 * is not a tap goes on to the event box.
 */
#include "platform/ui/tappable.h"

#include <gdk/gdkkeysyms.h>

#include "platform/ui/accessible_types.h"
#include "platform/ui/automation.h"

namespace platform::ui {

Tappable::Tappable(std::function<void()> onTap) {
  accessibility::install();
  set_visible_window(false);
  add_events(Gdk::BUTTON_PRESS_MASK | Gdk::BUTTON_RELEASE_MASK | Gdk::KEY_PRESS_MASK);
  setOnTap(std::move(onTap));
}

void Tappable::setOnTap(std::function<void()> onTap) {
  const bool had = hasTap();
  onTap_ = std::move(onTap);
  set_can_focus(hasTap());
  // A button to assistive tools, with the action "click", while it has a tap action.
  if (hasTap()) {
    // The role changes only when an action appears or goes away; swapping one action for another
    // leaves it alone.
    if (!had) setAccessibleRole(*this, ATK_ROLE_PUSH_BUTTON);
    accessibility::setTapAction(GTK_WIDGET(gobj()), [this] { tap(); });
  } else {
    if (had) setAccessibleRole(*this, ATK_ROLE_PANEL);
    accessibility::setTapAction(GTK_WIDGET(gobj()), nullptr);
  }
}

void Tappable::setAccessibleSelected(bool selected) {
  platform::ui::setAccessibleSelected(*this, selected);
}

void Tappable::tap() {
  std::function<void()> action = onTap_;
  if (action) action();
}

bool Tappable::on_button_press_event(GdkEventButton* event) {
  pressed_ = hasTap() && event->button == GDK_BUTTON_PRIMARY;
  return pressed_ || Gtk::EventBox::on_button_press_event(event);
}

bool Tappable::on_button_release_event(GdkEventButton* event) {
  // A release without a press on this view (a press that began elsewhere) is no tap.
  if (event->button != GDK_BUTTON_PRIMARY || !pressed_) {
    return Gtk::EventBox::on_button_release_event(event);
  }
  // Cleared before the tap, because the action may destroy this view and no member may be touched
  // afterwards.
  pressed_ = false;
  tap();
  return true;
}

bool Tappable::on_key_press_event(GdkEventKey* event) {
  // Lock keys are outside the default modifier mask, so Caps Lock does not block a tap, while
  // Ctrl+Enter goes to the event box.
  if (hasTap() && (event->state & gtk_accelerator_get_default_mod_mask()) == 0) {
    switch (event->keyval) {
      case GDK_KEY_Return:
      case GDK_KEY_KP_Enter:
      case GDK_KEY_ISO_Enter:
      case GDK_KEY_space:
      case GDK_KEY_KP_Space:
        tap();
        return true;
      default:
        break;
    }
  }
  return Gtk::EventBox::on_key_press_event(event);
}

bool Tappable::on_focus(Gtk::DirectionType direction) {
  // GTK treats a focusable container as a leaf: its children would never get the focus.
  if (!get_can_focus()) return Gtk::EventBox::on_focus(direction);
  Gtk::Widget* child = get_child();
  const bool inChild = child && get_focus_child() != nullptr;
  switch (direction) {
    case Gtk::DIR_TAB_FORWARD:
      if (inChild) return child->child_focus(direction);
      // When nothing inside accepts the focus, false lets the surrounding container move it on to
      // the next widget.
      if (has_focus()) return child && child->child_focus(direction);
      grab_focus();
      return true;
    case Gtk::DIR_TAB_BACKWARD:
      if (inChild) {
        if (child->child_focus(direction)) return true;
        // Stepping back past the first control inside lands on the view itself; the next Shift+Tab
        // then leaves it.
        grab_focus();
        return true;
      }
      if (has_focus()) return false;
      if (child && child->child_focus(direction)) return true;
      grab_focus();
      return true;
    default:
      if (inChild) return child->child_focus(direction);
      if (has_focus()) return false;
      grab_focus();
      return true;
  }
}

bool Tappable::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  const bool handled = Gtk::EventBox::on_draw(cr);
  if (has_visible_focus()) {
    get_style_context()->render_focus(cr, 0, 0, get_allocated_width(), get_allocated_height());
  }
  return handled;
}

}  // namespace platform::ui
