// Server's exchanges: a request's body as its handler reads it, the handler run, and its answer
// written through the connection (whole, streamed in slices, or the upgrade to a WebSocket).

#include "platform/http/server/server_connection.h"

#include <arpa/inet.h>
#include <gio/gio.h>

#include <utility>

#include "platform/async/frame.h"
#include "platform/async/loop_slice.h"
#include "platform/http/gio_support.h"
#include "platform/http/network_interfaces.h"
#include "platform/http/server/response_head.h"
#include "platform/http/websocket/websocket_handshake.h"
#include "platform/http/websocket/websocket_protocol.h"

namespace platform::http {

namespace detail {

namespace {

// A streamed answer's source is pulled again once its unsent bytes are down to this.
constexpr std::size_t kSendLowMark = kServerSendHighMark / 4;

Response statusOnly(int status) {
  Response response;
  response.status = status;
  return response;
}

RequestBodyError closedError() {
  return RequestBodyError(HttpErrorKind::protocol, "the connection closed", std::nullopt);
}

}  // namespace

// --- Request bodies ---

namespace {

// The next piece of request `number`'s body that has arrived: a piece, or an empty optional at
// the end; none while the next bytes are still to come. Throws HttpError when the body cannot be
// read.
std::optional<std::optional<std::string>> arrivedBodyPiece(ServerConnection& connection,
                                                           std::uint64_t number) {
  if (connection.requestNumber() != number) return std::optional<std::string>();
  if (connection.isClosed() || connection.bodyFailed()) throw connection.bodyError();
  std::string piece;
  switch (connection.reader().readBody(piece, kBodyPiece)) {
    case RequestReader::Status::fault:
      connection.failBody(
          RequestBodyError(HttpErrorKind::protocol, "the request body is malformed", 400));
      throw connection.bodyError();
    case RequestReader::Status::done:
      connection.updateWatch();
      if (piece.empty()) return std::optional<std::string>();
      return std::optional<std::string>(std::move(piece));
    case RequestReader::Status::incomplete:
      break;
  }
  return std::nullopt;
}

}  // namespace

Future<std::optional<std::string>> nextBodyPiece(std::shared_ptr<ServerConnection> connection,
                                                 std::uint64_t number) {
  for (;;) {
    if (connection->requestNumber() == number) connection->sendContinueIfAwaited();
    if (std::optional<std::optional<std::string>> piece = arrivedBodyPiece(*connection, number)) {
      co_return std::move(*piece);
    }
    co_await connection->bodyArrival();
  }
}

std::logic_error readAfterAnswer() {
  return std::logic_error("The request body is read after its answer was sent");
}

namespace {

// What a read of a body gets once its handler has given it up.
HttpError givenUp() { return HttpError(HttpErrorKind::cancelled, "the request body was given up"); }

// The body of a request on a route that streams it.
class ServerBodyReader final : public BodyReader {
 public:
  ServerBodyReader(std::weak_ptr<ServerConnection> connection, std::uint64_t number)
      : connection_(std::move(connection)), number_(number) {}

  Future<std::optional<std::string>> next() override {
    std::shared_ptr<ServerConnection> connection = connection_.lock();
    if (!connection) {
      return Future<std::optional<std::string>>::failed(std::make_exception_ptr(closedError()));
    }
    if (connection->answered(number_)) {
      return Future<std::optional<std::string>>::failed(std::make_exception_ptr(readAfterAnswer()));
    }
    if (cancelled_) {
      return Future<std::optional<std::string>>::failed(std::make_exception_ptr(givenUp()));
    }
    Future<std::optional<std::string>> piece = nextBodyPiece(connection, number_);
    return piece;
  }

  std::optional<std::optional<std::string>> nextArrived() override {
    std::shared_ptr<ServerConnection> connection = connection_.lock();
    if (!connection) throw closedError();
    if (connection->answered(number_)) throw readAfterAnswer();
    if (cancelled_) throw givenUp();
    connection->sendContinueIfAwaited();
    return arrivedBodyPiece(*connection, number_);
  }

  bool atEnd() const override {
    std::shared_ptr<ServerConnection> connection = connection_.lock();
    return !connection || connection->requestNumber() != number_ ||
           connection->reader().bodyEnded();
  }

  void cancel() override {
    cancelled_ = true;
    std::shared_ptr<ServerConnection> connection = connection_.lock();
    if (connection && !connection->answered(number_)) {
      connection->abandonBodyWait(std::make_exception_ptr(givenUp()));
    }
  }

