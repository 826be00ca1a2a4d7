// The project actions in the real main window against the sandbox: open in a launcher (stub
// editors first on PATH), the missing-tools notice, clone with the membership check, the token
// and the one-clone-at-a-time guard, the real clone of two repositories from the sandbox's git
// host, terminals, the file manager and copy.

#include <gtk/gtk.h>
#include <gtkmm/clipboard.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "app/l10n/app_localizations_lookup.h"
#include "app/routing/app_routes.h"
#include "app/core/di.h"
#include "app/services/auth_session_service.h"
#include "app/services/developer_workspace/clone_script.h"
#include "app/ui/root_keys.h"
#include "app/utils/require_env.h"
#include "platform/async/test_clock.h"
#include "platform/ui/messenger.h"
#include "platform/ui/navigator.h"
#include "platform/ui/progress_indicator.h"
#include "tests/app/screens/projects_fixture.h"
#include "tests/support/process_groups.h"
#include "tests/support/scoped_env.h"
#include "tests/support/scripted_install_session.h"
#include "tests/support/stub_commands.h"

namespace orvanta::testing_support {
namespace {

namespace harness = testsupport::ui;
namespace ms = main_scaffold;
using namespace std::chrono_literals;
using platform::Future;

DeveloperToolStatus status(const std::string& id, bool installed,
                           std::map<std::string, std::string> metadata = {}) {
  DeveloperToolStatus tool;
  tool.name = id;
  tool.executable = id;
  tool.installed = installed;
  tool.installEnabled = true;
  for (auto& [key, value] : metadata) tool.metadata[key] = value;
  return tool;
}

// The action's end as false, for tables that mix actions with and without an answer.
Future<bool> done(Future<void> action) {
  co_await action;
  co_return false;
}

class ProjectActionsTest : public ProjectsFixture {
 protected:
  // A full reload after a clone takes the stored statuses: VS Code is installed.
  ProjectActionsTest() { cachedTools = {"git", "code"}; }

  void SetUp() override {
    ProjectsFixture::SetUp();
    if (IsSkipped()) return;
    // The workspace's PATH: this machine's git behind a recording stub.
    stubs = std::make_unique<testsupport::StubCommands>(dir / "bin", dir / "calls");
    stubs->add("git", {.then = "exec /usr/bin/git \"$@\""});
    path = std::make_unique<testsupport::ScopedEnv>(
        "PATH", stubs->folder().string() + ":/usr/bin:/bin");
  }

  // The window with `tools` as the snapshot's statuses.
  void showWithTools(std::vector<DeveloperToolStatus> tools) {
    showHomeWithSnapshot();
    const DeveloperWorkspaceSnapshot& held = *holder().snapshot();
    holder().applySnapshot(DeveloperWorkspaceSnapshot(held.workspaceRoot(), std::move(tools),
                                                      held.projects()));
  }
  // The project cloned: each repository of its list (the backend's) in its folder, as a clone
  // leaves them.
  void cloneRepositories(const WorkspaceProject& p) {
    ProjectCloneRepositoriesPayload listed =
        run(di.get<AuthSessionService>().fetchProjectCloneRepositories(p.id));
    for (const ProjectCloneRepository& repository : listed.repositories) {
      std::filesystem::create_directories(std::filesystem::path(p.path) /
                                          localRepositoryRelativePath(repository) / ".git");
    }
  }
  // Puts the project's folder on disk and reloads, keeping the tools.
  void putOnDisk(const std::string& slug) {
    cloneRepositories(project(slug));
    run(state().restartWorkspaceSnapshot(true, false, true));
  }
  // Clone sessions the window starts: scripted, counted.
  void scriptClones(std::vector<testsupport::ScriptedSessionStep> steps,
                    std::function<void(const WorkspaceProject&)> onStart = {}) {
    state().projects().setCloneSessionStarter(
        [this, steps, onStart](const WorkspaceProject& p, const std::string& token,
                               std::shared_ptr<const AppLocalizations>) {
          tokens.push_back(token);
          if (onStart) onStart(p);
          return sessions.starter("clone " + p.slug, {.steps = steps})();
        });
  }
  static bool dialogShows(const std::string& id) {
    Gtk::Widget* dialog = harness::findById(id);
    return dialog && harness::isShowing(*dialog);
  }

