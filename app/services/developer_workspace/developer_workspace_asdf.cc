// asdf: its status, the plugins of the catalogue and the versions they manage; how asdf is run
// (directly with its folders first on PATH, then through bash); the versions of the other version
// managers (fvm, hvm, nvm).

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <system_error>
#include <utility>

#include "app/models/developer_tool_labels.h"
#include "app/models/json_fields.h"
#include "app/services/asdf_shell_configuration.h"
#include "app/services/developer_workspace/asdf_preamble.h"
#include "app/services/developer_workspace/developer_workspace_service.h"
#include "platform/process/process.h"
#include "platform/util/home_directory.h"
#include "platform/util/shell_quote.h"

extern char** environ;

namespace orvanta {
namespace {

namespace fs = std::filesystem;
namespace labels = developer_tool_labels;

constexpr char kAsdfHint[] = "Verwaltet Tool-Versionen pro Projekt";
// Names and arguments handed to coroutines are named values: g++ 12 cannot keep a string literal's
// or an initializer list's array in a co_await expression.
const std::string kAsdf = "asdf";

// The text split at line feeds (an empty text gives one empty line).
std::vector<std::string> splitLines(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  // A closing line feed yields a last empty line, so "a\n" becomes "a" and "". The result holds at
  // least one element, which is why callers may use front() without a test. Carriage returns stay
  // in the lines, and the callers trim them away.
  while (true) {
    size_t end = text.find('\n', start);
    lines.emplace_back(text.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) return lines;
    start = end + 1;
  }
}

// The part must not be empty: find would report position 0 for ever and erase would remove
// nothing. The search restarts at the beginning after each removal.
std::string withoutAll(std::string text, std::string_view part) {
  for (size_t at; (at = text.find(part)) != std::string::npos;) text.erase(at, part.size());
  return text;
}

std::string lowerAscii(std::string text) {
  // The parameter is unsigned char because std::tolower is undefined for negative values, which
  // bytes of UTF-8 text can be where char is signed.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) {
    return static_cast<char>(std::tolower(c));
  });
  return text;
}

// A position at or past the end gives false, so callers need no length test of their own.
bool startsWithDigit(std::string_view text, size_t at = 0) {
  return text.size() > at && std::isdigit(static_cast<unsigned char>(text[at]));
}

void addUnique(std::vector<std::string>& names, std::string name) {
  if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
}

// The whole file as text; none when it cannot be read.
std::optional<std::string> readTextFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  // An empty file sets the fail bit on the output stream and not on the input, so it yields an
  // empty text and not none.
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return text.str();
}

// This process's environment.
ProcessEnvironment processEnvironment() {
  ProcessEnvironment variables;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    // Only the first "=" separates, so "A=b=c" becomes the name A with the value "b=c". Entries
    // without a name are skipped.
    size_t equals = text.find('=');
    if (equals == std::string_view::npos || equals == 0) continue;
    variables.emplace(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
  }
  return variables;
}

// The fields that do not depend on what is found on the machine; inspectAsdf fills in the rest.
DeveloperToolStatus asdfStatus() {
  DeveloperToolStatus status;
  status.name = "asdf";
  status.executable = "asdf";
  status.category = DeveloperToolCategory::system;
  status.installHint = kAsdfHint;
  status.required = true;
  status.installEnabled = true;
  return status;
}

std::string pluginVersionLabel(bool installed, size_t versions) {
  if (!installed) return std::string(labels::kPluginMissing);
  if (versions == 0) return std::string(labels::kPluginInstalled);
  if (versions == 1) return std::string(labels::kOneVersionInstalled);
  return std::to_string(versions) + std::string(labels::kVersionsInstalledSuffix);
}

}  // namespace

