#include "platform/http/server.h"

#include <libsoup/soup.h>

#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "platform/http/gio_support.h"
#include "platform/http/websocket_handshake.h"
#include "platform/http/websocket_protocol.h"

namespace platform::http {

using detail::GErrorHolder;
using detail::GRef;

struct Server::State {
  GRef<SoupServer> soup;
  bool tls = false;
  uint16_t port = 0;
  std::vector<std::pair<std::string, Handler>> routes;
  // Server-side WebSockets, closed by stop().
  std::vector<std::weak_ptr<WebSocket>> sockets;

  const Handler* find(const std::string& path) const {
    const Handler* best = nullptr;
    size_t bestLength = 0;
    for (const auto& [route, handler] : routes) {
      bool matches = route == "/" || path == route ||
                     (path.compare(0, route.size(), route) == 0 &&
                      (route.back() == '/' || path[route.size()] == '/'));
      if (matches && (!best || route.size() > bestLength)) {
        best = &handler;
        bestLength = route.size();
      }
    }
    return best;
  }

  void keep(const std::shared_ptr<WebSocket>& socket) {
    std::erase_if(sockets, [](const std::weak_ptr<WebSocket>& s) { return s.expired(); });
    sockets.push_back(socket);
  }
};

namespace {

Request readRequest(SoupServerMessage* message, bool tls) {
  Request request;
  GUri* uri = soup_server_message_get_uri(message);
  request.method = soup_server_message_get_method(message);
  request.path = g_uri_get_path(uri);
  if (request.path.empty()) request.path = "/";
  if (const char* query = g_uri_get_query(uri)) request.query = query;
  request.headers = detail::collectHeaders(soup_server_message_get_request_headers(message));
  SoupMessageBody* received = soup_server_message_get_request_body(message);
  if (received->length > 0) {
    GBytes* body = soup_message_body_flatten(received);
    gsize size = 0;
    const void* data = g_bytes_get_data(body, &size);
    request.body.assign(static_cast<const char*>(data), size);
    g_bytes_unref(body);
  }
  if (const char* host = soup_server_message_get_remote_host(message)) request.remoteAddress = host;
  if (auto* address = soup_server_message_get_remote_address(message);
      address && G_IS_INET_SOCKET_ADDRESS(address)) {
    request.remotePort = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(address));
  }
  request.scheme = tls ? "https" : "http";
  // (Only a request that asks for an upgrade can be a handshake.)
  request.isWebSocketUpgrade = request.headers.contains("Upgrade") &&
                               detail::isWebSocketHandshake(request.method, request.headers);
  return request;
}

// One request in flight: the message, whether libsoup is done with it, and the wait for the next
// written body piece.
class Exchange {
 public:
  explicit Exchange(GRef<SoupServerMessage> message) : message_(std::move(message)) {
    handlers_[0] =
        g_signal_connect(message_.get(), "finished", G_CALLBACK(&Exchange::onFinished), this);
    handlers_[1] =
        g_signal_connect(message_.get(), "disconnected", G_CALLBACK(&Exchange::onFinished), this);
  }
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;
  ~Exchange() {
    // By id: a search by data walks every handler libsoup has on the message.
    for (gulong handler : handlers_) {
      if (handler != 0) g_signal_handler_disconnect(message_.get(), handler);
    }
    settleWrite(false);
  }

  SoupServerMessage* message() const { return message_.get(); }
  // True once the message is complete or its connection is gone ("finished" or "disconnected"):
  // it must not be touched again.
  bool isFinished() const { return finished_; }
  // Runs `callback` on the main loop once the exchange has finished.
  void whenFinished(std::function<void()> callback) { whenFinished_ = std::move(callback); }

  void unpause() {
    if (!finished_) soup_server_message_unpause(message_.get());
  }

  // Completes with true once the body piece appended next has been written, false when the
  // exchange ended first.
  Future<bool> nextWrite() {
    settleWrite(false);
    if (finished_) return Future<bool>::ready(false);
    // Connected for streamed answers only: a whole answer needs no word of its pieces.
    if (handlers_[2] == 0) {
      handlers_[2] = g_signal_connect(message_.get(), "wrote-chunk",
                                      G_CALLBACK(&Exchange::onWroteChunk), this);
    }
    written_.emplace();
    return written_->future();
  }

