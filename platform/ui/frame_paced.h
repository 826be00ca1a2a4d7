#pragma once

// Work spread over the frames a window draws: work that is not needed soon a step a frame, and
// the pieces of a view built as many a frame as its time allows. Every idle turn between two
// painted frames is work of the frame that follows them: a few milliseconds of it in every idle
// turn add up to a long frame, while a step a frame stays small.

#include <gtkmm/widget.h>

#include <array>
#include <cstddef>
#include <cstdint>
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

// The time a frame's work may take, and what the pieces cost that a view builds a few a frame (a
// grid's tiles): a piece fits into the frame being made while the frame's work so far and the
// estimated cost of its pieces stay within the budget. A frame's work is the main thread's CPU
// time since the window last painted (every idle turn between two painted frames is work of the
// frame that follows them). A piece's cost is measured from its build to the paint of its frame,
// its first layout and paint with it, shared among the pieces built in that frame; the estimate is
// the dearest of the last eight measures, so that a frame goes by what its pieces cost at their
// dearest of late, not on average. The owner tells it when a piece is built and when a frame has
// been painted.
class FrameTimeBudget {
 public:
  // Microseconds of a clock that runs while the main thread works.
  using Clock = std::function<std::int64_t()>;

  struct Options {
    // Of the 16 ms a frame has, what its work with the pieces' estimated cost may take; the rest
    // is a margin for the estimate's error.
    std::int64_t budgetUs = 12'000;
    // A piece's cost until one has been measured.
    std::int64_t firstCostUs = 8'000;
    // The main thread's CPU time by default.
    Clock clock;
  };

  explicit FrameTimeBudget(Options options);

  // Whether one more piece fits into the frame being made. The first piece of a frame fits,
  // whatever it costs, once a frame has been painted that had a piece to build and built none:
  // pieces dearer than the budget, or frames full of other work, hold the pieces back by a frame
  // at most.
  bool fits();
  // A piece is being built in the frame being made.
  void building();
  // The frame has been painted: the pieces built in it are measured, the next frame's work begins.
  void painted();

  std::int64_t estimatedCostUs() const { return estimate_; }

  // How many measures the estimate looks back on.
  static constexpr std::size_t kMeasures = 8;

 private:
  std::int64_t budget_;
  std::int64_t estimate_;
  // The last measures, written in turn (the next at `measured_ % kMeasures`), and how many there
  // have been.
  std::array<std::int64_t, kMeasures> measures_{};
  std::size_t measured_ = 0;
  Clock clock_;
  std::int64_t frameStart_;
  std::int64_t firstBuildAt_ = 0;
  int builtInFrame_ = 0;
  // A piece did not fit into this frame before any was built in it; and into the last painted
  // frame that had one to build.
  bool refused_ = false;
  bool starved_ = false;
};

}  // namespace platform::ui
