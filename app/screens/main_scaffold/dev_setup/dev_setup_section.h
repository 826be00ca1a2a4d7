#pragma once

// The dev setup section of the main window (folder-internal): the tab over the snapshot and the
// project filter, the reactions to the install queue's tasks, installing and removing tools, the
// tool settings and versions, configuring git, and the tool refreshes after a task, which run one
// at a time in one chain. Its members lie in one source per family:
//   dev_setup_tab.cc          the tab, its cards and the project filter
//   dev_setup_actions.cc      install, removal, finished tasks, the tool refreshes, the Docker
//                             Desktop confirmation, the tool settings and versions dialogs
//   git_setup.cc              configuring git, the git setup dialog, git re-inspected
//   install_queue_dialogs.cc  the downloads and the task detail dialogs
// It reaches the window only through its model and its operations.
//
// Coroutines of the section take the window's Mounted handle and the section by pointer and check
// the handle after every wait before they touch the section.

#include <gtkmm/widget.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/models/developer_tool_models.h"
#include "app/models/workspace_models.h"
#include "app/screens/main_scaffold/common/main_window_model.h"
#include "app/screens/main_scaffold/common/main_window_operations.h"
#include "app/services/tool_install_queue_service.h"
#include "l10n/app_localizations.h"
#include "platform/async/future.h"
#include "platform/ui/mounted.h"

namespace platform::ui {
class Route;
}  // namespace platform::ui

namespace orvanta {

class AuthSessionService;
class DeveloperWorkspaceService;

namespace main_scaffold {

struct ToolRefreshChain;

// The display name and the session of a queued tool task: the extension's own names and
// sessions (an update reinstalls it), otherwise the tool's name (removal: "Uninstall <name>") and
// the tool's install or removal session.
struct ToolTaskPlan {
  std::string displayName;
  ToolInstallSessionStarter startSession;
};
ToolTaskPlan toolTaskPlan(const AppLocalizations& l10n, DeveloperWorkspaceService* workspace,
                          const DeveloperToolStatus& status, ToolInstallOperation operation);

// The notice for a finished task: installed, started, uninstalled, or could not be.
std::string installTaskFinishedMessage(const AppLocalizations& l10n, const ToolInstallTask& task);

class DevSetupSection {
 public:
  // The model, the operations and the services must outlive the section.
  DevSetupSection(MainWindowModel& model, MainWindowOperations& operations,
                  AuthSessionService& session, DeveloperWorkspaceService& workspace);
  DevSetupSection(const DevSetupSection&) = delete;
  DevSetupSection& operator=(const DevSetupSection&) = delete;

  // The tab over the holder's snapshot, filtered by the model's project filter; it follows both
  // and the install queue.
  Gtk::Widget* buildDevSetupTab();

  // ---- Actions (dev_setup_actions.cc) ----
  // Queues the installation (update, configuration, start) of the tool, or explains why it cannot
  // be installed; git installed but needing attention goes to the git setup instead.
  platform::Future<void> installTool(DeveloperToolStatus status);
  // Queues the removal of the tool (the caller confirms first).
  platform::Future<void> uninstallTool(DeveloperToolStatus status);
  // True only when the user confirmed the removal.
  platform::Future<bool> confirmToolUninstall(DeveloperToolStatus status);
  // The queued or running task of the status's tool id, else none.
  ToolInstallQueueService::TaskPtr installTaskFor(const DeveloperToolStatus& status) const;
  // A tool refresh of the chain: it gets the snapshot held at its turn and yields a snapshot with
  // the statuses it re-inspected, and their tool ids (none: nothing to apply).
  struct ToolRefreshResult {
    DeveloperWorkspaceSnapshot snapshot;
    std::set<std::string> toolIds;
  };
  using ToolRefreshStep =
      std::function<platform::Future<std::optional<ToolRefreshResult>>(DeveloperWorkspaceSnapshot)>;
  // Runs `step` after the refreshes queued before it, when the holder has a snapshot; at its end
  // the statuses of its tool ids replace those of the snapshot held then (while the window is
  // shown), so no other refresh or project reload is undone. Completes when the step has ended;
  // never fails (a failing step changes nothing).
  platform::Future<void> chainToolRefresh(ToolRefreshStep step);
  // Re-inspects the tools a finished task can have changed (its tool alone after a failure; git
  // configured after a git task) through the chain.
  platform::Future<void> refreshToolsAfterInstall(std::string toolId, bool success);
  bool dockerDesktopDialogOpen() const { return dockerDesktopDialogOpen_; }
  // The tool settings dialog of the status's tool; completes when it closes.
  platform::Future<void> showToolSettings(DeveloperToolStatus status);
  // The installed versions of the status's plugin (or version manager) in a dialog; nothing for
  // an asdf status without a plugin name.
  platform::Future<void> showAsdfPluginVersions(DeveloperToolStatus status);

