// The remote development panel's operations: switching remote development on and off behind the
// loading dialog (cancellable at fixed points), the local-network confirmation, the
// prerequisites, this computer's cloud registration, changing the access mode, and a project
// card's start and stop of its code-server.

#include <glib.h>
#include <gtkmm/label.h>

#include <algorithm>
#include <any>
#include <exception>
#include <memory>
#include <variant>

#include "app/core/logger.h"
#include "app/models/json_fields.h"
#include "app/screens/main_scaffold/common/dialogs.h"
#include "app/screens/main_scaffold/remote_development/remote_development_panel.h"
#include "app/services/auth_session_service.h"
#include "app/services/developer_workspace/developer_workspace_service.h"
#include "app/services/remote_development/developer_computer_service.h"
#include "app/services/project_tool_requirements.h"
#include "app/services/remote_development/workspace_agent_service.h"
#include "app/theme/app_color_classes.h"
#include "app/theme/app_colors.h"
#include "app/ui/app_localizations_scope.h"
#include "platform/ui/automation.h"
#include "platform/ui/buttons.h"
#include "platform/ui/decorated_box.h"
#include "platform/ui/icon.h"
#include "platform/ui/navigator.h"
#include "platform/ui/progress_indicator.h"
#include "platform/ui/style.h"

namespace orvanta::main_scaffold {

namespace ui = platform::ui;
using platform::Future;
using Access = RemoteDevelopmentNetworkAccess;

namespace {

constexpr char kChangeFailed[] = "Remote-Entwicklung konnte nicht geändert werden: ";
constexpr char kStartFailed[] = "Code-Server konnte nicht gestartet werden: ";
constexpr char kStopFailed[] = "Code-Server konnte nicht gestoppt werden: ";
constexpr char kCodeServer[] = "code-server";

}  // namespace

// ---- The dialogs ----

LocalNetworkActivationConfirmDialog::LocalNetworkActivationConfirmDialog()
    : ui::DialogSurface(440, 16) {
  const AppLocalizations& l10n = currentAppLocalizations();
  ui::setAutomationId(*this, "local-network-confirm-dialog");
  addCentredQuestionTop(*this, "local-network-confirm-close", "lan", AppColors::warning(),
                        l10n.local_remote_development_local_network_confirm_title());
  auto* text = wrappedLabel(l10n.local_remote_development_local_network_confirm_message(),
                            colorClass::kTextSecondary);
  text->set_justify(Gtk::JUSTIFY_CENTER);
  text->set_xalign(0.5);
  pack_start(*text, Gtk::PACK_SHRINK);
  ui::Button* enable = answerButton(ui::ButtonStyle::filled,
                                    l10n.local_remote_development_activate(),
                                    ui::iconGlyph("play_arrow"), std::any(true),
                                    "local-remote-dev-activate");
  enable->set_hexpand(true);
  pack_start(*enable, Gtk::PACK_SHRINK);
}

RemoteDevelopmentLoadingDialog::RemoteDevelopmentLoadingDialog(const std::string& title,
                                                               const std::string& subtitle,
                                                               std::function<void()> onClose)
    : ui::DialogSurface(420, 14) {
  ui::setAutomationId(*this, "remote-dev-loading-dialog");
  auto* header = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 8));
  auto* heading = wrappedLabel(title, colorClass::kTextPrimary);
  ui::style::addClass(*heading, ui::style::kDialogTitle);
  ui::setAutomationId(*heading, "remote-dev-loading-title");
  header->pack_start(*heading, Gtk::PACK_EXPAND_WIDGET);
  auto* close = Gtk::manage(new DialogCloseIconButton(std::move(onClose)));
  ui::setAutomationId(*close, "remote-dev-loading-close");
  close->set_valign(Gtk::ALIGN_START);
  header->pack_start(*close, Gtk::PACK_SHRINK);
  pack_start(*header, Gtk::PACK_SHRINK);
  auto* text = wrappedLabel(subtitle, colorClass::kTextSecondary);
  ui::setAutomationId(*text, "remote-dev-loading-subtitle");
  pack_start(*text, Gtk::PACK_SHRINK);
  auto* dots = Gtk::manage(new ui::WaveDotsIndicator(32));
  dots->setColor(AppColors::primary());
  dots->set_halign(Gtk::ALIGN_CENTER);
  dots->set_margin_top(6);
  dots->set_margin_bottom(6);
  pack_start(*dots, Gtk::PACK_SHRINK);
}

