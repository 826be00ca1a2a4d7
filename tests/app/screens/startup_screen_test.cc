#include "app/screens/startup_screen.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>

#include "app/routing/app_routes.h"
#include "app/screens/auth_screen.h"
#include "app/services/app_update_service.h"
#include "app/screens/main_scaffold/main_scaffold.h"
#include "app/screens/main_scaffold/main_scaffold_state.h"
#include "app/services/context_sign_in.h"
#include "app/services/developer_workspace/developer_workspace_service.h"
#include "app/ui/app_localizations_scope.h"
#include "app/ui/orvanta_app.h"
#include "app/ui/root_keys.h"
#include "app/widgets/local_client_shell.h"
#include "platform/async/subscription.h"
#include "platform/async/test_clock.h"
#include "tests/app/screens/shell_fixture.h"
#include "tests/support/fake_tool_catalog.h"
#include "tests/support/scoped_env.h"
#include "tests/support/ui_harness.h"

namespace orvanta::testing_support {
namespace {

namespace harness = testsupport::ui;
using namespace std::chrono_literals;

class StartupScreenTest : public ShellFixture {
 protected:
  // Mounts the root view; returns its start screen.
  StartupScreen* startApp() {
    OrvantaAppOptions options;
    options.preferredLanguages = std::vector<std::string>{"en"};
    options.themeMode = platform::ui::ThemeMode::light;
    options.clock = appClock;
    OrvantaApp* app = createOrvantaApp(options);
    auto route = rootNavigatorKey.currentState()->currentRoute();
    EXPECT_EQ(route->name(), AppRoutes::kStartup);
    auto* screen = dynamic_cast<StartupScreen*>(route->content());
    EXPECT_EQ(screen->shownStatusLine(), currentAppLocalizations().local_startup_preparing());
    window->setChild(*app);
    return screen;
  }

  // A usable tool-status cache (Git installed), so the start runs no first-run tool check.
  void storeToolStatusCache() {
    settings->setString(DeveloperWorkspaceService::kToolStatusCacheKey,
                        R"({"appVersion":"0.0.0","platform":"linux","tools":[)"
                        R"({"name":"Git","executable":"git","installed":true}]})");
  }