// Ends in one of three states: not found, found but missing from the shell's start-up files, or
// ready. In the second state installed stays true, while needsAttention and the changed install
// label ask for the configuration step.
platform::Future<DeveloperToolStatus> DeveloperWorkspaceService::inspectAsdf() {
  DeveloperToolStatus status = asdfStatus();
  bool found = co_await commandExists(kAsdf);
  if (!found) {
    status.installLabel = "asdf installieren";
    status.installed = false;
    status.versionLabel = labels::kNotFound;
    status.infoText = kAsdfHint;
    co_return status;
  }
  std::optional<std::string> path = co_await resolveExecutable(kAsdf);
  std::vector<std::string> versionArguments{"--version"};
  std::optional<std::string> output = co_await runCommand(kAsdf, std::move(versionArguments));
  // When the version command yields nothing, the "installed" label takes its place and passes
  // through the same steps. An output whose first line is blank leaves `line` empty, which is
  // caught where the version label is set.
  std::string line =
      json_fields::trimmed(splitLines(output.value_or(std::string(labels::kInstalled))).front());
  status.installed = true;
  status.executablePath = path;
  bool configured = co_await asdfDefaultShellPathIsConfigured();
  if (configured) {
    status.installLabel = "asdf installieren";
    status.versionLabel = line.empty() ? std::string(labels::kInstalled) : line;
    status.infoText = kAsdfHint;
    status.needsAttention = false;
  } else {
    status.installLabel = "Konfigurieren";
    status.versionLabel = labels::kShellPathMissing;
    status.infoText =
        "asdf ist installiert, aber der Shims-Pfad fehlt in der Standard-Shell (bash/zsh). Die "
        "Orvanta trägt die PATH-Zeile aus der asdf Getting-Started-Anleitung in die "
        "Shell-Konfiguration ein.";
    status.needsAttention = true;
  }
  co_return status;
}

// A coroutine with nothing to wait for: the start-up files are read synchronously before the
// result is returned.
platform::Future<bool> DeveloperWorkspaceService::asdfDefaultShellPathIsConfigured() {
  co_return loginShellStartupFileHolds(asdfShimsPathIsConfigured);
}

std::string DeveloperWorkspaceService::loginShellPath() const {
  // As the start-up file scripts take it: SHELL, else the passwd entry's shell.
  std::optional<std::string> shell = environmentValue("SHELL");
  // An empty SHELL counts as unset.
  if (shell && !shell->empty()) return *shell;
  return platform::passwdLoginShell();
}

// Tries the start-up files of the detected shell in order and stops at the first whose text
// satisfies `holds`. Files that are missing or unreadable are passed over, so false means that no
// readable file matched or that there is no home directory.
bool DeveloperWorkspaceService::loginShellStartupFileHolds(
    const std::function<bool(std::string_view)>& holds) const {
  std::optional<std::string> home = homeDirectory();
  if (!home) return false;
  AsdfManagedShell kind = detectAsdfManagedShell(loginShellPath());
  for (const std::string& file : asdfShellRcAbsolutePaths(*home, kind)) {
    std::error_code error;
    // is_regular_file follows links, so a start-up file that is a link to a regular file is read
    // as well.
    if (!fs::is_regular_file(file, error)) continue;
    std::optional<std::string> text = readTextFile(file);
    if (text && holds(*text)) return true;
  }
  return false;
}

// Gathers what all plugin entries need to know about asdf. Without asdf the plugin list stays
// empty and no listing is attempted.
platform::Future<DeveloperWorkspaceService::AsdfProbe> DeveloperWorkspaceService::probeAsdf() {
  AsdfProbe probe;
  probe.hasAsdf = co_await commandExists(kAsdf);
  if (probe.hasAsdf) probe.plugins = co_await loadInstalledAsdfPluginNames();
  co_return probe;
}

platform::Future<DeveloperToolStatus> DeveloperWorkspaceService::inspectAsdfPluginEntry(
    AsdfProbeSlot probe, std::string name, std::string pluginName, std::string hint) {
  // The first entry finds the slot empty and starts the probe; later ones await a copy of the same
  // future, so plugins are listed once per slot and not once per entry. Keep the test and the
  // emplace free of any co_await between them, or a second entry could start another probe.
  if (!probe->has_value()) probe->emplace(probeAsdf());
  platform::Future<AsdfProbe> shared = **probe;
  AsdfProbe found = co_await shared;
  co_return co_await inspectAsdfPlugin(found.hasAsdf, std::move(hint), std::move(found.plugins),
                                       std::move(name), std::move(pluginName));
}

