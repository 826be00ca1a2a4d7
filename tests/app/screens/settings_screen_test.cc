// The settings section (inside the main window and on its own page) and the organization
// switcher.

#include "app/screens/main_scaffold/settings/settings_screen.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "app/routing/app_routes.h"
#include "app/screens/auth_screen.h"
#include "app/screens/main_scaffold/settings/settings_content_state.h"
#include "app/ui/app_localizations_scope.h"
#include "app/ui/root_keys.h"
#include "app/widgets/organization_switcher_dialog.h"
#include "platform/ui/animation.h"
#include "platform/ui/automation.h"
#include "platform/ui/image.h"
#include "platform/ui/navigator.h"
#include "platform/ui/text_field.h"
#include "tests/app/screens/main_window_fixture.h"
#include "tests/support/scoped_env.h"
#include "tests/support/stub_commands.h"

namespace orvanta {

// Session users the seed has no account for.
class AuthSessionServiceTestPeer {
 public:
  // The user is written straight into the private field, so the listeners have to be called by
  // hand. Without that notice a page already showing would keep the previous user.
  static void setUser(AuthSessionService& session, std::optional<AuthenticatedUser> user) {
    session.user_ = std::move(user);
    session.notifyListeners();
  }
};

namespace testing_support {
namespace {

namespace fs = std::filesystem;
namespace harness = testsupport::ui;
using namespace std::chrono_literals;

TEST(InitialsFromUser, Table) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Anna Schmidt", "AS"}, {"anna.schmidt@example.org", "AS"}, {"jo", "JO"}, {"x", "X"},
      {"U", "U"},             {"Jürgen Weiß", "JW"},              {"---", "OV"}, {"", "OV"},
      {"émile zola", "ÉZ"},   {"42 Gruppe", "4G"},
  };
  for (const auto& [source, initials] : cases) EXPECT_EQ(initialsFromUser(source), initials) << source;
}

TEST(OrganizationFilter, Table) {
  std::vector<UserOrganization> organizations = {
      {"o1", "Nordlicht", "nordlicht", "owner", 2, std::nullopt},
      {"o2", "Südwind", "suedwind", "member", 1, std::nullopt},
      {"o3", "Westend", "westend", "admin", 0, std::nullopt},
  };
  // Reduces the result to its ids, so one comparison covers both which organizations matched and
  // the order they come in.
  auto ids = [&](const std::string& query) {
    std::vector<std::string> found;
    for (const auto& o : filterOrganizations(organizations, query)) found.push_back(o.id);
    return found;
  };
  // An empty query filters nothing out and keeps the order of the input.
  EXPECT_EQ(ids(""), (std::vector<std::string>{"o1", "o2", "o3"}));
  EXPECT_EQ(ids("admin"), (std::vector<std::string>{"o3"}));       // the stored role
  EXPECT_EQ(ids("  NORD  "), (std::vector<std::string>{"o1"}));    // trimmed, any case
  EXPECT_EQ(ids("SÜD"), (std::vector<std::string>{"o2"}));         // Unicode lower case
  EXPECT_EQ(ids("suedw"), (std::vector<std::string>{"o2"}));       // the slug
  // Without a match the list is empty; it does not fall back to showing everything.
  EXPECT_EQ(ids("gibtsnicht"), (std::vector<std::string>{}));
}

class SettingsTest : public MainWindowFixture {
 protected:
  // Null when no widget has the id or when it is of another type, so conditions that poll it test
  // the pointer before they read the state.
  static SettingsContent* content() {
    return dynamic_cast<SettingsContent*>(harness::findById("settings_content"));
  }
  static std::string textById(const std::string& id) {
    Gtk::Widget* widget = harness::findById(id);
    return widget && harness::isShowing(*widget) ? harness::textOf(*widget) : std::string("<none>");
  }
  // The main window on its settings section, loaded.
  SettingsContent* showSettings(platform::ui::ThemeMode mode = platform::ui::ThemeMode::light) {
    showHomeWithSnapshot(mode);
    // These checks are EXPECT because gtest's ASSERT macros need a function returning void. After
    // a failure the caller still gets what content() finds, which may be null.
    EXPECT_TRUE(harness::clickById("local-tab-settings"));
    EXPECT_TRUE(harness::pumpUntil([] { return content() && !content()->state().loading; }, 10s));
    return content();
  }
  // Signed in, without a tool cache, and the settings page on its own over the main window.
  void showStandaloneSettings() {
    // The app is mounted with nothing stored, so it comes up on the sign-in route. The session is
    // stored afterwards and restored by hand, which brings the home route. storeToolStatusCache()
    // is left out on purpose: with a cache there would be no probing of the tools to wait for.
    registerMainWindowServices();
    mountApp();
    ASSERT_TRUE(waitForRoute(AppRoutes::kSignIn, 15s));
    storeSession();
    run(session().restoreSession());
    ASSERT_TRUE(waitForRoute(AppRoutes::kHome, 15s));
    // Spawned and not run to its end, so the test goes on while the page is open. A failed ASSERT
    // here leaves just this helper, which is why callers wrap it in ASSERT_NO_FATAL_FAILURE.
    spawn(rootNavigatorKey.currentState()->pushNamed(AppRoutes::kSettings));
    ASSERT_TRUE(waitForRoute(AppRoutes::kSettings));
  }
};

TEST_F(SettingsTest, UsersAsTheCardShowsThem) {
  showSettings();
  struct Case {
    std::optional<AuthenticatedUser> user;
    std::string name;
    std::string email;  // "<none>": no e-mail line
    std::string initials;
  };
  // In the second case the name is empty: the address moves up into the name line, the e-mail line
  // disappears so that it is not shown twice, and the initials come from the address ("AS"). In
  // the third the name wins over the address, giving "JW" although the address starts with a lone
  // "j".
  const std::vector<Case> cases = {
      {AuthenticatedUser{"ada@orvanta.example", "Ada Beispiel", std::nullopt}, "Ada Beispiel",
       "ada@orvanta.example", "AB"},
      {AuthenticatedUser{"anna.schmidt@orvanta.example", "", std::nullopt},
       "anna.schmidt@orvanta.example", "<none>", "AS"},
      {AuthenticatedUser{"j@orvanta.example", "Jürgen Weiß", std::nullopt}, "Jürgen Weiß",
       "j@orvanta.example", "JW"},
  };
  for (const Case& c : cases) {
    // No wait stands between this notice and the three reads, so the card has to take over the new
    // user while the listeners are being called.
    AuthSessionServiceTestPeer::setUser(session(), c.user);
    EXPECT_EQ(textById("settings-user-name"), c.name);
    EXPECT_EQ(textById("settings-user-email"), c.email);
    EXPECT_EQ(textById("settings-user-initials"), c.initials);
  }
}

TEST_F(SettingsTest, StandaloneWithoutUserShowsNotSignedIn) {
  registerMainWindowServices();
  mountApp();
  ASSERT_TRUE(waitForRoute(AppRoutes::kSignIn, 15s));
  // Nothing is stored, so the app stays on the sign-in route; the settings route is pushed on top
  // of it without a session.
  spawn(rootNavigatorKey.currentState()->pushNamed(AppRoutes::kSettings));
  ASSERT_TRUE(waitForRoute(AppRoutes::kSettings));
  ASSERT_TRUE(harness::pumpUntil([] { return harness::findById("settings-user-name"); }));
  EXPECT_EQ(textById("settings-user-name"), currentAppLocalizations().local_settings_not_signed_in());
  EXPECT_EQ(textById("settings-user-email"), "<none>");
  // With no user the initials are "U", not the "OV" that initialsFromUser gives for an empty
  // source.
  EXPECT_EQ(textById("settings-user-initials"), "U");
  // The organization row must be absent from the widget tree altogether; a hidden one would fail
  // here.
  EXPECT_EQ(harness::findById("settings-organization"), nullptr);
}

TEST_F(SettingsTest, SkeletonThenRows) {
  // No tool cache: the installed tools are probed, which takes a while.
  ASSERT_NO_FATAL_FAILURE(showStandaloneSettings());
  // The content is looked for below the current route, so the one found belongs to this page and
  // not to the main window underneath.
  auto* page = rootNavigatorKey.currentState()->currentRoute()->content();
  ASSERT_TRUE(page);
  auto* settings = dynamic_cast<SettingsContent*>(
      [&]() -> Gtk::Widget* {
        for (Gtk::Widget* w : harness::descendants(*page)) {
          if (dynamic_cast<SettingsContent*>(w)) return w;
        }
        return nullptr;
      }());
  ASSERT_TRUE(settings);
  // The probe may already have ended by now. The skeleton is therefore checked just while the
  // state still says loading, and a fast machine does not fail the test.
  if (settings->state().loading) {
    EXPECT_TRUE(harness::findById(*settings, "settings-workspace-loading"));
  }
  ASSERT_TRUE(harness::pumpUntil([&] { return !settings->state().loading; }, 20s));
  EXPECT_EQ(harness::findById(*settings, "settings-workspace-loading"), nullptr);
  // A substring match, since the row's text may hold more than the path.
  EXPECT_THAT(textById("settings-workspace-root"), ::testing::HasSubstr(workspace().workspaceRoot()));
  EXPECT_EQ(harness::findById(*settings, "settings-default-tool"), nullptr);  // none installed
  EXPECT_TRUE(harness::findById(*settings, "settings-organization"));
}

// The page on its own switches as the window does: the organization chosen in the switcher becomes
// the session's, a failed switch and a failed refresh of the organizations are said.
TEST_F(SettingsTest, TheStandalonePageSwitchesTheOrganization) {
  ASSERT_NO_FATAL_FAILURE(showStandaloneSettings());
  // Opens the switcher from the settings row and then picks an organization in it. The click
  // itself is the polled condition: it is tried again until the row exists and takes it, so the
  // dialog needs no separate wait.
  const auto choose = [](const std::string& row) {
    EXPECT_TRUE(harness::pumpUntil([] { return harness::findById("settings-organization"); }));
    EXPECT_TRUE(harness::clickById("settings-organization"));
    // The row of this dialog (the last one's may still be fading out).
    EXPECT_TRUE(harness::pumpUntil([&] { return harness::clickById(row); }, 10s));
  };
  choose("org-switcher-row-suedwind");
  // The switch has ended once the organization's projects are the session's.
  EXPECT_TRUE(harness::pumpUntil([&] {
    const auto& projects = session().projects();
    return session().selectedOrganizationId() == "org-suedwind" && !projects.empty() &&
           projects.front().id == "proj-windrad";
  }, 10s));

  // Just the projects request of this organization fails, so the switcher can still list it and
  // the switch breaks off while loading its projects. The message of the JSON body has to reach
  // the user.
  sandbox.setFault("/my/organizations/org-westend/projects",
                   sandbox::Fault::fail(503, R"({"message":"Westend gesperrt"})"));
  choose("org-switcher-row-westend");
  ASSERT_TRUE(harness::pumpUntil([] { return !snackBarText().empty(); }, 10s));
  EXPECT_THAT(snackBarText(), ::testing::HasSubstr("Westend gesperrt"));

  // The wait below ends at the first text that is not empty. If the "Westend gesperrt" bar were
  // still up, it would end at once and the next expectation would read the old message.
  rootScaffoldMessengerKey.currentState()->removeCurrentSnackBar();
  // Now the list of organizations itself fails. Opening the switcher is enough to bring the
  // message, so no row is chosen this time.
  sandbox.setFault("/my/organizations",
                   sandbox::Fault::fail(503, R"({"message":"Organisationen nicht erreichbar"})"));
  ASSERT_TRUE(harness::clickById("settings-organization"));
  ASSERT_TRUE(harness::pumpUntil([] { return !snackBarText().empty(); }, 10s));
  EXPECT_THAT(snackBarText(), ::testing::HasSubstr("Organisationen nicht erreichbar"));
  sandbox.clearFaults();
}

TEST_F(SettingsTest, TheContentSurvivesPaneRebuilds) {
  // The address of the widget is kept to compare with later: the same address after the tab
  // changes and the resize means the content was kept and not created anew.
  SettingsContent* kept = showSettings();
  const int builds = kept->builds();
  ASSERT_TRUE(harness::clickById("local-tab-remote-development"));
  ASSERT_TRUE(harness::clickById("local-tab-settings"));
  window->window().resize(800, 720);
  // A GTK resize is a request that takes effect while the main loop runs, so the loop gets time
  // before the layout is looked at.
  harness::pumpFor(200ms);
  EXPECT_EQ(content(), kept);
  EXPECT_FALSE(content()->state().loading);
  EXPECT_TRUE(harness::isShowing(*kept));
  // The count may have grown, because building again inside the same widget is allowed. What must
  // not happen is a new widget, whose state would have to load again.
  EXPECT_GE(kept->builds(), builds);
  // The rows' pictures come from the bundle's assets.
  for (const char* row : {"settings-workspace-root", "settings-web-panel", "settings-wiki"}) {
    Gtk::Widget* widget = harness::findById(row);
    ASSERT_TRUE(widget) << row;
    platform::ui::Image* image = nullptr;
    for (Gtk::Widget* child : harness::descendants(*widget)) {
      // If a row holds several pictures, the last one found is the one checked.
      if (auto* found = dynamic_cast<platform::ui::Image*>(child)) image = found;
    }
    ASSERT_TRUE(image) << row;
    // Pictures load asynchronously, so their state is polled and not read once.
    EXPECT_TRUE(harness::pumpUntil(
        [&] { return image->state() == platform::ui::Image::State::loaded; }))
        << row;
  }
}

// A notice of the session that changes nothing the page shows (a refresh of the same
// organizations) builds nothing anew: every part keeps its widgets.
TEST_F(SettingsTest, ASessionNoticeThatChangesNothingShownKeepsEveryPart) {
  SettingsContent* settings = showSettings();
  const std::vector<std::string> ids = {"settings-user-name", "settings-organization",
                                        "settings-workspace-root", "settings-web-panel",
                                        "settings-check-for-updates"};
  // Addresses of the parts before the notice. A part that was built anew would be found under the
  // same id but at another address.
  std::vector<Gtk::Widget*> before;
  for (const std::string& id : ids) {
    before.push_back(harness::findById(*settings, id));
    ASSERT_TRUE(before.back()) << id;
  }
  const int builds = settings->builds();
  int notices = 0;
  platform::Subscription counting = session().addListener([&notices] { ++notices; });
  run(session().refreshOrganizations());
  // Guards the expectations below: had the refresh sent no notice, unchanged widgets and an
  // unchanged build count would prove nothing.
  ASSERT_GT(notices, 0);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(harness::findById(*settings, ids[i]), before[i]) << ids[i];
  }
  EXPECT_EQ(settings->builds(), builds);
}

