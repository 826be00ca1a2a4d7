#pragma once

// The main window's holder of the workspace snapshot (folder-internal).
//
// It loads and keeps the current DeveloperWorkspaceSnapshot of the signed-in organization and
// decides whether the first-run tool check must run. It is owned through a shared_ptr that every
// running load holds as well, so a load that ends after the window has gone finds the holder
// disposed and does nothing.
//
// Loads are numbered: the initial load, each restart and the window's organization patch take the
// next number when they begin, and only the newest load stores its snapshot or its error. A load
// begun before an organization switch therefore never brings the old organization's projects
// back. The restart flags (refreshing, quiet) follow the newest restart and are cleared when it
// ends.

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "app/models/developer_tool_models.h"
#include "app/models/workspace_models.h"
#include "platform/async/future.h"
#include "platform/async/notifier.h"

namespace orvanta::main_scaffold {

class WorkspaceSnapshotNotifier : public platform::Notifier,
                                  public std::enable_shared_from_this<WorkspaceSnapshotNotifier> {
 public:
  using Snapshot = DeveloperWorkspaceSnapshot;

  // Supplied by the main window.
  struct Callbacks {
    // Whether a usable tool-status cache is stored.
    std::function<platform::Future<bool>()> hasStoredStatuses;
    // The snapshot of the session's organization and projects, tools inspected.
    std::function<platform::Future<Snapshot>()> initialLoad;
    // The same, reusing the tool statuses of the given snapshot.
    std::function<platform::Future<Snapshot>(Snapshot)> reuseReload;
    // The given snapshot with every tool inspected again.
    std::function<platform::Future<Snapshot>(Snapshot)> toolRefresh;
    // Called after toolCheckRequired changed.
    std::function<void()> toolCheckChanged;
  };

  // The number of a load; only the newest stores what it brings.
  using LoadTicket = unsigned long;

  explicit WorkspaceSnapshotNotifier(Callbacks callbacks) : callbacks_(std::move(callbacks)) {}

  static std::shared_ptr<WorkspaceSnapshotNotifier> create(Callbacks callbacks) {
    return std::make_shared<WorkspaceSnapshotNotifier>(std::move(callbacks));
  }

  // Readers.
  const std::optional<Snapshot>& snapshot() const { return snapshot_; }
  const std::exception_ptr& error() const { return error_; }
  bool quiet() const { return quiet_; }
  bool initialLoading() const { return initialLoading_; }
  bool refreshing() const { return refreshing_; }
  bool started() const { return started_; }
  bool toolCheckRequired() const { return toolCheckRequired_; }
  bool disposed() const { return disposed_; }

  // Starts the holder once (asks for stored statuses, then loads or asks for the tool check);
  // later calls do nothing.
  void ensureStarted();

  // Reloads in one of three modes; completes when the reload has ended; never fails.
  //  1. refreshToolsOnly with a snapshot: the tool refresh (refreshing, quiet as asked);
  //  2. quiet and reuseTools with a snapshot: the reuse reload (quiet only);
  //  3. otherwise: the reuse reload when reuseTools and a snapshot, else the initial load
  //     (refreshing, quiet as asked; initial loading is not set).
  platform::Future<void> restart(bool quiet = false, bool refreshToolsOnly = false,
                                 bool reuseTools = false);

  // Holds the snapshot (the error stays), hands it to the workspace agent and notifies.
  void applySnapshot(Snapshot snapshot);

  // Asks for the full-screen tool check (nothing when it is already asked for).
  void requestToolCheck();
  // Ends the tool check with the inspected tools.
  void completeToolCheck(std::vector<DeveloperToolStatus> tools);

  // For a load the window runs itself (the organization patch): begin it, then store its result
  // or its failure; both do nothing unless it is still the newest load.
  LoadTicket beginLoad() { return ++latestLoad_; }
  void storeLoaded(LoadTicket ticket, Snapshot snapshot);
  void storeFailure(LoadTicket ticket, std::exception_ptr error);
  bool isNewestLoad(LoadTicket ticket) const { return ticket == latestLoad_; }

  // Replaces the callbacks (tests).
  Callbacks& callbacks() { return callbacks_; }

  // Marks the holder disposed and releases its listeners; nothing notifies afterwards.
  void dispose();

 private:
  static platform::Future<void> bootstrap(std::shared_ptr<WorkspaceSnapshotNotifier> self);
  static platform::Future<void> runInitialLoad(std::shared_ptr<WorkspaceSnapshotNotifier> self);
  static platform::Future<void> runRestart(std::shared_ptr<WorkspaceSnapshotNotifier> self,
                                           bool quiet, bool refreshToolsOnly, bool reuseTools);
  // The end of the holder's own load (initial or restart), unless a newer load has begun: its
  // snapshot held and the error cleared, or its failure held as the error and the snapshot kept.
  void holdLoadResult(LoadTicket ticket, std::optional<Snapshot> loaded,
                      std::exception_ptr failure);
  void setToolCheckRequired();
  void notify();

  Callbacks callbacks_;
  std::optional<Snapshot> snapshot_;
  std::exception_ptr error_;
  bool quiet_ = false;
  bool initialLoading_ = false;
  bool refreshing_ = false;
  bool started_ = false;
  bool toolCheckRequired_ = false;
  bool disposed_ = false;
  LoadTicket latestLoad_ = 0;
  LoadTicket latestRestart_ = 0;
  LoadTicket latestInitialLoad_ = 0;
};

}  // namespace orvanta::main_scaffold
