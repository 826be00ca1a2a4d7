#include "platform/embedding/embedder_view.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace {

struct HostBox {
  EmbedderHost host;  // first member: the app sees a pointer to it
  EmbedderMessenger* messenger;
};

EmbedderMessenger* messengerOf(const EmbedderHost* host) {
  return reinterpret_cast<const HostBox*>(host)->messenger;
}

void hostSend(const EmbedderHost* host, const char* channel, const char* message,
              EmbedderReplyCallback reply, gpointer user_data) {
  embedder_messenger_send_to_plugin(messengerOf(host), channel, message, reply, user_data);
}

void hostSetHandler(const EmbedderHost* host, const char* channel, EmbedderMessageHandler handler,
                    gpointer user_data) {
  embedder_messenger_set_app_handler(messengerOf(host), channel, handler, user_data);
}

void hostRespond(const EmbedderHost*, EmbedderResponder* responder, const char* reply) {
  embedder_responder_respond(responder, reply);
}

// The descriptor named by EMBEDDER_FIRST_FRAME_FD, taken out of the environment so the app's
// children neither see nor inherit it; -1 when unset or not open.
int takeFirstFrameDescriptor() {
  const char* value = g_getenv(EMBEDDER_FIRST_FRAME_FD_VARIABLE);
  if (value == nullptr) return -1;
  char* end = nullptr;
  errno = 0;
  long fd = std::strtol(value, &end, 10);
  bool valid = errno == 0 && end != value && *end == '\0' && fd > 2 && fd < 65536 &&
               fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC) == 0;
  g_unsetenv(EMBEDDER_FIRST_FRAME_FD_VARIABLE);
  return valid ? static_cast<int>(fd) : -1;
}

}  // namespace

struct _EmbedderView {
  GtkBin parent_instance;
  EmbedderProject* project;
  EmbedderMessenger* messenger;
  EmbedderPluginRegistry* registry;
  HostBox* host;
  guint start_source;
  gboolean start_scheduled;
  gboolean app_started;
  int first_frame_fd;
  GdkFrameClock* frame_clock;
  gulong after_paint_handler;
};

G_DEFINE_TYPE(EmbedderView, embedder_view, GTK_TYPE_BIN)

namespace {

void stopWatchingFrames(EmbedderView* self) {
  if (self->after_paint_handler != 0) {
    // The window's end disposes of its frame clock, handlers and all, before the view's while the
    // reference keeps the object: the handler may be gone already.
    if (g_signal_handler_is_connected(self->frame_clock, self->after_paint_handler)) {
      g_signal_handler_disconnect(self->frame_clock, self->after_paint_handler);
    }
    self->after_paint_handler = 0;
  }
  g_clear_object(&self->frame_clock);
}

void reportFirstFrame(GdkFrameClock*, gpointer data) {
  auto* self = EMBEDDER_VIEW(data);
  if (self->first_frame_fd >= 0) {
    const char byte = 1;
    if (write(self->first_frame_fd, &byte, 1) != 1) {
      g_warning("Failed to report the first frame: %s", g_strerror(errno));
    }
    close(self->first_frame_fd);
    self->first_frame_fd = -1;
  }
  stopWatchingFrames(self);
}

void startApp(EmbedderView* self) {
  self->app_started = TRUE;
  const gchar* library = embedder_project_get_library_path(self->project);
  void* handle = dlopen(library, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    g_warning("Failed to load the app library %s: %s", library, dlerror());
    return;
  }
  // The library stays loaded for the life of the process: the app registers types and callbacks.
  auto entry = reinterpret_cast<EmbedderAppMain>(dlsym(handle, EMBEDDER_APP_ENTRY_SYMBOL));
  if (entry == nullptr) {
    g_warning("The app library %s has no entry %s", library, EMBEDDER_APP_ENTRY_SYMBOL);
    return;
  }
  self->host->host.assets_path = embedder_project_get_assets_path(self->project);
  gchar** arguments = embedder_project_get_entry_arguments(self->project);
  int status = entry(&self->host->host, static_cast<int>(g_strv_length(arguments)),
                     const_cast<const char* const*>(arguments));
  if (status != 0) g_warning("The app's entry returned %d", status);
}

gboolean startAppWhenIdle(gpointer data) {
  auto* self = EMBEDDER_VIEW(data);
  self->start_source = 0;
  self->first_frame_fd = takeFirstFrameDescriptor();
  startApp(self);
  if (self->first_frame_fd >= 0) gtk_widget_queue_draw(GTK_WIDGET(self));
  return G_SOURCE_REMOVE;
}

}  // namespace

static void embedder_view_realize(GtkWidget* widget) {
  GTK_WIDGET_CLASS(embedder_view_parent_class)->realize(widget);
  auto* self = EMBEDDER_VIEW(widget);
  // Started from the main loop, so whoever created the view finishes setting it up first
  // (plug-ins registered, focus given) before the app runs.
  if (!self->start_scheduled) {
    self->start_scheduled = TRUE;
    self->start_source = g_idle_add(startAppWhenIdle, self);
  }
}

