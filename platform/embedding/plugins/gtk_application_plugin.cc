/*
 * Builds a JSON launch message from the project's entry arguments and sends it to the app during
 * registration. The arguments are reached through the registrar's view and that view's project;
 * without a view the message still goes out, with empty lists. No reply is asked for.
 */
#include "platform/embedding/plugins/gtk_application_plugin.h"

#include <gio/gio.h>

#include <nlohmann/json.hpp>

#include "platform/embedding/embedder_view.h"

#include "platform/json/bounded_json.h"

gchar* gtk_application_plugin_launch_message(gchar** arguments) {
  nlohmann::ordered_json message = {{"event", "launch"},
                                    {"arguments", nlohmann::json::array()},
                                    {"files", nlohmann::json::array()}};
  bool optionsEnded = false;
  for (gchar** argument = arguments; argument != nullptr && *argument != nullptr; ++argument) {
    message["arguments"].push_back(*argument);
    // The first "--" ends the options and is no file itself; a later one is. For the arguments -v
    // a -- -b, "files" gets a and -b, while "arguments" gets the four as they came.
    if (!optionsEnded && g_strcmp0(*argument, "--") == 0) {
      optionsEnded = true;
      continue;
    }
    if (!optionsEnded && (*argument)[0] == '-' && (*argument)[1] != '\0') continue;
    g_autoptr(GFile) file = g_file_new_for_commandline_arg(*argument);
    g_autofree gchar* uri = g_file_get_uri(file);
    message["files"].push_back(uri);
  }
  // Arguments need not be UTF-8; replace what is not rather than fail the launch.
  return g_strdup(platform::dumpJson(message).c_str());
}

void gtk_application_plugin_register_with_registrar(EmbedderPluginRegistrar* registrar) {
  GtkWidget* view = embedder_plugin_registrar_get_view(registrar);
  gchar** arguments = nullptr;
  if (view != nullptr && EMBEDDER_IS_VIEW(view)) {
    arguments =
        embedder_project_get_entry_arguments(embedder_view_get_project(EMBEDDER_VIEW(view)));
  }
  g_autofree gchar* message = gtk_application_plugin_launch_message(arguments);
  embedder_messenger_send_to_app(embedder_plugin_registrar_get_messenger(registrar),
                                 GTK_APPLICATION_PLUGIN_CHANNEL, message, nullptr, nullptr);
}
