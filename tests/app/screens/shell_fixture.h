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
#include "app/services/developer_workspace/install_step.h"
#include "app/services/developer_workspace/tool_check_entry.h"
#include "app/services/workspace_context_service.h"
#include "platform/async/run_loop.h"
#include "platform/http/client.h"
#include "platform/store/secret_store.h"
#include "platform/store/settings_store.h"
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

  // Registers the context service, a new session and the developer workspace (its home folder
  // homeDirectory()) on the fixture's stores in `di`.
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

  // The developer workspace's tool catalogue; the built-in one when empty.
  std::function<std::vector<ToolCheckEntry>(std::optional<GitIdentity>)> toolCatalog;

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
};

}  // namespace orvanta::testing_support
