// The main window's sections on their own: each controller over a model of its own and a fake of
// the window's operations, with real services on a temporary HOME (no window state, no sandbox,
// nobody signed in). The dev setup's installs, its tool refresh chain and its tab; the shell's
// buttons.

#include <gtest/gtest.h>
#include <gtkmm/box.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/l10n/local_client_messages.h"
#include "app/screens/main_scaffold/common/main_window_model.h"
#include "app/screens/main_scaffold/dev_setup/dev_setup_section.h"
#include "app/screens/main_scaffold/shell/shell_section.h"
#include "app/services/auth_session_service.h"
#include "app/services/developer_workspace/developer_workspace_service.h"
#include "app/services/tool_install_queue_service.h"
#include "app/ui/app_localizations_scope.h"
#include "platform/store/settings_store.h"
#include "tests/support/fake_main_window_operations.h"
#include "tests/support/temp_dir.h"
#include "tests/support/ui_harness.h"

namespace orvanta::main_scaffold {
namespace {

namespace harness = testsupport::ui;
using platform::Future;
using platform::Promise;
using Snapshot = DeveloperWorkspaceSnapshot;
using RefreshResult = DevSetupSection::ToolRefreshResult;

DeveloperToolStatus tool(const std::string& id, const std::string& version = "1") {
  DeveloperToolStatus status;
  status.name = id;
  status.executable = id;
  status.installed = true;
  status.versionLabel = version;
  return status;
}

WorkspaceProject project(const std::string& id) {
  WorkspaceProject p;
  p.id = id;
  p.name = "Projekt " + id;
  p.slug = id;
  return p;
}

// "<id> <version>" of each tool, in order.
std::vector<std::string> versions(const Snapshot& snapshot) {
  std::vector<std::string> out;
  for (const DeveloperToolStatus& status : snapshot.tools()) {
    out.push_back(status.executable + " " + status.versionLabel);
  }
  return out;
}

std::vector<std::string> projectIds(const Snapshot& snapshot) {
  std::vector<std::string> out;
  for (const WorkspaceProject& p : snapshot.projects()) out.push_back(p.id);
  return out;
}

// The window the sections show over: a box in a test window, a model on it with its own snapshot
// holder and install queue, the services on a temporary HOME with nobody signed in.
class MainWindowSectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!harness::init()) GTEST_SKIP() << "no display";
    settings = std::make_unique<platform::store::SettingsStore>(dir / "settings.json");
    session = std::make_unique<AuthSessionService>(
        *settings, nullptr, [](std::string) { return Future<bool>::ready(false); });
    DeveloperWorkspaceOptions options;
    options.settings = settings.get();
    options.session = [this]() -> AuthSessionService& { return *session; };
    options.environment = ProcessEnvironment{{"HOME", (dir / "home").string()}};
    // A queued installation runs until the test lets its steps be known.
    options.installSessions.installationSteps = [this](std::string toolId) {
      stepsAskedFor.push_back(toolId);
      return steps.future();
    };
    workspace = std::make_unique<DeveloperWorkspaceService>(options);
    window = std::make_unique<harness::TestWindow>(1100, 800);
    root = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL));
    window->setChild(*root);
    holder = WorkspaceSnapshotNotifier::create({});
    model = std::make_unique<MainWindowModel>(*root, holder, queue, DesktopSection::devSetup);
    devSetup = std::make_unique<DevSetupSection>(*model, operations, *session, *workspace);
    l10n = &appLocalizationsOf(*root);
  }

  void TearDown() override {
    // A task still running ends with no steps; nothing of it outlives the test.
    steps.resolve({});
    harness::pumpUntil([&] { return queue.activeCount() == 0; });
    shell.reset();
    devSetup.reset();
    model.reset();
    if (holder) holder->dispose();
    workspace.reset();
    session.reset();
  }

  // Shows `view` in the window (in place of what it showed) and waits for a frame.
  void show(Gtk::Widget* view) {
    for (Gtk::Widget* child : root->get_children()) root->remove(*child);
    root->pack_start(*Gtk::manage(view), Gtk::PACK_EXPAND_WIDGET);
    root->show_all();
    ASSERT_TRUE(harness::waitForFrame(window->window()));
  }

  testsupport::TempDir dir;
  std::unique_ptr<platform::store::SettingsStore> settings;
  std::unique_ptr<AuthSessionService> session;
  std::unique_ptr<DeveloperWorkspaceService> workspace;
  Promise<std::vector<InstallStep>> steps;
  std::vector<std::string> stepsAskedFor;
  ToolInstallQueueService queue;
  std::unique_ptr<harness::TestWindow> window;
  Gtk::Box* root = nullptr;
  std::shared_ptr<WorkspaceSnapshotNotifier> holder;
  std::unique_ptr<MainWindowModel> model;
  testsupport::FakeMainWindowOperations operations;
  std::unique_ptr<DevSetupSection> devSetup;
  std::unique_ptr<ShellSection> shell;
  const AppLocalizations* l10n = nullptr;
};

