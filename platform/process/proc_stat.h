#pragma once

// Processes as /proc shows them: a process's state, parent, process group, session and start time,
// its arguments, and the processes that match a test. Internal to platform/process; the tests' process-group helpers read /proc
// through it too. Header-only, so that code outside the platform library can use it without
// linking that library a second time.

#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

namespace platform::process {

// The state, parent, process group, session and start time of a process, from /proc/<pid>/stat.
struct ProcStat {
  char state = '?';  // 'R', 'S', 'Z', …
  pid_t parent = 0;
  pid_t group = 0;
  pid_t session = 0;
  // Clock ticks after boot: with the pid, it tells one process from a later one of that pid.
  unsigned long long startTime = 0;

  // A zombie ('Z') or a dead process ('X') has ended; only its record is left.
  bool ended() const { return state == 'Z' || state == 'X'; }
};

// None when the process is gone (or its stat cannot be read).
inline std::optional<ProcStat> readProcStat(pid_t pid) {
  // Read through the stream, not its buffer: a process that ends between the open and the read
  // fails the read (ESRCH), which the buffer throws and the stream turns into a failed read.
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat", std::ios::binary);
  std::string stat;
  if (!in || !std::getline(in, stat)) return std::nullopt;
  size_t end = stat.rfind(')');  // the command name in parentheses may hold anything
  if (end == std::string::npos || end + 2 >= stat.size()) return std::nullopt;
  std::istringstream fields(stat.substr(end + 2));
  ProcStat result;
  if (!(fields >> result.state >> result.parent >> result.group >> result.session)) {
    return std::nullopt;
  }
  // tty_nr, tpgid, flags, minflt, cminflt, majflt, cmajflt, utime, stime, cutime, cstime,
  // priority, nice, num_threads, itrealvalue, then starttime.
  long long skipped = 0;
  for (int i = 0; i < 15; ++i) {
    if (!(fields >> skipped)) return result;
  }
  fields >> result.startTime;
  return result;
}

// The arguments of a process (none when it is gone or its command line cannot be read).
inline std::vector<std::string> readProcCommandLine(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::vector<std::string> arguments;
  std::string argument;
  while (std::getline(in, argument, '\0')) arguments.push_back(argument);
  return arguments;
}

// The pids of every process whose stat satisfies `matches(pid, stat)`.
template <class Match>
std::vector<pid_t> processesWhere(Match matches) {
  std::vector<pid_t> found;
  std::error_code error;
  for (std::filesystem::directory_iterator it("/proc", error), end; !error && it != end;
       it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    std::optional<ProcStat> stat = readProcStat(pid);
    if (stat && matches(pid, *stat)) found.push_back(pid);
  }
  return found;
}

// Whether a process of group `group` is still running (zombies do not count).
inline bool groupHasLiveMember(pid_t group) {
  return !processesWhere([group](pid_t, const ProcStat& stat) {
            return stat.group == group && !stat.ended();
          }).empty();
}

}  // namespace platform::process
