// The app's entry and service registration, in-process: registration order and its "unless
// registered" rule, the runtime mode from the arguments, the pre-UI sign-in of workspace mode,
// the tray set-up that never fails the start, the first frame without the launcher's launch
// message, and the error page of a failed registration.
#include <gtest/gtest.h>
#include <gtkmm.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/core/app_version_info.h"
#include "app/core/di.h"
#include "app/core/logger.h"
#include "app/main/app_runner.h"
#include "app/main/register_singletons.h"
#include "app/routing/app_routes.h"
#include "app/services/remote_development/code_server_controller_service.h"
#include "app/services/context_sign_in.h"
#include "app/services/developer_workspace/developer_workspace_service.h"
#include "app/services/auth_session_service.h"
#include "app/services/orvanta_deep_link_service.h"
#include "app/services/remote_development/remote_development_config_service.h"
#include "app/services/support_debug_service.h"
#include "app/services/tool_install_queue_service.h"
#include "app/services/remote_development/remote_development_tunnel_service.h"
#include "app/services/tray_icon_service.h"
#include "app/services/remote_development/workspace_agent_service.h"
#include "app/services/workspace_context_service.h"
#include "app/ui/orvanta_app.h"
#include "app/ui/root_keys.h"
#include "platform/async/run_loop.h"
#include "platform/embedding/plugins/gtk_application_plugin.h"
#include "platform/embedding_client/host_channels.h"
#include "platform/store/secret_store.h"
#include "platform/store/settings_store.h"
#include "platform/ui/navigator.h"
#include "tests/support/fake_embedder_host.h"
#include "tests/support/glib_warnings.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tool_status_fixture.h"
#include "tests/support/ui_harness.h"
#include "tools/sandbox/sandbox.h"

namespace orvanta {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Links as the test hands them over; the initial link may fail.
class FakeDeepLinkSource : public DeepLinkSource {
 public:
  explicit FakeDeepLinkSource(std::optional<std::string> initial, bool fails = false)
      : initial_(std::move(initial)), fails_(fails) {}
  platform::Future<std::optional<std::string>> initialLink() override {
    if (fails_) {
      return platform::Future<std::optional<std::string>>::failed(
          std::make_exception_ptr(std::runtime_error("Der Link-Kanal ist nicht erreichbar")));
    }
    return platform::Future<std::optional<std::string>>::ready(initial_);
  }
  void endInitialLinkWait() override {}
  platform::Stream<std::string> linkStream() override { return links_.stream(); }

 private:
  std::optional<std::string> initial_;
  bool fails_;
  platform::StreamController<std::string> links_;
};

class AppMainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    di.resetForTests();
    AppVersionInfo::resetForTests();
    homepage.start();
    records_ = QnLogger::records().listen([this](const LogRecord& r) { records.push_back(r); });
  }
  void TearDown() override {
    // The settings writes the start made are finished, and what awaited them has run, before the
    // services go.
    if (di.isRegistered<platform::store::SettingsStore>()) {
      try {
        platform::runUntilComplete(di.get<platform::store::SettingsStore>().flush());
      } catch (const std::system_error&) {
        // A test whose settings file cannot be written.
      }
      platform::pumpPending();
    }
    di.resetForTests();
  }

  // A fresh environment in the temporary home; counts what it builds.
  AppEnvironment environment(bool deepLinkFails = false, bool versionFile = true) {
    if (versionFile) {
      testsupport::writeFile(home / "data/version.json",
                             R"({"version": "1.2.3", "buildNumber": "4"})");
    }
    AppEnvironment env;
    env.dataDirectory = home / "data";
    env.settingsFile = home / "settings.json";
    env.configDirectory = (home / ".config/orvanta").string() + "/";
    env.makeSecretStore = [this] { return secrets; };
    env.openUrl = [](std::string) { return platform::Future<bool>::ready(true); };
    env.makeDeepLinkSource = [this, deepLinkFails] {
      ++deepLinkSources;
      return std::make_shared<FakeDeepLinkSource>("orvanta://open-project?projectId=p1",
                                                  deepLinkFails);
    };
    env.developerWorkspaceOptions = [this] {
      ++workspacesBuilt;
      DeveloperWorkspaceOptions options;
      options.rootPrefix = (home / "root").string();
      return options;
    };
    // The app's release manifest from a release host that publishes none (404, no log line).
    env.appVersionCheckOptions = [this] {
      AppVersionCheckOptions options;
      options.manifestUrl = homepage.baseUrl() + "/homepage/local-client-version.json";
      return options;
    };
    env.codeServerControllerOptions = [this] {
      ++controllersBuilt;
      CodeServerControllerOptions options;
      options.environment = std::map<std::string, std::string>{{"HOME", home.path().string()},
                                                               {"PATH", "/usr/bin:/bin"}};
      return options;
    };
    // The agent on a port of its own: only the end-to-end runs take 9400.
    env.workspaceAgentOptions = [] {
      WorkspaceAgentOptions options;
      options.port = 0;
      return options;
    };
    env.authSessionOptions = [this] {
      ++authSessionsBuilt;
      AuthSessionOptions options;
      options.compiledBackendUrl = backendUrl;
      options.requestTimeout = 5s;
      return options;
    };
    env.developerComputerOptions = [this] {
      ++developerComputersBuilt;
      return DeveloperComputerOptions();
    };
    env.tunnelOptions = [this] {
      ++tunnelsBuilt;
      RemoteDevelopmentTunnelOptions options;
      options.connectTimeout = 7s;
      return options;
    };
    return env;
  }

  void writeContext(const nlohmann::json& context) {
    testsupport::writeFile(home / ".config/orvanta/workspace-context.json", context.dump());
  }

  int severeRecords(const std::string& message) const {
    int count = 0;
    for (const auto& r : records) count += r.level == QnLogger::kSevere && r.message == message;
    return count;
  }

  // A start-up failure's log: one severe record `message` with its error and a stack trace, and
  // the same as a warning on GLib's log.
  void expectFailureLog(const std::string& message, const std::string& error,
                        const testsupport::GlibLogCapture& glibLog) const {
    ASSERT_EQ(severeRecords(message), 1);
    for (const auto& r : records) {
      if (r.message != message) continue;
      ASSERT_NE(r.error, nullptr);
      EXPECT_NE(errorMessage(r.error).find(error), std::string::npos) << errorMessage(r.error);
      ASSERT_TRUE(r.stackTrace);
      EXPECT_FALSE(r.stackTrace->empty());
    }
    int lines = 0;
    for (const auto& m : glibLog.messages()) {
      if (!m.text.starts_with(message + ": ")) continue;
      ++lines;
      EXPECT_EQ(m.level, G_LOG_LEVEL_WARNING);
      EXPECT_EQ(m.domain, std::nullopt);
      EXPECT_NE(m.text.find(error), std::string::npos) << m.text;
      EXPECT_NE(m.text.find("\n  #0 0x"), std::string::npos) << m.text;
    }
    EXPECT_EQ(lines, 1);
  }

  testsupport::TempDir home;
  testsupport::ScopedEnv homeEnv{"HOME", home.path().string()};
  std::shared_ptr<platform::store::InMemorySecretStore> secrets =
      std::make_shared<platform::store::InMemorySecretStore>();
  std::string backendUrl = "http://127.0.0.1:9";
  sandbox::Sandbox homepage;
  int deepLinkSources = 0;
  int authSessionsBuilt = 0;
  int developerComputersBuilt = 0;
  int tunnelsBuilt = 0;
  int workspacesBuilt = 0;
  int controllersBuilt = 0;
  std::vector<LogRecord> records;
  platform::Subscription records_;
};

