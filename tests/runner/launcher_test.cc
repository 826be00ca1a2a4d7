// The real launcher as a program under Xvfb (no window manager), with a recording stand-in for
// the app library in a temporary bundle and a temporary HOME.
#include <glib.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/default_handler.h"
#include "tests/support/gtk_leak_suppressions.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_paths.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testsupport::ChildProcess;
using testsupport::readFile;
using testsupport::writeFile;

constexpr auto kStartTimeout = std::chrono::seconds(60);

class LauncherTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under xvfb-run";
    // /proc/self/exe resolves links, so the bundle holds a copy of the launcher.
    fs::create_directories(tmp_ / "bundle/lib");
    fs::create_directories(tmp_ / "bundle/resources");
    fs::copy_file(testsupport::testPath("LAUNCHER_PATH"), tmp_ / "bundle/orvanta_app");
    fs::copy_file(testsupport::testPath("RECORDING_APP_PATH"), tmp_ / "bundle/lib/liborvanta_app_core.so");
    fs::copy_file(testsupport::testPath("BUNDLE_APP_ICON"), tmp_ / "bundle/resources/app_icon.png");
    fs::create_directories(tmp_ / "home");
    writeFile(tmp_ / "lsan.supp", testsupport::kGtkLeakSuppressions);
  }

  // Starts the launcher with `arguments`; its record goes to record-<n>.json.
  std::unique_ptr<ChildProcess> launch(const std::vector<std::string>& arguments,
                                       ChildProcess::Environment environment = {}) {
    std::vector<std::string> argv = {(tmp_ / "bundle/orvanta_app").string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    environment["HOME"] = (tmp_ / "home").string();
    environment["RECORDING_APP_OUTPUT"] = recordPath(launches_++).string();
    // No session bus: nothing is started on the tests' behalf, every launch stays its own.
    environment["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (tmp_ / "no-bus").string();
    environment["XDG_DATA_DIRS"] = std::nullopt;
    environment["NO_AT_BRIDGE"] = "1";
    environment["LSAN_OPTIONS"] = "suppressions=" + (tmp_ / "lsan.supp").string();
    return std::make_unique<ChildProcess>(argv, environment);
  }

  fs::path recordPath(int launch) const {
    return tmp_ / ("record-" + std::to_string(launch) + ".json");
  }

  // Waits for the launcher to record and exit on its own; its record.
  json runToEnd(const std::vector<std::string>& arguments,
                ChildProcess::Environment environment = {}) {
    int launch = launches_;
    auto process = this->launch(arguments, std::move(environment));
    auto status = process->waitForExit(kStartTimeout);
    EXPECT_TRUE(status.has_value()) << "the launcher did not end after its window was closed";
    if (status) {
      EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "wait status " << *status;
    }
    std::string text = readFile(recordPath(launch));
    return json::parse(text.empty() ? "{}" : text);
  }

  testsupport::TempDir tmp_;
  int launches_ = 0;
};

TEST_F(LauncherTest, WithoutArgumentsTheAppGetsAnEmptyListInItsWindow) {
  json record = runToEnd({});
  EXPECT_EQ(record["argv"], json::array());
  EXPECT_EQ(record["argv_terminated"], true);
  EXPECT_EQ(record["window_title"], "Orvanta App");
  EXPECT_EQ(record["default_width"], 1280);
  EXPECT_EQ(record["default_height"], 720);
  // Xvfb runs no window manager: the window keeps the server's decoration, no header bar.
  EXPECT_EQ(record["has_titlebar"], false);
  EXPECT_EQ(record["container_is_only_child"], true);
  EXPECT_EQ(record["view_had_focus_at_entry"], true);
  EXPECT_EQ(record["assets_path"], (tmp_ / "bundle/data").string());
}

TEST_F(LauncherTest, TheAppGetsExactlyTheArgumentsAfterTheProgramNameInOrder) {
  const std::string link = "orvanta://open-project?projectId=p-1&organizationSlug=acme";
  json record = runToEnd({"--workspace-mode", link});
  EXPECT_EQ(record["argv"], json::array({"--workspace-mode", link}));
  // The launch's command line reached the app on "gtk/application" too.
  ASSERT_EQ(record["gtk_application_messages"].size(), 1u);
  EXPECT_EQ(
      record["gtk_application_messages"][0],
      json({{"event", "launch"}, {"arguments", {"--workspace-mode", link}}, {"files", {link}}}));
}

TEST_F(LauncherTest, WithoutArgumentsTheLaunchMessageIsEmpty) {
  json record = runToEnd({});
  ASSERT_EQ(record["gtk_application_messages"].size(), 1u);
  EXPECT_EQ(record["gtk_application_messages"][0],
            json({{"event", "launch"}, {"arguments", json::array()}, {"files", json::array()}}));
}

std::string run(std::vector<const gchar*> argv) {
  argv.push_back(nullptr);
  gchar* out = nullptr;
  if (!g_spawn_sync(nullptr, const_cast<gchar**>(argv.data()), nullptr, G_SPAWN_SEARCH_PATH,
                    nullptr, nullptr, &out, nullptr, nullptr, nullptr)) {
    return "";
  }
  std::string text = out != nullptr ? out : "";
  g_free(out);
  return text;
}

// The process ids of the 1280x720 windows titled "Orvanta App" on the display, one per window
// (other tests may have windows of their own there).
std::multiset<long> mainWindowProcesses() {
  std::multiset<long> pids;
  std::istringstream lines(run({"xwininfo", "-root", "-tree"}));
  for (std::string line; std::getline(lines, line);) {
    if (line.find("\"Orvanta App\"") == std::string::npos ||
        line.find(" 1280x720+") == std::string::npos) {
      continue;
    }
    std::istringstream words(line);
    std::string id;
    words >> id;
    std::string property = run({"xprop", "-id", id.c_str(), "_NET_WM_PID"});
    auto equals = property.find(" = ");
    if (equals != std::string::npos) pids.insert(std::stol(property.substr(equals + 3)));
  }
  return pids;
}

TEST_F(LauncherTest, TwoLaunchesAreTwoProcessesWithTwoWindows) {
  auto first = launch({"--first"}, {{"RECORDING_APP_HOLD", "1"}});
  auto second = launch({"--second"}, {{"RECORDING_APP_HOLD", "1"}});
  ASSERT_TRUE(testsupport::waitForFile(recordPath(0), kStartTimeout));
  ASSERT_TRUE(testsupport::waitForFile(recordPath(1), kStartTimeout));
  EXPECT_TRUE(first->running());
  EXPECT_TRUE(second->running());

  json one = json::parse(readFile(recordPath(0)));
  json two = json::parse(readFile(recordPath(1)));
  EXPECT_EQ(one["pid"], first->pid());
  EXPECT_EQ(two["pid"], second->pid());
  EXPECT_EQ(one["argv"], json::array({"--first"}));
  EXPECT_EQ(two["argv"], json::array({"--second"}));

  std::multiset<long> windows = mainWindowProcesses();
  EXPECT_EQ(windows.count(first->pid()), 1u);
  EXPECT_EQ(windows.count(second->pid()), 1u);
  first->stop(SIGTERM);
  second->stop(SIGTERM);
}

// The app runs without GDK's GL (GDK_GL=disable) unless the user set GDK_GL; the browser it
// starts through the URL opener gets the environment as the user had it.
TEST_F(LauncherTest, UrlOpenerHandsTheUrlToTheDesktopsDefaultHandler) {
  struct Case {
    std::optional<std::string> usersGl;
    json appsGl;
    std::string handlersGl;  // the GDK_GL line of the handler's environment, or none
  };
  const Case cases[] = {
      {std::nullopt, "disable", ""},
      {"always", "always", "GDK_GL=always"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.usersGl.value_or("not set"));
    const int launch = launches_;
    fs::path handled = tmp_ / ("handled-url-" + std::to_string(launch));
    fs::path environment = tmp_ / ("handler-environment-" + std::to_string(launch));
    testsupport::installDefaultHandler(tmp_ / "xdg", "http", handled, environment);
    const std::string url = "http://127.0.0.1:9/docs?q=a%20b&x=1";
    json record = runToEnd({}, {{"RECORDING_APP_OPEN_URL", url},
                                {"XDG_DATA_HOME", (tmp_ / "xdg/data").string()},
                                {"XDG_CONFIG_HOME", (tmp_ / "xdg/config").string()},
                                {"GDK_GL", c.usersGl}});
    EXPECT_EQ(record["url_opener_reply"], json({{"ok", true}}));
    EXPECT_EQ(record["gdk_gl"], c.appsGl);
    ASSERT_TRUE(testsupport::waitForFile(handled, std::chrono::seconds(10)));
    EXPECT_EQ(readFile(handled), url);
    std::istringstream lines(readFile(environment));
    std::string glLine;
    bool launcherRecord = false;
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("GDK_GL=", 0) == 0) glLine = line;
      if (line.rfind("LAUNCHER_OWN_VARIABLES=", 0) == 0) launcherRecord = true;
    }
    EXPECT_EQ(glLine, c.handlersGl);
    EXPECT_FALSE(launcherRecord);
  }
}

}  // namespace
