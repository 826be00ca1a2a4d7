#include "platform/ui/desktop_app_icon.h"

#include <gio/gdesktopappinfo.h>
#include <gtkmm/icontheme.h>
#include <gtkmm/image.h>

#include <map>
#include <utility>

namespace platform::ui {

namespace {

Glib::RefPtr<Gio::Icon> lookUp(const std::vector<std::string>& desktopFileIds, int size) {
  for (const std::string& id : desktopFileIds) {
    // GIO keeps an index of the desktop entries it has read (and watches their folders), so a
    // lookup costs a hash table's, not a scan.
    GDesktopAppInfo* info = g_desktop_app_info_new(id.c_str());
    if (info == nullptr) continue;
    GIcon* raw = g_app_info_get_icon(G_APP_INFO(info));
    Glib::RefPtr<Gio::Icon> icon = raw ? Glib::wrap(raw, true) : Glib::RefPtr<Gio::Icon>();
    g_object_unref(info);
    if (!icon) continue;
    Glib::RefPtr<Gtk::IconTheme> theme = Gtk::IconTheme::get_default();
    if (theme && theme->lookup_icon(icon, size, Gtk::IconLookupFlags(0))) return icon;
  }
  return {};
}

}  // namespace

Glib::RefPtr<Gio::Icon> desktopAppIcon(const std::vector<std::string>& desktopFileIds, int size) {
  if (desktopFileIds.empty()) return {};
  // Views of many tools (a grid of cards) ask for the same icons: the answers are kept until the
  // icon theme changes (an application installed meanwhile brings its icon, and the theme says so).
  using Key = std::pair<std::vector<std::string>, int>;
  static std::map<Key, Glib::RefPtr<Gio::Icon>> answers;
  static bool watching = false;
  if (!watching) {
    if (Glib::RefPtr<Gtk::IconTheme> theme = Gtk::IconTheme::get_default()) {
      watching = true;
      theme->signal_changed().connect([] { answers.clear(); });
    }
  }
  Key key{desktopFileIds, size};
  auto it = answers.find(key);
  if (it == answers.end()) it = answers.emplace(std::move(key), lookUp(desktopFileIds, size)).first;
  return it->second;
}

Gtk::Widget* desktopAppIconView(const Glib::RefPtr<Gio::Icon>& icon, int size) {
  auto* image = new Gtk::Image();
  image->set(Glib::RefPtr<const Gio::Icon>(icon), Gtk::IconSize(Gtk::ICON_SIZE_BUTTON));
  image->set_pixel_size(size);
  image->set_size_request(size, size);
  return image;
}

}  // namespace platform::ui