static gboolean embedder_view_draw(GtkWidget* widget, cairo_t* cr) {
  gboolean handled = GTK_WIDGET_CLASS(embedder_view_parent_class)->draw(widget, cr);
  auto* self = EMBEDDER_VIEW(widget);
  if (self->app_started && self->first_frame_fd >= 0 && self->after_paint_handler == 0) {
    GdkFrameClock* clock = gtk_widget_get_frame_clock(widget);
    if (clock != nullptr) {
      self->frame_clock = GDK_FRAME_CLOCK(g_object_ref(clock));
      self->after_paint_handler =
          g_signal_connect(clock, "after-paint", G_CALLBACK(reportFirstFrame), self);
    }
  }
  return handled;
}

// The view takes the focus (the launcher gives it at start, so the app gets the keys at once), but
// is no leaf of the focus chain, as GTK makes a focusable container: Tab and the arrow keys move
// on into the app's widgets, and leave the view when they have none left.
static gboolean embedder_view_focus(GtkWidget* widget, GtkDirectionType direction) {
  GtkWidget* child = gtk_bin_get_child(GTK_BIN(widget));
  return child != nullptr && gtk_widget_child_focus(child, direction);
}

// The app's widgets take over the focus the launcher gave the view: once they show, their first
// control has it, so that no unnamed panel holds it (a screen reader would read "panel").
static void embedder_view_child_mapped(GtkWidget* child, gpointer view) {
  g_signal_handlers_disconnect_by_func(child, (gpointer)embedder_view_child_mapped, view);
  if (gtk_widget_is_focus(GTK_WIDGET(view))) gtk_widget_child_focus(child, GTK_DIR_TAB_FORWARD);
}

static void embedder_view_add(GtkContainer* container, GtkWidget* child) {
  GTK_CONTAINER_CLASS(embedder_view_parent_class)->add(container, child);
  if (gtk_widget_get_mapped(child)) {
    embedder_view_child_mapped(child, container);
  } else {
    g_signal_connect_after(child, "map", G_CALLBACK(embedder_view_child_mapped), container);
  }
}

static void embedder_view_dispose(GObject* object) {
  auto* self = EMBEDDER_VIEW(object);
  if (self->start_source != 0) {
    g_source_remove(self->start_source);
    self->start_source = 0;
  }
  stopWatchingFrames(self);
  if (self->first_frame_fd >= 0) {
    close(self->first_frame_fd);
    self->first_frame_fd = -1;
  }
  if (self->messenger != nullptr) embedder_messenger_shutdown(self->messenger);
  g_clear_object(&self->registry);
  G_OBJECT_CLASS(embedder_view_parent_class)->dispose(object);
}

static void embedder_view_finalize(GObject* object) {
  auto* self = EMBEDDER_VIEW(object);
  g_clear_object(&self->messenger);
  g_clear_object(&self->project);
  delete self->host;
  G_OBJECT_CLASS(embedder_view_parent_class)->finalize(object);
}

static void embedder_view_class_init(EmbedderViewClass* klass) {
  G_OBJECT_CLASS(klass)->dispose = embedder_view_dispose;
  G_OBJECT_CLASS(klass)->finalize = embedder_view_finalize;
  GTK_WIDGET_CLASS(klass)->realize = embedder_view_realize;
  GTK_WIDGET_CLASS(klass)->draw = embedder_view_draw;
  GTK_WIDGET_CLASS(klass)->focus = embedder_view_focus;
  GTK_CONTAINER_CLASS(klass)->add = embedder_view_add;
}

static void embedder_view_init(EmbedderView* self) {
  self->first_frame_fd = -1;
  gtk_widget_set_can_focus(GTK_WIDGET(self), TRUE);
}

EmbedderView* embedder_view_new(EmbedderProject* project) {
  g_return_val_if_fail(EMBEDDER_IS_PROJECT(project), nullptr);
  auto* self = EMBEDDER_VIEW(g_object_new(embedder_view_get_type(), nullptr));
  self->project = EMBEDDER_PROJECT(g_object_ref(project));
  self->messenger = embedder_messenger_new();
  self->registry = embedder_plugin_registry_new(GTK_WIDGET(self), self->messenger);
  self->host = new HostBox{
      EmbedderHost{
          .struct_size = sizeof(EmbedderHost),
          .container = GTK_CONTAINER(self),
          .assets_path = nullptr,  // set when the app starts
          .send = hostSend,
          .set_handler = hostSetHandler,
          .respond = hostRespond,
      },
      self->messenger,
  };
  return self;
}

EmbedderProject* embedder_view_get_project(EmbedderView* view) {
  g_return_val_if_fail(EMBEDDER_IS_VIEW(view), nullptr);
  return view->project;
}

EmbedderMessenger* embedder_view_get_messenger(EmbedderView* view) {
  g_return_val_if_fail(EMBEDDER_IS_VIEW(view), nullptr);
  return view->messenger;
}

EmbedderPluginRegistry* embedder_view_get_plugin_registry(EmbedderView* view) {
  g_return_val_if_fail(EMBEDDER_IS_VIEW(view), nullptr);
  return view->registry;
}

gboolean embedder_view_get_app_started(EmbedderView* view) {
  g_return_val_if_fail(EMBEDDER_IS_VIEW(view), FALSE);
  return view->app_started;
}