TEST_F(AppMainTest, OnlyTheWholeElementWorkspaceModeSelectsWorkspaceMode) {
  const std::vector<std::pair<std::vector<std::string>, bool>> cases = {
      {{"--workspace-mode"}, true},
      {{"orvanta://open-project?projectId=p", "--workspace-mode"}, true},
      {{}, false},
      {{"--workspace-mode=1"}, false},
      {{"--workspace-modes"}, false},
      {{"--Workspace-Mode"}, false},
      {{"--WORKSPACE-MODE"}, false},
      {{" --workspace-mode"}, false},
  };
  for (const auto& [args, workspace] : cases) {
    di.resetForTests();
    platform::runUntilComplete(registerSingletons(args, environment()));
    EXPECT_EQ(di.get<WorkspaceContextService>().load().isWorkspace(), workspace)
        << ::testing::PrintToString(args);
  }
}

TEST_F(AppMainTest, LocalModeLeavesTheSessionToItsFirstLookup) {
  platform::runUntilComplete(registerSingletons({}, environment()));
  EXPECT_EQ(authSessionsBuilt, 0);
  EXPECT_TRUE(di.isRegistered<AuthSessionService>());
  di.get<AuthSessionService>();
  EXPECT_EQ(authSessionsBuilt, 1);
}

TEST_F(AppMainTest, RegistrationKeepsItsOrderAndInitialisesTheDeepLinks) {
  testsupport::writeFile(home / "settings.json",
                         R"({"remote_development_network_access": "localhost"})");
  testsupport::writeFile(home / ".config/orvanta/code-server-instances.json",
                         R"([{"projectId":"1","projectSlug":"shop","upstreamPort":9004,)"
                         R"("status":"running","processId":77}])");
  platform::runUntilComplete(registerSingletons({}, environment()));
  EXPECT_TRUE(di.isRegistered<platform::store::SettingsStore>());
  EXPECT_TRUE(di.isRegistered<platform::store::SecretStore>());
  EXPECT_TRUE(di.isRegistered<WorkspaceContextService>());
  EXPECT_TRUE(di.isRegistered<TrayIconService>());
  ASSERT_TRUE(di.isRegistered<DeveloperWorkspaceService>());
  EXPECT_EQ(di.get<DeveloperWorkspaceService>().workspaceRoot(),
            (home / "Documents/orvanta").string());
  ASSERT_TRUE(di.isRegistered<ToolInstallQueueService>());
  EXPECT_TRUE(di.get<ToolInstallQueueService>().tasks().empty());
  EXPECT_EQ(di.get<ToolInstallQueueService>().activeCount(), 0);
  ASSERT_TRUE(di.isRegistered<SupportDebugService>());
  EXPECT_FALSE(di.get<SupportDebugService>().supportEmail().empty());
  // The version check and the self-update are built at their first lookup.
  EXPECT_TRUE(di.isRegistered<AppVersionCheckService>());
  EXPECT_TRUE(di.isRegistered<AppUpdateService>());
  ASSERT_TRUE(di.isRegistered<OrvantaDeepLinkService>());
  // The launch's link was handled during registration and waits for the main window.
  auto pending = di.get<OrvantaDeepLinkService>().consumePendingOpenProject();
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->projectId, "p1");
  // The network-access settings as stored; the controller's records restored, stopped.
  ASSERT_TRUE(di.isRegistered<RemoteDevelopmentConfigService>());
  EXPECT_EQ(di.get<RemoteDevelopmentConfigService>().networkAccess(),
            RemoteDevelopmentNetworkAccess::localhost);
  ASSERT_TRUE(di.isRegistered<CodeServerControllerService>());
  std::vector<CodeServerInstance> instances = di.get<CodeServerControllerService>().listInstances();
  ASSERT_EQ(instances.size(), 1u);
  EXPECT_EQ(instances[0].upstreamPort, 9004);
  EXPECT_FALSE(instances[0].isRunning());
  EXPECT_EQ(instances[0].processId, std::nullopt);
  // The developer workspace's editor extension now uses the controller's shared folder.
  EXPECT_EQ(platform::runUntilComplete(
                di.get<DeveloperWorkspaceService>().extensionService().sharedExtensionsDirectory()()),
            (home / ".config/orvanta/code-server-extensions").string());
}

