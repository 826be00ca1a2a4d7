// A GTK module the projects benchmark loads into the real app (GTK_MODULES=<this file>). It
// measures, from inside, the main loop's busy time between painted frames: the time outside the
// loop's poll (g_main_context_set_poll_func) from one "after-paint" of the window's frame clock
// to the next, less the probe's own work, and of it the main thread's CPU time, its wait for a
// CPU (runnable, not running: other load) and the rest, the time it was blocked outside the
// loop's poll (on the X server's replies), from /proc/thread-self/schedstat. It then drives the
// app as a user would (its key presses go through GDK's event queue, so the app handles them in
// its own main-loop iterations, as it does a keyboard's, and the frame of a key counts from the
// key: the loop's work since the last paint before it is left out) and writes the figures, one
// "name value" line each, to the file PROJECTS_PROBE_OUT, and ends the app. A frame's figures are
// its busy time ("_ms") and its CPU time ("_cpu_ms"); the limits apply to the CPU time.
//
//   PROJECTS_PROBE_MODE  "sign-in": the resident memory 5 s after the sign-in button shows.
//                        "projects": the frames from the snapshot's arrival (the main-loop
//                        iteration that gives the grid its parent; the work before it in that
//                        frame and the frames before it, the window's own first paint among
//                        them, left out) until the grid has not changed for 1.5 s; the resident
//                        memory 5 s after scrolling the grid to its end and back; Control+K and
//                        the frames of the search dialog's opening (until the first keystroke,
//                        500 ms later), then the frames of ten keystrokes typed 100 ms apart into
//                        the search field; Escape, the dev setup section, and a second later
//                        its project filter pressed (Return): how many frames had been painted
//                        when its dialog was mapped (0: in the key's own frame), and every frame
//                        from the key until the dialog's rows have not changed for 1 s.
//   PROJECTS_PROBE_TRACE (optional) a path: every frame's busy time and its split, the clock's
//                        phases, the arrival and the keys pressed written to
//                        <path>.<mode>.<pid>, to see where a frame's time goes.
#include <fcntl.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include "tests/support/key_events.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

struct Frame {
  gint64 paintedAt;  // monotonic µs
  double busyMs;
  // Of the busy time, the CPU time and the wait for a CPU.
  double cpuMs = 0;
  double runWaitMs = 0;
};

// The main thread's CPU time and its time runnable but waiting for a CPU, in ns
// (/proc/thread-self/schedstat).
struct Usage {
  gint64 cpu = 0;
  gint64 runWait = 0;
};

// The longest busy time and the longest CPU time of some frames (not always the same frame's).
struct FrameMax {
  double busyMs = 0;
  double cpuMs = 0;
};

struct Probe {
  std::string out;
  std::string mode;
  // Busy-time accounting.
  GPollFunc poll = nullptr;
  gint64 segmentStart = 0;  // when the current stretch outside the poll began
  gint64 busy = 0;          // µs outside the poll since the last paint, the current stretch left out
  gint64 own = 0;           // µs of the probe's own work since the last paint
  std::vector<Frame> frames;
  GdkFrameClock* clock = nullptr;
  // The run.
  int phase = 0;
  gint64 phaseSince = 0;
  gint64 gridSeenAt = 0;
  // The snapshot's arrival: the main-loop iteration that first gave the grid a parent. Its frame
  // counts from the start of that iteration; the frames before it are not counted.
  bool arrived = false;
  std::size_t arrivalFrame = 0;
  gint64 busyBeforeArrival = 0;
  std::size_t gridFramesFrom = 0;
  int lastGridSize = -1;
  gint64 gridChangedAt = 0;
  double gridMaxMs = 0;
  int gridFrames = 0;
  long rssProjects = 0;
  int scrollStep = 0;
  int typed = 0;
  gint64 typedAt = 0;
  std::vector<FrameMax> keystrokeMax;
  std::size_t keystrokeFramesFrom = 0;
  std::size_t searchOpenFramesFrom = 0;
  // The dev setup project filter: the frames from its key on, when its dialog was mapped.
  std::size_t filterFramesFrom = 0;
  gint64 filterPressedAt = 0;
  int filterMappedFrames = -1;
  gint64 filterMappedAt = 0;
  int lastFilterSize = -1;
  gint64 filterChangedAt = 0;
  std::vector<std::string> lines;
  // PROJECTS_PROBE_TRACE: every frame and these marks, written when the run ends.
  bool trace = false;
  std::string tracePath;
  std::vector<std::string> marks;
  int schedstat = -1;  // /proc/thread-self/schedstat of the main thread
  Usage segmentUsage;  // at the start of the current stretch outside the poll
  Usage frameUsage;    // outside the poll since the last paint, the current stretch left out
  Usage usageBeforeArrival;  // the arrival frame's before its iteration
  // A key was put on the queue in this tick: the frame's work so far is not the key's.
  bool keyPut = false;
};

