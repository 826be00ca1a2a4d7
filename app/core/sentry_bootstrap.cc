#include "app/core/sentry_bootstrap.h"

#include <glib.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include "app/core/app_secret_names.h"
#include "app/models/json_fields.h"
#include "build_values.h"
#include "platform/crash/client.h"
#include "platform/crash/http_transport.h"
#include "platform/crash/native_crash_handler.h"
#include "platform/crash/stack_trace.h"
#include "platform/util/home_directory.h"

namespace orvanta {
namespace {

using platform::crash::Event;

constexpr char kHintExtra[] = "qn_hint";
constexpr char kNotConfigured[] = "not-configured";
// The name and version the app's crash reports give as their client.
constexpr char kSdkName[] = "orvanta.native";
constexpr char kSdkVersion[] = "1.0.0";

struct ReportingState {
  std::unique_ptr<platform::crash::Client> client;
  bool hooksInstalled = false;
  std::thread::id mainThread;
  platform::ErrorSink previousErrorSink;
  GLogFunc previousLogHandler = nullptr;
  std::terminate_handler previousTerminate = nullptr;
};

// Lives until the process ends: the hooks may fire during static destruction.
ReportingState& reporting() {
  static auto* state = new ReportingState();
  return *state;
}

bool isConfigured(std::string_view dsn) {
  std::string trimmed = json_fields::trimmed(dsn);
  return !trimmed.empty() && trimmed != kNotConfigured;
}

// Starts the client for `config`; false when reporting stays off.
bool startClient(const SentryBootstrap::Config& config) {
  if (!isConfigured(config.dsn)) return false;
  // Set up once per process.
  if (reporting().client) return true;
  platform::crash::ClientOptions options;
  try {
    options.dsn = platform::crash::parseDsn(config.dsn);
  } catch (const platform::crash::DsnError& e) {
    std::fprintf(stderr, "Crash reporting is off: %s\n", e.what());
    return false;
  }
  options.release = config.release;
  options.environment = config.environment;
  options.debug = false;
  options.diagnosticLevel = platform::crash::Level::error;
  options.sampleRate = 1.0;
  options.attachStacktrace = true;
  options.cacheFolder = config.cacheFolder;
  options.sdk = {kSdkName, kSdkVersion};
  options.secretNames = appSecretNames();
  if (!options.cacheFolder.empty()) {
    try {
      platform::crash::EnvelopeQueue(options.cacheFolder).ensureFolder();
      platform::crash::installNativeCrashHandler(options.cacheFolder, options.release,
                                                 options.environment);
    } catch (const std::exception&) {
      // Without a folder, events that cannot be sent at once are lost; reporting still works.
      options.cacheFolder.clear();
    }
  }
  ReportingState& state = reporting();
  state.client = std::make_unique<platform::crash::Client>(
      std::move(options), std::make_unique<platform::crash::HttpTransport>());
  platform::spawn(state.client->start());
  return true;
}

// An uncaught error that ends the process: stored now, sent at the next start.
void storeFatal(Event event) {
  platform::crash::Client* client = reporting().client.get();
  if (client == nullptr) return;
  event.level = platform::crash::Level::fatal;
  client->storeForNextStart(std::move(event));
  platform::crash::markAbortReported();
}

gboolean captureOnMainLoop(gpointer data) {
  platform::spawn(reporting().client->captureEvent(std::move(*static_cast<Event*>(data))));
  return G_SOURCE_REMOVE;
}

void onGlibLog(const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer data) {
  ReportingState& state = reporting();
  GLogFunc previous = state.previousLogHandler;
  bool report = (level & (G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_ERROR)) != 0;
  if (report && previous != &g_log_default_handler) {
    // The report on the console, as GLib writes it by default.
    g_log_default_handler(domain, level, message, nullptr);
  }
  if (report && state.client) {
    Event event;
    platform::crash::ExceptionInfo exception;
    bool error = (level & G_LOG_LEVEL_ERROR) != 0;
    exception.type =
        std::string(domain != nullptr ? domain : "GLib") + (error ? "-ERROR" : "-CRITICAL");
    exception.value = message != nullptr ? message : "";
    exception.mechanism = "glib_log";
    exception.stackTrace = platform::crash::captureStackTrace(1);
    event.exception = std::move(exception);
    if (domain != nullptr) event.tags["log_domain"] = domain;
    // GLib aborts the process after a fatal message: no time to send it now.
    if (error || (level & G_LOG_FLAG_FATAL) != 0) {
      storeFatal(std::move(event));
    } else if (std::this_thread::get_id() == state.mainThread) {
      platform::spawn(state.client->captureEvent(std::move(event)));
    } else {
      // A message of one of GLib's own worker threads: the client lives on the main loop.
      g_idle_add_full(G_PRIORITY_DEFAULT, &captureOnMainLoop, new Event(std::move(event)),
                      [](gpointer data) { delete static_cast<Event*>(data); });
    }
  }
  if (previous != nullptr) previous(domain, level, message, data);
}

void onUncaughtError(std::exception_ptr error) {
  ReportingState& state = reporting();
  if (state.client) platform::spawn(state.client->captureException(error));
  if (state.previousErrorSink) state.previousErrorSink(error);
}

[[noreturn]] void onTerminate() {
  static bool entered = false;
  ReportingState& state = reporting();
  if (!entered && state.client) {
    entered = true;
    Event event;
    if (std::exception_ptr error = std::current_exception()) {
      event = state.client->exceptionEvent(error, platform::crash::captureStackTrace(1));
    } else {
      event.exception = platform::crash::ExceptionInfo{
          "std::terminate", "terminate called without an active exception",
          platform::crash::captureStackTrace(1)};
    }
    event.exception->mechanism = "terminate";
    event.exception->handled = false;
    storeFatal(std::move(event));
  }
  if (state.previousTerminate != nullptr) state.previousTerminate();
  std::abort();
}

std::filesystem::path defaultCacheFolder() {
  std::filesystem::path base;
  if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg != nullptr && xdg[0] == '/') {
    base = xdg;
  } else {
    try {
      base = platform::homeDirectory() / ".cache";
    } catch (const std::exception&) {
      return {};
    }
  }
  return base / build_values::kAppId / "crash-reports";
}

platform::Future<void> runReported(SentryBootstrap::AppRunner appRunner) {
  std::exception_ptr failure;
  try {
    co_await appRunner();
  } catch (...) {
    failure = std::current_exception();
  }
  // Nobody above the app runner handles its errors: they go to the hook for uncaught errors.
  if (failure) onUncaughtError(failure);
}

}  // namespace

