#pragma once

// OrvCliVersionCheckService: compares the installed orv command-line tool with the CLI's release
// manifest on the product's homepage ("/orv-cli-version.json"). The orv inspector asks it for
// every installed orv. A background check: it never raises; whatever goes wrong ends in no
// result, and raised errors are logged ("[OrvCliVersionCheck] Version check failed").

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/async/future.h"
#include "platform/http/client/client.h"

namespace orvanta {

// The published orv as the version check reads it. "version" and "version_label" are strings or
// absent, "updated_at" is checked for its type only (a string key holding another JSON type
// throws JsonFieldError; null counts as absent); "build" is kept as it is.
struct RemoteOrvCliVersionInfo {
  std::string version;  // trimmed; "" when absent
  nlohmann::json build;  // null when absent
  std::optional<std::string> versionLabel;  // trimmed

  static RemoteOrvCliVersionInfo fromJson(const nlohmann::json& map);
  // The version label when not empty; else "<version>-<build>" when the version is not empty and
  // the build's text (trimmed) is neither empty nor "0"; else the version.
  std::string label() const;
};

// A published orv newer than the installed one.
struct OrvCliVersionCheckResult {
  std::string localVersion;   // the version the caller gave
  std::string remoteVersion;  // the published version label

  bool operator==(const OrvCliVersionCheckResult&) const = default;
};

class OrvCliVersionCheckService {
 public:
  // `manifestUrl` empty: orvantaOrvCliVersionManifestUri(), read at each check (a missing
  // homepage address fails that check).
  explicit OrvCliVersionCheckService(platform::http::Client client = platform::http::Client(),
                                     std::string manifestUrl = {},
                                     std::chrono::milliseconds timeout = std::chrono::seconds(8));
  virtual ~OrvCliVersionCheckService() = default;
  OrvCliVersionCheckService(const OrvCliVersionCheckService&) = delete;
  OrvCliVersionCheckService& operator=(const OrvCliVersionCheckService&) = delete;

  // The update for `localVersion`, or none (also for an absent or empty version, without a
  // request). Never fails.
  virtual platform::Future<std::optional<OrvCliVersionCheckResult>> checkForUpdate(
      std::optional<std::string> localVersion);

 private:
  // Each text read as (version, build): the build is the part after the last "-" when it is all
  // digits (the version then the part before), else 0 with the whole text as version. Versions
  // compare first, then builds; equal texts are no update.
  static bool isUpdateAvailable(std::string_view local, std::string_view remote);
  static int compareSemver(std::string_view a, std::string_view b);
  static std::vector<std::uint64_t> parseSemverParts(std::string_view text);
  platform::Future<std::optional<RemoteOrvCliVersionInfo>> fetchRemoteVersion();

  platform::http::Client client_;
  std::string manifestUrl_;
  std::chrono::milliseconds timeout_;
};

}  // namespace orvanta
