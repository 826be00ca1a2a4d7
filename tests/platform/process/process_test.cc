// Starting, output lines, exit status, environment and standard input, with real bash.
#include "platform/process/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "platform/async/run_loop.h"
#include "platform/util/own_environment.h"
#include "tests/platform/process/process_fixture.h"
#include "tests/support/child_process.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace platform::process {
namespace {

using namespace std::chrono_literals;
using fixture::membersOfGroup;
using fixture::ProcessTest;
using Lines = std::vector<std::string>;
namespace fs = std::filesystem;

RunResult runBash(const std::string& script, RunOptions options = {}) {
  return runUntilComplete(run(Command::bash(script), std::move(options)));
}

TEST_F(ProcessTest, BothPipesArriveAsLinesWhateverTheLineBreak) {
  RunResult result =
      runBash("printf 'one\\r\\ntwo\\rthree\\n\\nlast'; printf 'e1\\r\\ne2\\re3' >&2");
  EXPECT_EQ(result.stdoutLines, (Lines{"one", "two", "three", "", "last"}));
  EXPECT_EQ(result.stderrLines, (Lines{"e1", "e2", "e3"}));
  EXPECT_TRUE(result.status.success());
  EXPECT_FALSE(result.timedOut);
}

TEST_F(ProcessTest, LinesSplitAcrossReadsAreJoined) {
  RunResult result = runBash(
      "printf 'hal'; sleep 0.05; printf 'f\\r'; sleep 0.05; printf '\\nnext\\xc3'; sleep 0.05;"
      "printf '\\xbc\\n'");
  EXPECT_EQ(result.stdoutLines, (Lines{"half", "nextü"}));
}

TEST_F(ProcessTest, InvalidUtf8IsReadAsLatin1PerLine) {
  RunResult result = runBash("printf 'caf\\xe9\\ngr\\xc3\\xbc\\xc3\\x9fe\\n'; printf '\\xff' >&2");
  EXPECT_EQ(result.stdoutLines, (Lines{"café", "grüße"}));
  EXPECT_EQ(result.stderrLines, (Lines{"ÿ"}));
}

// Listens to both streams, the way a script runner does, and stops listening as soon as the exit
// status is there.
struct ListenedRun {
  Lines out;
  Lines err;
  bool outDone = false;
  bool errDone = false;
  ExitStatus status;
};

Future<void> listenUntilExit(Process process, std::shared_ptr<ListenedRun> seen) {
  Subscription out = process.stdoutLines().listen(
      [seen](std::string line) { seen->out.push_back(std::move(line)); }, {},
      [seen] { seen->outDone = true; });
  Subscription err = process.stderrLines().listen(
      [seen](std::string line) { seen->err.push_back(std::move(line)); }, {},
      [seen] { seen->errDone = true; });
  seen->status = co_await process.exitStatus();
}

TEST_F(ProcessTest, NoLineIsLostWhenTheChildExitsRightAfterWriting) {
  Process process =
      startTracked(Command::bash("for ((i = 1; i <= 20000; i++)); do echo \"line $i\"; done;"
                                 "echo tail >&2; exit 4"));
  auto seen = std::make_shared<ListenedRun>();
  runUntilComplete(listenUntilExit(process, seen));
  ASSERT_EQ(seen->out.size(), 20000u);
  EXPECT_EQ(seen->out.front(), "line 1");
  EXPECT_EQ(seen->out.back(), "line 20000");
  EXPECT_EQ(seen->err, Lines{"tail"});
  EXPECT_TRUE(seen->outDone);
  EXPECT_TRUE(seen->errDone);
  EXPECT_EQ(seen->status, ExitStatus::exited(4));
}

TEST_F(ProcessTest, StreamsListenedToAfterTheExitStillHoldEveryLine) {
  Process process = startTracked(Command::bash("seq 1 3; echo e >&2"));
  waitForExit(process);
  Lines out;
  bool done = false;
  Subscription subscription = process.stdoutLines().listen(
      [&out](std::string line) { out.push_back(line); }, {}, [&done] { done = true; });
  EXPECT_TRUE(pumpUntil([&done] { return done; }, 15s));
  EXPECT_EQ(out, (Lines{"1", "2", "3"}));
}

TEST_F(ProcessTest, ReportsTheExitCodeOrTheSignal) {
  struct Case {
    std::string script;
    ExitStatus status;
  };
  const std::vector<Case> cases = {
      {"true", ExitStatus::exited(0)},
      {"exit 3", ExitStatus::exited(3)},
      {"kill -TERM $$", ExitStatus::signalled(SIGTERM)},
      {"kill -KILL $$", ExitStatus::signalled(SIGKILL)},
  };
  for (const Case& c : cases) {
    RunResult result = runBash(c.script);
    EXPECT_EQ(result.status, c.status) << c.script << ": " << result.status.describe();
  }
  EXPECT_EQ(ExitStatus::exited(3).exitCode(), 3);
  EXPECT_EQ(ExitStatus::signalled(9).signal(), 9);
  EXPECT_EQ(ExitStatus::signalled(9).exitCode(), std::nullopt);
}

TEST_F(ProcessTest, PassesArgumentsWithoutAShell) {
  RunResult result = runUntilComplete(
      run(Command::program({"printf", "%s\\n", "two words", "$HOME", "'q'", "*", "a;b"})));
  EXPECT_EQ(result.stdoutLines, (Lines{"two words", "$HOME", "'q'", "*", "a;b"}));
}

TEST_F(ProcessTest, AppliesEnvironmentOverridesAndTheWorkingFolder) {
  testsupport::TempDir folder;
  setenv("ORVANTA_PROCESS_TEST_INHERITED", "kept", 1);
  setenv("ORVANTA_PROCESS_TEST_REMOVED", "present", 1);
  Command command = Command::bash(
      "printf '%s|%s|%s|%s\\n' \"$ORVANTA_PROCESS_TEST_INHERITED\" "
      "\"${ORVANTA_PROCESS_TEST_REMOVED-unset}\" \"$ORVANTA_PROCESS_TEST_SET\" \"$(pwd -P)\"");
  command.environment["ORVANTA_PROCESS_TEST_REMOVED"] = std::nullopt;
  command.environment["ORVANTA_PROCESS_TEST_SET"] = "a b=c";
  command.workingDirectory = folder.path().string();
  RunResult result = runUntilComplete(run(command));
  EXPECT_EQ(result.stdoutText(), "kept|unset|a b=c|" + fs::canonical(folder.path()).string());
}

// A variable the launcher set for its own process (GDK_GL=disable) stays out of every child's
// environment, started either way, and so does the launcher's record of it; a user's own value
// reaches the child, and so does a value the command sets itself.
TEST_F(ProcessTest, ChildrenGetTheEnvironmentAsTheUserHadIt) {
  struct Case {
    const char* name;
    std::optional<std::string> usersValue;  // GDK_GL before the launcher ran
    std::optional<std::string> commandsValue;
    std::string seen;  // the child's GDK_GL and record
  };
  const Case cases[] = {
      {"the launcher's own", std::nullopt, std::nullopt, "unset|unset"},
      {"the user's", "gl-of-the-user", std::nullopt, "gl-of-the-user|unset"},
      {"the command's", std::nullopt, "gl-of-the-command", "gl-of-the-command|unset"},
  };
  const std::string script =
      "printf '%s|%s' \"${GDK_GL-unset}\" \"${" + std::string(kOwnVariablesName) + "-unset}\"";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::ScopedEnv user("GDK_GL", c.usersValue);
    testsupport::ScopedEnv record(kOwnVariablesName, std::nullopt);
    EXPECT_EQ(platform::setOwnVariableUnlessSet("GDK_GL", "disable"), !c.usersValue);
    ASSERT_STREQ(std::getenv("GDK_GL"), c.usersValue.value_or("disable").c_str());
    Command command = Command::bash(script);
    if (c.commandsValue) command.environment["GDK_GL"] = c.commandsValue;
    EXPECT_EQ(runUntilComplete(run(command)).stdoutText(), c.seen);

    testsupport::TempDir folder;
    const fs::path seen = folder / "seen";
    Command detached = Command::bash(script + " > '" + seen.string() + ".partial'; mv '" +
                                     seen.string() + ".partial' '" + seen.string() + "'");
    detached.environment = command.environment;
    startDetached(detached);
    ASSERT_TRUE(testsupport::waitForFile(seen, 10s));
    EXPECT_EQ(testsupport::readFile(seen), c.seen);
  }
}

