#include "app/services/orv_cli_version_check_service.h"

#include <exception>

#include "app/core/logger.h"
#include "app/models/json_fields.h"
#include "app/services/release_manifest.h"
#include "app/utils/orvanta_homepage.h"
#include "platform/json/bounded_json.h"

namespace orvanta {
namespace {

struct VersionAndBuild {
  std::string_view version;
  std::uint64_t build = 0;
};

VersionAndBuild splitBuild(std::string_view text) {
  size_t dash = text.rfind('-');
  if (dash == std::string_view::npos) return {text, 0};
  std::string_view tail = text.substr(dash + 1);
  if (tail.empty()) return {text, 0};
  std::uint64_t build = 0;
  for (char c : tail) {
    if (c < '0' || c > '9') return {text, 0};
    std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    build = build > (UINT64_MAX - digit) / 10 ? UINT64_MAX : build * 10 + digit;
  }
  return {text.substr(0, dash), build};
}

}  // namespace

RemoteOrvCliVersionInfo RemoteOrvCliVersionInfo::fromJson(const nlohmann::json& map) {
  const nlohmann::json& object = json_fields::object(map, "orv release manifest");
  RemoteOrvCliVersionInfo info;
  info.version = release_manifest::trimmedString(object, "version").value_or("");
  auto build = object.find("build");
  if (build != object.end()) info.build = *build;
  info.versionLabel = release_manifest::trimmedString(object, "version_label");
  (void)json_fields::optionalString(object, "updated_at");
  return info;
}

std::string RemoteOrvCliVersionInfo::label() const {
  if (versionLabel && !versionLabel->empty()) return *versionLabel;
  std::string buildText;
  if (build.is_string()) {
    buildText = json_fields::trimmed(build.get<std::string>());
  } else if (!build.is_null()) {
    buildText = json_fields::trimmed(platform::dumpJson(build));
  }
  if (!version.empty() && !buildText.empty() && buildText != "0") {
    return version + "-" + buildText;
  }
  return version;
}

OrvCliVersionCheckService::OrvCliVersionCheckService(platform::http::Client client,
                                                     std::string manifestUrl,
                                                     std::chrono::milliseconds timeout)
    : client_(std::move(client)), manifestUrl_(std::move(manifestUrl)), timeout_(timeout) {}

bool OrvCliVersionCheckService::isUpdateAvailable(std::string_view local,
                                                  std::string_view remote) {
  if (local == remote) return false;
  VersionAndBuild l = splitBuild(local);
  VersionAndBuild r = splitBuild(remote);
  int c = compareSemver(r.version, l.version);
  if (c != 0) return c > 0;
  return r.build > l.build;
}

int OrvCliVersionCheckService::compareSemver(std::string_view a, std::string_view b) {
  return release_manifest::compareSemver(a, b);
}

std::vector<std::uint64_t> OrvCliVersionCheckService::parseSemverParts(std::string_view text) {
  return release_manifest::parseSemverParts(text);
}

platform::Future<std::optional<RemoteOrvCliVersionInfo>>
OrvCliVersionCheckService::fetchRemoteVersion() {
  std::string url = manifestUrl_.empty() ? orvantaOrvCliVersionManifestUri() : manifestUrl_;
  std::optional<nlohmann::json> manifest =
      co_await release_manifest::fetch(client_, std::move(url), timeout_);
  if (!manifest) co_return std::nullopt;
  co_return RemoteOrvCliVersionInfo::fromJson(*manifest);
}

platform::Future<std::optional<OrvCliVersionCheckResult>> OrvCliVersionCheckService::checkForUpdate(
    std::optional<std::string> localVersion) {
  if (!localVersion || localVersion->empty()) co_return std::nullopt;
  try {
    std::optional<RemoteOrvCliVersionInfo> remote = co_await fetchRemoteVersion();
    if (!remote) co_return std::nullopt;
    std::string label = remote->label();
    if (label.empty() || !isUpdateAvailable(*localVersion, label)) co_return std::nullopt;
    OrvCliVersionCheckResult result;
    result.localVersion = *localVersion;
    result.remoteVersion = label;
    co_return result;
  } catch (...) {
    QnLogger::error("[OrvCliVersionCheck] Version check failed", std::current_exception());
  }
  co_return std::nullopt;
}

}  // namespace orvanta
