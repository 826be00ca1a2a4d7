#pragma once

// The sandbox's stand-ins for the third parties the tool installation steps download from, under
// /thirdparty/:
//   GET /thirdparty/homebrew/install.sh       puts a stand-in brew (shellenv, --version, a
//                                             recorded install) into /home/linuxbrew/.linuxbrew
//   GET /thirdparty/code-server/install.sh    a standalone code-server under its --prefix; with a
//                                             fake code-server it also installs that one, which
//                                             the installed code-server runs for --bind-addr
//   GET /thirdparty/code-server/fake-code-server   that fake (tools/sandbox/fake_code_server.cc)
//   GET /thirdparty/google/linux_signing_key.pub   an armored key (kSigningKeyPayload inside)
//   GET /thirdparty/google/chrome/deb/dists/stable/Release and …/Packages   an empty apt repository
//   GET /thirdparty/android/repository/commandlinetools-linux-11076708_latest.zip   stand-in
//       sdkmanager and avdmanager (made at build time)
// The asdf plugin repositories (/thirdparty/asdf/<name>.git) are addresses only.

#include <optional>
#include <string>

#include "platform/http/response.h"

namespace orvanta::sandbox {

struct ThirdPartyPaths {
  static constexpr char kHomebrewInstaller[] = "/thirdparty/homebrew/install.sh";
  static constexpr char kCodeServerInstaller[] = "/thirdparty/code-server/install.sh";
  static constexpr char kFakeCodeServer[] = "/thirdparty/code-server/fake-code-server";
  static constexpr char kSigningKey[] = "/thirdparty/google/linux_signing_key.pub";
  static constexpr char kChromeAptRepository[] = "/thirdparty/google/chrome/deb/";
  static constexpr char kAndroidRepository[] = "/thirdparty/android/repository";
  static constexpr char kAndroidToolsArchive[] =
      "/thirdparty/android/repository/commandlinetools-linux-11076708_latest.zip";
  // + "<plugin>.git"
  static constexpr char kAsdfPluginRepositories[] = "/thirdparty/asdf/";
};

// What the signing key stand-in decodes to ("gpg --dearmor").
inline constexpr char kSigningKeyPayload[] = "orvanta sandbox signing key\n";

class ThirdPartyHost {
 public:
  // The answer to GET `path` when it lies under /thirdparty/, else none; `baseUrl` is the
  // sandbox's own address ("http://127.0.0.1:<port>").
  std::optional<platform::http::Response> answer(const std::string& path,
                                                 const std::string& baseUrl) const;

  // The fake code-server program served and installed; "" for none.
  std::string fakeCodeServer;
};

}  // namespace orvanta::sandbox
