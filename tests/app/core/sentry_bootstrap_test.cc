// Each case runs in a process of its own (CTest), since crash reporting is set up once per process.

#include "app/core/sentry_bootstrap.h"

#include <glib.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

#include "app/core/logger.h"
#include "platform/async/run_loop.h"
#include "platform/async/timer.h"
#include "platform/crash/client.h"
#include "platform/crash/http_transport.h"
#include "tests/support/fake_ingest.h"
#include "tests/support/temp_dir.h"

namespace orvanta {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testsupport::FakeIngest;

// The word PLANTED marks both secrets used below, this token and the agentToken value in the JSON
// text, so one search over the sent bodies covers them.
constexpr char kToken[] = "glpat-PLANTED0secret9";

// Wraps the text in an exception_ptr without throwing. The static type stays std::runtime_error,
// which is the name the events are expected to show as their type.
std::exception_ptr runtimeError(const std::string& what) {
  return std::make_exception_ptr(std::runtime_error(what));
}

// What the hooks that were there before reporting started received.
struct PreviousHooks {
  // Both hooks are plain functions without a context, so what they receive has to go into static
  // storage. install() does not empty these lists, and the size checks count everything since the
  // process began.
  static inline std::vector<std::exception_ptr> sinkErrors;
  static inline std::vector<std::string> logMessages;

  static void sink(std::exception_ptr error) { sinkErrors.push_back(error); }
  // Only the test's own messages: GIO logs debug messages of its own.
  static void log(const gchar*, GLogLevelFlags, const gchar* message, gpointer) {
    if (std::string_view(message).starts_with("[Gtk]")) logMessages.push_back(message);
  }
  // Has to run before runWith, since only hooks already in place then can count as the previous
  // ones that reporting chains to.
  static void install() {
    platform::setUnobservedErrorSink(&sink);
    g_log_set_default_handler(&log, nullptr);
  }
};

class SentryBootstrapTest : public ::testing::Test {
 protected:
  // Only builds the path of the report folder and does not create it; the case for unconfigured
  // DSNs checks that it is still absent afterwards. The third value is the one expected later as
  // the event's release.
  SentryBootstrap::Config config(const std::string& dsn) {
    return {dsn, dir_.path() / "crash-reports", "app@1.2.3", "test"};
  }