  // The clock of the app's snack bars (the system clock when null); set before startApp.
  platform::Clock* appClock = nullptr;
};

TEST_F(StartupScreenTest, LocalWithoutSessionGoesToSignInAfterPreparing) {
  registerServices();
  ASSERT_NE(startApp(), nullptr);
  EXPECT_TRUE(waitForRoute(AppRoutes::kSignIn));
  EXPECT_FALSE(session().isAuthenticated());
  EXPECT_EQ(sandbox.requestCount("/auth/me"), 0);
  // Not signed in: no first-run preparation.
  EXPECT_FALSE(std::filesystem::exists(homeDirectory() / ".config"));
}

// Signed in without a usable tool-status cache, the first run writes the editors' trust
// settings; with one it leaves them alone. Local mode takes no snapshot before the main window.
TEST_F(StartupScreenTest, FirstRunPreparationWritesTheEditorTrustSettingsOnlyWithoutACache) {
  for (bool cached : {false, true}) {
    SCOPED_TRACE(cached);
    // The previous run's windows go before its services do.
    window->setChild(*Gtk::manage(new Gtk::Box()));
    di.resetForTests();
    std::filesystem::remove_all(homeDirectory());
    settings->clear();
    if (cached) {
      storeToolStatusCache();
    }
    registerServices();
    storeSession();
    const int requestsBefore = cloneRepositoryRequests();
    startApp();
    EXPECT_TRUE(waitForRoute(AppRoutes::kHome));
    // The main window loads its snapshot; it ends before the services go.
    auto* home = dynamic_cast<MainScaffold*>(rootNavigatorKey.currentState()->currentRoute()->content());
    ASSERT_NE(home, nullptr);
    EXPECT_TRUE(testsupport::ui::pumpUntil([&] {
      const auto& holder = home->state().workspaceNotifier();
      return holder.snapshot().has_value() && !holder.initialLoading() && !holder.refreshing();
    }, std::chrono::seconds(15)));
    for (const char* editor : {"Code", "Cursor", "Antigravity"}) {
      EXPECT_EQ(std::filesystem::exists(homeDirectory() / ".config" / editor / "User/settings.json"),
                !cached)
          << editor;
    }
    EXPECT_FALSE(logged("[Startup] editor trust settings failed"));
    // One snapshot, the main window's: one request per project of the organization.
    EXPECT_EQ(cloneRepositoryRequests() - requestsBefore, 2);
    EXPECT_FALSE(std::filesystem::exists(homeDirectory() / "workspace"));
  }
}

// The bootstrap waits for the start screen's first frame: building the screen starts nothing of
// the session's restore, a frame is painted before the session changes, and then the restore runs
// to its end before the hand-over to the main window.
TEST_F(StartupScreenTest, BootstrapStartsAfterTheStartScreensFirstFrame) {
  storeToolStatusCache();
  registerServices();
  storeSession();
  struct Watch {
    int sessionChanges = 0;
    int framesBeforeRestore = 0;
    bool initializedAtHandOver = false;
  } watch;
  platform::Subscription changes = session().addListener([&watch] { ++watch.sessionChanges; });
  GdkFrameClock* clock = gtk_widget_get_frame_clock(GTK_WIDGET(window->window().gobj()));
  ASSERT_NE(clock, nullptr);
  const gulong painted = g_signal_connect(
      clock, "paint", G_CALLBACK(+[](GdkFrameClock*, gpointer data) {
        auto* seen = static_cast<Watch*>(data);
        if (seen->sessionChanges == 0) ++seen->framesBeforeRestore;
      }),
      &watch);
  platform::Subscription routes;
  OrvantaAppOptions options;
  options.preferredLanguages = std::vector<std::string>{"en"};
  options.themeMode = platform::ui::ThemeMode::light;
  OrvantaApp* app = createOrvantaApp(options);
  EXPECT_EQ(watch.sessionChanges, 0);
  EXPECT_FALSE(session().initialized());
  routes = rootNavigatorKey.currentState()->changes().addListener([this, &watch] {
    auto route = rootNavigatorKey.currentState()->currentRoute();
    if (route && route->name() == AppRoutes::kHome) {
      watch.initializedAtHandOver = session().initialized() && session().isAuthenticated();
    }
  });
  window->setChild(*app);
  EXPECT_TRUE(waitForRoute(AppRoutes::kHome));
  g_signal_handler_disconnect(clock, painted);
  EXPECT_GE(watch.framesBeforeRestore, 1);
  EXPECT_GT(watch.sessionChanges, 0);
  EXPECT_TRUE(watch.initializedAtHandOver);
  EXPECT_EQ(sandbox.requestCount("/auth/me"), 1);
}

TEST_F(StartupScreenTest, LocalWithStoredSessionGoesToHomeWithoutOtherStatusLines) {
  // With the tool statuses cached, no first-run check (and so no line of its own) runs.
  storeToolStatusCache();
  registerServices();
  storeSession();
  sandbox.setFault("/auth/me", sandbox::Fault::held());
  StartupScreen* screen = startApp();
  ASSERT_NE(screen, nullptr);
  EXPECT_TRUE(harness::findByText(currentAppLocalizations().local_startup_preparing()));
  sandbox.release("/auth/me");
  EXPECT_TRUE(harness::pumpUntil([&] { return session().isAuthenticated(); }));
  EXPECT_FALSE(screen->statusLine().has_value());
  EXPECT_TRUE(waitForRoute(AppRoutes::kHome));
  EXPECT_EQ(rootNavigatorKey.currentState()->routes().size(), 1u);
}

TEST_F(StartupScreenTest, FailingStepIsLoggedAndSendsToSignIn) {
  // Without a workspace context service, looking it up fails.
  AuthSessionOptions options;
  options.compiledBackendUrl = sandbox.baseUrl();
  di.registerSingleton<AuthSessionService>(std::make_shared<AuthSessionService>(
      *settings, &secrets, [](std::string) { return platform::Future<bool>::ready(false); },
      options));
  storeSession();
  startApp();
  EXPECT_TRUE(waitForRoute(AppRoutes::kSignIn));
  EXPECT_TRUE(logged("[Startup] Exception during bootstrap"));
  EXPECT_FALSE(session().isAuthenticated());
}

// The first-run tool check, on a catalogue of fake inspectors whose first entry is Git.
class FirstRunToolCheckTest : public StartupScreenTest {
 protected:
  FirstRunToolCheckTest()
      : catalog(testsupport::catalogueOfTwentyFour({.delay = 5ms, .installed = true})) {
    // The line of step 4 is shown when the check is started; every later one is recorded.
    toolCatalog = [this](std::optional<GitIdentity> identity) {
      if (auto* screen = dynamic_cast<StartupScreen*>(
              rootNavigatorKey.currentState()->currentRoute()->content())) {
        recordLines(*screen);
      }
      return catalog.factory()(std::move(identity));
    };
  }
  ~FirstRunToolCheckTest() override { lineChanges.disconnect(); }

  // Records the line the launch body of `screen` shows and each new one from now on.
  void recordLines(StartupScreen& screen) {
    Gtk::Label* label = nullptr;
    for (Gtk::Widget* widget : harness::descendants(screen)) {
      auto* candidate = dynamic_cast<Gtk::Label*>(widget);
      if (candidate && candidate->get_text() == screen.shownStatusLine()) label = candidate;
    }
    ASSERT_NE(label, nullptr);
    lines.push_back(label->get_text());
    lineChanges = label->property_label().signal_changed().connect([this, label] {
      if (lines.empty() || lines.back() != label->get_text()) lines.push_back(label->get_text());
    });
  }
  bool trustSettingsWritten() const {
    return std::filesystem::exists(homeDirectory() / ".config/Code/User/settings.json");
  }
  std::optional<nlohmann::json> cachedTools() const {
    std::optional<std::string> text =
        settings->getString(DeveloperWorkspaceService::kToolStatusCacheKey);
    if (!text) return std::nullopt;
    return nlohmann::json::parse(*text).at("tools");
  }