// ---- Dev setup: installing ----

// What installTool does with a status that cannot simply be queued: the window's snack bar says
// why, and nothing is queued.
TEST_F(MainWindowSectionTest, AToolThatCannotBeQueuedIsExplainedInTheWindowsSnackBar) {
  struct Case {
    const char* what;
    DeveloperToolStatus status;
    std::string snackBar;
  };
  DeveloperToolStatus locked = tool("xcode");
  locked.installed = false;
  locked.installEnabled = false;
  DeveloperToolStatus explained = locked;
  explained.executable = "homebrew-tool";
  explained.infoText = "  Braucht zuerst Homebrew.  ";
  DeveloperToolStatus gitNeedsSetup = tool("git");
  gitNeedsSetup.needsAttention = true;
  const Case cases[] = {
      {"no installation possible, no info", locked, l10n->local_prerequisites_missing("xcode")},
      {"no installation possible, with info", explained,
       LocalClientMessages::localizedToolInfoText(*l10n, explained)},
      // git needing attention goes to the git setup, which needs the account's name and e-mail.
      {"git to configure, nobody signed in", gitNeedsSetup, l10n->local_git_identity_missing()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    operations.calls.clear();
    Future<void> done = devSetup->installTool(c.status);
    ASSERT_TRUE(harness::pumpUntil([&] { return done.isDone(); }));
    EXPECT_EQ(operations.snackBars(), std::vector<std::string>{c.snackBar});
    EXPECT_TRUE(queue.tasks().empty());
    EXPECT_FALSE(c.snackBar.empty());
  }
}

// An installable tool is queued once, under its own name: a second install of it while the first
// runs queues nothing, and the card's task is that one.
TEST_F(MainWindowSectionTest, AnInstallableToolIsQueuedOnceWhileItsTaskRuns) {
  DeveloperToolStatus docker = tool("docker");
  docker.installed = false;
  spawn(devSetup->installTool(docker));
  ASSERT_TRUE(harness::pumpUntil([&] { return stepsAskedFor.size() == 1; }));
  ASSERT_EQ(queue.tasks().size(), 1u);
  const ToolInstallQueueService::TaskPtr task = queue.tasks().front();
  EXPECT_EQ(task->displayName(), "docker");
  EXPECT_EQ(task->operation(), ToolInstallOperation::install);
  EXPECT_EQ(devSetup->installTaskFor(docker), task);

  spawn(devSetup->installTool(docker));
  EXPECT_EQ(queue.tasks().size(), 1u);
  EXPECT_EQ(stepsAskedFor, std::vector<std::string>{"docker"});
  EXPECT_TRUE(operations.snackBars().empty());
  EXPECT_EQ(devSetup->installTaskFor(tool("git")), nullptr);
}

// ---- Dev setup: the tool refresh chain ----

// The refreshes run one at a time, each on the snapshot held at its turn, and each replaces only
// its own tools in the snapshot held when it ends: a project reload or another refresh in between
// is not undone. A failing step changes nothing and the chain goes on.
TEST_F(MainWindowSectionTest, ToolRefreshesRunOneAtATimeAndReplaceOnlyTheirOwnTools) {
  holder->applySnapshot(
      Snapshot("/ws", {tool("git"), tool("docker"), tool("node")}, {project("a")}));
  std::vector<std::string> started;
  Promise<std::optional<RefreshResult>> gitStep;
  Promise<std::optional<RefreshResult>> dockerStep;
  auto step = [&started](std::string name, Promise<std::optional<RefreshResult>>& promise) {
    return [&started, name, promise](Snapshot held) {
      started.push_back(name + " over " + std::to_string(held.projects().size()) + " projects");
      return promise.future();
    };
  };
  Future<void> git = devSetup->chainToolRefresh(step("git", gitStep));
  Future<void> docker = devSetup->chainToolRefresh(step("docker", dockerStep));
  ASSERT_TRUE(harness::pumpUntil([&] { return !started.empty(); }));
  EXPECT_EQ(started, std::vector<std::string>{"git over 1 projects"});

  // A project reload lands while git is re-inspected; git's answer, made over the older snapshot,
  // carries stale statuses of the other tools.
  holder->applySnapshot(
      Snapshot("/ws", {tool("git"), tool("docker"), tool("node")}, {project("a"), project("b")}));
  gitStep.resolve(RefreshResult{
      Snapshot("/ws", {tool("docker", "stale"), tool("git", "2"), tool("node", "stale")},
               {project("a")}),
      {"git"}});
  ASSERT_TRUE(harness::pumpUntil([&] { return git.isDone() && started.size() == 2; }));
  EXPECT_EQ(started[1], "docker over 2 projects");
  EXPECT_EQ(versions(*holder->snapshot()),
            (std::vector<std::string>{"git 2", "docker 1", "node 1"}));
  EXPECT_EQ(projectIds(*holder->snapshot()), (std::vector<std::string>{"a", "b"}));

  dockerStep.reject(std::make_exception_ptr(std::runtime_error("docker inspection failed")));
  ASSERT_TRUE(harness::pumpUntil([&] { return docker.isDone(); }));
  EXPECT_FALSE(docker.hasError());
  EXPECT_EQ(versions(*holder->snapshot()),
            (std::vector<std::string>{"git 2", "docker 1", "node 1"}));

  // A tool the held snapshot lacks joins at the end.
  Future<void> node = devSetup->chainToolRefresh([](Snapshot held) {
    return Future<std::optional<RefreshResult>>::ready(
        RefreshResult{held.withTools({tool("node", "3"), tool("deno", "1")}), {"node", "deno"}});
  });
  ASSERT_TRUE(harness::pumpUntil([&] { return node.isDone(); }));
  EXPECT_EQ(versions(*holder->snapshot()),
            (std::vector<std::string>{"git 2", "docker 1", "node 3", "deno 1"}));
}

// Without a snapshot a refresh has nothing to work on: its step is not run.
TEST_F(MainWindowSectionTest, AToolRefreshWithoutASnapshotRunsNothing) {
  bool ran = false;
  Future<void> done = devSetup->chainToolRefresh([&ran](Snapshot) {
    ran = true;
    return Future<std::optional<RefreshResult>>::ready(std::nullopt);
  });
  ASSERT_TRUE(harness::pumpUntil([&] { return done.isDone(); }));
  EXPECT_FALSE(ran);
  EXPECT_FALSE(holder->snapshot());
}

// ---- Dev setup: the tab ----

// The tab follows the model's project filter: the filtered project's hint, a clear button that
// empties the filter, and the re-check that asks the holder for the tool check.
TEST_F(MainWindowSectionTest, TheTabsFilterAndRecheckActOnTheWindowsModel) {
  holder->applySnapshot(Snapshot("/ws", {tool("git")}, {project("a"), project("b")}));
  model->devSetupProjectFilterNotifier().setValue("b");
  show(devSetup->buildDevSetupTab());
  EXPECT_EQ(harness::textOf(*harness::findById("local-dev-setup-project-filter-hint")),
            l10n->local_dev_setup_project_filter_hint("Projekt b"));

  ASSERT_TRUE(harness::clickById("local-dev-setup-project-filter-clear"));
  EXPECT_EQ(model->devSetupProjectFilterNotifier().value(), std::nullopt);

  ASSERT_FALSE(holder->toolCheckRequired());
  ASSERT_TRUE(harness::clickById("local-dev-setup-recheck"));
  EXPECT_TRUE(holder->toolCheckRequired());
  EXPECT_TRUE(operations.calls.empty());
}

// ---- The shell ----

// The sidebar's and the header's buttons reach the window through its operations.
TEST_F(MainWindowSectionTest, TheShellsButtonsCallTheWindowsOperations) {
  shell = std::make_unique<ShellSection>(*model, operations, *session);
  auto* column = new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL);
  column->pack_start(*Gtk::manage(shell->buildSidebar(false)), Gtk::PACK_SHRINK);
  column->pack_start(*Gtk::manage(shell->buildHeader()), Gtk::PACK_EXPAND_WIDGET);
  show(column);
  struct Case {
    const char* id;
    std::string call;
  };
  const Case cases[] = {
      {"local-tab-projects", "selectDesktopSection projects"},
      {"local-tab-remote-development", "selectDesktopSection remoteDevelopment"},
      {"local-tab-dev-setup", "selectDesktopSection devSetup"},
      {"local-tab-settings", "selectDesktopSection settings"},
      {"sidebar-no-org", "showOrganizationSwitcher"},
      {"nav-tool-download", "openInstallQueueDialog"},
      {"shell-help", "openHelp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    operations.calls.clear();
    ASSERT_TRUE(harness::clickById(c.id));
    EXPECT_EQ(operations.calls, std::vector<std::string>{c.call});
  }
  EXPECT_EQ(shell->sidebarBuilds(), 1);
  EXPECT_EQ(shell->headerBuilds(), 1);
}

}  // namespace
}  // namespace orvanta::main_scaffold
