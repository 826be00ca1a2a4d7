#pragma once

// The sandbox's release host: the product homepage's release manifests and the files they name,
// under /homepage. Each manifest has a default payload; a raw body set for it takes its place
// (a manifest without either answers 404).
//
//   GET /homepage/vscode-plugin-version.json   the editor extension's manifest:
//       {"version", "updated_at", "download_url": <base>/homepage/downloads/orvanta-<version>.vsix,
//        "sha256"}; 404 while the extension version is empty
//   GET /homepage/downloads/orvanta-<version>.vsix   that package: a real VSIX (a zip with
//       extension/package.json naming "quendel.orvanta" and the version, extension.vsixmanifest
//       and [Content_Types].xml), the same bytes for the same version
//   GET /homepage/local-client-version.json   the app's manifest for the newest package of the
//       releases folder: {"version", "build", "version_label", "assets": [one linux/x64 deb asset
//       with "file_name", "url", "sha256", "size_bytes"]}; 404 without a folder or a package
//   GET /homepage/downloads/orvanta-app_<version>-<build>_amd64.deb   a package of that folder,
//       streamed from disk with its Content-Length
//
//   GET /homepage/orv-cli-version.json   the orv command-line tool's manifest (orvCliManifest):
//       "downloads": "linux_amd64" an object with "url" and "sha256", "linux_arm64" a string, both
//       under …/downloads/orv/latest/; "version", "build" and "version_label" as set
//   GET /homepage/downloads/orv/<label>/orv-linux-<amd64|arm64>   that tool: a script that prints
//       "orv <label>" for --version
//
// The body faults of the sandbox (pieces, a stall, a cut) apply to these answers like any other.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/response.h"

namespace orvanta::sandbox {

inline constexpr char kVscodePluginManifestFile[] = "vscode-plugin-version.json";
// The extension version the sandbox publishes unless told otherwise.
inline constexpr char kDefaultVscodeExtensionVersion[] = "1.0.0";
// The product's extension id is "<publisher>.<name>".
inline constexpr char kVscodeExtensionPublisher[] = "quendel";
inline constexpr char kVscodeExtensionName[] = "orvanta";

// --- orv command-line tool ---
inline constexpr char kOrvCliManifestFile[] = "orv-cli-version.json";

// The orv release the manifest describes. The tool's address names "/latest/"; the installer puts
// the label in its place.
struct OrvCliRelease {
  std::string version = "1.4.0";
  // As it stands in the manifest ("" leaves "build" out; a number when it is one).
  std::string build = "7";
  std::string versionLabel;
  // Whether the object entry carries its digest.
  bool withSha256 = true;

  // version_label, else "<version>-<build>" unless the build is empty or "0", else the version.
  std::string label() const;
};
// --- end of orv command-line tool ---
// --- The app's releases ------------------------------------------------------------------------
inline constexpr char kAppManifestFile[] = "local-client-version.json";

// One package of the releases folder.
struct AppRelease {
  std::string fileName;  // "orvanta-app_<version>-<build>_amd64.deb"
  std::string path;
  std::string version;
  std::int64_t build = 0;
  std::uint64_t sizeBytes = 0;
  std::string sha256;
};

// The version and build a package's file name carries, or none for a name of another form.
std::optional<std::pair<std::string, std::int64_t>> parseAppPackageName(std::string_view fileName);
// ------------------------------------------------------------------------------------------------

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

  // The package of an extension version (a minimal real VSIX), and its file name and address.
  static std::string vscodeExtensionPackage(const std::string& version);
  static std::string vscodeExtensionPackagePath(const std::string& version);

  // The published orv release.
  void setOrvCliRelease(OrvCliRelease release) { orvCliRelease_ = std::move(release); }
  const OrvCliRelease& orvCliRelease() const { return orvCliRelease_; }
  // The tool published under `label` for "amd64" or "arm64", and its address below `base`.
  static std::string orvCliBinary(const std::string& label);
  static std::string orvCliBinaryPath(const std::string& label, const std::string& arch);
  // --- The app's releases ----------------------------------------------------------------------
  // The folder of app packages ("" for none: the app manifest answers 404).
  void setReleasesDirectory(std::string folder) { releasesDirectory_ = std::move(folder); }
  const std::string& releasesDirectory() const { return releasesDirectory_; }
  // The highest version, then build, of the folder's packages; read again at each call.
  std::optional<AppRelease> newestAppRelease() const;
  // ----------------------------------------------------------------------------------------------

  // The answer to GET `path` when it lies on the release host, else none. `base` is the
  // sandbox's own address.
  std::optional<platform::http::Response> answer(const std::string& path,
                                                 const std::string& base) const;

 private:
  std::optional<platform::http::Response> manifestAnswer(const std::string& fileName,
                                                         const std::string& base) const;

  std::string vscodeExtensionVersion_;
  std::map<std::string, std::string> rawManifests_;
  OrvCliRelease orvCliRelease_;

  // --- The app's releases ----------------------------------------------------------------------
  std::optional<platform::http::Response> appPackageAnswer(std::string_view fileName) const;
  std::string releasesDirectory_;
  // Digests by path, with the size and modification time they were taken at.
  struct Digest {
    std::uint64_t size = 0;
    std::int64_t modified = 0;
    std::string sha256;
  };
  mutable std::map<std::string, Digest> digests_;
  // ----------------------------------------------------------------------------------------------
};

}  // namespace orvanta::sandbox
