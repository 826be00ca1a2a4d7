/*
 * Turns a Command into a running process, with as much work as possible done before the child
 * exists. planSpawn() settles arguments, environment and executable path in a SpawnPlan, which
 * both ways of starting then use unchanged. spawnInOwnGroup() goes through posix_spawn and returns
 * a direct child, which its caller has to reap. spawnDetached() forks twice, so the program runs
 * as a grandchild and its outcome comes back through a pipe. Descriptors made here are moved to 3
 * or above, so that filling 0, 1 and 2 cannot overwrite one still to be copied.
 */
#include "platform/process/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include "platform/process/which.h"
#include "platform/util/own_environment.h"

extern char** environ;

namespace platform::process::detail {

namespace {

// A NULL-terminated char* array over strings that outlive it.
std::vector<char*> cStrings(const std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  pointers.reserve(strings.size() + 1);
  // The pointers borrow from `strings`, so a temporary vector would leave them dangling. The cast
  // only satisfies the exec functions' parameter type; they do not modify the text.
  for (const std::string& s : strings) pointers.push_back(const_cast<char*>(s.c_str()));
  pointers.push_back(nullptr);
  return pointers;
}

// Takes the error as an argument because posix_spawn returns its code and the forked processes
// send theirs through a pipe; errno in this process need not hold either. Needs a non-empty argv,
// which planSpawn() ensures.
[[noreturn]] void throwStartError(int error, const SpawnPlan& plan) {
  std::string what = "cannot start " + plan.argv.front();
  if (plan.workingDirectory) what += " in " + *plan.workingDirectory;
  throw std::system_error(error, std::generic_category(), what);
}

// A posix_spawn object, initialised and destroyed with its owner.
template <class T, int (*Init)(T*), int (*Destroy)(T*)>
class SpawnObject {
 public:
  SpawnObject() { Init(&object_); }
  ~SpawnObject() { Destroy(&object_); }
  // A copy would have the same object destroyed twice.
  SpawnObject(const SpawnObject&) = delete;
  SpawnObject& operator=(const SpawnObject&) = delete;
  T* get() { return &object_; }

 private:
  T object_;
};
using FileActions = SpawnObject<posix_spawn_file_actions_t, posix_spawn_file_actions_init,
                                posix_spawn_file_actions_destroy>;
using Attributes = SpawnObject<posix_spawnattr_t, posix_spawnattr_init, posix_spawnattr_destroy>;

// What the two forked processes of spawnDetached tell the parent.
struct DetachReport {
  enum Stage : int { started, setupFailed, chdirFailed, execFailed };
  int stage;
  int value;  // the pid for `started`, else errno
};

// In a forked child: async-signal-safe calls only.
void report(int fd, DetachReport::Stage stage, int value) {
  DetachReport message{stage, value};
  // The message is two ints, far below PIPE_BUF, so the pipe takes it whole and the reports of the
  // two processes cannot mix.
  while (write(fd, &message, sizeof message) < 0 && errno == EINTR) {
  }
}

void closeFrom(unsigned first, unsigned last, int maxFd) {
  // With the report pipe at 3, the range below it is 3 to 2, which is empty; close_range would
  // reject it with EINVAL.
  if (first > last) return;
  if (close_range(first, last, 0) == 0) return;
  for (int fd = static_cast<int>(first); fd <= maxFd && fd <= static_cast<int>(last); ++fd) {
    close(fd);
  }
}

}  // namespace

void UniqueFd::reset() {
  if (fd_ >= 0) close(fd_);
  // Forgetting the number makes a second reset, or the destructor after it, harmless: the number
  // may belong to another open file by then.
  fd_ = -1;
}

Pipe makePipe() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  Pipe pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
  // release() comes first because aboveStdio() closes the descriptor it replaces, also when it
  // throws; if the UniqueFd still held it, it would be closed twice. When the process runs with 0
  // closed, pipe2 can return 0 here, and this moves it to a free number from 3 up.
  pipe.read = UniqueFd(aboveStdio(pipe.read.release()));
  pipe.write = UniqueFd(aboveStdio(pipe.write.release()));
  return pipe;
}

