#include "platform/process/process.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <glib.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "platform/async/pending_work.h"
#include "platform/async/timer.h"
#include "platform/process/line_splitter.h"
#include "platform/process/proc_stat.h"
#include "platform/process/spawn.h"

namespace platform::process {

namespace {

// One wake-up of a pipe reads at most this much (the default pipe capacity), then other sources
// get their turn.
constexpr size_t kReadChunk = 16 * 1024;
constexpr int kReadsPerWakeup = 4;

// While a cancelled child's group outlives the child: how often the group is looked at (from the
// first interval, doubling up to the last), and how long after its SIGKILL the group may take to
// go before the child is reaped anyway (a member stuck in the kernel, say).
constexpr std::chrono::milliseconds kGroupCheckFirst{5};
constexpr std::chrono::milliseconds kGroupCheckLast{100};
constexpr std::chrono::milliseconds kKilledGroupBound{1000};

void setNonBlocking(int fd) {
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    throw std::system_error(errno, std::generic_category(), "fcntl");
  }
}

ExitStatus fromWaitStatus(int status) {
  if (WIFSIGNALED(status)) return ExitStatus::signalled(WTERMSIG(status));
  return ExitStatus::exited(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
}

ExitStatus fromSiginfo(const siginfo_t& info) {
  return info.si_code == CLD_EXITED ? ExitStatus::exited(info.si_status)
                                    : ExitStatus::signalled(info.si_status);
}

std::string joinLines(const std::vector<std::string>& lines) {
  std::string text;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) text += '\n';
    text += lines[i];
  }
  return text;
}

Future<std::vector<std::string>> collectLines(Stream<std::string> stream) {
  std::vector<std::string> lines;
  while (true) {
    std::optional<std::string> line = co_await stream.next();
    if (!line) break;
    lines.push_back(std::move(*line));
  }
  co_return lines;
}

}  // namespace

struct Process::State {
  // One output pipe and the line stream it feeds.
  struct Reader {
    State* owner = nullptr;
    detail::UniqueFd fd;
    guint source = 0;
    LineSplitter splitter;
    // Output::bytes: chunks go to `lines` as they are read, without the splitter.
    bool raw = false;
    StreamController<std::string> lines;

    bool open() const { return fd.get() >= 0; }
  };

  pid_t pid = -1;
  detail::UniqueFd pidfd;
  bool reaped = false;
  bool finished = false;
  ExitStatus status;
  // cancel() has signalled the group; SIGKILL has gone out.
  bool cancelling = false;
  bool killSent = false;
  // The child has exited during a cancel and is kept unreaped while its group lives on (see
  // holdExitedChild); its status is known already.
  bool held = false;
  ExitStatus heldStatus;
  std::chrono::milliseconds groupCheckInterval{0};
  Timer groupCheck;
  Timer killedGroupBound;
  std::chrono::milliseconds drainBound{0};
  Reader out, err;

  bool inputIsPipe = false;
  detail::UniqueFd input;
  guint inputSource = 0;
  std::string pendingInput;
  bool closeInputRequested = false;

  Timer drainTimer;
  Timer killTimer;
  Promise<ExitStatus> exit;
  // Holds the state while the child runs or its pipes are read, whoever else holds a handle.
  std::shared_ptr<State> self;

  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  void watch() {
    for (Reader* reader : {&out, &err}) {
      reader->owner = this;
      reader->source =
          g_unix_fd_add(reader->fd.get(), static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                        &State::onReadable, reader);
    }
    // A pidfd becomes readable when the child has exited; the child is then reaped here, on the
    // loop's thread, so that `reaped` is exact when signal() reads it. (GLib's child watch, the
    // fallback for kernels without pidfds, reaps on GLib's worker thread.)
    int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (fd >= 0) {
      pidfd = detail::UniqueFd(fd);
      g_unix_fd_add(fd, G_IO_IN, &State::onPidfdReadable, this);
    } else {
      g_child_watch_add(pid, &State::onChildWatch, this);
    }
  }

