#pragma once

// The sandbox's release host: the product homepage's release manifests and the files they name,
// under /homepage. Each manifest has a default payload; a raw body set for it takes its place
// (a manifest without either answers 404).
//
//   GET /homepage/vscode-plugin-version.json   the editor extension's manifest:
//       {"version", "updated_at", "download_url": <base>/homepage/downloads/orvanta-<version>.vsix,
//        "sha256"}; 404 while the extension version is empty
//   GET /homepage/downloads/orvanta-<version>.vsix   that package: a few bytes naming the version
//
// The body faults of the sandbox (pieces, a stall, a cut) apply to these answers like any other.

#include <map>
#include <optional>
#include <string>

#include "platform/http/response.h"

namespace orvanta::sandbox {

inline constexpr char kVscodePluginManifestFile[] = "vscode-plugin-version.json";
// The extension version the sandbox publishes unless told otherwise.
inline constexpr char kDefaultVscodeExtensionVersion[] = "1.0.0";

class ReleaseHost {
 public:
  explicit ReleaseHost(std::string vscodeExtensionVersion = kDefaultVscodeExtensionVersion)
      : vscodeExtensionVersion_(std::move(vscodeExtensionVersion)) {}

  // The body served for the manifest `fileName` (as in "vscode-plugin-version.json") in place of
  // its default payload; none goes back to the default.
  void setRawManifest(const std::string& fileName, std::optional<std::string> body);

  // The published extension version; empty: no extension manifest (404).
  void setVscodeExtensionVersion(std::string version) {
    vscodeExtensionVersion_ = std::move(version);
  }
  const std::string& vscodeExtensionVersion() const { return vscodeExtensionVersion_; }

  // The package of an extension version, and its file name and address.
  static std::string vscodeExtensionPackage(const std::string& version);
  static std::string vscodeExtensionPackagePath(const std::string& version);

  // The answer to GET `path` when it lies on the release host, else none. `base` is the
  // sandbox's own address.
  std::optional<platform::http::Response> answer(const std::string& path,
                                                 const std::string& base) const;

 private:
  std::optional<platform::http::Response> manifestAnswer(const std::string& fileName,
                                                         const std::string& base) const;

  std::string vscodeExtensionVersion_;
  std::map<std::string, std::string> rawManifests_;
};

}  // namespace orvanta::sandbox
