/*
 * Turns what the tool engine reports (German labels, tool ids, metadata) into messages of the
 * given catalogue. The tables pair such an input with a member function of AppLocalizations: the
 * lookup picks the message, and the call on l10n picks the language. The version, hint and info
 * methods try their specific cases first and fall back to the engine's own text, while the button
 * label falls back to the install text. toolIsStartAction() and localizedToolInfoText() build on
 * the label and hint methods, so a change there reaches them too. Nothing is kept between calls.
 */
#include "app/l10n/local_client_messages.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <utility>

#include "app/models/developer_tool_labels.h"

namespace orvanta {
namespace {

namespace labels = developer_tool_labels;
namespace metadata = developer_tool_metadata;

using Message = std::string (AppLocalizations::*)() const;

// Version labels that map to a message as a whole.
constexpr std::array<std::pair<std::string_view, Message>, 18> kVersionLabels = {{
    {labels::kNotInstalled, &AppLocalizations::local_tool_status_not_installed},
    {labels::kAsdfMissing, &AppLocalizations::local_tool_status_asdf_missing},
    {labels::kShellPathMissing, &AppLocalizations::local_tool_status_asdf_shell_path_missing},
    {labels::kHomebrewMissing, &AppLocalizations::local_tool_status_homebrew_missing},
    {labels::kGitBashMissing, &AppLocalizations::local_tool_status_git_bash_missing},
    {labels::kIdentityMissing, &AppLocalizations::local_tool_status_identity_missing},
    {labels::kPluginInstalled, &AppLocalizations::local_tool_status_plugin_installed},
    {labels::kPluginMissing, &AppLocalizations::local_tool_status_plugin_missing},
    {labels::kNotFound, &AppLocalizations::local_tool_status_not_found},
    {labels::kSdkIncomplete, &AppLocalizations::local_tool_status_sdk_incomplete},
    {labels::kDockerDesktopNotRunning,
     &AppLocalizations::local_tool_status_docker_desktop_not_running},
    {labels::kDockerCliOnly, &AppLocalizations::local_tool_status_docker_cli_only},
    {labels::kExtensionInAllEditors, &AppLocalizations::local_tool_status_extension_all_editors},
    {labels::kExtensionNoEditors, &AppLocalizations::local_tool_status_extension_no_editors},
    {labels::kManageVersions, &AppLocalizations::local_tool_status_manage_versions},
    {labels::kVersionInstalledInactive,
     &AppLocalizations::local_tool_status_version_installed_inactive},
    {labels::kOneVersionInstalled, &AppLocalizations::local_tool_status_one_version_installed},
    {labels::kInstalled, &AppLocalizations::local_tool_status_installed_label},
}};

// Hints by asdf plugin name.
constexpr std::array<std::pair<std::string_view, Message>, 7> kPluginHints = {{
    {"nodejs", &AppLocalizations::local_tool_hint_plugin_nodejs},
    {"flutter", &AppLocalizations::local_tool_hint_plugin_flutter},
    {"java", &AppLocalizations::local_tool_hint_plugin_java},
    {"hugo", &AppLocalizations::local_tool_hint_plugin_hugo},
    {"python", &AppLocalizations::local_tool_hint_plugin_python},
    {"php", &AppLocalizations::local_tool_hint_plugin_php},
    {"ruby", &AppLocalizations::local_tool_hint_plugin_ruby},
}};

// Hints by tool id.
constexpr std::array<std::pair<std::string_view, Message>, 21> kToolHints = {{
    {"git", &AppLocalizations::local_tool_hint_git},
    {"brew", &AppLocalizations::local_tool_hint_brew},
    {"asdf", &AppLocalizations::local_tool_hint_asdf},
    {"docker", &AppLocalizations::local_tool_hint_docker},
    {"claude", &AppLocalizations::local_tool_hint_claude},
    {"claude-desktop", &AppLocalizations::local_tool_hint_claude_desktop},
    {"codex", &AppLocalizations::local_tool_hint_codex},
    {"codex-desktop", &AppLocalizations::local_tool_hint_codex_desktop},
    {"cursor", &AppLocalizations::local_tool_hint_cursor},
    {"antigravity", &AppLocalizations::local_tool_hint_antigravity},
    {"code", &AppLocalizations::local_tool_hint_vscode},
    {"idea", &AppLocalizations::local_tool_hint_idea},
    {"fvm", &AppLocalizations::local_tool_hint_fvm},
    {"nvm", &AppLocalizations::local_tool_hint_nvm},
    {"hvm", &AppLocalizations::local_tool_hint_hvm},
    {"android-sdk", &AppLocalizations::local_tool_hint_android_sdk},
    {"xcode-clt", &AppLocalizations::local_tool_hint_xcode_clt},
    {"xcode", &AppLocalizations::local_tool_hint_xcode},
    {"pod", &AppLocalizations::local_tool_hint_cocoapods},
    {"orvanta-extension", &AppLocalizations::local_tool_hint_orvanta_extension},
    {"orv", &AppLocalizations::local_tool_hint_orv_cli},
}};

// Git info texts by a part they contain, tried in order.
constexpr std::array<std::pair<std::string_view, Message>, 4> kGitInfoTexts = {{
    {labels::kGitForWindowsInfo, &AppLocalizations::local_tool_info_git_windows_missing},
    {labels::kGitMustBeInstalledInfo, &AppLocalizations::local_tool_info_git_missing},
    {labels::kGitBashInstalledInfo, &AppLocalizations::local_tool_info_git_ready_windows},
    {labels::kGitConfigureInfo, &AppLocalizations::local_tool_info_git_ready},
}};

// Compares the whole text, case included, and returns null when no key is equal, which callers
// take as the sign to try their next rule.
template <std::size_t N>
const Message* findEqual(const std::array<std::pair<std::string_view, Message>, N>& table,
                         std::string_view text) {
  // Bound by reference, so the address returned below points into the constexpr table and stays
  // valid after the call; with a copy it would dangle.
  for (const auto& [key, message] : table) {
    if (key == text) return &message;
  }
  return nullptr;
}

// A missing key becomes an empty string, so an update message is still built when one of its
// versions is unknown.
std::string metadataText(const DeveloperToolStatus& status, std::string_view key) {
  const std::string* value = status.metadataValue(key);
  return value ? *value : std::string();
}

// The plugin name when the status has a non-empty one.
const std::string* pluginName(const DeveloperToolStatus& status) {
  const std::string* name = status.metadataValue(metadata::kPluginName);
  return name != nullptr && !name->empty() ? name : nullptr;
}

// Changes only the bytes A to Z, whatever the process locale is. The bytes of a UTF-8 umlaut pass
// through as they are.
std::string asciiLower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  });
  return out;
}

