#include "platform/ui/tappable.h"

#include <gdk/gdkkeysyms.h>
#include <gtk/gtk-a11y.h>

#include <set>

#include "platform/ui/automation.h"

namespace platform::ui {
namespace {

// 0: not selectable; 1: selectable; 2: selected.
constexpr char kSelectionKey[] = "platform-ui-tappable-selection";

// The accessible of a tappable view: a container's, with the selection states of its view.
AtkObjectClass* accessibleParentClass = nullptr;

AtkStateSet* refStateSet(AtkObject* object) {
  AtkStateSet* states = accessibleParentClass->ref_state_set(object);
  GtkWidget* widget = gtk_accessible_get_widget(GTK_ACCESSIBLE(object));
  const int selection =
      widget ? GPOINTER_TO_INT(g_object_get_data(G_OBJECT(widget), kSelectionKey)) : 0;
  if (selection > 0) atk_state_set_add_state(states, ATK_STATE_SELECTABLE);
  if (selection > 1) atk_state_set_add_state(states, ATK_STATE_SELECTED);
  return states;
}

GType tappableAccessibleType() {
  static GType type = g_type_register_static_simple(
      GTK_TYPE_CONTAINER_ACCESSIBLE, "PlatformUiTappableAccessible",
      sizeof(GtkContainerAccessibleClass),
      [](gpointer klass, gpointer) {
        accessibleParentClass = ATK_OBJECT_CLASS(g_type_class_peek_parent(klass));
        ATK_OBJECT_CLASS(klass)->ref_state_set = refStateSet;
      },
      sizeof(GtkContainerAccessible), nullptr, GTypeFlags(0));
  return type;
}

// The class of `widget` makes its accessibles of that type from now on (before this view's own is
// made). For views of other classes that share the widget class, nothing changes: without the
// selection mark the accessible is a container's as before.
void useTappableAccessible(GtkWidget* widget) {
  static std::set<GType> done;
  const GType widgetType = G_OBJECT_TYPE(widget);
  if (!done.insert(widgetType).second) return;
  gtk_widget_class_set_accessible_type(GTK_WIDGET_GET_CLASS(widget), tappableAccessibleType());
}

}  // namespace

Tappable::Tappable(std::function<void()> onTap) {
  useTappableAccessible(GTK_WIDGET(gobj()));
  set_visible_window(false);
  add_events(Gdk::BUTTON_PRESS_MASK | Gdk::BUTTON_RELEASE_MASK | Gdk::KEY_PRESS_MASK);
  setOnTap(std::move(onTap));
}

void Tappable::setOnTap(std::function<void()> onTap) {
  onTap_ = std::move(onTap);
  set_can_focus(hasTap());
  if (hasTap()) setAccessibleRole(*this, ATK_ROLE_PUSH_BUTTON);
}

void Tappable::setAccessibleSelected(bool selected) {
  g_object_set_data(G_OBJECT(gobj()), kSelectionKey, GINT_TO_POINTER(selected ? 2 : 1));
  if (AtkObject* accessible = gtk_widget_get_accessible(GTK_WIDGET(gobj()))) {
    atk_object_notify_state_change(accessible, ATK_STATE_SELECTED, selected);
  }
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
  pressed_ = false;
  tap();
  return true;
}

bool Tappable::on_key_press_event(GdkEventKey* event) {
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
      if (has_focus()) return child && child->child_focus(direction);
      grab_focus();
      return true;
    case Gtk::DIR_TAB_BACKWARD:
      if (inChild) {
        if (child->child_focus(direction)) return true;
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
