// The inspectors of the catalogue's tools: each looks at the computer (lookups, one probe, a few
// files) and yields the tool's status with its fixed German texts. Nothing is cached between them.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string_view>
#include <system_error>
#include <utility>

#include "app/models/developer_tool_labels.h"
#include "app/models/json_fields.h"
#include "app/services/asdf_shell_configuration.h"
#include "app/services/developer_workspace/developer_workspace_service.h"
#include "app/services/orv_cli_shell_configuration.h"

namespace orvanta {
namespace {

namespace fs = std::filesystem;
namespace labels = developer_tool_labels;
namespace metadata = developer_tool_metadata;

// The build stops here if the text for a missing git loses its must-be-installed sentence. find
// returns npos when a part is absent, so rewording one label without the other shows up at compile
// time.
static_assert(labels::kGitMissingInfoText.find(labels::kGitMustBeInstalledInfo) !=
              std::string_view::npos);
// inspectGitTool attaches this text to every git it finds, together with the configure button
// label, so the sentence about configuring has to stay in it.
static_assert(labels::kGitReadyInfoText.find(labels::kGitConfigureInfo) != std::string_view::npos);
// The counterpart check: none of the installation sentences may slip into the ready text, because
// it is shown only once git is present.
static_assert(labels::kGitReadyInfoText.find(labels::kGitForWindowsInfo) == std::string_view::npos &&
              labels::kGitReadyInfoText.find(labels::kGitMustBeInstalledInfo) ==
                  std::string_view::npos &&
              labels::kGitReadyInfoText.find(labels::kGitBashInstalledInfo) ==
                  std::string_view::npos);

constexpr char kGitHint[] =
    "Versionsverwaltung, Klonen und Installationen (Git Bash unter Windows inklusive)";
constexpr char kOrvHint[] =
    "Startet lokale Dev-Server (orv run-local), listet Geräte und validiert Commits";
constexpr char kOrvUpdateInfo[] =
    "Eine neuere Version der orv CLI ist verfügbar. Die Installation aktualisiert die CLI auf die "
    "neueste Version.";
// Used when orv itself answers but the login shell's startup file lacks its PATH entry. It
// replaces kOrvHint as the info text, while the install hint stays kOrvHint.
constexpr char kOrvShellPathInfo[] =
    "Die orv CLI ist installiert, aber ihr Verzeichnis fehlt in der PATH-Konfiguration der "
    "Standard-Shell (bash/zsh). Die Orvanta trägt den Eintrag nach.";
constexpr char kChromeHint[] = "Browser für Flutter-Web, Expo-Web und lokale Web-Entwicklung";
constexpr char kCodeServerHint[] =
    "Startet VS Code im Browser für die lokale Remote-Entwicklung pro Projekt";
constexpr char kDockerHint[] = "Startet lokale Container und Projekt-Services";
constexpr char kAndroidHint[] = "Android SDK, Emulator und Build-Tools für Flutter- und Expo-Apps";
constexpr char kAndroidInfo[] =
    "Installiert Android Studio (Windows/macOS), Java, SDK-Pakete, Emulator und setzt "
    "ANDROID_HOME. Unter Linux werden die Command Line Tools direkt eingerichtet.";

// Folds A to Z only and works on its own copy. Bytes outside ASCII, such as those of a UTF-8
// umlaut, pass through unchanged, and the result does not depend on the locale.
std::string lowerAsciiText(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
  });
  return text;
}

// Cuts at the first newline and trims afterwards. Without a newline find yields npos and substr
// takes the whole text. Because the cut comes first, "\n1.2.3" gives an empty line rather than the
// version below it.
std::string firstLine(std::string_view text) {
  return json_fields::trimmed(std::string(text.substr(0, text.find('\n'))));
}

}  // namespace

// A probe without output and a probe with a blank first line both end in kInstalled, so callers
// can use the result as a label without checking it. The label alone therefore does not tell
// whether the probe delivered anything.
std::string DeveloperWorkspaceService::probeVersionLabel(const std::optional<std::string>& output) {
  std::string line = firstLine(output ? *output : std::string(labels::kInstalled));
  return line.empty() ? std::string(labels::kInstalled) : line;
}