// ---- One operation ----

// What one switch-on or switch-off carries besides the panel: the panel is touched only while
// `mounted` holds; the services are the registry's and outlive it.
struct RemoteDevelopmentSectionState::Operation {
  ui::Mounted mounted;
  RemoteDevelopmentSectionState* self = nullptr;
  RemoteDevelopmentServices services;
  bool enable = false;
  bool workspaceMode = false;
  // The panel's snapshot as last seen (the panel's own while it is shown).
  std::optional<DeveloperWorkspaceSnapshot> snapshot;
  RemoteDevelopmentOperationCancelToken token;
  // Switching on: the agent's server is held (bound before the registration), the operation
  // started the agent, the backend was told remote development is on. Switching off: the backend
  // was told it is off.
  bool reserved = false;
  bool started = false;
  bool markedOn = false;
  bool calledBackend = false;
  std::weak_ptr<ui::Route> loadingDialog;

  bool cancelled() const { return token.isCancelled(); }
  const DeveloperWorkspaceSnapshot& panelSnapshot() {
    if (mounted) snapshot.emplace(self->snapshot_);
    return *snapshot;
  }
  bool cloudInLocalMode() const {
    return services.config->networkAccess() == Access::cloud && !workspaceMode;
  }
  std::string organizationId() const {
    return json_fields::trimmed(services.session->selectedOrganizationId().value_or(""));
  }
  void showSnackBar(const std::string& text) const {
    if (mounted) self->showSnackBar(text);
  }
  // The loading dialog's close: the token, the dialog closed at once, and the panel says that
  // the operation winds down until it has ended.
  void cancel() {
    token.cancel();
    closeLoadingDialog();
    if (mounted) {
      self->cancelling_ = true;
      self->notifyListeners();
    }
  }
  void closeLoadingDialog() {
    std::shared_ptr<ui::Route> route = loadingDialog.lock();
    loadingDialog.reset();
    if (route && route->isActive()) route->close();
  }
  // Shown without waiting for it: the steps run while it is open. Its close button cancels.
  void showLoadingDialog(Gtk::Widget& window, const std::string& title,
                         const std::string& subtitle, std::weak_ptr<Operation> weak) {
    ui::Navigator* navigator = ui::Navigator::of(window);
    if (!navigator) return;
    auto built = std::make_shared<Gtk::Widget*>(nullptr);
    ui::DialogOptions options;
    options.barrierDismissible = false;
    Future<std::optional<std::monostate>> shown = navigator->showDialog(
        [title, subtitle, weak, built] {
          auto* dialog = new RemoteDevelopmentLoadingDialog(title, subtitle, [weak] {
            if (std::shared_ptr<Operation> operation = weak.lock()) operation->cancel();
          });
          *built = dialog;
          return dialog;
        },
        options);
    if (*built) loadingDialog = ui::Route::of(**built);
  }
};

// ---- Switching on and off ----

Future<void> RemoteDevelopmentSectionState::setRemoteDevelopmentEnabled(bool enable) {
  return runSetEnabled(mounted_.handle(), this, enable);
}

