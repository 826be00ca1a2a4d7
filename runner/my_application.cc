#include "runner/my_application.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <glib/gstdio.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

#include "platform/embedding/embedder_view.h"
#include "platform/util/own_environment.h"
#include "runner/generated_plugin_registrant.h"

#ifndef APPLICATION_ID
#error "APPLICATION_ID must be defined by the build"
#endif

extern char** environ;

namespace {

constexpr char kApplicationName[] = "Orvanta App";
constexpr char kWindowTitle[] = "Orvanta App";
constexpr int kWindowWidth = 1280;
constexpr int kWindowHeight = 720;
constexpr char kDesktopEntryName[] = APPLICATION_ID ".desktop";
constexpr char kOldDesktopEntryName[] = "orvanta-app.desktop";
// A hidden second entry through which the desktop starts the app for links of its URL scheme.
constexpr char kUrlHandlerEntryName[] = APPLICATION_ID "-url-handler.desktop";
constexpr char kUrlScheme[] = "orvanta";
constexpr char kIconFileName[] = APPLICATION_ID ".png";
constexpr int kIconSizes[] = {32, 48, 64, 128, 256};
constexpr int kDirectoryMode = 0755;

gchar* bundle_path_for(const gchar* executable_path, const gchar* relative) {
  g_autofree gchar* directory = g_path_get_dirname(executable_path);
  return g_build_filename(directory, relative, nullptr);
}

// "share/icons/hicolor/<S>x<S>/apps/<id>.png" for size S.
gchar* theme_icon_relative_path(int size) {
  g_autofree gchar* size_text = g_strdup_printf("%dx%d", size, size);
  return g_strdup_printf("share/icons/hicolor/%s/apps/" APPLICATION_ID ".png", size_text);
}

gchar* icon_path_for(const gchar* executable_path) {
  g_autofree gchar* app_icon = bundle_path_for(executable_path, "resources/app_icon.png");
  if (g_file_test(app_icon, G_FILE_TEST_EXISTS)) return g_steal_pointer(&app_icon);
  g_autofree gchar* relative = theme_icon_relative_path(256);
  g_autofree gchar* theme_icon = bundle_path_for(executable_path, relative);
  if (g_file_test(theme_icon, G_FILE_TEST_EXISTS)) return g_steal_pointer(&theme_icon);
  return nullptr;
}

gchar* read_executable_path() { return g_file_read_link("/proc/self/exe", nullptr); }

// Whether `path` can stand in a desktop entry: UTF-8 without control characters.
gboolean fits_desktop_entry(const gchar* path) {
  if (!g_utf8_validate(path, -1, nullptr)) return FALSE;
  for (const gchar* c = path; *c != '\0'; ++c) {
    if (static_cast<guchar>(*c) < 0x20 || *c == 0x7f) return FALSE;
  }
  return TRUE;
}

// `path` as the quoted argument of an Exec key: backslash before '"', '`', '$' and '\' inside
// the quotes, "%%" for '%', and then every backslash doubled by the escaping of string values.
gchar* exec_argument(const gchar* path) {
  GString* text = g_string_new("\"");
  for (const gchar* c = path; *c != '\0'; ++c) {
    switch (*c) {
      case '"':
      case '`':
      case '$':
        g_string_append(text, "\\\\");
        g_string_append_c(text, *c);
        break;
      case '\\':
        g_string_append(text, "\\\\\\\\");
        break;
      case '%':
        g_string_append(text, "%%");
        break;
      default:
        g_string_append_c(text, *c);
    }
  }
  g_string_append_c(text, '"');
  return g_string_free(text, FALSE);
}

// `path` as a string value: backslashes doubled.
gchar* string_value(const gchar* path) {
  GString* text = g_string_new(nullptr);
  for (const gchar* c = path; *c != '\0'; ++c) {
    if (*c == '\\') g_string_append_c(text, '\\');
    g_string_append_c(text, *c);
  }
  return g_string_free(text, FALSE);
}

gchar* desktop_entry_content(const gchar* executable_path, const gchar* icon_path) {
  g_autofree gchar* exec = exec_argument(executable_path);
  g_autofree gchar* icon = string_value(icon_path);
  return g_strdup_printf(
      "[Desktop Entry]\n"
      "Version=1.0\n"
      "Type=Application\n"
      "Name=%s\n"
      "GenericName=Orvanta\n"
      "Comment=quendel Orvanta App\n"
      "Exec=%s %%F\n"
      "Icon=%s\n"
      "Terminal=false\n"
      "Categories=Utility;\n"
      "StartupNotify=true\n",
      kApplicationName, exec, icon);
}

// The URL handler entry: not shown in menus, starts the bundle with the link as its argument.
gchar* url_handler_entry_content(const gchar* executable_path, const gchar* icon_path) {
  g_autofree gchar* exec = exec_argument(executable_path);
  g_autofree gchar* icon = string_value(icon_path);
  return g_strdup_printf(
      "[Desktop Entry]\n"
      "Version=1.0\n"
      "Type=Application\n"
      "Name=%s\n"
      "Exec=%s %%u\n"
      "Icon=%s\n"
      "Terminal=false\n"
      "NoDisplay=true\n"
      "MimeType=x-scheme-handler/%s;\n",
      kApplicationName, exec, icon, kUrlScheme);
}

// Replaces `path` with `length` bytes of `contents` in one step: a temporary file beside it,
// created with `mode` (less the umask), renamed over it. Without fsync: the launcher rewrites
// these files at every start, so a copy lost to a crash comes back at the next one, while an fsync
// per replaced file (what g_file_set_contents and g_file_copy do) holds every start up by a
// journal commit each before the window can open.
gboolean replace_file(const gchar* path, const gchar* contents, gsize length, int mode,
                      GError** error) {
  g_autofree gchar* temporary = g_strconcat(path, ".XXXXXX", nullptr);
  const int fd = g_mkstemp_full(temporary, O_WRONLY | O_CLOEXEC, mode);
  if (fd < 0) {
    const int code = errno;
    g_set_error(error, G_FILE_ERROR, g_file_error_from_errno(code),
                "Failed to create file \u201c%s\u201d: %s", temporary, g_strerror(code));
    return FALSE;
  }
  gsize written = 0;
  while (written < length) {
    const ssize_t n = write(fd, contents + written, length - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int code = errno;
      close(fd);
      g_unlink(temporary);
      g_set_error(error, G_FILE_ERROR, g_file_error_from_errno(code),
                  "Failed to write file \u201c%s\u201d: %s", temporary, g_strerror(code));
      return FALSE;
    }
    written += static_cast<gsize>(n);
  }
  if (close(fd) != 0 || g_rename(temporary, path) != 0) {
    const int code = errno;
    g_unlink(temporary);
    g_set_error(error, G_FILE_ERROR, g_file_error_from_errno(code),
                "Failed to replace file \u201c%s\u201d: %s", path, g_strerror(code));
    return FALSE;
  }
  return TRUE;
}

// Starts `argv` (its program looked up in PATH) with its standard streams on /dev/null and none
// of the launcher's other descriptors, without waiting for it; it is reaped when it ends.
// posix_spawn returns once the program runs, where g_spawn_async forks twice and waits for both.
void spawn_detached(const gchar* const* argv) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, const_cast<char* const*>(argv), environ) ==
      0) {
    g_child_watch_add(pid, [](GPid child, gint, gpointer) { g_spawn_close_pid(child); }, nullptr);
  }
  posix_spawn_file_actions_destroy(&actions);
}

