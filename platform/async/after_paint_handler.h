#pragma once

#include <gdk/gdk.h>

namespace platform {

// A handler of a frame clock's "after-paint" signal (the window's frame has been painted), with a
// reference on the clock while connected; disconnected at the latest when destroyed.
class AfterPaintHandler {
 public:
  using Callback = void (*)(GdkFrameClock* clock, gpointer data);

  AfterPaintHandler() = default;
  ~AfterPaintHandler() { disconnect(); }
  AfterPaintHandler(const AfterPaintHandler&) = delete;
  AfterPaintHandler& operator=(const AfterPaintHandler&) = delete;

  // Connects `callback` to `clock`'s painted frames, in place of the clock and callback before.
  void connect(GdkFrameClock* clock, Callback callback, gpointer data);
  void disconnect();
  bool connected() const { return handler_ != 0; }
  // The clock while connected, else null.
  GdkFrameClock* clock() const { return clock_; }

 private:
  GdkFrameClock* clock_ = nullptr;
  gulong handler_ = 0;
};

}  // namespace platform
