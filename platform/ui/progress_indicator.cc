/*
 * Draws progress as a circle, a bar or a wave of dots, and describes it to assistive tools. The
 * base class holds the optional value, where none means indeterminate, and runs a frame callback
 * only while the widget is mapped without a value. Each frame queues a redraw; on_draw() settles
 * the colours and the elapsed seconds and hands them to the subclass's paint(). The accessible
 * type reads the value back through the widget, and setValue() tells it of changes in coarse
 * steps.
 */
#include "platform/ui/progress_indicator.h"

#include <gdkmm/frameclock.h>
#include <gtk/gtk-a11y.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <cmath>

#include "platform/ui/animation.h"
#include "platform/ui/automation.h"
#include "platform/ui/style.h"

namespace platform::ui {
namespace {

constexpr double kPi = 3.14159265358979323846;

// The share of `t` between `begin` and `end` (0 before, 1 after), through `curve`.
double interval(double t, double begin, double end, const Curve& curve) {
  // The clamp holds the result at the curve's ends outside the span; begin and end must differ.
  // With t 0.5, begin 0 and end 0.4, the share of 1.25 becomes 1.
  return curve.transform(std::clamp((t - begin) / (end - begin), 0.0, 1.0));
}

constexpr Curve kLine1Head{0.2, 0.0, 0.8, 1.0};
constexpr Curve kLine1Tail{0.4, 0.0, 1.0, 1.0};
constexpr Curve kLine2Head{0.0, 0.0, 0.65, 1.0};
constexpr Curve kLine2Tail{0.10, 0.0, 0.45, 1.0};

// ---- the accessible: a progress bar with a value, or busy ----

const ProgressIndicator* indicatorOf(gpointer accessible) {
  // An accessible can outlive its widget, and the C++ wrapper may be gone as well. Both cases give
  // null, which callers treat as a value of 0 and not busy.
  GtkWidget* widget = gtk_accessible_get_widget(GTK_ACCESSIBLE(accessible));
  if (widget == nullptr) return nullptr;
  return dynamic_cast<const ProgressIndicator*>(
      Glib::ObjectBase::_get_current_wrapper(G_OBJECT(widget)));
}

// Set when the accessible class is initialised, so that the overrides can call the implementation
// they replace.
AtkObjectClass* accessibleParent = nullptr;

AtkStateSet* indicatorStates(AtkObject* object) {
  AtkStateSet* states = accessibleParent->ref_state_set(object);
  const ProgressIndicator* indicator = indicatorOf(object);
  if (states != nullptr && indicator != nullptr && !indicator->value()) {
    atk_state_set_add_state(states, ATK_STATE_BUSY);
    atk_state_set_add_state(states, ATK_STATE_INDETERMINATE);
  }
  return states;
}

void setDouble(GValue* value, double number) {
  g_value_init(value, G_TYPE_DOUBLE);
  g_value_set_double(value, number);
}

double currentValueOf(AtkValue* accessible) {
  const ProgressIndicator* indicator = indicatorOf(accessible);
  return indicator ? indicator->value().value_or(0.0) : 0.0;
}

// The function-local static registers the type once, as GObject refuses a second type of the same
// name. The sizes are the parent's because no fields are added: the state is looked up in the
// widget each time.
GType indicatorAccessibleType() {
  static GType type = [] {
    GType registered = g_type_register_static_simple(
        GTK_TYPE_WIDGET_ACCESSIBLE, "PlatformUiProgressAccessible",
        sizeof(GtkWidgetAccessibleClass),
        [](gpointer klass, gpointer) {
          accessibleParent = ATK_OBJECT_CLASS(g_type_class_peek_parent(klass));
          auto* atk = ATK_OBJECT_CLASS(klass);
          atk->ref_state_set = indicatorStates;
          atk->initialize = [](AtkObject* object, gpointer data) {
            // The parent goes first, so that the role set afterwards is the one that stays.
            accessibleParent->initialize(object, data);
            object->role = ATK_ROLE_PROGRESS_BAR;
          };
        },
        sizeof(GtkWidgetAccessible), nullptr, GTypeFlags(0));
    static const GInterfaceInfo value = {
        [](gpointer iface, gpointer) {
          auto* values = static_cast<AtkValueIface*>(iface);
          values->get_current_value = [](AtkValue* accessible, GValue* out) {
            setDouble(out, currentValueOf(accessible));
          };
          values->get_minimum_value = [](AtkValue*, GValue* out) { setDouble(out, 0.0); };
          values->get_maximum_value = [](AtkValue*, GValue* out) { setDouble(out, 1.0); };
          values->get_value_and_text = [](AtkValue* accessible, gdouble* number, gchar** text) {
            if (number != nullptr) *number = currentValueOf(accessible);
            if (text != nullptr) *text = nullptr;
          };
          values->get_range = [](AtkValue*) { return atk_range_new(0.0, 1.0, nullptr); };
          values->get_increment = [](AtkValue*) { return 0.0; };
        },
        nullptr, nullptr};
    // Added before the type is returned, so that the class implements AtkValue before its first
    // instance is made.
    g_type_add_interface_static(registered, ATK_TYPE_VALUE, &value);
    return registered;
  }();
  return type;
}

// The step of a tenth that `value` lies in (the ends steps of their own); -1 for none.
int announcedStep(std::optional<double> value) {
  if (!value) return -1;
  if (*value <= 0.0) return 0;
  if (*value >= 1.0) return 11;
  // 0.37 gives 1 + 3 = 4 and 0.99 gives 10, which leaves 0 and 11 to the exact ends.
  return 1 + static_cast<int>(*value * 10.0);
}

}  // namespace

ProgressIndicator::ProgressIndicator() {
  // Before the first accessible of its class is made: each subclass names a type of its own.
  gtk_widget_class_set_accessible_type(GTK_WIDGET_GET_CLASS(gobj()), indicatorAccessibleType());
  set_has_window(false);
  style::addClass(*this, style::kProgress);
}

// The frame callback captures this, so it must not outlast the widget.
ProgressIndicator::~ProgressIndicator() {
  if (tick_) remove_tick_callback(tick_);
}

void ProgressIndicator::setValue(std::optional<double> value) {
  // Clamped before the comparison, so that 1.5 after 1.0 counts as no change. value_ is then
  // stored before the calls below, which all depend on it.
  if (value) value = std::clamp(*value, 0.0, 1.0);
  if (value == value_) return;
  const std::optional<double> before = value_;
  value_ = value;
  updateTicking();
  queue_draw();
  announce(before);
}

void ProgressIndicator::announce(std::optional<double> before) {
  const bool wasBusy = !before;
  const bool busy = !value_;
  // Keeps a screen reader from being told of each small move: 0.41 to 0.44 stays in step 5 and is
  // silent, while 0.41 to 0.52 goes from 5 to 6 and is announced.
  if (wasBusy == busy && announcedStep(before) == announcedStep(value_)) return;
  AtkObject* accessible = gtk_widget_get_accessible(GTK_WIDGET(gobj()));
  if (accessible == nullptr) return;
  if (wasBusy != busy) {
    atk_object_notify_state_change(accessible, ATK_STATE_BUSY, busy);
    atk_object_notify_state_change(accessible, ATK_STATE_INDETERMINATE, busy);
  }
  // Going busy changes only the states. announcements_ therefore counts value notifications, not
  // state changes.
  if (!busy) {
    ++announcements_;
    g_object_notify(G_OBJECT(accessible), "accessible-value");
  }
}

void ProgressIndicator::setColor(std::optional<Color> color) {
  color_ = color;
  queue_draw();
}

void ProgressIndicator::setTrackColor(std::optional<Color> color) {
  trackColor_ = color;
  queue_draw();
}

void ProgressIndicator::on_map() {
  // The base class goes first here and in on_unmap(), because updateTicking() asks get_mapped()
  // and needs the new answer.
  Gtk::Widget::on_map();
  updateTicking();
}

void ProgressIndicator::on_unmap() {
  Gtk::Widget::on_unmap();
  updateTicking();
}

void ProgressIndicator::updateTicking() {
  const bool wanted = !value_ && get_mapped();
  // tick_ is non-zero exactly while a callback is installed, so repeated calls neither add a
  // second one nor remove one twice.
  if (wanted == (tick_ != 0)) return;
  if (!wanted) {
    remove_tick_callback(tick_);
    tick_ = 0;
    return;
  }
  // Marks the start as unset; the first frame then becomes time zero, so the animation begins
  // afresh each time the widget is mapped again.
  startUs_ = -1;
  tick_ = add_tick_callback([this](const Glib::RefPtr<Gdk::FrameClock>& clock) {
    frameUs_ = clock->get_frame_time();
    if (startUs_ < 0) startUs_ = frameUs_;
    queue_draw();
    return true;
  });
}

bool ProgressIndicator::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  Color color = color_.value_or(Color());
  if (!color_) {
    GdkRGBA rgba;
    GtkStyleContext* context = gtk_widget_get_style_context(gobj());
    gtk_style_context_get_color(context, gtk_style_context_get_state(context), &rgba);
    color = Color::fromComponents(rgba.red, rgba.green, rgba.blue, rgba.alpha);
  }
  // Without a track colour of its own the track is the indicator's colour at 24% of its alpha: 0.5
  // becomes 0.12.
  const Color track = trackColor_.value_or(color.withOpacity(color.alpha() * 0.24));
  // Frame times are in microseconds, so 1,500,000 gives 1.5. Before the first frame, or with a
  // value set, it is 0.
  const double seconds = (!value_ && startUs_ >= 0) ? double(frameUs_ - startUs_) / 1e6 : 0.0;
  paint(cr, get_allocated_width(), get_allocated_height(), color, track, seconds);
  return true;
}

