#pragma once

// The inside of Server (server.h): its state, shared by the listener (server.cc) and the
// connections (server_connection.cc). Not part of platform/http's interface.

#include <glib.h>
#include <netinet/in.h>
#include <sys/uio.h>

#include <chrono>
#include <cstddef>
#include <deque>
#include <exception>
#include <list>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/async/cancellation.h"
#include "platform/async/future.h"
#include "platform/async/timer.h"
#include "platform/http/server/server.h"
#include "platform/http/server/server_parser.h"

namespace platform::http {

namespace detail {
class ServerConnection;
}

struct Server::State : std::enable_shared_from_this<Server::State> {
  struct Route {
    std::string path;
    Handler handler;
    RouteOptions options;
  };

  explicit State(ServerOptions options);
  ~State();

  // The route that takes `path`, or none.
  const Route* find(const std::string& path) const;
  // Keeps a WebSocket handed over, for stop() to close.
  void keep(const std::shared_ptr<WebSocket>& socket);

  // The listener: accepting as long as the cap and the descriptors allow.
  void startAccepting();
  void acceptSome();
  void pauseAccepting();
  void resumeAccepting();
  // Accepting goes on after `wait`, when a slot can be freed (unless it went on before).
  void waitForSlot(std::chrono::steady_clock::duration wait);
  void closeListener();
  // A connection has ended (closed or handed over): it is forgotten, and a paused listener goes
  // on.
  void forget(detail::ServerConnection* connection);
  // At the cap: the connection whose slot a newcomer may take now (the oldest without a whole
  // head past its grace, else the one idle longest between requests; none whose socket holds
  // bytes not read yet), or none; then `freeable` says when one can be freed, if ever without an
  // end or an answer.
  detail::ServerConnection* slotToFree(std::chrono::steady_clock::time_point now,
                                       std::optional<std::chrono::steady_clock::time_point>& freeable);
  // Whether the peer at `address` (network byte order) holds its share of the slots already, or
  // of the WebSockets: a quarter of each for an address other than loopback.
  bool peerAtItsShare(in_addr_t address) const;
  bool peerAtItsWebSocketShare(in_addr_t address) const;

  ServerOptions options;
  std::size_t maxConnections;
  std::size_t maxWebSockets;
  // WebSockets handed over and not yet closed, and upgrades under way; those of peer addresses
  // other than loopback by address (network byte order).
  std::size_t webSockets = 0;
  std::unordered_map<in_addr_t, std::size_t> webSocketsByPeer;
  std::vector<Route> routes;
  int listenFd = -1;
  GSource* acceptSource = nullptr;
  gpointer acceptTag = nullptr;
  bool acceptWatched = false;
  // Set while accepting waits for descriptors (after EMFILE or ENFILE).
  Timer acceptRetry;
  // Set while accepting waits for a connection's grace to end (at the cap, none idle).
  Timer slotWait;
  uint16_t port = 0;
  // In the order they were accepted.
  std::list<std::shared_ptr<detail::ServerConnection>> connections;
  std::vector<std::weak_ptr<WebSocket>> sockets;
};

namespace detail {

using SteadyTime = std::chrono::steady_clock::time_point;

// The largest piece a body read yields.
inline constexpr std::size_t kBodyPiece = 64 * 1024;

// One accepted connection from its first request to its close (or to its hand-over to a
// WebSocket). One GSource watches its socket for its whole life; what it waits for changes only
// when a write would block or reading must pause.
class ServerConnection : public std::enable_shared_from_this<ServerConnection> {
 public:
  ServerConnection(std::weak_ptr<Server::State> server, int fd, const sockaddr_in& peer,
                   std::optional<uid_t> peerOwner);
  ~ServerConnection();
  ServerConnection(const ServerConnection&) = delete;
  ServerConnection& operator=(const ServerConnection&) = delete;

