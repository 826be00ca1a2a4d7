/*
 * Signs a session in for a loaded workspace context and lets overlapping callers share one run.
 * signInForContext looks in a process-wide slot for a run to join and otherwise starts the
 * coroutine runSignInForContext. That coroutine tries the token file, then the stored session,
 * then picks the organization; the last two steps ask the session whether it is signed in, so
 * their order matters.
 */
#include "app/services/context_sign_in.h"

#include <glib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "app/models/json_fields.h"
#include "app/services/auth_session_service.h"
#include "app/services/workspace_context_service.h"

namespace orvanta {
namespace {

using json_fields::trimmed;

bool isFile(const std::string& path) {
  std::error_code error;
  return std::filesystem::is_regular_file(path, error);
}

// The context comes by value so that the coroutine keeps its own copy across each co_await; the
// two pointers are borrowed and must outlive the run.
platform::Future<void> runSignInForContext(AuthSessionService* session,
                                           WorkspaceContextService* contextService,
                                           WorkspaceContext context) {
  if (context.isWorkspace()) {
    session->configureWorkspaceBackendUrl(*contextService);
    const std::string tokenPath = context.bootstrapTokenFilePath.value_or("");
    const std::string token = readBootstrapToken(tokenPath);
    if (!token.empty()) {
      const bool exchanged =
          co_await session->restoreWorkspaceBootstrapSession(token, bootstrapDeviceId());
      if (exchanged) deleteBootstrapToken(tokenPath);
    }
  }

  if (!session->isAuthenticated()) co_await session->restoreSession();

  const std::string workspaceId = trimmed(context.workspaceOrvantaId.value_or(""));
  if (context.isWorkspace() && session->isAuthenticated() && !workspaceId.empty()) {
    co_await session->selectOrganizationForWorkspaceOrvantaId(workspaceId);
  }
}

// The run under way, and the session it is for.
struct RunningSignIn {
  const AuthSessionService* session = nullptr;
  platform::Future<void> run;
};

std::optional<RunningSignIn>& runningSignIn() {
  static std::optional<RunningSignIn> running;
  return running;
}

}  // namespace

std::string bootstrapDeviceId() {
  const char* user = std::getenv("USER");
  // Only an unset USER falls through to USERNAME; a USER set to "" is used as it is.
  if (!user) user = std::getenv("USERNAME");
  return std::string(g_get_host_name()) + "-" + (user ? user : "user") + "-local-client";
}

std::optional<std::string> readContextFile(const std::string& rawPath) {
  const std::string path = trimmed(rawPath);
  if (path.empty() || !isFile(path)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  // An empty file sets the failbit of `text`, which str() ignores, so the result is "" and not
  // nullopt.
  text << in.rdbuf();
  return trimmed(text.str());
}

std::string readBootstrapToken(const std::string& path) {
  return readContextFile(path).value_or("");
}

void deleteBootstrapToken(const std::string& rawPath) {
  const std::string path = trimmed(rawPath);
  if (path.empty() || !isFile(path)) return;
  std::error_code error;
  std::filesystem::remove(path, error);
}

platform::Future<void> signInForContext(AuthSessionService* session,
                                        WorkspaceContextService* contextService,
                                        WorkspaceContext context) {
  std::optional<RunningSignIn>& running = runningSignIn();
  // A finished run is not joined, so a call after it goes through the steps again.
  if (running && running->session == session && !running->run.isDone()) return running->run;
  platform::Future<void> run = runSignInForContext(session, contextService, std::move(context));
  // A run that is already done leaves nothing to join, so the slot is emptied.
  if (run.isDone()) {
    running.reset();
  } else {
    running = RunningSignIn{session, run};
  }
  return run;
}

}  // namespace orvanta
