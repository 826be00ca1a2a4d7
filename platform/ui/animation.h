#pragma once

// Easing curves and widget animations driven by the GDK frame clock, or by a clock a test drives.

#include <gtkmm/widget.h>

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

namespace platform {
class Clock;
}

namespace platform::ui {

// A cubic Bézier easing curve from (0, 0) to (1, 1) with the control points (x1, y1), (x2, y2),
// as CSS's cubic-bezier(). transform() allocates nothing.
class Curve {
 public:
  constexpr Curve(double x1, double y1, double x2, double y2)
      : x1_(x1), y1_(y1), x2_(x2), y2_(y2) {}
  // The eased value of t (t is clamped to 0..1).
  double transform(double t) const;

 private:
  double x1_, y1_, x2_, y2_;
};

namespace curves {
inline constexpr Curve linear{0.0, 0.0, 1.0, 1.0};
inline constexpr Curve easeOut{0.0, 0.0, 0.58, 1.0};
inline constexpr Curve easeOutCubic{0.215, 0.61, 0.355, 1.0};
inline constexpr Curve easeInOut{0.42, 0.0, 0.58, 1.0};
inline constexpr Curve fastOutSlowIn{0.4, 0.0, 0.2, 1.0};
}  // namespace curves

// Whether the desktop wants animations (GtkSettings' gtk-enable-animations).
bool animationsEnabled();

// The clock animations run on: their widget's frame clock (none), or `clock`, which a test drives
// (a TestClock). On such a clock an animation steps every kTestFrame of its time, and only when
// the test advances it, however slow the machine; a widget that is not mapped still ends at once.
// Animations that run on the clock being replaced end (onValue(to), onDone) first. The clock must
// stay until it is replaced.
inline constexpr std::chrono::milliseconds kTestFrame{16};
void setAnimationClock(Clock* clock);

// One running animation of a value from `from` to `to`, ticked by the frame clock of `widget`
// while it is mapped. Each frame calls onValue with the eased value; the end calls onValue(to)
// and then onDone. Without animations (unmapped widget, animations off, zero duration) the end
// runs at once, inside start(). If frames stop coming (the window was hidden), a timer ends the
// animation shortly after its duration. Destroying or restarting the animation stops it without
// calling onDone. The widget must outlive the animation (make the animation its member).
class WidgetAnimation {
 public:
  WidgetAnimation();
  ~WidgetAnimation();
  WidgetAnimation(const WidgetAnimation&) = delete;
  WidgetAnimation& operator=(const WidgetAnimation&) = delete;

  void start(Gtk::Widget& widget, double from, double to, std::chrono::milliseconds duration,
             const Curve& curve, std::function<void(double)> onValue,
             std::function<void()> onDone = {});
  // Stops without calling onDone.
  void stop();
  // Jumps to the end: onValue(to), then onDone.
  void finish();
  bool isRunning() const;

 private:
  friend void setAnimationClock(Clock* clock);
  struct State;
  // The animations started on the clock a test drives.
  static std::vector<std::weak_ptr<State>>& driven();
  std::shared_ptr<State> state_;
};

}  // namespace platform::ui
