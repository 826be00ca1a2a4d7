// A GTK module the start-up benchmark loads into the real app (GTK_MODULES=<this file>) for the
// signed-in start. It writes one byte to the descriptor STARTUP_PROBE_FD names after the first
// painted frame that shows each of two stages, then closes it:
//   'm'  the main window's layout (its sidebar's search trigger, "sidebar-search", mapped);
//   'g'  the projects grid with a project card in it (a "project-tile-…" mapped).
// The frame counts as painted at the window's frame clock's "after-paint". A mark is written at
// most once, in that order ('g' implies the frame also showed the layout).
#include <fcntl.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

struct Probe {
  int fd = -1;
  GdkFrameClock* clock = nullptr;
  bool layoutShown = false;
  bool gridShown = false;
};

Probe* probe = nullptr;

// Whether a mapped widget under `widget` has the name `name` (or, with `prefix`, a name that
// begins with it).
bool showsNamed(GtkWidget* widget, const char* name, bool prefix) {
  if (!gtk_widget_get_mapped(widget)) return false;
  const char* own = gtk_widget_get_name(widget);
  if (own != nullptr &&
      (prefix ? std::strncmp(own, name, std::strlen(name)) == 0 : std::strcmp(own, name) == 0)) {
    return true;
  }
  if (!GTK_IS_CONTAINER(widget)) return false;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  bool found = false;
  for (GList* item = children; item != nullptr && !found; item = item->next) {
    found = showsNamed(GTK_WIDGET(item->data), name, prefix);
  }
  g_list_free(children);
  return found;
}

void mark(char byte) {
  if (probe->fd < 0) return;
  while (write(probe->fd, &byte, 1) < 0 && errno == EINTR) {
  }
}

void afterPaint(GdkFrameClock*, gpointer window) {
  auto* toplevel = GTK_WIDGET(window);
  if (!probe->layoutShown && showsNamed(toplevel, "sidebar-search", false)) {
    probe->layoutShown = true;
    mark('m');
  }
  if (probe->layoutShown && !probe->gridShown && showsNamed(toplevel, "project-tile-", true)) {
    probe->gridShown = true;
    mark('g');
    close(probe->fd);
    probe->fd = -1;
  }
}

// Watches the frame clock of the first toplevel window, once it is realized (an emission hook on
// "realize": nothing runs in between).
gboolean realized(GSignalInvocationHint*, guint, const GValue* params, gpointer) {
  auto* widget = GTK_WIDGET(g_value_get_object(&params[0]));
  if (probe->clock != nullptr || !GTK_IS_WINDOW(widget) ||
      gtk_window_get_window_type(GTK_WINDOW(widget)) != GTK_WINDOW_TOPLEVEL) {
    return probe->clock == nullptr;
  }
  probe->clock = gtk_widget_get_frame_clock(widget);
  if (probe->clock == nullptr) return TRUE;
  g_signal_connect(probe->clock, "after-paint", G_CALLBACK(afterPaint), widget);
  return FALSE;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) void gtk_module_init(gint*, gchar***) {
  const char* fd = g_getenv("STARTUP_PROBE_FD");
  if (fd == nullptr || probe != nullptr) return;
  probe = new Probe();
  probe->fd = std::atoi(fd);
  // Neither the app's children nor its environment keep it.
  if (probe->fd <= 2 || fcntl(probe->fd, F_SETFD, FD_CLOEXEC) != 0) probe->fd = -1;
  g_unsetenv("STARTUP_PROBE_FD");
  // GTK loads the module in gtk_init, before any window exists.
  g_type_class_unref(g_type_class_ref(GTK_TYPE_WIDGET));
  g_signal_add_emission_hook(g_signal_lookup("realize", GTK_TYPE_WIDGET), 0, realized, nullptr,
                             nullptr);
}
