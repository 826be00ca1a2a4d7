#pragma once

// The main window's state (folder-internal): the controller of the whole window. It makes and owns
// the window's model (common/main_window_model.h: the selected section, the dev setup project
// filter, the snapshot holder, the install queue, the tool-check flag) and one controller per
// section, listens to the session, the install queue, the tray bridge and the deep-link service,
// and carries out the window's operations (common/main_window_operations.h: reloading the snapshot,
// switching the organization, an open-project link, signing out, the page actions), the only way
// the sections reach the window. Its own members lie in two sources:
//   main_scaffold_state.cc   set-up, dispose, reloads, organization switch, links, sign-out
//   main_scaffold_layout.cc  the build, the panes, the page actions
// The sections, each in a folder of its own, never include this header:
//   shell/               the sidebar, the page header and search (ShellSection)
//   projects/            the projects tab, the project details and actions (ProjectsSection)
//   dev_setup/           the dev setup tab, its actions and dialogs, git, the downloads and task
//                        dialogs (DevSetupSection)
//   tool_check/          the first-run tool check (ToolCheckSection)
//   remote_development/  the remote development panel and its state
//   settings/            the settings section (SettingsContent, also a page of its own), given the
//                        window's operations as its callbacks
//   common/              what they share: the model, the operations, the snapshot holder, the small
//                        views, the tool pictures, the dialogs
// The sections end with the state, before its model.
//
// Coroutines of the window take its Mounted handle and the state by pointer and check the handle
// after every wait before they touch the state.

#include <gtkmm/box.h>
#include <gtkmm/eventbox.h>

#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/models/auth_models.h"
#include "app/models/developer_tool_models.h"
#include "app/models/workspace_models.h"
#include "app/screens/main_scaffold/common/dialogs.h"
#include "app/screens/main_scaffold/common/main_window_model.h"
#include "app/screens/main_scaffold/common/main_window_operations.h"
#include "app/screens/main_scaffold/common/section_views.h"
#include "app/screens/main_scaffold/common/workspace_snapshot_notifier.h"
#include "app/screens/main_scaffold/dev_setup/dev_setup_section.h"
#include "app/screens/main_scaffold/projects/projects_section.h"
#include "app/screens/main_scaffold/projects/projects_tab.h"
#include "app/screens/main_scaffold/shell/shell_section.h"
#include "app/screens/main_scaffold/tool_check/tool_check_section.h"
#include "app/services/orvanta_deep_link_service.h"
#include "app/services/tool_install_queue_service.h"
#include "app/services/tray_icon_service.h"
#include "l10n/app_localizations.h"
#include "platform/async/future.h"
#include "platform/async/value_notifier.h"
#include "platform/ui/app_shell.h"
#include "platform/ui/mounted.h"

namespace platform::ui {
class Route;
}  // namespace platform::ui

namespace orvanta {

class AuthSessionService;
class DeveloperWorkspaceService;
class MainScaffold;
class SettingsContent;

namespace main_scaffold {

class MainScaffoldState;
class RemoteDevelopmentSectionState;

// The section a new main window opens on: the last one selected in this run (projects at start).
DesktopSection& persistedMainScaffoldSection();

// The settings content the state keeps across rebuilds: made once, released at dispose.
SettingsContent* makeSettingsContent(MainScaffoldState& state);
void releaseSettingsContent(SettingsContent* content);

class MainScaffoldState : public MainWindowOperations {
 public:
  static constexpr double kCompactBreakpoint = 880;
  static constexpr int kCompactSidebarWidth = 72;
  static constexpr int kWideSidebarWidth = 272;
  static constexpr char kMainScrollKey[] = "workspace_main_scroll";
  static constexpr char kSettingsScrollKey[] = "workspace_settings_scroll";
  static constexpr char kSettingsContentKey[] = "settings_content";

  // Set-up: runs when the window is created, before its first build.
  explicit MainScaffoldState(MainScaffold& window);
  // Dispose.
  ~MainScaffoldState() override;
  MainScaffoldState(const MainScaffoldState&) = delete;
  MainScaffoldState& operator=(const MainScaffoldState&) = delete;

