// A GTK module that the end-to-end tests load into the app under test (GTK_MODULES=<this file>),
// so they can watch and drive the real bundle from outside without anything in the app for them.
//
//   E2E_PROBE_EVENTS  file the probe appends to, one line per change of what is on screen:
//                     "+<key>" when a key becomes visible, "-<key>" when it goes, "shot <path>"
//                     once a picture is saved. Keys: "id:<automation id>", "text:<label text>".
//   E2E_PROBE_SHOTS   "<key>|<delay ms>|<png path>;…": saves the window's picture <delay> after
//                     the key first became visible (if it still is).
//   E2E_PROBE_CLICK   "<key>|<delay ms>": clicks the button with that key once, <delay> after it
//                     first became visible.
//   E2E_PROBE_SCRIPT  "<step>;<step>;…", run in order, each step once its key has been visible
//                     for <delay ms> since the step before ended: "click|<key>|<delay>" (a button's
//                     click once it takes clicks, or a primary-button press and release on any
//                     other widget) and
//                     "shot|<key>|<delay>|<png path>" and "key|<key>|<delay>|<key name>[+ctrl]
//                     [+shift]" (a key press and release, with Control held for "+ctrl" and Shift
//                     for "+shift", sent to the focus widget of the key's window); "wait|<file>|<delay>" goes on <delay>
//                     after the file exists (a gate the test opens by creating it). The key
//                     "window" names the app's main window (for a key press: to its focus).
//                     After a key press the probe writes "focus <key>": the widget that has the
//                     focus in that window then, by its automation id or its nearest ancestor's
//                     ("id:" when none has one, "(none)" when nothing has the focus).
//   E2E_PROBE_STEPS   a file of further steps, one a line, run after the script's in the order
//                     they are appended (a test that decides each step by what the last did).
// The probe is also the app's GLib log writer: a warning or critical of GLib, GTK or a library
// under them (tests/support/toolkit_messages.h) is written as "log <domain>-<LEVEL>: <message>"
// (its line breaks as blanks), for the test to fail its case with; every message goes on to GLib's
// default writer. The step "misdraw|<key>|<delay>" provokes such a critical (the window drawn
// while the key's widget waits for its size), for the test of that watch.
// Without E2E_PROBE_EVENTS the module does nothing.
#include <gtk/gtk.h>

#include "tests/support/key_events.h"
#include "tests/support/toolkit_messages.h"

#include <cstddef>
#include <cstdio>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Action {
  std::string key;
  int delayMs = 0;
  std::string path;  // shots only
  bool done = false;
};

struct Step {
  std::string kind;  // "click", "shot", "key", "wait" or "misdraw"
  std::string key;   // a file's path for "wait"
  int delayMs = 0;
  std::string path;
};

struct Probe {
  FILE* events = nullptr;
  std::vector<Step> script;
  std::string stepsFile;
  long stepsRead = 0;  // how far the steps file has been read (whole lines only)
  std::size_t nextStep = 0;
  gint64 stepSince = 0;  // when the current step's key was first seen since the last step ended
  std::set<std::string> visible;
  std::map<std::string, gint64> firstSeen;  // monotonic µs
  std::vector<Action> shots;
  std::vector<Action> clicks;
  // The shot waiting for its frame (one at a time), and the shots saved that their step or action
  // has not yet taken note of.
  struct PendingShot {
    GdkFrameClock* clock = nullptr;
    GdkWindow* window = nullptr;
    gulong painted = 0;
    std::string path;
  } pendingShot;
  std::set<std::string> savedShots;
};

Probe* probe = nullptr;

std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::stringstream in(text);
  std::string part;
  while (std::getline(in, part, separator)) parts.push_back(part);
  return parts;
}

std::vector<Action> parseActions(const char* text) {
  std::vector<Action> actions;
  if (text == nullptr) return actions;
  for (const auto& entry : split(text, ';')) {
    auto fields = split(entry, '|');
    if (fields.size() < 2) continue;
    Action action{fields[0], std::atoi(fields[1].c_str()), fields.size() > 2 ? fields[2] : ""};
    actions.push_back(action);
  }
  return actions;
}

void event(const std::string& line) {
  std::fprintf(probe->events, "%s\n", line.c_str());
  std::fflush(probe->events);
}

bool showing(GtkWidget* widget) {
  return gtk_widget_get_visible(widget) && gtk_widget_get_mapped(widget) &&
         gtk_widget_get_child_visible(widget);
}

void collect(GtkWidget* widget, std::map<std::string, GtkWidget*>& found);

void collectChild(GtkWidget* child, gpointer data) {
  collect(child, *static_cast<std::map<std::string, GtkWidget*>*>(data));
}