// Looks for the first line that starts with a number like 4.89 and returns that whole line. For
// "warning: x\n4.89.1 abc" the first line does not match and "4.89.1 abc" is returned. If no line
// matches, probeVersionLabel decides, which means the first line or kInstalled.
std::string DeveloperWorkspaceService::codeServerVersionLabel(
    const std::optional<std::string>& output) {
  static const std::regex kVersionLine(R"(^\d+\.\d+)");
  // A view into the caller's string, shortened line by line without copying the rest. Missing
  // output becomes an empty view, so the loop is skipped and the fallback applies.
  std::string_view rest = output ? std::string_view(*output) : std::string_view();
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string line = json_fields::trimmed(std::string(rest.substr(0, end)));
    if (std::regex_search(line, kVersionLine)) return line;
    // The last line has no newline behind it. Without this break npos + 1 would wrap to 0, nothing
    // would be removed and the loop would never end.
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return probeVersionLabel(output);
}

// inspectTool gives these ids the plain installed label instead of running them with --version.
// The two desktop ids do not get that far there, since toolIsInstalled answers false for them, so
// in practice the entry that matters is "idea".
bool DeveloperWorkspaceService::skipsCliVersionProbe(std::string_view toolId) {
  return toolId == "claude-desktop" || toolId == "codex-desktop" || toolId == "idea";
}

// Decides the branch in resolveToolPath. toolIsInstalled and skipsCliVersionProbe compare the same
// two ids on their own, so a further desktop app has to be entered in all three places.
bool DeveloperWorkspaceService::isDesktopAppExecutable(std::string_view toolId) {
  return toolId == "claude-desktop" || toolId == "codex-desktop";
}

// Hands the status back unchanged. applyMacOsInstallPrerequisites sends each list element through
// here, so a change made here reaches the whole list.
DeveloperToolStatus DeveloperWorkspaceService::normalizeToolCatalog(DeveloperToolStatus status) {
  return status;
}

// Turns a catalogue id into a path. "chrome" needs its own branch because the browser is looked up
// under other command names; an id without a special branch is itself the name to look up.
platform::Future<std::optional<std::string>> DeveloperWorkspaceService::resolveToolPath(
    std::string toolId) const {
  if (toolId == "chrome") return resolveChromePath();
  if (isDesktopAppExecutable(toolId)) return resolveDesktopAppPath(std::move(toolId));
  return resolveExecutable(std::move(toolId));
}

// The stable name wins when both exist. chromeIsInstalled tests the same two names, and the lists
// have to stay equal, or Chrome could count as installed without a path. Both lookups run at once,
// so the returned future is already complete.
platform::Future<std::optional<std::string>> DeveloperWorkspaceService::resolveChromePath() const {
  std::optional<std::string> path = resolveExecutableNow("google-chrome-stable");
  if (!path) path = resolveExecutableNow("google-chrome");
  return platform::Future<std::optional<std::string>>::ready(std::move(path));
}

platform::Future<std::optional<std::string>> DeveloperWorkspaceService::resolveDesktopAppPath(
    std::string toolId) const {
  // The desktop apps exist for macOS and Windows only.
  (void)toolId;
  return platform::Future<std::optional<std::string>>::ready(std::nullopt);
}

// The general inspector: presence first, then the path, then at most one --version run. The
// parameters are taken by value because the coroutine uses them after its waits, when a caller's
// temporaries could be gone.
platform::Future<DeveloperToolStatus> DeveloperWorkspaceService::inspectTool(
    std::string name, std::string toolId, DeveloperToolCategory category, std::string installLabel,
    std::string hint, bool required) {
  bool installed = co_await toolIsInstalled(toolId);
  if (!installed) {
    // hint fills both installHint and infoText, so it is copied, while the strings needed only
    // once are moved.
    co_return DeveloperToolStatus{.name = std::move(name),
                                  .executable = std::move(toolId),
                                  .category = category,
                                  .installLabel = std::move(installLabel),
                                  .installed = false,
                                  .versionLabel = std::string(labels::kNotFound),
                                  .installHint = hint,
                                  .required = required,
                                  .infoText = hint};
  }
  // The path is only reported. The probe below starts the tool by its id, so an empty path does
  // not prevent a version label.
  std::optional<std::string> path = co_await resolveToolPath(toolId);
  std::string label;
  if (skipsCliVersionProbe(toolId)) {
    label = labels::kInstalled;
  } else {
    std::vector<std::string> arguments{"--version"};
    std::optional<std::string> output = co_await runCommand(toolId, std::move(arguments));
    label = probeVersionLabel(output);
  }
  // Reached for every tool that is present, even if its probe gave nothing; a failed version query
  // never turns installed back to false.
  co_return DeveloperToolStatus{.name = std::move(name),
                                .executable = std::move(toolId),
                                .category = category,
                                .installLabel = std::move(installLabel),
                                .installed = true,
                                .versionLabel = std::move(label),
                                .installHint = hint,
                                .required = required,
                                .executablePath = std::move(path),
                                .infoText = hint};
}