  // Starts watching the socket and reads what has come already: the first request's head is
  // awaited, waited for since `waitingSince`.
  void start(SteadyTime now, SteadyTime waitingSince);
  // Closes the socket at once: whatever is in flight ends (a waiting body read fails with
  // `error`), the answer's source is dropped and the request's cancellation token fires.
  void drop(const char* why = "the connection closed");
  bool isClosed() const { return phase_ == Phase::closed; }
  // Kept alive after an answer and waiting for the next request, none of it come yet: may be
  // closed to make room.
  bool isIdle() const;
  // Waiting for a request's head that has not come whole (a new connection, or a kept-alive one
  // whose next head has begun): may be closed to make room once its grace is over.
  bool awaitsHead() const { return phase_ == Phase::reading && !isIdle(); }
  // Since when it has waited in its present state: for an idle connection its last answer, for one
  // that awaits its head its connect or the head's first bytes.
  SteadyTime waitingSince() const { return waitingSince_; }
  in_addr_t peerIp() const { return peerIp_; }
  // Whether the socket holds bytes that have come and are not read yet.
  bool hasUnreadBytes() const;
  // Ends what has run out of time by `now`.
  void checkDeadlines(SteadyTime now);
  // The server stops: a connection that waits for a request closes now; one that answers closes
  // after its answer, at `deadline` at the latest, and holds `server` until then.
  void stopServing(SteadyTime deadline, std::shared_ptr<Server::State> server);
  bool isStopping() const { return stopDeadline_.has_value(); }

  // --- For the request's coroutines (server_connection.cc) ---
  std::shared_ptr<Server::State> server() const { return server_.lock(); }
  RequestReader& reader() { return reader_; }
  const std::string& peerAddress() const { return peerAddress_; }
  uint16_t peerPort() const { return peerPort_; }
  std::optional<uid_t> peerOwner() const { return peerOwner_; }
  CancellationToken& cancellation() { return cancellation_; }
  // Counts the requests of the connection: a body reader is valid for its own request only.
  std::uint64_t requestNumber() const { return requestNumber_; }
  // Why a body read fails: the body cannot be read (see failBody), or the connection has closed.
  RequestBodyError bodyError() const {
    return bodyError_.value_or(
        RequestBodyError(HttpErrorKind::protocol, "the connection closed", std::nullopt));
  }
  // Whether the body can no longer be read, though the connection may still answer.
  bool bodyFailed() const { return bodyError_.has_value(); }
  // The body cannot be read on (malformed, cut short, paused too long): every read of it fails
  // with `error` from now on, the one waiting included, and the connection closes after the
  // answer, which can still go out.
  void failBody(RequestBodyError error);
  // Whether request `number` has had its whole answer sent (or is an earlier one): its body is
  // no longer the handler's to read.
  bool answered(std::uint64_t number) const {
    return number != requestNumber_ || answeredNumber_ == number;
  }

  // Completes once more of the current body has arrived (or the connection has ended, failing
  // then); the body's time-out runs meanwhile.
  Future<void> bodyArrival();
  // Fails the wait for more of the body, if one is under way, with `error`, and stops the body's
  // time-out: the reader has given the body up, or its exchange has ended. Reading on is the
  // server's (decideKeepAlive) and takes the next wait.
  void abandonBodyWait(std::exception_ptr error);
  // Before the first read of a body whose client waits for it: "100 Continue".
  void sendContinueIfAwaited();
  // Queues bytes of the answer and sends what the network takes.
  void send(std::string bytes);
  void send(std::string head, std::string body, std::string tail = {});
  // The answer's bytes not yet taken by the network.
  std::size_t unsent() const { return unsent_; }
  // Completes with true once at most `mark` bytes are unsent, false when the connection closed.
  Future<bool> whenUnsentAtMost(std::size_t mark);
  // The answer's source, dropped when the connection closes.
  std::shared_ptr<BodySource>& answerSource() { return answerSource_; }
  // Whether the answer must end the connection (settled by decideKeepAlive).
  bool closeAfterAnswer() const { return closeAfter_; }
  void setCloseAfterAnswer() { closeAfter_ = true; }
  // Decides, just before the answer's head, whether the connection can serve another request.
  void decideKeepAlive(bool clientKeepsAlive);
  // The answer has gone out whole: the next request, or the close.
  void finishRequest();
  // Hands the socket over (a WebSocket upgrade): its descriptor and the bytes read past the
  // head. The connection is done with it.
  int release(std::string& alreadyRead);
  // Watches the socket for what the connection waits for now.
  void updateWatch();

