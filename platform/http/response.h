#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "platform/async/future.h"
#include "platform/http/headers.h"

namespace platform::http {

class WebSocket;

// Yields the next piece of a streamed body; an empty optional ends the body. The server pulls the
// next piece only after the previous one was written, so a slow reader holds back the producer.
using BodySource = std::function<Future<std::optional<std::string>>()>;

// Receives the open connection of an accepted WebSocket upgrade.
using WebSocketHandler = std::function<void(std::shared_ptr<WebSocket>)>;

// An HTTP answer: what Client calls yield, and what Server handlers return.
// Declares a constructor so that it is no aggregate (see client.h).
struct Response {
  Response() = default;

  int status = 200;
  Headers headers;
  std::string body;

  // Client only: the address that gave this answer, after any redirects.
  std::string url;

  // Server only: when set, `body` is ignored and the pieces from the source are sent as they come
  // (chunked transfer encoding). A source that throws breaks the connection off, so the client
  // sees a failed download rather than a short one (an HttpError, the failure of what the source
  // relays, is not reported as unobserved). The source is dropped as soon as the exchange ends
  // (the client seen gone, the server stopped), also while it is producing a piece.
  BodySource bodySource;
  // Server only, with bodySource: the body's length when known, sent as Content-Length instead of
  // the chunked encoding. A source that ends short of it breaks the connection off.
  std::optional<std::uint64_t> streamedLength;

  // Server only: when set, the request is upgraded to a WebSocket (status 101, with `headers`
  // added) and the handler gets the connection. A request that is no valid WebSocket handshake is
  // answered 400 instead.
  WebSocketHandler webSocketHandler;
  // Server only, with webSocketHandler: whether the upgrade may take a permessage-deflate the
  // client offers (RFC 7692 leaves that to the server), and the largest message the socket takes
  // (a larger one fails it with 1009; see websocket.h).
  bool webSocketCompression = true;
  std::size_t webSocketMaxMessage = 64 * 1024 * 1024;

  // A text answer, "text/plain; charset=utf-8" unless said otherwise.
  static Response text(int status, std::string body,
                       std::string contentType = "text/plain; charset=utf-8");
  // A compact JSON answer with "application/json; charset=utf-8".
  static Response json(int status, const nlohmann::json& value);
  // A streamed answer (see bodySource).
  static Response streamed(int status, Headers headers, BodySource source);
  // Accepts a WebSocket upgrade (see webSocketHandler).
  static Response webSocket(WebSocketHandler onOpen);
};

}  // namespace platform::http
