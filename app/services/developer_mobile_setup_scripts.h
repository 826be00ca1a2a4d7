#pragma once

// The Android SDK set-up as bash: the command-line tools from Google's Android SDK repository, the
// SDK packages and the system image for this machine's processor, the environment block in the
// shell start-up file, and the default emulator.

#include <string>

namespace orvanta {

class DeveloperMobileSetupScripts {
 public:
  DeveloperMobileSetupScripts() = delete;

  // The default emulator.
  static constexpr char kAvdName[] = "orvanta_api_35_pixel";
  static constexpr char kCommandLineToolsArchive[] = "commandlinetools-linux-11076708_latest.zip";

  // "set -euo pipefail", the dev_android_* functions and the main part; the command-line tools
  // come from `repositoryUrl` (Google's Android SDK repository, the build setting by default).
  static std::string androidSdkBootstrapScript(const std::string& repositoryUrl);
  static std::string androidSdkBootstrapScript();
  // The SDK packages, each as two spaces, the name in double quotes, " \", joined by line breaks.
  static std::string androidSdkPackagesScript();
};

}  // namespace orvanta
