#pragma once

#include <gtk/gtk.h>

G_BEGIN_DECLS

G_DECLARE_FINAL_TYPE(MyApplication, my_application, MY, APPLICATION, GtkApplication)

// A new application with the app's id; every launch is its own primary instance.
MyApplication* my_application_new();

// Makes the bundle of the running executable known to the user's desktop: names, desktop entry,
// icons, application database refresh and XDG_DATA_DIRS. Never fails the start.
void my_application_configure_bundle_environment();

// Keeps GDK from setting GL up in this process, which draws nothing with GL: GDK_GL=disable,
// unless the user has set GDK_GL (their value wins). The programs the app starts get the
// environment as the user had it (platform/util/own_environment.h). Call before GTK starts.
void my_application_configure_graphics_environment();

// The executable's directory joined with `relative` (g_free() it), or NULL when
// "/proc/self/exe" cannot be read.
gchar* my_application_resolve_bundle_path(const gchar* relative);

// The bundle's app icon: resources/app_icon.png, else the 256x256 theme icon, else NULL.
gchar* my_application_resolve_icon_path();

// Copies `source` over `target` (creating its directories) when the source exists.
void my_application_copy_icon_if_needed(const gchar* source, const gchar* target);

// The desktop integration for the executable at `executable_path` (NULL: unknown) and the home
// directory `home_dir`; my_application_configure_bundle_environment() runs it with the values of
// the running process.
void my_application_configure_bundle_environment_for(const gchar* executable_path,
                                                     const gchar* home_dir);

// Whether the main window gets a header bar: yes, unless the screen is an X11 screen whose
// window manager (name, or NULL when unknown) is not GNOME Shell.
gboolean my_application_use_header_bar(gboolean is_x11_screen, const gchar* window_manager_name);

G_END_DECLS
