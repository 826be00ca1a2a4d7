#pragma once

// The sandbox program (orvanta_sandbox) in a process of its own, as `./x run` starts it: a
// benchmark's client and the sandbox's serving then run side by side, as against a real backend,
// instead of taking turns on one main loop. The program is stopped (SIGTERM, then reaped) when
// this goes, also by a failure.

#include <csignal>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/async/future.h"
#include "platform/async/run_loop.h"
#include "platform/process/process.h"

namespace bench {

class SandboxProcess {
 public:
  // `program` with `arguments` after "--port 0"; waits until it prints its base URL.
  SandboxProcess(const std::string& program, const std::vector<std::string>& arguments)
      : process_(platform::process::start(platform::process::Command::program(
            commandLine(program, arguments)))) {
    try {
      baseUrl_ = platform::runUntilComplete(firstLine(process_));
      if (baseUrl_.rfind("http://", 0) != 0) throw std::runtime_error("the sandbox did not start");
    } catch (...) {
      stop();
      throw;
    }
  }
  ~SandboxProcess() { stop(); }
  SandboxProcess(const SandboxProcess&) = delete;
  SandboxProcess& operator=(const SandboxProcess&) = delete;

  // "http://127.0.0.1:<port>".
  const std::string& baseUrl() const { return baseUrl_; }

 private:
  static std::vector<std::string> commandLine(const std::string& program,
                                              const std::vector<std::string>& arguments) {
    std::vector<std::string> line{program, "--port", "0"};
    line.insert(line.end(), arguments.begin(), arguments.end());
    return line;
  }
  static platform::Future<std::string> firstLine(platform::process::Process process) {
    std::optional<std::string> line = co_await process.stdoutLines().next();
    co_return line.value_or("");
  }
  void stop() {
    if (stopped_) return;
    stopped_ = true;
    process_.signal(SIGTERM);
    platform::runUntilComplete(process_.exitStatus());
  }

  platform::process::Process process_;
  std::string baseUrl_;
  bool stopped_ = false;
};

}  // namespace bench
