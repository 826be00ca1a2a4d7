#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/async/cancellation.h"
#include "platform/async/future.h"
#include "platform/http/client/body_reader.h"
#include "platform/http/encoding.h"
#include "platform/http/error.h"
#include "platform/http/headers.h"
#include "platform/http/response.h"
#include "platform/http/websocket/websocket.h"

namespace platform::http {

// The structs of this file declare constructors, so that none is an aggregate: g++ 12 destroys
// aggregate temporaries twice when they appear in a co_await expression, as default arguments do.

// A request body with its content type.
struct Body {
  Body() = default;
  Body(std::string contentType, std::string data)
      : contentType(std::move(contentType)), data(std::move(data)) {}

  std::string contentType;
  std::string data;

  // Compact JSON text, "application/json".
  static Body json(const nlohmann::json& value);
  // Form fields, "application/x-www-form-urlencoded".
  static Body form(const FormFields& fields);
  static Body raw(std::string data, std::string contentType);
};

// Receives the pieces of a body as they arrive.
using ChunkCallback = std::function<void(std::string_view chunk)>;

struct RequestOptions {
  RequestOptions() = default;

  // Limit for the whole call, redirects and body included.
  std::optional<std::chrono::milliseconds> timeout;
  // Limit for the answer's status line and headers (the body may take longer).
  std::optional<std::chrono::milliseconds> headTimeout;
  // Longest silence while waiting for the answer: for the head, then between body pieces.
  std::optional<std::chrono::milliseconds> idleTimeout;
  // Follow redirects: GET and HEAD on 301, 302, 303, 307 and 308; any other method on 303 as
  // GET (HEAD stays HEAD); at most five in a row, a sixth fails the call. Off: every 3xx answer
  // is returned as it is.
  bool followRedirects = true;
  // Cancelling fails the call with HttpErrorKind::cancelled, also in the middle of the body.
  CancellationToken cancel;
  // When set, the body goes here piece by piece and Response::body stays empty.
  ChunkCallback onChunk;
  // When set, called with the final answer's status, headers and address (after any redirects)
  // before its body is read; an exception it throws fails the call without reading the body.
  std::function<void(const Response& head)> onHead;
};

struct ClientOptions {
  ClientOptions() = default;

  // PEM file of the certificate authorities to trust instead of the system's (for tests).
  std::string caFile;
  // The User-Agent header sent with every request; none when empty.
  std::string userAgent;
  // Ask the system's proxy settings for every new connection. Off for a client that talks only to
  // this computer (a relay to 127.0.0.1): the lookup runs on a thread of its own per connection.
  bool useSystemProxy = true;
};

struct WebSocketConnectOptions {
  WebSocketConnectOptions() = default;

  std::optional<std::chrono::milliseconds> timeout;
  CancellationToken cancel;
  // The largest message the socket takes; a larger one fails it (1009, see websocket.h).
  std::size_t maxMessageSize = 64 * 1024 * 1024;
  // TCP keep-alive on the connection: the system probes a peer silent this long, then every
  // third of it, and drops the connection after three probes unanswered.
  std::optional<std::chrono::seconds> tcpKeepAlive;
  // How long data sent may wait unacknowledged before the system drops the connection
  // (TCP_USER_TIMEOUT; also a peer that takes nothing at all, its window closed, that long): a
  // path that died while this side sends, where no ping can get through. The system's own bound
  // (about a quarter of an hour of retransmissions) when none.
  std::optional<std::chrono::milliseconds> tcpUserTimeout;
};

// HTTP and WebSocket client on libsoup. Keeps connections alive between calls to the same host.
// At most 16 calls to one host (64 in all) are in flight, a streamed body counting until it is
// closed; the others wait in the order they were made, and a call's time-outs start when it is
// sent. Copies share the connection pool and the queue; calls in flight finish even when every
// copy is gone. Every call fails with HttpError below HTTP; an error status is an ordinary
// Response.
class Client {
 public:
  Client();
  explicit Client(ClientOptions options);

  // Any method. `body` is sent when not empty, with the Content-Type of `headers`
  // ("application/octet-stream" when they have none).
  Future<Response> request(std::string method, std::string url, Headers headers = {},
                           std::string body = {}, RequestOptions options = {}) const;

  Future<Response> get(std::string url, Headers headers = {}, RequestOptions options = {}) const;
  Future<Response> head(std::string url, Headers headers = {}, RequestOptions options = {}) const;
  // The body's content type is used unless `headers` name one.
  Future<Response> post(std::string url, Body body, Headers headers = {},
                        RequestOptions options = {}) const;
  Future<Response> patch(std::string url, Body body, Headers headers = {},
                         RequestOptions options = {}) const;

  // GET whose body goes to `onChunk` as it arrives (overrides options.onChunk). Completes with
  // the answer (empty body) once the whole body has been delivered.
  Future<Response> download(std::string url, ChunkCallback onChunk, Headers headers = {},
                            RequestOptions options = {}) const;

  // Opens a WebSocket ("ws://", "wss://", or the "http"/"https" form of the address) with
  // `headers` in the handshake. A server that does not upgrade fails with HttpErrorKind::protocol.
  Future<std::shared_ptr<WebSocket>> connectWebSocket(std::string url, Headers headers = {},
                                                      WebSocketConnectOptions options = {}) const;

  // Any method, as request(), but yields once the status line and headers have arrived: the head
  // and the body to read piece by piece (body_reader.h). Never follows redirects; a 3xx answer is
  // returned as it is.
  Future<StreamedResponse> send(std::string method, std::string url, Headers headers = {},
                                std::string body = {}, SendOptions options = {}) const;

  struct Session;

 private:
  std::shared_ptr<Session> session_;
};

// The method of the request that follows a redirect answer `status` to a `method` request, or
// none when it is not followed (see RequestOptions::followRedirects).
std::optional<std::string> redirectMethod(std::string_view method, int status);

}  // namespace platform::http
