/*
 * Answers downloads under /thirdparty/ from embedded texts and, for the fake code-server, from a
 * file on disk. The lookup is a chain of exact path comparisons, so a path under the prefix that
 * matches none gets a 404, while a path outside it gets no answer and is left to the caller. The
 * host keeps no state between calls apart from the configured fake's file name.
 */
#include "tools/sandbox/third_party_host.h"

#include <fstream>
#include <sstream>
#include <string_view>

#include "platform/util/base64.h"

namespace orvanta::sandbox {
namespace third_party_files {
// Without extern, a const at namespace scope would be private to its own source file and could not
// be linked from here.
extern const std::string kHomebrewInstaller;
extern const std::string kCodeServerInstaller;
extern const std::string kAndroidToolsArchive;
}  // namespace third_party_files

namespace {

namespace http = platform::http;

std::string armoredSigningKey() {
  return "-----BEGIN PGP PUBLIC KEY BLOCK-----\n\n" + platform::base64Encode(kSigningKeyPayload) +
         "\n-----END PGP PUBLIC KEY BLOCK-----\n";
}

}  // namespace

std::optional<http::Response> ThirdPartyHost::answer(const std::string& path,
                                                     const std::string& baseUrl) const {
  if (path.rfind("/thirdparty/", 0) != 0) return std::nullopt;
  const std::string apt = ThirdPartyPaths::kChromeAptRepository;
  if (path == ThirdPartyPaths::kHomebrewInstaller) {
    return http::Response::text(200, third_party_files::kHomebrewInstaller, "text/x-shellscript");
  }
  if (path == ThirdPartyPaths::kCodeServerInstaller) {
    // The installer fetches the fake from here, when there is one.
    std::string script = third_party_files::kCodeServerInstaller;
    // Without a fake the placeholder becomes an empty string, so the marker itself doesn't reach
    // the script. Just its first occurrence is replaced.
    std::string fake = fakeCodeServer.empty() ? "" : baseUrl + ThirdPartyPaths::kFakeCodeServer;
    const std::string placeholder = "@FAKE_CODE_SERVER_URL@";
    if (size_t at = script.find(placeholder); at != std::string::npos) {
      script.replace(at, placeholder.size(), fake);
    }
    return http::Response::text(200, script, "text/x-shellscript");
  }
  // With no fake configured, this path falls through to the final 404.
  if (path == ThirdPartyPaths::kFakeCodeServer && !fakeCodeServer.empty()) {
    // Opened anew for each request, so a program replaced on disk is served without a restart.
    // Binary mode keeps its bytes unchanged.
    std::ifstream in(fakeCodeServer, std::ios::binary);
    if (!in) return http::Response::text(404, "");
    std::ostringstream program;
    program << in.rdbuf();
    return http::Response::text(200, program.str(), "application/octet-stream");
  }
  if (path == ThirdPartyPaths::kSigningKey) {
    return http::Response::text(200, armoredSigningKey(), "application/pgp-keys");
  }
  if (path == apt + "dists/stable/Release") {
    return http::Response::text(200, "Origin: Orvanta Sandbox\nSuite: stable\nComponents: main\n");
  }
  // An empty list is a valid package index with no packages in it.
  if (path == apt + "dists/stable/main/binary-amd64/Packages") return http::Response::text(200, "");
  if (path == ThirdPartyPaths::kAndroidToolsArchive) {
    return http::Response::text(200, third_party_files::kAndroidToolsArchive, "application/zip");
  }
  return http::Response::text(404, "");
}

}  // namespace orvanta::sandbox
