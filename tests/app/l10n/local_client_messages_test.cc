/*
 * Checks how labels, hints and info texts that describe developer tools, largely in German, are
 * turned into the text of a given catalogue. The tool tests walk tables: status() builds a row
 * into a DeveloperToolStatus, one LocalClientMessages function gets it together with a catalogue,
 * and the result is compared with the full expected text. Beyond the plain translations the tables
 * pin which source wins when several apply, how exactly a label must match, and what comes out for
 * unknown text. The later tests cover token lifetimes, roles, project counts and shell labels,
 * which need no tool status.
 */
#include "app/l10n/local_client_messages.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/l10n/app_localizations_lookup.h"

namespace orvanta {
namespace {

using Metadata = std::vector<std::pair<std::string, std::string>>;

// The name is fixed to Tool, which is why that word turns up in expected info texts such as "Then
// Tool can be set up". Install label, installed flag, hint and info text keep their defaults until
// a test sets them.
DeveloperToolStatus status(std::string executable, std::string versionLabel = "",
                           Metadata metadata = {}) {
  DeveloperToolStatus result;
  result.name = "Tool";
  result.executable = std::move(executable);
  result.versionLabel = std::move(versionLabel);
  for (auto& [key, value] : metadata) result.metadata[key] = value;
  return result;
}

class LocalClientMessagesTest : public testing::Test {
 protected:
  std::unique_ptr<AppLocalizations> en = lookupAppLocalizations("en");
  std::unique_ptr<AppLocalizations> de = lookupAppLocalizations("de");
};

// An update flag outranks the label, and extension_update outranks orv_update: the row labelled x
// carries both flags, and the result names e, the extension's local version. A version missing
// from the metadata becomes an empty string, so that row ends in "(e → )" and does not fall back
// to the label.
TEST_F(LocalClientMessagesTest, VersionLabels) {
  struct Row {
    std::string label;
    Metadata metadata;
    std::string english;
  };
  // The executable is x in all rows, so label and metadata alone decide. A count is read as a
  // number and put through the plural text: "1 Versionen installiert" gives "1 version installed".
  // A leading or trailing blank, a missing number or a 20-digit one too large for 64 bits fails
  // the match, and the label is returned as it came.
  const std::vector<Row> rows = {
      {"Nicht installiert", {}, "Not installed"},
      {"asdf fehlt", {}, "Requires asdf"},
      {"Shell-PATH fehlt", {}, "Shell PATH missing"},
      {"Homebrew fehlt", {}, "Requires Homebrew"},
      {"Git Bash fehlt", {}, "Git Bash missing"},
      {"Name und E-Mail fehlen", {}, "Name and email missing"},
      {"Plugin installiert", {}, "Plugin installed"},
      {"Plugin fehlt", {}, "Plugin missing"},
      {"Nicht gefunden", {}, "Not found"},
      {"SDK unvollständig", {}, "SDK incomplete"},
      {"Docker Desktop nicht gestartet", {}, "Docker Desktop not running"},
      {"Nur Docker-CLI installiert", {}, "Docker CLI only"},
      {"In allen Editoren installiert", {}, "Installed in all editors"},
      {"Keine Editoren gefunden", {}, "No editors found"},
      {"Versionen verwalten", {}, "Manage versions"},
      {"Version installiert, nicht aktiv", {}, "Version installed, not active"},
      {"1 Version installiert", {}, "1 version installed"},
      {"Installiert", {}, "Installed"},
      // "<n> Versionen installiert", the whole label only.
      {"3 Versionen installiert", {}, "3 versions installed"},
      {"12 Versionen installiert", {}, "12 versions installed"},
      {"1 Versionen installiert", {}, "1 version installed"},
      {"3 Versionen installiert ", {}, "3 Versionen installiert "},
      {" 3 Versionen installiert", {}, " 3 Versionen installiert"},
      {"drei Versionen installiert", {}, "drei Versionen installiert"},
      {" Versionen installiert", {}, " Versionen installiert"},
      {"99999999999999999999 Versionen installiert",
       {},
       "99999999999999999999 Versionen installiert"},
      // The partial label keeps its counts.
      {"Teilweise installiert (1/3)", {}, "Partially installed (1/3)"},
      {"teilweise installiert (1/3)", {}, "teilweise installiert (1/3)"},
      {"Teilweise installiert", {}, "Teilweise installiert"},
      // Update flags first, and only exactly "true".
      {"Installiert",
       {{"extension_update", "true"},
        {"extension_local_version", "1.0.0"},
        {"extension_remote_version", "1.2.0"}},
       "Update available (1.0.0 → 1.2.0)"},
      {"Installiert", {{"extension_update", "true"}}, "Update available ( → )"},
      {"Installiert", {{"extension_update", "TRUE"}}, "Installed"},
      {"Installiert",
       {{"orv_update", "true"}, {"orv_local_version", "0.9"}, {"orv_remote_version", "1.0"}},
       "Update available (0.9 → 1.0)"},
      {"Installiert", {{"orv_update", "yes"}}, "Installed"},
      {"x",
       {{"orv_update", "true"},
        {"orv_local_version", "o"},
        {"extension_update", "true"},
        {"extension_local_version", "e"}},
       "Update available (e → )"},
      // Unknown labels pass through, case matters.
      {"nicht installiert", {}, "nicht installiert"},
      {"In allen Editoren installiert (v1.2.0)", {}, "In allen Editoren installiert (v1.2.0)"},
      {"git version 2.43.0", {}, "git version 2.43.0"},
      {"", {}, ""},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(
        LocalClientMessages::localizedToolVersionLabel(*en, status("x", row.label, row.metadata)),
        row.english)
        << row.label;
  }
}

// The input is German, yet the German output is looked up too: "asdf fehlt" comes back as
// "Benötigt asdf". The other rows check that counts and unknown labels survive in a second
// language.
TEST_F(LocalClientMessagesTest, VersionLabelsInGerman) {
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"asdf fehlt", "Benötigt asdf"},
      {"Teilweise installiert (2/4)", "Teilweise installiert (2/4)"},
      {"5 Versionen installiert", "5 Versionen installiert"},
      {"Irgendein Text", "Irgendein Text"},
  };
  for (const auto& [label, german] : rows) {
    EXPECT_EQ(LocalClientMessages::localizedToolVersionLabel(*de, status("x", label)), german);
  }
}

