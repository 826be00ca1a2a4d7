// This computer's registration against the sandbox: the device id, the registration and where
// its agent token is kept (the secret store; the settings file only without one), the switch of
// the remote-development flag with its heartbeats on the test clock, and the panel's error text.

#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <algorithm>

#include "app/core/app_version_info.h"
#include "app/core/state_error.h"
#include "app/models/json_fields.h"
#include "app/services/remote_development/developer_computer_service.h"
#include "platform/json/bounded_json.h"
#include "platform/store/libsecret_secret_store.h"
#include "tests/app/services/auth_session_fixture.h"
#include "tests/support/private_session_bus.h"

namespace orvanta::testing_support {
namespace {

using namespace std::chrono_literals;
using Computer = DeveloperComputerService;

// Gives each test a DeveloperComputerService on a signed-in session, the sandbox backend and a
// clock that moves only when told to. The service works on the base fixture's settings and clock,
// and on the secret store handed to signInAndMake, so all of them have to outlive it.
class DeveloperComputerTest : public AuthSessionFixture {
 protected:
  // A signed-in session (restored, not due for refresh) and the service on the fixture's stores.
  void SetUp() override { signInAndMake(&secrets); }
  // The timer runs on the fixture's clock and has to be stopped before that goes away. GoogleTest
  // calls TearDown even after a failed or skipped SetUp, when there is no computer yet.
  void TearDown() override {
    if (computer) computer->stopPeriodicHeartbeat();
  }
  // The session's tokens have to lie where the session will look for them: in the secret store
  // when the fixture's own is used, else in the settings. They are placed before restoreSession(),
  // which reads them.
  void signInAndMake(platform::store::SecretStore* store) {
    const std::string access = sandbox.issueAccessToken("user-ada", clock.now() + 1h);
    const std::string refresh = sandbox.issueRefreshToken("user-ada");
    if (store == &secrets) {
      storeSession(access, refresh, "oidc");
    } else {
      // Where the session's fallback keeps them.
      settings->setString(AuthSessionService::kAccessTokenKey, access);
      settings->setString(AuthSessionService::kRefreshTokenKey, refresh);
      settings->setString(AuthSessionService::kSessionTypeKey, "oidc");
    }
    makeServiceWithSecrets(store);
    run(service->restoreSession());
    // A failed assertion leaves only this function, and computer then stays null.
    ASSERT_TRUE(service->isAuthenticated());
    DeveloperComputerOptions options;
    options.clock = &clock;
    // The session is fetched through the callback when it is needed, so a later logout is seen by
    // the computer service too.
    options.session = [this]() -> AuthSessionService& { return *service; };
    options.hostName = [] { return std::string("devbox"); };
    computer = std::make_unique<Computer>(*settings, store, options);
    // Requests made while signing in are dropped, so a test counts only its own.
    sandbox.resetCounts();
  }
  static std::string registerPath(const std::string& organization = "org-nordlicht") {
    return "/my/organizations/" + organization + "/computers/register";
  }
  std::vector<sandbox::RecordedRequest> heartbeats(const std::string& computerId) const {
    return sandbox.requests("/computer-agent/" + computerId + "/heartbeat");
  }
  // The ordered type keeps the members as they were sent, so comparing dumps also checks their
  // order.
  nlohmann::ordered_json heartbeatBody(const sandbox::RecordedRequest& request) const {
    return platform::readJson<nlohmann::ordered_json>(request.body);
  }
  std::optional<std::string> stored(const char* key) const { return settings->getString(key); }

