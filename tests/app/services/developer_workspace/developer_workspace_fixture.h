#pragma once

// A fixture for DeveloperWorkspaceService: a temporary HOME, a fixture PATH of stub commands, a
// root prefix in front of every fixed absolute path (so this machine's own /usr/bin never
// answers), a real settings file and a test clock; project clone repositories from a table.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/core/di.h"
#include "app/core/logger.h"
#include "app/services/developer_workspace/developer_workspace_service.h"
#include "app/services/developer_workspace/editor_trust_settings_service.h"
#include "platform/async/run_loop.h"
#include "platform/async/test_clock.h"
#include "platform/store/settings_store.h"
#include "tests/support/stub_commands.h"
#include "tests/support/temp_dir.h"

namespace orvanta {

// Reaches the private parts of the service.
class DeveloperWorkspaceServiceTestPeer {
 public:
  using S = DeveloperWorkspaceService;
  static std::optional<std::string> resolveExecutable(S& s, std::string name) {
    return platform::runUntilComplete(s.resolveExecutable(std::move(name)));
  }
  static bool commandExists(S& s, std::string id) {
    return platform::runUntilComplete(s.commandExists(std::move(id)));
  }
  static bool toolIsInstalled(S& s, std::string id) {
    return platform::runUntilComplete(s.toolIsInstalled(std::move(id)));
  }
  static std::optional<std::string> runCommand(S& s, std::string name,
                                               std::vector<std::string> args) {
    return platform::runUntilComplete(s.runCommand(std::move(name), std::move(args)));
  }
  static std::vector<std::string> knownExecutableCandidates(S& s, const std::string& id) {
    return s.knownExecutableCandidates(id);
  }
  static std::vector<std::string> unixBrewBinDirectories(S& s) { return s.unixBrewBinDirectories(); }
  static std::optional<std::string> homeDirectory(S& s) { return s.homeDirectory(); }
  static std::string normalizeExecutablePath(std::string_view t) {
    return S::normalizeExecutablePath(t);
  }
  static std::vector<std::string> parseExecutableLookupOutput(const std::optional<std::string>& o) {
    return S::parseExecutableLookupOutput(o);
  }
  static std::optional<std::string> pickPreferredGitExecutable(const std::vector<std::string>& p) {
    return S::pickPreferredGitExecutable(p);
  }
  static std::string decodeProcessOutput(const std::optional<std::string>& o) {
    return S::decodeProcessOutput(o);
  }
  static std::string decodeProcessOutput(const std::vector<unsigned char>& o) {
    return S::decodeProcessOutput(o);
  }
  static std::string decodeProcessOutputRaw(const std::optional<std::string>& o) {
    return S::decodeProcessOutputRaw(o);
  }
  static std::string decodeOutputBytes(std::string_view b) { return S::decodeOutputBytes(b); }
  static std::string joinAll(const std::vector<std::string>& p) { return S::joinAll(p); }
  static std::string basename(std::string_view p) { return S::basename(p); }
  static std::string relativePath(std::string_view b, std::string_view p) {
    return S::relativePath(b, p);
  }
  static std::vector<std::string> findWorkspaceRepositoryDirectories(const std::string& folder) {
    return S::findWorkspaceRepositoryDirectories(folder);
  }
  static void sortProjects(std::vector<WorkspaceProject>& projects) { S::sortProjects(projects); }
  static WorkspaceProject buildProject(S& s, std::string organizationSlug, UserProject project,
                                       std::string root) {
    return platform::runUntilComplete(
        s.buildProject(std::nullopt, std::move(organizationSlug), std::move(project), std::move(root)));
  }
  static std::vector<DeveloperToolStatus> inspectTools(S& s) {
    return platform::runUntilComplete(s.inspectTools(std::nullopt));
  }
  // Tool catalogue and inspectors.
  static std::vector<ToolCheckEntry> toolCheckEntries(S& s, std::optional<GitIdentity> expected) {
    return s.toolCheckEntries(std::move(expected));
  }
  static DeveloperToolStatus inspectGitTool(S& s, std::optional<GitIdentity> expected) {
    return platform::runUntilComplete(s.inspectGitTool(std::move(expected)));
  }
  static DeveloperToolStatus inspectOrvCli(S& s) {
    return platform::runUntilComplete(s.inspectOrvCli());
  }
  static DeveloperToolStatus inspectAndroidSdk(S& s) {
    return platform::runUntilComplete(s.inspectAndroidSdk());
  }
  static std::string probeVersionLabel(const std::optional<std::string>& output) {
    return S::probeVersionLabel(output);
  }
  static std::string codeServerVersionLabel(const std::optional<std::string>& output) {
    return S::codeServerVersionLabel(output);
  }
  static DeveloperToolStatus inspectCodeServer(S& s) {
    return platform::runUntilComplete(s.inspectCodeServer());
  }
  static std::optional<std::string> parseOrvCliVersion(const std::optional<std::string>& output) {
    return S::parseOrvCliVersion(output);
  }
  static bool orvCliDefaultShellPathIsConfigured(S& s) {
    return platform::runUntilComplete(s.orvCliDefaultShellPathIsConfigured());
  }
  static bool asdfDefaultShellPathIsConfigured(S& s) {
    return platform::runUntilComplete(s.asdfDefaultShellPathIsConfigured());
  }
  static std::vector<std::string> androidSdkHomeCandidates(S& s) {
    return s.androidSdkHomeCandidates();
  }
  static std::optional<std::string> resolveAndroidSdkHome(S& s) {
    return s.resolveAndroidSdkHome();
  }
  static std::optional<std::string> resolveToolPath(S& s, std::string id) {
    return platform::runUntilComplete(s.resolveToolPath(std::move(id)));
  }
  static bool skipsCliVersionProbe(std::string_view id) { return S::skipsCliVersionProbe(id); }
  static bool isDesktopAppExecutable(std::string_view id) { return S::isDesktopAppExecutable(id); }
  static std::vector<DeveloperToolStatus> applyMacOsInstallPrerequisites(
      std::vector<DeveloperToolStatus> statuses) {
    return S::applyMacOsInstallPrerequisites(std::move(statuses));
  }
  static std::string formatLocalDateTime(std::chrono::system_clock::time_point t) {
    return S::formatLocalDateTime(t);
  }
  // Editor extension.
  static std::shared_ptr<OrvantaExtensionService> createExtensionService(
      S& s, std::vector<std::string> editors) {
    return s.createExtensionService(std::move(editors));
  }
  static DeveloperToolStatus inspectOrvantaExtension(S& s) {
    return platform::runUntilComplete(s.inspectOrvantaExtension());
  }
  static std::vector<std::string> installOrvantaExtensionWithProgress(
      S& s, platform::StreamController<ToolInstallProgress> sink, std::vector<std::string> editors,
      std::function<bool()> shouldCancel) {
    ScriptLineCallback onLine = [sink](std::string line) {
      ToolInstallProgress event;
      event.message = std::move(line);
      sink.add(std::move(event));
    };
    return platform::runUntilComplete(s.installOrvantaExtensionWithProgress(
        std::move(onLine), std::move(editors), std::move(shouldCancel)));
  }
};

class EditorTrustSettingsServiceTestPeer {
 public:
  static std::optional<std::string> userSettingsPath(const EditorTrustSettingsService& s,
                                                     const std::string& editor) {
    return s.userSettingsPath(editor);
  }
  static void mergeSettings(const std::string& path) { EditorTrustSettingsService::mergeSettings(path); }
};

namespace testing_support {

namespace fs = std::filesystem;
using Peer = DeveloperWorkspaceServiceTestPeer;

// A tool status as the cache keeps it.
DeveloperToolStatus toolStatus(const std::string& executable, bool installed);

using testsupport::defaultRealTools;
using testsupport::linkRealTools;

class DeveloperWorkspaceFixture : public ::testing::Test {
 public:
  DeveloperWorkspaceFixture();
  ~DeveloperWorkspaceFixture() override;