Probe* probe = nullptr;

Usage usageNow() {
  Usage usage;
  char text[128];
  const ssize_t length = pread(probe->schedstat, text, sizeof text - 1, 0);
  if (length <= 0) return usage;
  text[length] = '\0';
  long long cpu = 0, runWait = 0;
  if (std::sscanf(text, "%lld %lld", &cpu, &runWait) == 2) usage = {cpu, runWait};
  return usage;
}

void addUsageSince(const Usage& since, const Usage& now) {
  probe->frameUsage.cpu += now.cpu - since.cpu;
  probe->frameUsage.runWait += now.runWait - since.runWait;
}

gint poll(GPollFD* fds, guint count, gint timeout) {
  const gint64 before = g_get_monotonic_time();
  probe->busy += before - probe->segmentStart;
  if (probe->schedstat >= 0) addUsageSince(probe->segmentUsage, usageNow());
  const gint result = probe->poll(fds, count, timeout);
  probe->segmentStart = g_get_monotonic_time();
  if (probe->schedstat >= 0) probe->segmentUsage = usageNow();
  return result;
}

// The trace's phase marks: when the frame clock emits each phase of the frame being made.
void phaseMark(GdkFrameClock*, gpointer name) {
  if (!probe->trace) return;
  const gint64 now = g_get_monotonic_time();
  char text[160];
  std::snprintf(text, sizeof text, "phase %zu %s %.3f", probe->frames.size(),
                static_cast<const char*>(name), now / 1000.0);
  probe->marks.push_back(text);
}

void afterPaint(GdkFrameClock*, gpointer) {
  const gint64 now = g_get_monotonic_time();
  gint64 busy = probe->busy + (now - probe->segmentStart) - probe->own;
  if (probe->arrived && probe->frames.size() == probe->arrivalFrame) busy -= probe->busyBeforeArrival;
  Frame frame{now, std::max<gint64>(0, busy) / 1000.0};
  if (probe->schedstat >= 0) {
    const Usage usage = usageNow();
    addUsageSince(probe->segmentUsage, usage);
    probe->segmentUsage = usage;
    if (probe->arrived && probe->frames.size() == probe->arrivalFrame) {
      probe->frameUsage.cpu -= probe->usageBeforeArrival.cpu;
      probe->frameUsage.runWait -= probe->usageBeforeArrival.runWait;
    }
    frame.cpuMs = std::max<gint64>(0, probe->frameUsage.cpu) / 1e6;
    frame.runWaitMs = std::max<gint64>(0, probe->frameUsage.runWait) / 1e6;
    probe->frameUsage = {};
  }
  probe->frames.push_back(frame);
  probe->busy = 0;
  probe->own = 0;
  probe->segmentStart = now;
}

long residentKb() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

GtkWidget* findByName(GtkWidget* widget, const char* name) {
  if (g_strcmp0(gtk_widget_get_name(widget), name) == 0) return widget;
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  GtkWidget* found = nullptr;
  for (GList* item = children; item != nullptr && found == nullptr; item = item->next) {
    found = findByName(GTK_WIDGET(item->data), name);
  }
  g_list_free(children);
  return found;
}

