// The git host's configuration, the computer's token, git's credential store and the token
// check, against the sandbox's git host.

#include <glib.h>

#include "app/services/developer_workspace/process_exception.h"
#include "app/utils/gitlab_public_config_env.h"
#include "platform/http/error.h"
#include "tests/app/services/developer_workspace/git_setup_fixture.h"

namespace orvanta::testing_support {
namespace {

using namespace std::chrono_literals;
constexpr char kEnsurePath[] = "/my/gitlab-tokens/ensure-native-app";
constexpr char kConfigPath[] = "/auth/gitlab/config";
constexpr char kSelfPath[] = "/git/api/v4/personal_access_tokens/self";
constexpr char kUserPath[] = "/git/api/v4/user";

// ---- Lines of the credentials file ----

struct LineCase {
  std::string name;
  std::string line;
  std::string host;
  std::optional<std::string> password;
};
void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

class CredentialLineTest : public ::testing::TestWithParam<LineCase> {};

TEST_P(CredentialLineTest, YieldsThePasswordOfALineOfTheHost) {
  const LineCase& c = GetParam();
  EXPECT_EQ(credentialLinePassword(c.line, c.host), c.password);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, CredentialLineTest,
    ::testing::Values(
        LineCase{"plain", "https://ada%40x.example:tok123@git.example.com", "git.example.com", "tok123"},
        LineCase{"trimmed", "  https://ada:tok@git.example.com  \r", "git.example.com", "tok"},
        LineCase{"hostCase", "https://ada:tok@GIT.Example.com", "git.example.com", "tok"},
        LineCase{"otherHost", "https://ada:tok@other.example.com", "git.example.com", std::nullopt},
        LineCase{"encodedPassword", "https://ada:p%40ss%2Fw%C3%B6rd%20@git.example.com",
                 "git.example.com", "p@ss/wörd"},
        LineCase{"blankPassword", "https://ada:%20%20@git.example.com", "git.example.com", std::nullopt},
        LineCase{"emptyPassword", "https://ada:@git.example.com", "git.example.com", std::nullopt},
        LineCase{"noPassword", "https://ada@git.example.com", "git.example.com", std::nullopt},
        LineCase{"noUser", "https://git.example.com", "git.example.com", std::nullopt},
        LineCase{"garbage", "das ist keine Adresse", "git.example.com", std::nullopt},
        LineCase{"badEscape", "https://ada:%zz@git.example.com", "git.example.com", std::nullopt},
        LineCase{"encodedPort", "http://ada:tok@127.0.0.1%3a8080", "127.0.0.1:8080", "tok"},
        LineCase{"plainPort", "http://ada:tok@127.0.0.1:8080", "127.0.0.1:8080", "tok"},
        LineCase{"otherPort", "http://ada:tok@127.0.0.1%3a9090", "127.0.0.1:8080", std::nullopt},
        LineCase{"portMissing", "http://ada:tok@127.0.0.1", "127.0.0.1:8080", std::nullopt}),
    [](const auto& info) { return info.param.name; });

struct AddressCase {
  std::string name;
  std::string origin;
  GitHostAddress address;
};
void PrintTo(const AddressCase& c, std::ostream* os) { *os << c.name; }

class GitHostAddressTest : public ::testing::TestWithParam<AddressCase> {};

TEST_P(GitHostAddressTest, NamesHostPortAndProtocol) {
  const AddressCase& c = GetParam();
  GitHostAddress address = gitHostAddress(c.origin);
  EXPECT_EQ(address.name, c.address.name);
  EXPECT_EQ(address.host, c.address.host);
  EXPECT_EQ(address.protocol, c.address.protocol);
}

INSTANTIATE_TEST_SUITE_P(
    Origins, GitHostAddressTest,
    ::testing::Values(
        AddressCase{"https", " https://Git.Example.com/ ", {"git.example.com", "git.example.com", "https"}},
        AddressCase{"loopbackHttp", "http://127.0.0.1:8080/git", {"127.0.0.1", "127.0.0.1:8080", "http"}},
        AddressCase{"remoteHttp", "http://git.example.com", {"git.example.com", "git.example.com", "https"}},
        AddressCase{"port", "https://git.example.com:8443", {"git.example.com", "git.example.com:8443", "https"}},
        AddressCase{"noScheme", "git.example.com", {}},
        AddressCase{"empty", "", {}}),
    [](const auto& info) { return info.param.name; });

// ---- The git host's configuration ----

TEST_F(GitSetupFixture, ConfigIsFetchedOnceAndCached) {
  DeveloperWorkspaceService& s = makeGitService();
  EXPECT_EQ(s.gitlabPublicConfig(), gitlabPublicConfigFromEnv());
  GitlabPublicConfig expected{sandbox.baseUrl() + "/git", sandbox.baseUrl() + "/git/api/v4"};
  EXPECT_EQ(run(s.ensureGitlabPublicConfigLoaded()), expected);
  EXPECT_EQ(run(s.ensureGitlabPublicConfigLoaded()), expected);
  EXPECT_EQ(s.gitlabPublicConfig(), expected);
  EXPECT_EQ(sandbox.requestCount(kConfigPath), 1);
  EXPECT_FALSE(sandbox.requests(kConfigPath)[0].headers.get("Authorization"));
}

struct ConfigFaultCase {
  std::string name;
  sandbox::Fault fault;
};
void PrintTo(const ConfigFaultCase& c, std::ostream* os) { *os << c.name; }

class ConfigFallbackTest : public GitSetupFixture,
                           public ::testing::WithParamInterface<ConfigFaultCase> {};

TEST_P(ConfigFallbackTest, FallsBackToTheBuildValueAndCachesIt) {
  sandbox.setFault(kConfigPath, GetParam().fault);
  DeveloperWorkspaceService& s = makeGitService();
  EXPECT_EQ(run(s.ensureGitlabPublicConfigLoaded()), gitlabPublicConfigFromEnv());
  EXPECT_EQ(run(s.ensureGitlabPublicConfigLoaded()), gitlabPublicConfigFromEnv());
  EXPECT_EQ(sandbox.requestCount(kConfigPath), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, ConfigFallbackTest,
    ::testing::Values(ConfigFaultCase{"serverError", sandbox::Fault::fail(500, R"({"message":"x"})")},
                      ConfigFaultCase{"garbage", sandbox::Fault::garbageBody()},
                      ConfigFaultCase{"array", sandbox::Fault::fail(200, "[]")},
                      ConfigFaultCase{"invalid", sandbox::Fault::fail(200, R"({"webOrigin":"x"})")},
                      ConfigFaultCase{"hang", sandbox::Fault::hang()}),
    [](const auto& info) { return info.param.name; });

// ---- The computer's token ----

TEST_F(GitSetupFixture, BackendCreatesRotatesAndKeepsTheComputersToken) {
  addGit();
  signIn();
  DeveloperWorkspaceService& s = makeGitService();
  NativeAppGitTokenResult first = run(s.ensureNativeAppGitToken());
  EXPECT_EQ(first.action, "created");
  EXPECT_EQ(first.patName, std::string("orvanta-native-app-") + g_get_host_name());
  ASSERT_TRUE(first.token);
  std::vector<sandbox::RecordedRequest> requests = sandbox.requests(kEnsurePath);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].headers.get("Authorization"), "Bearer " + *account->bearerToken());
  EXPECT_EQ(requests[0].headers.get("Content-Type"), "application/json");

