#pragma once

// The remote development panel of the main window (folder-internal): whether remote development
// is on, the tunnel's state in the cloud access mode, the network access (changeable only while
// remote development is off and no code-server runs) and, while it is on, a card per project of
// the snapshot with its code-server's start, stop, clone and open actions.
//
// The main window keeps the panel's state (RemoteDevelopmentSectionState) while the section is
// selected, across the rebuilds of its pane, and gives it the snapshot and its operations as the
// panel's callbacks at every build; the view (RemoteDevelopmentSection) rebuilds from the state and
// from the services it shows (the code-server controller, the network-access settings, the tunnel).
// Switching on and off and changing the access live in remote_development_actions.cc.

#include <gtkmm/box.h>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/models/developer_tool_models.h"
#include "app/models/workspace_models.h"
#include "app/screens/main_scaffold/common/main_window_operations.h"
#include "app/screens/main_scaffold/common/workspace_snapshot_notifier.h"
#include "app/services/remote_development/code_server_controller_service.h"
#include "app/services/remote_development/remote_development_config_service.h"
#include "app/services/remote_development/remote_development_tunnel_service.h"
#include "app/services/workspace_context_service.h"
#include "platform/async/future.h"
#include "platform/async/notifier.h"
#include "platform/async/subscription.h"
#include "platform/ui/color.h"
#include "platform/ui/dialog.h"
#include "platform/ui/mounted.h"

namespace orvanta {

class AppLocalizations;
class AuthSessionService;
class DeveloperComputerService;
class WorkspaceAgentService;

namespace main_scaffold {

class RebuildSlot;

// The main window's operations the panel calls, in the order the window hands them over.
struct RemoteDevelopmentCallbacks {
  // A quiet refresh of the snapshot's tools; completes when the reload has ended.
  std::function<platform::Future<void>()> refreshToolsQuietly;
  // A quiet reload of the snapshot's projects (its tools kept), after the agent cloned one.
  std::function<platform::Future<void>()> reloadProjectsQuietly;
  // Clones the project; yields whether the clone completed (the panel does not wait for it).
  std::function<platform::Future<bool>(WorkspaceProject)> cloneProject;
  std::function<platform::Future<void>()> createProject;
  // The missing-tools dialog for a project's code-server, and for switching on.
  std::function<platform::Future<void>(WorkspaceProject, std::vector<DeveloperToolStatus>)>
      showMissingTools;
  std::function<platform::Future<void>(std::vector<DeveloperToolStatus>)> showMissingPrerequisites;
  // Opens an address; the label names the page in a failure message.
  std::function<platform::Future<void>(std::string, std::string)> openUrl;
  // Opens the start page (in the cloud access mode through a browser session of the backend).
  std::function<platform::Future<void>(std::string, std::string)> openStartPage;
};

// The window's operations as the panel's callbacks; each does nothing once `mounted` has gone.
RemoteDevelopmentCallbacks remoteDevelopmentCallbacks(MainWindowOperations& window,
                                                      const platform::ui::Mounted& mounted);

// The services the panel works with. The registry's unless a test gives others.
struct RemoteDevelopmentServices {
  AuthSessionService* session = nullptr;
  WorkspaceContextService* context = nullptr;
  RemoteDevelopmentConfigService* config = nullptr;
  CodeServerControllerService* controller = nullptr;
  RemoteDevelopmentTunnelService* tunnel = nullptr;
  WorkspaceAgentService* agent = nullptr;
  // A lazy singleton: looked up at first use.
  std::function<DeveloperComputerService&()> developerComputer;

