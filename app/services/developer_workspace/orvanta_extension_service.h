#pragma once

// OrvantaExtensionService: the product's editor extension ("quendel.orvanta") in the editors of
// the VS Code family: VS Code ("code"), Cursor ("cursor"), Antigravity ("antigravity") and
// code-server ("code-server"). It finds each editor's command-line tool, reads which version of
// the extension the editor has, installs the extension from a package (a VSIX) that lies in a
// system folder or is downloaded, removes it, and reports a status per editor. All work is done
// through the editors' own command-line tools; apart from creating code-server's shared extensions
// folder the service never touches an editor's extension folders.
//
// It holds nothing but its configuration, so a caller may make a fresh one for other editors.
// Every operation resolves the tools afresh. No public operation fails for an editor's problem: a
// missing tool, a failed or timed-out command and a failed download all become result lines
// (German, "<editor>: …"; every failure line contains "fehlgeschlagen") or statuses.
//
// Everything runs on the main loop, one editor after another; the service must outlive the calls
// it starts.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/async/future.h"
#include "platform/http/client/client.h"

namespace orvanta {

inline constexpr char kOrvantaExtensionId[] = "quendel.orvanta";

// Whether one of an install's or removal's result lines reports a failure ("fehlgeschlagen").
bool extensionResultsFailed(const std::vector<std::string>& results);

// The status of the extension in one editor.
struct EditorExtensionStatus {
  std::string editorId;
  bool cliFound = false;
  bool extensionInstalled = false;
  std::optional<std::string> cliPath;

  bool operator==(const EditorExtensionStatus&) const = default;
};

// What the service runs in: the environment its lookups read and its commands get, and what of
// the computer's other services it may ask. The defaults are this process's own.
struct OrvantaExtensionEnvironment {
  OrvantaExtensionEnvironment() = default;

  // A variable of the environment (HOME, PATH); this process's environment when empty.
  std::function<std::optional<std::string>(const std::string&)> variable;
  // The changes to this process's environment that every started command gets; none when empty.
  std::function<std::map<std::string, std::optional<std::string>>()> childEnvironment;
  // Put in front of every fixed absolute path the service looks at (candidate folders, system
  // packages); empty in the app.
  std::string rootPrefix;
  // Stops every code-server instance the app runs, before code-server's extension is installed;
  // empty while no code-server controller exists.
  std::function<platform::Future<void>()> stopCodeServers;
};

// Places and time-outs; the defaults are the real ones.
struct OrvantaExtensionOptions {
  OrvantaExtensionOptions() = default;

