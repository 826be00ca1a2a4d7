#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/async/cancellation.h"
#include "platform/async/future.h"
#include "platform/http/client/body_reader.h"
#include "platform/http/encoding.h"
#include "platform/http/error.h"
#include "platform/http/headers.h"
#include "platform/http/response.h"
#include "platform/http/websocket/websocket.h"

namespace platform::http {

// The server's limits for a peer, each the default of ServerOptions:
// a request's head must have arrived whole this long after its first byte;
inline constexpr std::chrono::milliseconds kServerHeadTimeout{30'000};
// a connection that has not yet sent a whole head keeps its slot this long against newcomers,
// counted from its connect (the system's count: time spent in the listen queue counts) or from its
// last answer;
inline constexpr std::chrono::milliseconds kServerHeadGrace{250};
// a kept-alive connection may wait this long for its next request (and a new one for its first);
inline constexpr std::chrono::milliseconds kServerIdleTimeout{60'000};
// a request body that is being read may pause this long between two of its pieces;
inline constexpr std::chrono::milliseconds kServerBodyTimeout{60'000};
// an answer waits this long for the client to take any of its bytes;
inline constexpr std::chrono::milliseconds kServerSendTimeout{60'000};
// a connection being closed reads (and drops) what the client still sends for this long, so that
// the client reads the answer before the close rather than a reset.
inline constexpr std::chrono::milliseconds kServerLingerTimeout{2'000};
// Descriptors that the caps derived from the limit of open files leave to the rest of the
// program: the listener, its own files and pipes, and the upstream connections being opened.
inline constexpr std::size_t kServerDescriptorReserve = 64;
// When the server stops, an answer in flight has this long to go out whole before its connection
// is closed.
inline constexpr std::chrono::milliseconds kServerStopTimeout{2'000};
// The largest body a route reads whole unless it says otherwise.
inline constexpr std::size_t kDefaultBodyLimit = 1024 * 1024;
// A streamed answer's source is not pulled while this much of the answer waits unsent.
inline constexpr std::size_t kServerSendHighMark = 1024 * 1024;

// One request as the server received it.
// Like the structs of client.h, these declare a constructor (no aggregates in co_await
// expressions under g++ 12).
struct Request {
  Request() = default;

  std::string method;
  // The path as it arrived: percent-encoded, with literal "." and ".." segments resolved. Decode
  // segments with percentDecode when you need their values.
  std::string path;
  // The text after "?", as it arrived; none when the target has no "?" ("/a?" gives "").
  std::optional<std::string> query;
  Headers headers;
  // The whole body, for routes that read it (RouteOptions::bodyLimit); empty for routes that
  // stream it.
  std::string body;
  // Routes with RouteOptions::streamBody: the body as the handler pulls it (none without a body);
  // nothing of it is read before. The first pull sends "100 Continue" to a client that waits for
  // it. Fails with HttpError when the connection breaks, the body is malformed or it pauses longer
  // than the server's body time-out. It is the handler's until its answer has gone out: a read
  // still waiting then fails, and what is left of the body is read and dropped (a short rest on
  // its way) or the connection closes after the answer. A handler that answers before the end
  // gives up a read it no longer waits for with BodyReader::cancel.
  std::shared_ptr<BodyReader> bodyReader;
  // The body's announced size: its Content-Length, 0 without a body; none for a chunked body.
  std::optional<std::uint64_t> contentLength = 0;
  // Cancelled once the client's connection has ended before its answer was complete (the client
  // gone, the server stopped): work done only for this answer can end then.
  CancellationToken cancelled;
  std::string remoteAddress;  // the peer's IP address, "127.0.0.1"
  uint16_t remotePort = 0;
  // With ServerOptions::learnPeerOwners: the account (uid) that owned the client's socket when its
  // connection was accepted, for a client on this computer; none for a client elsewhere, or one
  // whose owner could not be told.
  std::optional<uid_t> peerOwner;
  std::string scheme = "http";
  // A valid WebSocket handshake: GET with "Connection: upgrade", "Upgrade: websocket",
  // version 13 and a key.
  bool isWebSocketUpgrade = false;

  // The query decoded as form fields (empty without a query).
  FormFields queryParameters() const { return query ? formDecode(*query) : FormFields(); }

  // Streamed routes: the whole body, or none once it is longer than `limit` (nothing more of it is
  // read then; a Content-Length above the limit reads nothing at all). "" without a body. Fails as
  // bodyReader does.
  Future<std::optional<std::string>> readBody(std::size_t limit) const;
};

// Answers one request. Called for each request as it arrives, without waiting for earlier ones.
// A handler that throws (or whose future fails) is answered 500 with an empty body, and the error
// goes to the unobserved-error sink.
using Handler = std::function<Future<Response>(Request)>;

struct RouteOptions {
  RouteOptions() = default;

  // The largest body read whole into Request::body before the handler runs; a longer one is
  // answered 413 without it.
  std::size_t bodyLimit = kDefaultBodyLimit;
  // When set, the handler runs as soon as the head has arrived, and reads the body (if it wants
  // it) through Request::bodyReader: a request can be refused before any of its body is read, and
  // a body can be relayed as it comes. bodyLimit does not apply.
  bool streamBody = false;
};

enum class BindAddress {
  loopback,       // 127.0.0.1
  allInterfaces,  // 0.0.0.0
};

struct ServerOptions {
  ServerOptions() = default;

  std::chrono::milliseconds headTimeout = kServerHeadTimeout;
  std::chrono::milliseconds headGrace = kServerHeadGrace;
  std::chrono::milliseconds idleTimeout = kServerIdleTimeout;
  std::chrono::milliseconds bodyTimeout = kServerBodyTimeout;
  std::chrono::milliseconds sendTimeout = kServerSendTimeout;
  std::chrono::milliseconds lingerTimeout = kServerLingerTimeout;
  std::chrono::milliseconds stopTimeout = kServerStopTimeout;
  // The most connections open at once (WebSockets handed over no longer count); 0: a quarter of
  // the process's limit of open files, between 8 and 4096. At the cap, a new connection takes the
  // slot of the oldest that has not sent a whole head within its grace (headGrace), else of the
  // one idle longest between requests; never that of a connection whose socket holds bytes the
  // server has not read yet (a request already sent); one newcomer closes at most one other.
  // While no slot can be freed, new connections wait in the listen queue, and accepting resumes as
  // soon as one can. A peer address other than loopback holds at most a quarter of the slots: its
  // connections past that are closed as they come.
  std::size_t maxConnections = 0;
  // The most WebSockets open at once: those handed over and those being upgraded (from their
  // head on). An upgrade request past it is answered 503 before its handler runs, and so is one
  // from a peer address other than loopback that holds a quarter of them already. 0: what the
  // limit of open files leaves beside the connections (each counted with one upstream connection
  // of a relay) and kServerDescriptorReserve, each WebSocket counted as two descriptors (a relayed
  // one holds its peer's too); between 4 and 4096.
  std::size_t maxWebSockets = 0;
  // Whether each connection's Request::peerOwner is learnt when it is accepted (one question to
  // the kernel, tcpPeerOwner): for a server that must tell the accounts of this computer apart.
  bool learnPeerOwners = false;
};

// HTTP/1.1 server with WebSocket upgrade, on non-blocking sockets watched by the GLib main loop;
// plain HTTP, IPv4 only. Keeps connections alive and takes pipelined requests, answering them in
// order; frames bodies by Content-Length or the chunked coding (RFC 9112) and refuses requests
// whose framing is malformed or ambiguous with 400 before any handler sees them. A listener that
// meets the end of the process's descriptors stops accepting for a moment and tries again.
class Server {
 public:
  Server();
  explicit Server(ServerOptions options);
  // Stops (see stop()).
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Routes requests whose path is `path` or lies below it ("/api" takes "/api" and "/api/x", not
  // "/apix") to `handler`; the longest matching route wins, "/" takes all the others. Requests
  // that no route takes are answered 404.
  void route(std::string path, Handler handler, RouteOptions options = {});

  // Binds `address` on `port` (0: a free port the system picks), listening with the system's
  // longest queue, and returns the bound port. Throws HttpError (connectFailed) when the address
  // cannot be bound, for example when the port is taken. Listening again while listening throws
  // std::logic_error.
  uint16_t listen(BindAddress address, uint16_t port = 0);

  // Closes the listener, every WebSocket (code 1001) and every connection that waits for a
  // request, at once. An answer in flight has stopTimeout to go out whole, with its connection
  // closing after it; then its connection closes all the same (at once with a stopTimeout of 0). Handlers still running after that
  // finish, but their answers go nowhere. The server can listen again afterwards.
  void stop();

  bool isListening() const;
  // The bound port (0 while not listening).
  uint16_t port() const;
  // "http://127.0.0.1:<port>": the address of the server on this machine.
  std::string localUrl() const;
  // The connections open now (for tests and diagnostics), and the cap on them.
  std::size_t connectionCount() const;
  std::size_t maxConnections() const;
  // The WebSockets open now (handed over or being upgraded), and the cap on them.
  std::size_t webSocketCount() const;
  std::size_t maxWebSockets() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace platform::http
