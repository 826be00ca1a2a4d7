/*
 * Finds widgets in the running process, sends them input and waits for GTK to react. Lookups
 * flatten the widget trees into lists in depth-first order, then filter these by automation id or
 * text; the pointers they return stay owned by GTK. Pointer and key events are built by hand and
 * passed to gtk_main_do_event, so their handlers run before the call returns. Waits go through
 * pumpUntil, which runs the main loop, so widgets may change or vanish meanwhile. init() has to
 * succeed before the rest is used, and the helper classes undo on destruction what they set up.
 */
#include "tests/support/ui_harness.h"

#include <gdk/gdk.h>
#include <gtk/gtk.h>
#include <gtkmm/button.h>
#include <gtkmm/entry.h>
#include <gtkmm/label.h>
#include <gtkmm/main.h>

#include <algorithm>
#include <cstdlib>

#include "platform/async/run_loop.h"
#include "platform/ui/accessible_types.h"
#include "platform/ui/animation.h"
#include "platform/ui/automation.h"
#include "platform/ui/navigator.h"
#include "tests/support/key_events.h"

namespace testsupport::ui {
namespace {

std::string idOf(GtkWidget* widget) { return platform::ui::automationId(*Glib::wrap(widget)); }

// Appends the widget before its children, so a parent precedes its descendants in the result.
// gtk_container_forall also visits internal children, which gtk_container_foreach would leave out.
void collect(GtkWidget* widget, std::vector<GtkWidget*>& out) {
  out.push_back(widget);
  if (GTK_IS_CONTAINER(widget)) {
    std::vector<GtkWidget*> children;
    gtk_container_forall(
        GTK_CONTAINER(widget),
        [](GtkWidget* child, gpointer data) {
          static_cast<std::vector<GtkWidget*>*>(data)->push_back(child);
        },
        &children);
    for (GtkWidget* child : children) collect(child, out);
  }
}

std::vector<GtkWidget*> allWidgets() {
  std::vector<GtkWidget*> out;
  GList* list = gtk_window_list_toplevels();
  for (GList* item = list; item; item = item->next) {
    GtkWidget* window = GTK_WIDGET(item->data);
    // Popovers are children of their window already; plain toplevels start a tree each.
    if (!gtk_widget_get_parent(window)) collect(window, out);
  }
  // Frees the list cells alone; the windows in them belong to GTK.
  g_list_free(list);
  return out;
}

// Returns the first match that is showing, and falls back to the first hidden one. With matches
// hidden A, showing B and showing C the result is B; with A alone it is A.
Gtk::Widget* pick(const std::vector<GtkWidget*>& widgets, const std::string& id) {
  Gtk::Widget* hidden = nullptr;
  for (GtkWidget* widget : widgets) {
    if (idOf(widget) != id) continue;
    Gtk::Widget* wrapped = Glib::wrap(widget);
    if (isShowing(*wrapped)) return wrapped;
    if (!hidden) hidden = wrapped;
  }
  return hidden;
}

// The GdkWindow that receives the widget's pointer events: its own window, else an input-only
// window it made in its parent's window (an event box, a button), else the parent's window.
GdkWindow* eventWindowOf(GtkWidget* widget, bool* own) {
  // Null until the widget is realized, so callers need a showing widget or a null check.
  GdkWindow* window = gtk_widget_get_window(widget);
  *own = gtk_widget_get_has_window(widget);
  if (*own || !window) return window;
  // The peeked list belongs to the GdkWindow and must not be freed here.
  GList* children = gdk_window_peek_children(window);
  for (GList* item = children; item; item = item->next) {
    gpointer data = nullptr;
    // GTK stores the widget that handles a GdkWindow's events as its user data, which is how a
    // sibling's window is told apart from this widget's.
    gdk_window_get_user_data(GDK_WINDOW(item->data), &data);
    if (data == widget && gdk_window_is_visible(GDK_WINDOW(item->data))) {
      *own = true;
      return GDK_WINDOW(item->data);
    }
  }
  return window;
}

// Builds a primary-button event at the widget's centre. The widget must be realized, since the
// window is used without a null check; click() makes sure of that through isShowing().
GdkEvent* newButtonEvent(GdkEventType type, GtkWidget* widget) {
  bool own = false;
  GdkWindow* window = eventWindowOf(widget, &own);
  GtkAllocation allocation;
  gtk_widget_get_allocation(widget, &allocation);
  GdkEvent* event = gdk_event_new(type);
  // The event takes its own reference to the window, which gdk_event_free gives back.
  event->button.window = GDK_WINDOW(g_object_ref(window));
  event->button.send_event = TRUE;
  event->button.time = GDK_CURRENT_TIME;
  double x = allocation.width / 2.0;
  double y = allocation.height / 2.0;
  // An allocation counts from the parent's window, while event coordinates count from the
  // receiving window. A 100 by 40 widget allocated at (20, 10) is hit at (50, 20) in a window of
  // its own, but at (70, 30) in its parent's.
  if (!own) {
    x += allocation.x;
    y += allocation.y;
  }
  event->button.x = x;
  event->button.y = y;
  int rootX = 0, rootY = 0;
  gdk_window_get_root_coords(window, int(x), int(y), &rootX, &rootY);
  event->button.x_root = rootX;
  event->button.y_root = rootY;
  event->button.button = GDK_BUTTON_PRIMARY;
  GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(window));
  // GTK 3 expects pointer events to carry a device, which it uses to look up grabs; a hand-made
  // event has none until it is set.
  gdk_event_set_device(event, gdk_seat_get_pointer(seat));
  return event;
}

// Whether a route above covers the widget: it lies in a route that is not the current one of its
// navigator (a page under another page or under a dialog's barrier, or a route that is leaving).
bool coveredByRoute(Gtk::Widget& widget) {
  // The walk goes on past the first RouteView, so with nested navigators the route at each level
  // has to be current. A view without a route counts as covered.
  for (Gtk::Widget* w = &widget; w; w = w->get_parent()) {
    if (auto* view = dynamic_cast<platform::ui::RouteView*>(w)) {
      std::shared_ptr<platform::ui::Route> route = view->route();
      if (!route || !route->isCurrent()) return true;
    }
  }
  return false;
}

}  // namespace