  // Ends the exchange by closing the connection: the client sees a broken answer, not a short
  // one.
  void breakOff() {
    if (finished_) return;
    finished_ = true;
    // Shut the socket first: releasing libsoup's writer would otherwise end the chunked body
    // properly.
    if (GSocket* socket = soup_server_message_get_socket(message_.get())) {
      g_socket_shutdown(socket, TRUE, TRUE, nullptr);
    }
    if (GIOStream* stream = soup_server_message_steal_connection(message_.get())) {
      g_io_stream_close(stream, nullptr, nullptr);
      g_object_unref(stream);
    }
    settleWrite(false);
  }

 private:
  void settleWrite(bool written) {
    if (!written_) return;
    Promise<bool> promise = std::move(*written_);
    written_.reset();
    detail::deferToMainLoop([promise, written] { promise.resolve(written); });
  }

  static void onFinished(SoupServerMessage*, gpointer self) {
    auto* exchange = static_cast<Exchange*>(self);
    exchange->finished_ = true;
    exchange->settleWrite(false);
    if (auto callback = std::exchange(exchange->whenFinished_, nullptr)) {
      detail::deferToMainLoop(std::move(callback));
    }
  }
  static void onWroteChunk(SoupServerMessage*, gpointer self) {
    static_cast<Exchange*>(self)->settleWrite(true);
  }

  GRef<SoupServerMessage> message_;
  bool finished_ = false;
  // "finished", "disconnected" and "wrote-chunk" (0: not connected).
  std::array<gulong, 3> handlers_{};
  std::optional<Promise<bool>> written_;
  std::function<void()> whenFinished_;
};

void applyResponseHeaders(SoupServerMessage* message, const Headers& headers, bool keepLength) {
  SoupMessageHeaders* target = soup_server_message_get_response_headers(message);
  for (const auto& [name, value] : headers) {
    if (!isValidHeaderName(name) || !isValidHeaderValue(value)) {
      throw std::invalid_argument("Invalid response header \"" + name + "\"");
    }
    // The server frames the body itself; a length or coding from the handler could contradict it
    // (a HEAD answer keeps the length of the body it describes).
    if (equalsIgnoringCase(name, "Transfer-Encoding")) continue;
    if (equalsIgnoringCase(name, "Content-Length") && !keepLength) continue;
    soup_message_headers_append(target, name.c_str(), value.c_str());
  }
}

Future<void> streamBody(std::shared_ptr<Exchange> exchange, BodySource bodySource,
                        std::optional<std::uint64_t> length) {
  SoupMessageBody* body = soup_server_message_get_response_body(exchange->message());
  soup_message_body_set_accumulate(body, FALSE);
  // The source goes as soon as the exchange ends (the client seen gone, the server stopped), also
  // while it is producing a piece: what it reads from (an upstream answer, a file) ends then
  // rather than after its next piece.
  auto source = std::make_shared<BodySource>(std::move(bodySource));
  exchange->whenFinished([weak = std::weak_ptr<BodySource>(source)] {
    if (auto held = weak.lock()) *held = nullptr;
  });
  exchange->unpause();
  std::uint64_t sent = 0;
  for (;;) {
    std::optional<std::string> piece;
    std::exception_ptr failure;
    try {
      if (!*source) co_return;
      Future<std::optional<std::string>> next = (*source)();
      piece = co_await next;
    } catch (...) {
      failure = std::current_exception();
    }
    if (exchange->isFinished()) co_return;
    if (failure) {
      exchange->breakOff();
      // A source that fails on I/O (a relayed upstream gone) is no fault of the program.
      try {
        std::rethrow_exception(failure);
      } catch (const HttpError&) {
      } catch (...) {
        reportUnobservedError(failure);
      }
      co_return;
    }
    if (!piece && length && sent != *length) {
      // Short of (or past) the announced length: a broken answer, not a short one.
      exchange->breakOff();
      co_return;
    }
    if (!piece) {
      soup_message_body_complete(body);
      exchange->unpause();
      co_return;
    }
    if (piece->empty()) continue;
    sent += piece->size();
    Future<bool> written = exchange->nextWrite();
    soup_message_body_append(body, SOUP_MEMORY_COPY, piece->data(), piece->size());
    piece.reset();
    exchange->unpause();
    if (!co_await written) co_return;
  }
}

// What the upgrade needs once libsoup has written the 101 answer.
struct Upgrade {
  std::weak_ptr<Server::State> state;
  WebSocketHandler handler;
  std::optional<detail::DeflateParameters> deflate;
  std::size_t maxMessage;

