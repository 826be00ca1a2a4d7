#pragma once

// A fixture for the shell's screens in-process under Xvfb: the session against the sandbox on
// loopback (a browser stand-in plays the desktop's browser), the workspace context in a temporary
// configuration folder, both registered in `di`, and a test window.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/core/di.h"
#include "app/core/logger.h"
#include "app/services/auth_session_service.h"
#include "app/models/workspace_models.h"
#include "app/services/remote_development/code_server_controller_service.h"
#include "app/services/remote_development/developer_computer_service.h"
#include "app/services/developer_workspace/install_step.h"
#include "app/services/developer_workspace/tool_check_entry.h"
#include "app/services/remote_development/remote_development_config_service.h"
#include "app/services/remote_development/remote_development_tunnel_service.h"
#include "app/services/remote_development/workspace_agent_service.h"
#include "app/services/workspace_context_service.h"
#include "platform/async/run_loop.h"
#include "platform/async/test_clock.h"
#include "platform/http/client/client.h"
#include "platform/store/secret_store.h"
#include "platform/store/settings_store.h"
#include "tests/support/stub_editors.h"
#include "tests/support/temp_dir.h"
#include "tests/support/ui_harness.h"
#include "tools/sandbox/sandbox.h"

namespace orvanta::testing_support {

enum class BrowserMode {
  follow,  // loads the authorization page and follows its redirect to the app's listener
  ignore,  // reports the page opened but never loads it
  refuse,  // reports that it could not open the page
};

class ShellFixture : public ::testing::Test {
 protected:
  ShellFixture();
  ~ShellFixture() override;

  void SetUp() override;

  // Registers the context service, a new session, the developer workspace (its home folder
  // homeDirectory()) and the remote-development services on the fixture's stores in `di`.
  void registerServices(std::vector<std::string> launchArguments = {});
  std::filesystem::path homeDirectory() const;
  // Only the developer workspace, for tests that register the other services themselves.
  void registerDeveloperWorkspace();
  // Requests of project clone repositories the sandbox has seen.
  int cloneRepositoryRequests() const;
  AuthSessionService& session() { return di.get<AuthSessionService>(); }

  // A stored session of the seed's first user, as an earlier run would have left it.
  void storeSession();
  // Writes the workspace context file (workspace mode) and, when given, the bootstrap token file.
  void writeWorkspaceContext(const std::string& workspaceId,
                             std::optional<std::string> bootstrapToken);
  std::string bootstrapTokenPath() const;

  template <class T>
  T run(platform::Future<T> future) {
    return platform::runUntilComplete(std::move(future));
  }
  bool logged(const std::string& message) const;

  // The name of the current route of the root navigator ("" when there is none).
  static std::string currentRouteName();
  // Pumps until the root navigator's current route is `name`.
  static bool waitForRoute(const std::string& name,
                           std::chrono::milliseconds timeout = std::chrono::seconds(15));
  // The PNG file for a screenshot under the build directory.
  static std::string screenshotPath(const std::string& name);

  // --- The version check and the self-update --------------------------------------------------
  // Registers both on the sandbox's release host (called by registerServices).
  void registerVersionChecks();
  // The running app's version and build number as the version check sees them.
  std::string appVersion = "1.0.0";
  std::string appBuildNumber = "1";
  // The self-update works under dir (tmp, install) with dir/bin as its PATH before the system's;
  // the ends it asks for are noted here instead.
  std::vector<int> exits;
  // Publishes a package "orvanta-app_<version>-<build>_amd64.deb" of `bytes` on the release host.
  void publishRelease(const std::string& version, int build, const std::string& bytes);
  // ----------------------------------------------------------------------------------------------

  // --- Install steps and the support report --------------------------------------------------
  // The steps the developer workspace's install and removal sessions run, by tool id (the fake
  // step resolvers; none for an id not listed). The support report writes into the home folder
  // and runs "xdg-open" from dir/bin.
  std::map<std::string, std::vector<InstallStep>> installSteps;
  std::map<std::string, std::vector<InstallStep>> removalSteps;
  // The developer workspace's own installation steps (its real scripts) in place of installSteps.
  bool realInstallSteps = false;
  // ----------------------------------------------------------------------------------------------

  // --- Remote development ------------------------------------------------------------------
  // Registers (called by registerServices) the network-access settings (cloud unless stored
  // otherwise), this computer's registration and the tunnel (their timers on remoteClock), the
  // code-server controller and the workspace agent (on a free port), all in the temporary home:
  // with codeServerInstalled the stub code-server in homeDirectory()/.local/bin runs the fake
  // code-server with codeServerSwitches; the controller counts its ports from a free block.
  void registerRemoteDevelopment();
  // Ends what they started: the agent's server, the tunnel and every code-server (the fake's
  // process groups that are left are killed and fail the test). Called by the fixture's end.
  void stopRemoteDevelopment();
  // The stored gateway address of a workspace whose configuration was synced before (in
  // workspace mode the agent's start then has nothing to wait for); writeWorkspaceContext stores it.
  static constexpr char kSyncedWorkspaceOverviewUrl[] = "https://ws-nordlicht-1.gateway.example/";
  bool codeServerInstalled = true;
  testsupport::FakeCodeServerSwitches codeServerSwitches;
  std::chrono::milliseconds codeServerReadiness{20'000};
  int codeServerFirstPort = 0;
  // The agent's port (0: one the system picks).
  int agentPort = 0;
  RemoteDevelopmentConfigService& remoteConfig() { return di.get<RemoteDevelopmentConfigService>(); }
  CodeServerControllerService& controller() { return di.get<CodeServerControllerService>(); }
  WorkspaceAgentService& agent() { return di.get<WorkspaceAgentService>(); }
  RemoteDevelopmentTunnelService& tunnel() { return di.get<RemoteDevelopmentTunnelService>(); }
  DeveloperComputerService& developerComputer() { return di.get<DeveloperComputerService>(); }
  // ----------------------------------------------------------------------------------------------

  // The developer workspace's tool catalogue; the built-in one when empty.
  std::function<std::vector<ToolCheckEntry>(std::optional<GitIdentity>)> toolCatalog;

  // The session's backend base URL (registerServices); the sandbox's when empty.
  std::string backendUrl;
  // The developer workspace's PATH (registerServices); dir/bin, no tools, when empty.
  std::string workspacePath;
  BrowserMode browserMode = BrowserMode::follow;
  // How long a sign-in waits for the browser to come back.
  std::chrono::milliseconds signInTimeout = std::chrono::seconds(20);
  std::vector<std::string> opened;
  platform::Future<void> browsing = platform::Future<void>::ready();
  platform::http::Client browserClient;

  testsupport::TempDir dir;
  sandbox::Sandbox sandbox;
  std::unique_ptr<platform::store::SettingsStore> settings;
  platform::store::InMemorySecretStore secrets;
  std::vector<std::string> logs;
  platform::Subscription logSubscription;
  std::unique_ptr<testsupport::ui::TestWindow> window;
  // The stub editors under the temporary home, and the remote-development services' timers.
  testsupport::StubEditors editors{dir / "home"};
  platform::TestClock remoteClock;
};

}  // namespace orvanta::testing_support
