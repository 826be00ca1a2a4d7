#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/async/run_loop.h"
#include "platform/process/process.h"
#include "tests/support/temp_dir.h"

namespace platform::process::fixture {

using namespace std::chrono_literals;

// The parent and the process group of `pid`, from /proc/<pid>/stat; none when it is gone.
struct ProcStat {
  pid_t parent = 0;
  pid_t group = 0;
};
inline std::optional<ProcStat> readProcStat(pid_t pid) {
  std::string stat =
      testsupport::readFile(std::filesystem::path("/proc") / std::to_string(pid) / "stat");
  size_t end = stat.rfind(')');  // the command name in parentheses may hold anything
  if (end == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(end + 2));
  std::string state;
  ProcStat result;
  fields >> state >> result.parent >> result.group;
  return result;
}

// The pids of every process in group `group`.
inline std::vector<pid_t> membersOfGroup(pid_t group) {
  std::vector<pid_t> members;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::optional<ProcStat> stat = readProcStat(std::stoi(name));
    if (stat && stat->group == group) members.push_back(std::stoi(name));
  }
  return members;
}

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
