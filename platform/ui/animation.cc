/*
 * Turns a stretch of time into eased values for a widget. start() stores the run in a shared
 * State, then steps it from the widget's tick callback or, when a test clock is set, from a
 * periodic timer on that clock. Each step maps elapsed time through the Curve and hands the result
 * to onValue; complete() is where a run ends with its last value and onDone. The callbacks reach
 * the State through weak references, so a pending one does not keep a dropped animation alive.
 */
#include "platform/ui/animation.h"

#include <gtk/gtk.h>
#include <gtkmm/settings.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "platform/async/timer.h"

namespace platform::ui {

double Curve::transform(double t) const {
  t = std::clamp(t, 0.0, 1.0);
  if (t == 0.0 || t == 1.0) return t;
  // Solve x(s) = t for the curve parameter s (Newton, then bisection), then evaluate y(s).
  auto bezier = [](double a, double b, double s) {
    const double u = 1.0 - s;
    return 3 * u * u * s * a + 3 * u * s * s * b + s * s * s;
  };
  // The derivative of bezier() in s, which Newton's step divides by.
  auto slope = [](double a, double b, double s) {
    const double u = 1.0 - s;
    return 3 * u * u * a + 6 * u * s * (b - a) + 3 * s * s * (1.0 - b);
  };
  double s = t;
  // Starts at s = t, which is near the root for gentle curves. A nearly flat slope would throw s
  // far off, so it leaves the rest to the bisection, as do eight rounds without convergence.
  for (int i = 0; i < 8; ++i) {
    const double error = bezier(x1_, x2_, s) - t;
    if (std::fabs(error) < 1e-7) return bezier(y1_, y2_, s);
    const double d = slope(x1_, x2_, s);
    if (std::fabs(d) < 1e-6) break;
    s -= error / d;
  }
  // Bisection needs x(s) to rise with s, which holds while x1 and x2 lie in 0..1. Forty halvings
  // narrow the interval to about 1e-12.
  double lo = 0.0, hi = 1.0;
  s = t;
  for (int i = 0; i < 40; ++i) {
    const double x = bezier(x1_, x2_, s);
    if (std::fabs(x - t) < 1e-7) break;
    if (x < t)
      lo = s;
    else
      hi = s;
    s = (lo + hi) / 2;
  }
  return bezier(y1_, y2_, s);
}

bool animationsEnabled() {
  GtkSettings* settings = gtk_settings_get_default();
  if (!settings) return false;
  gboolean enabled = TRUE;
  g_object_get(settings, "gtk-enable-animations", &enabled, nullptr);
  return enabled;
}

namespace {

// The clock a test drives, when one is set, and the animations that run on it.
Clock* drivenClock = nullptr;

}  // namespace

struct WidgetAnimation::State {
  GtkWidget* widget = nullptr;
  guint tick = 0;
  double from = 0, to = 1;
  gint64 durationUs = 0;
  // -1 until the first frame, so the wait between start() and that frame does not count as elapsed
  // time.
  gint64 startUs = -1;
  const Curve* curve = &curves::linear;
  std::function<void(double)> onValue;
  std::function<void()> onDone;
  // On a frame clock, the one-shot that ends a run whose frames stop; on a test clock, the
  // periodic timer that steps it.
  Timer fallback;
  bool running = false;

  // `widget` is a weak pointer: GTK clears it when the widget is finalized, and a destroyed
  // widget has dropped its tick callbacks already.
  void setWidget(GtkWidget* next) {
    if (widget) g_object_remove_weak_pointer(G_OBJECT(widget), (gpointer*)&widget);
    widget = next;
    if (widget) g_object_add_weak_pointer(G_OBJECT(widget), (gpointer*)&widget);
  }
  ~State() { setWidget(nullptr); }

  // The value at `nowUs`; the end when the duration has passed.
  void step(gint64 nowUs) {
    if (startUs < 0) startUs = nowUs;
    // start() ends runs without a positive duration before any step, so the divisor is not zero.
    // At 50 ms of 200 ms, t is 0.25; a linear run from 10 to 20 then gives 12.5.
    const double t = double(nowUs - startUs) / double(durationUs);
    if (t >= 1.0) {
      complete();
      return;
    }
    const double eased = curve->transform(t);
    if (onValue) onValue(from + (to - from) * eased);
  }

  // Ends the run: the last value, then onDone. The callbacks may destroy the animation; the
  // caller holds the state.
  void complete() {
    running = false;
    fallback.cancel();
    // Moved to locals because either callback may call start() or stop(), which overwrite the
    // members while the function is still executing.
    auto lastValue = std::move(onValue);
    auto done = std::move(onDone);
    onValue = nullptr;
    onDone = nullptr;
    if (lastValue) lastValue(to);
    if (done) done();
  }

