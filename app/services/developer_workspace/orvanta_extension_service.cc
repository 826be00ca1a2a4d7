#include "app/services/developer_workspace/orvanta_extension_service.h"

#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "app/core/logger.h"
#include "app/models/json_fields.h"
#include "app/services/release_manifest.h"
#include "app/services/vscode_plugin_version_check_service.h"
#include "app/utils/orvanta_homepage.h"
#include "app/utils/url_transport.h"
#include "platform/process/process.h"
#include "platform/process/which.h"
#include "platform/util/sha256.h"
#include "platform/util/shell_quote.h"

namespace orvanta {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

constexpr char kSystemPackages[][40] = {"/usr/local/share/quendel/orvanta.vsix",
                                        "/usr/share/quendel/orvanta.vsix"};
constexpr char kDownloadFolderPrefix[] = "orvanta-vsix-";
constexpr char kDownloadFileName[] = "orvanta.vsix";
constexpr char kDigestMismatch[] = "SHA-256 der Orvanta-Extension stimmt nicht überein.";

// An editor command that ran past its time-out (and was ended).
class EditorCommandTimeout : public std::runtime_error {
 public:
  explicit EditorCommandTimeout(milliseconds timeout)
      : std::runtime_error(
            "Editor-Kommando hat das Zeitlimit von " +
            std::to_string(std::chrono::duration_cast<std::chrono::seconds>(timeout).count()) +
            "s überschritten.") {}
};

std::string lowerAscii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  }
  return text;
}

bool endsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

void report(const OrvantaExtensionService::ProgressCallback& onProgress, const std::string& line) {
  if (onProgress) onProgress(line);
}

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

bool isHexDigest(const std::string& text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Where a download's body goes while it arrives: the file, and the digest of what was written.
struct DownloadSink {
  explicit DownloadSink(const std::string& path) : out(path, std::ios::binary | std::ios::trunc) {}

  std::ofstream out;
  platform::Sha256 digest;
  bool writeFailed = false;

  void append(std::string_view chunk) {
    if (writeFailed) return;
    out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    if (!out) {
      writeFailed = true;
      return;
    }
    digest.update(chunk);
  }
};

// Removes a folder this run made; every error is ignored.
void removeFolder(const std::string& folder) {
  std::error_code ignored;
  fs::remove_all(folder, ignored);
}

}  // namespace

const std::vector<std::string>& OrvantaExtensionService::defaultEditorIds() {
  static const std::vector<std::string> ids{"code", "cursor", "antigravity", "code-server"};
  return ids;
}

OrvantaExtensionService::OrvantaExtensionService(
    std::string vsixDownloadUrl, std::vector<std::string> editorIds,
    SharedExtensionsDirectoryResolver sharedExtensionsDirectory,
    OrvantaExtensionEnvironment environment, OrvantaExtensionOptions options)
    : vsixDownloadUrl_(json_fields::trimmed(vsixDownloadUrl)),
      editorIds_(std::move(editorIds)),
      sharedExtensionsDirectory_(std::move(sharedExtensionsDirectory)),
      environment_(std::move(environment)),
      options_(std::move(options)) {}

std::optional<std::string> OrvantaExtensionService::variable(const std::string& name) const {
  if (environment_.variable) return environment_.variable(name);
  if (const char* value = std::getenv(name.c_str())) return std::string(value);
  return std::nullopt;
}

std::string OrvantaExtensionService::fixedPath(std::string_view absolute) const {
  return environment_.rootPrefix + std::string(absolute);
}

// --- Finding an editor's tool ------------------------------------------------------------------

std::vector<std::string> OrvantaExtensionService::editorLookupNames(const std::string& editor) {
  if (editor == "antigravity") return {"antigravity", "antigravity-ide"};
  return {editor};
}

platform::Future<std::optional<std::string>> OrvantaExtensionService::resolveEditorCli(
    std::string editor) {
  std::vector<std::string> names = editorLookupNames(editor);
  for (std::string name : names) {
    std::optional<std::string> path = co_await resolveEditorCliByName(name);
    if (path) co_return path;
  }
  co_return std::nullopt;
}