 private:
  enum class Phase {
    reading,    // waiting for a request's head
    handling,   // a request is being read, handled and answered
    lingering,  // answered and half-closed: what comes is dropped until the client closes
    closed,
  };

  static gboolean dispatch(GSource* source, GSourceFunc, gpointer);
  void onEvent(GIOCondition condition);
  // The client has sent its last byte while a request runs.
  void onEndOfInput();
  // Reads what has arrived into the reader; false when the connection has ended.
  bool receive();
  void startRequestIfHeadArrived();
  void answerFault(int status);
  void flush();
  void settleDrain();
  void settleBodyWait();
  std::optional<Promise<void>> takeBodyWait();
  void startLingering();
  void watch(GIOCondition condition);
  // The time-outs: the connection's source is ready at the earliest deadline (none armed when
  // there is none), which onDeadline checks.
  std::optional<SteadyTime> nextDeadline() const;
  void armDeadline();
  void onDeadline();
  SteadyTime now() const;

  struct WatchSource {
    GSource base;
    ServerConnection* owner;
  };

  std::weak_ptr<Server::State> server_;
  int fd_;
  std::string peerAddress_;
  in_addr_t peerIp_ = 0;
  uint16_t peerPort_ = 0;
  std::optional<uid_t> peerOwner_;
  SteadyTime waitingSince_;
  WatchSource* source_ = nullptr;
  gpointer tag_ = nullptr;
  GIOCondition watched_ = GIOCondition(0);
  Phase phase_ = Phase::reading;
  RequestReader reader_;
  bool readEnded_ = false;
  bool flushing_ = false;
  bool headDeadlineSet_ = false;

  // The answer's bytes in order: the front one sent from `sentOfFront_` on.
  std::deque<std::string> out_;
  std::size_t sentOfFront_ = 0;
  std::size_t unsent_ = 0;
  std::optional<std::pair<std::size_t, Promise<bool>>> drainWait_;
  std::optional<Promise<void>> bodyWait_;
  std::optional<RequestBodyError> bodyError_;
  std::shared_ptr<BodySource> answerSource_;
  CancellationToken cancellation_;
  bool closeAfter_ = false;
  bool continueSent_ = false;
  bool expectContinue_ = false;
  bool answerStarted_ = false;
  bool pendingTurn_ = false;
  // The current request's HTTP/1 minor version, and whether its client has been sent a
  // "100 Continue" to see whether it is still there (onEndOfInput).
  int minorVersion_ = 1;
  bool probed_ = false;
  std::uint64_t requestNumber_ = 0;
  std::uint64_t answeredNumber_ = 0;

  // The deadline of the wait for the client's bytes (a head, a body, the close) and of the wait
  // for the network to take the answer's.
  std::optional<SteadyTime> readDeadline_;
  std::optional<SteadyTime> writeDeadline_;
  // While the server stops: when the connection closes at the latest, and the server's state,
  // which it outlives the server by until then.
  std::optional<SteadyTime> stopDeadline_;
  // The ready time of the source: at or before the earliest deadline.
  std::optional<SteadyTime> armed_;
  std::shared_ptr<Server::State> stoppingServer_;

  friend struct Server::State;
};

// What a read of a body gets once its request has been answered: the rest of the body was the
// server's to read or drop, so what the handler would get is not the body.
std::logic_error readAfterAnswer();

// Runs one request from its head to the end of its answer.
Future<void> serveRequest(std::shared_ptr<ServerConnection> connection, RequestHead head);
// The next piece of request `number`'s body (at most 64 KiB), none at its end.
Future<std::optional<std::string>> nextBodyPiece(std::shared_ptr<ServerConnection> connection,
                                                 std::uint64_t number);

}  // namespace detail
}  // namespace platform::http
