// Delivers the launch's command line to the app on the channel "gtk/application": one message
// at registration,
//   {"event":"launch","arguments":[<entry arguments>],"files":[<non-option arguments as URIs>]}
// A non-option argument is one that does not begin with "-" (a lone "-" included), and every
// argument after "--"; each becomes a URI as the shell's command-line rules give it (an absolute
// URI stays as it is, a path becomes a file URI).
#pragma once

#include "platform/embedding/embedder_plugin_registry.h"

G_BEGIN_DECLS

#define GTK_APPLICATION_PLUGIN_CHANNEL "gtk/application"

void gtk_application_plugin_register_with_registrar(EmbedderPluginRegistrar* registrar);

// The launch message for `arguments` (NULL-terminated); g_free() it.
gchar* gtk_application_plugin_launch_message(gchar** arguments);

G_END_DECLS