TEST_F(SettingsTest, WorkspaceRootThroughTheChooser) {
  testsupport::StubCommands stubs(dir / "stub-bin", dir / "stub-calls");
  const std::string chosen = (dir / "chosen-root").string();
  // Stands in for the folder chooser. Like the real one it prints the path followed by a newline,
  // and the stored root is later compared with the bare path, so the newline has to be cut off on
  // the way.
  stubs.add("zenity", {.stdout = chosen + "\n"});
  // The stub's folder comes first so that it wins over an installed zenity. The rest of PATH
  // stays, so other commands are still found.
  testsupport::ScopedEnv path("PATH", stubs.folder().string() + ":" + std::getenv("PATH"));
  SettingsContent* settings = showSettings();
  int changed = 0;
  const int restartsBefore = 0;
  (void)restartsBefore;
  sandbox.resetCounts();
  run(settings->state().editWorkspaceRoot());
  EXPECT_EQ(workspace().workspaceRoot(), chosen);
  EXPECT_EQ(settings->state().workspaceRoot, chosen);
  // The busy flag has to be back to false once the edit has ended, or the row would go on showing
  // an edit in progress.
  EXPECT_FALSE(settings->state().rootBusy);
  ASSERT_EQ(stubs.calls("zenity").size(), 1u);
  // This option makes zenity offer folders instead of files.
  EXPECT_THAT(stubs.calls("zenity")[0].argv, ::testing::Contains("--directory"));
  // The window reloads its snapshot for the new root.
  EXPECT_TRUE(harness::pumpUntil([&] {
    return holder().snapshot() && holder().snapshot()->workspaceRoot() == chosen;
  }, 10s));
  (void)changed;

  // The suggested root: shown as it, and still "updated".
  stubs.add("zenity", {.stdout = workspace().suggestedWorkspaceRoot() + "\n"});
  // Adding the stub again under the same name replaced its answer, so this run gets the suggested
  // root.
  run(settings->state().editWorkspaceRoot());
  EXPECT_EQ(settings->state().workspaceRoot, workspace().suggestedWorkspaceRoot());
  EXPECT_EQ(snackBarText(), currentAppLocalizations().local_settings_workspace_root_updated());

  // Cancelled: nothing.
  stubs.add("zenity", {.exitCode = 1});
  // Exit code 1 is how zenity reports Cancel. The root expected afterwards is the suggested one
  // from the previous step, not the first chosen one.
  run(settings->state().editWorkspaceRoot());
  EXPECT_EQ(settings->state().workspaceRoot, workspace().suggestedWorkspaceRoot());
}

