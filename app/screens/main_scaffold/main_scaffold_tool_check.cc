// The first-run tool check page of the main window: the launch body with the check's title while
// the streamed check runs; at its end the inspected tools go through the follow-up steps and end
// the holder's tool check.

#include "app/core/logger.h"
#include "app/screens/main_scaffold/main_scaffold.h"
#include "app/screens/main_scaffold/main_scaffold_state.h"
#include "app/services/developer_workspace/developer_workspace_service.h"
#include "app/ui/app_localizations_scope.h"
#include "app/widgets/local_client_shell.h"
#include "platform/async/timer.h"
#include "platform/crash/stack_trace.h"
#include "platform/ui/app_shell.h"
#include "platform/ui/automation.h"

namespace orvanta::main_scaffold {

using platform::Future;
using namespace std::chrono_literals;

namespace {
constexpr std::chrono::milliseconds kToolCheckCompletionDelay = 700ms;
}  // namespace
using platform::ui::Mounted;

Gtk::Widget* MainScaffoldState::buildToolCheckView() {
  auto* view = new LocalClientLaunchBody(appLocalizationsOf(window_).local_tool_check_title());
  platform::ui::setAutomationId(*view, kToolCheckKey);
  spawn(followToolCheck(Mounted::of(*view), this));
  return view;
}

// `mounted` is the view's: while it is shown, so is the window.
Future<void> MainScaffoldState::followToolCheck(Mounted mounted, MainScaffoldState* self) {
  std::vector<DeveloperToolStatus> tools;
  try {
    platform::Stream<ToolCheckProgress> progress =
        self->workspace_->inspectToolsWithProgress(self->expectedIdentity());
    bool done = false;
    while (!done) {
      std::optional<ToolCheckProgress> event = co_await progress.next();
      if (!event) break;
      if (!mounted) {
        progress.cancel();
        co_return;
      }
      tools = event->completedTools();
      done = event->done;
    }
    // A check that ends without its final event still ends the first-run page.
    if (!done) QnLogger::error("[MainScaffold] Tool check ended before it was done");
  } catch (...) {
    // The stream failed: the check ends with the tools it has.
    QnLogger::error("[MainScaffold] Tool check failed", std::current_exception(),
                    platform::crash::captureStackTrace());
  }
  if (!mounted) co_return;
  // The finished rows stay on screen a moment before the sections come back.
  const platform::ui::AppShell* shell = shellOf(self->window_);
  co_await platform::delay(kToolCheckCompletionDelay,
                           shell ? shell->clock() : platform::systemClock());
  if (!mounted) co_return;
  co_await completeToolCheckWithGit(self->mounted_, self, std::move(tools));
}

Future<void> MainScaffoldState::completeToolCheckWithGit(Mounted mounted, MainScaffoldState* self,
                                                         std::vector<DeveloperToolStatus> tools) {
  // The services outlive the window; `self` is read only while `mounted` holds, and nothing
  // follows a step after which the window has gone.
  DeveloperWorkspaceService* workspace = self->workspace_;
  std::optional<GitIdentity> identity = self->expectedIdentity();
  // Each step yields the list without its change when it fails.
  try {
    tools = co_await workspace->autoInstallOrvCliIfNeeded(tools);
  } catch (...) {
    QnLogger::error("[MainScaffold] orv CLI auto-install failed", std::current_exception(),
                    platform::crash::captureStackTrace());
  }
  if (!mounted) co_return;
  if (identity && identity->isConfigured()) {
    try {
      tools = co_await workspace->autoConfigureGitIfNeeded(identity->email, identity->email,
                                                           identity->name, tools);
    } catch (...) {
      QnLogger::error("[MainScaffold] Git auto-config failed", std::current_exception(),
                      platform::crash::captureStackTrace());
    }
  }
  if (mounted) self->workspaceNotifier_->completeToolCheck(std::move(tools));
}

}  // namespace orvanta::main_scaffold
