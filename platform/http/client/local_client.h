#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform/async/future.h"
#include "platform/http/client/body_reader.h"
#include "platform/http/headers.h"
#include "platform/http/response.h"

namespace platform::http {

// Declares a constructor (no aggregates in co_await expressions under g++ 12).
struct LocalClientOptions {
  LocalClientOptions() = default;

  // Idle connections kept per host and port; one more is closed once its answer has been read.
  std::size_t maxIdlePerOrigin = 32;
};

// One request of LocalClient::send. Declares a constructor (no aggregates in co_await
// expressions under g++ 12).
struct LocalRequest {
  LocalRequest() = default;
  LocalRequest(std::string method, std::string url, Headers headers = {}, std::string body = {})
      : method(std::move(method)), url(std::move(url)), headers(std::move(headers)),
        body(std::move(body)) {}

  std::string method = "GET";
  std::string url;
  // Sent as they are, but for Content-Length, Transfer-Encoding and Connection: the client frames
  // the request itself. A Host header is added from `url` when there is none.
  Headers headers;
  // The body, sent whole with its Content-Length when not empty (or for POST, PUT and PATCH); its
  // memory is given back once the server has it.
  std::string body;
  // Or a body read piece by piece, each once the one before has been taken by the network: sent
  // with `bodyLength` as its Content-Length (a body that ends short of it or runs past it fails
  // the call), else in the chunked coding. A read still under way when the call stops waiting for
  // it (the server has answered or closed meanwhile, the call was aborted) is cancelled
  // (BodyReader::cancel).
  std::shared_ptr<BodyReader> bodyReader;
  std::optional<std::uint64_t> bodyLength;
};

// A small HTTP/1.1 client for plain-http servers on this computer, such as the upstream of a
// relay, at a fraction of the cost per request of libsoup's client. It speaks Client::send's
// contract: the head first, then the body pulled piece by piece with backpressure (body_reader.h).
//
// Addresses are "http://" with an IP address or "localhost" as host: no name lookup, TLS or proxy.
// Connections are kept alive per host and port and reused; one that the server has closed or that
// holds bytes nobody asked for is dropped before reuse. A request that meets a reused connection
// the server has closed meanwhile is sent again once on a new one: any request when nothing of it
// could be written, an idempotent one (with a whole body) when the server closed before answering.
// While a request is being written the client also watches for the answer, also while it waits
// for the next piece of a streamed body: a head that arrives before the request is complete (a
// refusal, say) ends the sending, is delivered, and the connection is not reused; the server's
// close or reset fails the call at once. Redirects are returned as they are; 1xx answers before the
// final one are skipped. Unlike Client there is no queue: every call has a connection of its own at
// once. Bodies may be framed by Content-Length, the chunked coding or the end of the connection; a
// HEAD answer and a 1xx, 204 or 304 one have none. Copies share the pool; calls in flight finish
// even when every copy is gone. Every call fails with HttpError below HTTP.
//
// The options' time-outs: headTimeout limits the connect and, once the request is written, the
// wait for the answer's head; idleTimeout limits each wait for the network to take more of the
// request and each silence within the answer's body. A wait for a streamed body's next piece is
// the body reader's to limit.
class LocalClient {
 public:
  LocalClient();
  explicit LocalClient(LocalClientOptions options);

  Future<StreamedResponse> send(LocalRequest request, SendOptions options = {}) const;
  // The same for a request with a whole body (or none).
  Future<StreamedResponse> send(std::string method, std::string url, Headers headers = {},
                                std::string body = {}, SendOptions options = {}) const;

  // How many connections wait in the pool for their next request.
  std::size_t idleConnections() const;

  struct Pool;

 private:
  std::shared_ptr<Pool> pool_;
};

}  // namespace platform::http