TEST_F(SettingsTest, RootChosenAfterLeavingStillReachesTheWindow) {
  testsupport::StubCommands stubs(dir / "stub-bin", dir / "stub-calls");
  const std::string chosen = (dir / "late-root").string();
  // The chooser answers after the page was left: it waits at the gate until then.
  testsupport::FifoGate answer(dir / "zenity-gate");
  // The gate holds the stub process open, so the edit cannot finish before the test opens it. The
  // trailing "exit 0" makes the late answer count as a choice and not as a cancel.
  stubs.add("zenity", {.stdout = chosen + "\n", .then = answer.waitText() + "; exit 0"});
  testsupport::ScopedEnv path("PATH", stubs.folder().string() + ":" + std::getenv("PATH"));
  registerMainWindowServices();
  storeToolStatusCache();
  storeSession();
  mountApp();
  ASSERT_TRUE(waitForRoute(AppRoutes::kHome, 15s));
  int changed = 0;
  platform::ui::Navigator* navigator = rootNavigatorKey.currentState();
  SettingsContentOptions options;
  options.onLogout = [] { return platform::Future<void>::ready(); };
  // The page is built directly with its own options, so the test can count the notices that would
  // otherwise go to the main window. The counter belongs to the test and outlives the page, which
  // matters because the call comes after the page was left.
  options.onWorkspaceRootChanged = [&] { ++changed; };
  spawn(navigator->push([&](const platform::ui::RouteSettings&) {
    return new SettingsContent(options);
  }));
  ASSERT_TRUE(harness::pumpUntil([] {
    auto* c = dynamic_cast<SettingsContent*>(rootNavigatorKey.currentState()->currentRoute()->content());
    return c && !c->state().loading;
  }, 10s));
  auto* page = dynamic_cast<SettingsContent*>(navigator->currentRoute()->content());
  // The future is held, not run: running it here would block, since the chooser waits for a gate
  // that is opened further down.
  platform::Future<void> editing = page->state().editWorkspaceRoot();
  // Leaving the page has to wait until the chooser has really started; otherwise the pop could
  // come before there is an open chooser to outlive it.
  ASSERT_TRUE(harness::pumpUntil([&] { return stubs.calls("zenity").size() == 1; }));
  // From here on the page may be destroyed, so the remaining checks use the future, the workspace
  // service and the counter, not the page pointer.
  navigator->pop();
  ASSERT_TRUE(answer.open());
  ASSERT_TRUE(harness::pumpUntil([&] { return editing.isDone(); }, 10s));
  EXPECT_EQ(workspace().workspaceRoot(), chosen);
  // Exactly one: the notice gets through although the page has gone, and it is not sent twice.
  EXPECT_EQ(changed, 1);
}

