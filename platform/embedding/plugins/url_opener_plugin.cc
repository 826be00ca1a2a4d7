/*
 * Checks requests to open a URL and hands valid ones to the desktop's default handler.
 * handleMessage answers a bad request at once; for a good one it passes the responder on to an
 * asynchronous launch, and launched answers when that has finished.
 */
#include "platform/embedding/plugins/url_opener_plugin.h"

#include <gio/gio.h>

#include <nlohmann/json.hpp>
#include <string>

#include "platform/json/bounded_json.h"
#include "platform/util/own_environment.h"

namespace {

std::string failure(const std::string& error) {
  return platform::dumpJson(nlohmann::json{{"ok", false}, {"error", error}});
}

void launched(GObject*, GAsyncResult* result, gpointer data) {
  g_autoptr(GError) error = nullptr;
  std::string reply = g_app_info_launch_default_for_uri_finish(result, &error)
                          ? platform::dumpJson(nlohmann::json{{"ok", true}})
                          : failure(error != nullptr ? error->message : "unknown");
  embedder_responder_respond(static_cast<EmbedderResponder*>(data), reply.c_str());
}

void handleMessage(const char*, const char* message, EmbedderResponder* responder, gpointer data) {
  auto request = platform::readJsonOrDiscarded(message != nullptr ? message : "");
  // The object check comes first because value() throws on other JSON types. The null default
  // makes a missing method compare unequal instead of failing.
  if (!request.is_object() || request.value("method", nlohmann::json()) != "open") {
    embedder_responder_respond(responder, failure("unknown method").c_str());
    return;
  }
  auto url = request.value("url", nlohmann::json());
  // The type check must precede get_ref, which throws when the value is not a string.
  if (!url.is_string() ||
      !g_uri_is_valid(url.get_ref<const std::string&>().c_str(), G_URI_FLAGS_NONE, nullptr)) {
    embedder_responder_respond(responder, failure("invalid URL").c_str());
    return;
  }
  auto* registrar = static_cast<EmbedderPluginRegistrar*>(data);
  GtkWidget* view = embedder_plugin_registrar_get_view(registrar);
  g_autoptr(GAppLaunchContext) context =
      view != nullptr
          ? G_APP_LAUNCH_CONTEXT(gdk_display_get_app_launch_context(gtk_widget_get_display(view)))
          : g_app_launch_context_new();
  // The browser gets the environment as the user had it.
  for (const std::string& name : platform::ownVariables()) {
    g_app_launch_context_unsetenv(context, name.c_str());
  }
  // The responder now belongs to launched, so nothing after this call may answer with it.
  g_app_info_launch_default_for_uri_async(url.get_ref<const std::string&>().c_str(), context,
                                          nullptr, launched, responder);
}

}  // namespace

void url_opener_plugin_register_with_registrar(EmbedderPluginRegistrar* registrar) {
  // The handler's data is a reference of its own, with g_object_unref passed along to drop it, so
  // the caller may release its registrar after registering.
  embedder_messenger_set_plugin_handler(embedder_plugin_registrar_get_messenger(registrar),
                                        URL_OPENER_PLUGIN_CHANNEL, handleMessage,
                                        g_object_ref(registrar), g_object_unref);
}
