// The script runner: every install, removal and clone script runs here as "/bin/bash" "-c", with
// Homebrew's environment loaded first; steps that need root go through passwordless sudo or
// pkexec; a cancelled step's processes are ended with their process group.

#include <memory>
#include <utility>

#include "app/services/developer_workspace/developer_workspace_service.h"
#include "app/services/developer_workspace/homebrew_environment.h"
#include "platform/process/process.h"
#include "platform/util/shell_quote.h"

namespace orvanta {
namespace {

namespace process = platform::process;

}  // namespace

void DeveloperWorkspaceService::killProcessTree(const process::Process& child) const {
  child.cancel(installSessions_.killGrace);
}

platform::Future<int> DeveloperWorkspaceService::runShellScript(
    std::string script, ScriptLineCallback onLine, ScriptProcessStartedCallback onProcessStarted) {
  process::Command command =
      process::Command::bash(std::string(kHomebrewEnvironmentLine) + "\n\n" + script);
  command.environment = childEnvironment();
  command.input = process::Input::pipe;
  process::Process child = process::start(std::move(command));
  if (onProcessStarted) onProcessStarted(child);
  // Whatever the caller wrote goes first; a script that reads further gets the end of its input
  // instead of waiting for ever.
  child.closeStdin();
  int exitCode = co_await forwardScriptOutput(child, std::move(onLine));
  co_return exitCode;
}

platform::Future<int> DeveloperWorkspaceService::runLinuxPrivilegedInstallStep(
    std::string label, std::string script, ScriptLineCallback onLine,
    ScriptProcessStartedCallback onProcessStarted) {
  ElevationEnvironment environment = elevationEnvironment();
  bool passwordless = co_await LinuxPrivilegedShellService::hasPasswordlessSudo(environment);
  if (passwordless) {
    // The same file as for pkexec: its prelude, and root's bash reads the script from it, so a
    // command of the script that reads its input cannot swallow the rest of the script.
    LinuxPrivilegedShellService::ElevatedScriptFile file(script, environment);
    auto started = std::make_shared<bool>(false);
    int exitCode = co_await runShellScript(
        "sudo -n /bin/bash " + platform::shellSingleQuote(file.path()),
        LinuxPrivilegedShellService::swallowingStartMarker(onLine, started),
        std::move(onProcessStarted));
    co_return exitCode;
  }
  bool pkexec = co_await LinuxPrivilegedShellService::isPkexecAvailable(environment);
  if (pkexec) {
    if (onLine) onLine(LinuxPrivilegedShellService::kConfirmPasswordLine);
    ElevatedScriptOutcome outcome = co_await LinuxPrivilegedShellService::runElevatedShellScriptOutcome(
        std::move(script), onLine, std::move(onProcessStarted), std::move(environment));
    // pkexec's own refusal, not the script's code of the same value.
    if (LinuxPrivilegedShellService::isRefusal(outcome) && onLine) {
      onLine(LinuxPrivilegedShellService::kPasswordNotConfirmedLine);
    }
    co_return outcome.exitCode;
  }
  if (onLine) {
    onLine("Diese Installation benötigt Administratorrechte. Bitte führen Sie „" + label +
           "“ manuell mit Administratorrechten aus.");
  }
  co_return 1;
}

ElevationEnvironment DeveloperWorkspaceService::elevationEnvironment() const {
  ElevationEnvironment environment;
  environment.environment = childEnvironment();
  environment.home = homeDirectory().value_or("");
  environment.temporaryDirectory =
      ElevationEnvironment::temporaryDirectoryFor(environmentValue("TMPDIR"));
  return environment;
}

}  // namespace orvanta
