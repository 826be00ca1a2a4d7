#pragma once

// RemoteDevelopmentTunnelService: the one WebSocket from this computer to the product's backend
// through which a browser anywhere reaches the workspace agent. The backend sends HTTP requests
// and WebSocket streams as JSON messages; the tunnel replays each against the agent on
// 127.0.0.1 and sends the answers and the streams' messages back over the same socket.
//
// It runs for one identity at a time: a registered developer computer (its id and agent token) or
// a hosted workspace (the workspace id and its agent token), both sent in the handshake only.
// While it is meant to run, every loss (a connection silent past a ping included) reconnects
// after a growing delay (1 s doubling to 30 s;
// 15 s, the delay left as it was, when the backend replaced the connection by a newer one). Every
// connection attempt has a number, its generation: whatever belongs to an older attempt (a late
// handshake, a socket's end, an agent answer) is dropped.
//
// Messages are handled as they arrive, each in a coroutine of its own, so several requests and
// streams are in flight at once; one stream's frames keep their order, and frames that come while
// its "ws_connect" opens wait for it (up to a bound). A large message (an upload's body, a large
// frame) is parsed and decoded on GLib's worker pool, the backend's socket unread meanwhile; the
// messages after it wait for it, so that the order holds. Nothing the backend sends ends or
// resets the tunnel but a message beyond the limit, which the socket closes with 1009 (none of it
// held): a message that is not JSON, too deep or mistyped fails alone, logged, and a header no
// HTTP request can carry is dropped, logged.
//
// Calls to the agent ("http" relays over kept-alive connections, "ws_connect" handshakes) take
// turns: a few at a time, the others waiting in the order they came, every one answered; the
// backend's socket is not read while too many wait. Both ways the slower side sets the pace, as
// in the agent's relay: a stream is not read while the backend's socket holds more than the high
// mark unsent (and goes on at the low mark), an answer's body is not read meanwhile either, and
// the backend's socket is not read while a stream it feeds holds more than the high mark.
//
// Everything runs on the main loop; coroutines still under way when the service goes stop at
// their next step.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/models/developer_computer_models.h"
#include "platform/async/cancellation.h"
#include "platform/async/future.h"
#include "platform/async/notifier.h"
#include "platform/async/timer.h"
#include "platform/http/client/client.h"
#include "platform/http/headers.h"
#include "platform/http/client/local_client.h"
#include "platform/http/websocket/websocket.h"

namespace orvanta {

enum class RemoteDevelopmentTunnelConnectionState {
  disconnected,
  connecting,
  connected,
  reconnecting
};

// What the tunnel is built on and its limits. The defaults are the real ones. Declares a
// constructor: it is no aggregate (platform/async/async.h).
struct RemoteDevelopmentTunnelOptions {
  RemoteDevelopmentTunnelOptions();