// True when word is the whole label or its last word after a space. For "docker start" and "start"
// the sizes are 12 and 5, so the character at index 6 must be the space; "restart" does not match.
// The size comparison comes first to keep that index from wrapping below zero.
bool endsWithWord(std::string_view label, std::string_view word) {
  return label == word || (label.size() > word.size() && label.ends_with(word) &&
                           label[label.size() - word.size() - 1] == ' ');
}

// n of "<n> Versionen installiert" (decimal digits only, the whole label), or nullopt.
std::optional<std::int64_t> versionsInstalledCount(std::string_view label) {
  if (!label.ends_with(labels::kVersionsInstalledSuffix)) return std::nullopt;
  std::string_view digits = label.substr(0, label.size() - labels::kVersionsInstalledSuffix.size());
  // The empty case needs its own test because all_of is true for an empty range. The digit test
  // also keeps out a minus sign, which from_chars would accept.
  if (digits.empty() ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::int64_t n = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // Digits alone can still be too large for 64 bits, for example twenty nines. from_chars then
  // reports an error, and the caller goes on to show the label as it came.
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return n;
}

}  // namespace

// The update flags come before the label, so a tool with a pending update shows its two versions
// whatever its label says. The extension's flag is tested before the other one.
std::string LocalClientMessages::localizedToolVersionLabel(const AppLocalizations& l10n,
                                                           const DeveloperToolStatus& status) {
  if (status.metadataFlag(metadata::kExtensionUpdate)) {
    return l10n.local_tool_status_extension_update_available(
        metadataText(status, metadata::kExtensionLocalVersion),
        metadataText(status, metadata::kExtensionRemoteVersion));
  }
  if (status.metadataFlag(metadata::kOrvUpdate)) {
    return l10n.local_tool_status_cli_update_available(
        metadataText(status, metadata::kOrvLocalVersion),
        metadataText(status, metadata::kOrvRemoteVersion));
  }
  const std::string& label = status.versionLabel;
  // Here message points at a table entry that is itself a member pointer, hence the two stars: one
  // reads the entry, the other belongs to the .* operator.
  if (const Message* message = findEqual(kVersionLabels, label)) return (l10n.**message)();
  if (std::optional<std::int64_t> n = versionsInstalledCount(label)) {
    // The singular has a message of its own. A count of 1 takes it, while 0 and 12 take the
    // counted form.
    return *n == 1 ? l10n.local_tool_status_one_version_installed()
                   : l10n.local_tool_status_n_versions_installed(*n);
  }
  // The opening decides whether the rule applies, but only the length of kPartiallyInstalled is
  // cut off, so whatever follows it stays behind the translated prefix. The opening must not be
  // shorter than that constant, or substr could start past the end of a short label and throw.
  if (label.starts_with(labels::kPartiallyInstalledOpening)) {
    return l10n.local_tool_status_extension_partial_prefix() +
           label.substr(labels::kPartiallyInstalled.size());
  }
  return label;
}

