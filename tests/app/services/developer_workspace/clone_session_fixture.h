#pragma once

// A fixture for the project clone session: the git setup fixture (temporary HOME, the recording
// git wrapper over this machine's git, the sandbox as backend and git host, a signed-in account
// session) with this machine's script tools after the stubs on PATH, the sandbox's release host
// as the homepage (orv) and as the editor extension's, the stub editors and the catalogue's
// English texts.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/utils/require_env.h"
#include "l10n/app_localizations.h"
#include "tests/app/services/developer_workspace/git_setup_fixture.h"
#include "tests/support/stub_editors.h"

namespace orvanta::testing_support {

class CloneSessionFixture : public GitSetupFixture {
 public:
  CloneSessionFixture();
  ~CloneSessionFixture() override;

  // The service on the sandbox alone: its repository lists, git host, orv and extension.
  DeveloperWorkspaceService& makeCloneService();
  // A stub orv where the service finds it installed.
  void addOrv();
  // The project `projectId` of the organization, as the snapshot builds it (signed in as `userId`,
  // the organization selected). The sandbox's request counts start from zero afterwards.
  WorkspaceProject project(const std::string& organizationId, const std::string& projectId,
                           const std::string& userId = "user-ada");
  // A git access token of `userId` that the sandbox's git host accepts.
  std::string gitToken(const std::string& userId = "user-ada");
  ToolInstallSession clone(const WorkspaceProject& project, const std::string& token);

  // The step list as "id=status" texts.
  static std::vector<std::string> describe(const std::vector<InstallProgressStep>& steps);
  // The path of the backend's repository list of `projectId`.
  static std::string repositoriesPath(const std::string& projectId) {
    return "/my/local-app/projects/" + projectId + "/clone-repositories";
  }
  fs::path workspaceRoot() const { return home / "Documents" / "orvanta"; }

  std::shared_ptr<const AppLocalizations> l10n;
  testsupport::StubEditors editors;
  fs::path tools;
  std::optional<ScopedBuildValuesForTesting> buildValues;
};

}  // namespace orvanta::testing_support
