// RemoteDevelopmentTunnelService: the backend's messages, and their relays to the workspace
// agent (HTTP requests and WebSocket streams).

#include <glib.h>

#include <memory>
#include <stdexcept>
#include <utility>

#include "app/core/logger.h"
#include "app/models/json_fields.h"
#include "app/services/remote_development/remote_development_tunnel_service.h"
#include "app/services/remote_development/workspace_agent_code_server_proxy.h"
#include "app/services/remote_development/workspace_agent_service.h"
#include "platform/async/frame.h"
#include "platform/async/loop_slice.h"
#include "platform/async/worker.h"
#include "platform/http/client/body_reader.h"
#include "platform/json/bounded_json.h"
#include "platform/util/base64.h"

namespace orvanta {

namespace http = platform::http;
namespace jf = json_fields;
using platform::Future;
using Json = nlohmann::ordered_json;

namespace {

constexpr std::string_view kFilteredRequestHeaders[] = {"accept-encoding",
                                                        "connection",
                                                        "content-length",
                                                        "forwarded",
                                                        "host",
                                                        "keep-alive",
                                                        "proxy-authenticate",
                                                        "proxy-authorization",
                                                        "te",
                                                        "trailers",
                                                        "transfer-encoding",
                                                        "upgrade",
                                                        "x-forwarded-host"};
constexpr std::string_view kFilteredResponseHeaders[] = {
    "connection", "content-encoding",   "content-length",
    "keep-alive", "proxy-authenticate", "proxy-authorization",
    "te",         "trailers",           "transfer-encoding",
    "upgrade"};

bool isOneOf(std::string_view name, const auto& names) {
  for (std::string_view candidate : names) {
    if (http::equalsIgnoringCase(name, candidate)) return true;
  }
  return false;
}

std::string upperCased(std::string text) {
  for (char& c : text) c = static_cast<char>(g_ascii_toupper(c));
  return text;
}

// A member that must be text when present: absent and null give none, another type fails the
// message.
std::optional<std::string> textMember(const Json& message, const char* key) {
  auto it = message.find(key);
  if (it == message.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) {
    throw JsonFieldError(std::string("Field \"") + key + "\" of a tunnel message is not a text");
  }
  return it->get<std::string>();
}

// "4 MiB", "64 KiB" or "100 bytes".
std::string sizeText(std::size_t bytes) {
  if (bytes >= 1024 * 1024 && bytes % (1024 * 1024) == 0) {
    return std::to_string(bytes / (1024 * 1024)) + " MiB";
  }
  if (bytes >= 1024 && bytes % 1024 == 0) return std::to_string(bytes / 1024) + " KiB";
  return std::to_string(bytes) + " bytes";
}

std::string errorText(std::exception_ptr error) {
  std::string text = errorMessage(error);
  return text.empty() ? "Request to the workspace agent failed" : text;
}

// Messages whose one large member is base64 are written out directly: the other members dumped,
// the base64 as it stands (it needs no escaping, and a JSON writer takes its time over each of its
// bytes). `head` ends where the base64 begins, `tail` begins where it ends.
std::string withBase64(std::string_view head, std::string_view bytes, std::string_view tail) {
  std::string out;
  out.reserve(head.size() + platform::base64EncodedSize(bytes.size()) + tail.size());
  out += head;
  platform::appendBase64(out, bytes);
  out += tail;
  return out;
}

// Up to this much is encoded at once on the main loop; more on GLib's worker pool.
constexpr std::size_t kEncodeAtOnce = platform::kLoopSliceBytes;
// Up to this much of a message from the backend is read at once on the main loop; more on GLib's
// worker pool. The JSON reader takes about 11 ns a byte (Release): 64 KiB about 0.7 ms, a third
// of a slice of the main loop, where the hop to a worker and back adds 50 to 60 us (a tenth of
// the work; more than all of it below a few KiB).
constexpr std::size_t kReadAtOnce = 64 * 1024;

// The message around `bytes`, encoded and checked: at once when they are few, else on GLib's
// worker pool, the bytes moved there, while the main loop goes on.
Future<http::Utf8Text> encodeMessage(std::string head, std::string bytes, std::string tail) {
  const std::size_t size = bytes.size();
  return platform::runOnWorkerIfLarge<http::Utf8Text>(
      size, kEncodeAtOnce,
      [head = std::move(head), bytes = std::move(bytes), tail = std::move(tail)] {
        return http::Utf8Text::checked(withBase64(head, bytes, tail));
      });
}

// A "ws_frame" with the opcode "text" (absent or any other value is binary).
bool isTextFrame(const Json& message) {
  auto opcode = message.find("opcode");
  return opcode != message.end() && opcode->is_string() &&
         opcode->get_ref<const std::string&>() == "text";
}

// The largest payload whose base64 fits into `limit` beside `envelope` bytes of the rest.
std::size_t largestBase64Payload(std::size_t envelope, std::size_t limit) {
  return limit > envelope ? (limit - envelope) / 4 * 3 : 0;
}

// A "ws_frame" message up to its payload's base64, and after it.
std::string webSocketFrameHead(const std::string& id, bool text) {
  std::string head = R"({"type":"ws_frame","id":)";
  head += platform::dumpJson(Json(id));
  head += text ? R"(,"opcode":"text","payload":")" : R"(,"opcode":"binary","payload":")";
  return head;
}
constexpr std::string_view kWebSocketFrameTail = "\"}";

// An "http_response" message around its body: its members in their order, the body's base64 (or
// null for none) in its place.
class HttpResponseText {
 public:
  HttpResponseText(const std::string& id, int status, const Json& headers) {
    prefix_ = R"({"type":"http_response","id":)";
    prefix_ += platform::dumpJson(Json(id));
    prefix_ += R"(,"status":)" + std::to_string(status);
    prefix_ += R"(,"headers":)" + platform::dumpJson(headers);
    prefix_ += R"(,"body":)";
  }

