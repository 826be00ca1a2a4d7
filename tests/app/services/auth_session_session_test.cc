// The session against the sandbox: restore, refresh, the 401 retry, organizations and projects,
// the bootstrap exchange, time-outs and the remaining backend calls.

#include <algorithm>
#include <gtest/gtest.h>

#include "app/models/json_fields.h"
#include "app/services/workspace_context_service.h"
#include "tests/app/services/auth_session_fixture.h"
#include "tests/support/loop_gaps.h"

namespace orvanta::testing_support {
namespace {

using nlohmann::json;
using Peer = AuthSessionServiceTestPeer;
using namespace std::chrono_literals;

// The sandbox counts requests and places faults by path, so this string has to equal the path that
// fetchProjectCloneRepositories("proj-kompass") asks for. With a mismatch the faults set on it
// would not take effect and the counts would stay at zero.
constexpr char kClonePath[] = "/my/local-app/projects/proj-kompass/clone-repositories";

// The helpers work on the state of the base fixture: the sandbox backend, the adjustable clock,
// the two stores, the captured logs and the notification counter. Tokens are issued relative to
// that clock, so a test makes one due by advancing the clock instead of waiting.
class SessionTest : public AuthSessionFixture {
 protected:
  // A signed-in service restored from a stored session that is not due for refresh.
  AuthSessionService& restored(AuthSessionOptions options = {}) {
    // One hour is far from the refresh limit. The tests below bracket that limit: a token with 400
    // s left is used as it is, one with 200 s left is renewed first.
    storeSession(sandbox.issueAccessToken("user-ada", clock.now() + 1h),
                 sandbox.issueRefreshToken("user-ada"), "oidc");
    // The stores have to be filled before restoreSession() runs, because that call reads them. A
    // test may call restored() again, which replaces the service with a new one on a new stored
    // session.
    makeService(std::move(options));
    run(service->restoreSession());
    // The captured log is joined so that a failed restore shows its reason in the test output.
    std::string logText;
    for (const auto& line : logs) logText += line + "\n";
    EXPECT_TRUE(service->isAuthenticated()) << logText;
    // The restore itself sends requests and tells listeners. Resetting both counters here lets a
    // test state exact numbers for its own steps, such as 0 notifications or 2 requests.
    sandbox.resetCounts();
    notifications = 0;
    return *service;
  }

  // Contains the base URL because the service's message names the backend it tried, and the
  // sandbox's address is known only at run time.
  std::string unreachableText() const {
    return "Die Verbindung zum Backend unter " + sandbox.baseUrl() +
           " konnte nicht hergestellt werden.";
  }

  // Looks at the access token, the refresh token and the session type. The ID token is not
  // covered, so a test that cares about it has to check kIdTokenKey itself.
  bool storedSessionIsGone() {
    return !secret(AuthSessionService::kAccessTokenKey) &&
           !secret(AuthSessionService::kRefreshTokenKey) &&
           !settings->containsKey(AuthSessionService::kSessionTypeKey);
  }

