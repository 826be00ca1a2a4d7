#pragma once

// Starting children: the system calls behind process.h. Internal to platform/process.

#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/process/command.h"

namespace platform::process::detail {

// An owned descriptor, closed on destruction.
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = other.release();
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset();

 private:
  int fd_;
};

// A pipe whose two ends are close-on-exec, numbered 3 or above, and blocking.
struct Pipe {
  UniqueFd read;
  UniqueFd write;
};
Pipe makePipe();

// Everything a child needs, prepared in the parent before the child exists.
struct SpawnPlan {
  std::string executable;                // resolved path
  std::vector<std::string> argv;         // argv[0] as the caller gave it
  std::vector<std::string> environment;  // "NAME=value"
  std::optional<std::string> workingDirectory;
};

// Resolves the program on the child's PATH and builds its environment. Throws std::system_error
// (ENOENT) when the program is not found and std::invalid_argument for an empty argv or a bad
// variable name.
SpawnPlan planSpawn(const Command& command);

// Starts the child in a process group of its own (group id = its pid) with the given descriptors
// as its standard input (-1: /dev/null), output and error. Signal dispositions and the signal mask
// are reset to the defaults; no other descriptor is inherited. Throws std::system_error.
pid_t spawnInOwnGroup(const SpawnPlan& plan, int input, int output, int error);

// Starts the child in a session of its own, as a grandchild that is not ours to reap: its parent
// is the system's (or the nearest subreaper) from the start. Standard input is /dev/null, output
// and error go to `output` (-1: /dev/null). Returns its pid. Throws std::system_error.
pid_t spawnDetached(const SpawnPlan& plan, int output);

// Sends `signal` to every process in group `group`; false when that fails.
bool signalGroup(pid_t group, int signal);

// A copy of `fd` numbered 3 or above (close-on-exec), so that placing a child's standard
// descriptors cannot overwrite it; `fd` itself when it already is. The copy replaces `fd`.
int aboveStdio(int fd);

}  // namespace platform::process::detail
