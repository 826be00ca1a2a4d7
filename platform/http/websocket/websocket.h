#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/async/future.h"
#include "platform/async/stream.h"
#include "platform/async/timer.h"

namespace platform::http {

namespace detail {
class WebSocketConnection;
}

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

// Text known to be UTF-8: checked where it was made (on a worker thread, for a large message), so
// that sending it checks nothing more on the main loop.
class Utf8Text {
 public:
  // None unless `text` is valid UTF-8. Runs on any thread.
  static std::optional<Utf8Text> of(std::string text);
  // The same for text that is UTF-8 by its making (dumped JSON, base64): std::invalid_argument
  // when it is not.
  static Utf8Text checked(std::string text);
  const std::string& text() const { return text_; }
  std::string release() && { return std::move(text_); }

 private:
  explicit Utf8Text(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// One open WebSocket connection, client or server side (Client::connectWebSocket,
// Response::webSocket). Incoming messages are buffered from the moment the connection opens until
// they are consumed, so nothing is lost between the upgrade and the first listener. Dropping the
// last handle closes the connection (code 1001, going away).
//
// Flow: a connection reads at most a few hundred KiB per main-loop turn, at a priority below the
// window's redraw and below the default one (its data takes the time nothing else wants), and
// none while reading is paused (the peer's sends then wait in the network buffers, and so does
// the peer). What is sent waits in the connection until the network takes it; bufferedAmount()
// says how much, and drained() waits for it to fall. A relay pauses its reading side while the other side holds too
// much, and so passes the slower peer's pace on to the faster one.
//
// Limits: a message larger than the socket's maximum (64 MiB unless WebSocketConnectOptions or
// the server's Response say otherwise) fails the connection with 1009 as soon as its frames say
// so, or, compressed, as soon as what it inflates to does; none of it is held. Passed frames
// (passFramesTo) may be of any size. One pong at most waits to be sent (the latest ping's), and
// a peer that pings without reading is not read either. Mask keys and handshake keys come from
// the system's secure source.
class WebSocket {
 public:
  // For platform/http itself (detail::newWebSocket, websocket_protocol.h).
  explicit WebSocket(std::shared_ptr<detail::WebSocketConnection> connection);
  ~WebSocket();
  WebSocket(const WebSocket&) = delete;
  WebSocket& operator=(const WebSocket&) = delete;

  // Every incoming message in arrival order. Ends when the connection has closed, or with an
  // HttpError (protocol) when it failed. A single subscription, like every Stream.
  Stream<WebSocketMessage> messages() const;

  // Send one message. Throw HttpError (protocol) when the connection is no longer open, and
  // std::invalid_argument for text that is not valid UTF-8.
  void sendText(std::string_view text);
  void sendBinary(std::string_view data);
  void send(const WebSocketMessage& message);
  // The same, taking the message's buffer over instead of copying it (a client masks it there,
  // a large one piece by piece as the network takes it).
  void send(WebSocketMessage&& message);
  // A text message checked already.
  void send(Utf8Text&& text);

  // Starts the closing handshake. Without a code the close frame carries neither code nor reason.
  // Does nothing once closing has begun.
  void close(std::optional<uint16_t> code = std::nullopt, const std::string& reason = {});

  // Starts the closing handshake and lets the connection go once the close is out, without
  // reading on for the peer's answer: for a relay whose other side has gone, where what the peer
  // still sends has nowhere to go (a peer that streams on and never answers would be read until
  // the close time-out). A peer that does not read gets until the time-out to take the close.
  // Also once closing has begun: reading stops there.
  void closeAndLeave(std::optional<uint16_t> code = std::nullopt, const std::string& reason = {});

  // Breaks the connection off without a closing handshake, as a lost network does: the peer sees
  // the connection drop, without a close frame. Does nothing once closed.
  void abort();

  // Stop and resume reading from the connection. Messages read already still arrive.
  void pauseReading();
  void resumeReading();

  // Notices a peer that went silent while the connection stayed open (a network that forgot it):
  // once nothing has been read for `quiet` (reading not paused here), a ping goes out (RFC 6455,
  // section 5.5.2), whatever this side sends meanwhile: what the network takes from here says
  // nothing of the peer. When nothing at all is read within `answer` of the ping being taken by
  // the network, the connection fails as a broken one does: messages() ends with an HttpError
  // (timeout) and the connection is dropped without a close. A ping waits behind what was sent
  // before it, and its answer time begins once it is out, so a peer that reads slowly is not
  // taken for a gone one; a path that takes nothing at all is TCP's to notice
  // (WebSocketConnectOptions::tcpUserTimeout). The watch ends when closing begins or the last
  // handle goes; its timers run on `clock`, which must outlive it. A second call replaces the
  // first.
  void watchLiveness(std::chrono::milliseconds quiet, std::chrono::milliseconds answer,
                     Clock& clock = systemClock());

  // For a relay: from now on, the data frames this socket reads go to `destination` as they came
  // (mask and fragmentation included), appended to what it sends, rather than being joined into
  // messages(); between plain sockets runs of whole frames are spliced, heads and payloads
  // together, without a copy in this process (their heads are learnt by peeking at the network).
  // Pings are still answered here, and a close or a failure ends messages() as
  // before, so the caller closes the other side as it would. This socket reads only while
  // `destination` holds less than 1 MiB unsent, and so takes the slower peer's pace. A frame
  // that `destination` can no longer take (it is closing or closed) closes both, without a code,
  // this socket without reading on for its peer's answer (closeAndLeave);
  // a frame left incomplete by a dropped connection drops `destination` too.
  // Only where no peer can tell the difference: both open, of opposite roles (a client's frames
  // are masked, as frames to a server must be), neither with permessage-deflate, and this socket
  // not yet having yielded a message (none can be on its way behind passed frames). Returns
  // whether it passes; otherwise nothing changes.
  bool passFramesTo(const std::shared_ptr<WebSocket>& destination);

  // The bytes of sent messages (their payloads) and of passed frames that the network has not yet
  // taken: 0 once the connection has closed.
  std::size_t bufferedAmount() const;
  // Completes once at most `mark` bytes are buffered (on the next main-loop turn when that holds
  // already), or the connection has closed.
  Future<void> drained(std::size_t mark);

  // The sum of bufferedAmount() over the WebSockets of this process, and how many there are (for
  // tests and diagnostics).
  static std::size_t bufferedAmountOfAll() { return bufferedAmountOfAll_; }
  static std::size_t liveCount() { return liveCount_; }

  bool isOpen() const;
  // Completes when the connection has closed, whoever closed it.
  Future<void> closed() const;
  // The code and reason of the peer's close frame, once closed; no code when the peer sent none
  // (or the connection dropped without a close frame).
  std::optional<uint16_t> closeCode() const;
  const std::string& closeReason() const;

 private:
  friend class detail::WebSocketConnection;

  std::shared_ptr<detail::WebSocketConnection> connection_;

  static inline std::size_t bufferedAmountOfAll_ = 0;
  static inline std::size_t liveCount_ = 0;
};

}  // namespace platform::http