  // Keeps the service's order, so a comparison with a list of ids checks the order of the projects
  // as well as their presence.
  std::vector<std::string> projectIds() const {
    std::vector<std::string> ids;
    for (const auto& project : service->projects()) ids.push_back(project.id);
    return ids;
  }
};

// --- Restore -------------------------------------------------------------------------------------

TEST_F(SessionTest, ANewServiceObjectRestoresTheStoredSession) {
  makeService();
  ASSERT_TRUE(signIn());
  // Taken after the sign-in, so the comparison at the end shows token requests caused by the
  // restore alone.
  const int tokensBefore = tokenRequests();

  // A second service on the same stores stands for the next start of the app. Nothing is carried
  // over in memory, so whatever it knows afterwards came from the stores and the backend.
  makeService();
  EXPECT_FALSE(service->initialized());
  run(service->restoreSession());
  EXPECT_TRUE(service->initialized());
  EXPECT_TRUE(service->isAuthenticated());
  EXPECT_EQ(service->user()->email, "ada@orvanta.example");
  EXPECT_EQ(service->organizations().size(), 5u);
  EXPECT_EQ(projectIds(), (std::vector<std::string>{"proj-kompass", "proj-leuchtturm"}));
  // The stored token still has enough time left, so the restore uses it directly and sends no
  // request to the token endpoint.
  EXPECT_EQ(tokenRequests(), tokensBefore);
}

// With nothing stored, the restore still has to finish: it marks the service initialized and tells
// listeners once, without asking the backend who the user is.
TEST_F(SessionTest, RestoreWithoutStoredSession) {
  makeService();
  run(service->restoreSession());
  EXPECT_TRUE(service->initialized());
  EXPECT_FALSE(service->isAuthenticated());
  EXPECT_EQ(notifications, 1);
  EXPECT_EQ(sandbox.requestCount("/auth/me"), 0);
}

// A failure that says nothing about the credentials must not cost the user the session. The
// service starts signed out, but both tokens and the session type stay in the stores unchanged.
// RestoreSignsOutSilentlyWhenTheCredentialsAreRejected holds the opposite cases.
TEST_F(SessionTest, RestoreKeepsTheStoredSessionWhenTheBackendCannotBeReached) {
  struct Case {
    const char* what;
    std::optional<sandbox::Fault> fault;  // none: the sandbox is stopped
  } cases[] = {
      {"server error", sandbox::Fault::fail(500, R"({"message":"Wartung"})")},
      {"bad gateway page", sandbox::Fault::garbageBody()},
      {"stalled", sandbox::Fault::hang()},
      {"offline", std::nullopt},
  };
  // The offline case has to stay last: it stops the sandbox and nothing in the loop starts it
  // again, so a case after it would find no backend.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each round issues its own tokens, so the checks below compare with what this round stored
    // and cannot pass on values left from the round before.
    const std::string access = sandbox.issueAccessToken("user-ada", clock.now() + 1h);
    const std::string refresh = sandbox.issueRefreshToken("user-ada");
    storeSession(access, refresh, "oidc");
    if (c.fault) {
      sandbox.setFault("/auth/me", *c.fault);
    } else {
      sandbox.stop();
    }
    // Emptied per case, so that the search for a log line below cannot be satisfied by an earlier
    // round.
    logs.clear();
    AuthSessionOptions options;
    // The stalled backend gives no answer, so this case ends by the time-out. Half a second keeps
    // the test short; the other cases keep the default.
    if (c.fault && c.fault->hangs) options.requestTimeout = 500ms;
    makeService(std::move(options));
    run(service->restoreSession());
    EXPECT_TRUE(service->initialized());
    EXPECT_FALSE(service->isAuthenticated());
    EXPECT_EQ(service->bearerToken(), std::nullopt);
    EXPECT_FALSE(service->busy());
    // A failed restore is silent for the user: no error text here, and no browser window opened
    // for a new sign-in below.
    EXPECT_EQ(service->errorText(), std::nullopt);
    EXPECT_EQ(secret(AuthSessionService::kAccessTokenKey), access);
    EXPECT_EQ(secret(AuthSessionService::kRefreshTokenKey), refresh);
    EXPECT_EQ(settings->getString(AuthSessionService::kSessionTypeKey), "oidc");
    EXPECT_EQ(browser.opened.size(), 0u);
    bool logged = false;
    for (const auto& line : logs) {
      logged = logged || line.find("[AuthSession]") != std::string::npos;
      // The log has to mention the failure but must not contain the access token in any line.
      EXPECT_EQ(line.find(access), std::string::npos);
    }
    EXPECT_TRUE(logged);
    sandbox.clearFaults();
  }
  // A warning, so a default log shows it; once for the process (each case runs in one of its own),
  // not at every start.
  EXPECT_EQ(warnings("The stored session could not be loaded and is kept for the next start"), 1);
}

TEST_F(SessionTest, AfterAnOfflineStartTheNextStartIsSignedIn) {
  storeSession(sandbox.issueAccessToken("user-ada", clock.now() + 1h),
               sandbox.issueRefreshToken("user-ada"), "oidc");
  // The fault is used up by the first restore. The second one gets the backend's normal answer and
  // so depends on the tokens having been kept.
  sandbox.setFault("/auth/me", sandbox::Fault::fail(502, "").once());
  makeService();
  run(service->restoreSession());
  EXPECT_FALSE(service->isAuthenticated());
  makeService();
  run(service->restoreSession());
  EXPECT_TRUE(service->isAuthenticated());
}

// An answer that rejects the credentials ends the session: the stores are emptied, yet no error
// text appears and no browser opens. A 500 or an unreachable backend, by contrast, keeps the
// stored session.
TEST_F(SessionTest, RestoreSignsOutSilentlyWhenTheCredentialsAreRejected) {
  struct Case {
    const char* what;
    std::string access;
    std::string refresh;
    std::optional<sandbox::Fault> meFault;
  };
  // In the first case the token has 100 s left, so the restore tries a refresh and the provider
  // refuses the token. In the second the 401 has no once(), so it also meets the retry that
  // follows the forced refresh.
  const Case cases[] = {
      {"refresh token refused", sandbox.issueAccessToken("user-ada", clock.now() + 100s),
       "spent-refresh-token", std::nullopt},
      {"401 after the retry", sandbox.issueAccessToken("user-ada", clock.now() + 1h),
       sandbox.issueRefreshToken("user-ada"), sandbox::Fault::fail(401, "")},
      {"403", sandbox.issueAccessToken("user-ada", clock.now() + 1h),
       sandbox.issueRefreshToken("user-ada"),
       sandbox::Fault::fail(403, R"({"message":"Gesperrt"})")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The first case sets no fault of its own and the later ones set one on /auth/me; clearing
    // first keeps each round independent of the one before.
    sandbox.clearFaults();
    if (c.meFault) sandbox.setFault("/auth/me", *c.meFault);
    storeSession(c.access, c.refresh, "oidc");
    makeService();
    run(service->restoreSession());
    EXPECT_TRUE(service->initialized());
    EXPECT_FALSE(service->isAuthenticated());
    EXPECT_EQ(service->errorText(), std::nullopt);
    EXPECT_TRUE(storedSessionIsGone());
    EXPECT_EQ(browser.opened.size(), 0u);
  }
}

TEST_F(SessionTest, RestoreRefreshesADueTokenFirst) {
  // Kept in a variable because it is needed twice: the stored token has to differ from it
  // afterwards, and the token request has to have carried it.
  const std::string refresh = sandbox.issueRefreshToken("user-ada");
  storeSession(sandbox.issueAccessToken("user-ada", clock.now() + 100s), refresh, "oidc");
  makeService();
  run(service->restoreSession());
  EXPECT_TRUE(service->isAuthenticated());
  EXPECT_EQ(tokenRequests(), 1);
  // Rotated: the new refresh token is stored, the old one is spent.
  EXPECT_NE(secret(AuthSessionService::kRefreshTokenKey), refresh);
  // Reads the form that reached the token endpoint, which shows that the grant was a refresh with
  // the stored token and not a new sign-in.
  auto form = http::formDecode(sandbox.requests("/oidc/token").at(0).body);
  EXPECT_EQ(http::formValue(form, "grant_type"), "refresh_token");
  EXPECT_EQ(http::formValue(form, "refresh_token"), refresh);
}

TEST_F(SessionTest, ADueTokenWithoutRefreshTokenEndsTheSession) {
  // 100 s before expiry the token is due, but there is nothing to renew it with. The session ends
  // although the access token itself has not expired yet.
  storeSession(sandbox.issueAccessToken("user-ada", clock.now() + 100s), std::nullopt, "oidc");
  makeService();
  run(service->restoreSession());
  EXPECT_FALSE(service->isAuthenticated());
  EXPECT_TRUE(storedSessionIsGone());
  EXPECT_EQ(tokenRequests(), 0);
}

TEST_F(SessionTest, ADueTokenWithoutRefreshTokenSignsOutOnceWithoutAskingTheProvider) {
  // The provider's configuration would never come: signing out must not wait for it.
  sandbox.setFault("/auth/oidc/config", sandbox::Fault::hang());
  storeSession(sandbox.issueAccessToken("user-ada", clock.now() + 100s), std::nullopt, "oidc");
  AuthSessionOptions options;
  // The time-out is longer than the 2 s limit checked below. If signing out waited for the hanging
  // configuration, it would take about 3 s and the check would fail.
  options.requestTimeout = 3s;
  makeService(std::move(options));
  // Measured with the real steady clock, since the fixture's clock moves only when a test advances
  // it.
  const auto started = std::chrono::steady_clock::now();
  run(service->restoreSession());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  EXPECT_TRUE(service->initialized());
  EXPECT_FALSE(service->isAuthenticated());
  EXPECT_FALSE(service->busy());
  EXPECT_TRUE(storedSessionIsGone());
  EXPECT_EQ(sandbox.requestCount("/auth/oidc/config"), 0);
  // Told when the load began, at the one sign-out, when the load ended and when restored.
  EXPECT_EQ(notifications, 4);
}

// --- Refresh and retry ---------------------------------------------------------------------------

TEST_F(SessionTest, TwoRequestsThatFindTheTokenDueCauseOneTokenRequest) {
  // 400 s is above the refresh limit, so the restore sends no token request. The ASSERT on zero
  // makes sure that the single request counted at the end belongs to the three calls.
  storeSession(sandbox.issueAccessToken("user-ada", clock.now() + 400s),
               sandbox.issueRefreshToken("user-ada"), "oidc");
  makeService();
  run(service->restoreSession());
  ASSERT_TRUE(service->isAuthenticated());
  ASSERT_EQ(tokenRequests(), 0);

  clock.advance(200s);  // now 200 s before expiry: due
  // All three calls are started before any of them is awaited, so each finds the same due token.
  // They have to share one refresh: the refresh token rotates, and a second request with the same
  // one would be refused.
  auto first = service->fetchProjectCloneRepositories("proj-kompass");
  auto second = service->refreshProjectsForSelectedOrganization();
  auto third = service->fetchProjectCloneRepositories("proj-leuchtturm");
  EXPECT_EQ(run(first).repositories.size(), 3u);
  // The refreshed project list equals the one already loaded, so the result is false even though
  // the call had to wait for a new token.
  EXPECT_FALSE(run(second));
  EXPECT_EQ(run(third).repositories.size(), 1u);
  EXPECT_EQ(tokenRequests(), 1);
  EXPECT_EQ(service->errorText(), std::nullopt);
}

TEST_F(SessionTest, A401GivesExactlyOneForcedRefreshAndOneRetry) {
  restored();
  // Copied now, because the forced refresh replaces the service's token and the first request has
  // to be compared with the old one.
  const std::string before = *service->bearerToken();
  // With once() the first attempt gets the 401 and the retry reaches the normal answer.
  sandbox.setFault(kClonePath, sandbox::Fault::fail(401, "").once());
  auto payload = run(service->fetchProjectCloneRepositories("proj-kompass"));
  EXPECT_EQ(payload.gitlabGroupPath, "nordlicht/kompass");
  EXPECT_EQ(sandbox.requestCount(kClonePath), 2);
  EXPECT_EQ(tokenRequests(), 1);
  auto requests = sandbox.requests(kClonePath);
  // The first request carries the old token and the second the new one, so the retry was built
  // again after the refresh and did not just resend the first request.
  EXPECT_EQ(requests[0].headers.get("Authorization"), "Bearer " + before);
  EXPECT_EQ(requests[1].headers.get("Authorization"), "Bearer " + *service->bearerToken());
  EXPECT_NE(before, *service->bearerToken());
}

TEST_F(SessionTest, ASecond401FailsWithItsMessageAndNoThirdAttempt) {
  restored();
  // Without once() the fault meets both attempts. The failure then comes from the second answer,
  // with the message taken from its JSON body.
  sandbox.setFault(kClonePath, sandbox::Fault::fail(401, R"({"message":"Sitzung ungültig"})"));
  try {
    run(service->fetchProjectCloneRepositories("proj-kompass"));
    ADD_FAILURE();
  } catch (const BackendRequestException& error) {
    EXPECT_EQ(error.message(), "Sitzung ungültig");
    EXPECT_EQ(error.statusCode(), 401);
  }
  // Two attempts and one token request are the upper limit. Another refresh after the second 401
  // would show up here as a third request.
  EXPECT_EQ(sandbox.requestCount(kClonePath), 2);
  EXPECT_EQ(tokenRequests(), 1);
  // Outside the start-up the session stays.
  EXPECT_TRUE(service->isAuthenticated());
}

// A forced refresh needs a refresh token, and one made of blanks counts as none. Without it a
// retry would send the same token again, so the 401 is reported after a single attempt.
TEST_F(SessionTest, A401WithoutAUsableRefreshTokenIsNotRetried) {
  for (std::optional<std::string> refresh :
       {std::optional<std::string>(), std::optional<std::string>("   ")}) {
    SCOPED_TRACE(refresh ? "blank refresh token" : "no refresh token");
    run(secrets.remove(AuthSessionService::kRefreshTokenKey));
    storeSession(sandbox.issueAccessToken("user-ada", clock.now() + 1h), refresh, "oidc");
    makeService();
    run(service->restoreSession());
    ASSERT_TRUE(service->isAuthenticated());
    sandbox.resetCounts();
    sandbox.setFault(kClonePath, sandbox::Fault::fail(401, ""));
    try {
      run(service->fetchProjectCloneRepositories("proj-kompass"));
      ADD_FAILURE();
    } catch (const BackendRequestException& error) {
      // The answer has no body to take a message from, so the service's own text with the status
      // code is used.
      EXPECT_EQ(error.message(), "Backend request failed with status 401.");
      EXPECT_EQ(error.statusCode(), 401);
    }
    EXPECT_EQ(sandbox.requestCount(kClonePath), 1);
    EXPECT_EQ(tokenRequests(), 0);
    sandbox.clearFaults();
  }
}

// A session counts as the product backend's either by the stored session type or, where none is
// stored, by a claim in the access token. Both ways have to keep the provider's token endpoint out
// of it.
TEST_F(SessionTest, ProductBackendSessionsAreNeverRefreshed) {
  struct Case {
    const char* what;
    std::optional<std::string> sessionType;
    bool claim;
  } cases[] = {
      {"stored session type", "orvanta", false},
      {"claim in the token", std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Removes the session type of the first case. If it stayed, the second case would be
    // recognized by that entry and the claim in the token would go untested.
    settings->clear();
    // Due in a minute, with a refresh token at hand: still no refresh.
    storeSession(sandbox.issueAccessToken("user-ada", clock.now() + 60s, c.claim),
                 sandbox.issueRefreshToken("user-ada"), c.sessionType);
    makeService();
    run(service->restoreSession());
    ASSERT_TRUE(service->isAuthenticated());
    const std::string bearer = *service->bearerToken();
    sandbox.resetCounts();
    // One 401 is enough to trigger the retry; the retry then succeeds with the unchanged token.
    sandbox.setFault(kClonePath, sandbox::Fault::fail(401, "").once());
    run(service->fetchProjectCloneRepositories("proj-kompass"));
    // One retry with the same token, no token request.
    auto requests = sandbox.requests(kClonePath);
    // An ASSERT, because the next line reads requests[1].
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].headers.get("Authorization"), "Bearer " + bearer);
    EXPECT_EQ(tokenRequests(), 0);
  }
}

// --- Two windows of the app: one session in one pair of stores ---------------------------------

struct TwoWindowsCase {
  const char* name;
  bool secretStore;  // else the tokens live in the settings file
};
// GoogleTest finds this overload by its name and argument type and uses it to print the parameter
// in its output; without it a struct would be shown as raw bytes.
void PrintTo(const TwoWindowsCase& c, std::ostream* out) { *out << c.name; }

// Runs the same scenario twice, with the tokens in the secret store and with the tokens in the
// settings file. Two service objects stand for two open windows, each with its own memory but with
// shared stored data.
class TwoWindows : public SessionTest, public ::testing::WithParamInterface<TwoWindowsCase> {
 protected:
  // A null pointer means that there is no secret store; the service then reads and writes the
  // tokens through the settings store.
  platform::store::SecretStore* secretStore() { return GetParam().secretStore ? &secrets : nullptr; }

