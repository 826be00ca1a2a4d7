#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "platform/async/future.h"
#include "platform/http/body_reader.h"
#include "platform/http/headers.h"

namespace platform::http {

// Declares a constructor (no aggregates in co_await expressions under g++ 12).
struct LocalClientOptions {
  LocalClientOptions() = default;

  // Idle connections kept per host and port; one more is closed once its answer has been read.
  std::size_t maxIdlePerOrigin = 32;
};

// A small HTTP/1.1 client for plain-http servers on this computer, such as the upstream of a
// relay, at a fraction of the cost per request of libsoup's client. It speaks Client::send's
// contract: the head first, then the body pulled piece by piece with backpressure (body_reader.h).
//
// Addresses are "http://" with an IP address or "localhost" as host: no name lookup, TLS or proxy.
// Connections are kept alive per host and port and reused; a request that meets a reused
// connection the server has closed meanwhile is sent again once on a new one when its method is
// idempotent. Redirects are returned as they are; 1xx answers before the final one are skipped.
// Unlike Client there is no queue: every call has a connection of its own at once. Bodies may be
// framed by Content-Length, the chunked coding or the end of the connection; a HEAD answer and a
// 1xx, 204 or 304 one have none. Copies share the pool; calls in flight finish even when every
// copy is gone. Every call fails with HttpError below HTTP.
class LocalClient {
 public:
  LocalClient();
  explicit LocalClient(LocalClientOptions options);

  // `body` is sent with its Content-Length when not empty (or for POST, PUT and PATCH), with the
  // Content-Type of `headers` ("application/octet-stream" when they have none). A Host header is
  // added from `url` when `headers` have none. Content-Length, Transfer-Encoding and Connection
  // of `headers` are left out: the client frames the request itself.
  Future<StreamedResponse> send(std::string method, std::string url, Headers headers = {},
                                std::string body = {}, SendOptions options = {}) const;

  // How many connections wait in the pool for their next request.
  std::size_t idleConnections() const;

  struct Pool;

 private:
  std::shared_ptr<Pool> pool_;
};

}  // namespace platform::http
