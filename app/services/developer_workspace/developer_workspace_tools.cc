// The presence of a tool by its id and the tool-status cache in the settings store.

#include <exception>
#include <utility>

#include "app/core/app_version_info.h"
#include "app/models/json_fields.h"
#include "app/services/developer_workspace/developer_workspace_service.h"
#include "platform/json/bounded_json.h"
#include "platform/store/settings_store.h"

namespace orvanta {

platform::Future<bool> DeveloperWorkspaceService::toolIsInstalled(std::string toolId) const {
  if (toolId == "chrome") return chromeIsInstalled();
  // The desktop apps are never present on Linux.
  if (toolId == "claude-desktop" || toolId == "codex-desktop") {
    return platform::Future<bool>::ready(false);
  }
  return commandExists(std::move(toolId));
}

platform::Future<bool> DeveloperWorkspaceService::chromeIsInstalled() const {
  return platform::Future<bool>::ready(resolveExecutableNow("google-chrome-stable").has_value() ||
                                       resolveExecutableNow("google-chrome").has_value());
}

std::vector<DeveloperToolStatus> DeveloperWorkspaceService::applyMacOsInstallPrerequisites(
    std::vector<DeveloperToolStatus> statuses) {
  std::vector<DeveloperToolStatus> normalized;
  normalized.reserve(statuses.size());
  for (DeveloperToolStatus& status : statuses) {
    normalized.push_back(normalizeToolCatalog(std::move(status)));
  }
  return normalized;
}

ToolStatusList DeveloperWorkspaceService::readToolStatusCache() {
  std::optional<std::string> text = settings().getString(kToolStatusCacheKey);
  if (!text || json_fields::trimmed(*text).empty()) return nullptr;
  try {
    nlohmann::ordered_json entry = platform::readJson<nlohmann::ordered_json>(*text);
    if (!entry.is_object()) return nullptr;
    auto platformName = entry.find("platform");
    if (platformName == entry.end() || *platformName != "linux") return nullptr;
    auto appVersion = entry.find("appVersion");
    if (appVersion == entry.end() || *appVersion != AppVersionInfo::version()) return nullptr;
    auto tools = entry.find("tools");
    if (tools == entry.end() || !tools->is_array()) return nullptr;
    std::vector<DeveloperToolStatus> statuses;
    for (const auto& element : *tools) {
      if (!element.is_object()) continue;
      DeveloperToolStatus status = DeveloperToolStatus::fromJson(element);
      if (!status.executable.empty()) statuses.push_back(std::move(status));
    }
    std::optional<std::chrono::system_clock::time_point> savedAt;
    auto saved = entry.find("savedAt");
    if (saved != entry.end() && !saved->is_null()) {
      if (!saved->is_string()) return nullptr;
      savedAt = tryParseIsoDateTime(saved->get<std::string>());
    }
    if (statuses.empty()) return nullptr;
    toolStatusesSavedAt_ = savedAt;
    return std::make_shared<const std::vector<DeveloperToolStatus>>(std::move(statuses));
  } catch (const std::exception&) {
    // A damaged or foreign entry reads as if nothing were cached.
    return nullptr;
  }
}

platform::Future<ToolStatusList> DeveloperWorkspaceService::loadPersistedToolStatuses() {
  if (!toolStatusesConsulted_) {
    // Set first: a missing or rejected cache counts as consulted too.
    toolStatusesConsulted_ = true;
    toolStatuses_ = readToolStatusCache();
  }
  return platform::Future<ToolStatusList>::ready(toolStatuses_);
}

platform::Future<bool> DeveloperWorkspaceService::hasPersistedToolStatuses() {
  ToolStatusList statuses = co_await loadPersistedToolStatuses();
  co_return statuses != nullptr;
}

platform::Future<std::vector<DeveloperToolStatus>>
DeveloperWorkspaceService::persistWithReplacedTool(std::vector<DeveloperToolStatus> statuses,
                                                   DeveloperToolStatus fresh) {
  std::vector<DeveloperToolStatus> updated;
  updated.reserve(statuses.size());
  for (const DeveloperToolStatus& status : statuses) {
    updated.push_back(status.executable == fresh.executable ? fresh : status);
  }
  co_await persistToolStatuses(updated);
  co_return updated;
}

platform::Future<void> DeveloperWorkspaceService::persistToolStatuses(
    std::vector<DeveloperToolStatus> statuses) {
  // Memory first, so later reads see the list even when the write fails; then the store, in the
  // same step with no wait between (the store takes the change at once and writes its changes in
  // order), so when persists overlap the last call's list is both the one in memory and the one
  // written last.
  ToolStatusList list =
      std::make_shared<const std::vector<DeveloperToolStatus>>(std::move(statuses));
  toolStatuses_ = list;
  toolStatusesConsulted_ = true;
  toolStatusesSavedAt_ = clock_.now();

  nlohmann::ordered_json entry;
  entry["appVersion"] = AppVersionInfo::version();
  entry["platform"] = "linux";
  entry["savedAt"] = formatLocalDateTime(*toolStatusesSavedAt_);
  nlohmann::ordered_json tools = nlohmann::ordered_json::array();
  for (const auto& status : *list) tools.push_back(status.toJson());
  entry["tools"] = std::move(tools);
  settings().setString(kToolStatusCacheKey, platform::dumpJson(entry));
  // Complete once written; a store error reaches the caller.
  co_await settings().flush();
}

}  // namespace orvanta