bool SentryBootstrap::enabled() { return isConfigured(build_values::kSentryDsn); }

SentryBootstrap::Config SentryBootstrap::builtInConfig() {
  return Config{json_fields::trimmed(build_values::kSentryDsn), defaultCacheFolder(),
                build_values::kRelease, "production"};
}

platform::Future<void> SentryBootstrap::run(AppRunner appRunner) {
  return runWith(builtInConfig(), std::move(appRunner));
}

platform::Future<void> SentryBootstrap::runWith(Config config, AppRunner appRunner) {
  if (!startClient(config)) return appRunner();
  installGlobalErrorHandlers();
  return runReported(std::move(appRunner));
}

platform::Future<void> SentryBootstrap::captureException(
    std::exception_ptr error, std::string hint,
    std::optional<platform::crash::StackTrace> stackTrace) {
  platform::crash::Client* client = reporting().client.get();
  if (client == nullptr) return platform::Future<void>::ready();
  try {
    if (!stackTrace) stackTrace = platform::crash::captureStackTrace(1);
    platform::crash::ScopeStep scope;
    if (!hint.empty()) {
      scope = [hint](platform::crash::Scope& s) { s.extra[kHintExtra] = hint; };
    }
    return client->captureException(error, std::move(stackTrace), std::move(scope));
  } catch (...) {
    return platform::Future<void>::ready();
  }
}

void SentryBootstrap::installGlobalErrorHandlers() {
  ReportingState& state = reporting();
  if (state.hooksInstalled) return;
  state.hooksInstalled = true;
  state.mainThread = std::this_thread::get_id();
  state.previousLogHandler = g_log_set_default_handler(&onGlibLog, nullptr);
  state.previousErrorSink = platform::setUnobservedErrorSink(&onUncaughtError);
  state.previousTerminate = std::set_terminate(&onTerminate);
}

}  // namespace orvanta