  testsupport::TempDir dir_;
};

// Makes four reports of which three carry an exception. The test reads the envelopes by index, so
// the order of these calls matters.
platform::Future<void> captureWithAndWithoutHint() {
  co_await SentryBootstrap::captureException(runtimeError("with hint"), "[Git] setup failed");
  co_await SentryBootstrap::captureException(runtimeError("without hint"), "");
  QnLogger::error("[Test] message only");
  // Puts secrets in three shapes into one report: a bearer header in the message, a query
  // parameter and a JSON field in the exception text. The message is expected back as the hint and
  // the exception text as the value.
  QnLogger::error(std::string("[Auth] refresh failed; Authorization: Bearer ") + kToken,
                  runtimeError(std::string("POST /token?refresh_token=") + kToken +
                               "\n{\"agentToken\": \"PLANTED-agent\"}"));
}

TEST_F(SentryBootstrapTest, SendsOneEnvelopePerReportedErrorWithHintOnlyWhenGiven) {
  FakeIngest ingest;
  platform::runUntilComplete(
      SentryBootstrap::runWith(config(ingest.dsn()), &captureWithAndWithoutHint));
  // Fatal on failure, because the checks below index the first three envelopes.
  ASSERT_TRUE(ingest.waitFor(3));
  // The message-only error sent nothing.
  EXPECT_FALSE(ingest.waitFor(4, std::chrono::milliseconds(200)));

  const auto& envelopes = ingest.envelopes();
  EXPECT_EQ(envelopes[0].event["extra"]["qn_hint"], "[Git] setup failed");
  EXPECT_EQ(envelopes[0].event["exception"]["values"][0]["value"], "with hint");
  // An empty hint must leave out the whole "extra" object, not send an empty qn_hint.
  EXPECT_FALSE(envelopes[1].event.contains("extra"));
  EXPECT_EQ(envelopes[1].event["exception"]["values"][0]["value"], "without hint");
  // Filtering keeps the header name and replaces the scheme together with the token, so "Bearer"
  // is gone as well.
  EXPECT_EQ(envelopes[2].event["extra"]["qn_hint"],
            "[Auth] refresh failed; Authorization: [Filtered]");
  // Here the parameter and field names survive and only their values are replaced, which leaves
  // the rest of the text readable.
  EXPECT_EQ(envelopes[2].event["exception"]["values"][0]["value"],
            "POST /token?refresh_token=[Filtered]\n{\"agentToken\": \"[Filtered]\"}");
  for (const auto& envelope : envelopes) {
    EXPECT_EQ(envelope.event["release"], "app@1.2.3");
    EXPECT_EQ(envelope.header["sdk"]["name"], "orvanta.native");
    EXPECT_THAT(envelope.headers.get("X-Sentry-Auth").value_or(""),
                HasSubstr("sentry_client=orvanta.native/1.0.0"));
    EXPECT_FALSE(envelope.event["exception"]["values"][0]["stacktrace"]["frames"].empty());
  }
  EXPECT_THAT(ingest.allBodies(), Not(HasSubstr("PLANTED")));
}

// The delay lets the error arise after spawn() has handed control back, when nobody awaits the
// future any more.
platform::Future<void> failLater() {
  co_await platform::delay(std::chrono::milliseconds(1));
  throw std::runtime_error("dropped future failed");
}

platform::Future<void> dropAFailingFutureAndLogCriticals() {
  platform::spawn(failLater());
  g_critical("[Gtk] widget %s lost its parent", "card");
  // Below critical level: the previous handler must still get it, but it must not become an event.
  g_message("[Gtk] just a message");
  // Keeps the app running well past the 1 ms after which the dropped future fails; otherwise the
  // run could end before the error exists.
  co_await platform::delay(std::chrono::milliseconds(20));
}

TEST_F(SentryBootstrapTest, GlobalHooksReportAndChainToThePreviousOnes) {
  PreviousHooks::install();
  FakeIngest ingest;
  platform::runUntilComplete(
      SentryBootstrap::runWith(config(ingest.dsn()), &dropAFailingFutureAndLogCriticals));
  ASSERT_TRUE(ingest.waitFor(2));
  // A third envelope would mean that g_message was reported or that one of the two errors was sent
  // twice.
  EXPECT_FALSE(ingest.waitFor(3, std::chrono::milliseconds(200)));

  std::vector<std::string> types;
  for (const auto& envelope : ingest.envelopes()) {
    EXPECT_FALSE(envelope.event.contains("extra"));
    types.push_back(envelope.event["exception"]["values"][0]["type"]);
  }
  // The critical is logged at once and the future fails about 1 ms later, but the order of arrival
  // is deliberately left open.
  EXPECT_THAT(types, ::testing::UnorderedElementsAre("GLib-CRITICAL", "std::runtime_error"));
  ASSERT_EQ(PreviousHooks::sinkErrors.size(), 1u);
  EXPECT_THAT(PreviousHooks::logMessages,
              ::testing::ElementsAre("[Gtk] widget card lost its parent", "[Gtk] just a message"));
}

platform::Future<void> failingAppRunner() {
  co_await platform::delay(std::chrono::milliseconds(1));
  throw std::logic_error("registration failed");
}

// With reporting on, the runner's exception does not come out of runUntilComplete. It is sent once
// and handed once to the previous sink.
TEST_F(SentryBootstrapTest, AppRunnerErrorGoesToTheUncaughtErrorHook) {
  PreviousHooks::install();
  FakeIngest ingest;
  platform::runUntilComplete(SentryBootstrap::runWith(config(ingest.dsn()), &failingAppRunner));
  ASSERT_TRUE(ingest.waitFor(1));
  EXPECT_EQ(ingest.envelopes()[0].event["exception"]["values"][0]["type"], "std::logic_error");
  EXPECT_EQ(PreviousHooks::sinkErrors.size(), 1u);
}

bool gRunnerRan = false;

// Tries a GLib critical, a direct capture and a logged exception, none of which may be sent. The
// critical still has to reach the previous log handler.
platform::Future<void> checkNothingIsHooked() {
  gRunnerRan = true;
  g_critical("[Gtk] not reported");
  co_await SentryBootstrap::captureException(runtimeError("not reported"), "hint");
  QnLogger::error("[Test] not reported", runtimeError("not reported"));
}

TEST_F(SentryBootstrapTest, UnconfiguredDsnRunsTheAppWithoutReporting) {
  PreviousHooks::install();
  FakeIngest ingest;
  for (const char* dsn :
       {"", "   ", "not-configured", "  not-configured \n", "https://no-project"}) {
    SCOPED_TRACE(dsn);
    // Reset for each DSN, so that a true value afterwards can only come from this run.
    gRunnerRan = false;
    platform::runUntilComplete(SentryBootstrap::runWith(config(dsn), &checkNothingIsHooked));
    EXPECT_TRUE(gRunnerRan);
  }
  EXPECT_FALSE(ingest.waitFor(1, std::chrono::milliseconds(200)));
  // Five DSNs with one critical per run give five messages. A handler left chained by an earlier
  // run could change that number.
  EXPECT_EQ(PreviousHooks::logMessages.size(), 5u);
  // The hooks are still the ones from before.
  auto ours = platform::setUnobservedErrorSink({});
  ASSERT_TRUE(ours);
  EXPECT_EQ(*ours.target<void (*)(std::exception_ptr)>(), &PreviousHooks::sink);
  // The setter returns the handler it replaces, which shows what was installed. The call also puts
  // GLib's own default handler back.
  EXPECT_EQ(g_log_set_default_handler(g_log_default_handler, nullptr), &PreviousHooks::log);
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "crash-reports"));
  // An error of the app runner is passed on when reporting is off.
  EXPECT_THROW(platform::runUntilComplete(SentryBootstrap::runWith(config(""), &failingAppRunner)),
               std::logic_error);
}

