// The dev setup actions of the main window: the reactions to the install queue's tasks (a
// finished task, a task waiting for Docker Desktop) and the tool refreshes after a task, which run
// one at a time in one chain.

#include <deque>
#include <map>
#include <utility>

#include "app/core/logger.h"
#include "app/l10n/local_client_messages.h"
#include "app/models/json_fields.h"
#include "app/screens/main_scaffold/common/dialogs.h"
#include "app/screens/main_scaffold/dev_setup/dev_setup_section.h"
#include "app/screens/main_scaffold/dev_setup/tool_dialogs.h"
#include "app/services/developer_workspace/developer_workspace_service.h"
#include "app/theme/app_color_classes.h"
#include "app/ui/app_localizations_scope.h"
#include "app/ui/root_keys.h"
#include "app/utils/native_platform_shell.h"
#include "app/widgets/orvanta_bottom_notification.h"
#include "platform/async/frame.h"
#include "platform/crash/stack_trace.h"
#include "platform/ui/automation.h"
#include "platform/ui/dialog.h"
#include "platform/ui/messenger.h"
#include "platform/ui/navigator.h"

namespace orvanta::main_scaffold {

using platform::Future;
using platform::ui::Mounted;

DevSetupSection::DevSetupSection(MainWindowModel& model, MainWindowOperations& operations,
                                 AuthSessionService& session, DeveloperWorkspaceService& workspace)
    : model_(&model),
      operations_(&operations),
      window_(model.window()),
      mounted_(model.mounted()),
      session_(&session),
      workspace_(&workspace) {}

// ---- The tool refresh chain ----

struct ToolRefreshChain {
  // One queued refresh: the step to run and the promise behind the future that chainToolRefresh
  // gave its caller.
  struct Pending {
    DevSetupSection::ToolRefreshStep step;
    platform::Promise<void> done;
  };
  // Holds only the steps still waiting; the one being run has already been taken out.
  std::deque<Pending> pending;
  // True from the moment a drain is spawned until it finds the queue empty, so at most one drain
  // works on the chain.
  bool running = false;
};

namespace {

// `held` with the statuses of `toolIds` taken from `fresh`: each such tool's entries give way,
// at the place of its first one, to the fresh entries of that id; fresh ids `held` lacks join at
// the end. Every other status of `held` stays.
DeveloperWorkspaceSnapshot withReinspectedStatuses(const DeveloperWorkspaceSnapshot& held,
                                                   const DeveloperWorkspaceSnapshot& fresh,
                                                   const std::set<std::string>& toolIds) {
  // Keeps a list for each id, because one id can have several entries. An id in `toolIds` that
  // `fresh` does not contain gets no key here, so its held entries survive.
  std::map<std::string, std::vector<DeveloperToolStatus>> freshById;
  for (const DeveloperToolStatus& status : fresh.tools()) {
    if (toolIds.count(status.executable)) freshById[status.executable].push_back(status);
  }
  // With held git, brew, git, fresh git2, docker and the ids git and docker, the first git becomes
  // git2, brew stays, the second git is dropped, and docker joins at the end: git2, brew, docker.
  std::vector<DeveloperToolStatus> tools;
  std::set<std::string> placed;
  for (const DeveloperToolStatus& status : held.tools()) {
    auto replacement = freshById.find(status.executable);
    if (replacement == freshById.end()) {
      tools.push_back(status);
    } else if (placed.insert(status.executable).second) {
      // Runs at the first held entry of an id only; the insert into `placed` fails for later ones,
      // which are thereby dropped.
      for (const DeveloperToolStatus& fresh : replacement->second) tools.push_back(fresh);
    }
  }
  // Walks `fresh` and not the map, so that the added tools keep the order they were inspected in
  // and not the map's alphabetical one.
  for (const DeveloperToolStatus& status : fresh.tools()) {
    if (freshById.count(status.executable) && !placed.count(status.executable)) {
      tools.push_back(status);
    }
  }
  return held.withTools(std::move(tools));
}

// Takes its arguments by value: the shared pointers in the coroutine's frame keep the chain and
// the holder alive even if the section goes while a step is awaited.
Future<void> drainToolRefreshChain(std::shared_ptr<ToolRefreshChain> chain,
                                   std::shared_ptr<WorkspaceSnapshotNotifier> holder,
                                   Mounted mounted) {
  while (!chain->pending.empty()) {
    // Taken out before the await, so steps that arrive meanwhile simply line up behind it.
    ToolRefreshChain::Pending job = std::move(chain->pending.front());
    chain->pending.pop_front();
    // With the window gone or no snapshot held, the step is skipped, but its promise is still
    // resolved below so that nobody waits for ever.
    if (mounted && !holder->disposed() && holder->snapshot()) {
      try {
        std::optional<DevSetupSection::ToolRefreshResult> result =
            co_await job.step(*holder->snapshot());
        // Everything is tested again, since the window, the holder or the snapshot may have
        // changed during the await. The statuses are merged into the snapshot held now, not the
        // one the step was given, so changes to other tools made in the meantime are kept. An
        // empty result changes nothing.
        if (result && mounted && !holder->disposed() && holder->snapshot()) {
          holder->applySnapshot(
              withReinspectedStatuses(*holder->snapshot(), result->snapshot, result->toolIds));
        }
      } catch (...) {
        // The held snapshot stays until the next refresh.
        QnLogger::error("[MainScaffold] Tool refresh failed", std::current_exception(),
                        platform::crash::captureStackTrace());
      }
    }
    // Resolved after success, failure and skipping alike: a waiter learns that its step is over,
    // not how it went.
    job.done.resolve();
  }
  // No await lies between the last test of the queue and this line. A step added later therefore
  // finds the flag down and starts a new drain.
  chain->running = false;
}

}  // namespace

Future<void> DevSetupSection::chainToolRefresh(ToolRefreshStep step) {
  // Made at the first refresh and shared with the drain, which may outlast the section.
  if (!toolRefreshChain_) toolRefreshChain_ = std::make_shared<ToolRefreshChain>();
  ToolRefreshChain::Pending pending{std::move(step), {}};
  // Taken before the entry is moved into the queue, because the promise leaves with it.
  Future<void> done = pending.done.future();
  toolRefreshChain_->pending.push_back(std::move(pending));
  if (!toolRefreshChain_->running) {
    // Raised before the spawn, so that a second call finds it set even if the drain has already
    // begun and suspended.
    toolRefreshChain_->running = true;
    spawn(drainToolRefreshChain(toolRefreshChain_, model_->sharedWorkspaceNotifier(), mounted_));
  }
  return done;
}

Future<void> DevSetupSection::refreshToolsAfterInstall(std::string toolId, bool success) {
  // The services outlive the window: the step captures them, never the window.
  DeveloperWorkspaceService* workspace = workspace_;
  AuthSessionService* session = session_;
  return chainToolRefresh([workspace, session, toolId = std::move(toolId), success](
                              DeveloperWorkspaceSnapshot snapshot)
                              -> Future<std::optional<ToolRefreshResult>> {
    // The lambda is not a coroutine itself; it calls a static one whose by-value parameters live
    // in their own frame. A coroutine lambda would reach its captures through the lambda object,
    // which would have to outlive every await.
    return runToolRefreshAfterInstall(workspace, session, std::move(snapshot), toolId, success);
  });
}

Future<std::optional<DevSetupSection::ToolRefreshResult>>
DevSetupSection::runToolRefreshAfterInstall(DeveloperWorkspaceService* workspace,
                                            AuthSessionService* session,
                                            DeveloperWorkspaceSnapshot snapshot, std::string toolId,
                                            bool success) {
  // Read when the step runs, not when it was queued, so a sign-in change in between is taken into
  // account.
  const GitIdentity identity = gitIdentityOf(session);
  std::set<std::string> toolIds;
  // The ids decide which statuses the drain copies from the result. A successful installation can
  // affect related tools, so these are looked up among the tools known before the refresh; after a
  // failure only the tool itself is replaced.
  if (success) {
    std::vector<std::string> existing;
    for (const DeveloperToolStatus& tool : snapshot.tools()) existing.push_back(tool.executable);
    for (std::string& id : relatedExecutablesForInstall(toolId, existing)) {
      toolIds.insert(std::move(id));
    }
  } else {
    toolIds.insert(toolId);
  }
  // The snapshot is moved away here, so the ids had to be gathered from it first.
  Future<DeveloperWorkspaceSnapshot> refreshing =
      success ? workspace->refreshRelatedToolStatuses(std::move(snapshot), toolId, identity)
              : workspace->refreshSingleToolStatus(std::move(snapshot), toolId, identity);
  DeveloperWorkspaceSnapshot refreshed = co_await std::move(refreshing);
  if (toolId == "git" && identity.isConfigured()) {
    // A failing git configuration leaves the re-inspected statuses to be shown.
    try {
      std::vector<DeveloperToolStatus> tools = co_await workspace->autoConfigureGitIfNeeded(
          identity.email, identity.email, identity.name, refreshed.tools());
      // Reached only when the configuration did not throw. The new list replaces the refreshed
      // one, but the drain still takes just the entries named in `toolIds` from it.
      refreshed = refreshed.withTools(std::move(tools));
    } catch (...) {
      QnLogger::error("[MainScaffold] Git auto-config after install failed",
                      std::current_exception(), platform::crash::captureStackTrace());
    }
  }
  co_return ToolRefreshResult{std::move(refreshed), std::move(toolIds)};
}

// ---- Queuing ----

namespace {

constexpr char kExtensionId[] = "orvanta-extension";

}  // namespace

// Turns a tool and an operation into a label and a function that starts the work; nothing runs
// until the queue calls that function. It captures the service pointer and the id, so the service
// must outlive the queued task, while the status need not. Uninstalling is decided first, which
// leaves only installations and updates for the extension branch.
ToolTaskPlan toolTaskPlan(const AppLocalizations& l10n, DeveloperWorkspaceService* workspace,
                          const DeveloperToolStatus& status, ToolInstallOperation operation) {
  const std::string toolId = status.executable;
  if (operation == ToolInstallOperation::uninstall) {
    return {toolId == kExtensionId ? l10n.local_tool_uninstall_orvanta_extension()
                                   : l10n.local_tool_uninstall_queue_label(status.name),
            [workspace, toolId] { return workspace->uninstallTool(toolId); }};
  }
  if (toolId == kExtensionId) {
    // Decides both the label and the argument of the later call, so the two agree even if the
    // status changes while the task waits.
    const bool reinstall = status.hasUpdateAvailable();
    return {reinstall ? l10n.local_tool_update_orvanta_extension()
                      : l10n.local_tool_install_orvanta_extension(),
            [workspace, reinstall] { return workspace->installOrvantaExtension(reinstall); }};
  }
  return {status.name, [workspace, toolId] { return workspace->installTool(toolId); }};
}

ToolInstallQueueService::TaskPtr DevSetupSection::installTaskFor(
    const DeveloperToolStatus& status) const {
  return model_->installQueue().activeTaskFor(status.executable);
}

// The order of the tests matters: a tool that cannot be installed is explained before anything
// else, git that needs attention goes to its setup, and only what remains is queued. A git status
// with installation disabled thus never reaches the setup.
Future<void> DevSetupSection::installTool(DeveloperToolStatus status) {
  const AppLocalizations& l10n = appLocalizationsOf(window_);
  // A tool the app cannot install: what the user can do instead.
  if (!status.installEnabled) {
    if (mounted()) {
      const std::string info = json_fields::trimmed(status.infoText.value_or(""));
      // The trimmed text only decides whether there is an explanation at all: an info of blanks
      // counts as none and gives the missing prerequisites message.
      showSnackBar(info.empty() ? l10n.local_prerequisites_missing(status.name)
                                : LocalClientMessages::localizedToolInfoText(l10n, status));
    }
    return Future<void>::ready();
  }
  // Git installed but not set up: its setup.
  if (status.executable == "git" && status.installed && status.needsAttention) {
    // The caller gets the setup's own future here, whereas the other paths return one that is
    // already complete.
    return configureGit();
  }
  // Otherwise the installation goes into the queue.
  if (mounted()) enqueueToolTask(status, ToolInstallOperation::install);
  // Complete once the task is queued, not once the tool is installed; the end of the task is dealt
  // with by handleInstallTaskFinished.
  return Future<void>::ready();
}

Future<void> DevSetupSection::uninstallTool(DeveloperToolStatus status) {
  if (mounted()) enqueueToolTask(status, ToolInstallOperation::uninstall);
  return Future<void>::ready();
}

void DevSetupSection::enqueueToolTask(const DeveloperToolStatus& status,
                                      ToolInstallOperation operation) {
  const AppLocalizations& l10n = appLocalizationsOf(window_);
  ToolTaskPlan plan = toolTaskPlan(l10n, workspace_, status, operation);
  // The queue may answer with a task it already holds for this tool, so everything below reads the
  // returned task and not the request.
  ToolInstallQueueService::TaskPtr task = model_->installQueue().enqueue(
      plan.displayName, std::move(plan.startSession), status, operation);
  std::string message;
  // For example, asking to uninstall a tool whose installation is still active gives back the
  // install task, and the message names that one as busy.
  if (task->operation() != operation) {
    // The tool's other task is still active: nothing was queued.
    message = l10n.local_install_queue_busy(task->displayName());
  } else if (operation == ToolInstallOperation::install &&
             LocalClientMessages::toolIsStartAction(l10n, status)) {
    message = l10n.local_install_queue_enqueued_start(task->displayName());
  } else {
    message = l10n.local_install_queue_enqueued(task->displayName());
  }
  showOrvantaBottomNotification(message,
                                platform::ui::whileMounted(mounted_, [this, task] {
                                  // The task is captured by its shared pointer, so it still exists
                                  // if the notification is tapped after the queue has let go of
                                  // it. The wrapper around the callback protects `this`, which has
                                  // no such hold.
                                  spawn(openInstallTaskDetails(task));
                                }),
                                {}, task->displayName());
}

Future<bool> DevSetupSection::confirmToolUninstall(DeveloperToolStatus status) {
  return runConfirmToolUninstall(mounted_, this, std::move(status));
}

// Static, with the liveness passed by value, like the other run functions here: after an await the
// coroutine can test `mounted` in its own frame before it touches `self`, which may be gone by
// then.
Future<bool> DevSetupSection::runConfirmToolUninstall(Mounted mounted, DevSetupSection* self,
                                                      DeveloperToolStatus status) {
  platform::ui::Navigator* navigator = platform::ui::Navigator::of(self->window_);
  // Without a navigator nobody can be asked, which counts as a refusal.
  if (!navigator) co_return false;
  const AppLocalizations& l10n = appLocalizationsOf(self->window_);
  // Each action carries its answer as a bool, the type that showDialog<bool> below expects back.
  std::vector<platform::ui::AlertAction> actions = {
      {l10n.orvanta_action_cancel(), platform::ui::ButtonStyle::text, std::any(false),
       "tool-uninstall-cancel"},
      {l10n.local_action_uninstall(), platform::ui::ButtonStyle::filled, std::any(true),
       "tool-uninstall-confirm", colorClass::kWarningFilled},
  };
  const std::string title = l10n.local_tool_uninstall_confirm_title(status.name);
  const std::string body = l10n.local_tool_uninstall_confirm_body(status.name);
  Future<std::optional<bool>> shown = navigator->showDialog<bool>([title, body, actions] {
    platform::ui::DialogSurface* dialog = platform::ui::buildAlertDialog(title, body, actions);
    platform::ui::setAutomationId(*dialog, "tool-uninstall-dialog");
    return dialog;
  });
  std::optional<bool> answer = co_await shown;
  // Closing the dialog without choosing gives no value and counts as no. A yes also becomes no
  // when the window has gone, so callers may act on true without testing again.
  co_return mounted && answer.value_or(false);
}

// ---- Tool settings ----

namespace {

// Whether the dialog of `route` is still on its navigator's stack.
bool routeShown(const std::weak_ptr<platform::ui::Route>& route) {
  // Locking keeps the route alive for the test; a route already destroyed counts as not shown.
  std::shared_ptr<platform::ui::Route> shown = route.lock();
  return shown && shown->isActive();
}

void closeRoute(const std::weak_ptr<platform::ui::Route>& route) {
  // Does nothing for a route that is gone or no longer on the stack, so closing twice is harmless.
  if (std::shared_ptr<platform::ui::Route> shown = route.lock(); shown && shown->isActive()) {
    shown->close();
  }
}

}  // namespace

Future<void> DevSetupSection::showToolSettings(DeveloperToolStatus status) {
  return runShowToolSettings(mounted_, this, std::move(status));
}

Future<void> DevSetupSection::runShowToolSettings(Mounted mounted, DevSetupSection* self,
                                                  DeveloperToolStatus status) {
  if (!mounted) co_return;
  platform::ui::Navigator* navigator = platform::ui::Navigator::of(self->window_);
  if (!navigator) co_return;
  const AppLocalizations& l10n = appLocalizationsOf(self->window_);
  // Gathers what the dialog offers for this tool. The optional callbacks below are set only for
  // actions these values allow.
  const ToolSettingsValues values = toolSettingsValues(
      l10n, status, self->workspace_->supportsToolUninstall(status.executable));
  // The dialog's route, known once it is shown; the callbacks run only while it is.
  auto route = std::make_shared<std::weak_ptr<platform::ui::Route>>();

  ToolSettingsDialog::Fields fields{.status = status};
  fields.hint = values.hint;
  fields.versionLabel = LocalClientMessages::localizedToolVersionLabel(l10n, status);
  fields.installPath = values.installPath;
  fields.info = values.info;
  // The dialog may outlive the window (a sign-out under it): what acts on the window holds its
  // liveness; closing the dialog does not need it.
  fields.onClose = [route] { closeRoute(*route); };
  if (values.installPath) {
    fields.onReveal =
        platform::ui::whileMounted(mounted, [mounted, self, path = *values.installPath] {
          spawn(runRevealToolPath(mounted, self, path));
        });
  }
  // Stays empty when there is nothing to configure, which the test after the switch relies on.
  std::function<void()> configure;
  switch (values.configureKind) {
    case ToolConfigureKind::git:
      fields.configureLabel = l10n.local_action_configure();
      fields.configureTitle = l10n.local_git_configure_title();
      configure = platform::ui::whileMounted(mounted, [self] { spawn(self->configureGit()); });
      break;
    case ToolConfigureKind::versions:
      fields.configureLabel = l10n.local_action_configure();
      fields.configureTitle = l10n.local_tool_versions_title(status.name);
      configure = platform::ui::whileMounted(
          mounted, [self, status] { spawn(self->showAsdfPluginVersions(status)); });
      break;
    case ToolConfigureKind::none:
      break;
  }
  if (configure) {
    fields.onConfigure = [route, configure] {
      // A copy: closing the dialog takes this callback with it.
      std::function<void()> then = configure;
      // Closes the settings before the follow-up starts, so the versions dialog does not stack on
      // top of them. After this line only the local copy may be used, not the captures.
      closeRoute(*route);
      then();
    };
  }
  if (values.canUninstall) {
    // The shared route is read when the button is pressed. Reading it here would copy an empty
    // pointer, since the dialog has not been shown yet.
    fields.onUninstall = platform::ui::whileMounted(mounted, [route, mounted, self, status] {
      spawn(runToolSettingsUninstall(mounted, self, *route, status));
    });
  }
  // The fields move into the builder. The route is filled in straight after this call, before the
  // coroutine suspends, so a later press on a button finds it set.
  Future<std::optional<bool>> shown = navigator->showDialog<bool>(
      [fields = std::move(fields)] { return new ToolSettingsDialog(fields); });
  *route = navigator->currentRoute();
  // Keeps the returned future open until the dialog closes.
  co_await shown;
}

Future<void> DevSetupSection::runToolSettingsUninstall(Mounted mounted, DevSetupSection* self,
                                                       std::weak_ptr<platform::ui::Route> route,
                                                       DeveloperToolStatus status) {
  // The question is asked while the settings are still open, and they may close before the answer
  // comes. The route is therefore tested afterwards, and a yes that belongs to closed settings is
  // dropped.
  const bool confirmed = co_await self->confirmToolUninstall(status);
  // A refusal leaves the settings open; so does a window that has gone.
  if (!confirmed || !mounted || !routeShown(route)) co_return;
  closeRoute(route);
  co_await self->uninstallTool(std::move(status));
}

Future<void> DevSetupSection::runRevealToolPath(Mounted mounted, DevSetupSection* self,
                                                std::string path) {
  const bool opened = co_await NativePlatformShell::revealPathInFileManager(std::move(path));
  // A success needs no message, and without the window there is nowhere to show a failure. `self`
  // is not touched before this test.
  if (opened || !mounted) co_return;
  self->showSnackBar(appLocalizationsOf(self->window_).local_tool_open_path_failed());
}

Future<void> DevSetupSection::showAsdfPluginVersions(DeveloperToolStatus status) {
  return runShowAsdfPluginVersions(mounted_, this, std::move(status));
}

Future<void> DevSetupSection::runShowAsdfPluginVersions(Mounted mounted, DevSetupSection* self,
                                                        DeveloperToolStatus status) {
  // Only asdf tools with a plugin have versions to show.
  const std::string* manager = status.metadataValue(developer_tool_metadata::kManager);
  const std::string* pluginName = status.metadataValue(developer_tool_metadata::kPluginName);
  // A missing manager counts as asdf. No manager with the plugin "nodejs" goes on, "asdf" without
  // a plugin name stops here, and a different manager goes on even without a plugin name.
  if ((!manager || *manager == "asdf") && (!pluginName || pluginName->empty())) co_return;
  if (!mounted) co_return;
  // The versions (the service outlives the window).
  DeveloperWorkspaceService* workspace = self->workspace_;
  // Loaded before the dialog is built, so it opens with its list complete and nothing shows during
  // the wait.
  std::vector<std::string> versions = co_await workspace->loadManagedToolVersions(status);
  // The window may have gone while they loaded.
  if (!mounted) co_return;
  platform::ui::Navigator* navigator = platform::ui::Navigator::of(self->window_);
  if (!navigator) co_return;
  Future<std::optional<bool>> shown = navigator->showDialog<bool>(
      [status, versions] { return new ToolVersionsDialog(status, versions); });
  co_await shown;
}

// ---- Finished tasks ----

std::string installTaskFinishedMessage(const AppLocalizations& l10n, const ToolInstallTask& task) {
  // Whatever is not a success is worded as a failure, so cancelled tasks must be filtered out
  // before this, as handleInstallTaskFinished does.
  const bool success = task.status() == ToolInstallTaskStatus::success;
  const std::string& name = task.displayName();
  if (task.operation() == ToolInstallOperation::uninstall) {
    // Uses the tool's plain name: the display name of an uninstall task is already an uninstall
    // label made by toolTaskPlan and would repeat the verb inside the sentence.
    return success ? l10n.local_install_queue_finished_uninstall_success(task.tool().name)
                   : l10n.local_install_queue_finished_uninstall_failure(task.tool().name);
  }
  const bool start = LocalClientMessages::toolIsStartAction(l10n, task.tool());
  if (success) {
    return start ? l10n.local_install_queue_finished_success_start(name)
                 : l10n.local_install_queue_finished_success(name);
  }
  return start ? l10n.local_install_queue_finished_failure_start(name)
               : l10n.local_install_queue_finished_failure(name);
}

void DevSetupSection::handleInstallTaskFinished(const ToolInstallQueueService::TaskPtr& task) {
  // Each finished task once: not a cancelled one, nor after the window has gone.
  if (!mounted() || !task || task->status() == ToolInstallTaskStatus::cancelled ||
      task->finishHandled()) {
    return;
  }
  // Marked before any work starts, so another report of the same task, even one arriving during
  // this call, stops at the test above.
  task->setFinishHandled(true);
  const bool success = task->status() == ToolInstallTaskStatus::success;
  // The tools are checked again.
  spawn(refreshToolsAfterInstall(task->tool().executable, success));
  // A failed task stays in the list, with its log and its help, until the user clears it.
  if (platform::ui::Messenger* messenger = rootScaffoldMessengerKey.currentState()) {
    // Clears the bar on show, such as the one that announced the task as queued, so that the
    // result takes its place.
    messenger->hideCurrentSnackBar();
  }
  // The closing callback below can run after the window has gone, so it captures the queue and not
  // `this`. The queue must still exist when the notification closes.
  ToolInstallQueueService* queue = &model_->installQueue();
  // Weak, so that the closing callback itself does not keep the task alive; if the task is gone by
  // then, there is nothing to remove.
  std::weak_ptr<ToolInstallTask> weak = task;
  showOrvantaBottomNotification(
      installTaskFinishedMessage(appLocalizationsOf(window_), *task),
      platform::ui::whileMounted(mounted_, [this, task] { spawn(openInstallTaskDetails(task)); }),
      [queue, weak, success](platform::ui::SnackBarClosedReason) {
        // The reason for closing is not looked at: a successful task leaves the list whether its
        // notification ran out or was dismissed.
        if (!success) return;
        if (auto finished = weak.lock()) queue->remove(finished);
      },
      task->displayName());
}

// ---- Docker Desktop ----

void DevSetupSection::handleInstallUserAction(const ToolInstallQueueService::TaskPtr& task) {
  // One dialog at a time, while the window is there.
  if (!mounted() || dockerDesktopDialogOpen_ || !task) return;
  // Only for Docker Desktop's confirmation.
  if (task->pendingUserAction() != std::optional<std::string>(kDockerDesktopConfirmAction)) return;
  // The dialog that asks the user to confirm.
  dockerDesktopDialogOpen_ = true;
  // The flag has to be up before this, because the coroutine waits a frame before it shows
  // anything; a second report within that frame would otherwise open a second dialog.
  spawn(runDockerDesktopConfirmation(mounted_, this));
}

Future<void> DevSetupSection::runDockerDesktopConfirmation(Mounted mounted, DevSetupSection* self) {
  // Puts the dialog in a later frame, outside the queue's report that led here. The window may go
  // during that frame, hence the test that follows.
  co_await platform::nextFrame();
  if (!mounted) co_return;
  co_await showDockerDesktopConfirmDialog(self->window_);
  // Lets the next request open a dialog again. When the window has gone the flag is not reset, and
  // need not be, since handleInstallUserAction then returns before it looks at it.
  if (mounted) self->dockerDesktopDialogOpen_ = false;
}

}  // namespace orvanta::main_scaffold
