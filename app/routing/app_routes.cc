#include "app/routing/app_routes.h"

#include <gtkmm/box.h>

#include "app/screens/auth_screen.h"
#include "app/screens/startup_screen.h"
#include "app/widgets/local_client_shell.h"

namespace orvanta {

namespace {

// The page of a route whose screen is not there yet: the shell background alone.
Gtk::Widget* barePage() {
  return Gtk::manage(new LocalClientShellBackground(*Gtk::manage(new Gtk::Box())));
}

}  // namespace

platform::ui::RouteTable AppRoutes::builders() {
  return {
      {kStartup,
       [](const platform::ui::RouteSettings&) -> Gtk::Widget* {
         return Gtk::manage(new StartupScreen());
       }},
      {kSignIn,
       [](const platform::ui::RouteSettings&) -> Gtk::Widget* {
         return Gtk::manage(new AuthScreen());
       }},
      {kHome, [](const platform::ui::RouteSettings&) { return barePage(); }},
      {kSettings, [](const platform::ui::RouteSettings&) { return barePage(); }},
  };
}

}  // namespace orvanta
