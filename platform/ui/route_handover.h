#pragma once

// Handing a route over after the frame. A screen that decides where the app goes next (the start
// screen, the sign-in screen, the main window's pages) replaces its own route once the frame that
// shows it has been painted, and only while that is still its place: a screen that was destroyed
// or replaced meanwhile (it may still be fading out) decides nothing, and one under a dialog
// decides once the dialog has gone.

#include <gtkmm/widget.h>

#include <functional>
#include <string>

namespace platform::ui {

// When a hand-over looks at its route first.
enum class HandoverTime {
  // After the next frame (afterFrame): for a decision made while a view is being built or
  // notified, which must not replace its own route underneath itself.
  afterFrame,
  // In this turn: for a decision at the end of an awaited step (the start's restore), so that the
  // next route is built at once and painted in the next frame.
  now,
};

// At `time`, replaces the route that holds `widget` with the named route (pushReplacementNamed)
// when that route is the current one of its navigator. When the route is covered then (a dialog
// or a page above it), the replacement waits until those have gone and the route is the current
// one again: a hand-over is never lost while its screen is shown. It is dropped only when
// `widget` has gone or its route has left its navigator (replaced or removed) meanwhile.
// `routeName` is asked at the moment of the replacement. A failure of the replacement goes to the
// unobserved-error sink.
void replaceRouteWhenCurrent(Gtk::Widget& widget, std::function<std::string()> routeName,
                             HandoverTime time = HandoverTime::afterFrame);

}  // namespace platform::ui