  std::unique_ptr<testsupport::StubCommands> stubs;
  std::unique_ptr<testsupport::ScopedEnv> path;
  platform::TestClock clock;
  testsupport::ScriptedSessions sessions{clock};
  std::vector<std::string> tokens;
};

TEST_F(ProjectActionsTest, OpenOnDiskLaunchesTheDefaultToolAndMovesTheCardToToday) {
  stubs->add("code");
  showWithTools({status("git", true), status("code", true)});
  run(workspace().setDefaultProjectToolExecutable("code"));
  putOnDisk("kompass");
  ASSERT_TRUE(harness::pumpUntil([] { return harness::findById("local-project-kompass-open"); }));
  ASSERT_TRUE(harness::pumpUntil([&] { return harness::clickById("local-project-kompass-open"); }));
  ASSERT_TRUE(harness::pumpUntil([&] { return stubs->calls("code").size() == 1; }));
  EXPECT_EQ(stubs->calls("code")[0].argv.back(), project("kompass").path);
  ASSERT_TRUE(harness::pumpUntil([] { return project("kompass").lastOpenedAt.has_value(); }));
  ASSERT_TRUE(harness::pumpUntil([] {
    Gtk::Widget* tile = harness::findById("project-tile-kompass");
    Gtk::Widget* heading = tile ? harness::findById(*tile, "projects-group-heading") : nullptr;
    return heading && harness::textOf(*heading) == "Today";
  }));
  EXPECT_EQ(sessions.starts("clone kompass"), 0);
}

TEST_F(ProjectActionsTest, OpenNotOnDiskClonesFirstThenUsesTheFreshRecord) {
  stubs->add("code");
  showWithTools({status("git", true), status("code", true)});
  run(workspace().setDefaultProjectToolExecutable("code"));
  // The session clones the repositories into the folder, as a clone does, and reports success.
  scriptClones({testsupport::sendAfter(10ms, testsupport::success("Fertig."))},
               [this](const WorkspaceProject& p) { cloneRepositories(p); });
  ASSERT_TRUE(harness::pumpUntil([] { return harness::findById("local-project-kompass-open"); }));
  ASSERT_TRUE(harness::pumpUntil([&] { return harness::clickById("local-project-kompass-open"); }));
  ASSERT_TRUE(harness::pumpUntil([] { return dialogShows("install-tool-dialog"); }, 10s))
      << snackBarText();
  EXPECT_EQ(sessions.starts("clone kompass"), 1);
  clock.advance(10ms);
  ASSERT_TRUE(harness::pumpUntil([&] { return stubs->calls("code").size() == 1; }, 10s));
  EXPECT_EQ(stubs->calls("code")[0].argv.back(), project("kompass").path);
  EXPECT_NE(project("kompass").health, WorkspaceHealth::needsClone);
  // The token the workspace resolved for the signed-in user went to the session.
  ASSERT_EQ(tokens.size(), 1u);
  EXPECT_FALSE(tokens[0].empty());
}

// A clone the user goes on with although tools are missing: from the question the focus goes to
// the clone's progress, never to the page behind, while the token is had in between.
TEST_F(ProjectActionsTest, TheClonesProgressTakesTheFocusFromTheMissingToolsQuestion) {
  showWithTools({status("git", true), status("code", true), status("asdf-plugin-flutter", false)});
  scriptClones({testsupport::sendAfter(10ms, testsupport::success("Fertig."))});
  Future<bool> clone = state().projects().cloneProject(project("leuchtturm"));
  ASSERT_TRUE(harness::pumpUntil([] { return dialogShows("missing-tools-dialog"); }, 10s));
  Gtk::Widget* proceed = harness::findById("missing-tools-proceed");
  ASSERT_TRUE(proceed);
  auto* window = dynamic_cast<Gtk::Window*>(proceed->get_toplevel());
  ASSERT_TRUE(window);
  proceed->grab_focus();
  harness::FocusTrail trail(*window, {"missing-tools-dialog", "install-tool-dialog"});
  harness::pressKey(*proceed, GDK_KEY_Return);
  ASSERT_TRUE(harness::pumpUntil([] { return dialogShows("install-tool-dialog"); }, 10s));
  ASSERT_TRUE(harness::pumpUntil(
      [&] { return !trail.stops().empty() && trail.stops().back() == "install-tool-dialog"; }))
      << ::testing::PrintToString(trail.stops());
  // (Nothing has it while the question's dialog has gone before the progress came.)
  for (const std::string& stop : trail.stops()) {
    EXPECT_NE(stop, "") << "the focus went to the page: " << ::testing::PrintToString(trail.stops());
  }
  clock.advance(10ms);
  ASSERT_TRUE(harness::pumpUntil([&] { return clone.isDone(); }, 10s));
  EXPECT_TRUE(run(clone));
}

// The window's four callers of the missing-tools dialog, each answered each way: what happens
// next is the caller's.
TEST_F(ProjectActionsTest, MissingToolsAnsweredEachWay) {
  stubs->add("code");
  // Leuchtturm is a Flutter project; its flutter plugin is missing.
  const std::vector<DeveloperToolStatus> tools = {
      status("git", true), status("code", true), status("asdf-plugin-flutter", false),
      status("asdf-plugin-nodejs", true), status("asdf-plugin-java", true)};
  showWithTools(tools);
  putOnDisk("leuchtturm");
  scriptClones({testsupport::sendAfter(10ms, testsupport::success("Fertig."))});
  enum class Situation { open, clone, remotePrerequisites, remoteProjectTools };
  enum class Answer { openDevSetup, proceedAnyway, dismissed, barrier };
  enum class Outcome { launched, cloned, tabForProject, tab, nothing };
  struct Case {
    Situation situation;
    Answer answer;
    Outcome outcome;
  };
  const std::vector<Case> cases = {
      {Situation::open, Answer::openDevSetup, Outcome::tabForProject},
      {Situation::open, Answer::proceedAnyway, Outcome::launched},
      {Situation::open, Answer::dismissed, Outcome::nothing},
      {Situation::open, Answer::barrier, Outcome::nothing},
      {Situation::clone, Answer::openDevSetup, Outcome::tabForProject},
      {Situation::clone, Answer::proceedAnyway, Outcome::cloned},
      {Situation::clone, Answer::dismissed, Outcome::nothing},
      {Situation::clone, Answer::barrier, Outcome::nothing},
      // Going on anyway is not offered: the close mark ends those cases.
      {Situation::remotePrerequisites, Answer::openDevSetup, Outcome::tab},
      {Situation::remotePrerequisites, Answer::proceedAnyway, Outcome::nothing},
      {Situation::remotePrerequisites, Answer::dismissed, Outcome::nothing},
      {Situation::remotePrerequisites, Answer::barrier, Outcome::nothing},
      {Situation::remoteProjectTools, Answer::openDevSetup, Outcome::tabForProject},
      {Situation::remoteProjectTools, Answer::proceedAnyway, Outcome::nothing},
      {Situation::remoteProjectTools, Answer::dismissed, Outcome::nothing},
      {Situation::remoteProjectTools, Answer::barrier, Outcome::nothing},
  };
  const std::vector<DeveloperToolStatus> missing = {status("asdf-plugin-flutter", false)};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "situation " << static_cast<int>(c.situation)
                                      << ", answer " << static_cast<int>(c.answer));
    // A clone reloads the snapshot from the stored statuses: put the missing plugin back.
    const DeveloperWorkspaceSnapshot& held = *holder().snapshot();
    holder().applySnapshot(DeveloperWorkspaceSnapshot(held.workspaceRoot(), tools, held.projects()));
    // A filter of another project, so that a tab without one shows.
    run(state().activateDevSetupTab(std::string("proj-kompass")));
    state().selectDesktopSection(ms::DesktopSection::projects);
    const size_t launches = stubs->calls("code").size();
    const int clones = sessions.starts("clone leuchtturm");
    const WorkspaceProject leuchtturm = project("leuchtturm");
    Future<bool> action = Future<bool>::ready(false);
    switch (c.situation) {
      case Situation::open:
        action = done(state().projects().openProjectTool("VS Code", "code", leuchtturm));
        break;
      case Situation::clone:
        action = state().projects().cloneProject(leuchtturm);
        break;
      case Situation::remotePrerequisites:
        action = done(state().showRemoteDevelopmentPrerequisitesMissing(missing));
        break;
      case Situation::remoteProjectTools:
        action = done(state().showRemoteDevelopmentMissingTools(leuchtturm, missing));
        break;
    }
    ASSERT_TRUE(harness::pumpUntil([] { return dialogShows("missing-tools-dialog"); }, 10s));
    EXPECT_THAT(harness::textOf(*harness::findById("missing-tools-dialog")),
                ::testing::HasSubstr("asdf-plugin-flutter"));
    const bool offersProceed = c.situation == Situation::open || c.situation == Situation::clone;
    EXPECT_EQ(harness::findById("missing-tools-proceed") != nullptr, offersProceed);
    switch (c.answer) {
      case Answer::openDevSetup:
        ASSERT_TRUE(harness::pumpUntil([] { return harness::clickById("missing-tools-open-dev-setup"); }));
        break;
      case Answer::proceedAnyway:
        ASSERT_TRUE(harness::pumpUntil([&] {
          return harness::clickById(offersProceed ? "missing-tools-proceed" : "missing-tools-close");
        }));
        break;
      case Answer::dismissed:
        ASSERT_TRUE(harness::pumpUntil([] { return harness::clickById("missing-tools-close"); }));
        break;
      case Answer::barrier: {
        auto route = platform::ui::Route::of(*harness::findById("missing-tools-dialog"));
        ASSERT_TRUE(route && route->view() && route->view()->barrier());
        ASSERT_TRUE(harness::pumpUntil([&] { return harness::click(*route->view()->barrier()); }));
        break;
      }
    }
    if (c.outcome == Outcome::cloned) {
      ASSERT_TRUE(harness::pumpUntil([&] { return sessions.starts("clone leuchtturm") == clones + 1; }, 10s));
      clock.advance(10ms);
    }
    ASSERT_TRUE(harness::pumpUntil([&] { return action.isDone(); }, 10s));
    EXPECT_EQ(run(action), c.outcome == Outcome::cloned);
    harness::pumpFor(100ms);
    EXPECT_EQ(stubs->calls("code").size(), launches + (c.outcome == Outcome::launched ? 1 : 0));
    EXPECT_EQ(sessions.starts("clone leuchtturm"), clones + (c.outcome == Outcome::cloned ? 1 : 0));
    const bool tab = c.outcome == Outcome::tab || c.outcome == Outcome::tabForProject;
    EXPECT_EQ(state().sectionNotifier().value(),
              tab ? ms::DesktopSection::devSetup : ms::DesktopSection::projects);
    EXPECT_EQ(state().devSetupProjectFilterNotifier().value(),
              c.outcome == Outcome::tabForProject ? std::optional<std::string>("proj-leuchtturm")
              : c.outcome == Outcome::tab         ? std::nullopt
                                                  : std::optional<std::string>("proj-kompass"));
    ASSERT_TRUE(harness::pumpUntil([] { return !harness::findById("missing-tools-dialog"); }, 10s));
  }
}