TEST_F(AppMainTest, ASecondRunRegistersNothingNewAndBuildsNoSecondDeepLinkService) {
  platform::runUntilComplete(registerSingletons({}, environment()));
  auto* context = &di.get<WorkspaceContextService>();
  auto* session = &di.get<AuthSessionService>();
  auto* tray = &di.get<TrayIconService>();
  auto* links = &di.get<OrvantaDeepLinkService>();
  auto* settings = &di.get<platform::store::SettingsStore>();
  auto* workspace = &di.get<DeveloperWorkspaceService>();
  auto* queue = &di.get<ToolInstallQueueService>();
  auto* support = &di.get<SupportDebugService>();
  auto* versionCheck = &di.get<AppVersionCheckService>();
  auto* update = &di.get<AppUpdateService>();
  auto* config = &di.get<RemoteDevelopmentConfigService>();
  auto* controller = &di.get<CodeServerControllerService>();
  links->consumePendingOpenProject();

  // The second run even asks for workspace mode: the registered context stays what it was.
  platform::runUntilComplete(registerSingletons({"--workspace-mode"}, environment()));
  EXPECT_EQ(&di.get<WorkspaceContextService>(), context);
  EXPECT_FALSE(di.get<WorkspaceContextService>().load().isWorkspace());
  EXPECT_EQ(&di.get<AuthSessionService>(), session);
  EXPECT_EQ(&di.get<TrayIconService>(), tray);
  EXPECT_EQ(&di.get<OrvantaDeepLinkService>(), links);
  EXPECT_EQ(&di.get<platform::store::SettingsStore>(), settings);
  EXPECT_EQ(&di.get<ToolInstallQueueService>(), queue);
  EXPECT_EQ(&di.get<SupportDebugService>(), support);
  EXPECT_EQ(&di.get<AppVersionCheckService>(), versionCheck);
  EXPECT_EQ(&di.get<AppUpdateService>(), update);
  EXPECT_EQ(&di.get<RemoteDevelopmentConfigService>(), config);
  EXPECT_EQ(&di.get<CodeServerControllerService>(), controller);
  EXPECT_EQ(controllersBuilt, 2) << "built and restored in every case";
  // The network-access settings were built again, in this run's workspace mode: forced to cloud
  // in the store, the registered ones unchanged; the editors' trust settings written.
  EXPECT_EQ(config->networkAccess(), RemoteDevelopmentNetworkAccess::cloud);
  EXPECT_EQ(di.get<platform::store::SettingsStore>().getString(
                RemoteDevelopmentConfigService::kNetworkAccessKey),
            std::nullopt)
      << "cloud was the value already";
  EXPECT_TRUE(std::filesystem::exists(home / ".config/Code/User/settings.json"));
  EXPECT_EQ(deepLinkSources, 1);
  EXPECT_EQ(authSessionsBuilt, 1);
  // The developer workspace is built and initialised again, and dropped.
  EXPECT_EQ(workspacesBuilt, 2);
  EXPECT_EQ(&di.get<DeveloperWorkspaceService>(), workspace);
  // No second initialisation handled the launch's link again.
  EXPECT_FALSE(links->consumePendingOpenProject());
}

