#include "platform/crash/native_crash_handler.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/async/run_loop.h"
#include "platform/crash/client.h"
#include "platform/crash/http_transport.h"
#include "tests/support/fake_ingest.h"
#include "tests/support/temp_dir.h"

namespace platform::crash {
namespace {

enum class Crash { segfault, abort, raiseBus, raiseIll, raiseFpe, reportedAbort };

[[noreturn]] void crashNow(Crash kind) {
  switch (kind) {
    case Crash::segfault: {
      volatile int* address = reinterpret_cast<volatile int*>(16);
      *address = 1;
      break;
    }
    case Crash::abort:
      std::abort();
    case Crash::raiseBus:
      ::raise(SIGBUS);
      break;
    case Crash::raiseIll:
      ::raise(SIGILL);
      break;
    case Crash::raiseFpe:
      ::raise(SIGFPE);
      break;
    case Crash::reportedAbort:
      markAbortReported();
      std::abort();
  }
  ::_exit(0);
}

// Runs a child that installs the handler and crashes; returns its wait status.
int crashInChild(const std::filesystem::path& folder, Crash kind) {
  pid_t pid = ::fork();
  if (pid == 0) {
    // The sanitizer's report of the crash would only clutter the test's output.
    int devNull = ::open("/dev/null", O_WRONLY);
    ::dup2(devNull, STDERR_FILENO);
    installNativeCrashHandler(folder, "app@1.2.3", "test");
    crashNow(kind);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

bool endedBadly(int status) { return !(WIFEXITED(status) && WEXITSTATUS(status) == 0); }

class NativeCrashHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(::mkdir(folder_.c_str(), 0700), 0); }

  testsupport::TempDir dir_;
  std::filesystem::path folder_ = dir_.path() / "crash-reports";
};

TEST_F(NativeCrashHandlerTest, SegfaultOfAChildIsSentAtTheNextStart) {
  // Forked before this process has started anything else.
  int status = crashInChild(folder_, Crash::segfault);
  EXPECT_TRUE(endedBadly(status));

  std::vector<CrashRecord> records = readCrashRecords(folder_);
  ASSERT_EQ(records.size(), 1u);
  struct stat info {};
  ASSERT_EQ(::stat(records[0].file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  const Event& event = records[0].event;
  EXPECT_EQ(event.level, Level::fatal);
  ASSERT_TRUE(event.exception);
  EXPECT_EQ(event.exception->type, "SIGSEGV");
  EXPECT_EQ(event.exception->value, "Segmentation fault at 0x10");
  EXPECT_FALSE(event.exception->stackTrace.empty());
  EXPECT_EQ(event.release, "app@1.2.3");
  EXPECT_EQ(event.environment, "test");

  testsupport::FakeIngest ingest;
  ClientOptions options;
  options.dsn = parseDsn(ingest.dsn());
  options.release = "app@2.0.0";
  options.cacheFolder = folder_;
  Client client(std::move(options), std::make_unique<HttpTransport>());
  runUntilComplete(client.start());

  ASSERT_EQ(ingest.envelopes().size(), 1u);
  const nlohmann::json& sent = ingest.envelopes()[0].event;
  EXPECT_EQ(sent["level"], "fatal");
  EXPECT_EQ(sent["release"], "app@1.2.3");
  const nlohmann::json& exception = sent["exception"]["values"][0];
  EXPECT_EQ(exception["type"], "SIGSEGV");
  EXPECT_EQ(exception["mechanism"]["type"], "signalhandler");
  EXPECT_EQ(exception["mechanism"]["handled"], false);
  EXPECT_FALSE(exception["stacktrace"]["frames"].empty());
  EXPECT_TRUE(readCrashRecords(folder_).empty());
  EXPECT_TRUE(EnvelopeQueue(folder_).pending().empty());
}

TEST_F(NativeCrashHandlerTest, RecordsEveryFatalSignal) {
  const std::pair<Crash, const char*> cases[] = {
      {Crash::abort, "SIGABRT"},
      {Crash::raiseBus, "SIGBUS"},
      {Crash::raiseIll, "SIGILL"},
      {Crash::raiseFpe, "SIGFPE"},
  };
  for (const auto& [kind, name] : cases) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(endedBadly(crashInChild(folder_, kind)));
    std::vector<CrashRecord> records = readCrashRecords(folder_);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].event.exception->type, name);
    std::filesystem::remove(records[0].file);
  }
}

TEST_F(NativeCrashHandlerTest, AbortAlreadyReportedLeavesNoRecord) {
  int status = crashInChild(folder_, Crash::reportedAbort);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT);
  EXPECT_TRUE(readCrashRecords(folder_).empty());
}

TEST_F(NativeCrashHandlerTest, OtherFilesAreNotRecords) {
  testsupport::writeFile(folder_ / "1-2.crash", "not a record");
  testsupport::writeFile(folder_ / "notes.txt", "crash-record 1\n");
  EXPECT_TRUE(readCrashRecords(folder_).empty());
}

}  // namespace
}  // namespace platform::crash
