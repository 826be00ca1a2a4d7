#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace platform::process {

// What a child reads on its standard input.
enum class Input {
  null,  // /dev/null
  pipe,  // a pipe the caller writes (Process::write) and closes (Process::closeStdin)
};

// How the parent receives a child's standard output.
enum class Output {
  lines,  // decoded lines (Process::stdoutLines)
  bytes,  // the bytes as they are read, in chunks of any size (Process::stdoutBytes)
};

// A child process to start. See process.h for how it runs.
struct Command {
  // The program and its arguments, passed as they are (no shell). A program name without "/" is
  // looked up with which() on the child's PATH (after `environment` applies).
  std::vector<std::string> argv;
  // The child's working folder; the parent's when none.
  std::optional<std::string> workingDirectory;
  // Changes to the parent's environment: a value sets the variable, none removes it.
  std::map<std::string, std::optional<std::string>> environment;
  Input input = Input::null;
  // Standard error always comes as lines.
  Output output = Output::lines;
  // After the child has been reaped, how long its output pipes may stay open (held by a process
  // it left running in the background) before reading stops and the exit status is reported.
  std::chrono::milliseconds pipeDrainBound{2000};

  // The program and its arguments, e.g. program({"git", "--version"}).
  static Command program(std::vector<std::string> argv);
  // "/bin/bash" "-c" `script`.
  static Command bash(std::string script);
};

// The changes to Command::environment that give a child exactly `environment`: every variable of
// this process's environment that `environment` does not name is removed.
std::map<std::string, std::optional<std::string>> environmentReplacing(
    const std::map<std::string, std::string>& environment);

// How a child ended.
struct ExitStatus {
  enum class Kind { exited, signalled };
  Kind kind = Kind::exited;
  // The exit code, or the number of the signal that ended it; exit code -1 when the status was
  // lost (the child was reaped by someone else).
  int value = 0;

  static ExitStatus exited(int code) { return {Kind::exited, code}; }
  static ExitStatus signalled(int signal) { return {Kind::signalled, signal}; }

  bool success() const { return kind == Kind::exited && value == 0; }
  // The exit code; none when a signal ended the child.
  std::optional<int> exitCode() const {
    return kind == Kind::exited ? std::optional<int>(value) : std::nullopt;
  }
  // The signal that ended the child; none when it exited.
  std::optional<int> signal() const {
    return kind == Kind::signalled ? std::optional<int>(value) : std::nullopt;
  }
  // "exit code 3" or "signal 15".
  std::string describe() const;

  bool operator==(const ExitStatus&) const = default;
};

}  // namespace platform::process
