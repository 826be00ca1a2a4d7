/*
 * Answers GET paths under /homepage with manifests and downloads that are built on request or read
 * from the releases folder. answer() sorts a path by prefix and hands it to the tool, package or
 * manifest code, where none means "not mine" and a 404 is a final answer. The extension and tool
 * manifests take their digests from the functions that build the downloads, so those builders must
 * give the same bytes each time. App packages are hashed from disk instead, with the result kept
 * in digests_. That cache changes inside const methods without a lock, so calls must not overlap.
 */
#include "tools/sandbox/release_host.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/util/path_segment.h"
#include "platform/util/sha256.h"

namespace orvanta::sandbox {
namespace {

namespace http = platform::http;

// These prefixes nest: a path below kOrvDownloads also starts with kDownloads and kHomepage. Code
// that tests them has to go from the longest to the shortest.
constexpr std::string_view kHomepage = "/homepage/";
constexpr std::string_view kDownloads = "/homepage/downloads/";
constexpr std::string_view kPackagePrefix = "orvanta-";
constexpr std::string_view kPackageSuffix = ".vsix";
constexpr std::string_view kOrvDownloads = "/homepage/downloads/orv/";

// A version that names a package: letters, digits, ".", "-" and "+".
bool isPlainVersion(std::string_view version) {
  // The accepted set has no slash, quote, space or markup character, so a version that passes can
  // stand unescaped in a path, the tool's shell script and the package's XML.
  if (version.empty()) return false;
  for (char c : version) {
    bool plain = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                 c == '.' || c == '-' || c == '+';
    if (!plain) return false;
  }
  return true;
}

// A zip archive of `files` (name, content), stored without compression, with a fixed time so
// that the same files give the same bytes (and the manifest's digest holds across runs).
std::string storedZip(const std::vector<std::pair<std::string, std::string>>& files) {
  // The local records and the central directory grow side by side in one pass, and the directory
  // is appended at the end. Sizes and offsets must fit 32 bits, name lengths and the number of
  // files 16 bits, as the casts cut off anything above.
  std::string archive;
  std::string directory;
  // Zip fields are little-endian whatever the machine: 0x04034b50 comes out as the bytes 50 4b 03
  // 04, which is "PK" and 3, 4.
  auto put16 = [](std::string& out, uint32_t value) {
    out.push_back(static_cast<char>(value & 0xFF));
    out.push_back(static_cast<char>((value >> 8) & 0xFF));
  };
  auto put32 = [&put16](std::string& out, uint32_t value) {
    put16(out, value & 0xFFFF);
    put16(out, value >> 16);
  };
  // DOS time keeps the hour from bit 11 up, the minutes from bit 5 and half the seconds below: 9
  // << 11 is 0x4800. The date keeps years since 1980 from bit 9, the month from bit 5 and the day
  // below: 46, 1 and 15 give 0x5C2F.
  constexpr uint32_t kDosTime = 9u << 11;                                  // 09:00:00
  constexpr uint32_t kDosDate = ((2026u - 1980u) << 9) | (1u << 5) | 15u;  // 2026-01-15
  for (const auto& [name, content] : files) {
    const uint32_t crc = static_cast<uint32_t>(crc32(crc32(0L, Z_NULL, 0),
                                                     reinterpret_cast<const Bytef*>(content.data()),
                                                     static_cast<uInt>(content.size())));
    // Must be taken before the header is written, since the directory entry points at the header's
    // first byte. The first file gets 0, the second 30 plus the first one's name and content
    // lengths.
    const uint32_t offset = static_cast<uint32_t>(archive.size());
    const uint32_t size = static_cast<uint32_t>(content.size());
    // The local header, then the data.
    put32(archive, 0x04034b50);
    put16(archive, 20);  // version needed: 2.0
    put16(archive, 0);   // flags
    put16(archive, 0);   // stored
    put16(archive, kDosTime);
    put16(archive, kDosDate);
    put32(archive, crc);
    // Compressed and plain size, equal because the data is stored as it is.
    put32(archive, size);
    put32(archive, size);
    put16(archive, static_cast<uint32_t>(name.size()));
    put16(archive, 0);
    archive += name;
    archive += content;
    // Its entry in the central directory.
    put32(directory, 0x02014b50);
    // The 3 in the high byte makes readers take the upper half of the external attributes below as
    // a Unix file mode.
    put16(directory, (3u << 8) | 20);  // made by: Unix, 2.0
    put16(directory, 20);
    put16(directory, 0);
    put16(directory, 0);
    put16(directory, kDosTime);
    put16(directory, kDosDate);
    put32(directory, crc);
    put32(directory, size);
    put32(directory, size);
    put16(directory, static_cast<uint32_t>(name.size()));
    put16(directory, 0);               // extra
    put16(directory, 0);               // comment
    put16(directory, 0);               // disk
    put16(directory, 0);               // internal attributes
    put32(directory, 0100644u << 16);  // external: a regular file, rw-r--r--
    put32(directory, offset);
    directory += name;
  }
  // Taken before the directory is appended, so it is where the directory starts and not where it
  // ends.
  const uint32_t directoryOffset = static_cast<uint32_t>(archive.size());
  archive += directory;
  // The end record: two disk numbers, the entry count for this disk and in total, the directory's
  // size and start, and an empty archive comment.
  put32(archive, 0x06054b50);
  put16(archive, 0);
  put16(archive, 0);
  put16(archive, static_cast<uint32_t>(files.size()));
  put16(archive, static_cast<uint32_t>(files.size()));
  put32(archive, static_cast<uint32_t>(directory.size()));
  put32(archive, directoryOffset);
  put16(archive, 0);
  return archive;
}

}  // namespace

// --- orv command-line tool ---
std::string OrvCliRelease::label() const {
  // The default release gives "1.4.0-7", and with build "0" just "1.4.0". With neither a label nor
  // a version the result is empty, even when a build is set.
  if (!versionLabel.empty()) return versionLabel;
  if (!version.empty() && !build.empty() && build != "0") return version + "-" + build;
  return version;
}

// The script ignores its arguments, so it prints the label however it is called. The label stands
// in single quotes and must not contain one itself.
std::string ReleaseHost::orvCliBinary(const std::string& label) {
  return "#!/bin/sh\necho 'orv " + label + "'\n";
}

std::string ReleaseHost::orvCliBinaryPath(const std::string& label, const std::string& arch) {
  return std::string(kOrvDownloads) + label + "/orv-linux-" + arch;
}

namespace {

// Both addresses name "latest", yet the digest is that of the script for release.label(). It
// therefore matches the download only once the label has replaced "latest": by default it covers
// the script printing "orv 1.4.0-7", while the address as written gives one printing "orv latest".
nlohmann::json orvCliManifest(const OrvCliRelease& release, const std::string& base) {
  nlohmann::json manifest = {{"version", release.version}};
  if (!release.build.empty()) {
    // Build "7" becomes the JSON number 7, while "7b" stays a string.
    bool numeric = release.build.find_first_not_of("0123456789") == std::string::npos;
    manifest["build"] = numeric ? nlohmann::json(std::stoll(release.build))
                                : nlohmann::json(release.build);
  }
  if (!release.versionLabel.empty()) manifest["version_label"] = release.versionLabel;
  nlohmann::json amd64 = {{"url", base + ReleaseHost::orvCliBinaryPath("latest", "amd64")}};
  if (release.withSha256) {
    amd64["sha256"] = platform::sha256Hex(ReleaseHost::orvCliBinary(release.label()));
  }
  // The two entries differ in form on purpose of the manifest's contract: amd64 is an object,
  // arm64 a bare address without a digest.
  manifest["downloads"] = {{"linux_amd64", amd64},
                           {"linux_arm64", base + ReleaseHost::orvCliBinaryPath("latest", "arm64")}};
  return manifest;
}

std::optional<http::Response> orvCliBinaryAnswer(std::string_view rest) {
  // Only the first slash splits label from file; a further one stays in the file name and fails
  // the comparison below. Both architectures get the same script.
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
  // An empty string still counts as a body and is served with 200; only an absent value brings the
  // default back.
  if (body) {
    rawManifests_[fileName] = std::move(*body);
  } else {
    rawManifests_.erase(fileName);
  }
}

// Built anew at each call, once for the manifest's digest and once for the download. The ordered
// JSON type keeps the keys as written here, and the fixed zip time does the rest to keep both
// results equal.
std::string ReleaseHost::vscodeExtensionPackage(const std::string& version) {
  // A minimal extension as code-server and the editors install it: the package manifest under
  // extension/, the package's own manifest and its content types. It contributes nothing.
  const nlohmann::ordered_json manifest = {
      {"name", kVscodeExtensionName},
      {"displayName", "Orvanta"},
      {"description", "Project workflows of the Orvanta sandbox."},
      {"publisher", kVscodeExtensionPublisher},
      {"version", version},
      {"engines", {{"vscode", "^1.60.0"}}},
      {"categories", {"Other"}},
      {"contributes", nlohmann::json::object()}};
  // Identity repeats the name, version and publisher of package.json, so a change to one manifest
  // has to be made in the other. The version is inserted unescaped.
  const std::string packageManifest =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
      "<PackageManifest Version=\"2.0.0\" "
      "xmlns=\"http://schemas.microsoft.com/developer/vsx-schema/2011\" "
      "xmlns:d=\"http://schemas.microsoft.com/developer/vsx-schema-design/2011\">\n"
      "  <Metadata>\n"
      "    <Identity Language=\"en-US\" Id=\"" +
      std::string(kVscodeExtensionName) + "\" Version=\"" + version + "\" Publisher=\"" +
      std::string(kVscodeExtensionPublisher) +
      "\"/>\n"
      "    <DisplayName>Orvanta</DisplayName>\n"
      "    <Description xml:space=\"preserve\">Project workflows of the Orvanta "
      "sandbox.</Description>\n"
      "    <Categories>Other</Categories>\n"
      "    <Properties>\n"
      "      <Property Id=\"Microsoft.VisualStudio.Code.Engine\" Value=\"^1.60.0\"/>\n"
      "    </Properties>\n"
      "  </Metadata>\n"
      "  <Installation>\n"
      "    <InstallationTarget Id=\"Microsoft.VisualStudio.Code\"/>\n"
      "  </Installation>\n"
      "  <Dependencies/>\n"
      "  <Assets>\n"
      "    <Asset Type=\"Microsoft.VisualStudio.Code.Manifest\" Path=\"extension/package.json\" "
      "Addressable=\"true\"/>\n"
      "  </Assets>\n"
      "</PackageManifest>\n";
  const std::string contentTypes =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
      "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
      "<Default Extension=\".json\" ContentType=\"application/json\"/>"
      "<Default Extension=\".vsixmanifest\" ContentType=\"text/xml\"/>"
      "</Types>\n";
  return storedZip({{"extension.vsixmanifest", packageManifest},
                    {"[Content_Types].xml", contentTypes},
                    {"extension/package.json", manifest.dump(2) + "\n"}});
}

// The counterpart of the prefix and suffix test in answer(), which cuts the version back out of
// this address.
std::string ReleaseHost::vscodeExtensionPackagePath(const std::string& version) {
  return std::string(kDownloads) + std::string(kPackagePrefix) + version +
         std::string(kPackageSuffix);
}

std::optional<http::Response> ReleaseHost::manifestAnswer(const std::string& fileName,
                                                          const std::string& base) const {
  // Looked up first, so a raw body also wins where the default would be a 404. It is sent as it
  // is, without a check that it is JSON.
  auto raw = rawManifests_.find(fileName);
  if (raw != rawManifests_.end()) {
    return http::Response::text(200, raw->second, "application/json; charset=utf-8");
  }
  if (fileName == kOrvCliManifestFile) {
    return http::Response::json(200, orvCliManifest(orvCliRelease_, base));
  }
  if (fileName == kAppManifestFile) {
    std::optional<AppRelease> release = newestAppRelease();
    if (!release) return http::Response::text(404, "");
    return http::Response::json(
        200, {{"version", release->version},
              {"build", release->build},
              {"version_label", release->version + "-" + std::to_string(release->build)},
              {"assets",
               nlohmann::json::array({{{"platform", "linux"},
                                       {"arch", "x64"},
                                       {"installer_type", "deb"},
                                       {"file_name", release->fileName},
                                       {"url", base + std::string(kDownloads) + release->fileName},
                                       {"sha256", release->sha256},
                                       {"size_bytes", release->sizeBytes}}})}});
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
  // Not a known manifest; answer() decides whether the name still deserves a 404.
  return std::nullopt;
}


// --- The app's releases --------------------------------------------------------------------------

namespace {

constexpr std::string_view kAppPackagePrefix = "orvanta-app_";
constexpr std::string_view kAppPackageSuffix = "_amd64.deb";
// Bounds the memory for hashing and for streaming: a package is never held whole.
constexpr size_t kPackagePieceSize = 256 * 1024;

bool allDigits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Whether (version a, build a) lies above (version b, build b): dotted numbers, then the build.
bool newer(const AppRelease& a, const AppRelease& b) {
  // Splits at the dots and counts a part that is not purely digits as 0: "1.10.0" gives 1, 10, 0
  // and "1.4-rc.2" gives 1, 0, 2.
  auto parts = [](std::string_view text) {
    std::vector<std::uint64_t> out;
    size_t start = 0;
    while (true) {
      size_t dot = text.find('.', start);
      std::string_view part = text.substr(start, dot == std::string_view::npos ? dot : dot - start);
      out.push_back(allDigits(part) ? std::stoull(std::string(part)) : 0);
      if (dot == std::string_view::npos) break;
      start = dot + 1;
    }
    return out;
  };
  std::vector<std::uint64_t> x = parts(a.version);
  std::vector<std::uint64_t> y = parts(b.version);
  // Pads the shorter list with zeros, so "1.4" and "1.4.0" are equal and the build decides.
  // Comparing numbers rather than text puts 1.10.0 above 1.9.3.
  x.resize(std::max(x.size(), y.size()));
  y.resize(x.size());
  if (x != y) return x > y;
  return a.build > b.build;
}

// A file read piece by piece as the server asks for them.
struct PackageStream {
  // Takes ownership of the descriptor and closes it on destruction. Copying is ruled out because
  // two owners would close the same number twice.
  explicit PackageStream(int fd) : fd(fd) {}
  ~PackageStream() {
    if (fd >= 0) ::close(fd);
  }
  PackageStream(const PackageStream&) = delete;
  PackageStream& operator=(const PackageStream&) = delete;
  int fd;
};

}  // namespace

std::optional<std::pair<std::string, std::int64_t>> parseAppPackageName(std::string_view fileName) {
  // The strict length test leaves at least one character between prefix and suffix, and keeps the
  // two from overlapping in the cuts below.
  if (fileName.size() <= kAppPackagePrefix.size() + kAppPackageSuffix.size() ||
      fileName.substr(0, kAppPackagePrefix.size()) != kAppPackagePrefix ||
      fileName.substr(fileName.size() - kAppPackageSuffix.size()) != kAppPackageSuffix) {
    return std::nullopt;
  }
  std::string_view middle = fileName.substr(
      kAppPackagePrefix.size(), fileName.size() - kAppPackagePrefix.size() - kAppPackageSuffix.size());
  // The last dash splits, so a version may hold dashes itself:
  // "orvanta-app_1.4.0-rc1-12_amd64.deb" gives "1.4.0-rc1" and 12.
  size_t dash = middle.rfind('-');
  if (dash == std::string_view::npos || dash == 0) return std::nullopt;
  std::string_view version = middle.substr(0, dash);
  std::string_view build = middle.substr(dash + 1);
  // At most 12 digits keeps the build well inside 64 bits, so the conversion below cannot
  // overflow.
  if (!allDigits(build) || build.size() > 12 || !isPlainVersion(version)) return std::nullopt;
  return std::make_pair(std::string(version), std::stoll(std::string(build)));
}

std::optional<AppRelease> ReleaseHost::newestAppRelease() const {
  if (releasesDirectory_.empty()) return std::nullopt;
  std::optional<AppRelease> newest;
  std::error_code error;
  // With the error code, a folder that is missing or cannot be opened gives an empty loop, and so
  // no release, instead of an exception.
  for (const auto& entry : std::filesystem::directory_iterator(releasesDirectory_, error)) {
    std::string name = entry.path().filename().string();
    std::optional<std::pair<std::string, std::int64_t>> parsed = parseAppPackageName(name);
    if (!parsed || !entry.is_regular_file(error)) continue;
    AppRelease release;
    release.fileName = name;
    release.path = entry.path().string();
    release.version = parsed->first;
    release.build = parsed->second;
    // Only a strictly newer package replaces the current one; of two that rank equal, the first
    // one listed stays.
    if (!newest || newer(release, *newest)) newest = std::move(release);
  }
  if (!newest) return std::nullopt;
  struct stat info {};
  if (::stat(newest->path.c_str(), &info) != 0) return std::nullopt;
  newest->sizeBytes = static_cast<std::uint64_t>(info.st_size);
  // Creates an empty entry for a path seen for the first time; its empty digest forces the hashing
  // below. If reading fails, the entry stays as it was and the next call tries again.
  Digest& digest = digests_[newest->path];
  // The file is hashed again only when its size or its modification time in nanoseconds differs
  // from the stored pair; otherwise a manifest request costs one stat for the package, not a full
  // read.
  if (digest.sha256.empty() || digest.size != newest->sizeBytes ||
      digest.modified != static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 +
                             info.st_mtim.tv_nsec) {
    int fd = ::open(newest->path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    PackageStream file(fd);
    platform::Sha256 sha;
    std::string buffer(kPackagePieceSize, '\0');
    for (;;) {
      ssize_t n = ::read(fd, buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::nullopt;
      if (n == 0) break;
      sha.update(std::string_view(buffer.data(), static_cast<size_t>(n)));
    }
    // Stores the size and time read before hashing. If a write during the hashing changes either,
    // the next call sees the difference and hashes again.
    digest.size = newest->sizeBytes;
    digest.modified = static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 +
                      info.st_mtim.tv_nsec;
    digest.sha256 = sha.finishHex();
  }
  newest->sha256 = digest.sha256;
  return newest;
}

std::optional<http::Response> ReleaseHost::appPackageAnswer(std::string_view fileName) const {
  // The name is checked before it is joined to the folder, so only names of the package form are
  // ever opened.
  if (releasesDirectory_.empty() || !platform::isPlainPathSegment(fileName) ||
      !parseAppPackageName(fileName)) {
    return std::nullopt;
  }
  std::string path = releasesDirectory_ + "/" + std::string(fileName);
  // O_NOFOLLOW makes the open fail when the name itself is a symbolic link, which ends as a 404 in
  // answer().
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  // Owns the descriptor from here on, so the early return below closes it too. The callback shares
  // this ownership and keeps the file open as long as it lives.
  auto stream = std::make_shared<PackageStream>(fd);
  struct stat info {};
  // Asks the open descriptor, not the path, so type and size belong to the very file being
  // streamed even if the name is replaced meanwhile.
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  http::Headers headers;
  headers.set("Content-Type", "application/vnd.debian.binary-package");
  http::Response response = http::Response::streamed(
      200, std::move(headers), [stream]() -> platform::Future<std::optional<std::string>> {
        std::string piece(kPackagePieceSize, '\0');
        ssize_t n;
        do {
          n = ::read(stream->fd, piece.data(), piece.size());
        } while (n < 0 && errno == EINTR);
        if (n < 0) throw std::runtime_error("sandbox: the package cannot be read");
        // An empty optional ends the body. Read in full pieces, a 600 KiB package gives 262144,
        // 262144 and 90112 bytes, then the end.
        if (n == 0) return platform::Future<std::optional<std::string>>::ready(std::nullopt);
        piece.resize(static_cast<size_t>(n));
        return platform::Future<std::optional<std::string>>::ready(std::move(piece));
      });
  response.streamedLength = static_cast<std::uint64_t>(info.st_size);
  return response;
}

// -------------------------------------------------------------------------------------------------

std::optional<http::Response> ReleaseHost::answer(const std::string& path,
                                                  const std::string& base) const {
  std::string_view rest(path);
  // Has to come before the kDownloads test, which matches these paths too and would turn them into
  // 404s.
  if (rest.substr(0, kOrvDownloads.size()) == kOrvDownloads) {
    std::optional<http::Response> tool = orvCliBinaryAnswer(rest.substr(kOrvDownloads.size()));
    return tool ? *tool : http::Response::text(404, "");
  }
  if (rest.substr(0, kDownloads.size()) == kDownloads) {
    std::string_view file = rest.substr(kDownloads.size());
    // More than prefix plus suffix means at least one character of version: "orvanta-1.2.0.vsix"
    // gives "1.2.0".
    if (file.size() > kPackagePrefix.size() + kPackageSuffix.size() &&
        file.substr(0, kPackagePrefix.size()) == kPackagePrefix &&
        file.substr(file.size() - kPackageSuffix.size()) == kPackageSuffix) {
      std::string version(file.substr(
          kPackagePrefix.size(), file.size() - kPackagePrefix.size() - kPackageSuffix.size()));
      // Any well-formed version gets a package, not just the published one, so an address from an
      // earlier manifest keeps working after the version changes.
      if (isPlainVersion(version)) {
        return http::Response::text(200, vscodeExtensionPackage(version),
                                    "application/octet-stream");
      }
    }
    // App packages share the "orvanta-" start but end in ".deb", so they pass the test above and
    // are looked up here.
    if (std::optional<http::Response> package = appPackageAnswer(file)) return package;
    return http::Response::text(404, "");
  }
  if (rest.substr(0, kHomepage.size()) == kHomepage) {
    std::string_view file = rest.substr(kHomepage.size());
    // Manifests lie directly under /homepage/; a name with a further slash falls through to none.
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
  // None, unlike a 404, leaves the path to the caller, as for a homepage name that is no manifest
  // and does not end in ".json".
  return std::nullopt;
}

}  // namespace orvanta::sandbox