bool init() {
  static int state = 0;  // 0 not tried, 1 ready, 2 no display
  if (state == 0) {
    // The final 0 keeps a value the environment already has. Both variables must be set before GTK
    // starts, as later changes may go unread.
    setenv("NO_AT_BRIDGE", "1", 0);
    // GIO's desktop settings (the proxy resolver reads them) would reach for a session bus and
    // start one of its own when there is none; tests keep them in memory.
    setenv("GSETTINGS_BACKEND", "memory", 0);
    // Unlike gtk_init, gtk_init_check reports a missing display instead of ending the process. The
    // outcome is kept, so later calls repeat it without trying again.
    state = gtk_init_check(nullptr, nullptr) ? 1 : 2;
    if (state == 1) {
      // Registers gtkmm's wrapper types, which Glib::wrap needs to turn the C widgets found here
      // into the matching C++ classes.
      Gtk::Main::init_gtkmm_internals();
      // As the app shell does before any view: the accessibles are of the toolkit's types.
      platform::ui::accessibility::install();
    }
  }
  return state == 1;
}

std::vector<Gtk::Widget*> descendants(Gtk::Widget& root) {
  std::vector<GtkWidget*> raw;
  collect(root.gobj(), raw);
  std::vector<Gtk::Widget*> out;
  out.reserve(raw.size());
  for (GtkWidget* widget : raw) out.push_back(Glib::wrap(widget));
  return out;
}

std::vector<Gtk::Window*> toplevels() {
  std::vector<Gtk::Window*> out;
  GList* list = gtk_window_list_toplevels();
  for (GList* item = list; item; item = item->next) {
    if (!gtk_widget_get_parent(GTK_WIDGET(item->data)))
      out.push_back(Glib::wrap(GTK_WINDOW(item->data)));
  }
  g_list_free(list);
  return out;
}