  static RemoteDevelopmentServices fromRegistry();
};

// ---- Rules ----

// The code-server instance a project's card shows: the last listed one recorded for the
// project's id; one recorded without an id (its key is its slug) counts for a project of that
// slug.
std::optional<CodeServerInstance> remoteProjectInstance(
    const WorkspaceProject& project, const std::vector<CodeServerInstance>& instances);

// The project grid for an offered width: 3 columns from 1000, 2 from 640, else 1, the cards
// 12 apart.
struct RemoteProjectGridMetrics {
  static constexpr double kGap = 12;
  int columns = 1;
  double cardWidth = 0;
  static RemoteProjectGridMetrics forWidth(double width);
};

// What the panel shows: one value derived from the agent and the operation under way. A switch-on
// shows the off screen until it has ended (also while a cancel of it winds down); a switch-off
// shows the on screen until it has ended.
enum class RemoteDevelopmentPanelPhase {
  off,
  switchingOn,
  // Cancelled by the user; the step under way is still finishing, then the agent is stopped.
  cancellingSwitchOn,
  on,
  switchingOff,
};

// The control card puts its buttons beside the status from this width on.
inline constexpr double kRemoteControlCardWideWidth = 760;

// The control card's status: title, subtitle and colour for the tunnel state (none outside the
// cloud access mode).
struct RemoteDevelopmentStatus {
  std::string title;
  std::string subtitle;
  enum class Tone { success, primary, warning } tone = Tone::success;
  static RemoteDevelopmentStatus of(const AppLocalizations& l10n,
                                    std::optional<RemoteDevelopmentTunnelConnectionState> tunnel,
                                    const std::string& domainLabel);
};
platform::ui::Color remoteDevelopmentToneColor(RemoteDevelopmentStatus::Tone tone);

// ---- Views ----

// One access mode: its icon, label, hint and a radio mark, highlighted when it is the current
// mode. With a tap callback it is a button (its id on the button), else a plain tile.
class RemoteDevelopmentNetworkAccessOption : public Gtk::Box {
 public:
  RemoteDevelopmentNetworkAccessOption(RemoteDevelopmentNetworkAccess access, bool selected,
                                       std::function<void()> onTap);
  RemoteDevelopmentNetworkAccess access() const { return access_; }
  bool selected() const { return selected_; }
  bool tappable() const { return tappable_; }
  // The radio button of a tappable option (null otherwise).
  Gtk::Widget* choice() const { return choice_; }

 private:
  RemoteDevelopmentNetworkAccess access_;
  bool selected_;
  bool tappable_;
  Gtk::Widget* choice_ = nullptr;
};

// The current access mode alone, as one selected option that cannot be tapped.
class RemoteDevelopmentNetworkAccessReadOnly : public Gtk::Box {
 public:
  explicit RemoteDevelopmentNetworkAccessReadOnly(RemoteDevelopmentNetworkAccess access);
};

// "Access" and the three options, or (no change callback) a lock and the current option alone,
// with the hint that the mode is fixed while remote development runs when `lockedHint` is set.
class RemoteDevelopmentNetworkAccessSelector : public Gtk::Box {
 public:
  RemoteDevelopmentNetworkAccessSelector(
      RemoteDevelopmentNetworkAccess access,
      std::function<void(RemoteDevelopmentNetworkAccess)> onChanged, bool lockedHint = true);
  bool readOnly() const { return readOnly_; }

 private:
  bool readOnly_;
};

// The off screen: a centred card (at most 520 wide) with the title, the text, in local mode the
// access selector, and the start button (disabled without a start callback). While a switch-on
// runs (`switching`) the start button is busy and the selector read-only without the hint (the
// mode is fixed by the switch-on, not by a running remote development).
class RemoteDevelopmentDisabledState : public Gtk::Box {
 public:
  RemoteDevelopmentDisabledState(RemoteDevelopmentNetworkAccess access, bool accessChangeable,
                                 bool localMode, bool switching,
                                 std::function<void(RemoteDevelopmentNetworkAccess)> onChangeAccess,
                                 std::function<void()> onStart);
};

// The on screen's card: the status tile, title and subtitle, "Open start page" (disabled without
// its callback) and "Disable" (busy while a switch-off runs); the buttons beside the status from
// kRemoteControlCardWideWidth on, else below it.
class RemoteDevelopmentControlCard : public Gtk::Box {
 public:
  RemoteDevelopmentControlCard(bool busy, const RemoteDevelopmentStatus& status,
                               std::function<void()> onSwitchOff,
                               std::function<void()> onOpenStartPage);
};

// One project: its icon tile, name, "Not cloned yet" or its description, an open button (enabled
// with a URL of a running instance) and Clone, Stop or Start.
class RemoteProjectCard : public Gtk::Box {
 public:
  RemoteProjectCard(const WorkspaceProject& project, std::optional<std::string> iconUrl,
                    std::optional<CodeServerInstance> instance, std::function<void()> onClone,
                    std::function<void()> onStart, std::function<void()> onStop,
                    std::function<void()> onOpen);
  bool running() const { return running_; }
  bool needsClone() const { return needsClone_; }
  bool openable() const { return openable_; }