// ---- circle ----

CircularProgressIndicator::CircularProgressIndicator(int diameter, double strokeWidth)
    : Glib::ObjectBase("PlatformUiCircularProgress"),
      diameter_(diameter),
      strokeWidth_(strokeWidth) {
  set_halign(Gtk::ALIGN_CENTER);
  set_valign(Gtk::ALIGN_CENTER);
}

void CircularProgressIndicator::setShowTrack(bool show) {
  showTrack_ = show;
  queue_draw();
}

void CircularProgressIndicator::get_preferred_width_vfunc(int& minimum, int& natural) const {
  minimum = natural = diameter_;
}

void CircularProgressIndicator::get_preferred_height_vfunc(int& minimum, int& natural) const {
  minimum = natural = diameter_;
}

void CircularProgressIndicator::paint(const Cairo::RefPtr<Cairo::Context>& cr, int width,
                                      int height, Color color, Color track, double seconds) {
  const double size = std::min(width, height);
  // The stroke lies half on each side of the path, so the radius is drawn in to keep it within the
  // widget: size 40 and stroke 4 give 18.
  const double radius = std::max(0.0, (size - strokeWidth_) / 2.0);
  const double cx = width / 2.0;
  const double cy = height / 2.0;
  cr->set_line_width(strokeWidth_);
  const std::optional<double> progress = value();
  if (progress) {
    if (showTrack_) {
      setSourceColor(cr, track);
      cr->arc(cx, cy, radius, 0, 2 * kPi);
      cr->stroke();
    }
    if (*progress <= 0.0) return;
    cr->set_line_cap(Cairo::LINE_CAP_BUTT);
    setSourceColor(cr, color);
    // Cairo measures angles from three o'clock, clockwise on screen, so -kPi / 2 starts at the
    // top. A progress of 0.25 ends at angle 0, three o'clock.
    cr->arc(cx, cy, radius, -kPi / 2, -kPi / 2 + 2 * kPi * *progress);
    cr->stroke();
    return;
  }
  // Indeterminate: an arc whose head runs ahead and whose tail follows, on a turning circle.
  constexpr double kCycle = 1.333;  // seconds per grow-and-shrink
  constexpr double kTurn = 2.0;     // seconds per full turn of the circle
  constexpr double kSweep = 1.5 * kPi;
  const double cycles = seconds / kCycle;
  const double whole = std::floor(cycles);
  const double u = cycles - whole;
  // The head moves in the first half of a cycle and the tail in the second. At u = 0.25 the head
  // is halfway through its easing and the tail waits; at 0.75 the head has arrived and the tail is
  // halfway.
  const double head = curves::fastOutSlowIn.transform(std::min(1.0, u * 2.0));
  const double tail = curves::fastOutSlowIn.transform(std::max(0.0, u * 2.0 - 1.0));
  // Both ends finish a cycle kSweep further on and then restart from 0. Adding kSweep per whole
  // cycle hides that jump: after one cycle, 1.333 s, it is 1.5 pi + 1.333 pi, which wraps to about
  // 0.833 pi.
  const double rotation = std::fmod(whole * kSweep + seconds / kTurn * 2 * kPi, 2 * kPi);
  const double start = -kPi / 2 + rotation + tail * kSweep;
  // The extra 0.05 radians keep a short arc visible where head and tail meet, and keep the end
  // past the start, as cairo's arc() expects.
  const double end = -kPi / 2 + rotation + head * kSweep + 0.05;
  cr->set_line_cap(Cairo::LINE_CAP_SQUARE);
  setSourceColor(cr, color);
  cr->arc(cx, cy, radius, start, end);
  cr->stroke();
}