// On a desktop without the chooser, "Edit workspace root" says so instead of doing nothing.
class MissingChooserTest : public SettingsTest,
                           public ::testing::WithParamInterface<platform::ui::ThemeMode> {};

TEST_P(MissingChooserTest, IsToldInASnackBar) {
  // PATH consists of this empty folder alone, so the chooser cannot be found even on a machine
  // that has zenity installed.
  const fs::path empty = dir / "no-chooser";
  fs::create_directories(empty);
  testsupport::ScopedEnv path("PATH", empty.string());
  SettingsContent* settings = showSettings(GetParam());
  const std::string before = settings->state().workspaceRoot;
  run(settings->state().editWorkspaceRoot());
  EXPECT_EQ(snackBarText(), "The folder chooser (zenity) could not be started.");
  // The failed start leaves both the root and the busy flag as they were, so the user can try
  // again.
  EXPECT_EQ(settings->state().workspaceRoot, before);
  EXPECT_FALSE(settings->state().rootBusy);
  // The theme is part of the file name, for example "settings-chooser-missing-dark", so the two
  // runs do not overwrite each other's picture.
  savePicture(std::string("settings-chooser-missing-") +
              (GetParam() == platform::ui::ThemeMode::dark ? "dark" : "light"));
}

// Runs the test once for each value of bothThemes(), with the theme's name in the test name.
INSTANTIATE_TEST_SUITE_P(Themes, MissingChooserTest, bothThemes(), themeName);

