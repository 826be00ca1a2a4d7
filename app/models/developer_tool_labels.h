#pragma once

// The tool engine's fixed German labels that the screens translate through the catalogue. The
// engine writes these constants and LocalClientMessages matches them byte for byte, so a label
// changes on both sides at once.

#include <string_view>

namespace orvanta::developer_tool_labels {

// Version and state labels (DeveloperToolStatus::versionLabel).
inline constexpr std::string_view kNotInstalled = "Nicht installiert";
inline constexpr std::string_view kAsdfMissing = "asdf fehlt";
inline constexpr std::string_view kShellPathMissing = "Shell-PATH fehlt";
inline constexpr std::string_view kHomebrewMissing = "Homebrew fehlt";
inline constexpr std::string_view kGitBashMissing = "Git Bash fehlt";
inline constexpr std::string_view kIdentityMissing = "Name und E-Mail fehlen";
inline constexpr std::string_view kPluginInstalled = "Plugin installiert";
inline constexpr std::string_view kPluginMissing = "Plugin fehlt";
inline constexpr std::string_view kNotFound = "Nicht gefunden";
inline constexpr std::string_view kSdkIncomplete = "SDK unvollständig";
inline constexpr std::string_view kDockerDesktopNotRunning = "Docker Desktop nicht gestartet";
inline constexpr std::string_view kDockerCliOnly = "Nur Docker-CLI installiert";
inline constexpr std::string_view kExtensionInAllEditors = "In allen Editoren installiert";
inline constexpr std::string_view kExtensionNoEditors = "Keine Editoren gefunden";
inline constexpr std::string_view kManageVersions = "Versionen verwalten";
inline constexpr std::string_view kVersionInstalledInactive = "Version installiert, nicht aktiv";
inline constexpr std::string_view kOneVersionInstalled = "1 Version installiert";
inline constexpr std::string_view kInstalled = "Installiert";
// "<n> Versionen installiert" for two or more installed versions.
inline constexpr std::string_view kVersionsInstalledSuffix = " Versionen installiert";
// "Teilweise installiert (<with extension>/<editors found>)".
inline constexpr std::string_view kPartiallyInstalled = "Teilweise installiert";
inline constexpr std::string_view kPartiallyInstalledOpening = "Teilweise installiert (";

// Action labels (DeveloperToolStatus::installLabel); the words are matched in lower case.
inline constexpr std::string_view kDockerDesktopStart = "Docker Desktop starten";
inline constexpr std::string_view kStartWord = "starten";
inline constexpr std::string_view kUpdateWord = "aktualisieren";
inline constexpr std::string_view kConfigureWord = "konfigurieren";
// The action of a present tool that needs setting up (git's identity, a shell PATH line).
inline constexpr std::string_view kConfigure = "Konfigurieren";

// Git's info texts; the catalogue matches them by the parts of info texts below (the git
// inspector checks at compile time that they hold them).
inline constexpr std::string_view kGitMissingInfoText =
    "Git muss installiert sein, bevor Projekte geklont oder konfiguriert werden können.";
inline constexpr std::string_view kGitReadyInfoText =
    "Über „Konfigurieren“ kannst du Name und E-Mail für Commits setzen.";

// Parts of info texts (DeveloperToolStatus::infoText).
inline constexpr std::string_view kGitForWindowsInfo = "Git for Windows";
inline constexpr std::string_view kGitMustBeInstalledInfo = "Git muss installiert";
inline constexpr std::string_view kGitBashInstalledInfo = "Git Bash sind installiert";
inline constexpr std::string_view kGitConfigureInfo = "Konfigurieren";
inline constexpr std::string_view kAsdfPluginInfo = "asdf Plugin";

}  // namespace orvanta::developer_tool_labels