  // Stops the sources of steps but keeps the callbacks, so that complete() can still run them
  // afterwards.
  void detach() {
    if (tick && widget && !gtk_widget_in_destruction(widget)) {
      gtk_widget_remove_tick_callback(widget, tick);
    }
    tick = 0;
    fallback.cancel();
    running = false;
  }
};

std::vector<std::weak_ptr<WidgetAnimation::State>>& WidgetAnimation::driven() {
  static std::vector<std::weak_ptr<State>> animations;
  return animations;
}

WidgetAnimation::WidgetAnimation() : state_(std::make_shared<State>()) {}

WidgetAnimation::~WidgetAnimation() { stop(); }

void WidgetAnimation::stop() {
  state_->detach();
  state_->onValue = nullptr;
  state_->onDone = nullptr;
}

bool WidgetAnimation::isRunning() const { return state_->running; }

void WidgetAnimation::finish() {
  if (!state_->running) return;
  // Keeps the State alive through complete() when a callback destroys this object.
  std::shared_ptr<State> state = state_;
  state->detach();
  state->complete();
}

void WidgetAnimation::start(Gtk::Widget& widget, double from, double to,
                            std::chrono::milliseconds duration, const Curve& curve,
                            std::function<void(double)> onValue, std::function<void()> onDone) {
  stop();
  State& state = *state_;
  state.setWidget(widget.gobj());
  state.from = from;
  state.to = to;
  state.durationUs = duration.count() * 1000;
  state.startUs = -1;
  state.curve = &curve;
  state.onValue = std::move(onValue);
  state.onDone = std::move(onDone);
  state.running = true;
  // Comes after running is set, since finish() does nothing for a run that is not running.
  if (duration.count() <= 0 || !widget.get_mapped() || !animationsEnabled()) {
    finish();
    return;
  }
  if (state.onValue) state.onValue(from);
  if (drivenClock != nullptr) {
    const auto micros = [] {
      return gint64(std::chrono::duration_cast<std::chrono::microseconds>(
                        drivenClock->now().time_since_epoch())
                        .count());
    };
    // Set now rather than at the first step: a 100 ms run stepped every 16 ms passes 96 and ends
    // at 112.
    state.startUs = micros();
    std::erase_if(driven(), [](const std::weak_ptr<State>& weak) {
      std::shared_ptr<State> other = weak.lock();
      return !other || !other->running;
    });
    driven().push_back(state_);
    std::weak_ptr<State> weakState = state_;
    state.fallback = Timer::periodic(
        kTestFrame,
        [weakState, micros] {
          if (std::shared_ptr<State> state = weakState.lock(); state && state->running) {
            state->step(micros());
          }
        },
        *drivenClock);
    return;
  }
  // The state outlives the tick callback: the callback holds a weak reference only.
  auto* weak = new std::weak_ptr<State>(state_);
  state.tick = gtk_widget_add_tick_callback(
      state.widget,
      [](GtkWidget*, GdkFrameClock* clock, gpointer data) -> gboolean {
        std::shared_ptr<State> state = static_cast<std::weak_ptr<State>*>(data)->lock();
        if (!state || !state->running) return G_SOURCE_REMOVE;
        const gint64 now = gdk_frame_clock_get_frame_time(clock);
        if (state->startUs < 0) state->startUs = now;
        if (now - state->startUs >= state->durationUs) {
          // Cleared before complete(), because onDone may call start(), whose new id a later reset
          // would lose.
          state->tick = 0;  // removed by returning G_SOURCE_REMOVE
          state->complete();
          return G_SOURCE_REMOVE;
        }
        state->step(now);
        return G_SOURCE_CONTINUE;
      },
      weak, [](gpointer data) { delete static_cast<std::weak_ptr<State>*>(data); });
  std::weak_ptr<State> weakState = state_;
  state.fallback = Timer(duration + std::chrono::milliseconds(500), [this, weakState] {
    if (weakState.lock()) finish();
  });
}

}  // namespace platform::ui

namespace platform::ui {

void setAnimationClock(Clock* clock) {
  // Taken out of the shared list first, since the callbacks run below may start animations that
  // add to it.
  std::vector<std::weak_ptr<WidgetAnimation::State>> running =
      std::move(WidgetAnimation::driven());
  WidgetAnimation::driven().clear();
  for (const auto& weak : running) {
    if (std::shared_ptr<WidgetAnimation::State> state = weak.lock(); state && state->running) {
      state->detach();
      state->complete();
    }
  }
  drivenClock = clock;
}

}  // namespace platform::ui
