#pragma once

// The app's entry and its runner.
//
// main(args) runs the app runner inside SentryBootstrap.run. The runner, each step awaited:
//   1. initialise gtkmm's wrappers, and hold the window's first frame until step 6;
//   2. the accessibility tree stays on for the life of the process (automation ids);
//   3. registerSingletons(args);
//   4. load the workspace context;
//   5. workspace mode: sign in before any screen (the pre-UI bootstrap), waiting for the backend
//      no longer than the environment's preUiBackendWait in all; local mode: the tray bridge;
//      neither ever fails the start-up, they log and go on;
//   6. the root view goes into the host's container.
// When registration fails, an error page with the failure's message and the log of the start-up
// takes the root view's place, and the failure goes on to crash reporting.

#include <gtk/gtk.h>

#include <string>
#include <vector>

#include "app/main/register_singletons.h"
#include "platform/async/future.h"

namespace orvanta {

// `container` receives the root view (or the error page); it must outlive the app.
platform::Future<void> main(std::vector<std::string> args, GtkContainer* container,
                            AppEnvironment env);

}  // namespace orvanta
