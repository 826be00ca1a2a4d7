#pragma once

#include <cstddef>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/async/future.h"
#include "platform/crash/dsn.h"
#include "platform/crash/envelope.h"
#include "platform/crash/envelope_queue.h"
#include "platform/crash/event.h"
#include "platform/crash/scrubber.h"
#include "platform/crash/transport.h"

namespace platform::crash {

struct ClientOptions {
  Dsn dsn;
  std::string release;
  std::string environment;
  // The share of events that is sent (1.0: every event).
  double sampleRate = 1.0;
  // Diagnostic output of the client itself on stderr, from `diagnosticLevel` up.
  bool debug = false;
  Level diagnosticLevel = Level::error;
  // Events without frames of their own get the stack of the capturing call.
  bool attachStacktrace = true;
  size_t maxBreadcrumbs = 100;
  // Where unsent envelopes and crash records wait for the next start; empty: nothing is kept.
  std::filesystem::path cacheFolder;
  // The application's name and version as the service's client (its events and its header).
  SdkInfo sdk;
  // The application's own secrets, scrubbed out of every event with the generic ones.
  SecretNames secretNames;
};

// What one capture adds to its event.
struct Scope {
  nlohmann::json extra = nlohmann::json::object();
  std::map<std::string, std::string> tags;
};
using ScopeStep = std::function<void(Scope&)>;

// The crash-reporting client: builds events, scrubs secrets out of them, and uploads them as
// envelopes. An envelope is stored in the cache folder before it is sent and removed once the
// service has answered; one that could not be sent (no connection, time-out, 429 or 5xx) stays and
// goes out with the next `start()`. The client must outlive the futures it returns; it belongs to
// the main loop's thread.
class Client {
 public:
  Client(ClientOptions options, std::unique_ptr<Transport> transport);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const ClientOptions& options() const { return options_; }

  // Turns the crash records of earlier runs into stored envelopes, then sends everything stored.
  // Yields when that is done. Never fails.
  Future<void> start();

  // Sends what is stored; stops at the first envelope that cannot be sent now. Never fails.
  Future<void> flush();

  // Kept (the newest maxBreadcrumbs) and attached to every later event.
  void addBreadcrumb(Breadcrumb breadcrumb);

  // Sends `event` with what `scope` adds. Yields once the service answered or the envelope is
  // stored for later. Never fails.
  Future<void> captureEvent(Event event, ScopeStep scope = {});

  // An error event for `error` with `stackTrace`, or with the caller's stack when none is given.
  Future<void> captureException(std::exception_ptr error,
                                std::optional<StackTrace> stackTrace = std::nullopt,
                                ScopeStep scope = {});

  // For a process that is about to end: stores `event` for the next start without sending it.
  // Synchronous; never throws.
  void storeForNextStart(Event event, ScopeStep scope = {}) noexcept;

  // The error event captureException sends, without sending it.
  Event exceptionEvent(std::exception_ptr error, std::optional<StackTrace> stackTrace) const;

 private:
  enum class Outcome { sent, retryLater, rejected };

  // Fills in id, release, environment, the scope and (for events of this run) the breadcrumbs,
  // and scrubs; nullopt when the event is sampled out.
  std::optional<Event> prepare(Event event, const ScopeStep& scope, bool currentRun);
  void attachStackTrace(Event& event) const;
  std::optional<std::filesystem::path> store(const std::string& eventId,
                                             const std::string& envelope);
  bool storeEnvelope(const Event& event);
  Future<Outcome> upload(std::string envelope);
  Future<void> send(std::string eventId, std::string envelope);
  void diagnose(Level level, const std::string& text) const;

  ClientOptions options_;
  std::unique_ptr<Transport> transport_;
  std::optional<EnvelopeQueue> queue_;
  std::vector<Breadcrumb> breadcrumbs_;
  // Stored envelopes being sent right now, so a flush does not send them a second time.
  std::set<std::filesystem::path> inFlight_;
};

}  // namespace platform::crash
