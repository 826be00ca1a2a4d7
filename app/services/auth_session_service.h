#pragma once

// AuthSessionService: the app's one account session and its client of the product backend.
//
// It signs the user in with the identity provider (authorization code with PKCE S256 and a
// loopback redirect), keeps and refreshes the tokens, holds the signed-in user, the user's
// organizations, the selected organization and its projects, and makes the remaining backend calls
// of the account (clone repositories, developer computers, the remote-development browser
// session). It is a change notifier: listeners are told after every change of its state.
//
// Requests: every call gets a time-out (30 s unless configured) and fails like an unreachable
// backend when it runs out; ids that go into a request path are percent-encoded as one segment.
//
// Tokens: the access, refresh and ID tokens are kept in the secret store. Tokens that an earlier
// version left in the settings file are moved there at start-up (restoreSession). Where no secret
// store is reachable they go to the settings file (mode 0600) instead, and that fact is logged,
// never the token. The session type ("oidc" or "orvanta") is a setting. Sign-out is for good:
// where the secret store's copy could not be removed, a marker in the settings file says that
// copy belongs to an ended session; it is never read while the marker stands, and it is removed
// (and the marker with it) when the store answers again, at the next start or sign-in.
//
// Every launch of the app is a process of its own on the same stores, and the provider rotates
// refresh tokens. Before a refresh, and once after the provider refused one, the stored tokens
// are read again: where another launch stored newer ones, this one takes them over, so two
// windows keep one session.
//
// Sessions: each sign-in, bootstrap exchange and sign-out begins a new session generation. A
// request, token refresh or load that completes for a session that has ended since stores
// nothing; its caller gets a failure instead.
//
// Everything runs on the main loop; the object must outlive the calls it starts (the service
// registry keeps it for the life of the process).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "app/models/auth_models.h"
#include "app/models/developer_computer_models.h"
#include "app/models/workspace_models.h"
#include "app/services/token_storage.h"
#include "platform/async/future.h"
#include "platform/async/notifier.h"
#include "platform/async/timer.h"
#include "platform/http/client/client.h"
#include "platform/store/secret_store.h"
#include "platform/store/settings_store.h"

namespace orvanta {

class WorkspaceContextService;

// A failed backend call: the text to show and the HTTP status of the answer, when there was one.
class BackendRequestException : public std::runtime_error {
 public:
  explicit BackendRequestException(const std::string& message,
                                   std::optional<int> statusCode = std::nullopt)
      : std::runtime_error(message), statusCode_(statusCode) {}

  std::string message() const { return what(); }
  std::optional<int> statusCode() const { return statusCode_; }

