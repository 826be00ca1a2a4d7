#pragma once

// VscodePluginVersionCheckService: compares the installed editor extension with the extension's
// release manifest on the product's homepage ("/vscode-plugin-version.json"). A background check:
// it never raises; whatever goes wrong ends in no result, and raised errors are logged.

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/async/future.h"
#include "platform/http/client/client.h"

namespace orvanta {

// The extension manifest's keys, each a string or absent (null counts as absent); a listed key
// holding another JSON type fails the read with JsonFieldError. "sha256" is not part of that rule:
// it is kept as it stands (null when absent), for the installer to judge.
struct VscodePluginManifest {
  std::optional<std::string> version;      // trimmed
  std::optional<std::string> updatedAt;    // as it stands
  std::optional<std::string> downloadUrl;  // trimmed
  nlohmann::json sha256;

  static VscodePluginManifest fromJson(const nlohmann::json& object);
};

// The published extension as the version check reads it.
struct RemoteVscodePluginVersionInfo {
  std::string version;  // trimmed; "" when absent

  // Reads a manifest object; throws JsonFieldError for a key of another type (see above).
  static RemoteVscodePluginVersionInfo fromJson(const nlohmann::json& map);
};

struct VscodePluginVersionCheckResult {
  std::string localVersion;
  std::string remoteVersion;

  bool operator==(const VscodePluginVersionCheckResult&) const = default;
};

class VscodePluginVersionCheckService {
 public:
  // `manifestUrl` empty: orvantaVscodePluginVersionManifestUri(), read at each check (a missing
  // homepage address fails that check).
  explicit VscodePluginVersionCheckService(
      platform::http::Client client = platform::http::Client(), std::string manifestUrl = {},
      std::chrono::milliseconds timeout = std::chrono::milliseconds(8'000));

  // The local and the published version when the published one is higher than `localVersion`;
  // none otherwise. None or an empty local version yields none at once, without a request.
  platform::Future<std::optional<VscodePluginVersionCheckResult>> checkForUpdate(
      std::optional<std::string> localVersion);

 private:
  friend class VscodePluginVersionCheckServiceTestPeer;

  static int compareSemver(std::string_view a, std::string_view b);
  static std::vector<std::uint64_t> parseSemverParts(std::string_view text);
  // The manifest, or none for a status other than 200 or a body that is no JSON object; errors
  // are raised.
  platform::Future<std::optional<RemoteVscodePluginVersionInfo>> fetchRemoteVersion();

  platform::http::Client client_;
  std::string manifestUrl_;
  std::chrono::milliseconds timeout_;
};

}  // namespace orvanta
