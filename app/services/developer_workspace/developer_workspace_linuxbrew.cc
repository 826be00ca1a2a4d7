// The routine behind the step "Homebrew sicherstellen": prepares the machine for Linuxbrew (apt
// packages, the linuxbrew group and user, /home/linuxbrew) with administrator rights where needed,
// runs the official Homebrew installer without questions and enters Homebrew in the shell
// profiles. Each change is tested for before it is made, so a second run ends at its first check.

#include <memory>
#include <utility>

#include "app/services/developer_workspace/developer_workspace_service.h"
#include "app/services/developer_workspace/homebrew_environment.h"
#include "platform/util/shell_quote.h"

namespace orvanta {
namespace {

constexpr char kPrerequisites[] = "build-essential procps curl file git";

std::string brewPresentScript() {
  return std::string(kLinuxbrewEnvironmentLine) +
         "\n\ncommand -v brew >/dev/null 2>&1 && brew --version";
}

std::string prerequisiteCheckScript() {
  return std::string("missing=\"\"\n"
                     "for package in ") +
         kPrerequisites +
         "; do\n"
         "  dpkg -s \"$package\" >/dev/null 2>&1 || missing=\"$missing $package\"\n"
         "done\n"
         "if [ -z \"$missing\" ]; then\n"
         "  echo \"Linuxbrew-Voraussetzungen sind bereits installiert.\"\n"
         "  exit 0\n"
         "fi\n"
         "echo \"Fehlende Pakete:$missing\"\n"
         "exit 1\n";
}

// The packages through apt-get (the script runs as root), or the line that there is no apt-get.
std::string prerequisiteInstallScript() {
  return std::string("if command -v apt-get >/dev/null 2>&1; then\n"
                     "  apt-get update -qq\n"
                     "  apt-get install -y ") +
         kPrerequisites +
         "\nelse\n"
         "  echo \"apt-get nicht verfügbar – überspringe System-Abhängigkeiten.\"\n"
         "fi\n";
}

std::string preparationScript() {
  return "set -euo pipefail\n"
         "target_user=\"\"\n"
         "if [ -n \"${PKEXEC_UID:-}\" ]; then\n"
         "  passwd_entry=\"$(getent passwd \"$PKEXEC_UID\" 2>/dev/null || true)\"\n"
         "  target_user=\"${passwd_entry%%:*}\"\n"
         "fi\n"
         "if [ -z \"$target_user\" ] && [ -n \"${SUDO_USER:-}\" ] && [ \"$SUDO_USER\" != root ]; "
         "then\n"
         "  target_user=\"$SUDO_USER\"\n"
         "fi\n"
         "if [ -z \"$target_user\" ]; then\n"
         "  target_user=\"${USER:-}\"\n"
         "fi\n"
         "getent group linuxbrew >/dev/null 2>&1 || groupadd --system linuxbrew\n"
         "if ! getent passwd linuxbrew >/dev/null 2>&1; then\n"
         "  useradd --system --create-home --home-dir /home/linuxbrew --shell /bin/bash --gid "
         "linuxbrew linuxbrew\n"
         "fi\n"
         "mkdir -p /home/linuxbrew/.linuxbrew\n"
         "chown -R linuxbrew:linuxbrew /home/linuxbrew\n"
         "chmod -R g+rwX /home/linuxbrew\n"
         "if [ -n \"$target_user\" ] && getent passwd \"$target_user\" >/dev/null 2>&1; then\n"
         "  usermod -aG linuxbrew \"$target_user\"\n"
         "fi\n";
}

// The installer goes to a file first: a failed download ends the stage with curl's code instead
// of running an empty script. `run_install` is POSIX: the sg branch hands its text to sg, which
// runs it with /bin/sh (dash on Debian and Ubuntu), not bash.
std::string homebrewInstallScript(const std::string& installerUrl) {
  return "if command -v brew >/dev/null 2>&1 || [ -x \"$HOME/.linuxbrew/bin/brew\" ] || "
         "[ -x /home/linuxbrew/.linuxbrew/bin/brew ]; then\n"
         "  echo \"Homebrew ist bereits installiert.\"\n"
         "  exit 0\n"
         "fi\n"
         "run_install() {\n"
         "  local installer status=0\n"
         "  installer=\"$(mktemp)\" || return 1\n"
         "  curl -fsSL " +
         platform::shellSingleQuote(installerUrl) +
         " -o \"$installer\" || status=$?\n"
         "  if [ \"$status\" -eq 0 ]; then\n"
         "    NONINTERACTIVE=1 /bin/bash \"$installer\" || status=$?\n"
         "  fi\n"
         "  rm -f \"$installer\"\n"
         "  return \"$status\"\n"
         "}\n"
         "if [[ \" $(groups 2>/dev/null) \" == *\" linuxbrew \"* ]]; then\n"
         "  run_install\n"
         "elif command -v sg >/dev/null 2>&1 && getent group linuxbrew >/dev/null 2>&1; then\n"
         "  sg linuxbrew -c \"$(declare -f run_install); run_install\"\n"
         "else\n"
         "  run_install\n"
         "fi\n";
}

std::string profileScript() {
  return std::string("line=") + platform::shellSingleQuote(kLinuxbrewEnvironmentLine) +
         "\n"
         "for file in \"$HOME/.profile\" \"$HOME/.bashrc\" \"$HOME/.zshrc\"; do\n"
         "  if [ -f \"$file\" ] && [[ \"$(<\"$file\")\" == *'linuxbrew/bin/brew shellenv'* ]]; "
         "then\n"
         "    continue\n"
         "  fi\n"
         "  if [ -e \"$file\" ] || [ \"$file\" = \"$HOME/.profile\" ]; then\n"
         "    printf '\\n# Homebrew (Linuxbrew)\\n%s\\n' \"$line\" >> \"$file\"\n"
         "  fi\n"
         "done\n";
}

}  // namespace

platform::Future<int> DeveloperWorkspaceService::runLinuxBrewEnsureStep(
    ScriptLineCallback onLine, ScriptProcessStartedCallback onProcessStarted) {
  auto report = [onLine](std::string line) {
    if (onLine) onLine(std::move(line));
  };
  // 1. Homebrew already there (on PATH or under one of the known prefixes).
  int present = co_await runShellScript(brewPresentScript(), onLine, onProcessStarted);
  if (present == 0) co_return 0;

  // 2. The apt packages Homebrew builds with.
  report("Prüfe Linuxbrew-Voraussetzungen…");
  int check = co_await runShellScript(prerequisiteCheckScript(), onLine, onProcessStarted);

  // 3. Install what is missing.
  if (check != 0) {
    report("Installiere Linuxbrew-Voraussetzungen (apt)…");
    AsRootOutcome installed = co_await runAsRoot(
        prerequisiteInstallScript(),
        "Linuxbrew-Voraussetzungen benötigen Administratorrechte. Bitte installieren Sie "
        "build-essential, procps, curl, file und git manuell in einem Terminal (sudo apt-get "
        "install …).",
        onLine, onProcessStarted);
    if (!installed.ran) co_return installed.exitCode;
    if (installed.exitCode != 0) {
      report("Linuxbrew-Voraussetzungen konnten nicht installiert werden (Exit-Code " +
             std::to_string(installed.exitCode) + ").");
      co_return installed.exitCode;
    }
  }

  // 4. and 5. The linuxbrew group and user and /home/linuxbrew, as root.
  report("Bereite Linuxbrew-Installationsverzeichnis vor…");
  AsRootOutcome prepared = co_await runAsRoot(
      preparationScript(),
      "Linuxbrew benötigt Administratorrechte, um /home/linuxbrew vorzubereiten.", onLine,
      onProcessStarted);
  if (!prepared.ran) co_return prepared.exitCode;
  if (prepared.exitCode != 0) {
    report("Linuxbrew-Verzeichnis konnte nicht vorbereitet werden (Exit-Code " +
           std::to_string(prepared.exitCode) + ").");
    co_return prepared.exitCode;
  }

  // 6. Homebrew's own installer, as the user.
  report("Homebrew (Linuxbrew) wird installiert…");
  int brewInstalled = co_await runShellScript(
      homebrewInstallScript(thirdPartyAddresses_.homebrewInstallScript), onLine, onProcessStarted);
  if (brewInstalled != 0) {
    report("Homebrew-Installation fehlgeschlagen (Exit-Code " + std::to_string(brewInstalled) +
           ").");
    co_return brewInstalled;
  }

  // 7. The shell profiles; their outcome does not count.
  report("Trage Homebrew in Shell-Profile ein…");
  co_await runShellScript(profileScript(), onLine, onProcessStarted);

  // 8. The final word.
  int finalCode = co_await runShellScript(
      std::string(kLinuxbrewEnvironmentLine) + "\n\nbrew --version", onLine, onProcessStarted);
  co_return finalCode;
}

}  // namespace orvanta