// Edit workspace root, sign out while the chooser is open, then pick a folder: the root is
// stored, and nothing touches the main window that has gone meanwhile.
TEST_F(SettingsTest, SignOutWhileTheChooserIsOpen) {
  testsupport::StubCommands stubs(dir / "stub-bin", dir / "stub-calls");
  testsupport::FifoGate gate(dir / "chooser-gate");
  const std::string chosen = (dir / "root-after-sign-out").string();
  stubs.add("zenity", {.stdout = chosen + "\n", .then = gate.waitText()});
  testsupport::ScopedEnv path("PATH", stubs.folder().string() + ":" + std::getenv("PATH"));
  showSettings();
  // Watches whether the main window still exists, without the test touching the window itself
  // after it may have gone.
  const platform::ui::Mounted windowShown = platform::ui::Mounted::of(*home());
  ASSERT_TRUE(harness::clickById("settings-workspace-root-menu"));
  ASSERT_TRUE(harness::pumpUntil([] { return shows("settings-workspace-root-edit"); }));
  // Gives the menu that has just opened time to settle before its entry is clicked.
  harness::pumpFor(200ms);
  // Started through the menu, so the test has no future for this edit. Its end is recognised
  // further down by the stored root.
  ASSERT_TRUE(harness::clickById("settings-workspace-root-edit"));
  ASSERT_TRUE(harness::pumpUntil([&] { return stubs.calls("zenity").size() == 1; }));

  // Held and not run, because the chooser is still waiting at the gate. The future is required to
  // be done after the gate has been opened.
  platform::Future<void> signingOut = content()->state().logout();
  ASSERT_TRUE(waitForRoute(AppRoutes::kSignIn, 10s));
  // The order is the point of the test: the window must be gone before the gate opens, so that the
  // chooser's answer meets a page that no longer exists.
  ASSERT_TRUE(harness::pumpUntil([&] { return !windowShown; }));
  ASSERT_TRUE(gate.open());
  EXPECT_TRUE(harness::pumpUntil([&] { return workspace().workspaceRoot() == chosen; }, 10s));
  EXPECT_TRUE(harness::pumpUntil([&] { return signingOut.isDone(); }));
  EXPECT_FALSE(session().isAuthenticated());
}