  // The reconnect timers and the handshake's time-out; the system clock when null. Must outlive
  // the service.
  platform::Clock* clock = nullptr;
  // The workspace agent's port, which requests and streams are replayed against; 9400 when empty.
  std::function<int()> agentPort;
  // A connection to the backend that has been quiet this long is asked for a sign of life (a
  // WebSocket ping; TCP keep-alive probes after as long), and counts as failed when nothing comes
  // within the answer time after it: the reconnect runs as after any failure. So a path that
  // dropped the connection without a word (sleep, a NAT that forgot it) is noticed.
  // Whatever the app sends meanwhile. What waits unacknowledged on a path that died, where no
  // ping gets through, the system drops after both times together (TCP_USER_TIMEOUT).
  std::chrono::milliseconds quietPing{20'000};
  std::chrono::milliseconds pingAnswer{10'000};
  // How long a handshake with the backend may take (the build value
  // REMOTE_DEVELOPMENT_TUNNEL_CONNECT_TIMEOUT_SECONDS); running out fails the attempt.
  std::chrono::milliseconds connectTimeout;
  // How long the agent may take to answer with its head (an HTTP status or a WebSocket upgrade).
  std::chrono::milliseconds headTimeout{25'000};
  // The same for a project's start (POST to the agent's start route): a clone and code-server's
  // readiness wait take longer.
  std::chrono::milliseconds startHeadTimeout{10 * 60'000};
  // The longest message either way, as the backend's limit is: taken from the backend, and sent
  // to it (an answer's body, or a stream's message, goes in base64 inside its message, a third
  // larger; one that would not fit is refused alone).
  std::size_t messageLimit = 64 * 1024 * 1024;
  // The most frame data (their base64 text) kept for one stream while its "ws_connect" opens.
  std::size_t pendingFramesLimit = 4 * 1024 * 1024;
  // Calls to the agent in flight at once ("http" relays and "ws_connect" handshakes); the others
  // wait for their turn in the order they came.
  std::size_t agentCallsInFlight = 8;
  // While more calls than this wait, or their bodies are more than the bytes, the backend's
  // socket is not read.
  std::size_t waitingCallsLimit = 256;
  std::size_t waitingBodiesLimit = 16 * 1024 * 1024;
  // Open streams at most; a "ws_connect" beyond them is refused.
  std::size_t streamsLimit = 256;
};

class RemoteDevelopmentTunnelService : public platform::Notifier {
 public:
  explicit RemoteDevelopmentTunnelService(RemoteDevelopmentTunnelOptions options = {});
  ~RemoteDevelopmentTunnelService() override;

  // This computer's registration as stored now (another app window may have renewed it).
  using StoredRegistration =
      std::function<platform::Future<std::optional<DeveloperComputerRegistration>>()>;

  // Starts or keeps the tunnel for a developer computer (the registration's id and agent token);
  // completes once the first connection attempt has ended, whatever its outcome. A handshake the
  // backend refuses with 401 reads `stored` (when given) before it counts as failed: a stored
  // registration with another token or id is taken and tried at once.
  platform::Future<void> start(std::string backendUrl, DeveloperComputerRegistration registration,
                               StoredRegistration stored = {});
  // The same for a hosted workspace.
  platform::Future<void> startForWorkspace(std::string agentToken, std::string backendUrl,
                                           std::string workspaceId);
  // Ends the tunnel: no reconnect, every stream closed, the socket closed, disconnected.
  platform::Future<void> stop();

  // Whether the tunnel runs (connecting, connected or reconnecting) for that id, trimmed.
  bool isRunningForComputer(std::string_view computerId) const;
  bool isRunningForWorkspace(std::string_view workspaceId) const;
  // Listeners are told of every change, and only of a change.
  RemoteDevelopmentTunnelConnectionState connectionState() const { return connectionState_; }

 private:
  friend class RemoteDevelopmentTunnelTestPeer;
  using Json = nlohmann::ordered_json;
  using Alive = std::weak_ptr<const bool>;

  // A message from the backend as read: its members, and its base64 member ("body" of an
  // "http", "payload" of a "ws_frame"), when that is a non-empty text, taken out of them and
  // decoded. A large message is read on GLib's worker pool (readBackendMessage), so that nothing
  // of it is parsed, decoded or checked on the main loop.
  struct BackendMessage {
    BackendMessage() = default;

    struct Payload {
      Payload() = default;

      // Its length in base64, as it came.
      std::size_t encodedSize = 0;
      // False when it was no base64 (nothing decoded then).
      bool base64 = false;
      // Its bytes; for a "ws_frame" of opcode "text" in `text` instead when they are UTF-8.
      std::string bytes;
      std::optional<platform::http::Utf8Text> text;
    };

    Json members;
    std::optional<Payload> payload;
  };

  // A stream whose "ws_connect" is opening: which attempt, and the frames that came meanwhile.
  struct OpeningStream {
    std::uint64_t attempt = 0;
    std::size_t pendingBytes = 0;
  };

  // --- Connection (remote_development_tunnel_service.cc) ---
  platform::Future<void> startFor(std::string backendUrl, std::string agentToken,
                                  std::optional<std::string> computerId,
                                  std::optional<std::string> workspaceId,
                                  StoredRegistration stored);
  // After a handshake refused with 401 for a computer: whether the stored registration names
  // another token or id, which then takes the place of the one refused.
  platform::Future<bool> adoptRenewedRegistration(std::uint64_t generation);
  bool isRunningFor(const std::optional<std::string>& recorded, std::string_view id) const;
  platform::Future<void> connect();
  void listenToSocket(std::shared_ptr<platform::http::WebSocket> socket, std::uint64_t generation);
  platform::Future<void> readSocket(std::shared_ptr<platform::http::WebSocket> socket,
                                    std::uint64_t generation);
  void scheduleReconnect(std::uint64_t generation, std::string reason,
                         std::optional<std::uint16_t> closeCode = std::nullopt,
                         std::string closeReason = {});
  void forceReconnect(std::string reason);
  // Sends one message on the open socket; false (and a forced reconnect) when it cannot.
  bool send(const Json& message);
  // The same for a message's JSON text.
  bool sendText(platform::http::Utf8Text text);
  void closeSocket();
  void closeUpstreamProxies();
  // The open streams, taken out; their maps and the frames waiting for them cleared.
  std::map<std::string, std::shared_ptr<platform::http::WebSocket>> takeUpstreamProxies();
  static void closeQuietly(platform::http::WebSocket& socket);
  void setConnectionState(RemoteDevelopmentTunnelConnectionState state);
  int agentPort() const;
  // "ws(s)://<backend>/remote-development-tunnel?workspaceId=<id>" (or "?computerId=<id>"), the
  // id as a URI component.
  static std::string tunnelUrl(const std::string& backendUrl, std::string_view idName,
                               std::string_view id);

  // --- Messages and relays (remote_development_tunnel_relay.cc) ---
  // `text` read with the bounded JSON reader within `limit` (a text too long or nested too deep
  // fails as a malformed one does: nlohmann::json::parse_error). Runs on any thread.
  static BackendMessage parseBackendMessage(std::string text, std::size_t limit);
  // The same for a message from the backend: at once when it is small, else on GLib's worker pool
  // with the text moved there.
  platform::Future<BackendMessage> readBackendMessage(std::string text) const;
  // A message as read (`read` is done: the reader's failure fails this message alone, logged).
  platform::Future<void> handleMessage(platform::Future<BackendMessage> read,
                                       std::uint64_t generation);
  platform::Future<void> handleHttpRequest(BackendMessage message, std::uint64_t generation);
  // The agent's answer to one "http" message, as the text of its "http_response" (made on GLib's
  // worker pool when its body is large).
  platform::Future<platform::http::Utf8Text> relayHttpRequest(std::string id, std::string method,
                                                              std::string path,
                                                              platform::http::Headers headers,
                                                              std::string body);
  platform::Future<void> handleWebSocketConnect(Json message, std::uint64_t generation);
  void handleWebSocketFrame(BackendMessage message);
  // A frame for an open stream; a failure (bad base64, text that is not UTF-8) is logged. A stream
  // that then holds more than the high mark holds the backend's reading.
  void deliverWebSocketFrame(BackendMessage message, platform::http::WebSocket& socket);
  void deliverFrameTo(BackendMessage message, platform::http::WebSocket& socket);
  void closeWebSocketProxy(const std::string& id);
  platform::Future<void> relayLocalWebSocket(std::string id,
                                             std::shared_ptr<platform::http::WebSocket> socket,
                                             std::uint64_t generation);
  bool isCurrentStream(const std::string& id,
                       const std::shared_ptr<platform::http::WebSocket>& socket) const;

  // --- Turns and pacing (remote_development_tunnel_relay.cc) ---
  // Completes when the call may go to the agent; `bodyBytes` of it wait meanwhile.
  platform::Future<void> agentTurn(std::size_t bodyBytes);
  // The call is done: the next waiting one goes.
  void endAgentTurn();
  void startWaitingCalls();
  // While `socket` (the backend's) holds more than the high mark unsent: until it is down to the
  // low mark, or closed.
  static platform::Future<void> roomOnBackend(std::shared_ptr<platform::http::WebSocket> socket);
  // The backend's socket is not read while a hold lasts (a stream it feeds is full, too many
  // calls wait).
  void holdBackendReading();
  void releaseBackendReading();
  platform::Future<void> holdWhileFull(std::shared_ptr<platform::http::WebSocket> stream);
  // A new connection to the backend: read unless too many calls wait.
  void startReadingBackend(platform::http::WebSocket& socket);
  static platform::http::Headers decodeHeaders(const Json& headers);
  static platform::http::Headers filterRequestHeaders(const platform::http::Headers& headers);
  // `headers` without those no request can carry (a name that is no token, a value with CR, LF
  // or NUL), logged once per message.
  static platform::http::Headers dropInvalidHeaders(const platform::http::Headers& headers);
  static bool requestMayHaveBody(std::string_view method);
  // The body of an "http" message, taken out of it: none for a method without one.
  static std::string decodeBody(BackendMessage& message, std::string_view method);
  static bool shouldForwardResponseHeader(std::string_view name);
  // The agent's address for a path from the backend: "<scheme>://127.0.0.1:<port>" and the path
  // with its query, built from the parsed parts. None unless the path begins with one "/" (not
  // "//") and parses as a path with an optional query.
  static std::optional<std::string> agentUrl(std::string_view scheme, int port,
                                             std::string_view path);
  // A 502 "http_response" with `text` as its body.
  static platform::Future<platform::http::Utf8Text> failureResponse(const std::string& id,
                                                                    const std::string& text);
  // The largest message the local stream `id` may deliver: what fits into one "ws_frame" within
  // the message limit.
  std::size_t largestStreamMessage(const std::string& id) const;

  RemoteDevelopmentTunnelOptions options_;
  platform::Clock& clock_;
  platform::http::Client client_;
  // "http" relays to the agent, over connections kept alive.
  platform::http::LocalClient agentClient_;
  // Gone with the service: coroutines check it after every wait before they touch the service.
  std::shared_ptr<const bool> alive_ = std::make_shared<const bool>(true);
  // Cancelled by the destructor: every call to the agent or the backend still waiting ends.
  platform::CancellationToken lifetime_;

  std::string backendUrl_;
  std::string agentToken_;
  std::optional<std::string> computerId_;
  std::optional<std::string> workspaceId_;
  StoredRegistration storedRegistration_;
  bool running_ = false;
  std::uint64_t generation_ = 0;
  std::chrono::milliseconds backoff_{1000};
  RemoteDevelopmentTunnelConnectionState connectionState_ =
      RemoteDevelopmentTunnelConnectionState::disconnected;
  std::shared_ptr<platform::http::WebSocket> socket_;
  platform::Timer reconnectTimer_;
  std::map<std::string, std::shared_ptr<platform::http::WebSocket>> streams_;
  std::map<std::string, std::vector<BackendMessage>> pendingFrames_;
  std::map<std::string, OpeningStream> openingStreams_;
  std::uint64_t lastOpeningAttempt_ = 0;
  // Ids whose frames were dropped for want of a stream, so each is logged once.
  std::set<std::string> droppedFrameIds_;
  // Calls to the agent: in flight, and waiting for their turn (with their bodies' bytes).
  std::size_t callsInFlight_ = 0;
  struct WaitingCall {
    platform::Promise<void> turn;
    std::size_t bodyBytes = 0;
  };
  std::deque<WaitingCall> waitingCalls_;
  std::size_t waitingBodies_ = 0;
  bool startingCalls_ = false;
  bool holdingForCalls_ = false;
  // Holds on the backend's socket's reading, and the streams that hold it.
  int backendReadHolds_ = 0;
  std::set<const platform::http::WebSocket*> fullStreams_;
};

}  // namespace orvanta