  static void destroy(gpointer self, GClosure*) { delete static_cast<Upgrade*>(self); }

  static void complete(SoupServerMessage* message, gpointer self) {
    auto* upgrade = static_cast<Upgrade*>(self);
    std::shared_ptr<Server::State> state = upgrade->state.lock();
    GSocket* socket = soup_server_message_get_socket(message);
    int socketFd = socket && state && !state->tls ? g_socket_get_fd(socket) : -1;
    GIOStream* stolen = soup_server_message_steal_connection(message);
    if (!stolen) return;
    // libsoup keeps what it read past the request's head (less than one of its 8 KiB reads) in a
    // buffer of its own, which one read empties: from then on the socket holds all that follows.
    std::string early(64 * 1024, '\0');
    gssize got = g_pollable_input_stream_read_nonblocking(
        G_POLLABLE_INPUT_STREAM(g_io_stream_get_input_stream(stolen)), early.data(), early.size(),
        nullptr, nullptr);
    early.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    // Reading starts once the handler has the socket, so that a relay can take it over from
    // its first frame.
    std::shared_ptr<WebSocket> webSocket =
        detail::newWebSocket(stolen, detail::WebSocketRole::server, early, upgrade->deflate,
                             socketFd, false, upgrade->maxMessage);
    g_object_unref(stolen);
    if (!state) return;  // stopped meanwhile: the socket closes as it goes
    state->keep(webSocket);
    WebSocketHandler handler = upgrade->handler;
    detail::deferToMainLoop([handler, webSocket] {
      try {
        handler(webSocket);
      } catch (...) {
        reportUnobservedError(std::current_exception());
      }
      detail::startReading(*webSocket);
    });
  }
};

// Answers a handshake with 101 (permessage-deflate when the client offers one the server can
// take and the answer allows it); anything else with 400.
void acceptWebSocket(const std::shared_ptr<Server::State>& state,
                     const std::shared_ptr<Exchange>& exchange, const Response& response) {
  SoupServerMessage* message = exchange->message();
  Headers headers = detail::collectHeaders(soup_server_message_get_request_headers(message));
  if (!detail::isWebSocketHandshake(soup_server_message_get_method(message), headers)) {
    soup_server_message_set_status(message, SOUP_STATUS_BAD_REQUEST, nullptr);
    exchange->unpause();
    return;
  }
  std::optional<std::pair<detail::DeflateParameters, std::string>> deflate;
  std::vector<std::string> offers = headers.getAll("Sec-WebSocket-Extensions");
  if (!offers.empty() && response.webSocketCompression) {
    std::string joined;
    for (const std::string& offer : offers) joined += (joined.empty() ? "" : ", ") + offer;
    deflate = detail::negotiateDeflate(joined);
  }
  applyResponseHeaders(message, response.headers, false);
  soup_server_message_set_status(message, SOUP_STATUS_SWITCHING_PROTOCOLS, nullptr);
  SoupMessageHeaders* answer = soup_server_message_get_response_headers(message);
  soup_message_headers_replace(answer, "Upgrade", "websocket");
  soup_message_headers_replace(answer, "Connection", "Upgrade");
  soup_message_headers_replace(
      answer, "Sec-WebSocket-Accept",
      detail::webSocketAccept(*headers.get("Sec-WebSocket-Key")).c_str());
  if (deflate) {
    soup_message_headers_replace(answer, "Sec-WebSocket-Extensions", deflate->second.c_str());
  }
  auto* upgrade = new Upgrade{state, response.webSocketHandler,
                              deflate ? std::optional(deflate->first) : std::nullopt,
                              response.webSocketMaxMessage};
  g_signal_connect_data(message, "wrote-informational", G_CALLBACK(&Upgrade::complete), upgrade,
                        &Upgrade::destroy, GConnectFlags(0));
  exchange->unpause();
}

// Sets a whole answer (no streamed body, no upgrade) on `message`; one whose headers cannot be
// sent becomes a 500 with an empty body.
void setAnswer(SoupServerMessage* message, const Response& response, bool head) {
  try {
    soup_server_message_set_status(message, static_cast<guint>(response.status), nullptr);
    applyResponseHeaders(message, response.headers, head);
  } catch (...) {
    reportUnobservedError(std::current_exception());
    soup_message_headers_clear(soup_server_message_get_response_headers(message));
    soup_server_message_set_status(message, SOUP_STATUS_INTERNAL_SERVER_ERROR, nullptr);
    return;
  }
  if (!response.body.empty()) {
    soup_message_body_append(soup_server_message_get_response_body(message), SOUP_MEMORY_COPY,
                             response.body.data(), response.body.size());
  }
}

// Answers the paused `message` once `answer` is there.
Future<void> serve(std::shared_ptr<Server::State> state, GRef<SoupServerMessage> message,
                   Future<Response> answer, bool head) {
  auto exchange = std::make_shared<Exchange>(std::move(message));
  std::optional<Response> response;
  try {
    response = co_await answer;
  } catch (...) {
    reportUnobservedError(std::current_exception());
  }
  // The future holds a copy of the answer, its body source included, which must go when the
  // exchange lets go of its own.
  answer = Future<Response>();
  if (exchange->isFinished()) co_return;
  SoupServerMessage* msg = exchange->message();
  if (!response) {
    soup_server_message_set_status(msg, SOUP_STATUS_INTERNAL_SERVER_ERROR, nullptr);
    exchange->unpause();
    co_return;
  }
  if (!response->bodySource && !response->webSocketHandler) {
    setAnswer(msg, *response, head);
    exchange->unpause();
    co_return;
  }
  try {
    if (response->webSocketHandler) {
      acceptWebSocket(state, exchange, *response);
      co_return;
    }
    soup_server_message_set_status(msg, static_cast<guint>(response->status), nullptr);
    applyResponseHeaders(msg, response->headers, head);
  } catch (...) {
    reportUnobservedError(std::current_exception());
    soup_message_headers_clear(soup_server_message_get_response_headers(msg));
    soup_server_message_set_status(msg, SOUP_STATUS_INTERNAL_SERVER_ERROR, nullptr);
    exchange->unpause();
    co_return;
  }
  SoupMessageHeaders* headers = soup_server_message_get_response_headers(msg);
  if (response->streamedLength) {
    soup_message_headers_set_content_length(headers,
                                            static_cast<goffset>(*response->streamedLength));
  } else {
    soup_message_headers_set_encoding(headers, SOUP_ENCODING_CHUNKED);
  }
  co_await streamBody(exchange, std::move(response->bodySource), response->streamedLength);
}

void onRequest(SoupServer*, SoupServerMessage* message, const char*, GHashTable*, gpointer data) {
  std::shared_ptr<Server::State> state = static_cast<std::weak_ptr<Server::State>*>(data)->lock();
  if (!state) {
    soup_server_message_set_status(message, SOUP_STATUS_SERVICE_UNAVAILABLE, nullptr);
    return;
  }
  Request request = readRequest(message, state->tls);
  const Handler* route = state->find(request.path);
  if (!route) {
    soup_server_message_set_status(message, SOUP_STATUS_NOT_FOUND, nullptr);
    return;
  }
  const bool head = request.method == "HEAD";
  // A copy: the handler may change the routes.
  Handler handler = *route;
  Future<Response> answer;
  try {
    answer = handler(std::move(request));
  } catch (...) {
    answer = Future<Response>::failed(std::current_exception());
  }
  // Most answers are there at once: they go out from here, without pausing the message and
  // watching it until the answer comes.
  if (answer.isDone() && !answer.hasError()) {
    Response response = platform::detail::FutureAccess::take(std::move(answer));
    if (!response.bodySource && !response.webSocketHandler) {
      setAnswer(message, response, head);
      return;
    }
    answer = Future<Response>::ready(std::move(response));
  }
  soup_server_message_pause(message);
  spawn(serve(state, GRef<SoupServerMessage>::retain(message), std::move(answer), head));
}

void deleteWeakState(gpointer data) { delete static_cast<std::weak_ptr<Server::State>*>(data); }

}  // namespace

