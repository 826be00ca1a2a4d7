#include "app/main/app_runner.h"

#include <gdk/gdk.h>
#include <gtkmm.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <exception>
#include <string>
#include <utility>

#include "app/core/di.h"
#include "app/core/logger.h"
#include "app/core/sentry_bootstrap.h"
#include "app/main/startup_error_page.h"
#include "app/services/auth_session_service.h"
#include "app/services/context_sign_in.h"
#include "app/services/developer_workspace/developer_workspace_service.h"
#include "app/services/tray_icon_service.h"
#include "app/services/remote_development/workspace_agent_service.h"
#include "app/services/workspace_context_service.h"
#include "app/ui/orvanta_app.h"
#include "build_values.h"
#include "platform/async/subscription.h"
#include "platform/async/timer.h"
#include "platform/crash/stack_trace.h"

namespace orvanta {
namespace {

// The log of the start-up, for the error page: every record while it lives, the most recent ones
// when there are many.
class StartupLog {
 public:
  static constexpr std::size_t kMaxLines = 500;

  StartupLog() {
    subscription_ = QnLogger::records().listen([this](const LogRecord& record) { add(record); });
  }
  StartupLog(const StartupLog&) = delete;
  StartupLog& operator=(const StartupLog&) = delete;

  std::vector<std::string> lines() const { return {lines_.begin(), lines_.end()}; }

 private:
  void add(const LogRecord& record) {
    std::string line = record.levelName + " " + record.message;
    if (record.error) line += ": " + errorMessage(record.error);
    lines_.push_back(std::move(line));
    if (lines_.size() > kMaxLines) lines_.pop_front();
  }

  platform::Subscription subscription_;
  std::deque<std::string> lines_;
};

// Holds the window's painting from the start of the runner until the first view is in place, so
// the first frame shows the start screen (or the error page), never an empty window.
class FirstFrameHold {
 public:
  explicit FirstFrameHold(GtkContainer* container) {
    GtkWidget* toplevel = gtk_widget_get_toplevel(GTK_WIDGET(container));
    GdkWindow* window = toplevel != nullptr ? gtk_widget_get_window(toplevel) : nullptr;
    if (window != nullptr) {
      window_ = GDK_WINDOW(g_object_ref(window));
      gdk_window_freeze_updates(window_);
    }
  }
  ~FirstFrameHold() { release(); }
  FirstFrameHold(const FirstFrameHold&) = delete;
  FirstFrameHold& operator=(const FirstFrameHold&) = delete;

  void release() {
    if (window_ == nullptr) return;
    gdk_window_thaw_updates(window_);
    g_object_unref(window_);
    window_ = nullptr;
  }