void collect(GtkWidget* widget, std::map<std::string, GtkWidget*>& found) {
  if (!showing(widget)) return;
  const char* name = gtk_widget_get_name(widget);
  if (name != nullptr && g_strcmp0(name, G_OBJECT_TYPE_NAME(widget)) != 0) {
    found.emplace(std::string("id:") + name, widget);
  }
  if (GTK_IS_LABEL(widget)) {
    const char* text = gtk_label_get_text(GTK_LABEL(widget));
    if (text != nullptr && *text != '\0') found.emplace(std::string("text:") + text, widget);
  }
  if (GTK_IS_CONTAINER(widget)) gtk_container_forall(GTK_CONTAINER(widget), collectChild, &found);
}

// Whether every pixel of `picture` is black: what the X server holds for a window that is mapped
// but not drawn yet (on a loaded machine the first frame can come well after the map).
bool allBlack(GdkPixbuf* picture) {
  const int width = gdk_pixbuf_get_width(picture);
  const int height = gdk_pixbuf_get_height(picture);
  const int channels = gdk_pixbuf_get_n_channels(picture);
  const int stride = gdk_pixbuf_get_rowstride(picture);
  const guchar* pixels = gdk_pixbuf_read_pixels(picture);
  for (int y = 0; y < height; ++y) {
    const guchar* row = pixels + static_cast<std::ptrdiff_t>(y) * stride;
    for (int x = 0; x < width; ++x) {
      const guchar* pixel = row + x * channels;
      if (pixel[0] != 0 || pixel[1] != 0 || pixel[2] != 0) return false;
    }
  }
  return true;
}

// The window's picture as the X server shows it; false when there is none to read yet (no window
// shown, one being mapped or unmapped, as during the hand-over from the start screen to the main
// window, or one the server still holds all black: mapped but not drawn yet, which on a loaded
// machine can last well after the map), so that the caller tries again on the next poll. The
// picture is never drawn by the probe itself: outside GTK's frame the window may be waiting for
// its size, and drawing it then is an error.
// Saves the picture of the pending shot's window as the screen shows it just after the frame:
// once it has painted, and never while it waits for its size. An all-black picture (the window
// not yet on the screen) is tried again with the next frame.
void takePendingShot(GdkFrameClock* clock, gpointer) {
  Probe::PendingShot& shot = probe->pendingShot;
  g_signal_handler_disconnect(clock, shot.painted);
  GdkPixbuf* picture = gdk_pixbuf_get_from_window(shot.window, 0, 0,
                                                  gdk_window_get_width(shot.window),
                                                  gdk_window_get_height(shot.window));
  if (picture != nullptr && !allBlack(picture) &&
      gdk_pixbuf_save(picture, shot.path.c_str(), "png", nullptr, nullptr)) {
    probe->savedShots.insert(shot.path);
    event("shot " + shot.path);
  }
  if (picture != nullptr) g_object_unref(picture);
  g_clear_object(&shot.clock);
  g_clear_object(&shot.window);
  shot = {};
}

// Whether the shot into `path` has been saved; if not, asks for it: the window raised over the
// other programs' windows on the screen (the tests share one X screen without a window manager)
// and drawn in its next frame, after which takePendingShot saves it.
bool shotSaved(GtkWidget* toplevel, const std::string& path) {
  if (probe->savedShots.erase(path) > 0) return true;
  Probe::PendingShot& shot = probe->pendingShot;
  if (toplevel == nullptr) return false;
  if (shot.clock != nullptr) {
    if (gtk_widget_get_window(toplevel) == shot.window) return false;
    // The window it waited for has gone (its clock with it): the shot is asked of this one.
    if (g_signal_handler_is_connected(shot.clock, shot.painted)) {
      g_signal_handler_disconnect(shot.clock, shot.painted);
    }
    g_clear_object(&shot.clock);
    g_clear_object(&shot.window);
    shot = {};
  }
  GdkWindow* window = gtk_widget_get_window(toplevel);
  GdkFrameClock* clock = gtk_widget_get_frame_clock(toplevel);
  if (window == nullptr || clock == nullptr) return false;
  gdk_window_raise(window);
  shot.clock = GDK_FRAME_CLOCK(g_object_ref(clock));
  shot.window = GDK_WINDOW(g_object_ref(window));
  shot.path = path;
  shot.painted = g_signal_connect(clock, "after-paint", G_CALLBACK(takePendingShot), nullptr);
  gtk_widget_queue_draw(toplevel);
  return false;
}

// Draws the window into memory right after the widget asked for a new size, before GTK has given
// it one: GTK's critical "gtk_widget_draw: assertion '!widget->priv->alloc_needed' failed".
void misdraw(GtkWidget* widget) {
  GtkWidget* toplevel = gtk_widget_get_toplevel(widget);
  gtk_widget_queue_resize(widget);
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 16, 16);
  cairo_t* cr = cairo_create(surface);
  gtk_widget_draw(toplevel, cr);
  cairo_destroy(cr);
  cairo_surface_destroy(surface);
}

