// Install and removal sessions of the tools, the installation steps' resolver and the per-tool
// table, and the steps of Google Chrome, IntelliJ IDEA, the AI command-line tools and code-server.

#include <utility>

#include "app/core/state_error.h"
#include "app/models/json_fields.h"
#include "app/services/developer_workspace/asdf_preamble.h"
#include "app/services/developer_workspace/developer_workspace_service.h"
#include "app/services/developer_workspace/tool_install_session_runner.h"
#include "app/services/orv_cli_shell_configuration.h"
#include "app/utils/url_transport.h"
#include "build_values.h"
#include "platform/util/shell_quote.h"

namespace orvanta {
namespace {

using platform::shellSingleQuote;

// Sets only the label and the script, so linuxPrivileged and linuxHomebrewEnsure keep their
// defaults. The scripts passed in call brew by its bare name, which is why the lists below put
// ensureBrewStep before such a step.
InstallStep brewCommandStep(std::string label, std::string script) {
  return InstallStep{.label = std::move(label), .script = std::move(script)};
}

}  // namespace

// Copies the build values unchecked. The check comes later, in requireFetchable, which the code
// that builds download steps calls before it uses an address.
ThirdPartyInstallAddresses ThirdPartyInstallAddresses::fromBuildSettings() {
  ThirdPartyInstallAddresses addresses;
  addresses.homebrewInstallScript = build_values::kHomebrewInstallScriptUrl;
  addresses.codeServerInstallScript = build_values::kCodeServerInstallScriptUrl;
  addresses.googleLinuxSigningKey = build_values::kGoogleLinuxSigningKeyUrl;
  addresses.googleChromeAptRepository = build_values::kGoogleChromeAptRepositoryUrl;
  addresses.androidSdkRepository = build_values::kAndroidSdkRepositoryUrl;
  // The keys are asdf's plugin names, not tool ids: "asdf-plugin-java" is looked up as "java".
  // Hugo has no entry, and the tool table asks for no repository there.
  addresses.asdfPluginRepositories = {
      {"nodejs", build_values::kAsdfPluginNodejsUrl}, {"flutter", build_values::kAsdfPluginFlutterUrl},
      {"java", build_values::kAsdfPluginJavaUrl},     {"python", build_values::kAsdfPluginPythonUrl},
      {"php", build_values::kAsdfPluginPhpUrl},       {"ruby", build_values::kAsdfPluginRubyUrl},
  };
  return addresses;
}

// An unknown name gives an empty string instead of an exception, so a caller has to know which
// plugins have an entry.
std::string ThirdPartyInstallAddresses::asdfPluginRepository(const std::string& pluginName) const {
  auto it = asdfPluginRepositories.find(pluginName);
  return it == asdfPluginRepositories.end() ? std::string() : it->second;
}

// Throws StateError at the first address that is refused and names it. The check covers the whole
// set, whatever tool is wanted: a refused Android SDK address also stops the steps for git.
void ThirdPartyInstallAddresses::requireFetchable() const {
  auto check = [](const std::string& url) {
    if (!isFetchableUrl(json_fields::trimmed(url))) {
      throw StateError("Download-Adresse nicht erlaubt: " + url);
    }
  };
  // The members are listed by hand, so a new address field is checked only once it is added here.
  // The list holds pointers, which avoids copying the strings.
  for (const std::string* url : {&homebrewInstallScript, &codeServerInstallScript,
                                 &googleLinuxSigningKey, &googleChromeAptRepository,
                                 &androidSdkRepository}) {
    check(*url);
  }
  for (const auto& [name, url] : asdfPluginRepositories) check(url);
}

// Installation and removal share one runner and differ only in the Kind passed to it. The runner
// gets this service by reference.
ToolInstallSession DeveloperWorkspaceService::installTool(std::string toolId) {
  return ToolInstallSessionRunner::start(*this, ToolInstallSessionRunner::Kind::install,
                                         std::move(toolId));
}

ToolInstallSession DeveloperWorkspaceService::uninstallTool(std::string toolId) {
  // This id has a removal session of its own and must be caught before the general runner is
  // started.
  if (toolId == "orvanta-extension") return uninstallOrvantaExtension();
  return ToolInstallSessionRunner::start(*this, ToolInstallSessionRunner::Kind::removal,
                                         std::move(toolId));
}

// Chooses the steps in this order: the injected resolver, the tools whose steps depend on the
// state of the computer, then the fixed table. The id is taken by value, so it stays alive in the
// coroutine across each co_await.
platform::Future<std::vector<InstallStep>> DeveloperWorkspaceService::resolveInstallationSteps(
    std::string toolId) {
  // A resolver set here replaces everything below for each tool id, including the address check
  // that the table makes.
  if (installSessions_.installationSteps) {
    co_return co_await installSessions_.installationSteps(std::move(toolId));
  }
  // There are three cases for orv. Installed with the shell path configured gives the update
  // steps; installed without it gives only the path step. Not installed falls through to the
  // table, which installs orv and then sets the path.
  if (toolId == "orv") {
    bool installed = co_await orvCliIsInstalled();
    if (installed) {
      bool configured = co_await orvCliDefaultShellPathIsConfigured();
      if (configured) co_return orvCliUpdateSteps();
      co_return std::vector<InstallStep>{ensureOrvCliShellPathStep()};
    }
  } else if (toolId == "android-sdk") {
    // Returns before the table is reached, so the table's own "android-sdk" entry serves only
    // callers that ask the table directly.
    co_return co_await resolveAndroidSdkInstallationSteps();
  }
  co_return unixInstallationStepsFor(toolId);
}

// Maps a tool id to its steps in the order they have to run. An unknown id gives an empty list,
// not an error, while a refused download address throws before any id is compared.
std::vector<InstallStep> DeveloperWorkspaceService::unixInstallationStepsFor(
    const std::string& toolId) const {
  // Every step that downloads takes its address from here: none may lead elsewhere than https
  // or this computer.
  thirdPartyAddresses_.requireFetchable();
  // Builds the three steps the plugin tools share: Homebrew, asdf, then the plugin itself. The
  // repository is looked up before the name is moved into the last step. Without a repository the
  // step gets nullopt, which is not the same as an empty address.
  auto plugin = [this](std::string label, std::string name, bool withRepository) {
    std::optional<std::string> repository;
    if (withRepository) repository = thirdPartyAddresses_.asdfPluginRepository(name);
    return std::vector<InstallStep>{ensureBrewStep(), ensureAsdfStep(),
                                    addAsdfPluginStep(std::move(label), std::move(name),
                                                      std::move(repository))};
  };
  if (toolId == "brew") return {ensureBrewStep()};
  if (toolId == "git") return {ensureBrewStep(), brewCommandStep("Git installieren", "brew install git")};
  if (toolId == "asdf") {
    return {ensureBrewStep(), brewCommandStep("asdf über Brew installieren", "brew install asdf"),
            ensureAsdfShellPathStep()};
  }
  // Reached for a computer without orv: the CLI is installed first, then its shell path is set up.
  if (toolId == "orv") {
    return {unixOrvCliInstallStep("orv CLI installieren"), ensureOrvCliShellPathStep()};
  }
  if (toolId == "code-server") return {unixCodeServerInstallStep()};
  if (toolId == "asdf-plugin-nodejs") return plugin("Node.js Plugin installieren", "nodejs", true);
  if (toolId == "asdf-plugin-flutter") return plugin("Flutter Plugin installieren", "flutter", true);
  if (toolId == "asdf-plugin-java") return plugin("Java Plugin installieren", "java", true);
  // The flag is false because the address map has no "hugo" entry; with true the step would get an
  // empty string as its repository.
  if (toolId == "asdf-plugin-hugo") return plugin("Hugo Plugin installieren", "hugo", false);
  if (toolId == "asdf-plugin-python") return plugin("Python Plugin installieren", "python", true);
  if (toolId == "asdf-plugin-php") return plugin("PHP Plugin installieren", "php", true);
  if (toolId == "asdf-plugin-ruby") return plugin("Ruby Plugin installieren", "ruby", true);
  if (toolId == "docker") {
    return {ensureBrewStep(),
            brewCommandStep("Docker installieren", "brew install docker docker-compose")};
  }
  // The cask is tried first and the plain formula only when that fails, so the step fails only if
  // both do. Antigravity and VS Code below follow the same pattern.
  if (toolId == "cursor") {
    return {ensureBrewStep(), brewCommandStep("Cursor installieren",
                                              "brew install --cask cursor || brew install cursor")};
  }
  if (toolId == "antigravity") {
    return {ensureBrewStep(),
            brewCommandStep("Antigravity installieren",
                            "brew install --cask antigravity-ide || brew install antigravity-ide")};
  }
  if (toolId == "code") {
    return {ensureBrewStep(),
            brewCommandStep("VS Code installieren",
                            "brew install --cask visual-studio-code || brew install vscode")};
  }
  if (toolId == "chrome") return {chromeInstallStep()};
  if (toolId == "idea") return {intellijInstallStep()};
  // The order matters: each step builds on the ones before it, and the last one ends with code 127
  // if npm cannot be found. Only that last step differs between the two tools.
  if (toolId == "claude" || toolId == "codex") {
    // The Node runtime comes from asdf, which the tool needs whether or not it is there yet.
    return {ensureBrewStep(),
            ensureAsdfInstalledThroughBrewStep(),
            ensureAsdfStep(),
            ensureAsdfPluginsStep(),
            ensureNodeRuntimeStep(),
            toolId == "claude"
                ? npmGlobalInstallStep("Claude Code CLI installieren", "@anthropic-ai/claude-code")
                : npmGlobalInstallStep("Codex CLI installieren", "@openai/codex")};
  }
  if (toolId == "android-sdk") return androidSdkInstallationSteps();
  return {};
}

// The script itself installs nothing: it prints the version of an existing brew or fails. The
// linuxHomebrewEnsure flag is what sets this step apart from an ordinary script step.
InstallStep DeveloperWorkspaceService::ensureBrewStep() {
  return InstallStep{.label = "Homebrew sicherstellen",
                     .script = "command -v brew >/dev/null 2>&1 && brew --version",
                     .linuxHomebrewEnsure = true};
}

// Runs brew only when no asdf command is found after the preamble, so an asdf that is already
// there is left alone and the step can be repeated.
InstallStep DeveloperWorkspaceService::ensureAsdfInstalledThroughBrewStep() {
  return InstallStep{
      .label = "asdf über Brew installieren",
      .script = asdfPreamble() + "\ncommand -v asdf >/dev/null 2>&1 || brew install asdf\n"};
}

// Installs a package into the Node runtime that asdf provides. The check up front turns a missing
// npm into a readable message and code 127, the shell's code for a command not found. The reshim
// runs only after a successful install; without it asdf would have no shim for the new command.
InstallStep DeveloperWorkspaceService::npmGlobalInstallStep(std::string label,
                                                             std::string package) {
  return InstallStep{
      .label = std::move(label),
      .script = asdfPreamble() +
                "\ncommand -v npm >/dev/null 2>&1 || { echo \"npm nicht im PATH (asdf shims "
                "fehlen)\"; exit 127; }\n"
                "npm install -g " +
                shellSingleQuote(package) + " && asdf reshim nodejs\n"};
}

// Adds Google's package source and installs Chrome from it, or ends with success at once if either
// Chrome command exists. It is privileged because it writes below /usr/share and /etc/apt and
// installs packages.
InstallStep DeveloperWorkspaceService::chromeInstallStep() const {
  // The first path takes the key as downloaded, the second its binary form from gpg. The source
  // entry names the second in signed-by, so both uses of that path have to stay the same.
  const std::string keyFile = "/usr/share/keyrings/google-linux-signing-key.pub";
  const std::string keyring = "/usr/share/keyrings/google-linux-signing-keyring.gpg";
  // With set -e a failed download stops the script before the source list is written. The --yes
  // option and the single > overwrite what an earlier run left, so repeating the step adds no
  // second entry. The package lists have to be refreshed before the install, or apt would not know
  // the new source. The closing version call makes the step fail if Chrome does not start.
  std::string script =
      "set -euo pipefail\n"
      "if command -v google-chrome-stable >/dev/null 2>&1 || command -v google-chrome >/dev/null "
      "2>&1; then\n"
      "  echo \"Google Chrome ist bereits installiert.\"\n"
      "  exit 0\n"
      "fi\n"
      "if ! command -v apt-get >/dev/null 2>&1; then\n"
      "  echo \"apt-get nicht verfügbar.\"\n"
      "  exit 1\n"
      "fi\n"
      "curl -4sfL --connect-timeout 25 --max-time 120 " +
      shellSingleQuote(thirdPartyAddresses_.googleLinuxSigningKey) + " -o " + keyFile +
      "\n"
      "chmod 0644 " + keyFile + "\n" +
      "gpg --dearmor --yes --output " + keyring + " " + keyFile + "\n" +
      "printf '%s\\n' " +
      shellSingleQuote("deb [arch=amd64 signed-by=" + keyring + "] " +
                       thirdPartyAddresses_.googleChromeAptRepository + " stable main") +
      " > /etc/apt/sources.list.d/google-chrome.list\n"
      "apt-get update -qq\n"
      "apt-get install -y google-chrome-stable\n"
      "google-chrome-stable --version\n";
  return InstallStep{.label = "Google Chrome installieren",
                     .script = std::move(script),
                     .linuxPrivileged = true};
}

// Installs snapd through apt-get only when snap is missing, and ends with code 1 when neither is
// available. The --classic option is needed for a snap that uses classic confinement, which runs
// without the usual sandbox.
InstallStep DeveloperWorkspaceService::intellijInstallStep() {
  return InstallStep{
      .label = "IntelliJ IDEA Ultimate Edition installieren",
      .script = "if ! command -v snap >/dev/null 2>&1; then\n"
                "  if command -v apt-get >/dev/null 2>&1; then\n"
                "    apt-get update -qq\n"
                "    apt-get install -y snapd\n"
                "  else\n"
                "    echo \"snap ist nicht installiert und apt-get ist nicht verfügbar.\"\n"
                "    exit 1\n"
                "  fi\n"
                "fi\n"
                "snap install intellij-idea-ultimate --classic\n",
      .linuxPrivileged = true};
}

// Checks the addresses itself, so the rule also holds for a caller that does not come through the
// table.
InstallStep DeveloperWorkspaceService::unixCodeServerInstallStep() const {
  thirdPartyAddresses_.requireFetchable();
  // The installer goes to a file first: a failed download ends the step with curl's code instead
  // of running an empty script.
  std::string script = orvCliShellPathLibrary() +
                       "\n"
                       "set -e\n"
                       "_unix_ensure_local_bin_in_path\n"
                       "mkdir -p \"$HOME/.local/bin\" \"$HOME/.local/lib\"\n"
                       "code_server_installer=\"$(mktemp)\"\n"
                       "trap 'rm -f \"$code_server_installer\"' EXIT\n"
                       "curl -fsSL " +
                       shellSingleQuote(thirdPartyAddresses_.codeServerInstallScript) +
                       " -o \"$code_server_installer\"\n"
                       "sh \"$code_server_installer\" --method standalone --prefix \"$HOME/.local\"\n"
                       "export PATH=\"$HOME/.local/bin:$PATH\"\n"
                       "code-server --version\n";
  // The library stands first in the script because _unix_ensure_local_bin_in_path is called right
  // after it. The trap removes the temporary installer on failure too. Everything goes below
  // $HOME/.local, so the step is not marked as privileged, and PATH is extended in the script so
  // that the final version check finds the new command.
  return InstallStep{.label = "Code-Server installieren",
                     .script = json_fields::trimmed(script)};
}

}  // namespace orvanta