platform::Future<DeveloperToolStatus> DeveloperWorkspaceService::inspectAsdfPlugin(
    bool hasAsdf, std::string hint, std::vector<std::string> plugins, std::string name,
    std::string pluginName) {
  DeveloperToolStatus status;
  status.name = name;
  // An identifier built from the plugin name, for example "asdf-plugin-nodejs" for nodejs.
  status.executable = "asdf-plugin-" + pluginName;
  status.category = DeveloperToolCategory::asdfPlugin;
  status.installLabel = name + " installieren";
  status.installHint = std::move(hint);
  status.required = false;
  status.needsAttention = false;
  // loadManagedToolVersions reads these two values later to choose the version manager and the
  // plugin to ask.
  status.metadata[developer_tool_metadata::kPluginName] = pluginName;
  status.metadata[developer_tool_metadata::kManager] = "asdf";
  // Returns before anything is run. Installation is disabled here because a plugin can only be
  // added once asdf exists.
  if (!hasAsdf) {
    status.installed = false;
    status.versionLabel = labels::kAsdfMissing;
    status.installEnabled = false;
    status.infoText = "Installiere zuerst asdf. Danach kann das " + name +
                      "-Plugin eingerichtet werden.";
    co_return status;
  }
  std::optional<std::string> path = co_await resolveExecutable(kAsdf);
  // The name must match exactly, including case. Versions are asked for only when it does, and a
  // plugin without versions still counts as installed.
  bool installed = std::find(plugins.begin(), plugins.end(), pluginName) != plugins.end();
  std::vector<std::string> versions;
  if (installed) versions = co_await loadAsdfPluginVersions(pluginName);
  status.installed = installed;
  status.versionLabel = pluginVersionLabel(installed, versions.size());
  status.installEnabled = true;
  status.executablePath = path;
  status.infoText = "Dieses asdf Plugin wird benötigt, um Tool-Versionen für " + pluginName +
                    " zu installieren und zu verwalten.";
  co_return status;
}

// Plugin names.

platform::Future<std::vector<std::string>> DeveloperWorkspaceService::loadInstalledAsdfPluginNames() {
  std::vector<std::string> listArguments{"plugin", "list"};
  std::optional<std::string> output = co_await runAsdfCommand(std::move(listArguments));
  std::vector<std::string> names = parseAsdfPluginNames(output);
  // A failed command and an empty listing look the same at this point, so in both cases the plugin
  // folder on disk is consulted.
  if (names.empty()) names = loadInstalledAsdfPluginNamesFromDisk();
  co_return names;
}

std::vector<std::string> DeveloperWorkspaceService::loadInstalledAsdfPluginNamesFromDisk() const {
  std::vector<std::string> names;
  std::optional<std::string> data = asdfDataDirectory();
  if (!data) return names;
  const fs::path plugins = fs::path(*data) / "plugins";
  std::error_code error;
  if (!fs::is_directory(plugins, error)) return names;
  // Both the constructor and increment report through `error`, so a folder that becomes unreadable
  // ends the loop without an exception and the names found so far are returned.
  for (fs::directory_iterator it(plugins, error), end; !error && it != end; it.increment(error)) {
    std::error_code typeError;
    fs::file_status entry = it->symlink_status(typeError);
    if (typeError) continue;
    // The status does not follow links, so a plugin folder that is linked from elsewhere has to be
    // accepted explicitly. Plain files are ignored.
    if (!fs::is_directory(entry) && !fs::is_symlink(entry)) continue;
    std::string name = it->path().filename().string();
    if (!name.empty()) addUnique(names, std::move(name));
  }
  return names;
}

std::vector<std::string> DeveloperWorkspaceService::parseAsdfPluginNames(
    const std::optional<std::string>& output) {
  std::vector<std::string> names;
  if (!output || json_fields::trimmed(*output).empty()) return names;
  // Names keep the order of the output, and a repeated name is taken once.
  for (const std::string& line : splitLines(*output)) {
    std::string name = parseAsdfPluginLine(line);
    if (!name.empty()) addUnique(names, std::move(name));
  }
  return names;
}

