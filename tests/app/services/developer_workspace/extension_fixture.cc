/*
 * Builds extension managers whose environment, editors and downloads come from the fixture. The
 * constructor fills `overrides` with the sandbox's manifest address, the temporary folder and the
 * time-outs. A test may change them, and manager() or makeExtensionService() then passes on a
 * copy, so such changes must come before either call. Environment variables differ: they are
 * looked up when the manager asks. install() runs a manager to its end, and downloadFoldersLeft()
 * shows what stayed on disk.
 */
#include "tests/app/services/developer_workspace/extension_fixture.h"

namespace orvanta::testing_support {

using namespace std::chrono_literals;

ExtensionFixture::ExtensionFixture() : editors(home), temporary(dir / "tmp") {
  fs::create_directories(temporary);
  sandbox.start();
  // The sandbox has to be started before its base URL is read here.
  overrides.manifestUrl = sandbox.baseUrl() + manifestPath();
  overrides.temporaryDirectory = temporary.string();
  overrides.lookupTimeout = 5s;
  overrides.listTimeout = 10s;
  overrides.installTimeout = 10s;
  overrides.uninstallTimeout = 10s;
  overrides.codeServerInstallTimeout = 10s;
  overrides.manifestTimeout = 3s;
  overrides.downloadIdleTimeout = 3s;
  overrides.downloadTimeout = 20s;
}

ExtensionFixture::~ExtensionFixture() { sandbox.stop(); }

OrvantaExtensionOptions ExtensionFixture::extensionOptions() const { return overrides; }

OrvantaExtensionEnvironment ExtensionFixture::extensionEnvironment() {
  OrvantaExtensionEnvironment environment;
  // Both callbacks hold `this` and read the member map when called, so a manager must not outlive
  // its fixture. `this->` is needed because the local variable hides the member.
  environment.variable = [this](const std::string& name) -> std::optional<std::string> {
    auto it = this->environment.find(name);
    if (it == this->environment.end()) return std::nullopt;
    return it->second;
  };
  environment.childEnvironment = [this] {
    std::map<std::string, std::optional<std::string>> changes;
    for (const auto& [name, value] : this->environment) changes[name] = value;
    return changes;
  };
  environment.rootPrefix = root.string();
  return environment;
}

std::unique_ptr<OrvantaExtensionService> ExtensionFixture::manager(
    std::vector<std::string> editorIds, std::optional<std::string> sharedFolder,
    std::string vsixUrl) {
  OrvantaExtensionService::SharedExtensionsDirectoryResolver resolver;
  // Without a folder the resolver stays empty, which is not the same as a resolver that yields
  // nullopt.
  if (sharedFolder) {
    resolver = [sharedFolder] {
      return platform::Future<std::optional<std::string>>::ready(sharedFolder);
    };
  }
  return std::make_unique<OrvantaExtensionService>(std::move(vsixUrl), std::move(editorIds),
                                                   std::move(resolver), extensionEnvironment(),
                                                   extensionOptions());
}

DeveloperWorkspaceService& ExtensionFixture::makeExtensionService() {
  DeveloperWorkspaceOptions o = options();
  o.extension = extensionOptions();
  return makeService(std::move(o));
}

std::vector<std::string> ExtensionFixture::install(OrvantaExtensionService& service, bool force,
                                                   std::vector<std::string>* progress) {
  OrvantaExtensionService::ProgressCallback onProgress;
  if (progress) onProgress = [progress](const std::string& line) { progress->push_back(line); };
  return run(service.installInAvailableEditors(std::nullopt, force, onProgress));
}

std::vector<std::string> ExtensionFixture::downloadFoldersLeft() const {
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(temporary)) {
    // Searching from position 0 only makes this a prefix test.
    if (entry.path().filename().string().rfind("orvanta-vsix-", 0) == 0) {
      left.push_back(entry.path().string());
    }
  }
  return left;
}

}  // namespace orvanta::testing_support