  // As a member of the derived class it is destroyed before the base fixture's settings and clock,
  // which it uses.
  std::unique_ptr<Computer> computer;
};

TEST_F(DeveloperComputerTest, TheDeviceIdIsARandomUuidKeptForTheUser) {
  const std::string id = computer->deviceId();
  // 36 characters of UUID and 13 of "-local-client" make 49.
  ASSERT_EQ(id.size(), 49u);
  EXPECT_EQ(id.substr(36), "-local-client");
  // Groups of 8, 4, 4, 4 and 12 digits put the dashes at 8, 13, 18 and 23.
  for (std::size_t dash : {8u, 13u, 18u, 23u}) EXPECT_EQ(id[dash], '-') << id;
  // In a random UUID the digit at 14 is the version, 4, and the one at 19 holds the variant, which
  // leaves 8, 9, a or b.
  EXPECT_EQ(id[14], '4') << id;
  EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
  // The whole id is searched, so the set holds the suffix's letters as well. Capital letters are
  // not in it.
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef-local-client"), std::string::npos) << id;
  EXPECT_EQ(stored(Computer::kDeviceIdKey), id);
  EXPECT_EQ(computer->deviceId(), id);
  // A stored id with blanks is taken trimmed and left as it is; a blank one is made anew.
  settings->setString(Computer::kDeviceIdKey, "  kept-id  ");
  EXPECT_EQ(computer->deviceId(), "kept-id");
  EXPECT_EQ(stored(Computer::kDeviceIdKey), "  kept-id  ");
  settings->setString(Computer::kDeviceIdKey, "   ");
  EXPECT_NE(computer->deviceId(), id);
}

TEST_F(DeveloperComputerTest, RegistrationIsStoredWithTheTokenOnlyInTheSecretStore) {
  // The blank name gives way to the host name "devbox", and the organization is trimmed before it
  // becomes part of the path.
  DeveloperComputerRegistration registration =
      run(computer->ensureRegistered("  ", " org-nordlicht "));
  ASSERT_FALSE(registration.computerId.empty());
  ASSERT_FALSE(registration.agentToken.empty());
  auto sent = platform::readJson(sandbox.requests(registerPath()).at(0).body);
  EXPECT_EQ(sent["deviceId"], computer->deviceId());
  EXPECT_EQ(sent["displayName"], "devbox");
  EXPECT_EQ(sent["operatingSystem"], "linux");
  // The sandbox reaches the computer through its gateway on this machine.
  EXPECT_EQ(registration.publicHostname.rfind("127.0.0.1:", 0), 0u);
  // The http address comes from the backend's answer and is kept as given. The https form is
  // derived only when the answer has none.
  EXPECT_EQ(registration.overviewUrl, "http://" + registration.publicHostname + "/");
  EXPECT_EQ(stored(Computer::kIdKey), registration.computerId);
  EXPECT_EQ(stored(Computer::kRandomHostnameKey), registration.randomHostname);
  EXPECT_EQ(stored(Computer::kPublicHostnameKey), registration.publicHostname);
  EXPECT_EQ(stored(Computer::kOverviewUrlKey), registration.overviewUrl);
  EXPECT_EQ(secret(Computer::kAgentTokenKey), registration.agentToken);
  EXPECT_FALSE(settings->containsKey(Computer::kAgentTokenKey));
  // Checking the key alone would miss a token written under another one, so the whole file is
  // searched for its text.
  EXPECT_EQ(settingsFileText().find(registration.agentToken), std::string::npos);
  EXPECT_EQ(run(computer->loadRegistration()), registration);
  // The backend holds the same token, which it needs to recognise this computer's heartbeats.
  EXPECT_EQ(sandbox.computerAgentToken(registration.computerId), registration.agentToken);
}

TEST_F(DeveloperComputerTest, TheOrganizationIsTheGivenOneElseTheSessionsElseAStateError) {
  // The session has chosen an organization of its own, and the blank argument below has to lead to
  // that one.
  const std::string selected = service->selectedOrganizationId().value_or("");
  ASSERT_FALSE(selected.empty());
  run(computer->ensureRegistered("Ada's Laptop", " "));
  EXPECT_EQ(sandbox.requests(registerPath(selected)).size(), 1u);

  // Logging out takes the selected organization away. The counts are reset afterwards, so that the
  // check at the end sees only requests of the registration.
  run(service->logout(false));
  sandbox.resetCounts();
  try {
    run(computer->ensureRegistered("x", "  "));
    ADD_FAILURE();
  } catch (const StateError& error) {
    EXPECT_STREQ(error.what(), "Keine Organisation ausgewählt.");
  }
  // The error has to come before anything is sent, as there is no organization to put into the
  // path.
  EXPECT_TRUE(sandbox.requestCounts().empty());
}

TEST_F(DeveloperComputerTest, AnAnswerWithoutIdOrTokenFailsAndKeepsTheOldRegistration) {
  DeveloperComputerRegistration good = run(computer->ensureRegistered("", "org-nordlicht"));
  const std::string before = settingsFileText();
  // The first answer has no computer, the second a blank token and the third a blank id. Blank
  // counts as missing.
  for (const char* body : {R"({"agentToken":"t"})",
                           R"({"computer":{"id":"c-9","publicHostname":"h"},"agentToken":" "})",
                           R"({"computer":{"id":" "},"agentToken":"t"})"}) {
    // The status is 200, so the failure can come only from what the answer holds.
    sandbox.setFault(registerPath(), sandbox::Fault::fail(200, body).once());
    try {
      run(computer->ensureRegistered("", "org-nordlicht"));
      ADD_FAILURE() << body;
    } catch (const BackendRequestException& error) {
      EXPECT_EQ(error.message(), "Unexpected backend response.") << body;
      // The HTTP request itself succeeded, so no status is attached that could be taken for the
      // backend's refusal.
      EXPECT_EQ(error.statusCode(), std::nullopt);
    }
  }
  // Equal text shows that no part of a bad answer was stored. Writing the id before checking the
  // token would leave a new id beside an old token.
  EXPECT_EQ(settingsFileText(), before);
  EXPECT_EQ(run(computer->loadRegistration()), good);

  // A mistyped field fails as the backend's answer, and nothing is stored either.
  sandbox.setFault(registerPath(),
                   sandbox::Fault::fail(200, R"({"computer":{"id":5},"agentToken":"t"})").once());
  // The id is a number here, which is an error of the field's type and not the same as a missing
  // one.
  EXPECT_THROW(run(computer->ensureRegistered("", "org-nordlicht")), JsonFieldError);
  EXPECT_EQ(settingsFileText(), before);

  // Without an overview URL of its own, the public host name's https form.
  sandbox.setFault(
      registerPath(),
      sandbox::Fault::fail(
          200,
          R"({"computer":{"id":"c-9","publicHostname":"dev.gateway.example"},"agentToken":"t"})")
          .once());
  DeveloperComputerRegistration derived = run(computer->ensureRegistered("", "org-nordlicht"));
  EXPECT_EQ(derived.overviewUrl, "https://dev.gateway.example/");
  EXPECT_EQ(stored(Computer::kOverviewUrlKey), "https://dev.gateway.example/");
}

TEST_F(DeveloperComputerTest, AStoredRegistrationNeedsItsIdAndItsToken) {
  // The registration is built up piece by piece: nothing, an id alone, an id with a blank token,
  // and at last both. Only the last one loads.
  EXPECT_EQ(run(computer->loadRegistration()), std::nullopt);
  settings->setString(Computer::kIdKey, " c-1 ");
  EXPECT_EQ(run(computer->loadRegistration()), std::nullopt);
  run(secrets.write(Computer::kAgentTokenKey, "  "));
  EXPECT_EQ(run(computer->loadRegistration()), std::nullopt);
  run(secrets.write(Computer::kAgentTokenKey, " t0ken\n"));
  settings->setString(Computer::kPublicHostnameKey, "h.example");
  std::optional<DeveloperComputerRegistration> loaded = run(computer->loadRegistration());
  ASSERT_TRUE(loaded);
  // Id and token are trimmed on reading, so the newline behind the stored token does not reach a
  // request.
  EXPECT_EQ(loaded->computerId, "c-1");
  EXPECT_EQ(loaded->agentToken, "t0ken");
  EXPECT_EQ(loaded->overviewUrl, "https://h.example/");
  // The host names are optional: one that is missing loads as empty text and does not void the
  // registration.
  EXPECT_EQ(loaded->randomHostname, "");
}

TEST_F(DeveloperComputerTest, ATokenAnEarlierVersionLeftInTheSettingsMovesOnceIntoTheSecretStore) {
  settings->setString(Computer::kIdKey, "c-1");
  settings->setString(Computer::kAgentTokenKey, "old-token");
  // Reading is what moves the token: the first load returns it, writes it to the secret store and
  // removes it from the settings.
  ASSERT_EQ(run(computer->loadRegistration())->agentToken, "old-token");
  EXPECT_FALSE(settings->containsKey(Computer::kAgentTokenKey));
  EXPECT_EQ(secret(Computer::kAgentTokenKey), "old-token");
  run(secrets.write(Computer::kAgentTokenKey, "newer"));
  EXPECT_EQ(run(computer->loadRegistration())->agentToken, "newer");
  // Unreachable: the copy stays where it is, and is still read.
  settings->setString(Computer::kAgentTokenKey, "kept");
  secrets.setAvailable(false);
  // The secret store holds "newer" but cannot be asked, so the copy in the settings is used. It
  // must not be removed now, as it could not be saved anywhere else.
  EXPECT_EQ(run(computer->loadRegistration())->agentToken, "kept");
  EXPECT_EQ(stored(Computer::kAgentTokenKey), "kept");
}

TEST_F(DeveloperComputerTest, SwitchingOnRegistersAgainWhenTheBackendForgotTheComputer) {
  // The sandbox has no computer with this id, so the update is refused. The service then registers
  // anew and repeats the update: one request for the old id, one for the new.
  DeveloperComputerRegistration stale{.computerId = "computer-gone", .agentToken = "stale"};
  run(computer->markRemoteDevEnabled(true, "org-nordlicht", stale));
  ASSERT_EQ(sandbox.requests("/my/computers/computer-gone/update-computer").size(), 1u);
  // The new id is known only from what was stored, so it is loaded before the requests for it are
  // looked up.
  std::optional<DeveloperComputerRegistration> fresh = run(computer->loadRegistration());
  ASSERT_TRUE(fresh);
  const auto updates = sandbox.requests("/my/computers/" + fresh->computerId + "/update-computer");
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0].body, R"({"remoteDevEnabled":true})");
  ASSERT_EQ(heartbeats(fresh->computerId).size(), 1u);
  EXPECT_EQ(heartbeatBody(heartbeats(fresh->computerId)[0]).dump(),
            nlohmann::ordered_json({{"agentToken", fresh->agentToken},
                                    {"version", AppVersionInfo::versionLabel()},
                                    {"remoteDevEnabled", true},
                                    {"operatingSystem", "linux"}})
                .dump());
  EXPECT_EQ(heartbeats(fresh->computerId)[0].headers.get("Content-Type"), "application/json");
  // The heartbeat proves itself with the agent token in its body, so it carries none of the user's
  // session.
  EXPECT_FALSE(heartbeats(fresh->computerId)[0].headers.contains("Authorization"));
  // The periodic heartbeat: every 30 s, with the new registration.
  clock.advance(29s);
  // One heartbeat went out at the switch itself. The next is due 30 s later, so 29 s must bring
  // none and one more second exactly one.
  EXPECT_EQ(heartbeats(fresh->computerId).size(), 1u);
  clock.advance(1s);
  // Moving the test clock only fires the timer. The request itself still needs the run loop, so
  // the test pumps for up to ten real seconds.
  ASSERT_TRUE(platform::pumpUntil([&] { return heartbeats(fresh->computerId).size() == 2; }, 10s));

