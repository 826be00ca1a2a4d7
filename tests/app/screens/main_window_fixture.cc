/*
 * Drives the app's real root view inside a test by playing the embedding host and storing the
 * state the app starts from. SetUp installs the fake host that service registration later takes
 * its channels from, so services are registered after it and the app is mounted last. From then on
 * input goes in as launcher messages, and results are read back from the widget tree, the
 * navigator's routes and the host's record of sent messages. TearDown unwinds this in a fixed
 * order.
 */
#include "tests/app/screens/main_window_fixture.h"

#include <gtk/gtk.h>
#include <signal.h>

#include <cerrno>
#include <fstream>

#include <nlohmann/json.hpp>

#include <filesystem>

#include "app/routing/app_routes.h"
#include "app/services/tool_install_queue_service.h"
#include "app/services/tray_icon_service.h"
#include "app/ui/orvanta_app.h"
#include "app/ui/root_keys.h"
#include "platform/embedding/plugins/gtk_application_plugin.h"
#include "platform/embedding/plugins/url_opener_plugin.h"
#include "platform/embedding_client/host_channels.h"
#include "platform/ui/messenger.h"
#include "platform/ui/navigator.h"
#include "tests/support/test_paths.h"
#include "platform/util/shell_quote.h"

namespace orvanta::testing_support {

namespace harness = testsupport::ui;
using namespace std::chrono_literals;

// gtest constructs the fixture before calling SetUp, so toolCatalog is already in place when
// ShellFixture::SetUp runs.
MainWindowFixture::MainWindowFixture() { toolCatalog = catalog.factory(); }

void MainWindowFixture::SetUp() {
  ShellFixture::SetUp();
  // A skip in the base SetUp only returns to here, so it has to be checked again.
  if (IsSkipped()) return;
  // This value outlives a single test; resetting it keeps a section chosen by an earlier test from
  // deciding where this one starts.
  main_scaffold::persistedMainScaffoldSection() = main_scaffold::DesktopSection::projects;
  // openerAnswer is read on each call, so a test can change the reply after SetUp.
  host.setPluginHandler(URL_OPENER_PLUGIN_CHANNEL, [this](const std::string&) {
    switch (openerAnswer) {
      case OpenerAnswer::opened:
        return std::optional<std::string>("{\"ok\":true}");
      case OpenerAnswer::refused:
        return std::optional<std::string>("{\"ok\":false}");
      case OpenerAnswer::error:
        return std::optional<std::string>("not json");
    }
    return std::optional<std::string>();
  });
  platform::embedding::setCurrentHost(&host);
}

// The guard on sleeperGroup matters because kill takes a negated group: the initial -1 would
// become process 1, and 0 would mean the test's own group.
void MainWindowFixture::TearDown() {
  // Nothing of a sleeper outlives the test.
  if (sleeperGroup > 0) kill(-sleeperGroup, SIGKILL);
  stopRemoteDevelopment();
  // The widgets go while the services in di still exist.
  window.reset();
  // The deep-link source lets go of the host's channels before they go.
  di.resetForTests();
  platform::embedding::setCurrentHost(nullptr);
}

void MainWindowFixture::registerMainWindowServices() {
  // Links over the launcher channel of the fake host; the rest as the shell fixture has it.
  auto source = std::make_shared<HostDeepLinkSource>(platform::embedding::currentHostChannels());
  auto links = std::make_shared<OrvantaDeepLinkService>(source, std::chrono::milliseconds(10));
  di.registerSingleton<OrvantaDeepLinkService>(links);
  registerServices();
  run(links->initialize());
}

// Non-empty cachedStatuses win outright; otherwise each id in cachedTools becomes an installed
// tool, so "git" gives name and executable "git".
void MainWindowFixture::storeToolStatusCache() {
  if (!cachedStatuses.empty()) {
    run(workspace().persistToolStatuses(cachedStatuses));
    return;
  }
  std::vector<DeveloperToolStatus> tools;
  for (const std::string& id : cachedTools) {
    DeveloperToolStatus tool;
    tool.name = id;
    tool.executable = id;
    tool.installed = true;
    tools.push_back(tool);
  }
  run(workspace().persistToolStatuses(tools));
}

void MainWindowFixture::mountApp(platform::ui::ThemeMode mode) {
  OrvantaAppOptions options;
  // Pinned to English so that texts compared in tests don't depend on the machine's locale.
  options.preferredLanguages = std::vector<std::string>{"en"};
  options.themeMode = mode;
  options.clock = appClock;
  window->setChild(*createOrvantaApp(options));
}

// Services, cache and session must be in place before mountApp. The waits use EXPECT, so after a
// timeout this still returns, possibly with null; callers should check the result.
MainScaffold* MainWindowFixture::showHomeWithSnapshot(platform::ui::ThemeMode mode) {
  registerMainWindowServices();
  storeToolStatusCache();
  storeSession();
  mountApp(mode);
  EXPECT_TRUE(waitForRoute(AppRoutes::kHome, 15s));
  EXPECT_TRUE(harness::pumpUntil(
      [&] { return home() && state().shownPage() == "layout" && holder().snapshot(); }, 15s));
  return home();
}

// Null when there is no navigator, no active home route, or its content is not a MainScaffold.
// state() and holder() dereference the result unchecked, so wait for home() first.
MainScaffold* MainWindowFixture::home() {
  platform::ui::Navigator* navigator = rootNavigatorKey.currentState();
  if (!navigator) return nullptr;
  for (const auto& route : navigator->routes()) {
    if (route->name() == AppRoutes::kHome && route->isActive()) {
      return dynamic_cast<MainScaffold*>(route->content());
    }
  }
  return nullptr;
}

void MainWindowFixture::sendLink(const std::string& link) {
  // Laid out like argv, with a closing null pointer.
  const char* arguments[] = {link.c_str(), nullptr};
  gchar* text = gtk_application_plugin_launch_message(const_cast<gchar**>(arguments));
  host.sendToApp(GTK_APPLICATION_PLUGIN_CHANNEL, text);
  g_free(text);
}

std::string MainWindowFixture::snackBarText() {
  platform::ui::Messenger* messenger = rootScaffoldMessengerKey.currentState();
  if (!messenger) return {};
  std::optional<platform::ui::SnackBarController> bar = messenger->currentSnackBar();
  if (!bar || !bar->isOpen() || !bar->widget()) return {};
  return harness::textOf(*bar->widget());
}

bool MainWindowFixture::shows(const std::string& id) {
  Gtk::Widget* widget = harness::findById(id);
  return widget && harness::isShowing(*widget);
}

// The wait ends when no route's view is animating and the navigator has exactly one child per
// view. With two views but three children, one child has no listed route behind it, so it keeps
// waiting.
void MainWindowFixture::savePicture(const std::string& name) {
  const std::filesystem::path folder = testsupport::testPath("E2E_SHOT_DIR");
  std::filesystem::create_directories(folder);
  const std::string path = (folder / (name + ".png")).string();
  // Once no route fades in or out: the picture shows the screen, not a moment of a transition.
  EXPECT_TRUE(harness::pumpUntil([] {
    platform::ui::Navigator* navigator = rootNavigatorKey.currentState();
    if (!navigator) return true;
    std::size_t views = 0;
    for (const auto& route : navigator->routes()) {
      if (!route->view()) continue;
      if (route->view()->animation().isRunning()) return false;
      ++views;
    }
    return navigator->get_children().size() == views;
  }));
  // ASSERT leaves only this method; the calling test carries on.
  ASSERT_TRUE(harness::waitForFrame(window->window()));
  EXPECT_TRUE(harness::saveScreenshot(window->window(), path));
  EXPECT_TRUE(std::filesystem::exists(path)) << path;
}

std::vector<std::string> MainWindowFixture::openedUrls() const {
  std::vector<std::string> urls;
  for (const auto& [channel, message] : host.sent()) {
    if (channel != URL_OPENER_PLUGIN_CHANNEL) continue;
    // With exceptions off, malformed text yields a discarded value, which fails is_object and is
    // skipped. A request without "url" adds an empty string.
    nlohmann::json request = nlohmann::json::parse(message, nullptr, false);
    if (request.is_object()) urls.push_back(request.value("url", ""));
  }
  return urls;
}

std::string MainWindowFixture::textById(const std::string& id) {
  Gtk::Widget* widget = harness::findById(id);
  return widget && harness::isShowing(*widget) ? harness::textOf(*widget) : "";
}

// $$ is the shell's own pid, which equals the group id only if the step's shell was started as a
// group leader. The quoting keeps a path with spaces in one piece.
InstallStep MainWindowFixture::sleeperStep() const {
  return {"Schritt", "PGID_FILE=" + platform::shellSingleQuote((dir / "pgid").string()) +
                         "; echo $$ > \"$PGID_FILE\"; echo 'Warte'; /bin/sleep 30 & /bin/sleep 30; wait"};
}

pid_t MainWindowFixture::waitForSleeperGroup() {
  const std::filesystem::path file = dir / "pgid";
  // The size check is needed because the shell creates the file before echo writes to it. A
  // timeout isn't asserted here: sleeperGroup then stays -1, which the caller has to check.
  harness::pumpUntil(
      [&] { return std::filesystem::exists(file) && std::filesystem::file_size(file) > 0; },
      std::chrono::seconds(30));
  std::ifstream in(file);
  in >> sleeperGroup;
  return sleeperGroup;
}

// Signal 0 delivers nothing and only probes. ESRCH means that no process matched, whereas EPERM
// would mean that some exist. The group must be positive, for the same reason as in TearDown.
bool MainWindowFixture::groupGone(pid_t group) { return kill(-group, 0) != 0 && errno == ESRCH; }

// Becomes part of the test's name, where gtest wants unique, alphanumeric values. Anything but
// dark gives "Light", which stays unique for the two values of bothThemes.
std::string themeName(const ::testing::TestParamInfo<platform::ui::ThemeMode>& info) {
  return info.param == platform::ui::ThemeMode::dark ? "Dark" : "Light";
}

}  // namespace orvanta::testing_support

namespace platform::ui {

// gtest finds this by argument-dependent lookup, so it must stay in the namespace of ThemeMode.
void PrintTo(ThemeMode mode, std::ostream* os) {
  *os << (mode == ThemeMode::dark ? "dark" : mode == ThemeMode::light ? "light" : "system");
}

}  // namespace platform::ui