TEST_F(AppMainTest, TheTunnelAndTheWorkspaceAgentAreRegisteredOnceAndNothingListens) {
  platform::runUntilComplete(registerSingletons({}, environment()));
  ASSERT_TRUE(di.isRegistered<RemoteDevelopmentTunnelService>());
  ASSERT_TRUE(di.isRegistered<WorkspaceAgentService>());
  // The computer's registration is built at its first lookup, the tunnel at once, each once.
  ASSERT_TRUE(di.isRegistered<DeveloperComputerService>());
  EXPECT_EQ(developerComputersBuilt, 0);
  EXPECT_EQ(tunnelsBuilt, 1);
  auto* tunnel = &di.get<RemoteDevelopmentTunnelService>();
  auto* agent = &di.get<WorkspaceAgentService>();
  auto* computer = &di.get<DeveloperComputerService>();
  EXPECT_EQ(developerComputersBuilt, 1);
  EXPECT_EQ(tunnel->connectionState(), RemoteDevelopmentTunnelConnectionState::disconnected);
  EXPECT_FALSE(agent->isServerRunning());
  EXPECT_EQ(platform::runUntilComplete(computer->loadRegistration()), std::nullopt);
  platform::runUntilComplete(registerSingletons({}, environment()));
  EXPECT_EQ(&di.get<RemoteDevelopmentTunnelService>(), tunnel);
  EXPECT_EQ(&di.get<WorkspaceAgentService>(), agent);
  EXPECT_EQ(&di.get<DeveloperComputerService>(), computer);
  EXPECT_EQ(developerComputersBuilt, 1);
  EXPECT_EQ(tunnelsBuilt, 1);
  EXPECT_FALSE(agent->isServerRunning());
  // The agent's switch-off stops the registered computer's heartbeat, and nothing else runs.
  platform::runUntilComplete(agent->stopLocalRemoteDevelopment());
  EXPECT_FALSE(agent->isServerRunning());
}

TEST_F(AppMainTest, TheDeveloperWorkspaceIsInitialisedBeforeItIsRegistered) {
  testsupport::writeFile(home / "settings.json",
                         R"({"orvanta_workspace_root": "/srv/gespeichert"})");
  platform::runUntilComplete(registerSingletons({}, environment()));
  EXPECT_EQ(di.get<DeveloperWorkspaceService>().workspaceRoot(), "/srv/gespeichert");
}

TEST_F(AppMainTest, WorkspaceModePointsTheSessionAtTheWorkspaceBackend) {
  writeContext({{"workspaceOrvantaId", "ws-nordlicht-1"}, {"backendUrl", "http://localhost:4321"}});
  platform::runUntilComplete(registerSingletons({}, environment()));
  EXPECT_EQ(authSessionsBuilt, 1);
  EXPECT_EQ(di.get<AuthSessionService>().backendUrl(), "http://127.0.0.1:4321");
}

TEST_F(AppMainTest, WorkspaceModeForcesCloudAccessAndWritesTheEditorsTrustSettings) {
  writeContext({{"workspaceOrvantaId", "ws-nordlicht-1"}});
  testsupport::writeFile(home / "settings.json",
                         R"({"remote_development_network_access": "allInterfaces"})");
  platform::runUntilComplete(registerSingletons({}, environment()));
  EXPECT_EQ(di.get<RemoteDevelopmentConfigService>().networkAccess(),
            RemoteDevelopmentNetworkAccess::cloud);
  EXPECT_EQ(platform::store::SettingsStore(home / "settings.json")
                .getString(RemoteDevelopmentConfigService::kNetworkAccessKey),
            "cloud");
  std::string trust = testsupport::readFile(home / ".config/Cursor/User/settings.json");
  EXPECT_NE(trust.find("\"security.workspace.trust.enabled\": false"), std::string::npos) << trust;

  // Local mode leaves both alone.
  di.resetForTests();
  std::filesystem::remove(home / ".config/orvanta/workspace-context.json");
  std::filesystem::remove_all(home / ".config/Cursor");
  testsupport::writeFile(home / "settings.json",
                         R"({"remote_development_network_access": "allInterfaces"})");
  platform::runUntilComplete(registerSingletons({}, environment()));
  EXPECT_EQ(di.get<RemoteDevelopmentConfigService>().networkAccess(),
            RemoteDevelopmentNetworkAccess::allInterfaces);
  EXPECT_FALSE(std::filesystem::exists(home / ".config/Cursor/User/settings.json"));
}

// main() on a real window.
class AppMainWindowTest : public AppMainTest {
 protected:
  void SetUp() override {
    if (!testsupport::ui::init()) GTEST_SKIP() << "no display";
    AppMainTest::SetUp();
    window = std::make_unique<testsupport::ui::TestWindow>();
  }
  void TearDown() override {
    window.reset();
    AppMainTest::TearDown();
  }

  GtkContainer* container() { return GTK_CONTAINER(window->window().gobj()); }

  // Runs main() to its end; the error it ended with, if any.
  std::exception_ptr runMain(std::vector<std::string> args, AppEnvironment env) {
    try {
      platform::runUntilComplete(orvanta::main(std::move(args), container(), std::move(env)));
    } catch (...) {
      return std::current_exception();
    }
    return nullptr;
  }

  // Runs main() on the window; the time from its start to the first frame that shows the root
  // view (waiting `limit` at most for it).
  std::chrono::milliseconds timeToFirstFrame(std::vector<std::string> args, AppEnvironment env,
                                             std::chrono::milliseconds limit) {
    bool appDrawn = false;
    sigc::connection drawn = window->window().signal_draw().connect(
        [&](const Cairo::RefPtr<Cairo::Context>&) {
          appDrawn = appDrawn || dynamic_cast<OrvantaApp*>(window->window().get_child()) != nullptr;
          return false;
        },
        false);
    const auto start = std::chrono::steady_clock::now();
    platform::Future<void> started = orvanta::main(std::move(args), container(), std::move(env));
    EXPECT_TRUE(testsupport::ui::pumpUntil([&] { return appDrawn; }, limit));
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    drawn.disconnect();
    EXPECT_TRUE(started.isDone());
    if (started.isDone()) {
      EXPECT_NO_THROW(platform::runUntilComplete(started));
    }
    return elapsed;
  }

