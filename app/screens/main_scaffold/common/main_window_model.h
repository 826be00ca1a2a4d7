#pragma once

// The main window's model (folder-internal): what the window and its sections read and set — the
// selected section, the dev setup project filter, the workspace snapshot holder, the install
// queue, the tool-check flag, and the window's liveness. The window's state makes it at its set-up
// and owns it; the sections get it at theirs and end before it.

#include <gtkmm/widget.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "app/models/workspace_models.h"
#include "app/screens/main_scaffold/common/section_views.h"
#include "app/screens/main_scaffold/common/workspace_snapshot_notifier.h"
#include "app/services/tool_install_queue_service.h"
#include "platform/async/value_notifier.h"
#include "platform/ui/mounted.h"

namespace orvanta {

class AuthSessionService;

namespace main_scaffold {

// The identity the window's loads and checks expect for git: the signed-in user's name and e-mail,
// trimmed ("" without a user).
GitIdentity gitIdentityOf(const AuthSessionService* session);

class MainWindowModel {
 public:
  // `window` is the widget the sections show their dialogs and snack bars over; the model is
  // mounted while it is. The window opens on `section`, with no project filter.
  MainWindowModel(Gtk::Widget& window, std::shared_ptr<WorkspaceSnapshotNotifier> workspaceNotifier,
                  ToolInstallQueueService& installQueue, DesktopSection section)
      : window_(window),
        mounted_(platform::ui::Mounted::of(window)),
        sectionNotifier_(section),
        workspaceNotifier_(std::move(workspaceNotifier)),
        installQueue_(installQueue) {}
  MainWindowModel(const MainWindowModel&) = delete;
  MainWindowModel& operator=(const MainWindowModel&) = delete;

  Gtk::Widget& window() const { return window_; }
  // The window's liveness: callbacks that can outlive the window hold it (whileMounted).
  const platform::ui::Mounted& mounted() const { return mounted_; }

  platform::ValueNotifier<DesktopSection>& sectionNotifier() { return sectionNotifier_; }
  // A project id, or none for all projects: the dev setup section's filter.
  platform::ValueNotifier<std::optional<std::string>>& devSetupProjectFilterNotifier() {
    return devSetupProjectFilterNotifier_;
  }
  WorkspaceSnapshotNotifier& workspaceNotifier() const { return *workspaceNotifier_; }
  // For work that may end after the window (the holder outlives it while such work holds it).
  const std::shared_ptr<WorkspaceSnapshotNotifier>& sharedWorkspaceNotifier() const {
    return workspaceNotifier_;
  }
  ToolInstallQueueService& installQueue() const { return installQueue_; }
  // Mirrors the holder's toolCheckRequired: the window shows the full-screen tool check while set.
  platform::ValueNotifier<bool>& toolCheckFlag() { return toolCheckFlag_; }

 private:
  Gtk::Widget& window_;
  platform::ui::Mounted mounted_;
  platform::ValueNotifier<DesktopSection> sectionNotifier_;
  platform::ValueNotifier<std::optional<std::string>> devSetupProjectFilterNotifier_{std::nullopt};
  std::shared_ptr<WorkspaceSnapshotNotifier> workspaceNotifier_;
  ToolInstallQueueService& installQueue_;
  platform::ValueNotifier<bool> toolCheckFlag_{false};
};

}  // namespace main_scaffold
}  // namespace orvanta