Future<void> RemoteDevelopmentSectionState::runSetEnabled(ui::Mounted mounted,
                                                          RemoteDevelopmentSectionState* self,
                                                          bool enable) {
  // Nothing while a switch is under way or after the window has gone.
  if (!mounted || self->busy_) co_return;
  Gtk::Widget* window = &self->window_;
  // Switching on over every interface asks the user first.
  if (enable && self->services_.config->networkAccess() == Access::allInterfaces) {
    Future<bool> confirming = confirmLocalNetworkActivation(window);
    const bool confirmed = co_await confirming;
    if (!confirmed || !mounted || self->busy_) co_return;
  }
  const AppLocalizations& l10n = currentAppLocalizations();
  // The operation: what the switch works on, which a cancel and the loading dialog belong to.
  auto operation = std::make_shared<Operation>();
  operation->mounted = mounted;
  operation->self = self;
  operation->services = self->services_;
  operation->enable = enable;
  // The context is at hand: it was loaded when the panel was set up.
  operation->workspaceMode = self->workspaceContext_.isWorkspace();
  operation->snapshot.emplace(self->snapshot_);
  self->busy_ = true;
  self->pendingEnable_ = enable;
  self->notifyListeners();
  if (enable) {
    operation->showLoadingDialog(*window, l10n.local_remote_development_activating_title(),
                                 l10n.local_remote_development_activating_subtitle(), operation);
  } else {
    operation->showLoadingDialog(*window, l10n.local_remote_development_deactivating_title(),
                                 l10n.local_remote_development_deactivating_subtitle(),
                                 operation);
  }
  std::exception_ptr failure;
  try {
    Future<void> steps = enable ? runEnableSteps(operation) : runDisableSteps(operation);
    co_await steps;
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    QnLogger::error(enable ? "[RemoteDevelopment] switching on failed"
                           : "[RemoteDevelopment] switching off failed",
                    failure);
    // A switch-on that had started the agent stops it again (telling the backend first when it
    // had been told it is on); a failure inside the agent's start leaves what the start had done.
    if (enable && operation->started) {
      std::exception_ptr stopFailure;
      try {
        Future<void> stopping = stopStartedAgent(operation);
        co_await stopping;
      } catch (...) {
        stopFailure = std::current_exception();
      }
      if (stopFailure) QnLogger::error("[RemoteDevelopment] agent stop failed", stopFailure);
    }
    if (!operation->cancelled()) {
      operation->showSnackBar(kChangeFailed +
                              DeveloperComputerService::formatRemoteDevBackendError(failure));
    }
  }
  // A server held for a switch-on that did not start the agent is let go.
  if (enable && operation->reserved) {
    std::exception_ptr releaseFailure;
    try {
      Future<void> releasing = operation->services.agent->releaseReservedServer();
      co_await releasing;
    } catch (...) {
      releaseFailure = std::current_exception();
    }
    if (releaseFailure) QnLogger::error("[RemoteDevelopment] agent stop failed", releaseFailure);
  }
  // The loading dialog belongs to the operation: it goes with it.
  operation->closeLoadingDialog();
  if (mounted) {
    self->busy_ = false;
    self->pendingEnable_ = false;
    self->cancelling_ = false;
    self->notifyListeners();
  }
}

Future<void> RemoteDevelopmentSectionState::runEnableSteps(std::shared_ptr<Operation> operation) {
  const RemoteDevelopmentServices services = operation->services;
  // The prerequisites.
  Future<std::vector<DeveloperToolStatus>> checking =
      missingRemoteDevelopmentPrerequisites(services.controller, operation->panelSnapshot());
  std::vector<DeveloperToolStatus> missing = co_await checking;
  if (operation->cancelled()) co_return;
  if (!missing.empty()) {
    if (operation->mounted && operation->self->callbacks_.showMissingPrerequisites) {
      Future<void> shown = operation->self->callbacks_.showMissingPrerequisites(std::move(missing));
      co_await shown;
    }
    co_return;
  }
  // The agent's port, held from here on: a port another window holds fails the switch-on before
  // the registration gives this computer a new agent token (which would end that window's
  // tunnel at its next reconnect).
  services.agent->reserveServer();
  operation->reserved = true;
  if (operation->cancelled()) co_return;
  // The cloud access mode of local mode: this computer's registration.
  if (operation->cloudInLocalMode()) {
    Future<bool> registering = ensureCloudRegistration(operation);
    const bool registered = co_await registering;
    if (operation->cancelled() || !registered) co_return;
  }
  // The agent. From here the operation has started it.
  Future<void> starting =
      services.agent->startLocalRemoteDevelopment(operation->panelSnapshot());
  co_await starting;
  operation->started = true;
  if (operation->cancelled()) {
    operation->started = false;
    Future<void> stopping = stopStartedAgent(operation);
    co_await stopping;
    co_return;
  }
  // The backend's flag and the heartbeat.
  if (operation->cloudInLocalMode()) {
    DeveloperComputerService& computer = services.developerComputer();
    Future<std::optional<DeveloperComputerRegistration>> loading = computer.loadRegistration();
    std::optional<DeveloperComputerRegistration> registration = co_await loading;
    if (registration) {
      Future<void> marking =
          computer.markRemoteDevEnabled(true, operation->organizationId(), *registration);
      co_await marking;
      operation->markedOn = true;
    }
  }
  // A cancel now also takes the backend's flag back.
  if (operation->cancelled()) {
    operation->started = false;
    Future<void> stopping = stopStartedAgent(operation);
    co_await stopping;
    co_return;
  }
  // The tools are checked again, quietly.
  if (operation->mounted && operation->self->callbacks_.refreshToolsQuietly) {
    Future<void> refreshing = operation->self->callbacks_.refreshToolsQuietly();
    co_await refreshing;
  }
  if (operation->mounted) operation->self->notifyListeners();
}

