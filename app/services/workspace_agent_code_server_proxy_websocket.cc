// WorkspaceAgentCodeServerProxy: the WebSocket relay. code-server's socket is opened first; the
// browser's request is upgraded only once that worked. Messages then go both ways in their order,
// each as the kind it came as, until one side ends; its close code and reason go to the other.

#include <memory>
#include <utility>

#include "app/core/logger.h"
#include "app/services/workspace_agent_code_server_proxy.h"
#include "platform/http/websocket.h"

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

// Closes `socket` with the code and reason that ended `ended`: none when none came.
void closeLike(WebSocket& socket, const WebSocket& ended) {
  std::optional<uint16_t> code = ended.closeCode();
  if (code && isSendableCloseCode(*code)) {
    socket.close(code, ended.closeReason());
  } else {
    socket.close();
  }
}

void closeBoth(WebSocket& browser, WebSocket& upstream) {
  try {
    browser.close();
  } catch (...) {
  }
  try {
    upstream.close();
  } catch (...) {
  }
}

// Sends one message on, handing its buffer over; a failure closes both sides.
bool forwardWebSocketFrame(WebSocket& source, WebSocket& destination, WebSocketMessage&& message) {
  try {
    destination.send(std::move(message));
    return true;
  } catch (...) {
    closeBoth(source, destination);
    return false;
  }
}

// One direction of a relay: every message of `from` to `to`, in order; when `from` ends, `to` is
// closed as `from` was. While `to` holds more than the high mark unsent, `from` is not read, until
// `to` is down to the low mark: the slower peer sets the pace, and the agent holds at most the
// high mark and a message per direction.
Future<void> pump(std::shared_ptr<WebSocket> from, std::shared_ptr<WebSocket> to) {
  platform::Stream<WebSocketMessage> messages = from->messages();
  bool failed = false;
  for (;;) {
    std::optional<WebSocketMessage> message;
    try {
      message = co_await messages.next();
    } catch (...) {
      failed = true;
    }
    if (!message) break;
    if (!forwardWebSocketFrame(*from, *to, std::move(*message))) co_return;
    if (to->bufferedAmount() > WorkspaceAgentCodeServerProxy::kWebSocketHighMark) {
      from->pauseReading();
      co_await to->drained(WorkspaceAgentCodeServerProxy::kWebSocketLowMark);
      from->resumeReading();
    }
  }
  // Let the close handshake finish, so that the peer's code and reason are known.
  if (!failed) co_await from->closed();
  if (to->isOpen()) {
    if (failed) {
      to->close();
    } else {
      closeLike(*to, *from);
    }
  }
}

void relay(std::shared_ptr<WebSocket> upstream, std::shared_ptr<WebSocket> browser) {
  platform::spawn(pump(browser, upstream));
  platform::spawn(pump(upstream, browser));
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
  } catch (...) {
    QnLogger::error("[WorkspaceAgentProxy] WebSocket proxy failed", std::current_exception());
    co_return writeErrorResponse();
  }
  // The upstream socket lives in the handler until the browser's upgrade has happened; an upgrade
  // that never comes drops it, which closes it.
  Response response = Response::webSocket(
      [upstream](std::shared_ptr<WebSocket> browser) { relay(upstream, std::move(browser)); });
  co_return response;
}

}  // namespace orvanta
