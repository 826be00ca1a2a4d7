// The widget that hosts the app. Once realized it loads the project's app library, calls the
// library's entry with the project's entry arguments and a host (embedder_app.h), and the app
// puts its root widget into the view. It owns the messenger and the plug-in registry.
//
// When the environment variable EMBEDDER_FIRST_FRAME_FD names an open file descriptor, the view
// writes one byte to it after the first frame drawn once the app has started, then closes it (so
// a process that started the launcher sees when its first frame is on screen).
#pragma once

#include <gtk/gtk.h>

#include "platform/embedding/embedder_messenger.h"
#include "platform/embedding/embedder_plugin_registry.h"
#include "platform/embedding/embedder_project.h"

G_BEGIN_DECLS

G_DECLARE_FINAL_TYPE(EmbedderView, embedder_view, EMBEDDER, VIEW, GtkBin)

#define EMBEDDER_FIRST_FRAME_FD_VARIABLE "EMBEDDER_FIRST_FRAME_FD"

EmbedderView* embedder_view_new(EmbedderProject* project);

EmbedderProject* embedder_view_get_project(EmbedderView* view);
EmbedderMessenger* embedder_view_get_messenger(EmbedderView* view);
EmbedderPluginRegistry* embedder_view_get_plugin_registry(EmbedderView* view);
// Whether the app's entry has been called (it succeeded or not).
gboolean embedder_view_get_app_started(EmbedderView* view);

G_END_DECLS
