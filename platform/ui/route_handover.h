#pragma once

// Handing a route over after the frame. A screen that decides where the app goes next (the start
// screen, the sign-in screen, the main window's pages) replaces its own route once the frame that
// shows it has been painted, and only while that is still its place: a screen that was destroyed,
// covered by another route or replaced meanwhile (it may still be fading out) decides nothing.

#include <gtkmm/widget.h>

#include <functional>
#include <string>

namespace platform::ui {

// After the next frame (afterFrame), replaces the route that holds `widget` with the named route
// (pushReplacementNamed), when `widget` is still mounted then and its route is still the current
// one of its navigator; otherwise does nothing. `routeName` is asked at that moment. A failure of
// the replacement goes to the unobserved-error sink.
void replaceRouteAfterFrame(Gtk::Widget& widget, std::function<std::string()> routeName);
void replaceRouteAfterFrame(Gtk::Widget& widget, std::string routeName);

// The same for a hand-over that must not be lost: when the route is covered after the frame (a
// dialog or a page above it), the replacement waits until those have gone and the route is the
// current one again. It is dropped only when `widget` has gone or its route has left its
// navigator (replaced or removed) meanwhile.
void replaceRouteWhenCurrent(Gtk::Widget& widget, std::function<std::string()> routeName);

}  // namespace platform::ui
