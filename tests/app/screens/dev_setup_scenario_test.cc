// The dev setup tab over the 24 statuses of a finished check, with real sessions running bash
// steps and real re-inspections of the tools on the workspace's PATH (a folder of stubs): tools
// pressed by their ids, their badges and the downloads dialog following the queue, a cancelled
// installation leaving no process behind, and the notices closing on the app's test clock.

#include <gtest/gtest.h>
#include <gtkmm/adjustment.h>
#include <gtkmm/scrolledwindow.h>
#include <gtkmm/stylecontext.h>

#include "app/screens/main_scaffold/dev_setup/install_queue_dialogs.h"
#include "app/screens/main_scaffold/shell/shell_views.h"
#include "app/widgets/orvanta_bottom_notification.h"
#include "platform/async/test_clock.h"
#include "platform/util/shell_quote.h"
#include "tests/app/screens/main_window_fixture.h"
#include "tests/support/stub_commands.h"
#include "tests/support/tool_status_fixture.h"

namespace orvanta::testing_support {
namespace {

namespace fs = std::filesystem;
namespace harness = testsupport::ui;
namespace ms = main_scaffold;
using namespace std::chrono_literals;

// How long a step that starts processes or re-inspects tools may take on a busy machine.
constexpr std::chrono::milliseconds kWait = 30s;

const DeveloperToolStatus* toolIn(const std::vector<DeveloperToolStatus>& tools,
                                  const std::string& id) {
  for (const DeveloperToolStatus& tool : tools) {
    if (tool.executable == id) return &tool;
  }
  return nullptr;
}

class DevSetupScenarioTest : public MainWindowFixture {
 protected:
  DevSetupScenarioTest() {
    // The catalogue's own inspectors: a re-inspection looks at the stub folder on PATH.
    toolCatalog = {};
    cachedStatuses = testsupport::twentyFourToolStatuses();
    appClock = &clock();
  }
  void SetUp() override {
    MainWindowFixture::SetUp();
    if (IsSkipped()) return;
    stubs = std::make_unique<testsupport::StubCommands>(dir / "bin", dir / "calls");
  }

  // Outlives the window, which goes in the fixture's tear-down.
  static platform::TestClock& clock() {
    static platform::TestClock testClock;
    return testClock;
  }

  void showTab(platform::ui::ThemeMode mode = platform::ui::ThemeMode::light) {
    showHomeWithSnapshot(mode);
    run(state().activateDevSetupTab());
    ASSERT_TRUE(harness::pumpUntil([] { return shows("local-dev-setup-tool-claude-install"); }, kWait));
  }

  // The step of a tool whose installation fails (its long label wraps in the downloads list).
  static InstallStep failing() {
    return {"Codex CLI mit allen Erweiterungen installieren und einrichten", "echo 'Lade'; exit 1"};
  }
  // The step of an installation that puts a `tool` printing `version` on PATH and succeeds.
  InstallStep installing(const std::string& tool, const std::string& version) {
    const fs::path staged =
        stubs->addAt(dir / "staged" / tool, tool, {.stdout = version + "\n"});
    return {"Schritt", "/bin/cp " + platform::shellSingleQuote(staged.string()) + " " +
                           platform::shellSingleQuote((stubs->folder() / tool).string()) +
                           "; exit 0"};
  }
  static std::string badgeOf(const std::string& tool) {
    return textById("local-dev-setup-tool-" + tool + "-queue-status");
  }
  static std::string rowStatusOf(const std::string& tool) {
    return textById("install-queue-task-" + tool + "-status");
  }
  static ms::DownloadsToolbarButton* downloadsButton() {
    return dynamic_cast<ms::DownloadsToolbarButton*>(harness::findById("nav-tool-download"));
  }
  static ToolInstallQueueService::TaskPtr taskOf(const std::string& tool) {
    for (const auto& task : state().installQueue().tasks()) {
      if (task->tool().executable == tool) return task;
    }
    return nullptr;
  }
  // Lets every notice shown so far run out on the app's clock and waits until none is open.
  static bool noticesRunOut() {
    clock().advance(OrvantaBottomNotification::kDuration);
    return harness::pumpUntil([] { return snackBarText().empty(); }, kWait);
  }