TEST_F(ProcessTest, LooksTheProgramUpOnTheChildsPath) {
  testsupport::TempDir bin;
  fs::path tool = testsupport::writeFile(bin / "orvanta-stub", "#!/bin/bash\necho \"stub $1\"\n");
  fs::permissions(tool, fs::perms::owner_all);
  Command command = Command::program({"orvanta-stub", "arg"});
  command.environment["PATH"] = bin.path().string() + ":/usr/bin:/bin";
  EXPECT_EQ(runUntilComplete(run(command)).stdoutLines, Lines{"stub arg"});
}

TEST_F(ProcessTest, FailsToStartWithAClearError) {
  try {
    start(Command::program({"orvanta-no-such-program"}));
    FAIL() << "started a missing program";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), ENOENT);
    EXPECT_NE(std::string(e.what()).find("orvanta-no-such-program"), std::string::npos);
  }
  Command inMissingFolder = Command::bash("true");
  inMissingFolder.workingDirectory = "/nonexistent/folder";
  EXPECT_THROW(start(inMissingFolder), std::system_error);
  EXPECT_THROW(start(Command{}), std::invalid_argument);
  EXPECT_THROW(runUntilComplete(run(Command::program({"/nonexistent/program"}))),
               std::system_error);
}

TEST_F(ProcessTest, TheChildInheritsNoDescriptorButItsStandardThree) {
  int stray = open("/dev/null", O_RDONLY);  // deliberately without close-on-exec
  ASSERT_GE(stray, 3);
  RunResult result = runBash("ls /proc/$$/fd; true");
  close(stray);
  EXPECT_EQ(result.stdoutLines, (Lines{"0", "1", "2"}));
}