  // Reads what the pipe holds; false at end of file (a read error ends the stream the same way).
  bool readAvailable(Reader& reader) {
    static std::array<char, kReadChunk> buffer;
    for (int reads = 0; reads < kReadsPerWakeup;) {
      ssize_t n = ::read(reader.fd.get(), buffer.data(), buffer.size());
      if (n > 0) {
        std::string_view chunk(buffer.data(), static_cast<size_t>(n));
        if (reader.raw) {
          reader.lines.add(std::string(chunk));
        } else {
          reader.splitter.feed(chunk,
                               [&reader](std::string line) { reader.lines.add(std::move(line)); });
        }
        ++reads;
      } else if (n == 0) {
        return false;
      } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
        return true;
      } else if (errno != EINTR) {
        return false;
      }
    }
    return true;
  }

  void closeReader(Reader& reader) {
    if (reader.source != 0) g_source_remove(reader.source);
    reader.source = 0;
    reader.splitter.finish([&reader](std::string line) { reader.lines.add(std::move(line)); });
    reader.lines.close();
    reader.fd.reset();
  }

  static gboolean onReadable(gint, GIOCondition, gpointer data) {
    Reader& reader = *static_cast<Reader*>(data);
    State& state = *reader.owner;
    if (state.readAvailable(reader)) return G_SOURCE_CONTINUE;
    reader.source = 0;
    state.closeReader(reader);
    state.maybeFinish();
    return G_SOURCE_REMOVE;
  }

  static gboolean onPidfdReadable(gint, GIOCondition, gpointer data) {
    State& state = *static_cast<State*>(data);
    siginfo_t info{};
    ExitStatus status;
    // During a cancel the child is only looked at (WNOWAIT), not reaped: see holdExitedChild.
    const int flags = WEXITED | WNOHANG | (state.cancelling ? WNOWAIT : 0);
    if (waitid(P_PID, state.pid, &info, flags) == 0) {
      if (info.si_pid == 0) return G_SOURCE_CONTINUE;  // not exited after all
      status = fromSiginfo(info);
      if (state.cancelling) {
        state.holdExitedChild(status);
        return G_SOURCE_REMOVE;
      }
    } else if (errno == EINTR) {
      return G_SOURCE_CONTINUE;
    } else {
      status = ExitStatus::exited(-1);  // reaped by someone else: the status is lost
    }
    state.pidfd.reset();
    state.onReaped(status);
    return G_SOURCE_REMOVE;
  }

  // Without pidfds GLib reaps the child itself, so a cancelled child cannot be held: the cancel
  // then ends with the child, as no signal may follow once its pid is free.
  static void onChildWatch(GPid, gint waitStatus, gpointer data) {
    static_cast<State*>(data)->onReaped(fromWaitStatus(waitStatus));
  }

  // A cancelled child that has exited while other processes of its group may still run. Its pid,
  // which is the group's id, stays allocated as long as the child is a zombie, so no other
  // process can take that id and no other group can come to bear it: a signal to the group can
  // reach only what is left of the child's own group. So the child is not reaped yet: the group
  // gets its SIGKILL when the grace is over, as if the child still ran, and the child is reaped
  // (and exitStatus() completes) once no other member of the group runs, or a short bound after
  // the SIGKILL. Only then can the id pass to someone else, and from then on nothing is sent.
  void holdExitedChild(ExitStatus exitStatus) {
    held = true;
    heldStatus = exitStatus;
    groupCheckInterval = kGroupCheckFirst;
    if (killSent) startKilledGroupBound();
    checkHeldGroup();
  }

  void checkHeldGroup() {
    if (!held) return;
    if (!groupHasLiveMember(pid)) {
      reapHeldChild();
      return;
    }
    groupCheck = Timer(groupCheckInterval, [this] { checkHeldGroup(); });
    groupCheckInterval = std::min(groupCheckInterval * 2, kGroupCheckLast);
  }

  void startKilledGroupBound() {
    if (held && !killedGroupBound.isActive()) {
      killedGroupBound = Timer(kKilledGroupBound, [this] { reapHeldChild(); });
    }
  }

  void reapHeldChild() {
    if (!held) return;
    held = false;
    groupCheck.cancel();
    killedGroupBound.cancel();
    siginfo_t info{};
    // The status was read when the child exited; reaping it can only confirm it (or find it
    // reaped by someone else already).
    while (waitid(P_PID, pid, &info, WEXITED | WNOHANG) != 0 && errno == EINTR) {
    }
    pidfd.reset();
    onReaped(heldStatus);
  }

  void onReaped(ExitStatus exitStatus) {
    reaped = true;
    status = exitStatus;
    killTimer.cancel();
    if (out.open() || err.open()) {
      // Something the child left running holds the pipes: read what is there, then stop.
      drainTimer = Timer(drainBound, [this] {
        for (Reader* reader : {&out, &err}) {
          if (!reader->open()) continue;
          readAvailable(*reader);
          closeReader(*reader);
        }
        maybeFinish();
      });
    }
    maybeFinish();
  }

  void maybeFinish() {
    if (finished || !reaped || out.open() || err.open()) return;
    finished = true;
    drainTimer.cancel();
    closeInput();
    // Posted behind the deliveries the streams have scheduled, so that their consumers have seen
    // every line and the end before the exit status arrives.
    platform::detail::postToMainLoop(
        [state = std::move(self)] { state->exit.resolve(state->status); });
  }

  bool sendSignal(int signal) const {
    if (reaped || finished) return false;
    return detail::signalGroup(pid, signal);
  }

  void cancel(std::chrono::milliseconds grace) {
    if (reaped) return;
    // Set first: a child that exits from here on is held until its group is gone.
    cancelling = true;
    if (grace <= std::chrono::milliseconds::zero() || !sendSignal(SIGTERM)) {
      killGroup();
      return;
    }
    if (!killTimer.isActive() && !killSent) killTimer = Timer(grace, [this] { killGroup(); });
  }

  void killGroup() {
    sendSignal(SIGKILL);
    killSent = true;
    startKilledGroupBound();
  }

  void queueInput(std::string data) {
    if (!inputIsPipe) throw std::logic_error("process: standard input is not a pipe");
    if (input.get() < 0 || closeInputRequested) return;
    ignoreSigpipe();
    pendingInput += data;
    if (flushInput() && inputSource == 0) {
      inputSource =
          g_unix_fd_add(input.get(), static_cast<GIOCondition>(G_IO_OUT | G_IO_ERR | G_IO_HUP),
                        &State::onWritable, this);
    }
  }

  void requestCloseInput() {
    closeInputRequested = true;
    if (pendingInput.empty()) closeInput();
  }

  // Writes what the pipe takes; true while bytes are left for a later wake-up.
  bool flushInput() {
    size_t written = 0;
    while (written < pendingInput.size()) {
      ssize_t n =
          ::write(input.get(), pendingInput.data() + written, pendingInput.size() - written);
      if (n > 0) {
        written += static_cast<size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        pendingInput.erase(0, written);
        return true;
      } else {
        closeInput();  // EPIPE: the child no longer reads
        return false;
      }
    }
    pendingInput.clear();
    if (closeInputRequested) closeInput();
    return false;
  }

  static gboolean onWritable(gint, GIOCondition, gpointer data) {
    State& state = *static_cast<State*>(data);
    if (state.flushInput()) return G_SOURCE_CONTINUE;
    state.inputSource = 0;
    return G_SOURCE_REMOVE;
  }

  void closeInput() {
    if (inputSource != 0) g_source_remove(inputSource);
    inputSource = 0;
    pendingInput.clear();
    input.reset();
  }
};