// Runs no lookup and returns a fixed status. The order of the parameters differs from inspectTool
// (id, hint, label, name), and as all four are strings the compiler does not notice swapped
// arguments.
platform::Future<DeveloperToolStatus> DeveloperWorkspaceService::inspectDesktopApp(
    std::string toolId, std::string hint, std::string installLabel, std::string name) {
  // Never present on Linux.
  co_return DeveloperToolStatus{.name = std::move(name),
                                .executable = std::move(toolId),
                                .category = DeveloperToolCategory::aiApp,
                                .installLabel = std::move(installLabel),
                                .installed = false,
                                .versionLabel = std::string(labels::kNotFound),
                                .installHint = hint,
                                .required = false,
                                .installEnabled = false,
                                .infoText = hint};
}

// Three outcomes: git is absent, git is present without a usable identity, or git is present with
// one that may differ from the expected identity. Only the first reports installed = false; the
// other two differ in versionLabel and needsAttention.
platform::Future<DeveloperToolStatus> DeveloperWorkspaceService::inspectGitTool(
    std::optional<GitIdentity> expectedIdentity) {
  bool present = co_await commandExists("git");
  if (!present) {
    co_return DeveloperToolStatus{.name = "Git",
                                  .executable = "git",
                                  .category = DeveloperToolCategory::system,
                                  .installLabel = "Git installieren",
                                  .installed = false,
                                  .versionLabel = std::string(labels::kNotInstalled),
                                  .installHint = kGitHint,
                                  .required = true,
                                  .infoText = std::string(labels::kGitMissingInfoText)};
  }
  std::optional<std::string> path = co_await resolveExecutable("git");
  GitIdentity stored = co_await loadGitIdentity();
  const bool configured = stored.isConfigured();
  // For git the version label carries the stored identity as name and e-mail in angle brackets,
  // not a version number.
  std::string label =
      configured ? stored.name + " <" + stored.email + ">" : std::string(labels::kIdentityMissing);
  // A missing identity always needs attention. A stored one is compared only if the expected
  // identity is itself configured; otherwise whatever is stored is accepted. With equal names,
  // "Max@Host" and "max@host" count as the same e-mail.
  bool needsAttention = false;
  if (!configured) {
    needsAttention = true;
  } else if (expectedIdentity && expectedIdentity->isConfigured()) {
    // Names compare exactly, e-mails ignoring case (both trimmed).
    needsAttention = json_fields::trimmed(stored.name) != json_fields::trimmed(expectedIdentity->name) ||
                     lowerAsciiText(json_fields::trimmed(stored.email)) !=
                         lowerAsciiText(json_fields::trimmed(expectedIdentity->email));
  }
  co_return DeveloperToolStatus{.name = "Git",
                                .executable = "git",
                                .category = DeveloperToolCategory::system,
                                .installLabel = std::string(labels::kConfigure),
                                .installed = true,
                                .versionLabel = std::move(label),
                                .installHint = kGitHint,
                                .required = true,
                                .executablePath = std::move(path),
                                .infoText = std::string(labels::kGitReadyInfoText),
                                .needsAttention = needsAttention};
}

// inspectOrvCli takes a missing result as proof that the CLI is not there, with no separate
// presence check as for the other tools.
platform::Future<std::optional<std::string>> DeveloperWorkspaceService::readOrvCliVersionOutput() {
  return runCommand("orv", {"--version"});
}