  std::unique_ptr<testsupport::StubCommands> stubs;
};

// The sleeper first, then a failing and a succeeding installation: both wait queued while the
// sleeper runs, the downloads dialog follows each change; the sleeper, cancelled after the
// question, leaves no process of its group. Once the notices have run out on the test clock the
// success has left the list and its card reads Installed; the failure stays, and so does the
// header's mark.
TEST_F(DevSetupScenarioTest, ThreeInstallationsCancelFailAndSucceed) {
  if (IsSkipped()) return;
  installSteps["cursor"] = {sleeperStep()};
  installSteps["codex"] = {failing()};
  installSteps["claude"] = {installing("claude", "2.0.14 (Claude Code)")};
  showTab();

  ASSERT_TRUE(harness::clickById("local-dev-setup-tool-cursor-install"));
  ASSERT_TRUE(harness::pumpUntil([] { return badgeOf("cursor") == "Installing…"; }, kWait));
  const pid_t group = waitForSleeperGroup();
  ASSERT_GT(group, 0);
  for (const char* tool : {"codex", "claude"}) {
    ASSERT_TRUE(harness::clickById(std::string("local-dev-setup-tool-") + tool + "-install"));
    EXPECT_TRUE(harness::pumpUntil([&] { return badgeOf(tool) == "Queued"; }, kWait)) << tool;
  }
  EXPECT_EQ(downloadsButton()->badgeText(), std::optional<std::string>("3"));

  spawn(state().devSetup().openInstallQueueDialog());
  ASSERT_TRUE(harness::pumpUntil([] { return rowStatusOf("claude") == "Queued"; }, kWait));
  EXPECT_EQ(rowStatusOf("cursor"), "Installing…");
  EXPECT_EQ(rowStatusOf("codex"), "Queued");

  // Cancelled after the question: the sleeper's whole group ends.
  ASSERT_TRUE(harness::clickById("install-queue-task-cursor-cancel"));
  ASSERT_TRUE(harness::pumpUntil(
      [] { return shows("install-cancel-confirm") && harness::clickById("install-cancel-confirm"); },
      kWait));
  ASSERT_TRUE(harness::pumpUntil([] { return rowStatusOf("cursor") == "Cancelled"; }, kWait));
  EXPECT_TRUE(harness::pumpUntil([&] { return groupGone(group); }, 6s)) << group;

  // The others run in turn; the open list follows them.
  EXPECT_TRUE(harness::pumpUntil([] { return rowStatusOf("codex") == "Failed"; }, kWait));
  EXPECT_TRUE(harness::pumpUntil([] { return rowStatusOf("claude") == "Completed"; }, kWait));
  // Three rows fit: the list shows them whole, wrapped messages included, without scrolling.
  harness::waitForFrame(window->window());
  auto* list = dynamic_cast<Gtk::ScrolledWindow*>(harness::findById("install-queue-list"));
  ASSERT_TRUE(list);
  EXPECT_LE(list->get_vadjustment()->get_upper(), list->get_vadjustment()->get_page_size() + 0.5);
  ASSERT_TRUE(harness::clickById("install-queue-close"));
  ASSERT_TRUE(harness::pumpUntil([] { return !harness::findById("install-queue-dialog"); }, kWait));

  // The success's re-inspection finds the stub on PATH.
  ASSERT_TRUE(harness::pumpUntil([] {
    const DeveloperToolStatus* claude = toolIn(holder().snapshot()->tools(), "claude");
    return claude && claude->installed;
  }, kWait));
  EXPECT_TRUE(taskOf("claude"));
  ASSERT_TRUE(noticesRunOut());
  EXPECT_TRUE(harness::pumpUntil([] { return !taskOf("claude"); }, kWait));
  EXPECT_TRUE(harness::pumpUntil(
      [] { return shows("local-dev-setup-tool-claude-status-installed"); }, kWait));
  ASSERT_TRUE(taskOf("codex"));
  EXPECT_EQ(taskOf("codex")->status(), ToolInstallTaskStatus::failure);
  EXPECT_TRUE(shows("local-dev-setup-tool-codex-install"));
  EXPECT_TRUE(shows("local-dev-setup-tool-cursor-install"));
  ASSERT_TRUE(downloadsButton());
  EXPECT_EQ(downloadsButton()->badgeText(), std::optional<std::string>("!"));
  EXPECT_TRUE(downloadsButton()->badgeWarns());
}

// Two installations that end while one re-inspection runs: both cards read Installed and the cache
// holds both.
TEST_F(DevSetupScenarioTest, TwoInstallationsEndingTogetherBothLand) {
  if (IsSkipped()) return;
  installSteps["claude"] = {installing("claude", "2.0.14")};
  installSteps["codex"] = {installing("codex", "codex-cli 0.46.0")};
  showTab();
  for (const char* tool : {"claude", "codex"}) {
    ASSERT_TRUE(harness::clickById(std::string("local-dev-setup-tool-") + tool + "-install"));
  }
  ASSERT_TRUE(harness::pumpUntil([] {
    const auto& tools = holder().snapshot()->tools();
    return toolIn(tools, "claude")->installed && toolIn(tools, "codex")->installed;
  }, kWait));
  ASSERT_TRUE(noticesRunOut());
  for (const char* tool : {"claude", "codex"}) {
    EXPECT_TRUE(harness::pumpUntil([&] {
      return shows(std::string("local-dev-setup-tool-") + tool + "-status-installed");
    }, kWait)) << tool;
  }
  EXPECT_TRUE(state().installQueue().tasks().empty());
  ToolStatusList cached = run(workspace().loadPersistedToolStatuses());
  ASSERT_TRUE(cached);
  for (const char* tool : {"claude", "codex"}) {
    ASSERT_TRUE(toolIn(*cached, tool)) << tool;
    EXPECT_TRUE(toolIn(*cached, tool)->installed) << tool;
  }
  // The other statuses of the fixture are as they were.
  EXPECT_EQ(cached->size(), 24u);
  EXPECT_EQ(*toolIn(*cached, "docker"), *toolIn(testsupport::twentyFourToolStatuses(), "docker"));
}

// A removal reads "Removing…" on its card while it runs and ends with its notice; the card then
// offers the installation again.
TEST_F(DevSetupScenarioTest, RemovalShowsRemovingAndItsNotice) {
  if (IsSkipped()) return;
  testsupport::FifoGate gate(dir / "gate");
  removalSteps["code"] = {{"Schritt", "echo Entferne; " + gate.waitText() + "; echo fertig"}};
  showTab();
  DeveloperToolStatus code = *toolIn(holder().snapshot()->tools(), "code");
  ASSERT_TRUE(code.installed);
  run(state().devSetup().uninstallTool(code));
  ASSERT_TRUE(harness::pumpUntil([] { return badgeOf("code") == "Removing…"; }, kWait));
  ASSERT_TRUE(gate.open(kWait));
  EXPECT_TRUE(harness::pumpUntil(
      [] { return snackBarText().find("VS Code was uninstalled.") != std::string::npos; }, kWait));
  // The removal's re-inspection finds no code on PATH.
  EXPECT_TRUE(harness::pumpUntil([] { return shows("local-dev-setup-tool-code-install"); }, kWait));
}

class DevSetupScenarioPictures : public DevSetupScenarioTest,
                                 public ::testing::WithParamInterface<platform::ui::ThemeMode> {};

// The tab over the 24 statuses and the removal question over it, in both themes.
TEST_P(DevSetupScenarioPictures, TabAndUninstallQuestion) {
  if (IsSkipped()) return;
  const std::string theme = GetParam() == platform::ui::ThemeMode::dark ? "dark" : "light";
  showTab(GetParam());
  harness::waitForFrame(window->window());
  EXPECT_TRUE(harness::saveScreenshot(window->window(), screenshotPath("dev_setup_all_tools_" + theme)));
  // An acting bar's button adds no frame of its own, not even under the pointer or pressed.
  Gtk::Widget* locked = harness::findById("local-dev-setup-tool-asdf-plugin-java-install");
  ASSERT_TRUE(locked);
  Glib::RefPtr<Gtk::StyleContext> style = locked->get_style_context();
  for (Gtk::StateFlags state : {Gtk::STATE_FLAG_NORMAL, Gtk::STATE_FLAG_PRELIGHT,
                                Gtk::STATE_FLAG_PRELIGHT | Gtk::STATE_FLAG_ACTIVE}) {
    style->context_save();
    style->set_state(state);
    const Gtk::Border border = style->get_border(state);
    const Gtk::Border padding = style->get_padding(state);
    style->context_restore();
    EXPECT_EQ(border.get_top() + border.get_left() + padding.get_top() + padding.get_left(), 0)
        << static_cast<int>(state);
  }
  platform::Future<bool> answer =
      state().devSetup().confirmToolUninstall(*toolIn(holder().snapshot()->tools(), "code"));
  ASSERT_TRUE(harness::pumpUntil([] { return shows("tool-uninstall-confirm"); }));
  EXPECT_TRUE(harness::findByText("Uninstall VS Code?"));
  harness::waitForFrame(window->window());
  EXPECT_TRUE(harness::saveScreenshot(window->window(), screenshotPath("tool_uninstall_question_" + theme)));
  ASSERT_TRUE(harness::clickById("tool-uninstall-cancel"));
  ASSERT_TRUE(harness::pumpUntil([&] { return answer.isDone(); }));
  EXPECT_FALSE(run(std::move(answer)));
}

INSTANTIATE_TEST_SUITE_P(Themes, DevSetupScenarioPictures, bothThemes(), themeName);

}  // namespace
}  // namespace orvanta::testing_support