 private:
  std::weak_ptr<ServerConnection> connection_;
  std::uint64_t number_;
  bool cancelled_ = false;
};

// Reads a body whole for a route that takes it so: the bytes, or none once there are more than
// `limit`.
Future<std::optional<std::string>> readWhole(std::shared_ptr<ServerConnection> connection,
                                             std::uint64_t number, std::size_t limit) {
  std::string body;
  while (std::optional<std::string> piece = co_await nextBodyPiece(connection, number)) {
    if (body.size() + piece->size() > limit) co_return std::nullopt;
    body += *piece;
  }
  co_return body;
}

// --- Answers ---

// One of the server's WebSockets, counted from the upgrade request's head until the request is
// answered otherwise or its WebSocket has closed: in all, and by its peer's address unless that
// is loopback.
class WebSocketSlot {
 public:
  WebSocketSlot(const std::shared_ptr<Server::State>& server, in_addr_t peer)
      : server_(server), peer_(peer), byPeer_(!isLoopbackIpv4(ntohl(peer))) {
    ++server->webSockets;
    if (byPeer_) ++server->webSocketsByPeer[peer_];
  }
  ~WebSocketSlot() {
    std::shared_ptr<Server::State> server = server_.lock();
    if (!server) return;
    --server->webSockets;
    if (byPeer_) {
      auto held = server->webSocketsByPeer.find(peer_);
      if (--held->second == 0) server->webSocketsByPeer.erase(held);
    }
  }
  WebSocketSlot(const WebSocketSlot&) = delete;
  WebSocketSlot& operator=(const WebSocketSlot&) = delete;