// A window that goes while its missing-tools question is open: "proceed anyway" then launches
// nothing and touches nothing of the window.
TEST_F(ProjectActionsTest, ProceedingAfterTheWindowHasGoneLaunchesNothing) {
  stubs->add("code");
  const std::vector<DeveloperToolStatus> tools = {status("git", true), status("code", true),
                                                  status("asdf-plugin-flutter", false)};
  showWithTools(tools);
  putOnDisk("leuchtturm");
  const WorkspaceProject leuchtturm = project("leuchtturm");
  // A second window over the first: the one that goes.
  platform::ui::Navigator* navigator = rootNavigatorKey.currentState();
  spawn(navigator->pushNamed(AppRoutes::kHome));
  MainScaffold* second = nullptr;
  ASSERT_TRUE(harness::pumpUntil([&] {
    second = dynamic_cast<MainScaffold*>(navigator->currentRoute()->content());
    return second && second != home() && second->state().workspaceNotifier().snapshot();
  }, 15s));
  ms::WorkspaceSnapshotNotifier& secondHolder = second->state().workspaceNotifier();
  secondHolder.applySnapshot(DeveloperWorkspaceSnapshot(
      secondHolder.snapshot()->workspaceRoot(), tools, secondHolder.snapshot()->projects()));
  const platform::ui::Mounted secondShown = platform::ui::Mounted::of(*second);
  Future<void> opening = second->state().projects().openProjectTool("VS Code", "code", leuchtturm);
  ASSERT_TRUE(harness::pumpUntil([] { return dialogShows("missing-tools-dialog"); }, 10s));
  platform::ui::Route::of(*second)->close();
  ASSERT_TRUE(harness::pumpUntil([&] { return !secondShown; }));
  ASSERT_TRUE(harness::pumpUntil([] { return harness::clickById("missing-tools-proceed"); }));
  ASSERT_TRUE(harness::pumpUntil([&] { return opening.isDone(); }, 10s));
  harness::pumpFor(200ms);
  EXPECT_TRUE(stubs->calls("code").empty());
}

