// AuthSessionService: OIDC sign-in through the browser and a loopback listener, the tokens (how
// they are chosen, stored, read from JWTs and refreshed) and sign-out.

#include <glib.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <utility>

#include "app/core/logger.h"
#include "app/models/json_fields.h"
#include "app/services/auth_session_service.h"
#include "platform/http/server/server.h"
#include "platform/json/bounded_json.h"
#include "platform/util/base64.h"
#include "platform/util/secure_random.h"
#include "platform/util/sha256.h"

namespace orvanta {

namespace http = platform::http;
namespace jf = json_fields;
using platform::Future;
using platform::Promise;

namespace {

constexpr char kSignInCompletePage[] =
    "<html><body style=\"font-family:sans-serif;padding:24px;\"><h2>Orvanta</h2><p>Die Anmeldung "
    "wurde abgeschlossen. Dieses Fenster kann jetzt geschlossen werden.</p></body></html>";
constexpr char kBrowserOpenFailed[] =
    "Der Authentik-Login konnte nicht im Browser geoeffnet werden.";
constexpr char kSignInNotConfirmed[] = "Der Authentik-Login wurde nicht bestaetigt.";
constexpr char kTokenAnswerWithoutJwt[] = "OIDC-Tokenantwort ohne JWT.";
constexpr char kSessionExpired[] = "Die Authentik-Session ist abgelaufen.";
constexpr char kDefaultScope[] = "openid profile email offline_access";

// Tokens refresh this long before they expire.
constexpr std::chrono::seconds kRefreshMargin{300};
// How long closing the listener waits for the completion page to reach the browser.
constexpr std::chrono::milliseconds kPageDeliveryLimit{2000};
constexpr std::chrono::milliseconds kPageDeliveryGrace{20};

// The provider refused the credentials (the refresh token, or a due session without one): the
// stored session is of no further use.
class CredentialsRejected : public BackendRequestException {
 public:
  using BackendRequestException::BackendRequestException;
};

// The sign-in waited for the browser in vain.
class SignInTimedOut : public std::runtime_error {
 public:
  SignInTimedOut() : std::runtime_error("No sign-in callback arrived in time") {}
};

struct CallbackRequest {
  std::string path;
  http::FormFields query;
};

// The loopback listener of one sign-in: it answers the first request that reaches it, on any
// path, with the completion page and hands that request on; later requests get 404.
class SignInListener {
 public:
  SignInListener() : state_(std::make_shared<State>()) {
    server_.route("/", [state = state_](http::Request request) {
      return Future<http::Response>::ready(State::answer(state, std::move(request)));
    });
  }
  SignInListener(const SignInListener&) = delete;
  SignInListener& operator=(const SignInListener&) = delete;

  uint16_t open() { return server_.listen(http::BindAddress::loopback, 0); }

  // The first request, or none when `timeout` ran out first.
  Future<std::optional<CallbackRequest>> firstRequest(std::chrono::milliseconds timeout,
                                                      platform::Clock& clock) {
    Promise<std::optional<CallbackRequest>> first = state_->first;
    timeout_ = platform::Timer(
        timeout, [first] { first.resolve(std::nullopt); }, clock);
    return first.future();
  }

  // Stops listening, once the completion page (if one is being sent) has been written.
  Future<void> close() {
    timeout_.cancel();
    if (state_->taken) {
      Promise<void> delivered = state_->delivered;
      platform::Timer limit(kPageDeliveryLimit, [delivered] { delivered.resolve(); });
      Future<void> written = delivered.future();
      co_await written;
      // The end of the chunked body goes out on the next turn of the loop.
      Future<void> grace = platform::delay(kPageDeliveryGrace);
      co_await grace;
    }
    server_.stop();
    // Settle what nobody waits for any more.
    state_->first.resolve(std::nullopt);
    state_->delivered.resolve();
  }

 private:
  struct State {
    bool taken = false;
    Promise<std::optional<CallbackRequest>> first;
    Promise<void> delivered;

