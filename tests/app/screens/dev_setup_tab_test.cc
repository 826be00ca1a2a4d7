// The dev setup tab: its rules (tile width, last-check time, IDE order) and the tab in the main
// window over a held snapshot (ids, bars, a locked card, a card following its queued task).

#include <gtest/gtest.h>

#include <ctime>

#include "app/screens/main_scaffold/main_scaffold_dev_setup.h"
#include "platform/ui/wrap_layout.h"
#include "tests/app/screens/main_window_fixture.h"

namespace orvanta::testing_support {
namespace {

namespace harness = testsupport::ui;
namespace ms = main_scaffold;
using namespace std::chrono_literals;

TEST(DevSetupToolGridMetrics, TileWidthForWidth) {
  const std::pair<double, double> cases[] = {{0, 0},     {240, 240}, {300, 300}, {400, 194},
                                             {500, 244}, {600, 192}, {756, 180}, {1000, 190.4}};
  for (const auto& [width, tile] : cases) {
    EXPECT_NEAR(ms::DevSetupToolGridMetrics::forWidth(width).tileWidth, tile, 1e-9) << width;
  }
}

TEST(DevSetupLastChecked, PadsDayMonthHourMinute) {
  std::tm local{};
  local.tm_year = 2025 - 1900;
  local.tm_mon = 2;
  local.tm_mday = 5;
  local.tm_hour = 9;
  local.tm_min = 7;
  local.tm_isdst = -1;
  const auto time = std::chrono::system_clock::from_time_t(std::mktime(&local));
  EXPECT_EQ(ms::devSetupLastCheckedTime(time), "05.03.2025 09:07");
}

DeveloperToolStatus tool(const std::string& id, const std::string& name,
                         DeveloperToolCategory category, bool installed = false) {
  DeveloperToolStatus status;
  status.executable = id;
  status.name = name;
  status.category = category;
  status.installed = installed;
  return status;
}

TEST(DevSetupIdeOrder, ExtensionFirstThenByName) {
  std::vector<DeveloperToolStatus> tools = {
      tool("idea", "IntelliJ IDEA", DeveloperToolCategory::ide),
      tool("cursor", "cursor", DeveloperToolCategory::ide),
      tool("orvanta-extension", "Zz extension", DeveloperToolCategory::ide),
      tool("code", "VS Code", DeveloperToolCategory::ide)};
  std::vector<std::string> order;
  for (const DeveloperToolStatus& status : ms::orderIdeTools(tools)) {
    order.push_back(status.executable);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"orvanta-extension", "idea", "code", "cursor"}));
}

class DevSetupTabTest : public MainWindowFixture {
 protected:
  void showTab(std::vector<DeveloperToolStatus> tools,
               platform::ui::ThemeMode mode = platform::ui::ThemeMode::light) {
    showHomeWithSnapshot(mode);
    const DeveloperWorkspaceSnapshot held = *holder().snapshot();
    holder().applySnapshot(
        DeveloperWorkspaceSnapshot(held.workspaceRoot(), std::move(tools), held.projects()));
    run(state().activateDevSetupTab());
    ASSERT_TRUE(harness::pumpUntil([] { return harness::findById("local-dev-setup-tab"); }));
  }
};

TEST_F(DevSetupTabTest, IdsBarsAndQueuedCards) {
  if (IsSkipped()) return;
  installSteps["docker"] = {{"Schritt", "sleep 0.3; echo fertig"}};
  DeveloperToolStatus locked = tool("asdf-plugin-java", "Java", DeveloperToolCategory::asdfPlugin);
  locked.installEnabled = false;
  showTab({tool("git", "Git", DeveloperToolCategory::system, true),
           tool("docker", "Docker", DeveloperToolCategory::system), locked,
           tool("code", "VS Code", DeveloperToolCategory::ide, true)});
  for (const char* id :
       {"local-dev-setup-category-system", "local-dev-setup-category-dev-tools",
        "local-dev-setup-category-ide", "local-dev-setup-tool-git",
        "local-dev-setup-tool-git-status-installed", "local-dev-setup-tool-docker-install",
        "local-dev-setup-tool-asdf-plugin-java-install", "local-dev-setup-recheck"}) {
    EXPECT_TRUE(harness::pumpUntil([&] { return shows(id); })) << id;
  }
  EXPECT_FALSE(harness::findById("local-dev-setup-tool-git-install"));
  EXPECT_FALSE(harness::findById("local-dev-setup-category-mobile"));
  auto* header = harness::findById("local-dev-setup-category-system");
  ASSERT_TRUE(header);
  EXPECT_EQ(header->get_accessible()->get_role(), Atk::ROLE_HEADER);

  // A locked card explains and queues nothing.
  ASSERT_TRUE(harness::clickById("local-dev-setup-tool-asdf-plugin-java-install"));
  EXPECT_TRUE(harness::pumpUntil([] { return !snackBarText().empty(); }));
  EXPECT_TRUE(state().installQueue().tasks().empty());

  // An install turns the card into its task's badge until the task has ended.
  ASSERT_TRUE(harness::clickById("local-dev-setup-tool-docker-install"));
  ASSERT_TRUE(harness::pumpUntil(
      [] { return shows("local-dev-setup-tool-docker-queue-status"); }));
  EXPECT_EQ(harness::textOf(*harness::findById("local-dev-setup-tool-docker-queue-status")),
            "Installing…");
  ASSERT_EQ(state().installQueue().tasks().size(), 1u);
  auto task = state().installQueue().tasks().front();
  ASSERT_TRUE(harness::pumpUntil([&] { return task->isFinished(); }, 10s));
  EXPECT_TRUE(harness::pumpUntil([] { return !shows("local-dev-setup-tool-docker-queue-status"); }));
}

class DevSetupTabPictures : public DevSetupTabTest,
                            public ::testing::WithParamInterface<platform::ui::ThemeMode> {};

// The tab with every kind of bar, in both themes.
TEST_P(DevSetupTabPictures, Screenshot) {
  if (IsSkipped()) return;
  DeveloperToolStatus locked = tool("asdf-plugin-java", "Java", DeveloperToolCategory::asdfPlugin);
  locked.installEnabled = false;
  DeveloperToolStatus attention = tool("git", "Git", DeveloperToolCategory::system, true);
  attention.needsAttention = true;
  attention.installLabel = "Konfigurieren";
  DeveloperToolStatus update = tool("orvanta-extension", "Orvanta extension",
                                    DeveloperToolCategory::ide, true);
  update.metadata[developer_tool_metadata::kExtensionUpdate] = "true";
  showTab({attention, tool("docker", "Docker", DeveloperToolCategory::system), locked,
           tool("asdf-plugin-nodejs", "Node.js", DeveloperToolCategory::asdfPlugin, true), update,
           tool("code", "VS Code", DeveloperToolCategory::ide, true)},
          GetParam());
  ASSERT_TRUE(harness::pumpUntil([] { return shows("local-dev-setup-tool-docker-install"); }));
  harness::waitForFrame(window->window());
  const bool dark = GetParam() == platform::ui::ThemeMode::dark;
  EXPECT_TRUE(harness::saveScreenshot(window->window(),
                                      screenshotPath(dark ? "dev_setup_tab_dark" : "dev_setup_tab_light")));
}

INSTANTIATE_TEST_SUITE_P(Themes, DevSetupTabPictures, bothThemes(), themeName);

}  // namespace
}  // namespace orvanta::testing_support
