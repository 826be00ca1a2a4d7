/*
 * Sets up project clones against the in-process sandbox and turns their step lists into comparable
 * texts. The constructor prepares PATH and the homepage address, then makeCloneService builds the
 * service that project and clone both dereference, so it has to run before them. A project built
 * by project is what clone takes, together with a token from gitToken.
 */
#include "tests/app/services/developer_workspace/clone_session_fixture.h"

#include "app/l10n/app_localizations_lookup.h"

namespace orvanta::testing_support {

using namespace std::chrono_literals;

namespace {

const char* statusName(InstallProgressStepStatus status) {
  switch (status) {
    case InstallProgressStepStatus::pending: return "pending";
    case InstallProgressStepStatus::running: return "running";
    case InstallProgressStepStatus::done: return "done";
    case InstallProgressStepStatus::failed: return "failed";
    case InstallProgressStepStatus::skipped: return "skipped";
  }
  return "?";
}

}  // namespace

CloneSessionFixture::CloneSessionFixture()
    : l10n(lookupAppLocalizations("en")), editors(home), tools(dir / "tools") {
  linkRealTools(tools, defaultRealTools());
  // Stubs in bin shadow real tools of the same name.
  environment["PATH"] = bin.string() + ":" + tools.string();
  buildValues.emplace(std::initializer_list<std::pair<const std::string, std::string>>{
      {"HOMEPAGE_BASE_URL", sandbox.baseUrl() + "/homepage"}});
}

// service is inherited, so without this reset it would outlive buildValues and the other members
// of this class, which are destroyed before the base.
CloneSessionFixture::~CloneSessionFixture() { service.reset(); }

DeveloperWorkspaceService& CloneSessionFixture::makeCloneService() {
  DeveloperWorkspaceOptions o = gitOptions();
  // The backend's lists, counted by the sandbox.
  o.cloneRepositories = {};
  o.installSessions.killGrace = 2s;
  o.extension.manifestUrl = sandbox.baseUrl() + "/homepage/vscode-plugin-version.json";
  o.extension.temporaryDirectory = (dir / "tmp").string();
  // The temporary folder named in the options is created before the service is built.
  fs::create_directories(dir / "tmp");
  return makeService(std::move(o));
}

void CloneSessionFixture::addOrv() {
  stubs.addAt(home / ".local/bin/orv", "orv", {.stdout = "orv 1.4.0\n"});
}

WorkspaceProject CloneSessionFixture::project(const std::string& organizationId,
                                              const std::string& projectId,
                                              const std::string& userId) {
  signIn(userId);
  // The organization is selected before the lookup, as selectedOrganization and projectById are
  // read from the account right after it.
  run(account->selectOrganization(organizationId));
  std::optional<UserOrganization> organization = account->selectedOrganization();
  std::optional<UserProject> found = account->projectById(projectId);
  if (!organization || !found) throw std::runtime_error("no project " + projectId);
  WorkspaceProject built =
      Peer::buildProject(*service, organization->slug, *found, workspaceRoot().string());
  // Resetting comes last, so the requests made by signing in and selecting do not count towards
  // what a test expects of the clone.
  sandbox.resetCounts();
  return built;
}

std::string CloneSessionFixture::gitToken(const std::string& userId) {
  return sandbox.gitHost().issueGitToken(userId, std::nullopt);
}

ToolInstallSession CloneSessionFixture::clone(const WorkspaceProject& project,
                                              const std::string& token) {
  return service->cloneProjectGroup(project, token, l10n);
}

std::vector<std::string> CloneSessionFixture::describe(const std::vector<InstallProgressStep>& steps) {
  std::vector<std::string> texts;
  for (const InstallProgressStep& step : steps) {
    // A step repo:web that was skipped becomes "repo:web=skipped"; the order of the steps is kept.
    texts.push_back(step.id + "=" + statusName(step.status));
  }
  return texts;
}

}  // namespace orvanta::testing_support
