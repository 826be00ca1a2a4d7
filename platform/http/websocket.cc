#include "platform/http/websocket.h"

#include <libsoup/soup.h>

#include <stdexcept>

#include "platform/http/error.h"
#include "platform/http/gio_support.h"

namespace platform::http {

WebSocket::WebSocket(SoupWebsocketConnection* connection) : connection_(connection) {
  // The peers of these connections (editors, relays, the backend) send messages of any size.
  soup_websocket_connection_set_max_incoming_payload_size(connection_, 0);
  g_signal_connect(connection_, "message", G_CALLBACK(&WebSocket::onMessage), this);
  g_signal_connect(connection_, "error", G_CALLBACK(&WebSocket::onError), this);
  g_signal_connect(connection_, "closed", G_CALLBACK(&WebSocket::onClosed), this);
  if (soup_websocket_connection_get_state(connection_) == SOUP_WEBSOCKET_STATE_CLOSED) {
    onClosed(connection_, this);
  }
}

WebSocket::~WebSocket() {
  g_signal_handlers_disconnect_by_data(connection_, this);
  if (soup_websocket_connection_get_state(connection_) == SOUP_WEBSOCKET_STATE_OPEN) {
    soup_websocket_connection_close(connection_, SOUP_WEBSOCKET_CLOSE_GOING_AWAY, nullptr);
  }
  g_object_unref(connection_);
  messages_.close();
  detail::deferToMainLoop([closed = closed_] { closed.resolve(); });
}

void WebSocket::sendText(std::string_view text) {
  if (!g_utf8_validate_len(text.data(), text.size(), nullptr)) {
    throw std::invalid_argument("WebSocket text message is not valid UTF-8");
  }
  send(WebSocketMessage::text(std::string(text)));
}

void WebSocket::sendBinary(std::string_view data) {
  send(WebSocketMessage::binary(std::string(data)));
}

void WebSocket::send(const WebSocketMessage& message) {
  if (!isOpen()) throw HttpError(HttpErrorKind::protocol, "WebSocket connection is not open");
  if (message.type == WebSocketMessage::Type::text) {
    if (!g_utf8_validate_len(message.data.data(), message.data.size(), nullptr)) {
      throw std::invalid_argument("WebSocket text message is not valid UTF-8");
    }
  }
  GBytes* bytes = g_bytes_new(message.data.data(), message.data.size());
  soup_websocket_connection_send_message(connection_,
                                         message.type == WebSocketMessage::Type::text
                                             ? SOUP_WEBSOCKET_DATA_TEXT
                                             : SOUP_WEBSOCKET_DATA_BINARY,
                                         bytes);
  g_bytes_unref(bytes);
}

void WebSocket::close(std::optional<uint16_t> code, const std::string& reason) {
  if (!isOpen()) return;
  soup_websocket_connection_close(connection_, code.value_or(SOUP_WEBSOCKET_CLOSE_NO_STATUS),
                                  code && !reason.empty() ? reason.c_str() : nullptr);
}

void WebSocket::abort() {
  if (soup_websocket_connection_get_state(connection_) == SOUP_WEBSOCKET_STATE_CLOSED) return;
  GIOStream* stream = soup_websocket_connection_get_io_stream(connection_);
  // Closing the transport under the connection: libsoup then sees the read fail and reports the
  // connection closed, with no close frame sent or received.
  g_io_stream_close(stream, nullptr, nullptr);
}

bool WebSocket::isOpen() const {
  return soup_websocket_connection_get_state(connection_) == SOUP_WEBSOCKET_STATE_OPEN;
}

void WebSocket::onMessage(SoupWebsocketConnection*, int type, void* bytes, void* data) {
  auto* self = static_cast<WebSocket*>(data);
  gsize size = 0;
  const void* content = g_bytes_get_data(static_cast<GBytes*>(bytes), &size);
  std::string payload(static_cast<const char*>(content), size);
  self->messages_.add(type == SOUP_WEBSOCKET_DATA_TEXT
                          ? WebSocketMessage::text(std::move(payload))
                          : WebSocketMessage::binary(std::move(payload)));
}

void WebSocket::onError(SoupWebsocketConnection*, void* error, void* data) {
  auto* self = static_cast<WebSocket*>(data);
  const auto* gerror = static_cast<const GError*>(error);
  self->messages_.addError(std::make_exception_ptr(
      HttpError(HttpErrorKind::protocol,
                std::string("WebSocket connection failed: ") +
                    (gerror && gerror->message ? gerror->message : "unknown error"))));
}

void WebSocket::onClosed(SoupWebsocketConnection* connection, void* data) {
  auto* self = static_cast<WebSocket*>(data);
  gushort code = soup_websocket_connection_get_close_code(connection);
  if (code != 0 && code != SOUP_WEBSOCKET_CLOSE_NO_STATUS) {
    self->closeCode_ = code;
    const char* reason = soup_websocket_connection_get_close_data(connection);
    self->closeReason_ = reason ? reason : "";
  }
  self->messages_.close();
  detail::deferToMainLoop([closed = self->closed_] { closed.resolve(); });
}

}  // namespace platform::http
