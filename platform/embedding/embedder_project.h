// Where the app library and its assets lie, and the arguments the app's entry receives.
#pragma once

#include <glib-object.h>

G_BEGIN_DECLS

G_DECLARE_FINAL_TYPE(EmbedderProject, embedder_project, EMBEDDER, PROJECT, GObject)

// A project with the defaults beside the running executable: the app library in "lib/" and the
// assets in "data/"; no entry arguments.
EmbedderProject* embedder_project_new(void);

const gchar* embedder_project_get_library_path(EmbedderProject* project);
void embedder_project_set_library_path(EmbedderProject* project, const gchar* path);
const gchar* embedder_project_get_assets_path(EmbedderProject* project);
void embedder_project_set_assets_path(EmbedderProject* project, const gchar* path);

// The app's entry arguments (copied; NULL means none).
void embedder_project_set_entry_arguments(EmbedderProject* project, char** arguments);
// A NULL-terminated vector, never NULL; owned by the project.
gchar** embedder_project_get_entry_arguments(EmbedderProject* project);

G_END_DECLS
