#include "app/core/logger.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace orvanta {
namespace {

TEST(QnLoggerTest, FirstUseInitialisesAndRecordsGoNowhere) {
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

TEST(QnLoggerTest, RecordsCarryLevelLoggerAndError) {
  std::vector<LogRecord> records;
  platform::Subscription subscription =
      QnLogger::records().listen([&](const LogRecord& record) { records.push_back(record); });
  QnLogger::info("[Startup] ready");
  QnLogger::error("[Startup] failed");
  // Without reporting set up, an error object is only logged.
  QnLogger::error("[Startup] failed with error",
                  std::make_exception_ptr(std::runtime_error("boom")),
                  platform::crash::StackTrace{{0x10, "f", "", 0, 0}});

  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].level, QnLogger::kInfo);
  EXPECT_EQ(records[0].levelName, "INFO");
  EXPECT_EQ(records[0].loggerName, "LocalClient");
  EXPECT_EQ(records[0].message, "[Startup] ready");
  EXPECT_EQ(records[1].level, QnLogger::kSevere);
  EXPECT_EQ(records[1].error, nullptr);
  EXPECT_EQ(records[2].levelName, "SEVERE");
  EXPECT_NE(records[2].error, nullptr);
  ASSERT_TRUE(records[2].stackTrace);
  EXPECT_EQ((*records[2].stackTrace)[0].function, "f");
}

TEST(ErrorMessageTest, StandardErrorsGiveTheirMessageOthersAName) {
  EXPECT_EQ(errorMessage(std::make_exception_ptr(std::runtime_error("boom"))), "boom");
  EXPECT_EQ(errorMessage(std::make_exception_ptr(42)), "unknown error");
}

}  // namespace
}  // namespace orvanta