  std::unique_ptr<testsupport::ui::TestWindow> window;
};

TEST_F(AppMainWindowTest, AFailingTrayInitialisationLogsOnceAndTheAppStarts) {
  di.registerLazySingleton<TrayIconService>(
      []() -> std::shared_ptr<TrayIconService> { throw std::runtime_error("no tray here"); });
  testsupport::GlibLogCapture glibLog;
  EXPECT_EQ(runMain({}, environment()), nullptr);
  expectFailureLog("[main] Tray icon init failed; continuing without system tray", "no tray here",
                   glibLog);
  int severe = 0;
  for (const auto& r : records) severe += r.level == QnLogger::kSevere;
  EXPECT_EQ(severe, 1);
  EXPECT_NE(dynamic_cast<OrvantaApp*>(window->window().get_child()), nullptr);
  EXPECT_EQ(testsupport::ui::findById(window->window(), "startup-error"), nullptr);
  EXPECT_TRUE(testsupport::ui::waitForFrame(window->window()));
}

TEST_F(AppMainWindowTest, AFailedPreUiBootstrapLogsItsErrorAndTheAppStarts) {
  writeContext({{"workspaceOrvantaId", "ws-1"}, {"backendUrl", backendUrl}});
  // A token an earlier version left in the settings file moves to the secret store; removing it
  // from the settings file then fails, since its lock file cannot be opened.
  testsupport::writeFile(home / "settings.json",
                         nlohmann::json{{AuthSessionService::kAccessTokenKey, "at-1"}}.dump());
  fs::create_directories(home / "settings.json.lock");
  testsupport::GlibLogCapture glibLog;
  EXPECT_EQ(runMain({"--workspace-mode"}, environment()), nullptr);
  expectFailureLog("[main] Workspace agent pre-UI bootstrap failed; StartupScreen may retry",
                   "cannot open the lock file", glibLog);
  EXPECT_NE(dynamic_cast<OrvantaApp*>(window->window().get_child()), nullptr);
  EXPECT_EQ(testsupport::ui::findById(window->window(), "startup-error"), nullptr);
}

// The launcher's side of the app's channels, the host's for the process while it lives. The deep
// links' source lets go of the host's channel before the host goes.
class LauncherHost {
 public:
  explicit LauncherHost(GtkContainer* container) : host_(container) {
    platform::embedding::setCurrentHost(&host_);
  }
  ~LauncherHost() {
    di.resetForTests();
    platform::embedding::setCurrentHost(nullptr);
  }
  LauncherHost(const LauncherHost&) = delete;
  LauncherHost& operator=(const LauncherHost&) = delete;

  // The launch message as the launcher's GTK application plug-in writes it.
  void sendLaunch(std::vector<const char*> arguments) {
    arguments.push_back(nullptr);
    gchar* message = gtk_application_plugin_launch_message(const_cast<gchar**>(arguments.data()));
    host_.sendToApp(GTK_APPLICATION_PLUGIN_CHANNEL, message);
    g_free(message);
  }

 private:
  testsupport::FakeEmbedderHost host_;
};

class AppMainFirstFrameTest : public AppMainWindowTest {
 protected:
  // Runs main() with the deep links on the host's channel; the time from its start to the first
  // frame that shows the root view.
  std::chrono::milliseconds startAndTimeFirstFrame() {
    AppEnvironment env = environment();
    env.makeDeepLinkSource = nullptr;  // the launcher's "gtk/application" channel
    return timeToFirstFrame({}, std::move(env), 10s);
  }

  int launchWaitRecords() const {
    int count = 0;
    for (const auto& r : records) {
      count += r.level == QnLogger::kInfo && r.message.rfind("[DeepLink] No launch message", 0) == 0;
    }
    return count;
  }
};

// The launcher never sends its launch message: after the deep links' wait the start goes on, so the
// window's first frame, the start screen, comes within 3 s; the message's link, when it does come,
// still reaches the deep links.
TEST_F(AppMainFirstFrameTest, WithoutTheLaunchMessageTheFirstFrameComesWithinThreeSeconds) {
  // Starts whose launch message comes at once, as the launcher sends it: they wait for nothing.
  // The first pays the process's one-time costs of a first view (fonts, style sheets); the second
  // is what a start takes here otherwise: next to nothing in a release build, up to a second under
  // the sanitizers on a busy machine, and allowed on top of the 3 s.
  std::chrono::milliseconds start{0};
  for (int run = 0; run < 2; ++run) {
    LauncherHost launcher(container());
    launcher.sendLaunch({"--verbose"});
    start = startAndTimeFirstFrame();
    window = std::make_unique<testsupport::ui::TestWindow>();
    AppVersionInfo::resetForTests();
  }
  EXPECT_EQ(launchWaitRecords(), 0);

  LauncherHost launcher(container());
  const std::chrono::milliseconds firstFrame = startAndTimeFirstFrame();
  EXPECT_LT(firstFrame, 3s + start) << firstFrame.count() << " ms, " << start.count()
                                    << " ms for a start with the launch message";
  EXPECT_GE(firstFrame, OrvantaDeepLinkService::kInitialLinkWait);
  EXPECT_EQ(launchWaitRecords(), 1);
  OrvantaDeepLinkService& links = di.get<OrvantaDeepLinkService>();
  EXPECT_EQ(links.pendingOpenProject(), std::nullopt);

  launcher.sendLaunch({"orvanta://open-project?projectId=spaet"});
  EXPECT_TRUE(testsupport::ui::pumpUntil([&] { return links.pendingOpenProject().has_value(); }));
  EXPECT_EQ(links.pendingOpenProject().value_or(OrvantaOpenProjectDeepLink{}).projectId, "spaet");
}

