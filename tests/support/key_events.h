#pragma once

// A key event as the display would deliver it to `window` (the keymap's hardware code and group
// for the key value, the seat's keyboard as its device), for the in-process UI harness and the
// GTK modules that drive the real app. The caller dispatches it and frees it.

#include <gtk/gtk.h>

namespace testsupport {

// Keys go to the window that has the keyboard focus. Without a window manager (Xvfb) no window
// ever gets it, and GTK then moves focus as in an inactive window: a focusable container (a
// button) takes it again on every Tab. This gives `window` the keyboard focus as a window
// manager would when it is activated (a focus-in event), once.
inline void giveKeyboardFocus(GtkWindow* window) {
  GdkWindow* gdkWindow = gtk_widget_get_window(GTK_WIDGET(window));
  if (!gdkWindow || gtk_window_has_toplevel_focus(window)) return;
  GdkEvent* event = gdk_event_new(GDK_FOCUS_CHANGE);
  event->focus_change.window = GDK_WINDOW(g_object_ref(gdkWindow));
  event->focus_change.send_event = TRUE;
  event->focus_change.in = TRUE;
  GdkDisplay* display = gdk_window_get_display(gdkWindow);
  gdk_event_set_device(event, gdk_seat_get_keyboard(gdk_display_get_default_seat(display)));
  gtk_main_do_event(event);
  gdk_event_free(event);
}

inline GdkEvent* newKeyEvent(GdkWindow* window, GdkEventType type, guint keyval, guint state) {
  GdkEvent* event = gdk_event_new(type);
  event->key.window = GDK_WINDOW(g_object_ref(window));
  event->key.send_event = TRUE;
  event->key.time = GDK_CURRENT_TIME;
  event->key.keyval = keyval;
  event->key.state = state;
  GdkDisplay* display = gdk_window_get_display(window);
  gdk_event_set_device(event, gdk_seat_get_keyboard(gdk_display_get_default_seat(display)));
  GdkKeymapKey* keys = nullptr;
  gint count = 0;
  if (gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), keyval, &keys,
                                        &count) &&
      count > 0) {
    event->key.hardware_keycode = static_cast<guint16>(keys[0].keycode);
    event->key.group = static_cast<guint8>(keys[0].group);
  }
  g_free(keys);
  return event;
}

}  // namespace testsupport
