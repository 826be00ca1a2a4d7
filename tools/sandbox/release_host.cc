#include "tools/sandbox/release_host.h"

#include <nlohmann/json.hpp>
#include <string_view>
#include <utility>

#include "platform/util/sha256.h"

namespace orvanta::sandbox {
namespace {

namespace http = platform::http;

constexpr std::string_view kHomepage = "/homepage/";
constexpr std::string_view kDownloads = "/homepage/downloads/";
constexpr std::string_view kPackagePrefix = "orvanta-";
constexpr std::string_view kPackageSuffix = ".vsix";

// A version that names a package: letters, digits, ".", "-" and "+".
bool isPlainVersion(std::string_view version) {
  if (version.empty()) return false;
  for (char c : version) {
    bool plain = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                 c == '.' || c == '-' || c == '+';
    if (!plain) return false;
  }
  return true;
}

}  // namespace

void ReleaseHost::setRawManifest(const std::string& fileName, std::optional<std::string> body) {
  if (body) {
    rawManifests_[fileName] = std::move(*body);
  } else {
    rawManifests_.erase(fileName);
  }
}

std::string ReleaseHost::vscodeExtensionPackage(const std::string& version) {
  return "orvanta-vsix " + version + "\n";
}

std::string ReleaseHost::vscodeExtensionPackagePath(const std::string& version) {
  return std::string(kDownloads) + std::string(kPackagePrefix) + version +
         std::string(kPackageSuffix);
}

std::optional<http::Response> ReleaseHost::manifestAnswer(const std::string& fileName,
                                                          const std::string& base) const {
  auto raw = rawManifests_.find(fileName);
  if (raw != rawManifests_.end()) {
    return http::Response::text(200, raw->second, "application/json; charset=utf-8");
  }
  if (fileName == kVscodePluginManifestFile) {
    if (vscodeExtensionVersion_.empty()) return http::Response::text(404, "");
    const std::string& version = vscodeExtensionVersion_;
    return http::Response::json(
        200, {{"version", version},
              {"updated_at", "2026-01-15T09:00:00Z"},
              {"download_url", base + vscodeExtensionPackagePath(version)},
              {"sha256", platform::sha256Hex(vscodeExtensionPackage(version))}});
  }
  return std::nullopt;
}

std::optional<http::Response> ReleaseHost::answer(const std::string& path,
                                                  const std::string& base) const {
  std::string_view rest(path);
  if (rest.substr(0, kDownloads.size()) == kDownloads) {
    std::string_view file = rest.substr(kDownloads.size());
    if (file.size() > kPackagePrefix.size() + kPackageSuffix.size() &&
        file.substr(0, kPackagePrefix.size()) == kPackagePrefix &&
        file.substr(file.size() - kPackageSuffix.size()) == kPackageSuffix) {
      std::string version(file.substr(
          kPackagePrefix.size(), file.size() - kPackagePrefix.size() - kPackageSuffix.size()));
      if (isPlainVersion(version)) {
        return http::Response::text(200, vscodeExtensionPackage(version),
                                    "application/octet-stream");
      }
    }
    return http::Response::text(404, "");
  }
  if (rest.substr(0, kHomepage.size()) == kHomepage) {
    std::string_view file = rest.substr(kHomepage.size());
    if (file.find('/') == std::string_view::npos) {
      if (std::optional<http::Response> manifest = manifestAnswer(std::string(file), base)) {
        return manifest;
      }
      // A manifest nobody publishes.
      if (file.size() > 5 && file.substr(file.size() - 5) == ".json") {
        return http::Response::text(404, "");
      }
    }
  }
  return std::nullopt;
}

}  // namespace orvanta::sandbox