    static http::Response answer(const std::shared_ptr<State>& state, http::Request request) {
      if (state->taken) return http::Response::text(404, "");
      state->taken = true;
      state->first.resolve(CallbackRequest{request.path, request.queryParameters()});
      // Streamed, so the listener learns when the page has been written.
      auto pieces = std::make_shared<int>(0);
      return http::Response::streamed(
          200, http::Headers{{"Content-Type", "text/html; charset=utf-8"}},
          [state, pieces]() -> Future<std::optional<std::string>> {
            if ((*pieces)++ == 0) {
              return Future<std::optional<std::string>>::ready(std::string(kSignInCompletePage));
            }
            state->delivered.resolve();
            return Future<std::optional<std::string>>::ready(std::nullopt);
          });
    }
  };

  std::shared_ptr<State> state_;
  http::Server server_;
  platform::Timer timeout_;
};

struct UriDeleter {
  void operator()(GUri* uri) const { g_uri_unref(uri); }
};
using UriPtr = std::unique_ptr<GUri, UriDeleter>;

UriPtr parseUri(const std::string& text) {
  GError* error = nullptr;
  GUri* uri = g_uri_parse(text.c_str(), G_URI_FLAGS_ENCODED, &error);
  if (!uri) {
    std::string message = error ? error->message : "invalid URL";
    if (error) g_error_free(error);
    throw std::invalid_argument("Invalid URL: " + message);
  }
  return UriPtr(uri);
}

// `uri` with its query replaced by `query` (already encoded; none when empty).
std::string withQuery(const UriPtr& uri, const std::string& query) {
  UriPtr rebuilt(g_uri_build(
      g_uri_get_flags(uri.get()), g_uri_get_scheme(uri.get()), g_uri_get_userinfo(uri.get()),
      g_uri_get_host(uri.get()), g_uri_get_port(uri.get()), g_uri_get_path(uri.get()),
      query.empty() ? nullptr : query.c_str(), g_uri_get_fragment(uri.get())));
  char* text = g_uri_to_string(rebuilt.get());
  std::string result(text);
  g_free(text);
  return result;
}

void setField(http::FormFields& fields, const std::string& name, const std::string& value) {
  std::erase_if(fields, [&](const auto& field) { return field.first == name; });
  fields.emplace_back(name, value);
}

std::optional<nlohmann::json> jwtPayload(std::string_view token) {
  if (token.empty()) return std::nullopt;
  size_t first = token.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  size_t second = token.find('.', first + 1);
  std::string_view part = token.substr(
      first + 1, second == std::string_view::npos ? std::string_view::npos : second - first - 1);
  std::optional<std::string> bytes = platform::base64UrlDecode(part);
  if (!bytes) return std::nullopt;
  nlohmann::json payload = platform::readJsonOrDiscarded(*bytes);
  if (!payload.is_object()) return std::nullopt;
  return payload;
}

}  // namespace

// --- Sign-in ---------------------------------------------------------------------------------

Future<AuthSessionService::OidcClientConfig> AuthSessionService::loadOidcConfig() {
  http::Headers configHeaders{{"Content-Type", "application/json"}};
  http::Response response =
      co_await http_.get(urlFor("/auth/oidc/config?native=1"), configHeaders, requestOptions());
  nlohmann::json data = decodeObjectResponse(response);
  co_return OidcClientConfig{
      .authorizeUrl = jf::optionalString(data, "authorizeUrl").value_or(""),
      .clientId = jf::optionalString(data, "clientId").value_or(""),
      .logoutUrl = jf::optionalString(data, "logoutUrl").value_or(""),
      .scope = jf::optionalString(data, "scope").value_or(kDefaultScope),
      .tokenUrl = jf::optionalString(data, "tokenUrl").value_or(""),
  };
}

std::string AuthSessionService::authorizationUrl(const OidcClientConfig& config,
                                                 const http::FormFields& parameters) {
  return withQuery(parseUri(config.authorizeUrl), http::formEncode(parameters));
}

Future<bool> AuthSessionService::startSignIn() {
  busy_ = true;
  errorText_.reset();
  errorFailure_ = nullptr;
  notifyListeners();

  std::unique_ptr<SignInListener> listener;
  bool signedIn = false;
  try {
    OidcClientConfig config = co_await loadOidcConfig();

    listener = std::make_unique<SignInListener>();
    const uint16_t port = listener->open();
    const std::string verifier = generateRandomString(64);
    const std::string state = generateRandomString(32);
    const std::string redirectUri = "http://127.0.0.1:" + std::to_string(port) + "/auth/callback";
    const std::string url =
        authorizationUrl(config, {
                                     {"client_id", config.clientId},
                                     {"redirect_uri", redirectUri},
                                     {"response_type", "code"},
                                     {"scope", config.scope},
                                     {"code_challenge", codeChallenge(verifier)},
                                     {"code_challenge_method", "S256"},
                                     {"state", state},
                                 });

    // The address holds no secret (the verifier stays here; its challenge and the state may be
    // seen), so that the page can be opened by hand where the desktop's browser shows nothing.
    QnLogger::info("[AuthSession] Sign-in page: " + url);
    bool opened = false;
    try {
      if (openUrl_) opened = co_await openUrl_(url);
    } catch (...) {
      opened = false;
    }
    if (!opened) {
      QnLogger::error(
          "[AuthSession] The sign-in page could not be opened: no default application for "
          "http addresses (x-scheme-handler/http) could be started");
      throw BackendRequestException(kBrowserOpenFailed);
    }

    Future<std::optional<CallbackRequest>> arrival = listener->firstRequest(signInTimeout_, clock_);
    std::optional<CallbackRequest> callback = co_await arrival;
    if (!callback) throw SignInTimedOut();
    const std::string code = jf::trimmed(http::formValue(callback->query, "code").value_or(""));
    const std::string returnedState =
        jf::trimmed(http::formValue(callback->query, "state").value_or(""));
    if (callback->path != "/auth/callback" || code.empty() || returnedState != state) {
      throw BackendRequestException(kSignInNotConfirmed);
    }

    Future<nlohmann::json> exchanged =
        postTokenRequest(config.tokenUrl, {
                                              {"grant_type", "authorization_code"},
                                              {"client_id", config.clientId},
                                              {"code", code},
                                              {"redirect_uri", redirectUri},
                                              {"code_verifier", verifier},
                                          });
    nlohmann::json answer = co_await exchanged;
    co_await beginSession();
    co_await storeTokens(std::move(answer));
    co_await refreshSession();
    signedIn = true;
  } catch (const SessionEnded&) {
    // Signed out while the session was being loaded: no sign-in, and nothing to report.
  } catch (...) {
    errorFailure_ = std::current_exception();
    errorText_ = failureText(errorFailure_);
    // The detail (a parser's message, a path) for the log; the screen words the cause.
    QnLogger::warning("[AuthSession] Sign-in failed: " + errorMessage(errorFailure_));
  }
  if (listener) {
    co_await listener->close();
  }
  busy_ = false;
  notifyListeners();
  co_return signedIn;
}

std::string AuthSessionService::generateRandomString(std::size_t length) {
  return platform::secureRandomUrlSafeString(length);
}

std::string AuthSessionService::codeChallenge(std::string_view verifier) {
  return platform::base64UrlEncode(platform::sha256(verifier), platform::Base64Padding::kWithout);
}

Future<nlohmann::json> AuthSessionService::postTokenRequest(std::string tokenUrl,
                                                            http::FormFields fields) {
  http::Headers formHeaders{{"Content-Type", "application/x-www-form-urlencoded"}};
  http::Response response =
      co_await http_.post(tokenUrl, http::Body::form(fields), formHeaders, requestOptions());
  co_return decodeObjectResponse(response);
}

// --- Tokens ----------------------------------------------------------------------------------

Future<void> AuthSessionService::storeTokens(nlohmann::json answer,
                                             std::optional<std::string> sessionType) {
  jf::object(answer, "Token answer");
  const std::string idToken = jf::trimmed(jf::optionalString(answer, "id_token").value_or(""));
  const std::string accessToken =
      jf::trimmed(jf::optionalString(answer, "access_token", "accessToken").value_or(""));
  const std::string bearer = !idToken.empty() ? idToken : accessToken;
  if (bearer.empty()) throw BackendRequestException(kTokenAnswerWithoutJwt);
  const std::string refresh =
      jf::trimmed(jf::optionalString(answer, "refresh_token", "refreshToken").value_or(""));
  if (!sessionType) {
    sessionType = !idToken.empty()                    ? "oidc"
                  : jwtHasOrvantaSession(accessToken) ? "orvanta"
                                                      : "oidc";
  }

  const std::uint64_t session = sessionGeneration_;
  bearerToken_ = bearer;
  if (!refresh.empty()) refreshToken_ = refresh;
  const std::optional<std::string> refreshToStore =
      refreshToken_ && !refreshToken_->empty() ? refreshToken_ : std::nullopt;

  // Each write waits for the store; a sign-out meanwhile ends the storing.
  co_await writeToken(kAccessTokenKey, bearer);
  ensureSession(session);
  if (!idToken.empty()) {
    co_await writeToken(kIdTokenKey, idToken);
    ensureSession(session);
  }
  if (refreshToStore) {
    co_await writeToken(kRefreshTokenKey, *refreshToStore);
    ensureSession(session);
  }
  settings_.setString(kSessionTypeKey, *sessionType);
  co_await settings_.flush();
}

std::optional<std::chrono::system_clock::time_point> AuthSessionService::jwtExp(
    std::string_view token) {
  std::optional<nlohmann::json> payload = jwtPayload(token);
  if (!payload) return std::nullopt;
  auto exp = payload->find("exp");
  if (exp == payload->end() || !exp->is_number_integer()) return std::nullopt;
  using TimePoint = std::chrono::system_clock::time_point;
  // Seconds beyond what the clock can hold stand for the far past or future.
  constexpr std::int64_t kLimit =
      std::chrono::duration_cast<std::chrono::seconds>(TimePoint::duration::max()).count() - 1;
  if (exp->is_number_unsigned()) {
    std::uint64_t seconds = exp->get<std::uint64_t>();
    if (seconds > static_cast<std::uint64_t>(kLimit)) return TimePoint::max();
    return TimePoint(std::chrono::seconds(static_cast<std::int64_t>(seconds)));
  }
  std::int64_t seconds = exp->get<std::int64_t>();
  if (seconds > kLimit) return TimePoint::max();
  if (seconds < -kLimit) return TimePoint::min();
  return TimePoint(std::chrono::seconds(seconds));
}

bool AuthSessionService::jwtHasOrvantaSession(std::string_view token) {
  std::optional<nlohmann::json> payload = jwtPayload(token);
  if (!payload) return false;
  auto claim = payload->find("orvantaSession");
  return claim != payload->end() && claim->is_boolean() && claim->get<bool>();
}

bool AuthSessionService::shouldRefreshJwt(std::string_view token,
                                          std::chrono::system_clock::time_point now) {
  return refreshDue(jwtExp(token), now);
}

bool AuthSessionService::refreshDue(std::optional<std::chrono::system_clock::time_point> exp,
                                    std::chrono::system_clock::time_point now) {
  if (!exp) return false;
  // now > exp - margin, written so that neither side can overflow.
  if (*exp == std::chrono::system_clock::time_point::min()) return true;
  if (*exp == std::chrono::system_clock::time_point::max()) return false;
  return now + kRefreshMargin > *exp;
}

bool AuthSessionService::shouldRefreshJwt(std::string_view token) const {
  // Every request asks; the token's expiry is read once.
  if (!expiryToken_ || *expiryToken_ != token) {
    expiryToken_ = std::string(token);
    expiry_ = jwtExp(token);
  }
  return refreshDue(expiry_, clock_.now());
}

bool AuthSessionService::isOrvantaSession() const {
  const std::string type = jf::trimmed(settings_.getString(kSessionTypeKey).value_or(""));
  if (type == "orvanta") return true;
  if (type == "oidc") return false;
  return jwtHasOrvantaSession(jf::trimmed(bearerToken_.value_or("")));
}

bool AuthSessionService::refreshMayBeDue() const {
  return bearerToken_ && !jf::trimmed(*bearerToken_).empty() && shouldRefreshJwt(*bearerToken_);
}

Future<void> AuthSessionService::refreshTokenIfNeeded(bool force) {
  if (!bearerToken_ || jf::trimmed(*bearerToken_).empty()) co_return;
  if (!force && !refreshMayBeDue()) co_return;
  if (refreshInFlight_) {
    Future<void> running = *refreshInFlight_;
    co_await running;
    if (!force) co_return;
    if (!bearerToken_ || !shouldRefreshJwt(*bearerToken_)) co_return;
  }
  const std::uint64_t generation = ++refreshGeneration_;
  Future<void> refresh = performTokenRefresh();
  refreshInFlight_ = refresh;
  std::exception_ptr failure;
  try {
    co_await refresh;
  } catch (...) {
    failure = std::current_exception();
  }
  if (refreshGeneration_ == generation) refreshInFlight_.reset();
  if (failure) std::rethrow_exception(failure);
}

// The answer is stored only while the session it refreshes still stands.
//
// Every launch of the app is a process of its own, and all of them keep one session in the same
// stores. The provider rotates refresh tokens: once one window has refreshed, the refresh token
// another window holds is spent. So before a refresh, and once more after the provider refused
// one, the stored tokens are read again; newer ones that another window stored are taken over,
// and the refresh happens only where the token taken over is due itself.
Future<void> AuthSessionService::performTokenRefresh() {
  if (isOrvantaSession()) co_return;
  const std::uint64_t session = sessionGeneration_;
  if (co_await adoptNewerStoredTokens(session) && !shouldRefreshJwt(*bearerToken_)) co_return;
  if (!refreshToken_ || jf::trimmed(*refreshToken_).empty()) {
    co_await logout(false);
    throw CredentialsRejected(kSessionExpired);
  }
  OidcClientConfig config = co_await loadOidcConfig();
  ensureSession(session);
  nlohmann::json answer;
  for (bool firstAttempt = true;; firstAttempt = false) {
    const std::string refresh = jf::trimmed(refreshToken_.value_or(""));
    std::optional<BackendRequestException> refused;
    try {
      Future<nlohmann::json> exchanged =
          postTokenRequest(config.tokenUrl, {
                                                {"grant_type", "refresh_token"},
                                                {"client_id", config.clientId},
                                                {"refresh_token", refresh},
                                            });
      answer = co_await exchanged;
    } catch (const BackendRequestException& error) {
      if (error.statusCode() != 400 && error.statusCode() != 401) throw;
      refused = error;
    }
    ensureSession(session);
    if (!refused) break;
    // Another window may have used the token between the read above and this request.
    if (firstAttempt && co_await adoptNewerStoredTokens(session)) {
      if (!shouldRefreshJwt(*bearerToken_)) co_return;
      continue;
    }
    throw CredentialsRejected(refused->message(), refused->statusCode());
  }
  co_await storeTokens(std::move(answer));
}

Future<bool> AuthSessionService::adoptNewerStoredTokens(std::uint64_t session) {
  // The settings file may hold what another process wrote since this one last read it.
  settings_.reload();
  std::optional<std::string> bearer = co_await readToken(kAccessTokenKey);
  std::optional<std::string> refresh = co_await readToken(kRefreshTokenKey);
  ensureSession(session);
  const std::string stored = jf::trimmed(bearer.value_or(""));
  const std::string held = jf::trimmed(bearerToken_.value_or(""));
  if (stored.empty() || stored == held) co_return false;
  // A stored token that expires before the one held is an older one, not another window's.
  std::optional<std::chrono::system_clock::time_point> storedExpiry = jwtExp(stored);
  std::optional<std::chrono::system_clock::time_point> heldExpiry = jwtExp(held);
  if (storedExpiry && heldExpiry && *storedExpiry < *heldExpiry) co_return false;
  bearerToken_ = stored;
  const std::string storedRefresh = jf::trimmed(refresh.value_or(""));
  if (!storedRefresh.empty()) refreshToken_ = storedRefresh;
  co_return true;
}

bool AuthSessionService::isCredentialRejection(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const CredentialsRejected&) {
    return true;
  } catch (const BackendRequestException& failure) {
    return failure.statusCode() == 401 || failure.statusCode() == 403;
  } catch (...) {
    return false;
  }
}

