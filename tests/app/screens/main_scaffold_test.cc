// The main window in the real root view: pages, panes, layout widths, shortcuts, the
// organization switch and open-project links.

#include <gdk/gdkkeysyms.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "app/core/logger.h"
#include "app/routing/app_routes.h"
#include "app/screens/auth_screen.h"
#include "app/screens/main_scaffold/shell/shell_views.h"
#include "app/ui/app_localizations_scope.h"
#include "app/ui/root_keys.h"
#include "platform/async/test_clock.h"
#include "platform/ui/automation.h"
#include "platform/ui/icon.h"
#include "platform/ui/messenger.h"
#include "platform/ui/navigator.h"
#include "platform/ui/progress_indicator.h"
#include "platform/ui/responsive_builder.h"
#include "tests/app/screens/main_window_fixture.h"

namespace orvanta::testing_support {
namespace {

namespace harness = testsupport::ui;
namespace ms = main_scaffold;
using namespace std::chrono_literals;
using platform::Future;
using platform::Promise;
using Snapshot = DeveloperWorkspaceSnapshot;

template <class W>
std::vector<W*> showing(Gtk::Widget& root) {
  std::vector<W*> found;
  for (Gtk::Widget* widget : harness::descendants(root)) {
    if (auto* w = dynamic_cast<W*>(widget); w && harness::isShowing(*widget)) found.push_back(w);
  }
  return found;
}

Snapshot namedSnapshot(const std::string& root) { return Snapshot(root, {}, {}); }

class MainScaffoldTest : public MainWindowFixture {
 protected:
  // Replaces the holder's loads with ones the test completes.
  void holdLoads() {
    auto& callbacks = holder().callbacks();
    callbacks.initialLoad = [this] { return hold("initial"); };
    callbacks.reuseReload = [this](Snapshot) { return hold("reuse"); };
    callbacks.toolRefresh = [this](Snapshot) { return hold("refresh"); };
  }
  Future<Snapshot> hold(const std::string& call) {
    calls.push_back(call);
    pending.emplace_back();
    return pending.back().future();
  }
  static bool spinnerShows() {
    return !showing<platform::ui::CircularProgressIndicator>(*home()).empty();
  }
  static bool barShows() { return !showing<platform::ui::LinearProgressIndicator>(*home()).empty(); }
  static bool errorPanelShows() {
    Gtk::Widget* panel = harness::findById("workspace-load-error");
    return panel && harness::isShowing(*panel);
  }
  static ms::SidebarNavButton* entry(const std::string& id) {
    return dynamic_cast<ms::SidebarNavButton*>(harness::findById(id));
  }