  // The largest body whose message fits into `limit`.
  std::size_t largestBody(std::size_t limit) const {
    return largestBase64Payload(prefix_.size() + 2 + kSuffix.size(), limit);
  }

  Future<http::Utf8Text> message(std::string body) && {
    if (body.empty()) {
      return Future<http::Utf8Text>::ready(
          http::Utf8Text::checked(std::move(prefix_) + "null" + std::string(kSuffix)));
    }
    return encodeMessage(std::move(prefix_) + "\"", std::move(body), "\"" + std::string(kSuffix));
  }

 private:
  static constexpr std::string_view kSuffix = R"(,"end":true})";
  std::string prefix_;
};

// The marks of the agent's own relay: a side that holds more than the high mark unsent holds the
// other back until it is down to the low mark.
constexpr std::size_t kHighMark = WorkspaceAgentCodeServerProxy::kWebSocketHighMark;
constexpr std::size_t kLowMark = WorkspaceAgentCodeServerProxy::kWebSocketLowMark;

}  // namespace

// --- Reading and dispatch --------------------------------------------------------------------

RemoteDevelopmentTunnelService::BackendMessage RemoteDevelopmentTunnelService::parseBackendMessage(
    std::string text, std::size_t limit) {
  BackendMessage message;
  message.members = platform::readJson<Json>(text, platform::JsonSource::network, limit);
  text = std::string();
  Json& members = message.members;
  if (!members.is_object()) return message;
  auto type = members.find("type");
  if (type == members.end() || !type->is_string()) return message;
  const std::string kind = type->get<std::string>();
  const char* key = kind == "http" ? "body" : kind == "ws_frame" ? "payload" : nullptr;
  if (!key) return message;
  auto member = members.find(key);
  if (member == members.end() || !member->is_string() ||
      member->get_ref<const std::string&>().empty()) {
    return message;
  }
  std::string encoded = std::move(member->get_ref<std::string&>());
  members.erase(member);
  BackendMessage::Payload& payload = message.payload.emplace();
  payload.encodedSize = encoded.size();
  std::optional<std::string> bytes = platform::base64Decode(encoded);
  encoded = std::string();
  payload.base64 = bytes.has_value();
  if (!bytes) return message;
  if (kind == "ws_frame" && isTextFrame(members)) {
    payload.text = http::Utf8Text::of(std::move(*bytes));
  } else {
    payload.bytes = std::move(*bytes);
  }
  return message;
}

Future<RemoteDevelopmentTunnelService::BackendMessage>
RemoteDevelopmentTunnelService::readBackendMessage(std::string text) const {
  const std::size_t size = text.size();
  const std::size_t limit = options_.messageLimit;
  return platform::runOnWorkerIfLarge<BackendMessage>(
      size, kReadAtOnce,
      [text = std::move(text), limit]() mutable {
        return parseBackendMessage(std::move(text), limit);
      });
}

Future<void> RemoteDevelopmentTunnelService::handleMessage(Future<BackendMessage> read,
                                                           std::uint64_t generation) {
  Alive alive = alive_;
  try {
    BackendMessage message = co_await std::move(read);
    if (!message.members.is_object()) co_return;
    auto type = message.members.find("type");
    if (type == message.members.end() || !type->is_string()) co_return;
    const std::string kind = type->get<std::string>();
    if (kind == "http") {
      co_await handleHttpRequest(std::move(message), generation);
    } else if (kind == "ws_connect") {
      co_await handleWebSocketConnect(std::move(message.members), generation);
    } else if (kind == "ws_frame") {
      if (generation == generation_) handleWebSocketFrame(std::move(message));
    } else if (kind == "ws_close") {
      std::optional<std::string> id = textMember(message.members, "id");
      if (generation == generation_ && id && !id->empty()) closeWebSocketProxy(*id);
    } else if (kind == "ping") {
      if (generation == generation_) send(Json{{"type", "pong"}});
    }
  } catch (...) {
    if (!alive.expired()) {
      QnLogger::error("[RemoteDevTunnel] message handling failed", std::current_exception());
    }
  }
}

// --- Headers and bodies ----------------------------------------------------------------------

http::Headers RemoteDevelopmentTunnelService::decodeHeaders(const Json& headers) {
  http::Headers decoded;
  if (!headers.is_object()) return decoded;
  for (const auto& [name, value] : headers.items()) {
    decoded.add(name, value.is_string() ? value.get<std::string>() : platform::dumpJson(value));
  }
  return decoded;
}

http::Headers RemoteDevelopmentTunnelService::filterRequestHeaders(const http::Headers& headers) {
  http::Headers kept;
  for (const auto& [name, value] : headers) {
    if (isOneOf(name, kFilteredRequestHeaders)) continue;
    if (name.size() >= 14 &&
        http::equalsIgnoringCase(std::string_view(name).substr(0, 14), "sec-websocket-")) {
      continue;
    }
    kept.add(name, value);
  }
  return kept;
}

http::Headers RemoteDevelopmentTunnelService::dropInvalidHeaders(const http::Headers& headers) {
  http::Headers valid;
  bool dropped = false;
  for (const auto& [name, value] : headers) {
    if (!http::isValidHeaderName(name) || !http::isValidHeaderValue(value)) {
      dropped = true;
      continue;
    }
    valid.add(name, value);
  }
  // Neither name nor value goes into the log: either may be a secret, or text that breaks lines.
  if (dropped) QnLogger::info("[RemoteDevTunnel] dropped a header that no request can carry");
  return valid;
}

bool RemoteDevelopmentTunnelService::requestMayHaveBody(std::string_view method) {
  const std::string upper = upperCased(std::string(method));
  return upper != "GET" && upper != "HEAD" && upper != "OPTIONS" && upper != "TRACE";
}

std::string RemoteDevelopmentTunnelService::decodeBody(BackendMessage& message,
                                                       std::string_view method) {
  // (A "body" that is no text, or empty, stayed among the members: no body either.)
  if (!requestMayHaveBody(method) || !message.payload) return {};
  if (!message.payload->base64) {
    throw JsonFieldError("Field \"body\" of a tunnel message is not base64");
  }
  return std::move(message.payload->bytes);
}

bool RemoteDevelopmentTunnelService::shouldForwardResponseHeader(std::string_view name) {
  return !isOneOf(name, kFilteredResponseHeaders);
}

std::optional<std::string> RemoteDevelopmentTunnelService::agentUrl(std::string_view scheme,
                                                                    int port,
                                                                    std::string_view path) {
  // One leading "/": "//host/x" would name another host, and "@host/x" after the port another
  // user and host. Only the characters a request target may hold.
  if (path.empty() || path[0] != '/' || (path.size() > 1 && path[1] == '/')) return std::nullopt;
  for (char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte >= 0x7f || c == '#') return std::nullopt;
  }
  const std::string origin = std::string(scheme) + "://127.0.0.1:" + std::to_string(port);
  const auto flags = static_cast<GUriFlags>(G_URI_FLAGS_ENCODED_PATH | G_URI_FLAGS_ENCODED_QUERY);
  GUri* parsed = g_uri_parse((origin + std::string(path)).c_str(), flags, nullptr);
  if (!parsed) return std::nullopt;
  const bool sameAuthority = g_uri_get_userinfo(parsed) == nullptr && g_uri_get_host(parsed) &&
                             std::string_view(g_uri_get_host(parsed)) == "127.0.0.1" &&
                             g_uri_get_port(parsed) == port;
  GUri* built = sameAuthority
                    ? g_uri_build(flags, std::string(scheme).c_str(), nullptr, "127.0.0.1", port,
                                  g_uri_get_path(parsed), g_uri_get_query(parsed), nullptr)
                    : nullptr;
  g_uri_unref(parsed);
  if (!built) return std::nullopt;
  char* text = g_uri_to_string(built);
  std::string url = text;
  g_free(text);
  g_uri_unref(built);
  return url;
}