TEST_F(AppMainWindowTest, AFailedRegistrationShowsItsMessageAndTheLog) {
  // Without a version file the registration logs that before it fails.
  std::exception_ptr failure =
      runMain({}, environment(/*deepLinkFails=*/true, /*versionFile=*/false));
  ASSERT_NE(failure, nullptr);
  Gtk::Widget* page = testsupport::ui::findById(window->window(), "startup-error");
  ASSERT_NE(page, nullptr);
  EXPECT_TRUE(testsupport::ui::waitForFrame(window->window()));
  EXPECT_TRUE(testsupport::ui::isShowing(*page));
  auto* message = testsupport::ui::findById(*page, "startup-error-message");
  ASSERT_NE(message, nullptr);
  EXPECT_EQ(testsupport::ui::textOf(*message), "Der Link-Kanal ist nicht erreichbar");
  auto* log = dynamic_cast<Gtk::TextView*>(testsupport::ui::findById(*page, "startup-error-log"));
  ASSERT_NE(log, nullptr);
  std::string text = log->get_buffer()->get_text();
  EXPECT_NE(text.find("SEVERE [AppVersionInfo] No version information"), std::string::npos) << text;
  EXPECT_NE(text.find("[main] Service registration failed: Der Link-Kanal ist nicht erreichbar"),
            std::string::npos)
      << text;
  // The root view is not started.
  EXPECT_EQ(dynamic_cast<OrvantaApp*>(window->window().get_child()), nullptr);
}

// Workspace mode against the sandbox.
class AppMainWorkspaceTest : public AppMainWindowTest {
 protected:
  void SetUp() override {
    AppMainWindowTest::SetUp();
    if (IsSkipped()) return;
    sandbox.start();
    writeContext({{"workspaceOrvantaId", "ws-suedwind-1"}, {"backendUrl", sandbox.baseUrl()}});
    // The workspace's gateway address, synced by an earlier start: the agent's start has nothing
    // to wait for.
    platform::store::SettingsStore(home / "settings.json")
        .setString(RemoteDevelopmentConfigService::kOverviewUrlKey,
                   "https://ws-suedwind-1.gateway.example/");
  }
  void TearDown() override {
    sandbox.stop();
    AppMainWindowTest::TearDown();
  }

  fs::path tokenFile() const { return home / ".config/orvanta/workspace-bootstrap.token"; }

  // Fails the test for each severe record but the agent's note that this workspace has no agent
  // token for its tunnel (the context names no token file).
  void expectNoSevereRecordButTheTunnelNote() const {
    for (const auto& r : records) {
      if (r.message == "[WorkspaceAgent] tunnel skipped: missing workspaceId/agentToken") continue;
      EXPECT_NE(r.level, QnLogger::kSevere) << r.message;
    }
  }

  sandbox::Sandbox sandbox;
};

TEST_F(AppMainWorkspaceTest, AnExchangedBootstrapTokenSignsInAndIsDeletedBeforeTheFirstScreen) {
  testsupport::writeFile(tokenFile(), "  sandbox-bootstrap-token\n");
  bool deletedWhenMounted = false;
  bool signedInWhenMounted = false;
  bool workspaceWhenMounted = false;
  int snapshotRequestsWhenMounted = 0;
  window->window().signal_add().connect([&](Gtk::Widget*) {
    deletedWhenMounted = !fs::exists(tokenFile());
    signedInWhenMounted = di.get<AuthSessionService>().isAuthenticated();
    workspaceWhenMounted = fs::is_directory(home / "workspace");
    snapshotRequestsWhenMounted =
        sandbox.requestCount("/my/local-app/projects/proj-windrad/clone-repositories");
  });
  EXPECT_EQ(runMain({"--workspace-mode"}, environment()), nullptr);
  EXPECT_TRUE(deletedWhenMounted);
  EXPECT_TRUE(signedInWhenMounted);
  // The workspace defaults and, signed in, the snapshot of the workspace's organization, before
  // the first screen.
  EXPECT_TRUE(workspaceWhenMounted);
  EXPECT_EQ(di.get<platform::store::SettingsStore>().getString("orvanta_workspace_root"),
            (home / "workspace").string());
  EXPECT_EQ(snapshotRequestsWhenMounted, 1);
  AuthSessionService& session = di.get<AuthSessionService>();
  EXPECT_EQ(session.backendUrl(), sandbox.baseUrl());
  EXPECT_EQ(session.selectedOrganizationId(), "org-suedwind");
  ASSERT_EQ(sandbox.requests("/auth/workspace-bootstrap/exchange").size(), 1u);
  EXPECT_NE(sandbox.requests("/auth/workspace-bootstrap/exchange")[0].body.find(
                bootstrapDeviceId()),
            std::string::npos);
}

