#pragma once

// Work that is not needed soon, spread over the frames a window draws. Every idle turn between two
// painted frames is work of the frame that follows them: a few milliseconds of it in every idle
// turn add up to a long frame, while a step a frame stays small.

#include <gtkmm/widget.h>

#include <functional>

#include "platform/async/future.h"

namespace platform::ui {

// Runs `step` in idle turns of the main loop (below the frame clock's priority), at most once per
// frame of `context`'s window, the first time after the frame that follows this call, until it
// returns false or `context` is destroyed. While no frame comes (nothing is drawn), a step runs
// 50 ms after the last all the same; while `context` is not realized, one every few
// milliseconds. Returns at once; the future completes after the last step, or early when `context` is
// destroyed.
Future<void> runOneStepAFrame(Gtk::Widget& context, std::function<bool()> step);

}  // namespace platform::ui
