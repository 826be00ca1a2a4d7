/*
 * Builds and takes down the surroundings in which the app's screens are tested: a sandbox backend,
 * a temporary folder, a window and the app's services in the global registry. SetUp prepares the
 * first three; a test then sets the fixture's switches and stored data and calls registerServices,
 * which reads most switches at that moment, so later changes to them have no effect. Opened URLs,
 * exit codes and log messages are collected in members instead of reaching the system. The
 * destructor stops child processes first, while the services that own them are still registered.
 */
#include "tests/app/screens/shell_fixture.h"

#include <signal.h>

#include "app/services/app_update_service.h"
#include "app/services/app_version_check_service.h"

#include <filesystem>

#include "app/services/developer_workspace/developer_workspace_service.h"
#include "app/services/orvanta_deep_link_service.h"
#include "app/services/support_debug_service.h"
#include "app/services/tool_install_queue_service.h"
#include "app/services/tray_icon_service.h"
#include "app/theme/app_colors.h"
#include "app/ui/root_keys.h"
#include "platform/http/encoding.h"
#include "platform/ui/image.h"
#include "platform/ui/navigator.h"
#include "tests/support/loopback_ports.h"
#include "tests/support/process_groups.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_paths.h"

namespace orvanta::testing_support {

namespace http = platform::http;
using platform::Future;

namespace {

// Plays the browser's part in a sign-in: requests the page and then, once, the address it
// redirects to. Automatic redirects are off so that the Location header can be read here. The URL
// is taken by value because the coroutine outlives the call that started it. A failed request ends
// the future normally, so waiting for it does not throw.
Future<void> browse(http::Client* client, std::string url) {
  http::RequestOptions options;
  options.followRedirects = false;
  options.timeout = std::chrono::seconds(10);
  try {
    http::Response answer = co_await client->get(url, {}, options);
    std::optional<std::string> location = answer.headers.get("Location");
    if (!location) co_return;
    co_await client->get(*location, {}, options);
  } catch (const std::exception&) {
  }
}

}  // namespace

// The settings store exists from construction on, so a test can write to it before any service is
// registered.
ShellFixture::ShellFixture()
    : settings(std::make_unique<platform::store::SettingsStore>(dir / "settings.json")) {}

void ShellFixture::SetUp() {
  // GTEST_SKIP returns from SetUp, so without a display no sandbox or window is started.
  if (!testsupport::ui::init()) GTEST_SKIP() << "no display";
  // The registry belongs to the process, so services left by an earlier test have to go first.
  di.resetForTests();
  AppColors::clearRecordedBrightness();
  platform::ui::setAssetDirectory(testsupport::testPath("ORVANTA_TEST_ASSETS_DIR"));
  sandbox.start();
  // The process's first request loads the network modules; pay for that here.
  run(http::Client().get(sandbox.baseUrl() + "/"));
  // Keeps the warm-up request out of the counts that tests compare.
  sandbox.resetCounts();
  logSubscription = QnLogger::records().listen(
      [this](const LogRecord& record) { logs.push_back(record.message); });
  window = std::make_unique<testsupport::ui::TestWindow>(1280, 720);
}

// The order matters. Remote development is stopped through services that are still registered, the
// window goes before the services its widgets use, and a browser request still running is waited
// for because it uses the fixture's own client. The log subscription ends last, so messages from
// the teardown are still recorded.
ShellFixture::~ShellFixture() {
  stopRemoteDevelopment();
  window.reset();
  Future<void> done = browsing;
  platform::runUntilComplete(done);
  di.resetForTests();
  logSubscription.cancel();
}

// The workspace context comes first because the workspace agent, registered at the end, takes it
// from the registry. Stored tokens and context files belong before the app is mounted.
void ShellFixture::registerServices(std::vector<std::string> launchArguments) {
  auto context = std::make_shared<WorkspaceContextService>((dir / "config").string() + "/");
  context->parseLaunchArguments(launchArguments);
  di.registerSingleton<WorkspaceContextService>(context);
  AuthSessionOptions options;
  options.compiledBackendUrl = backendUrl.empty() ? sandbox.baseUrl() : backendUrl;
  options.requestTimeout = std::chrono::seconds(5);
  options.signInTimeout = signInTimeout;
  // The URL is recorded before the mode is looked at, so a refused one is in the list too.
  // "refuse" answers false, "follow" also requests the page in the background, and otherwise the
  // URL is just recorded and reported as opened.
  UrlOpener opener = [this](std::string url) {
    opened.push_back(url);
    if (browserMode == BrowserMode::refuse) return Future<bool>::ready(false);
    if (browserMode == BrowserMode::follow) browsing = browse(&browserClient, url);
    return Future<bool>::ready(true);
  };
  di.registerSingleton<AuthSessionService>(
      std::make_shared<AuthSessionService>(*settings, &secrets, opener, std::move(options)));
  registerDeveloperWorkspace();
  registerVersionChecks();
  registerRemoteDevelopment();
}

// --- Remote development ---------------------------------------------------------------------

void ShellFixture::registerRemoteDevelopment() {
  // Each service is built from the ones before it: the configuration first, then the tunnel and
  // the controller, and the agent last, which needs them all.
  const std::filesystem::path home = homeDirectory();
  if (codeServerInstalled) {
    editors.place("code-server", home / ".local/bin");
    editors.serveCodeServer(codeServerSwitches);
  }
  auto config = std::make_shared<RemoteDevelopmentConfigService>(
      RemoteDevelopmentNetworkAccess::cloud, settings.get());
  run(config->initialize());
  di.registerSingleton<RemoteDevelopmentConfigService>(config);
  DeveloperComputerOptions computerOptions;
  computerOptions.clock = &remoteClock;
  computerOptions.hostName = [] { return std::string("panel-test-host"); };
  di.registerSingleton<DeveloperComputerService>(
      std::make_shared<DeveloperComputerService>(*settings, &secrets, computerOptions));
  RemoteDevelopmentTunnelOptions tunnelOptions;
  tunnelOptions.clock = &remoteClock;
  // Asked for at the time of use, because the agent is registered after the tunnel. Until then the
  // answer is 0.
  tunnelOptions.agentPort = [] {
    return di.isRegistered<WorkspaceAgentService>() ? di.get<WorkspaceAgentService>().port() : 0;
  };
  auto tunnel = std::make_shared<RemoteDevelopmentTunnelService>(tunnelOptions);
  di.registerSingleton<RemoteDevelopmentTunnelService>(tunnel);
  CodeServerControllerOptions controllerOptions;
  // The controller gets its own environment with the temporary home. The folder where the editor
  // was placed comes first in PATH, so it wins over an installed code-server.
  controllerOptions.environment = std::map<std::string, std::string>{
      {"HOME", home.string()}, {"PATH", (home / ".local/bin").string() + ":/usr/bin:/bin"}};
  // Picked once and then kept, so registering again uses the same ports; a test may also set its
  // own beforehand.
  if (codeServerFirstPort == 0) codeServerFirstPort = testsupport::freeLoopbackPorts(8);
  controllerOptions.firstPort = codeServerFirstPort;
  controllerOptions.readinessTimeout = codeServerReadiness;
  controllerOptions.readinessInterval = std::chrono::milliseconds(50);
  controllerOptions.stopGrace = std::chrono::milliseconds(3000);
  controllerOptions.remoteDevelopmentConfig = config.get();
  auto controller = std::make_shared<CodeServerControllerService>(controllerOptions);
  run(controller->restorePersistedState());
  di.registerSingleton<CodeServerControllerService>(controller);
  WorkspaceAgentOptions agentOptions;
  agentOptions.port = agentPort;
  agentOptions.homeDirectory = home.string();
  agentOptions.hostName = [] { return std::string("panel-test-host"); };
  di.registerSingleton<WorkspaceAgentService>(std::make_shared<WorkspaceAgentService>(
      *controller, di.get<WorkspaceContextService>(), *config, *tunnel, agentOptions));
}

// Does nothing to the services if they were not registered, for instance when SetUp was skipped.
// The agent goes first, since it works with the tunnel and the controller stopped after it.
void ShellFixture::stopRemoteDevelopment() {
  if (di.isRegistered<WorkspaceAgentService>()) {
    run(agent().dispose());
    run(tunnel().stop());
    run(controller().stopAllLocal());
  }
  for (const testsupport::ServedCodeServer& served : editors.servedCodeServers()) {
    // A code-server that outlives its controller fails the test, but it is killed as well so that
    // it does not disturb the next one. The negative pid addresses the whole process group,
    // including children the server started.
    if (!testsupport::waitForGroupGone(served.pid, std::chrono::seconds(2))) {
      ADD_FAILURE() << "code-server " << served.pid << " is still running";
      ::kill(-served.pid, SIGKILL);
      testsupport::waitForGroupGone(served.pid, std::chrono::seconds(5));
    }
  }
}

// --- The version check and the self-update ----------------------------------------------------

void ShellFixture::registerVersionChecks() {
  AppVersionCheckOptions checkOptions;
  checkOptions.manifestUrl = sandbox.baseUrl() + "/homepage/local-client-version.json";
  checkOptions.timeout = std::chrono::seconds(5);
  checkOptions.currentVersion = appVersion;
  checkOptions.currentBuildNumber = appBuildNumber;
  checkOptions.archKey = "x64";
  di.registerSingleton<AppVersionCheckService>(
      std::make_shared<AppVersionCheckService>(http::Client(), checkOptions));
  AppUpdateOptions updateOptions;
  updateOptions.temporaryDirectory = (dir / "tmp").string();
  updateOptions.installDirectory = (dir / "install").string();
  // Commands a test places in dir/"bin" are found before the system's own.
  updateOptions.elevation.environment["PATH"] = (dir / "bin").string() + ":/usr/bin:/bin";
  std::filesystem::create_directories(dir / "tmp");
  // The exit code is recorded instead of ending the process, which would take the test run with
  // it.
  di.registerSingleton<AppUpdateService>(std::make_shared<AppUpdateService>(
      http::Client(), [this](int code) { exits.push_back(code); }, updateOptions));
}

void ShellFixture::publishRelease(const std::string& version, int build,
                                  const std::string& bytes) {
  // Version "1.4.0" with build 12 becomes "orvanta-app_1.4.0-12_amd64.deb". Releases published
  // earlier stay in the folder.
  testsupport::writeFile(
      dir / "releases" / ("orvanta-app_" + version + "-" + std::to_string(build) + "_amd64.deb"),
      bytes);
  sandbox.releaseHost().setReleasesDirectory((dir / "releases").string());
}

// ------------------------------------------------------------------------------------------------

void ShellFixture::registerDeveloperWorkspace() {
  // The developer workspace in the temporary home, with no tools on its PATH.
  DeveloperWorkspaceOptions workspaceOptions;
  // The service sees an environment of just HOME and PATH, so tools installed on the machine do
  // not show up unless a test sets workspacePath.
  workspaceOptions.settings = settings.get();
  workspaceOptions.environment = ProcessEnvironment{
      {"HOME", homeDirectory().string()},
      {"PATH", workspacePath.empty() ? (dir / "bin").string() : workspacePath}};
  workspaceOptions.rootPrefix = (dir / "root").string();
  workspaceOptions.toolCatalog = toolCatalog;
  if (!realInstallSteps) {
    // The steps are looked up when an installation asks for them, so a test can fill installSteps
    // after registration. A tool without an entry gets an empty list. With realInstallSteps the
    // service's own steps stay in place.
    workspaceOptions.installSessions.installationSteps = [this](std::string toolId) {
      auto it = installSteps.find(toolId);
      return platform::Future<std::vector<InstallStep>>::ready(
          it == installSteps.end() ? std::vector<InstallStep>{} : it->second);
    };
  }
  // Set regardless of realInstallSteps: removals use the test's steps in both modes.
  workspaceOptions.installSessions.uninstallationSteps = [this](std::string toolId) {
    auto it = removalSteps.find(toolId);
    return it == removalSteps.end() ? std::vector<InstallStep>{} : it->second;
  };
  auto workspace = std::make_shared<DeveloperWorkspaceService>(std::move(workspaceOptions));
  run(workspace->initialize());
  di.registerSingleton<DeveloperWorkspaceService>(workspace);
  // What the main window takes from the registry; a test may have registered its own.
  if (!di.isRegistered<TrayIconService>()) {
    // The factory gives no widget, so no tray icon is put on the desktop.
    di.registerSingleton<TrayIconService>(
        std::make_shared<TrayIconService>([]() -> GtkWidget* { return nullptr; }));
  }
  if (!di.isRegistered<ToolInstallQueueService>()) {
    di.registerSingleton<ToolInstallQueueService>(std::make_shared<ToolInstallQueueService>());
  }
  if (!di.isRegistered<OrvantaDeepLinkService>()) {
    di.registerSingleton<OrvantaDeepLinkService>(std::make_shared<OrvantaDeepLinkService>(
        std::make_shared<HostDeepLinkSource>(nullptr)));
  }
  if (!di.isRegistered<SupportDebugService>()) {
    SupportDebugOptions support;
    support.homeDirectory = homeDirectory();
    support.osVersion = "Linux 6.1";
    support.localeName = "de_DE.UTF-8";
    support.searchPath = (dir / "bin").string();
    di.registerSingleton<SupportDebugService>(std::make_shared<SupportDebugService>(support));
  }
}

std::filesystem::path ShellFixture::homeDirectory() const { return dir / "home"; }

// Adds up the requests whose path starts with the prefix; rfind with position 0 compares at the
// start alone. Two requests for "/my/local-app/projects/a" and one for "/my/local-app/projects/b"
// give 3, while "/my/organizations" adds nothing.
int ShellFixture::cloneRepositoryRequests() const {
  int count = 0;
  for (const auto& [path, n] : sandbox.requestCounts()) {
    if (path.rfind("/my/local-app/projects/", 0) == 0) count += n;
  }
  return count;
}

// Writes both tokens under the keys the session service reads. The access token is good for an
// hour, long enough not to expire during a test. Stored before mountApp() it leads straight to the
// home route; stored later it takes a restoreSession() call.
void ShellFixture::storeSession() {
  const std::string access = sandbox.issueAccessToken(
      "user-ada", std::chrono::system_clock::now() + std::chrono::hours(1));
  run(secrets.write(AuthSessionService::kAccessTokenKey, access));
  run(secrets.write(AuthSessionService::kRefreshTokenKey, sandbox.issueRefreshToken("user-ada")));
}

std::string ShellFixture::bootstrapTokenPath() const {
  return (dir / "config" / "workspace-bootstrap.token").string();
}

// Writes into the folder that registerServices hands to the context service. Without a bootstrap
// token no token file is created; with one, a newline follows the token in the file.
void ShellFixture::writeWorkspaceContext(const std::string& workspaceId,
                                         std::optional<std::string> bootstrapToken) {
  std::filesystem::create_directories(dir / "config");
  nlohmann::json context = {{"workspaceOrvantaId", workspaceId}, {"backendUrl", sandbox.baseUrl()}};
  testsupport::writeFile(dir / "config" / "workspace-context.json", context.dump());
  settings->setString(RemoteDevelopmentConfigService::kOverviewUrlKey, kSyncedWorkspaceOverviewUrl);
  if (bootstrapToken) testsupport::writeFile(bootstrapTokenPath(), *bootstrapToken + "\n");
}

bool ShellFixture::logged(const std::string& message) const {
  // Compares whole messages; a part of a message does not count as logged.
  for (const std::string& line : logs) {
    if (line == message) return true;
  }
  return false;
}

// An empty name stands for no navigator or no route yet, so waitForRoute can poll from the moment
// the app is being mounted.
std::string ShellFixture::currentRouteName() {
  platform::ui::Navigator* navigator = rootNavigatorKey.currentState();
  if (!navigator || !navigator->currentRoute()) return {};
  return navigator->currentRoute()->name();
}

bool ShellFixture::waitForRoute(const std::string& name, std::chrono::milliseconds timeout) {
  return testsupport::ui::pumpUntil([&] { return currentRouteName() == name; }, timeout);
}

// Creates the folder first, so the caller can write to the path at once. The name is given without
// its extension: "home-dark" ends as "home-dark.png".
std::string ShellFixture::screenshotPath(const std::string& name) {
  std::filesystem::create_directories(testsupport::testPath("ORVANTA_TEST_SCREENSHOT_DIR"));
  return std::string(testsupport::testPath("ORVANTA_TEST_SCREENSHOT_DIR")) + "/" + name + ".png";
}

}  // namespace orvanta::testing_support