 private:
  std::optional<int> statusCode_;
};

// Opens a URL in the system browser; yields false (or fails) when it could not be opened.
using UrlOpener = std::function<platform::Future<bool>(std::string url)>;

struct AuthSessionOptions {
  static constexpr std::chrono::milliseconds kDefaultRequestTimeout{30'000};
  static constexpr std::chrono::milliseconds kDefaultSignInTimeout{180'000};

  // The compiled backend base URL; without one, the build value (normalised).
  std::optional<std::string> compiledBackendUrl;
  // The time for token expiry and the sign-in wait; the system clock when null.
  platform::Clock* clock = nullptr;
  // Limit of every backend and provider request.
  std::chrono::milliseconds requestTimeout = kDefaultRequestTimeout;
  // How long the sign-in waits for the browser to reach the loopback listener.
  std::chrono::milliseconds signInTimeout = kDefaultSignInTimeout;
  platform::http::Client http;
};

class AuthSessionService : public platform::Notifier {
 public:
  // The request layer's own failure texts: an answer of the wrong shape, and the beginning of
  // that of an error answer without a message ("… <status>.").
  static constexpr char kUnexpectedResponseText[] = "Unexpected backend response.";
  static constexpr char kStatusFailurePrefix[] = "Backend request failed with status ";

  // Settings keys of the stored session.
  static constexpr char kAccessTokenKey[] = "orvanta_access_token";
  static constexpr char kRefreshTokenKey[] = "orvanta_refresh_token";
  static constexpr char kIdTokenKey[] = "orvanta_oidc_id_token";
  static constexpr char kSessionTypeKey[] = "orvanta_session_type";
  // Set while the secret store holds tokens of a session that was signed out.
  static constexpr char kSignedOutSecretsKey[] = "orvanta_signed_out_secrets";

  // `secrets` may be null: no secret store, the tokens go to the settings file. Both stores must
  // outlive the service.
  AuthSessionService(platform::store::SettingsStore& settings,
                     platform::store::SecretStore* secrets, UrlOpener openUrl,
                     AuthSessionOptions options = {});
  ~AuthSessionService() override;
  AuthSessionService(const AuthSessionService&) = delete;
  AuthSessionService& operator=(const AuthSessionService&) = delete;

  // Backend base URL: the workspace override when set, else the compiled URL.
  const std::string& backendUrl() const;
  void configureWorkspaceBackendUrl(WorkspaceContextService& contextService);

  // State.
  bool initialized() const { return initialized_; }
  bool busy() const { return busy_; }
  const std::optional<std::string>& errorText() const { return errorText_; }
  // The failure behind errorText, for a screen that words it in the UI's language.
  std::exception_ptr errorFailure() const { return errorFailure_; }
  // Why the stored session could not be loaded at start-up (the backend unreachable, a bad
  // answer, ...) while it is kept for another try (restoreSession again); none once a session
  // was loaded, signed in or signed out.
  std::exception_ptr keptSessionFailure() const { return keptSessionFailure_; }
  // The text a failure shows: a backend failure's message; for an answer that could not be read
  // or a file that could not be written, a text that says so; else the connection's failure text.
  std::string failureText(std::exception_ptr failure) const;
  const std::optional<std::string>& bearerToken() const { return bearerToken_; }
  const std::optional<AuthenticatedUser>& user() const { return user_; }
  // The lists are replaced as a whole by each change; copy one to keep it.
  const std::vector<UserOrganization>& organizations() const { return organizations_; }
  const std::vector<UserProject>& projects() const { return projects_; }
  const std::optional<std::string>& selectedOrganizationId() const {
    return selectedOrganizationId_;
  }
  // Signed in: a bearer token and a user.
  bool isAuthenticated() const { return bearerToken_.has_value() && user_.has_value(); }
  // While the last load of the organizations, else of the selected organization's projects,
  // failed: its text (as errorText words it). The lists then hold what was known before (nothing
  // after a first load), not the backend's answer. None once both have loaded.
  std::optional<std::string> loadFailure() const {
    const std::optional<LoadFailure>& failed = currentLoadFailure();
    return failed ? std::optional<std::string>(failed->text) : std::nullopt;
  }
  // The failure behind loadFailure, for a screen that words it in the UI's language (its detail
  // was logged when it was kept); none while there is none.
  std::exception_ptr loadFailureError() const {
    const std::optional<LoadFailure>& failed = currentLoadFailure();
    return failed ? failed->error : nullptr;
  }
  std::optional<UserOrganization> selectedOrganization() const;
  std::optional<UserProject> projectById(std::string_view projectId) const;

  // Sign-in and sign-out.
  platform::Future<bool> startSignIn();
  platform::Future<void> logout(bool openBrowser = true);

  // Session.
  platform::Future<void> restoreSession();
  platform::Future<void> refreshSession();
  platform::Future<bool> restoreWorkspaceBootstrapSession(std::string bootstrapToken,
                                                          std::string deviceId);
  platform::Future<void> refreshOrganizations();
  platform::Future<void> selectOrganization(std::string organizationId);
  platform::Future<bool> refreshProjectsForSelectedOrganization();
  platform::Future<bool> selectOrganizationForWorkspaceOrvantaId(std::string workspaceId);
  std::string resolveBackendMediaUrl(const std::optional<std::string>& pathOrUrl) const;
  platform::Future<ProjectCloneRepositoriesPayload> fetchProjectCloneRepositories(
      std::string projectId);
  platform::Future<DeveloperComputerRegistration> registerDeveloperComputer(
      std::string deviceId, std::string displayName, std::string organizationId,
      std::string appVersion);
  platform::Future<void> updateDeveloperComputer(std::string computerId, bool remoteDevEnabled);
  platform::Future<std::string> establishRemoteDevelopmentBrowserSession(std::string returnUrl);

 private:
  friend class AuthSessionServiceTestPeer;

  // A failed load of a list: its text (as errorText words it) and the failure behind it.
  struct LoadFailure {
    std::string text;
    std::exception_ptr error;
  };
  // The organizations' failed load, else the projects'.
  const std::optional<LoadFailure>& currentLoadFailure() const {
    return organizationsLoadFailure_ ? organizationsLoadFailure_ : projectsLoadFailure_;
  }
  // Keeps `failure` in `slot` as the failed load of `list` ("organizations", "projects") and
  // logs its detail.
  void keepLoadFailure(std::optional<LoadFailure>& slot, std::exception_ptr failure,
                       std::string_view list);

  struct OidcClientConfig {
    std::string authorizeUrl;
    std::string clientId;
    std::string logoutUrl;
    std::string scope;
    std::string tokenUrl;
  };

  // A request, refresh or load of a session that ended while it ran.
  class SessionEnded : public std::runtime_error {
   public:
    SessionEnded() : std::runtime_error("The session ended while the request ran.") {}
  };
  // Fails with SessionEnded when `session` is no longer the current session generation.
  void ensureSession(std::uint64_t session) const;

  // Request layer.
  platform::http::Headers headers() const;
  platform::http::RequestOptions requestOptions() const;
  std::string urlFor(std::string_view path) const;
  // A request with the JSON and bearer headers; refreshes the token first when it is due, and
  // once more after a 401 answer when there is a refresh token.
  platform::Future<platform::http::Response> authenticatedRequest(std::string method,
                                                                  std::string path,
                                                                  std::string body = {});
  platform::Future<nlohmann::json> getJson(std::string path);
  platform::Future<std::vector<nlohmann::json>> getJsonList(std::string path);
  platform::Future<nlohmann::json> postJson(std::string path, nlohmann::ordered_json body);
  platform::Future<nlohmann::json> patchJson(std::string path, nlohmann::ordered_json body);
  // GET of a project list, each entry read straight into its record; a large answer is read on a
  // worker thread.
  platform::Future<std::vector<UserProject>> getProjectList(std::string path);
  static nlohmann::json decodeResponse(const platform::http::Response& response);
  static nlohmann::json decodeObjectResponse(const platform::http::Response& response);
  std::string connectionFailureText() const;

  // Sign-in and tokens.
  platform::Future<OidcClientConfig> loadOidcConfig();
  platform::Future<void> storeTokens(nlohmann::json answer,
                                     std::optional<std::string> sessionType = std::nullopt);
  platform::Future<void> refreshTokenIfNeeded(bool force = false);
  // Whether refreshTokenIfNeeded(false) has a refresh to make: there is a token and it is due.
  bool refreshMayBeDue() const;
  platform::Future<void> performTokenRefresh();
  // Takes over the stored tokens when another launch of the app stored newer ones than this
  // session holds (`session` must still stand); true when it did.
  platform::Future<bool> adoptNewerStoredTokens(std::uint64_t session);
  platform::Future<nlohmann::json> postTokenRequest(std::string tokenUrl,
                                                    platform::http::FormFields fields);
  bool isOrvantaSession() const;
  bool shouldRefreshJwt(std::string_view token) const;
  static bool shouldRefreshJwt(std::string_view token, std::chrono::system_clock::time_point now);
  // Whether a token that expires at `exp` (none: never) is due for its refresh at `now`.
  static bool refreshDue(std::optional<std::chrono::system_clock::time_point> exp,
                         std::chrono::system_clock::time_point now);
  static bool jwtHasOrvantaSession(std::string_view token);
  static std::optional<std::chrono::system_clock::time_point> jwtExp(std::string_view token);
  static std::string generateRandomString(std::size_t length);
  static std::string codeChallenge(std::string_view verifier);
  static std::string authorizationUrl(const OidcClientConfig& config,
                                      const platform::http::FormFields& parameters);
  platform::Future<std::optional<std::string>> endSessionUrl(std::string hint);
  // Ends the session in memory (a new session generation); the busy flag is not touched.
  void clearSession();
  // A new session begins: a new generation, and what a signed-out one left in the secret store
  // goes first.
  platform::Future<void> beginSession();

  // Token storage: the secret store, else the settings file (TokenStorage).
  platform::Future<std::optional<std::string>> readToken(std::string key);
  platform::Future<void> writeToken(std::string key, std::string value);
  platform::Future<void> moveSettingsTokensToSecretStore();
  // Whether the secret store's tokens belong to a signed-out session (and are not to be used).
  bool secretStoreHoldsSignedOutTokens() const;
  // Removes the tokens from the secret store; false when the store did not take every removal.
  platform::Future<bool> removeSecretStoreTokens();
  // Where a sign-out left tokens in the secret store, removes them; the marker goes with them.
  platform::Future<void> removeSignedOutSecretStoreTokens();

  // Session loads.
  platform::Future<std::vector<UserProject>> loadProjects(std::string organizationId);
  platform::Future<bool> loadProjectsForSelection(std::string organizationId,
                                                  bool selectionChanged);
  bool isSelected(const std::string& organizationId) const;
  void storeOrganizations(std::vector<UserOrganization> organizations);
  static bool isCredentialRejection(std::exception_ptr error);

  platform::store::SettingsStore& settings_;
  TokenStorage tokens_;
  UrlOpener openUrl_;
  platform::Clock& clock_;
  std::chrono::milliseconds requestTimeout_;
  std::chrono::milliseconds signInTimeout_;
  platform::http::Client http_;

  std::string compiledBackendUrl_;
  std::optional<std::string> backendUrlOverride_;

  // The token whose expiry was read last, and that expiry (shouldRefreshJwt).
  mutable std::optional<std::string> expiryToken_;
  mutable std::optional<std::chrono::system_clock::time_point> expiry_;

  std::uint64_t sessionGeneration_ = 0;
  bool initialized_ = false;
  bool busy_ = false;
  std::optional<std::string> errorText_;
  std::exception_ptr errorFailure_;
  std::exception_ptr keptSessionFailure_;
  std::optional<std::string> bearerToken_;
  std::optional<std::string> refreshToken_;
  std::optional<platform::Future<void>> refreshInFlight_;
  std::uint64_t refreshGeneration_ = 0;
  std::optional<AuthenticatedUser> user_;
  std::vector<UserOrganization> organizations_;
  std::vector<UserProject> projects_;
  std::optional<std::string> selectedOrganizationId_;
  // The failed last loads of the organizations and of the selected organization's projects,
  // while they stand (loadFailure).
  std::optional<LoadFailure> organizationsLoadFailure_;
  std::optional<LoadFailure> projectsLoadFailure_;
};

}  // namespace orvanta