Gtk::Widget* findById(const std::string& id) { return pick(allWidgets(), id); }

Gtk::Widget* findById(Gtk::Widget& root, const std::string& id) {
  std::vector<GtkWidget*> raw;
  collect(root.gobj(), raw);
  return pick(raw, id);
}

std::vector<Gtk::Widget*> findAllById(const std::string& id) {
  std::vector<Gtk::Widget*> out;
  for (GtkWidget* widget : allWidgets()) {
    if (idOf(widget) == id) out.push_back(Glib::wrap(widget));
  }
  return out;
}

// The result is the label itself, even when it sits inside a button. The comparison is with the
// text as displayed, without markup or mnemonic underscores.
Gtk::Widget* findByText(const std::string& text) {
  for (GtkWidget* widget : allWidgets()) {
    if (!GTK_IS_LABEL(widget)) continue;
    Gtk::Widget* wrapped = Glib::wrap(widget);
    if (isShowing(*wrapped) && gtk_label_get_text(GTK_LABEL(widget)) == text) return wrapped;
  }
  return nullptr;
}

bool isShowing(const Gtk::Widget& widget) {
  GtkWidget* raw = const_cast<GtkWidget*>(widget.gobj());
  if (!gtk_widget_get_visible(raw) || !gtk_widget_get_mapped(raw)) return false;
  // For a widget outside any window this returns its topmost ancestor, hence the extra check that
  // the result really is a toplevel.
  GtkWidget* top = gtk_widget_get_toplevel(raw);
  return top && gtk_widget_is_toplevel(top) && gtk_widget_get_mapped(top);
}

bool click(Gtk::Widget& widget) {
  if (!isShowing(widget) || !widget.is_sensitive() || coveredByRoute(widget)) return false;
  // Buttons, including subclasses such as toggle buttons, get the signal directly, with no events
  // and no wait for a frame.
  if (auto* button = dynamic_cast<Gtk::Button*>(&widget)) {
    button->clicked();
    return true;
  }
  GtkWidget* raw = widget.gobj();
  // Lay out and draw what is pending first, as a user's click comes after the picture. The wait
  // runs the main loop, which may rebuild the view: a widget that went meanwhile (its wrapper
  // with it) is not clicked.
  g_object_ref(raw);
  if (auto* window = dynamic_cast<Gtk::Window*>(widget.get_toplevel())) waitForFrame(*window, 1s);
  // The reference keeps the C object alive but not the gtkmm wrapper, so this test uses the raw
  // pointer and has to come before `widget` is touched again.
  if (gtk_widget_get_parent(raw) == nullptr && !gtk_widget_is_toplevel(raw)) {
    g_object_unref(raw);
    return false;
  }
  // The first check is out of date once the main loop has run: a dialog may have opened or the
  // widget may have been disabled.
  if (!isShowing(widget) || !widget.is_sensitive() || coveredByRoute(widget)) {
    g_object_unref(raw);
    return false;
  }
  for (GdkEventType type : {GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE}) {
    GdkEvent* event = newButtonEvent(type, raw);
    gtk_main_do_event(event);
    gdk_event_free(event);
    if (!gtk_widget_get_realized(raw)) break;  // the press destroyed it
  }
  g_object_unref(raw);
  return true;
}

bool clickById(const std::string& id) {
  Gtk::Widget* widget = findById(id);
  return widget && click(*widget);
}

// Does nothing for an unrealized widget. Unlike click(), it does not check whether the widget is
// sensitive or covered by a route.
void hover(Gtk::Widget& widget, bool inside) {
  GtkWidget* raw = widget.gobj();
  bool own = false;
  GdkWindow* window = eventWindowOf(raw, &own);
  if (!window) return;
  GdkEvent* event = gdk_event_new(inside ? GDK_ENTER_NOTIFY : GDK_LEAVE_NOTIFY);
  event->crossing.window = GDK_WINDOW(g_object_ref(window));
  event->crossing.send_event = TRUE;
  event->crossing.time = GDK_CURRENT_TIME;
  event->crossing.mode = GDK_CROSSING_NORMAL;
  // Nonlinear describes a pointer coming from, or going to, a window that is neither ancestor nor
  // descendant of this one.
  event->crossing.detail = GDK_NOTIFY_NONLINEAR;
  GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(window));
  gdk_event_set_device(event, gdk_seat_get_pointer(seat));
  gtk_main_do_event(event);
  gdk_event_free(event);
}

