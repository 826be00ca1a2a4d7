#pragma once

// Process groups and processes as /proc shows them, for tests that start scripts and must prove
// that nothing they started outlives them.
//
//   testsupport::becomeSubreaper();            // orphans of tested scripts come to this process
//   testsupport::ProcessGroupWatch groups;     // fails the test for a group still alive at its end
//   groups.track(process.pid());
//   EXPECT_TRUE(testsupport::waitForGroupGone(pid));

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <vector>

#include "platform/process/proc_stat.h"

namespace testsupport {

// The state, parent and process group of a process, from /proc/<pid>/stat; none when the process
// is gone (or its stat cannot be read).
using platform::process::ProcStat;
using platform::process::readProcStat;

// Whether a process `pid` is alive (a zombie counts as gone).
bool processAlive(pid_t pid);
// The parent pid of `pid`, or -1 when it cannot be read.
pid_t parentOf(pid_t pid);

// The pids of every process in group `group`.
std::vector<pid_t> membersOfGroup(pid_t group);
// The same without the zombies: the members still running.
std::vector<pid_t> liveMembersOfGroup(pid_t group);
// The pids of the children of `parent`, zombies included (a child not yet reaped).
std::vector<pid_t> childrenOf(pid_t parent);

// Makes this process the subreaper of its descendants, so that the orphans of the scripts a test
// starts come to it rather than to the system's init (and waitForGroupGone can reap them).
void becomeSubreaper();
// Undoes it: orphans go to the system's init again, so a later test in the same process does not
// find them (unreaped) in its process groups.
void stopBeingSubreaper();

// True once no process of group `group` is left within `timeout`, reaping the ones that ended up
// as children of this process.
bool waitForGroupGone(pid_t group,
                      std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));

// The process groups a test started. At destruction every tracked group must be gone within
// `grace`; one that is not fails the test and is killed.
class ProcessGroupWatch {
 public:
  explicit ProcessGroupWatch(std::chrono::milliseconds grace = std::chrono::milliseconds(2000))
      : grace_(grace) {}
  ~ProcessGroupWatch();
  ProcessGroupWatch(const ProcessGroupWatch&) = delete;
  ProcessGroupWatch& operator=(const ProcessGroupWatch&) = delete;

  void track(pid_t group) { groups_.push_back(group); }

 private:
  std::chrono::milliseconds grace_;
  std::vector<pid_t> groups_;
};

}  // namespace testsupport