int aboveStdio(int fd) {
  // A negative descriptor passes through with errno untouched, so a caller can wrap open()
  // directly and check afterwards.
  if (fd < 0 || fd > 2) return fd;
  int copy = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  // close() may change errno, so the error of fcntl is saved first.
  int error = errno;
  close(fd);
  if (copy < 0) throw std::system_error(error, std::generic_category(), "fcntl");
  return copy;
}

SpawnPlan planSpawn(const Command& command) {
  if (command.argv.empty() || command.argv.front().empty()) {
    throw std::invalid_argument("process: the argument vector names no program");
  }
  SpawnPlan plan;
  plan.argv = command.argv;
  plan.workingDirectory = command.workingDirectory;
  for (const auto& [name, value] : command.environment) {
    // A name "A=B" with value "c" would become "A=B=c", which the child would read as A with value
    // "B=c".
    if (name.empty() || name.find('=') != std::string::npos) {
      throw std::invalid_argument("process: bad environment variable name \"" + name + "\"");
    }
  }
  // The environment as the user had it: without what the launcher set for its own process only.
  const std::vector<std::string> own = ownVariables();
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    std::string name(text.substr(0, text.find('=')));
    // Skipping each name the Command mentions avoids duplicates and carries out removals: with
    // LANG set to "C" there, an inherited "LANG=de" is dropped here and "LANG=C" is added below,
    // while a LANG without a value is not added again.
    if (command.environment.contains(name)) continue;
    if (std::find(own.begin(), own.end(), name) != own.end()) continue;
    plan.environment.emplace_back(text);
  }
  for (const auto& [name, value] : command.environment) {
    if (value) plan.environment.push_back(name + "=" + *value);
  }

  std::optional<std::string> searchPath;
  if (auto path = command.environment.find("PATH"); path != command.environment.end()) {
    // A Command that removes PATH gets the default search path; one that does not mention PATH
    // leaves searchPath unset.
    searchPath = path->second ? *path->second : defaultSearchPath();
  }
  std::optional<std::string> executable = which(command.argv.front(), searchPath);
  if (!executable) {
    throw std::system_error(ENOENT, std::generic_category(),
                            "cannot start " + command.argv.front() + ": not found");
  }
  plan.executable = std::move(*executable);
  return plan;
}