  // The options of the fixture's service: its settings, clock, environment and root prefix, the
  // clone repositories from `cloneRepositories`.
  DeveloperWorkspaceOptions options();
  // A new service on options() (the old one, if any, is dropped first).
  DeveloperWorkspaceService& makeService();
  DeveloperWorkspaceService& makeService(DeveloperWorkspaceOptions options);

  // Registers a context service for the mode in `di` (a new registry each time).
  void registerContext(bool workspaceMode);

  // Writes a cache of these statuses for the running version, as an earlier run would have.
  void storeToolCache(const std::vector<DeveloperToolStatus>& statuses);
  // A stub command at the root prefix's `absolute` path (e.g. "/usr/bin/code").
  fs::path fixedStub(const std::string& absolute, const std::string& name,
                     const testsupport::StubBehaviour& behaviour = {});

  template <class T>
  T run(platform::Future<T> future) {
    return platform::runUntilComplete(std::move(future));
  }
  // The settings file as it lies on disk.
  // The settings file once the fixture store's changes are in it.
  std::string settingsFileText() const {
    platform::runUntilComplete(settings->flush());
    return testsupport::readFile(settingsFile);
  }
  bool logged(const std::string& prefix) const;

  testsupport::TempDir dir;
  fs::path home;
  fs::path root;  // the root prefix
  fs::path bin;   // the fixture PATH
  fs::path settingsFile;
  ProcessEnvironment environment;
  platform::TestClock clock;
  testsupport::StubCommands stubs;
  std::unique_ptr<platform::store::SettingsStore> settings;
  // Answers of the clone-repository source by project id; a project without an entry fails.
  std::map<std::string, ProjectCloneRepositoriesPayload> cloneRepositories;
  int cloneRequests = 0;
  std::vector<LogRecord> logs;
  platform::Subscription logSubscription;
  std::unique_ptr<DeveloperWorkspaceService> service;
};

}  // namespace testing_support
}  // namespace orvanta