  // Each window a launch of its own: its own settings store on the one file.
  std::unique_ptr<AuthSessionService> window(platform::store::SettingsStore& store) {
    AuthSessionOptions options;
    options.compiledBackendUrl = sandbox.baseUrl();
    // Both windows share the fixture's clock, so one advance makes the tokens of both due at the
    // same moment.
    options.clock = &clock;
    auto session = std::make_unique<AuthSessionService>(store, secretStore(), opener(), options);
    run(session->restoreSession());
    EXPECT_TRUE(session->isAuthenticated());
    return session;
  }

  // The request of one window; its Authorization header as the backend saw it.
  std::string fetchedWith(AuthSessionService& session) {
    // Resetting here has an effect on the callers: after fetchedWith() the sandbox's counts cover
    // this one call and nothing before it.
    sandbox.resetCounts();
    EXPECT_EQ(run(session.fetchProjectCloneRepositories("proj-kompass")).gitlabGroupPath,
              "nordlicht/kompass");
    // back() takes the last attempt, the one that succeeded if there was a retry. A missing header
    // becomes an empty string, which fails the callers' comparisons with a bearer token.
    return sandbox.requests(kClonePath).back().headers.get("Authorization").value_or("");
  }
};

TEST_P(TwoWindows, KeepOneSessionWhileTheRefreshTokenRotates) {
  const std::string access = sandbox.issueAccessToken("user-ada", clock.now() + 1h);
  const std::string refresh = sandbox.issueRefreshToken("user-ada");
  // The tokens have to lie where the service of this run will look for them: without a secret
  // store that is the settings file, under the same keys.
  if (GetParam().secretStore) {
    storeSession(access, refresh, "oidc");
  } else {
    settings->setString(AuthSessionService::kAccessTokenKey, access);
    settings->setString(AuthSessionService::kRefreshTokenKey, refresh);
    settings->setString(AuthSessionService::kSessionTypeKey, "oidc");
  }
  // The second store is built on the same file, so the values set above have to be written out
  // before it is opened.
  run(settings->flush());
  // Declared before the windows and therefore destroyed after them, which the second service needs
  // because it is given this store by reference.
  platform::store::SettingsStore secondStore(settings->file());
  std::unique_ptr<AuthSessionService> first = window(*settings);
  std::unique_ptr<AuthSessionService> second = window(secondStore);
  sandbox.resetCounts();

  // Both tokens are due. The first window refreshes; the second takes over what it stored
  // instead of spending the refresh token that is used up now.
  clock.advance(3500s);
  // 3500 of the token's 3600 s have passed, so 100 s are left and the first window renews before
  // it fetches.
  const std::string fromFirst = fetchedWith(*first);
  EXPECT_EQ(fromFirst, "Bearer " + *first->bearerToken());
  EXPECT_NE(fromFirst, "Bearer " + access);
  // An equal header shows that the second window used the first one's token. Had it refreshed on
  // its own, its token would be a different one.
  EXPECT_EQ(fetchedWith(*second), fromFirst);
  EXPECT_EQ(Peer::refreshToken(*second), Peer::refreshToken(*first));
  EXPECT_EQ(sandbox.requestCount("/oidc/token"), 0);  // counted since the last reset only

  // The other way round.
  clock.advance(3500s);
  // Now the second window refreshes first, so taking over stored tokens is shown to work in both
  // directions and not just for the window that started later.
  const std::string fromSecond = fetchedWith(*second);
  EXPECT_EQ(fromSecond, "Bearer " + *second->bearerToken());
  EXPECT_NE(fromSecond, fromFirst);
  EXPECT_EQ(fetchedWith(*first), fromSecond);

  // Both due at once: the second window has read the stores and waits for the provider's
  // configuration while the first one refreshes. Its refresh token is spent when it asks; the
  // provider refuses it, and it reads the stores once more and takes the first one's tokens.
  clock.advance(3500s);
  // Starts the count for the race alone; the two token requests checked below are the first
  // window's, which succeeds, and the second window's, which is refused.
  sandbox.resetCounts();
  // once() gives the delay to whichever configuration request comes first. That has to be the
  // second window's, which is why the test waits for its arrival before the first window starts.
  sandbox.setFault("/auth/oidc/config", sandbox::Fault::delayed(800ms).once());
  auto late = second->fetchProjectCloneRepositories("proj-kompass");
  // (Its question is there before the first window asks its own: the two come over connections
  // of their own, in no set order.)
  ASSERT_TRUE(platform::pumpUntil(
      [&] { return sandbox.requestCount("/auth/oidc/config") == 1; }, 5s));
  EXPECT_EQ(run(first->fetchProjectCloneRepositories("proj-kompass")).gitlabGroupPath,
            "nordlicht/kompass");
  // Shows that the first window finished while the second was still waiting. If the delay had
  // already passed, the two refreshes would not have overlapped as intended and the rest would
  // prove nothing.
  ASSERT_FALSE(late.isDone());
  EXPECT_EQ(run(late).gitlabGroupPath, "nordlicht/kompass");
  EXPECT_EQ(tokenRequests(), 2);
  // Both windows end on the same pair of tokens, although the second one had asked with a spent
  // refresh token.
  EXPECT_EQ(*first->bearerToken(), *second->bearerToken());
  EXPECT_EQ(Peer::refreshToken(*second), Peer::refreshToken(*first));
  for (AuthSessionService* session : {first.get(), second.get()}) {
    EXPECT_TRUE(session->isAuthenticated());
    EXPECT_EQ(session->errorText(), std::nullopt);
  }

  // A refresh token that nobody renewed and the provider refuses fails after one request.
  clock.advance(3500s);
  sandbox.resetCounts();
  // The refusal applies once. If the service wrongly asked a second time, that request would no
  // longer meet the fault, and both the throw and the count of 1 would be at risk.
  sandbox.setFault("/oidc/token",
                   sandbox::Fault::fail(400, R"({"error":"invalid_grant"})").once());
  EXPECT_THROW(run(first->fetchProjectCloneRepositories("proj-kompass")), BackendRequestException);
  EXPECT_EQ(tokenRequests(), 1);
}

// The name generator puts the case's name into the test name. GoogleTest accepts only letters,
// digits and underscores there, so a new case must not use blanks or hyphens.
INSTANTIATE_TEST_SUITE_P(Stores, TwoWindows,
                         ::testing::Values(TwoWindowsCase{"secretStore", true},
                                           TwoWindowsCase{"settingsFile", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- Work that outlives its session --------------------------------------------------------------

TEST_F(SessionTest, ARefreshHeldWhileTheUserSignsOutStoresNothing) {
  restored();
  clock.advance(3500s);  // 100 s before expiry: the next request refreshes first
  // Holds the provider's answer for half a second, which leaves room to sign out while the refresh
  // is under way.
  sandbox.setFault("/oidc/token", sandbox::Fault::delayed(500ms));
  auto request = service->fetchProjectCloneRepositories("proj-kompass");
  // Waiting for the token request to arrive matters: a sign-out before it was sent would test a
  // request that had not started instead of an answer that comes too late.
  ASSERT_TRUE(platform::pumpUntil([&] { return tokenRequests() == 1; }, 5s));

  run(service->logout(false));
  // The request was waiting for the refresh of a session that is gone, so it ends with an
  // exception and not with the data of the signed-out user.
  EXPECT_THROW(run(request), std::exception);
  // The refresh's answer came, and went nowhere.
  EXPECT_EQ(tokenRequests(), 1);
  EXPECT_FALSE(service->isAuthenticated());
  EXPECT_EQ(service->bearerToken(), std::nullopt);
  EXPECT_EQ(Peer::refreshToken(*service), std::nullopt);
  EXPECT_TRUE(storedSessionIsGone());
  EXPECT_EQ(secret(AuthSessionService::kIdTokenKey), std::nullopt);
  // The settings file is checked as well as the secret store, since late tokens could have been
  // written to either place.
  for (const char* key : {AuthSessionService::kAccessTokenKey, AuthSessionService::kRefreshTokenKey,
                          AuthSessionService::kIdTokenKey}) {
    EXPECT_FALSE(settings->containsKey(key)) << key;
  }
  // The refresh comes before the actual call. As it led nowhere, the call for the repositories was
  // not sent at all.
  EXPECT_EQ(sandbox.requestCount(kClonePath), 0);

  // The next start finds no session.
  makeService();
  run(service->restoreSession());
  EXPECT_FALSE(service->isAuthenticated());
}

TEST_F(SessionTest, AnOrganizationLoadOfAnEndedSessionStoresNothing) {
  restored();
  sandbox.setFault("/my/organizations", sandbox::Fault::delayed(300ms));
  // Left running on purpose. The organizations are held for 300 ms, so the sign-out below happens
  // while this load is waiting.
  auto load = service->refreshSession();
  run(service->logout(false));
  EXPECT_THROW(run(load), std::exception);
  EXPECT_FALSE(service->isAuthenticated());
  EXPECT_EQ(service->user(), std::nullopt);
  EXPECT_TRUE(service->organizations().empty());
  EXPECT_TRUE(service->projects().empty());
  EXPECT_EQ(service->selectedOrganizationId(), std::nullopt);
  // The interrupted load must also release the busy state, or the service would look occupied with
  // no work left.
  EXPECT_FALSE(service->busy());
}

// The next session selects the same organization; the last session's answer must not land there.
TEST_F(SessionTest, AProjectLoadOfTheLastSessionDoesNotReachTheNextOne) {
  restored();
  const std::string path = "/my/organizations/org-nordlicht/projects";
  // fail(200, ...) serves here as a prepared answer, not as an error. Its project does not exist
  // in the sandbox, so finding proj-stale in the list would prove that the old answer got through.
  sandbox::Fault stale =
      sandbox::Fault::fail(200, R"([{"id":"proj-stale","name":"Alt","slug":"alt"}])").once();
  // Has to be longer than the sign-out and the new sign-in together; the ASSERT on isDone() below
  // reports it if a slow machine breaks this.
  stale.delay = 3s;
  sandbox.setFault(path, stale);
  auto refresh = service->refreshProjectsForSelectedOrganization();
  // The held answer applies once, so the old session's request has to have taken it before the new
  // sign-in loads the same path. Otherwise the new session would receive the stale list itself.
  ASSERT_TRUE(platform::pumpUntil([&] { return sandbox.requestCount(path) == 1; }, 5s));

  run(service->logout(false));
  ASSERT_TRUE(signIn());
  ASSERT_EQ(service->selectedOrganizationId(), "org-nordlicht");
  ASSERT_FALSE(refresh.isDone()) << "the sign-in took longer than the held answer";
  // Clears what the sign-in told, so the zero below belongs to the late answer alone.
  notifications = 0;
  // False means that nothing changed for the user: the late answer is dropped without touching the
  // projects, the error text or the listeners.
  EXPECT_FALSE(run(refresh));
  EXPECT_EQ(projectIds(), (std::vector<std::string>{"proj-kompass", "proj-leuchtturm"}));
  EXPECT_EQ(service->errorText(), std::nullopt);
  EXPECT_EQ(notifications, 0);
}

// --- Time-outs -----------------------------------------------------------------------------------

TEST_F(SessionTest, ARequestThatNeverGetsAnAnswerFailsAfterTheTimeOut) {
  AuthSessionOptions options;
  // The limit checked below is 5 s, well above this second. It shows that the time-out ended the
  // request and still leaves slack for a loaded machine.
  options.requestTimeout = 1s;
  restored(std::move(options));
  sandbox.setFault("/my/organizations/org-nordlicht/projects", sandbox::Fault::hang());
  auto started = std::chrono::steady_clock::now();
  // This call does not throw when the load fails. It stores the message in errorText(), keeps the
  // two projects already loaded and returns true because there is something new to show.
  EXPECT_TRUE(run(service->refreshProjectsForSelectedOrganization()));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_EQ(service->errorText(), unreachableText());
  EXPECT_EQ(service->projects().size(), 2u);

  // refreshSession() behaves differently in the same situation: it passes the time-out on to its
  // caller as an exception.
  sandbox.setFault("/auth/me", sandbox::Fault::hang());
  try {
    run(service->refreshSession());
    ADD_FAILURE();
  } catch (const http::HttpError& error) {
    EXPECT_EQ(error.kind(), http::HttpErrorKind::timeout);
  }
  EXPECT_FALSE(service->busy());
}

// --- Organizations and projects ------------------------------------------------------------------

TEST_F(SessionTest, AQuickSwitchEndsWithTheLastOrganizationsProjects) {
  restored();
  ASSERT_EQ(service->selectedOrganizationId(), "org-nordlicht");
  // The first choice is made the slow one, so its answer arrives after the second choice has been
  // completed.
  sandbox.setFault("/my/organizations/org-suedwind/projects", sandbox::Fault::delayed(300ms));
  auto toSuedwind = service->selectOrganization("org-suedwind");
  // Started without awaiting the first switch, as when a user picks two organizations in quick
  // succession.
  auto toWestend = service->selectOrganization("org-westend");
  run(toWestend);
  EXPECT_EQ(projectIds(), std::vector<std::string>{"proj-marktplatz"});
  // Lets the older switch run to its end. It completes without an exception, but its projects are
  // dropped because another organization is selected by now.
  run(toSuedwind);
  EXPECT_EQ(service->selectedOrganizationId(), "org-westend");
  EXPECT_EQ(projectIds(), std::vector<std::string>{"proj-marktplatz"});
  // Confirms that the first switch did reach the backend, so there was a late answer to discard.
  EXPECT_EQ(sandbox.requestCount("/my/organizations/org-suedwind/projects"), 1);
}

TEST_F(SessionTest, AStaleProjectRefreshStoresNothing) {
  restored();
  sandbox.setFault("/my/organizations/org-nordlicht/projects", sandbox::Fault::delayed(300ms));
  auto refresh = service->refreshProjectsForSelectedOrganization();
  // Changes the organization while the refresh of the former one is still held back; the refresh
  // then returns false and leaves the new organization's projects alone.
  run(service->selectOrganization("org-suedwind"));
  EXPECT_FALSE(run(refresh));
  EXPECT_EQ(projectIds(), std::vector<std::string>{"proj-windrad"});
}

TEST_F(SessionTest, AFailedSelectionEmptiesTheProjects) {
  restored();
  sandbox.setFault("/my/organizations/org-westend/projects",
                   sandbox::Fault::fail(500, R"({"message":"Datenbank nicht erreichbar"})"));
  try {
    run(service->selectOrganization("org-westend"));
    ADD_FAILURE();
  } catch (const BackendRequestException& error) {
    EXPECT_EQ(error.message(), "Datenbank nicht erreichbar");
  }
  // The selection takes effect even though its projects could not be loaded. The list has to be
  // empty then, because the projects of org-nordlicht would otherwise appear under org-westend.
  EXPECT_EQ(service->selectedOrganizationId(), "org-westend");
  EXPECT_TRUE(service->projects().empty());
  EXPECT_EQ(notifications, 1);
}

TEST_F(SessionTest, SelectingTheSelectedOrganizationDoesNothing) {
  restored();
  run(service->selectOrganization("org-nordlicht"));
  EXPECT_EQ(notifications, 0);
  // Not one path was asked for since restored() reset the counts, so the call returns before it
  // contacts the backend.
  EXPECT_EQ(sandbox.requestCounts().size(), 0u);
}

TEST_F(SessionTest, RefreshSessionKeepsAListedSelectionAndReloadsItsProjects) {
  restored();
  // Selects an organization that is not the first in the list. With org-nordlicht, keeping the
  // selection and falling back to the first one would look the same.
  run(service->selectOrganization("org-westend"));
  sandbox.resetCounts();
  notifications = 0;
  run(service->refreshSession());
  EXPECT_EQ(service->selectedOrganizationId(), "org-westend");
  EXPECT_EQ(sandbox.requestCount("/my/organizations/org-westend/projects"), 1);
  EXPECT_EQ(notifications, 2);
}

// Reloads the list of organizations alone. While the selection is still in it, the projects are
// not asked for again and listeners are told once, against twice for refreshSession().
TEST_F(SessionTest, RefreshOrganizationsKeepsAListedSelectionWithoutLoadingProjects) {
  restored();
  run(service->refreshOrganizations());
  EXPECT_EQ(service->selectedOrganizationId(), "org-nordlicht");
  EXPECT_EQ(sandbox.requestCount("/my/organizations"), 1);
  EXPECT_EQ(sandbox.requestCount("/my/organizations/org-nordlicht/projects"), 0);
  EXPECT_EQ(notifications, 1);
}

TEST_F(SessionTest, ASelectionThatIsNoLongerListedFallsBackToTheFirstOrganization) {
  restored();
  // The failed selection still leaves org-gone selected, which produces a selection that the next
  // list of organizations does not contain.
  EXPECT_THROW(run(service->selectOrganization("org-gone")), BackendRequestException);
  EXPECT_TRUE(service->projects().empty());
  run(service->refreshSession());
  EXPECT_EQ(service->selectedOrganizationId(), "org-nordlicht");
  EXPECT_EQ(projectIds(), (std::vector<std::string>{"proj-kompass", "proj-leuchtturm"}));

  // The same state again for refreshOrganizations(). It does load projects in this case, because
  // the selection moves to another organization and the empty list would not fit it.
  EXPECT_THROW(run(service->selectOrganization("org-gone")), BackendRequestException);
  run(service->refreshOrganizations());
  EXPECT_EQ(service->selectedOrganizationId(), "org-nordlicht");
  EXPECT_EQ(projectIds(), (std::vector<std::string>{"proj-kompass", "proj-leuchtturm"}));
}

TEST_F(SessionTest, AFailedProjectLoadAfterANewSelectionLeavesNoForeignProjects) {
  // Both calls can move the selection, so both have to clear the projects before the new ones
  // arrive.
  for (bool wholeSession : {false, true}) {
    SCOPED_TRACE(wholeSession ? "refreshSession" : "refreshOrganizations");
    sandbox.clearFaults();
    restored();
    run(service->selectOrganization("org-westend"));
    ASSERT_EQ(projectIds(), std::vector<std::string>{"proj-marktplatz"});
    // The selected organization leaves the list, and the first one's projects fail to load.
    http::Headers headers{{"Authorization", "Bearer " + *service->bearerToken()}};
    // Starts from the backend's real answer and removes one entry, so the remaining organizations
    // keep the form that the service expects.
    json organizations =
        json::parse(run(http::Client().get(sandbox.baseUrl() + "/my/organizations", headers)).body);
    // The entry has to be present, as erase() needs a valid position; the selection of org-westend
    // above succeeded, so the backend knows it.
    organizations.erase(std::find_if(organizations.begin(), organizations.end(),
                                     [](const json& o) { return o.value("id", "") == "org-westend"; }));
    sandbox.setFault("/my/organizations", sandbox::Fault::fail(200, organizations.dump()));
    sandbox.setFault("/my/organizations/org-nordlicht/projects", sandbox::Fault::fail(500, ""));
    EXPECT_THROW(run(wholeSession ? service->refreshSession() : service->refreshOrganizations()),
                 BackendRequestException);
    // The selection has already moved to the first organization when its projects fail. An empty
    // list is right here; proj-marktplatz belongs to the organization that left.
    EXPECT_EQ(service->selectedOrganizationId(), "org-nordlicht");
    EXPECT_TRUE(service->projects().empty());
  }
}

// The counterpart to the test above: the selection does not change, so the loaded projects still
// belong to it and are kept when the reload fails.
TEST_F(SessionTest, AFailedReloadOfTheSameOrganizationKeepsItsProjects) {
  restored();
  sandbox.setFault("/my/organizations/org-nordlicht/projects", sandbox::Fault::fail(500, ""));
  EXPECT_THROW(run(service->refreshSession()), BackendRequestException);
  EXPECT_EQ(projectIds(), (std::vector<std::string>{"proj-kompass", "proj-leuchtturm"}));
  EXPECT_FALSE(service->busy());
}

// Whether the lists are the backend's answer: each load of the organizations or of the selected
// organization's projects sets or clears its failure; the organizations' comes first, a sign-out
// clears both, and a load of an ended session records nothing.
TEST_F(SessionTest, LoadFailureFollowsTheLastLoadOfEachList) {
  // The paths are named because the test fails each list in turn and has to tell which failure is
  // reported.
  const std::string organizations = "/my/organizations";
  const std::string nordlicht = "/my/organizations/org-nordlicht/projects";
  const sandbox::Fault wartung = sandbox::Fault::fail(503, R"({"message":"Wartung"})");
  restored();
  EXPECT_EQ(service->loadFailure(), std::nullopt);

  // The session's own load, failing at either list, then loading.
  for (const std::string& path : {organizations, nordlicht}) {
    SCOPED_TRACE(path);
    sandbox.setFault(path, wartung);
    // The organizations are loaded before the projects, so a fault at either path stops the
    // session's load, and loadFailure() has to carry the message of the step that failed.
    EXPECT_THROW(run(service->refreshSession()), BackendRequestException);
    EXPECT_EQ(service->loadFailure(), "Wartung");
    sandbox.clearFaults();
    run(service->refreshSession());
    EXPECT_EQ(service->loadFailure(), std::nullopt);
  }

  // An answer that is no JSON: the backend was reached, its answer could not be read.
  const std::string unreadable =
      "Die Antwort des Backends unter " + sandbox.baseUrl() + " konnte nicht gelesen werden.";
  sandbox.setFault(organizations, sandbox::Fault::garbageBody());
  // Any exception will do, since an unreadable body is not an error status from the backend; what
  // counts is the message that loadFailure() gives afterwards.
  EXPECT_ANY_THROW(run(service->refreshOrganizations()));
  EXPECT_EQ(service->loadFailure(), unreadable);
  // The organizations' failure stands while only the projects load.
  EXPECT_FALSE(run(service->refreshProjectsForSelectedOrganization()));
  // The project load has succeeded, but it clears just its own failure. The one of the
  // organizations is still reported.
  EXPECT_EQ(service->loadFailure(), unreadable);
  sandbox.clearFaults();
  run(service->refreshOrganizations());
  EXPECT_EQ(service->loadFailure(), std::nullopt);

  // The projects: a refresh and a selection, failing, then loading.
  sandbox.setFault(nordlicht, wartung);
  EXPECT_TRUE(run(service->refreshProjectsForSelectedOrganization()));
  EXPECT_EQ(service->loadFailure(), "Wartung");
  // A kept selection loads no projects: their failure stands.
  run(service->refreshOrganizations());
  EXPECT_EQ(service->loadFailure(), "Wartung");
  // A selection loads the projects of the new organization. Its success replaces the failure
  // recorded for org-nordlicht.
  run(service->selectOrganization("org-suedwind"));
  EXPECT_EQ(service->loadFailure(), std::nullopt);
  EXPECT_THROW(run(service->selectOrganization("org-nordlicht")), BackendRequestException);
  EXPECT_EQ(service->loadFailure(), "Wartung");
  EXPECT_TRUE(service->projects().empty());
  sandbox.clearFaults();
  // True, because the failed selection had emptied the projects and this load brings them back.
  EXPECT_TRUE(run(service->refreshProjectsForSelectedOrganization()));
  EXPECT_EQ(service->loadFailure(), std::nullopt);

  // An empty organization list is an answer: nothing failed.
  sandbox.setFault(nordlicht, wartung);
  EXPECT_TRUE(run(service->refreshProjectsForSelectedOrganization()));
  // Prepares an empty list while a project failure is recorded. That failure concerned a selected
  // organization that the new list no longer has, so it must not outlast it.
  sandbox.setFault(organizations, sandbox::Fault::fail(200, "[]").once());
  run(service->refreshOrganizations());
  EXPECT_EQ(service->loadFailure(), std::nullopt);
  sandbox.clearFaults();

  // Signed out while a failing load runs: nothing of it stays.
  run(service->refreshSession());
  // A copy with a delay, so the same error arrives after the sign-out below.
  sandbox::Fault late = wartung;
  late.delay = 300ms;
  sandbox.setFault(organizations, late);
  Future<void> refreshed = service->refreshSession();
  run(service->logout(false));
  EXPECT_ANY_THROW(run(refreshed));
  EXPECT_EQ(service->loadFailure(), std::nullopt);
  sandbox.clearFaults();
}

TEST_F(SessionTest, ProjectRefreshResults) {
  restored();
  // Unchanged: false, nobody told.
  EXPECT_FALSE(run(service->refreshProjectsForSelectedOrganization()));
  EXPECT_EQ(notifications, 0);

  // Only an icon changed: false and nobody told, though the new list is stored.
  const std::string path = "/my/organizations/org-nordlicht/projects";
  http::Headers headers{{"Authorization", "Bearer " + *service->bearerToken()}};
  // The backend's own list is fetched and then edited step by step, so each answer differs from
  // the previous one in the single field under test.
  json projects = json::parse(run(http::Client().get(sandbox.baseUrl() + path, headers)).body);
  projects[0]["iconUrl"] = "/media/projects/kompass-neu.png";
  sandbox.setFault(path, sandbox::Fault::fail(200, projects.dump()).once());
  EXPECT_FALSE(run(service->refreshProjectsForSelectedOrganization()));
  EXPECT_EQ(notifications, 0);
  // False does not mean that the answer was ignored: a reader of projects() sees the new icon
  // although no listener was told.
  EXPECT_EQ(service->projects()[0].iconUrl, "/media/projects/kompass-neu.png");

  // A changed name: true, told once.
  projects[0]["name"] = "Kompass 2";
  // The new icon is still in this answer and was stored in the step before, so the changed name is
  // the sole difference and accounts for the result.
  sandbox.setFault(path, sandbox::Fault::fail(200, projects.dump()).once());
  EXPECT_TRUE(run(service->refreshProjectsForSelectedOrganization()));
  EXPECT_EQ(notifications, 1);

  // A failure: true, with the backend's message; the projects stay.
  sandbox.setFault(path, sandbox::Fault::fail(503, R"({"message":"Wartung"})").once());
  // True has two meanings for the caller, a visible change or a failure. The error text tells them
  // apart.
  EXPECT_TRUE(run(service->refreshProjectsForSelectedOrganization()));
  EXPECT_EQ(service->errorText(), "Wartung");
  EXPECT_EQ(service->projects().size(), 2u);
  EXPECT_EQ(notifications, 2);

  // Success clears the error text.
  run(service->refreshProjectsForSelectedOrganization());
  EXPECT_EQ(service->errorText(), std::nullopt);
}

// A large list (5,000 projects, over a megabyte) is read into the records on a worker thread:
// the records are the ones its entries give, the main loop keeps turning meanwhile, and an entry
// that is no project or an answer that is no list fails the load and keeps the projects.
TEST_F(SessionTest, ALargeProjectListIsReadIntoItsRecordsOffTheMainThread) {
  restored();
  const std::string path = "/my/organizations/org-nordlicht/projects";
  http::Headers headers{{"Authorization", "Bearer " + *service->bearerToken()}};
  // The seeded projects serve as patterns, so the 5,000 entries have all the fields that the
  // backend really sends.
  const json seeded = json::parse(run(http::Client().get(sandbox.baseUrl() + path, headers)).body);
  json projects = json::array();
  for (int i = 0; i < 5000; ++i) {
    // The index wraps around the seeded list; with two seeded projects, entries 0, 2, 4 copy the
    // first and 1, 3, 5 the second. New ids and names then make each entry distinct.
    json project = seeded[i % seeded.size()];
    project["id"] = "proj-" + std::to_string(i);
    project["name"] = "Projekt " + std::to_string(i);
    projects.push_back(std::move(project));
  }
  const std::string body = projects.dump();
  // How long the main thread takes to read it as a whole value, then into the records.
  const auto start = std::chrono::steady_clock::now();
  // Doubles as the reference result: the records made here on the main thread have to equal those
  // the service makes on its worker.
  std::vector<UserProject> expected;
  for (const json& entry : json::parse(body)) expected.push_back(UserProject::fromJson(entry));
  const auto onMainThread = std::chrono::steady_clock::now() - start;

  sandbox.setFault(path, sandbox::Fault::fail(200, body).once());
  // Created right before the load, so that building the list and the reference reading above do
  // not count as time in which the loop was held.
  testsupport::LoopGaps gaps;
  EXPECT_TRUE(run(service->refreshProjectsForSelectedOrganization()));
  EXPECT_EQ(service->projects(), expected);
  // The limit is relative to this machine's own reading time. If that took 40 ms, the load may
  // hold the main loop for less than 20 ms at a stretch, which reading it there in one go would
  // exceed.
  EXPECT_LT(gaps.longestHeld(), onMainThread / 2)
      << "read on the main thread in " << std::chrono::duration<double, std::milli>(onMainThread).count()
      << " ms";

  json badEntry = projects;
  // Valid JSON, but a number where the name belongs. The entry lies deep in the list, so 4,000
  // good records come before it and none of them may be stored.
  badEntry[4000]["name"] = 7;
  // The second answer wraps the list in an object. It holds the right entries, but the top level
  // is not a list, so it fails too.
  for (const std::string& answer : {badEntry.dump(), json{{"projects", projects}}.dump()}) {
    sandbox.setFault(path, sandbox::Fault::fail(200, answer).once());
    run(service->refreshProjectsForSelectedOrganization());
    EXPECT_TRUE(service->errorText().has_value());
    // The earlier list is kept whole; a failed load does not replace part of it.
    EXPECT_EQ(service->projects(), expected);
  }
}

TEST_F(SessionTest, IdsArePercentEncodedAsOnePathSegment) {
  // The extra organization's id contains a slash, a question mark and a hash. Unescaped, they
  // would start a new path segment, a query and a fragment.
  json seed = sandbox::defaultSeed();
  seed["organizations"].push_back({{"id", "team/alpha?x#y"},
                                   {"name", "Alpha"},
                                   {"slug", "alpha"},
                                   {"members", {{"user-ada", "owner"}}}});
  seed["projects"].push_back({{"id", "p/1"},
                              {"organizationId", "team/alpha?x#y"},
                              {"name", "Eins"},
                              {"slug", "eins"},
                              {"access", {{"user-ada", "developer"}}},
                              {"repositories", {{{"name", "app"}}}}});
  sandbox::SandboxOptions options = sandboxOptions(&clock);
  options.seed = seed;
  // A sandbox of its own, because the seed has to be in place before it starts. Its tokens and
  // base URL are used below instead of the fixture's.
  sandbox::Sandbox other(options);
  other.start();
  storeSession(other.issueAccessToken("user-ada", clock.now() + 1h),
               other.issueRefreshToken("user-ada"), "oidc");
  AuthSessionOptions serviceOptions;
  serviceOptions.compiledBackendUrl = other.baseUrl();
  makeService(std::move(serviceOptions));
  run(service->restoreSession());
  ASSERT_TRUE(service->isAuthenticated());

  run(service->selectOrganization("team/alpha?x#y"));
  EXPECT_EQ(projectIds(), std::vector<std::string>{"p/1"});
  // The encoded form is counted: the slash becomes %2F, the question mark %3F and the hash %23, so
  // the id arrives as one segment.
  EXPECT_EQ(other.requestCount("/my/organizations/team%2Falpha%3Fx%23y/projects"), 1);
  EXPECT_EQ(run(service->fetchProjectCloneRepositories("p/1")).repositories.size(), 1u);

  // A path-changing id stays one segment: no other endpoint is reached.
  const int meBefore = other.requestCount("/auth/me");
  try {
    // Inserted as it is, the three steps up would cancel /my/local-app/projects and lead to a path
    // below /auth/me.
    run(service->fetchProjectCloneRepositories("../../../auth/me"));
    ADD_FAILURE();
  } catch (const BackendRequestException& error) {
    EXPECT_EQ(error.statusCode(), 404);
  }
  EXPECT_EQ(other.requestCount("/auth/me"), meBefore);
  // The dots are sent as they are; encoding the slashes is enough to keep the id a single segment,
  // which the sandbox answers with 404 as an unknown project.
  EXPECT_EQ(
      other.requestCount("/my/local-app/projects/..%2F..%2F..%2Fauth%2Fme/clone-repositories"), 1);
  // The service belongs to the fixture and would outlive the local sandbox that it talks to, so it
  // is destroyed first.
  service.reset();
}

TEST_F(SessionTest, WorkspaceIdChoosesTheOrganization) {
  restored();
  // The id is trimmed before it is looked up, then the organization that owns the workspace is
  // selected.
  EXPECT_TRUE(run(service->selectOrganizationForWorkspaceOrvantaId(" ws-suedwind-1 ")));
  EXPECT_EQ(service->selectedOrganizationId(), "org-suedwind");
  EXPECT_FALSE(run(service->selectOrganizationForWorkspaceOrvantaId("ws-unknown")));
  EXPECT_EQ(service->selectedOrganizationId(), "org-suedwind");

  sandbox.resetCounts();
  // A blank id is answered without asking the backend for the workspaces.
  EXPECT_FALSE(run(service->selectOrganizationForWorkspaceOrvantaId("  ")));
  EXPECT_EQ(sandbox.requestCount("/my/workspaces"), 0);

  logs.clear();
  sandbox.setFault("/my/workspaces",
                   sandbox::Fault::fail(200, R"([{"id":"ws-1","organizationId":7}])"));
  // An organization id of the wrong type does not reach the caller as an exception. The call
  // returns false and leaves a log line, so the logs were emptied just before.
  EXPECT_FALSE(run(service->selectOrganizationForWorkspaceOrvantaId("ws-1")));
  ASSERT_FALSE(logs.empty());
  EXPECT_EQ(logs.back(), "[AuthSession] selectOrganizationForWorkspaceOrvantaId failed");

  // A blank organization id has the right type but names nothing, so it must not be selected.
  sandbox.setFault("/my/workspaces",
                   sandbox::Fault::fail(200, R"([{"id":"ws-1","organizationId":" "}])"));
  EXPECT_FALSE(run(service->selectOrganizationForWorkspaceOrvantaId("ws-1")));

  run(service->logout(false));
  sandbox.resetCounts();
  // Signed out, even a known workspace id gives false, and no request is sent.
  EXPECT_FALSE(run(service->selectOrganizationForWorkspaceOrvantaId("ws-suedwind-1")));
  EXPECT_EQ(sandbox.requestCount("/my/workspaces"), 0);
}

TEST_F(SessionTest, TheWorkspaceBackendOverridesTheCompiledUrl) {
  // The workspace's context names the sandbox as "localhost"; the compiled URL points elsewhere.
  const std::string port = sandbox.baseUrl().substr(sandbox.baseUrl().rfind(':') + 1);
  testsupport::writeFile(dir / "config/workspace-context.json",
                         json{{"backendUrl", " http://localhost:" + port + " "}}.dump());
  WorkspaceContextService context((dir / "config").string() + "/");
  context.parseLaunchArguments({"--workspace-mode"});
  AuthSessionOptions options;
  // Does not lead to the sandbox, so the exchange below can succeed only if the workspace's URL
  // has really replaced it.
  options.compiledBackendUrl = "http://127.0.0.1:9/unused";
  makeService(std::move(options));
  EXPECT_EQ(service->backendUrl(), "http://127.0.0.1:9/unused");
  service->configureWorkspaceBackendUrl(context);
  // Equal to the sandbox's own URL, so the blanks around the configured value are gone and the
  // host name has the same form as the sandbox's.
  EXPECT_EQ(service->backendUrl(), sandbox.baseUrl());
  // A complete exchange shows that requests, and not just the getter, use the new URL. The media
  // URL below checks the same for resolved paths.
  EXPECT_TRUE(run(service->restoreWorkspaceBootstrapSession("sandbox-bootstrap-token", "d-1")));
  EXPECT_EQ(service->resolveBackendMediaUrl("/media/a.png"), sandbox.baseUrl() + "/media/a.png");
}

// --- Bootstrap exchange --------------------------------------------------------------------------

TEST_F(SessionTest, BootstrapExchangeStoresAProductBackendSession) {
  makeService();
  EXPECT_TRUE(
      run(service->restoreWorkspaceBootstrapSession("sandbox-bootstrap-token", "device-1")));
  EXPECT_TRUE(service->initialized());
  EXPECT_TRUE(service->isAuthenticated());
  EXPECT_EQ(settings->getString(AuthSessionService::kSessionTypeKey), "orvanta");
  // The token used for requests and the one kept for the next start have to be the same.
  EXPECT_EQ(secret(AuthSessionService::kAccessTokenKey), service->bearerToken());
  auto exchange = sandbox.requests("/auth/workspace-bootstrap/exchange").at(0);
  // Compared as text, so the order of the keys and the absence of blanks count as well.
  EXPECT_EQ(exchange.body, R"({"bootstrapToken":"sandbox-bootstrap-token","deviceId":"device-1"})");
  // The bootstrap token travels in the body; there is no session yet whose bearer token could be
  // sent.
  EXPECT_FALSE(exchange.headers.contains("Authorization"));
  EXPECT_EQ(exchange.headers.get("Content-Type"), "application/json");
}

// Three answers that contain no session: an error status, JSON of the wrong shape and a success
// without a body. Each gives false and leaves no trace in the stores.
TEST_F(SessionTest, BootstrapExchangeThatIsRefused) {
  struct Case {
    const char* what;
    std::optional<sandbox::Fault> fault;
  } cases[] = {
      {"401 for an unknown token", std::nullopt},
      {"a list", sandbox::Fault::fail(200, "[]")},
      {"an empty 2xx body", sandbox::Fault::fail(204, "")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sandbox.clearFaults();
    if (c.fault) sandbox.setFault("/auth/workspace-bootstrap/exchange", *c.fault);
    makeService();
    EXPECT_FALSE(run(service->restoreWorkspaceBootstrapSession("unknown-token", "device-1")));
    // Unlike restoreSession(), a refused exchange leaves the service uninitialized and tells
    // nobody, so the caller can still go on to the ordinary restore.
    EXPECT_FALSE(service->initialized());
    EXPECT_FALSE(service->isAuthenticated());
    EXPECT_EQ(notifications, 0);
    EXPECT_EQ(secret(AuthSessionService::kAccessTokenKey), std::nullopt);
    EXPECT_FALSE(settings->containsKey(AuthSessionService::kSessionTypeKey));
  }
}

TEST_F(SessionTest, BootstrapExchangeWithABodyThatIsNoJsonFails) {
  sandbox.setFault("/auth/workspace-bootstrap/exchange", sandbox::Fault::garbageBody());
  makeService();
  // The parse error goes through to the caller here, while the refusals in the test above are
  // reported as false.
  EXPECT_THROW(run(service->restoreWorkspaceBootstrapSession("sandbox-bootstrap-token", "d")),
               json::parse_error);
  EXPECT_FALSE(service->isAuthenticated());
}

// --- Other calls ---------------------------------------------------------------------------------

TEST_F(SessionTest, MediaUrls) {
  struct Case {
    const char* base;
    std::optional<std::string> value;
    std::string expected;
  } cases[] = {
      {"http://127.0.0.1:3000", std::nullopt, ""},
      {"http://127.0.0.1:3000", "   ", ""},
      {"http://127.0.0.1:3000", " https://cdn.example/a.png ", "https://cdn.example/a.png"},
      {"http://127.0.0.1:3000", "http://cdn.example/a.png", "http://cdn.example/a.png"},
      {"http://127.0.0.1:3000", "/media/a.png", "http://127.0.0.1:3000/media/a.png"},
      {"http://127.0.0.1:3000", "media/a.png", "http://127.0.0.1:3000/media/a.png"},
      {"http://127.0.0.1:3000/api/", "media/a.png", "http://127.0.0.1:3000/api/media/a.png"},
      {"http://127.0.0.1:3000/api/", "/media/a.png", "http://127.0.0.1:3000/api/media/a.png"},
      {"http://127.0.0.1:3000", "file:///etc/passwd", ""},
      {"http://127.0.0.1:3000", " FILE:///home/u/.ssh/id_rsa", ""},
  };
  for (const auto& c : cases) {
    AuthSessionOptions options;
    // The base URL is fixed when the service is made, so each case gets a new one. No session is
    // needed, because resolving is plain text work.
    options.compiledBackendUrl = c.base;
    makeService(std::move(options));
    EXPECT_EQ(service->resolveBackendMediaUrl(c.value), c.expected) << c.value.value_or("(none)");
  }
}

TEST_F(SessionTest, CloneRepositories) {
  restored();
  try {
    // A blank id is refused before any request, so the exception has a message but no status code.
    run(service->fetchProjectCloneRepositories("  "));
    ADD_FAILURE();
  } catch (const BackendRequestException& error) {
    EXPECT_EQ(error.message(), "Projekt-ID fehlt.");
    EXPECT_EQ(error.statusCode(), std::nullopt);
  }
  EXPECT_EQ(sandbox.requestCounts().size(), 0u);
  // Blanks around a real id are trimmed; sent along, they would be encoded into the path and name
  // an unknown project.
  auto payload = run(service->fetchProjectCloneRepositories(" proj-kompass "));
  ASSERT_EQ(payload.repositories.size(), 3u);
  EXPECT_EQ(payload.repositories[0].name, "backend");
}

TEST_F(SessionTest, DeveloperComputerRegistrationAndUpdate) {
  restored();
  auto registration =
      run(service->registerDeveloperComputer("device-1", "  ", "org-nordlicht", " "));
  // The display name and the app version were blank and are left out of the body altogether, not
  // sent as empty strings.
  EXPECT_EQ(sandbox.requests("/my/organizations/org-nordlicht/computers/register").at(0).body,
            R"({"deviceId":"device-1","operatingSystem":"linux"})");
  EXPECT_FALSE(registration.computerId.empty());
  EXPECT_FALSE(registration.agentToken.empty());
  // The sandbox names the computer's gateway on this machine.
  EXPECT_EQ(registration.overviewUrl, "http://" + registration.publicHostname + "/");
  // A backend that names no overview URL: the public host name's https form.
  sandbox.setFault(
      "/my/organizations/org-nordlicht/computers/register",
      sandbox::Fault::fail(
          200, R"({"computer":{"id":"c-1","publicHostname":"dev-1.gateway.example"},"agentToken":"t"})")
          .once());
  EXPECT_EQ(run(service->registerDeveloperComputer("device-2", "", "org-nordlicht", "")).overviewUrl,
            "https://dev-1.gateway.example/");

  auto again = run(
      service->registerDeveloperComputer("device-1", " Ada's Laptop ", "org-nordlicht", " 1.4.0 "));
  // The backend recognizes the device id, so registering again updates the known computer and does
  // not create a second one.
  EXPECT_EQ(again.computerId, registration.computerId);
  // at(2) is the third registration in this test: index 0 was the first one of device-1 and index
  // 1 the one of device-2.
  EXPECT_EQ(
      sandbox.requests("/my/organizations/org-nordlicht/computers/register").at(2).body,
      R"({"deviceId":"device-1","displayName":"Ada's Laptop","orvantaAppVersion":"1.4.0","operatingSystem":"linux"})");

  run(service->updateDeveloperComputer(registration.computerId, true));
  const std::string updatePath = "/my/computers/" + registration.computerId + "/update-computer";
  auto update = sandbox.requests(updatePath).at(0);
  EXPECT_EQ(update.method, "PATCH");
  EXPECT_EQ(update.body, R"({"remoteDevEnabled":true})");

  try {
    run(service->updateDeveloperComputer("computer-unknown", false));
    ADD_FAILURE();
  } catch (const BackendRequestException& error) {
    EXPECT_EQ(error.message(), "Computer nicht gefunden.");
    EXPECT_EQ(error.statusCode(), 404);
  }
  // A success status is not enough for an update: an answer without a body is treated as an error
  // with the service's own message.
  sandbox.setFault(updatePath, sandbox::Fault::fail(200, ""));
  try {
    run(service->updateDeveloperComputer(registration.computerId, false));
    ADD_FAILURE();
  } catch (const BackendRequestException& error) {
    EXPECT_EQ(error.message(), "Unexpected backend response.");
  }
}

TEST_F(SessionTest, RemoteDevelopmentBrowserSession) {
  restored();
  std::string url = run(service->establishRemoteDevelopmentBrowserSession("https://app.example/x"));
  // rfind() with position 0 can match at the very start only, which makes this a test for the
  // prefix; the query that follows varies.
  EXPECT_EQ(url.rfind(sandbox.baseUrl() + "/remote-development/establish?", 0), 0u) << url;
  EXPECT_EQ(sandbox.requests("/auth/remote-development/session").at(0).body,
            R"({"returnUrl":"https://app.example/x"})");
  // A missing, a blank and a null URL are all treated as no URL, and the caller gets the same
  // error for each.
  for (const char* body : {"{}", R"({"establishUrl":"  "})", R"({"establishUrl":null})"}) {
    sandbox.setFault("/auth/remote-development/session", sandbox::Fault::fail(200, body));
    try {
      run(service->establishRemoteDevelopmentBrowserSession("https://app.example/x"));
      ADD_FAILURE() << body;
    } catch (const BackendRequestException& error) {
      EXPECT_EQ(error.message(), "Remote-Entwicklungs-Session konnte nicht erstellt werden.");
      // The backend answered with 200, so there is no failing status to report and the exception
      // carries none.
      EXPECT_EQ(error.statusCode(), std::nullopt);
    }
  }
}

}  // namespace
}  // namespace orvanta::testing_support
