#include "app/core/logger.h"

#include "app/core/sentry_bootstrap.h"

namespace orvanta {
namespace {

constexpr char kLoggerName[] = "LocalClient";

struct LoggingState {
  bool initialized = false;
  int rootLevel = QnLogger::kInfo;
  std::string loggerName;
  platform::Broadcast<LogRecord> records;
  platform::Subscription emptyListener;
};

// Never destroyed: logging may happen while other statics are torn down.
LoggingState& state() {
  static auto* instance = new LoggingState();
  return *instance;
}

}  // namespace

std::string errorMessage(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& failure) {
    return failure.what();
  } catch (...) {
    return "unknown error";
  }
}

void QnLogger::initialize() {
  LoggingState& s = state();
  if (s.initialized) return;
  s.initialized = true;
  s.rootLevel = kAll;
  s.emptyListener = s.records.listen([](const LogRecord&) {});
  s.loggerName = kLoggerName;
}

bool QnLogger::isInitialized() { return state().initialized; }

void QnLogger::ensureInitialized() {
  if (!state().initialized) initialize();
}

platform::Broadcast<LogRecord>& QnLogger::records() { return state().records; }

void QnLogger::log(int level, const std::string& message, std::exception_ptr error,
                   std::optional<platform::crash::StackTrace> stackTrace) {
  ensureInitialized();
  LoggingState& s = state();
  if (level < s.rootLevel) return;
  LogRecord record;
  record.level = level;
  record.levelName = level >= kSevere ? "SEVERE" : "INFO";
  record.loggerName = s.loggerName;
  record.message = message;
  record.error = std::move(error);
  record.stackTrace = std::move(stackTrace);
  record.time = std::chrono::system_clock::now();
  s.records.add(record);
}

void QnLogger::info(const std::string& message) { log(kInfo, message, nullptr, std::nullopt); }

void QnLogger::error(const std::string& message, std::exception_ptr error,
                     std::optional<platform::crash::StackTrace> stackTrace) {
  log(kSevere, message, error, stackTrace);
  if (error)
    platform::spawn(SentryBootstrap::captureException(error, message, std::move(stackTrace)));
}

}  // namespace orvanta
