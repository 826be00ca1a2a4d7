#pragma once

// QnLogger: the app's logger. One named logger ("LocalClient") with three levels: info, warning
// and severe. Records go to the root record stream, whose only listener of the app's own does
// nothing, and to GLib's log without a domain, as the launcher's warnings go: warning and severe
// records as warnings (on the console and in the journal by default), info records at debug level
// (shown with G_MESSAGES_DEBUG=all), each with its error's message and stack trace, and scrubbed
// of tokens and credentials first. An error with an error object is also sent to crash reporting.
// Messages begin with their area in brackets: "[Startup] ...".

#include <chrono>
#include <cstddef>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/async/stream.h"
#include "platform/async/timer.h"
#include "platform/crash/event.h"

namespace orvanta {

struct LogRecord {
  int level = 0;          // QnLogger::kInfo, kWarning or kSevere
  std::string levelName;  // "INFO", "WARNING" or "SEVERE"
  std::string loggerName;
  std::string message;
  std::exception_ptr error;
  std::optional<platform::crash::StackTrace> stackTrace;
  std::chrono::system_clock::time_point time;
};

// The error's message for a log line or a snack bar: what() of a std::exception (a backend
// failure's is its message), else "unknown error"; empty for no error.
std::string errorMessage(std::exception_ptr error);

class QnLogger {
 public:
  static constexpr int kAll = 0;
  static constexpr int kInfo = 800;
  static constexpr int kWarning = 900;
  static constexpr int kSevere = 1000;

  QnLogger() = delete;

  // Once per process (later calls do nothing): root level ALL, the empty listener on the root
  // record stream, and the logger "LocalClient". Every logging call makes sure it has run.
  static void initialize();
  static bool isInitialized();

  // A record at info level.
  static void info(const std::string& message);

  // A record at warning level: for what a user must be able to read in a default log although
  // nothing failed, such as their data being kept other than they would expect.
  static void warning(const std::string& message);
  // A warning the first time `topic` comes in this process; later records of the topic go out at
  // info level, so the default log says it once.
  static void warningOnce(std::string_view topic, const std::string& message);
  // Forgets which topics warningOnce has warned of, as a new process would. Tests only.
  static void forgetWarnedTopicsForTests();

  // A record at severe level with the error and stack trace, if any. With an error object, also
  // SentryBootstrap::captureException(error, message, stackTrace), not awaited.
  static void error(const std::string& message, std::exception_ptr error = nullptr,
                    std::optional<platform::crash::StackTrace> stackTrace = std::nullopt);

  // The root logger's record stream: every record of the process.
  static platform::Broadcast<LogRecord>& records();

 private:
  static void ensureInitialized();
  static void log(int level, const std::string& message, std::exception_ptr error,
                  std::optional<platform::crash::StackTrace> stackTrace);
};

// Info records of what outside peers can cause at any rate, such as clients that break their
// requests off: the first record of a message goes out; the same message again within `interval`
// of it is only counted, and its first record after the interval says how many were left out. A
// burst costs one record an interval, whatever its size. (At most kMessages messages are kept
// track of; the one recorded longest ago makes room for a new one.)
class RateLimitedLog {
 public:
  static constexpr std::size_t kMessages = 64;

  // The clock must outlive the log, or be let go with useSystemClock(); the system clock when
  // null.
  explicit RateLimitedLog(std::chrono::milliseconds interval = std::chrono::seconds(60),
                          platform::Clock* clock = nullptr);

  void info(const std::string& message) { info(message, message); }
  // Repeats are counted by `kind` rather than by the message: for records whose details vary with
  // what the peer sends (a path, a header), so that varying them does not defeat the count.
  void info(const std::string& kind, const std::string& message);
  // From now on the system clock: for a log that work still in flight records through after the
  // owner of its clock has gone.
  void useSystemClock() { clock_ = &platform::systemClock(); }

 private:
  struct Recorded {
    platform::Clock::TimePoint at;
    std::size_t leftOut = 0;
  };

  std::chrono::milliseconds interval_;
  platform::Clock* clock_;
  std::map<std::string, Recorded, std::less<>> recorded_;
};

}  // namespace orvanta
