#pragma once

// The icon of an installed desktop application: the one its desktop entry names, found through
// GIO's app-info lookup by the entry's desktop file id ("code.desktop") and drawn by the icon
// theme at the size asked for.

#include <giomm/icon.h>
#include <gtkmm/widget.h>

#include <string>
#include <vector>

namespace platform::ui {

// The icon of the first of `desktopFileIds` whose entry is installed and names an icon that the
// icon theme (or, for a path, the file) has; null when none does.
Glib::RefPtr<Gio::Icon> desktopAppIcon(const std::vector<std::string>& desktopFileIds, int size);

// A size × size view of `icon` (from desktopAppIcon), following the icon theme.
Gtk::Widget* desktopAppIconView(const Glib::RefPtr<Gio::Icon>& icon, int size);

}  // namespace platform::ui
