#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/async/future.h"
#include "platform/async/stream.h"

// libsoup's connection type, kept out of the users' includes.
typedef struct _SoupWebsocketConnection SoupWebsocketConnection;

namespace platform::http {

struct WebSocketMessage {
  enum class Type { text, binary };

  WebSocketMessage() = default;
  WebSocketMessage(Type type, std::string data) : type(type), data(std::move(data)) {}

  Type type = Type::text;
  std::string data;  // UTF-8 for text

  static WebSocketMessage text(std::string data) { return {Type::text, std::move(data)}; }
  static WebSocketMessage binary(std::string data) { return {Type::binary, std::move(data)}; }
  friend bool operator==(const WebSocketMessage&, const WebSocketMessage&) = default;
};

// One open WebSocket connection, client or server side (Client::connectWebSocket,
// Response::webSocket). Incoming messages are buffered from the moment the connection opens until
// they are consumed, so nothing is lost between the upgrade and the first listener. Dropping the
// last handle closes the connection (code 1001, going away).
class WebSocket {
 public:
  // Takes over the reference on `connection`; for platform/http itself.
  explicit WebSocket(SoupWebsocketConnection* connection);
  ~WebSocket();
  WebSocket(const WebSocket&) = delete;
  WebSocket& operator=(const WebSocket&) = delete;

  // Every incoming message in arrival order. Ends when the connection has closed, or with an
  // HttpError (protocol) when it failed. A single subscription, like every Stream.
  Stream<WebSocketMessage> messages() const { return messages_.stream(); }

  // Send one message. Throw HttpError (protocol) when the connection is no longer open, and
  // std::invalid_argument for text that is not valid UTF-8.
  void sendText(std::string_view text);
  void sendBinary(std::string_view data);
  void send(const WebSocketMessage& message);

  // Starts the closing handshake. Without a code the close frame carries neither code nor reason.
  // Does nothing once closing has begun.
  void close(std::optional<uint16_t> code = std::nullopt, const std::string& reason = {});

  // Breaks the connection off without a closing handshake, as a lost network does: the peer sees
  // the connection drop, without a close frame. Does nothing once closed.
  void abort();

  bool isOpen() const;
  // Completes when the connection has closed, whoever closed it.
  Future<void> closed() const { return closed_.future(); }
  // The code and reason of the peer's close frame, once closed; no code when the peer sent none
  // (or the connection dropped without a close frame).
  std::optional<uint16_t> closeCode() const { return closeCode_; }
  const std::string& closeReason() const { return closeReason_; }

 private:
  static void onMessage(SoupWebsocketConnection*, int type, void* bytes, void* self);
  static void onError(SoupWebsocketConnection*, void* error, void* self);
  static void onClosed(SoupWebsocketConnection*, void* self);

  SoupWebsocketConnection* connection_;
  StreamController<WebSocketMessage> messages_;
  Promise<void> closed_;
  std::optional<uint16_t> closeCode_;
  std::string closeReason_;
};

}  // namespace platform::http