TEST_F(SettingsTest, SameDefaultToolAndSaveCallsNothing) {
  // Has to be set before showSettings(), which brings up the main window with the cached tool
  // list.
  cachedTools = {"git", "cursor", "code"};
  // The service stores only a tool it finds on its PATH.
  testsupport::StubCommands stubs(dir / "bin", dir / "calls");
  // The stubs go into dir/"bin", which the fixture gives the workspace service as its PATH unless
  // a test sets another. The process's own PATH therefore needs no change here.
  stubs.add("code", {});
  stubs.add("cursor", {});
  SettingsContent* settings = showSettings();
  ASSERT_FALSE(settings->state().installedTools.empty());
  const std::string before = settings->state().defaultToolId;
  // With "code" already the default, the first round would change nothing and the comparison with
  // the second round would lose its meaning.
  ASSERT_NE(before, "code");
  platform::Future<void> choosing = settings->state().selectDefaultProjectTool();
  ASSERT_TRUE(harness::pumpUntil([] {
    Gtk::Widget* tile = harness::findById("settings-default-tool-code");
    return tile && harness::isShowing(*tile);
  }));
  harness::pumpFor(200ms);
  ASSERT_TRUE(harness::clickById("settings-default-tool-code"));
  ASSERT_TRUE(harness::clickById("settings-default-tool-save"));
  ASSERT_TRUE(harness::pumpUntil([&] { return choosing.isDone(); }));
  EXPECT_EQ(settings->state().defaultToolId, "code");
  // Lets the first dialog disappear, so that the lookup of the Save button below finds the one of
  // the second dialog.
  harness::pumpFor(300ms);

  // The same tool again and Save: nothing is stored or read.
  const int builds = settings->builds();
  choosing = settings->state().selectDefaultProjectTool();
  ASSERT_TRUE(harness::pumpUntil([] { return harness::findById("settings-default-tool-save"); }));
  harness::pumpFor(200ms);
  ASSERT_TRUE(harness::clickById("settings-default-tool-save"));
  ASSERT_TRUE(harness::pumpUntil([&] { return choosing.isDone(); }));
  // An unchanged build count shows that Save with the same tool did not pass through a state
  // change that redraws the page.
  EXPECT_EQ(settings->builds(), builds);
  EXPECT_EQ(workspace().defaultProjectToolOption().id, "code");
}

