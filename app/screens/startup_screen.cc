#include "app/screens/startup_screen.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <optional>
#include <vector>

#include "app/core/app_version_info.h"
#include "app/core/di.h"
#include "app/core/logger.h"
#include "app/models/json_fields.h"
#include "app/routing/app_routes.h"
#include "app/services/app_update_service.h"
#include "app/services/app_version_check_service.h"
#include "app/services/auth_session_service.h"
#include "app/services/context_sign_in.h"
#include "app/services/developer_workspace/developer_workspace_service.h"
#include "app/services/developer_workspace/editor_trust_settings_service.h"
#include "app/services/remote_development/workspace_agent_service.h"
#include "app/services/workspace_context_service.h"
#include "app/ui/app_localizations_scope.h"
#include "app/ui/root_keys.h"
#include "app/widgets/local_client_shell.h"
#include "app/widgets/update_available_dialog.h"
#include "platform/async/frame.h"
#include "platform/crash/stack_trace.h"
#include "platform/ui/messenger.h"
#include "platform/ui/navigator.h"
#include "platform/ui/route_handover.h"

namespace orvanta {

std::string StartupScreen::checkingToolLine(const std::string& displayName) {
  return "Prüfe " + displayName + "…";
}

StartupScreen::StartupScreen() : Gtk::Box(Gtk::ORIENTATION_VERTICAL) {
  set_hexpand(true);
  set_vexpand(true);
  body_ = Gtk::manage(new LocalClientLaunchBody(shownStatusLine()));
  pack_start(*body_, Gtk::PACK_EXPAND_WIDGET);
  // The bootstrap starts once the screen's first frame has been painted: the answers of its
  // requests and of the secret store are dispatched above the frame clock's priority, so started
  // at once they would hold that frame back. It starts also when the screen has gone meanwhile
  // (and then only finishes its service calls).
  platform::afterFrame([mounted = platform::ui::Mounted::of(*this), screen = this] {
    spawn(bootstrap(mounted, screen));
  });
}

std::string StartupScreen::shownStatusLine() const {
  return statusLine_ ? *statusLine_ : appLocalizationsOf(*this).local_startup_preparing();
}

void StartupScreen::setStatusLine(std::string line) {
  statusLine_ = std::move(line);
  body_->setMessage(shownStatusLine());
}

// --- The version check and the self-update -----------------------------------------------------

void StartupScreen::showPendingUpdateFailureSnackBar(const AppUpdateFailureInfo& failure) {
  (void)failure;
  if (!rootNavigatorKey.currentState()) return;
  platform::ui::Messenger* messenger = rootScaffoldMessengerKey.currentState();
  if (!messenger) return;
  platform::ui::SnackBar snackBar;
  snackBar.text = currentAppLocalizations().local_update_install_previous_failed(
      AppUpdateService::windowsUpdateResultLogPath());
  snackBar.duration = kPendingUpdateFailureDuration;
  snackBar.persistent = false;
  messenger->showSnackBar(std::move(snackBar));
}

platform::Future<void> StartupScreen::installWorkspaceUpdate(platform::ui::Mounted mounted,
                                                            StartupScreen* screen,
                                                            std::string latestVersionLabel,
                                                            RemoteAppUpdateAsset asset) {
  // Said in the log,
  QnLogger::info("[Startup] Workspace auto-update " + AppVersionInfo::versionLabel() + " -> " +
                 latestVersionLabel);
  // and on the screen.
  if (mounted) screen->setStatusLine(kSelfUpdateLine);
  // A started installer ends the process from within the update service.
  try {
    AppUpdateSession update = di.get<AppUpdateService>().install(std::move(asset));
    while (true) {
      std::optional<AppUpdateProgress> progress = co_await update.stream.next();
      if (!progress) break;
      if (progress->state == AppUpdateState::failed) {
        QnLogger::error("[Startup] Workspace auto-update failed: " + progress->message.value_or(""));
        update.stream.cancel();
        break;
      }
    }
  } catch (...) {
    QnLogger::error("[Startup] Workspace auto-update error", std::current_exception(),
                    platform::crash::captureStackTrace());
  }
}

// ------------------------------------------------------------------------------------------------

platform::Future<void> StartupScreen::prepareWorkspaceIfNeeded(platform::ui::Mounted mounted,
                                                              StartupScreen* screen,
                                                              AuthSessionService* session) {
  // Nothing to prepare when signed out,
  if (!session->isAuthenticated()) co_return;
  DeveloperWorkspaceService* workspace = &di.get<DeveloperWorkspaceService>();
  // nor with a usable tool-status cache.
  bool cached = co_await workspace->hasPersistedToolStatuses();
  if (cached) co_return;
  // The identity git is expected to have: the account's name and e-mail address.
  GitIdentity identity;
  if (const std::optional<AuthenticatedUser>& user = session->user()) {
    identity.name = json_fields::trimmed(user->name);
    identity.email = json_fields::trimmed(user->email);
  }
  if (mounted) screen->setStatusLine(kToolCheckLine);
  // The first tool check; the statuses of its done event are kept.
  std::vector<DeveloperToolStatus> tools;
  try {
    platform::Stream<ToolCheckProgress> progress = workspace->inspectToolsWithProgress(identity);
    while (true) {
      std::optional<ToolCheckProgress> event = co_await progress.next();
      if (!event) break;
      if (!mounted) {
        // The screen is gone: the check goes on in the service and is kept there; nothing else
        // of the preparation runs.
        progress.cancel();
        co_return;
      }
      if (event->done) {
        tools = event->completedTools();
        continue;
      }
      auto checking = std::find_if(event->items.begin(), event->items.end(), [](const auto& item) {
        return item.status == ToolCheckItemStatus::checking;
      });
      if (checking != event->items.end()) screen->setStatusLine(checkingToolLine(checking->name));
    }
  } catch (...) {
    QnLogger::error("[Startup] Tool check failed", std::current_exception(),
                    platform::crash::captureStackTrace());
  }
  // orv, installed without asking when the check found it missing.
  if (!tools.empty()) {
    try {
      tools = co_await workspace->autoInstallOrvCliIfNeeded(tools);
    } catch (...) {
      QnLogger::error("[Startup] orv CLI auto-install failed", std::current_exception(),
                      platform::crash::captureStackTrace());
    }
  }
  // The editors' trust settings.
  try {
    co_await workspace->editorTrustSettings().ensureConfigured();
  } catch (...) {
    QnLogger::error("[Startup] editor trust settings failed", std::current_exception(),
                    platform::crash::captureStackTrace());
  }
  // The git configuration, for a complete identity and a tool list.
  if (identity.isConfigured() && !tools.empty()) {
    if (mounted) screen->setStatusLine(kGitConfigLine);
    try {
      tools = co_await workspace->autoConfigureGitIfNeeded(identity.email, identity.email,
                                                           identity.name, tools);
    } catch (...) {
      QnLogger::error("[Startup] Git auto-config failed", std::current_exception(),
                      platform::crash::captureStackTrace());
    }
  }
}

platform::Future<void> StartupScreen::bootstrap(platform::ui::Mounted mounted,
                                                StartupScreen* screen) {
  bool failed = false;
  try {
    // The services.
    AuthSessionService* session = &di.get<AuthSessionService>();
    AppVersionCheckService* versionCheck = &di.get<AppVersionCheckService>();
    WorkspaceContextService* contextService = &di.get<WorkspaceContextService>();

    // The version check runs beside the steps below and is awaited before the hand-over.
    platform::Future<std::optional<AppVersionCheckResult>> pendingVersionCheck =
        versionCheck->checkForUpdate();

    // The workspace context.
    const WorkspaceContext context = contextService->load();

    // Workspace mode: the workspace's backend and the one-time bootstrap token; the
    // stored session; workspace mode: the workspace's organization. No progress line of their
    // own: local_startup_preparing stays.
    co_await signInForContext(session, contextService, context);

    // The first-run preparation.
    co_await prepareWorkspaceIfNeeded(mounted, screen, session);

    // Workspace mode: the workspace defaults, the snapshot when signed in, and the agent
    // (bound already by the start before the first screen, unless that failed).
    if (context.isWorkspace()) {
      DeveloperWorkspaceService* workspace = &di.get<DeveloperWorkspaceService>();
      co_await workspace->ensureWorkspaceDefaults();
      std::optional<DeveloperWorkspaceSnapshot> snapshot;
      if (session->isAuthenticated()) {
        snapshot =
            co_await workspace->loadSnapshot(session->selectedOrganization(), session->projects());
      }
      co_await di.get<WorkspaceAgentService>().startIfNeeded(std::move(snapshot));
    }

    // The version check's result (none without an update), and a failed earlier update.
    std::optional<AppVersionCheckResult> update = co_await pendingVersionCheck;
    std::optional<AppUpdateFailureInfo> pendingFailure =
        co_await AppUpdateService::consumePendingUpdateFailure();

    // Workspace mode: an installable update is installed without asking.
    if (context.isWorkspace() && update && update->asset) {
      co_await installWorkspaceUpdate(mounted, screen, update->latestVersionLabel, *update->asset);
    }

    // The hand-over, in this turn: the next screen is built at once and painted in the next
    // frame (after the next frame, it waited up to two frame intervals more).
    if (mounted) {
      platform::ui::replaceRouteWhenCurrent(
          *screen,
          [session] {
            return std::string(session->isAuthenticated() ? AppRoutes::kHome : AppRoutes::kSignIn);
          },
          platform::ui::HandoverTime::now);
      // Local mode: the version dialog on the root navigator.
      // (On the navigator of this start, and only while it is there.)
      platform::ui::Navigator* root = rootNavigatorKey.currentState();
      if (!context.isWorkspace() && update && root) {
        AppVersionCheckResult result = *update;
        auto show = platform::ui::whileMounted(platform::ui::Mounted::of(*root), [root, result] {
          spawn(showVersionCheckResultDialog(*root, result));
        });
        platform::afterFrame(show);
      }
      // A failed earlier update's notice, after the hand-over's frame.
      if (pendingFailure) {
        AppUpdateFailureInfo failure = *pendingFailure;
        platform::afterFrame([failure] { showPendingUpdateFailureSnackBar(failure); });
      }
    }
  } catch (...) {
    QnLogger::error("[Startup] Exception during bootstrap", std::current_exception(),
                    platform::crash::captureStackTrace());
    failed = true;
  }
  if (failed && mounted) {
    platform::ui::replaceRouteWhenCurrent(
        *screen, [] { return std::string(AppRoutes::kSignIn); }, platform::ui::HandoverTime::now);
  }
}

}  // namespace orvanta
