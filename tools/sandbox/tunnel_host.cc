/*
 * Plays the server end of a tunnel: an app connects by WebSocket, and HTTP requests and browser
 * streams are carried to it as JSON messages. A handshake checks the token and faults, then
 * accept() installs the socket and starts readApp(), which matches the app's replies to waiting
 * requests and streams by id. Everything sent to the app goes through State::sendToApp(), which
 * keeps the order when messages are delayed. Coroutines that wait for long hold the shared state
 * weakly and compare connection numbers afterwards, because the socket may have been replaced
 * meanwhile. Nothing here takes a lock.
 */
#include "tools/sandbox/tunnel_host.h"

#include <utility>

#include "platform/async/timer.h"
#include "platform/http/encoding.h"
#include "platform/json/bounded_json.h"
#include "platform/util/base64.h"

namespace orvanta::sandbox {

namespace http = platform::http;
using nlohmann::json;
// What the sandbox sends keeps its members' order (a browser's headers in theirs).
using Message = nlohmann::ordered_json;
using platform::Future;
using platform::Promise;

namespace {

// Used both as the 502 text for requests and as the close reason for streams when a connection is
// lost.
constexpr char kOffline[] = "Tunnel offline.";
// The app's answers carry whole bodies in base64: far more than a backend answer.
constexpr std::size_t kAppMessageLimit = 256 * 1024 * 1024;

http::Response offline() { return http::Response::text(502, kOffline); }

http::Response message(int status, const std::string& text) {
  return http::Response::json(status, {{"message", text}});
}

// The headers as the tunnel carries them: one member per name, repeats joined by ", ".
Message headerObject(const http::Headers& headers) {
  Message object = Message::object();
  for (const auto& [name, value] : headers) {
    // A plain assignment would overwrite the earlier value. Two Accept headers a and b become "a,
    // b"; names are compared exactly, including case.
    if (object.contains(name)) {
      object[name] = object[name].get<std::string>() + ", " + value;
    } else {
      object[name] = value;
    }
  }
  return object;
}

// A member of another type counts as missing, so callers need just one fallback. The template
// serves both the ordered and the plain JSON type.
template <class Json>
std::optional<std::string> textAt(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->template get<std::string>();
}

// computerId wins when both are given. An empty id still yields an identity, which the handshake
// rejects separately.
std::optional<TunnelIdentity> identityOf(const http::FormFields& fields) {
  if (std::optional<std::string> id = http::formValue(fields, "computerId")) {
    return TunnelIdentity::computer(*id);
  }
  if (std::optional<std::string> id = http::formValue(fields, "workspaceId")) {
    return TunnelIdentity::workspace(*id);
  }
  return std::nullopt;
}

std::optional<TunnelIdentity> identityOf(const json& body) {
  if (std::optional<std::string> id = textAt(body, "computerId")) {
    return TunnelIdentity::computer(*id);
  }
  if (std::optional<std::string> id = textAt(body, "workspaceId")) {
    return TunnelIdentity::workspace(*id);
  }
  return std::nullopt;
}

}  // namespace

// One stream's state, shared by the endpoint's map and the TunnelStream handles. It goes from
// waiting to open to ended, or straight to ended when refused, and never back. The host is held
// weakly, so a handle that is kept around doesn't keep the host alive.
struct TunnelStream::State {
  std::string id;
  TunnelIdentity identity;
  std::uint64_t connection = 0;
  std::weak_ptr<TunnelHost::State> host;
  bool open = false;
  bool ended = false;
  std::optional<std::string> reason;
  platform::StreamController<http::WebSocketMessage> incoming;
  Promise<void> answered;
  Promise<void> closedPromise;

