/*
 * Builds a fixed set of tool statuses for tests and wraps such lists in a cache entry. The fake
 * catalogue supplies each tool's order, name and category, while a table keyed by tool id supplies
 * its state, German labels and metadata. One state per row is turned into the separate flags of a
 * status, so these can't contradict each other. The cache entry can be built from statuses or from
 * JSON that is already made.
 */
#include "tests/support/tool_status_fixture.h"

#include <map>
#include <utility>

#include "tests/support/fake_tool_catalog.h"

namespace testsupport {

using orvanta::DeveloperToolStatus;
namespace meta = orvanta::developer_tool_metadata;

namespace {

using DeveloperToolMetadata = orvanta::DeveloperToolMetadata;

// The one state a row is in. The loop below derives the installed, attention and install-enabled
// flags from it; update and attention both count as installed.
enum class Bar { installed, update, attention, install, locked };

// What the table adds to a catalogue entry. An empty infoText means the status gets none, and
// metadata may be empty.
struct Row {
  Bar bar;
  std::string versionLabel;
  std::string installLabel;
  std::string infoText;
  DeveloperToolMetadata metadata;
};

// The metadata shared by the asdf plugin rows, which differ only in the plugin name.
DeveloperToolMetadata plugin(const std::string& name) {
  DeveloperToolMetadata metadata;
  metadata[meta::kManager] = "asdf";
  metadata[meta::kPluginName] = name;
  return metadata;
}

}  // namespace

// Catalogue and table have to be changed together: a tool without a row makes the lookup throw,
// while a row without a tool is silently left out.
std::vector<DeveloperToolStatus> twentyFourToolStatuses() {
  // Metadata values are strings, the flag included. The local version matches the version label in
  // the orv row, 0.9.0.
  DeveloperToolMetadata orv;
  orv[meta::kOrvUpdate] = "true";
  orv[meta::kOrvLocalVersion] = "0.9.0";
  orv[meta::kOrvRemoteVersion] = "1.0.0";
  // The editor list agrees with the "1/2" in the row's label: code has the extension, code-server
  // lacks it, and the unavailable cursor isn't counted.
  DeveloperToolMetadata extension;
  extension[meta::kExtensionUpdate] = "true";
  extension[meta::kExtensionLocalVersion] = "0.4.0";
  extension[meta::kExtensionRemoteVersion] = "0.5.0";
  extension[meta::kExtensionEditors] =
      "code=installed|/usr/bin/code;cursor=unavailable;code-server=missing|/usr/bin/code-server";
  // By tool id; every tool of the catalogue has a row.
  const std::map<std::string, Row> rows = {
      {"git",
       {Bar::attention, "Name und E-Mail fehlen", "Konfigurieren",
        "Über „Konfigurieren“ kannst du Name und E-Mail für Commits setzen.", {}}},
      {"brew", {Bar::install, "Nicht gefunden", "Homebrew installieren", "", {}}},
      {"asdf", {Bar::installed, "0.16.7", "asdf installieren", "", {}}},
      {"orv", {Bar::update, "0.9.0", "Orvanta CLI aktualisieren", "", orv}},
      {"asdf-plugin-nodejs", {Bar::installed, "2 Versionen installiert", "", "", plugin("nodejs")}},
      {"asdf-plugin-flutter",
       {Bar::install, "Plugin fehlt", "Flutter Plugin installieren", "", plugin("flutter")}},
      {"asdf-plugin-java",
       {Bar::locked, "asdf fehlt", "Java Plugin installieren",
        "Installiere zuerst asdf, dann das asdf Plugin für Java.", plugin("java")}},
      {"asdf-plugin-hugo",
       {Bar::install, "Plugin fehlt", "Hugo Plugin installieren", "", plugin("hugo")}},
      {"asdf-plugin-python",
       {Bar::installed, "1 Version installiert", "", "", plugin("python")}},
      {"asdf-plugin-php", {Bar::install, "Plugin fehlt", "PHP Plugin installieren", "", plugin("php")}},
      {"asdf-plugin-ruby",
       {Bar::install, "Plugin fehlt", "Ruby Plugin installieren", "", plugin("ruby")}},
      {"docker",
       {Bar::attention, "Docker Desktop nicht gestartet", "Docker Desktop starten", "", {}}},
      {"chrome", {Bar::install, "Nicht gefunden", "Google Chrome installieren", "", {}}},
      {"claude", {Bar::install, "Nicht gefunden", "Claude Code CLI installieren", "", {}}},
      {"codex", {Bar::install, "Nicht gefunden", "Codex CLI installieren", "", {}}},
      {"claude-desktop",
       {Bar::locked, "Nicht gefunden", "Claude Code Desktop installieren",
        "Claude Code Desktop gibt es für Linux nicht.", {}}},
      {"codex-desktop",
       {Bar::locked, "Nicht gefunden", "ChatGPT Desktop installieren",
        "ChatGPT Desktop gibt es für Linux nicht.", {}}},
      {"cursor", {Bar::install, "Nicht gefunden", "Cursor installieren", "", {}}},
      {"antigravity", {Bar::install, "Nicht gefunden", "Antigravity installieren", "", {}}},
      {"code", {Bar::installed, "1.99.0", "VS Code installieren", "", {}}},
      {"code-server", {Bar::installed, "4.99.0", "Code-Server installieren", "", {}}},
      {"idea",
       {Bar::install, "Nicht gefunden", "IntelliJ IDEA Ultimate Edition installieren", "", {}}},
      {"orvanta-extension",
       {Bar::update, "Teilweise installiert (1/2)", "Extension aktualisieren", "", extension}},
      {"android-sdk", {Bar::install, "Nicht gefunden", "Android SDK installieren", "", {}}},
  };
  std::vector<DeveloperToolStatus> statuses;
  for (const FakeTool& tool : catalogueOfTwentyFour()) {
    // The table is keyed by the tool's executable, and at() throws std::out_of_range for an id
    // that has no row.
    const Row& row = rows.at(tool.executable);
    DeveloperToolStatus status;
    status.name = tool.name;
    status.executable = tool.executable;
    status.category = tool.category;
    status.installLabel = row.installLabel;
    status.versionLabel = row.versionLabel;
    // For example, git is in the attention state, so it is installed, needs attention and has its
    // install action enabled; chrome is in the install state, so only the last of these holds.
    status.installed =
        row.bar == Bar::installed || row.bar == Bar::update || row.bar == Bar::attention;
    status.needsAttention = row.bar == Bar::attention;
    // Only locked rows disable the action, so tools already installed keep it enabled.
    status.installEnabled = row.bar != Bar::locked;
    status.required = tool.executable == "git";
    // Left unset rather than set to an empty string when the row has no text.
    if (!row.infoText.empty()) status.infoText = row.infoText;
    // Tools that aren't installed get no path; for an installed one such as asdf it is
    // /usr/bin/asdf.
    if (status.installed) status.executablePath = "/usr/bin/" + tool.executable;
    for (const auto& [key, value] : row.metadata) status.metadata[key] = value;
    statuses.push_back(std::move(status));
  }
  return statuses;
}

nlohmann::ordered_json toolStatusCacheEntry(const std::vector<DeveloperToolStatus>& tools,
                                            const std::string& appVersion,
                                            const std::string& savedAt) {
  // Starting from an explicit array makes an empty tool list come out as [] rather than null.
  nlohmann::ordered_json objects = nlohmann::ordered_json::array();
  for (const DeveloperToolStatus& status : tools) objects.push_back(status.toJson());
  return toolStatusCacheEntry(std::move(objects), appVersion, savedAt);
}

nlohmann::ordered_json toolStatusCacheEntry(nlohmann::ordered_json tools,
                                            const std::string& appVersion,
                                            const std::string& savedAt) {
  // Each inner pair starts with a string, so nlohmann's initializer list becomes an object, and
  // ordered_json keeps the keys in the order written here.
  return {{"appVersion", appVersion},
          {"platform", "linux"},
          {"savedAt", savedAt},
          {"tools", std::move(tools)}};
}

}  // namespace testsupport
