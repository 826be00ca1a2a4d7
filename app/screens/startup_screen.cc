#include "app/screens/startup_screen.h"

#include <exception>
#include <memory>

#include "app/core/di.h"
#include "app/core/logger.h"
#include "app/routing/app_routes.h"
#include "app/services/auth_session_service.h"
#include "app/services/context_sign_in.h"
#include "app/services/workspace_context_service.h"
#include "app/ui/app_localizations_scope.h"
#include "app/widgets/local_client_shell.h"
#include "platform/crash/stack_trace.h"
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
    // 1. The services. (The version check, the first-run preparation, the workspace defaults and
    // agent, and the self-update join here with the services they need.)
    AuthSessionService* session = &di.get<AuthSessionService>();
    WorkspaceContextService* contextService = &di.get<WorkspaceContextService>();

    // 3. The workspace context.
    const WorkspaceContext context = contextService->load();

    // 4 to 6. Workspace mode: the workspace's backend and the one-time bootstrap token; the
    // stored session; workspace mode: the workspace's organization. No progress line of their
    // own: local_startup_preparing stays.
    co_await signInForContext(session, contextService, context);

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
