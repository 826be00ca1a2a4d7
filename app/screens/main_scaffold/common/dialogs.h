#pragma once

// Dialogs of the main window (folder-internal): their shared parts, the Docker Desktop
// confirmation and its waiting banner, the missing tools and the project membership.

#include <any>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/models/developer_tool_models.h"
#include "app/models/install_progress_models.h"
#include "platform/async/future.h"
#include "platform/ui/color.h"
#include "platform/ui/buttons.h"
#include "platform/ui/decorated_box.h"
#include "platform/ui/dialog.h"

namespace Gtk {
class Box;
class Label;
class Widget;
}  // namespace Gtk

namespace platform::ui {
class Icon;
}  // namespace platform::ui

// The progress of a session and its cancel question, shown by the same callers.
#include "app/screens/main_scaffold/common/progress_dialog.h"

namespace orvanta::main_scaffold {

// ---- Shared parts of the dialogs ----

// The close mark of a dialog's title row ("Close" tooltip): calls `onPressed`.
class DialogCloseIconButton : public platform::ui::Button {
 public:
  explicit DialogCloseIconButton(std::function<void()> onPressed);
};

// A left-aligned label that wraps, in the colour class given (none: the default colour).
Gtk::Label* wrappedLabel(const std::string& text, const char* colorClassName = nullptr);
platform::ui::Icon* coloredIcon(std::string_view name, int size, platform::ui::Color color);
// A close mark ("Close" tooltip) that closes the dialog holding it with `result`.
platform::ui::Button* closeMark(std::any result, const std::string& automationId);
// A button that closes the dialog holding it with `result`.
platform::ui::Button* answerButton(platform::ui::ButtonStyle style, const std::string& label,
                                   std::optional<char32_t> icon, std::any result,
                                   const std::string& automationId);
// The top of a centred question: a close mark answering false in the top right corner, a rounded
// square with `mark` in `color` on a faint tint of it, and the title.
void addCentredQuestionTop(Gtk::Box& dialog, const std::string& closeId, std::string_view mark,
                           platform::ui::Color color, const std::string& titleText);

// ---- Missing tools and project membership ----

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
