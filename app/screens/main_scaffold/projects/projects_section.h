#pragma once

// The projects section of the main window (folder-internal): the tab over the session and the
// snapshot, the project details, and the project actions (open in the default tool or a launcher,
// clone with the membership check and the missing-tools notice, terminal, file manager, copy).
// Its members lie in one source per family:
//   projects_tab.cc     the tab and its grid
//   project_details.cc  the details dialog
//   project_actions.cc  the actions
// It reaches the window only through its model and its operations.
//
// Coroutines of the section take the window's Mounted handle and the section by pointer and check
// the handle after every wait before they touch the section.

#include <gtkmm/widget.h>

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/models/developer_tool_models.h"
#include "app/models/workspace_models.h"
#include "app/screens/main_scaffold/common/dialogs.h"
#include "app/screens/main_scaffold/common/main_window_model.h"
#include "app/screens/main_scaffold/common/main_window_operations.h"
#include "app/screens/main_scaffold/projects/projects_tab.h"
#include "l10n/app_localizations.h"
#include "platform/async/future.h"
#include "platform/ui/mounted.h"

namespace orvanta {

class AuthSessionService;
class DeveloperWorkspaceService;

namespace main_scaffold {

// Opens `path` in the file manager, or (terminal) starts the first terminal program that can be
// started there: x-terminal-emulator, gnome-terminal, konsole. True when one was.
platform::Future<bool> launchLocalPath(std::string path, bool terminal);

class ProjectsSection {
 public:
  // The model, the operations and the services must outlive the section.
  ProjectsSection(MainWindowModel& model, MainWindowOperations& operations,
                  AuthSessionService& session, DeveloperWorkspaceService& workspace);
  // The kept grid leaves the pane it is in.
  ~ProjectsSection();
  ProjectsSection(const ProjectsSection&) = delete;
  ProjectsSection& operator=(const ProjectsSection&) = delete;

  // The tab over the session and `snapshot`.
  Gtk::Widget* buildProjectsTab(AuthSessionService& session,
                                const DeveloperWorkspaceSnapshot& snapshot);
  // What the tab shows, as a key: the same key, the same tab (its pane builds it anew only when
  // the key changes).
  std::string projectsTabKey(const AuthSessionService& session,
                             const DeveloperWorkspaceSnapshot& snapshot) const;
  // The keyboard focus to the project's card in the grid that shows; false when it shows none.
  bool focusProjectCard(const std::string& projectId);

  // The fresh record of `project` in `snapshot` (same id), else `project` itself.
  static WorkspaceProject latestProjectFromSnapshot(const DeveloperWorkspaceSnapshot& snapshot,
                                                    const WorkspaceProject& project);
  // The launchers of one category (the snapshot is not consulted: all are offered).
  std::vector<ProjectToolState> projectTools(const DeveloperWorkspaceSnapshot* snapshot,
                                             ProjectToolCategory category) const;
  platform::Future<void> openLocalProjectOverviewDetails(WorkspaceProject project,
                                                         DeveloperWorkspaceSnapshot snapshot);
  platform::Future<void> openProjectWithDefaultTool(DeveloperWorkspaceSnapshot snapshot,
                                                    WorkspaceProject project);
  platform::Future<void> openProjectTool(std::string label, std::string launchId,
                                         WorkspaceProject project);
  // True when the clone ran to success and the snapshot was reloaded. A second clone of a project
  // whose clone is under way does nothing (false).
  platform::Future<bool> cloneProject(WorkspaceProject project);
  platform::Future<bool> ensureAssignedBeforeClone(WorkspaceProject project);
  platform::Future<std::optional<MissingDevToolsDialogResult>> showMissingDevToolsDialog(
      std::vector<DeveloperToolStatus> tools, bool allowProceedAnyway = true, bool forClone = false,
      std::optional<std::string> launchToolLabel = std::nullopt,
      std::optional<std::string> projectName = std::nullopt);
  platform::Future<void> openInTerminal(std::string path);
  platform::Future<void> openInFileManager(std::string path);
  platform::Future<void> copy(std::string text, std::string label);

  // Starts the clone session of a project (the developer workspace's by default).
  using CloneSessionStarter =
      std::function<ToolInstallSession(const WorkspaceProject& project, const std::string& token,
                                       std::shared_ptr<const AppLocalizations> l10n)>;
  void setCloneSessionStarter(CloneSessionStarter starter) {
    cloneSessionStarter_ = std::move(starter);
  }

 private:
  void showSnackBar(const std::string& text) { operations_->showSnackBar(text); }

  Gtk::Widget* buildProjectGridTile(const ProjectGridItem& item, const ProjectIconUrls& iconUrls,
                                    const ProjectLaunchToolOption& defaultTool);
  static platform::Future<void> runOpenProjectTool(platform::ui::Mounted mounted,
                                                   ProjectsSection* self, std::string label,
                                                   std::string launchId, WorkspaceProject project);
  static platform::Future<bool> runCloneProject(platform::ui::Mounted mounted,
                                                ProjectsSection* self, WorkspaceProject project);
  static platform::Future<bool> runEnsureAssignedBeforeClone(platform::ui::Mounted mounted,
                                                             ProjectsSection* self,
                                                             WorkspaceProject project);
  static platform::Future<std::optional<MissingDevToolsDialogResult>> runShowMissingDevToolsDialog(
      platform::ui::Mounted mounted, ProjectsSection* self, std::vector<DeveloperToolStatus> tools,
      bool allowProceedAnyway, bool forClone, std::optional<std::string> launchToolLabel,
      std::optional<std::string> projectName);
  static platform::Future<void> runOpenLocalPath(platform::ui::Mounted mounted,
                                                 ProjectsSection* self, std::string path,
                                                 bool terminal);
  static platform::Future<void> runCopy(platform::ui::Mounted mounted, ProjectsSection* self,
                                        std::string text, std::string label);

  MainWindowModel* model_;
  MainWindowOperations* operations_;
  Gtk::Widget& window_;
  platform::ui::Mounted mounted_;
  AuthSessionService* session_;
  DeveloperWorkspaceService* workspace_;

  CloneSessionStarter cloneSessionStarter_;
  // The projects whose clone is under way (from its membership check to its end).
  std::shared_ptr<std::set<std::string>> clonesRunning_ = std::make_shared<std::set<std::string>>();
  // The projects grid, kept across the pane's rebuilds while what its tiles show stays the same
  // (held by a reference of its own), and that content as one text.
  std::unique_ptr<Gtk::Widget> projectsGrid_;
  std::string projectsGridKey_;
  // The grid's projects, in its order.
  std::shared_ptr<const std::vector<ProjectGridItem>> projectsGridItems_;
};

}  // namespace main_scaffold
}  // namespace orvanta
