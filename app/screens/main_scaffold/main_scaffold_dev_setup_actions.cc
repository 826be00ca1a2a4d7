// The dev setup actions of the main window: the reactions to the install queue's tasks (a
// finished task, a task waiting for Docker Desktop) and the tool refreshes after a task, which run
// one at a time in one chain.

#include <deque>
#include <map>
#include <utility>

#include "app/core/logger.h"
#include "app/screens/main_scaffold/main_scaffold.h"
#include "app/screens/main_scaffold/main_scaffold_state.h"
#include "app/screens/main_scaffold/main_scaffold_tool_dialogs.h"
#include "app/services/developer_workspace/developer_workspace_service.h"
#include "platform/async/frame.h"
#include "platform/crash/stack_trace.h"

namespace orvanta::main_scaffold {

using platform::Future;
using platform::ui::Mounted;

// ---- The tool refresh chain ----

struct ToolRefreshChain {
  // Pairs a queued step with the promise behind the future that chainToolRefresh gave its caller.
  struct Pending {
    MainScaffoldState::ToolRefreshStep step;
    platform::Promise<void> done;
  };
  std::deque<Pending> pending;
  // True from the moment chainToolRefresh starts a drain until that drain finds the queue empty,
  // so two drains never take from one queue.
  bool running = false;
};

namespace {

// `held` with the statuses of `toolIds` taken from `fresh`: each such tool's entries give way,
// at the place of its first one, to the fresh entries of that id; fresh ids `held` lacks join at
// the end. Every other status of `held` stays.
DeveloperWorkspaceSnapshot withReinspectedStatuses(const DeveloperWorkspaceSnapshot& held,
                                                   const DeveloperWorkspaceSnapshot& fresh,
                                                   const std::set<std::string>& toolIds) {
  // Holds only ids that are both in `toolIds` and in `fresh`. A requested tool that `fresh` lacks
  // gets no entry here, so its held status is kept rather than dropped. The value is a list
  // because several statuses may share one executable.
  std::map<std::string, std::vector<DeveloperToolStatus>> freshById;
  for (const DeveloperToolStatus& status : fresh.tools()) {
    if (toolIds.count(status.executable)) freshById[status.executable].push_back(status);
  }
  std::vector<DeveloperToolStatus> tools;
  std::set<std::string> placed;
  for (const DeveloperToolStatus& status : held.tools()) {
    auto replacement = freshById.find(status.executable);
    if (replacement == freshById.end()) {
      tools.push_back(status);
    } else if (placed.insert(status.executable).second) {
      for (const DeveloperToolStatus& fresh : replacement->second) tools.push_back(fresh);
    }
  }
  for (const DeveloperToolStatus& status : fresh.tools()) {
    if (freshById.count(status.executable) && !placed.count(status.executable)) {
      tools.push_back(status);
    }
  }
  // The root and the projects come from `held`, so a tool refresh never brings back older ones
  // from the snapshot its step started with.
  return DeveloperWorkspaceSnapshot(held.workspaceRoot(), std::move(tools), held.projects());
}

// Takes its arguments by value: the coroutine shares ownership of the chain and the notifier
// across its waits and needs no pointer to the window state.
Future<void> drainToolRefreshChain(std::shared_ptr<ToolRefreshChain> chain,
                                   std::shared_ptr<WorkspaceSnapshotNotifier> holder,
                                   Mounted mounted) {
  while (!chain->pending.empty()) {
    // The job leaves the queue before the wait, so steps added meanwhile line up behind it and run
    // in a later round of this loop.
    ToolRefreshChain::Pending job = std::move(chain->pending.front());
    chain->pending.pop_front();
    // Without a window or a held snapshot the step is skipped, but its promise is still resolved
    // below.
    if (mounted && !holder->disposed() && holder->snapshot()) {
      try {
        std::optional<MainScaffoldState::ToolRefreshResult> result =
            co_await job.step(*holder->snapshot());
        // All three conditions are tested again because the wait may have changed them. The merge
        // starts from the snapshot held now, not the one handed to the step, so changes made to
        // other tools meanwhile survive.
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
    // Reached after success, failure and skipping alike: a waiter learns that its turn is over,
    // not that the statuses were updated.
    job.done.resolve();
  }
  chain->running = false;
}

}  // namespace

Future<void> MainScaffoldState::chainToolRefresh(ToolRefreshStep step) {
  if (!toolRefreshChain_) toolRefreshChain_ = std::make_shared<ToolRefreshChain>();
  ToolRefreshChain::Pending pending{std::move(step), {}};
  // The future is taken before `pending` is moved into the queue, which takes the promise with it.
  Future<void> done = pending.done.future();
  toolRefreshChain_->pending.push_back(std::move(pending));
  if (!toolRefreshChain_->running) {
    // Set before the spawn: a drain that finishes within that call clears the flag, and setting it
    // afterwards would leave it true with nothing draining.
    toolRefreshChain_->running = true;
    spawn(drainToolRefreshChain(toolRefreshChain_, workspaceNotifier_, mounted_));
  }
  return done;
}

Future<void> MainScaffoldState::refreshToolsAfterInstall(std::string toolId, bool success) {
  // The services outlive the window: the step captures them, never the window.
  DeveloperWorkspaceService* workspace = workspace_;
  AuthSessionService* session = session_;
  return chainToolRefresh([workspace, session, toolId = std::move(toolId), success](
                              DeveloperWorkspaceSnapshot snapshot)
                              -> Future<std::optional<ToolRefreshResult>> {
    return runToolRefreshAfterInstall(workspace, session, std::move(snapshot), toolId, success);
  });
}

Future<std::optional<MainScaffoldState::ToolRefreshResult>>
MainScaffoldState::runToolRefreshAfterInstall(DeveloperWorkspaceService* workspace,
                                              AuthSessionService* session,
                                              DeveloperWorkspaceSnapshot snapshot,
                                              std::string toolId, bool success) {
  // Read when the step's turn comes, not when it was queued, so it reflects the session after the
  // earlier steps.
  const GitIdentity identity = gitIdentityOf(session);
  std::set<std::string> toolIds;
  // A success may change related tools too, so their ids are collected for the merge; a failure
  // re-inspects the one tool. The ids are gathered before `snapshot` is moved away below.
  if (success) {
    std::vector<std::string> existing;
    for (const DeveloperToolStatus& tool : snapshot.tools()) existing.push_back(tool.executable);
    for (std::string& id : relatedExecutablesForInstall(toolId, existing)) {
      toolIds.insert(std::move(id));
    }
  } else {
    toolIds.insert(toolId);
  }
  Future<DeveloperWorkspaceSnapshot> refreshing =
      success ? workspace->refreshRelatedToolStatuses(std::move(snapshot), toolId, identity)
              : workspace->refreshSingleToolStatus(std::move(snapshot), toolId, identity);
  DeveloperWorkspaceSnapshot refreshed = co_await std::move(refreshing);
  if (toolId == "git" && identity.isConfigured()) {
    // A failing git configuration leaves the re-inspected statuses to be shown.
    try {
      std::vector<DeveloperToolStatus> tools = co_await workspace->autoConfigureGitIfNeeded(
          identity.email, identity.email, identity.name, refreshed.tools());
      refreshed = DeveloperWorkspaceSnapshot(refreshed.workspaceRoot(), std::move(tools),
                                             refreshed.projects());
    } catch (...) {
      QnLogger::error("[MainScaffold] Git auto-config after install failed",
                      std::current_exception(), platform::crash::captureStackTrace());
    }
  }
  // `toolIds` limits what the drain takes over: a status in `refreshed` with any other id is
  // ignored by the merge.
  co_return ToolRefreshResult{std::move(refreshed), std::move(toolIds)};
}

// ---- Finished tasks ----

void MainScaffoldState::handleInstallTaskFinished(const ToolInstallQueueService::TaskPtr&) {}

// ---- Docker Desktop ----

void MainScaffoldState::handleInstallUserAction(const ToolInstallQueueService::TaskPtr& task) {
  // 1.
  if (!mounted() || dockerDesktopDialogOpen_ || !task) return;
  // 2.
  if (task->pendingUserAction() != std::optional<std::string>(kDockerDesktopConfirmAction)) return;
  // 3.
  dockerDesktopDialogOpen_ = true;
  // The flag is already set here, so further requests arriving before the dialog appears, or while
  // it is open, return at the first check.
  spawn(runDockerDesktopConfirmation(mounted_, this));
}

Future<void> MainScaffoldState::runDockerDesktopConfirmation(Mounted mounted,
                                                             MainScaffoldState* self) {
  co_await platform::nextFrame();
  // The window may have gone during the frame's wait; `self` is a plain pointer and may be used
  // only after this test.
  if (!mounted) co_return;
  co_await showDockerDesktopConfirmDialog(self->window_);
  // Tested again after the dialog's wait, since clearing the flag writes through `self`. From here
  // on a later request can open the dialog again.
  if (mounted) self->dockerDesktopDialogOpen_ = false;
}

}  // namespace orvanta::main_scaffold