// What decides depends on the executable. In the git rows the result follows the installed flag,
// even against the label: "Konfigurieren" on a git that is not installed gives Install. docker
// gives Start for the exact label "Docker Desktop starten". The extension goes by its update flag,
// then by installed, and orv by its own update flag.
TEST_F(LocalClientMessagesTest, InstallLabels) {
  struct Row {
    std::string executable;
    std::string installLabel;
    bool installed;
    Metadata metadata;
    std::string english;
  };
  // For the executable x the last word of the label decides, in any letter case: "STARTEN" is
  // Start, and so is "Aktualisieren und starten". The word must stand whole and at the end, so
  // "Neustarten" and "Starten jetzt" fall back to Install, as does an empty label.
  const std::vector<Row> rows = {
      {"git", "Git installieren", true, {}, "Configure"},
      {"git", "Konfigurieren", false, {}, "Install"},
      {"docker", "Docker Desktop starten", true, {}, "Start"},
      {"docker", "docker desktop starten", true, {}, "Install"},
      {"docker", "Docker starten", false, {}, "Install"},
      {"orvanta-extension",
       "Extension aktualisieren",
       false,
       {{"extension_update", "true"}},
       "Update"},
      {"orvanta-extension", "Extension installieren", true, {}, "Reinstall"},
      {"orvanta-extension",
       "Extension installieren",
       true,
       {{"extension_update", "TRUE"}},
       "Reinstall"},
      {"orvanta-extension", "Extension installieren", false, {}, "Install"},
      {"orv", "orv CLI aktualisieren", false, {{"orv_update", "true"}}, "Update"},
      {"orv", "orv CLI aktualisieren", true, {}, "Install"},
      {"code-server", "Code-Server starten", false, {}, "Start"},
      {"x", "starten", false, {}, "Start"},
      {"x", "STARTEN", false, {}, "Start"},
      {"x", "Neustarten", false, {}, "Install"},
      {"x", "Starten jetzt", false, {}, "Install"},
      {"x", "Node.js aktualisieren", false, {}, "Update"},
      {"x", "Aktualisieren und starten", false, {}, "Start"},
      {"x", "Konfigurieren", true, {}, "Configure"},
      {"x", "Android SDK konfigurieren", true, {}, "Configure"},
      {"x", "Konfigurieren lassen", true, {}, "Install"},
      {"x", "Umkonfigurieren", true, {}, "Install"},
      {"asdf-plugin-nodejs", "Node.js Plugin installieren", false, {}, "Install"},
      {"x", "", false, {}, "Install"},
  };
  for (const Row& row : rows) {
    DeveloperToolStatus tool = status(row.executable, "", row.metadata);
    tool.installLabel = row.installLabel;
    tool.installed = row.installed;
    EXPECT_EQ(LocalClientMessages::localizedToolInstallLabel(*en, tool), row.english)
        << row.executable << " " << row.installLabel;
    // The start check must agree with the label in all rows. It gets the German catalogue while
    // the label was made with the English one, so the answer must not hinge on the language.
    EXPECT_EQ(LocalClientMessages::toolIsStartAction(*de, tool), row.english == "Start")
        << row.executable << " " << row.installLabel;
  }
}

