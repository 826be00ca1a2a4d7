// The main window's reactions to the install queue's tasks over the real queue and the developer
// workspace: the tool refreshes after a task, run one at a time in one chain, and the Docker
// Desktop confirmation a waiting task asks for (a scripted session sends the code).

#include <gtest/gtest.h>

#include <algorithm>

#include "app/l10n/local_client_messages.h"
#include "app/screens/main_scaffold/dev_setup/tool_dialogs.h"
#include "platform/async/run_loop.h"
#include "app/ui/app_localizations_scope.h"
#include "app/ui/root_keys.h"
#include "platform/ui/messenger.h"
#include "platform/async/test_clock.h"
#include "platform/ui/navigator.h"
#include "tests/app/screens/main_window_fixture.h"
#include "tests/support/scripted_install_session.h"
#include "tests/support/stub_commands.h"

namespace orvanta::testing_support {
namespace {

namespace harness = testsupport::ui;
namespace ms = main_scaffold;
using namespace std::chrono_literals;

// Exercises the window's tool actions from call to visible result. The fixture tests first show
// the home view with a snapshot, then call the dev setup actions and pump the run loop until
// futures, snack bars or dialogs reach the expected state, and finally compare snapshot, cache and
// queue. Scripted sessions move only when their own test clock advances, so each advance is
// followed by pumping before anything is checked. The two table tests need no window: they select
// English texts and compare the wording derived from a tool status and an operation.
DeveloperToolStatus toolStatus(const std::string& id) {
  DeveloperToolStatus status;
  status.name = id;
  status.executable = id;
  return status;
}

// Matches on the executable, so giving a status a display name such as "Docker" does not affect
// the lookup. The result points into the vector passed in and is valid only as long as that
// vector; a missing tool gives nullptr, which is why several tests assert the pointer before
// reading through it.
const DeveloperToolStatus* toolIn(const std::vector<DeveloperToolStatus>& tools,
                                  const std::string& id) {
  auto found = std::find_if(tools.begin(), tools.end(),
                            [&](const DeveloperToolStatus& tool) { return tool.executable == id; });
  return found == tools.end() ? nullptr : &*found;
}

class DevSetupActionsTest : public MainWindowFixture {
 protected:
  // Set in the constructor because googletest runs it before SetUp. The tests below rely on
  // exactly these two tools, for instance when they expect two statuses after a refresh.
  DevSetupActionsTest() { cachedTools = {"git", "docker"}; }
};

// Two refreshes overlap and a project reload lands in between: the second refresh starts only when
// the first has ended, from the snapshot held then, and each puts only its own tools into the
// snapshot held at its end, so neither the other's statuses nor the reload are undone.
TEST_F(DevSetupActionsTest, RefreshesRunOneAtATimeAndKeepWhatOthersChanged) {
  if (IsSkipped()) return;
  showHomeWithSnapshot();
  // Docker has to start as installed, otherwise the later "not installed" would not prove that the
  // refresh wrote anything.
  ASSERT_TRUE(toolIn(holder().snapshot()->tools(), "docker")->installed);
  // Keeps docker's inspection open until the release below, which makes the overlap certain
  // instead of a matter of timing.
  catalog.hold("docker");
  platform::Future<void> dockerRefresh =
      state().devSetup().refreshToolsAfterInstall("docker", false);
  // Waits until docker's inspection has really begun. Without this the git refresh and the reload
  // could come before it, and the test would no longer cover the overlap.
  ASSERT_TRUE(harness::pumpUntil([&] { return !catalog.started().empty(); }));
  platform::Future<void> gitRefresh = state().devSetup().refreshToolsAfterInstall("git", false);

  // A project reload while docker is inspected.
  DeveloperWorkspaceSnapshot reloaded = *holder().snapshot();
  WorkspaceProject project;
  project.id = "p-new";
  project.name = "Neu";
  std::vector<WorkspaceProject> projects = reloaded.projects();
  projects.push_back(project);
  // Keeps the tools as they are and changes only the projects, so this snapshot still says docker
  // is installed. The docker refresh must later change that status without dropping the added
  // project.
  holder().applySnapshot(
      DeveloperWorkspaceSnapshot(reloaded.workspaceRoot(), reloaded.tools(), projects));

  // An absence can only be shown by giving it time: a git inspection that wrongly ran beside
  // docker's would appear in the started list during these 100 ms.
  harness::pumpFor(100ms);
  EXPECT_EQ(catalog.started(), std::vector<std::string>{"docker"});
  catalog.release("docker");
  ASSERT_TRUE(harness::pumpUntil([&] { return dockerRefresh.isDone() && gitRefresh.isDone(); }));
  // The order proves there was no overlap; with parallel refreshes "start git" would stand before
  // "end docker".
  EXPECT_EQ(catalog.log(),
            (std::vector<std::string>{"start docker", "end docker", "start git", "end git"}));

  const DeveloperWorkspaceSnapshot& shown = *holder().snapshot();
  ASSERT_TRUE(toolIn(shown.tools(), "docker"));
  // Also guards against the second refresh: had git written back a snapshot taken before docker
  // ended, docker would read as installed again.
  EXPECT_FALSE(toolIn(shown.tools(), "docker")->installed);
  ASSERT_TRUE(toolIn(shown.tools(), "git"));
  EXPECT_EQ(toolIn(shown.tools(), "git")->versionLabel, "1.0.1");
  // Still two statuses, so a refreshed status replaces its old entry instead of being added beside
  // it.
  EXPECT_EQ(shown.tools().size(), 2u);
  ASSERT_EQ(shown.projects().size(), projects.size());
  EXPECT_EQ(shown.projects().back().id, "p-new");

  // The cache holds both re-inspections.
  ToolStatusList cached = run(workspace().loadPersistedToolStatuses());
  // The persisted list is checked apart from the snapshot, since a refresh could update one and
  // lose the other. The list itself may be absent, hence the assertion before it is dereferenced.
  ASSERT_TRUE(cached);
  ASSERT_TRUE(toolIn(*cached, "docker"));
  EXPECT_FALSE(toolIn(*cached, "docker")->installed);
  ASSERT_TRUE(toolIn(*cached, "git"));
  EXPECT_EQ(toolIn(*cached, "git")->versionLabel, "1.0.1");
}

// A refresh whose inspection fails changes nothing and does not stop the next one.
TEST_F(DevSetupActionsTest, FailingRefreshKeepsSnapshotAndChainGoesOn) {
  if (IsSkipped()) return;
  showHomeWithSnapshot();
  // A copy, not a reference, because the holder may replace its snapshot while the refreshes run.
  const DeveloperWorkspaceSnapshot before = *holder().snapshot();
  catalog.set("docker", {.raises = true});
  platform::Future<void> failing = state().devSetup().refreshToolsAfterInstall("docker", false);
  platform::Future<void> next = state().devSetup().refreshToolsAfterInstall("git", false);
  // The failing refresh must complete its future too; if it stayed open, this wait would time out.
  ASSERT_TRUE(harness::pumpUntil([&] { return failing.isDone() && next.isDone(); }));
  EXPECT_TRUE(toolIn(holder().snapshot()->tools(), "docker")->installed);
  EXPECT_EQ(toolIn(holder().snapshot()->tools(), "git")->versionLabel, "1.0.1");
  EXPECT_EQ(holder().snapshot()->projects(), before.projects());
}

// ---- Names, sessions and notices ----

struct PlanCase {
  // Becomes the last part of the generated test name, so googletest requires it to be unique and
  // made of letters, digits or underscores.
  const char* name;
  std::string toolId;
  bool update;
  ToolInstallOperation operation;
  std::string displayName;
};
// googletest finds this by argument-dependent lookup and prints the case name instead of the raw
// bytes of the struct.
void PrintTo(const PlanCase& c, std::ostream* os) { *os << c.name; }

// The update mark changes the wording for the extension only: "Install extension" becomes "Update
// extension", while docker stays "Docker" with or without it.
const PlanCase kPlanCases[] = {
    {"ExtensionUpdate", "orvanta-extension", true, ToolInstallOperation::install,
     "Update extension"},
    {"ExtensionInstall", "orvanta-extension", false, ToolInstallOperation::install,
     "Install extension"},
    {"ExtensionRemoval", "orvanta-extension", false, ToolInstallOperation::uninstall,
     "Remove extension"},
    {"ToolInstall", "docker", false, ToolInstallOperation::install, "Docker"},
    {"ToolUpdate", "docker", true, ToolInstallOperation::install, "Docker"},
    {"ToolRemoval", "docker", false, ToolInstallOperation::uninstall, "Uninstall Docker"},
};

class ToolTaskPlanTable : public ::testing::TestWithParam<PlanCase> {};

TEST_P(ToolTaskPlanTable, DisplayName) {
  const PlanCase& c = GetParam();
  const std::vector<std::string> english{"en"};
  useAppLocalizationsFor(english);
  DeveloperToolStatus status = toolStatus(c.toolId);
  status.name = c.toolId == "docker" ? "Docker" : "Orvanta extension";
  // The mark is left out entirely for the other cases, so they cover a missing key and not a
  // "false" value.
  if (c.update) status.metadata[developer_tool_metadata::kExtensionUpdate] = "true";
  ms::ToolTaskPlan plan = ms::toolTaskPlan(currentAppLocalizations(), nullptr, status, c.operation);
  EXPECT_EQ(plan.displayName, c.displayName);
  // Only checked for being set and not called, so no session runs in this test.
  EXPECT_TRUE(plan.startSession);
}

INSTANTIATE_TEST_SUITE_P(All, ToolTaskPlanTable, ::testing::ValuesIn(kPlanCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct NoticeCase {
  const char* name;
  bool success;
  bool start;
  ToolInstallOperation operation;
  std::string message;
};
void PrintTo(const NoticeCase& c, std::ostream* os) { *os << c.name; }

// The last row combines an uninstall with a start label and still expects the uninstall wording,
// so the operation takes precedence over the label.
const NoticeCase kNoticeCases[] = {
    {"Installed", true, false, ToolInstallOperation::install, "Docker was installed."},
    {"Started", true, true, ToolInstallOperation::install, "Docker was started."},
    {"NotInstalled", false, false, ToolInstallOperation::install, "Docker could not be installed."},
    {"NotStarted", false, true, ToolInstallOperation::install, "Docker could not be started."},
    {"Uninstalled", true, false, ToolInstallOperation::uninstall, "Docker was uninstalled."},
    {"NotUninstalled", false, true, ToolInstallOperation::uninstall,
     "Docker could not be uninstalled."},
};

class FinishedNoticeTable : public ::testing::TestWithParam<NoticeCase> {};

TEST_P(FinishedNoticeTable, Message) {
  const NoticeCase& c = GetParam();
  const std::vector<std::string> english{"en"};
  useAppLocalizationsFor(english);
  // Declared before the sessions and the queue that use it, so it is destroyed after them.
  platform::TestClock clock;
  testsupport::ScriptedSessions sessions(clock);
  ToolInstallQueueService queue(clock);
  DeveloperToolStatus status = toolStatus("docker");
  status.name = "Docker";
  // The install label is the only difference between the "installed" and "started" rows; the
  // operation and the task name are the same.
  if (c.start) status.installLabel = "Docker Desktop starten";
  // A removal task is named "Uninstall Docker", yet its notice must read "Docker was
  // uninstalled.", so the notice cannot simply put the task's name into the sentence.
  const std::string name =
      c.operation == ToolInstallOperation::uninstall ? "Uninstall Docker" : "Docker";
  // The session sends a single final event with a delay of 0 ms, so the task ends by pumping
  // alone, without advancing the clock.
  auto task = queue.enqueue(
      c.operation == ToolInstallOperation::uninstall ? name : "Docker",
      sessions.starter("docker", {{testsupport::sendAfter(
                                     0ms, c.success ? testsupport::success("ok")
                                                    : testsupport::failure("kaputt"))}}),
      status, c.operation);
  ASSERT_TRUE(platform::pumpUntil([&] { return task->isFinished(); }, 5s));
  EXPECT_EQ(ms::installTaskFinishedMessage(currentAppLocalizations(), *task), c.message);
}

INSTANTIATE_TEST_SUITE_P(All, FinishedNoticeTable, ::testing::ValuesIn(kNoticeCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Installing and removing from the main window ----

// A tool that cannot be installed explains why and queues nothing (git needing configuration
// goes to the git setup: git_setup_test.cc).
TEST_F(DevSetupActionsTest, LockedToolsExplainAndQueueNothing) {
  if (IsSkipped()) return;
  showHomeWithSnapshot();
  // An empty snackBar means the expected text is taken from the localized info text instead of
  // being written out here.
  struct Case {
    std::optional<std::string> infoText;
    std::string snackBar;
  };
  // A missing info text and one of blanks only must give the same general sentence; the third case
  // has real text and must show that.
  const Case cases[] = {{std::nullopt, "Prerequisites for Docker are still missing."},
                        {std::string("  "), "Prerequisites for Docker are still missing."},
                        {std::string("Erst Homebrew installieren."), ""}};
  for (const Case& c : cases) {
    DeveloperToolStatus locked = toolStatus("docker");
    locked.name = "Docker";
    locked.installEnabled = false;
    locked.infoText = c.infoText;
    run(state().devSetup().installTool(locked));
    ASSERT_TRUE(harness::pumpUntil([] { return !snackBarText().empty(); }));
    const std::string expected =
        c.snackBar.empty()
            ? LocalClientMessages::localizedToolInfoText(currentAppLocalizations(), locked)
            : c.snackBar;
    EXPECT_NE(snackBarText().find(expected), std::string::npos) << snackBarText();
    // The next round waits for any non-empty snack bar. Left in place, this one would satisfy that
    // wait at once, and since the first two cases expect the same sentence, the second could pass
    // without showing anything.
    rootScaffoldMessengerKey.currentState()->removeCurrentSnackBar();
  }
  EXPECT_TRUE(state().installQueue().tasks().empty());
}

// A removal asked for while the tool's installation runs queues nothing and says the task is
// busy; the installation's success closes with its notice and leaves the list, a failure stays.
TEST_F(DevSetupActionsTest, RemovalDuringInstallIsBusyAndOnlySuccessesLeaveTheList) {
  if (IsSkipped()) return;
  // The installation runs until the test lets it end.
  testsupport::FifoGate finish(dir / "docker-gate");
  // The step blocks on the gate, so the removal below is sure to meet an unfinished installation.
  installSteps["docker"] = {{"Schritt", finish.waitText() + "; echo fertig"}};
  installSteps["code"] = {{"Schritt", "echo kaputt; exit 1"}};
  showHomeWithSnapshot();
  DeveloperToolStatus docker = toolStatus("docker");
  docker.name = "Docker";
  run(state().devSetup().installTool(docker));
  ASSERT_EQ(state().installQueue().tasks().size(), 1u);
  EXPECT_TRUE(harness::pumpUntil(
      [] { return snackBarText().find("Docker was added to the installation queue.") != std::string::npos; }));
  run(state().devSetup().uninstallTool(docker));
  EXPECT_EQ(state().installQueue().tasks().size(), 1u);
  EXPECT_TRUE(harness::pumpUntil([] {
    return snackBarText().find(
               "Docker is still queued or running. Try again when it has finished.") !=
           std::string::npos;
  }));
  ASSERT_TRUE(state().devSetup().installTaskFor(docker));
  // Taken before the gate opens, because a successful task leaves the queue and could then no
  // longer be looked up; the held pointer stays readable.
  auto install = state().devSetup().installTaskFor(docker);
  ASSERT_TRUE(finish.open());
  ASSERT_TRUE(harness::pumpUntil([&] { return install->isFinished(); }, 10s));
  EXPECT_EQ(install->status(), ToolInstallTaskStatus::success);
  // Checked without further pumping, so the window must have handled the end by the time the wait
  // above returns.
  EXPECT_TRUE(install->finishHandled());
  EXPECT_TRUE(harness::pumpUntil(
      [] { return snackBarText().find("Docker was installed.") != std::string::npos; }));
  // Closing the notice is what lets the successful task leave the list, so the test closes it
  // instead of waiting for it to run out.
  rootScaffoldMessengerKey.currentState()->hideCurrentSnackBar();
  EXPECT_TRUE(harness::pumpUntil([] { return state().installQueue().tasks().empty(); }));

  DeveloperToolStatus code = toolStatus("code");
  code.name = "VS Code";
  run(state().devSetup().installTool(code));
  auto failing = state().devSetup().installTaskFor(code);
  ASSERT_TRUE(failing);
  ASSERT_TRUE(harness::pumpUntil([&] { return failing->isFinished(); }, 10s));
  EXPECT_TRUE(harness::pumpUntil(
      [] { return snackBarText().find("VS Code could not be installed.") != std::string::npos; }));
  rootScaffoldMessengerKey.currentState()->hideCurrentSnackBar();
  // Repeats the closing that removed the docker task and leaves time for a wrong removal. The one
  // task left is the failed one, as docker's has already gone.
  harness::pumpFor(300ms);
  EXPECT_EQ(state().installQueue().tasks().size(), 1u);
}

// The removal question: Cancel answers false, Uninstall true.
TEST_F(DevSetupActionsTest, UninstallQuestion) {
  if (IsSkipped()) return;
  showHomeWithSnapshot();
  DeveloperToolStatus docker = toolStatus("docker");
  docker.name = "Docker";
  for (const auto& [button, expected] :
       std::vector<std::pair<std::string, bool>>{{"tool-uninstall-cancel", false},
                                                 {"tool-uninstall-confirm", true}}) {
    // The future is kept, not awaited here, because it completes only after one of the dialog's
    // buttons has been pressed.
    platform::Future<bool> answer = state().devSetup().confirmToolUninstall(docker);
    ASSERT_TRUE(harness::pumpUntil([] { return harness::findById("tool-uninstall-dialog"); }));
    EXPECT_TRUE(harness::findByText("Uninstall Docker?"));
    // The click is tried again on each pass until it succeeds, since the dialog can be found
    // before its button can be pressed.
    ASSERT_TRUE(harness::pumpUntil([&] { return harness::clickById(button); }));
    ASSERT_TRUE(harness::pumpUntil([&] { return answer.isDone(); }));
    EXPECT_EQ(run(std::move(answer)), expected);
  }
}

// ---- Docker Desktop ----

int shownConfirmations() {
  int shown = 0;
  for (Gtk::Widget* widget : harness::findAllById("docker-desktop-confirm-dialog")) {
    if (harness::isShowing(*widget)) ++shown;
  }
  return shown;
}

// The code three times: the first opens the confirmation, the second (while it is open) opens no
// other, the third (after it was closed) opens it again; an event with another code opens nothing.
TEST_F(DevSetupActionsTest, DockerDesktopCodeOpensOneConfirmationAtATime) {
  if (IsSkipped()) return;
  showHomeWithSnapshot();
  platform::TestClock clock;
  testsupport::ScriptedSessions sessions(clock);
  using testsupport::progress;
  using testsupport::sendAfter;
  const auto waiting = progress(DeveloperToolInstallState::running, "Warte auf Docker Desktop",
                                std::string(kDockerDesktopConfirmAction));
  const auto otherCode =
      progress(DeveloperToolInstallState::running, "Etwas anderes", std::string("other-action"));
  // Five events, 10 ms apart: the code at 10, 20 and 30 ms, the other code at 40 ms and the
  // success at 50 ms. Each of the five clock advances below releases exactly one of them.
  auto task = state().installQueue().enqueue(
      "Docker",
      sessions.starter("docker", {.steps = {sendAfter(10ms, waiting), sendAfter(10ms, waiting),
                                            sendAfter(10ms, waiting), sendAfter(10ms, otherCode),
                                            sendAfter(10ms, testsupport::success("fertig"))}}),
      toolStatus("docker"));

  clock.advance(10ms);
  ASSERT_TRUE(harness::pumpUntil([] { return shownConfirmations() == 1; }));
  EXPECT_TRUE(state().devSetup().dockerDesktopDialogOpen());
  EXPECT_TRUE(harness::findById("docker-desktop-confirm-open"));

  clock.advance(10ms);
  // Leaves time for a second confirmation to appear, so that the count of one means it was not
  // opened.
  harness::pumpFor(150ms);
  EXPECT_EQ(shownConfirmations(), 1);
  // "Open Docker Desktop" does nothing: the dialog stays.
  ASSERT_TRUE(harness::clickById("docker-desktop-confirm-open"));
  harness::pumpFor(150ms);
  EXPECT_EQ(shownConfirmations(), 1);
  ASSERT_TRUE(harness::clickById("docker-desktop-confirm-continue"));
  ASSERT_TRUE(harness::pumpUntil([] { return shownConfirmations() == 0; }));
  // The open flag must be cleared on closing, or the third event would be taken for a repeat and
  // open nothing.
  EXPECT_FALSE(state().devSetup().dockerDesktopDialogOpen());

  clock.advance(10ms);
  ASSERT_TRUE(harness::pumpUntil([] { return shownConfirmations() == 1; }));
  // The second confirmation is closed by its other button, so both ways of closing it are covered.
  ASSERT_TRUE(harness::clickById("docker-desktop-confirm-close"));
  ASSERT_TRUE(harness::pumpUntil([] { return shownConfirmations() == 0; }));

  // The task's detail dialog shows the banner until the final event.
  spawn(state().devSetup().openInstallTaskDetails(task));
  // Looks inside the detail dialog only. It is false when the dialog, the banner or its visibility
  // is missing, so the negated wait at the end would also accept a closed dialog.
  auto bannerShown = [] {
    Gtk::Widget* dialog = harness::findById("install-task-dialog");
    Gtk::Widget* banner = dialog ? harness::findById(*dialog, "docker-desktop-waiting-banner") : nullptr;
    return banner && harness::isShowing(*banner);
  };
  ASSERT_TRUE(harness::pumpUntil(bannerShown));

  clock.advance(10ms);
  harness::pumpFor(150ms);
  EXPECT_EQ(shownConfirmations(), 0);
  clock.advance(10ms);
  ASSERT_TRUE(harness::pumpUntil([&] { return task->isFinished(); }));
  EXPECT_EQ(task->status(), ToolInstallTaskStatus::success);
  EXPECT_TRUE(harness::pumpUntil([&] { return !bannerShown(); }));
  EXPECT_EQ(shownConfirmations(), 0);
  EXPECT_FALSE(state().devSetup().dockerDesktopDialogOpen());
}

// The banner holds the title, the text and the button without effect.
TEST_F(DevSetupActionsTest, WaitingBannerShowsTheRequest) {
  if (IsSkipped()) return;
  showHomeWithSnapshot();
  auto* banner = Gtk::manage(new ms::DockerDesktopWaitingBanner());
  EXPECT_TRUE(harness::findById(*banner, "docker-desktop-banner-open"));
  const std::string text = harness::textOf(*banner);
  EXPECT_NE(text.find("Confirm Docker Desktop"), std::string::npos);
  EXPECT_NE(text.find("Docker Desktop needs to start the engine."), std::string::npos);
  // The banner was never put into a container, so no parent will destroy it and the test does so
  // itself.
  delete banner;
}

}  // namespace
}  // namespace orvanta::testing_support