 private:
  bool running_;
  bool needsClone_;
  bool openable_;
};

// ---- Switching on and off: the cancel token and the dialogs ----

// One operation's cancel request: checked at fixed points of the operation.
class RemoteDevelopmentOperationCancelToken {
 public:
  bool isCancelled() const { return cancelled_; }
  void cancel() { cancelled_ = true; }

 private:
  bool cancelled_ = false;
};

// "Enable local network access?": a close mark answering no, the local-network mark in the
// warning colour, the title, the warning and a full-width "Enable" answering yes (440 wide).
class LocalNetworkActivationConfirmDialog : public platform::ui::DialogSurface {
 public:
  LocalNetworkActivationConfirmDialog();
};

// The title with a close mark (which calls `onClose`), the subtitle and the loading dots in the
// primary colour (420 wide).
class RemoteDevelopmentLoadingDialog : public platform::ui::DialogSurface {
 public:
  RemoteDevelopmentLoadingDialog(const std::string& title, const std::string& subtitle,
                                 std::function<void()> onClose);
};

// ---- The state ----

class RemoteDevelopmentSectionState : public platform::Notifier {
 public:
  // Set-up: the workspace context is loaded at once. `window` is the widget dialogs and snack
  // bars are shown over (the main window); the state must not outlive it.
  RemoteDevelopmentSectionState(Gtk::Widget& window, RemoteDevelopmentServices services);
  ~RemoteDevelopmentSectionState() override;
  RemoteDevelopmentSectionState(const RemoteDevelopmentSectionState&) = delete;
  RemoteDevelopmentSectionState& operator=(const RemoteDevelopmentSectionState&) = delete;

  // The window's build: the snapshot and callbacks the panel works with from now on.
  void update(DeveloperWorkspaceSnapshot snapshot, RemoteDevelopmentCallbacks callbacks);
  // Dispose (the section is no longer shown): operations under way go on, but no longer touch
  // the panel, show a dialog or a snack bar.
  void dispose() { mounted_.unmount(); }
  bool mounted() const { return mounted_.handle().isMounted(); }

  // One of the three screens (no projects, off, on).
  Gtk::Widget* build();
  // All that build() reads: the same value, the same screen.
  struct Shown;
  Shown shown() const;

  bool busy() const { return busy_; }
  bool pendingEnable() const { return pendingEnable_; }
  RemoteDevelopmentPanelPhase phase() const { return derive().phase; }
  const DeveloperWorkspaceSnapshot& snapshot() const { return snapshot_; }
  const RemoteDevelopmentServices& services() const { return services_; }

  // ---- Operations (remote_development_actions.cc) ----
  platform::Future<void> setRemoteDevelopmentEnabled(bool enable);
  platform::Future<void> setNetworkAccess(RemoteDevelopmentNetworkAccess access);
  // A card's start and stop.
  platform::Future<void> startProjectCodeServer(WorkspaceProject project);
  platform::Future<void> stopProjectCodeServer(WorkspaceProject project);

  // The missing prerequisites of switching on: code-server first, then the editor extension,
  // each only when missing.
  static platform::Future<std::vector<DeveloperToolStatus>> missingRemoteDevelopmentPrerequisites(
      CodeServerControllerService* controller, DeveloperWorkspaceSnapshot snapshot);

 private:
  friend class RemoteDevelopmentTestPeer;
  struct Operation;

  // What every build derives.
  struct Derived {
    RemoteDevelopmentPanelPhase phase = RemoteDevelopmentPanelPhase::off;
    bool serverRunning = false;
    // The on screen shows (on or switching off).
    bool on = false;
    bool anyCodeServerRunning = false;
    bool accessChangeable = false;
    bool localMode = true;
    bool cloud = false;
    std::optional<RemoteDevelopmentTunnelConnectionState> tunnelState;
    bool startPageOpenable = false;
    bool operator==(const Derived&) const = default;
  };