// The hint is sought in three steps: by pluginName from the metadata, then by executable, and last
// the installHint the tool brought along. With git and golang the first step finds nothing and the
// second gives git's hint; with asdf-plugin-golang both miss and "Engine hint" comes out.
TEST_F(LocalClientMessagesTest, InstallHints) {
  struct Row {
    std::string executable;
    std::optional<std::string> pluginName;
    std::string english;
  };
  // The id asdf-plugin-nodejs has no hint of its own: with an empty pluginName it ends at the
  // tool's installHint, though with nodejs it gets a translation. Ids are compared with their
  // letter case, as the row Git shows next to git.
  const std::vector<Row> rows = {
      {"asdf-plugin-nodejs", "nodejs", "Required for backend services, build tools and AI CLIs"},
      {"asdf-plugin-flutter", "flutter", "Required for web, desktop and app client development"},
      {"asdf-plugin-java", "java", "Required for JVM tools, Android builds and IntelliJ projects"},
      {"asdf-plugin-hugo", "hugo", "Required for homepages, documentation and static websites"},
      {"asdf-plugin-python", "python", "Required for FastAPI backends and Python tools"},
      {"asdf-plugin-php", "php", "Required for Laravel backends"},
      {"asdf-plugin-ruby", "ruby", "Required for Ruby, Rails and Jekyll projects"},
      // The plugin name comes first; an unknown one falls back to the tool id.
      {"git", "nodejs", "Required for backend services, build tools and AI CLIs"},
      {"git", "golang",
       "Version control, cloning and installations (including Git Bash on Windows)"},
      {"asdf-plugin-golang", "golang", "Engine hint"},
      {"asdf-plugin-nodejs", "", "Engine hint"},
      {"git", std::nullopt,
       "Version control, cloning and installations (including Git Bash on Windows)"},
      {"brew", std::nullopt, "Installs and updates local developer tools"},
      {"asdf", std::nullopt, "Manages tool versions per project"},
      {"docker", std::nullopt, "Runs local containers and project services"},
      {"claude", std::nullopt, "AI agent for terminal workflows and coding tasks"},
      {"claude-desktop", std::nullopt, "Claude desktop app with a graphical Code interface"},
      {"codex", std::nullopt, "AI agent for code and automation tasks in the terminal"},
      {"codex-desktop", std::nullopt,
       "OpenAI ChatGPT desktop app with Codex for parallel agents and worktrees"},
      {"cursor", std::nullopt, "Editor with integrated AI development features"},
      {"antigravity", std::nullopt, "Google Antigravity IDE with integrated AI agents"},
      {"code", std::nullopt, "Editor for web, backend and script projects"},
      {"idea", std::nullopt, "IDE for JVM, backend and complex project structures"},
      {"fvm", std::nullopt,
       "Installs the Flutter Version Manager (FVM). Configure Flutter versions per project later."},
      {"nvm", std::nullopt, "Node Version Manager for Node.js and npm-based AI tools"},
      {"hvm", std::nullopt,
       "Installs the Hugo Version Manager (HVM). Configure Hugo versions per project later."},
      {"android-sdk", std::nullopt,
       "Android SDK, emulator, and build tools for Flutter and Expo apps on Windows, macOS, and "
       "Linux"},
      {"xcode-clt", std::nullopt,
       "Required foundation for Git, Homebrew, compilers, and all other developer tools on macOS"},
      {"xcode", std::nullopt,
       "Xcode via xcodes, iOS simulators, and CocoaPods for Flutter and Expo iOS builds"},
      {"pod", std::nullopt,
       "Manages iOS and macOS dependencies for Flutter and native Apple projects"},
      {"orvanta-extension", std::nullopt,
       "VS Code extension for VS Code, Cursor, and Antigravity (project workflows, start "
       "services)"},
      {"orv", std::nullopt,
       "Starts local dev servers (orv run-local), lists devices, and validates commits"},
      {"code-server", std::nullopt, "Engine hint"},
      {"Git", std::nullopt, "Engine hint"},
  };
  for (const Row& row : rows) {
    DeveloperToolStatus tool = status(row.executable);
    tool.installHint = "Engine hint";
    // The key is set only when the row has a value, which keeps an absent pluginName apart from an
    // empty one.
    if (row.pluginName) tool.metadata["pluginName"] = *row.pluginName;
    EXPECT_EQ(LocalClientMessages::localizedToolInstallHint(*en, tool), row.english)
        << row.executable << " " << row.pluginName.value_or("-");
  }
}