  // ---- Git setup (git_setup.cc) ----
  // Configures git for the signed-in account, then shows the git setup dialog and re-inspects git.
  platform::Future<void> configureGit();
  // Re-inspects git against the account's identity through the refresh chain; only the git entry
  // of the snapshot held at its end is replaced (nothing without a snapshot, on failure or once
  // the window is gone).
  platform::Future<void> patchGitToolInSnapshot();

  // ---- The tab (dev_setup_tab.cc) ----
  // The snapshot's project the filter names; none without a filter or for an id it lacks.
  std::optional<WorkspaceProject> devSetupSelectedProject(
      const DeveloperWorkspaceSnapshot& snapshot) const;
  // The tools the selected project needs (recommended ones included), all without one.
  std::vector<DeveloperToolStatus> filterDevSetupTools(
      const DeveloperWorkspaceSnapshot& snapshot,
      const std::vector<DeveloperToolStatus>& tools) const;

  // The downloads and installations dialog, and the detail dialog of one of its tasks
  // (install_queue_dialogs.cc).
  platform::Future<void> openInstallQueueDialog();
  platform::Future<void> openInstallTaskDetails(ToolInstallQueueService::TaskPtr task);

  // The install queue's events (the window subscribes to them at its set-up): a finished task
  // refreshes its tools and is told; a task waiting for Docker Desktop asks the user once.
  void handleInstallTaskFinished(const ToolInstallQueueService::TaskPtr& task);
  void handleInstallUserAction(const ToolInstallQueueService::TaskPtr& task);

 private:
  friend class DevSetupTab;
  bool mounted() const { return mounted_.isMounted(); }
  void showSnackBar(const std::string& text) { operations_->showSnackBar(text); }

  // Git setup.
  static platform::Future<void> runConfigureGit(platform::ui::Mounted mounted,
                                                DevSetupSection* self);
  static platform::Future<std::optional<ToolRefreshResult>> runPatchGitTool(
      DeveloperWorkspaceService* workspace, GitIdentity identity,
      DeveloperWorkspaceSnapshot snapshot);
  // The actions.
  static platform::Future<std::optional<ToolRefreshResult>> runToolRefreshAfterInstall(
      DeveloperWorkspaceService* workspace, AuthSessionService* session,
      DeveloperWorkspaceSnapshot snapshot, std::string toolId, bool success);
  static platform::Future<void> runDockerDesktopConfirmation(platform::ui::Mounted mounted,
                                                             DevSetupSection* self);
  static platform::Future<bool> runConfirmToolUninstall(platform::ui::Mounted mounted,
                                                        DevSetupSection* self,
                                                        DeveloperToolStatus status);
  // The tool settings and versions dialogs.
  static platform::Future<void> runShowToolSettings(platform::ui::Mounted mounted,
                                                    DevSetupSection* self,
                                                    DeveloperToolStatus status);
  static platform::Future<void> runToolSettingsUninstall(platform::ui::Mounted mounted,
                                                         DevSetupSection* self,
                                                         std::weak_ptr<platform::ui::Route> route,
                                                         DeveloperToolStatus status);
  static platform::Future<void> runRevealToolPath(platform::ui::Mounted mounted,
                                                  DevSetupSection* self, std::string path);
  static platform::Future<void> runShowAsdfPluginVersions(platform::ui::Mounted mounted,
                                                          DevSetupSection* self,
                                                          DeveloperToolStatus status);
  static platform::Future<void> runDevSetupProjectFilter(
      platform::ui::Mounted mounted, DevSetupSection* self, std::vector<WorkspaceProject> projects,
      std::map<std::string, std::string> iconUrls,
      std::optional<std::string> selectedId);
  // Queues a task for the status and tells the user (through the bottom notification).
  void enqueueToolTask(const DeveloperToolStatus& status, ToolInstallOperation operation);
  // The install queue's dialogs.
  static platform::Future<void> runOpenInstallQueueDialog(platform::ui::Mounted mounted,
                                                          DevSetupSection* self);
  static platform::Future<void> runOpenInstallTaskDetails(platform::ui::Mounted mounted,
                                                          DevSetupSection* self,
                                                          ToolInstallQueueService::TaskPtr task);

  MainWindowModel* model_;
  MainWindowOperations* operations_;
  Gtk::Widget& window_;
  platform::ui::Mounted mounted_;
  AuthSessionService* session_;
  DeveloperWorkspaceService* workspace_;
  // A Docker Desktop confirmation opened by handleInstallUserAction is shown or about to be.
  bool dockerDesktopDialogOpen_ = false;
  // The tool refreshes, run one at a time.
  std::shared_ptr<ToolRefreshChain> toolRefreshChain_;
};

}  // namespace main_scaffold
}  // namespace orvanta