TEST_F(ProcessTest, TheChildGetsTheDefaultSigpipeActionAlthoughTheAppIgnoresIt) {
  RunResult result = runBash("yes | head -n 1 >/dev/null; echo \"${PIPESTATUS[0]}\"");
  EXPECT_EQ(result.stdoutLines, Lines{"141"});
}

TEST_F(ProcessTest, StandardInputIsDevNullUnlessAPipeIsAskedFor) {
  RunResult result = runBash("if read -r line; then echo \"read $line\"; else echo eof; fi");
  EXPECT_EQ(result.stdoutLines, Lines{"eof"});
  Process withoutPipe = startTracked(Command::bash("true"));
  EXPECT_THROW(withoutPipe.write("x"), std::logic_error);
  waitForExit(withoutPipe);
}

TEST_F(ProcessTest, ATokenWrittenToStandardInputNeverAppearsInACommandLine) {
  const std::string token = "glpat-Secret0123456789";
  Command command =
      Command::bash("read -r token; printf '%s\\n' \"${#token}\"; sleep 30 & echo ready; wait");
  command.input = Input::pipe;
  Process process = startTracked(command);
  process.write(token + "\n");
  process.closeStdin();

  Stream<std::string> out = process.stdoutLines();
  EXPECT_EQ(runUntilComplete(out.next()), std::to_string(token.size()));
  EXPECT_EQ(runUntilComplete(out.next()), "ready");
  std::vector<pid_t> members = membersOfGroup(process.pid());
  EXPECT_GE(members.size(), 2u);  // bash and its sleep
  for (pid_t member : members) {
    fs::path proc = fs::path("/proc") / std::to_string(member);
    EXPECT_EQ(testsupport::readFile(proc / "cmdline").find(token), std::string::npos) << member;
    EXPECT_EQ(testsupport::readFile(proc / "environ").find(token), std::string::npos) << member;
  }
  process.cancel(0ms);
  EXPECT_EQ(waitForExit(process), ExitStatus::signalled(SIGKILL));
}

TEST_F(ProcessTest, RunWritesItsInputAndClosesIt) {
  RunOptions options;
  options.input = "first\nsecond\n";
  RunResult result = runBash("while read -r line; do echo \"got $line\"; done; echo end", options);
  EXPECT_EQ(result.stdoutLines, (Lines{"got first", "got second", "end"}));

  Command pipeWithoutInput = Command::program({"cat"});
  pipeWithoutInput.input = Input::pipe;
  EXPECT_TRUE(runUntilComplete(run(pipeWithoutInput)).status.success());
}