std::string DeveloperWorkspaceService::parseAsdfPluginLine(std::string_view line) {
  std::string text = json_fields::trimmed(line);
  // Keeps the first word, so further columns after the plugin name are dropped: "nodejs  main"
  // gives "nodejs". Without a blank the whole text is the name, and a blank line gives an empty
  // one, which the caller skips.
  auto blank = std::find_if(text.begin(), text.end(),
                            [](unsigned char c) { return std::isspace(c) != 0; });
  return std::string(text.begin(), blank);
}

// Versions of a plugin.

platform::Future<std::vector<std::string>> DeveloperWorkspaceService::loadAsdfPluginVersions(
    std::string pluginName) {
  std::vector<std::string> listArguments{"list", std::move(pluginName)};
  std::optional<std::string> output = co_await runAsdfCommand(std::move(listArguments));
  co_return parseAsdfPluginVersions(output);
}

std::vector<std::string> DeveloperWorkspaceService::parseAsdfPluginVersions(
    const std::optional<std::string>& output) {
  std::vector<std::string> versions;
  if (!output || json_fields::trimmed(*output).empty()) return versions;
  for (const std::string& line : splitLines(*output)) {
    // asdf marks the selected version with "*", so " *20.11.0" becomes "20.11.0". Trimming comes
    // after the removal because blanks may stand on either side of the mark.
    std::string version = json_fields::trimmed(withoutAll(line, "*"));
    if (!version.empty()) versions.push_back(std::move(version));
  }
  return versions;
}

platform::Future<std::vector<std::string>> DeveloperWorkspaceService::loadManagedToolVersions(
    DeveloperToolStatus status) {
  const std::string* managerValue = status.metadataValue(developer_tool_metadata::kManager);
  // A status without a manager is treated as asdf's, and so is one with a manager not handled
  // below. That path needs a plugin name and gives an empty list without one.
  const std::string manager = managerValue ? *managerValue : "asdf";
  if (manager == "fvm") co_return co_await loadFvmInstalledVersions();
  if (manager == "hvm") co_return co_await loadHvmInstalledVersions();
  if (manager == "nvm") co_return co_await loadNvmInstalledVersions();
  const std::string* pluginName = status.metadataValue(developer_tool_metadata::kPluginName);
  if (pluginName == nullptr || pluginName->empty()) co_return std::vector<std::string>{};
  co_return co_await loadAsdfPluginVersions(*pluginName);
}

// Running asdf.

std::optional<std::string> DeveloperWorkspaceService::asdfDataDirectory() const {
  std::optional<std::string> configured = environmentValue("ASDF_DATA_DIR");
  // An empty ASDF_DATA_DIR counts as unset and leads to asdf's usual folder in the home directory.
  // Without a home directory there is no answer.
  if (configured && !configured->empty()) return configured;
  if (std::optional<std::string> home = homeDirectory()) return *home + "/.asdf";
  return std::nullopt;
}

ProcessEnvironment DeveloperWorkspaceService::asdfProcessEnvironment(
    const std::string& asdfPath) const {
  // Starts from the service's own environment when one is set, else from that of this process.
  ProcessEnvironment variables = environment_ ? *environment_ : processEnvironment();
  std::vector<std::string> path;
  if (std::optional<std::string> data = asdfDataDirectory()) {
    variables["ASDF_DATA_DIR"] = *data;
    // The order decides which program wins. With the data folder /home/u/.asdf and asdf at
    // /usr/bin/asdf, PATH begins "/home/u/.asdf/shims:/home/u/.asdf/bin:/usr/bin", then come the
    // Homebrew folders, and the inherited PATH stands last.
    path.push_back(*data + "/shims");
    path.push_back(*data + "/bin");
  }
  path.push_back(fs::path(asdfPath).parent_path().string());
  path.push_back(fixedPath("/opt/homebrew/opt/asdf/libexec/bin"));
  path.push_back(fixedPath("/usr/local/opt/asdf/libexec/bin"));
  path.push_back(fixedPath("/home/linuxbrew/.linuxbrew/opt/asdf/libexec/bin"));
  if (std::optional<std::string> home = homeDirectory()) {
    path.push_back(*home + "/.linuxbrew/opt/asdf/libexec/bin");
  }
  for (std::string& folder : unixBrewBinDirectories()) path.push_back(std::move(folder));
  path.push_back(environmentValue("PATH").value_or(""));
  std::string joined;
  for (size_t i = 0; i < path.size(); ++i) {
    if (i > 0) joined += ':';
    joined += path[i];
  }
  variables["PATH"] = std::move(joined);
  return variables;
}

