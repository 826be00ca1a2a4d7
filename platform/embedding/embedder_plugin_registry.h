// The plug-in registry of a view: hands each plug-in a registrar through which it reaches the
// view's messenger and the view.
#pragma once

#include <gtk/gtk.h>

#include "platform/embedding/embedder_messenger.h"

G_BEGIN_DECLS

G_DECLARE_FINAL_TYPE(EmbedderPluginRegistrar, embedder_plugin_registrar, EMBEDDER, PLUGIN_REGISTRAR,
                     GObject)
G_DECLARE_FINAL_TYPE(EmbedderPluginRegistry, embedder_plugin_registry, EMBEDDER, PLUGIN_REGISTRY,
                     GObject)

// A registry for plug-ins of `view` (held weakly) talking over `messenger`.
EmbedderPluginRegistry* embedder_plugin_registry_new(GtkWidget* view, EmbedderMessenger* messenger);

// A new registrar for the plug-in `name` (transfer full: the caller releases it).
EmbedderPluginRegistrar* embedder_plugin_registry_get_registrar_for_plugin(
    EmbedderPluginRegistry* registry, const gchar* name);

const gchar* embedder_plugin_registrar_get_plugin_name(EmbedderPluginRegistrar* registrar);
EmbedderMessenger* embedder_plugin_registrar_get_messenger(EmbedderPluginRegistrar* registrar);
// The view, or NULL once it is gone.
GtkWidget* embedder_plugin_registrar_get_view(EmbedderPluginRegistrar* registrar);

G_END_DECLS