Future<http::Utf8Text> RemoteDevelopmentTunnelService::failureResponse(const std::string& id,
                                                                       const std::string& text) {
  return HttpResponseText(id, 502, Json{{"content-type", "text/plain"}}).message(text);
}

std::size_t RemoteDevelopmentTunnelService::largestStreamMessage(const std::string& id) const {
  return largestBase64Payload(webSocketFrameHead(id, false).size() + kWebSocketFrameTail.size(),
                              options_.messageLimit);
}

// --- HTTP relay ------------------------------------------------------------------------------

Future<void> RemoteDevelopmentTunnelService::handleHttpRequest(BackendMessage message,
                                                               std::uint64_t generation) {
  Alive alive = alive_;
  // A call without its id cannot be answered.
  std::string id = textMember(message.members, "id").value_or("");
  if (id.empty()) co_return;
  // The call: its method, path, the headers a relay passes on, its body.
  std::string method = upperCased(textMember(message.members, "method").value_or("GET"));
  std::string path = textMember(message.members, "path").value_or("/");
  http::Headers headers = dropInvalidHeaders(filterRequestHeaders(decodeHeaders(
      message.members.contains("headers") ? message.members["headers"] : Json())));
  std::string body = decodeBody(message, method);
  message = BackendMessage();
  // Its turn; a call of a connection that has ended since is not made.
  co_await agentTurn(body.size());
  if (alive.expired()) co_return;
  if (generation != generation_) co_return endAgentTurn();
  // Relayed to the agent's own server; the answer goes back on the tunnel.
  http::Utf8Text response = co_await relayHttpRequest(
      std::move(id), std::move(method), std::move(path), std::move(headers), std::move(body));
  if (alive.expired()) co_return;
  // It waits for room on the backend's connection with its turn held, so that no more answers
  // wait than calls are in flight.
  if (generation == generation_ && socket_ && socket_->bufferedAmount() > kHighMark) {
    co_await roomOnBackend(socket_);
    if (alive.expired()) co_return;
  }
  endAgentTurn();
  // An answer for a connection that has ended since goes nowhere.
  if (generation != generation_) co_return;
  sendText(std::move(response));
}

