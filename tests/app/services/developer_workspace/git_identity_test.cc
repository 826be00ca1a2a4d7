// The identity session against the sandbox, its failures and cancel, the removal of the product's
// earlier global settings, and the automatic run after a tool check.

#include <glib.h>
#include <sys/stat.h>

#include "platform/async/run_loop.h"
#include "tests/app/services/developer_workspace/git_setup_fixture.h"

namespace orvanta::testing_support {
namespace {

using State = DeveloperToolInstallState;
constexpr char kEnsurePath[] = "/my/gitlab-tokens/ensure-native-app";

std::string patName() { return std::string("orvanta-native-app-") + g_get_host_name(); }

size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST_F(GitSetupFixture, IdentitySessionWritesTheWholeSetupAndGitFindsTheToken) {
  addGit();
  signIn();
  DeveloperWorkspaceService& s = makeGitService();
  const std::string origin = sandboxGitOrigin();
  std::vector<ToolInstallProgress> all =
      events(s.configureGitIdentitySession("ada@orvanta.example", "ada@orvanta.example",
                                           "Ada Beispiel"));
  EXPECT_EQ(messages(all),
            (std::vector<std::string>{
                "Erstelle Konfigurationsverzeichnis…",
                "Setze user.name=Ada Beispiel",
                "Setze user.email=ada@orvanta.example",
                "Setze credential.helper für Workspace…",
                "Setze pull.rebase=false für 127.0.0.1…",
                "Richte Git Pre-Commit Hook ein…",
                "GitLab Token wird vorbereitet…",
                "GitLab PAT " + patName() + " (created) bereitgestellt.",
                "Setze credential." + origin + ".username=ada@orvanta.example",
                "Speichere GitLab-Zugangsdaten…",
                "Aktualisiere Workspace-Scope in ~/.gitconfig…",
                "Entferne alte globale Orvanta-Git-Einstellungen…",
                "Git-Konfiguration abgeschlossen.",
            }));
  for (size_t i = 0; i + 1 < all.size(); ++i) EXPECT_EQ(all[i].state, State::running);
  EXPECT_EQ(all.back().state, State::success);

  EXPECT_EQ(productValue("user.name"), "Ada Beispiel");
  EXPECT_EQ(productValue("user.email"), "ada@orvanta.example");
  EXPECT_EQ(productValue("credential.helper"), "store --file " + credentials().string());
  EXPECT_EQ(productValue("credential." + origin + ".username"), "ada@orvanta.example");
  EXPECT_EQ(productValue("pull.rebase"), "false");
  EXPECT_EQ(productValue("core.hooksPath"), (configFolder() / "git-hooks").string());
  EXPECT_EQ(count(testsupport::readFile(globalConfig()), "# BEGIN orvanta workspace git scope"), 1u);
  struct stat info {};
  ASSERT_EQ(::stat(credentials().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // The body the backend got.
  std::vector<sandbox::RecordedRequest> requests = sandbox.requests(kEnsurePath);
  ASSERT_EQ(requests.size(), 1u);
  nlohmann::json body = nlohmann::json::parse(requests[0].body);
  EXPECT_EQ(body, (nlohmann::json{{"hostname", g_get_host_name()}, {"hasLocalToken", false}}));

  // git finds the token under the root, by host and port.
  std::optional<std::string> token = run(s.loadLocalGitAccessToken());
  ASSERT_TRUE(token.has_value());
  fs::path repo = home / "Documents" / "orvanta" / "acme" / "shop" / "r";
  initRepository(repo);
  GitRun fill = git({"credential", "fill"}, repo, "/usr/bin:/bin",
                    "protocol=http\nhost=" + sandboxHost() + "\npath=acme/shop/r.git\n\n");
  EXPECT_EQ(fill.exitCode, 0) << fill.err;
  EXPECT_NE(fill.out.find("password=" + *token), std::string::npos) << fill.out;
  EXPECT_NE(fill.out.find("username=ada@orvanta.example"), std::string::npos) << fill.out;
  EXPECT_TRUE(run(s.inspectGitToken(*token)).tokenValid);

  // The token went to git on standard input only, and into no log line.
  for (const testsupport::StubCall& call : stubs.calls("git")) {
    for (const std::string& argument : call.argv) EXPECT_EQ(argument.find(*token), std::string::npos);
  }
  for (const LogRecord& record : logs) EXPECT_EQ(record.message.find(*token), std::string::npos);

  // Again: the backend keeps the token, the setup stays as it is.
  std::string gitconfig = testsupport::readFile(globalConfig());
  std::vector<ToolInstallProgress> second = events(s.configureGitIdentitySession(
      "ada@orvanta.example", "ada@orvanta.example", "Ada Beispiel"));
  EXPECT_EQ(second.back().state, State::success);
  EXPECT_EQ(nlohmann::json::parse(sandbox.requests(kEnsurePath).back().body)["hasLocalToken"], true);
  EXPECT_EQ(run(s.loadLocalGitAccessToken()), token);
  EXPECT_EQ(testsupport::readFile(globalConfig()), gitconfig);
}

struct SessionFailureCase {
  std::string name;
  bool git = true;
  bool signedIn = true;
  std::string faultPath;
  std::optional<sandbox::Fault> fault;
  bool productFileIsAFolder = false;
  std::string credentialUser = "ada@orvanta.example";
  // The last event; "*" for any text.
  std::string lastMessage;
  State lastState;
  int tokenRequests;
  std::string skippedOrPullLine;  // a line the events must hold ("" for none)
};
void PrintTo(const SessionFailureCase& c, std::ostream* os) { *os << c.name; }

class IdentitySessionFailureTest : public GitSetupFixture,
                                   public ::testing::WithParamInterface<SessionFailureCase> {};

TEST_P(IdentitySessionFailureTest, EndsAsTheTableSays) {
  const SessionFailureCase& c = GetParam();
  if (c.git) addGit();
  if (c.signedIn) signIn();
  if (c.fault) sandbox.setFault(c.faultPath, *c.fault);
  if (c.productFileIsAFolder) fs::create_directories(productConfig());
  DeveloperWorkspaceService& s = makeGitService();
  std::vector<ToolInstallProgress> all =
      events(s.configureGitIdentitySession("ada@orvanta.example", c.credentialUser, "Ada"));
  ASSERT_FALSE(all.empty());
  if (c.lastMessage == "*") {
    EXPECT_FALSE(all.back().message.empty());
  } else {
    EXPECT_EQ(all.back().message, c.lastMessage);
  }
  EXPECT_EQ(all.back().state, c.lastState);
  for (size_t i = 0; i + 1 < all.size(); ++i) EXPECT_EQ(all[i].state, State::running);
  EXPECT_EQ(sandbox.requestCount(kEnsurePath), c.tokenRequests);
  if (!c.skippedOrPullLine.empty()) {
    std::vector<std::string> texts = messages(all);
    EXPECT_NE(std::find(texts.begin(), texts.end(), c.skippedOrPullLine), texts.end());
  }
}

const char kSkipped[] = "Kein Git-Token lokal verfügbar – Credentials werden übersprungen.";

INSTANTIATE_TEST_SUITE_P(
    Cases, IdentitySessionFailureTest,
    ::testing::Values(
        SessionFailureCase{.name = "gitMissing", .git = false, .lastMessage = "Git wurde nicht gefunden.",
                           .lastState = State::failure, .tokenRequests = 0},
        SessionFailureCase{.name = "gitConfigFails", .productFileIsAFolder = true, .lastMessage = "*",
                           .lastState = State::failure, .tokenRequests = 0},
        SessionFailureCase{.name = "signedOut", .signedIn = false, .lastMessage = "Nicht angemeldet.",
                           .lastState = State::failure, .tokenRequests = 0},
        SessionFailureCase{.name = "backendRefuses",
                           .faultPath = kEnsurePath,
                           .fault = sandbox::Fault::fail(403, R"({"message":"Kein Zugriff auf GitLab."})"),
                           .lastMessage = "Kein Zugriff auf GitLab.",
                           .lastState = State::failure,
                           .tokenRequests = 1},
        SessionFailureCase{.name = "noTokenAnywhere",
                           .faultPath = kEnsurePath,
                           .fault = sandbox::Fault::fail(200, R"({"patName":"p","action":"unchanged"})"),
                           .lastMessage = "Git-Konfiguration abgeschlossen.",
                           .lastState = State::success,
                           .tokenRequests = 1,
                           .skippedOrPullLine = kSkipped},
        SessionFailureCase{.name = "noCredentialUser", .credentialUser = "  ",
                           .lastMessage = "Git-Konfiguration abgeschlossen.",
                           .lastState = State::success, .tokenRequests = 1,
                           .skippedOrPullLine = kSkipped},
        SessionFailureCase{.name = "originWithoutHost",
                           .faultPath = "/auth/gitlab/config",
                           .fault = sandbox::Fault::fail(
                               200, R"({"webOrigin":"nohost","apiBaseUrl":"nohost/api/v4"})"),
                           .lastMessage = "GitLab Web-Origin konnte nicht gelesen werden.",
                           .lastState = State::failure,
                           .tokenRequests = 1,
                           .skippedOrPullLine = "Setze pull.rebase=false…"}),
    [](const auto& info) { return info.param.name; });

TEST_F(GitSetupFixture, StoredTokenServesWhenTheBackendHandsOutNone) {
  addGit();
  signIn();
  DeveloperWorkspaceService& s = makeGitService();
  events(s.configureGitIdentitySession("ada@orvanta.example", "ada@orvanta.example", "Ada"));
  std::optional<std::string> stored = run(s.loadLocalGitAccessToken());
  ASSERT_TRUE(stored);
  auto approvals = [&] {
    size_t n = 0;
    for (const auto& call : stubs.calls("git")) {
      n += !call.argv.empty() && call.argv.back() == "approve" ? 1 : 0;
    }
    return n;
  };
  ASSERT_EQ(approvals(), 1u);
  // The backend hands out none: the stored token is given to git again.
  sandbox.setFault(kEnsurePath, sandbox::Fault::fail(200, R"({"patName":"p","action":"unchanged"})"));
  std::vector<ToolInstallProgress> all =
      events(s.configureGitIdentitySession("ada@orvanta.example", "ada@orvanta.example", "Ada"));
  EXPECT_EQ(all.back().state, State::success);
  EXPECT_EQ(approvals(), 2u);
  EXPECT_EQ(run(s.loadLocalGitAccessToken()), stored);
  std::vector<std::string> texts = messages(all);
  EXPECT_NE(std::find(texts.begin(), texts.end(), "Speichere GitLab-Zugangsdaten…"), texts.end());
}

TEST_F(GitSetupFixture, CancelEndsTheStreamAtOnceAndStartsNoLaterStep) {
  addGit();
  signIn();
  DeveloperWorkspaceService& s = makeGitService();
  ToolInstallSession session =
      s.configureGitIdentitySession("ada@orvanta.example", "ada@orvanta.example", "Ada");
  std::vector<ToolInstallProgress> all;
  while (std::optional<ToolInstallProgress> event = run(session.stream.next())) {
    all.push_back(*event);
    if (event->message.starts_with("Setze user.email=")) session.requestCancel();
  }
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.back().message, "Konfiguration abgebrochen.");
  EXPECT_EQ(all.back().state, State::cancelled);
  EXPECT_EQ(messages(all)[all.size() - 2], "Setze user.email=ada@orvanta.example");
  // The running command finishes; nothing after it starts.
  ASSERT_TRUE(platform::pumpUntil([&] { return productValue("user.email") != "<unset>"; },
                                  std::chrono::seconds(10)));
  platform::pumpUntil([&] { return productValue("credential.helper") != "<unset>"; },
                      std::chrono::milliseconds(500));
  EXPECT_EQ(productValue("credential.helper"), "<unset>");
  EXPECT_EQ(sandbox.requestCount(kEnsurePath), 0);
  session.requestCancel();  // after the end: nothing
}

TEST_F(GitSetupFixture, RemovesOnlyTheProductsOwnGlobalHelperAndKeepsTheUsersIdentity) {
  // A home whose path needs quoting, so that the helper has two forms.
  home = dir / "my home;x";
  fs::create_directories(home);
  environment["HOME"] = home.string();
  addGit();
  signIn();
  DeveloperWorkspaceService& s = makeGitService();
  const std::string origin = sandboxGitOrigin();
  const std::string plain = "store --file " + credentials().string();
  const std::string quoted = "store --file '" + credentials().string() + "'";
  for (const auto& [key, value] :
       std::vector<std::pair<std::string, std::string>>{{"user.name", "Ada"},
                                                        {"user.email", "ada@orvanta.example"},
                                                        {"credential.helper", "cache"},
                                                        {"credential.helper", plain},
                                                        {"credential.helper", quoted},
                                                        {"credential." + origin + ".username",
                                                         "ada@orvanta.example"}}) {
    ASSERT_EQ(git({"config", "--global", "--add", key, value}, cwd).exitCode, 0);
  }
  std::vector<ToolInstallProgress> all =
      events(s.configureGitIdentitySession("ada@orvanta.example", "ada@orvanta.example", "Ada"));
  ASSERT_EQ(all.back().state, State::success) << all.back().message;
  EXPECT_EQ(productValue("credential.helper"), quoted);
  EXPECT_EQ(git({"config", "--global", "user.name"}, cwd).out, "Ada");
  EXPECT_EQ(git({"config", "--global", "user.email"}, cwd).out, "ada@orvanta.example");
  EXPECT_EQ(git({"config", "--global", "credential." + origin + ".username"}, cwd).out,
            "ada@orvanta.example");
  EXPECT_EQ(git({"config", "--global", "--get-all", "credential.helper"}, cwd).out, "cache");

  // The quoted helper works: git finds the token under the root.
  std::optional<std::string> token = run(s.loadLocalGitAccessToken());
  ASSERT_TRUE(token);
  fs::path repo = home / "Documents" / "orvanta" / "r";
  initRepository(repo);
  GitRun fill = git({"credential", "fill"}, repo, "/usr/bin:/bin",
                    "protocol=http\nhost=" + sandboxHost() + "\n\n");
  EXPECT_NE(fill.out.find("password=" + *token), std::string::npos) << fill.err;
}

// ---- Automatic configuration ----

struct AutoCase {
  std::string name;
  std::optional<bool> gitInstalled;  // none: no git entry
  bool needsAttention;
  std::string displayName;
  std::string email;
  bool signedIn;
  bool configures;
  int tokenRequests;
};
void PrintTo(const AutoCase& c, std::ostream* os) { *os << c.name; }

class AutoConfigureGitTest : public GitSetupFixture,
                             public ::testing::WithParamInterface<AutoCase> {};

TEST_P(AutoConfigureGitTest, RunsTheSessionOnlyWhenGitNeedsIt) {
  const AutoCase& c = GetParam();
  addGit();
  if (c.signedIn) signIn();
  DeveloperWorkspaceService& s = makeGitService();
  std::vector<DeveloperToolStatus> list{toolStatus("brew", true)};
  if (c.gitInstalled) {
    DeveloperToolStatus gitStatus = toolStatus("git", *c.gitInstalled);
    gitStatus.needsAttention = c.needsAttention;
    list.insert(list.begin(), gitStatus);
    list.push_back(gitStatus);
  }
  std::vector<DeveloperToolStatus> result =
      run(s.autoConfigureGitIfNeeded(c.email, c.email, c.displayName, list));
  EXPECT_EQ(sandbox.requestCount(kEnsurePath), c.tokenRequests);
  if (!c.configures) {
    EXPECT_EQ(result, list);
    EXPECT_FALSE(settings->getString(DeveloperWorkspaceService::kToolStatusCacheKey));
    return;
  }
  ASSERT_EQ(result.size(), 3u);
  EXPECT_EQ(result[1], list[1]);
  for (size_t i : {size_t{0}, size_t{2}}) {
    EXPECT_EQ(result[i].executable, "git");
    EXPECT_FALSE(result[i].needsAttention);
  }
  EXPECT_EQ(productValue("user.name"), "Ada Beispiel");
  EXPECT_TRUE(settings->getString(DeveloperWorkspaceService::kToolStatusCacheKey));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AutoConfigureGitTest,
    ::testing::Values(
        AutoCase{"configures", true, true, " Ada Beispiel ", " ada@orvanta.example ", true, true, 1},
        AutoCase{"noGitEntry", std::nullopt, true, "Ada", "ada@orvanta.example", true, false, 0},
        AutoCase{"gitMissing", false, true, "Ada", "ada@orvanta.example", true, false, 0},
        AutoCase{"noAttention", true, false, "Ada", "ada@orvanta.example", true, false, 0},
        AutoCase{"noName", true, true, "  ", "ada@orvanta.example", true, false, 0},
        AutoCase{"noEmail", true, true, "Ada", "", true, false, 0},
        AutoCase{"sessionFails", true, true, "Ada", "ada@orvanta.example", false, false, 0}),
    [](const auto& info) { return info.param.name; });

TEST_F(GitSetupFixture, StoredIdentityIsReadFromTheProductFileOnly) {
  addGit();
  DeveloperWorkspaceService& s = makeGitService();
  ASSERT_EQ(git({"config", "--global", "user.name", "Global"}, cwd).exitCode, 0);
  EXPECT_EQ(run(s.loadGitIdentity()), GitIdentity{});
  fs::create_directories(configFolder());
  ASSERT_EQ(git({"config", "--file", productConfig().string(), "user.name", " Ada "}, cwd).exitCode, 0);
  EXPECT_EQ(run(s.loadGitIdentity()), (GitIdentity{.name = "Ada", .email = ""}));
}

}  // namespace
}  // namespace orvanta::testing_support