// Some version labels settle the text before the info text counts: "asdf fehlt", "Homebrew fehlt"
// and "Shell-PATH fehlt" win over the "Info" in their rows. For "asdf fehlt" a pluginName selects
// the wording about the plugin; for "Shell-PATH fehlt" orv and asdf have texts of their own.
TEST_F(LocalClientMessagesTest, InfoTexts) {
  struct Row {
    std::string executable;
    std::string versionLabel;
    std::optional<std::string> infoText;
    std::optional<std::string> pluginName;
    std::string english;
  };
  // Order matters for git's parts: "Git muss installiert sein. Konfigurieren" holds two known ones
  // and must give the text of the first. On docker the bare "Konfigurieren" passes through. The
  // plugin text needs "asdf Plugin" in that letter case and a non-empty pluginName, whose spelling
  // it uses: ruby, not the Ruby of the source text.
  const std::vector<Row> rows = {
      {"asdf-plugin-nodejs", "asdf fehlt", "Info", "nodejs",
       "Install asdf first. Then the Tool plugin can be set up."},
      {"fvm", "asdf fehlt", std::nullopt, std::nullopt,
       "Install asdf first. Then Tool can be set up."},
      {"orv", "Shell-PATH fehlt", "Info", std::nullopt,
       "The orv CLI is installed, but its directory is not on PATH in the default shell "
       "(bash/zsh). The Orvanta adds that PATH entry to the shell configuration."},
      {"asdf", "Shell-PATH fehlt", "Info", std::nullopt,
       "asdf is installed, but the shims directory is not on PATH in the default shell "
       "(bash/zsh). The Orvanta adds the PATH line from the asdf getting-started guide to that "
       "shell configuration."},
      {"docker", "Homebrew fehlt", "Info", std::nullopt,
       "Install Homebrew first. Then Tool can be set up."},
      // Without an info text: the localized hint.
      {"git", "Nicht installiert", std::nullopt, std::nullopt,
       "Version control, cloning and installations (including Git Bash on Windows)"},
      {"code-server", "Nicht installiert", std::nullopt, std::nullopt, "Engine hint"},
      // Git's info texts by the first part they contain.
      {"git", "Nicht installiert", "Git for Windows fehlt noch.", std::nullopt,
       "Git for Windows installs Git and Git Bash. Git Bash is required for tool installations "
       "and other actions in the Orvanta."},
      {"git", "Nicht installiert",
       "Git muss installiert sein, bevor Projekte geklont oder konfiguriert werden können.",
       std::nullopt, "Git must be installed before projects can be cloned or configured."},
      {"git", "Installiert", "Git und Git Bash sind installiert. Konfigurieren …", std::nullopt,
       "Git and Git Bash are installed. Use Configure to set your name and email for commits."},
      {"git", "Installiert", "Über „Konfigurieren“ kannst du Name und E-Mail für Commits setzen.",
       std::nullopt, "Use Configure to set your name and email for commits."},
      {"git", "Installiert", "Git muss installiert sein. Konfigurieren", std::nullopt,
       "Git must be installed before projects can be cloned or configured."},
      {"git", "Installiert", "Etwas anderes", std::nullopt, "Etwas anderes"},
      {"docker", "Installiert", "Konfigurieren", std::nullopt, "Konfigurieren"},
      // Plugin info texts.
      {"asdf-plugin-ruby", "Plugin fehlt",
       "Dieses asdf Plugin wird benötigt, um Tool-Versionen für Ruby zu installieren und zu "
       "verwalten.",
       "ruby", "This asdf plugin is required to install and manage tool versions for ruby."},
      {"asdf-plugin-ruby", "Plugin fehlt", "Ein ASDF Plugin", "ruby", "Ein ASDF Plugin"},
      {"x", "Plugin fehlt", "Dieses asdf Plugin", std::nullopt, "Dieses asdf Plugin"},
      {"x", "Plugin fehlt", "Dieses asdf Plugin", "", "Dieses asdf Plugin"},
      {"x", "Installiert", "", std::nullopt, ""},
  };
  for (const Row& row : rows) {
    DeveloperToolStatus tool = status(row.executable, row.versionLabel);
    tool.installHint = "Engine hint";
    // Absent and empty differ: without an info text the result is the localized hint, so git gets
    // its catalogue hint and code-server "Engine hint", while an empty info text stays empty.
    tool.infoText = row.infoText;
    if (row.pluginName) tool.metadata["pluginName"] = *row.pluginName;
    EXPECT_EQ(LocalClientMessages::localizedToolInfoText(*en, tool), row.english)
        << row.executable << " " << row.versionLabel << " " << row.infoText.value_or("-");
  }
}

