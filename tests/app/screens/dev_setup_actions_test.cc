// The main window's reactions to the install queue's tasks over the real queue and the developer
// workspace: the tool refreshes after a task, run one at a time in one chain, and the Docker
// Desktop confirmation a waiting task asks for (a scripted session sends the code).

#include <gtest/gtest.h>

#include <algorithm>

#include "app/screens/main_scaffold/main_scaffold_tool_dialogs.h"
#include "platform/async/test_clock.h"
#include "platform/ui/navigator.h"
#include "tests/app/screens/main_window_fixture.h"
#include "tests/support/scripted_install_session.h"

namespace orvanta::testing_support {
namespace {

namespace harness = testsupport::ui;
namespace ms = main_scaffold;
using namespace std::chrono_literals;

DeveloperToolStatus toolStatus(const std::string& id) {
  DeveloperToolStatus status;
  status.name = id;
  status.executable = id;
  return status;
}

const DeveloperToolStatus* toolIn(const std::vector<DeveloperToolStatus>& tools,
                                  const std::string& id) {
  auto found = std::find_if(tools.begin(), tools.end(),
                            [&](const DeveloperToolStatus& tool) { return tool.executable == id; });
  return found == tools.end() ? nullptr : &*found;
}

class DevSetupActionsTest : public MainWindowFixture {
 protected:
  DevSetupActionsTest() { cachedTools = {"git", "docker"}; }
};

// Two refreshes overlap and a project reload lands in between: the second refresh starts only when
// the first has ended, from the snapshot held then, and each puts only its own tools into the
// snapshot held at its end, so neither the other's statuses nor the reload are undone.
TEST_F(DevSetupActionsTest, RefreshesRunOneAtATimeAndKeepWhatOthersChanged) {
  if (IsSkipped()) return;
  showHomeWithSnapshot();
  ASSERT_TRUE(toolIn(holder().snapshot()->tools(), "docker")->installed);
  catalog.hold("docker");
  platform::Future<void> dockerRefresh = state().refreshToolsAfterInstall("docker", false);
  ASSERT_TRUE(harness::pumpUntil([&] { return !catalog.started().empty(); }));
  platform::Future<void> gitRefresh = state().refreshToolsAfterInstall("git", false);

  // A project reload while docker is inspected.
  DeveloperWorkspaceSnapshot reloaded = *holder().snapshot();
  WorkspaceProject project;
  project.id = "p-new";
  project.name = "Neu";
  std::vector<WorkspaceProject> projects = reloaded.projects();
  projects.push_back(project);
  holder().applySnapshot(
      DeveloperWorkspaceSnapshot(reloaded.workspaceRoot(), reloaded.tools(), projects));

  harness::pumpFor(100ms);
  EXPECT_EQ(catalog.started(), std::vector<std::string>{"docker"});
  catalog.release("docker");
  ASSERT_TRUE(harness::pumpUntil([&] { return dockerRefresh.isDone() && gitRefresh.isDone(); }));
  EXPECT_EQ(catalog.log(),
            (std::vector<std::string>{"start docker", "end docker", "start git", "end git"}));

  const DeveloperWorkspaceSnapshot& shown = *holder().snapshot();
  ASSERT_TRUE(toolIn(shown.tools(), "docker"));
  EXPECT_FALSE(toolIn(shown.tools(), "docker")->installed);
  ASSERT_TRUE(toolIn(shown.tools(), "git"));
  EXPECT_EQ(toolIn(shown.tools(), "git")->versionLabel, "1.0.1");
  EXPECT_EQ(shown.tools().size(), 2u);
  ASSERT_EQ(shown.projects().size(), projects.size());
  EXPECT_EQ(shown.projects().back().id, "p-new");

  // The cache holds both re-inspections.
  ToolStatusList cached = run(workspace().loadPersistedToolStatuses());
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
  const DeveloperWorkspaceSnapshot before = *holder().snapshot();
  catalog.set("docker", {.raises = true});
  platform::Future<void> failing = state().refreshToolsAfterInstall("docker", false);
  platform::Future<void> next = state().refreshToolsAfterInstall("git", false);
  ASSERT_TRUE(harness::pumpUntil([&] { return failing.isDone() && next.isDone(); }));
  EXPECT_TRUE(toolIn(holder().snapshot()->tools(), "docker")->installed);
  EXPECT_EQ(toolIn(holder().snapshot()->tools(), "git")->versionLabel, "1.0.1");
  EXPECT_EQ(holder().snapshot()->projects(), before.projects());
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
  auto task = state().installQueue().enqueue(
      "Docker",
      sessions.starter("docker", {.steps = {sendAfter(10ms, waiting), sendAfter(10ms, waiting),
                                            sendAfter(10ms, waiting), sendAfter(10ms, otherCode),
                                            sendAfter(10ms, testsupport::success("fertig"))}}),
      toolStatus("docker"));

  clock.advance(10ms);
  ASSERT_TRUE(harness::pumpUntil([] { return shownConfirmations() == 1; }));
  EXPECT_TRUE(state().dockerDesktopDialogOpen());
  EXPECT_TRUE(harness::findById("docker-desktop-confirm-open"));

  clock.advance(10ms);
  harness::pumpFor(150ms);
  EXPECT_EQ(shownConfirmations(), 1);
  // "Open Docker Desktop" does nothing: the dialog stays.
  ASSERT_TRUE(harness::clickById("docker-desktop-confirm-open"));
  harness::pumpFor(150ms);
  EXPECT_EQ(shownConfirmations(), 1);
  ASSERT_TRUE(harness::clickById("docker-desktop-confirm-continue"));
  ASSERT_TRUE(harness::pumpUntil([] { return shownConfirmations() == 0; }));
  EXPECT_FALSE(state().dockerDesktopDialogOpen());

  clock.advance(10ms);
  ASSERT_TRUE(harness::pumpUntil([] { return shownConfirmations() == 1; }));
  ASSERT_TRUE(harness::clickById("docker-desktop-confirm-close"));
  ASSERT_TRUE(harness::pumpUntil([] { return shownConfirmations() == 0; }));

  clock.advance(10ms);
  harness::pumpFor(150ms);
  EXPECT_EQ(shownConfirmations(), 0);
  clock.advance(10ms);
  ASSERT_TRUE(harness::pumpUntil([&] { return task->isFinished(); }));
  EXPECT_EQ(task->status(), ToolInstallTaskStatus::success);
  EXPECT_EQ(shownConfirmations(), 0);
  EXPECT_FALSE(state().dockerDesktopDialogOpen());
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
  delete banner;
}

}  // namespace
}  // namespace orvanta::testing_support
