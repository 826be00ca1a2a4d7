#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

// A child process started from an argument vector (no shell) with this process's environment
// plus overrides (nullopt unsets a variable), its stdout and stderr appended to `output` when one
// is given. Killed and reaped on destruction if still running.
class ChildProcess {
 public:
  using Environment = std::map<std::string, std::optional<std::string>>;

  ChildProcess(const std::vector<std::string>& argv, const Environment& environment = {},
               const std::filesystem::path& output = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  bool running() const { return !status_.has_value(); }

  // The wait status once the child has ended within `timeout`, else nullopt (still running).
  std::optional<int> waitForExit(std::chrono::milliseconds timeout);

  // Sends `signal` (when still running) and waits for the end.
  void stop(int signal);

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Waits until `path` exists, up to `timeout`; whether it does.
bool waitForFile(const std::filesystem::path& path, std::chrono::milliseconds timeout);

}  // namespace testsupport
