// WorkspaceAgentCodeServerProxy: the WebSocket relay. code-server's socket is opened first; the
// browser's request is upgraded only once that worked. Messages then go both ways in their order,
// each as the kind it came as, until one side ends; its close code and reason go to the other
// (to code-server without waiting for its answer: see Side).
// The browser's upgrade takes no permessage-deflate (RFC 7692 leaves that to the server, and
// browsers offer it always): the agent's peers are on this computer or its local network, where
// compressing saves little and would cost the app's one thread, and without it neither peer can
// tell frames passed on from messages relayed. So the messages go as the frames they came in,
// passed by the sockets themselves (passFramesTo); the directions below then see only the ends
// (and carry the messages wherever passing is refused).

#include <deque>
#include <memory>
#include <utility>

#include "app/core/logger.h"
#include "app/services/remote_development/workspace_agent_code_server_proxy.h"
#include "platform/http/websocket/websocket.h"

namespace orvanta {

using platform::Future;
using platform::http::Headers;
using platform::http::Request;
using platform::http::Response;
using platform::http::WebSocket;
using platform::http::WebSocketMessage;

namespace {

// Close codes that say what happened rather than being sent: no status, abnormal, TLS failure.
bool isSendableCloseCode(uint16_t code) {
  return code != 1005 && code != 1006 && code != 1015 && code >= 1000 && code < 5000 &&
         code != 1004;
}

// Which of a relay's two sockets a socket is. code-server's is closed without waiting for its
// answer: the browser's side has gone, so whatever code-server still sends would only be read and
// dropped until the close time-out. The browser gets the whole closing handshake.
enum class Side { browser, upstream };

void closeSide(WebSocket& socket, Side side, std::optional<uint16_t> code = std::nullopt,
               const std::string& reason = {}) {
  if (side == Side::upstream) {
    socket.closeAndLeave(code, reason);
  } else {
    socket.close(code, reason);
  }
}

// Closes `socket` with the code and reason that ended `ended`: none when none came.
void closeLike(WebSocket& socket, Side side, const WebSocket& ended) {
  std::optional<uint16_t> code = ended.closeCode();
  if (code && isSendableCloseCode(*code)) {
    closeSide(socket, side, code, ended.closeReason());
  } else {
    closeSide(socket, side);
  }
}

void closeBoth(WebSocket& browser, WebSocket& upstream) {
  try {
    closeSide(browser, Side::browser);
  } catch (...) {
  }
  try {
    closeSide(upstream, Side::upstream);
  } catch (...) {
  }
}

// Sends one message on, handing its buffer over; a failure closes both sides.
bool forwardWebSocketFrame(WebSocket& source, WebSocket& destination, Side to,
                           WebSocketMessage&& message) {
  try {
    destination.send(std::move(message));
    return true;
  } catch (...) {
    if (to == Side::upstream) {
      closeBoth(source, destination);
    } else {
      closeBoth(destination, source);
    }
    return false;
  }
}

// One direction of a relay: every message of `from` to `to`, in order, each handed over as it
// arrives (a listener takes the message's buffer; awaiting next() would copy it); when `from`
// ends, `to` is closed as `from` was. While `to` holds more than the high mark unsent, `from` is
// not read and what it had read already waits here, until `to` is down to the low mark: the
// slower peer sets the pace, and `to` holds at most the high mark and a message.
class RelayDirection : public std::enable_shared_from_this<RelayDirection> {
 public:
  RelayDirection(std::shared_ptr<WebSocket> from, std::shared_ptr<WebSocket> to, Side toSide)
      : from_(std::move(from)), to_(std::move(to)), toSide_(toSide) {}

  // The listener holds the direction until the stream of `from` has ended.
  void start() {
    std::shared_ptr<RelayDirection> self = shared_from_this();
    subscription_ = from_->messages().listen(
        [self](WebSocketMessage message) { self->forward(std::move(message)); },
        [self](std::exception_ptr) { spawn(finish(self, true)); },
        [self] { spawn(finish(self, false)); });
  }

 private:
  void forward(WebSocketMessage&& message) {
    if (stopped_) return;
    if (pausing_) {
      held_.push_back(std::move(message));
      return;
    }
    if (!forwardWebSocketFrame(*from_, *to_, toSide_, std::move(message))) {
      stopped_ = true;
      return;
    }
    if (!pausing_ && to_->bufferedAmount() > WorkspaceAgentCodeServerProxy::kWebSocketHighMark) {
      pausing_ = true;
      from_->pauseReading();
      spawn(resumeWhenDrained(shared_from_this()));
    }
  }

  static Future<void> resumeWhenDrained(std::shared_ptr<RelayDirection> self) {
    co_await self->to_->drained(WorkspaceAgentCodeServerProxy::kWebSocketLowMark);
    self->pausing_ = false;
    while (!self->held_.empty() && !self->pausing_) {
      WebSocketMessage message = std::move(self->held_.front());
      self->held_.pop_front();
      self->forward(std::move(message));
    }
    if (!self->pausing_) self->from_->resumeReading();
  }

