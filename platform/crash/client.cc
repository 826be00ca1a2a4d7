/*
 * Turns events into envelopes, keeps them on disk while they are unsent, and uploads them. A
 * capture goes through prepare(), is serialized, and reaches send(), which stores, uploads and
 * then removes the file depending on the outcome. start() brings crash records into the same queue
 * and leaves the sending to flush(). The set of files in flight is shared by send() and flush()
 * and must be updated around each upload, since other captures can run while one is awaited.
 */
#include "platform/crash/client.h"

#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>

#include "platform/crash/native_crash_handler.h"
#include "platform/crash/scrubber.h"
#include "platform/crash/stack_trace.h"

namespace platform::crash {
namespace {

// Yields nullopt when the file cannot be opened; binary mode keeps the envelope's bytes as stored.
std::optional<std::string> readWhole(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

bool sampledOut(double rate) {
  if (rate >= 1.0) return false;
  if (rate <= 0.0) return true;
  static std::mt19937_64 generator{std::random_device{}()};
  // The draw lies in [0, 1): with a rate of 0.25, 0.1 keeps the event and 0.6 drops it.
  return std::uniform_real_distribution<double>(0.0, 1.0)(generator) >= rate;
}

}  // namespace

Client::Client(ClientOptions options, std::unique_ptr<Transport> transport)
    : options_(std::move(options)), transport_(std::move(transport)) {
  // Without a cache folder there is no queue: events are still uploaded, but nothing survives a
  // failed upload.
  if (!options_.cacheFolder.empty()) queue_.emplace(options_.cacheFolder);
}

void Client::diagnose(Level level, const std::string& text) const {
  if (options_.debug && level >= options_.diagnosticLevel) {
    std::fprintf(stderr, "[crash reporting] %s\n", text.c_str());
  }
}

void Client::addBreadcrumb(Breadcrumb breadcrumb) {
  breadcrumbs_.push_back(std::move(breadcrumb));
  if (breadcrumbs_.size() > options_.maxBreadcrumbs) {
    // Drops from the oldest end: with a maximum of 100 and 101 entries, exactly the first goes. A
    // maximum of 0 empties the list.
    breadcrumbs_.erase(breadcrumbs_.begin(),
                       breadcrumbs_.end() - static_cast<std::ptrdiff_t>(options_.maxBreadcrumbs));
  }
}

Event Client::exceptionEvent(std::exception_ptr error, std::optional<StackTrace> stackTrace) const {
  Event event;
  event.level = Level::error;
  event.exception = describeException(error);
  if (stackTrace) event.exception->stackTrace = std::move(*stackTrace);
  return event;
}

// Order matters: sampling comes first to spare the work for dropped events, and scrubbing last so
// that it also covers the breadcrumbs and whatever the scope added. Fields the event already has
// are kept.
std::optional<Event> Client::prepare(Event event, const ScopeStep& scope, bool currentRun) {
  if (sampledOut(options_.sampleRate)) return std::nullopt;
  if (event.eventId.empty()) event.eventId = newEventId();
  if (event.release.empty()) event.release = options_.release;
  if (event.environment.empty()) event.environment = options_.environment;
  if (currentRun && event.breadcrumbs.empty()) event.breadcrumbs = breadcrumbs_;
  if (scope) {
    Scope values;
    scope(values);
    // On an equal key the scope's value replaces the event's, here and for the tags.
    for (auto& [key, value] : values.extra.items()) event.extra[key] = value;
    for (auto& [key, value] : values.tags) event.tags[key] = value;
  }
  scrubEvent(event, options_.secretNames);
  return event;
}

std::optional<std::filesystem::path> Client::store(const std::string& eventId,
                                                   const std::string& envelope) {
  if (!queue_) return std::nullopt;
  try {
    return queue_->store(eventId, envelope);
  } catch (const std::exception& e) {
    // A failed store is only reported; send() goes on to upload the event without a file behind
    // it.
    diagnose(Level::error, std::string("could not store an event: ") + e.what());
    return std::nullopt;
  }
}

// False when there is no queue or the store failed, which tells start() to keep the crash record.
bool Client::storeEnvelope(const Event& event) {
  return store(event.eventId, serializeEnvelope(event, options_.dsn, options_.sdk)).has_value();
}

// Sorts the answer into three outcomes: 204 is sent, 429 and 503 are retried later, and anything
// else, such as 400 or 302, is rejected. An exception from the transport counts as retryLater, so
// the envelope stays on disk.
Future<Client::Outcome> Client::upload(std::string envelope) {
  UploadRequest request;
  request.url = options_.dsn.envelopeUrl();
  request.headers = {
      {"X-Sentry-Auth", options_.dsn.authHeader(options_.sdk.name + "/" + options_.sdk.version)},
      {"Content-Type", std::string(kEnvelopeContentType)},
  };
  request.body = std::move(envelope);
  int status = 0;
  try {
    status = co_await transport_->send(std::move(request));
  } catch (const std::exception& e) {
    diagnose(Level::warning, std::string("upload failed, kept for later: ") + e.what());
    co_return Outcome::retryLater;
  } catch (...) {
    co_return Outcome::retryLater;
  }
  if (status >= 200 && status < 300) co_return Outcome::sent;
  if (status == 429 || status >= 500) {
    diagnose(Level::warning, "the service answered " + std::to_string(status) + ", kept for later");
    co_return Outcome::retryLater;
  }
  diagnose(Level::error, "the service rejected an event with status " + std::to_string(status));
  co_return Outcome::rejected;
}

// Adds frames only when neither the event nor its exception has some, so a trace given by the
// caller is never replaced.
void Client::attachStackTrace(Event& event) const {
  if (options_.attachStacktrace && event.stackTrace.empty() &&
      (!event.exception || event.exception->stackTrace.empty())) {
    // Without this function's frame and the public entry's.
    event.stackTrace = captureStackTrace(2);
  }
}

Future<void> Client::send(std::string eventId, std::string envelope) {
  std::optional<std::filesystem::path> file = store(eventId, envelope);
  // Marked before the first suspension, so a flush() that runs during the upload skips this file.
  if (file) inFlight_.insert(*file);
  Outcome outcome = co_await upload(std::move(envelope));
  if (file) {
    inFlight_.erase(*file);
    // A rejected envelope is removed like a sent one; only retryLater leaves the file. `file` is
    // set only when there is a queue, so `queue_` can be used here.
    if (outcome != Outcome::retryLater) queue_->remove(*file);
  }
}

Future<void> Client::captureEvent(Event event, ScopeStep scope) {
  try {
    attachStackTrace(event);
    std::optional<Event> prepared = prepare(std::move(event), scope, true);
    // A sampled-out event is neither stored nor sent, and the caller gets a future that is already
    // done.
    if (!prepared) return Future<void>::ready();
    std::string envelope = serializeEnvelope(*prepared, options_.dsn, options_.sdk);
    return send(prepared->eventId, std::move(envelope));
  } catch (const std::exception& e) {
    diagnose(Level::error, std::string("could not capture an event: ") + e.what());
    return Future<void>::ready();
  }
}

Future<void> Client::captureException(std::exception_ptr error,
                                      std::optional<StackTrace> stackTrace, ScopeStep scope) {
  // Captured here so that the frames land on the exception itself; captureEvent() then finds them
  // and adds no second trace.
  if (!stackTrace && options_.attachStacktrace) stackTrace = captureStackTrace(1);
  return captureEvent(exceptionEvent(error, std::move(stackTrace)), std::move(scope));
}

void Client::storeForNextStart(Event event, ScopeStep scope) noexcept {
  try {
    attachStackTrace(event);
    std::optional<Event> prepared = prepare(std::move(event), scope, true);
    if (prepared) storeEnvelope(*prepared);
  } catch (...) {
    // The function is noexcept, so an exception that got out would end the process.
    diagnose(Level::error, "could not store an event for the next start");
  }
}

Future<void> Client::start() {
  if (queue_) {
    // What stores of earlier runs left half-written is no event; the finished ones are sent below.
    queue_->removeInterruptedStores();
    for (CrashRecord& record : readCrashRecords(queue_->folder())) {
      // A record is removed only once its event is stored, so a failure here loses nothing.
      try {
        // No scope, and `false` for the current run: breadcrumbs collected now do not belong to a
        // crash of an earlier one.
        std::optional<Event> prepared = prepare(std::move(record.event), {}, false);
        // Only a failed store keeps the record for another try. A sampled-out record falls through
        // and is removed.
        if (prepared && !storeEnvelope(*prepared)) continue;
      } catch (const std::exception& e) {
        diagnose(Level::error, std::string("could not read a crash record: ") + e.what());
        continue;
      }
      queue_->remove(record.file);
    }
  }
  co_await flush();
}

Future<void> Client::flush() {
  if (!queue_) co_return;
  // A snapshot: envelopes stored while this loop awaits an upload are not part of this pass.
  std::vector<std::filesystem::path> files = queue_->pending();
  for (std::filesystem::path file : files) {
    if (inFlight_.contains(file)) continue;
    std::optional<std::string> envelope = readWhole(file);
    // A file on the list may have been removed during an earlier upload, so an unreadable one is
    // passed over.
    if (!envelope) continue;
    inFlight_.insert(file);
    Outcome outcome = co_await upload(std::move(*envelope));
    inFlight_.erase(file);
    // The rest of the files stay in place for a later flush; the mark on this one is already gone,
    // so it can be tried again.
    if (outcome == Outcome::retryLater) co_return;
    queue_->remove(file);
  }
}

}  // namespace platform::crash