 public:
  struct Shown {
    Derived derived;
    bool busy = false;
    RemoteDevelopmentNetworkAccess access{};
    std::string domainLabel;
    std::string locale;
    std::vector<WorkspaceProject> projects;
    std::vector<std::optional<std::string>> iconUrls;
    std::vector<CodeServerInstance> instances;
    bool operator==(const Shown&) const = default;
  };

 private:
  Derived derive() const;
  Gtk::Widget* buildProjectList(const std::vector<CodeServerInstance>& instances);
  void openStartPage();
  void showSnackBar(const std::string& text) const;

  // The operations' coroutines: the handle first, then the state (touched only while mounted).
  static platform::Future<void> runSetEnabled(platform::ui::Mounted mounted,
                                              RemoteDevelopmentSectionState* self, bool enable);
  static platform::Future<void> runEnableSteps(std::shared_ptr<Operation> operation);
  static platform::Future<void> runDisableSteps(std::shared_ptr<Operation> operation);
  // Stops the agent a switch-on started, telling the backend first when it was told it is on.
  static platform::Future<void> stopStartedAgent(std::shared_ptr<Operation> operation);
  // Tells the backend remote development is off for the stored registration (the flag, the
  // heartbeat stopped, a last heartbeat); nothing without one. Its failure is logged and yielded.
  static platform::Future<std::exception_ptr> markBackendOff(std::shared_ptr<Operation> operation);
  static platform::Future<bool> confirmLocalNetworkActivation(Gtk::Widget* window);
  static platform::Future<bool> ensureCloudRegistration(std::shared_ptr<Operation> operation);
  static platform::Future<void> runSetNetworkAccess(platform::ui::Mounted mounted,
                                                    RemoteDevelopmentSectionState* self,
                                                    RemoteDevelopmentNetworkAccess access);
  static platform::Future<void> runStartProject(platform::ui::Mounted mounted,
                                                RemoteDevelopmentSectionState* self,
                                                WorkspaceProject project);
  static platform::Future<void> runStopProject(platform::ui::Mounted mounted,
                                               RemoteDevelopmentSectionState* self,
                                               WorkspaceProject project);
  static platform::Future<std::optional<DeveloperToolStatus>> missingCodeServerTool(
      CodeServerControllerService* controller, DeveloperWorkspaceSnapshot snapshot);
  static std::optional<DeveloperToolStatus> missingOrvantaExtensionTool(
      const DeveloperWorkspaceSnapshot& snapshot);

  Gtk::Widget& window_;
  RemoteDevelopmentServices services_;
  platform::ui::MountedScope mounted_;
  // Loaded at set-up: the context service loads synchronously, so it is there at once (local
  // mode when the load failed).
  WorkspaceContext workspaceContext_;
  DeveloperWorkspaceSnapshot snapshot_;
  RemoteDevelopmentCallbacks callbacks_;
  // The agent's clones: the window reloads its projects.
  platform::Subscription agentClones_;
  bool busy_ = false;
  bool pendingEnable_ = false;
  // The operation under way was cancelled and is winding down.
  bool cancelling_ = false;
};

// The panel's view: built by the window over its snapshot holder (which holds a snapshot) with
// its callbacks on the state it keeps. It hands the state each new snapshot and builds its screen
// anew when what the screen shows has changed, after the state, the holder, the controller, the
// network-access settings or the tunnel notified: once for a change, not at all for a notice
// that changes nothing it shows.
class RemoteDevelopmentSection : public Gtk::Box {
 public:
  RemoteDevelopmentSection(WorkspaceSnapshotNotifier& holder, RemoteDevelopmentCallbacks callbacks,
                           std::shared_ptr<RemoteDevelopmentSectionState> state);
  int builds() const;
  RemoteDevelopmentSectionState& state() const { return *state_; }

 private:
  void changed();

  WorkspaceSnapshotNotifier& holder_;
  RemoteDevelopmentCallbacks callbacks_;
  // Held while the view lives (the window may let go of it first).
  std::shared_ptr<RemoteDevelopmentSectionState> state_;
  RebuildSlot* slot_;
  std::optional<RemoteDevelopmentSectionState::Shown> shown_;
  std::vector<platform::Subscription> subscriptions_;
};

}  // namespace main_scaffold
}  // namespace orvanta
