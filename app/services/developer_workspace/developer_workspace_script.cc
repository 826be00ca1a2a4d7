// The script runner: every install, removal and clone script runs here as "/bin/bash" "-c", with
// Homebrew's environment loaded first; scripts that need root go through passwordless sudo, else
// pkexec, else they are refused (runAsRoot, the one way for all of them); a cancelled step's
// processes are ended with their process group.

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

platform::Future<DeveloperWorkspaceService::AsRootOutcome> DeveloperWorkspaceService::runAsRoot(
    std::string script, std::string withoutRights, ScriptLineCallback onLine,
    ScriptProcessStartedCallback onProcessStarted) {
  using Privileged = LinuxPrivilegedShellService;
  ElevationEnvironment environment = elevationEnvironment();
  if (co_await Privileged::hasPasswordlessSudo(environment)) {
    Privileged::ElevatedScriptFile file(script, environment);
    auto started = std::make_shared<bool>(false);
    int exitCode = co_await runShellScript(
        "sudo -n /bin/bash " + platform::shellSingleQuote(file.path()),
        Privileged::swallowingStartMarker(onLine, started), std::move(onProcessStarted));
    co_return AsRootOutcome{exitCode, true};
  }
  if (!co_await Privileged::isPkexecAvailable(environment)) {
    if (onLine) onLine(std::move(withoutRights));
    co_return AsRootOutcome{1, false};
  }
  if (onLine) onLine(Privileged::kConfirmPasswordLine);
  ElevatedScriptOutcome outcome = co_await Privileged::runElevatedShellScriptOutcome(
      std::move(script), onLine, std::move(onProcessStarted), std::move(environment));
  // pkexec's own refusal, not the script's code of the same value.
  if (Privileged::isRefusal(outcome)) {
    if (onLine) onLine(Privileged::kPasswordNotConfirmedLine);
    co_return AsRootOutcome{Privileged::kRefusedExitCode, false};
  }
  co_return AsRootOutcome{outcome.exitCode, true};
}

platform::Future<int> DeveloperWorkspaceService::runLinuxPrivilegedInstallStep(
    std::string label, std::string script, ScriptLineCallback onLine,
    ScriptProcessStartedCallback onProcessStarted) {
  AsRootOutcome outcome = co_await runAsRoot(
      std::move(script),
      "Diese Installation benötigt Administratorrechte. Bitte führen Sie „" + label +
          "“ manuell mit Administratorrechten aus.",
      std::move(onLine), std::move(onProcessStarted));
  co_return outcome.exitCode;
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
