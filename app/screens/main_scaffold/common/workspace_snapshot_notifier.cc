/*
 * Loads and keeps the workspace snapshot in coroutines that hold a shared pointer to the holder
 * while they wait. Starting leads, by way of the stored-status question, either to the initial
 * load or to the tool check, whose completion begins that load if there is no snapshot yet. A load
 * takes its ticket before it suspends, and a result whose ticket is no longer the newest is
 * dropped. The holder must already be owned by a shared_ptr when it is started or restarted,
 * because those calls use shared_from_this.
 */
#include "app/screens/main_scaffold/common/workspace_snapshot_notifier.h"

#include "app/core/di.h"
#include "app/services/remote_development/workspace_agent_service.h"

namespace orvanta::main_scaffold {

using platform::Future;

void WorkspaceSnapshotNotifier::notify() {
  // The one gate to the listeners in this class, which keeps a disposed holder silent.
  if (!disposed_) notifyListeners();
}

void WorkspaceSnapshotNotifier::ensureStarted() {
  if (started_) return;
  started_ = true;
  platform::spawn(bootstrap(shared_from_this()));
}

Future<void> WorkspaceSnapshotNotifier::bootstrap(std::shared_ptr<WorkspaceSnapshotNotifier> self) {
  bool stored = false;
  try {
    stored = co_await self->callbacks_.hasStoredStatuses();
  } catch (...) {
    // A failed question counts as no stored statuses and leads to the tool check, not to an error.
    stored = false;
  }
  if (self->disposed_) co_return;
  if (stored) {
    co_await runInitialLoad(self);
  } else {
    self->setToolCheckRequired();
  }
}

Future<void> WorkspaceSnapshotNotifier::runInitialLoad(
    std::shared_ptr<WorkspaceSnapshotNotifier> self) {
  const LoadTicket ticket = self->beginLoad();
  self->latestInitialLoad_ = ticket;
  self->initialLoading_ = true;
  self->notify();
  std::optional<Snapshot> loaded;
  std::exception_ptr failure;
  try {
    loaded = co_await self->callbacks_.initialLoad();
  } catch (...) {
    failure = std::current_exception();
  }
  // Compared with the newest initial load, not the newest load. If this load has ticket 1 and a
  // restart has since taken ticket 2, the loading flag is still cleared here, although
  // holdLoadResult drops the result.
  if (ticket == self->latestInitialLoad_) self->initialLoading_ = false;
  if (self->disposed_) co_return;
  self->holdLoadResult(ticket, std::move(loaded), failure);
  self->notify();
}

Future<void> WorkspaceSnapshotNotifier::restart(bool quiet, bool refreshToolsOnly,
                                                bool reuseTools) {
  return runRestart(shared_from_this(), quiet, refreshToolsOnly, reuseTools);
}

Future<void> WorkspaceSnapshotNotifier::runRestart(std::shared_ptr<WorkspaceSnapshotNotifier> self,
                                                   bool quiet, bool refreshToolsOnly,
                                                   bool reuseTools) {
  if (self->disposed_) co_return;
  const LoadTicket ticket = self->beginLoad();
  self->latestRestart_ = ticket;
  std::optional<Snapshot> loaded;
  std::exception_ptr failure;
  try {
    // A placeholder, since the future is chosen in the branches below; each of them replaces it.
    // The calls sit inside the try, so a callback that throws before returning a future is held as
    // a failure too.
    Future<Snapshot> result = Future<Snapshot>::ready(Snapshot("", {}, {}));
    if (refreshToolsOnly && self->snapshot_) {
      self->quiet_ = quiet;
      self->refreshing_ = true;
      self->notify();
      result = self->callbacks_.toolRefresh(*self->snapshot_);
    } else if (quiet && reuseTools && self->snapshot_) {
      self->quiet_ = true;
      // Also ends the refreshing display of an earlier restart that is still running.
      self->refreshing_ = false;
      self->notify();
      result = self->callbacks_.reuseReload(*self->snapshot_);
    } else {
      self->quiet_ = quiet;
      self->refreshing_ = true;
      self->notify();
      if (reuseTools && self->snapshot_) {
        result = self->callbacks_.reuseReload(*self->snapshot_);
      } else {
        result = self->callbacks_.initialLoad();
      }
    }
    loaded = co_await result;
  } catch (...) {
    failure = std::current_exception();
  }
  if (self->disposed_) co_return;
  self->holdLoadResult(ticket, std::move(loaded), failure);
  // An overtaken restart leaves the flags alone, as they now describe the newer one.
  if (ticket == self->latestRestart_) {
    self->refreshing_ = false;
    self->quiet_ = false;
  }
  self->notify();
}

void WorkspaceSnapshotNotifier::holdLoadResult(LoadTicket ticket, std::optional<Snapshot> loaded,
                                               std::exception_ptr failure) {
  if (ticket != latestLoad_) return;
  if (failure) {
    error_ = std::move(failure);
  } else {
    snapshot_ = std::move(loaded);
    error_ = nullptr;
  }
}

void WorkspaceSnapshotNotifier::applySnapshot(Snapshot snapshot) {
  // The error stays as it is.
  snapshot_ = std::move(snapshot);
  // The workspace agent takes it; a failure of that hand-over never fails this call.
  if (snapshot_ && di.isRegistered<WorkspaceAgentService>()) {
    try {
      di.get<WorkspaceAgentService>().updateLocalSnapshot(*snapshot_);
    } catch (...) {
    }
  }
  // The listeners hear of it.
  notify();
}

void WorkspaceSnapshotNotifier::storeLoaded(LoadTicket ticket, Snapshot snapshot) {
  if (disposed_ || ticket != latestLoad_) return;
  applySnapshot(std::move(snapshot));
}

void WorkspaceSnapshotNotifier::storeFailure(LoadTicket ticket, std::exception_ptr error) {
  if (disposed_ || ticket != latestLoad_) return;
  error_ = std::move(error);
  notify();
}

void WorkspaceSnapshotNotifier::setToolCheckRequired() {
  if (toolCheckRequired_ || disposed_) return;
  toolCheckRequired_ = true;
  notify();
  if (callbacks_.toolCheckChanged) callbacks_.toolCheckChanged();
}

void WorkspaceSnapshotNotifier::requestToolCheck() { setToolCheckRequired(); }

void WorkspaceSnapshotNotifier::completeToolCheck(std::vector<DeveloperToolStatus> tools) {
  if (disposed_) return;
  toolCheckRequired_ = false;
  if (callbacks_.toolCheckChanged) callbacks_.toolCheckChanged();
  // The callback just called may have disposed the holder.
  if (disposed_) return;
  if (!snapshot_) {
    notify();
    // Without a snapshot there is nothing to put the tools into: they are dropped, and the initial
    // load inspects the tools itself.
    platform::spawn(runInitialLoad(shared_from_this()));
    return;
  }
  // Takes no ticket, so a load already running still replaces this snapshot when it ends.
  snapshot_ = snapshot_->withTools(std::move(tools));
  notify();
}

void WorkspaceSnapshotNotifier::dispose() {
  disposed_ = true;
  callbacks_.toolCheckChanged = nullptr;
}

}  // namespace orvanta::main_scaffold
