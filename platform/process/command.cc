/*
 * Builds commands and the environment changes they carry, and puts an exit status into words.
 */
#include "platform/process/command.h"

#include <string_view>

extern char** environ;

namespace platform::process {

std::map<std::string, std::optional<std::string>> environmentReplacing(
    const std::map<std::string, std::string>& environment) {
  std::map<std::string, std::optional<std::string>> changes;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    size_t equals = text.find('=');
    // An entry without a name before "=" gives nothing to remove.
    if (equals == std::string_view::npos || equals == 0) continue;
    changes.emplace(std::string(text.substr(0, equals)), std::nullopt);
  }
  // Runs after the removals so that it overwrites them: with A and B inherited and only B=3
  // wanted, A stays none and B becomes "3".
  for (const auto& [name, value] : environment) changes[name] = value;
  return changes;
}

Command Command::program(std::vector<std::string> argv) {
  Command command;
  command.argv = std::move(argv);
  return command;
}

Command Command::bash(std::string script) {
  // The script is a single argument, so its spaces and quotes reach bash unchanged.
  return program({"/bin/bash", "-c", std::move(script)});
}

std::string ExitStatus::describe() const {
  return (kind == Kind::exited ? "exit code " : "signal ") + std::to_string(value);
}

}  // namespace platform::process
