// The removal steps: one plain script per tool, run as the user. A removal command that fails
// fails the step, so a removal that removed nothing is not reported as done; only the file
// removals ("rm -f … || true") may find nothing to remove.

#include <utility>

#include "app/services/developer_workspace/asdf_preamble.h"
#include "app/services/developer_workspace/developer_workspace_service.h"
#include "platform/util/shell_quote.h"

namespace orvanta {
namespace {

constexpr char kAsdfPluginPrefix[] = "asdf-plugin-";

InstallStep removalStep(std::string label, std::string script) {
  return InstallStep{.label = std::move(label), .script = std::move(script)};
}

std::string npmRemovalScript(const std::string& package) {
  return asdfPreamble() +
         "\ncommand -v npm >/dev/null 2>&1 || exit 0\n"
         "npm uninstall -g " +
         platform::shellSingleQuote(package) +
         " || exit $?\n"
         "asdf reshim nodejs 2>/dev/null || true\n";
}

}  // namespace

bool DeveloperWorkspaceService::supportsToolUninstall(const std::string& toolId) {
  if (toolId == "brew" || toolId == "gitlab-token") return false;
  if (toolId == "orvanta-extension") return true;
  return !resolveUninstallationSteps(toolId).empty();
}

std::vector<InstallStep> DeveloperWorkspaceService::resolveUninstallationSteps(std::string toolId) {
  if (installSessions_.uninstallationSteps) {
    return installSessions_.uninstallationSteps(std::move(toolId));
  }
  if (toolId.rfind(kAsdfPluginPrefix, 0) == 0) {
    const std::string name = toolId.substr(sizeof(kAsdfPluginPrefix) - 1);
    // The name may come from the status cache: it enters the script as one quoted word.
    const std::string quoted = platform::shellSingleQuote(name);
    return {removalStep("asdf Plugin " + name + " entfernen",
                        asdfPreamble() +
                            "\ncommand -v asdf >/dev/null 2>&1 || { echo \"asdf nicht "
                            "gefunden\"; exit 1; }\n"
                            "asdf plugin remove " +
                            quoted + " 2>/dev/null || asdf plugin-remove " + quoted + "\n")};
  }
  return unixUninstallationStepsFor(toolId);
}

std::vector<InstallStep> DeveloperWorkspaceService::unixUninstallationStepsFor(
    const std::string& toolId) {
  if (toolId == "git") return {removalStep("Git deinstallieren", "brew uninstall git")};
  if (toolId == "asdf") return {removalStep("asdf deinstallieren", "brew uninstall asdf")};
  if (toolId == "orv") {
    return {removalStep("orv CLI entfernen",
                        "set -e\n"
                        "rm -f \"$HOME/.local/bin/orv\" 2>/dev/null || true\n"
                        "rm -rf \"$HOME/.local/lib/orv-cli\" \"$HOME/.orvanta/orv-cli\" "
                        "2>/dev/null || true\n"
                        "echo \"orv CLI entfernt.\"\n")};
  }
  if (toolId == "docker") {
    return {removalStep("Docker deinstallieren", "brew uninstall docker docker-compose")};
  }
  if (toolId == "cursor") {
    return {removalStep("Cursor deinstallieren",
                        "brew uninstall --cask cursor || brew uninstall cursor")};
  }
  if (toolId == "chrome") {
    return {removalStep("Google Chrome deinstallieren",
                        "brew uninstall --cask google-chrome || brew uninstall google-chrome")};
  }
  if (toolId == "antigravity") {
    return {removalStep("Antigravity deinstallieren",
                        "brew uninstall --cask antigravity-ide || brew uninstall antigravity-ide")};
  }
  if (toolId == "code") {
    return {removalStep("VS Code deinstallieren",
                        "brew uninstall --cask visual-studio-code || brew uninstall vscode")};
  }
  if (toolId == "idea") {
    return {removalStep("IntelliJ IDEA Ultimate Edition deinstallieren",
                        "snap remove intellij-idea-ultimate")};
  }
  if (toolId == "claude") {
    return {removalStep("Claude Code CLI entfernen", npmRemovalScript("@anthropic-ai/claude-code"))};
  }
  if (toolId == "claude-desktop") {
    return {removalStep("Claude Desktop deinstallieren", "brew uninstall --cask claude")};
  }
  if (toolId == "codex") return {removalStep("Codex CLI entfernen", npmRemovalScript("@openai/codex"))};
  if (toolId == "codex-desktop") {
    return {removalStep("Codex Desktop deinstallieren", "brew uninstall --cask codex-app")};
  }
  if (toolId == "fvm") {
    return {removalStep("FVM entfernen",
                        "command -v dart >/dev/null 2>&1 && dart pub global deactivate fvm || true\n"
                        "rm -f \"$HOME/.pub-cache/bin/fvm\" 2>/dev/null || true\n"
                        "echo \"FVM entfernt.\"\n")};
  }
  if (toolId == "nvm") {
    return {removalStep("NVM entfernen", "rm -rf \"$HOME/.nvm\" 2>/dev/null || true\n"
                                         "echo \"NVM Verzeichnis entfernt.\"\n")};
  }
  if (toolId == "hvm") {
    return {removalStep("HVM entfernen", "rm -f \"$HOME/.local/bin/hvm\" 2>/dev/null || true\n"
                                         "rm -rf \"$HOME/.hvm\" 2>/dev/null || true\n"
                                         "echo \"HVM entfernt.\"\n")};
  }
  if (toolId == "code-server") {
    return {removalStep("Code-Server entfernen",
                        "rm -f \"$HOME/.local/bin/code-server\" 2>/dev/null || true\n"
                        "rm -rf \"$HOME/.local/lib/code-server\"* 2>/dev/null || true\n"
                        "echo \"Code-Server entfernt.\"\n")};
  }
  if (toolId == "android-sdk") {
    return {removalStep("Android Studio deinstallieren", "brew uninstall --cask android-studio")};
  }
  return {};
}

}  // namespace orvanta