 private:
  GdkWindow* window_ = nullptr;
};

void mount(GtkContainer* container, Gtk::Widget* view) {
  view->show();
  gtk_container_add(container, GTK_WIDGET(view->gobj()));
}

// The time left until `deadline` (none left: zero).
std::chrono::milliseconds timeLeft(std::chrono::steady_clock::time_point deadline) {
  return std::max(std::chrono::milliseconds(0),
                  std::chrono::duration_cast<std::chrono::milliseconds>(
                      deadline - std::chrono::steady_clock::now()));
}

// Workspace mode: sign in and start the workspace agent before any screen. One try; the start
// screen runs the same steps again. The waits on the backend (the sign-in's, the snapshot's and
// the agent's gateway sync) have `backendWait` in all: when it runs out, the start goes on as it
// does offline (the workspace defaults, no snapshot, the agent bound), so the first frame comes
// (said once). What was asked goes on: the start screen takes the sign-in's answers when they
// come (signInForContext joins the run under way).
platform::Future<void> bootstrapWorkspaceAgentBeforeUi(std::chrono::milliseconds backendWait) {
  WorkspaceContextService& contextService = di.get<WorkspaceContextService>();
  const WorkspaceContext context = contextService.load();
  if (!context.isWorkspace()) co_return;
  AuthSessionService& session = di.get<AuthSessionService>();
  const auto deadline = std::chrono::steady_clock::now() + backendWait;
  bool noted = false;
  auto noteNoAnswer = [backendWait, &noted] {
    if (noted) return;
    noted = true;
    QnLogger::warning("[main] No answer from the backend within " +
                      std::to_string(backendWait.count()) +
                      " ms before the first screen; the start goes on without it, and "
                      "StartupScreen takes the answer when it comes");
  };
  try {
    // The session: the workspace's backend and one-time bootstrap token, the stored session, the
    // workspace's organization.
    platform::Future<void> signIn = signInForContext(&session, &contextService, context);
    const bool signedInTime = co_await platform::completesWithin(signIn, timeLeft(deadline));
    if (signedInTime) {
      co_await signIn;
    } else {
      noteNoAnswer();
    }
    // The workspace defaults.
    DeveloperWorkspaceService* workspace = &di.get<DeveloperWorkspaceService>();
    co_await workspace->ensureWorkspaceDefaults();
    // The snapshot, when signed in.
    std::optional<DeveloperWorkspaceSnapshot> snapshot;
    if (signedInTime && session.isAuthenticated()) {
      platform::Future<DeveloperWorkspaceSnapshot> loading =
          workspace->loadSnapshot(session.selectedOrganization(), session.projects());
      if (co_await platform::completesWithin(loading, timeLeft(deadline))) {
        snapshot = co_await loading;
      } else {
        noteNoAnswer();
      }
    }
    // The agent, with the snapshot or none. Its server is bound before the first await; the
    // gateway sync and the tunnel that follow wait on the backend, within what is left of the
    // wait (the start screen asks for them again).
    platform::Future<void> agentStart =
        di.get<WorkspaceAgentService>().startIfNeeded(std::move(snapshot));
    if (co_await platform::completesWithin(agentStart, timeLeft(deadline))) {
      co_await agentStart;
    } else {
      noteNoAnswer();
    }
  } catch (...) {
    QnLogger::error("[main] Workspace agent pre-UI bootstrap failed; StartupScreen may retry",
                    std::current_exception(), platform::crash::captureStackTrace());
  }
}

// Local mode: the tray bridge (no tray icon on Linux).
platform::Future<void> initializeTrayIconSafely() {
  try {
    co_await di.get<TrayIconService>().initialize();
  } catch (...) {
    QnLogger::error("[main] Tray icon init failed; continuing without system tray",
                    std::current_exception(), platform::crash::captureStackTrace());
  }
}

platform::Future<void> runApp(std::vector<std::string> args, GtkContainer* container,
                              AppEnvironment env) {
  // Listens only while the app starts: what the error page shows.
  StartupLog log;
  const std::chrono::milliseconds preUiBackendWait =
      env.preUiBackendWait.value_or(std::chrono::milliseconds(build_values::kPreUiBackendWaitMs));
  // gtkmm's wrappers (GTK itself is set up by the launcher).
  Gtk::Main::init_gtkmm_internals();
  FirstFrameHold hold(container);
  // GTK 3 keeps the accessible objects of every widget available for the life of the process,
  //    so the automation ids are always present; there is nothing to switch on.

  // The services. A failure shows the error page and ends the runner.
  std::exception_ptr failure;
  try {
    co_await registerSingletons(args, std::move(env));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    std::string message = errorMessage(failure);
    QnLogger::error("[main] Service registration failed: " + message);
    mount(container, Gtk::manage(new StartupErrorPage(message, log.lines())));
    hold.release();
    std::rethrow_exception(failure);
  }

  // Workspace mode: its agent before any screen; local mode: the tray.
  if (di.get<WorkspaceContextService>().load().isWorkspace()) {
    co_await bootstrapWorkspaceAgentBeforeUi(preUiBackendWait);
  } else {
    co_await initializeTrayIconSafely();
  }

  // The root view, on the start screen.
  co_await mountOrvantaApp(*Glib::wrap(container));
  hold.release();
}

}  // namespace

platform::Future<void> main(std::vector<std::string> args, GtkContainer* container,
                            AppEnvironment env) {
  return SentryBootstrap::run([args = std::move(args), container, env = std::move(env)] {
    return runApp(args, container, env);
  });
}

}  // namespace orvanta
