#include "platform/ui/frame_paced.h"

#include <gtk/gtk.h>

#include <algorithm>

#include "platform/async/after_paint_handler.h"
#include "platform/ui/mounted.h"
#include "platform/util/thread_cpu_time.h"

namespace platform::ui {
namespace {

// How long a step waits for its frame when none comes, and, while the context has no frame clock
// (not realized), how long it waits for one.
constexpr guint kLongestWaitMs = 50;
constexpr guint kUnrealizedWaitMs = 4;

// The steps still to run, and what waits for the frame the next one runs after: the frame
// clock's after-paint signal, with a time-out for when no frame comes.
struct PacedSteps {
  Mounted alive;
  Gtk::Widget* context;
  std::function<bool()> step;
  Promise<void> done;
  AfterPaintHandler painted;
  guint timeout = 0;
};

gboolean stepInIdle(gpointer data);

// Stops waiting for the frame.
void disarm(PacedSteps* steps) {
  steps->painted.disconnect();
  if (steps->timeout) {
    g_source_remove(steps->timeout);
    steps->timeout = 0;
  }
}

// The frame has been painted: the next step runs in the first idle turn after it.
void onAfterPaint(GdkFrameClock*, gpointer data) {
  auto* steps = static_cast<PacedSteps*>(data);
  disarm(steps);
  g_idle_add_full(G_PRIORITY_LOW, stepInIdle, steps, nullptr);
}

// No frame came in time: the next step runs now (this source is already below the frame clock's
// priority).
gboolean onNoFrame(gpointer data) {
  auto* steps = static_cast<PacedSteps*>(data);
  steps->timeout = 0;
  disarm(steps);
  return stepInIdle(steps);
}

void waitForFrame(PacedSteps* steps) {
  GdkFrameClock* clock = gtk_widget_get_frame_clock(steps->context->gobj());
  if (clock) steps->painted.connect(clock, onAfterPaint, steps);
  steps->timeout = g_timeout_add_full(G_PRIORITY_LOW, clock ? kLongestWaitMs : kUnrealizedWaitMs,
                                      onNoFrame, steps, nullptr);
}

// Runs the next step, then waits for the frame of the one after it.
gboolean stepInIdle(gpointer data) {
  auto* steps = static_cast<PacedSteps*>(data);
  // A step may destroy the context: it is looked at again after it.
  if (!steps->alive || !steps->step() || !steps->alive) {
    steps->done.resolve();
    delete steps;
    return G_SOURCE_REMOVE;
  }
  waitForFrame(steps);
  return G_SOURCE_REMOVE;
}

}  // namespace

Future<void> runOneStepAFrame(Gtk::Widget& context, std::function<bool()> step) {
  auto* steps = new PacedSteps{Mounted::of(context), &context, std::move(step)};
  Future<void> done = steps->done.future();
  waitForFrame(steps);
  return done;
}

FrameTimeBudget::FrameTimeBudget(Options options)
    : budget_(options.budgetUs),
      estimate_(options.firstCostUs),
      clock_(options.clock ? std::move(options.clock) : Clock(&threadCpuMicroseconds)),
      frameStart_(clock_()) {}

bool FrameTimeBudget::fits() {
  if (builtInFrame_ == 0 && starved_) return true;
  const std::int64_t now = clock_();
  // The pieces built so far cost their estimate, also where their layout and paint are still to
  // come in this frame.
  const std::int64_t spent =
      builtInFrame_ == 0
          ? now - frameStart_
          : std::max(now - frameStart_, firstBuildAt_ - frameStart_ + builtInFrame_ * estimate_);
  if (spent + estimate_ <= budget_) return true;
  if (builtInFrame_ == 0) refused_ = true;
  return false;
}

void FrameTimeBudget::building() {
  if (builtInFrame_++ == 0) firstBuildAt_ = clock_();
}

void FrameTimeBudget::painted() {
  const std::int64_t now = clock_();
  if (builtInFrame_ > 0) {
    measures_[measured_++ % kMeasures] = (now - firstBuildAt_) / builtInFrame_;
    const auto last = measures_.begin() + std::min(measured_, kMeasures);
    estimate_ = *std::max_element(measures_.begin(), last);
    starved_ = false;
  } else if (refused_) {
    starved_ = true;
  }
  refused_ = false;
  builtInFrame_ = 0;
  frameStart_ = now;
}

}  // namespace platform::ui
