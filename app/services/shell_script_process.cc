#include "app/services/shell_script_process.h"

#include <utility>

namespace orvanta {

int scriptExitCode(const platform::process::ExitStatus& status) {
  if (std::optional<int> signal = status.signal()) return -*signal;
  return status.value;
}

platform::Future<int> forwardScriptOutput(platform::process::Process process,
                                          ScriptLineCallback onLine) {
  auto forward = [onLine](std::string line) {
    if (onLine) onLine(std::move(line));
  };
  platform::Subscription out = process.stdoutLines().listen(forward);
  platform::Subscription err = process.stderrLines().listen(forward);
  // Completes only after both streams delivered their end to the two listeners above.
  platform::process::ExitStatus status = co_await process.exitStatus();
  co_return scriptExitCode(status);
}

}  // namespace orvanta
