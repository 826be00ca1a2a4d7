#pragma once

// One step of an installation or removal, and what the install and removal sessions are built
// on.

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "app/models/install_progress_models.h"
#include "app/services/shell_script_process.h"
#include "platform/async/future.h"

namespace orvanta {

// One installation or removal step: a German label ("Git installieren", shown as "Starte: <label>"
// and in the failure message) and the bash text it runs. `linuxHomebrewEnsure`: the step runs the
// Linuxbrew routine instead of its script; `linuxPrivileged`: the script runs as root.
struct InstallStep {
  std::string label;
  std::string script;
  bool linuxHomebrewEnsure = false;
  bool linuxPrivileged = false;

  bool operator==(const InstallStep&) const = default;
};

// Installs the editor extension into the given editors ("code", "cursor", "antigravity",
// "code-server"), handing each progress line to `onLine` unless `shouldCancel` answers true;
// yields one result line per editor whose command-line tool was found.
using OrvantaExtensionInstaller = std::function<platform::Future<std::vector<std::string>>(
    ScriptLineCallback onLine, std::vector<std::string> editors,
    std::function<bool()> shouldCancel)>;

// What the install and removal sessions use. Tests give step lists and extension results here;
// empty members mean the service's own.
struct InstallSessionOptions {
  static constexpr std::chrono::milliseconds kDefaultKillGrace{5000};

  // When a running step is cancelled: the time between SIGTERM and SIGKILL to its process group.
  std::chrono::milliseconds killGrace = kDefaultKillGrace;
  // The steps of a tool id, in place of the service's resolvers.
  std::function<platform::Future<std::vector<InstallStep>>(std::string toolId)> installationSteps;
  std::function<std::vector<InstallStep>(std::string toolId)> uninstallationSteps;
  // The editor extension's install and removal, in place of the service's.
  OrvantaExtensionInstaller installOrvantaExtension;
  std::function<ToolInstallSession()> uninstallOrvantaExtension;
};

// Where the installation steps download third-party installers, keys and archives from. The
// defaults are the build settings (the vendors' documented addresses); each address must be https,
// or http on this computer.
struct ThirdPartyInstallAddresses {
  std::string homebrewInstallScript;
  std::string codeServerInstallScript;
  std::string googleLinuxSigningKey;
  std::string googleChromeAptRepository;
  std::string androidSdkRepository;
  // By asdf plugin name: nodejs, flutter, java, python, php, ruby (hugo has none).
  std::map<std::string, std::string> asdfPluginRepositories;

  static ThirdPartyInstallAddresses fromBuildSettings();
  // The plugin's repository, or "" for a plugin without one.
  std::string asdfPluginRepository(const std::string& pluginName) const;
  // Throws StateError naming the first address that is neither https nor http on loopback.
  void requireFetchable() const;

  bool operator==(const ThirdPartyInstallAddresses&) const = default;
};

}  // namespace orvanta
