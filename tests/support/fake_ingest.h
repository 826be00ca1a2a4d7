#pragma once

// A stand-in for the crash-reporting service's ingest: a loopback HTTP server that takes envelope
// uploads and keeps what it received.

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/http/headers.h"
#include "platform/http/server/server.h"

namespace testsupport {

// One received upload, parsed.
struct ReceivedEnvelope {
  std::string method;
  std::string path;
  platform::http::Headers headers;
  std::string body;
  nlohmann::json header;      // the envelope's first line
  nlohmann::json itemHeader;  // the event item's header line
  nlohmann::json event;       // the event payload
};

// Parses an event envelope: header line, item header line, payload of the announced length.
// Throws std::runtime_error when the body is not of that form.
ReceivedEnvelope parseEventEnvelope(const std::string& body);

class FakeIngest {
 public:
  static constexpr char kPublicKey[] = "0123456789abcdef0123456789abcdef";

  FakeIngest();

  // A DSN of project `projectId` on this server.
  std::string dsn(const std::string& projectId = "42") const;

  // The status the next uploads are answered with (200 at first).
  void answerWith(int status) { status_ = status; }

  const std::vector<ReceivedEnvelope>& envelopes() const { return envelopes_; }

  // Runs the main loop until `count` envelopes have arrived, up to `timeout`.
  bool waitFor(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // Every received body as one text (to look for a planted secret).
  std::string allBodies() const;

 private:
  platform::http::Server server_;
  uint16_t port_ = 0;
  int status_ = 200;
  std::vector<ReceivedEnvelope> envelopes_;
};

// A DSN whose host refuses connections (a port that was just free).
std::string unreachableDsn();

}  // namespace testsupport