// The remaining time is cut down to whole units and shown in the largest that fits, with days as
// the top: 90 minutes give 90 / 60 = 1 hour, 49 hours give 2 days, and 400 days stay days.
TEST_F(LocalClientMessagesTest, TokenValidity) {
  using namespace std::chrono;
  // A negative time, even by one microsecond, is expired, while zero to just under two minutes
  // reads as one minute, so a token that has not expired is not shown with 0 minutes.
  const std::vector<std::pair<microseconds, std::string>> rows = {
      {microseconds(-1), "Expired"},
      {-hours(30), "Expired"},
      {microseconds(0), "1 minute left"},
      {seconds(59), "1 minute left"},
      {minutes(1), "1 minute left"},
      {minutes(2) - microseconds(1), "1 minute left"},
      {minutes(2), "2 minutes left"},
      {minutes(59) + seconds(59), "59 minutes left"},
      {minutes(60), "1 hour left"},
      {minutes(90), "1 hour left"},
      {hours(23) + minutes(59), "23 hours left"},
      {hours(24), "1 day left"},
      {hours(25), "1 day left"},
      {hours(49), "2 days left"},
      {hours(24 * 400), "400 days left"},
  };
  for (const auto& [remaining, english] : rows) {
    EXPECT_EQ(LocalClientMessages::tokenValidityLabel(*en, remaining), english)
        << remaining.count();
    // These texts are English in every language.
    EXPECT_EQ(LocalClientMessages::tokenValidityLabel(*lookupAppLocalizations("pl"), remaining),
              english == "Expired" ? lookupAppLocalizations("pl")->local_token_expired() : english);
  }
  // The expired text does come from the catalogue, unlike the time-left texts, so it is the one
  // that differs by language.
  EXPECT_EQ(LocalClientMessages::tokenValidityLabel(*de, microseconds(-1)), "Abgelaufen");
}

TEST_F(LocalClientMessagesTest, RolesAndOrganizationLine) {
  EXPECT_EQ(LocalClientMessages::roleLabel(*en, "admin"), "Admin");
  EXPECT_EQ(LocalClientMessages::roleLabel(*de, "admin"), "Administrator");
  EXPECT_EQ(LocalClientMessages::roleLabel(*de, "developer"), "Entwickler");
  // Since admin gives Administrator in German, the Admin returned here can only be the input
  // itself: role names match by exact case, and unknown ones, the empty one included, come back as
  // given.
  EXPECT_EQ(LocalClientMessages::roleLabel(*de, "Admin"), "Admin");
  EXPECT_EQ(LocalClientMessages::roleLabel(*en, "owner"), "owner");
  EXPECT_EQ(LocalClientMessages::roleLabel(*en, ""), "");

  EXPECT_EQ(LocalClientMessages::organizationProjectLine(*en, "admin", 3), "Admin · 3 projects");
  // A count of 1 must take the singular Projekt, so the number goes through the catalogue's plural
  // text.
  EXPECT_EQ(LocalClientMessages::organizationProjectLine(*de, "developer", 1),
            "Entwickler · 1 Projekt");
  // Polish has more than two plural forms: 5 needs projektów, where 2 to 4 would take projekty.
  // The unknown role owner still heads the line as given.
  EXPECT_EQ(LocalClientMessages::organizationProjectLine(*lookupAppLocalizations("pl"), "owner", 5),
            "owner · 5 projektów");
}

TEST_F(LocalClientMessagesTest, ShellLabels) {
  EXPECT_EQ(LocalClientMessages::openInTerminalLabel(*en), "Open in terminal");
  EXPECT_EQ(LocalClientMessages::openInFileManagerLabel(*en), "Open in file manager");
  EXPECT_EQ(LocalClientMessages::openInTerminalFailureMessage(*en), "Terminal could not be opened");
  EXPECT_EQ(LocalClientMessages::openInFileManagerFailureMessage(*en),
            "Folder could not be opened");
  EXPECT_EQ(LocalClientMessages::workspaceRootOpenFailureMessage(*en),
            "Workspace root could not be opened");
  // One German label shows that the text follows the catalogue passed in and is not a fixed
  // English string.
  EXPECT_EQ(LocalClientMessages::openInTerminalLabel(*de), "Im Terminal öffnen");
}

}  // namespace
}  // namespace orvanta
