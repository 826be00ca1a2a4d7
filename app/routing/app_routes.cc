/*
 * Maps each route name to a builder that creates its screen on demand. The builders capture
 * nothing and ignore the route settings, so a screen has to fetch what it needs itself.
 */
#include "app/routing/app_routes.h"

#include <gtkmm/box.h>

#include "app/screens/auth_screen.h"
#include "app/screens/main_scaffold/main_scaffold.h"
#include "app/screens/main_scaffold/settings/settings_screen.h"
#include "app/screens/startup_screen.h"
#include "app/widgets/local_client_shell.h"

namespace orvanta {

platform::ui::RouteTable AppRoutes::builders() {
  return {
      {kStartup,
       [](const platform::ui::RouteSettings&) -> Gtk::Widget* {
         // Gtk::manage leaves the deletion to the container that takes the widget, so whoever
         // calls a builder must place the result in one.
         return Gtk::manage(new StartupScreen());
       }},
      {kSignIn,
       [](const platform::ui::RouteSettings&) -> Gtk::Widget* {
         return Gtk::manage(new AuthScreen());
       }},
      {kHome,
       [](const platform::ui::RouteSettings&) -> Gtk::Widget* {
         return Gtk::manage(new MainScaffold());
       }},
      {kSettings,
       [](const platform::ui::RouteSettings&) -> Gtk::Widget* {
         return Gtk::manage(new SettingsScreen());
       }},
  };
}

}  // namespace orvanta
