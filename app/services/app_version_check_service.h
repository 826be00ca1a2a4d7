#pragma once

// AppVersionCheckService: compares the running app with the app's release manifest on the
// product's homepage ("/local-client-version.json") and picks the installer for this computer.
// A background check: it never raises; whatever goes wrong ends in no result, and raised errors
// are logged ("[AppVersionCheck] Version check failed").
//
// The records read the manifest strictly: a key read as a string that holds another JSON type
// (a number, an object, true or false) fails the read with JsonFieldError; null counts as absent.
// Where two spellings are listed, the second counts only when the first is absent or null.

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/async/future.h"
#include "platform/http/client/client.h"

namespace orvanta {

// The kinds of installers a release names, in this order. Only deb installs on Linux.
class AppUpdateInstallerType {
 public:
  enum Value : std::uint8_t { dmg, exe, deb, unknown };

  constexpr AppUpdateInstallerType(Value value = unknown) : value_(value) {}
  constexpr operator Value() const { return value_; }

  // Trimmed and lower-cased, then "dmg", "exe" or "deb"; anything else gives unknown.
  static AppUpdateInstallerType fromString(std::string_view text);
  std::string_view name() const;

 private:
  Value value_;
};

// One downloadable installer of a release.
struct RemoteAppUpdateAsset {
  std::string platform;  // trimmed, lower-cased
  std::string arch;      // trimmed, lower-cased
  AppUpdateInstallerType installerType;
  std::string fileName;  // trimmed
  std::string url;       // trimmed
  std::string sha256;    // trimmed, lower-cased
  std::int64_t sizeBytes = 0;

  // "platform", "arch", "installer_type" (else "installerType"), "file_name" (else "fileName"),
  // "url", "sha256", "size_bytes" (else "sizeBytes": an integer or a decimal text, else 0) and
  // "label" (checked for its type only). Throws JsonFieldError (see above).
  static RemoteAppUpdateAsset fromJson(const nlohmann::json& map);
  // The largest package the app takes: far beyond any build of the app (some 60 MB), and far
  // enough below the int64 limit that the download's sums never come near it.
  static constexpr std::int64_t kMaxSizeBytes = std::int64_t{4} << 30;

  // Platform, arch, file name, url and digest given, a known installer type and a size above 0
  // and at most kMaxSizeBytes.
  bool isUsable() const;

  bool operator==(const RemoteAppUpdateAsset&) const = default;
};

// The published release.
struct RemoteAppVersionInfo {
  std::string version;  // trimmed; "" when absent
  std::int64_t build = 0;
  // "version_label" trimmed, else "<version>-<build>" (also for build 0).
  std::string versionLabel;
  // The usable assets, in manifest order ("assets" of another type gives none).
  std::vector<RemoteAppUpdateAsset> assets;

  static RemoteAppVersionInfo fromJson(const nlohmann::json& map);
};

// The answer of the app check.
struct AppVersionCheckResult {
  std::string currentVersionLabel;
  std::string latestVersionLabel;
  bool updateAvailable = false;
  // The installer for this computer, or none (also when an update exists but nothing fits).
  std::optional<RemoteAppUpdateAsset> asset;
};

// What the check compares against and where it looks; the defaults are the real ones.
struct AppVersionCheckOptions {
  AppVersionCheckOptions() = default;

  // "" for orvantaLocalClientVersionManifestUri(), read at each check (a missing homepage
  // address fails that check).
  std::string manifestUrl;
  // The limit for the whole answer.
  std::chrono::milliseconds timeout{8'000};
  // The running app's version and build number; none for AppVersionInfo's.
  std::optional<std::string> currentVersion;
  std::optional<std::string> currentBuildNumber;
  // The processor's architecture key ("x64", "arm64", "" for another); none for this process's.
  std::optional<std::string> archKey;
};

class AppVersionCheckService {
 public:
  explicit AppVersionCheckService(platform::http::Client client = platform::http::Client(),
                                  AppVersionCheckOptions options = {});
  AppVersionCheckService(const AppVersionCheckService&) = delete;
  AppVersionCheckService& operator=(const AppVersionCheckService&) = delete;

  // The comparison with the published release; none without a manifest, with an empty version
  // or after a failure (logged).
  platform::Future<std::optional<AppVersionCheckResult>> checkVersionStatus();
  // checkVersionStatus() when it finds an update, else none.
  platform::Future<std::optional<AppVersionCheckResult>> checkForUpdate();

  // The installer for this process's architecture: the first "linux" deb asset of that arch, else
  // the first "linux" asset of that arch of any type; none on another architecture.
  static std::optional<RemoteAppUpdateAsset> selectBestAsset(
      const std::vector<RemoteAppUpdateAsset>& assets);
  // The same for the architecture key `archKey` ("" matches nothing).
  static std::optional<RemoteAppUpdateAsset> selectBestAsset(
      const std::vector<RemoteAppUpdateAsset>& assets, std::string_view archKey);
  // The version decides; equal versions compare the builds.
  static bool isUpdateAvailable(std::int64_t currentBuild, std::string_view currentVersion,
                                std::int64_t remoteBuild, std::string_view remoteVersion);
  static int compareSemver(std::string_view a, std::string_view b);

 private:
  // "x64" on x86-64, "arm64" on 64-bit ARM, "" elsewhere.
  static std::string currentArchKey();
  static std::vector<std::uint64_t> parseSemverParts(std::string_view text);
  // The manifest, or none for a status other than 200 or a body that is no JSON object; errors
  // are raised.
  platform::Future<std::optional<RemoteAppVersionInfo>> fetchRemoteVersion();

  platform::http::Client client_;
  AppVersionCheckOptions options_;
};

}  // namespace orvanta
