// LocalClient: HTTP/1.1 over non-blocking sockets watched by one GSource per connection.

#include "platform/http/client/local_client.h"

#include <arpa/inet.h>
#include <glib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <deque>
#include <optional>
#include <stdexcept>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/async/frame.h"
#include "platform/async/loop_slice.h"
#include "platform/http/error.h"
#include "platform/http/http1_codec.h"

namespace platform::http {

namespace {

using detail::BodyFraming;
using detail::ChunkedDecoder;
using detail::findHeadEnd;
using detail::listsToken;
using detail::MessageFraming;
using detail::ResponseHead;
using detail::parseResponseHead;
using detail::responseFraming;

// Each connection reads into a buffer of this size; a head must fit into it.
constexpr std::size_t kBufferSize = 64 * 1024;
// The largest piece a body read yields.
constexpr std::size_t kPieceSize = 64 * 1024;
bool isIdempotent(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "PUT" || method == "DELETE" ||
         method == "OPTIONS" || method == "TRACE";
}

// Where a call goes: the socket address, the Host header and the request target.
struct Target {
  sockaddr_storage address{};
  socklen_t addressLength = 0;
  std::string authority;
  // "127.0.0.1:8080": the pool's key.
  std::string origin;
  // The path and query as given ("/" for none).
  std::string requestTarget;
  // For messages: without the query, which may hold secrets.
  std::string described;
};

[[noreturn]] void invalidUrl(const std::string& url, const char* why) {
  std::string shown = url.substr(0, url.find_first_of("?#"));
  throw HttpError(HttpErrorKind::protocol, "Not a local http address (" + std::string(why) +
                                               "): " + shown);
}

Target parseTarget(const std::string& url) {
  constexpr std::string_view kScheme = "http://";
  if (url.size() < kScheme.size() || !equalsIgnoringCase(std::string_view(url).substr(0, 7), kScheme)) {
    invalidUrl(url, "only http");
  }
  std::string_view rest = std::string_view(url).substr(kScheme.size());
  std::size_t authorityEnd = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authorityEnd);
  std::string_view target =
      authorityEnd == std::string_view::npos ? std::string_view() : rest.substr(authorityEnd);
  target = target.substr(0, target.find('#'));
  if (authority.find('@') != std::string_view::npos) invalidUrl(url, "no user information");

  std::string_view host = authority;
  std::string_view port;
  if (authority.starts_with('[')) {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) invalidUrl(url, "unclosed IPv6 address");
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') invalidUrl(url, "bad port");
      port = after.substr(1);
    }
  } else if (std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  unsigned portNumber = 80;
  if (!port.empty()) {
    auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), portNumber);
    if (error != std::errc() || end != port.data() + port.size() || portNumber == 0 ||
        portNumber > 65535) {
      invalidUrl(url, "bad port");
    }
  }

  Target result;
  std::string hostText(host);
  if (equalsIgnoringCase(hostText, "localhost")) hostText = "127.0.0.1";
  auto* v4 = reinterpret_cast<sockaddr_in*>(&result.address);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&result.address);
  if (inet_pton(AF_INET, hostText.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(portNumber));
    result.addressLength = sizeof(sockaddr_in);
  } else if (inet_pton(AF_INET6, hostText.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(portNumber));
    result.addressLength = sizeof(sockaddr_in6);
  } else {
    invalidUrl(url, "the host must be an IP address or localhost");
  }
  // The target goes into the request line as it stands: nothing in it may end or split the line.
  for (char c : target) {
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) invalidUrl(url, "bad character");
  }
  result.authority = std::string(authority);
  result.origin = hostText + ":" + std::to_string(portNumber);
  result.requestTarget = target.empty() || target.front() == '?' ? "/" + std::string(target)
                                                                  : std::string(target);
  result.described = "http://" + result.authority +
                     result.requestTarget.substr(0, result.requestTarget.find('?'));
  return result;
}

bool isToken(std::string_view text) { return !text.empty() && isValidHeaderName(text); }

// The request's head, ready to be written: the request line, the headers and the framing of
// `bodyLength` (none: chunked), or no body at all when `hasBody` is false.
std::string serializeHead(const std::string& method, const Target& target, const Headers& headers,
                          bool hasBody, std::optional<std::uint64_t> bodyLength) {
  if (!isToken(method)) throw HttpError(HttpErrorKind::protocol, "Invalid method \"" + method + "\"");
  std::string out;
  out.reserve(256 + headers.size() * 48);
  out.append(method).append(" ").append(target.requestTarget).append(" HTTP/1.1\r\n");
  bool hasHost = false;
  for (const auto& [name, value] : headers) {
    if (!isValidHeaderName(name) || !isValidHeaderValue(value)) {
      throw HttpError(HttpErrorKind::protocol, "Invalid request header \"" + name + "\"");
    }
    if (equalsIgnoringCase(name, "Content-Length") ||
        equalsIgnoringCase(name, "Transfer-Encoding") || equalsIgnoringCase(name, "Connection")) {
      continue;
    }
    hasHost = hasHost || equalsIgnoringCase(name, "Host");
    out.append(name).append(": ").append(value).append("\r\n");
  }
  if (!hasHost) out.append("Host: ").append(target.authority).append("\r\n");
  if (hasBody) {
    if (bodyLength) {
      out.append("Content-Length: ").append(std::to_string(*bodyLength)).append("\r\n");
    } else {
      out.append("Transfer-Encoding: chunked\r\n");
    }
  }
  out.append("\r\n");
  return out;
}