  std::vector<std::string> calls;
  std::vector<Promise<Snapshot>> pending;
};

TEST_F(MainScaffoldTest, SignedOutShowsTheWaitingPageThenTheSignInScreen) {
  registerMainWindowServices();
  mountApp();
  ASSERT_TRUE(waitForRoute(AppRoutes::kSignIn, 15s));
  ASSERT_TRUE(session().initialized());
  platform::spawn(rootNavigatorKey.currentState()->pushNamed(AppRoutes::kHome));
  ASSERT_TRUE(harness::pumpUntil([] { return home() != nullptr; }));
  EXPECT_EQ(state().shownPage(), "waiting");
  EXPECT_TRUE(harness::findByText(currentAppLocalizations().local_startup_preparing()));
  EXPECT_TRUE(waitForRoute(AppRoutes::kSignIn));
  EXPECT_TRUE(harness::pumpUntil([] { return home() == nullptr; }));
}

// A session that ends under a dialog (a refused refresh signs out without the browser): the
// window waits under it, and goes to the start once the dialog has closed.
enum class CoveringDialog { search, toolSettings };

const char* nameOf(CoveringDialog dialog) {
  return dialog == CoveringDialog::search ? "Search" : "ToolSettings";
}
void PrintTo(CoveringDialog dialog, std::ostream* os) { *os << nameOf(dialog); }

class SessionEndingUnderADialog : public MainScaffoldTest,
                                  public ::testing::WithParamInterface<CoveringDialog> {};

TEST_P(SessionEndingUnderADialog, LeadsToTheStartOnceItCloses) {
  showHomeWithSnapshot();
  std::string dialogId;
  switch (GetParam()) {
    case CoveringDialog::search:
      state().shell().openSearch();
      dialogId = "search-dialog";
      break;
    case CoveringDialog::toolSettings: {
      DeveloperToolStatus git;
      git.name = "Git";
      git.executable = "git";
      git.installed = true;
      platform::spawn(state().devSetup().showToolSettings(git));
      dialogId = "tool-settings-dialog";
      break;
    }
  }
  ASSERT_TRUE(harness::pumpUntil([&] { return shows(dialogId); }));
  run(session().logout(false));
  ASSERT_TRUE(harness::pumpUntil([] { return state().shownPage() == "waiting"; }));
  // Frames pass; the dialog stays, and the window under it.
  for (int frame = 0; frame < 3; ++frame) ASSERT_TRUE(harness::waitForFrame(window->window()));
  EXPECT_TRUE(shows(dialogId));
  ASSERT_NE(home(), nullptr);
  platform::ui::Route::of(*harness::findById(dialogId))->close();
  EXPECT_TRUE(waitForRoute(AppRoutes::kSignIn, 10s));
  EXPECT_TRUE(harness::pumpUntil([] { return home() == nullptr; }));
}

INSTANTIATE_TEST_SUITE_P(Dialogs, SessionEndingUnderADialog,
                         ::testing::Values(CoveringDialog::search, CoveringDialog::toolSettings),
                         [](const auto& info) { return std::string(nameOf(info.param)); });

TEST_F(MainScaffoldTest, WithoutCacheTheToolCheckRunsThenTheSectionsShowAndARequestBringsItBack) {
  testsupport::FakeToolCatalog slow({{"Git", "git", {.delay = 150ms, .installed = true}}});
  toolCatalog = slow.factory();
  registerMainWindowServices();
  mountApp();
  ASSERT_TRUE(waitForRoute(AppRoutes::kSignIn, 15s));
  // Signed in only now, so the start screen ran no check and no cache exists.
  storeSession();
  run(session().restoreSession());
  ASSERT_TRUE(waitForRoute(AppRoutes::kHome, 15s));
  ASSERT_TRUE(harness::pumpUntil([] { return home() != nullptr; }));
  // The check page shows until the check ends, then the layout with a snapshot.
  EXPECT_TRUE(harness::pumpUntil([] {
    return state().shownPage() == "tool-check" || holder().snapshot().has_value();
  }));
  ASSERT_TRUE(harness::pumpUntil(
      [] { return state().shownPage() == "layout" && holder().snapshot().has_value(); }, 15s));
  EXPECT_FALSE(holder().toolCheckRequired());
  EXPECT_TRUE(run(workspace().hasPersistedToolStatuses()));
  EXPECT_TRUE(harness::findById("local-tab-projects"));

  holder().requestToolCheck();
  EXPECT_EQ(state().shownPage(), "tool-check");
  Gtk::Widget* page = harness::findById(ms::ToolCheckSection::kToolCheckKey);
  ASSERT_TRUE(page);
  EXPECT_THAT(harness::textOf(*page),
              ::testing::HasSubstr(currentAppLocalizations().local_tool_check_title()));
  EXPECT_FALSE(harness::findById("local-tab-projects"));
  EXPECT_TRUE(harness::pumpUntil([] { return state().shownPage() == "layout"; }, 15s));
}

TEST_F(MainScaffoldTest, TheCheckedToolsAreHandedOver700msAfterTheCheckEnds) {
  // Outlives the window, which goes in the fixture's tear-down.
  static platform::TestClock clock;
  appClock = &clock;
  showHomeWithSnapshot();
  const std::size_t timersBefore = clock.pendingTimers();
  holder().requestToolCheck();
  ASSERT_EQ(state().shownPage(), "tool-check");
  // The fake catalogue answers at once; the finished check waits on the app's clock (awaited:
  // on a loaded machine the check can take longer than any fixed wait).
  ASSERT_TRUE(harness::pumpUntil([&] { return clock.pendingTimers() > timersBefore; }, 15s));
  clock.advance(699ms);
  harness::pumpFor(200ms);
  EXPECT_EQ(state().shownPage(), "tool-check");
  EXPECT_TRUE(holder().toolCheckRequired());
  clock.advance(1ms);
  ASSERT_TRUE(harness::pumpUntil([] { return state().shownPage() == "layout"; }, 15s));
  EXPECT_FALSE(holder().toolCheckRequired());
}

TEST_F(MainScaffoldTest, PaneFollowsTheHolder) {
  showHomeWithSnapshot();
  holdLoads();
  EXPECT_FALSE(spinnerShows());
  EXPECT_FALSE(barShows());

  // A quiet restart over the snapshot: content stays, no bar.
  spawn(state().restartWorkspaceSnapshot(true, false, true));
  harness::pumpFor(50ms);
  EXPECT_FALSE(barShows());
  EXPECT_TRUE(harness::findById("workspace-projects-pane"));
  pending.back().resolve(namedSnapshot("quiet"));
  // A full restart over the snapshot: the bar, content kept.
  spawn(state().restartWorkspaceSnapshot());
  ASSERT_TRUE(harness::pumpUntil([] { return barShows(); }));
  EXPECT_TRUE(harness::findById("workspace-projects-pane"));
  pending.back().reject(std::make_exception_ptr(std::runtime_error("Netz weg")));
  ASSERT_TRUE(harness::pumpUntil([] { return !barShows(); }));
  EXPECT_TRUE(harness::findById("workspace-projects-pane"));  // the failure keeps the snapshot
}

TEST_F(MainScaffoldTest, ErrorPanelWithoutSnapshotAndSpinnerWhileReloading) {
  // A first check that waits until the test holds the load that follows it.
  testsupport::FakeToolCatalog slow({{"Git", "git", {.installed = true}}});
  slow.hold("git");
  toolCatalog = slow.factory();
  registerMainWindowServices();
  mountApp();
  ASSERT_TRUE(waitForRoute(AppRoutes::kSignIn, 15s));
  storeSession();
  run(session().restoreSession());
  ASSERT_TRUE(harness::pumpUntil([] { return home() != nullptr; }, 15s));
  holdLoads();
  slow.release("git");
  ASSERT_TRUE(harness::pumpUntil([&] { return pending.size() == 1; }, 15s));
  EXPECT_EQ(calls, std::vector<std::string>{"initial"});
  EXPECT_TRUE(harness::pumpUntil([] { return spinnerShows(); }));
  pending[0].reject(std::make_exception_ptr(std::runtime_error("Arbeitsbereich fehlt")));
  ASSERT_TRUE(harness::pumpUntil([] { return errorPanelShows(); }));
  EXPECT_EQ(harness::textOf(*harness::findById("workspace-load-error-text")),
            "Arbeitsbereich fehlt");
  // The reload button: a spinner while it runs (quiet restarts over nothing as well).
  ASSERT_TRUE(harness::clickById("workspace-reload"));
  ASSERT_EQ(pending.size(), 2u);
  EXPECT_TRUE(harness::pumpUntil([] { return spinnerShows() && !errorPanelShows(); }));
  pending[1].resolve(namedSnapshot("back"));
  EXPECT_TRUE(harness::pumpUntil([] { return harness::findById("workspace-projects-pane"); }));
}

TEST_F(MainScaffoldTest, WidthDecidesCompactOrWide) {
  showHomeWithSnapshot();
  for (auto [width, layout] : {std::pair{879, 0u}, std::pair{880, 1u}, std::pair{1280, 1u}}) {
    window->window().resize(width, 720);
    EXPECT_TRUE(harness::pumpUntil([&] {
      auto builders = showing<platform::ui::ResponsiveBuilder>(*home());
      return !builders.empty() && builders.front()->layout() == layout;
    })) << width;
    // Then laid out at that width.
    EXPECT_TRUE(harness::pumpUntil([&] {
      ms::SidebarNavButton* projects = entry("local-tab-projects");
      if (!projects) return false;
      const int sidebar = projects->get_parent()->get_allocated_width();
      return layout == 0 ? sidebar > 1 && sidebar <= ms::MainScaffoldState::kCompactSidebarWidth
                         : sidebar > ms::MainScaffoldState::kCompactSidebarWidth;
    })) << width;
  }
  platform::ui::ResponsiveBuilder probe({880}, [](double) { return nullptr; });
  EXPECT_EQ(probe.layoutFor(879.9), 0u);
  EXPECT_EQ(probe.layoutFor(880), 1u);
  EXPECT_EQ(probe.layoutFor(std::nan("")), 1u);
}

TEST_F(MainScaffoldTest, TheFocusGoesToAControlNotToAContainerOfTheLayout) {
  showHomeWithSnapshot();
  Gtk::Widget* search = harness::findById("sidebar-search");
  Gtk::Widget* pane = harness::findById("workspace-projects-pane");
  ASSERT_TRUE(search && pane);
  // When a focused container loses the focus, everything inside it is restyled: for a container
  // of the whole layout that is most of a frame (a dialog's opening, a click on a card).
  GtkWidget* focus = gtk_window_get_focus(window->window().gobj());
  ASSERT_NE(focus, nullptr);
  EXPECT_FALSE(gtk_widget_is_ancestor(search->gobj(), focus));
  EXPECT_FALSE(gtk_widget_is_ancestor(pane->gobj(), focus));
}

TEST_F(MainScaffoldTest, BothChordsOpenSearchButNotUnderADialog) {
  showHomeWithSnapshot();
  Gtk::Widget* anchor = harness::findById("local-tab-projects");
  ASSERT_TRUE(anchor);
  // Each chord opens the search; Escape closes it again.
  int requests = 0;
  for (unsigned modifier : {GDK_CONTROL_MASK, GDK_META_MASK, GDK_SUPER_MASK}) {
    harness::pressKeyChord(*anchor, GDK_KEY_k, modifier);
    EXPECT_EQ(state().shell().searchRequests(), ++requests);
    ASSERT_TRUE(harness::pumpUntil([] { return harness::findById("search-field"); }));
    harness::pressKey(*harness::findById("search-field"), GDK_KEY_Escape);
    ASSERT_TRUE(harness::pumpUntil([] { return !harness::findById("search-dialog"); }));
  }
  harness::pressKey(*anchor, GDK_KEY_k);
  EXPECT_EQ(state().shell().searchRequests(), 3);
  // The chord is the window's: it needs no focused widget in the layout.
  gtk_window_set_focus(window->window().gobj(), nullptr);
  harness::pressKeyChord(*anchor, GDK_KEY_k, GDK_CONTROL_MASK);
  EXPECT_EQ(state().shell().searchRequests(), 4);
  ASSERT_TRUE(harness::pumpUntil([] { return harness::findById("search-field"); }));
  harness::pressKey(*harness::findById("search-field"), GDK_KEY_Escape);
  ASSERT_TRUE(harness::pumpUntil([] { return !harness::findById("search-dialog"); }));

  spawn(state().openHelp());
  ASSERT_TRUE(harness::pumpUntil([] { return harness::findById("browser-page-cancel"); }));
  harness::pressKeyChord(*harness::findById("browser-page-cancel"), GDK_KEY_k, GDK_CONTROL_MASK);
  EXPECT_EQ(state().shell().searchRequests(), 4);
  ASSERT_TRUE(harness::clickById("browser-page-cancel"));
  harness::pumpFor(300ms);
  EXPECT_TRUE(openedUrls().empty());  // dismissing opens nothing
}

TEST_F(MainScaffoldTest, SnapshotChangesRebuildNoSidebarAndSectionsSurviveSignOut) {
  showHomeWithSnapshot();
  const int sidebar = state().shell().sidebarBuilds();
  const int header = state().shell().headerBuilds();
  const int pane = state().workspacePaneBuilds();
  Gtk::Widget* scroll = harness::findById("workspace-projects-pane");
  ASSERT_TRUE(scroll);
  holder().applySnapshot(namedSnapshot("other"));
  EXPECT_EQ(state().shell().sidebarBuilds(), sidebar);
  EXPECT_EQ(state().shell().headerBuilds(), header);
  // The pane stays; the projects tab in it shows that there are no projects.
  EXPECT_EQ(state().workspacePaneBuilds(), pane);
  EXPECT_EQ(harness::findById("workspace-projects-pane"), scroll);
  EXPECT_TRUE(harness::findById("projects-empty"));

  ASSERT_TRUE(harness::clickById("local-tab-settings"));
  EXPECT_EQ(state().sectionNotifier().value(), ms::DesktopSection::settings);
  EXPECT_EQ(harness::textOf(*harness::findById("shell-page-title")),
            currentAppLocalizations().local_tab_settings());
  run(state().logout());
  ASSERT_TRUE(waitForRoute(AppRoutes::kSignIn));
  EXPECT_EQ(ms::persistedMainScaffoldSection(), ms::DesktopSection::settings);
  storeSession();
  run(session().restoreSession());
  ASSERT_TRUE(waitForRoute(AppRoutes::kHome, 15s));
  ASSERT_TRUE(harness::pumpUntil([] { return home() != nullptr; }));
  EXPECT_EQ(state().sectionNotifier().value(), ms::DesktopSection::settings);
}

TEST_F(MainScaffoldTest, SectionSelectionClearsTheFilterAndRefreshesProjects) {
  showHomeWithSnapshot();
  ASSERT_TRUE(harness::clickById("local-tab-remote-development"));
  state().devSetupProjectFilterNotifier().setValue(std::string("proj-kompass"));
  ASSERT_TRUE(harness::clickById("local-tab-dev-setup"));
  EXPECT_EQ(state().sectionNotifier().value(), ms::DesktopSection::devSetup);
  EXPECT_EQ(state().devSetupProjectFilterNotifier().value(), std::nullopt);

  sandbox.resetCounts();
  ASSERT_TRUE(harness::clickById("local-tab-projects"));
  EXPECT_TRUE(harness::pumpUntil([&] {
    return sandbox.requestCount("/my/organizations/org-nordlicht/projects") == 1;
  }));
  // Selecting it again does nothing.
  ASSERT_TRUE(harness::clickById("local-tab-projects"));
  harness::pumpFor(200ms);
  EXPECT_EQ(sandbox.requestCount("/my/organizations/org-nordlicht/projects"), 1);
}

TEST_F(MainScaffoldTest, HighlightFadesInAndDropsAtOnce) {
  showHomeWithSnapshot();
  ASSERT_TRUE(harness::clickById("local-tab-settings"));
  ms::SidebarNavButton* settings = entry("local-tab-settings");
  ASSERT_TRUE(settings);
  if (platform::ui::animationsEnabled()) {
    EXPECT_LT(settings->highlight(), 1.0);
    EXPECT_TRUE(harness::pumpUntil([&] { return entry("local-tab-settings")->highlight() == 1.0; }));
  }
  EXPECT_EQ(entry("local-tab-projects")->highlight(), 0.0);

  // Deselecting: at once.
  ms::SidebarNavButton standalone(0xe88a, "Test", true, {}, false, "sidebar-test-entry");
  EXPECT_EQ(standalone.highlight(), 1.0);
  standalone.setSelected(false);
  EXPECT_EQ(standalone.highlight(), 0.0);
  ms::SidebarNavButton blank(0xe88a, "Blank", false, {}, false, "  ");
  EXPECT_EQ(platform::ui::automationId(blank), "");
}

struct BadgeCase {
  int active;
  bool failed;
  std::optional<std::string> text;
  bool warns;
};

TEST_F(MainScaffoldTest, DownloadsBadge) {
  ASSERT_TRUE(harness::init());
  for (const BadgeCase& c : std::vector<BadgeCase>{{3, true, "3", false},
                                                   {0, true, "!", true},
                                                   {0, false, std::nullopt, false},
                                                   {1, false, "1", false}}) {
    ms::DownloadsToolbarButton button([] {}, c.active, c.failed, "tip");
    EXPECT_EQ(button.badgeText(), c.text) << c.active << c.failed;
    EXPECT_EQ(button.badgeWarns(), c.warns) << c.active << c.failed;
  }
  // One button through the same counts: its badge shows the text or hides, built once.
  harness::TestWindow window;
  auto* button = Gtk::manage(new ms::DownloadsToolbarButton([] {}, 0, false, "tip"));
  window.setChild(*button);
  const auto shown = [button] {
    std::string text;
    for (Gtk::Widget* w : harness::descendants(*button)) {
      auto* label = dynamic_cast<Gtk::Label*>(w);
      if (label && !dynamic_cast<platform::ui::Icon*>(w) && harness::isShowing(*w)) {
        text += label->get_text();
      }
    }
    return text;
  };
  std::vector<Gtk::Widget*> parts;
  for (const BadgeCase& c : std::vector<BadgeCase>{{3, true, "3", false},
                                                   {0, true, "!", true},
                                                   {0, false, std::nullopt, false},
                                                   {1, false, "1", false}}) {
    button->showCounts(c.active, c.failed);
    EXPECT_TRUE(harness::pumpUntil([&] { return shown() == c.text.value_or(""); }))
        << c.active << c.failed << ": " << shown();
    if (parts.empty()) parts = harness::descendants(*button);
    EXPECT_EQ(harness::descendants(*button), parts) << c.active << c.failed;
  }
}

TEST_F(MainScaffoldTest, OrganizationButtonWhileBusy) {
  showHomeWithSnapshot();
  // Selected organization: disabled while busy.
  Gtk::Widget* organization = harness::findById("sidebar-organization-name");
  ASSERT_TRUE(organization);
  EXPECT_TRUE(organization->get_sensitive());
  const int builds = state().shell().sidebarBuilds();
  sandbox.setFault("/auth/oidc/config", sandbox::Fault::held());
  platform::Future<bool> signIn = session().startSignIn();
  ASSERT_TRUE(session().busy());
  // The same button, set insensitive: the sidebar is not built anew for it.
  EXPECT_EQ(harness::findById("sidebar-organization-name"), organization);
  EXPECT_FALSE(organization->get_sensitive());
  EXPECT_EQ(state().shell().sidebarBuilds(), builds);
  sandbox.release("/auth/oidc/config");
  harness::pumpUntil([&] { return signIn.isDone(); }, 20s);
}

TEST_F(MainScaffoldTest, NoOrganizationButtonStaysUsableWhileBusy) {
  showHomeWithSnapshot();
  // The user's organizations are gone: no selection.
  sandbox.setFault("/my/organizations", sandbox::Fault::fail(200, "[]"));
  run(session().refreshOrganizations());
  ASSERT_FALSE(session().selectedOrganization().has_value());
  ASSERT_TRUE(harness::pumpUntil([] { return harness::findById("sidebar-no-org"); }));
  EXPECT_EQ(harness::findById("sidebar-organization-name"), nullptr);
  sandbox.setFault("/auth/oidc/config", sandbox::Fault::held());
  platform::Future<bool> signIn = session().startSignIn();
  ASSERT_TRUE(session().busy());
  Gtk::Widget* button = harness::findById("sidebar-no-org");
  ASSERT_TRUE(button);
  EXPECT_TRUE(button->is_sensitive());
  // The tap opens the switcher, which has nothing to offer: no dialog.
  sandbox.resetCounts();
  ASSERT_TRUE(harness::click(*button));
  EXPECT_TRUE(harness::pumpUntil([&] { return sandbox.requestCount("/my/organizations") == 1; }));
  harness::pumpFor(200ms);
  EXPECT_EQ(harness::findById("org-switcher-dialog"), nullptr);
  EXPECT_TRUE(session().busy());
  sandbox.release("/auth/oidc/config");
  harness::pumpUntil([&] { return signIn.isDone(); }, 20s);
  sandbox.clearFaults();
}

TEST_F(MainScaffoldTest, SwitchingFromTheSidebarKeepsOrClearsTheFilter) {
  showHomeWithSnapshot();
  ASSERT_EQ(session().selectedOrganizationId(), "org-nordlicht");
  // A filter for a project the new organization does not list goes.
  state().devSetupProjectFilterNotifier().setValue(std::string("proj-kompass"));
  ASSERT_TRUE(harness::clickById("sidebar-organization-name"));
  ASSERT_TRUE(harness::pumpUntil([] { return harness::findById("org-switcher-row-suedwind"); }));
  ASSERT_TRUE(harness::clickById("org-switcher-row-suedwind"));
  ASSERT_TRUE(harness::pumpUntil([&] {
    return session().selectedOrganizationId() == "org-suedwind" && holder().snapshot() &&
           !holder().snapshot()->projects().empty() &&
           holder().snapshot()->projects().front().id == "proj-windrad";
  }, 10s));
  EXPECT_EQ(state().devSetupProjectFilterNotifier().value(), std::nullopt);

  // A filter the new organization also lists stays.
  state().devSetupProjectFilterNotifier().setValue(std::string("proj-windrad"));
  run(state().selectOrganization("org-suedwind"));
  EXPECT_EQ(state().devSetupProjectFilterNotifier().value(), std::optional<std::string>("proj-windrad"));
}

TEST_F(MainScaffoldTest, FailedSwitchShowsTheMessageAndNoOldProjects) {
  showHomeWithSnapshot();
  ASSERT_TRUE(holder().snapshot());
  ASSERT_FALSE(holder().snapshot()->projects().empty());
  sandbox.setFault("/my/organizations/org-suedwind/projects",
                   sandbox::Fault::fail(503, R"({"message":"Dienst nicht verfügbar"})"));
  ASSERT_TRUE(harness::clickById("sidebar-organization-name"));
  ASSERT_TRUE(harness::pumpUntil([] { return harness::findById("org-switcher-row-suedwind"); }));
  ASSERT_TRUE(harness::clickById("org-switcher-row-suedwind"));
  ASSERT_TRUE(harness::pumpUntil([] { return !snackBarText().empty(); }, 10s));
  EXPECT_THAT(snackBarText(), ::testing::HasSubstr("Dienst nicht verfügbar"));
  EXPECT_TRUE(harness::pumpUntil(
      [&] { return holder().snapshot() && holder().snapshot()->projects().empty(); }, 10s));

  // A link into an organization that fails to load says so too and stays pending.
  rootScaffoldMessengerKey.currentState()->removeCurrentSnackBar();
  sandbox.setFault("/my/organizations/org-westend/projects",
                   sandbox::Fault::fail(503, R"({"message":"Westend gesperrt"})"));
  sendLink("orvanta://open-project?projectId=proj-marktplatz&organizationSlug=westend");
  ASSERT_TRUE(harness::pumpUntil([] { return !snackBarText().empty(); }, 10s));
  EXPECT_THAT(snackBarText(), ::testing::HasSubstr("Westend gesperrt"));
  EXPECT_TRUE(deepLinks().pendingOpenProject().has_value());
  EXPECT_NE(state().sectionNotifier().value(), ms::DesktopSection::devSetup);
  sandbox.clearFaults();
}

// A switch that fails without a message of the backend's own shows the catalogue's words for
// its cause; the failure's own text (a parser's message, a status) is in the log.
TEST_F(MainScaffoldTest, AFailedSwitchNamesItsCauseInTheCataloguesWords) {
  showHomeWithSnapshot();
  const AppLocalizations& l10n = currentAppLocalizations();
  struct Case {
    sandbox::Fault fault;
    std::string shown;
    std::string logged;
  };
  const Case cases[] = {
      {sandbox::Fault::garbageBody(), l10n.local_error_backend_bad_answer(), "parse error"},
      {sandbox::Fault::fail(500, ""), l10n.local_error_backend_status("500"), "status 500"},
  };
  // Each record with its failure's own text.
  std::vector<std::string> records;
  platform::Subscription listening = QnLogger::records().listen([&](const LogRecord& record) {
    records.push_back(record.message + (record.error ? ": " + errorMessage(record.error) : ""));
  });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    ASSERT_TRUE(harness::pumpUntil([] { return !harness::findById("org-switcher-dialog"); }));
    run(state().selectOrganization("org-nordlicht"));
    rootScaffoldMessengerKey.currentState()->removeCurrentSnackBar();
    records.clear();
    sandbox.setFault("/my/organizations/org-suedwind/projects", c.fault);
    ASSERT_TRUE(harness::clickById("sidebar-organization-name"));
    ASSERT_TRUE(harness::pumpUntil([] { return harness::findById("org-switcher-row-suedwind"); }));
    ASSERT_TRUE(harness::clickById("org-switcher-row-suedwind"));
    ASSERT_TRUE(harness::pumpUntil([] { return !snackBarText().empty(); }, 10s));
    EXPECT_EQ(snackBarText(), c.shown);
    EXPECT_TRUE(std::ranges::any_of(records, [&](const std::string& line) {
      return line.find(c.logged) != std::string::npos;
    })) << ::testing::PrintToString(records);
    sandbox.clearFaults();
  }
}

TEST_F(MainScaffoldTest, SwitchFromSettingsReturnsBeforeTheHeldPatchEnds) {
  showHomeWithSnapshot();
  ASSERT_TRUE(harness::clickById("local-tab-settings"));
  const std::string patch = "/my/local-app/projects/proj-windrad/clone-repositories";
  sandbox.setFault(patch, sandbox::Fault::held());
  Future<void> switched = state().selectOrganization("org-suedwind");
  ASSERT_TRUE(harness::pumpUntil([&] { return switched.isDone(); }, 10s));
  EXPECT_NE(holder().snapshot()->projects().size() == 1 &&
                holder().snapshot()->projects().front().id == "proj-windrad",
            true);  // the patch is still loading
  sandbox.release(patch);
  EXPECT_TRUE(harness::pumpUntil([&] {
    return !holder().snapshot()->projects().empty() &&
           holder().snapshot()->projects().front().id == "proj-windrad";
  }, 10s));
  sandbox.clearFaults();
}

TEST_F(MainScaffoldTest, OpenProjectLinks) {
  showHomeWithSnapshot();
  // Another of the user's organizations: switched first, then dev setup filtered.
  sendLink("orvanta://open-project?projectId=proj-windrad&organizationSlug=suedwind");
  ASSERT_TRUE(harness::pumpUntil([&] {
    return session().selectedOrganizationId() == "org-suedwind" &&
           state().sectionNotifier().value() == ms::DesktopSection::devSetup &&
           !deepLinks().pendingOpenProject();
  }, 10s));
  EXPECT_EQ(state().devSetupProjectFilterNotifier().value(), std::optional<std::string>("proj-windrad"));

  // Unknown slug, and one that differs only in case: no switch, the filter set.
  for (std::string id : {"p1", "p2"}) {
    sendLink("orvanta://open-project?projectId=" + id +
             (id == "p1" ? "&organizationSlug=nirgendwo" : "&organizationSlug=NORDLICHT"));
    ASSERT_TRUE(harness::pumpUntil([&] {
      return state().devSetupProjectFilterNotifier().value() == std::optional<std::string>(id) &&
             !deepLinks().pendingOpenProject();
    }, 5s));
    EXPECT_EQ(session().selectedOrganizationId(), "org-suedwind") << id;
  }
}

TEST_F(MainScaffoldTest, LinkWhileSignedOutWaitsAndTheNextWindowTakesIt) {
  showHomeWithSnapshot();
  run(state().logout());
  ASSERT_TRUE(waitForRoute(AppRoutes::kSignIn));
  // The old window is gone; its handler does nothing, the link stays pending.
  sendLink("orvanta://open-project?projectId=proj-leuchtturm");
  ASSERT_TRUE(harness::pumpUntil([&] { return deepLinks().pendingOpenProject().has_value(); }));
  harness::pumpFor(200ms);
  EXPECT_TRUE(deepLinks().pendingOpenProject().has_value());

  storeSession();
  run(session().restoreSession());
  ASSERT_TRUE(waitForRoute(AppRoutes::kHome, 15s));
  ASSERT_TRUE(harness::pumpUntil([&] {
    return home() && state().sectionNotifier().value() == ms::DesktopSection::devSetup &&
           !deepLinks().pendingOpenProject();
  }, 10s));
  EXPECT_EQ(state().devSetupProjectFilterNotifier().value(),
            std::optional<std::string>("proj-leuchtturm"));
}

TEST_F(MainScaffoldTest, AWindowFadingOutLeavesTheLinkToTheNextOne) {
  showHomeWithSnapshot();
  ms::MainScaffoldState& old = state();
  const platform::ui::Mounted mounted = platform::ui::Mounted::of(*home());
  platform::spawn(rootNavigatorKey.currentState()->pushReplacementNamed(AppRoutes::kSettings));
  ASSERT_TRUE(mounted);  // under the new route until that has faded in
  spawn(old.handleOpenProjectDeepLink({.projectId = "proj-leuchtturm"}));
  EXPECT_EQ(old.devSetupProjectFilterNotifier().value(), std::nullopt);
  ASSERT_TRUE(harness::pumpUntil([&] { return !mounted; }));

  // A link that comes meanwhile waits for the next window.
  sendLink("orvanta://open-project?projectId=proj-leuchtturm");
  ASSERT_TRUE(harness::pumpUntil([&] { return deepLinks().pendingOpenProject().has_value(); }));
  platform::spawn(rootNavigatorKey.currentState()->pushReplacementNamed(AppRoutes::kHome));
  ASSERT_TRUE(harness::pumpUntil([&] { return home() && !deepLinks().pendingOpenProject(); }, 10s));
  EXPECT_EQ(state().sectionNotifier().value(), ms::DesktopSection::devSetup);
  EXPECT_EQ(state().devSetupProjectFilterNotifier().value(),
            std::optional<std::string>("proj-leuchtturm"));
}

TEST_F(MainScaffoldTest, FailingOpenerShowsTheSnackBar) {
  showHomeWithSnapshot();
  for (OpenerAnswer answer : {OpenerAnswer::refused, OpenerAnswer::error}) {
    openerAnswer = answer;
    run(state().openUrl("https://example.org/page", "Seite"));
    ASSERT_TRUE(harness::pumpUntil([] { return !snackBarText().empty(); }));
    EXPECT_EQ(snackBarText(), currentAppLocalizations().local_snackbar_open_failed("Seite"));
    rootScaffoldMessengerKey.currentState()->removeCurrentSnackBar();
  }
}

// A load of the organizations or of the organization's projects that fails (an error status, an
// answer that is no JSON, one nested too deep, one too large) is shown as a failure, never as an
// empty account: the error panel with the load's error in the UI's language (the detail in the
// log), whose reload loads again.
constexpr char kOrganizationsRoute[] = "/my/organizations";
constexpr char kNordlichtProjectsRoute[] = "/my/organizations/org-nordlicht/projects";

struct FailedLoadCase {
  const char* name;
  const char* path;
  sandbox::Fault fault;
  // The panel shows the answer's message ("Wartung"); else that the answer could not be read.
  bool backendMessage;
};

void PrintTo(const FailedLoadCase& c, std::ostream* os) { *os << c.name; }

class FailedLoadTest : public MainScaffoldTest,
                       public ::testing::WithParamInterface<FailedLoadCase> {
 protected:
  // What the panel says, in the UI's language (English here).
  std::string panelText() const {
    return GetParam().backendMessage ? "Wartung"
                                     : currentAppLocalizations().local_error_backend_bad_answer();
  }
  // The session's own text for the failure.
  std::string sessionText() const {
    return GetParam().backendMessage ? "Wartung"
                                     : "Die Antwort des Backends unter " + sandbox.baseUrl() +
                                           " konnte nicht gelesen werden.";
  }
  // Whether the log has the failure's detail: the answer's message, else the parser's.
  bool detailLogged() const {
    const std::string list =
        std::string_view(GetParam().path) == kOrganizationsRoute ? "organizations" : "projects";
    const std::string line = "[AuthSession] The " + list + " could not be loaded: " +
                             (GetParam().backendMessage ? "Wartung" : "[json.exception.parse_error");
    return std::ranges::any_of(logs, [&](const std::string& logged) {
      return logged.starts_with(line);
    });
  }
  static bool emptyStateShows() {
    return shows("projects-no-organization") || shows("projects-empty");
  }
  static bool restartRuns() { return holder().refreshing() || holder().quiet(); }
  // Presses the panel's reload and waits for the reload it starts to end.
  static void reload() {
    ASSERT_TRUE(harness::clickById("workspace-reload"));
    ASSERT_TRUE(restartRuns());
    ASSERT_TRUE(harness::pumpUntil([] { return !restartRuns(); }, 30s));
  }
  // The error panel with the load's error, no empty state.
  void expectFailureShown() const {
    EXPECT_TRUE(errorPanelShows());
    EXPECT_EQ(textById("workspace-load-error-text"), panelText());
    EXPECT_TRUE(detailLogged()) << ::testing::PrintToString(logs);
    EXPECT_FALSE(emptyStateShows());
  }
  // With the backend answering again, the panel's reload brings the organization's projects.
  void expectProjectsAfterReload() {
    sandbox.clearFaults();
    reload();
    EXPECT_TRUE(harness::pumpUntil([] { return shows("project-tile-kompass"); }));
    EXPECT_FALSE(errorPanelShows());
    EXPECT_EQ(session().loadFailure(), std::nullopt);
    EXPECT_EQ(session().selectedOrganizationId(), "org-nordlicht");
  }
};

TEST_P(FailedLoadTest, AtSignInTheErrorPanelShowsTheFailureAndReloadLoadsAgain) {
  const FailedLoadCase& c = GetParam();
  registerMainWindowServices();
  storeToolStatusCache();
  mountApp();
  ASSERT_TRUE(waitForRoute(AppRoutes::kSignIn, 15s));
  sandbox.setFault(c.path, c.fault);
  ASSERT_TRUE(harness::clickById(AuthScreen::kSignInId));
  ASSERT_TRUE(waitForRoute(AppRoutes::kHome, 30s));
  ASSERT_TRUE(harness::pumpUntil([] { return errorPanelShows() && !restartRuns(); }, 30s));
  expectFailureShown();
  EXPECT_TRUE(shows("workspace-go-to-login"));

  // Reloaded while the backend still fails: asked again, and the failure again.
  const int requests = sandbox.requestCount(c.path);
  reload();
  EXPECT_GT(sandbox.requestCount(c.path), requests);
  expectFailureShown();

  expectProjectsAfterReload();
}

// Later, after a good start: a failed project load that leaves the list empty (a switch back to
// the organization) shows the panel; a failed organization load keeps the list it had, says so in
// a snack bar, and the projects stay.
TEST_P(FailedLoadTest, ALaterLoadThatFailsIsShownAsAFailure) {
  const FailedLoadCase& c = GetParam();
  showHomeWithSnapshot();
  ASSERT_TRUE(harness::pumpUntil([] { return shows("project-tile-kompass"); }));
  if (std::string_view(c.path) == kNordlichtProjectsRoute) {
    run(state().selectOrganization("org-suedwind"));
    sandbox.setFault(c.path, c.fault);
    EXPECT_THROW(run(state().selectOrganization("org-nordlicht")), std::exception);
    ASSERT_TRUE(harness::pumpUntil([] { return errorPanelShows() && !restartRuns(); }, 30s));
    expectFailureShown();
    expectProjectsAfterReload();
  } else {
    sandbox.setFault(c.path, c.fault);
    ASSERT_TRUE(harness::clickById("sidebar-organization-name"));
    ASSERT_TRUE(harness::pumpUntil([] { return !snackBarText().empty(); }, 30s));
    EXPECT_EQ(session().loadFailure(), sessionText());
    EXPECT_TRUE(detailLogged()) << ::testing::PrintToString(logs);
    EXPECT_FALSE(harness::findById("org-switcher-list"));
    EXPECT_TRUE(shows("project-tile-kompass"));
    EXPECT_FALSE(errorPanelShows());
    EXPECT_FALSE(emptyStateShows());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FailedLoadTest,
    ::testing::Values(
        FailedLoadCase{"Organizations500", kOrganizationsRoute,
                       sandbox::Fault::fail(500, R"({"message":"Wartung"})"), true},
        FailedLoadCase{"OrganizationsGarbage", kOrganizationsRoute, sandbox::Fault::garbageBody(),
                       false},
        FailedLoadCase{"OrganizationsDeep", kOrganizationsRoute,
                       sandbox::Fault::outsizedBody(sandbox::OutsizedBody::deepArrays), false},
        FailedLoadCase{"OrganizationsHuge", kOrganizationsRoute,
                       sandbox::Fault::outsizedBody(sandbox::OutsizedBody::huge), false},
        FailedLoadCase{"Projects500", kNordlichtProjectsRoute,
                       sandbox::Fault::fail(500, R"({"message":"Wartung"})"), true},
        FailedLoadCase{"ProjectsGarbage", kNordlichtProjectsRoute, sandbox::Fault::garbageBody(),
                       false},
        FailedLoadCase{"ProjectsDeep", kNordlichtProjectsRoute,
                       sandbox::Fault::outsizedBody(sandbox::OutsizedBody::deepObjects), false},
        FailedLoadCase{"ProjectsHuge", kNordlichtProjectsRoute,
                       sandbox::Fault::outsizedBody(sandbox::OutsizedBody::huge), false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace orvanta::testing_support