void pressKey(Gtk::Widget& widget, unsigned keyval) { pressKeyChord(widget, keyval, 0); }

void pressKeyChord(Gtk::Widget& widget, unsigned keyval, unsigned modifiers) {
  GtkWidget* top = gtk_widget_get_toplevel(widget.gobj());
  if (!GTK_IS_WINDOW(top)) return;
  GdkWindow* window = gtk_widget_get_window(top);
  if (!window) return;
  giveKeyboardFocus(GTK_WINDOW(top));
  for (GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
    // The event is addressed to the toplevel's window; GTK's window then handles accelerators and
    // passes the key on to its focus widget.
    GdkEvent* event = newKeyEvent(window, type, keyval, modifiers);
    gtk_main_do_event(event);
    gdk_event_free(event);
  }
}

bool typeText(Gtk::Widget& widget, const std::string& text) {
  Gtk::Entry* entry = dynamic_cast<Gtk::Entry*>(&widget);
  if (!entry) {
    // Takes the first entry in depth-first order; if that one is read-only or insensitive the call
    // fails without looking further.
    for (Gtk::Widget* child : descendants(widget)) {
      if ((entry = dynamic_cast<Gtk::Entry*>(child))) break;
    }
  }
  if (!entry || !entry->get_editable() || !entry->is_sensitive()) return false;
  entry->grab_focus();
  // The position counts characters while the length passed to insert_text counts bytes. Adding "é"
  // to "ab" starts at 2, passes 2 bytes and leaves the position at 3. Setting the cursor
  // afterwards also drops a selection that grabbing the focus may have made.
  int position = entry->get_text_length();
  entry->insert_text(text, static_cast<int>(text.size()), position);
  entry->set_position(position);
  return true;
}

std::string textOf(Gtk::Widget& widget) {
  if (auto* label = dynamic_cast<Gtk::Label*>(&widget)) return label->get_text();
  if (auto* entry = dynamic_cast<Gtk::Entry*>(&widget)) return entry->get_text();
  std::string text;
  for (Gtk::Widget* child : descendants(widget)) {
    auto* label = dynamic_cast<Gtk::Label*>(child);
    if (!label || !label->get_visible()) continue;
    if (!text.empty()) text += '\n';
    text += label->get_text();
  }
  // A button's inner labels were already gathered above, so its label property serves just when
  // they gave no text.
  if (text.empty()) {
    if (auto* button = dynamic_cast<Gtk::Button*>(&widget)) return button->get_label();
  }
  return text;
}

bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  return platform::pumpUntil(done, timeout);
}

void pumpFor(std::chrono::milliseconds duration) {
  // The condition never holds, so the timeout alone ends the wait and the result carries no
  // information.
  pumpUntil([] { return false; }, duration);
}

bool waitForFrame(Gtk::Window& window, std::chrono::milliseconds timeout) {
  GdkFrameClock* clock = gtk_widget_get_frame_clock(GTK_WIDGET(window.gobj()));
  // A window has no frame clock before it is realized, so there is no frame to wait for.
  if (!clock) return false;
  bool painted = false;
  gulong handler = g_signal_connect(
      clock, "after-paint",
      G_CALLBACK(+[](GdkFrameClock*, gpointer data) { *static_cast<bool*>(data) = true; }),
      &painted);
  // The handler is connected before the draw is requested, so the frame asked for here cannot be
  // missed.
  window.queue_draw();
  gdk_frame_clock_request_phase(clock, GDK_FRAME_CLOCK_PHASE_PAINT);
  const bool result = pumpUntil([&painted] { return painted; }, timeout);
  // Needed after a timeout too: the handler holds the address of `painted`, which is gone once
  // this function returns.
  g_signal_handler_disconnect(clock, handler);
  return result;
}