Server::Server() : Server(ServerOptions()) {}

Server::Server(ServerOptions options) : state_(std::make_shared<State>()) {
  GTlsCertificate* certificate = nullptr;
  if (!options.tlsCertificateFile.empty()) {
    GErrorHolder error;
    certificate = g_tls_certificate_new_from_files(options.tlsCertificateFile.c_str(),
                                                   options.tlsKeyFile.c_str(), error.out());
    if (!certificate) {
      throw HttpError(HttpErrorKind::tls, "Cannot read the TLS certificate " +
                                              options.tlsCertificateFile + ": " + error.message());
    }
  }
  // Raw paths: handlers see the path as it arrived, escapes and all.
  state_->soup = GRef<SoupServer>::adopt(static_cast<SoupServer*>(
      g_object_new(SOUP_TYPE_SERVER, "raw-paths", TRUE, "tls-certificate", certificate, nullptr)));
  state_->tls = certificate != nullptr;
  if (certificate) g_object_unref(certificate);
  soup_server_add_handler(state_->soup.get(), nullptr, &onRequest, new std::weak_ptr<State>(state_),
                          &deleteWeakState);
}

Server::~Server() {
  stop();
  soup_server_remove_handler(state_->soup.get(), nullptr);
}

void Server::route(std::string path, Handler handler) {
  if (path.empty()) path = "/";
  for (auto& [route, existing] : state_->routes) {
    if (route == path) {
      existing = std::move(handler);
      return;
    }
  }
  state_->routes.emplace_back(std::move(path), std::move(handler));
}

