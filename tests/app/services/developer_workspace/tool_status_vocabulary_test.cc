// Every status of the golden files through the four tool-text functions in English: each German
// text the engine writes has its English text, and only the texts that stay German by design (the
// tools' own version lines, the git identity line, the hints the catalogue has no text for, info
// texts equal to the hint and the info texts of states the catalogue does not name) come back
// unchanged. So a label the engine writes with a lost umlaut, quote or blank fails here.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "app/l10n/app_localizations_lookup.h"
#include "app/l10n/local_client_messages.h"
#include "app/models/developer_tool_models.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_paths.h"

namespace orvanta {
namespace {

namespace fs = std::filesystem;

struct Plugin {
  std::string name;
  std::string pluginName;
  std::string hint;
  std::string englishHint;
};

const std::vector<Plugin> kPlugins = {
    {"Node.js Plugin", "nodejs", "Wird für Backend-Services, Build-Tools und KI-CLIs benötigt",
     "Required for backend services, build tools and AI CLIs"},
    {"Flutter Plugin", "flutter",
     "Wird für die Entwicklung von Web-, Desktop- und App-Clients benötigt",
     "Required for web, desktop and app client development"},
    {"Java Plugin", "java", "Wird für JVM-Tools, Android-Builds und IntelliJ-Projekte benötigt",
     "Required for JVM tools, Android builds and IntelliJ projects"},
    {"Hugo Plugin", "hugo", "Wird für Homepages, Dokumentation und statische Websites benötigt",
     "Required for homepages, documentation and static websites"},
    {"Python Plugin", "python", "Wird für FastAPI-Backends und Python-Tools benötigt",
     "Required for FastAPI backends and Python tools"},
    {"PHP Plugin", "php", "Wird für Laravel-Backends benötigt", "Required for Laravel backends"},
    {"Ruby Plugin", "ruby", "Wird für Ruby-, Rails- und Jekyll-Projekte benötigt",
     "Required for Ruby, Rails and Jekyll projects"},
};

// Version labels and their English texts.
const std::map<std::string, std::string> kVersionLabels = {
    {"Nicht installiert", "Not installed"},
    {"Nicht gefunden", "Not found"},
    {"Installiert", "Installed"},
    {"Name und E-Mail fehlen", "Name and email missing"},
    {"Shell-PATH fehlt", "Shell PATH missing"},
    {"SDK unvollständig", "SDK incomplete"},
    {"asdf fehlt", "Requires asdf"},
    {"Plugin fehlt", "Plugin missing"},
    {"Plugin installiert", "Plugin installed"},
    {"1 Version installiert", "1 version installed"},
    {"2 Versionen installiert", "2 versions installed"},
    {"Keine Editoren gefunden", "No editors found"},
    // By the update metadata, not the label.
    {"Update verfügbar (1.8.2-14 → 1.9.0-3)", "Update available (1.8.2-14 → 1.9.0-3)"},
};

// Version labels that stay as the tool printed them: the first lines of the fixtures' probes,
// and the stored identity.
const std::set<std::string> kKeptVersionLabels = {
    "Homebrew 4.4.15",
    "v0.16.7",
    "orv version 1.8.2 (linux/amd64)",
    "Docker version 27.3.1, build ce12230",
    "Google Chrome 131.0.6778.85",
    "1.0.3 (Claude Code)",
    "0.45.11",
    "1.11.2",
    "1.96.2",
    "4.96.4 69a5b0d with Code 1.96.4",
    "Android Debug Bridge version 1.0.41",
    "Erika Mustermann <erika@example.org>",
};

// Action labels other than the install action, by tool id and German label.
const std::map<std::string, std::string> kActionLabels = {
    {"git|Konfigurieren", "Configure"},
    {"asdf|Konfigurieren", "Configure"},
    {"orv|orv CLI aktualisieren", "Update"},
    // orv's action follows its update flag only.
    {"orv|Konfigurieren", "Install"},
};

std::map<std::string, std::string> hints() {
  std::map<std::string, std::string> table = {
      {"Versionsverwaltung, Klonen und Installationen (Git Bash unter Windows inklusive)",
       "Version control, cloning and installations (including Git Bash on Windows)"},
      {"Installiert und aktualisiert lokale Entwickler-Tools",
       "Installs and updates local developer tools"},
      {"Verwaltet Tool-Versionen pro Projekt", "Manages tool versions per project"},
      {"Startet lokale Dev-Server (orv run-local), listet Geräte und validiert Commits",
       "Starts local dev servers (orv run-local), lists devices, and validates commits"},
      {"Startet lokale Container und Projekt-Services", "Runs local containers and project services"},
      {"KI-Agent für Terminal-Workflows und Code-Aufgaben",
       "AI agent for terminal workflows and coding tasks"},
      {"KI-Agent für Code- und Automatisierungsaufgaben im Terminal",
       "AI agent for code and automation tasks in the terminal"},
      {"Claude-Desktop-App mit grafischer Code-Oberfläche (macOS und Windows)",
       "Claude desktop app with a graphical Code interface"},
      {"OpenAI-ChatGPT-Desktop-App mit Codex für parallele Agenten und Worktrees",
       "OpenAI ChatGPT desktop app with Codex for parallel agents and worktrees"},
      {"Editor mit integrierten KI-Entwicklungsfunktionen",
       "Editor with integrated AI development features"},
      {"Google Antigravity IDE mit integrierten KI-Agenten",
       "Google Antigravity IDE with integrated AI agents"},
      {"Editor für Web-, Backend- und Script-Projekte", "Editor for web, backend and script projects"},
      {"IDE für JVM-, Backend- und komplexe Projektstrukturen",
       "IDE for JVM, backend and complex project structures"},
      {"VS-Code-Extension für VS Code, Cursor, Antigravity und Code-Server (Projekt-Workflows, "
       "Services starten)",
       "VS Code extension for VS Code, Cursor, and Antigravity (project workflows, start services)"},
      {"Android SDK, Emulator und Build-Tools für Flutter- und Expo-Apps",
       "Android SDK, emulator, and build tools for Flutter and Expo apps on Windows, macOS, and "
       "Linux"},
      // The catalogue has no text for these two: they stay German.
      {"Browser für Flutter-Web, Expo-Web und lokale Web-Entwicklung",
       "Browser für Flutter-Web, Expo-Web und lokale Web-Entwicklung"},
      {"Startet VS Code im Browser für die lokale Remote-Entwicklung pro Projekt",
       "Startet VS Code im Browser für die lokale Remote-Entwicklung pro Projekt"},
  };
  for (const Plugin& plugin : kPlugins) table[plugin.hint] = plugin.englishHint;
  return table;
}

// Info texts by tool id and German text (for the states the catalogue names by their label: the
// label).
std::map<std::string, std::string> infoTexts() {
  std::map<std::string, std::string> table = {
      {"git|Git muss installiert sein, bevor Projekte geklont oder konfiguriert werden können.",
       "Git must be installed before projects can be cloned or configured."},
      {"git|Über „Konfigurieren“ kannst du Name und E-Mail für Commits setzen.",
       "Use Configure to set your name and email for commits."},
      {"asdf|Shell-PATH fehlt",
       "asdf is installed, but the shims directory is not on PATH in the default shell (bash/zsh). "
       "The Orvanta adds the PATH line from the asdf getting-started guide to that shell "
       "configuration."},
      {"orv|Shell-PATH fehlt",
       "The orv CLI is installed, but its directory is not on PATH in the default shell "
       "(bash/zsh). The Orvanta adds that PATH entry to the shell configuration."},
  };
  for (const Plugin& plugin : kPlugins) {
    const std::string id = "asdf-plugin-" + plugin.pluginName;
    table[id + "|asdf fehlt"] = "Install asdf first. Then the " + plugin.name + " plugin can be set up.";
    table[id + "|Dieses asdf Plugin wird benötigt, um Tool-Versionen für " + plugin.pluginName +
          " zu installieren und zu verwalten."] =
        "This asdf plugin is required to install and manage tool versions for " +
        plugin.pluginName + ".";
  }
  return table;
}

// Info texts of states the catalogue has no text for; they stay German.
const std::set<std::string> kKeptInfoTexts = {
    "Installiert Android Studio (Windows/macOS), Java, SDK-Pakete, Emulator und setzt ANDROID_HOME. "
    "Unter Linux werden die Command Line Tools direkt eingerichtet.",
    "Eine neuere Version der orv CLI ist verfügbar. Die Installation aktualisiert die CLI auf die "
    "neueste Version.",
    "Installiert die Orvanta-Extension in VS Code, Cursor, Antigravity und Code-Server. Mindestens "
    "ein Editor muss installiert sein.",
    "Installiert die Orvanta-Extension in VS Code, Cursor, Antigravity und Code-Server.",
};

std::vector<DeveloperToolStatus> goldenStatuses(size_t& files) {
  std::vector<DeveloperToolStatus> statuses;
  files = 0;
  for (const auto& entry : fs::directory_iterator(testsupport::testPath("ORVANTA_TOOL_STATUS_GOLDENS"))) {
    if (entry.path().extension() != ".json") continue;
    ++files;
    nlohmann::ordered_json list = nlohmann::ordered_json::parse(testsupport::readFile(entry.path()));
    EXPECT_EQ(list.size(), 24u) << entry.path();
    for (const auto& status : list) statuses.push_back(DeveloperToolStatus::fromJson(status));
  }
  return statuses;
}

TEST(ToolStatusVocabularyTest, EveryGoldenStatusInEnglish) {
  std::unique_ptr<AppLocalizations> en = lookupAppLocalizations("en");
  const std::map<std::string, std::string> hintTable = hints();
  const std::map<std::string, std::string> infoTable = infoTexts();
  size_t files = 0;
  const std::vector<DeveloperToolStatus> statuses = goldenStatuses(files);
  EXPECT_GE(files, 9u);

  for (const DeveloperToolStatus& status : statuses) {
    SCOPED_TRACE(status.executable + " " + status.versionLabel);

    const std::string version = LocalClientMessages::localizedToolVersionLabel(*en, status);
    if (kKeptVersionLabels.contains(status.versionLabel)) {
      EXPECT_EQ(version, status.versionLabel);
    } else {
      auto it = kVersionLabels.find(status.versionLabel);
      ASSERT_NE(it, kVersionLabels.end()) << "no English text for the version label";
      EXPECT_EQ(version, it->second);
    }

    const std::string action = LocalClientMessages::localizedToolInstallLabel(*en, status);
    auto actionRow = kActionLabels.find(status.executable + "|" + status.installLabel);
    if (actionRow != kActionLabels.end()) {
      EXPECT_EQ(action, actionRow->second);
    } else {
      EXPECT_TRUE(status.installLabel.ends_with(" installieren")) << status.installLabel;
      EXPECT_EQ(action, "Install");
    }

    const std::string hint = LocalClientMessages::localizedToolInstallHint(*en, status);
    auto hintRow = hintTable.find(status.installHint);
    ASSERT_NE(hintRow, hintTable.end()) << "no English text for the hint " << status.installHint;
    EXPECT_EQ(hint, hintRow->second);

    const std::string info = LocalClientMessages::localizedToolInfoText(*en, status);
    const bool byLabel = status.versionLabel == "asdf fehlt" ||
                         status.versionLabel == "Shell-PATH fehlt";
    if (!byLabel && !status.infoText) {
      EXPECT_EQ(info, hint);
    } else if (!byLabel && (status.infoText == status.installHint ||
                            kKeptInfoTexts.contains(*status.infoText))) {
      EXPECT_EQ(info, *status.infoText);
    } else {
      const std::string key =
          status.executable + "|" + (byLabel ? status.versionLabel : *status.infoText);
      auto infoRow = infoTable.find(key);
      ASSERT_NE(infoRow, infoTable.end()) << "no English text for the info " << key;
      EXPECT_EQ(info, infoRow->second);
    }
  }
}

}  // namespace
}  // namespace orvanta
