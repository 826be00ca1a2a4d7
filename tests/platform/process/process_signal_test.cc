// Time-outs, cancelling, process groups, the bound on pipes held by a grandchild, detached starts.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/async/run_loop.h"
#include "platform/process/process.h"
#include "tests/platform/process/process_fixture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_paths.h"

namespace platform::process {
namespace {

using namespace std::chrono_literals;
using fixture::ProcessTest;
using fixture::waitForGroupGone;
using Lines = std::vector<std::string>;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

std::chrono::milliseconds since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

// A stub tool on a PATH of its own that prints its pid and then waits for `sleep`.
class StubTool {
 public:
  // The body runs under bash by an absolute path, so the interpreter does not depend on the PATH
  // given to the command.
  explicit StubTool(const std::string& body) {
    fs::path tool = testsupport::writeFile(bin_ / "orvanta-stub", "#!/bin/bash\n" + body + "\n");
    fs::permissions(tool, fs::perms::owner_all);
  }
  Command command() const {
    Command command = Command::program({"orvanta-stub"});
    // The stub's folder comes first so that the bare name is found there; the system folders
    // remain for `sleep`.
    command.environment["PATH"] = bin_.path().string() + ":/usr/bin:/bin";
    return command;
  }

 private:
  testsupport::TempDir bin_;
};

TEST_F(ProcessTest, ATimeOutKillsAStubThatSleeps) {
  // `$$` is the pid of the shell, which is also the id of its process group, so the test can later
  // check that the whole group is gone.
  StubTool stub("echo $$; sleep 30");
  RunOptions options;
  options.timeout = 1s;  // time enough to start bash on a busy machine
  auto begin = Clock::now();
  RunResult result = runUntilComplete(run(stub.command(), options));
  // Well above the time-out of 1 s, yet far below the 30 s the stub would sleep.
  EXPECT_LT(since(begin), 4s);
  EXPECT_TRUE(result.timedOut);
  EXPECT_EQ(result.status, ExitStatus::signalled(SIGKILL));
  ASSERT_EQ(result.stdoutLines.size(), 1u);
  EXPECT_TRUE(waitForGroupGone(std::stoi(result.stdoutLines[0])));
}

TEST_F(ProcessTest, ATimeOutWithAGraceSendsSigtermFirst) {
  // `sleep` runs in the background because bash holds a trap back until a foreground command ends,
  // whereas `wait` returns at once on a trapped signal.
  StubTool stub("trap 'echo term; exit 5' TERM; echo $$; sleep 30 & wait");
  RunOptions options;
  options.timeout = 1s;  // time enough to start bash and set the trap on a busy machine
  options.killGrace = 5s;
  auto begin = Clock::now();
  RunResult result = runUntilComplete(run(stub.command(), options));
  EXPECT_LT(since(begin), 4s);
  EXPECT_TRUE(result.timedOut);
  // The trap's own exit code is kept although the run counts as timed out: the stub ended within
  // the grace, so no SIGKILL was needed.
  EXPECT_EQ(result.status, ExitStatus::exited(5));
  ASSERT_EQ(result.stdoutLines.size(), 2u);
  EXPECT_EQ(result.stdoutLines[1], "term");
  EXPECT_TRUE(waitForGroupGone(std::stoi(result.stdoutLines[0])));
}

TEST_F(ProcessTest, AChildThatEndsInTimeIsNotTimedOut) {
  RunOptions options;
  options.timeout = 5s;
  RunResult result = runUntilComplete(run(Command::bash("echo quick"), options));
  EXPECT_FALSE(result.timedOut);
  EXPECT_TRUE(result.status.success());
}

TEST_F(ProcessTest, CancellingLeavesNoProcessOfTheGroupAlive) {
  // One sleep runs in the background and one in the foreground, so ending the shell alone would
  // leave processes behind.
  Process process = startTracked(Command::bash("sleep 300 & echo ready; sleep 300"));
  // Waiting for this line ensures that the background sleep has been started before the cancel.
  EXPECT_EQ(runUntilComplete(process.stdoutLines().next()), "ready");
  auto begin = Clock::now();
  process.cancel(5s);
  EXPECT_EQ(waitForExit(process), ExitStatus::signalled(SIGTERM));
  EXPECT_LT(since(begin), 4s);  // SIGTERM was enough
  EXPECT_TRUE(fixture::liveMembersOfGroup(process.pid()).empty());
  EXPECT_TRUE(waitForGroupGone(process.pid()));
}

TEST_F(ProcessTest, AScriptIgnoringSigtermGetsSigkillAfterTheGrace) {
  // An ignored signal stays ignored in child processes, so the sleep survives SIGTERM as the shell
  // does. "ready" is printed after the trap is set, which keeps the cancel from arriving too
  // early.
  Process process = startTracked(Command::bash("trap '' TERM; sleep 300 & echo ready; wait"));
  EXPECT_EQ(runUntilComplete(process.stdoutLines().next()), "ready");
  auto begin = Clock::now();
  process.cancel(300ms);
  EXPECT_EQ(waitForExit(process), ExitStatus::signalled(SIGKILL));
  EXPECT_GE(since(begin), 300ms);
  EXPECT_TRUE(waitForGroupGone(process.pid()));
}

// The child ends at once on SIGTERM; its child ignores it, holding the output pipes or not.
struct StubbornDescendantCase {
  const char* name;
  // Shell text run in a subshell that already ignores SIGTERM; its redirections decide whether it
  // holds the pipes.
  const char* descendant;
};
void PrintTo(const StubbornDescendantCase& c, std::ostream* os) { *os << c.name; }

class StubbornDescendant : public ProcessTest,
                           public ::testing::WithParamInterface<StubbornDescendantCase> {};

TEST_P(StubbornDescendant, IsKilledAfterTheGraceThoughItsParentEndedAndTheExitWaitsForIt) {
  // `$BASHPID` is the subshell's own pid, where `$$` would give the outer shell's. `exec` in the
  // descendant keeps that pid for the sleep. The outer shell sets no trap and so dies of SIGTERM.
  Command command = Command::bash(std::string("(trap '' TERM; echo $BASHPID; ") +
                                  GetParam().descendant + ") & wait");
  Process process = startTracked(command);
  std::optional<std::string> line = runUntilComplete(process.stdoutLines().next());
  ASSERT_TRUE(line.has_value());
  const pid_t descendant = std::stoi(*line);
  auto begin = Clock::now();
  process.cancel(400ms);
  EXPECT_EQ(waitForExit(process), ExitStatus::signalled(SIGTERM));
  // The exit came once nothing of the group ran any more: after the SIGKILL, not before.
  EXPECT_TRUE(fixture::liveMembersOfGroup(process.pid()).empty());
  EXPECT_FALSE(testsupport::processAlive(descendant));
  EXPECT_GE(since(begin), 400ms);
  EXPECT_LT(since(begin), 1900ms);  // not the pipes' drain bound of 2 s
  // Reaped now: nothing more goes out.
  EXPECT_FALSE(process.signal(SIGTERM));
}

// The case without the pipes shows that the exit waits for the group itself: with the pipes closed
// by the descendant, reading them to their end would not hold it back.
INSTANTIATE_TEST_SUITE_P(
    Cancel, StubbornDescendant,
    ::testing::Values(StubbornDescendantCase{"HoldingThePipes", "exec sleep 30"},
                      StubbornDescendantCase{"WithoutThePipes",
                                             "exec sleep 30 >/dev/null 2>&1"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ProcessTest, TheExitStatusWaitsForOutputOfAGrandchildThatEndsSoon) {
  // The shell ends right after "early", while the subshell keeps both pipes open for another 0.3
  // s. That is within the default bound of 2 s, so its lines still count.
  RunResult result = runUntilComplete(
      run(Command::bash("(sleep 0.3; echo late; echo late-err >&2) & echo early")));
  EXPECT_EQ(result.stdoutLines, (Lines{"early", "late"}));
  EXPECT_EQ(result.stderrLines, Lines{"late-err"});
}

TEST_F(ProcessTest, PipesHeldByADaemonisedGrandchildStopBeingReadAfterTheBound) {
  // The sleep inherits the output pipes and keeps them open after the shell has ended; `$!` gives
  // its pid.
  Command command = Command::bash("sleep 30 & echo $!");
  command.pipeDrainBound = 200ms;
  Process process = startTracked(command);
  auto begin = Clock::now();
  Stream<std::string> out = process.stdoutLines();
  std::optional<std::string> sleeper = runUntilComplete(out.next());
  ASSERT_TRUE(sleeper.has_value());
  // The upper limit is measured from the echoed line, so a slow start of bash does not count
  // against it.
  auto echoed = Clock::now();
  EXPECT_TRUE(waitForExit(process).success());
  EXPECT_GE(since(begin), 200ms);
  EXPECT_LT(since(echoed), 1500ms);  // the bound given, not the default of 2 s
  // The stream ends although the sleeper still holds the writing end of the pipe.
  EXPECT_EQ(runUntilComplete(out.next()), std::nullopt);

  // Reaped: no signal goes out any more, even though the group still has a member.
  pid_t grandchild = std::stoi(*sleeper);
  EXPECT_FALSE(process.signal(SIGKILL));
  process.cancel(0ms);
  // Signal 0 only tests that the process exists: neither the signal nor the cancel above has
  // reached the sleeper. The test therefore kills it itself, or the group would last for the rest
  // of the 30 s.
  EXPECT_EQ(kill(grandchild, 0), 0);
  kill(grandchild, SIGKILL);
  EXPECT_TRUE(waitForGroupGone(process.pid()));
}

TEST_F(ProcessTest, ADetachedChildOutlivesTheProcessThatStartedIt) {
  testsupport::TempDir temp;
  std::string log = (temp / "detached.log").string();
  // The helper detaches `echo started; exec sleep 300` with this log, prints its own pid and the
  // child's, and exits. It holds a descriptor without close-on-exec that must not reach the child.
  RunResult helper = runUntilComplete(run(Command::program({testsupport::testPath("ORVANTA_DETACH_HELPER"), log})));
  ASSERT_TRUE(helper.status.success()) << helper.stderrText();
  ASSERT_EQ(helper.stdoutLines.size(), 2u);
  pid_t helperPid = std::stoi(helper.stdoutLines[0]);
  pid_t child = std::stoi(helper.stdoutLines[1]);

  // The child writes its log independently of the helper, so the text may appear only after the
  // helper has exited.
  EXPECT_TRUE(pumpUntil([&log] { return testsupport::readFile(log) == "started\n"; }, 5s));
  EXPECT_EQ(kill(child, 0), 0);
  // The child leads a session and a process group of its own, so signals sent to the group of its
  // starter do not reach it.
  EXPECT_EQ(getsid(child), child);
  EXPECT_EQ(getpgid(child), child);
  // The helper has exited, so the child now has another parent.
  EXPECT_NE(fixture::readProcStat(child)->parent, helperPid);
  std::vector<std::string> descriptors;
  for (const auto& entry :
       fs::directory_iterator(fs::path("/proc") / std::to_string(child) / "fd")) {
    descriptors.push_back(entry.path().filename());
  }
  // A directory lists its entries in no fixed order.
  std::sort(descriptors.begin(), descriptors.end());
  EXPECT_EQ(descriptors, (Lines{"0", "1", "2"}));
  fs::path fd = fs::path("/proc") / std::to_string(child) / "fd";
  EXPECT_EQ(fs::read_symlink(fd / "0"), "/dev/null");
  EXPECT_EQ(fs::read_symlink(fd / "2"), log);
  struct stat info {};
  ASSERT_EQ(stat(log.c_str(), &info), 0);
  // The mask drops the file type bits; what remains says that only the owner may read and write
  // the log.
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // The child would sleep for 300 s and is not registered with the fixture, so the test ends it
  // here.
  kill(child, SIGKILL);
  EXPECT_TRUE(waitForGroupGone(child));
}

TEST_F(ProcessTest, ADetachedStartFailsWithAClearError) {
  try {
    // A program that can't be run is reported by the start itself, with the system's error code,
    // and not through a later exit status.
    startDetached(Command::program({"/nonexistent/program"}));
    FAIL() << "started a missing program";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), ENOENT);
  }
  Command inMissingFolder = Command::program({"/bin/true"});
  inMissingFolder.workingDirectory = "/nonexistent/folder";
  EXPECT_THROW(startDetached(inMissingFolder), std::system_error);
  Command withPipe = Command::program({"/bin/true"});
  withPipe.input = Input::pipe;
  // A detached start hands back just a pid, which leaves the caller no way to write to an input
  // pipe.
  EXPECT_THROW(startDetached(withPipe), std::invalid_argument);
  EXPECT_THROW(startDetached(Command::program({"/bin/true"}), "/nonexistent/folder/log"),
               std::system_error);
}

TEST(IgnoreSigpipe, CanBeCalledAgain) {
  ignoreSigpipe();
  ignoreSigpipe();
  struct sigaction action {};
  // With a null new action, sigaction only reads the current one.
  sigaction(SIGPIPE, nullptr, &action);
  EXPECT_EQ(action.sa_handler, SIG_IGN);
}

}  // namespace
}  // namespace platform::process
