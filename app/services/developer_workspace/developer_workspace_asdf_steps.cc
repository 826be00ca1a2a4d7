// The installation steps around asdf: asdf itself and its shims on PATH, the plugins, the Node
// runtime of the AI command-line tools, and the Android SDK with Java. Every asdf script begins
// with the asdf preamble; only the installs of asdf versions take its lock. A line that must
// succeed ends the step with its own code, so a failure is never hidden by a later line.

#include <utility>

#include "app/services/asdf_shell_configuration.h"
#include "app/services/developer_mobile_setup_scripts.h"
#include "app/services/developer_workspace/asdf_preamble.h"
#include "app/services/developer_workspace/developer_workspace_service.h"
#include "platform/util/shell_quote.h"

namespace orvanta {
namespace {

using platform::shellSingleQuote;

// Builds the labelled shell scripts that bring asdf, its plugins, the Node runtime and the Android
// toolchain onto the machine; nothing is run here, the functions only return InstallStep values.
// Most scripts go through asdfScript, which puts the preamble in front, and open with
// kRequireAsdf, which ends the step early when asdf is not on PATH. androidSdkInstallationSteps
// chains several of these steps, and their order matters because later ones call the asdf that
// earlier ones provide. Plugin addresses come from thirdPartyAddresses_ or the caller; an empty
// one is left out of the command.
constexpr char kNodeVersion[] = "22.14.0";
constexpr char kJavaVersion[] = "temurin-17.0.13+11";
// Ends in a newline so that a body can be appended to it directly.
constexpr char kRequireAsdf[] = "command -v asdf >/dev/null 2>&1 || exit 1\n";

std::string asdfScript(const std::string& body) { return asdfPreamble() + "\n" + body; }

}  // namespace

// The shell reads a script from top to bottom, so the function text has to stand before the line
// that calls it.
InstallStep DeveloperWorkspaceService::ensureAsdfStep() {
  return InstallStep{.label = "asdf sicherstellen",
                     .script = asdfScript(std::string(kRequireAsdf) + "asdf --version\n" +
                                          asdfEnsureShellPathFunction() +
                                          "_orv_asdf_ensure_shell_path\n\n")};
}

// Has no asdf check of its own and no preamble, unlike ensureAsdfStep.
InstallStep DeveloperWorkspaceService::ensureAsdfShellPathStep() {
  return InstallStep{.label = "asdf in der Standard-Shell einrichten",
                     .script = asdfEnsureShellPathFunction() + "_orv_asdf_ensure_shell_path"};
}

InstallStep DeveloperWorkspaceService::ensureAsdfPluginsStep() const {
  std::string body = kRequireAsdf;
  for (const char* name : {"nodejs", "flutter", "java", "hugo", "python", "php"}) {
    std::string repository = thirdPartyAddresses_.asdfPluginRepository(name);
    // grep -x matches whole lines, so the add runs only for a plugin that is not listed yet, and
    // `exit $?` passes on the code of the failed add. With no repository set, java yields `asdf
    // plugin list | grep -qx java || asdf plugin add java || exit $?`.
    body += std::string("asdf plugin list | grep -qx ") + name + " || asdf plugin add " + name +
            (repository.empty() ? std::string() : " " + shellSingleQuote(repository)) +
            " || exit $?\n";
  }
  return InstallStep{.label = "asdf und Plugins sicherstellen", .script = asdfScript(body)};
}

InstallStep DeveloperWorkspaceService::addAsdfPluginStep(std::string label,
                                                         std::string pluginName,
                                                         std::optional<std::string> repositoryUrl) {
  // Quoted because the name comes from the caller; the names in ensureAsdfPluginsStep are literals
  // and go in bare.
  const std::string name = shellSingleQuote(pluginName);
  std::string add = "asdf plugin add " + name;
  if (repositoryUrl && !repositoryUrl->empty()) add += " " + shellSingleQuote(*repositoryUrl);
  // The list is read a second time after the add, so an add that returns 0 without the plugin
  // showing up still ends the step with code 1.
  std::string body = std::string(kRequireAsdf) + "asdf plugin list | grep -qx " + name + " || " +
                     add + " || exit $?\n" + "asdf plugin list | grep -qx " + name +
                     " || exit 1\n";
  return InstallStep{.label = std::move(label), .script = asdfScript(body)};
}

InstallStep DeveloperWorkspaceService::ensureNodeRuntimeStep() {
  const std::string version = kNodeVersion;
  // `asdf set -u` is tried first with its error output hidden; an asdf without that command falls
  // through to `asdf global`, and only if both fail does the step end there. The reshim comes
  // before the version calls so that the shims for node and npm exist by then.
  std::string body = std::string(kRequireAsdf) +
                     "_orv_with_asdf_install_lock asdf install nodejs " + version +
                     " || exit $?\n"
                     "asdf set -u nodejs " + version + " 2>/dev/null || asdf global nodejs " +
                     version + " || exit $?\n"
                     "asdf reshim nodejs\n"
                     "node --version\n"
                     "npm --version\n";
  return InstallStep{.label = "Node Runtime über asdf sicherstellen", .script = asdfScript(body)};
}

std::vector<InstallStep> DeveloperWorkspaceService::androidSdkInstallationSteps() const {
  // Called before any script is put together, so if it raises, the caller gets no partial list.
  thirdPartyAddresses_.requireFetchable();
  const std::string java = kJavaVersion;
  std::string javaBody = std::string(kRequireAsdf) + "asdf list java 2>/dev/null | grep -qx \"" +
                         java + "\" || _orv_with_asdf_install_lock asdf install java " + java +
                         " || exit $?\n"
                         "asdf set -u java " + java + " 2>/dev/null || asdf global java " + java +
                         " || exit $?\n"
                         "asdf reshim java 2>/dev/null || true\n"
                         "java -version\n";
  // The parentheses matter: `a || b && c` groups from the left in the shell, so without them brew
  // would install unzip even where it is already present. This text goes into its step without
  // asdfScript and so gets no preamble.
  std::string android =
      "command -v unzip >/dev/null 2>&1 || (command -v brew >/dev/null 2>&1 && brew install "
      "unzip)\n"
      "command -v curl >/dev/null 2>&1 || (command -v brew >/dev/null 2>&1 && brew install "
      "curl)\n" +
      DeveloperMobileSetupScripts::androidSdkBootstrapScript(
          thirdPartyAddresses_.androidSdkRepository) +
      "\n";
  // asdf comes first: the Java and Android steps need it.
  return {ensureBrewStep(),
          ensureAsdfInstalledThroughBrewStep(),
          ensureAsdfStep(),
          addAsdfPluginStep("Java Plugin installieren", "java",
                            thirdPartyAddresses_.asdfPluginRepository("java")),
          InstallStep{.label = "Java für Android-Builds einrichten", .script = asdfScript(javaBody)},
          InstallStep{.label = "Android SDK und Emulator einrichten", .script = std::move(android)}};
}

platform::Future<std::vector<InstallStep>>
DeveloperWorkspaceService::resolveAndroidSdkInstallationSteps() {
  // A member coroutine works on this object, so the service has to outlive the returned future.
  co_return androidSdkInstallationSteps();
}

}  // namespace orvanta