// Reduces the output to what the update check compares. "orv 1.4.2-3 (stable)" gives "1.4.2-3",
// and "orv 1.4.2-beta" gives "1.4.2" because only a numeric suffix belongs to the version. A first
// line without such a number is returned whole; missing or blank output gives nullopt.
std::optional<std::string> DeveloperWorkspaceService::parseOrvCliVersion(
    const std::optional<std::string>& output) {
  if (!output || json_fields::trimmed(*output).empty()) return std::nullopt;
  std::string line = firstLine(*output);
  // The suffix group does not capture, so group 1 is the complete version including the suffix.
  static const std::regex kVersion(R"((\d+\.\d+\.\d+(?:-\d+)?))");
  std::smatch match;
  if (std::regex_search(line, match, kVersion)) return match.str(1);
  return line;
}

platform::Future<bool> DeveloperWorkspaceService::orvCliDefaultShellPathIsConfigured() {
  co_return loginShellStartupFileHolds(orvCliShellPathIsConfigured);
}

// The steps are ordered by precedence: no output means not found, then an available update, then
// the PATH entry, and only when nothing is left to do the plain version label. The status starts
// as not found and each branch overwrites just the fields that differ.
platform::Future<DeveloperToolStatus> DeveloperWorkspaceService::inspectOrvCli() {
  std::optional<std::string> output = co_await readOrvCliVersionOutput();
  DeveloperToolStatus status{.name = "Orvanta CLI",
                             .executable = "orv",
                             .category = DeveloperToolCategory::system,
                             .installLabel = "orv CLI installieren",
                             .installed = false,
                             .versionLabel = std::string(labels::kNotFound),
                             .installHint = kOrvHint,
                             .required = true,
                             .infoText = kOrvHint};
  if (!output) co_return status;

  status.executablePath = co_await resolveToolPath("orv");
  std::optional<OrvCliVersionCheckResult> update =
      co_await orvCliVersionCheck_->checkForUpdate(parseOrvCliVersion(output));
  // An update ends the inspection here. installed stays false although the CLI runs, and the PATH
  // entry is not examined, so a missing entry can only show in an inspection that finds no update.
  // The label reads for example "Update verfügbar (1.4.2 → 1.5.0)".
  if (update) {
    status.installLabel = "orv CLI aktualisieren";
    status.versionLabel =
        "Update verfügbar (" + update->localVersion + " → " + update->remoteVersion + ")";
    status.infoText = kOrvUpdateInfo;
    status.needsAttention = true;
    // The metadata values are strings, so the flag is the text "true" and not a boolean.
    status.metadata[metadata::kOrvUpdate] = "true";
    status.metadata[metadata::kOrvLocalVersion] = update->localVersion;
    status.metadata[metadata::kOrvRemoteVersion] = update->remoteVersion;
    co_return status;
  }
  // From here the CLI counts as installed. A missing PATH entry does not take that back; it swaps
  // the version for the shell path label and sets needsAttention.
  status.installed = true;
  bool configured = co_await orvCliDefaultShellPathIsConfigured();
  if (configured) {
    status.versionLabel = probeVersionLabel(output);
  } else {
    status.installLabel = labels::kConfigure;
    status.versionLabel = labels::kShellPathMissing;
    status.infoText = kOrvShellPathInfo;
    status.needsAttention = true;
  }
  co_return status;
}

platform::Future<std::optional<std::string>>
DeveloperWorkspaceService::readCodeServerVersionOutput() {
  return runCommand("code-server", {"--version"});
}

platform::Future<bool> DeveloperWorkspaceService::codeServerIsInstalled() const {
  return commandExists("code-server");
}

// Presence comes from the command lookup, not from the version run. If --version yields nothing,
// the tool still counts as installed and codeServerVersionLabel falls back to the general label.
platform::Future<DeveloperToolStatus> DeveloperWorkspaceService::inspectCodeServer() {
  DeveloperToolStatus status{.name = "Code-Server",
                             .executable = "code-server",
                             .category = DeveloperToolCategory::ide,
                             .installLabel = "Code-Server installieren",
                             .installed = false,
                             .versionLabel = std::string(labels::kNotFound),
                             .installHint = kCodeServerHint,
                             .required = false,
                             .infoText = kCodeServerHint};
  bool installed = co_await codeServerIsInstalled();
  if (!installed) co_return status;
  std::optional<std::string> output = co_await readCodeServerVersionOutput();
  status.versionLabel = codeServerVersionLabel(output);
  status.executablePath = co_await resolveToolPath("code-server");
  status.installed = true;
  co_return status;
}

