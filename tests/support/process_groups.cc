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

std::optional<ProcStat> readProcStat(pid_t pid) {
  std::string stat =
      readFile(std::filesystem::path("/proc") / std::to_string(pid) / "stat");
  size_t end = stat.rfind(')');  // the command name in parentheses may hold anything
  if (end == std::string::npos || end + 2 >= stat.size()) return std::nullopt;
  std::istringstream fields(stat.substr(end + 2));
  ProcStat result;
  if (!(fields >> result.state >> result.parent >> result.group)) return std::nullopt;
  return result;
}

bool processAlive(pid_t pid) {
  std::optional<ProcStat> stat = readProcStat(pid);
  return stat && stat->state != 'Z' && stat->state != 'X';
}

pid_t parentOf(pid_t pid) {
  std::optional<ProcStat> stat = readProcStat(pid);
  return stat ? stat->parent : -1;
}

namespace {

// The pids of every process whose stat `matches`.
template <class Match>
std::vector<pid_t> processesWhere(Match matches) {
  std::vector<pid_t> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::optional<ProcStat> stat = readProcStat(std::stoi(name));
    if (stat && matches(*stat)) found.push_back(std::stoi(name));
  }
  return found;
}

}  // namespace

std::vector<pid_t> membersOfGroup(pid_t group) {
  return processesWhere([group](const ProcStat& stat) { return stat.group == group; });
}

std::vector<pid_t> childrenOf(pid_t parent) {
  return processesWhere([parent](const ProcStat& stat) { return stat.parent == parent; });
}

void becomeSubreaper() { prctl(PR_SET_CHILD_SUBREAPER, 1); }

bool waitForGroupGone(pid_t group, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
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
