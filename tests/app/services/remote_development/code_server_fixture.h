#pragma once

// The code-server controller in a temporary HOME: the stub code-server in ~/.local/bin running the
// fake code-server (tools/sandbox/fake_code_server.cc), network-access settings of its own, a
// block of free loopback ports to count from, and the private helpers through a peer.

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/services/remote_development/code_server_controller_service.h"
#include "app/services/remote_development/remote_development_config_service.h"
#include "platform/async/run_loop.h"
#include "platform/store/settings_store.h"
#include "tests/support/stub_editors.h"
#include "tests/support/temp_dir.h"

namespace orvanta {

class CodeServerControllerTestPeer {
 public:
  using C = CodeServerControllerService;
  static std::string safeProjectStorageName(const std::string& id, const std::string& slug) {
    return C::safeProjectStorageName(id, slug);
  }
  static std::optional<std::string> edited(const std::string& text) {
    return C::settingsWithAutoDetectColorScheme(text);
  }
  static std::vector<std::string> candidates(const C& c) { return c.codeServerUnixCandidates(); }
  static std::optional<std::string> executable(const C& c) {
    return c.resolveCodeServerExecutable();
  }
  static std::vector<std::string> settingsPaths(const C& c) { return c.codeServerSettingsPaths(); }
  static std::vector<std::string> trustedOrigins(C& c) { return c.codeServerTrustedOriginArgs(); }
  static std::string logFile(const C& c, const std::string& id, const std::string& slug) {
    return C::codeServerLogPath(c.userDataDirectoryPath(id, slug));
  }
  static std::string userDataDirectory(const C& c, const std::string& id, const std::string& slug) {
    return c.userDataDirectoryPath(id, slug);
  }
  static std::string workspaceFile(const C& c, const std::string& id, const std::string& slug) {
    return c.workspaceFilePath(id, slug);
  }
  static std::string displayName(const std::string& path, const std::string& slug) {
    return C::workspaceDisplayName(path, slug);
  }
  static std::string resolveWorkspacePath(const std::string& path, const std::string& slug,
                                          const std::vector<WorkspaceRepository>& repositories,
                                          const std::string& root) {
    return C::resolveWorkspacePath(path, slug, repositories, root);
  }
  static void resetSessionState(const std::string& userDataDirectory) {
    C::resetWorkspaceSessionState(userDataDirectory);
  }
  static void writeUserSettings(const std::string& userDataDirectory) {
    C::writeProjectUserSettings(userDataDirectory);
  }
  static void writeStartupQuery(const std::string& userDataDirectory, const std::string& folder) {
    C::writeCoderStartupQuery(userDataDirectory, folder);
  }
  static std::string writeWorkspaceFile(const C& c, const std::string& id, const std::string& slug,
                                        const std::string& folder) {
    return c.writeWorkspaceFile(id, slug, folder);
  }
  static void ensureAutoDetect(const C& c) { c.ensureCodeServerAutoDetectColorScheme(); }
};

class CodeServerFixture : public ::testing::Test {
 protected:
  using Peer = CodeServerControllerTestPeer;

  CodeServerFixture();
  // Fails the test for a code-server it left running, and ends it.
  ~CodeServerFixture() override;

  CodeServerControllerOptions options() const;
  std::unique_ptr<CodeServerControllerService> controller() const {
    return std::make_unique<CodeServerControllerService>(options());
  }

  // startLocal with no folder and no repositories under the workspace root `workspace`.
  CodeServerInstance start(CodeServerControllerService& c, const std::string& id,
                           const std::string& slug, std::optional<int> port = std::nullopt);
  CodeServerInstance stop(CodeServerControllerService& c, std::optional<std::string> id,
                          const std::string& slug);
  // The failure text of a start.
  std::string startFailure(CodeServerControllerService& c, const std::string& id,
                           const std::string& slug, std::optional<int> port = std::nullopt);

  std::filesystem::path configDirectory() const { return home / ".config/orvanta"; }
  std::filesystem::path stateFile() const {
    return configDirectory() / CodeServerControllerService::kStateFileName;
  }
  void writeState(const std::string& text) const { testsupport::writeFile(stateFile(), text); }

  // A code-server of another project (its own user data folder) listening on `port`, started
  // detached as the controller starts its own; ended with the fixture.
  pid_t startForeignCodeServer(int port);

  // From here on the controller runs the real code-server that ./x test installs (./x
  // code-server), laid out as `layout` installs it (under ~/.local, for deb under a root of its
  // own), in place of the stub kit's. None, or the reason to skip: it is not installed.
  std::optional<std::string> useRealCodeServer(testsupport::CodeServerLayout layout);

  testsupport::TempDir dir;
  std::filesystem::path home = dir / "home";
  std::filesystem::path workspace = dir / "workspace";
  testsupport::StubEditors editors{home};
  platform::store::SettingsStore settings{dir / "settings.json"};
  std::unique_ptr<RemoteDevelopmentConfigService> config =
      std::make_unique<RemoteDevelopmentConfigService>(RemoteDevelopmentNetworkAccess::cloud,
                                                       &settings);
  std::map<std::string, std::string> environment;
  int firstPort = 0;
  std::chrono::milliseconds readinessTimeout{20'000};
  std::chrono::milliseconds stopGrace{3'000};
  std::uintmax_t logLimitBytes = 1024 * 1024;

 private:
  std::vector<pid_t> foreign_;
};

}  // namespace orvanta
