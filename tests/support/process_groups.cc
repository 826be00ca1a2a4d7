/*
 * Looks up processes and groups by their stat records, and checks at the end of a test that the
 * groups it tracked are gone, killing those that are not. Waiting works by reaping this process's
 * children and probing the group in turn, so orphans must be adopted through becomeSubreaper()
 * before they can be reaped here.
 */
#include "tests/support/process_groups.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <cerrno>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>

#include "tests/support/temp_dir.h"

namespace testsupport {

bool processAlive(pid_t pid) {
  std::optional<ProcStat> stat = readProcStat(pid);
  return stat && !stat->ended();
}

pid_t parentOf(pid_t pid) {
  std::optional<ProcStat> stat = readProcStat(pid);
  return stat ? stat->parent : -1;
}

std::vector<pid_t> membersOfGroup(pid_t group) {
  return platform::process::processesWhere(
      [group](pid_t, const ProcStat& stat) { return stat.group == group; });
}

std::vector<pid_t> liveMembersOfGroup(pid_t group) {
  return platform::process::processesWhere(
      [group](pid_t, const ProcStat& stat) { return stat.group == group && !stat.ended(); });
}

std::vector<pid_t> childrenOf(pid_t parent) {
  return platform::process::processesWhere(
      [parent](pid_t, const ProcStat& stat) { return stat.parent == parent; });
}

void becomeSubreaper() { prctl(PR_SET_CHILD_SUBREAPER, 1); }

void stopBeingSubreaper() { prctl(PR_SET_CHILD_SUBREAPER, 0); }

bool waitForGroupGone(pid_t group, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    // Zombies still count as group members, so they are reaped before the probe. This takes any
    // ended child, also one outside the group, whose exit status is then gone.
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    // Signal 0 delivers nothing and only probes; an error other than ESRCH, such as EPERM, means
    // that members remain.
    if (kill(-group, 0) != 0 && errno == ESRCH) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

ProcessGroupWatch::~ProcessGroupWatch() {
  for (pid_t group : groups_) {
    if (!waitForGroupGone(group, grace_)) {
      ADD_FAILURE() << "process group " << group << " outlived its test";
      kill(-group, SIGKILL);
      waitForGroupGone(group);
    }
  }
}

}  // namespace testsupport
