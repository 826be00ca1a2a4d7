#pragma once

// A fixture for the git setup of DeveloperWorkspaceService: the service fixture's temporary HOME
// and stub PATH, real git behind a recording "git" stub (or no git at all), the sandbox as
// backend and git host, and an account session signed in there.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/services/auth_session_service.h"
#include "app/services/developer_workspace/git_host_address.h"
#include "platform/process/process.h"
#include "platform/store/secret_store.h"
#include "tests/app/services/developer_workspace/developer_workspace_fixture.h"
#include "tests/support/scoped_env.h"
#include "tools/sandbox/sandbox.h"

namespace orvanta {

// Reaches the private parts of the git setup.
class GitSetupTestPeer {
 public:
  using S = DeveloperWorkspaceService;
  static std::string replaceGitScopeBlock(const std::string& text, const std::string& block) {
    return S::replaceGitScopeBlock(text, block);
  }
  static std::string buildGitScopeBlock(S& s) { return s.buildGitScopeBlock(); }
  static std::string gitCredentialHelper(S& s) { return s.gitCredentialHelper(); }
  static std::string remainingValidityLabel(S& s, std::chrono::system_clock::time_point expiry) {
    return s.remainingValidityLabel(expiry);
  }
  static std::string normalizeGitdirPath(const std::string& path) {
    return S::normalizeGitdirPath(path);
  }
};

namespace testing_support {

struct GitRun {
  int exitCode = -1;
  std::string out;
  std::string err;
};

class GitSetupFixture : public DeveloperWorkspaceFixture {
 public:
  explicit GitSetupFixture(sandbox::SandboxOptions sandboxOptions = {});
  ~GitSetupFixture() override;

  // The recording wrapper of this machine's git, first on the service's PATH.
  void addGit();
  // The service on the fixture's options, with the account session and a short request limit.
  DeveloperWorkspaceOptions gitOptions();
  DeveloperWorkspaceService& makeGitService();
  // A session of `userId` restored from a token the sandbox issued.
  void signIn(const std::string& userId = "user-ada");

  // Runs this machine's git with the temporary HOME (no system configuration, no global
  // override) in `cwd`; `path` is its PATH.
  GitRun git(std::vector<std::string> arguments, const fs::path& cwd,
             const std::string& path = "/usr/bin:/bin", const std::string& input = "");
  // A new repository with one file staged, at `folder`.
  void initRepository(const fs::path& folder);

  // The session's events to its end.
  std::vector<ToolInstallProgress> events(ToolInstallSession session);
  std::vector<std::string> messages(const std::vector<ToolInstallProgress>& events);

  std::string productValue(const std::string& key);
  fs::path configFolder() const { return home / ".config" / "orvanta"; }
  fs::path productConfig() const { return configFolder() / "workspace-git.config"; }
  fs::path credentials() const { return configFolder() / "workspace-git-credentials"; }
  fs::path hook() const { return configFolder() / "git-hooks" / "pre-commit"; }
  fs::path globalConfig() const { return home / ".gitconfig"; }
  std::string sandboxGitOrigin() const { return sandbox.baseUrl() + "/git"; }
  // "127.0.0.1:<port>".
  std::string sandboxHost() const { return gitHostAddress(sandbox.baseUrl()).host; }

  sandbox::Sandbox sandbox;
  platform::store::InMemorySecretStore secrets;
  std::unique_ptr<AuthSessionService> account;
  // The process's working folder during the case.
  fs::path cwd;

 private:
  std::optional<testsupport::ScopedWorkingFolder> inCwd_;
};

}  // namespace testing_support
}  // namespace orvanta
