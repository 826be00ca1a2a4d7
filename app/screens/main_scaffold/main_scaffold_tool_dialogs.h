#pragma once

// The tool dialogs of the main window (folder-internal): the Docker Desktop confirmation and its
// waiting banner.

#include <gtkmm/box.h>

#include "platform/async/future.h"
#include "platform/ui/decorated_box.h"
#include "platform/ui/dialog.h"

namespace orvanta::main_scaffold {

// ---- Docker Desktop ----

// Asks the user to finish Docker Desktop's own prompts while its engine starts. "Got it" and the
// close mark close it; "Open Docker Desktop" has no effect on Linux and leaves it open.
class DockerDesktopConfirmDialog : public platform::ui::DialogSurface {
 public:
  DockerDesktopConfirmDialog();
};

// The same request as a full-width box tinted with the primary colour, for views that follow a
// session waiting for Docker Desktop.
class DockerDesktopWaitingBanner : public platform::ui::DecoratedBox {
 public:
  DockerDesktopWaitingBanner();
};

// Shows the confirmation (a barrier tap closes it); completes when it is closed. It has no answer.
platform::Future<void> showDockerDesktopConfirmDialog(Gtk::Widget& context);

}  // namespace orvanta::main_scaffold
