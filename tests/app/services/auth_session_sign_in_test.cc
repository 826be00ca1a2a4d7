// Sign-in through the browser and the loopback listener, the tokens' storage, and sign-out.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <regex>

#include "app/models/json_fields.h"
#include "platform/crash/scrubber.h"
#include "platform/util/base64.h"
#include "tests/app/services/auth_session_fixture.h"

namespace orvanta::testing_support {
namespace {

using nlohmann::json;
using Peer = AuthSessionServiceTestPeer;
using namespace std::chrono_literals;

// The tests compare this page as a whole, so a change of wording, style or umlaut has to be made
// here too. The listener serves the same page after a good callback and after one with a wrong
// state, so it says nothing about the outcome.
constexpr char kCompletionPage[] =
    "<html><body style=\"font-family:sans-serif;padding:24px;\"><h2>Orvanta</h2><p>Die Anmeldung "
    "wurde abgeschlossen. Dieses Fenster kann jetzt geschlossen werden.</p></body></html>";
// Shared by the wrong-state and stray-request tests: the user sees one message for both.
constexpr char kNotConfirmed[] = "Der Authentik-Login wurde nicht bestaetigt.";

// Cuts out the middle part of a JWT and decodes it without checking the signature. For "aa.bb.cc"
// the dots are at 2 and 5, so substr(3, 2) yields "bb". The caller must pass a token with two dots
// and a valid base64url payload, since the decoded value is dereferenced directly.
json payloadOf(const std::string& token) {
  size_t first = token.find('.');
  size_t second = token.find('.', first + 1);
  return json::parse(*platform::base64UrlDecode(token.substr(first + 1, second - first - 1)));
}

// Keeps order and duplicates, so comparing the result with a list pins the exact parameters, their
// order and the absence of further ones.
std::vector<std::string> names(const http::FormFields& fields) {
  std::vector<std::string> result;
  for (const auto& [name, value] : fields) result.push_back(name);
  return result;
}

class SignInTest : public AuthSessionFixture {};

TEST_F(SignInTest, FullSignInWithPkceCheckedByTheSandbox) {
  // Gives the provider's authorize address a query of its own, which must be gone from the opened
  // URL. It is set before the sign-in because the configuration is fetched during it.
  sandbox.setAuthorizeUrlQuery("prompt=login&tenant=alt");
  makeService();
  // An ASSERT, because the checks below dereference the user, the bearer and the recorded
  // requests, which a failed sign-in may not have produced.
  ASSERT_TRUE(signIn()) << service->errorText().value_or("");

  EXPECT_TRUE(service->isAuthenticated());
  EXPECT_FALSE(service->busy());
  EXPECT_EQ(service->errorText(), std::nullopt);
  EXPECT_EQ(service->user()->name, "Ada Beispiel");
  ASSERT_EQ(service->organizations().size(), 5u);
  EXPECT_EQ(service->selectedOrganizationId(), "org-nordlicht");
  ASSERT_EQ(service->projects().size(), 2u);
  EXPECT_EQ(service->projects()[0].id, "proj-kompass");

  // The authorization URL: the provider's address without its own query, then the PKCE request.
  ASSERT_EQ(browser.opened.size(), 1u);
  const std::string url = browser.opened[0];
  EXPECT_EQ(url.substr(0, url.find('?')), sandbox.baseUrl() + "/oidc/authorize");
  http::FormFields query = queryOf(url);
  // The exact list also proves that prompt and tenant from the configured address were dropped.
  EXPECT_EQ(names(query),
            (std::vector<std::string>{"client_id", "redirect_uri", "response_type", "scope",
                                      "code_challenge", "code_challenge_method", "state"}));
  // Looks at the raw URL, since a decoded value would no longer show that the spaces between the
  // scopes were sent as plus signs.
  EXPECT_NE(url.find("scope=openid+profile+email+offline_access"), std::string::npos) << url;
  // Kept for two later checks: the token request must repeat it, and the listener behind it must
  // be closed at the end.
  const std::string redirectUri = *http::formValue(query, "redirect_uri");
  // The port may be any number, but the host must be the literal loopback address and not a name
  // such as localhost.
  EXPECT_TRUE(std::regex_match(redirectUri, std::regex(R"(http://127\.0\.0\.1:\d+/auth/callback)")))
      << redirectUri;
  EXPECT_EQ(http::formValue(query, "code_challenge_method"), "S256");
  EXPECT_EQ(http::formValue(query, "state")->size(), 32u);

  // The configuration was asked for the desktop client, without a bearer.
  auto configRequests = sandbox.requests("/auth/oidc/config");
  ASSERT_EQ(configRequests.size(), 1u);
  EXPECT_EQ(configRequests[0].query, "native=1");
  EXPECT_FALSE(configRequests[0].headers.contains("Authorization"));

  // The code exchange: form-encoded, with the verifier whose S256 is the challenge.
  auto tokenRequests = sandbox.requests("/oidc/token");
  ASSERT_EQ(tokenRequests.size(), 1u);
  EXPECT_EQ(tokenRequests[0].headers.get("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_FALSE(tokenRequests[0].headers.contains("Authorization"));
  http::FormFields form = http::formDecode(tokenRequests[0].body);
  // The list leaves no room for a client secret: the code is bound to this client by the verifier
  // alone.
  EXPECT_EQ(names(form), (std::vector<std::string>{"grant_type", "client_id", "code",
                                                   "redirect_uri", "code_verifier"}));
  EXPECT_EQ(http::formValue(form, "grant_type"), "authorization_code");
  // OAuth requires the exchange to repeat the redirect URI of the authorization request, so both
  // must come from the same value, port included.
  EXPECT_EQ(http::formValue(form, "redirect_uri"), redirectUri);
  const std::string verifier = *http::formValue(form, "code_verifier");
  // PKCE permits 43 to 128 characters.
  EXPECT_EQ(verifier.size(), 64u);
  // Recomputes the challenge from the verifier that reached the token endpoint and compares it
  // with the one in the browser's URL, which ties the two requests to one sign-in.
  EXPECT_EQ(Peer::codeChallenge(verifier), http::formValue(query, "code_challenge"));

  // The browser saw the completion page.
  ASSERT_TRUE(browser.callbackAnswer) << browser.error.value_or("");
  EXPECT_EQ(browser.callbackAnswer->status, 200);
  EXPECT_EQ(browser.callbackAnswer->body, kCompletionPage);
  EXPECT_EQ(browser.callbackAnswer->headers.get("Content-Type"), "text/html; charset=utf-8");

  // The ID token is the bearer; the session is an "oidc" one.
  EXPECT_EQ(payloadOf(*service->bearerToken())["typ"], "id");
  EXPECT_EQ(settings->getString(AuthSessionService::kSessionTypeKey), "oidc");
  // A lower bound only: the number of intermediate notifications during a sign-in is left open.
  EXPECT_GE(notifications, 2);

  // The listener is gone.
  http::RequestOptions quick;
  // Keeps the probe of the closed port short should the connection neither succeed nor be refused.
  quick.timeout = 2s;
  EXPECT_THROW(run(http::Client().get(redirectUri + "?code=x", {}, quick)), http::HttpError);
}

// The log names the sign-in page as the browser got it, so it can be opened by hand; it holds
// no secret: no verifier, and the console's scrubber leaves it whole.
TEST_F(SignInTest, TheLogNamesTheSignInPageWithoutTheVerifier) {
  // Both outcomes of opening the browser must log the address. Logs and opened pages are cleared
  // for each pass, so that a line from the first cannot satisfy the second.
  for (BrowserMode mode : {BrowserMode::follow, BrowserMode::refuse}) {
    SCOPED_TRACE(mode == BrowserMode::follow ? "opened" : "refused");
    logs.clear();
    browser.opened.clear();
    browser.mode = mode;
    makeService();
    EXPECT_EQ(signIn(), mode == BrowserMode::follow);
    // A refused page is recorded as well, so the address is available for comparison in both
    // modes.
    ASSERT_EQ(browser.opened.size(), 1u);
    const std::string url = browser.opened[0];
    EXPECT_THAT(logs, ::testing::Contains("[AuthSession] Sign-in page: " + url));
    // If the scrubber replaced a parameter such as state or code_challenge, the address copied
    // from the log could no longer complete the sign-in.
    EXPECT_EQ(platform::crash::scrubText(url), url);
    for (const std::string& line : logs) {
      EXPECT_EQ(line.find("code_verifier"), std::string::npos) << line;
      for (const auto& request : sandbox.requests("/oidc/token")) {
        const std::string verifier =
            http::formValue(http::formDecode(request.body), "code_verifier").value_or("");
        // An empty verifier has to stop the test here: find("") returns 0, so the next check would
        // report a leak in every log line.
        ASSERT_FALSE(verifier.empty());
        EXPECT_EQ(line.find(verifier), std::string::npos) << line;
      }
    }
    // The hint about the scheme handler belongs to the failure alone, so it must be present after
    // a refusal and absent after a normal opening.
    const bool failureLogged = std::any_of(logs.begin(), logs.end(), [](const std::string& line) {
      return line.find("x-scheme-handler/http") != std::string::npos;
    });
    EXPECT_EQ(failureLogged, mode == BrowserMode::refuse);
  }
}

TEST_F(SignInTest, WrongStateIsNotConfirmed) {
  browser.mode = BrowserMode::tamperState;
  makeService();
  EXPECT_FALSE(signIn());
  EXPECT_EQ(service->errorText(), kNotConfirmed);
  EXPECT_FALSE(service->busy());
  EXPECT_FALSE(service->isAuthenticated());
  // The state is checked before the code is exchanged; a callback with a wrong state must not cost
  // a request to the token endpoint.
  EXPECT_EQ(tokenRequests(), 0);
  // The browser still got the page: the listener answers the first request whatever it holds.
  ASSERT_TRUE(browser.callbackAnswer) << browser.error.value_or("");
  EXPECT_EQ(browser.callbackAnswer->body, kCompletionPage);
  // Nothing may be stored either, or the next start could restore a session from a rejected
  // callback.
  EXPECT_EQ(run(secrets.read(AuthSessionService::kAccessTokenKey)), std::nullopt);
}

// The listener serves exactly one request. One that is not the callback uses it up, and the
// sign-in fails with the same message as for a wrong state.
TEST_F(SignInTest, AStrayFirstRequestEndsTheSignIn) {
  browser.mode = BrowserMode::strayFirst;
  makeService();
  EXPECT_FALSE(signIn());
  EXPECT_EQ(service->errorText(), kNotConfirmed);
  EXPECT_EQ(tokenRequests(), 0);
  // The real callback came too late: the listener took no further request.
  EXPECT_FALSE(browser.callbackAnswer && browser.callbackAnswer->status == 200);
}

TEST_F(SignInTest, NoCallbackWithinTheWaitFailsLikeAnUnreachableBackend) {
  // The page counts as opened but no callback follows, so only the timeout can end the sign-in.
  browser.mode = BrowserMode::ignore;
  AuthSessionOptions options;
  // The system clock is passed explicitly so that the 300 ms below run out in real time.
  options.clock = &platform::systemClock();
  options.signInTimeout = 300ms;
  makeService(std::move(options));
  auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(signIn());
  // Generous compared with 300 ms, to tolerate a slow machine, yet tight enough to show that the
  // option was applied.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  // A missing callback is reported as a connection failure although the backend did answer the
  // configuration request.
  EXPECT_EQ(service->errorText(), "Die Verbindung zum Backend unter " + sandbox.baseUrl() +
                                      " konnte nicht hergestellt werden.");
  EXPECT_FALSE(service->busy());
  // The listener is closed.
  std::string redirectUri = *http::formValue(queryOf(browser.opened.at(0)), "redirect_uri");
  http::RequestOptions quick;
  quick.timeout = 2s;
  EXPECT_THROW(run(http::Client().get(redirectUri, {}, quick)), http::HttpError);
}

// Despite the name, the two token endpoint cases fail after the callback has arrived. All cases
// must end alike: an error text, not busy, not signed in.
TEST_F(SignInTest, FailuresBeforeTheCallback) {
  struct Case {
    const char* what;
    BrowserMode mode;
    std::optional<sandbox::Fault> configFault;
    std::optional<sandbox::Fault> tokenFault;
    bool stopSandbox;
    std::string errorText;
  };
  // Read while the sandbox is still running, because the last case stops it and its expected text
  // needs the address too.
  const std::string backend = sandbox.baseUrl();
  const std::string unreachable =
      "Die Verbindung zum Backend unter " + backend + " konnte nicht hergestellt werden.";
  const std::string unreadable =
      "Die Antwort des Backends unter " + backend + " konnte nicht gelesen werden.";
  // The order matters: "backend down" stops the sandbox and the loop does not start it again, so
  // it has to stay last. The texts show the rule for refused requests: a message in the body is
  // passed on, as with "Code abgelaufen" for the 400, while the empty 503 falls back to its status
  // number. A 200 answer can still fail, when it is not JSON or holds no token.
  const Case cases[] = {
      {"browser refuses",
       BrowserMode::refuse,
       {},
       {},
       false,
       "Der Authentik-Login konnte nicht im Browser geoeffnet werden."},
      {"token endpoint error",
       BrowserMode::follow,
       {},
       sandbox::Fault::fail(400, R"({"message":"Code abgelaufen"})"),
       false,
       "Code abgelaufen"},
      {"token answer without tokens",
       BrowserMode::follow,
       {},
       sandbox::Fault::fail(200, R"({"token_type":"Bearer"})"),
       false,
       "OIDC-Tokenantwort ohne JWT."},
      {"configuration refused",
       BrowserMode::follow,
       sandbox::Fault::fail(503, ""),
       {},
       false,
       "Backend request failed with status 503."},
      {"configuration no JSON",
       BrowserMode::follow,
       sandbox::Fault::garbageBody(),
       {},
       false,
       unreadable},
      {"configuration stalls", BrowserMode::follow, sandbox::Fault::hang(), {}, false, unreachable},
      {"backend down", BrowserMode::follow, {}, {}, true, unreachable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Faults last until they are cleared; without this the configuration fault of one case would
    // also decide the next.
    sandbox.clearFaults();
    browser.mode = c.mode;
    if (c.configFault) sandbox.setFault("/auth/oidc/config", *c.configFault);
    if (c.tokenFault) sandbox.setFault("/oidc/token", *c.tokenFault);
    if (c.stopSandbox) sandbox.stop();
    AuthSessionOptions options;
    options.compiledBackendUrl = backend;
    // Only the hanging case has to wait for the timeout, so only it gets a short one; the others
    // keep the default and cannot fail by being slow.
    if (c.configFault && c.configFault->hangs) options.requestTimeout = 500ms;
    makeService(std::move(options));
    EXPECT_FALSE(signIn());
    EXPECT_EQ(service->errorText(), c.errorText);
    EXPECT_FALSE(service->busy());
    EXPECT_FALSE(service->isAuthenticated());
  }
}

TEST_F(SignInTest, TheSettingsFileNeverHoldsATokenWhenASecretStoreIsGiven) {
  makeService();
  ASSERT_TRUE(signIn());
  // A 401 forces a refresh, which stores a second set of tokens.
  sandbox.setFault("/auth/me", sandbox::Fault::fail(401, "").once());
  run(service->refreshSession());
  // One request for the code exchange and one for the refresh. Any other number would mean that
  // the second storing of tokens was not exercised.
  ASSERT_EQ(tokenRequests(), 2);

  // Searches the file's raw text rather than asking for keys, so a token written under another key
  // would be found too.
  const std::string text = settingsFileText();
  // Guards the searches below: an empty or unread file would pass them without proving anything.
  EXPECT_NE(text.find("orvanta_session_type"), std::string::npos) << text;
  for (const char* key : {AuthSessionService::kAccessTokenKey, AuthSessionService::kRefreshTokenKey,
                          AuthSessionService::kIdTokenKey}) {
    EXPECT_EQ(text.find(key), std::string::npos) << key;
    // Must hold before the next line dereferences the secret; it also shows that the token did
    // land in the secret store.
    ASSERT_TRUE(secret(key)) << key;
    EXPECT_EQ(text.find(*secret(key)), std::string::npos) << key;
  }
  EXPECT_EQ(secret(AuthSessionService::kAccessTokenKey), service->bearerToken());
  EXPECT_EQ(secret(AuthSessionService::kRefreshTokenKey), Peer::refreshToken(*service));
}

TEST_F(SignInTest, WithoutAReachableSecretStoreTheTokensGoToTheSettingsFile) {
  // The store can be missing in two ways: it is there but does not answer, or the service is given
  // none at all. Both must lead to the settings file.
  struct Case {
    const char* what;
    bool nullStore;
  } cases[] = {{"secret store unavailable", false}, {"no secret store", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Removes the tokens of the previous case, so that the checks see only what this sign-in
    // wrote.
    settings->clear();
    logs.clear();
    secrets.setAvailable(false);
    makeServiceWithSecrets(c.nullStore ? nullptr : &secrets);
    ASSERT_TRUE(signIn());
    const std::string bearer = *service->bearerToken();
    EXPECT_EQ(settings->getString(AuthSessionService::kAccessTokenKey), bearer);
    EXPECT_TRUE(settings->getString(AuthSessionService::kRefreshTokenKey));
    EXPECT_TRUE(settings->getString(AuthSessionService::kIdTokenKey));
    struct stat info {};
    ASSERT_EQ(stat(settings->file().c_str(), &info), 0);
    // The mask drops the file type bits. 0600 leaves the file to its owner, which matters because
    // it now holds tokens in plain text.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // Said once in the log, without the token.
    int fallbackLines = 0;
    for (const auto& line : logs) {
      EXPECT_EQ(line.find(bearer), std::string::npos) << line;
      if (line.find("settings file") != std::string::npos) ++fallbackLines;
    }
    // Counts one sign-in in the per-case log, before the second service is built. The check after
    // the loop covers warnings across all four services.
    EXPECT_EQ(fallbackLines, 1);
    // A later start finds the session there.
    makeServiceWithSecrets(c.nullStore ? nullptr : &secrets);
    run(service->restoreSession());
    EXPECT_TRUE(service->isAuthenticated());
  }
  // A warning, so a default log shows it; once for the process (each case runs in one of its own),
  // not once for each service.
  EXPECT_EQ(warnings("session tokens are kept in the settings file"), 1);
}

TEST_F(SignInTest, TokensLeftInTheSettingsFileMoveToTheSecretStore) {
  // Valid for an hour by the test's clock, so the restore can use it as it is. A refresh would
  // replace it, and the comparison with the secret store below would fail.
  const std::string access = sandbox.issueAccessToken("user-ada", clock.now() + 1h);
  const std::string refresh = sandbox.issueRefreshToken("user-ada");
  settings->setString(AuthSessionService::kAccessTokenKey, access);
  settings->setString(AuthSessionService::kRefreshTokenKey, refresh);
  // Not a JWT on purpose: the move has to carry the value over unchanged, without needing to parse
  // it.
  settings->setString(AuthSessionService::kIdTokenKey, "earlier-id-token");
  settings->setString(AuthSessionService::kSessionTypeKey, "oidc");

  makeService();
  run(service->restoreSession());
  EXPECT_TRUE(service->isAuthenticated());
  EXPECT_EQ(secret(AuthSessionService::kAccessTokenKey), access);
  EXPECT_EQ(secret(AuthSessionService::kRefreshTokenKey), refresh);
  EXPECT_EQ(secret(AuthSessionService::kIdTokenKey), "earlier-id-token");
  const std::string text = settingsFileText();
  EXPECT_EQ(text.find(access), std::string::npos);
  EXPECT_EQ(text.find(refresh), std::string::npos);
  EXPECT_EQ(text.find("earlier-id-token"), std::string::npos);
  // The session type is no secret and stays in the file when the tokens leave it.
  EXPECT_EQ(settings->getString(AuthSessionService::kSessionTypeKey), "oidc");

  // A fresh settings object reads the file as it now is.
  platform::store::SettingsStore reread(settings->file());
  EXPECT_FALSE(reread.containsKey(AuthSessionService::kAccessTokenKey));
}

TEST_F(SignInTest, TokensStayInTheSettingsFileWhileTheSecretStoreIsUnreachable) {
  const std::string access = sandbox.issueAccessToken("user-ada", clock.now() + 1h);
  settings->setString(AuthSessionService::kAccessTokenKey, access);
  secrets.setAvailable(false);
  makeService();
  run(service->restoreSession());
  EXPECT_TRUE(service->isAuthenticated());
  // The file's copy is the only one while the store is silent, so removing it before a successful
  // write would lose the session.
  EXPECT_EQ(settings->getString(AuthSessionService::kAccessTokenKey), access);
  // Switched on only to look inside: the empty result then means that nothing was written, not
  // that the store failed to answer.
  secrets.setAvailable(true);
  EXPECT_EQ(secret(AuthSessionService::kAccessTokenKey), std::nullopt);
}

TEST_F(SignInTest, ChoosingTokensFromATokenAnswer) {
  const std::string orvantaToken = sandbox.issueAccessToken("user-ada", std::nullopt, true);
  // The cases fix the order of choice: the ID token first, then access_token, then accessToken.
  // Values are trimmed, so " id-1 " becomes "id-1", and a blank or null one counts as absent. The
  // session type is "orvanta" only when the chosen access token carries the product claim,
  // otherwise "oidc".
  struct Case {
    const char* what;
    json answer;
    std::string bearer;
    std::string sessionType;
  } cases[] = {
      {"ID and access token",
       {{"id_token", " id-1 "}, {"access_token", "access-1"}},
       "id-1",
       "oidc"},
      {"camel-case access token",
       {{"accessToken", "access-2"}, {"refreshToken", "refresh-2"}},
       "access-2",
       "oidc"},
      {"snake case wins", {{"access_token", "a"}, {"accessToken", "b"}}, "a", "oidc"},
      {"null falls back", {{"access_token", nullptr}, {"accessToken", "b"}}, "b", "oidc"},
      {"empty ID token", {{"id_token", " "}, {"access_token", "access-3"}}, "access-3", "oidc"},
      {"access token with the product claim",
       {{"access_token", orvantaToken}},
       orvantaToken,
       "orvanta"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    makeService();
    // Calls the storing step directly, so the answer needs no sign-in, browser or token endpoint.
    run(Peer::storeTokens(*service, c.answer));
    EXPECT_EQ(service->bearerToken(), c.bearer);
    EXPECT_EQ(secret(AuthSessionService::kAccessTokenKey), c.bearer);
    EXPECT_EQ(settings->getString(AuthSessionService::kSessionTypeKey), c.sessionType);
  }
}

TEST_F(SignInTest, TokenAnswersThatAreRefused) {
  makeService();
  try {
    // An empty ID token counts as absent, and with no access token beside it nothing can serve as
    // bearer.
    run(Peer::storeTokens(*service, {{"token_type", "Bearer"}, {"id_token", ""}}));
    ADD_FAILURE();
  } catch (const BackendRequestException& error) {
    EXPECT_EQ(error.message(), "OIDC-Tokenantwort ohne JWT.");
    // No HTTP status is attached, because the answer itself was unusable and no request was
    // refused.
    EXPECT_EQ(error.statusCode(), std::nullopt);
  }
  // A wrong type is an error, unlike null, which counts as absent. The first and last answers hold
  // a usable access token and are still refused, so one malformed field spoils the whole answer.
  for (const json& answer :
       {json{{"id_token", 5}, {"access_token", "a"}}, json{{"access_token", true}},
        json{{"accessToken", json::array()}}, json{{"access_token", "a"}, {"refresh_token", 1}}}) {
    EXPECT_THROW(run(Peer::storeTokens(*service, answer)), JsonFieldError) << answer.dump();
  }
}

// OAuth lets a provider omit the refresh token when it has not changed. Treating the omission as a
// removal would leave the session unable to refresh after its first renewal.
TEST_F(SignInTest, ARefreshAnswerWithoutRefreshTokenKeepsTheEarlierOne) {
  makeService();
  run(Peer::storeTokens(*service, {{"access_token", "a1"}, {"refresh_token", "r1"}}));
  run(Peer::storeTokens(*service, {{"access_token", "a2"}}));
  EXPECT_EQ(Peer::refreshToken(*service), "r1");
  EXPECT_EQ(secret(AuthSessionService::kRefreshTokenKey), "r1");
  EXPECT_EQ(secret(AuthSessionService::kAccessTokenKey), "a2");
}

TEST_F(SignInTest, LogoutOpensTheEndSessionPageWithTheIdToken) {
  makeService();
  ASSERT_TRUE(signIn());
  // Read before the logout, which deletes it from the store; the hint is compared with it
  // afterwards.
  const std::string idToken = *secret(AuthSessionService::kIdTokenKey);
  // Drops the notifications of the sign-in, so that the single one expected below belongs to the
  // logout.
  notifications = 0;
  run(service->logout());
  EXPECT_FALSE(service->isAuthenticated());
  EXPECT_EQ(service->bearerToken(), std::nullopt);
  EXPECT_TRUE(service->organizations().empty());
  EXPECT_TRUE(service->projects().empty());
  EXPECT_EQ(service->selectedOrganizationId(), std::nullopt);
  EXPECT_EQ(notifications, 1);
  for (const char* key : {AuthSessionService::kAccessTokenKey, AuthSessionService::kRefreshTokenKey,
                          AuthSessionService::kIdTokenKey}) {
    EXPECT_EQ(secret(key), std::nullopt) << key;
  }
  EXPECT_FALSE(settings->containsKey(AuthSessionService::kSessionTypeKey));

  // The first page is the sign-in, the second the end-session page.
  ASSERT_EQ(browser.opened.size(), 2u);
  const std::string url = browser.opened[1];
  EXPECT_EQ(url.substr(0, url.find('?')), sandbox.baseUrl() + "/oidc/end-session");
  EXPECT_EQ(http::formValue(queryOf(url), "client_id"), sandbox.clientId());
  EXPECT_EQ(http::formValue(queryOf(url), "id_token_hint"), idToken);
}

TEST_F(SignInTest, LogoutWithoutIdTokenSendsNoHint) {
  // A product-backend session has no ID token; its access token never goes into a browser URL.
  makeService();
  ASSERT_TRUE(run(service->restoreWorkspaceBootstrapSession("sandbox-bootstrap-token", "d-1")));
  const std::string bearer = *service->bearerToken();
  run(service->logout());
  // This session began without the browser, so the end-session page is the only one opened.
  ASSERT_EQ(browser.opened.size(), 1u);
  EXPECT_EQ(http::formValue(queryOf(browser.opened[0]), "id_token_hint"), std::nullopt);
  // Searches the whole address, so that the token would be noticed under any parameter name.
  EXPECT_EQ(browser.opened[0].find(bearer), std::string::npos);
  EXPECT_EQ(http::formValue(queryOf(browser.opened[0]), "client_id"), sandbox.clientId());
}

TEST_F(SignInTest, LogoutOfflineClearsTheLocalSession) {
  makeService();
  ASSERT_TRUE(signIn());
  sandbox.stop();
  // Must return normally: an unreachable provider is no error for the caller, since the local
  // session is gone either way.
  run(service->logout());
  EXPECT_FALSE(service->isAuthenticated());
  EXPECT_EQ(secret(AuthSessionService::kAccessTokenKey), std::nullopt);
  EXPECT_EQ(browser.opened.size(), 1u);  // the sign-in only
}

TEST_F(SignInTest, SignOutEndsTheLocalSessionAtOnceWhateverTheProvider) {
  // In the first case the answer comes after 500 ms, well within the 10 s limit, and the page
  // opens. In the second it never comes, the request gives up after 500 ms and the page is
  // skipped.
  struct Case {
    const char* what;
    sandbox::Fault configFault;
    std::chrono::milliseconds requestTimeout;
    bool browserOpens;
  } cases[] = {
      {"slow answer", sandbox::Fault::delayed(500ms), 10s, true},
      {"no answer", sandbox::Fault::hang(), 500ms, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sandbox.clearFaults();
    browser.opened.clear();
    AuthSessionOptions options;
    options.requestTimeout = c.requestTimeout;
    makeService(std::move(options));
    ASSERT_TRUE(signIn());
    // Set only after the sign-in, which asks for the same configuration and would otherwise be
    // delayed or fail.
    sandbox.setFault("/auth/oidc/config", c.configFault);
    notifications = 0;

    const auto started = std::chrono::steady_clock::now();
    // The future is kept and not run yet, so the checks below see what the call has done by the
    // time it returns.
    Future<void> signedOut = service->logout();
    // Gone before the provider has said a word.
    EXPECT_FALSE(signedOut.isDone());
    EXPECT_FALSE(service->isAuthenticated());
    EXPECT_EQ(service->bearerToken(), std::nullopt);
    EXPECT_EQ(notifications, 1);
    for (const char* key :
         {AuthSessionService::kAccessTokenKey, AuthSessionService::kRefreshTokenKey,
          AuthSessionService::kIdTokenKey}) {
      EXPECT_EQ(secret(key), std::nullopt) << key;
    }
    EXPECT_FALSE(settings->containsKey(AuthSessionService::kSessionTypeKey));

    run(signedOut);
    // Waiting for the provider is bounded by the request timeout: at most 12 s in the first case
    // and 2.5 s in the second, slack included.
    EXPECT_LT(std::chrono::steady_clock::now() - started, c.requestTimeout + 2s);
    ASSERT_EQ(browser.opened.size(), c.browserOpens ? 2u : 1u);
    if (c.browserOpens) {
      EXPECT_EQ(browser.opened[1].substr(0, browser.opened[1].find('?')),
                sandbox.baseUrl() + "/oidc/end-session");
      EXPECT_TRUE(http::formValue(queryOf(browser.opened[1]), "id_token_hint"));
    }
    finishBrowser();
  }
}

// The secret store did not take the removal: the next start must not bring the session back.
TEST_F(SignInTest, ASignOutThatTheSecretStoreMissedIsForGood) {
  makeService();
  ASSERT_TRUE(signIn());
  // Remembered to prove later that the store really kept the old token through the sign-out.
  const std::string signedOutBearer = *service->bearerToken();
  secrets.setAvailable(false);
  run(service->logout(false));
  // The marker lives in the settings because the secret store is the very thing that cannot be
  // written now.
  EXPECT_TRUE(settings->containsKey(AuthSessionService::kSignedOutSecretsKey));

  // The next start, with the store still silent: signed out, nothing asked of the backend.
  sandbox.resetCounts();
  makeService();
  run(service->restoreSession());
  EXPECT_FALSE(service->isAuthenticated());
  // Being signed out is decided locally; a request here would mean that an old token had been
  // tried.
  EXPECT_EQ(sandbox.requestCount("/auth/me"), 0);

  // The store answers again and still holds the tokens; the marker keeps them out.
  secrets.setAvailable(true);
  // Without this the rest would prove little: an empty store would also leave the user signed out.
  EXPECT_EQ(secret(AuthSessionService::kAccessTokenKey), signedOutBearer);
  makeService();
  run(service->restoreSession());
  EXPECT_FALSE(service->isAuthenticated());
  EXPECT_EQ(sandbox.requestCount("/auth/me"), 0);
  for (const char* key : {AuthSessionService::kAccessTokenKey, AuthSessionService::kRefreshTokenKey,
                          AuthSessionService::kIdTokenKey}) {
    EXPECT_EQ(secret(key), std::nullopt) << key;
  }
  // The marker may go only once the tokens are gone; dropped earlier, it would let a later start
  // pick them up again.
  EXPECT_FALSE(settings->containsKey(AuthSessionService::kSignedOutSecretsKey));

  // A new sign-in works and stays.
  ASSERT_TRUE(signIn());
  EXPECT_EQ(secret(AuthSessionService::kAccessTokenKey), service->bearerToken());
  // A further start shows that nothing of the old sign-out remains to discard the new session.
  makeService();
  run(service->restoreSession());
  EXPECT_TRUE(service->isAuthenticated());
}

TEST_F(SignInTest, ASignInAfterAMissedSignOutReplacesTheSignedOutTokens) {
  struct Case {
    const char* what;
    bool storeAnswersAtSignIn;
  } cases[] = {{"store answers again", true}, {"store still silent", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears the marker and any tokens the previous case left in the settings, so each case starts
    // from the same state.
    settings->clear();
    secrets.setAvailable(true);
    makeService();
    ASSERT_TRUE(signIn());
    secrets.setAvailable(false);
    run(service->logout(false));
    ASSERT_TRUE(settings->containsKey(AuthSessionService::kSignedOutSecretsKey));

    // Decides where the new tokens go: into the store, or into the settings file while the store
    // is silent.
    secrets.setAvailable(c.storeAnswersAtSignIn);
    makeService();
    ASSERT_TRUE(signIn());
    const std::string bearer = *service->bearerToken();
    // The marker goes only if the store took the new tokens over the old ones. While it is silent
    // it still holds the signed-out tokens, so the marker has to stay.
    EXPECT_EQ(settings->containsKey(AuthSessionService::kSignedOutSecretsKey),
              !c.storeAnswersAtSignIn);

    // The next start, with the store answering: the new session, never the signed-out one.
    secrets.setAvailable(true);
    makeService();
    // In the silent case three things now meet: old tokens in the store, new ones in the settings
    // file, and the marker. The restore must take the file's tokens, write them over the old ones
    // and then clear both the marker and the file's copy.
    run(service->restoreSession());
    EXPECT_TRUE(service->isAuthenticated());
    EXPECT_EQ(service->bearerToken(), bearer);
    EXPECT_EQ(secret(AuthSessionService::kAccessTokenKey), bearer);
    EXPECT_FALSE(settings->containsKey(AuthSessionService::kSignedOutSecretsKey));
    EXPECT_FALSE(settings->containsKey(AuthSessionService::kAccessTokenKey));
  }
}

}  // namespace
}  // namespace orvanta::testing_support
