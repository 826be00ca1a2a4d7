// Server's connections: the socket, reading requests' heads, sending what the exchange gives it,
// the time-outs, keep-alive and the hand-over of an upgraded socket. Serving each request (its
// body, its handler, its answer) is in server_exchange.cc.

#include "platform/http/server/server_connection.h"

#include <arpa/inet.h>
#include <gio/gio.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <utility>

#include "platform/http/gio_support.h"
#include "platform/http/server/response_head.h"

namespace platform::http {

namespace detail {

namespace {

// The largest body of a kept-alive request that is read and dropped when its answer did not read
// it; a longer one closes the connection instead.
constexpr std::size_t kDiscardLimit = 64 * 1024;

}  // namespace

// --- The connection ---

ServerConnection::ServerConnection(std::weak_ptr<Server::State> server, int fd,
                                   const sockaddr_in& peer, std::optional<uid_t> peerOwner)
    : server_(std::move(server)), fd_(fd), peerOwner_(peerOwner) {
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

bool ServerConnection::hasUnreadBytes() const {
  int unread = 0;
  return fd_ >= 0 && ::ioctl(fd_, FIONREAD, &unread) == 0 && unread > 0;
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
  // A connection at rest holds no buffer: what comes is read into the thread's scratch buffer,
  // and the reader keeps only that (a head is mostly a few hundred bytes), instead of a buffer
  // of 16 KiB made anew for every request.
  static thread_local std::array<char, 16 * 1024> scratch;
  const bool atRest = reader_.capacity() == 0;
  // A head seldom needs more than 16 KiB; a body is read in pieces of up to 64 KiB.
  std::span<char> space = atRest ? std::span<char>(scratch)
                                 : reader_.space(phase_ == Phase::handling ? kBodyPiece : 16 * 1024);
  for (;;) {
    ssize_t got = ::recv(fd_, space.data(), space.size(), 0);
    if (got > 0) {
      if (atRest) {
        reader_.append({space.data(), static_cast<std::size_t>(got)});
      } else {
        reader_.commit(static_cast<std::size_t>(got));
      }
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

// The handler's read that waits for the body, taken out with its time-out.
std::optional<Promise<void>> ServerConnection::takeBodyWait() {
  std::optional<Promise<void>> wait = std::move(bodyWait_);
  bodyWait_.reset();
  if (wait) readDeadline_.reset();
  return wait;
}

void ServerConnection::settleBodyWait() {
  if (std::optional<Promise<void>> wait = takeBodyWait()) wait->resolve();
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

void ServerConnection::abandonBodyWait(std::exception_ptr error) {
  if (std::optional<Promise<void>> wait = takeBodyWait()) wait->reject(std::move(error));
}

void ServerConnection::failBody(RequestBodyError error) {
  if (phase_ == Phase::closed) return;
  if (!bodyError_) bodyError_.emplace(std::move(error));
  closeAfter_ = true;
  readDeadline_.reset();
  if (std::optional<Promise<void>> wait = takeBodyWait()) {
    wait->reject(std::make_exception_ptr(*bodyError_));
  }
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
  // A read of the handler's still waiting ends as a read after the answer does: what is left of
  // the body is the server's to drop or close on, and the wait for it is its own. (What the
  // read's end runs may have closed the connection.)
  if (bodyWait_) {
    abandonBodyWait(std::make_exception_ptr(readAfterAnswer()));
    if (phase_ == Phase::closed) return;
  }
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
  std::optional<Promise<void>> body = takeBodyWait();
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

}  // namespace detail

}  // namespace platform::http