void addSteps(const std::vector<std::string>& entries, std::vector<Step>& steps) {
  for (const auto& entry : entries) {
    auto fields = split(entry, '|');
    if (fields.size() < 3) continue;
    steps.push_back({fields[0], fields[1], std::atoi(fields[2].c_str()),
                     fields.size() > 3 ? fields[3] : ""});
  }
}

std::vector<Step> parseScript(const char* text) {
  std::vector<Step> steps;
  if (text != nullptr) addSteps(split(text, ';'), steps);
  return steps;
}

// The whole lines appended to the steps file since the last look, as steps of the script. A
// bounded read a poll: the file is the test's own.
void readSteps() {
  if (probe->stepsFile.empty()) return;
  FILE* file = std::fopen(probe->stepsFile.c_str(), "r");
  if (file == nullptr) return;
  std::vector<std::string> lines;
  if (std::fseek(file, probe->stepsRead, SEEK_SET) == 0) {
    char buffer[4096];
    std::string pending;
    long consumed = probe->stepsRead;
    std::size_t got = 0;
    while (lines.size() < 256 && (got = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
      pending.append(buffer, got);
      std::size_t end = 0;
      while ((end = pending.find('\n')) != std::string::npos) {
        lines.push_back(pending.substr(0, end));
        consumed += static_cast<long>(end + 1);
        pending.erase(0, end + 1);
      }
    }
    probe->stepsRead = consumed;
  }
  std::fclose(file);
  addSteps(lines, probe->script);
}

// The window's focus widget by its automation id or its nearest ancestor's.
std::string focusKey(GtkWidget* toplevel) {
  GtkWidget* focus = GTK_IS_WINDOW(toplevel) ? gtk_window_get_focus(GTK_WINDOW(toplevel)) : nullptr;
  if (focus == nullptr) return "(none)";
  for (GtkWidget* w = focus; w != nullptr; w = gtk_widget_get_parent(w)) {
    const char* name = gtk_widget_get_name(w);
    if (name != nullptr && g_strcmp0(name, G_OBJECT_TYPE_NAME(w)) != 0) {
      return std::string("id:") + name;
    }
  }
  return "id:";
}

void clickWidget(GtkWidget* widget) {
  if (GTK_IS_BUTTON(widget)) {
    if (gtk_widget_is_sensitive(widget)) gtk_button_clicked(GTK_BUTTON(widget));
    return;
  }
  GdkWindow* window = gtk_widget_get_window(widget);
  if (window == nullptr) return;
  GtkAllocation allocation;
  gtk_widget_get_allocation(widget, &allocation);
  for (GdkEventType type : {GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE}) {
    GdkEvent* event = gdk_event_new(type);
    event->button.window = GDK_WINDOW(g_object_ref(window));
    event->button.send_event = TRUE;
    event->button.time = GDK_CURRENT_TIME;
    event->button.button = 1;
    event->button.x = allocation.width / 2.0;
    event->button.y = allocation.height / 2.0;
    GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(window));
    gdk_event_set_device(event, gdk_seat_get_pointer(seat));
    gtk_widget_event(widget, event);
    gdk_event_free(event);
  }
}

// "k+ctrl", "ISO_Left_Tab+shift", "Escape": the key's press and release, as the window's key handling receives them.
void pressKey(GtkWidget* widget, const std::string& chord) {
  GtkWidget* toplevel = gtk_widget_get_toplevel(widget);
  GdkWindow* window = gtk_widget_get_window(toplevel);
  if (window == nullptr) return;
  std::vector<std::string> parts = split(chord, '+');
  if (parts.empty()) return;
  const guint keyval = gdk_keyval_from_name(parts[0].c_str());
  guint state = 0;
  for (std::size_t i = 1; i < parts.size(); ++i) {
    if (parts[i] == "ctrl") state |= GDK_CONTROL_MASK;
    if (parts[i] == "shift") state |= GDK_SHIFT_MASK;
  }
  if (GTK_IS_WINDOW(toplevel)) testsupport::giveKeyboardFocus(GTK_WINDOW(toplevel));
  for (GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
    GdkEvent* event = testsupport::newKeyEvent(window, type, keyval, state);
    gtk_widget_event(toplevel, event);
    gdk_event_free(event);
  }
}

// The app's first showing window of the normal kind (not a menu's or a tooltip's).
GtkWidget* mainWindow() {
  GtkWidget* main = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* item = windows; item != nullptr && main == nullptr; item = item->next) {
    auto* window = GTK_WIDGET(item->data);
    if (showing(window) && gtk_window_get_window_type(GTK_WINDOW(window)) == GTK_WINDOW_TOPLEVEL) {
      main = window;
    }
  }
  g_list_free(windows);
  return main;
}