// ---- bar ----

LinearProgressIndicator::LinearProgressIndicator(int thickness)
    : Glib::ObjectBase("PlatformUiLinearProgress"), thickness_(thickness) {
  set_hexpand(true);
}

void LinearProgressIndicator::get_preferred_width_vfunc(int& minimum, int& natural) const {
  minimum = 0;
  natural = 100;
}

void LinearProgressIndicator::get_preferred_height_vfunc(int& minimum, int& natural) const {
  minimum = natural = thickness_;
}

void LinearProgressIndicator::paint(const Cairo::RefPtr<Cairo::Context>& cr, int width, int height,
                                    Color color, Color track, double seconds) {
  const bool rtl = get_direction() == Gtk::TEXT_DIR_RTL;
  setSourceColor(cr, track);
  cr->rectangle(0, 0, width, height);
  cr->fill();
  setSourceColor(cr, color);
  auto segment = [&](double from, double to) {
    from = std::clamp(from, 0.0, 1.0);
    to = std::clamp(to, 0.0, 1.0);
    if (to <= from) return;
    // Right to left mirrors the span: 0 to 0.3 of a width of 200 is 60 wide and starts at 140
    // instead of 0.
    const double x = rtl ? (1.0 - to) * width : from * width;
    cr->rectangle(x, 0, (to - from) * width, height);
    cr->fill();
  };
  if (const std::optional<double> progress = value()) {
    segment(0.0, *progress);
    return;
  }
  // Indeterminate: two bars of the standard motion, 1.8 s per cycle.
  constexpr double kCycle = 1.8;
  const double t = std::fmod(seconds, kCycle) / kCycle;
  // Each bar is the stretch between its tail and its head. At 0.9 s, t is 0.5: the first head has
  // reached the end while its tail is still on the way, and the second bar has not begun, so
  // segment() skips it. Both bars are empty at the end of the cycle, so the wrap to 0 shows no
  // jump.
  const double line1Head = interval(t, 0.0, 750.0 / 1800, kLine1Head);
  const double line1Tail = interval(t, 333.0 / 1800, 1083.0 / 1800, kLine1Tail);
  const double line2Head = interval(t, 1000.0 / 1800, 1567.0 / 1800, kLine2Head);
  const double line2Tail = interval(t, 1267.0 / 1800, 1.0, kLine2Tail);
  segment(line1Tail, line1Head);
  segment(line2Tail, line2Head);
}

