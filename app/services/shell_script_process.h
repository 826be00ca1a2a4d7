#pragma once

// What the script runners share: the two callbacks a caller gives them, and reading a started
// script's output to its end.

#include <functional>
#include <string>

#include "platform/async/future.h"
#include "platform/process/process.h"

namespace orvanta {

// Receives one line of a script's output (or a runner's own status line) at a time.
using ScriptLineCallback = std::function<void(std::string line)>;
// Receives the script's process once it has started, so that the caller can stop it.
using ScriptProcessStartedCallback = std::function<void(platform::process::Process process)>;

// The exit code of a script: its own code, or minus the number of the signal that ended it.
int scriptExitCode(const platform::process::ExitStatus& status);

// Gives every line of the process's standard output and standard error to `onLine` as it arrives
// (the two interleaved), and completes with the exit code once both streams reached their end and
// the process has been reaped, so no line written before the exit is lost.
platform::Future<int> forwardScriptOutput(platform::process::Process process,
                                          ScriptLineCallback onLine);

}  // namespace orvanta