pid_t Process::pid() const { return state_->pid; }

Stream<std::string> Process::stdoutLines() const {
  if (state_->out.raw) throw std::logic_error("process: standard output comes as bytes");
  return state_->out.lines.stream();
}

Stream<std::string> Process::stdoutBytes() const {
  if (!state_->out.raw) throw std::logic_error("process: standard output comes as lines");
  return state_->out.lines.stream();
}

Stream<std::string> Process::stderrLines() const { return state_->err.lines.stream(); }

void Process::write(std::string data) const { state_->queueInput(std::move(data)); }

void Process::closeStdin() const { state_->requestCloseInput(); }

Future<ExitStatus> Process::exitStatus() const { return state_->exit.future(); }

bool Process::hasExited() const { return state_->reaped; }

bool Process::signal(int signal) const { return state_->sendSignal(signal); }

void Process::cancel(std::chrono::milliseconds grace) const { state_->cancel(grace); }

Process start(Command command) {
  detail::SpawnPlan plan = detail::planSpawn(command);
  detail::Pipe out = detail::makePipe();
  detail::Pipe err = detail::makePipe();
  std::optional<detail::Pipe> in;
  if (command.input == Input::pipe) in = detail::makePipe();
  // Our ends only: each end of a pipe has a status of its own, so the child's stay blocking.
  setNonBlocking(out.read.get());
  setNonBlocking(err.read.get());
  if (in) setNonBlocking(in->write.get());
  auto state = std::make_shared<Process::State>();

  state->pid =
      detail::spawnInOwnGroup(plan, in ? in->read.get() : -1, out.write.get(), err.write.get());
  // The child's ends are closed here, so end of file comes when the child's copies close.
  state->drainBound = command.pipeDrainBound;
  state->out.fd = std::move(out.read);
  state->out.raw = command.output == Output::bytes;
  state->err.fd = std::move(err.read);
  if (in) {
    state->inputIsPipe = true;
    state->input = std::move(in->write);
  }
  out.write.reset();
  err.write.reset();
  if (in) in->read.reset();
  state->self = state;
  state->watch();
  return Process(std::move(state));
}