  // Off: the timer stops and exactly one heartbeat says so.
  run(computer->markRemoteDevEnabled(false, "", *fresh));
  // The two earlier ones and the one for switching off make three, the last at index 2.
  ASSERT_EQ(heartbeats(fresh->computerId).size(), 3u);
  EXPECT_EQ(heartbeatBody(heartbeats(fresh->computerId)[2])["remoteDevEnabled"], false);
  // 90 s would be three ticks of a timer still running.
  clock.advance(90s);
  // The condition is never met, so the loop runs for the full 50 ms, in which a heartbeat sent by
  // mistake would arrive.
  platform::pumpUntil([] { return false; }, 50ms);
  EXPECT_EQ(heartbeats(fresh->computerId).size(), 3u);
}

TEST_F(DeveloperComputerTest, AFailedUpdateChangesNeitherTheTimerNorSendsAHeartbeat) {
  DeveloperComputerRegistration registration = run(computer->ensureRegistered("", "org-nordlicht"));
  const std::string update = "/my/computers/" + registration.computerId + "/update-computer";
  sandbox.setFault(update, sandbox::Fault::fail(500, R"({"message":"Wartung"})").once());
  try {
    run(computer->markRemoteDevEnabled(true, "org-nordlicht", registration));
    ADD_FAILURE();
  } catch (const BackendRequestException& error) {
    EXPECT_EQ(error.message(), "Wartung");
    EXPECT_EQ(Computer::formatRemoteDevBackendError(std::current_exception()), "Wartung");
  }
  // 60 s covers two ticks, so a timer started before the update was confirmed would show.
  clock.advance(60s);
  platform::pumpUntil([] { return false; }, 50ms);
  EXPECT_TRUE(heartbeats(registration.computerId).empty());

  // A running timer stays when switching off fails; an unknown computer without an organization
  // is not registered again.
  computer->startPeriodicHeartbeat(registration);
  sandbox.setFault(update, sandbox::Fault::fail(500, R"({"message":"Wartung"})").once());
  EXPECT_THROW(run(computer->markRemoteDevEnabled(false, "org-nordlicht", registration)),
               BackendRequestException);
  clock.advance(30s);
  ASSERT_TRUE(
      platform::pumpUntil([&] { return heartbeats(registration.computerId).size() == 1; }, 10s));
  // Without the session there is no organization to fall back on, so the blank one given below
  // stays blank.
  run(service->logout(false));
  // This fault stays in place, unlike those served once, so a repeated update would meet it as
  // well.
  sandbox.setFault("/my/computers/computer-gone/update-computer",
                   sandbox::Fault::fail(404, R"({"message":"Computer nicht gefunden."})"));
  DeveloperComputerRegistration stale{.computerId = "computer-gone", .agentToken = "stale"};
  try {
    run(computer->markRemoteDevEnabled(true, "", stale));
    ADD_FAILURE();
  } catch (const BackendRequestException& error) {
    EXPECT_EQ(error.statusCode(), 404);
    EXPECT_EQ(Computer::formatRemoteDevBackendError(std::current_exception()),
              Computer::kStaleRegistrationText);
  }
  // The one request is the registration at the start of the test. A second would mean that the
  // unknown computer had been registered again.
  EXPECT_EQ(sandbox.requests(registerPath()).size(), 1u);
}