Future<void> RemoteDevelopmentSectionState::stopStartedAgent(std::shared_ptr<Operation> operation) {
  // The backend first, as a switch-off does: the flag off and a last heartbeat. Its failure is
  // logged; the agent stops all the same.
  if (operation->markedOn) {
    operation->markedOn = false;
    Future<std::exception_ptr> telling = markBackendOff(operation);
    co_await telling;
  }
  Future<void> stopping = operation->services.agent->stopLocalRemoteDevelopment();
  co_await stopping;
}

Future<std::exception_ptr> RemoteDevelopmentSectionState::markBackendOff(
    std::shared_ptr<Operation> operation) {
  DeveloperComputerService& computer = operation->services.developerComputer();
  Future<std::optional<DeveloperComputerRegistration>> loading = computer.loadRegistration();
  std::optional<DeveloperComputerRegistration> registration = co_await loading;
  if (!registration) co_return nullptr;
  operation->calledBackend = true;
  std::exception_ptr failure;
  try {
    Future<void> marking =
        computer.markRemoteDevEnabled(false, operation->organizationId(), *registration);
    co_await marking;
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    QnLogger::error("[RemoteDevelopment] backend could not be told remote development is off",
                    failure);
  }
  co_return failure;
}

Future<void> RemoteDevelopmentSectionState::runDisableSteps(std::shared_ptr<Operation> operation) {
  const RemoteDevelopmentServices services = operation->services;
  // The cloud access mode of local mode: the backend's flag off and a last heartbeat. Its
  // failure is shown after the stop.
  std::optional<std::string> backendFailure;
  if (operation->cloudInLocalMode()) {
    Future<std::exception_ptr> telling = markBackendOff(operation);
    std::exception_ptr failure = co_await telling;
    if (failure) backendFailure = DeveloperComputerService::formatRemoteDevBackendError(failure);
  }
  // A cancel ends here and leaves the agent running, unless the backend has been told it is
  // off: then agent, tunnel and code-servers must stop as well.
  if (operation->cancelled() && !operation->calledBackend) co_return;
  // The agent, its tunnel and the code-servers stop.
  Future<void> stopping = services.agent->stopLocalRemoteDevelopment();
  co_await stopping;
  // The backend's failure, after the stop.
  if (backendFailure) operation->showSnackBar(*backendFailure);
  // Unless cancelled, the tools are checked again, quietly.
  if (operation->cancelled()) co_return;
  if (operation->mounted && operation->self->callbacks_.refreshToolsQuietly) {
    Future<void> refreshing = operation->self->callbacks_.refreshToolsQuietly();
    co_await refreshing;
  }
  if (operation->mounted) operation->self->notifyListeners();
}

Future<bool> RemoteDevelopmentSectionState::confirmLocalNetworkActivation(Gtk::Widget* window) {
  ui::Navigator* navigator = ui::Navigator::of(*window);
  if (!navigator) co_return false;
  // A tap outside the dialog closes it: no.
  Future<std::optional<bool>> shown =
      navigator->showDialog<bool>([] { return new LocalNetworkActivationConfirmDialog(); });
  std::optional<bool> answer = co_await shown;
  co_return answer.value_or(false);
}

