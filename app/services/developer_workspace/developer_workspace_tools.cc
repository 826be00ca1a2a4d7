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
  // The catalogue normalisation changes nothing on Linux.
  return statuses;
}

std::vector<ToolCheckEntry> DeveloperWorkspaceService::toolCheckEntries(
    std::optional<GitIdentity> expectedIdentity) {
  (void)expectedIdentity;
  // The catalogue comes with its inspectors; until then it is empty.
  return {};
}

platform::Future<DeveloperToolStatus> DeveloperWorkspaceService::inspectGitTool(
    std::optional<GitIdentity> expectedIdentity) {
  (void)expectedIdentity;
  // Stands in for the git inspector until the catalogue's inspectors are built.
  DeveloperToolStatus status;
  status.name = "Git";
  status.executable = "git";
  status.installLabel = "Git installieren";
  status.versionLabel = "Nicht installiert";
  status.required = true;
  co_return status;
}

std::optional<std::vector<DeveloperToolStatus>> DeveloperWorkspaceService::readToolStatusCache() {
  std::optional<std::string> text = settings().getString(kToolStatusCacheKey);
  if (!text || json_fields::trimmed(*text).empty()) return std::nullopt;
  try {
    nlohmann::ordered_json entry = platform::readJson<nlohmann::ordered_json>(*text);
    if (!entry.is_object()) return std::nullopt;
    auto platformName = entry.find("platform");
    if (platformName == entry.end() || *platformName != "linux") return std::nullopt;
    auto appVersion = entry.find("appVersion");
    if (appVersion == entry.end() || *appVersion != AppVersionInfo::version()) return std::nullopt;
    auto tools = entry.find("tools");
    if (tools == entry.end() || !tools->is_array()) return std::nullopt;
    std::vector<DeveloperToolStatus> statuses;
    for (const auto& element : *tools) {
      if (!element.is_object()) continue;
      DeveloperToolStatus status = DeveloperToolStatus::fromJson(element);
      if (!status.executable.empty()) statuses.push_back(std::move(status));
    }
    std::optional<std::chrono::system_clock::time_point> savedAt;
    auto saved = entry.find("savedAt");
    if (saved != entry.end() && !saved->is_null()) {
      if (!saved->is_string()) return std::nullopt;
      savedAt = tryParseIsoDateTime(saved->get<std::string>());
    }
    if (statuses.empty()) return std::nullopt;
    toolStatusesSavedAt_ = savedAt;
    return statuses;
  } catch (const std::exception&) {
    // A damaged or foreign entry reads as if nothing were cached.
    return std::nullopt;
  }
}

platform::Future<std::optional<std::vector<DeveloperToolStatus>>>
DeveloperWorkspaceService::loadPersistedToolStatuses() {
  if (!toolStatusesConsulted_) {
    toolStatusesConsulted_ = true;
    toolStatuses_ = readToolStatusCache();
  }
  return platform::Future<std::optional<std::vector<DeveloperToolStatus>>>::ready(toolStatuses_);
}

platform::Future<bool> DeveloperWorkspaceService::hasPersistedToolStatuses() {
  std::optional<std::vector<DeveloperToolStatus>> statuses = co_await loadPersistedToolStatuses();
  co_return statuses.has_value();
}

platform::Future<void> DeveloperWorkspaceService::persistToolStatuses(
    std::vector<DeveloperToolStatus> statuses) {
  // Kept before the store is touched, so later reads see the list even when the write fails.
  // (A status is copied, not assigned: its metadata map has no copy assignment.)
  toolStatuses_.reset();
  toolStatuses_.emplace(statuses);
  toolStatusesConsulted_ = true;
  toolStatusesSavedAt_ = clock_.now();

  nlohmann::ordered_json entry;
  entry["appVersion"] = AppVersionInfo::version();
  entry["platform"] = "linux";
  entry["savedAt"] = formatLocalDateTime(*toolStatusesSavedAt_);
  nlohmann::ordered_json tools = nlohmann::ordered_json::array();
  for (const auto& status : statuses) tools.push_back(status.toJson());
  entry["tools"] = std::move(tools);
  settings().setString(kToolStatusCacheKey, entry.dump());
  co_return;
}

}  // namespace orvanta