// Four tools are decided by their id and state, and their branches always return. Only the other
// tools have their action read from the words of the German install label.
std::string LocalClientMessages::localizedToolInstallLabel(const AppLocalizations& l10n,
                                                           const DeveloperToolStatus& status) {
  const std::string& tool = status.executable;
  if (tool == "git") {
    return status.installed ? l10n.local_action_configure() : l10n.local_tool_status_install();
  }
  if (tool == "docker") {
    // Only this exact label leads to the start text; any other label for docker, whether it is
    // installed or not, gives the install text.
    return status.installLabel == labels::kDockerDesktopStart ? l10n.local_action_start()
                                                              : l10n.local_tool_status_install();
  }
  if (tool == "orvanta-extension") {
    // Tested before installed, since an installed extension with an update would otherwise offer
    // to reinstall.
    if (status.metadataFlag(metadata::kExtensionUpdate)) return l10n.local_action_update();
    return status.installed ? l10n.local_tool_reinstall_orvanta_extension()
                            : l10n.local_tool_status_install();
  }
  if (tool == "orv") {
    return status.metadataFlag(metadata::kOrvUpdate) ? l10n.local_action_update()
                                                     : l10n.local_tool_status_install();
  }
  // Only the label is lowered, so the word constants below must hold no capital letters, or they
  // would never match.
  std::string label = asciiLower(status.installLabel);
  if (endsWithWord(label, labels::kStartWord)) return l10n.local_action_start();
  // The update word counts anywhere in the label, even inside a longer word, whereas start and
  // configure must come last. A label that contains the update word and ends with the configure
  // word therefore gives update.
  if (label.find(labels::kUpdateWord) != std::string::npos) return l10n.local_action_update();
  if (endsWithWord(label, labels::kConfigureWord)) return l10n.local_action_configure();
  return l10n.local_tool_status_install();
}

// Compares the finished texts, so it follows every rule of the button label without repeating
// them. It relies on each language wording the start action differently from the other actions.
bool LocalClientMessages::toolIsStartAction(const AppLocalizations& l10n,
                                            const DeveloperToolStatus& status) {
  return localizedToolInstallLabel(l10n, status) == l10n.local_action_start();
}

std::string LocalClientMessages::localizedToolInstallHint(const AppLocalizations& l10n,
                                                          const DeveloperToolStatus& status) {
  // The plugin is more specific than the executable and goes first. A plugin name without an entry
  // is no dead end: the tool id is tried next, then the engine's own hint.
  if (const std::string* plugin = pluginName(status)) {
    if (const Message* message = findEqual(kPluginHints, *plugin)) return (l10n.**message)();
  }
  if (const Message* message = findEqual(kToolHints, status.executable)) {
    return (l10n.**message)();
  }
  return status.installHint;
}