Future<http::Utf8Text> RemoteDevelopmentTunnelService::relayHttpRequest(
    std::string id, std::string method, std::string path, http::Headers headers, std::string body) {
  std::optional<std::string> url = agentUrl("http", agentPort(), path);
  if (!url) co_return co_await failureResponse(id, "Invalid request path for the workspace agent");
  http::Headers sent;
  sent.set("accept-encoding", "identity");
  for (const auto& [name, value] : headers) sent.set(name, value);
  // A project's start waits for its clone and code-server's readiness.
  const std::string route = path.substr(0, path.find('?'));
  http::SendOptions sendOptions;
  sendOptions.headTimeout = method == "POST" && WorkspaceAgentService::isProjectStartPath(route)
                                ? options_.startHeadTimeout
                                : options_.headTimeout;
  sendOptions.cancel = lifetime_;
  Alive alive = alive_;
  std::string failure;
  try {
    // Over a connection kept alive from an earlier relay where there is one.
    http::StreamedResponse answer =
        co_await agentClient_.send(std::move(method), std::move(*url), std::move(sent),
                                   std::move(body), std::move(sendOptions));
    // Each forwarded header once, under the name as it first came, its values joined.
    Json forwarded = Json::object();
    std::vector<std::string> names;
    for (const auto& [name, value] : answer.head.headers) {
      if (!shouldForwardResponseHeader(name)) continue;
      auto known = std::find_if(names.begin(), names.end(), [&](const std::string& seen) {
        return http::equalsIgnoringCase(seen, name);
      });
      if (known == names.end()) {
        names.push_back(name);
        forwarded[name] = value;
      } else {
        forwarded[*known] = forwarded[*known].get<std::string>() + ", " + value;
      }
    }
    HttpResponseText response(id, answer.head.status, forwarded);
    // The message as it will be sent must fit, its body in base64: a larger one would end the
    // whole tunnel at the backend. A length said beforehand that is too large is not read at all.
    const std::size_t largest = response.largestBody(options_.messageLimit);
    const std::string tooLarge =
        "The workspace agent's answer does not fit into one tunnel message of at most " +
        sizeText(options_.messageLimit) + " (its body goes in base64, a third larger)";
    if (answer.bodyLength && *answer.bodyLength > largest) {
      co_return co_await failureResponse(id, tooLarge);
    }
    std::string content;
    if (answer.bodyLength) content.reserve(static_cast<std::size_t>(*answer.bodyLength));
    platform::LoopSlice slice;
    for (;;) {
      // The body is read no faster than the backend takes what was sent to it.
      if (socket_ && socket_->bufferedAmount() > kHighMark) {
        co_await roomOnBackend(socket_);
        if (alive.expired()) co_return co_await failureResponse(id, "The tunnel has gone");
      }
      std::optional<std::string> piece = co_await answer.body->next();
      if (!piece) break;
      if (content.size() + piece->size() > largest) {
        co_return co_await failureResponse(id, tooLarge);
      }
      content += *piece;
      if (slice.spend(piece->size())) {
        co_await platform::loopTurn();
        if (alive.expired()) co_return co_await failureResponse(id, "The tunnel has gone");
      }
    }
    co_return co_await std::move(response).message(std::move(content));
  } catch (...) {
    failure = errorText(std::current_exception());
  }
  co_return co_await failureResponse(id, failure);
}