TEST_F(DeveloperComputerTest, AHangingHeartbeatCostsItsTicksButTheSwitchSendsItsOwn) {
  DeveloperComputerRegistration registration = run(computer->ensureRegistered("", "org-nordlicht"));
  const std::string path = "/computer-agent/" + registration.computerId + "/heartbeat";
  // Only the first heartbeat hangs. The one sent by the switch later is answered, so run() can
  // finish.
  sandbox.setFault(path, sandbox::Fault::hang().once());
  computer->startPeriodicHeartbeat(registration);
  clock.advance(30s);
  ASSERT_TRUE(
      platform::pumpUntil([&] { return heartbeats(registration.computerId).size() == 1; }, 10s));
  clock.advance(30s);
  clock.advance(30s);
  platform::pumpUntil([] { return false; }, 50ms);
  // The first went out at 30 s and is still open, so the ticks at 60 s and 90 s send nothing and
  // unanswered requests do not pile up.
  EXPECT_EQ(heartbeats(registration.computerId).size(), 1u);
  // Switching off does not wait for the open heartbeat, nor is it skipped because of it. The
  // backend would otherwise go on taking the computer for enabled.
  run(computer->markRemoteDevEnabled(false, "org-nordlicht", registration));
  EXPECT_EQ(heartbeats(registration.computerId).size(), 2u);
}

