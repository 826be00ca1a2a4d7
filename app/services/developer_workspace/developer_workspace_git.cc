// The git identity stored in the product's workspace git configuration file, the identity session
// that writes the complete workspace git setup, and its automatic run after a tool check.

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <utility>

#include "app/core/logger.h"
#include "app/models/json_fields.h"
#include "app/services/auth_session_service.h"
#include "app/services/developer_workspace/developer_workspace_service.h"
#include "app/services/developer_workspace/git_host_address.h"
#include "app/services/developer_workspace/process_exception.h"
#include "platform/process/process.h"

namespace orvanta {
namespace {

ToolInstallProgress progressEvent(std::string message, DeveloperToolInstallState state) {
  ToolInstallProgress event;
  event.message = std::move(message);
  event.state = state;
  return event;
}

std::string withoutTrailingSlashes(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

}  // namespace

// The stream's producer and whether a cancel came. After a cancel the stream is closed and the
// session only finishes the command it is running.
struct DeveloperWorkspaceService::GitIdentitySessionState {
  platform::StreamController<ToolInstallProgress> sink;
  std::string email;
  std::string credentialUserName;
  std::string name;
  bool cancelled = false;

  // A running event, unless cancelled.
  void report(std::string message) {
    if (!cancelled) sink.add(progressEvent(std::move(message), DeveloperToolInstallState::running));
  }
  // The final event and the end of the stream, unless cancelled.
  void finish(std::string message, DeveloperToolInstallState state) {
    if (cancelled) return;
    sink.add(progressEvent(std::move(message), state));
    sink.close();
  }
};

platform::Future<GitIdentity> DeveloperWorkspaceService::loadGitIdentity() {
  std::optional<std::string> git = co_await resolveGitExecutable();
  if (!git || !homeDirectory()) co_return GitIdentity{};
  std::string file = orvantaGitConfigPath();
  std::error_code error;
  if (!std::filesystem::exists(file, error)) co_return GitIdentity{};
  // A failure to start git reaches the caller.
  std::string name = co_await getGitConfigFileValue(*git, file, "user.name");
  std::string email = co_await getGitConfigFileValue(*git, file, "user.email");
  co_return GitIdentity{.name = std::move(name), .email = std::move(email)};
}

ToolInstallSession DeveloperWorkspaceService::configureGitIdentitySession(
    std::string email, std::string credentialUserName, std::string name) {
  auto state = std::make_shared<GitIdentitySessionState>();
  state->email = std::move(email);
  state->credentialUserName = std::move(credentialUserName);
  state->name = std::move(name);
  ToolInstallSession session;
  session.stream = state->sink.stream();
  std::weak_ptr<GitIdentitySessionState> weak = state;
  session.requestCancel = [weak] {
    std::shared_ptr<GitIdentitySessionState> locked = weak.lock();
    if (!locked || locked->cancelled || locked->sink.isClosed()) return;
    locked->cancelled = true;
    locked->sink.add(
        progressEvent("Konfiguration abgebrochen.", DeveloperToolInstallState::cancelled));
    locked->sink.close();
  };
  platform::spawn(runGitIdentitySession(std::move(state)));
  return session;
}

platform::Future<void> DeveloperWorkspaceService::runGitIdentitySession(
    std::shared_ptr<GitIdentitySessionState> state) {
  GitIdentitySessionState& s = *state;
  // A cancelled run still finishes the step it is in; the log says when that is over.
  struct CancelledEndNote {
    const GitIdentitySessionState& s;
    ~CancelledEndNote() {
      if (s.cancelled) {
        QnLogger::info("[DeveloperWorkspace] The cancelled git configuration has stopped.");
      }
    }
  } cancelledEndNote{s};
  std::optional<std::string> failure;
  try {
    // The git to run; none found ends the session.
    std::optional<std::string> git = co_await resolveGitExecutable();
    if (s.cancelled) co_return;
    if (!git) {
      s.finish("Git wurde nicht gefunden.", DeveloperToolInstallState::failure);
      co_return;
    }
    const std::string configFile = orvantaGitConfigPath();
    // The configuration folder.
    s.report("Erstelle Konfigurationsverzeichnis…");
    ensureOrvantaGitConfigDirectory();
    // The identity, untrimmed.
    s.report("Setze user.name=" + s.name);
    co_await setGitConfigFileValue(*git, configFile, "user.name", s.name);
    if (s.cancelled) co_return;
    s.report("Setze user.email=" + s.email);
    co_await setGitConfigFileValue(*git, configFile, "user.email", s.email);
    if (s.cancelled) co_return;
    // The credential helper.
    s.report("Setze credential.helper für Workspace…");
    const std::string helper = gitCredentialHelper();
    co_await setGitConfigFileValue(*git, configFile, "credential.helper", helper);
    if (s.cancelled) co_return;
    // pull.rebase for the git host.
    GitlabPublicConfig config = co_await ensureGitlabPublicConfigLoaded();
    if (s.cancelled) co_return;
    const GitHostAddress address = gitHostAddress(config.webOrigin);
    s.report(address.name.empty() ? "Setze pull.rebase=false…"
                                  : "Setze pull.rebase=false für " + address.name + "…");
    co_await configureOrvantaGitPullRebase(configFile, *git);
    if (s.cancelled) co_return;
    // The hook.
    s.report("Richte Git Pre-Commit Hook ein…");
    co_await configureOrvantaGitHooks(configFile, *git);
    if (s.cancelled) co_return;
    // The token: the backend's, else the stored one.
    const std::string userName = json_fields::trimmed(s.credentialUserName);
    s.report("GitLab Token wird vorbereitet…");
    std::string token;
    try {
      NativeAppGitTokenResult result = co_await ensureNativeAppGitToken();
      if (s.cancelled) co_return;
      token = json_fields::trimmed(result.token.value_or(""));
      if (token.empty()) {
        std::optional<std::string> stored = co_await loadLocalGitAccessToken();
        if (s.cancelled) co_return;
        token = json_fields::trimmed(stored.value_or(""));
      }
      if (result.token) {
        s.report("GitLab PAT " + result.patName + " (" + result.action + ") bereitgestellt.");
      }
    } catch (const BackendRequestException& error) {
      s.finish(error.message(), DeveloperToolInstallState::failure);
      co_return;
    }
    // The credential.
    if (!userName.empty() && !token.empty()) {
      const std::string origin = withoutTrailingSlashes(json_fields::trimmed(config.webOrigin));
      if (address.host.empty()) {
        s.finish("GitLab Web-Origin konnte nicht gelesen werden.",
                 DeveloperToolInstallState::failure);
        co_return;
      }
      const std::string key = "credential." + origin + ".username";
      s.report("Setze " + key + "=" + userName);
      co_await setGitConfigFileValue(*git, configFile, key, userName);
      if (s.cancelled) co_return;
      s.report("Speichere GitLab-Zugangsdaten…");
      co_await storeGitCredential(helper, *git, address.protocol, address.host, token, userName);
      if (s.cancelled) co_return;
    } else {
      s.report("Kein Git-Token lokal verfügbar – Credentials werden übersprungen.");
    }
    // The include block.
    s.report("Aktualisiere Workspace-Scope in ~/.gitconfig…");
    co_await syncWorkspaceGitScope();
    if (s.cancelled) co_return;
    // What earlier versions wrote into the global configuration.
    s.report("Entferne alte globale Orvanta-Git-Einstellungen…");
    co_await removeLegacyGlobalGitIdentity(*git);
    if (s.cancelled) co_return;
  } catch (const ProcessException& error) {
    failure = error.message();
  } catch (...) {
    failure = errorMessage(std::current_exception());
  }
  // The session's end: its first failure, else done.
  if (failure) {
    s.finish(*failure, DeveloperToolInstallState::failure);
  } else {
    s.finish("Git-Konfiguration abgeschlossen.", DeveloperToolInstallState::success);
  }
}

platform::Future<void> DeveloperWorkspaceService::removeLegacyGlobalGitIdentity(std::string git) {
  // Earlier versions wrote the product's store helper into the global configuration (plain, and
  // quoted where the path needs it). Only those values go; the user's identity and every other
  // helper stay.
  const std::string plain = "store --file " + normalizePathForGitConfig(orvantaGitCredentialsPath());
  std::vector<std::string> productHelpers{plain};
  if (gitCredentialHelper() != plain) productHelpers.push_back(gitCredentialHelper());

  platform::process::Command read = platform::process::Command::program(
      {git, "config", "--global", "--get-all", "credential.helper"});
  read.environment = childEnvironment();
  platform::process::RunResult present = co_await platform::process::run(std::move(read));
  for (const std::string& helper : productHelpers) {
    bool found = false;
    for (const std::string& line : present.stdoutLines) found = found || line == helper;
    if (!found) continue;
    platform::process::Command unset = platform::process::Command::program(
        {git, "config", "--global", "--fixed-value", "--unset-all", "credential.helper", helper});
    unset.environment = childEnvironment();
    co_await platform::process::run(std::move(unset));
  }
}

platform::Future<std::vector<DeveloperToolStatus>> DeveloperWorkspaceService::autoConfigureGitIfNeeded(
    std::string email, std::string credentialUserName, std::string displayName,
    std::vector<DeveloperToolStatus> statuses) {
  // The git entry: installed and in need of attention.
  auto git = std::find_if(statuses.begin(), statuses.end(),
                          [](const DeveloperToolStatus& status) { return status.executable == "git"; });
  if (git == statuses.end() || !git->installed || !git->needsAttention) co_return statuses;
  // A complete identity.
  const std::string name = json_fields::trimmed(displayName);
  const std::string address = json_fields::trimmed(email);
  if (name.empty() || address.empty()) co_return statuses;
  // The session to its end, or to its first failure or cancel.
  ToolInstallSession session = configureGitIdentitySession(address, credentialUserName, name);
  std::optional<DeveloperToolInstallState> last;
  while (true) {
    std::optional<ToolInstallProgress> event = co_await session.stream.next();
    if (!event) break;
    last = event->state;
    if (event->state == DeveloperToolInstallState::failure ||
        event->state == DeveloperToolInstallState::cancelled) {
      session.stream.cancel();
      break;
    }
  }
  if (last != DeveloperToolInstallState::success) co_return statuses;
  // git again, every git entry replaced, the list stored.
  GitIdentity identity;
  identity.name = name;
  identity.email = address;
  DeveloperToolStatus fresh = co_await inspectGitTool(std::move(identity));
  co_return co_await persistWithReplacedTool(std::move(statuses), std::move(fresh));
}

}  // namespace orvanta