// ---- wave of dots ----

WaveDotsIndicator::WaveDotsIndicator(int size)
    : Glib::ObjectBase("PlatformUiWaveDots"), size_(size) {
  set_halign(Gtk::ALIGN_CENTER);
  set_valign(Gtk::ALIGN_CENTER);
}

double WaveDotsIndicator::liftAt(int index, double seconds) {
  constexpr double kCycle = 1.2;   // seconds per wave
  constexpr double kDelay = 0.16;  // seconds between neighbouring dots
  const double shifted = seconds - index * kDelay;
  // A dot rests until its turn first comes; a negative time would give a negative sine and push it
  // below its resting place.
  if (shifted < 0) return 0.0;
  const double u = std::fmod(shifted, kCycle) / kCycle;
  if (u >= 0.6) return 0.0;
  // Half a sine wave over the first 60% of the cycle, then rest. Dot 2 at 0.5 s is 0.18 s into its
  // wave: u is 0.15, and sin(0.25 pi) lifts it to about 0.71.
  return std::sin(u / 0.6 * kPi);
}

void WaveDotsIndicator::get_preferred_width_vfunc(int& minimum, int& natural) const {
  minimum = natural = size_ * 3 / 2;
}

void WaveDotsIndicator::get_preferred_height_vfunc(int& minimum, int& natural) const {
  minimum = natural = size_;
}

void WaveDotsIndicator::paint(const Cairo::RefPtr<Cairo::Context>& cr, int width, int height,
                              Color color, Color /*track*/, double seconds) {
  // For 36 by 24 the diameter is 6, the four gaps are 4.5, and the centres rest at 21 and rise by
  // up to 18 to 3, so that a fully raised dot just touches the top edge.
  const double diameter = std::max(2.0, std::min(width / 6.0, height / 4.0));
  const double gap = (width - 3 * diameter) / 4.0;
  const double rest = height - diameter / 2.0;
  const double travel = height - diameter;
  for (int i = 0; i < 3; ++i) {
    const double lift = liftAt(i, seconds);
    // Raised dots are drawn fully, resting ones a little faded.
    setSourceColor(cr, color.withOpacity(color.alpha() * (0.45 + 0.55 * lift)));
    cr->arc(gap + diameter / 2.0 + i * (diameter + gap), rest - lift * travel, diameter / 2.0, 0,
            2 * kPi);
    cr->fill();
  }
}

}  // namespace platform::ui