Future<bool> RemoteDevelopmentSectionState::ensureCloudRegistration(
    std::shared_ptr<Operation> operation) {
  const RemoteDevelopmentServices services = operation->services;
  // Without an organization, the dialog that one is needed.
  const std::string organizationId = operation->organizationId();
  if (organizationId.empty()) {
    if (!operation->mounted) co_return false;
    ui::Navigator* navigator = ui::Navigator::of(operation->self->window_);
    if (!navigator) co_return false;
    const AppLocalizations& l10n = currentAppLocalizations();
    const std::string title = l10n.local_cloud_remote_development_org_required_title();
    const std::string text = l10n.local_cloud_remote_development_org_required_message();
    std::vector<ui::AlertAction> actions = {{l10n.orvanta_action_close(), ui::ButtonStyle::filled,
                                             std::any(), "remote-dev-org-required-close"}};
    Future<std::optional<std::monostate>> shown = navigator->showDialog([title, text, actions] {
      ui::DialogSurface* dialog = ui::buildAlertDialog(title, text, actions);
      ui::setAutomationId(*dialog, "remote-dev-org-required-dialog");
      return dialog;
    });
    co_await shown;
    co_return false;
  }
  // This computer's registration, and its public host name and overview address in the settings.
  std::exception_ptr failure;
  try {
    Future<DeveloperComputerRegistration> registering =
        services.developerComputer().ensureRegistered(g_get_host_name(), organizationId);
    DeveloperComputerRegistration registration = co_await registering;
    Future<void> hostname = services.config->setCloudPublicHostname(registration.publicHostname);
    co_await hostname;
    Future<void> overview = services.config->setCloudOverviewUrl(registration.overviewUrl);
    co_await overview;
  } catch (...) {
    failure = std::current_exception();
  }
  // A failed registration said in a snack bar.
  if (failure) {
    QnLogger::error("[RemoteDevelopment] computer registration failed", failure);
    operation->showSnackBar(DeveloperComputerService::formatRemoteDevBackendError(failure));
    co_return false;
  }
  co_return true;
}

// ---- Prerequisites ----

Future<std::vector<DeveloperToolStatus>>
RemoteDevelopmentSectionState::missingRemoteDevelopmentPrerequisites(
    CodeServerControllerService* controller, DeveloperWorkspaceSnapshot snapshot) {
  std::vector<DeveloperToolStatus> missing;
  Future<std::optional<DeveloperToolStatus>> codeServer = missingCodeServerTool(controller, snapshot);
  if (std::optional<DeveloperToolStatus> tool = co_await codeServer) missing.push_back(*tool);
  if (std::optional<DeveloperToolStatus> tool = missingOrvantaExtensionTool(snapshot)) {
    missing.push_back(*tool);
  }
  co_return missing;
}

Future<std::optional<DeveloperToolStatus>> RemoteDevelopmentSectionState::missingCodeServerTool(
    CodeServerControllerService* controller, DeveloperWorkspaceSnapshot snapshot) {
  // Asked afresh: a code-server installed after the last tool check counts.
  Future<bool> looking = controller->isCodeServerInstalled();
  if (co_await looking) co_return std::nullopt;
  std::optional<DeveloperToolStatus> status = snapshot.toolByExecutable(kCodeServer);
  if (!status) {
    DeveloperToolStatus fallback = ProjectToolRequirements::codeServerFallbackStatus();
    fallback.versionLabel = "Nicht installiert";
    co_return fallback;
  }
  status->installed = false;
  if (json_fields::trimmed(status->versionLabel).empty()) status->versionLabel = "Nicht installiert";
  co_return status;
}

std::optional<DeveloperToolStatus> RemoteDevelopmentSectionState::missingOrvantaExtensionTool(
    const DeveloperWorkspaceSnapshot& snapshot) {
  std::optional<DeveloperToolStatus> status = snapshot.toolByExecutable("orvanta-extension");
  if (!status) return ProjectToolRequirements::orvantaExtensionFallbackStatus();
  if (status->installed) return std::nullopt;
  return status;
}

// ---- The access mode ----

Future<void> RemoteDevelopmentSectionState::setNetworkAccess(Access access) {
  return runSetNetworkAccess(mounted_.handle(), this, access);
}