std::string LocalClientMessages::localizedToolInfoText(const AppLocalizations& l10n,
                                                       const DeveloperToolStatus& status) {
  const std::string* plugin = pluginName(status);
  const std::string& label = status.versionLabel;
  // The three labels for a missing prerequisite win over any info text, because they tell the user
  // what has to be set up first.
  if (label == labels::kAsdfMissing) {
    return plugin ? l10n.local_tool_info_requires_asdf_plugin(status.name)
                  : l10n.local_tool_info_requires_asdf(status.name);
  }
  if (label == labels::kShellPathMissing) {
    return status.executable == "orv" ? l10n.local_tool_info_orv_cli_shell_path()
                                      : l10n.local_tool_info_asdf_shell_path();
  }
  if (label == labels::kHomebrewMissing) return l10n.local_tool_info_requires_homebrew(status.name);
  // Only an absent info text falls back to the hint; one that is present but empty does not.
  if (!status.infoText) return localizedToolInstallHint(l10n, status);

  const std::string& info = *status.infoText;
  if (status.executable == "git") {
    for (const auto& [part, message] : kGitInfoTexts) {
      // One star fewer than in the lookups above: the loop binds the member pointer itself, not a
      // pointer to it. A git text that contains none of the parts goes on to the rules below.
      if (info.find(part) != std::string::npos) return (l10n.*message)();
    }
  }
  if (plugin && info.find(labels::kAsdfPluginInfo) != std::string::npos) {
    return l10n.local_tool_info_plugin(*plugin);
  }
  return info;
}

// Shows the largest unit that fits at least once, rounded down: 47 hours give 1 day, 23.5 hours
// give 23 hours.
std::string LocalClientMessages::tokenValidityLabel(const AppLocalizations& l10n,
                                                    std::chrono::microseconds remaining) {
  std::int64_t micros = remaining.count();
  if (micros < 0) return l10n.local_token_expired();
  if (std::int64_t days = micros / 86'400'000'000; days >= 1) {
    return l10n.local_token_remaining_days(days);
  }
  if (std::int64_t hours = micros / 3'600'000'000; hours >= 1) {
    return l10n.local_token_remaining_hours(hours);
  }
  std::int64_t minutes = micros / 60'000'000;
  // Less than a minute, exactly zero included, shows as 1 minute, so a token that has not expired
  // never reads as having 0 minutes left.
  return l10n.local_token_remaining_minutes(minutes == 0 ? 1 : minutes);
}

// The comparison is exact: "admin" is translated, "Admin" comes back as it is.
std::string LocalClientMessages::roleLabel(const AppLocalizations& l10n, std::string_view role) {
  if (role == "admin") return l10n.orvanta_role_admin();
  if (role == "developer") return l10n.orvanta_role_developer();
  return std::string(role);
}

std::string LocalClientMessages::organizationProjectLine(const AppLocalizations& l10n,
                                                         std::string_view role,
                                                         std::int64_t projectCount) {
  // The separator is the same in every language; only the count, and a role that roleLabel()
  // knows, are translated.
  return roleLabel(l10n, role) + " · " + l10n.local_org_project_count(projectCount);
}

// This and the methods below pick fixed messages with no check of the platform at run time.
std::string LocalClientMessages::openInTerminalLabel(const AppLocalizations& l10n) {
  return l10n.local_shell_open_in_terminal_linux();
}

std::string LocalClientMessages::openInFileManagerLabel(const AppLocalizations& l10n) {
  return l10n.local_shell_open_in_file_manager();
}

std::string LocalClientMessages::openInTerminalFailureMessage(const AppLocalizations& l10n) {
  return l10n.local_shell_open_terminal_failed_linux();
}

std::string LocalClientMessages::openInFileManagerFailureMessage(const AppLocalizations& l10n) {
  return l10n.local_shell_open_folder_failed_generic();
}

std::string LocalClientMessages::workspaceRootOpenFailureMessage(const AppLocalizations& l10n) {
  return l10n.local_shell_open_workspace_failed_generic();
}

}  // namespace orvanta
