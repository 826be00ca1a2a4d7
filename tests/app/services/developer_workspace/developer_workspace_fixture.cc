#include "tests/app/services/developer_workspace/developer_workspace_fixture.h"

#include <stdexcept>

#include "app/core/app_version_info.h"
#include "app/services/workspace_context_service.h"
#include "tests/support/tool_status_fixture.h"

namespace orvanta::testing_support {

DeveloperToolStatus toolStatus(const std::string& executable, bool installed) {
  DeveloperToolStatus status;
  status.name = executable;
  status.executable = executable;
  status.installed = installed;
  status.versionLabel = installed ? "1.0.0" : "Nicht installiert";
  return status;
}

DeveloperWorkspaceFixture::DeveloperWorkspaceFixture()
    : home(dir / "home"),
      root(dir / "root"),
      bin(dir / "bin"),
      settingsFile(dir / "data" / "shared_preferences.json"),
      stubs(dir / "bin", dir / "calls") {
  di.resetForTests();
  fs::create_directories(home);
  fs::create_directories(root);
  environment = {{"HOME", home.string()}, {"PATH", bin.string()}};
  settings = std::make_unique<platform::store::SettingsStore>(settingsFile);
  logSubscription = QnLogger::records().listen([this](const LogRecord& r) { logs.push_back(r); });
}

DeveloperWorkspaceFixture::~DeveloperWorkspaceFixture() {
  service.reset();
  di.resetForTests();
}

DeveloperWorkspaceOptions DeveloperWorkspaceFixture::options() {
  DeveloperWorkspaceOptions options;
  options.settings = settings.get();
  options.session = []() -> AuthSessionService& {
    throw std::logic_error("the session is not part of this test");
  };
  options.clock = &clock;
  options.environment = environment;
  options.rootPrefix = root.string();
  options.cloneRepositories = [this](std::string projectId) {
    ++cloneRequests;
    auto it = cloneRepositories.find(projectId);
    if (it == cloneRepositories.end()) {
      return platform::Future<ProjectCloneRepositoriesPayload>::failed(
          std::make_exception_ptr(std::runtime_error("Projekt nicht gefunden.")));
    }
    return platform::Future<ProjectCloneRepositoriesPayload>::ready(it->second);
  };
  return options;
}

DeveloperWorkspaceService& DeveloperWorkspaceFixture::makeService() { return makeService(options()); }

DeveloperWorkspaceService& DeveloperWorkspaceFixture::makeService(DeveloperWorkspaceOptions o) {
  service.reset();
  service = std::make_unique<DeveloperWorkspaceService>(std::move(o));
  return *service;
}

void DeveloperWorkspaceFixture::registerContext(bool workspaceMode) {
  di.resetForTests();
  auto context = std::make_shared<WorkspaceContextService>((dir / "config").string() + "/");
  if (workspaceMode) context->parseLaunchArguments({"--workspace-mode"});
  di.registerSingleton<WorkspaceContextService>(context);
}

void DeveloperWorkspaceFixture::storeToolCache(const std::vector<DeveloperToolStatus>& statuses) {
  settings->setString(DeveloperWorkspaceService::kToolStatusCacheKey,
                      testsupport::toolStatusCacheEntry(statuses, AppVersionInfo::version()).dump());
}

fs::path DeveloperWorkspaceFixture::fixedStub(const std::string& absolute, const std::string& name,
                                              const testsupport::StubBehaviour& behaviour) {
  return stubs.addAt(root.string() + absolute, name, behaviour);
}

bool DeveloperWorkspaceFixture::logged(const std::string& prefix) const {
  for (const auto& record : logs) {
    if (record.message.compare(0, prefix.size(), prefix) == 0) return true;
  }
  return false;
}

}  // namespace orvanta::testing_support
