#include "platform/ui/frame_paced.h"

#include <gtk/gtk.h>

#include "platform/ui/mounted.h"

namespace platform::ui {
namespace {

// How long a step waits for its frame when none comes, and how often it looks for one.
constexpr gint64 kLongestWaitUs = 50'000;
constexpr guint kLookIntervalMs = 4;

struct PacedSteps {
  Mounted alive;
  Gtk::Widget* context;
  std::function<bool()> step;
  Promise<void> done;
  // The frame the last step ran in (or the call was made in), and when.
  gint64 frame = -1;
  gint64 since = 0;
};

// The frame counter of the context's frame clock; -1 while it has none (not realized).
gint64 frameOf(Gtk::Widget& context) {
  GdkFrameClock* clock = gtk_widget_get_frame_clock(context.gobj());
  return clock ? gdk_frame_clock_get_frame_counter(clock) : -1;
}

void finish(PacedSteps* steps) {
  steps->done.resolve();
  delete steps;
}

gboolean lookForFrame(gpointer data);

// Runs the next step in this idle turn, then looks for the frame of the one after it.
gboolean stepInIdle(gpointer data) {
  auto* steps = static_cast<PacedSteps*>(data);
  // A step may destroy the context: it is looked at again after it.
  if (!steps->alive || !steps->step() || !steps->alive) {
    finish(steps);
    return G_SOURCE_REMOVE;
  }
  steps->frame = frameOf(*steps->context);
  steps->since = g_get_monotonic_time();
  g_timeout_add_full(G_PRIORITY_LOW, kLookIntervalMs, lookForFrame, steps, nullptr);
  return G_SOURCE_REMOVE;
}

// Looks whether the next step's frame has come (or waiting has gone on long enough).
gboolean lookForFrame(gpointer data) {
  auto* steps = static_cast<PacedSteps*>(data);
  if (!steps->alive) {
    finish(steps);
    return G_SOURCE_REMOVE;
  }
  const gint64 frame = frameOf(*steps->context);
  if (frame >= 0 && frame == steps->frame &&
      g_get_monotonic_time() - steps->since < kLongestWaitUs) {
    return G_SOURCE_CONTINUE;
  }
  g_idle_add_full(G_PRIORITY_LOW, stepInIdle, steps, nullptr);
  return G_SOURCE_REMOVE;
}

}  // namespace

Future<void> runOneStepAFrame(Gtk::Widget& context, std::function<bool()> step) {
  auto* steps = new PacedSteps{Mounted::of(context), &context, std::move(step)};
  Future<void> done = steps->done.future();
  steps->frame = frameOf(context);
  steps->since = g_get_monotonic_time();
  g_timeout_add_full(G_PRIORITY_LOW, kLookIntervalMs, lookForFrame, steps, nullptr);
  return done;
}

}  // namespace platform::ui