// A tile's fill and outline follow its selection over 160 ms, on a clock the test drives; the
// tile that loses it fades back as well. Assistive tools see which tile is selected at once.
TEST_F(SettingsTest, DefaultToolTilesFadeTheirHighlight) {
  // Two editors are needed besides git: one tile gains the selection while the other loses it.
  cachedTools = {"git", "cursor", "code"};
  testsupport::StubCommands stubs(dir / "bin", dir / "calls");
  stubs.add("code", {});
  stubs.add("cursor", {});
  SettingsContent* settings = showSettings();
  ASSERT_FALSE(settings->state().installedTools.empty());
  platform::Future<void> choosing = settings->state().selectDefaultProjectTool();
  // The tile is looked up afresh on each call and is null until the dialog has built it.
  const auto tile = [](const std::string& id) {
    return dynamic_cast<settings::DefaultToolOptionTile*>(
        harness::findById("settings-default-tool-" + id));
  };
  ASSERT_TRUE(harness::pumpUntil([&] { return tile("code") && harness::isShowing(*tile("code")); }));
  ASSERT_TRUE(tile("cursor"));
  EXPECT_EQ(tile("cursor")->highlight(), 1.0) << "the current default shows selected at once";
  EXPECT_EQ(tile("code")->highlight(), 0.0);
  harness::waitForFrame(window->window());
  // Takes over the animation clock. It has to exist before the click, so that the fade starts on
  // this clock and moves just when advance() is called.
  harness::DrivenAnimations frames;
  ASSERT_TRUE(harness::clickById("settings-default-tool-code"));
  // The selection itself changes at once; it is the highlight that follows over time.
  EXPECT_TRUE(tile("code")->selected());
  AtkStateSet* states = atk_object_ref_state_set(gtk_widget_get_accessible(GTK_WIDGET(tile("code")->gobj())));
  EXPECT_TRUE(atk_state_set_contains_state(states, ATK_STATE_SELECTED));
  // atk_object_ref_state_set hands out a reference of its own, which has to be given back.
  g_object_unref(states);
  // The clock stands: however long the main loop runs, the fade has not moved.
  harness::waitForFrame(window->window());
  EXPECT_EQ(tile("code")->highlight(), 0.0);
  EXPECT_EQ(tile("cursor")->highlight(), 1.0);
  // Half way, both on their way, one as far up as the other down; a frame before the end, still
  // short of it; then both at their ends.
  const auto duration = settings::DefaultToolOptionTile::kHighlightDuration;
  // 80 of the 160 ms. Because of the easing the gaining tile is past 0.5 by then, and the losing
  // one mirrors it: with one at 0.8 the other would be at 0.2, so the sum stays 1.
  frames.advance(duration / 2);
  EXPECT_GT(tile("code")->highlight(), 0.5) << "eased out: more than half way at half the time";
  EXPECT_LT(tile("code")->highlight(), 1.0);
  EXPECT_DOUBLE_EQ(tile("code")->highlight() + tile("cursor")->highlight(), 1.0);
  // The time passed is now the full duration less one frame. Together with the last step this pins
  // the end to that very frame, neither earlier nor later.
  frames.advance(duration / 2 - platform::ui::kTestFrame);
  EXPECT_LT(tile("code")->highlight(), 1.0);
  EXPECT_GT(tile("cursor")->highlight(), 0.0);
  frames.advance(platform::ui::kTestFrame);
  EXPECT_EQ(tile("code")->highlight(), 1.0);
  EXPECT_EQ(tile("cursor")->highlight(), 0.0);
  // Closes the dialog so that the pending future ends before the test does.
  ASSERT_TRUE(harness::clickById("settings-default-tool-cancel"));
  ASSERT_TRUE(harness::pumpUntil([&] { return choosing.isDone(); }));
}