// --- Sign-out --------------------------------------------------------------------------------

// The provider's end-session page, or none when it cannot be built (the configuration is asked
// for within the request time-out). The hint is the stored ID token only: an access token never
// goes into a browser URL.
Future<std::optional<std::string>> AuthSessionService::endSessionUrl(std::string hint) {
  std::optional<std::string> url;
  try {
    OidcClientConfig config = co_await loadOidcConfig();
    UriPtr logoutUri = parseUri(config.logoutUrl);
    const char* query = g_uri_get_query(logoutUri.get());
    http::FormFields fields = query ? http::formDecode(query) : http::FormFields();
    if (!config.clientId.empty()) setField(fields, "client_id", config.clientId);
    if (!hint.empty()) setField(fields, "id_token_hint", hint);
    url = withQuery(logoutUri, http::formEncode(fields));
  } catch (...) {
    url.reset();
  }
  co_return url;
}

void AuthSessionService::clearSession() {
  ++sessionGeneration_;
  // A refresh still running belongs to the ended session; the next one starts afresh.
  refreshInFlight_.reset();
  ++refreshGeneration_;
  bearerToken_.reset();
  refreshToken_.reset();
  user_.reset();
  organizations_ = {};
  projects_ = {};
  selectedOrganizationId_.reset();
  errorText_.reset();
  errorFailure_ = nullptr;
  keptSessionFailure_ = nullptr;
  organizationsLoadFailure_.reset();
  projectsLoadFailure_.reset();
}