Future<void> RemoteDevelopmentSectionState::runSetNetworkAccess(
    ui::Mounted mounted, RemoteDevelopmentSectionState* self, Access access) {
  if (!mounted) co_return;
  const RemoteDevelopmentServices services = self->services_;
  // Only while neither the agent nor a code-server runs, and for another mode.
  if (services.agent->isServerRunning() || access == services.config->networkAccess()) co_return;
  for (const CodeServerInstance& instance : services.controller->listInstances()) {
    if (instance.isRunning()) co_return;
  }
  // The new mode stays stored whatever the restart does. The restart takes the panel's
  // snapshot as it is then, or (the panel gone meanwhile) as it was.
  std::optional<DeveloperWorkspaceSnapshot> snapshot(self->snapshot_);
  std::exception_ptr failure;
  try {
    Future<void> storing = services.config->setNetworkAccess(access);
    co_await storing;
    if (mounted) snapshot.emplace(self->snapshot_);
    Future<void> restarting = services.agent->restartForNetworkAccessChange(*snapshot);
    co_await restarting;
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) QnLogger::error("[RemoteDevelopment] changing the access failed", failure);
  if (!mounted) co_return;
  if (failure) {
    self->showSnackBar(kChangeFailed +
                       DeveloperComputerService::formatRemoteDevBackendError(failure));
  }
  // The panel shows the mode.
  self->notifyListeners();
}

// ---- A project's code-server ----

Future<void> RemoteDevelopmentSectionState::startProjectCodeServer(WorkspaceProject project) {
  return runStartProject(mounted_.handle(), this, std::move(project));
}

Future<void> RemoteDevelopmentSectionState::runStartProject(ui::Mounted mounted,
                                                            RemoteDevelopmentSectionState* self,
                                                            WorkspaceProject project) {
  if (!mounted) co_return;
  const RemoteDevelopmentServices services = self->services_;
  const DeveloperWorkspaceSnapshot snapshot = self->snapshot_;
  // A code-server installed since the last tool check is not missing.
  std::vector<DeveloperToolStatus> missing =
      ProjectToolRequirements::missingRemoteDevelopmentToolsForProject(snapshot, project);
  const auto isCodeServer = [](const DeveloperToolStatus& tool) {
    return tool.executable == kCodeServer;
  };
  if (std::any_of(missing.begin(), missing.end(), isCodeServer)) {
    Future<bool> looking = services.controller->isCodeServerInstalled();
    const bool installed = co_await looking;
    if (!mounted) co_return;
    if (installed) std::erase_if(missing, isCodeServer);
  }
  // Missing tools: the dialog that names them.
  if (!missing.empty()) {
    if (self->callbacks_.showMissingTools) {
      Future<void> shown = self->callbacks_.showMissingTools(project, std::move(missing));
      co_await shown;
    }
    co_return;
  }
  // The card offers Clone instead.
  if (DeveloperWorkspaceService::projectNeedsClone(project)) co_return;
  // The project's code-server, and the agent's snapshot with it.
  std::exception_ptr failure;
  try {
    Future<CodeServerInstance> starting = services.controller->startLocal(
        project.id, project.path, project.slug, project.repositories, snapshot.workspaceRoot());
    co_await starting;
    services.agent->updateLocalSnapshot(snapshot);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!mounted) co_return;
  // A failed start said in a snack bar.
  if (failure) {
    self->showSnackBar(kStartFailed + errorMessage(failure));
    co_return;
  }
  self->notifyListeners();
}

Future<void> RemoteDevelopmentSectionState::stopProjectCodeServer(WorkspaceProject project) {
  return runStopProject(mounted_.handle(), this, std::move(project));
}

Future<void> RemoteDevelopmentSectionState::runStopProject(ui::Mounted mounted,
                                                           RemoteDevelopmentSectionState* self,
                                                           WorkspaceProject project) {
  if (!mounted) co_return;
  CodeServerControllerService* controller = self->services_.controller;
  std::exception_ptr failure;
  try {
    Future<CodeServerInstance> stopping =
        controller->stopLocal(std::optional<std::string>(project.id), project.slug);
    co_await stopping;
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) QnLogger::error("[RemoteDevelopment] code-server stop failed", failure);
  if (!mounted) co_return;
  // A failed stop is said, as a failed start is.
  if (failure) self->showSnackBar(kStopFailed + errorMessage(failure));
  self->notifyListeners();
}

}  // namespace orvanta::main_scaffold