TEST_F(DeveloperComputerTest, AHeartbeatIsNeverRaisedAndOnlyAFailureToSendItIsLogged) {
  DeveloperComputerRegistration registration = run(computer->ensureRegistered("", "org-nordlicht"));
  // Refused: the answer is not read.
  registration.agentToken = "wrong";
  run(computer->reportHeartbeat(registration, true));
  EXPECT_EQ(heartbeats(registration.computerId).size(), 1u);
  EXPECT_EQ(std::count(logs.begin(), logs.end(), "[DeveloperComputer] heartbeat failed"), 0);
  // An id that cannot be a path segment, and a backend out of reach.
  registration.computerId = "..";
  // ".." would climb out of the heartbeat's path, so this fails before a request is made and
  // counts as one failure to send.
  run(computer->reportHeartbeat(registration, true));
  // A usable id again, so that the next failure comes from the stopped sandbox alone.
  registration.computerId = "c-1";
  sandbox.stop();
  run(computer->reportHeartbeat(registration, false));
  // One line for the bad id and one for the stopped sandbox. The refused heartbeat added none.
  EXPECT_EQ(std::count(logs.begin(), logs.end(), "[DeveloperComputer] heartbeat failed"), 2);
}

TEST_F(DeveloperComputerTest, TheBackendsErrorsAreWordedForThePanel) {
  // Taking the error by its own type keeps that type in the exception pointer, which the function
  // needs to tell a backend error from a state error.
  auto format = [](auto error) {
    return Computer::formatRemoteDevBackendError(std::make_exception_ptr(error));
  };
  // Status 404 is enough, whatever the text says. With another status the text "Computer nicht
  // gefunden." leads to the same wording, and other errors show their own message.
  EXPECT_EQ(format(BackendRequestException("Nicht da", 404)), Computer::kStaleRegistrationText);
  EXPECT_EQ(format(BackendRequestException("Computer nicht gefunden.", 400)),
            Computer::kStaleRegistrationText);
  EXPECT_EQ(format(BackendRequestException("Schon registriert", 409)), "Schon registriert");
  EXPECT_EQ(format(BackendRequestException("Ohne Status")), "Ohne Status");
  EXPECT_EQ(format(StateError("Keine Organisation ausgewählt.")), "Keine Organisation ausgewählt.");
}