  static Future<void> finish(std::shared_ptr<RelayDirection> self, bool failed) {
    if (self->stopped_) co_return;
    // Let the close handshake finish, so that the peer's code and reason are known.
    if (!failed) co_await self->from_->closed();
    // What waits here goes first.
    while (self->pausing_ && !self->stopped_) {
      co_await self->to_->drained(WorkspaceAgentCodeServerProxy::kWebSocketLowMark);
    }
    if (self->stopped_) co_return;
    WebSocket& to = *self->to_;
    if (to.isOpen()) {
      if (failed) {
        closeSide(to, self->toSide_);
      } else {
        closeLike(to, self->toSide_, *self->from_);
      }
    }
  }

  std::shared_ptr<WebSocket> from_;
  std::shared_ptr<WebSocket> to_;
  Side toSide_;
  platform::Subscription subscription_;
  std::deque<WebSocketMessage> held_;
  bool stopped_ = false;
  bool pausing_ = false;
};

// code-server's socket has read nothing yet (see proxyWebSocket), the browser's starts reading
// after this: frames can pass from the first on.
void relay(std::shared_ptr<WebSocket> upstream, std::shared_ptr<WebSocket> browser) {
  browser->passFramesTo(upstream);
  upstream->passFramesTo(browser);
  std::make_shared<RelayDirection>(browser, upstream, Side::upstream)->start();
  std::make_shared<RelayDirection>(upstream, browser, Side::browser)->start();
  upstream->resumeReading();
}

}  // namespace

Headers WorkspaceAgentCodeServerProxy::codeServerUpstreamWebSocketHeaders(
    std::string_view publicPrefix, const Request& request, int port,
    const std::optional<std::string>& sessionCookie) {
  static constexpr std::string_view kOwnHeaders[] = {
      "host", "origin", "x-forwarded-host", "forwarded", "x-forwarded-proto", "x-forwarded-prefix"};
  Headers headers;
  std::string local = "127.0.0.1:" + std::to_string(port);
  headers.set("host", local);
  headers.set("origin", "http://" + local);
  headers.set("x-forwarded-proto", forwardedProtoForRequest(request));
  if (!publicPrefix.empty()) headers.set("x-forwarded-prefix", std::string(publicPrefix));
  std::optional<std::string> cookie = upstreamCookieHeader(request.headers, sessionCookie);
  bool cookiePlaced = false;
  for (const auto& [name, value] : request.headers) {
    if (!shouldForwardRequestHeader(name)) continue;
    bool own = false;
    for (std::string_view ownName : kOwnHeaders) {
      own = own || platform::http::equalsIgnoringCase(name, ownName);
    }
    if (own) continue;
    if (name.size() >= 14 && platform::http::equalsIgnoringCase(name.substr(0, 14), "sec-websocket-")) {
      continue;
    }
    if (platform::http::equalsIgnoringCase(name, "cookie")) {
      if (!cookiePlaced && cookie) headers.add("cookie", *cookie);
      cookiePlaced = true;
      continue;
    }
    headers.add(name, value);
  }
  if (!cookiePlaced && cookie) headers.add("cookie", *cookie);
  return headers;
}

Future<Response> WorkspaceAgentCodeServerProxy::proxyWebSocket(WorkspaceAgentProxyOptions options,
                                                               CodeServerInstance instance,
                                                               std::string publicPrefix,
                                                               std::string routeSlug,
                                                               Request request, bool strip) {
  std::shared_ptr<WebSocket> upstream;
  try {
    std::optional<std::string> sessionCookie =
        options.upstreamSessionCookie ? options.upstreamSessionCookie(instance) : std::nullopt;
    std::string url = upstreamUrl("ws", instance, routeSlug, request, strip);
    Headers headers = codeServerUpstreamWebSocketHeaders(publicPrefix, request,
                                                         instance.upstreamPort, sessionCookie);
    platform::http::Client client(relayClientOptions());
    Future<std::shared_ptr<WebSocket>> connecting =
        client.connectWebSocket(std::move(url), std::move(headers));
    upstream = co_await connecting;
    // Until the relay runs: what code-server sends first waits in the network.
    upstream->pauseReading();
  } catch (...) {
    QnLogger::error("[WorkspaceAgentProxy] WebSocket proxy failed", std::current_exception());
    co_return writeErrorResponse();
  }
  // The upstream socket lives in the handler until the browser's upgrade has happened; an upgrade
  // that never comes drops it, which closes it.
  Response response = Response::webSocket(
      [upstream](std::shared_ptr<WebSocket> browser) { relay(upstream, std::move(browser)); });
  response.webSocketCompression = false;
  co_return response;
}

}  // namespace orvanta