  testsupport::FakeToolCatalog catalog;
  std::vector<std::string> lines;
  sigc::connection lineChanges;
};

TEST_F(FirstRunToolCheckTest, NamesTheFirstToolBeingCheckedThenGoesHome) {
  catalog.hold("git");
  registerServices();
  storeSession();
  StartupScreen* screen = startApp();
  // Every other tool ends while Git is still being checked: the line keeps naming Git.
  ASSERT_TRUE(harness::pumpUntil([&] { return catalog.ended().size() == 23; }));
  platform::pumpPending();
  EXPECT_EQ(screen->shownStatusLine(), StartupScreen::checkingToolLine("Git"));
  EXPECT_EQ(currentRouteName(), AppRoutes::kStartup);
  EXPECT_FALSE(cachedTools());
  catalog.release("git");
  EXPECT_TRUE(waitForRoute(AppRoutes::kHome));

  // With the account's complete identity the git configuration follows (here git needs none).
  EXPECT_EQ(lines, (std::vector<std::string>{StartupScreen::kToolCheckLine, "Prüfe Git…",
                                             StartupScreen::kGitConfigLine}));
  // The account's name and address are the identity git is checked against.
  EXPECT_EQ(catalog.identities(), (std::vector<std::optional<GitIdentity>>{
                                      GitIdentity{"Ada Beispiel", "ada@orvanta.example"}}));
  std::optional<nlohmann::json> tools = cachedTools();
  ASSERT_TRUE(tools);
  EXPECT_EQ(tools->size(), 24u);
  EXPECT_EQ(tools->at(0).at("executable"), "git");
  EXPECT_TRUE(trustSettingsWritten());
}

// The main window of the current route, once it is shown.
MainScaffold* shownMainWindow() {
  auto route = rootNavigatorKey.currentState()->currentRoute();
  return route ? dynamic_cast<MainScaffold*>(route->content()) : nullptr;
}

// Start-up joins the first-run check in one of two ways, never both.
TEST_F(FirstRunToolCheckTest, SignedInTheStartScreenChecksAndTheWindowShowsItsSections) {
  registerServices();
  storeSession();
  startApp();
  ASSERT_TRUE(waitForRoute(AppRoutes::kHome, 15s));
  bool checkPageShown = false;
  ASSERT_TRUE(harness::pumpUntil(
      [&] {
        MainScaffold* home = shownMainWindow();
        if (!home) return false;
        if (home->state().shownPage() == "tool-check") checkPageShown = true;
        return home->state().shownPage() == "layout" &&
               home->state().workspaceNotifier().snapshot().has_value();
      },
      60s));
  EXPECT_FALSE(checkPageShown);
  EXPECT_EQ(catalog.identities().size(), 1u);
  EXPECT_EQ(shownMainWindow()->state().workspaceNotifier().snapshot()->tools().size(), 24u);
}

TEST_F(FirstRunToolCheckTest, SignedOutTheWindowChecksAfterTheSignIn) {
  registerServices();
  startApp();
  ASSERT_TRUE(waitForRoute(AppRoutes::kSignIn, 15s));
  EXPECT_TRUE(catalog.identities().empty());
  ASSERT_TRUE(harness::clickById(AuthScreen::kSignInId));
  ASSERT_TRUE(waitForRoute(AppRoutes::kHome, 30s));
  ASSERT_TRUE(harness::pumpUntil(
      [] {
        MainScaffold* home = shownMainWindow();
        return home && home->state().shownPage() == "tool-check";
      },
      30s));
  EXPECT_TRUE(harness::findById(main_scaffold::ToolCheckSection::kToolCheckKey));
  ASSERT_TRUE(harness::pumpUntil(
      [] {
        MainScaffold* home = shownMainWindow();
        return home && home->state().shownPage() == "layout" &&
               home->state().workspaceNotifier().snapshot().has_value();
      },
      60s));
  EXPECT_EQ(catalog.identities().size(), 1u);
  std::optional<nlohmann::json> tools = cachedTools();
  ASSERT_TRUE(tools);
  EXPECT_EQ(tools->size(), 24u);
  EXPECT_EQ(shownMainWindow()->state().workspaceNotifier().snapshot()->tools().size(), 24u);
}

TEST_F(FirstRunToolCheckTest, WithACacheShowsOnlyThePreparingLine) {
  storeToolStatusCache();
  registerServices();
  storeSession();
  StartupScreen* screen = startApp();
  const platform::ui::Mounted mounted = platform::ui::Mounted::of(*screen);
  // A line, once set, stays until the screen is gone, which is after the hand-over.
  bool lineShown = false;
  EXPECT_TRUE(harness::pumpUntil([&] {
    if (mounted && screen->statusLine()) lineShown = true;
    return currentRouteName() == AppRoutes::kHome;
  }));
  EXPECT_FALSE(lineShown);
  EXPECT_TRUE(catalog.identities().empty());
}

// Closed while the check runs: the check goes on in the service and is kept, the rest of the
// first-run preparation does not run.
TEST_F(FirstRunToolCheckTest, ClosedScreenStopsReadingButTheCheckIsKept) {
  catalog.hold("git");
  registerServices();
  storeSession();
  StartupScreen* screen = startApp();
  const platform::ui::Mounted mounted = platform::ui::Mounted::of(*screen);
  ASSERT_TRUE(harness::pumpUntil([&] { return !catalog.started().empty(); }));
  platform::spawn(rootNavigatorKey.currentState()->pushReplacementNamed(AppRoutes::kSettings));
  ASSERT_TRUE(harness::pumpUntil([&] { return !mounted; }));
  catalog.release("git");
  ASSERT_TRUE(harness::pumpUntil([&] { return cachedTools().has_value(); }));
  harness::pumpFor(200ms);
  EXPECT_EQ(cachedTools()->size(), 24u);
  EXPECT_FALSE(trustSettingsWritten());
  EXPECT_EQ(currentRouteName(), AppRoutes::kSettings);
  EXPECT_FALSE(logged("[Startup] Tool check failed"));
}

TEST_F(FirstRunToolCheckTest, FailingCheckIsLoggedAndThePreparationGoesOn) {
  toolCatalog = [](std::optional<GitIdentity>) -> std::vector<ToolCheckEntry> {
    throw std::runtime_error("Katalog nicht lesbar");
  };
  registerServices();
  storeSession();
  startApp();
  EXPECT_TRUE(waitForRoute(AppRoutes::kHome));
  EXPECT_TRUE(logged("[Startup] Tool check failed"));
  EXPECT_TRUE(trustSettingsWritten());
}

struct BootstrapCase {
  const char* name;
  std::string workspaceId;
  std::optional<std::string> token;
  bool storedSession;
  bool signedIn;
  bool tokenFileKept;
  int exchanges;         // bootstrap-token exchanges sent
  int workspaceLookups;  // look-ups of the workspace's organization
};

void PrintTo(const BootstrapCase& c, std::ostream* os) { *os << c.name; }

class WorkspaceBootstrapTest : public StartupScreenTest,
                               public ::testing::WithParamInterface<BootstrapCase> {};

TEST_P(WorkspaceBootstrapTest, ExchangesTheBootstrapTokenAndSelectsTheWorkspaceOrganization) {
  const BootstrapCase& c = GetParam();
  writeWorkspaceContext(c.workspaceId, c.token);
  registerServices();
  if (c.storedSession) storeSession();
  startApp();
  EXPECT_TRUE(waitForRoute(c.signedIn ? AppRoutes::kHome : AppRoutes::kSignIn));
  EXPECT_EQ(session().isAuthenticated(), c.signedIn);
  EXPECT_EQ(std::filesystem::exists(bootstrapTokenPath()), c.tokenFileKept);
  auto exchanges = sandbox.requests("/auth/workspace-bootstrap/exchange");
  ASSERT_EQ(exchanges.size(), static_cast<size_t>(c.exchanges));
  if (!exchanges.empty()) {
    EXPECT_NE(exchanges[0].body.find(bootstrapDeviceId()), std::string::npos);
  }
  EXPECT_EQ(sandbox.requestCount("/my/workspaces"), c.workspaceLookups);
  if (c.workspaceLookups > 0) {
    EXPECT_EQ(session().selectedOrganizationId().value_or(""), "org-nordlicht");
  }
  // The workspace defaults in every case; the snapshot (one component request per project) only
  // when signed in.
  EXPECT_TRUE(std::filesystem::is_directory(homeDirectory() / "workspace"));
  EXPECT_EQ(settings->getString(DeveloperWorkspaceService::kWorkspaceRootKey),
            (homeDirectory() / "workspace").string());
  EXPECT_EQ(cloneRepositoryRequests() > 0, c.signedIn);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WorkspaceBootstrapTest,
    ::testing::Values(
        BootstrapCase{"accepted", "ws-nordlicht-1", "sandbox-bootstrap-token", false, true, false,
                      1, 1},
        BootstrapCase{"rejected", "ws-nordlicht-1", "not-a-bootstrap-token", false, false, true, 1,
                      0},
        BootstrapCase{"blank", "ws-nordlicht-1", "   ", false, false, true, 0, 0},
        BootstrapCase{"noFile", "ws-nordlicht-1", std::nullopt, false, false, false, 0, 0},
        // Without a token the stored session is restored, then the workspace's organization
        // chosen.
        BootstrapCase{"storedSession", " ws-nordlicht-1 ", std::nullopt, true, true, false, 0, 1},
        BootstrapCase{"blankWorkspaceId", "  ", std::nullopt, true, true, false, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// The token goes to the workspace's backend, not to the one the app was built with.
TEST_F(StartupScreenTest, WorkspaceModeSignsInAtTheWorkspacesBackend) {
  writeWorkspaceContext("ws-nordlicht-1", "sandbox-bootstrap-token");
  auto context = std::make_shared<WorkspaceContextService>((dir / "config").string() + "/");
  di.registerSingleton<WorkspaceContextService>(context);
  AuthSessionOptions options;
  options.compiledBackendUrl = "http://127.0.0.1:9";  // nothing listens there
  options.requestTimeout = 5s;
  di.registerSingleton<AuthSessionService>(std::make_shared<AuthSessionService>(
      *settings, &secrets, [](std::string) { return platform::Future<bool>::ready(false); },
      options));
  registerDeveloperWorkspace();
  registerVersionChecks();
  startApp();
  EXPECT_TRUE(waitForRoute(AppRoutes::kHome));
  EXPECT_EQ(session().backendUrl(), sandbox.baseUrl());
  EXPECT_EQ(sandbox.requestCount("/auth/workspace-bootstrap/exchange"), 1);
}

TEST_F(StartupScreenTest, ClosedScreenDoesNotNavigate) {
  registerServices();
  storeSession();
  sandbox.setFault("/auth/me", sandbox::Fault::held());
  startApp();
  platform::spawn(rootNavigatorKey.currentState()->pushReplacementNamed(AppRoutes::kSettings));
  // The session's answer comes once the screen has been replaced.
  ASSERT_TRUE(harness::pumpUntil([&] { return currentRouteName() == AppRoutes::kSettings; }));
  sandbox.release("/auth/me");
  EXPECT_TRUE(harness::pumpUntil([&] { return session().isAuthenticated(); }));
  harness::pumpFor(300ms);
  EXPECT_EQ(currentRouteName(), AppRoutes::kSettings);
  EXPECT_EQ(rootNavigatorKey.currentState()->routes().size(), 1u);
}

// The start screen is replaced by another route before its bootstrap is done; while it fades out
// it is still mounted, but the hand-over must not replace the route that took its place.
TEST_F(StartupScreenTest, ReplacedScreenDoesNotNavigateWhileItFadesOut) {
  registerServices();
  storeSession();
  sandbox.setFault("/auth/me", sandbox::Fault::hang());
  StartupScreen* screen = startApp();
  const platform::ui::Mounted mounted = platform::ui::Mounted::of(*screen);
  ASSERT_TRUE(harness::waitForFrame(window->window()));  // mapped: the replacement fades
  ASSERT_TRUE(harness::pumpUntil([&] { return sandbox.requestCount("/auth/me") == 1; }));
  platform::spawn(rootNavigatorKey.currentState()->pushReplacementNamed(AppRoutes::kSettings));
  // The held request is dropped: the bootstrap ends at once, while the screen fades out.
  sandbox.stop();
  ASSERT_TRUE(harness::pumpUntil([&] { return session().initialized(); }));
  ASSERT_TRUE(harness::waitForFrame(window->window()));
  EXPECT_TRUE(mounted);  // still fading, so the hand-over has looked at a mounted screen
  EXPECT_TRUE(harness::pumpUntil([&] { return !mounted; }));
  harness::pumpFor(100ms);
  EXPECT_EQ(currentRouteName(), AppRoutes::kSettings);
  EXPECT_EQ(rootNavigatorKey.currentState()->routes().size(), 1u);
}

struct OutsizedAnswerCase {
  const char* name;
  const char* path;
  sandbox::OutsizedBody body;
};

void PrintTo(const OutsizedAnswerCase& c, std::ostream* os) { *os << c.name; }

class OutsizedAnswerTest : public StartupScreenTest,
                           public ::testing::WithParamInterface<OutsizedAnswerCase> {};

// An answer nested too deep or too large is read like any answer that is no JSON: the session
// does not load, the start ends on the sign-in screen, and the stored session is kept for the
// next start, since the backend did not reject it.
TEST_P(OutsizedAnswerTest, EndsOnTheSignInScreenAndKeepsTheStoredSession) {
  const OutsizedAnswerCase& c = GetParam();
  registerServices();
  // Due for refresh only where the token endpoint is the one that answers outsized.
  const bool refreshDue = std::string_view(c.path) == "/oidc/token";
  const std::string access = sandbox.issueAccessToken(
      "user-ada", std::chrono::system_clock::now() + (refreshDue ? 100s : 1h));
  const std::string refresh = sandbox.issueRefreshToken("user-ada");
  run(secrets.write(AuthSessionService::kAccessTokenKey, access));
  run(secrets.write(AuthSessionService::kRefreshTokenKey, refresh));
  sandbox.setFault(c.path, sandbox::Fault::outsizedBody(c.body));
  startApp();
  EXPECT_TRUE(waitForRoute(AppRoutes::kSignIn, 20s));
  EXPECT_TRUE(session().initialized());
  EXPECT_FALSE(session().isAuthenticated());
  EXPECT_EQ(sandbox.requestCount(c.path), 1);
  EXPECT_TRUE(std::any_of(logs.begin(), logs.end(), [](const std::string& line) {
    return line.find("The stored session could not be loaded and is kept") != std::string::npos;
  }));
  EXPECT_EQ(run(secrets.read(AuthSessionService::kAccessTokenKey)), access);
  EXPECT_EQ(run(secrets.read(AuthSessionService::kRefreshTokenKey)), refresh);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OutsizedAnswerTest,
    ::testing::Values(
        OutsizedAnswerCase{"meDeepArrays", "/auth/me", sandbox::OutsizedBody::deepArrays},
        OutsizedAnswerCase{"meDeepObjects", "/auth/me", sandbox::OutsizedBody::deepObjects},
        OutsizedAnswerCase{"meHuge", "/auth/me", sandbox::OutsizedBody::huge},
        OutsizedAnswerCase{"organizationsDeepArrays", "/my/organizations",
                           sandbox::OutsizedBody::deepArrays},
        OutsizedAnswerCase{"organizationsDeepObjects", "/my/organizations",
                           sandbox::OutsizedBody::deepObjects},
        OutsizedAnswerCase{"organizationsHuge", "/my/organizations", sandbox::OutsizedBody::huge},
        OutsizedAnswerCase{"tokenDeepArrays", "/oidc/token", sandbox::OutsizedBody::deepArrays},
        OutsizedAnswerCase{"tokenDeepObjects", "/oidc/token", sandbox::OutsizedBody::deepObjects},
        OutsizedAnswerCase{"tokenHuge", "/oidc/token", sandbox::OutsizedBody::huge}),
    [](const auto& info) { return std::string(info.param.name); });

struct DeviceIdCase {
  const char* name;
  std::optional<std::string> user;
  std::optional<std::string> userName;
  std::string expectedUser;
};

void PrintTo(const DeviceIdCase& c, std::ostream* os) { *os << c.name; }

class DeviceIdTest : public ::testing::TestWithParam<DeviceIdCase> {};

TEST_P(DeviceIdTest, NamesHostAndUser) {
  testsupport::ScopedEnv user("USER", GetParam().user);
  testsupport::ScopedEnv userName("USERNAME", GetParam().userName);
  EXPECT_EQ(bootstrapDeviceId(),
            std::string(g_get_host_name()) + "-" + GetParam().expectedUser + "-local-client");
}

INSTANTIATE_TEST_SUITE_P(
    Users, DeviceIdTest,
    ::testing::Values(DeviceIdCase{"User", "ada", "ignored", "ada"},
                      DeviceIdCase{"UserNameWithoutUser", std::nullopt, "bo", "bo"},
                      DeviceIdCase{"Neither", std::nullopt, std::nullopt, "user"}),
    [](const auto& info) { return std::string(info.param.name); });

// The line the start screen's launch body shows, read from its label ("" when none).
std::string shownLine(StartupScreen& screen) {
  for (Gtk::Widget* widget : harness::descendants(screen)) {
    if (auto* body = dynamic_cast<LocalClientLaunchBody*>(widget)) return body->message();
  }
  ADD_FAILURE() << "no launch body";
  return "";
}

// A step of the bootstrap held by the sandbox while the test reads the shown line.
struct HeldStepCase {
  const char* name;
  std::optional<std::string> workspaceId;  // workspace mode when present
  std::optional<std::string> bootstrapToken;
  bool storedSession;
  const char* heldPath;  // the step's request
  const char* line;      // the line shown while it is held; null: local_startup_preparing
  const char* route;     // where the screen goes after it
};

void PrintTo(const HeldStepCase& c, std::ostream* os) { *os << c.name; }

class StartupStatusLineTest : public StartupScreenTest,
                              public ::testing::WithParamInterface<HeldStepCase> {};

TEST_P(StartupStatusLineTest, TheShownLineFollowsTheSteps) {
  const HeldStepCase& c = GetParam();
  if (c.workspaceId) writeWorkspaceContext(*c.workspaceId, c.bootstrapToken);
  registerServices();
  if (c.storedSession) storeSession();
  sandbox.setFault(c.heldPath, sandbox::Fault::held());
  StartupScreen* screen = startApp();
  ASSERT_NE(screen, nullptr);
  ASSERT_TRUE(harness::pumpUntil([&] { return sandbox.requestCount(c.heldPath) > 0; }));
  ASSERT_TRUE(harness::waitForFrame(window->window()));

  const std::string expected =
      c.line ? std::string(c.line) : currentAppLocalizations().local_startup_preparing();
  EXPECT_EQ(shownLine(*screen), expected);
  Gtk::Widget* label = harness::findByText(expected);
  ASSERT_NE(label, nullptr);
  EXPECT_TRUE(harness::isShowing(*label));
  EXPECT_EQ(currentRouteName(), AppRoutes::kStartup);
  sandbox.release(c.heldPath);
  EXPECT_TRUE(waitForRoute(c.route));
}

// The steps the start screen runs; the tool check, the git configuration and the self-update add
// theirs with their German lines.
INSTANTIATE_TEST_SUITE_P(
    Steps, StartupStatusLineTest,
    ::testing::Values(
        HeldStepCase{"SessionRestore", std::nullopt, std::nullopt, true, "/auth/me", nullptr,
                     AppRoutes::kHome},
        HeldStepCase{"BootstrapTokenExchange", "ws-nordlicht-1", "sandbox-bootstrap-token", false,
                     "/auth/workspace-bootstrap/exchange", nullptr, AppRoutes::kHome},
        HeldStepCase{"WorkspaceOrganization", "ws-nordlicht-1", std::nullopt, true,
                     "/my/workspaces", nullptr, AppRoutes::kHome}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(StartupScreenTest, ScreenshotsOfTheStartScreen) {
  registerServices();
  storeSession();
  // The start screen stays while the session's answer is held.
  sandbox.setFault("/auth/me", sandbox::Fault::held());
  for (auto mode : {platform::ui::ThemeMode::light, platform::ui::ThemeMode::dark}) {
    OrvantaAppOptions options;
    options.preferredLanguages = std::vector<std::string>{"en"};
    options.themeMode = mode;
    window->setChild(*createOrvantaApp(options));
    harness::pumpFor(300ms);
    ASSERT_TRUE(harness::waitForFrame(window->window()));
    const bool dark = mode == platform::ui::ThemeMode::dark;
    EXPECT_TRUE(testsupport::ui::saveScreenshot(window->window(),
                                  screenshotPath(dark ? "startup_dark" : "startup_light")));
    EXPECT_EQ(currentRouteName(), AppRoutes::kStartup);
  }
}


// --- The version check and the workspace self-update --------------------------------------------

constexpr char kAppManifestPath[] = "/homepage/local-client-version.json";
constexpr char kPackagePath[] = "/homepage/downloads/orvanta-app_2.0.0-5_amd64.deb";

class StartupUpdateTest : public StartupScreenTest {
 protected:
  // A cached tool status, so that no first-run check runs.
  void cacheToolStatuses() {
    storeToolStatusCache();
  }
  size_t logCount(const std::string& message) const {
    return static_cast<size_t>(std::count(logs.begin(), logs.end(), message));
  }
};

TEST_F(StartupUpdateTest, TheCheckStartsBeforeTheSessionRestoreAndASlowOneHoldsOnlyTheHandOver) {
  cacheToolStatuses();
  registerServices();
  storeSession();
  publishRelease("2.0.0", 5, "package");
  sandbox.setFault("/auth/me", sandbox::Fault::held());
  sandbox.setFault(kAppManifestPath, sandbox::Fault::held());
  startApp();
  // The check's request is in while the restore still waits for /auth/me. (The two requests go
  // on connections of their own, so which of them the sandbox counts first is not fixed.)
  ASSERT_TRUE(harness::pumpUntil([&] { return sandbox.requestCount(kAppManifestPath) == 1; }));
  EXPECT_FALSE(session().isAuthenticated());
  ASSERT_TRUE(harness::pumpUntil([&] { return sandbox.requestCount("/auth/me") == 1; }));
  sandbox.release("/auth/me");
  // The session is restored while the manifest is still on its way; the hand-over waits for it.
  ASSERT_TRUE(harness::pumpUntil([&] { return session().isAuthenticated(); }));
  harness::pumpFor(300ms);
  EXPECT_EQ(currentRouteName(), AppRoutes::kStartup);
  sandbox.release(kAppManifestPath);
  EXPECT_TRUE(waitForRoute(AppRoutes::kHome));
  // Local mode: the update is for the version dialog, not installed.
  EXPECT_EQ(sandbox.requestCount(kPackagePath), 0);
  EXPECT_TRUE(exits.empty());
  EXPECT_EQ(logCount("[AppVersionCheck] Version check failed"), 0u);
}

TEST_F(StartupUpdateTest, LocalModeShowsTheVersionDialogOverTheHandedOverPage) {
  cacheToolStatuses();
  registerServices();
  publishRelease("2.0.0", 5, "package");
  startApp();
  ASSERT_TRUE(waitForRoute(AppRoutes::kSignIn));
  ASSERT_TRUE(harness::pumpUntil([] { return harness::findById("version-dialog") != nullptr; }));
  EXPECT_EQ(harness::textOf(*harness::findById("version-dialog-title")),
            currentAppLocalizations().local_update_available_title());
  EXPECT_NE(harness::textOf(*harness::findById("version-row-latest")).find("2.0.0-5"),
            std::string::npos);
  EXPECT_EQ(sandbox.requestCount(kPackagePath), 0);
}

TEST_F(StartupUpdateTest, LocalModeWithoutAnUpdateShowsNoDialog) {
  cacheToolStatuses();
  appVersion = "2.0.0";
  appBuildNumber = "5";
  registerServices();
  publishRelease("2.0.0", 5, "package");
  startApp();
  ASSERT_TRUE(waitForRoute(AppRoutes::kSignIn));
  harness::pumpFor(500ms);
  EXPECT_EQ(sandbox.requestCount(kAppManifestPath), 1);
  EXPECT_EQ(harness::findById("version-dialog"), nullptr);
}

TEST_F(StartupUpdateTest, WorkspaceModeInstallsAnUpdateAndLogsItsFailureOnce) {
  cacheToolStatuses();
  registerServices({"--workspace-mode"});
  storeSession();
  publishRelease("2.0.0", 5, "package");
  // A slow download, so that the line can be seen.
  sandbox.setFault(kPackagePath, sandbox::Fault::slowBody(2, 100ms));
  StartupScreen* screen = startApp();
  const platform::ui::Mounted mounted = platform::ui::Mounted::of(*screen);
  ASSERT_TRUE(harness::pumpUntil(
      [&] { return mounted && screen->statusLine() == StartupScreen::kSelfUpdateLine; }));
  EXPECT_EQ(screen->shownStatusLine(), "Orvanta App wird aktualisiert…");
  EXPECT_TRUE(waitForRoute(AppRoutes::kHome));
  EXPECT_EQ(sandbox.requestCount(kPackagePath), 1);
  auto info = std::find_if(logs.begin(), logs.end(), [](const std::string& line) {
    return line.rfind("[Startup] Workspace auto-update ", 0) == 0 &&
           line.find(" -> ") != std::string::npos;
  });
  ASSERT_NE(info, logs.end());
  EXPECT_EQ(info->substr(info->size() - 11), " -> 2.0.0-5");
  // No sudo and no pkexec on this PATH.
  EXPECT_EQ(logCount("[Startup] Workspace auto-update failed: pkexec or passwordless sudo is "
                     "required."),
            1u);
  EXPECT_EQ(logCount("[Startup] Workspace auto-update error"), 0u);
  EXPECT_TRUE(exits.empty());
  // Workspace mode never offers the update in the version dialog.
  harness::pumpFor(500ms);
  EXPECT_EQ(harness::findById("version-dialog"), nullptr);
}

TEST_F(StartupUpdateTest, WorkspaceModeWithoutAnUpdateInstallsNothing) {
  cacheToolStatuses();
  appVersion = "2.0.0";
  appBuildNumber = "5";
  registerServices({"--workspace-mode"});
  storeSession();
  publishRelease("2.0.0", 5, "package");
  StartupScreen* screen = startApp();
  const platform::ui::Mounted mounted = platform::ui::Mounted::of(*screen);
  EXPECT_TRUE(waitForRoute(AppRoutes::kHome));
  EXPECT_EQ(sandbox.requestCount(kAppManifestPath), 1);
  EXPECT_EQ(sandbox.requestCount(kPackagePath), 0);
  EXPECT_FALSE(mounted && screen->statusLine() == StartupScreen::kSelfUpdateLine);
}

TEST_F(StartupUpdateTest, ThePendingFailureSnackBarShowsTheLogPathForTenSeconds) {
  // Outlives the window, which goes in the fixture's tear-down.
  static platform::TestClock clock;
  appClock = &clock;
  registerServices();
  startApp();
  ASSERT_TRUE(waitForRoute(AppRoutes::kSignIn));
  StartupScreen::showPendingUpdateFailureSnackBar(AppUpdateFailureInfo{});
  const std::string text = currentAppLocalizations().local_update_install_previous_failed(
      AppUpdateService::windowsUpdateResultLogPath());
  EXPECT_NE(text.find("orvanta-app-update-result.log"), std::string::npos);
  ASSERT_TRUE(harness::pumpUntil([&] { return harness::findByText(text) != nullptr; }));
  clock.advance(9999ms);
  harness::pumpFor(100ms);
  EXPECT_NE(harness::findByText(text), nullptr);
  clock.advance(1ms);
  EXPECT_TRUE(harness::pumpUntil([&] { return harness::findByText(text) == nullptr; }));
}

// ------------------------------------------------------------------------------------------------

}  // namespace
}  // namespace orvanta::testing_support