TEST_F(AppMainWorkspaceTest, ARejectedTokenStaysAndWithoutASessionTheAppStillStarts) {
  testsupport::writeFile(tokenFile(), "unknown-token");
  EXPECT_EQ(runMain({"--workspace-mode"}, environment()), nullptr);
  EXPECT_TRUE(fs::exists(tokenFile()));
  EXPECT_FALSE(di.get<AuthSessionService>().isAuthenticated());
  // Signed out: the workspace defaults, no snapshot.
  EXPECT_TRUE(fs::is_directory(home / "workspace"));
  EXPECT_EQ(sandbox.requestCount("/my/local-app/projects/proj-windrad/clone-repositories"), 0);
  EXPECT_NE(dynamic_cast<OrvantaApp*>(window->window().get_child()), nullptr);
  EXPECT_EQ(testsupport::ui::findById(window->window(), "startup-error"), nullptr);
}

// The agent's start before the first screen: bound when the root view comes, with the snapshot's
// projects; the start screen's start finds it bound and binds nothing again.
TEST_F(AppMainWorkspaceTest, TheAgentListensBeforeTheFirstScreenAndOnlyOnce) {
  platform::runUntilComplete(secrets->write(
      AuthSessionService::kAccessTokenKey,
      sandbox.issueAccessToken("user-ada", std::chrono::system_clock::now() + 1h)));
  platform::runUntilComplete(
      secrets->write(AuthSessionService::kRefreshTokenKey, sandbox.issueRefreshToken("user-ada")));
  bool boundWhenMounted = false;
  int portWhenMounted = 0;
  std::vector<std::string> projectsWhenMounted;
  window->window().signal_add().connect([&](Gtk::Widget*) {
    WorkspaceAgentService& agent = di.get<WorkspaceAgentService>();
    boundWhenMounted = agent.isServerRunning();
    portWhenMounted = agent.port();
    for (const WorkspaceProject& project : agent.localProjects()) {
      projectsWhenMounted.push_back(project.slug);
    }
  });
  EXPECT_EQ(runMain({"--workspace-mode"}, environment()), nullptr);
  EXPECT_TRUE(boundWhenMounted);
  EXPECT_NE(portWhenMounted, 9400);
  EXPECT_EQ(projectsWhenMounted, std::vector<std::string>{"windrad"});
  ASSERT_TRUE(testsupport::ui::pumpUntil(
      [] {
        platform::ui::Navigator* navigator = rootNavigatorKey.currentState();
        return navigator && navigator->currentRoute() &&
               navigator->currentRoute()->name() == AppRoutes::kHome;
      },
      30s));
  WorkspaceAgentService& agent = di.get<WorkspaceAgentService>();
  EXPECT_TRUE(agent.isServerRunning());
  EXPECT_EQ(agent.port(), portWhenMounted);
  int listening = 0;
  for (const auto& r : records) listening += r.message.rfind("[WorkspaceAgent] listening on", 0) == 0;
  EXPECT_EQ(listening, 1);
}

TEST_F(AppMainWindowTest, LocalModeStartsNoAgent) {
  EXPECT_EQ(runMain({}, environment()), nullptr);
  ASSERT_TRUE(testsupport::ui::pumpUntil(
      [] {
        platform::ui::Navigator* navigator = rootNavigatorKey.currentState();
        return navigator && navigator->currentRoute() &&
               navigator->currentRoute()->name() == AppRoutes::kSignIn;
      },
      30s));
  EXPECT_FALSE(di.get<WorkspaceAgentService>().isServerRunning());
  EXPECT_FALSE(di.get<WorkspaceAgentService>().enabled());
}

struct NoTokenCase {
  const char* name;
  std::optional<std::string> tokenFile;  // absent: no file
  bool storedSession;
};

void PrintTo(const NoTokenCase& c, std::ostream* os) { *os << c.name; }

class AppMainNoTokenTest : public AppMainWorkspaceTest,
                           public ::testing::WithParamInterface<NoTokenCase> {};

TEST_P(AppMainNoTokenTest, NothingIsExchangedAndAStoredSessionIsRestoredBeforeTheFirstScreen) {
  const NoTokenCase& c = GetParam();
  if (c.tokenFile) testsupport::writeFile(tokenFile(), *c.tokenFile);
  if (c.storedSession) {
    platform::runUntilComplete(secrets->write(
        AuthSessionService::kAccessTokenKey,
        sandbox.issueAccessToken("user-ada", std::chrono::system_clock::now() + 1h)));
    platform::runUntilComplete(secrets->write(AuthSessionService::kRefreshTokenKey,
                                              sandbox.issueRefreshToken("user-ada")));
  }
  bool signedInWhenMounted = false;
  std::string organizationWhenMounted;
  window->window().signal_add().connect([&](Gtk::Widget*) {
    AuthSessionService& session = di.get<AuthSessionService>();
    signedInWhenMounted = session.isAuthenticated();
    organizationWhenMounted = session.selectedOrganizationId().value_or("");
  });

  EXPECT_EQ(runMain({"--workspace-mode"}, environment()), nullptr);
  EXPECT_EQ(sandbox.requestCount("/auth/workspace-bootstrap/exchange"), 0);
  EXPECT_EQ(fs::exists(tokenFile()), c.tokenFile.has_value());
  EXPECT_EQ(signedInWhenMounted, c.storedSession);
  EXPECT_EQ(organizationWhenMounted, c.storedSession ? "org-suedwind" : "");
  EXPECT_NE(dynamic_cast<OrvantaApp*>(window->window().get_child()), nullptr);
  expectNoSevereRecordButTheTunnelNote();
}

