#include "app/screens/main_scaffold/main_scaffold_state.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "app/core/di.h"
#include "app/core/logger.h"
#include "app/models/json_fields.h"
#include "app/routing/app_routes.h"
#include "app/screens/failure_message.h"
#include "app/screens/main_scaffold/main_scaffold.h"
#include "app/screens/main_scaffold/remote_development/remote_development_panel.h"
#include "app/screens/main_scaffold/settings/settings_screen.h"
#include "app/screens/main_scaffold/tool_check/tool_check_view.h"
#include "app/services/auth_session_service.h"
#include "app/services/developer_workspace/developer_workspace_service.h"
#include "app/ui/app_localizations_scope.h"
#include "app/widgets/organization_switcher_dialog.h"
#include "platform/async/frame.h"
#include "platform/crash/stack_trace.h"
#include "platform/ui/messenger.h"
#include "platform/ui/navigator.h"

namespace orvanta {

MainScaffold::MainScaffold() : Gtk::Box(Gtk::ORIENTATION_VERTICAL) {
  set_hexpand(true);
  set_vexpand(true);
  state_ = std::make_unique<main_scaffold::MainScaffoldState>(*this);
}

MainScaffold::~MainScaffold() { state_.reset(); }

namespace main_scaffold {

using platform::Future;
using platform::ui::Mounted;

DesktopSection& persistedMainScaffoldSection() {
  static DesktopSection section = DesktopSection::projects;
  return section;
}

MainScaffoldState::MainScaffoldState(MainScaffold& window)
    : window_(window), mounted_(Mounted::of(window)) {
  // The services this window works with.
  session_ = &di.get<AuthSessionService>();
  workspace_ = &di.get<DeveloperWorkspaceService>();
  // The sign-in state it starts from, for telling later changes apart.
  lastInitialized_ = session_->initialized();
  lastSignedIn_ = session_->isAuthenticated();
  // The window follows the session's sign-in and sign-out.
  sessionSubscription_ = session_->addListener([this] { handleSessionAuthGateChanged(); });
  // The installation queue.
  ToolInstallQueueService& installQueue = di.get<ToolInstallQueueService>();
  // Finished installations and those that need the user, as they come.
  finishedTasksSubscription_.cancel();
  finishedTasksSubscription_ = installQueue.finishedTasks().listen(
      [this](const ToolInstallQueueService::TaskPtr& task) { handleInstallTaskFinished(task); });
  userActionSubscription_.cancel();
  userActionSubscription_ = installQueue.userActionRequired().listen(
      [this](const ToolInstallQueueService::TaskPtr& task) { handleInstallUserAction(task); });
  // The window's model: the holder, the section, the project filter, the listenables.
  model_ = std::make_unique<MainWindowModel>(window_,
                                             WorkspaceSnapshotNotifier::create(snapshotCallbacks()),
                                             installQueue, persistedMainScaffoldSection());
  sectionPersistSubscription_ = model_->sectionNotifier().addListener([this] {
    persistSectionSelection();
    // The remote development panel's state goes with its section.
    if (model_->sectionNotifier().value() != DesktopSection::remoteDevelopment) {
      releaseRemoteDevelopmentState();
    }
  });
  // The workspace's first load.
  model_->workspaceNotifier().ensureStarted();
  // The tray's requests to show a section.
  trayIconService_ = &di.get<TrayIconService>();
  traySubscription_ =
      trayIconService_->navigationRequest().addListener([this] { handleTrayNavigation(); });
  // The tray's menu follows the workspace's projects, from the first frame on.
  trayMenuSubscription_ = model_->workspaceNotifier().addListener([this] { syncTrayMenu(); });
  const Mounted mounted = mounted_;
  platform::afterFrame(platform::ui::whileMounted(mounted, [this] { syncTrayMenu(); }));
  // The deep links' handler: the service keeps it beyond this window.
  deepLinks_ = &di.get<OrvantaDeepLinkService>();
  deepLinks_->setOpenProjectHandler(
      platform::ui::whileMounted(mounted, [mounted, self = this](OrvantaOpenProjectDeepLink link) {
        return runOpenProjectDeepLink(mounted, self, std::move(link));
      }));
  // A deep link that came before the window, after its first frame.
  platform::afterFrame(platform::ui::whileMounted(mounted, [this] {
    if (const auto& pending = deepLinks_->pendingOpenProject()) {
      platform::spawn(handleOpenProjectDeepLink(*pending));
    }
  }));

  toolCheckFlagSubscription_ = model_->toolCheckFlag().addListener([this] {
    // A cleared flag ends the check view's state, a raised one asks for a fresh one.
    toolCheck_->endRun();
    if (session_->initialized() && session_->isAuthenticated()) rebuild();
  });
  // The sections.
  toolCheck_ = std::make_unique<ToolCheckSection>(*model_, *session_, *workspace_);
  devSetup_ = std::make_unique<DevSetupSection>(*model_, *this, *session_, *workspace_);
  projects_ = std::make_unique<ProjectsSection>(*model_, *this, *session_, *workspace_);
  shell_ = std::make_unique<ShellSection>(*model_, *this, *session_);
  rebuild();
}

MainScaffoldState::~MainScaffoldState() {
  // The window is no longer the one last built.
  clearLastBuiltWindow(&window_);
  // The subscriptions end, and with the section's the remote development state.
  sessionSubscription_.cancel();
  finishedTasksSubscription_.cancel();
  userActionSubscription_.cancel();
  traySubscription_.cancel();
  trayMenuSubscription_.cancel();
  sectionPersistSubscription_.cancel();
  releaseRemoteDevelopmentState();
  // The tool check's state and the workspace's notifier go; the sections' content leaves its
  // parent.
  toolCheckFlagSubscription_.cancel();
  toolCheck_.reset();
  model_->workspaceNotifier().dispose();
  if (settingsContent_) {
    if (Gtk::Container* parent = settingsContent_->get_parent()) parent->remove(*settingsContent_);
    releaseSettingsContent(settingsContent_);
    settingsContent_ = nullptr;
  }
  // The sections end here, before the model and the services they hold.
  shell_.reset();
  projects_.reset();
  devSetup_.reset();
}

std::optional<GitIdentity> MainScaffoldState::expectedIdentity() const {
  return gitIdentityOf(session_);
}

Future<DeveloperWorkspaceSnapshot> MainScaffoldState::loadSnapshotAfterFrame(
    AuthSessionService* session, DeveloperWorkspaceService* workspace,
    std::optional<GitIdentity> identity) {
  co_await platform::nextFrame();
  co_return co_await workspace->loadSnapshot(session->selectedOrganization(), session->projects(),
                                             identity);
}

WorkspaceSnapshotNotifier::Callbacks MainScaffoldState::snapshotCallbacks() {
  // The loads may end after the window has gone: they capture the services, never the window.
  AuthSessionService* session = session_;
  DeveloperWorkspaceService* workspace = workspace_;
  auto identity = [session]() -> std::optional<GitIdentity> { return gitIdentityOf(session); };
  WorkspaceSnapshotNotifier::Callbacks callbacks;
  callbacks.hasStoredStatuses = [workspace] { return workspace->hasPersistedToolStatuses(); };
  // The window's first load starts after its first frame, which shows the layout without the
  // snapshot: the load's scans and requests would hold that frame back.
  auto firstLoad = std::make_shared<bool>(true);
  callbacks.initialLoad = [session, workspace, identity, firstLoad] {
    const bool first = std::exchange(*firstLoad, false);
    if (session->loadFailure()) return reloadAccountThenSnapshot(session, workspace);
    if (first) return loadSnapshotAfterFrame(session, workspace, identity());
    return workspace->loadSnapshot(session->selectedOrganization(), session->projects(),
                                   identity());
  };
  callbacks.reuseReload = [session, workspace, identity](DeveloperWorkspaceSnapshot current) {
    return workspace->loadSnapshot(session->selectedOrganization(), session->projects(),
                                   identity(), std::move(current));
  };
  callbacks.toolRefresh = [workspace, identity](DeveloperWorkspaceSnapshot current) {
    return workspace->refreshToolStatuses(std::move(current), identity());
  };
  callbacks.toolCheckChanged = platform::ui::whileMounted(mounted_, [this] {
    model_->toolCheckFlag().setValue(model_->workspaceNotifier().toolCheckRequired());
  });
  return callbacks;
}

// ---- Reloads and the organization switch ----

Future<DeveloperWorkspaceSnapshot> MainScaffoldState::reloadAccountThenSnapshot(
    AuthSessionService* session, DeveloperWorkspaceService* workspace) {
  try {
    co_await session->refreshSession();
  } catch (...) {
    // Kept by the session as its load failure, which the projects tab shows.
  }
  Future<DeveloperWorkspaceSnapshot> loaded = workspace->loadSnapshot(
      session->selectedOrganization(), session->projects(), gitIdentityOf(session));
  DeveloperWorkspaceSnapshot snapshot = co_await loaded;
  co_return snapshot;
}

Future<void> MainScaffoldState::restartWorkspaceSnapshot(bool quiet, bool refreshToolsOnly,
                                                         bool reuseTools) {
  return model_->workspaceNotifier().restart(quiet, refreshToolsOnly, reuseTools);
}

Future<void> MainScaffoldState::showOrganizationSwitcher(AuthSessionService* session) {
  // A failed refresh of the organizations is said too, so the button does not seem dead.
  return switchOrganizationByDialog(
      window_, session, [this](std::string id) { return selectOrganization(std::move(id)); },
      [this](OrganizationSwitchFailure stage, std::exception_ptr failure) {
        showSnackBar(failureMessage(appLocalizationsOf(window_), failure,
                                    stage == OrganizationSwitchFailure::refresh
                                        ? "[MainScaffold] The organizations could not be loaded"
                                        : "[MainScaffold] The organization could not be switched"));
      });
}

Future<void> MainScaffoldState::selectOrganization(std::string organizationId) {
  return refreshOrganizationContext(mounted_, this, std::move(organizationId));
}

Future<void> MainScaffoldState::refreshOrganizationContext(Mounted mounted,
                                                           MainScaffoldState* self,
                                                           std::string organizationId) {
  AuthSessionService* session = self->session_;
  std::exception_ptr failure;
  try {
    co_await session->selectOrganization(organizationId);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!mounted) {
    if (failure) std::rethrow_exception(failure);
    co_return;
  }
  if (failure) {
    // The session holds the new selection without projects: the window follows it, so that
    // the old organization's projects do not stay on screen.
    spawn(patchWorkspaceSnapshotForSession(mounted, self));
    std::rethrow_exception(failure);
  }
  if (const std::optional<std::string>& filter =
          self->model_->devSetupProjectFilterNotifier().value()) {
    const auto& projects = session->projects();
    const bool listed = std::any_of(projects.begin(), projects.end(),
                                    [&](const UserProject& p) { return p.id == *filter; });
    if (!listed) self->model_->devSetupProjectFilterNotifier().setValue(std::nullopt);
  }
  Future<void> patch = patchWorkspaceSnapshotForSession(mounted, self);
  if (self->model_->sectionNotifier().value() != DesktopSection::settings) co_await patch;
}

Future<void> MainScaffoldState::patchWorkspaceSnapshotForSession(Mounted mounted,
                                                                 MainScaffoldState* self) {
  std::shared_ptr<WorkspaceSnapshotNotifier> holder = self->model_->sharedWorkspaceNotifier();
  if (!holder->snapshot()) {
    co_await holder->restart(true, false, true);
    co_return;
  }
  AuthSessionService* session = self->session_;
  const WorkspaceSnapshotNotifier::LoadTicket ticket = holder->beginLoad();
  std::optional<DeveloperWorkspaceSnapshot> loaded;
  std::exception_ptr failure;
  try {
    loaded = co_await self->workspace_->loadSnapshot(session->selectedOrganization(),
                                                     session->projects(), self->expectedIdentity(),
                                                     *holder->snapshot());
  } catch (...) {
    failure = std::current_exception();
  }
  if (!mounted) co_return;
  if (failure) {
    QnLogger::error("[MainScaffold] Workspace snapshot for the organization failed", failure,
                    platform::crash::captureStackTrace());
    if (holder->isNewestLoad(ticket)) {
      self->showSnackBar(catalogueFailureText(appLocalizationsOf(self->window_), failure)
                             .value_or(errorMessage(failure)));
    }
    holder->storeFailure(ticket, failure);
    co_return;
  }
  holder->storeLoaded(ticket, std::move(*loaded));
}

// ---- Session gate, links, tray ----

void MainScaffoldState::handleSessionAuthGateChanged() {
  const bool initialized = session_->initialized();
  const bool signedIn = session_->isAuthenticated();
  if (initialized == lastInitialized_ && signedIn == lastSignedIn_) return;
  lastInitialized_ = initialized;
  lastSignedIn_ = signedIn;
  rebuild();
  if (signedIn) {
    if (const auto& pending = deepLinks_->pendingOpenProject()) {
      spawn(handleOpenProjectDeepLink(*pending));
    }
  }
}

Future<void> MainScaffoldState::handleOpenProjectDeepLink(OrvantaOpenProjectDeepLink link) {
  return runOpenProjectDeepLink(mounted_, this, std::move(link));
}

Future<void> MainScaffoldState::runOpenProjectDeepLink(Mounted mounted, MainScaffoldState* self,
                                                       OrvantaOpenProjectDeepLink link) {
  // A window whose route is leaving (replaced, fading out) leaves the link to the next one.
  if (!mounted) co_return;
  if (std::shared_ptr<platform::ui::Route> route = platform::ui::Route::of(self->window_);
      route && !route->isActive()) {
    co_return;
  }
  // The window comes to the front.
  self->trayIconService_->showMainWindow();
  // Only with a signed-in session.
  AuthSessionService* session = self->session_;
  if (!session->isAuthenticated()) co_return;
  // The link's organization, when it names another: the slug must match exactly.
  const std::string slug = json_fields::trimmed(link.organizationSlug.value_or(""));
  if (!slug.empty()) {
    const auto& organizations = session->organizations();
    auto match = std::find_if(organizations.begin(), organizations.end(),
                              [&](const UserOrganization& o) { return o.slug == slug; });
    if (match != organizations.end() &&
        match->id != session->selectedOrganizationId().value_or("")) {
      std::exception_ptr failure;
      try {
        co_await self->selectOrganization(match->id);
      } catch (...) {
        failure = std::current_exception();
      }
      if (!mounted) co_return;
      if (failure) {
        // Said; the link stays pending for a later try.
        self->showSnackBar(failureMessage(appLocalizationsOf(self->window_), failure,
                                          "[MainScaffold] The link's organization"));
        co_return;
      }
    }
  }
  // Dev setup with the project.
  co_await self->activateDevSetupTab(link.projectId);
  // The link has been followed.
  if (mounted) self->deepLinks_->consumePendingOpenProject();
}

Future<void> MainScaffoldState::activateDevSetupTab(std::optional<std::string> projectId) {
  if (mounted()) {
    model_->devSetupProjectFilterNotifier().setValue(std::move(projectId));
    model_->sectionNotifier().setValue(DesktopSection::devSetup);
  }
  return Future<void>::ready();
}

void MainScaffoldState::handleTrayNavigation() {
  std::optional<TrayNavigationTarget> target = trayIconService_->navigationRequest().value();
  if (!target || !mounted()) return;
  trayIconService_->navigationRequest().setValue(std::nullopt);
  switch (*target) {
    case TrayNavigationTarget::devSetup:
      spawn(activateDevSetupTab());
      break;
    case TrayNavigationTarget::settings:
      model_->sectionNotifier().setValue(DesktopSection::settings);
      break;
    case TrayNavigationTarget::projects:
      model_->sectionNotifier().setValue(DesktopSection::projects);
      break;
    case TrayNavigationTarget::mainWindow:
      break;
  }
}

// The Linux tray bridge has no menu: nothing to bring in line.
void MainScaffoldState::syncTrayMenu() {}

void MainScaffoldState::persistSectionSelection() {
  persistedMainScaffoldSection() = model_->sectionNotifier().value();
}

// ---- Sign-out ----

Future<void> MainScaffoldState::logout() { return runLogout(mounted_, this); }

Future<void> MainScaffoldState::runLogout(Mounted mounted, MainScaffoldState* self) {
  co_await self->session_->logout();
  if (!mounted) co_return;
  if (platform::ui::Navigator* navigator = platform::ui::Navigator::of(self->window_)) {
    std::shared_ptr<platform::ui::Route> route = platform::ui::Route::of(self->window_);
    if (route && route->isActive()) {
      spawn(navigator->pushReplacementNamed(AppRoutes::kSignIn));
    }
  }
}

// ---- Helpers ----

void MainScaffoldState::showSnackBar(const std::string& text) {
  platform::ui::Messenger* messenger = platform::ui::Messenger::of(window_);
  if (!messenger || text.empty()) return;
  platform::ui::SnackBar bar;
  bar.text = text;
  messenger->showSnackBar(std::move(bar));
}

}  // namespace main_scaffold
}  // namespace orvanta
