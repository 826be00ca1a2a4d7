/*
 * Runs an HTTP server on loopback whose route parses each upload, stores it and answers with the
 * currently set status. The tests' code and the server share one main loop, so uploads arrive only
 * while that loop is pumped, as waitFor() does. A body that fails to parse throws before it is
 * stored and so never counts as an envelope.
 */
#include "tests/support/fake_ingest.h"

#include <stdexcept>

#include "platform/async/run_loop.h"

namespace testsupport {

ReceivedEnvelope parseEventEnvelope(const std::string& body) {
  ReceivedEnvelope envelope;
  envelope.body = body;
  size_t first = body.find('\n');
  if (first == std::string::npos) throw std::runtime_error("envelope without header line");
  envelope.header = nlohmann::json::parse(body.substr(0, first));
  size_t second = body.find('\n', first + 1);
  if (second == std::string::npos) throw std::runtime_error("envelope without item header");
  envelope.itemHeader = nlohmann::json::parse(body.substr(first + 1, second - first - 1));
  // The payload is cut by the announced length, not by a newline. With header {} and item header
  // {"length":2}, the newlines are at 2 and 15, the payload is the 2 bytes from 16, and the body
  // needs at least 18; bytes after that are ignored.
  size_t length = envelope.itemHeader.at("length").get<size_t>();
  if (body.size() < second + 1 + length) throw std::runtime_error("envelope payload cut short");
  envelope.event = nlohmann::json::parse(body.substr(second + 1, length));
  return envelope;
}

FakeIngest::FakeIngest() {
  server_.route("/", [this](platform::http::Request request) {
    ReceivedEnvelope envelope = parseEventEnvelope(request.body);
    envelope.method = request.method;
    envelope.path = request.path;
    envelope.headers = request.headers;
    envelopes_.push_back(std::move(envelope));
    return platform::Future<platform::http::Response>::ready(
        platform::http::Response::json(status_, {{"id", "accepted"}}));
  });
  port_ = server_.listen(platform::http::BindAddress::loopback);
}

std::string FakeIngest::dsn(const std::string& projectId) const {
  return "http://" + std::string(kPublicKey) + "@127.0.0.1:" + std::to_string(port_) + "/" +
         projectId;
}

bool FakeIngest::waitFor(size_t count, std::chrono::milliseconds timeout) {
  return platform::pumpUntil([&] { return envelopes_.size() >= count; }, timeout);
}

std::string FakeIngest::allBodies() const {
  std::string all;
  for (const ReceivedEnvelope& envelope : envelopes_) all += envelope.body + "\n";
  return all;
}

std::string unreachableDsn() {
  uint16_t port;
  {
    platform::http::Server server;
    port = server.listen(platform::http::BindAddress::loopback);
  }
  return "http://" + std::string(FakeIngest::kPublicKey) + "@127.0.0.1:" + std::to_string(port) +
         "/42";
}

}  // namespace testsupport