std::string RunResult::stdoutText() const { return joinLines(stdoutLines); }

std::string RunResult::stderrText() const { return joinLines(stderrLines); }

Future<RunResult> run(Command command, RunOptions options) {
  if (command.output != Output::lines) {
    throw std::invalid_argument("process: run() collects standard output as lines");
  }
  PendingWork pending;
  if (options.input) command.input = Input::pipe;
  const bool inputIsPipe = command.input == Input::pipe;
  Process process = start(std::move(command));
  if (inputIsPipe) {
    // Nobody else can write to it: the child reads the input given, then end of file.
    if (options.input) process.write(std::move(*options.input));
    process.closeStdin();
  }
  auto timedOut = std::make_shared<bool>(false);
  Timer timeout;
  if (options.timeout) {
    timeout = Timer(*options.timeout, [process, timedOut, grace = options.killGrace] {
      if (process.hasExited()) return;
      *timedOut = true;
      process.cancel(grace);
    });
  }
  RunResult result;
  result.stdoutLines = co_await collectLines(process.stdoutLines());
  result.stderrLines = co_await collectLines(process.stderrLines());
  result.status = co_await process.exitStatus();
  result.timedOut = *timedOut;
  co_return result;
}

pid_t startDetached(Command command, std::optional<std::string> logFile) {
  if (command.input == Input::pipe) {
    throw std::invalid_argument("process: a detached child reads /dev/null");
  }
  detail::SpawnPlan plan = detail::planSpawn(command);
  detail::UniqueFd log;
  if (logFile) {
    int fd = open(logFile->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY, 0600);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot open " + *logFile);
    log = detail::UniqueFd(detail::aboveStdio(fd));
  }
  return detail::spawnDetached(plan, log.get());
}

void ignoreSigpipe() {
  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  sigaction(SIGPIPE, &action, nullptr);
}

std::uint64_t raiseOpenFilesLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return limit.rlim_cur;
}

}  // namespace platform::process
