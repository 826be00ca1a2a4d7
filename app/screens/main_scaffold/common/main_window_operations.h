#pragma once

// The main window's operations that its sections call (folder-internal). The window's state
// implements them; a section gets them at its set-up and never includes the state, so the state
// and the sections form no circle and each section can be tested with a fake of them.

#include <optional>
#include <string>
#include <vector>

#include "app/models/developer_tool_models.h"
#include "app/models/workspace_models.h"
#include "app/screens/main_scaffold/common/section_views.h"
#include "platform/async/future.h"

namespace orvanta {

class AuthSessionService;

namespace main_scaffold {

class MainWindowOperations {
 public:
  virtual ~MainWindowOperations() = default;

  // ---- The snapshot and the session ----
  // Reloads the workspace snapshot in one of the holder's modes; completes when the reload has
  // ended (its failure stays with the holder). The overrides keep these defaults.
  virtual platform::Future<void> restartWorkspaceSnapshot(bool quiet = false,
                                                          bool refreshToolsOnly = false,
                                                          bool reuseTools = false) = 0;
  // Switches the organization; a failure of the session's switch reaches the caller.
  virtual platform::Future<void> selectOrganization(std::string organizationId) = 0;
  // The organization switcher, then the switch to the organization chosen there.
  virtual platform::Future<void> showOrganizationSwitcher(AuthSessionService* session) = 0;
  // Signs out and goes to the sign-in screen.
  virtual platform::Future<void> logout() = 0;

  // ---- The sections ----
  // The sidebar's selection: projects and dev setup with their activation, the others as they are.
  virtual void selectDesktopSection(DesktopSection section) = 0;
  // Shows the dev setup section filtered to the project (none: all projects).
  virtual platform::Future<void> activateDevSetupTab(
      std::optional<std::string> projectId = std::nullopt) = 0;
  // The keyboard focus to the project's card in the projects grid; false when it shows none.
  virtual bool focusProjectCard(const std::string& projectId) = 0;
  // Clones the project; true when the clone ran to success and the snapshot was reloaded.
  virtual platform::Future<bool> cloneProject(WorkspaceProject project) = 0;
  // The downloads and installations dialog.
  virtual platform::Future<void> openInstallQueueDialog() = 0;

  // ---- Page actions ----
  // Opens the address; `label` names the page in the failure's snack bar.
  virtual platform::Future<void> openUrl(std::string uri, std::string label) = 0;
  virtual platform::Future<void> openHelp() = 0;
  virtual platform::Future<void> openDocs() = 0;
  virtual platform::Future<void> openCreateProjectInOrvanta() = 0;
  // The remote development start page (in the cloud access mode through a browser session).
  virtual platform::Future<void> openRemoteDevelopmentOverview(std::string uri,
                                                               std::string label) = 0;
  // The missing-tools notices of the remote development panel: for switching it on, and for one
  // project's code-server; "go to dev setup" shows that section.
  virtual platform::Future<void> showRemoteDevelopmentPrerequisitesMissing(
      std::vector<DeveloperToolStatus> tools) = 0;
  virtual platform::Future<void> showRemoteDevelopmentMissingTools(
      WorkspaceProject project, std::vector<DeveloperToolStatus> tools) = 0;
  // A snack bar with `text` over the window (nothing for an empty text).
  virtual void showSnackBar(const std::string& text) = 0;
};

}  // namespace main_scaffold
}  // namespace orvanta