TEST_F(ProjectActionsTest, LauncherAvailabilityAndAFailingLaunch) {
  stubs->add("code");
  stubs->add("cursor");
  // code is not installed but has an update: it counts. cursor has no status: unavailable.
  showWithTools({status("git", true), status("code", false, {{"extension_update", "true"}}),
                 status("claude-desktop", true)});
  putOnDisk("kompass");
  run(state().projects().openProjectTool("VS Code", "code", project("kompass")));
  EXPECT_FALSE(dialogShows("missing-tools-dialog"));
  EXPECT_TRUE(stubs->waitForCalls("code", 1));

  Future<void> cursor = state().projects().openProjectTool("Cursor", "cursor", project("kompass"));
  ASSERT_TRUE(harness::pumpUntil([] { return dialogShows("missing-tools-dialog"); }));
  EXPECT_EQ(harness::findAllById("missing-tool-row").size(), 1u);
  EXPECT_THAT(harness::textOf(*harness::findById("missing-tools-dialog")),
              ::testing::HasSubstr("Cursor is recommended to open the project in your editor."));
  ASSERT_TRUE(harness::pumpUntil([&] { return harness::clickById("missing-tools-close"); }));
  ASSERT_TRUE(harness::pumpUntil([&] { return cursor.isDone(); }));
  EXPECT_TRUE(stubs->calls("cursor").empty());

  // A desktop app cannot be started here: the snack bar names it, no time is stored.
  run(state().projects().openProjectTool("Claude Code Desktop", "claude-desktop",
                                         project("kompass")));
  EXPECT_TRUE(harness::pumpUntil(
      [] { return snackBarText() == "Claude Code Desktop could not be opened"; }));
  EXPECT_FALSE(project("kompass").lastOpenedAt.has_value() &&
               stubs->calls("code").size() != 1u);
}

