#include "app/core/logger.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/glib_warnings.h"
#include "tests/support/scoped_env.h"

namespace orvanta {
namespace {

TEST(QnLoggerTest, FirstUseInitialisesAndInfoStaysOffTheConsole) {
  testsupport::ScopedEnv quiet("G_MESSAGES_DEBUG", std::nullopt);
  EXPECT_FALSE(QnLogger::isInitialized());
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  QnLogger::info("[Test] first record");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(QnLogger::isInitialized());
  QnLogger::initialize();  // a second call changes nothing
  EXPECT_TRUE(QnLogger::isInitialized());
}

// What reaches GLib's log, and so the console or the journal.
TEST(QnLoggerTest, RecordsGoToGlibsLogWithoutADomainAndScrubbed) {
  enum class Level { info, warning, severe };
  struct Case {
    const char* name;
    Level level;
    std::string message;
    std::exception_ptr error;
    std::optional<platform::crash::StackTrace> stackTrace;
    GLogLevelFlags glibLevel;
    std::string text;
  };
  const Case cases[] = {
      {"info at debug level", Level::info, "[Startup] ready", nullptr, std::nullopt,
       G_LOG_LEVEL_DEBUG, "[Startup] ready"},
      {"warning as a warning", Level::warning, "[AuthSession] kept", nullptr, std::nullopt,
       G_LOG_LEVEL_WARNING, "[AuthSession] kept"},
      {"error as a warning", Level::severe, "[Startup] failed", nullptr, std::nullopt,
       G_LOG_LEVEL_WARNING, "[Startup] failed"},
      {"error object and stack trace", Level::severe, "[main] Tray icon init failed",
       std::make_exception_ptr(std::runtime_error("no tray here")),
       platform::crash::StackTrace{
           {0x7f0000001a1a, "orvanta::tray()", "/lib/liba.so", 0x7f0000001a00, 0x7f0000000000},
           {0x55000000beef, "", "/usr/bin/app", 0, 0x550000000000},
           {0x1234, "", "", 0, 0}},
       G_LOG_LEVEL_WARNING,
       "[main] Tray icon init failed: no tray here\n"
       "  #0 0x7f0000001a1a orvanta::tray() (/lib/liba.so+0x1a1a)\n"
       "  #1 0x55000000beef (/usr/bin/app+0xbeef)\n"
       "  #2 0x1234"},
      {"bearer token in the message", Level::info,
       "[AuthSession] header Authorization: Bearer eyJ.abc", nullptr, std::nullopt,
       G_LOG_LEVEL_DEBUG, "[AuthSession] header Authorization: [Filtered]"},
      {"token in the warning", Level::warning, "[AuthSession] kept Bearer at-secret", nullptr,
       std::nullopt, G_LOG_LEVEL_WARNING, "[AuthSession] kept Bearer [Filtered]"},
      {"token in the error", Level::severe, "[AuthSession] refresh failed",
       std::make_exception_ptr(std::runtime_error("POST /token?refresh_token=rt-secret&x=1 "
                                                  "with Bearer at-secret")),
       std::nullopt, G_LOG_LEVEL_WARNING,
       "[AuthSession] refresh failed: POST /token?refresh_token=[Filtered]&x=1 with Bearer "
       "[Filtered]"},
      {"the agent's token header", Level::warning, "[Agent] X-Computer-Agent-Token: ct-secret",
       nullptr, std::nullopt, G_LOG_LEVEL_WARNING, "[Agent] X-Computer-Agent-Token: [Filtered]"},
      {"credentials in a URL", Level::info,
       "[Clone] git clone https://oauth2:glpat-secret@git.example/a", nullptr, std::nullopt,
       G_LOG_LEVEL_DEBUG, "[Clone] git clone https://[Filtered]@git.example/a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::GlibLogCapture log;
    switch (c.level) {
      case Level::info:
        QnLogger::info(c.message);
        break;
      case Level::warning:
        QnLogger::warning(c.message);
        break;
      case Level::severe:
        QnLogger::error(c.message, c.error, c.stackTrace);
        break;
    }
    ASSERT_EQ(log.messages().size(), 1u);
    const testsupport::GlibLogCapture::Message& message = log.messages()[0];
    EXPECT_EQ(message.level, c.glibLevel);
    EXPECT_EQ(message.domain, std::nullopt);
    EXPECT_EQ(message.text, c.text);
  }
}

TEST(QnLoggerTest, InfoShowsOnTheConsoleOnlyWithDebugMessagesOnWarningsAlways) {
  const struct {
    std::optional<std::string> debugMessages;
    bool infoShown;
  } cases[] = {{std::nullopt, false}, {"all", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.debugMessages.value_or("unset"));
    testsupport::ScopedEnv debug("G_MESSAGES_DEBUG", c.debugMessages);
    // GLib writes debug messages to stdout and warnings to stderr.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    QnLogger::info("[Test] Bearer shown-token");
    QnLogger::warning("[Test] data kept elsewhere");
    QnLogger::error("[Test] a failure");
    std::string console =
        testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
    EXPECT_EQ(console.find("[Test] Bearer [Filtered]") != std::string::npos, c.infoShown)
        << console;
    EXPECT_NE(console.find("WARNING **"), std::string::npos) << console;
    EXPECT_NE(console.find("[Test] a failure"), std::string::npos) << console;
    EXPECT_NE(console.find("[Test] data kept elsewhere"), std::string::npos) << console;
    EXPECT_EQ(console.find("shown-token"), std::string::npos) << console;
  }
}

TEST(QnLoggerTest, RecordsCarryLevelLoggerAndError) {
  std::vector<LogRecord> records;
  platform::Subscription subscription =
      QnLogger::records().listen([&](const LogRecord& record) { records.push_back(record); });
  QnLogger::info("[Startup] ready");
  QnLogger::error("[Startup] failed");
  QnLogger::warning("[Startup] kept");
  // Without reporting set up, an error object is only logged.
  QnLogger::error("[Startup] failed with error",
                  std::make_exception_ptr(std::runtime_error("boom")),
                  platform::crash::StackTrace{{0x10, "f", "", 0, 0}});

  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[0].level, QnLogger::kInfo);
  EXPECT_EQ(records[0].levelName, "INFO");
  EXPECT_EQ(records[0].loggerName, "LocalClient");
  EXPECT_EQ(records[0].message, "[Startup] ready");
  EXPECT_EQ(records[1].level, QnLogger::kSevere);
  EXPECT_EQ(records[1].error, nullptr);
  EXPECT_EQ(records[2].level, QnLogger::kWarning);
  EXPECT_EQ(records[2].levelName, "WARNING");
  EXPECT_EQ(records[3].levelName, "SEVERE");
  EXPECT_NE(records[3].error, nullptr);
  ASSERT_TRUE(records[3].stackTrace);
  EXPECT_EQ((*records[3].stackTrace)[0].function, "f");
}

TEST(QnLoggerTest, WarningOnceWarnsOncePerTopicThenLogsAtInfoLevel) {
  std::vector<LogRecord> records;
  platform::Subscription subscription =
      QnLogger::records().listen([&](const LogRecord& record) { records.push_back(record); });
  testsupport::GlibLogCapture log;
  QnLogger::warningOnce("fallback", "[Test] kept in the file");
  QnLogger::warningOnce("fallback", "[Test] kept in the file, again");
  QnLogger::warningOnce("other", "[Test] kept elsewhere");
  QnLogger::warningOnce("fallback", "[Test] kept in the file, a third time");
  QnLogger::forgetWarnedTopicsForTests();
  QnLogger::warningOnce("fallback", "[Test] kept in the file, as in a new process");

  std::vector<std::pair<int, std::string>> levels;
  for (const LogRecord& record : records) levels.emplace_back(record.level, record.message);
  EXPECT_EQ(levels, (std::vector<std::pair<int, std::string>>{
                        {QnLogger::kWarning, "[Test] kept in the file"},
                        {QnLogger::kInfo, "[Test] kept in the file, again"},
                        {QnLogger::kWarning, "[Test] kept elsewhere"},
                        {QnLogger::kInfo, "[Test] kept in the file, a third time"},
                        {QnLogger::kWarning, "[Test] kept in the file, as in a new process"}}));
  int glibWarnings = 0;
  for (const auto& message : log.messages()) glibWarnings += message.level == G_LOG_LEVEL_WARNING;
  EXPECT_EQ(glibWarnings, 3);
}

TEST(ErrorMessageTest, StandardErrorsGiveTheirMessageOthersAName) {
  EXPECT_EQ(errorMessage(std::make_exception_ptr(std::runtime_error("boom"))), "boom");
  EXPECT_EQ(errorMessage(std::make_exception_ptr(42)), "unknown error");
}

}  // namespace
}  // namespace orvanta
