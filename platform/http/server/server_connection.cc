// Server's connections: reading requests, running their handlers, writing their answers, the
// time-outs, keep-alive and the hand-over of an upgraded socket.

#include "platform/http/server/server_connection.h"

#include <arpa/inet.h>
#include <gio/gio.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/async/frame.h"
#include "platform/async/loop_slice.h"
#include "platform/http/gio_support.h"
#include "platform/http/server/response_head.h"
#include "platform/http/websocket/websocket_handshake.h"
#include "platform/http/websocket/websocket_protocol.h"

namespace platform::http {

namespace detail {

namespace {

// The largest body of a kept-alive request that is read and dropped when its answer did not read
// it; a longer one closes the connection instead.
constexpr std::size_t kDiscardLimit = 64 * 1024;
// The largest piece a body read yields.
constexpr std::size_t kBodyPiece = 64 * 1024;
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

// --- The connection ---

ServerConnection::ServerConnection(std::weak_ptr<Server::State> server, int fd,
                                   const sockaddr_in& peer)
    : server_(std::move(server)), fd_(fd) {
  char address[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &peer.sin_addr, address, sizeof address);
  peerAddress_ = address;
  peerIp_ = peer.sin_addr.s_addr;
  peerPort_ = ntohs(peer.sin_port);
}

ServerConnection::~ServerConnection() {
  if (source_) {
    g_source_destroy(&source_->base);
    g_source_unref(&source_->base);
  }
  if (fd_ >= 0) ::close(fd_);
}

void ServerConnection::start(SteadyTime now, SteadyTime waitingSince) {
  static GSourceFuncs funcs = {nullptr, nullptr, &ServerConnection::dispatch, nullptr, nullptr,
                               nullptr};
  source_ = reinterpret_cast<WatchSource*>(g_source_new(&funcs, sizeof(WatchSource)));
  source_->owner = this;
  watched_ = G_IO_IN;
  tag_ = g_source_add_unix_fd(&source_->base, fd_, watched_);
  // Nothing it runs starts a main loop: GLib then leaves the descriptor in its poll set during
  // each dispatch instead of taking it out and back in (a wake-up of the loop each time).
  g_source_set_can_recurse(&source_->base, TRUE);
  g_source_attach(&source_->base, nullptr);
  waitingSince_ = waitingSince;
  if (auto server = server_.lock()) readDeadline_ = now + server->options.idleTimeout;
  armDeadline();
  // A client's head has mostly come with its connect: read now, so that the connection is known to
  // be busy before a newcomer could take its slot.
  if (!receive()) {
    drop();
    return;
  }
  startRequestIfHeadArrived();
  // One that has sent nothing yet holds no buffer while it waits.
  if (phase_ == Phase::reading && reader_.buffered().empty()) reader_.release();
}

SteadyTime ServerConnection::now() const { return std::chrono::steady_clock::now(); }

gboolean ServerConnection::dispatch(GSource* source, GSourceFunc, gpointer) {
  ServerConnection* self = reinterpret_cast<WatchSource*>(source)->owner;
  std::shared_ptr<ServerConnection> keep = self->shared_from_this();
  if (GIOCondition condition = g_source_query_unix_fd(source, self->tag_)) self->onEvent(condition);
  gint64 ready = g_source_get_ready_time(source);
  if (self->source_ && ready >= 0 && ready <= g_source_get_time(source)) self->onDeadline();
  return G_SOURCE_CONTINUE;
}

void ServerConnection::watch(GIOCondition condition) {
  if (!source_ || condition == watched_) return;
  watched_ = condition;
  g_source_modify_unix_fd(&source_->base, tag_, condition);
}

void ServerConnection::updateWatch() {
  if (phase_ == Phase::closed) return;
  int condition = 0;
  if (!out_.empty()) condition |= G_IO_OUT;
  // While a request runs, its further bytes (body, pipelined requests) are read only while they
  // fit: reading more waits for the handler, and the client waits with it.
  if (!readEnded_ && (phase_ != Phase::handling || reader_.canTake())) condition |= G_IO_IN;
  watch(GIOCondition(condition));
}

bool ServerConnection::isIdle() const {
  // Kept alive after an answer, and no next request begun (a new connection has its chance).
  return phase_ == Phase::reading && requestNumber_ > 0 && out_.empty() && !reader_.headStarted();
}

void ServerConnection::onEvent(GIOCondition condition) {
  if (condition & G_IO_ERR) {
    drop("the connection failed");
    return;
  }
  // After the client's last byte, a hang-up is a reset: the client is gone.
  if ((condition & G_IO_HUP) && readEnded_ && phase_ == Phase::handling) {
    drop("the client is gone");
    return;
  }
  if (condition & G_IO_OUT) flush();
  if (phase_ == Phase::closed || !(condition & (G_IO_IN | G_IO_HUP))) return;
  // A hang-up that nothing can be read behind: the client is gone.
  if ((condition & G_IO_HUP) && !reader_.canTake() && phase_ != Phase::lingering) {
    drop("the client closed the connection");
    return;
  }
  switch (phase_) {
    case Phase::reading:
      if (!receive()) {
        drop();
        return;
      }
      startRequestIfHeadArrived();
      return;
    case Phase::handling:
      // The request's body or what the client sends next.
      if (!receive()) {
        if (readEnded_) {
          onEndOfInput();
        } else {
          drop("the client closed the connection");
        }
        return;
      }
      settleBodyWait();
      updateWatch();
      return;
    case Phase::lingering: {
      char scrap[16 * 1024];
      for (int i = 0; i < 4; ++i) {
        ssize_t got = ::recv(fd_, scrap, sizeof scrap, 0);
        if (got > 0) continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
        drop();
        return;
      }
      return;
    }
    case Phase::closed:
      return;
  }
}

void ServerConnection::onEndOfInput() {
  // A client that half-closes after its request still reads the answer (RFC 9112 9.6): a whole
  // request is answered, and the connection closes after it. A body cut short fails its read
  // (bodyArrival). An answer that waits for its source, though, has lost its reader: a client
  // that closes while the answer streams is gone.
  if (answerStarted_ && out_.empty()) {
    drop("the client closed the connection");
    return;
  }
  // Whether the client has closed its socket or only its sending side looks the same from here
  // until bytes go to it: a closed socket answers them with a reset. Before the answer to a
  // whole request, an HTTP/1.1 client (which must read any 1xx answer) is sent "100 Continue" to
  // tell the two apart, so that a client gone is seen at once (onEvent) while one still reading
  // waits for its answer.
  if (!answerStarted_ && minorVersion_ == 1 && !probed_ && reader_.bodyEnded()) {
    probed_ = true;
    continueSent_ = true;
    send("HTTP/1.1 100 Continue\r\n\r\n");
    if (phase_ == Phase::closed) return;
  }
  settleBodyWait();
  updateWatch();
}

bool ServerConnection::receive() {
  if (!reader_.canTake()) return true;
  // A head seldom needs more than 16 KiB; a body is read in pieces of up to 64 KiB.
  std::span<char> space = reader_.space(phase_ == Phase::handling ? kBodyPiece : 16 * 1024);
  for (;;) {
    ssize_t got = ::recv(fd_, space.data(), space.size(), 0);
    if (got > 0) {
      reader_.commit(static_cast<std::size_t>(got));
      return true;
    }
    if (got == 0) {
      readEnded_ = true;
      return false;
    }
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK;
  }
}

void ServerConnection::startRequestIfHeadArrived() {
  pendingTurn_ = false;
  if (phase_ != Phase::reading) return;
  RequestHead head;
  switch (reader_.readHead(head)) {
    case RequestReader::Status::incomplete:
      // (Only after the client's half-close: a head it will never finish.)
      if (readEnded_) {
        drop();
        return;
      }
      if (!headDeadlineSet_ && reader_.headStarted()) {
        if (auto server = server_.lock()) readDeadline_ = now() + server->options.headTimeout;
        armDeadline();
        headDeadlineSet_ = true;
        // A kept-alive connection's next head has begun: its grace starts now.
        if (requestNumber_ > 0) waitingSince_ = now();
      }
      return;
    case RequestReader::Status::fault:
      answerFault(reader_.fault());
      return;
    case RequestReader::Status::done:
      break;
  }
  phase_ = Phase::handling;
  headDeadlineSet_ = false;
  readDeadline_.reset();
  ++requestNumber_;
  minorVersion_ = head.minorVersion;
  closeAfter_ = false;
  answerStarted_ = false;
  continueSent_ = false;
  expectContinue_ = head.expectContinue;
  spawn(serveRequest(shared_from_this(), std::move(head)));
}

// A request that cannot be read gets its status, and the connection closes.
Future<void> finishRequestOnceSent(std::shared_ptr<ServerConnection> connection) {
  bool sent = co_await connection->whenUnsentAtMost(0);
  if (sent) connection->finishRequest();
}

void ServerConnection::answerFault(int status) {
  phase_ = Phase::handling;
  readDeadline_.reset();
  closeAfter_ = true;
  answerStarted_ = true;
  send(refusalHead(status, currentDateLine()));
  spawn(finishRequestOnceSent(shared_from_this()));
}

void ServerConnection::send(std::string bytes) { send(std::move(bytes), std::string()); }

void ServerConnection::send(std::string head, std::string body, std::string tail) {
  if (phase_ == Phase::closed) return;
  for (std::string* part : {&head, &body, &tail}) {
    if (part->empty()) continue;
    unsent_ += part->size();
    out_.push_back(std::move(*part));
  }
  flush();
}

void ServerConnection::flush() {
  if (flushing_ || phase_ == Phase::closed) return;
  flushing_ = true;
  bool progress = false;
  while (!out_.empty()) {
    iovec parts[16];
    int count = 0;
    for (auto it = out_.begin(); it != out_.end() && count < 16; ++it, ++count) {
      std::size_t skip = count == 0 ? sentOfFront_ : 0;
      parts[count].iov_base = it->data() + skip;
      parts[count].iov_len = it->size() - skip;
    }
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = static_cast<std::size_t>(count);
    ssize_t sent = ::sendmsg(fd_, &message, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      flushing_ = false;
      drop("the client is gone");
      return;
    }
    progress = progress || sent > 0;
    auto left = static_cast<std::size_t>(sent);
    unsent_ -= left;
    while (left > 0) {
      std::size_t rest = out_.front().size() - sentOfFront_;
      if (left < rest) {
        sentOfFront_ += left;
        break;
      }
      left -= rest;
      out_.pop_front();
      sentOfFront_ = 0;
    }
  }
  flushing_ = false;
  if (out_.empty()) {
    writeDeadline_.reset();
  } else if (progress || !writeDeadline_) {
    if (auto server = server_.lock()) writeDeadline_ = now() + server->options.sendTimeout;
    armDeadline();
  }
  updateWatch();
  settleDrain();
}

Future<bool> ServerConnection::whenUnsentAtMost(std::size_t mark) {
  if (phase_ == Phase::closed) return Future<bool>::ready(false);
  if (unsent_ <= mark) return Future<bool>::ready(true);
  drainWait_.emplace(mark, Promise<bool>());
  return drainWait_->second.future();
}

void ServerConnection::settleDrain() {
  if (!drainWait_ || unsent_ > drainWait_->first) return;
  Promise<bool> promise = std::move(drainWait_->second);
  drainWait_.reset();
  promise.resolve(true);
}

void ServerConnection::settleBodyWait() {
  if (!bodyWait_) return;
  Promise<void> promise = std::move(*bodyWait_);
  bodyWait_.reset();
  readDeadline_.reset();
  promise.resolve();
}

Future<void> ServerConnection::bodyArrival() {
  if (phase_ == Phase::closed || bodyError_) {
    return Future<void>::failed(std::make_exception_ptr(bodyError()));
  }
  if (bodyWait_) {
    // One read at a time (BodyReader): a second one would take the first one's place.
    return Future<void>::failed(std::make_exception_ptr(
        std::logic_error("The request body is being read already")));
  }
  if (readEnded_) {
    failBody(RequestBodyError(HttpErrorKind::protocol,
                              "the client ended its request before the end of its body", 400));
    return Future<void>::failed(std::make_exception_ptr(bodyError()));
  }
  bodyWait_.emplace();
  if (auto server = server_.lock()) readDeadline_ = now() + server->options.bodyTimeout;
  armDeadline();
  updateWatch();
  return bodyWait_->future();
}

void ServerConnection::failBody(RequestBodyError error) {
  if (phase_ == Phase::closed) return;
  if (!bodyError_) bodyError_.emplace(std::move(error));
  closeAfter_ = true;
  readDeadline_.reset();
  std::optional<Promise<void>> body = std::move(bodyWait_);
  bodyWait_.reset();
  if (body) body->reject(std::make_exception_ptr(*bodyError_));
}

void ServerConnection::sendContinueIfAwaited() {
  if (!expectContinue_ || continueSent_ || answerStarted_ || !reader_.buffered().empty()) return;
  continueSent_ = true;
  send("HTTP/1.1 100 Continue\r\n\r\n");
}

void ServerConnection::decideKeepAlive(bool clientKeepsAlive) {
  answerStarted_ = true;
  if (!clientKeepsAlive || server_.expired()) closeAfter_ = true;
  // A client that has sent its last byte is sent no invitation for more.
  if (readEnded_ && reader_.bodyEnded() && reader_.buffered().empty()) closeAfter_ = true;
  if (!reader_.bodyEnded()) {
    // An unread body is read and dropped after the answer when it is short and on its way; else
    // the connection ends (a client that waits for "100 Continue" sends nothing).
    std::optional<std::uint64_t> remaining = reader_.bodyRemaining();
    bool waiting = expectContinue_ && !continueSent_;
    if (!remaining || *remaining > kDiscardLimit || waiting) closeAfter_ = true;
  }
}

// Reads and drops the rest of a short body that the answer did not read, then goes on.
Future<void> discardBody(std::shared_ptr<ServerConnection> connection, std::uint64_t number) {
  try {
    while (co_await nextBodyPiece(connection, number)) {
    }
  } catch (const HttpError&) {
    connection->drop();
    co_return;
  }
  connection->finishRequest();
}

void ServerConnection::finishRequest() {
  if (phase_ == Phase::closed) return;
  answerSource_.reset();
  // The exchange is over: its body is no longer its handler's, and its cancellation token stays
  // as it is, whatever becomes of the connection.
  answeredNumber_ = requestNumber_;
  cancellation_ = CancellationToken();
  // (A client that has sent its last byte meanwhile sends no next request.)
  if (closeAfter_ || (readEnded_ && reader_.buffered().empty())) {
    startLingering();
    return;
  }
  if (!reader_.bodyEnded()) {
    spawn(discardBody(shared_from_this(), requestNumber_));
    return;
  }
  phase_ = Phase::reading;
  waitingSince_ = now();
  std::shared_ptr<Server::State> server = server_.lock();
  if (server) readDeadline_ = waitingSince_ + server->options.idleTimeout;
  armDeadline();
  // A connection at rest holds no buffer.
  if (reader_.buffered().empty()) reader_.release();
  updateWatch();
  // An idle connection can make room: a listener waiting for a slot goes on.
  if (server && reader_.buffered().empty()) server->resumeAccepting();
  // A pipelined request that came with this one goes on in a later turn (not inside this one's
  // stack).
  if (!reader_.buffered().empty() && !pendingTurn_) {
    pendingTurn_ = true;
    std::weak_ptr<ServerConnection> weak = weak_from_this();
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          auto* held = static_cast<std::weak_ptr<ServerConnection>*>(data);
          if (std::shared_ptr<ServerConnection> connection = held->lock()) {
            if (connection->phase_ == Phase::reading) connection->startRequestIfHeadArrived();
          }
          return G_SOURCE_REMOVE;
        },
        new std::weak_ptr<ServerConnection>(weak),
        [](gpointer data) { delete static_cast<std::weak_ptr<ServerConnection>*>(data); });
  }
}

void ServerConnection::startLingering() {
  if (readEnded_) {
    drop();
    return;
  }
  phase_ = Phase::lingering;
  ::shutdown(fd_, SHUT_WR);
  writeDeadline_.reset();
  if (auto server = server_.lock()) readDeadline_ = now() + server->options.lingerTimeout;
  armDeadline();
  updateWatch();
}

void ServerConnection::drop(const char* why) {
  if (phase_ == Phase::closed) return;
  std::shared_ptr<ServerConnection> keep = weak_from_this().lock();
  // (Let go of last: this may be the last hold on the server's state.)
  std::shared_ptr<Server::State> stopping = std::move(stoppingServer_);
  phase_ = Phase::closed;
  if (source_) {
    g_source_destroy(&source_->base);
    g_source_unref(&source_->base);
    source_ = nullptr;
  }
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  out_.clear();
  unsent_ = 0;
  readDeadline_.reset();
  writeDeadline_.reset();
  std::optional<std::pair<std::size_t, Promise<bool>>> drain = std::move(drainWait_);
  drainWait_.reset();
  std::optional<Promise<void>> body = std::move(bodyWait_);
  bodyWait_.reset();
  if (!bodyError_) bodyError_.emplace(HttpErrorKind::protocol, why, std::nullopt);
  // The source goes at once, also while it is producing a piece: what it reads from (an upstream
  // answer, a file) ends now rather than after its next piece.
  std::shared_ptr<BodySource> source = std::move(answerSource_);
  source.reset();
  if (std::shared_ptr<Server::State> server = server_.lock()) server->forget(this);
  cancellation_.cancel();
  if (drain) drain->second.resolve(false);
  if (body) body->reject(std::make_exception_ptr(*bodyError_));
}

void ServerConnection::stopServing(SteadyTime deadline, std::shared_ptr<Server::State> server) {
  if (phase_ == Phase::reading || deadline <= now()) {
    drop("the server stopped");
    return;
  }
  closeAfter_ = true;
  stopDeadline_ = deadline;
  stoppingServer_ = std::move(server);
  armDeadline();
}

void ServerConnection::checkDeadlines(SteadyTime time) {
  if (stopDeadline_ && time >= *stopDeadline_) {
    drop("the server stopped");
    return;
  }
  if (readDeadline_ && time >= *readDeadline_) {
    if (bodyWait_) {
      // The answer can still go out: the refusal of a body that stopped coming.
      failBody(RequestBodyError(HttpErrorKind::timeout, "the request body paused too long", 408));
      return;
    }
    drop("timed out");
    return;
  }
  if (writeDeadline_ && time >= *writeDeadline_) drop("the client took nothing of the answer");
}

std::optional<SteadyTime> ServerConnection::nextDeadline() const {
  std::optional<SteadyTime> next;
  for (const std::optional<SteadyTime>& each : {readDeadline_, writeDeadline_, stopDeadline_}) {
    if (each && (!next || *each < *next)) next = each;
  }
  return next;
}

namespace {

// GLib's ready times are CLOCK_MONOTONIC in microseconds, and so is steady_clock (in
// nanoseconds): rounded up, the source is never ready before the time.
gint64 readyTimeOf(SteadyTime time) {
  return std::chrono::ceil<std::chrono::microseconds>(time.time_since_epoch()).count();
}

}  // namespace

void ServerConnection::armDeadline() {
  if (!source_) return;
  std::optional<SteadyTime> next = nextDeadline();
  // A later deadline waits for the armed one, which finds it not yet due and arms it then: a
  // deadline that moves on (each piece of a body or an answer) costs no change of the source.
  if (!next || (armed_ && *armed_ <= *next)) return;
  armed_ = next;
  g_source_set_ready_time(&source_->base, readyTimeOf(*next));
}

void ServerConnection::onDeadline() {
  armed_.reset();
  checkDeadlines(now());
  if (!source_) return;
  std::optional<SteadyTime> next = nextDeadline();
  armed_ = next;
  g_source_set_ready_time(&source_->base, next ? readyTimeOf(*next) : -1);
}

int ServerConnection::release(std::string& alreadyRead) {
  alreadyRead = reader_.takeBuffered();
  std::shared_ptr<ServerConnection> keep = shared_from_this();
  if (source_) {
    g_source_destroy(&source_->base);
    g_source_unref(&source_->base);
    source_ = nullptr;
  }
  std::shared_ptr<Server::State> stopping = std::move(stoppingServer_);
  int fd = std::exchange(fd_, -1);
  phase_ = Phase::closed;
  if (std::shared_ptr<Server::State> server = server_.lock()) server->forget(this);
  return fd;
}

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

namespace {

// What a read of a body gets once its request has been answered: the rest of the body was the
// server's to read or drop, so what the handler would get is not the body.
std::logic_error afterAnswer() {
  return std::logic_error("The request body is read after its answer was sent");
}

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
      return Future<std::optional<std::string>>::failed(std::make_exception_ptr(afterAnswer()));
    }
    Future<std::optional<std::string>> piece = nextBodyPiece(connection, number_);
    return piece;
  }

  std::optional<std::optional<std::string>> nextArrived() override {
    std::shared_ptr<ServerConnection> connection = connection_.lock();
    if (!connection) throw closedError();
    if (connection->answered(number_)) throw afterAnswer();
    connection->sendContinueIfAwaited();
    return arrivedBodyPiece(*connection, number_);
  }

  bool atEnd() const override {
    std::shared_ptr<ServerConnection> connection = connection_.lock();
    return !connection || connection->requestNumber() != number_ ||
           connection->reader().bodyEnded();
  }

 private:
  std::weak_ptr<ServerConnection> connection_;
  std::uint64_t number_;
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
// answered otherwise or its WebSocket has closed.
class WebSocketSlot {
 public:
  explicit WebSocketSlot(const std::shared_ptr<Server::State>& server) : server_(server) {
    ++server->webSockets;
  }
  ~WebSocketSlot() {
    if (std::shared_ptr<Server::State> server = server_.lock()) --server->webSockets;
  }
  WebSocketSlot(const WebSocketSlot&) = delete;
  WebSocketSlot& operator=(const WebSocketSlot&) = delete;

 private:
  std::weak_ptr<Server::State> server_;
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
  bool sendable = true;
  try {
    head += upgradeHeadLines(response.headers);
  } catch (...) {
    reportUnobservedError(std::current_exception());
    sendable = false;
  }
  if (!sendable) {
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
  bool sendable = true;
  try {
    AnswerHeadInput input;
    input.status = response.status;
    input.headers = &response.headers;
    input.bodyLength = bodyLength;
    input.headRequest = requested.isHead;
    input.minorVersion = requested.minorVersion;
    input.dateLine = currentDateLine();
    head = answerHead(input);
  } catch (...) {
    reportUnobservedError(std::current_exception());
    sendable = false;
  }
  if (!sendable) {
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
      // Past the cap the handler does not run: no relay opens its upstream socket either.
      if (server->webSockets >= server->maxWebSockets) {
        refusal = 503;
      } else {
        requested.webSocketSlot = std::make_shared<WebSocketSlot>(server);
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