// The executable field holds the catalogue id "chrome", which is not the name looked up on the
// computer. That is why the probe runs the resolved path instead of the id, unlike inspectTool.
platform::Future<DeveloperToolStatus> DeveloperWorkspaceService::inspectChrome() {
  DeveloperToolStatus status{.name = "Google Chrome",
                             .executable = "chrome",
                             .category = DeveloperToolCategory::system,
                             .installLabel = "Google Chrome installieren",
                             .installed = false,
                             .versionLabel = std::string(labels::kNotInstalled),
                             .installHint = kChromeHint,
                             .required = false,
                             .infoText = kChromeHint};
  bool installed = co_await chromeIsInstalled();
  if (!installed) co_return status;
  std::optional<std::string> path = co_await resolveChromePath();
  // Presence and path come from separate lookups, so the path can be empty even after a positive
  // answer, for instance if the browser is removed in between. The status then keeps installed and
  // gets the general label.
  if (path) {
    std::vector<std::string> arguments{"--version"};
    std::optional<std::string> output = co_await runCommand(*path, std::move(arguments));
    status.versionLabel = probeVersionLabel(output);
  } else {
    status.versionLabel = labels::kInstalled;
  }
  status.installed = true;
  // The move has to come after the probe, which still reads the path.
  status.executablePath = std::move(path);
  co_return status;
}

platform::Future<DeveloperToolStatus> DeveloperWorkspaceService::inspectDocker() {
  return inspectTool("Docker", "docker", DeveloperToolCategory::system, "Docker installieren",
                     kDockerHint, false);
}

// Lists possible SDK folders by precedence: ANDROID_HOME, ANDROID_SDK_ROOT, then Android/Sdk below
// the user's home. Blank values and repeats are dropped. Whether a folder exists is not checked
// here but in resolveAndroidSdkHome.
std::vector<std::string> DeveloperWorkspaceService::androidSdkHomeCandidates() const {
  std::vector<std::string> raw;
  for (const char* name : {"ANDROID_HOME", "ANDROID_SDK_ROOT"}) {
    if (std::optional<std::string> value = environmentValue(name)) raw.push_back(*value);
  }
  std::optional<std::string> userHome = environmentValue("HOME");
  if (!userHome) userHome = environmentValue("USERPROFILE");
  raw.push_back(joinAll({userHome.value_or(""), "Android", "Sdk"}));

  std::vector<std::string> candidates;
  for (const std::string& value : raw) {
    std::string trimmed = json_fields::trimmed(value);
    if (trimmed.empty()) continue;
    // Relative values are resolved against the current working directory. Links and ".." stay as
    // they are, so the comparison below is purely textual: "/opt/sdk" and "/opt/sdk/" remain two
    // candidates.
    std::string absolute = fs::absolute(trimmed).string();
    // Keeps the first occurrence, which preserves the precedence. If both variables name /opt/sdk,
    // it appears once, ahead of the folder in the user's home.
    if (std::find(candidates.begin(), candidates.end(), absolute) == candidates.end()) {
      candidates.push_back(std::move(absolute));
    }
  }
  return candidates;
}

// Goes through the candidates twice. A folder with adb beats an earlier one without: if
// ANDROID_HOME points to an existing but empty folder and the home folder has platform-tools/adb,
// the home folder is chosen.
std::optional<std::string> DeveloperWorkspaceService::resolveAndroidSdkHome() const {
  std::vector<std::string> candidates = androidSdkHomeCandidates();
  for (const std::string& candidate : candidates) {
    if (fs::is_directory(candidate) && fs::is_regular_file(fs::path(candidate) / "platform-tools/adb")) {
      return candidate;
    }
  }
  // With no adb anywhere, the first existing folder is still returned, so that inspectAndroidSdk
  // can recognise a partly installed SDK in it.
  for (const std::string& candidate : candidates) {
    if (fs::is_directory(candidate)) return candidate;
  }
  return std::nullopt;
}

