#include "app/screens/startup_screen.h"

#include <exception>
#include <memory>

#include "app/core/di.h"
#include "app/core/logger.h"
#include "app/routing/app_routes.h"
#include "app/services/auth_session_service.h"
#include "app/services/context_sign_in.h"
#include "app/services/developer_workspace/developer_workspace_service.h"
#include "app/services/developer_workspace/editor_trust_settings_service.h"
#include "app/services/workspace_context_service.h"
#include "app/ui/app_localizations_scope.h"
#include "app/widgets/local_client_shell.h"
#include "platform/crash/stack_trace.h"
#include "platform/ui/route_handover.h"

namespace orvanta {
namespace {

// The first-run preparation, when signed in and no usable tool-status cache exists. (The first
// tool check, the orv install and the git configuration join here with the tool engine and the
// git setup.)
platform::Future<void> prepareWorkspaceIfNeeded(AuthSessionService* session) {
  // 1. Signed in.
  if (!session->isAuthenticated()) co_return;
  DeveloperWorkspaceService* workspace = &di.get<DeveloperWorkspaceService>();
  // 2. Only without a usable cache.
  bool cached = co_await workspace->hasPersistedToolStatuses();
  if (cached) co_return;
  // 7. The editors' trust settings.
  try {
    co_await workspace->editorTrustSettings().ensureConfigured();
  } catch (...) {
    QnLogger::error("[Startup] editor trust settings failed", std::current_exception(),
                    platform::crash::captureStackTrace());
  }
}

}  // namespace

std::string StartupScreen::checkingToolLine(const std::string& displayName) {
  return "Prüfe " + displayName + "…";
}

StartupScreen::StartupScreen() : Gtk::Box(Gtk::ORIENTATION_VERTICAL) {
  set_hexpand(true);
  set_vexpand(true);
  body_ = Gtk::manage(new LocalClientLaunchBody(shownStatusLine()));
  pack_start(*body_, Gtk::PACK_EXPAND_WIDGET);
  spawn(bootstrap(platform::ui::Mounted::of(*this), this));
}

std::string StartupScreen::shownStatusLine() const {
  return statusLine_ ? *statusLine_ : appLocalizationsOf(*this).local_startup_preparing();
}

void StartupScreen::setStatusLine(std::string line) {
  statusLine_ = std::move(line);
  body_->setMessage(shownStatusLine());
}

platform::Future<void> StartupScreen::bootstrap(platform::ui::Mounted mounted,
                                                StartupScreen* screen) {
  bool failed = false;
  try {
    // 1. The services. (The version check, the workspace agent and the self-update join here with
    // the services they need.)
    AuthSessionService* session = &di.get<AuthSessionService>();
    WorkspaceContextService* contextService = &di.get<WorkspaceContextService>();

    // 3. The workspace context.
    const WorkspaceContext context = contextService->load();

    // 4 to 6. Workspace mode: the workspace's backend and the one-time bootstrap token; the
    // stored session; workspace mode: the workspace's organization. No progress line of their
    // own: local_startup_preparing stays.
    co_await signInForContext(session, contextService, context);

    // 7. The first-run preparation.
    co_await prepareWorkspaceIfNeeded(session);

    // 8. Workspace mode: the workspace defaults and the snapshot. (The agent's start, which takes
    // it, joins with remote development.)
    if (context.isWorkspace()) {
      DeveloperWorkspaceService* workspace = &di.get<DeveloperWorkspaceService>();
      co_await workspace->ensureWorkspaceDefaults();
      if (session->isAuthenticated()) {
        DeveloperWorkspaceSnapshot snapshot =
            co_await workspace->loadSnapshot(session->selectedOrganization(), session->projects());
        (void)snapshot;
      }
    }

    // 11. The hand-over, after the next frame.
    if (mounted) {
      platform::ui::replaceRouteAfterFrame(*screen, [session] {
        return std::string(session->isAuthenticated() ? AppRoutes::kHome : AppRoutes::kSignIn);
      });
    }
  } catch (...) {
    QnLogger::error("[Startup] Exception during bootstrap", std::current_exception(),
                    platform::crash::captureStackTrace());
    failed = true;
  }
  if (failed && mounted) platform::ui::replaceRouteAfterFrame(*screen, AppRoutes::kSignIn);
}

}  // namespace orvanta