TEST_F(ProcessTest, InputLargerThanThePipeIsWrittenAsTheChildReads) {
  RunOptions options;
  options.input = std::string(4 << 20, 'x');
  RunResult result = runBash("sleep 0.1; wc -c", options);
  EXPECT_EQ(result.stdoutLines, Lines{std::to_string(4 << 20)});
}

TEST_F(ProcessTest, InputForAChildThatStoppedReadingIsDropped) {
  Command command = Command::bash("exec 0<&-; echo closed; sleep 0.1; echo alive");
  command.input = Input::pipe;
  Process process = startTracked(command);
  Stream<std::string> out = process.stdoutLines();
  EXPECT_EQ(runUntilComplete(out.next()), "closed");
  process.write(std::string(1 << 20, 'x'));  // EPIPE, not SIGPIPE
  process.write("more");
  process.closeStdin();
  EXPECT_EQ(runUntilComplete(out.next()), "alive");
  EXPECT_TRUE(waitForExit(process).success());
}

// Every byte value, line breaks and NULs included, more than one read's worth.
std::string binaryData() {
  std::string data;
  for (int round = 0; round < 300; ++round) {
    for (int value = 0; value < 256; ++value) data += static_cast<char>((value * 7 + round) % 256);
  }
  return data;
}

Future<std::string> collectBytes(Stream<std::string> stream, std::shared_ptr<size_t> emptyChunks) {
  std::string bytes;
  while (std::optional<std::string> chunk = co_await stream.next()) {
    if (chunk->empty()) ++*emptyChunks;
    bytes += *chunk;
  }
  co_return bytes;
}

Future<Lines> collectLineStream(Stream<std::string> stream) {
  Lines lines;
  while (std::optional<std::string> line = co_await stream.next()) lines.push_back(*line);
  co_return lines;
}

TEST_F(ProcessTest, ByteOutputDeliversExactlyTheBytesWrittenWhileErrorsStayLines) {
  const std::string data = binaryData();
  Command command = Command::bash("cat; printf 'one\r\ntwo' >&2");
  command.input = Input::pipe;
  command.output = Output::bytes;
  Process process = startTracked(command);
  process.write(data);
  process.closeStdin();
  auto emptyChunks = std::make_shared<size_t>(0);
  Future<std::string> bytes = collectBytes(process.stdoutBytes(), emptyChunks);
  Future<Lines> errors = collectLineStream(process.stderrLines());
  EXPECT_EQ(runUntilComplete(std::move(bytes)), data);
  EXPECT_EQ(*emptyChunks, 0u);
  EXPECT_EQ(runUntilComplete(std::move(errors)), (Lines{"one", "two"}));
  EXPECT_TRUE(waitForExit(process).success());
}

TEST_F(ProcessTest, EachOutputModeHasOnlyItsOwnStream) {
  Command bytes = Command::bash("true");
  bytes.output = Output::bytes;
  Process raw = startTracked(bytes);
  EXPECT_THROW(raw.stdoutLines(), std::logic_error);
  Process lines = startTracked(Command::bash("true"));
  EXPECT_THROW(lines.stdoutBytes(), std::logic_error);
  EXPECT_THROW(runUntilComplete(run(bytes)), std::invalid_argument);
  waitForExit(raw);
  waitForExit(lines);
}

TEST_F(ProcessTest, AChildWhoseHandlesWereDroppedIsStillReaped) {
  pid_t pid = startTracked(Command::bash("echo unread")).pid();
  // A zombie still answers kill(pid, 0); a reaped child does not.
  EXPECT_TRUE(pumpUntil([pid] { return kill(pid, 0) != 0 && errno == ESRCH; }, 5s));
}

// The app raises its soft limit of open files to the hard one at start (from a desktop's 1,024).
TEST(OpenFilesLimit, IsRaisedToTheHardLimit) {
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  if (saved.rlim_max < 2048) GTEST_SKIP() << "the hard limit is too low to lower the soft one";
  rlimit lowered = saved;
  lowered.rlim_cur = 1024;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
  EXPECT_EQ(raiseOpenFilesLimit(), saved.rlim_max);
  rlimit now{};
  getrlimit(RLIMIT_NOFILE, &now);
  EXPECT_EQ(now.rlim_cur, saved.rlim_max);
  setrlimit(RLIMIT_NOFILE, &saved);
}

}  // namespace
}  // namespace platform::process