platform::Future<std::optional<std::string>> DeveloperWorkspaceService::runAsdfCommand(
    std::vector<std::string> arguments) {
  // The arguments are copied here because the second attempt may need them again. An empty output
  // is still an answer; only none leads to the attempt through bash.
  std::optional<std::string> output = co_await runAsdfCommandDirect(arguments);
  if (output) co_return output;
  co_return co_await runAsdfCommandViaLoginShell(std::move(arguments));
}

platform::Future<std::optional<std::string>> DeveloperWorkspaceService::runAsdfCommandDirect(
    std::vector<std::string> arguments) {
  try {
    std::optional<std::string> asdf = resolveExecutableNow("asdf");
    if (!asdf) co_return std::nullopt;
    std::vector<std::string> argv{*asdf};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    platform::process::Command command = platform::process::Command::program(std::move(argv));
    command.environment = childEnvironment();
    // Laid over the child environment, so on equal names the asdf values win, PATH among them.
    for (auto& [name, value] : asdfProcessEnvironment(*asdf)) command.environment[name] = value;
    // Awaited inside the try block, so errors of the run itself also become none and
    // runAsdfCommand can go on to bash.
    co_return co_await runBoundedCommand(std::move(command));
  } catch (...) {
    co_return std::nullopt;
  }
}

platform::Future<std::optional<std::string>> DeveloperWorkspaceService::runAsdfCommandViaLoginShell(
    std::vector<std::string> arguments) {
  try {
    // The arguments go in quoted, so no value changes what the script does.
    std::string script = asdfPreamble();
    // When the preamble has not made asdf available, the script ends with 1 before the actual
    // command is tried.
    script += "\ncommand -v asdf >/dev/null 2>&1 || exit 1\nasdf ";
    for (size_t i = 0; i < arguments.size(); ++i) {
      if (i > 0) script += ' ';
      script += platform::shellSingleQuote(arguments[i]);
    }
    script += '\n';
    platform::process::Command command = platform::process::Command::bash(std::move(script));
    // Unlike the direct run, this one does not add the asdf folders to PATH; finding asdf is left
    // to the preamble.
    command.environment = childEnvironment();
    co_return co_await runBoundedCommand(std::move(command));
  } catch (...) {
    co_return std::nullopt;
  }
}

// The other version managers.

platform::Future<std::vector<std::string>> DeveloperWorkspaceService::loadFvmInstalledVersions() {
  std::string tool = "fvm";
  std::vector<std::string> listArguments{"list"};
  std::optional<std::string> output = co_await runCommand(std::move(tool), std::move(listArguments));
  co_return parseFvmInstalledVersions(output);
}

platform::Future<std::vector<std::string>> DeveloperWorkspaceService::loadHvmInstalledVersions() {
  std::string tool = "hvm";
  // hvm lists its cached versions as a section of the status output, which
  // parseHvmInstalledVersions finds by its heading.
  std::vector<std::string> listArguments{"status"};
  std::optional<std::string> output = co_await runCommand(std::move(tool), std::move(listArguments));
  co_return parseHvmInstalledVersions(output);
}

platform::Future<std::vector<std::string>> DeveloperWorkspaceService::loadNvmInstalledVersions() {
  std::string tool = "nvm";
  std::vector<std::string> listArguments{"list"};
  std::optional<std::string> output = co_await runCommand(std::move(tool), std::move(listArguments));
  co_return parseNvmInstalledVersions(output);
}