std::vector<std::string> OrvantaExtensionService::editorCliCandidates(
    const std::string& name) const {
  // The candidates under HOME are left out when HOME is empty, and when it is no absolute path
  // (they would be looked for relative to the working folder).
  std::string home = variable("HOME").value_or("");
  bool useHome = !home.empty() && home.front() == '/';
  std::vector<std::string> candidates;
  candidates.push_back(joinPath({fixedPath("/home/linuxbrew/.linuxbrew/bin"), name}));
  if (useHome) candidates.push_back(joinPath({home, ".linuxbrew", "bin", name}));
  candidates.push_back(joinPath({fixedPath("/opt/homebrew/bin"), name}));
  candidates.push_back(joinPath({fixedPath("/usr/local/bin"), name}));
  candidates.push_back(joinPath({fixedPath("/usr/bin"), name}));
  if (useHome) candidates.push_back(joinPath({home, ".local", "bin", name}));
  return candidates;
}

platform::Future<std::optional<std::string>> OrvantaExtensionService::resolveEditorCliByName(
    std::string name) {
  // Only a regular file this process may execute counts: anything else would fail every command
  // instead of letting the lookup go on.
  for (const std::string& candidate : editorCliCandidates(name)) {
    if (platform::process::isExecutableFile(candidate)) co_return candidate;
  }
  co_return co_await resolveCommandPath(std::move(name));
}

platform::Future<std::optional<std::string>> OrvantaExtensionService::resolveCommandPath(
    std::string name) {
  std::vector<std::string> paths = co_await lookupExecutablePaths(std::move(name));
  std::optional<std::string> picked = pickPreferredExecutablePath(paths);
  if (picked && platform::process::isExecutableFile(*picked)) co_return picked;
  co_return std::nullopt;
}

std::vector<std::string> OrvantaExtensionService::loginShellLookupCommand(const std::string& name) {
  return {"/bin/sh", "-lc", "command -v " + shellQuote(name)};
}

platform::Future<std::vector<std::string>> OrvantaExtensionService::lookupExecutablePaths(
    std::string name) {
  std::vector<std::string> found;
  try {
    // 1. The search path, walked in this process (the answer `which` gives).
    std::optional<std::string> onPath = platform::process::which(name, variable("PATH"));
    if (onPath) {
      std::string path = normalizePath(*onPath);
      if (!path.empty()) {
        found.push_back(std::move(path));
        co_return found;
      }
    }
    // 2. A login shell, whose profile may extend PATH. A profile that hangs or waits for input
    // is ended with its process group after the time-out, and the name counts as not found.
    platform::process::Command command =
        platform::process::Command::program(loginShellLookupCommand(name));
    if (environment_.childEnvironment) command.environment = environment_.childEnvironment();
    platform::process::RunOptions run;
    run.timeout = options_.lookupTimeout;
    run.killGrace = milliseconds(0);
    platform::process::RunResult result =
        co_await platform::process::run(std::move(command), std::move(run));
    if (result.timedOut || !result.status.success()) co_return found;
    std::string path = normalizePath(result.stdoutText());
    if (!path.empty()) found.push_back(std::move(path));
  } catch (...) {
    found.clear();
  }
  co_return found;
}

std::optional<std::string> OrvantaExtensionService::pickPreferredExecutablePath(
    const std::vector<std::string>& paths) {
  if (paths.empty()) return std::nullopt;
  return paths.front();
}

std::string OrvantaExtensionService::shellQuote(std::string_view text) {
  return platform::shellSingleQuote(text);
}

std::string OrvantaExtensionService::normalizePath(std::string_view text) {
  std::string kept;
  kept.reserve(text.size());
  for (char c : text) {
    if (c != '\r') kept.push_back(c);
  }
  return json_fields::trimmed(kept);
}