// Parses a whole head (as findHeadEnd found it): the status line, the header lines and the
// empty line.
ResponseHead parseHead(std::string_view text, const std::string& what) {
  const char* why = "";
  std::optional<ResponseHead> head = parseResponseHead(text, why);
  if (!head) throw HttpError(HttpErrorKind::protocol, what + ": malformed answer (" + why + ")");
  return std::move(*head);
}

// The socket of one connection and what has been read from it but not used yet. One GSource
// watches it for the whole connection; a wait only changes the events it asks for.
class Connection {
 public:
  Connection(int fd, std::string origin)
      : fd_(fd), origin_(std::move(origin)),
        buffer_(std::make_unique_for_overwrite<char[]>(kBufferSize)) {
    static GSourceFuncs funcs = {nullptr, nullptr, &Connection::dispatch, nullptr, nullptr, nullptr};
    source_ = reinterpret_cast<WatchSource*>(g_source_new(&funcs, sizeof(WatchSource)));
    source_->owner = this;
    tag_ = g_source_add_unix_fd(&source_->base, fd_, GIOCondition(0));
    // Nothing its callbacks run starts a main loop: GLib then leaves the descriptor in its poll
    // set during each dispatch instead of taking it out and back in (a wake-up each time).
    g_source_set_can_recurse(&source_->base, TRUE);
    g_source_attach(&source_->base, nullptr);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() {
    g_source_destroy(&source_->base);
    g_source_unref(&source_->base);
    ::close(fd_);
    if (waiting_) {
      Promise<void> promise = std::move(*waiting_);
      waiting_.reset();
      promise.reject(std::make_exception_ptr(
          HttpError(HttpErrorKind::protocol, "the connection was closed")));
    }
  }

  int fd() const { return fd_; }
  const std::string& origin() const { return origin_; }
  // Whether poll has reported an error or hang-up that nobody waited for.
  bool hungUp() const { return tag_ == nullptr; }

  // Completes once the socket is ready for `condition` (either, for both), or has failed or hung
  // up. What the source watches stays as it is after the wait, so that the next wait for the
  // same costs the loop nothing.
  Future<void> ready(GIOCondition condition) {
    idleWatch_ = nullptr;
    // Failed or hung up: the next read or write says how.
    if (!tag_) return Future<void>::ready();
    waiting_.emplace();
    watch(condition);
    return waiting_->future();
  }

  // What poll reported at the last wake-up.
  GIOCondition fired() const { return fired_; }

  // The time limit of the call that uses the connection, in the loop's monotonic time (-1: none):
  // `reached(data)` runs from the loop once it has come. The source is armed lazily: a later limit
  // waits for the one armed, which finds it not yet due and arms it then, so that a limit set anew
  // for every request costs nothing (GLib wakes the loop at every change of a ready time).
  using DeadlineReached = void (*)(void*);
  void setDeadline(gint64 at, DeadlineReached reached, void* data) {
    deadline_ = at;
    reached_ = reached;
    reachedData_ = data;
    if (at < 0 || (armed_ >= 0 && armed_ <= at)) return;
    armed_ = at;
    g_source_set_ready_time(&source_->base, at);
  }

  // Completes the wait in progress, if any, as the socket's readiness would: for a wait for the
  // socket and for something else at once, which has come.
  void wake() {
    if (!waiting_) return;
    Promise<void> promise = std::move(*waiting_);
    waiting_.reset();
    promise.resolve();
  }

  // Fails the wait in progress, if any, with `error`.
  void failWait(std::exception_ptr error) {
    if (!waiting_) return;
    watch(GIOCondition(0));
    Promise<void> promise = std::move(*waiting_);
    waiting_.reset();
    promise.reject(std::move(error));
  }

  // Ends the pool's watch (a connection taken from the pool); what the source watches stays.
  void unwatch() { idleWatch_ = nullptr; }

  // While the connection waits in the pool: `onEvent` runs when the server closes it or sends
  // anything, either of which ends it.
  void watchIdle(std::function<void()> onEvent) {
    idleWatch_ = std::move(onEvent);
    watch(G_IO_IN);
    idleSince_ = g_source_get_time(&source_->base);
  }

  // Whether the loop has polled the socket since it came to rest (watchIdle), and found nothing.
  // (g_source_get_time is the loop's time of its present turn: another time, another turn.)
  bool polledQuiet() const {
    return tag_ && g_source_get_time(&source_->base) != idleSince_ &&
           g_source_query_unix_fd(&source_->base, tag_) == 0;
  }

  // Whether the server has neither closed the connection nor sent anything unasked.
  bool isQuiet() const {
    char probe;
    ssize_t got = ::recv(fd_, &probe, 1, MSG_PEEK | MSG_DONTWAIT);
    return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }

  std::string_view buffered() const { return {buffer_.get() + begin_, end_ - begin_}; }
  void consume(std::size_t count) {
    begin_ += count;
    if (begin_ == end_) begin_ = end_ = 0;
  }
  bool bufferFull() const { return begin_ == 0 && end_ == kBufferSize; }

  // Reads what has arrived: the number of new bytes, 0 at the end of the stream, -1 when nothing
  // has arrived yet. Other errors: -2 with `error` set.
  ssize_t fill(int& error) {
    if (begin_ > 0 && end_ == kBufferSize) {
      std::memmove(buffer_.get(), buffer_.get() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    for (;;) {
      ssize_t got = ::recv(fd_, buffer_.get() + end_, kBufferSize - end_, 0);
      if (got >= 0) {
        end_ += static_cast<std::size_t>(got);
        received_ += static_cast<std::size_t>(got);
        return got;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return -1;
      error = errno;
      return -2;
    }
  }

  // Bytes read on this connection since it was opened.
  std::size_t received() const { return received_; }

 private:
  struct WatchSource {
    GSource base;
    Connection* owner;
  };

  void watch(GIOCondition condition) {
    if (!tag_ || condition == watched_) return;
    watched_ = condition;
    g_source_modify_unix_fd(&source_->base, tag_, condition);
  }

  static gboolean dispatch(GSource* source, GSourceFunc, gpointer) {
    // What runs here may destroy the connection and so this source; GLib holds it meanwhile.
    Connection* self = reinterpret_cast<WatchSource*>(source)->owner;
    if (self->armed_ >= 0 && self->armed_ <= g_source_get_time(source)) self->onReadyTime();
    self->fired_ = self->tag_ ? g_source_query_unix_fd(source, self->tag_) : GIOCondition(0);
    // (Woken for the time limit alone.)
    if (self->fired_ == 0) return G_SOURCE_CONTINUE;
    if (!self->waiting_ && !self->idleWatch_) {
      if (self->fired_ & (G_IO_ERR | G_IO_HUP)) {
        // An error or hang-up, which poll reports whatever events are asked for: the socket is
        // watched no more, so that it cannot wake the loop again and again until it is read.
        g_source_remove_unix_fd(source, self->tag_);
        self->tag_ = nullptr;
      } else {
        // Ready for what nobody waits for now (the body not being read): asked for no more
        // until someone waits.
        self->watch(GIOCondition(0));
      }
      return G_SOURCE_CONTINUE;
    }
    if (self->waiting_) {
      Promise<void> promise = std::move(*self->waiting_);
      self->waiting_.reset();
      promise.resolve();
    } else if (self->idleWatch_) {
      std::function<void()> watch = std::move(self->idleWatch_);
      self->idleWatch_ = nullptr;
      watch();
    }
    return G_SOURCE_CONTINUE;
  }

  // The armed ready time has come: the limit runs out when it is due, else it is armed anew.
  void onReadyTime() {
    gint64 now = g_source_get_time(&source_->base);
    if (deadline_ >= 0 && deadline_ <= now) {
      deadline_ = -1;
      reached_(reachedData_);
    }
    armed_ = deadline_;
    g_source_set_ready_time(&source_->base, armed_);
  }

  int fd_;
  std::string origin_;
  WatchSource* source_ = nullptr;
  gint64 deadline_ = -1;
  gint64 armed_ = -1;
  DeadlineReached reached_ = nullptr;
  void* reachedData_ = nullptr;
  gpointer tag_ = nullptr;
  GIOCondition watched_ = GIOCondition(0);
  GIOCondition fired_ = GIOCondition(0);
  std::optional<Promise<void>> waiting_;
  std::function<void()> idleWatch_;
  // The loop's time when the connection came to rest.
  gint64 idleSince_ = -1;
  std::unique_ptr<char[]> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  std::size_t received_ = 0;
};

}  // namespace

// Idle connections by origin, the most recently used last.
struct LocalClient::Pool {
  explicit Pool(LocalClientOptions options) : options(options) {}

  // An idle connection to `origin`, or none. One that the server has closed, or that holds bytes
  // nobody asked for (which would read as the next answer), is dropped. The pool's own watch sees
  // that at the loop's next poll; a connection that the loop has polled since it came back and
  // found quiet is taken as it is when `resendable` (a close the server makes meanwhile is met by
  // sending the request again), else the check is one system call.
  std::unique_ptr<Connection> take(const std::string& origin, bool resendable) {
    auto found = idle.find(origin);
    if (found == idle.end()) return nullptr;
    std::vector<std::unique_ptr<Connection>>& list = found->second;
    while (!list.empty()) {
      std::unique_ptr<Connection> connection = std::move(list.back());
      list.pop_back();
      if ((resendable && connection->polledQuiet()) || connection->isQuiet()) {
        connection->unwatch();
        return connection;
      }
    }
    return nullptr;
  }

  void put(std::unique_ptr<Connection> connection) {
    if (connection->hungUp()) return;
    std::vector<std::unique_ptr<Connection>>& list = idle[connection->origin()];
    if (list.size() >= options.maxIdlePerOrigin) return;
    Connection* raw = connection.get();
    raw->watchIdle([this, raw] { discard(raw); });
    list.push_back(std::move(connection));
  }

  // Drops an idle connection that the server has closed.
  void discard(Connection* connection) {
    auto found = idle.find(connection->origin());
    if (found == idle.end()) return;
    std::erase_if(found->second, [connection](const auto& each) { return each.get() == connection; });
  }

  std::size_t size() const {
    std::size_t count = 0;
    for (const auto& [origin, list] : idle) count += list.size();
    return count;
  }

  LocalClientOptions options;
  std::unordered_map<std::string, std::vector<std::unique_ptr<Connection>>> idle;
};

namespace {

// A reused connection that the server had closed before it saw the request; `unsent` when nothing
// of the request could be written to it.
struct StaleConnection {
  bool unsent = false;
};

// One call from its start to the end (or the drop) of its body: the connection, the body's
// framing, the current time limit and the error that a limit or the token decided.
class Call {
 public:
  Call(std::string what, const CancellationToken& token,
       std::optional<std::chrono::milliseconds> idleTimeout)
      : what(std::move(what)), idleTimeout(idleTimeout) {
    cancelSubscription =
        token.onCancel([this] { abortWith(HttpErrorKind::cancelled, this->what + " was cancelled"); });
  }
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  // Limits the time until the next limit (none: no limit), kept by the connection's source.
  void limit(std::optional<std::chrono::milliseconds> duration, const char* waitingFor) {
    deadline = -1;
    if (duration) {
      deadline = g_get_monotonic_time() + duration->count() * 1000;
      limitValue = *duration;
      limitWaitingFor = waitingFor;
    }
    applyLimit();
  }

  // Hands the limit to the connection in use (after it changed).
  void applyLimit() {
    if (!connection) return;
    if (deadline < 0) {
      connection->setDeadline(-1, nullptr, nullptr);
    } else {
      connection->setDeadline(deadline, &Call::limitReached, this);
    }
  }

  static void limitReached(void* data) {
    Call* call = static_cast<Call*>(data);
    call->abortWith(HttpErrorKind::timeout, call->what + " timed out after " +
                                                std::to_string(call->limitValue.count()) +
                                                " ms waiting for " + call->limitWaitingFor);
  }

  void abortWith(HttpErrorKind kind, std::string message) {
    if (abort) return;
    abort.emplace(kind, std::move(message));
    // The wait in progress fails from the main loop, not inside the time limit or the token.
    std::weak_ptr<Call> weak = self;
    platform::detail::postToMainLoop([weak] {
      std::shared_ptr<Call> call = weak.lock();
      if (call && call->connection && call->abort) {
        call->connection->failWait(std::make_exception_ptr(*call->abort));
      }
    });
  }

  void throwIfAborted() const {
    if (abort) throw *abort;
  }

  // Waits until the connection is ready for `condition`; fails when the call is aborted.
  Future<void> wait(GIOCondition condition) {
    throwIfAborted();
    return connection->ready(condition);
  }

  HttpError failure(const std::string& why) const {
    if (abort) return *abort;
    return HttpError(HttpErrorKind::protocol, what + " failed: " + why);
  }

  // Closes the connection: the server sees the request end.
  void closeConnection() {
    deadline = -1;
    connection.reset();
  }

  // Ends the body with `error`: the connection is closed, and every later read fails the same.
  void fail(std::exception_ptr error) {
    closeConnection();
    if (abort) return;
    try {
      std::rethrow_exception(error);
    } catch (const HttpError& failure) {
      abort.emplace(failure);
    } catch (...) {
      abort.emplace(HttpErrorKind::protocol, what + " failed");
    }
  }

  // The end of the body: the connection goes back to the pool when it can serve another request.
  void finishBody() {
    ended = true;
    limit(std::nullopt, "");
    std::shared_ptr<LocalClient::Pool> owner = pool.lock();
    if (owner && keepAlive && connection && connection->buffered().empty()) {
      owner->put(std::move(connection));
    }
    connection.reset();
  }

  // Moves what the buffer holds of the body into `piece` (up to kPieceSize); true once the body
  // is complete. Throws HttpError for a malformed chunked coding.
  bool decodeBuffered(std::string& piece) {
    std::string_view data = connection->buffered();
    switch (framing) {
      case BodyFraming::none:
        return true;
      case BodyFraming::untilClose:
      case BodyFraming::length: {
        std::size_t take = std::min(data.size(), kPieceSize - piece.size());
        if (framing == BodyFraming::length) take = std::min<std::uint64_t>(take, remaining);
        piece.append(data.substr(0, take));
        connection->consume(take);
        if (framing == BodyFraming::length) {
          remaining -= take;
          return remaining == 0;
        }
        return false;
      }
      case BodyFraming::chunked:
        break;
    }
    std::size_t consumed = 0;
    ChunkedDecoder::Status status =
        chunked.decode(data, piece, kPieceSize - piece.size(), consumed);
    connection->consume(consumed);
    if (status == ChunkedDecoder::Status::malformed) throw failure(chunked.why());
    return status == ChunkedDecoder::Status::ended;
  }

  // The next piece of the body that has arrived: a piece, the end (an empty optional), or none
  // while the next bytes are still to come. Throws HttpError when the body breaks off.
  std::optional<std::optional<std::string>> produce() {
    std::string piece;
    for (;;) {
      bool complete = decodeBuffered(piece);
      if (complete) {
        finishBody();
        if (piece.empty()) return std::optional<std::string>();
        return std::optional<std::string>(std::move(piece));
      }
      if (!piece.empty()) return std::optional<std::string>(std::move(piece));
      if (connection->bufferFull()) throw failure("a chunk line is too long");
      int error = 0;
      ssize_t got = connection->fill(error);
      if (got > 0) continue;
      if (got == -1) return std::nullopt;
      if (got == 0 && framing == BodyFraming::untilClose) {
        keepAlive = false;
        finishBody();
        return std::optional<std::string>();
      }
      throw failure(got == 0 ? "the connection closed before the end of the body"
                             : std::strerror(error));
    }
  }

  std::string what;
  std::optional<std::chrono::milliseconds> idleTimeout;
  // The request's bytes still to be written, the first from `outgoingOffset` on, and how many of
  // them have gone out on the current connection.
  std::deque<std::string> outgoing;
  std::size_t outgoingOffset = 0;
  std::uint64_t requestSent = 0;
  // Whether the network made the writing wait (its idle limit then ran in place of the head's).
  bool writeWaited = false;
  // An answer's head that arrived while the request was still being written.
  std::optional<ResponseHead> earlyHead;
  // While the writing waits for a streamed body's next piece and for the connection at once: set
  // until the piece has come (`piece`, or its read's failure) or the wait has ended otherwise.
  bool pieceAwaited = false;
  std::optional<std::string> piece;
  std::exception_ptr pieceFailure;
  std::weak_ptr<Call> self;
  std::weak_ptr<LocalClient::Pool> pool;
  std::unique_ptr<Connection> connection;
  std::optional<HttpError> abort;
  // The time limit (the loop's monotonic time, -1: none), its length and what it waits for.
  gint64 deadline = -1;
  std::chrono::milliseconds limitValue{0};
  const char* limitWaitingFor = "";
  Subscription cancelSubscription;

  BodyFraming framing = BodyFraming::none;
  ChunkedDecoder chunked;
  // The length-framed body's bytes still to come.
  std::uint64_t remaining = 0;
  bool keepAlive = false;
  bool reading = false;
  bool ended = false;
};

// Throws HttpError (connectFailed) when no connection can be made.
[[noreturn]] void connectFailed(const Call& call, int error) {
  if (call.abort) throw *call.abort;
  throw HttpError(HttpErrorKind::connectFailed, call.what + " failed: " + std::strerror(error));
}

// Opens a connection to `target` on `call` (the connect may still be in progress: wait for
// writability, then check).
bool startConnect(Call& call, const Target& target) {
  int fd = ::socket(target.address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) connectFailed(call, errno);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  call.connection = std::make_unique<Connection>(fd, target.origin);
  call.applyLimit();
  int result = ::connect(fd, reinterpret_cast<const sockaddr*>(&target.address), target.addressLength);
  if (result == 0) return true;
  if (errno == EINPROGRESS) return false;
  int error = errno;
  call.connection.reset();
  connectFailed(call, error);
}

Future<void> connect(std::shared_ptr<Call> call, Target target) {
  if (startConnect(*call, target)) co_return;
  co_await call->wait(G_IO_OUT);
  call->throwIfAborted();
  int error = 0;
  socklen_t length = sizeof error;
  getsockopt(call->connection->fd(), SOL_SOCKET, SO_ERROR, &error, &length);
  if (error != 0) {
    call->connection.reset();
    connectFailed(*call, error);
  }
}

// The final head (skipping 1xx answers but 101) in what has arrived, or none while it is
// incomplete.
std::optional<ResponseHead> arrivedHead(Call& call) {
  for (;;) {
    std::string_view data = call.connection->buffered();
    std::size_t end = findHeadEnd(data);
    if (end == std::string_view::npos) {
      if (call.connection->bufferFull()) throw call.failure("the answer's head is too large");
      return std::nullopt;
    }
    ResponseHead head = parseHead(data.substr(0, end), call.what);
    call.connection->consume(end);
    if (head.status >= 200 || head.status == 101) return head;
  }
}

// Reads what has arrived while the request is being written; true when it holds the answer's
// head (Call::earlyHead): a server may answer (a refusal, say) before it has read the request
// and close, and its answer is what the caller gets. Throws when the server has closed without
// one.
bool answerArrived(Call& call, bool reused, std::size_t before) {
  for (;;) {
    int error = 0;
    ssize_t got = call.connection->fill(error);
    if (got == -1) return false;
    if (std::optional<ResponseHead> head = arrivedHead(call)) {
      call.earlyHead = std::move(head);
      return true;
    }
    if (got > 0) continue;
    if (reused && call.connection->received() == before) {
      throw StaleConnection{call.requestSent == 0};
    }
    throw call.failure(got == 0 ? "the connection closed while the request was being written"
                                : std::strerror(error));
  }
}

// Writes the call's outgoing bytes, watching for an answer while the network takes no more. A
// failed first write on a reused connection throws StaleConnection.
// One write of what is outgoing (up to 8 pieces): what sendmsg returned; what went out is taken
// off the outgoing bytes.
ssize_t sendOutgoing(Call& call) {
  iovec parts[8];
  int count = 0;
  for (auto it = call.outgoing.begin(); it != call.outgoing.end() && count < 8; ++it, ++count) {
    std::size_t skip = count == 0 ? call.outgoingOffset : 0;
    parts[count].iov_base = it->data() + skip;
    parts[count].iov_len = it->size() - skip;
  }
  msghdr message{};
  message.msg_iov = parts;
  message.msg_iovlen = static_cast<std::size_t>(count);
  ssize_t sent = ::sendmsg(call.connection->fd(), &message, MSG_NOSIGNAL);
  if (sent > 0) {
    call.requestSent += static_cast<std::uint64_t>(sent);
    auto left = static_cast<std::size_t>(sent);
    while (left > 0) {
      std::size_t rest = call.outgoing.front().size() - call.outgoingOffset;
      if (left < rest) {
        call.outgoingOffset += left;
        break;
      }
      left -= rest;
      // (A sent body's memory goes here.)
      call.outgoing.pop_front();
      call.outgoingOffset = 0;
    }
  }
  return sent;
}

Future<void> writeOutgoing(std::shared_ptr<Call> call, bool reused) {
  const std::size_t before = call->connection->received();
  while (!call->outgoing.empty()) {
    ssize_t sent = sendOutgoing(*call);
    if (sent > 0) continue;
    int error = sent < 0 ? errno : EPIPE;
    if (error == EINTR) continue;
    if (error == EAGAIN || error == EWOULDBLOCK) {
      if (call->idleTimeout) call->limit(call->idleTimeout, "the server to take the request");
      call->writeWaited = true;
      co_await call->wait(GIOCondition(G_IO_OUT | G_IO_IN));
      call->throwIfAborted();
      if ((call->connection->fired() & (G_IO_IN | G_IO_HUP | G_IO_ERR)) &&
          answerArrived(*call, reused, before)) {
        co_return;
      }
      continue;
    }
    if (reused && call->requestSent == 0 && (error == EPIPE || error == ECONNRESET)) {
      throw StaleConnection{true};
    }
    if (answerArrived(*call, reused, before)) co_return;
    throw call->failure(std::strerror(error));
  }
}

// Hands what a streamed body's read yields to the call that waits for it and for its connection
// at once (awaitPiece). Once that wait has ended otherwise, the piece (or the read's failure, a
// cancel's) is nobody's and goes.
Future<void> deliverPiece(std::weak_ptr<Call> weak, Future<std::optional<std::string>> next) {
  std::optional<std::string> piece;
  std::exception_ptr failure;
  try {
    piece = co_await std::move(next);
  } catch (...) {
    failure = std::current_exception();
  }
  std::shared_ptr<Call> call = weak.lock();
  if (!call || !call->pieceAwaited) co_return;
  call->pieceAwaited = false;
  call->piece = std::move(piece);
  call->pieceFailure = failure;
  if (call->connection) call->connection->wake();
}

// The next piece of a streamed body that has not arrived yet (none at its end), read while the
// connection is watched: an answer that comes meanwhile ends the wait with none and
// Call::earlyHead set, and the server's close or reset (or the call's abort) fails it. Either way
// the read still under way is cancelled. The read's own limits bound the wait (a server's body
// time-out), not the call's.
Future<std::optional<std::string>> awaitPiece(std::shared_ptr<Call> call,
                                              std::shared_ptr<BodyReader> body) {
  Future<std::optional<std::string>> next = body->next();
  if (next.isDone()) {
    std::optional<std::string> piece = co_await std::move(next);
    co_return piece;
  }
  call->limit(std::nullopt, "");
  call->pieceAwaited = true;
  spawn(deliverPiece(call->self, std::move(next)));
  for (;;) {
    std::exception_ptr failure;
    bool answered = false;
    try {
      co_await call->wait(G_IO_IN);
      if (!call->pieceAwaited) break;
      call->throwIfAborted();
      answered = answerArrived(*call, false, 0);
      // (A socket that hung up unseen has nothing more to read either.)
      if (!answered && call->connection->hungUp()) {
        throw call->failure("the connection closed while the request was being written");
      }
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure || answered) {
      // The wait is marked over before the read is told: a read that ends at once on the cancel
      // finds nobody waiting for its piece.
      call->pieceAwaited = false;
      body->cancel();
      if (failure) std::rethrow_exception(failure);
      co_return std::nullopt;
    }
  }
  if (std::exception_ptr failure = std::exchange(call->pieceFailure, nullptr)) {
    std::rethrow_exception(failure);
  }
  co_return std::exchange(call->piece, std::nullopt);
}

// Writes the request: its head (and whole body), then a streamed body's pieces as its reader
// yields them. Ends early when an answer arrives meanwhile (Call::earlyHead).
Future<void> writeRequest(std::shared_ptr<Call> call, std::shared_ptr<LocalRequest> request,
                          bool reused) {
  co_await writeOutgoing(call, reused);
  if (call->earlyHead || !request->bodyReader) co_return;
  std::shared_ptr<BodyReader> body = request->bodyReader;
  const bool chunked = !request->bodyLength;
  std::uint64_t sent = 0;
  LoopSlice slice;
  for (;;) {
    // What has arrived is taken at once, without a read's future.
    std::optional<std::string> piece;
    if (std::optional<std::optional<std::string>> arrived = body->nextArrived()) {
      piece = std::move(*arrived);
    } else {
      piece = co_await awaitPiece(call, body);
      if (call->earlyHead) co_return;
    }
    call->throwIfAborted();
    if (!piece) break;
    // A source whose pieces are there at once, to a server that takes all: the main loop gets its
    // turns all the same.
    if (slice.spend(piece->size())) {
      co_await loopTurn();
      call->throwIfAborted();
    }
    if (piece->empty()) continue;
    sent += piece->size();
    if (request->bodyLength && sent > *request->bodyLength) {
      throw call->failure("the request body runs past its length");
    }
    if (chunked) {
      char size[24];
      std::snprintf(size, sizeof size, "%zx\r\n", piece->size());
      call->outgoing.emplace_back(size);
      call->outgoing.push_back(std::move(*piece));
      call->outgoing.emplace_back("\r\n");
    } else {
      call->outgoing.push_back(std::move(*piece));
    }
    co_await writeOutgoing(call, false);
    if (call->earlyHead) co_return;
  }
  if (request->bodyLength && sent != *request->bodyLength) {
    throw call->failure("the request body ends short of its length");
  }
  if (chunked) {
    call->outgoing.emplace_back("0\r\n\r\n");
    co_await writeOutgoing(call, false);
  }
}

// Reads the final head (skipping 1xx answers but 101). An end of a reused connection before any
// byte of the answer throws StaleConnection.
Future<ResponseHead> readHead(std::shared_ptr<Call> call, bool reused) {
  std::size_t before = call->connection->received();
  // The request has only just gone: its answer is waited for before the first read, which would
  // nearly always find nothing yet.
  if (call->connection->buffered().empty()) {
    co_await call->wait(G_IO_IN);
    call->throwIfAborted();
  }
  for (;;) {
    std::string_view data = call->connection->buffered();
    if (std::size_t end = findHeadEnd(data); end != std::string_view::npos) {
      ResponseHead head = parseHead(data.substr(0, end), call->what);
      call->connection->consume(end);
      if (head.status >= 200 || head.status == 101) co_return head;
      continue;
    }
    if (call->connection->bufferFull()) throw call->failure("the answer's head is too large");
    int error = 0;
    ssize_t got = call->connection->fill(error);
    if (got > 0) continue;
    if (got == -1) {
      co_await call->wait(G_IO_IN);
      call->throwIfAborted();
      continue;
    }
    bool nothingYet = call->connection->received() == before;
    if (reused && nothingYet && (got == 0 || error == ECONNRESET)) throw StaleConnection();
    throw call->failure(got == 0 ? "the connection closed before the answer" : std::strerror(error));
  }
}

// How the body of `head`, the answer to a `method` request, ends; whether the connection can
// serve another request afterwards.
void frameBody(Call& call, const std::string& method, const ResponseHead& head) {
  const char* why = "";
  std::optional<MessageFraming> framing =
      responseFraming(method, head.status, head.headers, why);
  if (!framing) throw call.failure(why);
  call.framing = framing->framing;
  call.remaining = framing->length;
  const bool close = head.minorVersion == 0 || head.status == 101 ||
                     listsToken(head.headers, "Connection", "close");
  call.keepAlive = !close && framing->reusable && call.framing != BodyFraming::untilClose;
}

// The body of one LocalClient answer.
class LocalBodyReader final : public BodyReader {
 public:
  explicit LocalBodyReader(std::shared_ptr<Call> call) : call_(std::move(call)) {}

  ~LocalBodyReader() override { giveUp("the body was dropped"); }

  Future<std::optional<std::string>> next() override {
    if (call_->ended) return Future<std::optional<std::string>>::ready(std::nullopt);
    if (call_->reading) {
      return Future<std::optional<std::string>>::failed(std::make_exception_ptr(
          std::logic_error("BodyReader::next while a read is in progress")));
    }
    try {
      call_->throwIfAborted();
      if (std::optional<std::optional<std::string>> arrived = call_->produce()) {
        return Future<std::optional<std::string>>::ready(std::move(*arrived));
      }
    } catch (...) {
      call_->fail(std::current_exception());
      return Future<std::optional<std::string>>::failed(std::current_exception());
    }
    return readWhenArrived(call_);
  }

  std::optional<std::optional<std::string>> nextArrived() override {
    if (call_->ended) return std::optional<std::string>();
    if (call_->reading) {
      throw std::logic_error("BodyReader::nextArrived while a read is in progress");
    }
    try {
      call_->throwIfAborted();
      return call_->produce();
    } catch (...) {
      call_->fail(std::current_exception());
      throw;
    }
  }

  bool atEnd() const override { return call_->ended; }

  void cancel() override { giveUp("the body was cancelled"); }

 private:
  void giveUp(const char* why) {
    if (call_->ended) return;
    call_->abortWith(HttpErrorKind::cancelled, call_->what + ": " + why);
    // A read in flight fails on the abort and closes the connection itself.
    if (!call_->reading) call_->closeConnection();
  }

  static Future<std::optional<std::string>> readWhenArrived(std::shared_ptr<Call> call) {
    call->reading = true;
    call->limit(call->idleTimeout, "the body");
    std::exception_ptr failure;
    try {
      for (;;) {
        co_await call->wait(G_IO_IN);
        call->throwIfAborted();
        if (std::optional<std::optional<std::string>> arrived = call->produce()) {
          call->reading = false;
          call->limit(std::nullopt, "");
          co_return std::move(*arrived);
        }
      }
    } catch (...) {
      failure = std::current_exception();
    }
    call->reading = false;
    call->fail(failure);
    std::rethrow_exception(failure);
  }

  std::shared_ptr<Call> call_;
};

Future<StreamedResponse> exchange(std::shared_ptr<LocalClient::Pool> pool,
                                  std::shared_ptr<LocalRequest> request, SendOptions options) {
  Target target = parseTarget(request->url);
  std::string url = std::move(request->url);
  const std::string method = request->method;
  const bool streamedBody = static_cast<bool>(request->bodyReader);
  const bool hasBody = streamedBody || !request->body.empty() || method == "POST" ||
                       method == "PUT" || method == "PATCH";
  std::optional<std::uint64_t> length =
      streamedBody ? request->bodyLength : std::optional<std::uint64_t>(request->body.size());
  std::string head = serializeHead(method, target, request->headers, hasBody, length);
  request->headers = Headers();
  auto call = std::make_shared<Call>(method + " " + target.described, options.cancel,
                                     options.idleTimeout);
  call->self = call;
  call->pool = pool;
  call->throwIfAborted();
  call->limit(options.headTimeout, "the answer");
  const bool idempotent = isIdempotent(method);
  // A whole body goes with the head, and its memory as it is written, unless the request may be
  // sent again after the server had it.
  auto queueRequest = [&] {
    call->outgoing.clear();
    call->outgoingOffset = 0;
    call->outgoing.push_back(head);
    if (!request->body.empty()) {
      call->outgoing.push_back(idempotent ? request->body : std::move(request->body));
    }
  };
  queueRequest();
  std::optional<ResponseHead> answerHead;
  bool early = false;
  for (int attempt = 0; !answerHead; ++attempt) {
    call->connection =
        attempt == 0 ? pool->take(target.origin, idempotent && !streamedBody) : nullptr;
    call->applyLimit();
    const bool reused = call->connection != nullptr;
    if (!reused) co_await connect(call, target);
    call->requestSent = 0;
    std::optional<StaleConnection> stale;
    try {
      // A request without a body reader mostly goes out in one write, without the writing's
      // coroutines; what is left (or an error) takes the writing's own way.
      if (request->bodyReader || sendOutgoing(*call) <= 0 || !call->outgoing.empty()) {
        co_await writeRequest(call, request, reused);
      }
      if (call->earlyHead) {
        answerHead = std::move(call->earlyHead);
        call->earlyHead.reset();
        early = true;
      } else {
        if (hasBody || call->writeWaited) call->limit(options.headTimeout, "the answer");
        answerHead = co_await readHead(call, reused);
      }
    } catch (const StaleConnection& failure) {
      stale = failure;
    }
    if (stale) {
      call->connection.reset();
      // Sent again when the server cannot have seen any of it, or may see it twice.
      if (!stale->unsent && !(idempotent && !streamedBody)) {
        throw call->failure("the server closed the kept-alive connection");
      }
      if (!stale->unsent) queueRequest();
    }
  }
  call->outgoing.clear();
  request.reset();
  call->limit(std::nullopt, "");
  frameBody(*call, method, *answerHead);
  // An answer that came before the request was complete leaves the connection unfit for another.
  if (early) call->keepAlive = false;

  StreamedResponse response;
  response.head.status = answerHead->status;
  response.head.headers = std::move(answerHead->headers);
  response.head.url = std::move(url);
  if (call->framing == BodyFraming::length) response.bodyLength = call->remaining;
  if (call->framing == BodyFraming::none) response.bodyLength = 0;
  if (call->framing == BodyFraming::none) call->finishBody();
  response.body = std::make_shared<LocalBodyReader>(call);
  co_return response;
}

}  // namespace

LocalClient::LocalClient() : LocalClient(LocalClientOptions()) {}

LocalClient::LocalClient(LocalClientOptions options) : pool_(std::make_shared<Pool>(options)) {}

Future<StreamedResponse> LocalClient::send(LocalRequest request, SendOptions options) const {
  return exchange(pool_, std::make_shared<LocalRequest>(std::move(request)), std::move(options));
}

Future<StreamedResponse> LocalClient::send(std::string method, std::string url, Headers headers,
                                           std::string body, SendOptions options) const {
  return send(LocalRequest(std::move(method), std::move(url), std::move(headers), std::move(body)),
              std::move(options));
}

std::size_t LocalClient::idleConnections() const { return pool_->size(); }

}  // namespace platform::http