Future<void> AuthSessionService::beginSession() {
  ++sessionGeneration_;
  keptSessionFailure_ = nullptr;
  co_await removeSignedOutSecretStoreTokens();
}

// The session ends here at once, before anything is awaited; the secret store and the provider
// come after, and neither can hold the sign-out up.
Future<void> AuthSessionService::logout(bool openBrowser) {
  std::string hint = jf::trimmed(settings_.getString(kIdTokenKey).value_or(""));
  clearSession();
  for (const char* key : {kAccessTokenKey, kRefreshTokenKey, kIdTokenKey, kSessionTypeKey}) {
    if (settings_.containsKey(key)) settings_.remove(key);
  }
  notifyListeners();

  if (tokens_.hasSecretStore() && !secretStoreHoldsSignedOutTokens()) {
    if (openBrowser && hint.empty()) {
      hint = jf::trimmed((co_await tokens_.read(kIdTokenKey)).value_or(""));
    }
    const bool removed = co_await removeSecretStoreTokens();
    if (!removed) settings_.setString(kSignedOutSecretsKey, "true");
  }

  if (!openBrowser || !openUrl_) co_return;
  std::optional<std::string> url = co_await endSessionUrl(hint);
  if (!url) co_return;
  try {
    co_await openUrl_(*url);
  } catch (...) {
    // The local session is cleared all the same.
  }
}

