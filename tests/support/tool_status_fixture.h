#pragma once

// Tool statuses as a finished check leaves them, and the tool-status cache entry that holds them,
// so a test's main window shows them at once without probing anything.
//
//   settings.setString(DeveloperWorkspaceService::kToolStatusCacheKey,
//                      toolStatusCacheEntry(twentyFourToolStatuses(),
//                                           AppVersionInfo::version()).dump());

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/models/developer_tool_models.h"

namespace testsupport {

// When the entries below were saved, unless a test says otherwise.
inline constexpr const char* kToolStatusSavedAt = "2026-03-01T09:05:07.250";

// The 24 tools of the catalogue, in catalogue order, in states that between them give every kind
// of action bar of the dev setup tab:
//   installed (pill)          asdf, nodejs and python plugins, code, code-server
//   update                    orv (orv_update), orvanta-extension (extension_update, editors)
//   needs attention, acting   git ("Konfigurieren"), docker ("Docker Desktop starten")
//   install                   brew, flutter, hugo, php and ruby plugins, chrome, claude, codex,
//                             cursor, antigravity, idea, android-sdk
//   not installable (lock)    java plugin (asdf missing), claude-desktop, codex-desktop
// The plugins carry "manager" "asdf" and their "pluginName".
std::vector<orvanta::DeveloperToolStatus> twentyFourToolStatuses();

// A tool-status cache entry as the developer workspace persists it (its settings key
// DeveloperWorkspaceService::kToolStatusCacheKey holds the entry's text), saved by `appVersion`
// at `savedAt`. The first form takes the statuses, the second their JSON objects as they are.
nlohmann::ordered_json toolStatusCacheEntry(const std::vector<orvanta::DeveloperToolStatus>& tools,
                                            const std::string& appVersion,
                                            const std::string& savedAt = kToolStatusSavedAt);
nlohmann::ordered_json toolStatusCacheEntry(nlohmann::ordered_json tools,
                                            const std::string& appVersion,
                                            const std::string& savedAt = kToolStatusSavedAt);

}  // namespace testsupport
