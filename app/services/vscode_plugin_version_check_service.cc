#include "app/services/vscode_plugin_version_check_service.h"

#include <exception>
#include <utility>

#include "app/core/logger.h"
#include "app/models/json_fields.h"
#include "app/services/release_manifest.h"
#include "app/utils/orvanta_homepage.h"

namespace orvanta {
namespace {

std::optional<std::string> trimmedField(const nlohmann::json& object, const char* key) {
  std::optional<std::string> value = json_fields::optionalString(object, key);
  if (value) *value = json_fields::trimmed(*value);
  return value;
}

}  // namespace

VscodePluginManifest VscodePluginManifest::fromJson(const nlohmann::json& object) {
  const nlohmann::json& map = json_fields::object(object, "vscode plugin manifest");
  VscodePluginManifest manifest;
  manifest.version = trimmedField(map, "version");
  manifest.updatedAt = json_fields::optionalString(map, "updated_at");
  manifest.downloadUrl = trimmedField(map, "download_url");
  auto sha256 = map.find("sha256");
  if (sha256 != map.end()) manifest.sha256 = *sha256;
  return manifest;
}

RemoteVscodePluginVersionInfo RemoteVscodePluginVersionInfo::fromJson(const nlohmann::json& map) {
  RemoteVscodePluginVersionInfo info;
  info.version = VscodePluginManifest::fromJson(map).version.value_or("");
  return info;
}

VscodePluginVersionCheckService::VscodePluginVersionCheckService(platform::http::Client client,
                                                                 std::string manifestUrl,
                                                                 std::chrono::milliseconds timeout)
    : client_(std::move(client)), manifestUrl_(std::move(manifestUrl)), timeout_(timeout) {}

int VscodePluginVersionCheckService::compareSemver(std::string_view a, std::string_view b) {
  return release_manifest::compareSemver(a, b);
}

std::vector<std::uint64_t> VscodePluginVersionCheckService::parseSemverParts(
    std::string_view text) {
  return release_manifest::parseSemverParts(text);
}

platform::Future<std::optional<RemoteVscodePluginVersionInfo>>
VscodePluginVersionCheckService::fetchRemoteVersion() {
  std::string url = manifestUrl_.empty() ? orvantaVscodePluginVersionManifestUri() : manifestUrl_;
  std::optional<nlohmann::json> manifest =
      co_await release_manifest::fetch(client_, std::move(url), timeout_);
  if (!manifest) co_return std::nullopt;
  co_return RemoteVscodePluginVersionInfo::fromJson(*manifest);
}

platform::Future<std::optional<VscodePluginVersionCheckResult>>
VscodePluginVersionCheckService::checkForUpdate(std::optional<std::string> localVersion) {
  if (!localVersion || localVersion->empty()) co_return std::nullopt;
  try {
    std::optional<RemoteVscodePluginVersionInfo> remote = co_await fetchRemoteVersion();
    if (!remote) co_return std::nullopt;
    if (compareSemver(remote->version, *localVersion) <= 0) co_return std::nullopt;
    VscodePluginVersionCheckResult result;
    result.localVersion = *localVersion;
    result.remoteVersion = remote->version;
    co_return result;
  } catch (...) {
    QnLogger::error("[VscodePluginVersionCheck] Version check failed", std::current_exception());
  }
  co_return std::nullopt;
}

}  // namespace orvanta
