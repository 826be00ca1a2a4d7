#pragma once

// SentryBootstrap: crash and error reporting with the DSN fixed at build time (SENTRY_DSN). `run`
// wraps the whole app: with a DSN it starts the crash-reporting client, sends what earlier runs
// left behind (unsent events, native crash records), installs the global error hooks and then runs
// the app; without one it just runs the app.

#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/async/future.h"
#include "platform/crash/event.h"

namespace orvanta {

class SentryBootstrap {
 public:
  using AppRunner = std::function<platform::Future<void>()>;

  // Where `run` reports to.
  struct Config {
    std::string dsn;
    // Unsent events and native crash records; empty: nothing is kept on disk and native crashes
    // are not recorded.
    std::filesystem::path cacheFolder;
    std::string release;
    std::string environment;
  };

  SentryBootstrap() = delete;

  // True exactly when the built-in DSN, trimmed, is neither empty nor "not-configured".
  static bool enabled();

  // Runs `appRunner` inside crash reporting (see above); yields when it has finished. An error the
  // app runner ends with is reported through the hook for uncaught errors when reporting is on,
  // and passed on to the caller when it is off.
  static platform::Future<void> run(AppRunner appRunner);

  // Sends `error` with `stackTrace` (the caller's stack when none is given) and, when `hint` is
  // not empty, the scope extra "qn_hint" = hint. Does nothing while reporting is off. Never fails.
  static platform::Future<void> captureException(
      std::exception_ptr error, std::string hint = {},
      std::optional<platform::crash::StackTrace> stackTrace = std::nullopt);

  // The built-in configuration: the build's DSN, the cache folder
  // $XDG_CACHE_HOME/de.quendel.orvanta_app/crash-reports (~/.cache/… without XDG_CACHE_HOME), the
  // build's release and the environment "production".
  static Config builtInConfig();

  // `run` with another configuration than the built-in one (tests, tools). Reporting is on when
  // config.dsn is configured and valid.
  static platform::Future<void> runWith(Config config, AppRunner appRunner);

 private:
  static void installGlobalErrorHandlers();
};

}  // namespace orvanta
