// A stand-in for the app library, for tests of the launcher: it records what the host handed it
// and writes that as JSON to the file named by RECORDING_APP_OUTPUT, then closes the window.
//
//   RECORDING_APP_OUTPUT    where to write the record (written atomically, once)
//   RECORDING_APP_OPEN_URL  asks the URL opener to open this URL first; its reply is recorded
//   RECORDING_APP_HOLD      keeps the window open after writing (the test ends the process)
//
// The record: {"pid", "argv", "gtk_application_messages" (parsed), "window_title",
// "default_width", "default_height", "has_titlebar", "container_is_only_child",
// "view_had_focus_at_entry", "assets_path", "gdk_gl" (the app's GDK_GL, or null),
// "url_opener_reply" (when asked)}.
#include <glib/gstdio.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <string>

#include "platform/embedding/embedder_app.h"

namespace {

struct Recorder {
  const EmbedderHost* host = nullptr;
  nlohmann::json record;
  bool launchMessageSeen = false;
  bool urlReplyPending = false;
  bool written = false;
};

Recorder& recorder() {
  static auto* instance = new Recorder();
  return *instance;
}

gboolean closeWindow(gpointer window) {
  gtk_window_close(GTK_WINDOW(window));
  return G_SOURCE_REMOVE;
}

void writeWhenComplete() {
  Recorder& r = recorder();
  if (r.written || !r.launchMessageSeen || r.urlReplyPending) return;
  r.written = true;
  GtkWidget* container = GTK_WIDGET(r.host->container);
  GtkWidget* toplevel = gtk_widget_get_toplevel(container);
  if (GTK_IS_WINDOW(toplevel)) {
    GtkWindow* window = GTK_WINDOW(toplevel);
    int width = 0;
    int height = 0;
    gtk_window_get_default_size(window, &width, &height);
    r.record["window_title"] = gtk_window_get_title(window) ? gtk_window_get_title(window) : "";
    r.record["default_width"] = width;
    r.record["default_height"] = height;
    r.record["has_titlebar"] = gtk_window_get_titlebar(window) != nullptr;
    r.record["container_is_only_child"] = gtk_bin_get_child(GTK_BIN(window)) == container;
  }
  const char* output = g_getenv("RECORDING_APP_OUTPUT");
  if (output != nullptr) {
    g_autofree gchar* temporary = g_strconcat(output, ".partial", nullptr);
    std::string text = r.record.dump(2);
    if (g_file_set_contents(temporary, text.c_str(), -1, nullptr)) g_rename(temporary, output);
  }
  if (g_getenv("RECORDING_APP_HOLD") == nullptr && GTK_IS_WINDOW(toplevel)) {
    g_idle_add(closeWindow, toplevel);
  }
}

void onApplicationMessage(const char*, const char* message, EmbedderResponder* responder,
                          gpointer) {
  Recorder& r = recorder();
  r.record["gtk_application_messages"].push_back(nlohmann::json::parse(message, nullptr, false));
  r.host->respond(r.host, responder, nullptr);
  r.launchMessageSeen = true;
  writeWhenComplete();
}

void onUrlOpenerReply(const char* reply, gpointer) {
  Recorder& r = recorder();
  r.record["url_opener_reply"] =
      reply != nullptr ? nlohmann::json::parse(reply, nullptr, false) : nlohmann::json();
  r.urlReplyPending = false;
  writeWhenComplete();
}

}  // namespace

int embedder_app_main(const EmbedderHost* host, int argc, const char* const* argv) {
  Recorder& r = recorder();
  r.host = host;
  r.record["pid"] = getpid();
  r.record["argv"] = nlohmann::json::array();
  for (int i = 0; i < argc; ++i) r.record["argv"].push_back(argv[i]);
  r.record["argv_terminated"] = argv[argc] == nullptr;
  r.record["gtk_application_messages"] = nlohmann::json::array();
  r.record["assets_path"] = host->assets_path != nullptr ? host->assets_path : "";
  const char* gl = g_getenv("GDK_GL");
  r.record["gdk_gl"] = gl != nullptr ? nlohmann::json(gl) : nlohmann::json();
  // The focus is looked at now: the launcher gives it to the view before the app starts.
  GtkWidget* toplevel = gtk_widget_get_toplevel(GTK_WIDGET(host->container));
  r.record["view_had_focus_at_entry"] =
      GTK_IS_WINDOW(toplevel) &&
      gtk_window_get_focus(GTK_WINDOW(toplevel)) == GTK_WIDGET(host->container);

  GtkWidget* root = gtk_label_new("recording app");
  gtk_widget_show(root);
  gtk_container_add(host->container, root);

  if (const char* url = g_getenv("RECORDING_APP_OPEN_URL")) {
    r.urlReplyPending = true;
    std::string request = nlohmann::json{{"method", "open"}, {"url", url}}.dump();
    host->send(host, "url_opener", request.c_str(), onUrlOpenerReply, nullptr);
  }
  host->set_handler(host, "gtk/application", onApplicationMessage, nullptr);
  return 0;
}
