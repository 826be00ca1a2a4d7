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
constexpr std::string_view kOrvDownloads = "/homepage/downloads/orv/";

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

// --- orv command-line tool ---
std::string OrvCliRelease::label() const {
  if (!versionLabel.empty()) return versionLabel;
  if (!version.empty() && !build.empty() && build != "0") return version + "-" + build;
  return version;
}

std::string ReleaseHost::orvCliBinary(const std::string& label) {
  return "#!/bin/sh\necho 'orv " + label + "'\n";
}

std::string ReleaseHost::orvCliBinaryPath(const std::string& label, const std::string& arch) {
  return std::string(kOrvDownloads) + label + "/orv-linux-" + arch;
}

namespace {

nlohmann::json orvCliManifest(const OrvCliRelease& release, const std::string& base) {
  nlohmann::json manifest = {{"version", release.version}};
  if (!release.build.empty()) {
    bool numeric = release.build.find_first_not_of("0123456789") == std::string::npos;
    manifest["build"] = numeric ? nlohmann::json(std::stoll(release.build))
                                : nlohmann::json(release.build);
  }
  if (!release.versionLabel.empty()) manifest["version_label"] = release.versionLabel;
  nlohmann::json amd64 = {{"url", base + ReleaseHost::orvCliBinaryPath("latest", "amd64")}};
  if (release.withSha256) {
    amd64["sha256"] = platform::sha256Hex(ReleaseHost::orvCliBinary(release.label()));
  }
  manifest["downloads"] = {{"linux_amd64", amd64},
                           {"linux_arm64", base + ReleaseHost::orvCliBinaryPath("latest", "arm64")}};
  return manifest;
}

std::optional<http::Response> orvCliBinaryAnswer(std::string_view rest) {
  size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string label(rest.substr(0, slash));
  std::string_view file = rest.substr(slash + 1);
  if (!isPlainVersion(label) || (file != "orv-linux-amd64" && file != "orv-linux-arm64")) {
    return std::nullopt;
  }
  return http::Response::text(200, ReleaseHost::orvCliBinary(label), "application/octet-stream");
}

}  // namespace
// --- end of orv command-line tool ---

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
  if (fileName == kOrvCliManifestFile) {
    return http::Response::json(200, orvCliManifest(orvCliRelease_, base));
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
  if (rest.substr(0, kOrvDownloads.size()) == kOrvDownloads) {
    std::optional<http::Response> tool = orvCliBinaryAnswer(rest.substr(kOrvDownloads.size()));
    return tool ? *tool : http::Response::text(404, "");
  }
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
