#include "app/screens/startup_screen.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "app/routing/app_routes.h"
#include "app/ui/app_localizations_scope.h"
#include "app/ui/orvanta_app.h"
#include "app/ui/root_keys.h"
#include "tests/app/screens/shell_fixture.h"
#include "tests/app/screens/window_picture.h"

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
    OrvantaApp* app = createOrvantaApp(options);
    auto route = rootNavigatorKey.currentState()->currentRoute();
    EXPECT_EQ(route->name(), AppRoutes::kStartup);
    auto* screen = dynamic_cast<StartupScreen*>(route->content());
    EXPECT_EQ(screen->shownStatusLine(), currentAppLocalizations().local_startup_preparing());
    window->setChild(*app);
    return screen;
  }
};

TEST_F(StartupScreenTest, LocalWithoutSessionGoesToSignInAfterPreparing) {
  registerServices();
  ASSERT_NE(startApp(), nullptr);
  EXPECT_TRUE(waitForRoute(AppRoutes::kSignIn));
  EXPECT_FALSE(session().isAuthenticated());
  EXPECT_EQ(sandbox.requestCount("/auth/me"), 0);
}

TEST_F(StartupScreenTest, LocalWithStoredSessionGoesToHomeWithoutOtherStatusLines) {
  registerServices();
  storeSession();
  sandbox.setFault("/auth/me", sandbox::Fault::delayed(300ms));
  StartupScreen* screen = startApp();
  ASSERT_NE(screen, nullptr);
  EXPECT_TRUE(harness::findByText(currentAppLocalizations().local_startup_preparing()));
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

struct BootstrapCase {
  const char* name;
  std::optional<std::string> token;
  bool signedIn;
  bool tokenFileKept;
};

class WorkspaceBootstrapTest : public StartupScreenTest,
                               public ::testing::WithParamInterface<BootstrapCase> {};

TEST_P(WorkspaceBootstrapTest, ExchangesTheBootstrapTokenAndSelectsTheWorkspaceOrganization) {
  const BootstrapCase& c = GetParam();
  writeWorkspaceContext("ws-nordlicht-1", c.token);
  registerServices();
  startApp();
  EXPECT_TRUE(waitForRoute(c.signedIn ? AppRoutes::kHome : AppRoutes::kSignIn));
  EXPECT_EQ(session().isAuthenticated(), c.signedIn);
  EXPECT_EQ(std::filesystem::exists(bootstrapTokenPath()), c.tokenFileKept);
  if (c.signedIn) {
    EXPECT_EQ(session().selectedOrganizationId().value_or(""), "org-nordlicht");
    auto exchanges = sandbox.requests("/auth/workspace-bootstrap/exchange");
    ASSERT_EQ(exchanges.size(), 1u);
    EXPECT_NE(exchanges[0].body.find("-local-client"), std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WorkspaceBootstrapTest,
    ::testing::Values(BootstrapCase{"accepted", "sandbox-bootstrap-token", true, false},
                      BootstrapCase{"rejected", "not-a-bootstrap-token", false, true},
                      BootstrapCase{"blank", "   ", false, true},
                      BootstrapCase{"noFile", std::nullopt, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(StartupScreenTest, ClosedScreenDoesNotNavigate) {
  registerServices();
  storeSession();
  sandbox.setFault("/auth/me", sandbox::Fault::delayed(400ms));
  startApp();
  platform::spawn(rootNavigatorKey.currentState()->pushReplacementNamed(AppRoutes::kSettings));
  EXPECT_TRUE(harness::pumpUntil([&] { return session().isAuthenticated(); }));
  harness::pumpFor(300ms);
  EXPECT_EQ(currentRouteName(), AppRoutes::kSettings);
  EXPECT_EQ(rootNavigatorKey.currentState()->routes().size(), 1u);
}

TEST_F(StartupScreenTest, DeviceIdNamesHostAndUser) {
  const char* user = std::getenv("USER");
  if (!user) user = std::getenv("USERNAME");
  const std::string expectedUser = user ? user : "user";
  EXPECT_EQ(StartupScreen::deviceId(),
            std::string(g_get_host_name()) + "-" + expectedUser + "-local-client");
  EXPECT_EQ(StartupScreen::checkingToolLine("Git"), "Prüfe Git…");
}

TEST_F(StartupScreenTest, ScreenshotsOfTheStartScreen) {
  registerServices();
  storeSession();
  sandbox.setFault("/auth/me", sandbox::Fault::delayed(3000ms));
  for (auto mode : {platform::ui::ThemeMode::light, platform::ui::ThemeMode::dark}) {
    OrvantaAppOptions options;
    options.preferredLanguages = std::vector<std::string>{"en"};
    options.themeMode = mode;
    window->setChild(*createOrvantaApp(options));
    harness::pumpFor(300ms);
    ASSERT_TRUE(harness::waitForFrame(window->window()));
    const bool dark = mode == platform::ui::ThemeMode::dark;
    EXPECT_TRUE(saveWindowPicture(window->window(),
                                  screenshotPath(dark ? "startup_dark" : "startup_light")));
    EXPECT_EQ(currentRouteName(), AppRoutes::kStartup);
  }
}

}  // namespace
}  // namespace orvanta::testing_support
