// The tool catalogue: the 24 developer tools the app knows on Linux, each with the inspector that
// yields its status. Built anew on every call, so each check run probes afresh.

#include <memory>
#include <utility>

#include "app/services/developer_workspace/developer_workspace_service.h"

namespace orvanta {
namespace {

// Builds the list of known tools, pairing the fixed data of each entry with a lambda that does the
// probing only when it is called. unixToolCheckEntries sets the order: system tools, asdf plugins,
// Docker, the shared entries, then the Android SDK. Constant rows feed the entries that differ
// only in their texts, while tools with an inspector of their own get a handwritten entry. The
// lambdas capture the service by pointer, so entries must not be inspected after the service is
// gone.
struct AsdfPluginRow {
  const char* name;
  const char* pluginName;
  const char* hint;
};

// The tool id is made from pluginName, so "nodejs" becomes "asdf-plugin-nodejs".
// relatedExecutablesForInstall recognises plugins by that prefix, so the two must stay in step.
constexpr AsdfPluginRow kAsdfPlugins[] = {
    {"Node.js Plugin", "nodejs", "Wird für Backend-Services, Build-Tools und KI-CLIs benötigt"},
    {"Flutter Plugin", "flutter",
     "Wird für die Entwicklung von Web-, Desktop- und App-Clients benötigt"},
    {"Java Plugin", "java", "Wird für JVM-Tools, Android-Builds und IntelliJ-Projekte benötigt"},
    {"Hugo Plugin", "hugo", "Wird für Homepages, Dokumentation und statische Websites benötigt"},
    {"Python Plugin", "python", "Wird für FastAPI-Backends und Python-Tools benötigt"},
    {"PHP Plugin", "php", "Wird für Laravel-Backends benötigt"},
    {"Ruby Plugin", "ruby", "Wird für Ruby-, Rails- und Jekyll-Projekte benötigt"},
};

// A tool the generic inspector looks at.
struct GenericRow {
  const char* name;
  // Serves twice: as the id of the catalogue entry and as the tool id handed to inspectTool.
  // Refreshes look entries up by it, and relatedExecutablesForInstall names several of these ids
  // literally.
  const char* toolId;
  DeveloperToolCategory category;
  const char* installLabel;
  const char* hint;
};

constexpr GenericRow kClaude{"Claude Code CLI", "claude", DeveloperToolCategory::aiTerminal,
                             "Claude Code CLI installieren",
                             "KI-Agent für Terminal-Workflows und Code-Aufgaben"};
constexpr GenericRow kCodex{"Codex CLI", "codex", DeveloperToolCategory::aiTerminal,
                            "Codex CLI installieren",
                            "KI-Agent für Code- und Automatisierungsaufgaben im Terminal"};
constexpr GenericRow kCursor{"Cursor", "cursor", DeveloperToolCategory::aiApp,
                             "Cursor installieren",
                             "Editor mit integrierten KI-Entwicklungsfunktionen"};
constexpr GenericRow kAntigravity{"Antigravity", "antigravity", DeveloperToolCategory::aiApp,
                                  "Antigravity installieren",
                                  "Google Antigravity IDE mit integrierten KI-Agenten"};
constexpr GenericRow kVsCode{"VS Code", "code", DeveloperToolCategory::ide, "VS Code installieren",
                             "Editor für Web-, Backend- und Script-Projekte"};
constexpr GenericRow kIdea{"IntelliJ IDEA Ultimate Edition", "idea", DeveloperToolCategory::ide,
                           "IntelliJ IDEA Ultimate Edition installieren",
                           "IDE für JVM-, Backend- und komplexe Projektstrukturen"};

// Carries no category, as the builder in sharedToolCheckEntries files these rows under aiApp.
struct DesktopAppRow {
  const char* name;
  const char* toolId;
  const char* installLabel;
  const char* hint;
};

constexpr DesktopAppRow kClaudeDesktop{
    "Claude Code Desktop", "claude-desktop", "Claude Code Desktop installieren",
    "Claude-Desktop-App mit grafischer Code-Oberfläche (macOS und Windows)"};
constexpr DesktopAppRow kCodexDesktop{
    "ChatGPT Desktop", "codex-desktop", "ChatGPT Desktop installieren",
    "OpenAI-ChatGPT-Desktop-App mit Codex für parallele Agenten und Worktrees"};

}  // namespace

// Used by catalogFor when no replacement catalogue is set.
std::vector<ToolCheckEntry> DeveloperWorkspaceService::toolCheckEntries(
    std::optional<GitIdentity> expectedIdentity) {
  return unixToolCheckEntries(std::move(expectedIdentity));
}

std::vector<ToolCheckEntry> DeveloperWorkspaceService::unixToolCheckEntries(
    std::optional<GitIdentity> expectedIdentity) {
  using C = DeveloperToolCategory;
  std::vector<ToolCheckEntry> entries;
  // 4 system tools, 7 plugins, Docker, 11 shared entries and the Android SDK make 24. It is only a
  // capacity, so a wrong number costs a reallocation and nothing else.
  entries.reserve(24);
  // The identity is captured by value because the parameter is gone by the time the check runs.
  // Each call passes on a fresh copy, so the entry can be inspected more than once.
  entries.push_back({"Git", "git", C::system, [this, expectedIdentity] {
                       return inspectGitTool(expectedIdentity);
                     }});
  entries.push_back({"Homebrew", "brew", C::system, [this] {
                       return inspectTool("Homebrew", "brew", C::system, "Homebrew installieren",
                                          "Installiert und aktualisiert lokale Entwickler-Tools",
                                          true);
                     }});
  entries.push_back({"asdf", "asdf", C::system, [this] { return inspectAsdf(); }});
  entries.push_back({"Orvanta CLI", "orv", C::system, [this] { return inspectOrvCli(); }});
  // One asdf probe for the plugin entries of this catalogue: the first that runs starts it.
  AsdfProbeSlot probe = std::make_shared<std::optional<platform::Future<AsdfProbe>>>();
  // Capturing `probe` copies the shared pointer, so the seven lambdas hold the same slot and it
  // lives as long as one of them does. `row` is a reference into the table here, but the capture
  // stores a copy of the row.
  for (const AsdfPluginRow& row : kAsdfPlugins) {
    entries.push_back({row.name, std::string("asdf-plugin-") + row.pluginName, C::asdfPlugin,
                       [this, probe, row] {
                         return inspectAsdfPluginEntry(probe, row.name, row.pluginName, row.hint);
                       }});
  }
  entries.push_back({"Docker", "docker", C::system, [this] { return inspectDocker(); }});
  // The returned vector is a temporary that lives until the loop ends, so its entries can be moved
  // out instead of copied.
  for (ToolCheckEntry& entry : sharedToolCheckEntries()) entries.push_back(std::move(entry));
  entries.push_back({"Android SDK", "android-sdk", C::mobile, [this] { return inspectAndroidSdk(); }});
  return entries;
}

// Returns entries that stay valid after this function ends: the two helper lambdas die here, but
// the inner ones they create hold the service pointer and their own copy of the row.
std::vector<ToolCheckEntry> DeveloperWorkspaceService::sharedToolCheckEntries() {
  using C = DeveloperToolCategory;
  auto generic = [this](const GenericRow& row) {
    // The row holds pointers to string literals, which last for the whole program, so copying the
    // struct is enough to keep its texts usable.
    return ToolCheckEntry{row.name, row.toolId, row.category, [this, row] {
                            return inspectTool(row.name, row.toolId, row.category,
                                               row.installLabel, row.hint, false);
                          }};
  };
  auto desktopApp = [this](const DesktopAppRow& row) {
    // Note the argument order of inspectDesktopApp: id, hint, install label, name, which differs
    // from the field order of the row.
    return ToolCheckEntry{row.name, row.toolId, C::aiApp, [this, row] {
                            return inspectDesktopApp(row.toolId, row.hint, row.installLabel,
                                                     row.name);
                          }};
  };
  std::vector<ToolCheckEntry> entries;
  // One slot for each of the 11 entries below; raise it, and the 24 in unixToolCheckEntries, when
  // a tool is added.
  entries.reserve(11);
  entries.push_back({"Google Chrome", "chrome", C::system, [this] { return inspectChrome(); }});
  entries.push_back(generic(kClaude));
  entries.push_back(generic(kCodex));
  entries.push_back(desktopApp(kClaudeDesktop));
  entries.push_back(desktopApp(kCodexDesktop));
  entries.push_back(generic(kCursor));
  entries.push_back(generic(kAntigravity));
  entries.push_back(generic(kVsCode));
  entries.push_back({"Code-Server", "code-server", C::ide, [this] { return inspectCodeServer(); }});
  entries.push_back(generic(kIdea));
  // The id has to equal the one inspectOrvantaExtension puts into its status. A refresh replaces a
  // status by its id, so with differing ids the fresh status would be appended beside the old one.
  entries.push_back({"Orvanta Extension", "orvanta-extension", C::ide,
                     [this] { return inspectOrvantaExtension(); }});
  return entries;
}

}  // namespace orvanta
