#pragma once

// The progress dialog of a session (a clone, the git configuration) and the question whether a
// running installation is to be stopped (folder-internal).

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/models/install_progress_models.h"
#include "platform/async/future.h"
#include "platform/ui/dialog.h"

namespace Gtk {
class Widget;
}  // namespace Gtk

namespace orvanta::main_scaffold {

// The percentage of finished (done, failed, skipped) steps, rounded half away from zero; 0 for
// none. Of a session that `stopped` (it failed or was cancelled) only the steps that were done
// count: its bar shows how far it got, not 100 % for steps settled as failed or skipped.
int installStepPercent(const std::vector<InstallProgressStep>& steps, bool stopped = false);

// The question whether the running installation `name` is to be stopped: Back and the close mark
// answer false, "Cancel installation" true.
class InstallCancelConfirmDialog : public platform::ui::DialogSurface {
 public:
  explicit InstallCancelConfirmDialog(const std::string& name);
};

// Asks whether the running operation `name` is to be stopped (a tap beside the question dismisses
// it); true only when confirmed.
platform::Future<bool> confirmInstallCancel(Gtk::Widget& context, std::string name);

// Follows one session: the latest message, the named steps with their percentage, the log on
// request. It closes itself with true one frame after the frame that showed a success; Close
// answers false after a failure or a cancellation, and also when the stream ends or fails without
// a final event. The first final event is final: later events only join the log.
class InstallToolDialog : public platform::ui::DialogSurface {
 public:
  InstallToolDialog(std::string title, ToolInstallSession session);
  ~InstallToolDialog() override;

  struct Body;

 private:
  std::shared_ptr<Body> body_;
};

}  // namespace orvanta::main_scaffold
