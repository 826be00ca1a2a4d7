#pragma once

// Child processes on the GLib main loop (platform::process).
//
//   Process start(Command command);
//   Future<RunResult> run(Command command, RunOptions options = {});
//   pid_t startDetached(Command command, std::optional<std::string> logFile = std::nullopt);
//   std::optional<std::string> which(name, searchPath = PATH);       (which.h)
//   void ignoreSigpipe();
//   std::uint64_t raiseOpenFilesLimit();
//
// Starting. A Command (command.h) is an argument vector, run without a shell
// (Command::program({"git", "--version"})), or a bash script (Command::bash(text) runs
// "/bin/bash" "-c" text). A program name without "/" is looked up in this process with which() on
// the child's PATH; start() throws std::system_error when the program is not found or cannot be
// started (a missing working folder included), std::invalid_argument for an empty argv. The child
// gets the parent's environment as the user had it (without the variables the launcher set for
// its own process only, platform/util/own_environment.h) with Command::environment applied (set
// or remove a variable), the working folder Command::workingDirectory (else the parent's),
// default signal dispositions and an empty signal mask (the app's ignored SIGPIPE does not reach
// it), and no descriptor but its standard three.
//
// Standard input is /dev/null, or with Input::pipe a pipe: write() queues bytes that are written
// as the child reads them (never blocking the loop), closeStdin() closes the pipe once the queue
// is written. Secrets go this way, never into argv or the environment. Writes after the child
// stopped reading are dropped.
//
// Output. Standard output and standard error are each a Stream<std::string> of lines:
// stdoutLines(), stderrLines(). "\n", "\r\n" and a lone "\r" end a line (also when split across
// reads) and are not part of it; a last line without a line break is delivered too. Each line is
// UTF-8: kept when it is valid UTF-8, else read as Latin-1; bad bytes never throw. The streams
// buffer until consumed, so nothing is lost when they are listened to late. The two streams are
// independent; listening to both gives the lines of each in order, interleaved as they arrive.
// With Command::output set to Output::bytes, standard output is instead stdoutBytes(): the bytes
// exactly as the child wrote them (binary data, no decoding, nothing split or dropped), in chunks
// as they were read; no chunk is empty. The stream buffers like the line streams.
//
// Exit. exitStatus() completes with the ExitStatus (exit code or signal) only after the child has
// been reaped and both output pipes reached end of file, and after both line streams have
// delivered their end to the consumers subscribed by then. When a process the child left running
// holds the pipes open, reading stops Command::pipeDrainBound (default 2 s) after the child was
// reaped. The child is reaped in any case, also when every Process handle is dropped.
//
// Process groups and signals. Every child leads a process group of its own (group id = pid).
// signal() and cancel() signal that whole group, and only while the child has not been reaped:
// once it has, its pid may belong to someone else, so nothing is sent. cancel(grace) sends SIGTERM
// and, when the group has not ended after `grace`, SIGKILL; with a zero grace, or when SIGTERM
// cannot be sent, SIGKILL alone at once. A child that exits during a cancel is not reaped while
// other processes of its group still run (a descendant that ignores SIGTERM, say): as a zombie it
// keeps its pid, and so the group's id, from passing to anyone else, the SIGKILL after the grace
// still reaches the whole group, and the child is reaped, and exitStatus() completes, once the
// group has no running member left (or at most a second after the SIGKILL).
//
// run() starts a command (with Output::lines only), writes RunOptions::input to its standard input
// (then closes it), collects both streams and completes with the RunResult. With a time-out it
// cancels the child (SIGTERM, SIGKILL after RunOptions::killGrace; 0: SIGKILL at once) and still
// completes only once the child has been reaped, with timedOut set.
//
// startDetached() starts a program that is not ours: in a session and process group of its own
// (both with its pid as id), standard input /dev/null, output and error to /dev/null or appended
// to `logFile` (created 0600), no inherited descriptors, passed to the system's init at once
// (never reaped or signalled by us), so it outlives the app. It returns the pid once the program
// has been executed (as long as posix_spawn takes), and throws like start().
//
// ignoreSigpipe() sets SIGPIPE to be ignored process-wide (a write to a closed pipe or socket then
// fails with EPIPE instead of ending the app). The app calls it once at start; calling it again
// does no harm, and write() calls it itself.
//
// raiseOpenFilesLimit() raises the process's soft limit of open files to its hard limit, as
// browsers do (the desktop's soft limit, often 1,024, is low for a server of many connections).
//
// Everything runs on the thread of the default GLib main context and never blocks it (reaping
// uses a pidfd watched by the loop, where the kernel has none a GLib child watch).

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "platform/async/future.h"
#include "platform/async/stream.h"
#include "platform/process/command.h"
#include "platform/process/which.h"

namespace platform::process {

// A started child. A copyable handle: copies share the one child.
class Process {
 public:
  // The child's pid, which is also its process group id.
  pid_t pid() const;

  // The child's standard output and standard error as lines (single subscription each).
  // stdoutLines() throws std::logic_error when the command asked for Output::bytes.
  Stream<std::string> stdoutLines() const;
  Stream<std::string> stderrLines() const;
  // The child's standard output as raw chunks; throws std::logic_error unless the command asked
  // for Output::bytes.
  Stream<std::string> stdoutBytes() const;

  // Queues `data` for the child's standard input. Throws std::logic_error when the command did not
  // ask for Input::pipe; does nothing once closeStdin() was called or the child stopped reading.
  void write(std::string data) const;
  // Closes standard input once everything queued has been written.
  void closeStdin() const;

  // Completes once the child has been reaped and its output has been read to the end.
  Future<ExitStatus> exitStatus() const;
  // True once the child has been reaped.
  bool hasExited() const;

  // Sends `signal` to the child's process group; false when it has been reaped or sending fails.
  bool signal(int signal) const;
  // SIGTERM to the group now, SIGKILL after `grace` unless the group has ended by then; SIGKILL
  // alone for a zero grace. The child is reaped only once its group has ended (see above).
  void cancel(std::chrono::milliseconds grace) const;

  struct State;

 private:
  explicit Process(std::shared_ptr<State> state) : state_(std::move(state)) {}
  friend Process start(Command command);

  std::shared_ptr<State> state_;
};

Process start(Command command);

// Declares a constructor: run() takes it as a default argument, which must be no aggregate in a
// co_await (see platform/async/async.h).
struct RunOptions {
  RunOptions() = default;

  // Written to standard input, which is then closed. Without it, standard input is /dev/null, or
  // for a Command with Input::pipe a pipe closed at once.
  std::optional<std::string> input;
  // Cancels the child when it runs longer.
  std::optional<std::chrono::milliseconds> timeout;
  // After the time-out, the time between SIGTERM and SIGKILL; 0: SIGKILL at once.
  std::chrono::milliseconds killGrace{0};
};
static_assert(!std::is_aggregate_v<RunOptions>);

struct RunResult {
  ExitStatus status;
  bool timedOut = false;
  std::vector<std::string> stdoutLines;
  std::vector<std::string> stderrLines;

  // The lines joined with "\n" (no line break after the last).
  std::string stdoutText() const;
  std::string stderrText() const;
};

// Runs `command` to its end and collects its output. Fails like start() when it cannot start;
// fails with std::invalid_argument for a command with Output::bytes.
Future<RunResult> run(Command command, RunOptions options = {});

pid_t startDetached(Command command, std::optional<std::string> logFile = std::nullopt);

void ignoreSigpipe();

// Returns the soft limit now in force.
std::uint64_t raiseOpenFilesLimit();

}  // namespace platform::process
