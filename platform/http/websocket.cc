#include "platform/http/websocket.h"

#include <libsoup/soup.h>

#include <stdexcept>

#include "platform/http/error.h"
#include "platform/http/gio_support.h"
#include "platform/http/websocket_stream.h"

namespace platform::http {

WebSocket::WebSocket(SoupWebsocketConnection* connection)
    : connection_(connection),
      flow_(detail::streamFlowOf(soup_websocket_connection_get_io_stream(connection))) {
  ++liveCount_;
  // The peers of these connections (editors, relays, the backend) send messages of any size.
  soup_websocket_connection_set_max_incoming_payload_size(connection_, 0);
  if (flow_) flow_->setOnMessagesWritten([this](std::size_t count) { messagesWritten(count); });
  g_signal_connect(connection_, "message", G_CALLBACK(&WebSocket::onMessage), this);
  g_signal_connect(connection_, "error", G_CALLBACK(&WebSocket::onError), this);
  g_signal_connect(connection_, "closed", G_CALLBACK(&WebSocket::onClosed), this);
  if (soup_websocket_connection_get_state(connection_) == SOUP_WEBSOCKET_STATE_CLOSED) {
    onClosed(connection_, this);
  }
}

WebSocket::~WebSocket() {
  --liveCount_;
  g_signal_handlers_disconnect_by_data(connection_, this);
  // The stream may outlive this object while libsoup closes it.
  if (flow_) flow_->setOnMessagesWritten(nullptr);
  messagesWritten(unwritten_.size());
  if (soup_websocket_connection_get_state(connection_) == SOUP_WEBSOCKET_STATE_OPEN) {
    resumeReading();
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
  // Counted first: libsoup may write the whole message before it returns.
  unwritten_.push_back(message.data.size());
  bufferedAmount_ += message.data.size();
  bufferedAmountOfAll_ += message.data.size();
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
  // The closing handshake needs the peer's close frame.
  resumeReading();
  soup_websocket_connection_close(connection_, code.value_or(SOUP_WEBSOCKET_CLOSE_NO_STATUS),
                                  code && !reason.empty() ? reason.c_str() : nullptr);
}

void WebSocket::abort() {
  if (soup_websocket_connection_get_state(connection_) == SOUP_WEBSOCKET_STATE_CLOSED) return;
  // Reading notices the closed transport.
  resumeReading();
  GIOStream* stream = soup_websocket_connection_get_io_stream(connection_);
  // Closing the transport under the connection: libsoup then sees the read fail and reports the
  // connection closed, with no close frame sent or received.
  g_io_stream_close(stream, nullptr, nullptr);
}

void WebSocket::pauseReading() {
  if (flow_) flow_->pauseReading();
}

void WebSocket::resumeReading() {
  if (flow_) flow_->resumeReading();
}

Future<void> WebSocket::drained(std::size_t mark) {
  Promise<void> promise;
  drains_.emplace_back(mark, promise);
  settleDrains();
  return promise.future();
}

void WebSocket::messagesWritten(std::size_t count) {
  for (; count > 0 && !unwritten_.empty(); --count) {
    bufferedAmount_ -= unwritten_.front();
    bufferedAmountOfAll_ -= unwritten_.front();
    unwritten_.pop_front();
  }
  settleDrains();
}

// Completes, on the next main-loop turn (this runs inside libsoup's writes), the drains that are
// met.
void WebSocket::settleDrains() {
  bool closed = soup_websocket_connection_get_state(connection_) == SOUP_WEBSOCKET_STATE_CLOSED;
  std::erase_if(drains_, [&](const std::pair<std::size_t, Promise<void>>& drain) {
    if (!closed && drain.first < bufferedAmount_) return false;
    detail::deferToMainLoop([promise = drain.second] { promise.resolve(); });
    return true;
  });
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
  // What was not written is not going to be.
  self->messagesWritten(self->unwritten_.size());
  self->messages_.close();
  detail::deferToMainLoop([closed = self->closed_] { closed.resolve(); });
}

}  // namespace platform::http
