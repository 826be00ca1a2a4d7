#include "platform/process/command.h"

namespace platform::process {

Command Command::program(std::vector<std::string> argv) {
  Command command;
  command.argv = std::move(argv);
  return command;
}

Command Command::bash(std::string script) {
  return program({"/bin/bash", "-c", std::move(script)});
}

std::string ExitStatus::describe() const {
  return (kind == Kind::exited ? "exit code " : "signal ") + std::to_string(value);
}

}  // namespace platform::process
