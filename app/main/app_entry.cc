// The app's entry, called by the launcher's embedding view once it is on screen.
#include <gtkmm.h>

#include "app/main/launch_arguments.h"
#include "platform/embedding/embedder_app.h"
#include "platform/embedding_client/host_channels.h"

int embedder_app_main(const EmbedderHost* host, int argc, const char* const* argv) {
  // GTK is already initialised by the launcher; gtkmm's wrappers are not.
  Gtk::Main::init_gtkmm_internals();
  platform::embedding::setCurrentHost(host);
  orvanta::setLaunchArguments(std::vector<std::string>(argv, argv + argc));

  auto* root = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL));
  root->show();
  gtk_container_add(host->container, GTK_WIDGET(root->gobj()));
  return 0;
}