  // Only the first call counts, so a close from the app and one from the browser can cross. The
  // flags are set before the promises resolve, so whoever wakes sees the final state. Resolving
  // answered as well frees an opener whose stream was refused or lost before it opened.
  void end(std::optional<std::string> why) {
    if (ended) return;
    ended = true;
    open = false;
    if (why) reason = std::move(why);
    incoming.close();
    answered.resolve();
    closedPromise.resolve();
  }
};

// State behind the TunnelHost, kept by shared_ptr so that running coroutines can outlast the host
// object. Endpoints are created on first use and not erased, and std::map keeps its elements in
// place, so an Endpoint reference holds as long as the State does.
struct TunnelHost::State {
  // One identity's tunnel, its browsers' requests and streams, and its record.
  struct Endpoint {
    std::shared_ptr<http::WebSocket> socket;
    // Number of the latest accepted connection, 0 before the first. Late work compares it with the
    // number it started under to see whether the tunnel has been replaced.
    std::uint64_t connection = 0;
    int handshakes = 0;
    TunnelFault fault;
    std::vector<Message> messages;
    std::map<std::string, Promise<http::Response>> requests;
    std::map<std::string, std::shared_ptr<TunnelStream::State>> streams;
    std::unique_ptr<http::Server> gateway;
    // Handshakes held back by a stall fault, waiting to be released by setFault() or stop().
    std::vector<Promise<void>> stalled;
    // The messages to the app under way, in order (with a message delay).
    Future<void> sending;
  };

  TokenCheck check;
  std::map<TunnelIdentity, Endpoint> endpoints;
  std::uint64_t lastConnection = 0;
  std::uint64_t lastId = 0;
  // Weak, since a shared_ptr to itself would keep the State alive forever.
  std::weak_ptr<State> self;

  // One counter serves all prefixes, so ids don't repeat across reconnections: http-1 may be
  // followed by ws-2.
  std::string nextId(const char* prefix) { return prefix + std::to_string(++lastId); }

  // The connection is over: its requests are answered 502, its streams end.
  void endConnection(Endpoint& endpoint) {
    // Everything is detached from the endpoint before any promise resolves. A waiter that runs at
    // once and sends or closes something then finds an offline endpoint, and can't change a map
    // while it is being walked.
    endpoint.socket.reset();
    std::map<std::string, Promise<http::Response>> requests = std::move(endpoint.requests);
    endpoint.requests.clear();
    std::map<std::string, std::shared_ptr<TunnelStream::State>> streams =
        std::move(endpoint.streams);
    endpoint.streams.clear();
    for (auto& [id, promise] : requests) promise.resolve(offline());
    for (auto& [id, stream] : streams) stream->end(kOffline);
  }

  void sendNow(Endpoint& endpoint, const http::WebSocketMessage& message) {
    if (!endpoint.socket || !endpoint.socket->isOpen()) return;
    try {
      endpoint.socket->send(message);
    } catch (...) {
      // A raw text that is no UTF-8, or a socket closing under us: dropped.
    }
  }