// Requires a regular file, or a link leading to one. The execute permission is not tested.
std::optional<std::string> DeveloperWorkspaceService::findAndroidAdbPath(const std::string& home) {
  fs::path adb = fs::path(home) / "platform-tools" / "adb";
  if (fs::is_regular_file(adb)) return adb.string();
  return std::nullopt;
}

// Tries the two fixed places first, with "latest" ahead of the tools folder, and then every real
// subfolder of cmdline-tools, such as cmdline-tools/9.0/bin/sdkmanager.
std::optional<std::string> DeveloperWorkspaceService::findAndroidSdkmanagerPath(
    const std::string& home) {
  for (const char* relative : {"cmdline-tools/latest/bin/sdkmanager", "tools/bin/sdkmanager"}) {
    fs::path candidate = fs::path(home) / relative;
    if (fs::is_regular_file(candidate)) return candidate.string();
  }
  fs::path tools = fs::path(home) / "cmdline-tools";
  if (!fs::is_directory(tools)) return std::nullopt;
  // The iterator gives no guaranteed order, so with several matching subfolders it is not fixed
  // which one is returned.
  for (const fs::directory_entry& entry : fs::directory_iterator(tools)) {
    // Links are not followed.
    if (!fs::is_directory(entry.symlink_status())) continue;
    fs::path candidate = entry.path() / "bin" / "sdkmanager";
    if (fs::is_regular_file(candidate)) return candidate.string();
  }
  return std::nullopt;
}

// One folder such as platforms/android-34 is enough; a plain file of that name does not count.
// Unlike the sdkmanager search, a link to a folder is accepted here.
bool DeveloperWorkspaceService::androidSdkHasPlatform(const std::string& home) {
  fs::path platforms = fs::path(home) / "platforms";
  if (!fs::is_directory(platforms)) return false;
  for (const fs::directory_entry& entry : fs::directory_iterator(platforms)) {
    if (entry.is_directory() && entry.path().filename().string().starts_with("android-")) {
      return true;
    }
  }
  return false;
}

// All file checks refer to the one folder picked by resolveAndroidSdkHome, so parts spread over
// two SDK folders are not added together. Without a folder every part is missing and nothing is
// run.
platform::Future<DeveloperToolStatus> DeveloperWorkspaceService::inspectAndroidSdk() {
  std::optional<std::string> home = resolveAndroidSdkHome();
  std::optional<std::string> adb = home ? findAndroidAdbPath(*home) : std::nullopt;
  std::optional<std::string> sdkmanager = home ? findAndroidSdkmanagerPath(*home) : std::nullopt;
  bool platform = home && androidSdkHasPlatform(*home);
  // adb is indispensable, and either sdkmanager or a platform has to accompany it. adb with
  // platforms/android-34 but no sdkmanager therefore counts as installed.
  bool installed = adb && (sdkmanager || platform);

  std::string label;
  if (installed) {
    // An empty first line of "adb version" reads as installed too.
    std::vector<std::string> arguments{"version"};
    // adb is started by its full path, so the SDK does not have to be on the PATH.
    std::optional<std::string> output = co_await runCommand(*adb, std::move(arguments));
    label = probeVersionLabel(output);
  } else {
    // adb alone or sdkmanager without adb reads as incomplete. A folder holding only platforms
    // reads as not installed, because platform is not considered here.
    label = adb || sdkmanager ? labels::kSdkIncomplete : labels::kNotInstalled;
  }
  // executablePath is the path of adb and is filled for an incomplete SDK too, so a path here does
  // not imply installed. "android-sdk" serves as the id and is not run as a command.
  co_return DeveloperToolStatus{.name = "Android SDK",
                                .executable = "android-sdk",
                                .category = DeveloperToolCategory::mobile,
                                .installLabel = "Android SDK installieren",
                                .installed = installed,
                                .versionLabel = std::move(label),
                                .installHint = kAndroidHint,
                                .required = false,
                                .executablePath = std::move(adb),
                                .infoText = kAndroidInfo};
}

}  // namespace orvanta