  // No token here: the backend rotates it; the old one is dead.
  NativeAppGitTokenResult second = run(s.ensureNativeAppGitToken());
  EXPECT_EQ(second.action, "rotated");
  ASSERT_TRUE(second.token);
  EXPECT_NE(*second.token, *first.token);
  EXPECT_FALSE(run(s.inspectGitToken(*first.token)).tokenValid);

  run(s.storeGitAccessTokenLocally(*second.token, "ada@orvanta.example"));
  NativeAppGitTokenResult third = run(s.ensureNativeAppGitToken());
  EXPECT_EQ(third.action, "unchanged");
  EXPECT_FALSE(third.token);
  EXPECT_TRUE(run(s.inspectGitToken(*second.token)).tokenValid);
}

sandbox::Fault htmlFault(int status, std::string body) {
  sandbox::Fault fault = sandbox::Fault::fail(status, std::move(body));
  fault.contentType = "text/html";
  return fault;
}

struct EnsureCase {
  std::string name;
  sandbox::Fault fault;
  // The BackendRequestException's text and status; none: another error.
  std::optional<std::string> message;
  std::optional<int> status;
};
void PrintTo(const EnsureCase& c, std::ostream* os) { *os << c.name; }

class EnsureNativeAppGitTokenTest : public GitSetupFixture,
                                    public ::testing::WithParamInterface<EnsureCase> {};

TEST_P(EnsureNativeAppGitTokenTest, FailsAsTheAnswerSays) {
  const EnsureCase& c = GetParam();
  signIn();
  sandbox.setFault(kEnsurePath, c.fault);
  DeveloperWorkspaceService& s = makeGitService();
  try {
    run(s.ensureNativeAppGitToken());
    FAIL() << "no failure";
  } catch (const BackendRequestException& error) {
    ASSERT_TRUE(c.message) << error.what();
    EXPECT_EQ(error.message(), *c.message);
    EXPECT_EQ(error.statusCode(), c.status);
  } catch (const std::exception& error) {
    EXPECT_FALSE(c.message) << error.what();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Answers, EnsureNativeAppGitTokenTest,
    ::testing::Values(
        EnsureCase{"successArray", sandbox::Fault::fail(200, "[1]"), "Unerwartete Backend-Antwort.",
                   std::nullopt},
        EnsureCase{"successEmpty", sandbox::Fault::fail(200, ""), std::nullopt, std::nullopt},
        EnsureCase{"refusedWithText", sandbox::Fault::fail(403, R"({"message":"Kein Zugriff."})"),
                   "Kein Zugriff.", 403},
        EnsureCase{"refusedWithList", sandbox::Fault::fail(422, R"({"message":["a","b"]})"),
                   "GitLab Token konnte nicht vorbereitet werden (HTTP 422).", 422},
        EnsureCase{"blankMessage", sandbox::Fault::fail(409, R"({"message":"  "})"),
                   "GitLab Token konnte nicht vorbereitet werden (HTTP 409).", 409},
        EnsureCase{"emptyBody", sandbox::Fault::fail(500, ""),
                   "GitLab Token konnte nicht vorbereitet werden (HTTP 500).", 500},
        EnsureCase{"notJson", htmlFault(502, "<html>Bad Gateway</html>"),
                   std::nullopt, std::nullopt},
        EnsureCase{"hang", sandbox::Fault::hang(), std::nullopt, std::nullopt}),
    [](const auto& info) { return info.param.name; });

TEST_F(GitSetupFixture, SignedOutSendsNothing) {
  DeveloperWorkspaceService& s = makeGitService();
  try {
    run(s.ensureNativeAppGitToken());
    FAIL() << "no failure";
  } catch (const BackendRequestException& error) {
    EXPECT_EQ(error.message(), "Nicht angemeldet.");
    EXPECT_FALSE(error.statusCode());
  }
  EXPECT_EQ(sandbox.requestCount(kEnsurePath), 0);
}

// ---- The credentials file ----

TEST_F(GitSetupFixture, LocalTokenIsTheFirstUsableLineOfTheHost) {
  DeveloperWorkspaceService& s = makeGitService();
  EXPECT_EQ(run(s.loadLocalGitAccessToken()), std::nullopt);
  EXPECT_EQ(sandbox.requestCount(kConfigPath), 0);  // no file: nothing asked
  fs::create_directories(configFolder());
  const std::string host = sandboxHost();
  const std::string encodedHost = "127.0.0.1%3a" + host.substr(host.find(':') + 1);
  testsupport::writeFile(credentials(), "kein URI hier\n\nhttps://ada:other@git.example.com\n"
                                        "http://ada:%20@" + encodedHost + "\n"
                                        "http://ada:t%2Fok@" + encodedHost + "\n"
                                        "http://ada:later@" + host + "\n");
  EXPECT_EQ(run(s.loadLocalGitAccessToken()), "t/ok");
  EXPECT_TRUE(run(s.hasLocalGitAccessToken()));
}

TEST_F(GitSetupFixture, OriginWithoutHostFindsNoLocalToken) {
  sandbox.setFault(kConfigPath, sandbox::Fault::fail(200, R"({"webOrigin":"nohost","apiBaseUrl":"x"})"));
  DeveloperWorkspaceService& s = makeGitService();
  fs::create_directories(configFolder());
  testsupport::writeFile(credentials(), "https://ada:tok@nohost\n");
  EXPECT_EQ(run(s.loadLocalGitAccessToken()), std::nullopt);
}

TEST_F(GitSetupFixture, StoredTokenReachesOnlyTheProductsStore) {
  addGit();
  DeveloperWorkspaceService& s = makeGitService();
  // The user's own store helper, with its default file.
  ASSERT_EQ(git({"config", "--global", "credential.helper", "store"}, cwd).exitCode, 0);
  run(s.storeGitAccessTokenLocally("  glpat-secret-1  ", " ada@orvanta.example "));
  EXPECT_FALSE(fs::exists(home / ".git-credentials"));
  EXPECT_EQ(run(s.loadLocalGitAccessToken()), "glpat-secret-1");
  EXPECT_EQ(productValue("credential." + sandboxGitOrigin() + ".username"), "ada@orvanta.example");
  EXPECT_EQ(productValue("pull.rebase"), "false");
  EXPECT_TRUE(fs::exists(hook()));
  EXPECT_EQ(fs::status(credentials()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  for (const testsupport::StubCall& call : stubs.calls("git")) {
    for (const std::string& argument : call.argv) {
      EXPECT_EQ(argument.find("glpat-secret-1"), std::string::npos);
    }
  }
}

TEST_F(GitSetupFixture, StoringFailsWithoutGitOrWithoutAHost) {
  DeveloperWorkspaceService& s = makeGitService();
  try {
    run(s.storeGitAccessTokenLocally("tok", "ada"));
    FAIL() << "no failure";
  } catch (const ProcessException& error) {
    EXPECT_EQ(error.message(), "Git wurde nicht gefunden.");
    EXPECT_EQ(error.errorCode(), 127);
    EXPECT_EQ(error.executable(), "git");
  }
  addGit();
  sandbox.setFault(kConfigPath, sandbox::Fault::fail(200, R"({"webOrigin":"nohost","apiBaseUrl":"x"})"));
  DeveloperWorkspaceService& t = makeGitService();
  try {
    run(t.storeGitAccessTokenLocally("tok", "ada"));
    FAIL() << "no failure";
  } catch (const ProcessException& error) {
    EXPECT_EQ(error.message(), "GitLab Web-Origin konnte nicht gelesen werden.");
    EXPECT_EQ(error.errorCode(), 1);
  }
}

TEST_F(GitSetupFixture, OperationsUseTheStoredTokenElseOneTheBackendPrepares) {
  addGit();
  signIn();
  DeveloperWorkspaceService& s = makeGitService();
  // Nothing stored: the backend's token, stored for git.
  std::optional<std::string> prepared = run(s.resolveGitAccessTokenForOperations("ada@orvanta.example"));
  ASSERT_TRUE(prepared);
  EXPECT_EQ(run(s.loadLocalGitAccessToken()), prepared);
  EXPECT_EQ(sandbox.requestCount(kEnsurePath), 1);
  // Stored: no backend call.
  EXPECT_EQ(run(s.resolveGitAccessTokenForOperations("ada@orvanta.example")), prepared);
  EXPECT_EQ(sandbox.requestCount(kEnsurePath), 1);
}

TEST_F(GitSetupFixture, BackendWithoutATokenLeavesTheStoreAlone) {
  addGit();
  signIn();
  sandbox.setFault(kEnsurePath, sandbox::Fault::fail(200, R"({"patName":"p","token":"  "})"));
  DeveloperWorkspaceService& s = makeGitService();
  EXPECT_EQ(run(s.resolveGitAccessTokenForOperations("ada@orvanta.example")), std::nullopt);
  EXPECT_FALSE(fs::exists(configFolder()));
}

// ---- The token check ----

struct InspectCase {
  std::string name;
  // "live", "liveDated", "unknown", "" (empty token).
  std::string token;
  std::optional<sandbox::Fault> selfFault;
  bool stopped = false;  // the host is gone (connection refused)
  bool present;
  bool valid;
  std::string message;  // a prefix for the failure cases
  bool expiry;
  int selfRequests;
  int userRequests;
};
void PrintTo(const InspectCase& c, std::ostream* os) { *os << c.name; }

class InspectGitTokenTest : public GitSetupFixture,
                            public ::testing::WithParamInterface<InspectCase> {};

TEST_P(InspectGitTokenTest, ChecksTheTokenAgainstTheApi) {
  const InspectCase& c = GetParam();
  DeveloperWorkspaceService& s = makeGitService();
  run(s.ensureGitlabPublicConfigLoaded());
  std::string token;
  if (c.token == "live") token = sandbox.gitHost().issueGitToken("user-ada", std::nullopt);
  if (c.token == "liveDated") token = sandbox.gitHost().issueGitToken("user-ada", "2099-01-01");
  if (c.token == "unknown") token = "glpat-unknown";
  if (c.selfFault) sandbox.setFault(kSelfPath, *c.selfFault);
  const std::string origin = sandboxGitOrigin();
  if (c.stopped) sandbox.stop();
  GitConnectionStatus status = run(s.inspectGitToken(" " + token + " "));
  EXPECT_EQ(status.webOrigin, origin);
  EXPECT_EQ(status.tokenPresent, c.present);
  EXPECT_EQ(status.tokenValid, c.valid);
  EXPECT_TRUE(status.message.starts_with(c.message)) << status.message;
  EXPECT_EQ(status.expiresAt.has_value(), c.expiry);
  EXPECT_EQ(sandbox.requestCount(kSelfPath), c.selfRequests);
  EXPECT_EQ(sandbox.requestCount(kUserPath), c.userRequests);
  if (c.selfRequests > 0 && !c.stopped) {
    EXPECT_EQ(sandbox.requests(kSelfPath)[0].headers.get("PRIVATE-TOKEN"), token);
  }
  if (c.expiry) {
    // A date alone is local midnight.
    auto midnight = tryParseIsoDateTime("2099-01-01T00:00:00");
    EXPECT_EQ(status.expiresAt, midnight);
    long days = std::chrono::duration_cast<std::chrono::hours>(*midnight - clock.now()).count() / 24;
    EXPECT_EQ(status.message, "Der GitLab Token ist noch " + std::to_string(days) + " Tage gültig.");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Tokens, InspectGitTokenTest,
    ::testing::Values(
        InspectCase{.name = "dated", .token = "liveDated", .present = true, .valid = true,
                    .message = "Der GitLab Token ist noch ", .expiry = true, .selfRequests = 1,
                    .userRequests = 0},
        InspectCase{.name = "undated", .token = "live", .present = true, .valid = true,
                    .message = "Der GitLab Token ist gültig.", .expiry = false, .selfRequests = 1,
                    .userRequests = 0},
        InspectCase{.name = "selfMissingUserAccepts", .token = "live",
                    .selfFault = sandbox::Fault::fail(404, R"({"message":"404 Not Found"})"),
                    .present = true, .valid = true,
                    .message = "Der GitLab Token ist gültig. Ein Ablaufdatum wurde nicht übermittelt.",
                    .expiry = false, .selfRequests = 1, .userRequests = 1},
        InspectCase{.name = "bothRefuse", .token = "unknown", .present = true, .valid = false,
                    .message = "Der GitLab Token aus deinem Account ist ungültig oder abgelaufen.",
                    .expiry = false, .selfRequests = 1, .userRequests = 1},
        InspectCase{.name = "selfGarbage", .token = "live", .selfFault = sandbox::Fault::garbageBody(),
                    .present = true, .valid = false, .message = "GitLab konnte nicht geprüft werden: ",
                    .expiry = false, .selfRequests = 1, .userRequests = 0},
        InspectCase{.name = "refused", .token = "live", .stopped = true, .present = true,
                    .valid = false, .message = "GitLab konnte nicht geprüft werden: ",
                    .expiry = false, .selfRequests = 0, .userRequests = 0},
        InspectCase{.name = "hang", .token = "live", .selfFault = sandbox::Fault::hang(),
                    .present = true, .valid = false, .message = "GitLab konnte nicht geprüft werden: ",
                    .expiry = false, .selfRequests = 1, .userRequests = 0},
        InspectCase{.name = "empty", .token = "", .present = false, .valid = false,
                    .message = "Auf diesem Rechner ist noch kein Git Token hinterlegt.",
                    .expiry = false, .selfRequests = 0, .userRequests = 0}),
    [](const auto& info) { return info.param.name; });

TEST_F(GitSetupFixture, CliConnectionIsReadyExactlyWhenTheTokenIsValid) {
  DeveloperWorkspaceService& s = makeGitService();
  GitlabCliConnectionStatus none = run(s.inspectGitlabCliConnection(""));
  EXPECT_EQ(none, (GitlabCliConnectionStatus{false, false, false,
                                             "Auf diesem Rechner ist noch kein GitLab Token hinterlegt.",
                                             std::nullopt}));
  GitlabCliConnectionStatus bad = run(s.inspectGitlabCliConnection("glpat-unknown"));
  EXPECT_EQ(bad, (GitlabCliConnectionStatus{true, false, false,
                                            "Der GitLab Token aus deinem Account ist ungültig oder abgelaufen.",
                                            std::nullopt}));
  GitlabCliConnectionStatus good =
      run(s.inspectGitlabCliConnection(sandbox.gitHost().issueGitToken("user-ada", "2099-01-01")));
  EXPECT_TRUE(good.tokenPresent && good.tokenValid && good.readyForGit);
  EXPECT_EQ(good.message,
            "Der GitLab Token ist gültig und kann für Git sowie den Projekt-Clone verwendet werden.");
  EXPECT_TRUE(good.expiresAt);
}

struct LabelCase {
  std::string name;
  std::chrono::seconds left;
  std::string label;
};
void PrintTo(const LabelCase& c, std::ostream* os) { *os << c.name; }

class RemainingValidityLabelTest : public GitSetupFixture,
                                   public ::testing::WithParamInterface<LabelCase> {};

TEST_P(RemainingValidityLabelTest, NamesTheLargestWholeUnit) {
  DeveloperWorkspaceService& s = makeGitService();
  EXPECT_EQ(GitSetupTestPeer::remainingValidityLabel(s, clock.now() + GetParam().left),
            GetParam().label);
}

INSTANTIATE_TEST_SUITE_P(
    Durations, RemainingValidityLabelTest,
    ::testing::Values(LabelCase{"past", -1s, "abgelaufen"}, LabelCase{"now", 0s, "1 Minute"},
                      LabelCase{"seconds", 30s, "1 Minute"}, LabelCase{"minutes", 150s, "2 Minuten"},
                      LabelCase{"almostAnHour", 3599s, "59 Minuten"},
                      LabelCase{"hour", 3600s, "1 Stunde"}, LabelCase{"hours", 5h + 59min, "5 Stunden"},
                      LabelCase{"day", 24h, "1 Tag"}, LabelCase{"days", 49h, "2 Tage"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace orvanta::testing_support

namespace orvanta::testing_support {
namespace {

// The sandbox's token route checks what the app sends.
TEST_F(GitSetupFixture, SandboxTokenRouteWantsABearerAndTheBody) {
  platform::http::Client client;
  const std::string url = sandbox.baseUrl() + kEnsurePath;
  auto post = [&](std::string body, std::optional<std::string> bearer) {
    platform::http::Headers headers;
    if (bearer) headers.set("Authorization", "Bearer " + *bearer);
    return run(client.post(url, platform::http::Body::raw(std::move(body), "application/json"),
                           std::move(headers)))
        .status;
  };
  const std::string bearer =
      sandbox.issueAccessToken("user-ada", std::chrono::system_clock::now() + std::chrono::hours(1));
  EXPECT_EQ(post(R"({"hostname":"pc","hasLocalToken":false})", std::nullopt), 401);
  EXPECT_EQ(post(R"({"hostname":"","hasLocalToken":false})", bearer), 400);
  EXPECT_EQ(post(R"({"hostname":"pc","hasLocalToken":"no"})", bearer), 400);
  EXPECT_EQ(post("kein JSON", bearer), 400);
  EXPECT_EQ(post(R"({"hostname":"pc","hasLocalToken":false})", bearer), 200);
}

}  // namespace
}  // namespace orvanta::testing_support
