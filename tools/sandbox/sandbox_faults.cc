/*
 * Builds faults from control JSON and makes a normal answer misbehave while its body is sent. The
 * static makers fill in just the fields of one fault and leave the rest at their defaults. A body
 * fault replaces the response's body with a stream whose state lives in a shared FaultyBody. Each
 * pull checks the byte limits against what has already gone out, refills a buffer from the real
 * body and cuts the next piece from it. Pulls must follow one another, since buffer and offset are
 * shared without a lock.
 */
#include "tools/sandbox/sandbox_faults.h"

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <utility>

namespace orvanta::sandbox {

namespace http = platform::http;
using nlohmann::json;
using platform::Future;

Fault Fault::fail(int status, std::string body) {
  return {.status = status, .body = std::move(body)};
}

Fault Fault::delayed(std::chrono::milliseconds delay) { return {.delay = delay}; }

Fault Fault::hang() { return {.hangs = true}; }

Fault Fault::held() { return {.holds = true}; }

Fault Fault::garbageBody() { return {.garbage = true}; }

Fault Fault::outsizedBody(OutsizedBody kind) { return {.outsized = kind}; }

Fault Fault::slowBody(size_t bytes, std::chrono::milliseconds delay) {
  return {.pieceBytes = bytes, .pieceDelay = delay};
}

Fault Fault::stalledBody(size_t afterBytes) { return {.stallAfterBytes = afterBytes}; }

Fault Fault::cutBody(size_t afterBytes) { return {.cutAfterBytes = afterBytes}; }

Fault Fault::lengthless() { return {.withoutLength = true}; }

Fault Fault::redirect(std::string location) { return {.redirectTo = std::move(location)}; }

// Works on a copy, so a fault kept for reuse does not change its own count.
Fault Fault::once() const {
  Fault fault = *this;
  fault.times = 1;
  return fault;
}

// Fields checked by hand (status, times, the texts and byte counts) are ignored when their type is
// wrong. Those read with value() take the default only when absent; a wrong type there throws a
// json type error.
std::variant<Fault, std::string> faultFromControlBody(const json& body) {
  auto text = [&body](const char* key) -> std::optional<std::string> {
    auto it = body.find(key);
    if (it == body.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  Fault fault;
  if (body.contains("status") && body["status"].is_number_integer())
    fault.status = body["status"].get<int>();
  // Anything but a string is sent as its JSON text: {"body": {"a": 1}} gives the body {"a":1}.
  if (body.contains("body"))
    fault.body = body["body"].is_string() ? body["body"].get<std::string>() : body["body"].dump();
  fault.contentType = text("contentType").value_or(fault.contentType);
  fault.delay = std::chrono::milliseconds(body.value("delayMs", 0));
  fault.garbage = body.value("garbage", false);
  fault.hangs = body.value("hang", false);
  const std::string deep = text("deep").value_or("");
  if (deep == "arrays") {
    fault.outsized = OutsizedBody::deepArrays;
  } else if (deep == "objects") {
    fault.outsized = OutsizedBody::deepObjects;
  } else if (!deep.empty()) {
    return std::string("deep is \"arrays\" or \"objects\"");
  }
  // Read after deep, so huge wins when both are given.
  if (body.value("huge", false)) fault.outsized = OutsizedBody::huge;
  if (body.contains("times") && body["times"].is_number_integer())
    fault.times = body["times"].get<int>();
  // Negative and fractional numbers count as absent, so a limit can't wrap round to a huge size_t.
  auto byteCount = [&body](const char* key) -> std::optional<size_t> {
    if (!body.contains(key) || !body[key].is_number_unsigned()) return std::nullopt;
    return body[key].get<size_t>();
  };
  fault.pieceBytes = byteCount("pieceBytes");
  fault.pieceDelay = std::chrono::milliseconds(body.value("pieceDelayMs", 0));
  fault.stallAfterBytes = byteCount("stallAfterBytes");
  fault.cutAfterBytes = byteCount("cutAfterBytes");
  fault.withoutLength = body.value("withoutLength", false);
  if (std::optional<std::string> location = text("redirectTo")) {
    fault.redirectTo = *location;
  }
  // With 0 the piece loop would want no bytes, find its buffer empty and end the body at once.
  if (fault.pieceBytes == size_t{0}) return std::string("pieceBytes must be at least 1");
  return fault;
}

std::string deepBody(OutsizedBody kind) {
  constexpr std::size_t levels = kDeepBodyLevels;
  if (kind == OutsizedBody::deepArrays) return std::string(levels, '[') + std::string(levels, ']');
  std::string body;
  // A level costs five characters to open and one to close. With 3 levels the result would be
  // {"a":{"a":{}}}: two prefixes, the innermost {} and two closing braces.
  body.reserve(levels * 6);
  for (std::size_t i = 1; i < levels; ++i) body += R"({"a":)";
  return body + "{}" + std::string(levels - 1, '}');
}

namespace {

// A normal answer sent as a body fault says: in pieces, with silences, stalling or cut off. The
// body comes from the answer's own source (a streamed answer) or from its text.
struct FaultyBody {
  BodyFaultWait wait;
  http::BodySource source;
  std::string buffer;
  bool sourceEnded = false;
  Fault fault;
  size_t offset = 0;
};

// With pieceBytes 4 and cutAfterBytes 6, a ten-byte body goes out as 4 bytes, then 2, and the
// third pull throws. A body shorter than the limit ends normally.
Future<std::optional<std::string>> nextFaultyPiece(std::shared_ptr<FaultyBody> stream) {
  Fault fault = stream->fault;
  // Checked before reading, so a limit of 0 stalls ahead of the first byte. At equal limits the
  // stall comes before the cut.
  if (fault.stallAfterBytes && stream->offset >= *fault.stallAfterBytes) {
    // Silent until the sandbox stops; then the answer breaks off.
    if (std::optional<Future<void>> silence = stream->wait(std::nullopt)) co_await *silence;
    throw std::runtime_error("sandbox: the stalled answer ends with the sandbox");
  }
  if (fault.cutAfterBytes && stream->offset >= *fault.cutAfterBytes) {
    throw std::runtime_error("sandbox: the answer is cut off here, as told");
  }
  // The first piece goes out without a pause; the delay falls between pieces.
  if (stream->offset > 0 && fault.pieceDelay.count() > 0) {
    std::optional<Future<void>> pause = stream->wait(fault.pieceDelay);
    if (!pause) throw std::runtime_error("sandbox: gone");
    co_await *pause;
  }
  // Source pieces are gathered until a full piece is there. Without pieceBytes one byte is enough,
  // and whatever the source delivered passes on whole.
  size_t wanted = fault.pieceBytes.value_or(1);
  while (stream->buffer.size() < wanted && !stream->sourceEnded) {
    std::optional<std::string> piece = co_await stream->source();
    if (!piece) {
      stream->sourceEnded = true;
    } else {
      stream->buffer += *piece;
    }
  }
  if (stream->buffer.empty()) co_return std::nullopt;
  size_t size = std::min(stream->buffer.size(), fault.pieceBytes.value_or(stream->buffer.size()));
  // The limit checks above returned or threw once offset reached the limit, so these subtractions
  // can't go below zero.
  if (fault.stallAfterBytes) size = std::min(size, *fault.stallAfterBytes - stream->offset);
  if (fault.cutAfterBytes) size = std::min(size, *fault.cutAfterBytes - stream->offset);
  std::string piece = stream->buffer.substr(0, size);
  stream->buffer.erase(0, size);
  stream->offset += size;
  co_return piece;
}

}  // namespace

// Status and headers carry over unchanged. Only the stall, cut and piece settings act here.
http::Response withBodyFault(http::Response response, const Fault& fault, BodyFaultWait wait) {
  auto stream = std::make_shared<FaultyBody>();
  stream->wait = std::move(wait);
  stream->fault = fault;
  if (response.bodySource) {
    stream->source = std::move(response.bodySource);
  } else {
    // The text is handed out once: the exchange leaves nullopt behind, which the next call returns
    // as the end of the body.
    auto text = std::make_shared<std::optional<std::string>>(std::move(response.body));
    stream->source = [text] {
      return Future<std::optional<std::string>>::ready(std::exchange(*text, std::nullopt));
    };
  }
  return http::Response::streamed(response.status, std::move(response.headers),
                                  [stream] { return nextFaultyPiece(stream); });
}

}  // namespace orvanta::sandbox