// Replaces the entry `name` in `applications_dir` with `content`; false after a warning.
gboolean write_desktop_entry(const gchar* applications_dir, const gchar* name,
                             const gchar* content) {
  g_autofree gchar* entry_path = g_build_filename(applications_dir, name, nullptr);
  g_autoptr(GError) error = nullptr;
  if (!replace_file(entry_path, content, strlen(content), 0666, &error)) {
    g_warning("Failed to write desktop entry: %s", error != nullptr ? error->message : "unknown");
    return FALSE;
  }
  return TRUE;
}

// Desktop entry, icons and database refresh; stops after a warning when the entry cannot be
// written.
void install_desktop_entry_and_icons(const gchar* executable_path, const gchar* icon_path,
                                     const gchar* home_dir) {
  g_autofree gchar* applications_dir =
      g_build_filename(home_dir, ".local", "share", "applications", nullptr);
  g_mkdir_with_parents(applications_dir, kDirectoryMode);
  g_autofree gchar* old_entry = g_build_filename(applications_dir, kOldDesktopEntryName, nullptr);
  g_remove(old_entry);

  g_autofree gchar* content = desktop_entry_content(executable_path, icon_path);
  if (!write_desktop_entry(applications_dir, kDesktopEntryName, content)) return;
  // Without the handler entry only links stop working; the icons and the refresh still happen.
  g_autofree gchar* handler_content = url_handler_entry_content(executable_path, icon_path);
  write_desktop_entry(applications_dir, kUrlHandlerEntryName, handler_content);

  for (int size : kIconSizes) {
    g_autofree gchar* relative = theme_icon_relative_path(size);
    g_autofree gchar* bundle_icon = bundle_path_for(executable_path, relative);
    g_autofree gchar* size_text = g_strdup_printf("%dx%d", size, size);
    g_autofree gchar* user_icon = g_build_filename(home_dir, ".local", "share", "icons", "hicolor",
                                                   size_text, "apps", kIconFileName, nullptr);
    if (g_file_test(bundle_icon, G_FILE_TEST_EXISTS)) {
      my_application_copy_icon_if_needed(bundle_icon, user_icon);
    } else if (size == 256) {
      my_application_copy_icon_if_needed(icon_path, user_icon);
    }
  }

  const gchar* refresh[] = {"update-desktop-database", applications_dir, nullptr};
  spawn_detached(refresh);
}