// --- Token storage ---------------------------------------------------------------------------

// A value under the settings key is the newest one (TokenStorage). While the marker of a signed-out
// session stands, the secret store's copies are neither read nor written.
Future<std::optional<std::string>> AuthSessionService::readToken(std::string key) {
  co_return co_await tokens_.read(std::move(key), !secretStoreHoldsSignedOutTokens());
}

// Written for the session current at the call: when that session ends while the secret store
// takes the value, no copy goes to the settings file. (The sign-out's removal from the secret
// store reaches the store after this write, so it removes what this write stored.)
Future<void> AuthSessionService::writeToken(std::string key, std::string value) {
  const std::uint64_t session = sessionGeneration_;
  if (tokens_.hasSecretStore() && !secretStoreHoldsSignedOutTokens()) {
    const bool stored = co_await tokens_.writeToSecretStore(key, value);
    if (session != sessionGeneration_) co_return;
    if (stored) {
      tokens_.removeSettingsCopy(key);
      co_return;
    }
  } else {
    tokens_.noteSecretStoreUnavailable();
  }
  tokens_.keepInSettings(key, value);
  co_await settings_.flush();
}

Future<void> AuthSessionService::moveSettingsTokensToSecretStore() {
  if (secretStoreHoldsSignedOutTokens()) co_return;
  std::vector<std::string> keys{kAccessTokenKey, kRefreshTokenKey, kIdTokenKey};
  co_await tokens_.moveToSecretStore(std::move(keys));
}

bool AuthSessionService::secretStoreHoldsSignedOutTokens() const {
  return settings_.containsKey(kSignedOutSecretsKey);
}

Future<bool> AuthSessionService::removeSecretStoreTokens() {
  std::vector<std::string> keys{kAccessTokenKey, kRefreshTokenKey, kIdTokenKey};
  co_return co_await tokens_.removeFromSecretStore(std::move(keys));
}

Future<void> AuthSessionService::removeSignedOutSecretStoreTokens() {
  if (!secretStoreHoldsSignedOutTokens()) co_return;
  if (tokens_.hasSecretStore()) {
    const bool removed = co_await removeSecretStoreTokens();
    if (!removed) co_return;
  }
  settings_.remove(kSignedOutSecretsKey);
  co_await settings_.flush();
}

}  // namespace orvanta