 private:
  std::weak_ptr<Server::State> server_;
  in_addr_t peer_;
  bool byPeer_;
};

Future<void> holdUntilClosed(Future<void> closed, std::shared_ptr<WebSocketSlot> slot) {
  co_await closed;
  slot.reset();
}

// What the request's answer needs of its request once the handler has it.
struct AnsweredRequest {
  bool isHead = false;
  bool keepAlive = true;
  int minorVersion = 1;
  // For an upgrade: the request's method and headers, and its place among the WebSockets.
  std::string method;
  Headers headers;
  std::shared_ptr<WebSocketSlot> webSocketSlot;
};

Future<void> respond(std::shared_ptr<ServerConnection> connection, Response response,
                     AnsweredRequest requested);

// Builds an answer's head with `build`: false when it threw (reported, and the caller answers 500
// instead; a coroutine cannot co_await inside a catch block).
template <class Build>
bool headBuilt(Build&& build) {
  try {
    build();
    return true;
  } catch (...) {
    reportUnobservedError(std::current_exception());
    return false;
  }
}

Future<void> upgrade(std::shared_ptr<ServerConnection> connection, Response response,
                     AnsweredRequest requested) {
  std::optional<std::pair<DeflateParameters, std::string>> deflate;
  std::vector<std::string> offers = requested.headers.getAll("Sec-WebSocket-Extensions");
  if (!offers.empty() && response.webSocketCompression) {
    std::string joined;
    for (const std::string& offer : offers) joined += (joined.empty() ? "" : ", ") + offer;
    deflate = negotiateDeflate(joined);
  }
  std::string head = statusLine(101);
  if (!headBuilt([&] { head += upgradeHeadLines(response.headers); })) {
    Response failed = statusOnly(500);
    co_await respond(connection, std::move(failed), std::move(requested));
    co_return;
  }
  head += "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
          webSocketAccept(*requested.headers.get("Sec-WebSocket-Key")) + "\r\n";
  if (deflate) head += "Sec-WebSocket-Extensions: " + deflate->second + "\r\n";
  head += "\r\n";
  connection->decideKeepAlive(false);
  connection->send(std::move(head));
  bool sent = co_await connection->whenUnsentAtMost(0);
  if (!sent) co_return;
  std::shared_ptr<Server::State> server = connection->server();
  std::string early;
  int fd = connection->release(early);
  GErrorHolder error;
  GSocket* socket = g_socket_new_from_fd(fd, error.out());
  if (!socket) {
    ::close(fd);
    co_return;
  }
  GSocketConnection* stream = g_socket_connection_factory_create_connection(socket);
  g_object_unref(socket);
  // Reading starts once the handler has the socket, so that a relay can take it over from its
  // first frame.
  std::shared_ptr<WebSocket> webSocket =
      newWebSocket(G_IO_STREAM(stream), WebSocketRole::server, early,
                   deflate ? std::optional(deflate->first) : std::nullopt, fd, false,
                   response.webSocketMaxMessage);
  g_object_unref(stream);
  if (!server) co_return;  // stopped meanwhile: the socket closes as it goes
  server->keep(webSocket);
  spawn(holdUntilClosed(webSocket->closed(), std::move(requested.webSocketSlot)));
  try {
    response.webSocketHandler(webSocket);
  } catch (...) {
    reportUnobservedError(std::current_exception());
  }
  startReading(*webSocket);
}

Future<void> respond(std::shared_ptr<ServerConnection> connection, Response response,
                     AnsweredRequest requested) {
  if (response.webSocketHandler) {
    if (!isWebSocketHandshake(requested.method, requested.headers)) {
      response = statusOnly(400);
    } else if (connection->isStopping()) {
      // (The server stopped while the handler ran: no WebSocket outlives it.)
      response = statusOnly(503);
    } else {
      co_await upgrade(connection, std::move(response), std::move(requested));
      co_return;
    }
  }
  const bool streamed = static_cast<bool>(response.bodySource);
  const std::optional<std::uint64_t> bodyLength =
      streamed ? response.streamedLength : std::optional<std::uint64_t>(response.body.size());
  AnswerHead head;
  if (!headBuilt([&] {
        AnswerHeadInput input;
        input.status = response.status;
        input.headers = &response.headers;
        input.bodyLength = bodyLength;
        input.headRequest = requested.isHead;
        input.minorVersion = requested.minorVersion;
        input.dateLine = currentDateLine();
        head = answerHead(input);
      })) {
    Response failed = statusOnly(500);
    co_await respond(connection, std::move(failed), std::move(requested));
    co_return;
  }
  if (head.closes) connection->setCloseAfterAnswer();
  connection->decideKeepAlive(requested.keepAlive);
  head.text += endOfHead(connection->closeAfterAnswer(), requested.minorVersion);
  const bool bodyless = head.framing == BodyFraming::none;
  const bool chunked = head.framing == BodyFraming::chunked;
  const std::optional<std::uint64_t> length =
      head.framing == BodyFraming::length ? bodyLength : std::nullopt;

  if (!streamed || bodyless) {
    connection->send(std::move(head.text), bodyless ? std::string() : std::move(response.body));
    response = Response();
    bool sent = co_await connection->whenUnsentAtMost(0);
    if (sent) connection->finishRequest();
    co_return;
  }
  connection->send(std::move(head.text));
  connection->answerSource() = std::make_shared<BodySource>(std::move(response.bodySource));
  response = Response();
  std::uint64_t sent = 0;
  LoopSlice slice;
  for (;;) {
    if (connection->unsent() >= kServerSendHighMark) {
      bool room = co_await connection->whenUnsentAtMost(kSendLowMark);
      if (!room) co_return;
    }
    std::shared_ptr<BodySource> source = connection->answerSource();
    if (!source || !*source) co_return;
    std::optional<std::string> piece;
    std::exception_ptr failure;
    try {
      Future<std::optional<std::string>> next = (*source)();
      // (Held only by the connection while the piece is made, so that a close drops it.)
      source.reset();
      piece = co_await std::move(next);
    } catch (...) {
      failure = std::current_exception();
    }
    if (connection->isClosed()) co_return;
    if (failure) {
      // A broken answer, not a short one. A source that fails on I/O (a relayed upstream gone)
      // is no fault of the program.
      connection->drop("the answer's source failed");
      try {
        std::rethrow_exception(failure);
      } catch (const HttpError&) {
      } catch (...) {
        reportUnobservedError(failure);
      }
      co_return;
    }
    if (!piece) {
      if (length && sent != *length) {
        connection->drop("the answer ended short of its length");
        co_return;
      }
      if (chunked) connection->send("0\r\n\r\n");
      break;
    }
    const std::size_t size = piece->size();
    if (size > 0) {
      sent += size;
      if (length && sent > *length) {
        connection->drop("the answer ran past its length");
        co_return;
      }
      if (chunked) {
        connection->send(chunkSizeLine(size), std::move(*piece), "\r\n");
      } else {
        connection->send(std::move(*piece));
      }
    }
    // A source whose pieces are there at once, to a client that takes all: the main loop gets
    // its turns all the same.
    if (slice.spend(size)) co_await loopTurn();
  }
  connection->answerSource().reset();
  bool flushed = co_await connection->whenUnsentAtMost(0);
  if (flushed) connection->finishRequest();
}

}  // namespace

Future<void> serveRequest(std::shared_ptr<ServerConnection> connection, RequestHead head) {
  std::shared_ptr<Server::State> server = connection->server();
  if (!server) {
    connection->drop();
    co_return;
  }
  const std::uint64_t number = connection->requestNumber();
  Request request;
  request.method = std::move(head.method);
  request.path = std::move(head.path);
  request.query = std::move(head.query);
  request.headers = std::move(head.headers);
  request.contentLength = head.framing == BodyFraming::chunked
                              ? std::nullopt
                              : std::optional<std::uint64_t>(head.contentLength);
  request.cancelled = connection->cancellation();
  request.remoteAddress = connection->peerAddress();
  request.remotePort = connection->peerPort();
  request.peerOwner = connection->peerOwner();
  // (Only a request that asks for an upgrade, and has no body, can be a handshake.)
  request.isWebSocketUpgrade = head.framing == BodyFraming::none &&
                               request.headers.contains("Upgrade") &&
                               isWebSocketHandshake(request.method, request.headers);
  AnsweredRequest requested;
  requested.isHead = request.method == "HEAD";
  requested.keepAlive = head.keepAlive;
  requested.minorVersion = head.minorVersion;
  if (request.isWebSocketUpgrade) {
    requested.method = request.method;
    requested.headers = request.headers;
  }

  Future<Response> answer;
  const Server::State::Route* route = server->find(request.path);
  if (!route) {
    answer = Future<Response>::ready(statusOnly(404));
  } else {
    // Copies: the handler may change the routes.
    Handler handler = route->handler;
    RouteOptions options = route->options;
    std::optional<int> refusal;
    if (request.isWebSocketUpgrade) {
      // Past the cap, or past its peer's share, the handler does not run: no relay opens its
      // upstream socket either.
      if (server->webSockets >= server->maxWebSockets ||
          server->peerAtItsWebSocketShare(connection->peerIp())) {
        refusal = 503;
      } else {
        requested.webSocketSlot = std::make_shared<WebSocketSlot>(server, connection->peerIp());
      }
    }
    server.reset();
    if (head.framing != BodyFraming::none) {
      if (options.streamBody) {
        request.bodyReader = std::make_shared<ServerBodyReader>(connection, number);
      } else if (head.framing == BodyFraming::length && head.contentLength > options.bodyLimit) {
        refusal = 413;
      } else {
        std::optional<std::string> body;
        std::optional<int> unreadable;
        try {
          body = co_await readWhole(connection, number, options.bodyLimit);
        } catch (const RequestBodyError& error) {
          unreadable = error.status();
        }
        if (connection->isClosed()) co_return;
        if (unreadable) {
          refusal = *unreadable;
        } else if (!body) {
          refusal = 413;
        } else {
          request.body = std::move(*body);
        }
      }
    }
    if (refusal) {
      answer = Future<Response>::ready(statusOnly(*refusal));
    } else {
      try {
        answer = handler(std::move(request));
      } catch (...) {
        answer = Future<Response>::failed(std::current_exception());
      }
    }
  }
  std::optional<Response> response;
  try {
    response = co_await std::move(answer);
  } catch (const RequestBodyError& error) {
    // The client's fault, not the handler's: answered as the body's failure says.
    response = statusOnly(error.status().value_or(400));
  } catch (...) {
    reportUnobservedError(std::current_exception());
  }
  // The future holds a copy of the answer, its body source included, which must go when the
  // connection lets go of its own.
  answer = Future<Response>();
  if (connection->isClosed()) co_return;
  // (A named answer: g++ 12 mishandles a temporary made inside a co_await expression.)
  Response answered = response ? std::move(*response) : statusOnly(500);
  response.reset();
  co_await respond(connection, std::move(answered), std::move(requested));
}

}  // namespace detail

Future<std::optional<std::string>> readRequestBody(std::shared_ptr<BodyReader> body,
                                                   std::optional<std::uint64_t> announced,
                                                   std::size_t limit) {
  if (!body) co_return std::string();
  if (announced && *announced > limit) co_return std::nullopt;
  std::string whole;
  while (std::optional<std::string> piece = co_await body->next()) {
    if (whole.size() + piece->size() > limit) co_return std::nullopt;
    whole += *piece;
  }
  co_return whole;
}

Future<std::optional<std::string>> Request::readBody(std::size_t limit) const {
  return readRequestBody(bodyReader, contentLength, limit);
}

}  // namespace platform::http