void runScript(const std::map<std::string, GtkWidget*>& found, GtkWidget* toplevel, gint64 now) {
  if (probe->nextStep >= probe->script.size()) return;
  Step& step = probe->script[probe->nextStep];
  auto widget = found.find(step.key);
  GtkWidget* target = widget != found.end() ? widget->second
                      : step.key == "window"  ? mainWindow()
                                              : nullptr;
  // A click waits for a button that takes no clicks yet (insensitive while the app is busy), as a
  // user does; its delay counts from when it takes them.
  const bool present =
      step.kind == "wait"    ? g_file_test(step.key.c_str(), G_FILE_TEST_EXISTS)
      : step.kind == "click" ? target != nullptr &&
                                   (!GTK_IS_BUTTON(target) || gtk_widget_is_sensitive(target))
                             : target != nullptr;
  if (!present) {
    probe->stepSince = 0;
    return;
  }
  if (probe->stepSince == 0) probe->stepSince = now;
  if (now - probe->stepSince < gint64(step.delayMs) * 1000) return;
  if (step.kind == "wait") {
    event("wait " + step.key);
  } else if (step.kind == "click") {
    event("click " + step.key);
    clickWidget(target);
  } else if (step.kind == "shot") {
    if (!shotSaved(toplevel, step.path)) return;
  } else if (step.kind == "misdraw") {
    misdraw(target);
    event("misdraw " + step.key);  // after the critical's line
  } else if (step.kind == "key") {
    event("key " + step.path);
    // The key may destroy its target (a rebuilt view): its window is known before.
    GtkWidget* window = gtk_widget_get_toplevel(target);
    g_object_ref(window);
    pressKey(target, step.path);
    event("focus " + focusKey(window));
    g_object_unref(window);
  }
  ++probe->nextStep;
  probe->stepSince = 0;
}

gboolean poll(gpointer) {
  std::map<std::string, GtkWidget*> found;
  GtkWidget* toplevel = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* item = windows; item != nullptr; item = item->next) {
    auto* window = GTK_WIDGET(item->data);
    if (!showing(window)) continue;
    if (toplevel == nullptr) toplevel = window;
    collect(window, found);
  }
  g_list_free(windows);

  const gint64 now = g_get_monotonic_time();
  std::set<std::string> visible;
  for (const auto& [key, widget] : found) {
    visible.insert(key);
    if (!probe->visible.count(key)) event("+" + key);
    probe->firstSeen.emplace(key, now);
  }
  for (const auto& key : probe->visible) {
    if (!visible.count(key)) event("-" + key);
  }
  probe->visible = std::move(visible);

  auto due = [&](Action& action) {
    if (action.done || !found.count(action.key)) return false;
    return now - probe->firstSeen[action.key] >= gint64(action.delayMs) * 1000;
  };
  for (auto& shot : probe->shots) {
    if (due(shot)) shot.done = shotSaved(toplevel, shot.path);
  }
  for (auto& click : probe->clicks) {
    if (!due(click)) continue;
    click.done = true;
    GtkWidget* widget = found[click.key];
    if (GTK_IS_BUTTON(widget) && gtk_widget_is_sensitive(widget)) {
      event("click " + click.key);
      gtk_button_clicked(GTK_BUTTON(widget));
    }
  }
  readSteps();
  runScript(found, toplevel, now);
  return G_SOURCE_CONTINUE;
}

// GLib's log writer of the app: the toolkit's warnings and criticals as events, then GLib's own.
GLogWriterOutput writeLog(GLogLevelFlags flags, const GLogField* fields, gsize count,
                          gpointer data) {
  const testsupport::LogMessage message = testsupport::readLogFields(flags, fields, count);
  if (testsupport::failsTheCase(message.level, message.domain, message.text)) {
    std::string line = "log " + testsupport::describe(message);
    for (char& c : line) {
      if (c == '\n' || c == '\r') c = ' ';
    }
    event(line);
  }
  return g_log_writer_default(flags, fields, count, data);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) void gtk_module_init(gint*, gchar***) {
  const char* events = g_getenv("E2E_PROBE_EVENTS");
  if (events == nullptr || probe != nullptr) return;
  probe = new Probe();
  probe->events = std::fopen(events, "a");
  if (probe->events == nullptr) return;
  probe->shots = parseActions(g_getenv("E2E_PROBE_SHOTS"));
  probe->clicks = parseActions(g_getenv("E2E_PROBE_CLICK"));
  probe->script = parseScript(g_getenv("E2E_PROBE_SCRIPT"));
  if (const char* steps = g_getenv("E2E_PROBE_STEPS")) probe->stepsFile = steps;
  g_log_set_writer_func(writeLog, nullptr, nullptr);
  g_timeout_add(25, poll, nullptr);
}