pid_t spawnInOwnGroup(const SpawnPlan& plan, int input, int output, int error) {
  FileActions actions;
  if (input >= 0) {
    posix_spawn_file_actions_adddup2(actions.get(), input, STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  // File actions run in the order they are added. The copies made by dup2 are not close-on-exec,
  // so they survive into the program, and closing from 3 up has to follow them because it closes
  // their sources.
  posix_spawn_file_actions_adddup2(actions.get(), output, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(actions.get(), error, STDERR_FILENO);
  posix_spawn_file_actions_addclosefrom_np(actions.get(), 3);
  if (plan.workingDirectory) {
    posix_spawn_file_actions_addchdir_np(actions.get(), plan.workingDirectory->c_str());
  }

  Attributes attributes;
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(attributes.get(), &all);
  posix_spawnattr_setsigmask(attributes.get(), &none);
  // Group 0 means the child's own pid. The child enters the group before it executes the program,
  // so signalGroup() with the returned pid works as soon as this function returns.
  posix_spawnattr_setpgroup(attributes.get(), 0);
  // Attributes whose flag is missing here are ignored. The signal reset matters because an ignored
  // signal stays ignored across exec.
  posix_spawnattr_setflags(attributes.get(),
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> argv = cStrings(plan.argv);
  std::vector<char*> envp = cStrings(plan.environment);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, plan.executable.c_str(), actions.get(), attributes.get(), argv.data(),
                       envp.data());
  if (rc != 0) throwStartError(rc, plan);
  return pid;
}

pid_t spawnDetached(const SpawnPlan& plan, int output) {
  // Everything the forked processes use is prepared here: after fork() only async-signal-safe
  // calls are allowed.
  std::vector<char*> argv = cStrings(plan.argv);
  std::vector<char*> envp = cStrings(plan.environment);
  const char* executable = plan.executable.c_str();
  const char* directory = plan.workingDirectory ? plan.workingDirectory->c_str() : nullptr;
  rlimit limit{};
  int maxFd = getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                  ? static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 1 << 20))
                  : 65536;

  UniqueFd devNull(aboveStdio(open("/dev/null", O_RDWR | O_CLOEXEC)));
  if (devNull.get() < 0) throw std::system_error(errno, std::generic_category(), "/dev/null");
  // Standard input is replaced before `target` is copied, so an `output` numbered 0 would already
  // be /dev/null by then.
  int target = output >= 0 ? output : devNull.get();
  auto [reader, writer] = makePipe();
  const int reportFd = writer.get();

  pid_t middle = fork();
  if (middle < 0) throwStartError(errno, plan);
  if (middle == 0) {
    // The intermediate process forks once more and exits at once, so that the grandchild is never
    // ours to reap: it passes to the system's init (or the nearest subreaper) right away.
    pid_t child = fork();
    if (child < 0) {
      report(reportFd, DetachReport::setupFailed, errno);
      // _exit skips exit handlers and the flushing of stdio buffers, which are copies of the
      // parent's and would be run or written twice.
      _exit(1);
    }
    if (child == 0) {
      // A session and a process group of its own, both with its pid as id.
      if (setsid() < 0) {
        report(reportFd, DetachReport::setupFailed, errno);
        _exit(127);
      }
      struct sigaction defaults {};
      defaults.sa_handler = SIG_DFL;
      // The calls for SIGKILL and SIGSTOP fail, which does no harm since their action cannot be
      // changed.
      for (int signal = 1; signal < NSIG; ++signal) sigaction(signal, &defaults, nullptr);
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      dup2(devNull.get(), STDIN_FILENO);
      dup2(target, STDOUT_FILENO);
      dup2(target, STDERR_FILENO);
      if (directory != nullptr && chdir(directory) != 0) {
        report(reportFd, DetachReport::chdirFailed, errno);
        _exit(127);
      }
      // Nothing else is inherited; the report pipe closes itself on exec.
      closeFrom(3, static_cast<unsigned>(reportFd) - 1, maxFd);
      closeFrom(static_cast<unsigned>(reportFd) + 1, ~0U, maxFd);
      execve(executable, argv.data(), envp.data());
      // Reached only when execve fails, as success replaces this process. The report pipe was
      // spared from the closing above for this message.
      report(reportFd, DetachReport::execFailed, errno);
      _exit(127);
    }
    report(reportFd, DetachReport::started, child);
    _exit(0);
  }

  // The parent's own write end must go before the read loop, or the loop would never see end of
  // file.
  writer.reset();
  int status = 0;
  // Waiting before reading cannot deadlock: at most two small messages are sent, and the pipe
  // holds them without a reader.
  while (waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  // EOF once the intermediate process has exited and the grandchild has exec'd (or failed to).
  pid_t pid = -1;
  int failure = 0;
  DetachReport message{};
  while (true) {
    ssize_t n = read(reader.get(), &message, sizeof message);
    if (n < 0 && errno == EINTR) continue;
    if (n != static_cast<ssize_t>(sizeof message)) break;
    // The two processes write independently, so `started` may arrive before or after a failure.
    // Reading to end of file collects both: with `started` 4711 and `execFailed` EACCES, the
    // failure wins below and no pid is returned.
    if (message.stage == DetachReport::started) {
      pid = message.value;
    } else {
      failure = message.value;
    }
  }
  if (failure != 0) throwStartError(failure, plan);
  // End of file without any report, for example when the intermediate process was killed before
  // writing, ends up here.
  if (pid <= 0) throwStartError(ECHILD, plan);
  return pid;
}

// The guard matters because kill gives other meanings to other numbers: group 0 would signal the
// caller's own group, and group -5 would signal the single process 5.
bool signalGroup(pid_t group, int signal) { return group > 0 && kill(-group, signal) == 0; }

}  // namespace platform::process::detail