TEST(SentryBootstrapBuiltInTest, EnabledFollowsTheBuiltInDsn) {
  std::string dsn = SentryBootstrap::builtInConfig().dsn;
  // Compares against whatever DSN was built in, so the case holds for builds with and without
  // reporting.
  EXPECT_EQ(SentryBootstrap::enabled(), !dsn.empty() && dsn != "not-configured");
  EXPECT_EQ(SentryBootstrap::builtInConfig().cacheFolder.filename(), "crash-reports");
}

platform::Future<void> terminateWithUncaughtError() {
  try {
    throw std::runtime_error("uncaught in a callback");
  } catch (...) {
    // Called inside the catch block so that the exception is still the current one, which is how a
    // terminate handler can get at its type and text.
    std::terminate();
  }
  // Never reached, but without it the function would not be a coroutine.
  co_return;
}

TEST_F(SentryBootstrapTest, UncaughtErrorThatEndsTheProcessIsSentAtTheNextStart) {
  std::filesystem::path folder = dir_.path() / "crash-reports";
  // The child is meant to die inside runWith. If it got past that, _exit(0) would end it without
  // running destructors or the rest of the test a second time, and the WIFSIGNALED check would
  // fail.
  pid_t pid = ::fork();
  if (pid == 0) {
    // Never contacted: nothing is waiting to be sent when the child starts.
    SentryBootstrap::Config child = config("http://0123456789abcdef@127.0.0.1:9/42");
    spawn(SentryBootstrap::runWith(child, &terminateWithUncaughtError));
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGABRT);

  // Started only after the child has ended, so whatever arrives was sent by the client below from
  // the shared report folder.
  FakeIngest ingest;
  platform::crash::ClientOptions options;
  options.dsn = platform::crash::parseDsn(ingest.dsn());
  options.cacheFolder = folder;
  // No release is set in these options, so the release checked below has to come from the report
  // the child stored.
  platform::crash::Client next(std::move(options),
                               std::make_unique<platform::crash::HttpTransport>());
  platform::runUntilComplete(next.start());
  // One event: the uncaught error, and no second one for the abort that followed it.
  ASSERT_EQ(ingest.envelopes().size(), 1u);
  const nlohmann::json& event = ingest.envelopes()[0].event;
  EXPECT_EQ(event["level"], "fatal");
  EXPECT_EQ(event["release"], "app@1.2.3");
  EXPECT_EQ(event["exception"]["values"][0]["type"], "std::runtime_error");
  EXPECT_EQ(event["exception"]["values"][0]["value"], "uncaught in a callback");
  EXPECT_EQ(event["exception"]["values"][0]["mechanism"]["handled"], false);
}

}  // namespace
}  // namespace orvanta
