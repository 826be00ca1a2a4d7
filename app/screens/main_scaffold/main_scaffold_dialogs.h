#pragma once

// Dialogs of the main window (folder-internal).

#include <any>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/models/developer_tool_models.h"
#include "app/models/install_progress_models.h"
#include "platform/async/future.h"
#include "platform/ui/color.h"
#include "platform/ui/dialog.h"

namespace Gtk {
class Label;
class Widget;
}  // namespace Gtk

namespace platform::ui {
class Button;
class Icon;
}  // namespace platform::ui

namespace orvanta::main_scaffold {

// ---- Shared parts of the dialogs ----

// The code point of a named icon (0 for an unknown name).
char32_t glyphOf(std::string_view name);
// A left-aligned label that wraps, in the colour class given.
Gtk::Label* wrappedLabel(const std::string& text, const char* colorClassName);
platform::ui::Icon* coloredIcon(std::string_view name, int size, platform::ui::Color color);
// A close mark ("Close" tooltip) that closes the dialog holding it with `result`.
platform::ui::Button* closeMark(std::any result, const std::string& automationId);

// ---- Missing tools, project membership and the progress of a session ----

// The missing-tools dialog's answers (a dialog closed by tapping outside answers none).
enum class MissingDevToolsDialogResult { openDevSetup, proceedAnyway, dismissed };

// The tools a project needs that are missing, and a missing launch tool: go to the dev setup,
// go on anyway (when allowed) or stop.
class MissingDevToolsDialog : public platform::ui::DialogSurface {
 public:
  MissingDevToolsDialog(std::vector<DeveloperToolStatus> tools,
                        std::optional<std::string> launchToolLabel,
                        std::optional<std::string> projectName, bool forClone,
                        bool allowProceedAnyway);
};

// Cloning needs project membership: true opens the project's page in the web product.
class ProjectMembershipRequiredDialog : public platform::ui::DialogSurface {
 public:
  explicit ProjectMembershipRequiredDialog(const std::string& projectName);
};

// The percentage of finished (done, failed, skipped) steps, rounded half away from zero; 0 for
// none.
int installStepPercent(const std::vector<InstallProgressStep>& steps);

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
// request. It closes itself with true one frame after a success; Close answers false after a
// failure or a cancellation, and also when the stream ends or fails without a final event. The
// first final event is final: later events only join the log.
class InstallToolDialog : public platform::ui::DialogSurface {
 public:
  InstallToolDialog(std::string title, ToolInstallSession session);
  ~InstallToolDialog() override;

  struct Body;

 private:
  std::shared_ptr<Body> body_;
};

}  // namespace orvanta::main_scaffold