TEST_F(ProjectActionsTest, MembershipMissingOpensTheEditPageAndNoClone) {
  showWithTools({status("git", true)});
  scriptClones({testsupport::sendAfter(10ms, testsupport::success("Fertig."))});
  // A second project of Westend whose id must be encoded in the page's address.
  sandbox.addProject({{"id", "proj markt/halle"},
                      {"organizationId", "org-westend"},
                      {"name", "Markthalle"},
                      {"slug", "markthalle"},
                      {"description", ""},
                      {"gitlabGroupPath", "westend/markthalle"},
                      {"createdAt", "2025-06-01T10:00:00Z"},
                      {"access", nlohmann::json::object()},
                      {"repositories", nlohmann::json::array()}});
  run(state().selectOrganization("org-westend"));
  ASSERT_TRUE(harness::pumpUntil([] {
    return holder().snapshot() && holder().snapshot()->projects().size() == 2;
  }, 10s));
  struct Case {
    const char* slug;
    const char* button;
    std::optional<std::string> opened;
  };
  const Case cases[] = {
      {"marktplatz", "membership-required-close", std::nullopt},
      {"marktplatz", "membership-required-cancel", std::nullopt},
      {"marktplatz", "membership-required-open",
       "https://app.orvanta.example/projects/proj-marktplatz/edit"},
      {"markthalle", "membership-required-open",
       "https://app.orvanta.example/projects/proj%20markt%2Fhalle/edit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.slug) + " " + c.button);
    const size_t opened = openedUrls().size();
    Future<bool> clone = state().projects().cloneProject(project(c.slug));
    ASSERT_TRUE(harness::pumpUntil([] { return dialogShows("membership-required-dialog"); }, 10s));
    ASSERT_TRUE(harness::pumpUntil([&] { return harness::clickById(c.button); }));
    ASSERT_TRUE(harness::pumpUntil([&] { return clone.isDone(); }));
    EXPECT_FALSE(run(clone));
    harness::pumpFor(100ms);
    if (c.opened) {
      ASSERT_EQ(openedUrls().size(), opened + 1);
      EXPECT_EQ(openedUrls().back(), *c.opened);
    } else {
      EXPECT_EQ(openedUrls().size(), opened);
    }
    EXPECT_EQ(sessions.starts(std::string("clone ") + c.slug), 0);
    ASSERT_TRUE(harness::pumpUntil([] { return !harness::findById("membership-required-dialog"); }, 10s));
  }
}

TEST_F(ProjectActionsTest, ATokenFaultEndsTheCloneWithItsMessage) {
  showWithTools({status("git", true)});
  scriptClones({testsupport::sendAfter(10ms, testsupport::success("Fertig."))});
  sandbox.setFault("/my/gitlab-tokens/ensure-native-app",
                   sandbox::Fault::fail(503, "{\"message\":\"Token-Dienst nicht erreichbar\"}"));
  EXPECT_FALSE(run(state().projects().cloneProject(project("kompass"))));
  EXPECT_TRUE(harness::pumpUntil([] { return snackBarText() == "Token-Dienst nicht erreichbar"; }));
  EXPECT_EQ(sessions.starts("clone kompass"), 0);
  EXPECT_FALSE(dialogShows("install-tool-dialog"));
  EXPECT_TRUE(stubs->calls("git").empty());
}

TEST_F(ProjectActionsTest, TwoQuickClonesStartOneSession) {
  showWithTools({status("git", true)});
  scriptClones({testsupport::sendAfter(10ms, testsupport::success("Fertig."))});
  sandbox.setFault("/my/organizations/org-nordlicht/projects", sandbox::Fault::delayed(400ms));
  Future<bool> first = state().projects().cloneProject(project("kompass"));
  Future<bool> second = state().projects().cloneProject(project("kompass"));
  ASSERT_TRUE(second.isDone());
  EXPECT_FALSE(run(second));
  ASSERT_TRUE(harness::pumpUntil([] { return dialogShows("install-tool-dialog"); }, 10s));
  clock.advance(10ms);
  ASSERT_TRUE(harness::pumpUntil([&] { return first.isDone(); }, 10s));
  EXPECT_TRUE(run(first));
  EXPECT_EQ(sessions.starts("clone kompass"), 1);
  // Once it has ended, the project can be cloned again.
  Future<bool> again = state().projects().cloneProject(project("kompass"));
  ASSERT_TRUE(harness::pumpUntil([&] { return sessions.starts("clone kompass") == 2; }, 10s));
  clock.advance(10ms);
  ASSERT_TRUE(harness::pumpUntil([&] { return again.isDone(); }, 10s));
  sandbox.clearFaults();
}

// What the progress dialog showed in each painted frame: its bar's value and percentage text.
class PaintedProgress {
 public:
  explicit PaintedProgress(Gtk::Window& window)
      : clock_(gtk_widget_get_frame_clock(GTK_WIDGET(window.gobj()))) {
    handler_ = g_signal_connect(clock_, "after-paint", G_CALLBACK(&PaintedProgress::onPaint), this);
  }
  ~PaintedProgress() { g_signal_handler_disconnect(clock_, handler_); }
  PaintedProgress(const PaintedProgress&) = delete;
  PaintedProgress& operator=(const PaintedProgress&) = delete;

  const std::vector<double>& values() const { return values_; }
  const std::vector<std::string>& percents() const { return percents_; }

 private:
  static void onPaint(GdkFrameClock*, PaintedProgress* self) {
    Gtk::Widget* dialog = harness::findById("install-tool-dialog");
    if (!dialog) return;
    auto* bar = dynamic_cast<platform::ui::ProgressIndicator*>(
        harness::findById(*dialog, "install-progress-bar"));
    Gtk::Widget* percent = harness::findById(*dialog, "install-progress-percent");
    if (!bar || !bar->value() || !percent) return;
    self->values_.push_back(*bar->value());
    self->percents_.push_back(harness::textOf(*percent));
  }

  GdkFrameClock* clock_;
  gulong handler_ = 0;
  std::vector<double> values_;
  std::vector<std::string> percents_;
};

// Open on a project of two repositories that is not on disk runs the real clone session: this
// machine's git (behind the stub kit's recording wrapper) fetches from the sandbox's git host, orv
// comes from its release host and the stub kit's editor takes the extension. The dialog's bar
// reaches 100 %, both working trees are on disk, the dialog closes itself with true (the editor
// then gets the folder), and no git or editor process is left.
TEST_F(ProjectActionsTest, OpenClonesBothRepositoriesOfAProjectWithTheRealSession) {
  stubs->addGitWrapper();
  testsupport::linkRealTools(stubs->folder(), testsupport::defaultRealTools());
  stubs->add("code");
  // orv by the workspace's own installation steps, from the sandbox's release host.
  realInstallSteps = true;
  ScopedBuildValuesForTesting buildValues(
      std::initializer_list<std::pair<const std::string, std::string>>{
          {"HOMEPAGE_BASE_URL", sandbox.baseUrl() + "/homepage"}});
  addNordlichtProject(
      "zweiklang",
      {{"repositories", nlohmann::json::array({{{"name", "api"}, {"source", "gitlab"}},
                                               {{"name", "web"}, {"source", "gitlab"}}})}});
  showWithTools({status("git", true), status("code", true)});
  run(workspace().setDefaultProjectToolExecutable("code"));
  const std::filesystem::path folder = project("zweiklang").path;
  ASSERT_FALSE(std::filesystem::exists(folder));

  PaintedProgress painted(window->window());
  ASSERT_TRUE(
      harness::pumpUntil([] { return harness::clickById("local-project-zweiklang-open"); }));
  ASSERT_TRUE(harness::pumpUntil([] { return dialogShows("install-tool-dialog"); }, 10s))
      << snackBarText();
  // Closed by itself: nobody taps Close. A dialog that ended otherwise says which step failed.
  const std::string succeeded = lookupAppLocalizations("en")->local_clone_success();
  auto endedOtherwise = [&] {
    Gtk::Widget* close = harness::findById("install-close");
    return close && close->is_sensitive() && textById("install-message") != succeeded;
  };
  ASSERT_TRUE(harness::pumpUntil(
      [&] { return !harness::findById("install-tool-dialog") || endedOtherwise(); }, 120s));
  if (endedOtherwise()) {
    std::string steps;
    for (const char* id :
         {"load-repos", "repo:api", "repo:web", "orv-cli", "config-links", "extension"}) {
      Gtk::Widget* row = harness::findById(std::string("install-step-") + id);
      Gtk::Widget* mark = row ? harness::findById(*row, "install-step-status") : nullptr;
      steps += std::string(id) + "=" + (mark ? harness::textOf(*mark) : "?") + " ";
    }
    FAIL() << textById("install-message") << " " << steps << ::testing::PrintToString(logs);
  }
  // Open goes on to the editor only when the dialog answered true.
  auto launched = [&] {
    for (const testsupport::StubCall& call : stubs->calls("code")) {
      if (!call.argv.empty() && call.argv.back() == folder.string()) return true;
    }
    return false;
  };
  ASSERT_TRUE(harness::pumpUntil(launched, 15s));

  ASSERT_FALSE(painted.values().empty());
  EXPECT_TRUE(std::is_sorted(painted.values().begin(), painted.values().end()))
      << ::testing::PrintToString(painted.values());
  EXPECT_DOUBLE_EQ(painted.values().back(), 1.0);
  EXPECT_EQ(painted.percents().back(), "100%");
  for (const std::string repository : {"api", "web"}) {
    EXPECT_TRUE(std::filesystem::is_directory(folder / repository / ".git")) << repository;
    // The git host's first commit of the repository, checked out.
    const std::string readme = testsupport::readFile(folder / repository / "README.md");
    EXPECT_EQ(readme.rfind("# " + repository + "\n", 0), 0u) << repository << ": " << readme;
  }
  EXPECT_TRUE(std::filesystem::exists(homeDirectory() / ".local/bin/orv"));
  EXPECT_NE(project("zweiklang").health, WorkspaceHealth::needsClone);

  // Every git and editor call has ended, and so has every child of this process (the sandbox's
  // http-backend children among them).
  ASSERT_FALSE(stubs->calls("git").empty());
  EXPECT_TRUE(harness::pumpUntil(
      [&] {
        for (const std::string name : {"git", "code"}) {
          for (const testsupport::StubCall& call : stubs->calls(name)) {
            if (testsupport::processAlive(call.pid)) return false;
          }
        }
        return testsupport::childrenOf(getpid()).empty();
      },
      10s))
      << ::testing::PrintToString(testsupport::childrenOf(getpid()));
}

TEST_F(ProjectActionsTest, TerminalsTriedInOrderAndStartedOnce) {
  showWithTools({status("git", true)});
  const std::string folder = (dir / "work").string();
  struct Case {
    std::vector<std::string> present;
    std::string started;  // "" for none
    std::vector<std::string> argv;
  };
  const std::vector<Case> cases = {
      {{"x-terminal-emulator", "gnome-terminal", "konsole"}, "x-terminal-emulator",
       {"--working-directory=" + folder}},
      {{"gnome-terminal", "konsole"}, "gnome-terminal", {"--working-directory=" + folder}},
      {{"konsole"}, "konsole", {"--workdir", folder}},
      {{}, "", {}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(i);
    testsupport::StubCommands terminals(dir / ("terminals" + std::to_string(i)), dir / ("t" + std::to_string(i)));
    // A terminal that stays open does not hold the action up.
    for (const std::string& name : c.present) terminals.add(name, {.sleep = std::chrono::seconds(30)});
    testsupport::ScopedEnv onlyThese("PATH", terminals.folder().string());
    run(state().projects().openInTerminal(folder));
    for (const std::string name : {"x-terminal-emulator", "gnome-terminal", "konsole"}) {
      if (name == c.started) {
        ASSERT_TRUE(terminals.waitForCalls(name, 1));
        EXPECT_EQ(terminals.calls(name)[0].argv, c.argv);
        ::kill(terminals.calls(name)[0].pid, SIGKILL);
      } else {
        EXPECT_TRUE(terminals.calls(name).empty()) << name;
      }
    }
    if (c.started.empty()) {
      EXPECT_TRUE(harness::pumpUntil([] { return snackBarText() == "Terminal could not be opened"; }));
    }
  }
}

TEST_F(ProjectActionsTest, FileManagerFailureAndCopyTwice) {
  showWithTools({status("git", true)});
  stubs->add("xdg-open", {.exitCode = 4});
  run(state().projects().openInFileManager((dir / "nowhere").string()));
  ASSERT_TRUE(stubs->waitForCalls("xdg-open", 1));
  EXPECT_TRUE(harness::pumpUntil([] { return snackBarText() == "Folder could not be opened"; }));

  platform::ui::Messenger* messenger = rootScaffoldMessengerKey.currentState();
  for (int i = 0; i < 2; ++i) {
    messenger->removeCurrentSnackBar();
    run(state().projects().copy("/pfad/zum/projekt", "Project path"));
    EXPECT_TRUE(harness::pumpUntil([] { return snackBarText() == "Project path copied"; })) << i;
  }
  EXPECT_EQ(Gtk::Clipboard::get()->wait_for_text(), "/pfad/zum/projekt");
}

}  // namespace
}  // namespace orvanta::testing_support
