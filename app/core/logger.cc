#include "app/core/logger.h"

#include <glib.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <set>

#include "app/core/app_secret_names.h"
#include "app/core/sentry_bootstrap.h"
#include "platform/crash/scrubber.h"

namespace orvanta {
namespace {

constexpr char kLoggerName[] = "LocalClient";

struct LoggingState {
  bool initialized = false;
  int rootLevel = QnLogger::kInfo;
  std::string loggerName;
  platform::Broadcast<LogRecord> records;
  platform::Subscription emptyListener;
  // The topics warningOnce has warned of.
  std::set<std::string, std::less<>> warnedTopics;
};

// Never destroyed: logging may happen while other statics are torn down.
LoggingState& state() {
  static auto* instance = new LoggingState();
  return *instance;
}

// A stack trace as lines under the message, innermost frame first, such as
// "  #0 0x7f3a1c2b4e10 orvanta::runApp() (/opt/orvanta/lib/liborvanta_app_core.so+0x1a2b3c)".
std::string stackTraceText(const platform::crash::StackTrace& trace) {
  std::string text;
  for (size_t i = 0; i < trace.size(); ++i) {
    const platform::crash::StackFrame& frame = trace[i];
    char address[64];
    std::snprintf(address, sizeof address, "\n  #%zu 0x%" PRIxPTR, i, frame.instructionAddress);
    text += address;
    if (!frame.function.empty()) text += " " + frame.function;
    if (!frame.module.empty()) {
      char offset[32];
      std::snprintf(offset, sizeof offset, "+0x%" PRIxPTR,
                    frame.instructionAddress - frame.moduleAddress);
      text += " (" + frame.module + (frame.moduleAddress != 0 ? offset : "") + ")";
    }
  }
  return text;
}

// The record on GLib's log without a domain, where the launcher's own warnings go (the console,
// or the journal for an app started by the desktop): warning and severe records as warnings, info
// records at debug level, which GLib shows only with G_MESSAGES_DEBUG=all. The error's message and
// the stack trace follow the message. All of it passes the crash layer's scrubber first, so no
// token or credential reaches the console or the journal.
void writeToGlibLog(const LogRecord& record) {
  std::string text = record.message;
  if (record.error) text += ": " + errorMessage(record.error);
  if (record.stackTrace) text += stackTraceText(*record.stackTrace);
  GLogLevelFlags level =
      record.level >= QnLogger::kWarning ? G_LOG_LEVEL_WARNING : G_LOG_LEVEL_DEBUG;
  g_log(nullptr, level, "%s", platform::crash::scrubText(text, appSecretNames()).c_str());
}

}  // namespace

std::string errorMessage(std::exception_ptr error) {
  if (!error) return {};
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
  record.levelName = level >= kSevere ? "SEVERE" : level >= kWarning ? "WARNING" : "INFO";
  record.loggerName = s.loggerName;
  record.message = message;
  record.error = std::move(error);
  record.stackTrace = std::move(stackTrace);
  record.time = std::chrono::system_clock::now();
  s.records.add(record);
  writeToGlibLog(record);
}

void QnLogger::info(const std::string& message) { log(kInfo, message, nullptr, std::nullopt); }

void QnLogger::warning(const std::string& message) {
  log(kWarning, message, nullptr, std::nullopt);
}

void QnLogger::warningOnce(std::string_view topic, const std::string& message) {
  const bool first = state().warnedTopics.emplace(topic).second;
  log(first ? kWarning : kInfo, message, nullptr, std::nullopt);
}

void QnLogger::forgetWarnedTopicsForTests() { state().warnedTopics.clear(); }

void QnLogger::error(const std::string& message, std::exception_ptr error,
                     std::optional<platform::crash::StackTrace> stackTrace) {
  log(kSevere, message, error, stackTrace);
  if (error)
    platform::spawn(SentryBootstrap::captureException(error, message, std::move(stackTrace)));
}

RateLimitedLog::RateLimitedLog(std::chrono::milliseconds interval, platform::Clock* clock)
    : interval_(interval), clock_(clock ? clock : &platform::systemClock()) {}

void RateLimitedLog::info(const std::string& kind, const std::string& message) {
  const platform::Clock::TimePoint now = clock_->now();
  auto found = recorded_.find(kind);
  if (found != recorded_.end() && now - found->second.at < interval_) {
    ++found->second.leftOut;
    return;
  }
  std::size_t leftOut = 0;
  if (found != recorded_.end()) {
    leftOut = found->second.leftOut;
    found->second = Recorded{now, 0};
  } else {
    if (recorded_.size() >= kMessages) {
      recorded_.erase(std::min_element(recorded_.begin(), recorded_.end(),
                                       [](const auto& a, const auto& b) {
                                         return a.second.at < b.second.at;
                                       }));
    }
    recorded_.emplace(kind, Recorded{now, 0});
  }
  QnLogger::info(leftOut == 0 ? message
                              : message + " (" + std::to_string(leftOut) +
                                    " more since the last such record)");
}

}  // namespace orvanta
