#pragma once

#include <functional>

#include "platform/async/future.h"

namespace platform {

// Runs `callback` once, after the next frame of the app's window has been painted (the GDK frame
// clock's "after-paint" of the first mapped toplevel window, asking the clock for that frame).
// Without a mapped window, or when the frame does not come within a fraction of a second, the
// callback runs from an idle on the default main context instead. Callbacks run in the order they
// were added; one added from inside a callback waits for the following frame.
void afterFrame(std::function<void()> callback);

// Completes after the next frame, as afterFrame.
Future<void> nextFrame();

// Completes once the default main context has run what is due: events, timers, I/O and the frame
// clock's redraws (an idle below their priorities). A long piece of work on the loop awaits it
// between its steps so that frames keep being painted meanwhile; a zero delay would not let a
// redraw through.
Future<void> loopTurn();

}  // namespace platform
