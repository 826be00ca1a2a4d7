#pragma once

// The settings content's state and actions (folder-internal):
//   settings_actions.cc  the actions (each re-checks the content's liveness after every wait)
//   settings_views.cc    the section's views and the default-tool dialog
// The content widget (settings_screen.cc) rebuilds from this state on every change.

#include <gtkmm/widget.h>

#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/screens/main_scaffold/settings/settings_screen.h"
#include "app/services/developer_workspace/developer_workspace_service.h"
#include "platform/async/future.h"
#include "platform/ui/animation.h"
#include "platform/ui/mounted.h"
#include "platform/ui/tappable.h"

namespace platform::ui {
class Icon;
}  // namespace platform::ui

namespace Gtk {
class Label;
}  // namespace Gtk

namespace orvanta::settings {

enum class UserAction { edit, logout };
enum class WorkspaceRootAction { openInFileManager, copy, edit };
enum class StandardToolAction { select };

class SettingsContentState;
struct SettingsBlock;
std::vector<SettingsBlock> settingsBlocks(SettingsContentState& state);

// A tile of the default-tool dialog: highlighted (primarySoft fill, primary outline) while
// selected, the highlight following a change over 160 ms.
class DefaultToolOptionTile : public platform::ui::Tappable {
 public:
  static constexpr std::chrono::milliseconds kHighlightDuration{160};

  DefaultToolOptionTile(const ProjectLaunchToolOption& tool, std::function<void()> onTap);

  void setSelected(bool selected);
  bool selected() const { return selected_; }
  // 0 unselected, 1 selected, between while it changes.
  double highlight() const { return highlight_; }

 protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;

 private:
  void showSelection();

  platform::ui::Icon* pillIcon_;
  Gtk::Label* pillText_;
  bool selected_ = false;
  double highlight_ = 0;
  platform::ui::WidgetAnimation animation_;
};

class SettingsContentState {
 public:
  SettingsContentState(SettingsContent& content, SettingsContentOptions options);

  // Values, with their initial ones.
  bool dependenciesLoaded = false;
  bool loading = true;
  bool rootBusy = false;
  bool updateCheckBusy = false;
  std::string workspaceRoot;
  std::string defaultToolId = DeveloperWorkspaceService::kDefaultProjectToolId;
  std::vector<ProjectLaunchToolOption> installedTools;

  // Once per state: the values read now, then the workspace settings loaded in the background.
  void loadDependenciesOnce();
  std::optional<ProjectLaunchToolOption> selectedInstalledProjectLaunchTool() const;

  // Actions.
  platform::Future<void> loadWorkspaceSettings();
  platform::Future<void> editWorkspaceRoot();
  platform::Future<void> copyWorkspaceRoot();
  platform::Future<void> openWorkspaceRootInFileManager();
  platform::Future<void> selectDefaultProjectTool();
  platform::Future<void> openOrganizationSwitcher();
  platform::Future<void> selectOrganization(std::string organizationId);
  platform::Future<void> editUserInBrowser();
  platform::Future<void> openWiki();
  platform::Future<void> openWebPanel();
  platform::Future<void> logout();

  // The default-tool dialog: the chosen executable id, or none.
  platform::Future<std::optional<std::string>> showDefaultToolDialog();

  AuthSessionService& session() const { return *session_; }
  DeveloperWorkspaceService& workspace() const { return *workspace_; }
  const SettingsContentOptions& options() const { return options_; }
  platform::ui::Mounted mountedHandle() const { return mounted_; }

 private:
  static platform::Future<void> runLoadWorkspaceSettings(platform::ui::Mounted mounted,
                                                         SettingsContentState* self);
  static platform::Future<void> runEditWorkspaceRoot(platform::ui::Mounted mounted,
                                                     SettingsContentState* self);
  static platform::Future<void> runCopyWorkspaceRoot(platform::ui::Mounted mounted,
                                                     SettingsContentState* self);
  static platform::Future<void> runOpenWorkspaceRootInFileManager(platform::ui::Mounted mounted,
                                                                  SettingsContentState* self);
  static platform::Future<void> runSelectDefaultProjectTool(platform::ui::Mounted mounted,
                                                            SettingsContentState* self);
  static platform::Future<void> runSelectOrganization(platform::ui::Mounted mounted,
                                                      SettingsContentState* self,
                                                      std::string organizationId);
  static platform::Future<void> runEditUserInBrowser(platform::ui::Mounted mounted,
                                                     SettingsContentState* self);
  static platform::Future<void> openLink(platform::ui::Mounted mounted, SettingsContentState* self,
                                         std::string which);
  // The application section's update check: one at a time, busy until its dialog or snack bar.
  void checkForUpdates();
  static platform::Future<void> runCheckForUpdates(platform::ui::Mounted mounted,
                                                   SettingsContentState* self);
  friend std::vector<SettingsBlock> settingsBlocks(SettingsContentState& state);

  void changed();
  void showSnackBar(const std::string& text);
  void reportFailure(const std::string& what, std::exception_ptr error);

  SettingsContent& content_;
  SettingsContentOptions options_;
  platform::ui::Mounted mounted_;
  AuthSessionService* session_;
  DeveloperWorkspaceService* workspace_;
};

// One part of the settings column (the user, the organization, the workspace, the links, the
// application, about): what only a new build of it changes, and that build (a managed widget).
struct SettingsBlock {
  std::string key;
  std::function<Gtk::Widget*()> build;
};
// The column's parts for the state, top to bottom, always the same six (the organization's an
// empty, hidden box without one).
std::vector<SettingsBlock> settingsBlocks(SettingsContentState& state);

}  // namespace orvanta::settings