// Without a Secret Service the token goes to the 0600 settings file, said once, never logged.
class PrivateBusFirst {
 protected:
  // The body runs after all members exist, so the reason can be written to whyNot_ although it is
  // declared before bus_. In the other direction bus_ goes first, while its folder is still there.
  PrivateBusFirst() { bus_ = testsupport::PrivateSessionBus::start(busDir_.path(), &whyNot_); }
  testsupport::TempDir busDir_;
  std::string whyNot_;
  std::unique_ptr<testsupport::PrivateSessionBus> bus_;
};

// Bases are built in the order listed and destroyed in reverse, so the bus is started before the
// session fixture and outlives it.
class DeveloperComputerWithoutKeyring : public PrivateBusFirst, public DeveloperComputerTest {
 protected:
  void SetUp() override {
    // The skip leaves SetUp before the computer is made, and the base's TearDown allows for that.
    if (!bus_) GTEST_SKIP() << whyNot_;
    store_ =
        std::make_unique<platform::store::LibsecretSecretStore>("de.example.computer_test", 2s, 2s);
    // This is not the fixture's own store, so the session's tokens are placed in the settings.
    signInAndMake(store_.get());
  }
  // store_ belongs to this class and would go before the base's service, which uses it. So the
  // users are ended first, computer and then service, and the store after them. libsecret's shared
  // connection is dropped last, while the bus still runs.
  ~DeveloperComputerWithoutKeyring() override {
    computer.reset();
    notificationSubscription.cancel();
    service.reset();
    store_.reset();
    secret_service_disconnect();
  }
  std::unique_ptr<platform::store::LibsecretSecretStore> store_;
};

TEST_F(DeveloperComputerWithoutKeyring, TheTokenGoesToTheSettingsFileAndTheLogSaysSoOnce) {
  DeveloperComputerRegistration registration = run(computer->ensureRegistered("", "org-nordlicht"));
  // The registration succeeds without a keyring, and the token lies as plain text in the settings,
  // which is why the file's mode is checked next.
  EXPECT_EQ(stored(Computer::kAgentTokenKey), registration.agentToken);
  EXPECT_EQ(testsupport::modeOf(settings->file()), 0600);
  EXPECT_EQ(run(computer->loadRegistration()), registration);
  // A second registration stores the token by the same fallback and would repeat the log line if
  // it were written each time.
  run(computer->ensureRegistered("", "org-nordlicht"));
  int fallbackLines = 0;
  for (const LogRecord& record : records) {
    EXPECT_EQ(record.message.find(registration.agentToken), std::string::npos) << record.message;
    // The comparison adds 1 for a message that begins with this text and 0 for others.
    fallbackLines += record.message.rfind("[DeveloperComputer] No secret store reachable", 0) == 0;
  }
  EXPECT_EQ(fallbackLines, 1);
}

}  // namespace
}  // namespace orvanta::testing_support