void prepend_bundle_data_dir(const gchar* executable_path) {
  if (executable_path == nullptr) return;
  g_autofree gchar* share = bundle_path_for(executable_path, "share");
  if (!g_file_test(share, G_FILE_TEST_IS_DIR)) return;
  const gchar* old_value = g_getenv("XDG_DATA_DIRS");
  g_autofree gchar* value = old_value != nullptr && *old_value != '\0'
                                ? g_strconcat(share, ":", old_value, nullptr)
                                : g_strconcat(share, ":/usr/local/share/:/usr/share/", nullptr);
  g_setenv("XDG_DATA_DIRS", value, TRUE);
}

}  // namespace

struct _MyApplication {
  GtkApplication parent_instance;
  char** entrypoint_arguments;
};

G_DEFINE_TYPE(MyApplication, my_application, GTK_TYPE_APPLICATION)

gboolean my_application_use_header_bar(gboolean is_x11_screen, const gchar* window_manager_name) {
  return !is_x11_screen || g_strcmp0(window_manager_name, "GNOME Shell") == 0;
}

static void my_application_activate(GApplication* application) {
  MyApplication* self = MY_APPLICATION(application);
  GtkWindow* window = GTK_WINDOW(gtk_application_window_new(GTK_APPLICATION(application)));
  gtk_window_set_title(window, kWindowTitle);

  g_autofree gchar* icon_path = my_application_resolve_icon_path();
  GList* default_icons = gtk_window_get_default_icon_list();
  if (icon_path != nullptr && default_icons != nullptr) {
    // The start-up made this file the default icon: the window takes that image instead of
    // decoding the file a second time.
    gtk_window_set_icon(window, GDK_PIXBUF(default_icons->data));
  } else if (icon_path != nullptr) {
    g_autoptr(GError) error = nullptr;
    if (!gtk_window_set_icon_from_file(window, icon_path, &error)) {
      g_warning("Failed to set window icon: %s", error != nullptr ? error->message : "unknown");
    }
  }
  g_list_free(default_icons);

  gboolean is_x11_screen = FALSE;
  const gchar* window_manager_name = nullptr;
#ifdef GDK_WINDOWING_X11
  GdkScreen* screen = gtk_window_get_screen(window);
  if (screen != nullptr && GDK_IS_X11_SCREEN(screen)) {
    is_x11_screen = TRUE;
    window_manager_name = gdk_x11_screen_get_window_manager_name(screen);
  }
#endif
  if (my_application_use_header_bar(is_x11_screen, window_manager_name)) {
    GtkHeaderBar* header_bar = GTK_HEADER_BAR(gtk_header_bar_new());
    gtk_widget_show(GTK_WIDGET(header_bar));
    gtk_header_bar_set_title(header_bar, kWindowTitle);
    gtk_header_bar_set_show_close_button(header_bar, TRUE);
    gtk_window_set_titlebar(window, GTK_WIDGET(header_bar));
  }

  gtk_window_set_default_size(window, kWindowWidth, kWindowHeight);
  gtk_widget_show(GTK_WIDGET(window));

  g_autoptr(EmbedderProject) project = embedder_project_new();
  embedder_project_set_entry_arguments(project, self->entrypoint_arguments);

  EmbedderView* view = embedder_view_new(project);
  gtk_widget_show(GTK_WIDGET(view));
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));

  register_plugins(embedder_view_get_plugin_registry(view));

  gtk_widget_grab_focus(GTK_WIDGET(view));
}

static gboolean my_application_local_command_line(GApplication* application, gchar*** arguments,
                                                  int* exit_status) {
  MyApplication* self = MY_APPLICATION(application);
  // Everything after the program name (an empty vector when there is not even that).
  gchar** after_program = (*arguments)[0] != nullptr ? *arguments + 1 : *arguments;
  self->entrypoint_arguments = g_strdupv(after_program);

  g_autoptr(GError) error = nullptr;
  if (!g_application_register(application, nullptr, &error)) {
    g_warning("Failed to register: %s", error->message);
    *exit_status = 1;
    return TRUE;
  }

  g_application_activate(application);
  *exit_status = 0;
  return TRUE;
}

