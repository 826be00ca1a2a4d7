/*
 * Turns the release manifest into records and decides from them whether the published release is
 * newer and which installer fits this computer. A check runs from checkForUpdate through
 * checkVersionStatus to fetchRemoteVersion, whose JSON goes through the two fromJson readers
 * before anything is compared. The readers and the fetch let their errors pass; checkVersionStatus
 * catches them, so code called there may throw. Unusable assets are dropped while reading, so the
 * selection sees a filtered list on this path. The service keeps only its client and options, and
 * no check builds on an earlier one's result.
 */
#include "app/services/app_version_check_service.h"

#include <algorithm>
#include <charconv>
#include <exception>
#include <utility>

#include "app/core/app_version_info.h"
#include "app/core/logger.h"
#include "app/models/json_fields.h"
#include "app/services/release_manifest.h"
#include "app/utils/orvanta_homepage.h"

namespace orvanta {
namespace {

// Changes only A to Z, whatever the locale, so the bytes of multi-byte UTF-8 characters pass
// unchanged.
std::string lowerAscii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// A build number text read as a decimal integer; 0 when it does not parse.
std::int64_t buildNumberOf(const std::string& text) {
  std::string trimmed = json_fields::trimmed(text);
  std::int64_t number = 0;
  const char* end = trimmed.data() + trimmed.size();
  // from_chars stops at the first character that is no digit, so the rest must be compared with
  // the end: "42" gives 42, but "42b" gives 0. A leading plus sign and a number too large for 64
  // bits also give 0, while "-3" is read as -3.
  auto [rest, error] = std::from_chars(trimmed.data(), end, number);
  if (trimmed.empty() || error != std::errc() || rest != end) return 0;
  return number;
}

}  // namespace

AppUpdateInstallerType AppUpdateInstallerType::fromString(std::string_view text) {
  std::string name = lowerAscii(json_fields::trimmed(text));
  if (name == "dmg") return dmg;
  if (name == "exe") return exe;
  if (name == "deb") return deb;
  return unknown;
}

std::string_view AppUpdateInstallerType::name() const {
  switch (value_) {
    case dmg:
      return "dmg";
    case exe:
      return "exe";
    case deb:
      return "deb";
    case unknown:
      break;
  }
  return "unknown";
}

// Absent fields become "" or 0 instead of throwing, so an incomplete entry can still be read;
// isUsable() then turns it down. Only a wrongly typed field raises an error here.
RemoteAppUpdateAsset RemoteAppUpdateAsset::fromJson(const nlohmann::json& map) {
  const nlohmann::json& object = json_fields::object(map, "app update asset");
  RemoteAppUpdateAsset asset;
  asset.platform = lowerAscii(release_manifest::trimmedString(object, "platform").value_or(""));
  asset.arch = lowerAscii(release_manifest::trimmedString(object, "arch").value_or(""));
  asset.installerType = AppUpdateInstallerType::fromString(
      release_manifest::trimmedString(object, "installer_type", "installerType").value_or(""));
  asset.fileName = release_manifest::trimmedString(object, "file_name", "fileName").value_or("");
  asset.url = release_manifest::trimmedString(object, "url").value_or("");
  // Lower-cased to match the form of AppUpdateService::sha256ForFile, so a manifest digest in
  // capitals still compares equal.
  asset.sha256 = lowerAscii(release_manifest::trimmedString(object, "sha256").value_or(""));
  asset.sizeBytes = release_manifest::integerOrDecimalText(object, "size_bytes", "sizeBytes");
  (void)json_fields::optionalString(object, "label");
  return asset;
}

// Relies on the defaults of fromJson: an absent size reads as 0 and an absent type as unknown, and
// both fail here. The upper limit is inclusive: 4294967296 bytes pass, one byte more does not.
bool RemoteAppUpdateAsset::isUsable() const {
  return !platform.empty() && !arch.empty() && !fileName.empty() && !url.empty() &&
         !sha256.empty() && installerType != AppUpdateInstallerType::unknown && sizeBytes > 0 &&
         sizeBytes <= kMaxSizeBytes;
}

RemoteAppVersionInfo RemoteAppVersionInfo::fromJson(const nlohmann::json& map) {
  const nlohmann::json& object = json_fields::object(map, "app release manifest");
  RemoteAppVersionInfo info;
  info.version = release_manifest::trimmedString(object, "version").value_or("");
  info.build = release_manifest::integerOrDecimalText(object, "build");
  info.versionLabel = release_manifest::trimmedString(object, "version_label").value_or("");
  // Needs version and build to be read already. Version "1.4.0" with build 12 and no label, or an
  // empty one, gives "1.4.0-12".
  if (info.versionLabel.empty()) info.versionLabel = info.version + "-" + std::to_string(info.build);
  auto assets = object.find("assets");
  if (assets != object.end() && assets->is_array()) {
    for (const nlohmann::json& entry : *assets) {
      // An entry that is no object is skipped, but an object with a wrongly typed field throws out
      // of the loop and fails the whole manifest, even when the entry is for another platform.
      if (!entry.is_object()) continue;
      RemoteAppUpdateAsset asset = RemoteAppUpdateAsset::fromJson(entry);
      if (asset.isUsable()) info.assets.push_back(std::move(asset));
    }
  }
  return info;
}

AppVersionCheckService::AppVersionCheckService(platform::http::Client client,
                                               AppVersionCheckOptions options)
    : client_(std::move(client)), options_(std::move(options)) {}

std::string AppVersionCheckService::currentArchKey() {
#if defined(__x86_64__)
  return "x64";
#elif defined(__aarch64__)
  return "arm64";
#else
  return "";
#endif
}

std::optional<RemoteAppUpdateAsset> AppVersionCheckService::selectBestAsset(
    const std::vector<RemoteAppUpdateAsset>& assets) {
  return selectBestAsset(assets, currentArchKey());
}

std::optional<RemoteAppUpdateAsset> AppVersionCheckService::selectBestAsset(
    const std::vector<RemoteAppUpdateAsset>& assets, std::string_view archKey) {
  // Without this, an empty key would match an asset whose arch is empty too, since fits compares
  // plain texts.
  if (archKey.empty()) return std::nullopt;
  auto fits = [archKey](const RemoteAppUpdateAsset& asset) {
    return asset.platform == "linux" && asset.arch == archKey;
  };
  // A Debian package is what this computer can install; another type only when none is listed.
  auto deb = std::find_if(assets.begin(), assets.end(), [&](const RemoteAppUpdateAsset& asset) {
    return fits(asset) && asset.installerType == AppUpdateInstallerType::deb;
  });
  if (deb != assets.end()) return *deb;
  auto any = std::find_if(assets.begin(), assets.end(), fits);
  if (any != assets.end()) return *any;
  return std::nullopt;
}

bool AppVersionCheckService::isUpdateAvailable(std::int64_t currentBuild,
                                               std::string_view currentVersion,
                                               std::int64_t remoteBuild,
                                               std::string_view remoteVersion) {
  // The remote version comes first, so a positive result means the release is newer. From 1.2.0
  // build 9, version 1.3.0 build 1 is an update; 1.2.0 build 10 is one as well, through the build;
  // 1.1.0 build 50 is not.
  int c = compareSemver(remoteVersion, currentVersion);
  if (c == 0) return remoteBuild > currentBuild;
  return c > 0;
}

int AppVersionCheckService::compareSemver(std::string_view a, std::string_view b) {
  return release_manifest::compareSemver(a, b);
}

std::vector<std::uint64_t> AppVersionCheckService::parseSemverParts(std::string_view text) {
  return release_manifest::parseSemverParts(text);
}

platform::Future<std::optional<RemoteAppVersionInfo>> AppVersionCheckService::fetchRemoteVersion() {
  std::string url =
      options_.manifestUrl.empty() ? orvantaLocalClientVersionManifestUri() : options_.manifestUrl;
  std::optional<nlohmann::json> manifest =
      co_await release_manifest::fetch(client_, std::move(url), options_.timeout);
  if (!manifest) co_return std::nullopt;
  co_return RemoteAppVersionInfo::fromJson(*manifest);
}

platform::Future<std::optional<AppVersionCheckResult>> AppVersionCheckService::checkVersionStatus() {
  try {
    std::optional<RemoteAppVersionInfo> remote = co_await fetchRemoteVersion();
    // Stops before the comparison, as a manifest without a version says nothing about being newer.
    if (!remote || remote->version.empty()) co_return std::nullopt;
    const std::string version = options_.currentVersion.value_or(AppVersionInfo::version());
    const std::string buildNumber =
        options_.currentBuildNumber.value_or(AppVersionInfo::buildNumber());
    AppVersionCheckResult result;
    result.updateAvailable =
        isUpdateAvailable(buildNumberOf(buildNumber), version, remote->build, remote->version);
    // Chosen whether or not an update exists, so a filled asset alone does not mean there is one;
    // callers must look at updateAvailable.
    result.asset = selectBestAsset(remote->assets, options_.archKey.value_or(currentArchKey()));
    // Compares the text, not the parsed number: build "0" gives just "1.2.0", while an unreadable
    // build "abc" shows as "1.2.0-abc" although the comparison above counts it as 0.
    result.currentVersionLabel = buildNumber == "0" ? version : version + "-" + buildNumber;
    result.latestVersionLabel = remote->versionLabel;
    co_return result;
  } catch (...) {
    QnLogger::error("[AppVersionCheck] Version check failed", std::current_exception());
  }
  co_return std::nullopt;
}

platform::Future<std::optional<AppVersionCheckResult>> AppVersionCheckService::checkForUpdate() {
  std::optional<AppVersionCheckResult> result = co_await checkVersionStatus();
  if (!result || !result->updateAvailable) co_return std::nullopt;
  co_return result;
}

}  // namespace orvanta