// --- WebSocket relay -------------------------------------------------------------------------

bool RemoteDevelopmentTunnelService::isCurrentStream(
    const std::string& id, const std::shared_ptr<http::WebSocket>& socket) const {
  auto it = streams_.find(id);
  return it != streams_.end() && it->second == socket;
}

Future<void> RemoteDevelopmentTunnelService::handleWebSocketConnect(Json message,
                                                                    std::uint64_t generation) {
  Alive alive = alive_;
  std::string id = textMember(message, "id").value_or("");
  if (id.empty() || generation != generation_) co_return;
  const std::string path = textMember(message, "path").value_or("/");
  http::Headers headers = dropInvalidHeaders(filterRequestHeaders(
      decodeHeaders(message.contains("headers") ? message["headers"] : Json())));
  message = Json();
  std::optional<std::string> url = agentUrl("ws", agentPort(), path);
  if (!url) {
    closeWebSocketProxy(id);
    send(Json{{"type", "ws_close"},
              {"id", id},
              {"reason", "Invalid request path for the workspace agent"}});
    co_return;
  }
  if (streams_.size() + openingStreams_.size() >= options_.streamsLimit) {
    closeWebSocketProxy(id);
    send(Json{{"type", "ws_close"},
              {"id", id},
              {"reason", "Too many open streams (at most " +
                             std::to_string(options_.streamsLimit) + ")"}});
    co_return;
  }
  // Frames for this id wait while it opens (and while it waits for its turn); a ws_close, a
  // reconnect or too many frames end the attempt.
  const std::uint64_t attempt = ++lastOpeningAttempt_;
  openingStreams_[id] = OpeningStream{attempt, 0};
  co_await agentTurn(0);
  if (alive.expired()) co_return;
  auto stillOpening = openingStreams_.find(id);
  if (generation != generation_ || stillOpening == openingStreams_.end() ||
      stillOpening->second.attempt != attempt) {
    co_return endAgentTurn();
  }
  http::WebSocketConnectOptions connectOptions;
  connectOptions.timeout = options_.headTimeout;
  connectOptions.cancel = lifetime_;
  // A larger message of the agent's fails this stream alone (1009): its "ws_frame" would not fit.
  connectOptions.maxMessageSize = largestStreamMessage(id);
  std::shared_ptr<http::WebSocket> socket;
  std::string failure;
  try {
    socket = co_await client_.connectWebSocket(std::move(*url), std::move(headers),
                                               std::move(connectOptions));
  } catch (...) {
    failure = errorText(std::current_exception());
  }
  if (alive.expired()) co_return;
  endAgentTurn();
  auto opening = openingStreams_.find(id);
  const bool wanted = generation == generation_ && opening != openingStreams_.end() &&
                      opening->second.attempt == attempt;
  if (!wanted) {
    if (socket) socket->close();
    co_return;
  }
  openingStreams_.erase(opening);
  if (!socket) {
    send(Json{{"type", "ws_close"}, {"id", id}, {"reason", failure}});
    closeWebSocketProxy(id);
    co_return;
  }
  streams_[id] = socket;
  if (!send(Json{{"type", "ws_open"}, {"id", id}})) {
    // The forced reconnect closed every stream, this one with them.
    socket->close();
    streams_.erase(id);
    co_return;
  }
  // What came while it opened goes first, in arrival order.
  auto pending = pendingFrames_.find(id);
  if (pending != pendingFrames_.end()) {
    std::vector<BackendMessage> frames = std::move(pending->second);
    pendingFrames_.erase(pending);
    for (BackendMessage& frame : frames) deliverWebSocketFrame(std::move(frame), *socket);
  }
  platform::spawn(relayLocalWebSocket(std::move(id), std::move(socket), generation));
}

