#pragma once

// A fixture for the editor extension: the workspace fixture (temporary HOME, fixture PATH, root
// prefix) with the stub editors, the sandbox's release host, a temporary folder of its own for
// downloaded packages and short time-outs.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/services/developer_workspace/orvanta_extension_service.h"
#include "tests/app/services/developer_workspace/developer_workspace_fixture.h"
#include "tests/support/stub_editors.h"
#include "tools/sandbox/sandbox.h"

namespace orvanta {

// Reaches the private parts of the extension manager.
class OrvantaExtensionServiceTestPeer {
 public:
  using S = OrvantaExtensionService;
  static std::optional<std::string> resolveEditorCli(S& s, std::string editor) {
    return platform::runUntilComplete(s.resolveEditorCli(std::move(editor)));
  }
  static std::optional<std::string> parseInstalledExtensionVersion(const std::string& listing) {
    return S::parseInstalledExtensionVersion(listing);
  }
  static bool listsExtension(const std::string& listing) { return S::listsExtension(listing); }
  static int compareSemver(std::string_view a, std::string_view b) { return S::compareSemver(a, b); }
  static bool isCodeServerCli(std::string_view path) { return S::isCodeServerCli(path); }
  static std::vector<std::string> editorCliCandidates(S& s, const std::string& name) {
    return s.editorCliCandidates(name);
  }
  static std::vector<std::string> editorLookupNames(const std::string& editor) {
    return S::editorLookupNames(editor);
  }
  static std::vector<std::string> loginShellLookupCommand(const std::string& name) {
    return S::loginShellLookupCommand(name);
  }
};

namespace testing_support {

class ExtensionFixture : public DeveloperWorkspaceFixture {
 public:
  ExtensionFixture();
  ~ExtensionFixture() override;

  // The manager's places and time-outs: the sandbox's manifest, the fixture's temporary folder.
  OrvantaExtensionOptions extensionOptions() const;
  // The fixture's environment as the manager sees it.
  OrvantaExtensionEnvironment extensionEnvironment();
  // A manager for `editors`; code-server's shared folder from `sharedFolder` (none: no resolver).
  std::unique_ptr<OrvantaExtensionService> manager(
      std::vector<std::string> editors = OrvantaExtensionService::defaultEditorIds(),
      std::optional<std::string> sharedFolder = std::nullopt, std::string vsixUrl = {});
  // A facade on the fixture's options with extensionOptions().
  DeveloperWorkspaceService& makeExtensionService();

  // The stub `name` on the fixture PATH.
  std::string onPath(const std::string& name) { return editors.place(name, bin).string(); }
  // The lines of an install run, with its progress lines.
  std::vector<std::string> install(OrvantaExtensionService& service, bool force,
                                   std::vector<std::string>* progress);
  // Folders the downloads left in the temporary folder.
  std::vector<std::string> downloadFoldersLeft() const;
  std::string manifestPath() const { return "/homepage/vscode-plugin-version.json"; }
  void publish(const std::string& version) { sandbox.releaseHost().setVscodeExtensionVersion(version); }
  void setManifest(std::optional<std::string> body) {
    sandbox.releaseHost().setRawManifest(sandbox::kVscodePluginManifestFile, std::move(body));
  }

  sandbox::Sandbox sandbox;
  testsupport::StubEditors editors;
  fs::path temporary;
  OrvantaExtensionOptions overrides;
};

}  // namespace testing_support
}  // namespace orvanta