int descendants(GtkWidget* widget) {
  int count = 1;
  if (!GTK_IS_CONTAINER(widget)) return count;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  for (GList* item = children; item != nullptr; item = item->next) {
    count += descendants(GTK_WIDGET(item->data));
  }
  g_list_free(children);
  return count;
}

bool anyToplevelHas(const char* name) {
  GList* windows = gtk_window_list_toplevels();
  bool found = false;
  for (GList* item = windows; item != nullptr && !found; item = item->next) {
    found = findByName(GTK_WIDGET(item->data), name) != nullptr;
  }
  g_list_free(windows);
  return found;
}

GtkWidget* mainWindow() {
  GtkWidget* found = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* item = windows; item != nullptr; item = item->next) {
    auto* window = GTK_WIDGET(item->data);
    if (found == nullptr && gtk_widget_get_mapped(window) &&
        gtk_window_get_window_type(GTK_WINDOW(window)) == GTK_WINDOW_TOPLEVEL) {
      found = window;
    }
  }
  g_list_free(windows);
  return found;
}

// The press and release of `keyval`, put on GDK's event queue as the display's would be: the app
// handles them in its own main-loop iterations (counted in its frames), not in the probe's tick.
void pressKey(GtkWidget* toplevel, guint keyval, guint state) {
  GdkWindow* window = gtk_widget_get_window(toplevel);
  if (window == nullptr) return;
  for (GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
    GdkEvent* event = testsupport::newKeyEvent(window, type, keyval, state);
    gdk_event_put(event);
    gdk_event_free(event);
  }
  probe->keyPut = true;
  if (probe->trace) {
    char text[160];
    std::snprintf(text, sizeof text, "key %u %.3f frames %zu", keyval,
                  g_get_monotonic_time() / 1000.0, probe->frames.size());
    probe->marks.push_back(text);
  }
}

FrameMax maxFrameSince(std::size_t from) {
  FrameMax most;
  for (std::size_t i = from; i < probe->frames.size(); ++i) {
    most.busyMs = std::max(most.busyMs, probe->frames[i].busyMs);
    most.cpuMs = std::max(most.cpuMs, probe->frames[i].cpuMs);
  }
  return most;
}

void finish() {
  std::FILE* out = std::fopen(probe->out.c_str(), "w");
  if (out != nullptr) {
    for (const std::string& line : probe->lines) std::fprintf(out, "%s\n", line.c_str());
    std::fclose(out);
  }
  if (probe->trace) {
    std::FILE* trace = std::fopen(probe->tracePath.c_str(), "w");
    if (trace != nullptr) {
      for (std::size_t i = 0; i < probe->frames.size(); ++i) {
        const Frame& frame = probe->frames[i];
        // Busy, then of it: CPU, waiting for a CPU, blocked (the rest).
        std::fprintf(trace, "frame %zu %.3f %.2f cpu %.2f run-wait %.2f blocked %.2f\n", i,
                     frame.paintedAt / 1000.0, frame.busyMs, frame.cpuMs, frame.runWaitMs,
                     std::max(0.0, frame.busyMs - frame.cpuMs - frame.runWaitMs));
      }
      for (const std::string& mark : probe->marks) std::fprintf(trace, "%s\n", mark.c_str());
      std::fclose(trace);
    }
  }
  std::_Exit(0);
}

void record(const std::string& name, double value) {
  char text[128];
  std::snprintf(text, sizeof text, "%s %.2f", name.c_str(), value);
  probe->lines.push_back(text);
}

// "<name>_ms" and "<name>_cpu_ms".
void record(const std::string& name, const FrameMax& most) {
  record(name + "_ms", most.busyMs);
  record(name + "_cpu_ms", most.cpuMs);
}

void nextPhase(gint64 now) {
  ++probe->phase;
  probe->phaseSince = now;
}

