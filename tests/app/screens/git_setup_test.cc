// Setting up git from the main window: the real git configuration session in the progress dialog,
// the git setup dialog over the sandbox's token routes (scripted by its faults), the validity
// texts, and git re-inspected afterwards. Git is the real one, behind the recording wrapper of
// the stub kit on the workspace's PATH, in the fixture's temporary HOME.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "app/l10n/app_localizations_lookup.h"
#include "app/models/auth_models.h"
#include "app/screens/main_scaffold/common/dialogs.h"
#include "app/screens/main_scaffold/dev_setup/git_setup.h"
#include "app/ui/app_localizations_scope.h"
#include "app/ui/root_keys.h"
#include "platform/async/test_clock.h"
#include "platform/ui/buttons.h"
#include "platform/ui/navigator.h"
#include "tests/app/screens/main_window_fixture.h"
#include "tests/support/process_groups.h"
#include "tests/support/stub_commands.h"

namespace orvanta::testing_support {
namespace {

namespace harness = testsupport::ui;
namespace ms = main_scaffold;
namespace sb = sandbox;
using namespace std::chrono_literals;
using platform::Future;
using Clock = std::chrono::system_clock;

constexpr char kEnsurePath[] = "/my/gitlab-tokens/ensure-native-app";
constexpr char kSelfPath[] = "/git/api/v4/personal_access_tokens/self";
constexpr char kUserPath[] = "/git/api/v4/user";
constexpr char kPreparingToken[] = "GitLab Token wird vorbereitet…";

// ---- The validity text and the dot ----

TEST(GitValidityLabel, TextAndDotByStatus) {
  const std::unique_ptr<AppLocalizations> en = lookupAppLocalizations("en");
  const Clock::time_point now = Clock::time_point(std::chrono::hours(24 * 365 * 60));
  auto status = [](bool present, bool valid, std::optional<Clock::duration> left,
                   Clock::time_point now) {
    GitConnectionStatus s;
    s.tokenPresent = present;
    s.tokenValid = valid;
    if (left) s.expiresAt = now + *left;
    return s;
  };
  struct Case {
    const char* name;
    bool present;
    bool valid;
    std::optional<Clock::duration> left;
    std::string label;
    bool healthy;
  };
  const Case cases[] = {
      {"no token", false, false, std::nullopt, "No token stored locally", false},
      {"invalid", true, false, 5h, "Token is invalid or expired", false},
      {"no expiry", true, true, std::nullopt, "Expiry not available", true},
      // Still accepted by the git host, but past its expiry.
      {"-1 s", true, true, -1s, "Expired", false},
      {"30 s", true, true, 30s, "1 minute left", true},
      {"5 h", true, true, 5h, "5 hours left", true},
      {"3 days", true, true, 72h, "3 days left", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const GitConnectionStatus s = status(c.present, c.valid, c.left, now);
    EXPECT_EQ(ms::gitValidityLabel(*en, s, now), c.label);
    EXPECT_EQ(ms::gitTokenLooksHealthy(s, now), c.healthy);
  }
}

// ---- The flow in the main window ----

class GitSetupTest : public MainWindowFixture {
 protected:
  void SetUp() override {
    MainWindowFixture::SetUp();
    if (IsSkipped()) return;
    testsupport::becomeSubreaper();
    stubs = std::make_unique<testsupport::StubCommands>(dir / "bin", dir / "calls");
    stubs->addGitWrapper();
  }
  void TearDown() override {
    // The later tests of this program wait for their groups to be gone, zombies included.
    testsupport::stopBeingSubreaper();
    MainWindowFixture::TearDown();
  }

  static platform::ui::Button* button(const std::string& id) {
    return dynamic_cast<platform::ui::Button*>(harness::findById(id));
  }
  static bool showing(const std::string& id) {
    Gtk::Widget* widget = harness::findById(id);
    return widget && harness::isShowing(*widget);
  }
  static std::string text(const std::string& id) {
    Gtk::Widget* widget = harness::findById(id);
    return widget ? harness::textOf(*widget) : std::string("<" + id + " missing>");
  }
  // The token box has finished its check (the Check button is back).
  static bool tokenChecked() { return showing("git-setup-check"); }
  static bool closeEnabled() {
    platform::ui::Button* close = button("install-close");
    return close && close->is_sensitive() && close->text() == "Close";
  }

  // The progress dialog over the real git configuration session for the seed's first user, as
  // the main window opens it.
  Future<std::optional<bool>> showConfigurationProgress() {
    DeveloperWorkspaceService* service = &workspace();
    platform::ui::DialogOptions options;
    options.barrierDismissible = false;
    return rootNavigatorKey.currentState()->showDialog<bool>(
        [service] {
          return new ms::InstallToolDialog(
              "Configure Git", service->configureGitIdentitySession(
                                   "ada@orvanta.example", "ada@orvanta.example", "Ada Beispiel"));
        },
        options);
  }
  // Opens the git setup dialog alone, on `clock` (the system clock when null).
  Future<std::optional<std::monostate>> openSetupDialog(platform::Clock* clock = nullptr) {
    AuthSessionService* account = &session();
    DeveloperWorkspaceService* service = &workspace();
    Future<std::optional<std::monostate>> closed = rootNavigatorKey.currentState()->showDialog(
        [account, service, clock] { return new ms::GitSetupDialog(account, service, clock); });
    EXPECT_TRUE(harness::pumpUntil([] { return tokenChecked() && showing("git-setup-name"); }, 15s));
    return closed;
  }
  void closeSetupDialog(Future<std::optional<std::monostate>>& closed) {
    ASSERT_TRUE(harness::pumpUntil([] { return harness::clickById("git-setup-close"); }));
    ASSERT_TRUE(harness::pumpUntil([&] { return closed.isDone(); }));
    // Gone from the window too, not fading out: the next dialog's checks find only its own.
    ASSERT_TRUE(harness::pumpUntil([] { return !harness::findById("git-setup-close"); }));
  }
  // A live token of the seed's first user, stored for git as the app stores it.
  std::string storeLiveToken(std::optional<std::string> expiresAt = std::nullopt) {
    const std::string token = sandbox.gitHost().issueGitToken("user-ada", std::move(expiresAt));
    run(workspace().storeGitAccessTokenLocally(token, "ada@orvanta.example"));
    return token;
  }
  // Runs the git configuration session for `name` and `email` to its end, which must be success.
  void configureIdentity(const std::string& name, const std::string& email) {
    ToolInstallSession session = workspace().configureGitIdentitySession(email, email, name);
    std::optional<DeveloperToolInstallState> last;
    while (std::optional<ToolInstallProgress> event = run(session.stream.next())) {
      last = event->state;
    }
    ASSERT_EQ(last, DeveloperToolInstallState::success);
  }
  // Every git started so far has ended, with its whole process group.
  void expectNoGitLeft() {
    for (const testsupport::StubCall& call : stubs->calls("git")) {
      EXPECT_TRUE(testsupport::waitForGroupGone(call.pid)) << call.pid;
    }
  }
  void expectTokenNowhere(const std::string& token) {
    ASSERT_FALSE(token.empty());
    for (const testsupport::StubCall& call : stubs->calls("git")) {
      for (const std::string& argument : call.argv) {
        EXPECT_EQ(argument.find(token), std::string::npos) << argument;
      }
    }
    for (const std::string& line : logs) EXPECT_EQ(line.find(token), std::string::npos) << line;
  }

  std::unique_ptr<testsupport::StubCommands> stubs;
};

// The real session in the progress dialog: it closes itself with true, git holds the account's
// identity, and the token went to git's credentials without showing in an argument or a log line.
TEST_F(GitSetupTest, TheRealSessionClosesWithTrue) {
  if (IsSkipped()) return;
  showHomeWithSnapshot();
  Future<std::optional<bool>> answer = showConfigurationProgress();
  ASSERT_TRUE(harness::pumpUntil([&] { return answer.isDone(); }, 30s));
  EXPECT_EQ(run(answer), std::optional<bool>(true));
  EXPECT_EQ(run(workspace().loadGitIdentity()),
            (GitIdentity{.name = "Ada Beispiel", .email = "ada@orvanta.example"}));
  const std::optional<std::string> token = run(workspace().loadLocalGitAccessToken());
  ASSERT_TRUE(token);
  expectTokenNowhere(*token);
  expectNoGitLeft();
}

// Back cancels nothing; a confirmed cancel disables Cancel at once, Close comes with the
// session's end and answers false, and no git is left running. The token preparation is held by the
// sandbox (until it stops), so the session is under way when it is cancelled.
TEST_F(GitSetupTest, ACancelledSessionAnswersFalseAndLeavesNoGitBehind) {
  if (IsSkipped()) return;
  sandbox.setFault(kEnsurePath, sb::Fault::hang());
  showHomeWithSnapshot();
  Future<std::optional<bool>> answer = showConfigurationProgress();
  ASSERT_TRUE(harness::pumpUntil([] { return text("install-message") == kPreparingToken; }, 15s));
  // Back: nothing happens to the session.
  ASSERT_TRUE(harness::clickById("install-cancel"));
  ASSERT_TRUE(harness::pumpUntil([] { return harness::clickById("install-cancel-back"); }));
  ASSERT_TRUE(harness::pumpUntil([] { return !harness::findById("install-cancel-dialog"); }));
  EXPECT_EQ(text("install-message"), kPreparingToken);
  EXPECT_TRUE(button("install-cancel")->is_sensitive());
  EXPECT_FALSE(answer.isDone());
  // Confirmed.
  ASSERT_TRUE(harness::clickById("install-cancel"));
  ASSERT_TRUE(harness::pumpUntil([] { return harness::clickById("install-cancel-confirm"); }));
  ASSERT_TRUE(harness::pumpUntil([] { return !harness::findById("install-cancel-dialog"); }));
  platform::ui::Button* cancel = button("install-cancel");
  EXPECT_TRUE(!cancel || !cancel->is_sensitive() || !harness::isShowing(*cancel));
  ASSERT_TRUE(harness::pumpUntil([] { return closeEnabled(); }));
  EXPECT_EQ(text("install-message"), "Konfiguration abgebrochen.");
  ASSERT_TRUE(harness::clickById("install-close"));
  ASSERT_TRUE(harness::pumpUntil([&] { return answer.isDone(); }));
  EXPECT_EQ(run(answer), std::optional<bool>(false));
  const size_t gitCalls = stubs->calls("git").size();
  EXPECT_GT(gitCalls, 0u);
  expectNoGitLeft();
  EXPECT_FALSE(run(workspace().loadLocalGitAccessToken()));
  // The held token preparation is let go; its dropped answer reaches the session, which stops
  // without starting another git.
  constexpr char kStopped[] = "[DeveloperWorkspace] The cancelled git configuration has stopped.";
  EXPECT_FALSE(logged(kStopped));
  sandbox.stop();
  ASSERT_TRUE(harness::pumpUntil([&] { return logged(kStopped); }, 15s));
  EXPECT_EQ(stubs->calls("git").size(), gitCalls);
  expectNoGitLeft();
}

// The dialog shows the identity of the product's git configuration, not the account's.
TEST_F(GitSetupTest, TheIdentityIsTheProductConfigurations) {
  if (IsSkipped()) return;
  showHomeWithSnapshot();
  const std::string root = workspace().workspaceRoot();
  // Nothing configured yet (the account has a name and an e-mail).
  Future<std::optional<std::monostate>> closed = openSetupDialog();
  EXPECT_EQ(text("git-setup-body"),
            "Git is not yet set up with name and email for projects under " + root + ".");
  EXPECT_EQ(text("git-setup-name"), "Not configured");
  EXPECT_EQ(text("git-setup-email"), "Not configured");
  closeSetupDialog(closed);
  // Configured for someone else than the account.
  configureIdentity("Grace", "grace@example.org");
  closed = openSetupDialog();
  EXPECT_EQ(text("git-setup-body"),
            "Git is configured for projects under " + root + " with these details.");
  EXPECT_EQ(text("git-setup-name"), "Grace");
  EXPECT_EQ(text("git-setup-email"), "grace@example.org");
  closeSetupDialog(closed);
}

// The token box over the git host's answers: opening asks only the git host, never the backend.
TEST_F(GitSetupTest, TheTokenBoxFollowsTheGitHost) {
  if (IsSkipped()) return;
  // The app's clock, three days before the expiry of the last case.
  static platform::TestClock clock(*tryParseIsoDateTime("2029-12-29T00:00:00Z"));
  appClock = &clock;
  showHomeWithSnapshot();
  struct Case {
    const char* name;
    bool storeToken;
    std::vector<std::pair<const char*, sb::Fault>> faults;
    std::string message;
    bool successDot;
    std::optional<std::string> validity;  // none: no validity line
  };
  const std::string dated = R"({"name":"native-app","active":true,"expires_at":)";
  const Case cases[] = {
      {"none stored", false, {}, "Auf diesem Rechner ist noch kein Git Token hinterlegt.", false,
       std::nullopt},
      {"401",
       true,
       {{kSelfPath, sb::Fault::fail(401)}, {kUserPath, sb::Fault::fail(401)}},
       "Der GitLab Token aus deinem Account ist ungültig oder abgelaufen.",
       false,
       "Token is invalid or expired"},
      {"self 404, user 200",
       true,
       {{kSelfPath, sb::Fault::fail(404)}},
       "Der GitLab Token ist gültig. Ein Ablaufdatum wurde nicht übermittelt.",
       true,
       "Expiry not available"},
      {"self 200 past its expiry",
       true,
       {{kSelfPath, sb::Fault::fail(200, dated + R"("2020-01-01"})")}},
       "",
       false,
       "Expired"},
      {"self 200, three days left on the app's clock",
       true,
       {{kSelfPath, sb::Fault::fail(200, dated + R"("2030-01-01T00:00:00Z"})")}},
       "",
       true,
       "3 days left"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.storeToken) storeLiveToken();
    sandbox.clearFaults();
    for (const auto& [path, fault] : c.faults) sandbox.setFault(path, fault);
    sandbox.resetCounts();
    Future<std::optional<std::monostate>> closed = openSetupDialog(&clock);
    EXPECT_EQ(sandbox.requestCount(kEnsurePath), 0);
    EXPECT_EQ(sandbox.requestCount(kSelfPath), c.storeToken ? 1 : 0);
    if (!c.message.empty()) {
      EXPECT_EQ(text("git-setup-token-message"), c.message);
    }
    EXPECT_EQ(showing("git-setup-token-dot-success"), c.successDot);
    EXPECT_EQ(showing("git-setup-token-dot-warning"), !c.successDot);
    if (c.validity) {
      EXPECT_EQ(text("git-setup-validity"), "Valid for: " + *c.validity);
    } else {
      EXPECT_FALSE(harness::findById("git-setup-validity"));
    }
    closeSetupDialog(closed);
  }
}

// Check asks the backend first, then the git host; while it runs only the spinner shows. A failed
// check shows "Could not load status." with the warning dot, and Check stays.
TEST_F(GitSetupTest, CheckAsksTheBackendThenTheGitHost) {
  if (IsSkipped()) return;
  showHomeWithSnapshot();
  const std::string token = storeLiveToken();
  Future<std::optional<std::monostate>> closed = openSetupDialog();
  ASSERT_TRUE(showing("git-setup-token-dot-success"));
  sandbox.resetCounts();
  sandbox.setFault(kEnsurePath, sb::Fault::held());
  ASSERT_TRUE(harness::clickById("git-setup-check"));
  ASSERT_TRUE(harness::pumpUntil([] { return showing("git-setup-token-checking"); }));
  EXPECT_FALSE(harness::findById("git-setup-check"));
  EXPECT_TRUE(showing("git-setup-close"));
  sandbox.release(kEnsurePath);
  ASSERT_TRUE(harness::pumpUntil([] { return tokenChecked(); }, 15s));
  EXPECT_EQ(sandbox.requestCount(kEnsurePath), 1);
  EXPECT_EQ(sandbox.requestCount(kSelfPath), 1);
  EXPECT_TRUE(showing("git-setup-token-dot-success"));
  // The backend's token for this computer is stored and is the one checked.
  const std::optional<std::string> prepared = run(workspace().loadLocalGitAccessToken());
  ASSERT_TRUE(prepared);
  EXPECT_NE(*prepared, token);
  EXPECT_TRUE(sandbox.gitHost().userOfToken(*prepared, Clock::now()));

  sandbox.setFault(kEnsurePath, sb::Fault::fail(500, R"({"message":"kaputt"})"));
  ASSERT_TRUE(harness::clickById("git-setup-check"));
  ASSERT_TRUE(harness::pumpUntil([] {
    return tokenChecked() && harness::textOf(*harness::findById("git-setup-token-message")) ==
                                 "Could not load status.";
  }, 15s));
  EXPECT_TRUE(showing("git-setup-token-dot-warning"));
  EXPECT_FALSE(harness::findById("git-setup-validity"));
  EXPECT_EQ(sandbox.requestCount(kSelfPath), 1);  // the failed check asked no git host
  closeSetupDialog(closed);
  expectTokenNowhere(token);
  expectTokenNowhere(*prepared);
}

// An account without an e-mail gets the snack bar and neither dialog.
TEST_F(GitSetupTest, WithoutAnEmailOnlyTheSnackBar) {
  if (IsSkipped()) return;
  sandbox.setFault("/auth/me",
                   sb::Fault::fail(200, R"({"id":"user-ada","username":"ada","email":"",)"
                                        R"("name":"Ada Beispiel"})"));
  showHomeWithSnapshot();
  run(state().devSetup().configureGit());
  ASSERT_TRUE(harness::pumpUntil([] { return !snackBarText().empty(); }));
  EXPECT_THAT(snackBarText(),
              ::testing::HasSubstr(
                  "Name and email are missing on your account. Git could not be configured."));
  EXPECT_FALSE(harness::findById("install-tool-dialog"));
  EXPECT_FALSE(harness::findById("git-setup-dialog"));
  EXPECT_EQ(sandbox.requestCount(kEnsurePath), 0);
  EXPECT_TRUE(stubs->calls("git").empty());
}

// The git card's action on a git needing configuration runs the whole flow: the progress dialog,
// the setup dialog (closed by Close or by the barrier), then the card shows git re-inspected
// against the account's identity.
class GitCardTest : public GitSetupTest, public ::testing::WithParamInterface<bool> {};

TEST_P(GitCardTest, ConfiguresThenShowsTheNewStatus) {
  if (IsSkipped()) return;
  const bool barrier = GetParam();
  showHomeWithSnapshot();
  const DeveloperWorkspaceSnapshot held = *holder().snapshot();
  std::vector<DeveloperToolStatus> tools = held.tools();
  for (DeveloperToolStatus& tool : tools) {
    if (tool.executable == "git") tool.needsAttention = true;
  }
  holder().applySnapshot(
      DeveloperWorkspaceSnapshot(held.workspaceRoot(), std::move(tools), held.projects()));
  run(state().activateDevSetupTab());
  ASSERT_TRUE(harness::pumpUntil([] { return showing("local-dev-setup-tool-git-install"); }));
  ASSERT_TRUE(harness::clickById("local-dev-setup-tool-git-install"));
  ASSERT_TRUE(harness::pumpUntil([] { return harness::findById("install-tool-dialog"); }));
  EXPECT_TRUE(harness::findByText("Configure Git"));
  EXPECT_TRUE(state().installQueue().tasks().empty());
  // The session succeeds and the progress closes itself; the setup dialog follows.
  ASSERT_TRUE(harness::pumpUntil([] { return tokenChecked(); }, 30s));
  // The setup dialog opens as the progress dialog begins to fade out, and its token check can
  // end before the fade does.
  EXPECT_TRUE(harness::pumpUntil([] { return !harness::findById("install-tool-dialog"); }));
  EXPECT_EQ(text("git-setup-name"), "Ada Beispiel");
  EXPECT_TRUE(showing("git-setup-token-dot-success"));
  if (barrier) {
    auto route = platform::ui::Route::of(*harness::findById("git-setup-dialog"));
    ASSERT_TRUE(route && route->view() && route->view()->barrier());
    ASSERT_TRUE(harness::click(*route->view()->barrier()));
  } else {
    ASSERT_TRUE(harness::clickById("git-setup-close"));
  }
  ASSERT_TRUE(harness::pumpUntil(
      [] { return showing("local-dev-setup-tool-git-status-installed"); }, 15s));
  EXPECT_FALSE(harness::findById("local-dev-setup-tool-git-install"));
  // git inspected for real against the account's identity, which the session just wrote.
  const std::optional<DeveloperToolStatus> git = holder().snapshot()->toolByExecutable("git");
  ASSERT_TRUE(git);
  EXPECT_TRUE(git->installed);
  EXPECT_FALSE(git->needsAttention);
  expectNoGitLeft();
}

INSTANTIATE_TEST_SUITE_P(CloseOrBarrier, GitCardTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("Barrier") : std::string("Close");
                         });

// The git re-inspection puts only git into the snapshot held when it ends: a reload while git is
// inspected is kept.
TEST_F(GitSetupTest, TheGitPatchKeepsWhatChangedMeanwhile) {
  if (IsSkipped()) return;
  cachedTools = {"git", "docker"};
  showHomeWithSnapshot();
  configureIdentity("Ada Beispiel", "ada@orvanta.example");
  // git waits for a release file before it runs, so the inspection is under way meanwhile.
  const std::filesystem::path release = dir / "release-git";
  ASSERT_TRUE(stubs->realGit());
  stubs->add("git", {.then = "while [ ! -e '" + release.string() + "' ]; do sleep 0.05; done; "
                             "exec '" + stubs->realGit()->string() + "' \"$@\""});
  const size_t before = stubs->calls("git").size();
  Future<void> patched = state().devSetup().patchGitToolInSnapshot();
  ASSERT_TRUE(harness::pumpUntil([&] { return stubs->calls("git").size() > before; }));
  const DeveloperWorkspaceSnapshot held = *holder().snapshot();
  std::vector<DeveloperToolStatus> tools = held.tools();
  for (DeveloperToolStatus& tool : tools) {
    if (tool.executable == "docker") tool.versionLabel = "reloaded";
  }
  WorkspaceProject project;
  project.id = "p-new";
  project.name = "Neu";
  std::vector<WorkspaceProject> projects = held.projects();
  projects.push_back(project);
  holder().applySnapshot(DeveloperWorkspaceSnapshot(held.workspaceRoot(), tools, projects));
  testsupport::writeFile(release, "");
  ASSERT_TRUE(harness::pumpUntil([&] { return patched.isDone(); }));
  const DeveloperWorkspaceSnapshot shown = *holder().snapshot();
  auto byId = [&](const std::string& id) {
    return *std::find_if(shown.tools().begin(), shown.tools().end(),
                         [&](const DeveloperToolStatus& tool) { return tool.executable == id; });
  };
  EXPECT_EQ(byId("docker").versionLabel, "reloaded");
  EXPECT_NE(byId("git").versionLabel, held.toolByExecutable("git")->versionLabel);
  EXPECT_EQ(shown.projects().size(), projects.size());
  expectNoGitLeft();
}

}  // namespace
}  // namespace orvanta::testing_support
