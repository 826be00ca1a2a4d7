#pragma once

// A fixture for the installation and removal steps, run for real: the install sessions fixture
// (temporary HOME, stub commands first on PATH) with a folder of this machine's own tools after
// the stubs (only the ones named, so no sudo, pkexec, apt-get or brew of this machine is found),
// the sandbox on loopback as the product's homepage and as every third party, and a private
// mount namespace for the steps that write below / (RootPathsFixture).

#include <optional>
#include <string>
#include <vector>

#include "app/utils/require_env.h"
#include "tests/app/services/developer_workspace/install_sessions_fixture.h"
#include "tools/sandbox/sandbox.h"

namespace orvanta {

class InstallStepsTestPeer {
 public:
  using S = DeveloperWorkspaceService;
  static std::vector<InstallStep> resolveInstallationSteps(S& s, std::string id) {
    return platform::runUntilComplete(s.resolveInstallationSteps(std::move(id)));
  }
  static std::vector<InstallStep> resolveUninstallationSteps(S& s, std::string id) {
    return s.resolveUninstallationSteps(std::move(id));
  }
  static InstallStep step(S& s, const std::string& which);
  static platform::Future<int> runLinuxBrewEnsureStep(S& s, ScriptLineCallback onLine) {
    return s.runLinuxBrewEnsureStep(std::move(onLine), {});
  }
  static platform::Future<bool> ensureOrvCliInstalled(S& s,
                                                      std::function<void(std::string)> onMessage,
                                                      std::function<bool()> shouldCancel) {
    return s.ensureOrvCliInstalled(std::move(onMessage), std::move(shouldCancel));
  }
};

namespace testing_support {

class InstallStepsFixture : public InstallSessionsFixture {
 public:
  InstallStepsFixture();
  ~InstallStepsFixture() override;

  // Links these tools of /usr/bin or /bin into a folder that follows the stubs on PATH.
  void addRealTools(const std::vector<std::string>& names = defaultRealTools());
  // The sandbox's stand-ins as third parties.
  ThirdPartyInstallAddresses sandboxAddresses() const;
  // A service with the real resolvers (no stand-in step lists) on the sandbox.
  DeveloperWorkspaceService& makeStepsService();

  // Runs a step's script through the runner (as the session would for a plain step).
  ScriptRun runStep(const InstallStep& step);
  ScriptRun runPrivilegedStep(const InstallStep& step);
  ScriptRun runBrewEnsure();
  std::vector<InstallStep> installSteps(const std::string& toolId);

  // The text of a file below HOME ("" when missing).
  std::string homeFile(const std::string& relative) const;

  orvanta::sandbox::Sandbox sandbox;
  std::optional<ScopedBuildValuesForTesting> buildValues;
  fs::path tools;
};

// Steps that write below /: a private mount namespace with tmpfs over /home, apt's keyrings and
// sources, and copies of /etc/passwd and /etc/group bound over the originals (the stub groupadd
// and useradd add to them). Skips, saying why, where no namespace can be made.
class RootPathsFixture : public InstallStepsFixture {
 public:
  void SetUp() override;
  // Takes the mounts away again (each test is its own process under CTest, but not when the
  // program runs its tests in one).
  void TearDown() override;

 private:
  std::vector<std::string> mounts_;
};

}  // namespace testing_support
}  // namespace orvanta