bool saveScreenshot(Gtk::Window& window, const std::string& path) {
  waitForFrame(window);
  GtkWidget* raw = GTK_WIDGET(window.gobj());
  const int width = gtk_widget_get_allocated_width(raw);
  const int height = gtk_widget_get_allocated_height(raw);
  if (width <= 0 || height <= 0) return false;
  const int scale = gtk_widget_get_scale_factor(raw);
  cairo_surface_t* surface =
      cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width * scale, height * scale);
  // GTK draws in logical units, which the device scale maps to pixels: an 800 by 600 window at
  // scale 2 fills a 1600 by 1200 image.
  cairo_surface_set_device_scale(surface, scale, scale);
  cairo_t* cr = cairo_create(surface);
  gtk_widget_draw(raw, cr);
  cairo_destroy(cr);
  const bool saved = cairo_surface_write_to_png(surface, path.c_str()) == CAIRO_STATUS_SUCCESS;
  cairo_surface_destroy(surface);
  return saved;
}

std::string pngBytes(int width, int height, uint32_t rgba) {
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, width, height);
  gdk_pixbuf_fill(pixbuf, rgba);
  gchar* data = nullptr;
  gsize size = 0;
  gdk_pixbuf_save_to_buffer(pixbuf, &data, &size, "png", nullptr, nullptr);
  // The size is passed explicitly because PNG data contains zero bytes, at which a plain C string
  // would end.
  std::string bytes(data, size);
  g_free(data);
  g_object_unref(pixbuf);
  return bytes;
}

TestWindow::TestWindow(int width, int height) : window_(new Gtk::Window()) {
  window_->set_default_size(width, height);
  window_->show();
  pumpUntil([this] { return window_->get_mapped(); }, 5s);
}

TestWindow::~TestWindow() {
  delete window_;
  // Let pending idles (frame callbacks, destroy notifications) run while the test's objects live.
  for (int i = 0; i < 100 && g_main_context_iteration(nullptr, FALSE); ++i) {
  }
}

void TestWindow::setChild(Gtk::Widget& child) {
  // A Gtk::Window holds a single child, so the previous one has to leave before the next is added.
  if (window_->get_child()) window_->remove();
  window_->add(child);
  child.show_all();
  waitForFrame(*window_);
}

DrivenAnimations::DrivenAnimations() {
  GtkSettings* settings = gtk_settings_get_default();
  // g_object_get writes a gboolean, which is an int, so it needs this local rather than the
  // address of the bool member.
  gboolean enabled = TRUE;
  g_object_get(settings, "gtk-enable-animations", &enabled, nullptr);
  enabledBefore_ = enabled;
  g_object_set(settings, "gtk-enable-animations", TRUE, nullptr);
  platform::ui::setAnimationClock(&clock_);
}

DrivenAnimations::~DrivenAnimations() {
  // Detaches the clock first, because clock_ is destroyed with this object and the animations must
  // not keep a pointer to it.
  platform::ui::setAnimationClock(nullptr);
  g_object_set(gtk_settings_get_default(), "gtk-enable-animations", enabledBefore_, nullptr);
}

FocusTrail::FocusTrail(Gtk::Window& window, std::vector<std::string> places)
    : places_(std::move(places)) {
  connection_ = window.signal_set_focus().connect([this](Gtk::Widget* focus) {
    if (!focus) {
      stops_.emplace_back("(none)");
      return;
    }
    std::string place;
    // Climbs from the focused widget and stops at the first listed id, so the innermost place
    // wins. Moves within one place are recorded again, giving repeated entries.
    for (Gtk::Widget* w = focus; w && place.empty(); w = w->get_parent()) {
      const std::string id = platform::ui::automationId(*w);
      if (std::find(places_.begin(), places_.end(), id) != places_.end()) place = id;
    }
    stops_.push_back(place);
  });
}

}  // namespace testsupport::ui