  // The extension's release manifest; orvantaVscodePluginVersionManifestUri() when empty.
  std::string manifestUrl;
  // Where a downloaded package gets its folder; the system's temporary folder when empty.
  std::string temporaryDirectory;
  // The login shell's lookup of an editor's command ("sh -lc 'command -v …'").
  std::chrono::milliseconds lookupTimeout{15'000};
  // An extension listing.
  std::chrono::milliseconds listTimeout{15'000};
  // An install in VS Code, Cursor or Antigravity, and any removal.
  std::chrono::milliseconds installTimeout{60'000};
  std::chrono::milliseconds uninstallTimeout{60'000};
  // An install in code-server.
  std::chrono::milliseconds codeServerInstallTimeout{180'000};
  // After a command's time-out, from SIGTERM to SIGKILL of its process group.
  std::chrono::milliseconds killGrace{500};
  // The whole answer of the release manifest.
  std::chrono::milliseconds manifestTimeout{10'000};
  // A package download: the longest wait for the answer's head and between pieces of its body,
  // and the whole download.
  std::chrono::milliseconds downloadIdleTimeout{10'000};
  std::chrono::milliseconds downloadTimeout{600'000};
};

class OrvantaExtensionService {
 public:
  // Asked for code-server's shared extensions folder before each code-server command; a path or
  // none.
  using SharedExtensionsDirectoryResolver =
      std::function<platform::Future<std::optional<std::string>>()>;
  using ProgressCallback = std::function<void(const std::string&)>;

  // "code", "cursor", "antigravity", "code-server".
  static const std::vector<std::string>& defaultEditorIds();

  // The configuration: the package URL of the build (trimmed; "" for none), the editors in their
  // order, code-server's shared-folder resolver (none: code-server uses its own default folder).
  OrvantaExtensionService(std::string vsixDownloadUrl, std::vector<std::string> editorIds,
                          SharedExtensionsDirectoryResolver sharedExtensionsDirectory,
                          OrvantaExtensionEnvironment environment = OrvantaExtensionEnvironment(),
                          OrvantaExtensionOptions options = OrvantaExtensionOptions());
  OrvantaExtensionService(const OrvantaExtensionService&) = delete;
  OrvantaExtensionService& operator=(const OrvantaExtensionService&) = delete;

  const std::string& vsixDownloadUrl() const { return vsixDownloadUrl_; }
  const std::vector<std::string>& editorIds() const { return editorIds_; }
  const SharedExtensionsDirectoryResolver& sharedExtensionsDirectory() const {
    return sharedExtensionsDirectory_;
  }
  const OrvantaExtensionEnvironment& environment() const { return environment_; }
  const OrvantaExtensionOptions& options() const { return options_; }

  // Installs or updates the extension in `editorExecutables` (none: the configured editors) and
  // yields the result lines; progress lines go to `onProgress`. An editor whose tool is not found
  // gets a progress line only.
  platform::Future<std::vector<std::string>> installInAvailableEditors(
      std::optional<std::vector<std::string>> editorExecutables = std::nullopt,
      bool forceReinstall = false, ProgressCallback onProgress = ProgressCallback());
  // Removes the extension from every configured editor; yields the result lines.
  platform::Future<std::vector<std::string>> uninstallFromAvailableEditors(
      ProgressCallback onProgress);
  // One status per configured editor, in their order.
  platform::Future<std::vector<EditorExtensionStatus>> inspectEditorExtensionStatuses();
  // The highest installed version over the configured editors.
  platform::Future<std::optional<std::string>> getHighestInstalledExtensionVersion();
  // Installs the extension into code-server's shared folder when only code-server's default
  // folder has it.
  platform::Future<void> migrateLegacyCodeServerExtensionIfNeeded();

 private:
  friend class OrvantaExtensionServiceTestPeer;

  struct EditorInstallTarget {
    std::string editorId;
    std::string cliPath;
    std::optional<std::string> installedVersion;
  };
  struct RemoteExtensionInstallInfo {
    std::optional<std::string> version;
    std::optional<std::string> downloadUrl;
    // The manifest's "sha256" as it stands (null when absent).
    nlohmann::json sha256;
  };
  struct EditorCommandResult {
    int exitCode = 0;
    std::string stdoutText;
    std::string stderrText;
  };
  // A package to install: where it lies and whether this run downloaded it (then its folder is
  // this run's to delete).
  struct VsixFile {
    std::string path;
    bool downloaded = false;
  };

  // Finding an editor's tool.
  platform::Future<std::optional<std::string>> resolveEditorCli(std::string editor);
  static std::vector<std::string> editorLookupNames(const std::string& editor);
  platform::Future<std::optional<std::string>> resolveEditorCliByName(std::string name);
  std::vector<std::string> editorCliCandidates(const std::string& name) const;
  platform::Future<std::optional<std::string>> resolveCommandPath(std::string name);
  platform::Future<std::vector<std::string>> lookupExecutablePaths(std::string name);
  static std::optional<std::string> pickPreferredExecutablePath(
      const std::vector<std::string>& paths);
  // The login shell that looks `name` up on the PATH its profile sets: /bin/sh, with POSIX text.
  static std::vector<std::string> loginShellLookupCommand(const std::string& name);
  static std::string shellQuote(std::string_view text);
  static std::string normalizePath(std::string_view text);
  static std::string joinPath(const std::vector<std::string>& parts);

  // Running an editor's tool.
  platform::Future<EditorCommandResult> runEditorCommand(std::string cli,
                                                         std::vector<std::string> arguments,
                                                         std::chrono::milliseconds timeout,
                                                         bool useSharedExtensionsDirectory);
  platform::Future<std::vector<std::string>> withCodeServerExtensionsDirectory(
      std::string cli, std::vector<std::string> arguments, bool useSharedExtensionsDirectory);
  static bool isCodeServerCli(std::string_view path);

  // Reading what an editor has.
  platform::Future<std::optional<std::string>> readInstalledExtensionVersion(
      std::string cli, bool useSharedExtensionsDirectory);
  static std::optional<std::string> parseInstalledExtensionVersion(const std::string& listing);
  static bool listsExtension(const std::string& listing);
  platform::Future<std::optional<std::string>> getInstalledExtensionVersion(std::string cli);
  platform::Future<bool> isExtensionInstalled(std::string cli);
  platform::Future<bool> listingShowsExtension(std::string cli, bool useSharedExtensionsDirectory);

  // Installing and removing.
  platform::Future<std::string> installForEditor(EditorInstallTarget target, VsixFile vsix);
  platform::Future<std::string> uninstallForEditor(std::string editor, std::string cli);
  static std::string commandFailureLine(const std::string& editor, const std::string& what,
                                        const EditorCommandResult& result);

  // The package.
  platform::Future<std::optional<RemoteExtensionInstallInfo>> fetchRemoteInstallInfo();
  // `expectedSha256`: the manifest's "sha256" when the URL is the manifest's, else null.
  platform::Future<VsixFile> resolveVsixFile(std::string url, nlohmann::json expectedSha256,
                                             ProgressCallback onProgress);
  platform::Future<VsixFile> downloadVsixWithProgress(std::string url,
                                                      nlohmann::json expectedSha256,
                                                      ProgressCallback onProgress);
  platform::Future<VsixFile> downloadVsix(std::string url, nlohmann::json expectedSha256);
  static bool isDownloadedTempVsix(const std::string& file);
  static void deleteDownloadedVsix(const std::optional<std::string>& file);
  // The digest a package must have: none to take it unchecked; throws when the manifest names
  // one that no package can match.
  static std::optional<std::string> expectedDigest(const nlohmann::json& sha256);

  static int compareSemver(std::string_view a, std::string_view b);
  static std::vector<std::uint64_t> parseSemverParts(std::string_view text);

  std::optional<std::string> variable(const std::string& name) const;
  std::string fixedPath(std::string_view absolute) const;

  std::string vsixDownloadUrl_;
  std::vector<std::string> editorIds_;
  SharedExtensionsDirectoryResolver sharedExtensionsDirectory_;
  OrvantaExtensionEnvironment environment_;
  OrvantaExtensionOptions options_;
  platform::http::Client http_;
};

}  // namespace orvanta