void RemoteDevelopmentTunnelService::handleWebSocketFrame(BackendMessage message) {
  const std::string id = textMember(message.members, "id").value_or("");
  if (id.empty()) return;
  auto stream = streams_.find(id);
  if (stream != streams_.end()) {
    deliverWebSocketFrame(std::move(message), *stream->second);
    return;
  }
  auto opening = openingStreams_.find(id);
  if (opening == openingStreams_.end()) {
    if (droppedFrameIds_.insert(id).second) {
      QnLogger::info("[RemoteDevTunnel] frames for a stream that is not open are dropped: " + id);
    }
    return;
  }
  // Counted as their base64 came.
  opening->second.pendingBytes += message.payload ? message.payload->encodedSize : 0;
  if (opening->second.pendingBytes > options_.pendingFramesLimit) {
    closeWebSocketProxy(id);
    send(Json{{"type", "ws_close"},
              {"id", id},
              {"reason", "Too many frames before the stream opened (more than " +
                             sizeText(options_.pendingFramesLimit) + ")"}});
    return;
  }
  pendingFrames_[id].push_back(std::move(message));
}

void RemoteDevelopmentTunnelService::deliverWebSocketFrame(BackendMessage message,
                                                           http::WebSocket& socket) {
  deliverFrameTo(std::move(message), socket);
  // A stream that takes less than the backend sends holds the backend back.
  if (socket.bufferedAmount() > kHighMark && !fullStreams_.contains(&socket)) {
    for (const auto& [id, stream] : streams_) {
      if (stream.get() == &socket) platform::spawn(holdWhileFull(stream));
    }
  }
}