INSTANTIATE_TEST_SUITE_P(Cases, AppMainNoTokenTest,
                         ::testing::Values(NoTokenCase{"NoTokenFileStoredSession", std::nullopt,
                                                       true},
                                           NoTokenCase{"BlankTokenFileNoSession", " \n", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The backend does not answer during the pre-UI bootstrap: its waits have the bound in all, so the
// first frame comes within it, not after a request's time-out (a minute here).
struct SilentBackendCase {
  const char* name;
  const char* path;
};

void PrintTo(const SilentBackendCase& c, std::ostream* os) { *os << c.name; }

class AppMainSilentBackendTest : public AppMainWorkspaceTest,
                                 public ::testing::WithParamInterface<SilentBackendCase> {
 protected:
  static constexpr std::chrono::milliseconds kBound{1000};

  // The environment of a start with a stored session, a tool-status cache (so the start screen
  // checks no tools), the bound and requests that wait a minute for their answers.
  AppEnvironment silentBackendEnvironment() {
    platform::store::SettingsStore settings(home / "settings.json");
    settings.setString(DeveloperWorkspaceService::kToolStatusCacheKey,
                       testsupport::toolStatusCacheEntry(
                           nlohmann::ordered_json::array({{{"name", "Git"},
                                                           {"executable", "git"},
                                                           {"installed", true}}}),
                           "1.2.3")
                           .dump());
    platform::runUntilComplete(secrets->write(
        AuthSessionService::kAccessTokenKey,
        sandbox.issueAccessToken("user-ada", std::chrono::system_clock::now() + 1h)));
    platform::runUntilComplete(secrets->write(AuthSessionService::kRefreshTokenKey,
                                              sandbox.issueRefreshToken("user-ada")));
    AppEnvironment env = environment();
    env.preUiBackendWait = kBound;
    env.authSessionOptions = [this] {
      AuthSessionOptions options;
      options.compiledBackendUrl = backendUrl;
      options.requestTimeout = 60s;
      return options;
    };
    return env;
  }

  int warnings(const std::string& text) const {
    int count = 0;
    for (const auto& r : records) {
      count += r.level == QnLogger::kWarning && r.message.find(text) != std::string::npos;
    }
    return count;
  }

  // The name of the root navigator's current route ("" when there is none).
  static std::string currentRoute() {
    platform::ui::Navigator* navigator = rootNavigatorKey.currentState();
    return navigator && navigator->currentRoute() ? navigator->currentRoute()->name() : "";
  }
};

TEST_P(AppMainSilentBackendTest, TheFirstFrameComesWithinTheBound) {
  const SilentBackendCase& c = GetParam();
  sandbox.setFault(c.path, sandbox::Fault::hang());
  const std::chrono::milliseconds firstFrame =
      timeToFirstFrame({"--workspace-mode"}, silentBackendEnvironment(), 30s);
  // The bound, and what the rest of a start takes under the sanitizers on a busy machine.
  EXPECT_GE(firstFrame, kBound);
  EXPECT_LT(firstFrame, kBound + 10s) << firstFrame.count() << " ms";
  EXPECT_EQ(warnings("No answer from the backend within 1000 ms before the first screen"), 1);
  expectNoSevereRecordButTheTunnelNote();
  // The start screen waits for the same request; it asks nothing twice.
  EXPECT_EQ(sandbox.requestCount(c.path), 1);
  EXPECT_EQ(testsupport::ui::findById(window->window(), "startup-error"), nullptr);
  // Once the backend is gone, that request fails and the start screen hands over.
  EXPECT_EQ(currentRoute(), AppRoutes::kStartup);
  sandbox.stop();
  EXPECT_TRUE(testsupport::ui::pumpUntil([] { return currentRoute() != AppRoutes::kStartup; }, 30s));
}

INSTANTIATE_TEST_SUITE_P(Cases, AppMainSilentBackendTest,
                         ::testing::Values(SilentBackendCase{"Me", "/auth/me"},
                                           SilentBackendCase{"Workspaces", "/my/workspaces"}),
                         [](const auto& info) { return std::string(info.param.name); });

// An answer that comes after the bound, while the start screen waits: the start screen takes it
// (one request) and signs in with it.
TEST_F(AppMainSilentBackendTest, ALateAnswerSignsInThroughTheStartScreen) {
  // The answer is held until the first frame has come.
  sandbox.setFault("/auth/me", sandbox::Fault::held());
  const std::chrono::milliseconds firstFrame =
      timeToFirstFrame({"--workspace-mode"}, silentBackendEnvironment(), 30s);
  EXPECT_LT(firstFrame, kBound + 1500ms) << firstFrame.count() << " ms";
  AuthSessionService& session = di.get<AuthSessionService>();
  EXPECT_FALSE(session.isAuthenticated());
  sandbox.release("/auth/me");
  ASSERT_TRUE(testsupport::ui::pumpUntil([] { return currentRoute() == AppRoutes::kHome; }, 30s));
  EXPECT_TRUE(session.isAuthenticated());
  EXPECT_EQ(session.selectedOrganizationId(), "org-suedwind");
  EXPECT_EQ(sandbox.requestCount("/auth/me"), 1);
  EXPECT_EQ(sandbox.requestCount("/my/workspaces"), 1);
}

}  // namespace
}  // namespace orvanta
