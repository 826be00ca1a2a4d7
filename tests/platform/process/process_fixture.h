#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "platform/async/run_loop.h"
#include "platform/process/process.h"

namespace platform::process::fixture {

using namespace std::chrono_literals;

// True once no process of group `group` is left, reaping the ones that ended up as our children
// (the fixture makes this process a subreaper, so orphans of the tested scripts come to us rather
// than to the system's init).
inline bool waitForGroupGone(pid_t group, std::chrono::milliseconds timeout = 5s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    if (kill(-group, 0) != 0 && errno == ESRCH) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
}

// Every test of a process group: SIGPIPE ignored as in the app, orphans adopted, and the group of
// every child the test registers gone (killed if need be) at the end.
class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ignoreSigpipe();
    prctl(PR_SET_CHILD_SUBREAPER, 1);
  }

  void TearDown() override {
    for (pid_t group : groups_) {
      if (!waitForGroupGone(group, 2s)) {
        ADD_FAILURE() << "process group " << group << " outlived its test";
        kill(-group, SIGKILL);
        waitForGroupGone(group);
      }
    }
  }

  // Starts `command` and registers its group for the check at the end.
  Process startTracked(Command command) {
    Process process = start(std::move(command));
    groups_.push_back(process.pid());
    return process;
  }

  static ExitStatus waitForExit(const Process& process) {
    return runUntilComplete(process.exitStatus());
  }

  std::vector<pid_t> groups_;
};

}  // namespace platform::process::fixture