std::vector<std::string> DeveloperWorkspaceService::parseFvmInstalledVersions(
    const std::optional<std::string>& output) {
  std::vector<std::string> versions;
  if (!output || json_fields::trimmed(*output).empty()) return versions;
  for (const std::string& line : splitLines(*output)) {
    std::string text = json_fields::trimmed(line);
    // Lines that mention the cache describe its folder and not a version.
    if (text.empty() || lowerAscii(text).find("cache") != std::string::npos) continue;
    // The filled circle is a marker in the listing. "3.19.0 ●" becomes "3.19.0", while a line such
    // as "stable" is dropped because it does not begin with a digit.
    text = json_fields::trimmed(withoutAll(std::move(text), "\u25CF"));
    if (startsWithDigit(text)) versions.push_back(std::move(text));
  }
  return versions;
}

std::vector<std::string> DeveloperWorkspaceService::parseHvmInstalledVersions(
    const std::optional<std::string>& output) {
  std::vector<std::string> versions;
  if (!output || json_fields::trimmed(*output).empty()) return versions;
  std::vector<std::string> lines = splitLines(*output);
  auto heading = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
    return line.find("Cached versions of the Hugo executable") != std::string::npos;
  });
  if (heading == lines.end()) return versions;
  for (auto it = std::next(heading); it != lines.end(); ++it) {
    std::string text = json_fields::trimmed(*it);
    // Blank lines between the heading and the first version are skipped, but the first blank line
    // after a version ends the section. Heading, "", "v0.120.4", "" thus gives one version, and
    // its "v" is kept.
    if (text.empty()) {
      if (!versions.empty()) break;
      continue;
    }
    // rfind with position 0 tests only the beginning of the text, so this matches lines that start
    // with "Cache ".
    if (text.rfind("Cache ", 0) == 0) break;
    if (text[0] == 'v' && startsWithDigit(text, 1)) versions.push_back(std::move(text));
  }
  return versions;
}

std::vector<std::string> DeveloperWorkspaceService::parseNvmInstalledVersions(
    const std::optional<std::string>& output) {
  static const std::regex kVersionWord(R"(^\(?v?\d+\.\d+)");
  std::vector<std::string> versions;
  if (!output || json_fields::trimmed(*output).empty()) return versions;
  for (const std::string& line : splitLines(*output)) {
    std::string text = json_fields::trimmed(withoutAll(line, "*"));
    if (text.empty()) continue;
    // Only the first word decides whether the line is a version. An alias line such as "default ->
    // 20 (-> v20.11.0)" also contains a version, but its first word is "default", so it is dropped
    // and the version is not listed twice.
    std::string firstWord = text.substr(0, text.find(' '));
    if (!std::regex_search(firstWord, kVersionWord)) continue;
    if (std::optional<std::string> version = normalizeNodeVersionString(text)) {
      versions.push_back(std::move(*version));
    }
  }
  return versions;
}

std::optional<std::string> DeveloperWorkspaceService::normalizeNodeVersionString(
    std::string_view text) {
  static const std::regex kVersion(R"(v?\d+\.\d+(?:\.\d+)?)");
  if (json_fields::trimmed(text).empty()) return std::nullopt;
  // Only the first line counts. If it is blank the result is none, even when later lines hold a
  // version.
  std::string line = json_fields::trimmed(splitLines(text).front());
  if (line.empty()) return std::nullopt;
  std::string lower = lowerAscii(line);
  if (lower.find("no current version") != std::string::npos || lower == "unknown") {
    return std::nullopt;
  }
  std::smatch match;
  // The version may stand anywhere in the line: "v20.11.0 (64-bit)" gives "20.11.0". The third
  // number is optional, but "v20" alone does not match and gives none. `line` must outlive
  // `match`, which points into it.
  if (!std::regex_search(line, match, kVersion)) return std::nullopt;
  return withoutAll(match.str(), "v");
}

}  // namespace orvanta