GtkAdjustment* gridAdjustment(GtkWidget* grid) {
  for (GtkWidget* up = gtk_widget_get_parent(grid); up != nullptr; up = gtk_widget_get_parent(up)) {
    if (GTK_IS_SCROLLED_WINDOW(up)) {
      return gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(up));
    }
  }
  return nullptr;
}

void step(gint64 now) {
  GtkWidget* window = mainWindow();
  if (window == nullptr) return;
  if (probe->clock == nullptr && gtk_widget_get_realized(window)) {
    probe->clock = gtk_widget_get_frame_clock(window);
    if (probe->clock != nullptr) {
      g_signal_connect(probe->clock, "after-paint", G_CALLBACK(afterPaint), nullptr);
      for (const char* phase : {"before-paint", "update", "layout", "paint"}) {
        g_signal_connect(probe->clock, phase, G_CALLBACK(phaseMark), const_cast<char*>(phase));
      }
    }
  }
  if (probe->mode == "sign-in") {
    if (probe->phase == 0 && findByName(window, "local-auth-sign-in")) nextPhase(now);
    if (probe->phase == 1 && now - probe->phaseSince >= 5'000'000) {
      record("rss_sign_in_kb", static_cast<double>(residentKb()));
      finish();
    }
    return;
  }
  GtkWidget* grid = findByName(window, "projects-grid");
  switch (probe->phase) {
    case 0:  // The grid arrives with the snapshot.
      if (!probe->arrived || grid == nullptr || !gtk_widget_get_mapped(grid)) return;
      probe->gridSeenAt = now;
      if (probe->trace) {
        probe->marks.push_back("grid-seen " + std::to_string(now / 1000.0) + " frames " +
                               std::to_string(probe->frames.size()));
      }
      // The frame the snapshot arrived in onwards (not the one painted last when this tick
      // first sees the grid: that may be the frame before the arrival).
      probe->gridFramesFrom = probe->arrivalFrame;
      probe->gridChangedAt = now;
      probe->lastGridSize = descendants(grid);
      nextPhase(now);
      return;
    case 1: {  // Until the grid has not changed for 1.5 s.
      const int size = grid ? descendants(grid) : -1;
      if (size != probe->lastGridSize) {
        probe->lastGridSize = size;
        probe->gridChangedAt = now;
      }
      if (now - probe->gridChangedAt < 1'500'000) return;
      record("grid_max_frame", maxFrameSince(probe->gridFramesFrom));
      record("grid_frames", static_cast<double>(probe->frames.size() - probe->gridFramesFrom));
      record("grid_settled_ms", (probe->gridChangedAt - probe->gridSeenAt) / 1000.0);
      record("grid_widgets", size);
      nextPhase(now);
      return;
    }
    case 2: {  // Scrolling to the end, a page a step, then back.
      GtkAdjustment* adjustment = grid ? gridAdjustment(grid) : nullptr;
      if (adjustment == nullptr) return;
      const double page = gtk_adjustment_get_page_size(adjustment);
      const double end = gtk_adjustment_get_upper(adjustment) - page;
      const double value = gtk_adjustment_get_value(adjustment);
      if (probe->scrollStep == 0) {
        gtk_adjustment_set_value(adjustment, std::min(end, value + page));
        if (value >= end) probe->scrollStep = 1;
      } else {
        gtk_adjustment_set_value(adjustment, std::max(0.0, value - page));
        if (value <= 0) nextPhase(now);
      }
      return;
    }
    case 3:  // Settled 5 s later.
      if (now - probe->phaseSince < 5'000'000) return;
      probe->rssProjects = residentKb();
      record("rss_projects_kb", static_cast<double>(probe->rssProjects));
      record("grid_widgets_after_scroll", grid ? descendants(grid) : -1);
      probe->searchOpenFramesFrom = probe->frames.size();
      pressKey(window, GDK_KEY_k, GDK_CONTROL_MASK);
      nextPhase(now);
      return;
    case 4: {  // Ten keystrokes 100 ms apart once the field has the focus.
      GtkWidget* field = nullptr;
      GList* windows = gtk_window_list_toplevels();
      for (GList* item = windows; item != nullptr && field == nullptr; item = item->next) {
        field = findByName(GTK_WIDGET(item->data), "search-field");
      }
      g_list_free(windows);
      if (field == nullptr) return;
      if (probe->typed == 0 && now - probe->phaseSince < 500'000) return;
      if (probe->typed > 0 && now - probe->typedAt < 100'000) return;
      if (probe->typed == 0) record("search_open_frame", maxFrameSince(probe->searchOpenFramesFrom));
      if (probe->typed > 0) probe->keystrokeMax.push_back(maxFrameSince(probe->keystrokeFramesFrom));
      if (probe->typed == 10) {
        FrameMax most;
        for (const FrameMax& key : probe->keystrokeMax) {
          most.busyMs = std::max(most.busyMs, key.busyMs);
          most.cpuMs = std::max(most.cpuMs, key.cpuMs);
        }
        record("search_max_frame", most);
        for (std::size_t i = 0; i < probe->keystrokeMax.size(); ++i) {
          record("search_key_" + std::to_string(i + 1), probe->keystrokeMax[i]);
        }
        pressKey(gtk_widget_get_toplevel(field), GDK_KEY_Escape, 0);
        nextPhase(now);
        return;
      }
      static const char text[] = "projekt 00";
      probe->keystrokeFramesFrom = probe->frames.size();
      pressKey(gtk_widget_get_toplevel(field),
               text[probe->typed] == ' ' ? GDK_KEY_space : gdk_unicode_to_keyval(text[probe->typed]),
               0);
      ++probe->typed;
      probe->typedAt = now;
      return;
    }
    case 5: {  // The search closed: to the dev setup section.
      if (anyToplevelHas("search-field")) return;
      GtkWidget* tab = findByName(window, "local-tab-dev-setup");
      if (tab == nullptr) return;
      gtk_widget_grab_focus(tab);
      pressKey(window, GDK_KEY_Return, 0);
      nextPhase(now);
      return;
    }
    case 6: {  // The tab settled for a second: its project filter pressed.
      GtkWidget* filter = findByName(window, "local-dev-setup-project-filter");
      if (filter == nullptr || !gtk_widget_get_mapped(filter)) {
        probe->phaseSince = now;
        return;
      }
      if (now - probe->phaseSince < 1'000'000) return;
      gtk_widget_grab_focus(filter);
      probe->filterFramesFrom = probe->frames.size();
      probe->filterPressedAt = now;
      pressKey(window, GDK_KEY_Return, 0);
      nextPhase(now);
      return;
    }
    case 7: {  // Its dialog: shown, then its rows built until they have not changed for 1 s.
      GtkWidget* list = nullptr;
      GList* windows = gtk_window_list_toplevels();
      for (GList* item = windows; item != nullptr && list == nullptr; item = item->next) {
        list = findByName(GTK_WIDGET(item->data), "dev-setup-project-filter-list");
      }
      g_list_free(windows);
      if (list == nullptr || probe->filterMappedFrames < 0) return;
      const int size = descendants(list);
      if (size != probe->lastFilterSize) {
        probe->lastFilterSize = size;
        probe->filterChangedAt = now;
      }
      if (now - probe->filterChangedAt < 1'000'000) return;
      record("filter_open_frames", probe->filterMappedFrames);
      record("filter_open_wall_ms", (probe->filterMappedAt - probe->filterPressedAt) / 1000.0);
      record("filter_max_frame", maxFrameSince(probe->filterFramesFrom));
      record("filter_frames", static_cast<double>(probe->frames.size() - probe->filterFramesFrom));
      record("filter_widgets", size);
      finish();
    }
    default:
      return;
  }
}

// The filter dialog's mapping: how many frames had been painted since its key (0: it shows in
// the key's own frame).
gboolean mapped(GSignalInvocationHint*, guint, const GValue* params, gpointer) {
  auto* widget = GTK_WIDGET(g_value_get_object(&params[0]));
  if (probe->phase != 7 || probe->filterMappedFrames >= 0 ||
      g_strcmp0(gtk_widget_get_name(widget), "dev-setup-project-filter-dialog") != 0) {
    return TRUE;
  }
  probe->filterMappedFrames = static_cast<int>(probe->frames.size() - probe->filterFramesFrom);
  probe->filterMappedAt = g_get_monotonic_time();
  return TRUE;
}

gboolean parentSet(GSignalInvocationHint*, guint, const GValue* params, gpointer) {
  auto* widget = GTK_WIDGET(g_value_get_object(&params[0]));
  if (probe->arrived || gtk_widget_get_parent(widget) == nullptr ||
      g_strcmp0(gtk_widget_get_name(widget), "projects-grid") != 0) {
    return TRUE;
  }
  probe->arrived = true;
  probe->arrivalFrame = probe->frames.size();
  // The busy time of this frame before the current iteration (the probe's own left out).
  probe->busyBeforeArrival = std::max<gint64>(0, probe->busy - probe->own);
  if (probe->schedstat >= 0) probe->usageBeforeArrival = probe->frameUsage;
  if (probe->trace) {
    const gint64 now = g_get_monotonic_time();
    char text[160];
    std::snprintf(text, sizeof text, "grid-parented %.3f frames %zu busy %.2f", now / 1000.0,
                  probe->frames.size(),
                  (probe->busy + (now - probe->segmentStart) - probe->own) / 1000.0);
    probe->marks.push_back(text);
  }
  return TRUE;
}

gboolean tick(gpointer) {
  const gint64 begin = g_get_monotonic_time();
  const Usage usageBefore = probe->schedstat >= 0 ? usageNow() : Usage{};
  step(begin);
  probe->own += g_get_monotonic_time() - begin;
  if (probe->schedstat >= 0) {
    // The probe's own work left out of the split too.
    const Usage usageAfter = usageNow();
    probe->frameUsage.cpu -= usageAfter.cpu - usageBefore.cpu;
    probe->frameUsage.runWait -= usageAfter.runWait - usageBefore.runWait;
  }
  if (probe->keyPut) {
    // The key's frame counts from here: what the loop did since the last paint is not its work.
    probe->keyPut = false;
    probe->busy = 0;
    probe->own = 0;
    probe->frameUsage = {};
    probe->segmentStart = g_get_monotonic_time();
    if (probe->schedstat >= 0) probe->segmentUsage = usageNow();
  }
  return G_SOURCE_CONTINUE;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) void gtk_module_init(gint*, gchar***) {
  const char* out = g_getenv("PROJECTS_PROBE_OUT");
  if (out == nullptr || probe != nullptr) return;
  probe = new Probe();
  probe->out = out;
  probe->mode = g_getenv("PROJECTS_PROBE_MODE") ? g_getenv("PROJECTS_PROBE_MODE") : "";
  probe->poll = g_main_context_get_poll_func(nullptr);
  probe->segmentStart = g_get_monotonic_time();
  g_main_context_set_poll_func(nullptr, poll);
  probe->schedstat = open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC);
  if (probe->schedstat >= 0) probe->segmentUsage = usageNow();
  if (const char* trace = g_getenv("PROJECTS_PROBE_TRACE")) {
    probe->trace = true;
    probe->tracePath = std::string(trace) + "." + probe->mode + "." + std::to_string(getpid());
  }
  g_type_class_unref(g_type_class_ref(GTK_TYPE_WIDGET));
  g_signal_add_emission_hook(g_signal_lookup("parent-set", GTK_TYPE_WIDGET), 0, parentSet, nullptr,
                             nullptr);
  g_signal_add_emission_hook(g_signal_lookup("map", GTK_TYPE_WIDGET), 0, mapped, nullptr, nullptr);
  g_timeout_add(20, tick, nullptr);
}