void RemoteDevelopmentTunnelService::deliverFrameTo(BackendMessage message,
                                                    http::WebSocket& socket) {
  try {
    // (A "payload" that is no text, or empty, stayed among the members: the first fails here,
    // the second sends nothing.)
    textMember(message.members, "payload");
    if (!message.payload) return;
    if (!message.payload->base64) {
      throw JsonFieldError("Field \"payload\" of a tunnel message is not base64");
    }
    // Decoded, and a text frame's bytes checked, where the message was read.
    if (isTextFrame(message.members)) {
      if (!message.payload->text) {
        throw std::invalid_argument("WebSocket text message is not valid UTF-8");
      }
      socket.send(std::move(*message.payload->text));
    } else {
      socket.send(http::WebSocketMessage::binary(std::move(message.payload->bytes)));
    }
  } catch (...) {
    QnLogger::error("[RemoteDevTunnel] message handling failed", std::current_exception());
  }
}

void RemoteDevelopmentTunnelService::closeWebSocketProxy(const std::string& id) {
  pendingFrames_.erase(id);
  openingStreams_.erase(id);
  auto stream = streams_.find(id);
  if (stream == streams_.end()) return;
  std::shared_ptr<http::WebSocket> socket = std::move(stream->second);
  streams_.erase(stream);
  closeQuietly(*socket);
}

// The local stream's messages go to the backend as they come; its end (or first error) is told
// with "ws_close", unless the stream was closed from this side or belongs to an ended connection.
Future<void> RemoteDevelopmentTunnelService::relayLocalWebSocket(
    std::string id, std::shared_ptr<http::WebSocket> socket, std::uint64_t generation) {
  Alive alive = alive_;
  platform::Stream<http::WebSocketMessage> messages = socket->messages();
  for (;;) {
    std::optional<http::WebSocketMessage> message;
    try {
      message = co_await messages.next();
    } catch (...) {
    }
    if (alive.expired()) co_return;
    if (!message) break;
    if (generation != generation_ || !isCurrentStream(id, socket)) co_return;
    const bool text = message->type == http::WebSocketMessage::Type::text;
    if (message->data.size() <= kEncodeAtOnce) {
      sendText(http::Utf8Text::checked(
          withBase64(webSocketFrameHead(id, text), message->data, kWebSocketFrameTail)));
    } else {
      // (The stream is not read meanwhile: its frames keep their order.)
      http::Utf8Text frame = co_await encodeMessage(
          webSocketFrameHead(id, text), std::move(message->data), std::string(kWebSocketFrameTail));
      if (alive.expired()) co_return;
      if (generation != generation_ || !isCurrentStream(id, socket)) co_return;
      sendText(std::move(frame));
    }
    // The stream is read no faster than the backend takes what was sent to it.
    if (socket_ && socket_->bufferedAmount() > kHighMark) {
      socket->pauseReading();
      co_await roomOnBackend(socket_);
      if (alive.expired()) co_return;
      socket->resumeReading();
    }
  }
  if (generation != generation_ || !isCurrentStream(id, socket)) co_return;
  send(Json{{"type", "ws_close"}, {"id", id}});
  closeWebSocketProxy(id);
}

}  // namespace orvanta