std::string OrvantaExtensionService::joinPath(const std::vector<std::string>& parts) {
  std::string joined;
  for (const std::string& part : parts) {
    if (part.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += part;
  }
  return joined;
}

// --- Running an editor's tool -----------------------------------------------------------------

bool OrvantaExtensionService::isCodeServerCli(std::string_view path) {
  std::string text = lowerAscii(std::string(path));
  std::replace(text.begin(), text.end(), '\\', '/');
  return text == "code-server" || endsWith(text, "/code-server");
}

platform::Future<std::vector<std::string>>
OrvantaExtensionService::withCodeServerExtensionsDirectory(std::string cli,
                                                           std::vector<std::string> arguments,
                                                           bool useSharedExtensionsDirectory) {
  if (!isCodeServerCli(cli) || !useSharedExtensionsDirectory || !sharedExtensionsDirectory_) {
    co_return arguments;
  }
  std::optional<std::string> directory = co_await sharedExtensionsDirectory_();
  std::string path = json_fields::trimmed(directory.value_or(""));
  if (path.empty()) co_return arguments;
  fs::create_directories(path);
  std::vector<std::string> withDirectory{"--extensions-dir", path};
  withDirectory.insert(withDirectory.end(), arguments.begin(), arguments.end());
  co_return withDirectory;
}

platform::Future<OrvantaExtensionService::EditorCommandResult>
OrvantaExtensionService::runEditorCommand(std::string cli, std::vector<std::string> arguments,
                                          milliseconds timeout,
                                          bool useSharedExtensionsDirectory) {
  std::vector<std::string> argv{cli};
  std::vector<std::string> rest = co_await withCodeServerExtensionsDirectory(
      cli, std::move(arguments), useSharedExtensionsDirectory);
  argv.insert(argv.end(), rest.begin(), rest.end());
  platform::process::Command command = platform::process::Command::program(std::move(argv));
  if (environment_.childEnvironment) command.environment = environment_.childEnvironment();
  platform::process::RunOptions run;
  run.timeout = timeout;
  // SIGTERM to the process group at the time-out, SIGKILL after the grace.
  run.killGrace = options_.killGrace;
  platform::process::RunResult result =
      co_await platform::process::run(std::move(command), std::move(run));
  if (result.timedOut) throw EditorCommandTimeout(timeout);
  EditorCommandResult answer;
  answer.exitCode = result.status.exitCode().value_or(128 + result.status.signal().value_or(0));
  answer.stdoutText = result.stdoutText();
  answer.stderrText = result.stderrText();
  co_return answer;
}

// --- Reading what an editor has ---------------------------------------------------------------

std::optional<std::string> OrvantaExtensionService::parseInstalledExtensionVersion(
    const std::string& listing) {
  const std::string prefix = lowerAscii(kOrvantaExtensionId) + "@";
  for (const std::string& line : splitLines(listing)) {
    std::string trimmed = json_fields::trimmed(line);
    if (lowerAscii(trimmed).compare(0, prefix.size(), prefix) == 0) {
      return trimmed.substr(prefix.size());
    }
  }
  return std::nullopt;
}

bool OrvantaExtensionService::listsExtension(const std::string& listing) {
  const std::string id = lowerAscii(kOrvantaExtensionId);
  for (const std::string& line : splitLines(listing)) {
    if (lowerAscii(json_fields::trimmed(line)) == id) return true;
  }
  return false;
}

platform::Future<std::optional<std::string>> OrvantaExtensionService::readInstalledExtensionVersion(
    std::string cli, bool useSharedExtensionsDirectory) {
  std::optional<std::string> version;
  try {
    std::vector<std::string> arguments{"--list-extensions", "--show-versions"};
    EditorCommandResult result = co_await runEditorCommand(
        std::move(cli), std::move(arguments), options_.listTimeout, useSharedExtensionsDirectory);
    if (result.exitCode == 0) version = parseInstalledExtensionVersion(result.stdoutText);
  } catch (...) {
    version.reset();
  }
  co_return version;
}

platform::Future<std::optional<std::string>> OrvantaExtensionService::getInstalledExtensionVersion(
    std::string cli) {
  std::optional<std::string> version = co_await readInstalledExtensionVersion(cli, true);
  if (!version && isCodeServerCli(cli)) {
    version = co_await readInstalledExtensionVersion(cli, false);
  }
  co_return version;
}

platform::Future<bool> OrvantaExtensionService::listingShowsExtension(
    std::string cli, bool useSharedExtensionsDirectory) {
  std::vector<std::string> arguments{"--list-extensions"};
  EditorCommandResult result = co_await runEditorCommand(
      std::move(cli), std::move(arguments), options_.listTimeout, useSharedExtensionsDirectory);
  if (result.exitCode != 0) throw std::runtime_error("listing failed");
  co_return listsExtension(result.stdoutText);
}

platform::Future<bool> OrvantaExtensionService::isExtensionInstalled(std::string cli) {
  bool installed = false;
  try {
    std::optional<std::string> version = co_await getInstalledExtensionVersion(cli);
    if (version) co_return true;
    std::vector<std::string> arguments{"--list-extensions"};
    EditorCommandResult shared =
        co_await runEditorCommand(cli, std::move(arguments), options_.listTimeout, true);
    if (shared.exitCode == 0) co_return listsExtension(shared.stdoutText);
    if (!isCodeServerCli(cli)) co_return false;
    // code-server's own default folder.
    std::vector<std::string> again{"--list-extensions"};
    EditorCommandResult own =
        co_await runEditorCommand(cli, std::move(again), options_.listTimeout, false);
    installed = own.exitCode == 0 && listsExtension(own.stdoutText);
  } catch (...) {
    installed = false;
  }
  co_return installed;
}

// --- Public operations ------------------------------------------------------------------------

platform::Future<std::optional<std::string>>
OrvantaExtensionService::getHighestInstalledExtensionVersion() {
  std::optional<std::string> best;
  for (std::string editor : editorIds_) {
    std::optional<std::string> cli = co_await resolveEditorCli(editor);
    if (!cli) continue;
    std::optional<std::string> version = co_await getInstalledExtensionVersion(*cli);
    if (!version || version->empty()) continue;
    if (!best || compareSemver(*version, *best) > 0) best = version;
  }
  co_return best;
}

platform::Future<std::vector<EditorExtensionStatus>>
OrvantaExtensionService::inspectEditorExtensionStatuses() {
  std::vector<EditorExtensionStatus> statuses;
  for (std::string editor : editorIds_) {
    EditorExtensionStatus status;
    status.editorId = editor;
    try {
      std::optional<std::string> cli = co_await resolveEditorCli(editor);
      if (cli) {
        bool installed = co_await isExtensionInstalled(*cli);
        status.cliFound = true;
        status.extensionInstalled = installed;
        status.cliPath = cli;
      }
    } catch (...) {
      status.cliFound = false;
      status.extensionInstalled = false;
      status.cliPath.reset();
    }
    statuses.push_back(std::move(status));
  }
  co_return statuses;
}

platform::Future<void> OrvantaExtensionService::migrateLegacyCodeServerExtensionIfNeeded() {
  std::optional<std::string> cli = co_await resolveEditorCli("code-server");
  if (!cli) co_return;
  std::optional<std::string> shared = co_await readInstalledExtensionVersion(*cli, true);
  if (shared) co_return;
  std::optional<std::string> legacy = co_await readInstalledExtensionVersion(*cli, false);
  if (!legacy) co_return;
  std::vector<std::string> editors{"code-server"};
  co_await installInAvailableEditors(std::move(editors), true, ProgressCallback());
}

platform::Future<std::vector<std::string>> OrvantaExtensionService::installInAvailableEditors(
    std::optional<std::vector<std::string>> editorExecutables, bool forceReinstall,
    ProgressCallback onProgress) {
  std::vector<std::string> editors = editorExecutables ? *editorExecutables : editorIds_;
  std::vector<EditorInstallTarget> targets;
  for (std::string editor : editors) {
    report(onProgress, editor + ": Suche Editor-CLI...");
    std::optional<std::string> cli = co_await resolveEditorCli(editor);
    if (!cli) {
      report(onProgress, editor + ": Editor-CLI nicht gefunden.");
      continue;
    }
    std::optional<std::string> installed = co_await getInstalledExtensionVersion(*cli);
    EditorInstallTarget target;
    target.editorId = editor;
    target.cliPath = *cli;
    target.installedVersion = installed;
    targets.push_back(std::move(target));
  }
  std::vector<std::string> lines;
  // Nothing is fetched or downloaded without an editor to serve.
  if (targets.empty()) co_return lines;

  std::optional<RemoteExtensionInstallInfo> remote = co_await fetchRemoteInstallInfo();
  std::optional<std::string> published = remote ? remote->version : std::nullopt;
  if (published && !published->empty()) {
    report(onProgress, "Aktuelle Extension-Version: " + *published + ".");
  }
  bool fromManifest = remote && remote->downloadUrl && !remote->downloadUrl->empty();
  std::string downloadUrl = fromManifest ? *remote->downloadUrl : vsixDownloadUrl_;
  nlohmann::json expectedSha256 = fromManifest ? remote->sha256 : nlohmann::json();

  // A manifest without a version (or none at all) says nothing about what is current; an empty
  // version is known, and nothing is older than it.
  std::vector<EditorInstallTarget> pending;
  for (const EditorInstallTarget& target : targets) {
    bool needed = forceReinstall || !published || !target.installedVersion ||
                  target.installedVersion->empty() ||
                  compareSemver(*target.installedVersion, *published) < 0;
    if (needed) {
      pending.push_back(target);
      continue;
    }
    std::string line = target.editorId + ": Orvanta-Extension ist bereits aktuell (" +
                       *target.installedVersion + ").";
    lines.push_back(line);
    report(onProgress, line);
  }
  if (pending.empty()) co_return lines;

  std::optional<VsixFile> vsix;
  std::string failure;
  try {
    vsix = co_await resolveVsixFile(downloadUrl, expectedSha256, onProgress);
  } catch (...) {
    failure = errorMessage(std::current_exception());
  }
  if (!vsix) {
    report(onProgress, "VSIX-Download fehlgeschlagen (" + failure + ")");
    for (const EditorInstallTarget& target : pending) {
      lines.push_back(target.editorId + ": Extension-Installation fehlgeschlagen (" + failure +
                      ")");
    }
    co_return lines;
  }

  std::exception_ptr error;
  try {
    for (EditorInstallTarget target : pending) {
      report(onProgress, target.editorId + ": Installiere Extension...");
      std::string line = co_await installForEditor(target, *vsix);
      lines.push_back(line);
      report(onProgress, line);
    }
  } catch (...) {
    error = std::current_exception();
  }
  // A downloaded package lives for this run only; a system package is never deleted.
  if (vsix->downloaded && isDownloadedTempVsix(vsix->path)) deleteDownloadedVsix(vsix->path);
  if (error) std::rethrow_exception(error);
  co_return lines;
}

// --- Installing and removing ------------------------------------------------------------------

std::string OrvantaExtensionService::commandFailureLine(const std::string& editor,
                                                        const std::string& what,
                                                        const EditorCommandResult& result) {
  std::string detail = json_fields::trimmed(result.stderrText);
  if (detail.empty()) detail = json_fields::trimmed(result.stdoutText);
  std::string line = editor + ": " + what;
  if (!detail.empty()) line += " (" + detail + ")";
  return line;
}

platform::Future<std::string> OrvantaExtensionService::installForEditor(EditorInstallTarget target,
                                                                        VsixFile vsix) {
  std::string line;
  try {
    bool codeServer = target.editorId == "code-server";
    // Running instances hold the extension open; they are stopped and stay stopped.
    if (codeServer && environment_.stopCodeServers) co_await environment_.stopCodeServers();
    std::vector<std::string> arguments{"--install-extension", vsix.path, "--force"};
    EditorCommandResult result = co_await runEditorCommand(
        target.cliPath, std::move(arguments),
        codeServer ? options_.codeServerInstallTimeout : options_.installTimeout, true);
    line = result.exitCode == 0
               ? target.editorId + ": Orvanta-Extension installiert."
               : commandFailureLine(target.editorId, "Extension-Installation fehlgeschlagen", result);
  } catch (...) {
    line = target.editorId + ": Extension-Installation fehlgeschlagen (" +
           errorMessage(std::current_exception()) + ")";
  }
  co_return line;
}

platform::Future<std::string> OrvantaExtensionService::uninstallForEditor(std::string editor,
                                                                          std::string cli) {
  std::string line;
  try {
    std::vector<std::string> arguments{"--uninstall-extension", kOrvantaExtensionId};
    EditorCommandResult result = co_await runEditorCommand(
        std::move(cli), std::move(arguments), options_.uninstallTimeout, true);
    line = result.exitCode == 0
               ? editor + ": Orvanta-Extension entfernt."
               : commandFailureLine(editor, "Extension-Deinstallation fehlgeschlagen", result);
  } catch (...) {
    line = editor + ": Extension-Deinstallation fehlgeschlagen (" +
           errorMessage(std::current_exception()) + ")";
  }
  co_return line;
}

platform::Future<std::vector<std::string>> OrvantaExtensionService::uninstallFromAvailableEditors(
    ProgressCallback onProgress) {
  std::vector<std::string> lines;
  for (std::string editor : editorIds_) {
    report(onProgress, editor + ": Suche Editor-CLI...");
    std::optional<std::string> cli = co_await resolveEditorCli(editor);
    if (!cli) {
      report(onProgress, editor + ": Editor-CLI nicht gefunden.");
      continue;
    }
    std::string line;
    bool installed = co_await isExtensionInstalled(*cli);
    if (installed) {
      report(onProgress, editor + ": Entferne Extension...");
      line = co_await uninstallForEditor(editor, *cli);
    } else {
      line = editor + ": Orvanta-Extension nicht installiert.";
    }
    lines.push_back(line);
    report(onProgress, line);
  }
  co_return lines;
}

// --- The package ------------------------------------------------------------------------------

platform::Future<std::optional<OrvantaExtensionService::RemoteExtensionInstallInfo>>
OrvantaExtensionService::fetchRemoteInstallInfo() {
  std::optional<RemoteExtensionInstallInfo> info;
  try {
    std::string url =
        options_.manifestUrl.empty() ? orvantaVscodePluginVersionManifestUri() : options_.manifestUrl;
    std::optional<nlohmann::json> manifest =
        co_await release_manifest::fetch(http_, std::move(url), options_.manifestTimeout);
    if (manifest) {
      VscodePluginManifest fields = VscodePluginManifest::fromJson(*manifest);
      RemoteExtensionInstallInfo read;
      read.version = fields.version;
      read.downloadUrl = fields.downloadUrl;
      read.sha256 = fields.sha256;
      info = std::move(read);
    }
  } catch (...) {
    info.reset();
  }
  co_return info;
}

platform::Future<OrvantaExtensionService::VsixFile> OrvantaExtensionService::resolveVsixFile(
    std::string url, nlohmann::json expectedSha256, ProgressCallback onProgress) {
  for (const char* package : kSystemPackages) {
    std::string path = fixedPath(package);
    std::error_code error;
    if (fs::is_regular_file(path, error)) {
      report(onProgress, "Nutze lokale Orvanta-Extension (" + path + ").");
      VsixFile file;
      file.path = path;
      co_return file;
    }
  }
  co_return co_await downloadVsixWithProgress(std::move(url), std::move(expectedSha256),
                                              std::move(onProgress));
}

platform::Future<OrvantaExtensionService::VsixFile>
OrvantaExtensionService::downloadVsixWithProgress(std::string url, nlohmann::json expectedSha256,
                                                  ProgressCallback onProgress) {
  report(onProgress, "Lade Orvanta-Extension herunter...");
  VsixFile file = co_await downloadVsix(std::move(url), std::move(expectedSha256));
  report(onProgress, "Orvanta-Extension heruntergeladen.");
  co_return file;
}

std::optional<std::string> OrvantaExtensionService::expectedDigest(const nlohmann::json& sha256) {
  if (sha256.is_null()) return std::nullopt;
  if (!sha256.is_string()) throw std::runtime_error(kDigestMismatch);
  std::string digest = lowerAscii(json_fields::trimmed(sha256.get<std::string>()));
  if (digest.empty()) return std::nullopt;
  // A text that is no SHA-256 digest can match no package.
  if (!isHexDigest(digest)) throw std::runtime_error(kDigestMismatch);
  return digest;
}

platform::Future<OrvantaExtensionService::VsixFile> OrvantaExtensionService::downloadVsix(
    std::string url, nlohmann::json expectedSha256) {
  // Refused before any request: no URL, a malformed one, and any but https (plain http only to a
  // server on this computer).
  if (url.empty()) throw std::runtime_error("Keine Download-URL für die Orvanta-Extension.");
  UrlTransport transport = urlTransportOf(url);
  if (transport == UrlTransport::malformed) {
    throw std::runtime_error("Ungültige Download-URL der Orvanta-Extension: " + url);
  }
  if (transport == UrlTransport::refused) {
    throw std::runtime_error("Download der Orvanta-Extension nur über HTTPS: " + url);
  }
  std::optional<std::string> digest = expectedDigest(expectedSha256);

  std::string base = options_.temporaryDirectory.empty() ? fs::temp_directory_path().string()
                                                         : options_.temporaryDirectory;
  std::string pattern = base + "/" + kDownloadFolderPrefix + "XXXXXX";
  if (!mkdtemp(pattern.data())) {
    throw std::system_error(errno, std::generic_category(),
                            "Temporärer Ordner für die Orvanta-Extension");
  }
  const std::string folder = pattern;
  const std::string path = folder + "/" + kDownloadFileName;

  // The body is streamed into the file: the limits are for the head, for every silence between
  // pieces, and for the whole download, so a large package on a slow link still arrives.
  auto sink = std::make_shared<DownloadSink>(path);
  platform::http::ChunkCallback onChunk = [sink](std::string_view chunk) { sink->append(chunk); };
  platform::http::RequestOptions request;
  request.headTimeout = options_.downloadIdleTimeout;
  request.idleTimeout = options_.downloadIdleTimeout;
  request.timeout = options_.downloadTimeout;
  std::optional<platform::http::Response> response;
  std::exception_ptr error;
  try {
    platform::Future<platform::http::Response> download =
        http_.download(url, std::move(onChunk), platform::http::Headers(), std::move(request));
    response = co_await download;
  } catch (...) {
    error = std::current_exception();
  }
  sink->out.close();
  if (error) {
    removeFolder(folder);
    std::rethrow_exception(error);
  }
  if (response->status != 200) {
    removeFolder(folder);
    throw std::runtime_error("VSIX-Download fehlgeschlagen (" + std::to_string(response->status) +
                             "): " + url);
  }
  if (sink->writeFailed || sink->out.fail()) {
    removeFolder(folder);
    throw std::runtime_error("Die Orvanta-Extension konnte nicht gespeichert werden: " + path);
  }
  // A redirect may not lead off https either.
  if (!response->url.empty() && !isFetchableUrl(response->url)) {
    removeFolder(folder);
    throw std::runtime_error("Download der Orvanta-Extension nur über HTTPS: " + response->url);
  }
  if (digest && sink->digest.finishHex() != *digest) {
    removeFolder(folder);
    throw std::runtime_error(kDigestMismatch);
  }
  VsixFile file;
  file.path = path;
  file.downloaded = true;
  co_return file;
}

bool OrvantaExtensionService::isDownloadedTempVsix(const std::string& file) {
  return fs::path(file).parent_path().string().find(kDownloadFolderPrefix) != std::string::npos;
}

void OrvantaExtensionService::deleteDownloadedVsix(const std::optional<std::string>& file) {
  if (!file) return;
  removeFolder(fs::path(*file).parent_path().string());
}

int OrvantaExtensionService::compareSemver(std::string_view a, std::string_view b) {
  return release_manifest::compareSemver(a, b);
}

std::vector<std::uint64_t> OrvantaExtensionService::parseSemverParts(std::string_view text) {
  return release_manifest::parseSemverParts(text);
}

bool extensionResultsFailed(const std::vector<std::string>& results) {
  for (const std::string& line : results) {
    if (line.find("fehlgeschlagen") != std::string::npos) return true;
  }
  return false;
}

}  // namespace orvanta
