#pragma once

// The sandbox's end of the remote-development tunnel: the endpoint the app's tunnel connects to,
// the browsers' way through it, and its faults.
//
//   GET /remote-development-tunnel?computerId=<id>    upgrade, "X-Computer-Agent-Token" the
//   GET /remote-development-tunnel?workspaceId=<id>   computer's latest agent token (or
//                                                     "X-Workspace-Agent-Token" the workspace's);
//                                                     else 401. A newer tunnel of one identity
//                                                     replaces the older (close 4000 "replaced").
//
// Browsers: per identity a loopback gateway (its own HTTP server on a free port) relays each
// request as an "http" message and each WebSocket upgrade as a "ws_connect" stream, the browser's
// headers (Origin too) as they came; without a tunnel it answers 502 "Tunnel offline.". The
// registration answer and the workspace configuration name it. In-process, request() and
// webSocket() do the same without a gateway. Every message of the app is recorded.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/async/future.h"
#include "platform/async/stream.h"
#include "platform/http/headers.h"
#include "platform/http/response.h"
#include "platform/http/server/server.h"
#include "platform/http/websocket/websocket.h"

namespace orvanta::sandbox {

// Whose tunnel: a registered computer's or a seeded workspace's.
struct TunnelIdentity {
  enum class Kind { computer, workspace };

  TunnelIdentity() = default;
  TunnelIdentity(Kind kind, std::string id) : kind(kind), id(std::move(id)) {}
  static TunnelIdentity computer(std::string id) { return {Kind::computer, std::move(id)}; }
  static TunnelIdentity workspace(std::string id) { return {Kind::workspace, std::move(id)}; }

  Kind kind = Kind::computer;
  std::string id;

  auto operator<=>(const TunnelIdentity&) const = default;
};

// What an identity's next handshakes meet, and how its messages to the app go.
struct TunnelFault {
  TunnelFault() = default;

  // The next this-many handshakes are answered 503 instead of upgrading.
  int refuseHandshakes = 0;
  // Handshakes get no answer (until the fault is cleared or the sandbox stops).
  bool stallHandshakes = false;
  // Every message to the app waits this long first (in order).
  std::chrono::milliseconds messageDelay{0};
  // The largest message the tunnel's socket takes from the app, as a backend's limit: a larger one
  // fails the connection (1009).
  std::size_t appMessageLimit = 64 * 1024 * 1024;
};

// One WebSocket a browser opened through the tunnel: the agent's side as the app relays it.
class TunnelStream {
 public:
  struct State;
  explicit TunnelStream(std::shared_ptr<State> state) : state_(std::move(state)) {}

  // Open between the app's "ws_open" and the first "ws_close" of either side.
  bool isOpen() const;
  // The reason of the app's "ws_close", when it gave one (a stream that could not open).
  std::optional<std::string> closeReason() const;
  // Completes once the stream has closed, from either side.
  platform::Future<void> closed() const;
  // The agent's messages, in order; ends with the stream.
  platform::Stream<platform::http::WebSocketMessage> messages() const;
  // To the agent: one "ws_frame"; "ws_close". Nothing once closed.
  void send(const platform::http::WebSocketMessage& message);
  void close();

 private:
  std::shared_ptr<State> state_;
};

class TunnelHost {
 public:
  // Whether `token` is the agent token of `identity`.
  using TokenCheck = std::function<bool(const TunnelIdentity& identity, const std::string& token)>;

  explicit TunnelHost(TokenCheck check);
  ~TunnelHost();
  TunnelHost(const TunnelHost&) = delete;
  TunnelHost& operator=(const TunnelHost&) = delete;

  // GET /remote-development-tunnel.
  platform::Future<platform::http::Response> handshake(platform::http::Request request);
  // POST and GET /__sandbox/tunnel (README.md).
  platform::http::Response control(const platform::http::Request& request);

  // A request through the tunnel, answered by the app's "http_response" (502 "Tunnel offline."
  // without a tunnel, or when it ends first).
  platform::Future<platform::http::Response> request(TunnelIdentity identity, std::string method,
                                                     std::string path,
                                                     platform::http::Headers headers = {},
                                                     std::string body = {});
  // A stream through the tunnel, once the app answered its "ws_connect": open after "ws_open",
  // closed (with the reason) after "ws_close"; closed "Tunnel offline." without a tunnel.
  platform::Future<std::shared_ptr<TunnelStream>> webSocket(TunnelIdentity identity,
                                                            std::string path,
                                                            platform::http::Headers headers = {});

  // Every message the app sent on the identity's tunnels, oldest first, its members in their
  // order (a message that is no JSON object as {"unreadable": <size>}; a "body" or "payload" of
  // more than 1 MiB of base64 as {"omitted": <size>}, so that downloads do not pile up here).
  std::vector<nlohmann::ordered_json> messages(const TunnelIdentity& identity) const;
  // How many there are (without copying them).
  std::size_t messageCount(const TunnelIdentity& identity) const;
  bool isConnected(const TunnelIdentity& identity) const;
  // Handshakes the identity tried, refused and stalled ones too.
  int handshakes(const TunnelIdentity& identity) const;

  void setFault(const TunnelIdentity& identity, TunnelFault fault);
  // Breaks the tunnel off without a close frame.
  void drop(const TunnelIdentity& identity);
  // Closes the tunnel with this code and reason (none: a close frame without a code).
  void close(const TunnelIdentity& identity, std::optional<uint16_t> code = std::nullopt,
             const std::string& reason = {});
  // Sends `message` to the app as it is (any text, or binary).
  void sendRaw(const TunnelIdentity& identity, const platform::http::WebSocketMessage& message);
  // Stops and resumes reading the app's messages, as a backend that falls behind does.
  void pauseReading(const TunnelIdentity& identity);
  void resumeReading(const TunnelIdentity& identity);
  // What waits unsent towards the app (WebSocket::bufferedAmount of the tunnel).
  std::size_t unsentToApp(const TunnelIdentity& identity) const;
  // {"type":"ping"}.
  void ping(const TunnelIdentity& identity);

  // "127.0.0.1:<port>" of the identity's gateway, started on first use.
  std::string gatewayHost(const TunnelIdentity& identity);
  // Whether `url` is an address on one of the started gateways: "http://127.0.0.1:<port>" or
  // "http://localhost:<port>", then "/" or the end.
  bool isGatewayAddress(std::string_view url) const;

  // Closes every tunnel and stream, stops the gateways, answers waiting requests 502 and releases
  // stalled handshakes.
  void stop();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace orvanta::sandbox