  // ---- Members read and set by the sections (the window's model) ----
  MainWindowModel& model() { return *model_; }
  platform::ValueNotifier<DesktopSection>& sectionNotifier() { return model_->sectionNotifier(); }
  platform::ValueNotifier<std::optional<std::string>>& devSetupProjectFilterNotifier() {
    return model_->devSetupProjectFilterNotifier();
  }
  WorkspaceSnapshotNotifier& workspaceNotifier() { return model_->workspaceNotifier(); }
  ToolInstallQueueService& installQueue() { return model_->installQueue(); }
  platform::ValueNotifier<bool>& toolCheckFlag() { return model_->toolCheckFlag(); }
  bool mounted() const { return mounted_.isMounted(); }
  // The window's liveness: callbacks that can outlive the window hold it (whileMounted).
  const platform::ui::Mounted& mountedHandle() const { return mounted_; }

  // ---- Window operations ----
  platform::Future<void> restartWorkspaceSnapshot(bool quiet = false, bool refreshToolsOnly = false,
                                                  bool reuseTools = false) override;
  platform::Future<void> selectOrganization(std::string organizationId) override;
  platform::Future<void> showOrganizationSwitcher(AuthSessionService* session) override;
  platform::Future<void> logout() override;
  platform::Future<void> handleOpenProjectDeepLink(OrvantaOpenProjectDeepLink link);
  platform::Future<void> activateDevSetupTab(
      std::optional<std::string> projectId = std::nullopt) override;

  // ---- Layout and page actions ----
  void selectDesktopSection(DesktopSection section) override;
  platform::Future<void> activateProjectsTab();
  platform::Future<void> openUrl(std::string uri, std::string label) override;
  platform::Future<void> openBrowserPage(std::string title, std::string body, std::string label,
                                         std::string uri);
  platform::Future<void> openHelp() override;
  platform::Future<void> openDocs() override;
  platform::Future<void> openCreateProjectInOrvanta() override;
  // The remote development start page: in the cloud access mode through a browser session of the
  // backend for `uri` (signed in only), otherwise `uri` itself.
  platform::Future<void> openRemoteDevelopmentOverview(std::string uri, std::string label) override;
  // The downloads and installations dialog (the dev setup section's).
  platform::Future<void> openInstallQueueDialog() override {
    return devSetup_->openInstallQueueDialog();
  }

  // ---- The sections ----
  ShellSection& shell() { return *shell_; }
  ProjectsSection& projects() { return *projects_; }
  DevSetupSection& devSetup() { return *devSetup_; }

  // ---- Operations the sections carry out ----
  platform::Future<bool> cloneProject(WorkspaceProject project) override {
    return projects_->cloneProject(std::move(project));
  }
  bool focusProjectCard(const std::string& projectId) override {
    return projects_->focusProjectCard(projectId);
  }
  platform::Future<void> showRemoteDevelopmentPrerequisitesMissing(
      std::vector<DeveloperToolStatus> tools) override;
  platform::Future<void> showRemoteDevelopmentMissingTools(
      WorkspaceProject project, std::vector<DeveloperToolStatus> tools) override;
  void showSnackBar(const std::string& text) override;

  // What the window shows now (tests): "waiting", "tool-check" or "layout".
  std::string shownPage() const { return shownPage_; }
  // Builds of the workspace pane, which rebuilds on its own listenables (tests).
  int workspacePaneBuilds() const { return workspacePaneBuilds_; }
  SettingsContent* settingsContent() const { return settingsContent_; }

 private:
  friend class MainScaffoldTestPeer;

  // ---- Set-up helpers ----
  WorkspaceSnapshotNotifier::Callbacks snapshotCallbacks();
  // The snapshot of the session's selected organization, loaded after the next frame.
  static platform::Future<DeveloperWorkspaceSnapshot> loadSnapshotAfterFrame(
      AuthSessionService* session, DeveloperWorkspaceService* workspace,
      std::optional<GitIdentity> identity);
  void handleSessionAuthGateChanged();
  void handleTrayNavigation();
  void syncTrayMenu();
  void persistSectionSelection();
  void handleInstallTaskFinished(const ToolInstallQueueService::TaskPtr& task) {
    devSetup_->handleInstallTaskFinished(task);
  }
  void handleInstallUserAction(const ToolInstallQueueService::TaskPtr& task) {
    devSetup_->handleInstallUserAction(task);
  }
  std::optional<GitIdentity> expectedIdentity() const;
  // The initial load after the session's organizations or projects failed to load: the session
  // loads again first (a failure again stays with it), then the snapshot of what it holds.
  static platform::Future<DeveloperWorkspaceSnapshot> reloadAccountThenSnapshot(
      AuthSessionService* session, DeveloperWorkspaceService* workspace);

