#pragma once

// Ada's session against a sandbox of the benchmark's own (in-process, or the program at
// `baseUrl`): a stored access token, the session restored and Nordlicht selected, as at a
// signed-in start.

#include <chrono>
#include <filesystem>
#include <string>
#include <utility>

#include "app/services/auth_session_service.h"
#include "platform/async/run_loop.h"
#include "platform/store/secret_store.h"
#include "platform/store/settings_store.h"
#include "tools/sandbox/sandbox.h"

namespace bench {

class SandboxSession {
 public:
  // `settingsFile` is the session's settings store; the sandbox must outlive the session.
  SandboxSession(orvanta::sandbox::Sandbox& sandbox, const std::filesystem::path& settingsFile)
      : SandboxSession(sandbox.baseUrl(),
                       sandbox.issueAccessToken(
                           "user-ada", std::chrono::system_clock::now() + std::chrono::hours(4)),
                       settingsFile) {}
  // `token`: an access token of Ada's that the sandbox at `baseUrl` signed.
  SandboxSession(const std::string& baseUrl, std::string accessToken,
                 const std::filesystem::path& settingsFile)
      : token(std::move(accessToken)),
        settings(settingsFile),
        session(
            settings, &secrets, [](std::string) { return platform::Future<bool>::ready(false); },
            optionsFor(baseUrl)) {
    platform::runUntilComplete(secrets.write(orvanta::AuthSessionService::kAccessTokenKey, token));
    platform::runUntilComplete(session.restoreSession());
    platform::runUntilComplete(session.selectOrganization("org-nordlicht"));
  }

  // The bearer token of the session.
  const std::string token;
  platform::store::SettingsStore settings;
  platform::store::InMemorySecretStore secrets;
  orvanta::AuthSessionService session;

 private:
  static orvanta::AuthSessionOptions optionsFor(const std::string& baseUrl) {
    orvanta::AuthSessionOptions options;
    options.compiledBackendUrl = baseUrl;
    return options;
  }
};

}  // namespace bench