static void my_application_startup(GApplication* application) {
  G_APPLICATION_CLASS(my_application_parent_class)->startup(application);

  GtkIconTheme* icon_theme = gtk_icon_theme_get_default();
  g_autofree gchar* user_icons =
      g_build_filename(g_get_home_dir(), ".local", "share", "icons", nullptr);
  if (g_file_test(user_icons, G_FILE_TEST_IS_DIR)) {
    gtk_icon_theme_prepend_search_path(icon_theme, user_icons);
  }
  g_autofree gchar* bundle_icons = my_application_resolve_bundle_path("share/icons");
  if (bundle_icons != nullptr && g_file_test(bundle_icons, G_FILE_TEST_IS_DIR)) {
    gtk_icon_theme_prepend_search_path(icon_theme, bundle_icons);
  }

  g_autofree gchar* icon_path = my_application_resolve_icon_path();
  if (icon_path != nullptr) gtk_window_set_default_icon_from_file(icon_path, nullptr);
}

static void my_application_shutdown(GApplication* application) {
  G_APPLICATION_CLASS(my_application_parent_class)->shutdown(application);
}

static void my_application_dispose(GObject* object) {
  MyApplication* self = MY_APPLICATION(object);
  g_clear_pointer(&self->entrypoint_arguments, g_strfreev);
  G_OBJECT_CLASS(my_application_parent_class)->dispose(object);
}

static void my_application_class_init(MyApplicationClass* klass) {
  G_APPLICATION_CLASS(klass)->activate = my_application_activate;
  G_APPLICATION_CLASS(klass)->local_command_line = my_application_local_command_line;
  G_APPLICATION_CLASS(klass)->startup = my_application_startup;
  G_APPLICATION_CLASS(klass)->shutdown = my_application_shutdown;
  G_OBJECT_CLASS(klass)->dispose = my_application_dispose;
}

static void my_application_init(MyApplication* self) {}

MyApplication* my_application_new() {
  return MY_APPLICATION(g_object_new(my_application_get_type(), "application-id", APPLICATION_ID,
                                     "flags", G_APPLICATION_NON_UNIQUE, nullptr));
}

gchar* my_application_resolve_bundle_path(const gchar* relative) {
  g_autofree gchar* executable_path = read_executable_path();
  if (executable_path == nullptr) return nullptr;
  return bundle_path_for(executable_path, relative);
}

gchar* my_application_resolve_icon_path() {
  g_autofree gchar* executable_path = read_executable_path();
  if (executable_path == nullptr) return nullptr;
  return icon_path_for(executable_path);
}

void my_application_copy_icon_if_needed(const gchar* source, const gchar* target) {
  if (!g_file_test(source, G_FILE_TEST_EXISTS)) return;
  g_autofree gchar* target_dir = g_path_get_dirname(target);
  g_mkdir_with_parents(target_dir, kDirectoryMode);
  g_autofree gchar* contents = nullptr;
  gsize length = 0;
  g_autoptr(GError) error = nullptr;
  GStatBuf info;
  const int mode = g_stat(source, &info) == 0 ? static_cast<int>(info.st_mode & 0777) : 0644;
  if (!g_file_get_contents(source, &contents, &length, &error) ||
      !replace_file(target, contents, length, mode, &error)) {
    g_warning("Failed to copy icon to %s: %s", target,
              error != nullptr ? error->message : "unknown");
  }
}

void my_application_configure_bundle_environment_for(const gchar* executable_path,
                                                     const gchar* home_dir) {
  g_autofree gchar* icon_path =
      executable_path != nullptr ? icon_path_for(executable_path) : nullptr;
  if (executable_path == nullptr || icon_path == nullptr || !fits_desktop_entry(executable_path) ||
      !fits_desktop_entry(icon_path)) {
    g_warning("Skipping desktop integration: executable or icon path missing");
  } else {
    install_desktop_entry_and_icons(executable_path, icon_path, home_dir);
  }
  prepend_bundle_data_dir(executable_path);
}

void my_application_configure_bundle_environment() {
  g_set_application_name(kApplicationName);
  g_set_prgname(APPLICATION_ID);
  g_autofree gchar* executable_path = read_executable_path();
  my_application_configure_bundle_environment_for(executable_path, g_get_home_dir());
}

// On X11, GDK sets GLX up when it opens the display (to pick GL-capable visuals) whether or not a
// window draws with GL; where GL is Mesa's software renderer that loads libLLVM and costs a tenth
// of a second and tens of MiB at every start. The app uses no GL (no GtkGLArea, no GL context),
// and without GL GDK picks the same RGBA visual from the server's list.
void my_application_configure_graphics_environment() {
  platform::setOwnVariableUnlessSet("GDK_GL", "disable");
}