  void sendToApp(const TunnelIdentity& identity, http::WebSocketMessage message);
};

namespace {

using HostState = TunnelHost::State;

// Waits for the message before it, then for its own delay. With a delay of 100 ms, three messages
// queued together leave after about 100, 200 and 300 ms.
Future<void> sendLater(std::weak_ptr<HostState> weak, TunnelIdentity identity,
                       std::uint64_t connection, Future<void> previous,
                       std::chrono::milliseconds wait, http::WebSocketMessage message) {
  co_await previous;
  if (wait.count() > 0) co_await platform::delay(wait);
  // Locked only after the waiting, so a queued message doesn't keep a stopped host's state alive.
  std::shared_ptr<HostState> state = weak.lock();
  if (!state) co_return;
  auto it = state->endpoints.find(identity);
  // A message queued for an earlier connection is dropped; its ids would mean nothing to the app
  // that replaced it.
  if (it == state->endpoints.end() || it->second.connection != connection) co_return;
  state->sendNow(it->second, message);
}

// A message as it is kept: its large base64 members as their size.
Message recorded(const Message& value) {
  constexpr std::size_t kLargest = 1024 * 1024;
  Message kept = Message::object();
  for (const auto& [key, member] : value.items()) {
    // The size compared and recorded is that of the base64 text, not of the decoded bytes. A body
    // of 2097152 characters is kept as {"omitted": 2097152}, while one of exactly 1 MiB stays
    // whole.
    const bool large = (key == "body" || key == "payload") && member.is_string() &&
                       member.get_ref<const std::string&>().size() > kLargest;
    kept[key] = large ? Message{{"omitted", member.get_ref<const std::string&>().size()}} : member;
  }
  return kept;
}

void sendJson(HostState& state, const TunnelIdentity& identity, const Message& value) {
  state.sendToApp(identity, http::WebSocketMessage::text(platform::dumpJson(value)));
}

// What the app sends on one connection, until it ends.
Future<void> readApp(std::weak_ptr<HostState> weak, TunnelIdentity identity,
                     std::shared_ptr<http::WebSocket> socket, std::uint64_t connection) {
  platform::Stream<http::WebSocketMessage> incoming = socket->messages();
  for (;;) {
    std::optional<http::WebSocketMessage> received;
    // A read error leaves received empty and is handled below just like an orderly end.
    try {
      received = co_await incoming.next();
    } catch (...) {
    }
    // Locked anew for each message and released at the end of the round, so waiting for the next
    // one doesn't hold the state.
    std::shared_ptr<HostState> state = weak.lock();
    if (!state) co_return;
    auto found = state->endpoints.find(identity);
    if (found == state->endpoints.end()) co_return;
    HostState::Endpoint& endpoint = found->second;
    if (!received) {
      // A replaced socket also ends its reading here, often after the newer one is installed.
      // Without this check it would tear down the new connection's requests and streams.
      if (endpoint.connection == connection && endpoint.socket == socket) {
        state->endConnection(endpoint);
      }
      co_return;
    }
    Message value = platform::readJsonOrDiscarded<Message>(
        received->data, platform::JsonSource::network, kAppMessageLimit);
    // Binary messages and texts that are not a JSON object are recorded by size and otherwise
    // ignored; the connection stays up.
    if (received->type != http::WebSocketMessage::Type::text || !value.is_object()) {
      endpoint.messages.push_back(Message{{"unreadable", received->data.size()}});
      continue;
    }
    endpoint.messages.push_back(recorded(value));
    // Late messages from a replaced connection still appear in the record but no longer act on
    // requests or streams.
    if (endpoint.connection != connection) continue;
    const std::string type = textAt(value, "type").value_or("");
    const std::string id = textAt(value, "id").value_or("");
    if (type == "http_response") {
      auto request = endpoint.requests.find(id);
      // An unknown id belongs to a request already answered or never made, so the reply is
      // ignored.
      if (request == endpoint.requests.end()) continue;
      http::Response response;
      // A reply without a status counts as a bad gateway.
      response.status = value.value("status", 502);
      if (auto headers = value.find("headers"); headers != value.end() && headers->is_object()) {
        for (const auto& [name, text] : headers->items()) {
          if (text.is_string()) response.headers.add(name, text.get<std::string>());
        }
      }
      if (std::optional<std::string> body = textAt(value, "body")) {
        response.body = platform::base64Decode(*body).value_or("");
      }
      // The promise is copied out because the erase destroys the map's own. Erasing before
      // resolving means a second reply with the same id finds nothing.
      Promise<http::Response> promise = request->second;
      endpoint.requests.erase(request);
      promise.resolve(std::move(response));
    } else if (type == "ws_open" || type == "ws_frame" || type == "ws_close") {
      auto stream = endpoint.streams.find(id);
      if (stream == endpoint.streams.end()) continue;
      // This copy keeps the stream alive after the ws_close branch erases it from the map.
      std::shared_ptr<TunnelStream::State> target = stream->second;
      if (type == "ws_open") {
        // Set before answered resolves, because gatewayAnswer() checks isOpen() as soon as it
        // wakes.
        target->open = true;
        target->answered.resolve();
      } else if (type == "ws_frame") {
        std::string payload =
            platform::base64Decode(textAt(value, "payload").value_or("")).value_or("");
        // Any opcode other than "text" is treated as binary, and a payload that can't be decoded
        // becomes an empty message.
        target->incoming.add(textAt(value, "opcode") == "text"
                                 ? http::WebSocketMessage::text(std::move(payload))
                                 : http::WebSocketMessage::binary(std::move(payload)));
      } else {
        endpoint.streams.erase(stream);
        target->end(textAt(value, "reason"));
      }
    }
  }
}

// Runs once the upgrade is complete. A newer connection displaces the older: waiting requests get
// their 502 and streams end before the new socket is installed.
void accept(std::weak_ptr<HostState> weak, TunnelIdentity identity,
            std::shared_ptr<http::WebSocket> socket) {
  std::shared_ptr<HostState> state = weak.lock();
  if (!state) return;
  HostState::Endpoint& endpoint = state->endpoints[identity];
  // The local copy is needed for the close, since endConnection() lets go of the endpoint's
  // socket.
  if (std::shared_ptr<http::WebSocket> older = endpoint.socket) {
    state->endConnection(endpoint);
    older->close(4000, "replaced");
  }
  endpoint.socket = socket;
  endpoint.connection = ++state->lastConnection;
  // Starts a fresh queue, so the new connection's messages don't wait behind delayed ones meant
  // for the old.
  endpoint.sending = Future<void>::ready();
  platform::spawn(readApp(weak, identity, socket, endpoint.connection));
}

// The future completes when readApp() sees the matching http_response, or with a 502 when the
// connection ends. No timeout applies here.
Future<http::Response> requestThrough(std::shared_ptr<HostState> state, TunnelIdentity identity,
                                      std::string method, std::string path, http::Headers headers,
                                      std::string body) {
  HostState::Endpoint& endpoint = state->endpoints[identity];
  if (!endpoint.socket) return Future<http::Response>::ready(offline());
  const std::string id = state->nextId("http-");
  Message value{{"type", "http"},
                {"id", id},
                {"method", method},
                {"path", path},
                {"headers", headerObject(headers)}};
  // An empty body is left out of the message instead of being sent as an empty string.
  if (!body.empty()) value["body"] = platform::base64Encode(body);
  Promise<http::Response> answer;
  // Registered before sending, so a reply can't arrive ahead of its entry. The map's copy and the
  // local promise share one result.
  endpoint.requests.emplace(id, answer);
  sendJson(*state, identity, value);
  return answer.future();
}

// Never returns null: while offline the stream comes back already ended with a reason, and
// answeredStream() then completes at once.
std::shared_ptr<TunnelStream::State> openThrough(std::shared_ptr<HostState> state,
                                                 TunnelIdentity identity, std::string path,
                                                 http::Headers headers) {
  auto stream = std::make_shared<TunnelStream::State>();
  stream->identity = identity;
  stream->host = state;
  HostState::Endpoint& endpoint = state->endpoints[identity];
  if (!endpoint.socket) {
    stream->end(kOffline);
    return stream;
  }
  stream->id = state->nextId("ws-");
  // Lets close() tell whether the tunnel that carried this stream is still the current one.
  stream->connection = endpoint.connection;
  endpoint.streams[stream->id] = stream;
  sendJson(*state, identity,
           Message{{"type", "ws_connect"},
                   {"id", stream->id},
                   {"path", path},
                   {"headers", headerObject(headers)}});
  return stream;
}

// Completes on refusal as well as on success, so callers must check isOpen() on the result.
Future<std::shared_ptr<TunnelStream>> answeredStream(std::shared_ptr<TunnelStream::State> stream) {
  co_await stream->answered.future();
  co_return std::make_shared<TunnelStream>(stream);
}

// One direction of a browser's stream through a gateway.
Future<void> browserToTunnel(std::shared_ptr<http::WebSocket> browser,
                             std::shared_ptr<TunnelStream> stream) {
  platform::Stream<http::WebSocketMessage> incoming = browser->messages();
  for (;;) {
    std::optional<http::WebSocketMessage> received;
    try {
      received = co_await incoming.next();
    } catch (...) {
    }
    if (!received) break;
    stream->send(*received);
  }
  // Reached on a browser's close and on a read error alike; the app is told with ws_close if the
  // stream is still live.
  stream->close();
}

// The loop ends when the stream's state closes incoming, whichever side ended it. The browser is
// then closed too, so neither direction is left running alone.
Future<void> tunnelToBrowser(std::shared_ptr<TunnelStream> stream,
                             std::shared_ptr<http::WebSocket> browser) {
  platform::Stream<http::WebSocketMessage> incoming = stream->messages();
  while (std::optional<http::WebSocketMessage> received = co_await incoming.next()) {
    if (!browser->isOpen()) break;
    try {
      browser->send(*received);
    } catch (...) {
      break;
    }
  }
  browser->close();
}

// Serves one browser request arriving at a gateway, either as a tunnelled HTTP exchange or as a
// WebSocket stream.
Future<http::Response> gatewayAnswer(std::weak_ptr<HostState> weak, TunnelIdentity identity,
                                     http::Request request) {
  std::shared_ptr<HostState> state = weak.lock();
  if (!state) co_return offline();
  // The server splits the query off, so it is put back: path /a with query b=1 travels as /a?b=1.
  std::string target = request.path + (request.query ? "?" + *request.query : "");
  if (request.isWebSocketUpgrade) {
    // Moving the state away means this coroutine doesn't own it while it waits for the app's
    // answer.
    std::shared_ptr<TunnelStream::State> opening =
        openThrough(std::move(state), identity, std::move(target), request.headers);
    std::shared_ptr<TunnelStream> stream = co_await answeredStream(opening);
    // The app's decision is awaited before upgrading, so a refusal can still reach the browser as
    // a plain 502 with the app's reason.
    if (!stream->isOpen())
      co_return http::Response::text(502, stream->closeReason().value_or(kOffline));
    co_return http::Response::webSocket([stream](std::shared_ptr<http::WebSocket> browser) {
      platform::spawn(browserToTunnel(browser, stream));
      platform::spawn(tunnelToBrowser(stream, browser));
    });
  }
  co_return co_await requestThrough(std::move(state), identity, request.method, std::move(target),
                                    request.headers, request.body);
}

}  // namespace

void TunnelHost::State::sendToApp(const TunnelIdentity& identity, http::WebSocketMessage message) {
  Endpoint& endpoint = endpoints[identity];
  if (!endpoint.socket) return;
  // Even with no delay set, a message must join the queue while earlier ones wait. If a slow fault
  // is cleared with three messages pending, the fourth goes out right after the third instead of
  // overtaking it.
  const bool queued = endpoint.sending.valid() && !endpoint.sending.isDone();
  if (endpoint.fault.messageDelay.count() == 0 && !queued) {
    sendNow(endpoint, message);
    return;
  }
  // Each call becomes the new tail of the queue and waits on the previous tail. Before the first
  // connection sending may be invalid, hence the ready future.
  endpoint.sending = sendLater(self, identity, endpoint.connection,
                               endpoint.sending.valid() ? endpoint.sending : Future<void>::ready(),
                               endpoint.fault.messageDelay, std::move(message));
}

// --- TunnelStream ----------------------------------------------------------------------------

bool TunnelStream::isOpen() const { return state_->open && !state_->ended; }

std::optional<std::string> TunnelStream::closeReason() const { return state_->reason; }

Future<void> TunnelStream::closed() const { return state_->closedPromise.future(); }

// Closed by State::end(), so a reader sees the end of the stream when either side closes it or the
// tunnel is lost.
platform::Stream<http::WebSocketMessage> TunnelStream::messages() const {
  return state_->incoming.stream();
}

// Messages sent before the stream opens, after it ends or once the host is gone are dropped
// without an error. Text is base64 encoded as well as binary, and opcode tells them apart.
void TunnelStream::send(const http::WebSocketMessage& message) {
  std::shared_ptr<HostState> host = state_->host.lock();
  if (!host || !isOpen()) return;
  const bool text = message.type == http::WebSocketMessage::Type::text;
  sendJson(*host, state_->identity,
           Message{{"type", "ws_frame"},
                   {"id", state_->id},
                   {"opcode", text ? "text" : "binary"},
                   {"payload", platform::base64Encode(message.data)}});
}

// Ends the local side in every case, but sends ws_close just when the connection that opened the
// stream is still current. A newer app connection wouldn't know the id.
void TunnelStream::close() {
  if (state_->ended) return;
  std::shared_ptr<HostState> host = state_->host.lock();
  if (host) {
    auto endpoint = host->endpoints.find(state_->identity);
    if (endpoint != host->endpoints.end() && endpoint->second.connection == state_->connection) {
      endpoint->second.streams.erase(state_->id);
      sendJson(*host, state_->identity, Message{{"type", "ws_close"}, {"id", state_->id}});
    }
  }
  state_->end(std::nullopt);
}

// --- TunnelHost ------------------------------------------------------------------------------

TunnelHost::TunnelHost(TokenCheck check) : state_(std::make_shared<State>()) {
  state_->check = std::move(check);
  // Set here because the State has no owning shared_ptr to refer to until it has been built.
  state_->self = state_;
}

TunnelHost::~TunnelHost() { stop(); }

// Order matters: identity, then token, then faults. A wrong token gets 401 and doesn't use up a
// planned refusal, while the handshake count includes attempts with a bad token.
Future<http::Response> TunnelHost::handshake(http::Request request) {
  std::shared_ptr<State> state = state_;
  std::optional<TunnelIdentity> identity = identityOf(request.queryParameters());
  if (!identity || identity->id.empty()) co_return message(401, "Unauthorized");
  const char* header = identity->kind == TunnelIdentity::Kind::computer ? "X-Computer-Agent-Token"
                                                                        : "X-Workspace-Agent-Token";
  const std::string token = request.headers.get(header).value_or("");
  State::Endpoint& endpoint = state->endpoints[*identity];
  ++endpoint.handshakes;
  if (token.empty() || !state->check(*identity, token)) co_return message(401, "Unauthorized");
  // With refuseHandshakes at 2, the next two valid handshakes get 503 and the third goes on.
  if (endpoint.fault.refuseHandshakes > 0) {
    --endpoint.fault.refuseHandshakes;
    co_return message(503, "Tunnel refused.");
  }
  if (endpoint.fault.stallHandshakes) {
    Promise<void> released;
    endpoint.stalled.push_back(released);
    // Lets go of the state so a stalled handshake doesn't keep it alive. The endpoint reference
    // may dangle from here on and must not be used after the wait. A released handshake is still
    // refused, so the app has to connect again.
    state.reset();
    co_await released.future();
    co_return message(503, "Tunnel refused.");
  }
  std::weak_ptr<State> weak = state;
  TunnelIdentity accepted = *identity;
  http::Response upgrade =
      http::Response::webSocket([weak, accepted](std::shared_ptr<http::WebSocket> socket) {
        accept(weak, accepted, std::move(socket));
      });
  // Read at handshake time, so a limit changed later applies from the next connection on.
  upgrade.webSocketMaxMessage = endpoint.fault.appMessageLimit;
  co_return upgrade;
}

Future<http::Response> TunnelHost::request(TunnelIdentity identity, std::string method,
                                           std::string path, http::Headers headers,
                                           std::string body) {
  return requestThrough(state_, std::move(identity), std::move(method), std::move(path),
                        std::move(headers), std::move(body));
}

Future<std::shared_ptr<TunnelStream>> TunnelHost::webSocket(TunnelIdentity identity,
                                                            std::string path,
                                                            http::Headers headers) {
  return answeredStream(
      openThrough(state_, std::move(identity), std::move(path), std::move(headers)));
}

// Returns a copy. An identity never seen gives an empty list and, unlike operator[], the lookup
// adds no endpoint for it.
std::vector<nlohmann::ordered_json> TunnelHost::messages(const TunnelIdentity& identity) const {
  auto it = state_->endpoints.find(identity);
  return it == state_->endpoints.end() ? std::vector<Message>() : it->second.messages;
}

std::size_t TunnelHost::messageCount(const TunnelIdentity& identity) const {
  auto it = state_->endpoints.find(identity);
  return it == state_->endpoints.end() ? 0 : it->second.messages.size();
}

// The socket may still be set while it is closing, until readApp() sees the end, so isOpen() is
// asked too.
bool TunnelHost::isConnected(const TunnelIdentity& identity) const {
  auto it = state_->endpoints.find(identity);
  return it != state_->endpoints.end() && it->second.socket && it->second.socket->isOpen();
}

int TunnelHost::handshakes(const TunnelIdentity& identity) const {
  auto it = state_->endpoints.find(identity);
  return it == state_->endpoints.end() ? 0 : it->second.handshakes;
}

// Replaces the whole fault, so a caller who wants to change one setting must start from the
// current one. Turning stalling off also releases the handshakes being held; the list is moved out
// first so that a resumed waiter can't alter it during the loop.
void TunnelHost::setFault(const TunnelIdentity& identity, TunnelFault fault) {
  State::Endpoint& endpoint = state_->endpoints[identity];
  endpoint.fault = fault;
  if (!fault.stallHandshakes) {
    std::vector<Promise<void>> stalled = std::move(endpoint.stalled);
    endpoint.stalled.clear();
    for (const Promise<void>& released : stalled) released.resolve();
  }
}

// Touches just the socket. Waiting requests and streams end when readApp() notices that its
// reading has stopped.
void TunnelHost::drop(const TunnelIdentity& identity) {
  auto it = state_->endpoints.find(identity);
  if (it != state_->endpoints.end() && it->second.socket) it->second.socket->abort();
}

void TunnelHost::close(const TunnelIdentity& identity, std::optional<uint16_t> code,
                       const std::string& reason) {
  auto it = state_->endpoints.find(identity);
  if (it != state_->endpoints.end() && it->second.socket) it->second.socket->close(code, reason);
}

// Takes the same queue as the JSON messages, so raw data keeps its place in the order and is
// delayed alike.
void TunnelHost::sendRaw(const TunnelIdentity& identity, const http::WebSocketMessage& message) {
  state_->sendToApp(identity, message);
}

void TunnelHost::pauseReading(const TunnelIdentity& identity) {
  auto it = state_->endpoints.find(identity);
  if (it != state_->endpoints.end() && it->second.socket) it->second.socket->pauseReading();
}

void TunnelHost::resumeReading(const TunnelIdentity& identity) {
  auto it = state_->endpoints.find(identity);
  if (it != state_->endpoints.end() && it->second.socket) it->second.socket->resumeReading();
}

// Counts what the socket has buffered; messages still waiting in sendLater() are not included.
std::size_t TunnelHost::unsentToApp(const TunnelIdentity& identity) const {
  auto it = state_->endpoints.find(identity);
  return it != state_->endpoints.end() && it->second.socket ? it->second.socket->bufferedAmount()
                                                            : 0;
}

void TunnelHost::ping(const TunnelIdentity& identity) {
  sendJson(*state_, identity, Message{{"type", "ping"}});
}

// The gateway starts on first use and keeps its address across the app's reconnections, until
// stop().
std::string TunnelHost::gatewayHost(const TunnelIdentity& identity) {
  State::Endpoint& endpoint = state_->endpoints[identity];
  if (!endpoint.gateway) {
    auto gateway = std::make_unique<http::Server>();
    // The state owns the gateway and the gateway owns this handler, so a strong pointer would form
    // a cycle and neither would be freed.
    std::weak_ptr<State> weak = state_;
    // A body as large as one tunnel message may carry.
    http::RouteOptions options;
    options.bodyLimit = 64 * 1024 * 1024;
    gateway->route(
        "/",
        [weak, identity](http::Request request) {
          return gatewayAnswer(weak, identity, std::move(request));
        },
        options);
    // Port 0 lets the system choose a free port, which is read back below.
    gateway->listen(http::BindAddress::loopback, 0);
    endpoint.gateway = std::move(gateway);
  }
  return "127.0.0.1:" + std::to_string(endpoint.gateway->port());
}

bool TunnelHost::isGatewayAddress(std::string_view url) const {
  for (const auto& [identity, endpoint] : state_->endpoints) {
    if (!endpoint.gateway) continue;
    const std::string port = std::to_string(endpoint.gateway->port());
    for (const std::string& origin : {"http://127.0.0.1:" + port, "http://localhost:" + port}) {
      // The next character must be a slash or nothing. Otherwise a gateway on port 4000 would also
      // claim addresses on port 40001.
      if (url.starts_with(origin) && (url.size() == origin.size() || url[origin.size()] == '/')) {
        return true;
      }
    }
  }
  return false;
}

// Can be called again, as the destructor does, because each step clears what it ended. Waiting
// requests are answered before the gateway stops, and the socket is copied since endConnection()
// resets it.
void TunnelHost::stop() {
  for (auto& [identity, endpoint] : state_->endpoints) {
    std::shared_ptr<http::WebSocket> socket = endpoint.socket;
    state_->endConnection(endpoint);
    if (socket) socket->close(1001, "");
    if (endpoint.gateway) endpoint.gateway->stop();
    endpoint.gateway.reset();
    std::vector<Promise<void>> stalled = std::move(endpoint.stalled);
    endpoint.stalled.clear();
    for (const Promise<void>& released : stalled) released.resolve();
  }
}

// GET reports on one identity and any other method carries out an action. The report includes the
// gateway's address, so asking for it starts the gateway if none is running.
http::Response TunnelHost::control(const http::Request& request) {
  if (request.method == "GET") {
    std::optional<TunnelIdentity> identity = identityOf(request.queryParameters());
    if (!identity) return message(400, "computerId or workspaceId is missing");
    Message listed = Message::array();
    for (const Message& recorded : messages(*identity)) listed.push_back(recorded);
    Message answer{{"connected", isConnected(*identity)},
                   {"handshakes", handshakes(*identity)},
                   {"gateway", "http://" + gatewayHost(*identity) + "/"},
                   {"messages", listed}};
    return http::Response::text(200, platform::dumpJson(answer), "application/json; charset=utf-8");
  }
  json body = platform::readJsonOrDiscarded(request.body, platform::JsonSource::network);
  if (!body.is_object()) return message(400, "The body must be a JSON object.");
  std::optional<TunnelIdentity> identity = identityOf(body);
  if (!identity) return message(400, "computerId or workspaceId is missing");
  const std::string action = textAt(body, "action").value_or("");
  // A copy of the current fault, so refuse, stall and slow each change one setting and keep the
  // others. The lookup creates the endpoint, which allows a fault to be set before the app first
  // connects.
  TunnelFault fault = state_->endpoints[*identity].fault;
  if (action == "drop") {
    drop(*identity);
  } else if (action == "replace") {
    // Shows the app the same code and reason as a real replacement in accept(), without a newer
    // connection.
    close(*identity, 4000, "replaced");
  } else if (action == "close") {
    std::optional<uint16_t> code;
    if (body.contains("code") && body["code"].is_number_integer()) {
      code = static_cast<uint16_t>(body["code"].get<int>());
    }
    close(*identity, code, textAt(body, "reason").value_or(""));
  } else if (action == "refuse") {
    fault.refuseHandshakes = body.value("times", 1);
    setFault(*identity, fault);
  } else if (action == "stall") {
    fault.stallHandshakes = body.value("stall", true);
    setFault(*identity, fault);
  } else if (action == "slow") {
    fault.messageDelay = std::chrono::milliseconds(body.value("delayMs", 0));
    setFault(*identity, fault);
  } else if (action == "raw") {
    // When both are given, text is sent and binary is ignored.
    if (std::optional<std::string> text = textAt(body, "text")) {
      sendRaw(*identity, http::WebSocketMessage::text(*text));
    } else if (std::optional<std::string> binary = textAt(body, "binary")) {
      sendRaw(*identity,
              http::WebSocketMessage::binary(platform::base64Decode(*binary).value_or("")));
    } else {
      return message(400, "raw needs text or binary (base64)");
    }
  } else if (action == "ping") {
    ping(*identity);
  } else if (action == "clear") {
    setFault(*identity, TunnelFault());
  } else {
    return message(400, "Unknown action: " + action);
  }
  return http::Response::text(204, "");
}

}  // namespace orvanta::sandbox