uint16_t Server::listen(BindAddress address, uint16_t port) {
  if (isListening()) throw std::logic_error("Server::listen while listening");
  const char* host = address == BindAddress::loopback ? "127.0.0.1" : "0.0.0.0";
  GSocketAddress* socketAddress = g_inet_socket_address_new_from_string(host, port);
  GErrorHolder error;
  gboolean bound = soup_server_listen(
      state_->soup.get(), socketAddress,
      state_->tls ? SOUP_SERVER_LISTEN_HTTPS : SoupServerListenOptions(0), error.out());
  g_object_unref(socketAddress);
  if (!bound) {
    throw HttpError(HttpErrorKind::connectFailed, std::string("Cannot listen on ") + host + ":" +
                                                      std::to_string(port) + ": " +
                                                      error.message());
  }
  GSList* listeners = soup_server_get_listeners(state_->soup.get());
  GSocketAddress* local = g_socket_get_local_address(G_SOCKET(listeners->data), nullptr);
  g_slist_free(listeners);
  state_->port = local ? g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(local)) : port;
  if (local) g_object_unref(local);
  return state_->port;
}

void Server::stop() {
  std::vector<std::weak_ptr<WebSocket>> sockets = std::move(state_->sockets);
  state_->sockets.clear();
  for (const auto& weak : sockets) {
    if (auto socket = weak.lock()) socket->close(detail::kCloseGoingAway);
  }
  soup_server_disconnect(state_->soup.get());
  state_->port = 0;
}

bool Server::isListening() const { return state_->port != 0; }

uint16_t Server::port() const { return state_->port; }

std::string Server::localUrl() const {
  return std::string(state_->tls ? "https" : "http") +
         "://127.0.0.1:" + std::to_string(state_->port);
}

}  // namespace platform::http