namespace orvanta {

// --- Turns and pacing ------------------------------------------------------------------------

Future<void> RemoteDevelopmentTunnelService::agentTurn(std::size_t bodyBytes) {
  platform::Promise<void> turn;
  waitingCalls_.push_back({turn, bodyBytes});
  waitingBodies_ += bodyBytes;
  startWaitingCalls();
  return turn.future();
}

void RemoteDevelopmentTunnelService::endAgentTurn() {
  --callsInFlight_;
  startWaitingCalls();
}

void RemoteDevelopmentTunnelService::startWaitingCalls() {
  // (A call that ends at once, resumed from here, comes back here: the loop goes on instead.)
  if (startingCalls_) return;
  startingCalls_ = true;
  while (!waitingCalls_.empty() && callsInFlight_ < options_.agentCallsInFlight) {
    WaitingCall call = std::move(waitingCalls_.front());
    waitingCalls_.pop_front();
    waitingBodies_ -= call.bodyBytes;
    ++callsInFlight_;
    call.turn.resolve();
  }
  startingCalls_ = false;
  // Too many wait: the backend is not read until fewer do.
  const bool tooMany = waitingCalls_.size() > options_.waitingCallsLimit ||
                       waitingBodies_ > options_.waitingBodiesLimit;
  if (tooMany && !holdingForCalls_) {
    holdingForCalls_ = true;
    holdBackendReading();
  } else if (!tooMany && holdingForCalls_) {
    holdingForCalls_ = false;
    releaseBackendReading();
  }
}

Future<void> RemoteDevelopmentTunnelService::roomOnBackend(
    std::shared_ptr<http::WebSocket> socket) {
  while (socket->isOpen() && socket->bufferedAmount() > kHighMark) {
    co_await socket->drained(kLowMark);
  }
}

void RemoteDevelopmentTunnelService::holdBackendReading() {
  if (backendReadHolds_++ == 0 && socket_) socket_->pauseReading();
}

void RemoteDevelopmentTunnelService::releaseBackendReading() {
  if (backendReadHolds_ > 0 && --backendReadHolds_ == 0 && socket_) socket_->resumeReading();
}

// Until `stream` is down to the low mark (or closed), on the backend's current connection.
Future<void> RemoteDevelopmentTunnelService::holdWhileFull(std::shared_ptr<http::WebSocket> stream) {
  Alive alive = alive_;
  const std::uint64_t generation = generation_;
  fullStreams_.insert(stream.get());
  holdBackendReading();
  co_await stream->drained(kLowMark);
  if (alive.expired()) co_return;
  fullStreams_.erase(stream.get());
  // (A new connection starts without the holds of the old one.)
  if (generation == generation_) releaseBackendReading();
}

void RemoteDevelopmentTunnelService::startReadingBackend(http::WebSocket& socket) {
  backendReadHolds_ = holdingForCalls_ ? 1 : 0;
  if (backendReadHolds_ > 0) socket.pauseReading();
}

}  // namespace orvanta
