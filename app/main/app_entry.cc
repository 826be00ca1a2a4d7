// The app's entry, called by the launcher's embedding view once it is on screen.
#include <gtkmm.h>

#include "app/main/app_runner.h"
#include "platform/async/future.h"
#include "platform/embedding/embedder_app.h"
#include "platform/embedding_client/host_channels.h"
#include "platform/process/process.h"

int embedder_app_main(const EmbedderHost* host, int argc, const char* const* argv) {
  // GTK is already initialised by the launcher; gtkmm's wrappers are not.
  Gtk::Main::init_gtkmm_internals();
  // The workspace agent serves many connections (a browser's, the tunnel's): the desktop's soft
  // limit of open files is raised to the hard one before anything opens one.
  platform::process::raiseOpenFilesLimit();
  platform::embedding::setCurrentHost(host);
  std::vector<std::string> args(argv, argv + argc);

  orvanta::AppEnvironment env;
  if (host->assets_path != nullptr) env.dataDirectory = host->assets_path;
  // The app runs on the main loop from here; what it ends with goes to the error sink.
  platform::spawn(orvanta::main(std::move(args), host->container, std::move(env)));
  return 0;
}