TEST_F(SettingsTest, LogoutEntryByItsId) {
  showSettings();
  // The sign-out entry sits in the user menu, so the menu is opened first and the entry awaited.
  ASSERT_TRUE(harness::clickById("settings-user-menu"));
  ASSERT_TRUE(harness::pumpUntil([] {
    Gtk::Widget* entry = harness::findById(SettingsContent::kLogoutId);
    return entry && harness::isShowing(*entry);
  }));
  harness::pumpFor(200ms);
  ASSERT_TRUE(harness::clickById(SettingsContent::kLogoutId));
  EXPECT_TRUE(waitForRoute(AppRoutes::kSignIn, 10s));
  EXPECT_FALSE(session().isAuthenticated());
  // The sign-in screen's first control has the focus as it comes, and keeps it once the main
  // window has gone: it is never nowhere.
  const auto focusId = [this] {
    Gtk::Widget* focus = window->window().get_focus();
    return focus ? platform::ui::automationId(*focus) : std::string("<none>");
  };
  EXPECT_EQ(focusId(), AuthScreen::kSignInId);
  // The settings page's menu button stands for the main window here: once it can no longer be
  // found, the old page has been removed. The focus is checked again because removing widgets can
  // take the focus away.
  EXPECT_TRUE(harness::pumpUntil([] { return !harness::findById("settings-user-menu"); }));
  EXPECT_EQ(focusId(), AuthScreen::kSignInId);
}

TEST_F(SettingsTest, SwitcherLogosAndAnEmptyList) {
  showHomeWithSnapshot();
  // Choosing the selected organization answers its id.
  platform::Future<std::optional<std::string>> chosen =
      showOrganizationSwitcherDialog(*home(), &session());
  ASSERT_TRUE(harness::pumpUntil([] {
    Gtk::Widget* row = harness::findById("org-switcher-row-nordlicht");
    return row && harness::isShowing(*row);
  }));
  harness::pumpFor(200ms);
  auto* search = dynamic_cast<platform::ui::TextField*>(harness::findById("org-switcher-search"));
  ASSERT_TRUE(search);
  // The search field receives the focus some time after the dialog is shown, so this is polled.
  EXPECT_TRUE(harness::pumpUntil([&] { return search->entry().is_focus(); }));
  // The relative logo URL is joined to the backend.
  bool relative = false;
  for (Gtk::Widget* widget : harness::findAllById("organization-logo")) {
    // The logos share one id, so they are told apart by their URL.
    if (auto* logo = dynamic_cast<OrganizationLogo*>(widget)) {
      if (logo->url() == sandbox.baseUrl() + "/media/organizations/nordlicht.png") relative = true;
    }
  }
  EXPECT_TRUE(relative);
  // Logos load from the backend; one that is no picture shows the placeholder.
  auto imageOf = [](const std::string& url) -> platform::ui::Image* {
    for (Gtk::Widget* widget : harness::findAllById("organization-logo")) {
      auto* logo = dynamic_cast<OrganizationLogo*>(widget);
      if (!logo || logo->url().find(url) == std::string::npos) continue;
      for (Gtk::Widget* child : harness::descendants(*logo)) {
        if (auto* image = dynamic_cast<platform::ui::Image*>(child)) return image;
      }
    }
    return nullptr;
  };
  EXPECT_TRUE(harness::pumpUntil([&] {
    auto* image = imageOf("/media/organizations/nordlicht.png");
    return image && image->state() == platform::ui::Image::State::loaded;
  }, 10s));
  // A response that cannot be decoded has to end in the failed state and not stay loading.
  EXPECT_TRUE(harness::pumpUntil([&] {
    auto* image = imageOf("/media/organizations/broken.png");
    return image && image->state() == platform::ui::Image::State::failed;
  }, 10s));
  ASSERT_TRUE(harness::typeText(*search, "gibtsnicht"));
  // Looked up straight after typing: the filter has to work with the keystrokes, without a delay.
  EXPECT_TRUE(harness::findById("org-switcher-no-results"));
  // Replaces the whole text, where typing on would have extended "gibtsnicht".
  search->setText("nord");
  ASSERT_TRUE(harness::pumpUntil([] {
    Gtk::Widget* row = harness::findById("org-switcher-row-nordlicht");
    return row && harness::isShowing(*row);
  }));
  harness::pumpFor(100ms);
  ASSERT_TRUE(harness::clickById("org-switcher-row-nordlicht"));
  // The dialog's future has been pending since it was opened. The click ends it with the
  // organization's id, not with the slug used in the row's id.
  EXPECT_EQ(run(chosen), std::optional<std::string>("org-nordlicht"));
}

}  // namespace
}  // namespace testing_support
}  // namespace orvanta
