#pragma once

// In-process UI tests: start GTK, find widgets by automation id across all windows (dialogs and
// overlays included), click, type, read texts, run the main loop until something holds, and save
// a window's picture as a PNG file.

#include <gtkmm/widget.h>
#include <gtkmm/window.h>
#include <sigc++/connection.h>

#include <chrono>
#include <functional>
#include <memory>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/async/test_clock.h"

namespace testsupport::ui {

using namespace std::chrono_literals;

// Initialises GTK and gtkmm once per process (with the accessibility bridge off and GIO's
// settings in memory). False when there is no display: the caller skips.
bool init();

// Every widget under `root` (itself included, internal children included), depth first.
std::vector<Gtk::Widget*> descendants(Gtk::Widget& root);
// The top-level windows of the process.
std::vector<Gtk::Window*> toplevels();

// The first widget with the automation id, searched in every toplevel (or under `root`); null
// when there is none. Prefers a widget that is showing over a hidden one.
Gtk::Widget* findById(const std::string& id);
Gtk::Widget* findById(Gtk::Widget& root, const std::string& id);
// All widgets with the automation id.
std::vector<Gtk::Widget*> findAllById(const std::string& id);
template <class W>
W* findByIdAs(const std::string& id) {
  return dynamic_cast<W*>(findById(id));
}
// The first showing label (or button) whose text equals `text`.
Gtk::Widget* findByText(const std::string& text);

// Visible, mapped and inside a mapped toplevel.
bool isShowing(const Gtk::Widget& widget);

// A click as a user makes it: "clicked" on an enabled button; on anything else a primary-button
// press and release at the widget's centre, dispatched by GTK from the window under it. False (and
// no click) when the widget is disabled, not showing, or covered by a route above its own (a page
// under another page or under a dialog's barrier, or a route that is leaving).
bool click(Gtk::Widget& widget);
bool clickById(const std::string& id);
// The pointer entering (or leaving) the widget: an enter-notify (leave-notify) event dispatched
// from the window under it.
void hover(Gtk::Widget& widget, bool inside = true);
// Key press and release (e.g. GDK_KEY_Escape) sent to the focus widget of the window of `widget`.
void pressKey(Gtk::Widget& widget, unsigned keyval);
// The same with modifiers held (a GdkModifierType mask, e.g. GDK_CONTROL_MASK): a key chord.
void pressKeyChord(Gtk::Widget& widget, unsigned keyval, unsigned modifiers);

// Types `text` at the end of the entry in or under `widget` (focusing it first). False when there
// is no editable entry.
bool typeText(Gtk::Widget& widget, const std::string& text);
// The text a widget shows: a label's text, a button's label, an entry's text; for any other
// container the texts of the showing labels under it joined with "\n".
std::string textOf(Gtk::Widget& widget);

// Runs the main loop until `done` holds or `timeout` passed; whether it holds. The timeouts are
// generous on purpose: CI runs the cases side by side on few cores, where a step that takes
// 0.5 s alone can take several seconds, and a timeout costs time only when a case fails anyway.
bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = 15s);
// Runs the main loop for `duration`.
void pumpFor(std::chrono::milliseconds duration);
// Runs the main loop until the window has painted a frame after this call.
bool waitForFrame(Gtk::Window& window, std::chrono::milliseconds timeout = 5s);

// Saves the window's picture as a PNG file of the window's size (times its scale factor). The
// window is drawn offscreen, not read back from the X server: the server's copy is black or shows
// other windows where test programs share one Xvfb and their windows overlap.
bool saveScreenshot(Gtk::Window& window, const std::string& path);

// The bytes of a PNG of `width` × `height` pixels, all of one colour (0xRRGGBBAA).
std::string pngBytes(int width, int height, uint32_t rgba);

// A top-level window for a test, shown and mapped on construction and destroyed at the end.
class TestWindow {
 public:
  explicit TestWindow(int width = 800, int height = 600);
  ~TestWindow();
  TestWindow(const TestWindow&) = delete;
  TestWindow& operator=(const TestWindow&) = delete;

  Gtk::Window& window() { return *window_; }
  // Puts `child` (managed) into the window, shows it and waits for a frame.
  void setChild(Gtk::Widget& child);

 private:
  Gtk::Window* window_;
};

// While it lives, the widgets' animations run on a clock the test drives (animations on, as a
// desktop has them by default): one that starts stands at its first value until advance() moves
// the clock, which steps it a frame of 16 ms at a time, however busy the machine is. At the end
// what still runs ends, and the animations go back to the frame clock.
class DrivenAnimations {
 public:
  DrivenAnimations();
  ~DrivenAnimations();
  DrivenAnimations(const DrivenAnimations&) = delete;
  DrivenAnimations& operator=(const DrivenAnimations&) = delete;

  void advance(std::chrono::milliseconds by) { clock_.advance(by); }

 private:
  platform::TestClock clock_;
  bool enabledBefore_ = true;
};

// While it lives, every widget the window's keyboard focus goes to, named by the nearest of
// `places` (automation ids, a dialog's for instance) that holds it: "" for a widget in none of
// them (the page behind), "(none)" for no widget.
class FocusTrail {
 public:
  FocusTrail(Gtk::Window& window, std::vector<std::string> places);
  ~FocusTrail() { connection_.disconnect(); }
  FocusTrail(const FocusTrail&) = delete;
  FocusTrail& operator=(const FocusTrail&) = delete;

  const std::vector<std::string>& stops() const { return stops_; }

 private:
  std::vector<std::string> places_;
  std::vector<std::string> stops_;
  sigc::connection connection_;
};

}  // namespace testsupport::ui