  // ---- Coroutines (Mounted first, then the state) ----
  static platform::Future<void> refreshOrganizationContext(platform::ui::Mounted mounted,
                                                           MainScaffoldState* self,
                                                           std::string organizationId);
  static platform::Future<void> patchWorkspaceSnapshotForSession(platform::ui::Mounted mounted,
                                                                 MainScaffoldState* self);
  static platform::Future<void> runOpenProjectDeepLink(platform::ui::Mounted mounted,
                                                       MainScaffoldState* self,
                                                       OrvantaOpenProjectDeepLink link);
  static platform::Future<void> runLogout(platform::ui::Mounted mounted, MainScaffoldState* self);
  static platform::Future<void> runActivateProjectsTab(platform::ui::Mounted mounted,
                                                       MainScaffoldState* self);
  static platform::Future<void> runOpenUrl(platform::ui::Mounted mounted, MainScaffoldState* self,
                                           std::string uri, std::string label);
  static platform::Future<void> runOpenRemoteDevelopmentOverview(platform::ui::Mounted mounted,
                                                                MainScaffoldState* self,
                                                                std::string uri, std::string label);
  static platform::Future<void> runOpenBrowserPage(platform::ui::Mounted mounted,
                                                   MainScaffoldState* self, std::string title,
                                                   std::string body, std::string label,
                                                   std::string uri);

  // The missing-tools notices of the remote development panel.
  static platform::Future<void> runShowRemoteDevelopmentMissing(
      platform::ui::Mounted mounted, MainScaffoldState* self,
      std::vector<DeveloperToolStatus> tools, std::optional<WorkspaceProject> project);

  // ---- Build (main_scaffold_layout.cc) ----
  void rebuild();
  Gtk::Widget* buildWaitingPage();
  Gtk::Widget* buildToolCheckPage();
  Gtk::Widget* buildNormalLayout();
  Gtk::Widget* buildLayoutForWidth(double width);
  Gtk::Widget* buildSectionPane();
  Gtk::Widget* buildWorkspaceSnapshotPane(DesktopSection section);
  Gtk::Widget* buildWorkspaceErrorPanel(const std::string& errorText);
  // The pane's kind: "loading", "error…", "account failure…" or "content".
  std::string workspacePaneKind(DesktopSection section) const;
  Gtk::Widget* buildSectionContent(DesktopSection section);
  // The remote development panel with the snapshot and the window's operations, on the
  // panel's state (made at the section's first build); released when another section is chosen.
  Gtk::Widget* buildRemoteDevelopmentSection();
  void releaseRemoteDevelopmentState();
  Gtk::Widget* buildSettingsPane();
  Gtk::Widget* buildSettingsTab();
  bool handleKeyPress(GdkEventKey* event);

  // ---- Members, in their order ----
  // The selected section, the project filter, the snapshot holder, the install queue, the
  // listenables and the tool-check flag.
  std::unique_ptr<MainWindowModel> model_;
  TrayIconService* trayIconService_ = nullptr;
  platform::Subscription finishedTasksSubscription_;
  platform::Subscription userActionSubscription_;
  bool lastInitialized_ = false;
  bool lastSignedIn_ = false;

  // ---- The window and its services ----
  MainScaffold& window_;
  platform::ui::Mounted mounted_;
  AuthSessionService* session_ = nullptr;
  DeveloperWorkspaceService* workspace_ = nullptr;
  OrvantaDeepLinkService* deepLinks_ = nullptr;
  platform::Subscription sessionSubscription_;
  platform::Subscription traySubscription_;
  platform::Subscription trayMenuSubscription_;
  platform::Subscription sectionPersistSubscription_;
  platform::Subscription toolCheckFlagSubscription_;

  // ---- Views ----
  std::string shownPage_;
  int buildGeneration_ = 0;
  Gtk::Widget* page_ = nullptr;
  // Kept across the settings pane's rebuilds (held by a reference of its own).
  SettingsContent* settingsContent_ = nullptr;
  bool layoutFocused_ = false;
  int workspacePaneBuilds_ = 0;

  // ---- The sections (they end before the model) ----
  std::unique_ptr<ToolCheckSection> toolCheck_;
  std::unique_ptr<DevSetupSection> devSetup_;
  std::unique_ptr<ProjectsSection> projects_;
  std::unique_ptr<ShellSection> shell_;

  // ---- Remote development ----
  // The panel's state while the section is selected (its views hold it too).
  std::shared_ptr<RemoteDevelopmentSectionState> remoteDevelopmentState_;
};

}  // namespace main_scaffold
}  // namespace orvanta
