/*
 * Holds the library path, assets path and entry arguments an app is started with, as a GObject
 * that owns copies of its strings. Instance init derives the default paths from the executable's
 * directory, the setters swap in a copy of what they are given, and the getters lend the stored
 * pointer. A borrowed path or vector is therefore valid only until the matching setter runs or the
 * project is finalized.
 */
#include "platform/embedding/embedder_project.h"

#ifndef EMBEDDER_APP_LIBRARY_NAME
#error "EMBEDDER_APP_LIBRARY_NAME names the app library's file"
#endif

struct _EmbedderProject {
  GObject parent_instance;
  gchar* library_path;
  gchar* assets_path;
  // Ends with a NULL entry and is itself non-NULL from init on, so a caller may count it without a
  // check.
  gchar** entry_arguments;
};

G_DEFINE_TYPE(EmbedderProject, embedder_project, G_TYPE_OBJECT)

namespace {

// The directory of the running executable, or the current directory when it cannot be read.
gchar* executableDirectory() {
  // The link names the binary itself, so the working directory does not matter. For a binary
  // /opt/app/run the defaults become /opt/app/data and the library's name under /opt/app/lib.
  g_autofree gchar* executable = g_file_read_link("/proc/self/exe", nullptr);
  if (executable == nullptr) return g_get_current_dir();
  return g_path_get_dirname(executable);
}

}  // namespace

static void embedder_project_finalize(GObject* object) {
  EmbedderProject* self = EMBEDDER_PROJECT(object);
  g_free(self->library_path);
  g_free(self->assets_path);
  g_strfreev(self->entry_arguments);
  G_OBJECT_CLASS(embedder_project_parent_class)->finalize(object);
}

static void embedder_project_class_init(EmbedderProjectClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = embedder_project_finalize;
}

static void embedder_project_init(EmbedderProject* self) {
  g_autofree gchar* directory = executableDirectory();
  self->library_path = g_build_filename(directory, "lib", EMBEDDER_APP_LIBRARY_NAME, nullptr);
  self->assets_path = g_build_filename(directory, "data", nullptr);
  // One zeroed slot is an empty vector: just the terminating NULL.
  self->entry_arguments = g_new0(gchar*, 1);
}

EmbedderProject* embedder_project_new(void) {
  return EMBEDDER_PROJECT(g_object_new(embedder_project_get_type(), nullptr));
}

const gchar* embedder_project_get_library_path(EmbedderProject* project) {
  g_return_val_if_fail(EMBEDDER_IS_PROJECT(project), nullptr);
  return project->library_path;
}

void embedder_project_set_library_path(EmbedderProject* project, const gchar* path) {
  g_return_if_fail(EMBEDDER_IS_PROJECT(project) && path != nullptr);
  g_free(project->library_path);
  project->library_path = g_strdup(path);
}

const gchar* embedder_project_get_assets_path(EmbedderProject* project) {
  g_return_val_if_fail(EMBEDDER_IS_PROJECT(project), nullptr);
  return project->assets_path;
}

void embedder_project_set_assets_path(EmbedderProject* project, const gchar* path) {
  g_return_if_fail(EMBEDDER_IS_PROJECT(project) && path != nullptr);
  g_free(project->assets_path);
  project->assets_path = g_strdup(path);
}

void embedder_project_set_entry_arguments(EmbedderProject* project, char** arguments) {
  g_return_if_fail(EMBEDDER_IS_PROJECT(project));
  g_strfreev(project->entry_arguments);
  project->entry_arguments = arguments != nullptr ? g_strdupv(arguments) : g_new0(gchar*, 1);
}

gchar** embedder_project_get_entry_arguments(EmbedderProject* project) {
  g_return_val_if_fail(EMBEDDER_IS_PROJECT(project), nullptr);
  return project->entry_arguments;
}
