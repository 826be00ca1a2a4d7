// Server: the listening socket, the accept loop with its caps, and the routes. The connections
// themselves (with their time-outs) are server_connection.cc; the reading of requests
// server_parser.cc.

#include "platform/http/server/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <utility>

#include "platform/http/network_interfaces.h"
#include "platform/http/peer_owner.h"
#include "platform/http/server/server_connection.h"
#include "platform/http/websocket/websocket_protocol.h"

namespace platform::http {

namespace {

// How long accepting pauses when the process (or the system) is out of descriptors.
constexpr std::chrono::milliseconds kAcceptRetryDelay{250};
// Connections taken in one turn of the loop, so that a flood of them does not starve the others.
constexpr int kAcceptsPerTurn = 64;

std::size_t openFileLimit() {
  rlimit limit{};
  rlim_t files = 1024;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    files = limit.rlim_cur;
  }
  return static_cast<std::size_t>(files);
}

// What a peer address other than loopback may hold of `cap`: a quarter.
std::size_t peerShare(std::size_t cap) { return std::max<std::size_t>(1, cap / 4); }

std::size_t defaultMaxConnections(std::size_t files) {
  return std::clamp<std::size_t>(files / 4, 8, 4096);
}

std::size_t defaultMaxWebSockets(std::size_t files, std::size_t connections) {
  std::size_t taken = 2 * connections + kServerDescriptorReserve;
  return std::clamp<std::size_t>(files > taken ? (files - taken) / 2 : 0, 4, 4096);
}

// How long the peer of an accepted socket has been silent, as the system counts it: since its
// connect when it has sent nothing (also while it waited in the listen queue), else since its
// last bytes.
std::chrono::milliseconds sinceHeardFrom(int fd) {
  tcp_info info{};
  socklen_t length = sizeof info;
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return {};
  return std::chrono::milliseconds(info.tcpi_last_data_recv);
}

// The longest listen queue the system allows.
int listenBacklog() {
  int backlog = SOMAXCONN;
  std::ifstream file("/proc/sys/net/core/somaxconn");
  int configured = 0;
  if (file >> configured && configured > backlog) backlog = configured;
  return backlog;
}

struct ListenSource {
  GSource base;
  Server::State* owner;
};

gboolean onAcceptable(GSource* source, GSourceFunc, gpointer) {
  Server::State* state = reinterpret_cast<ListenSource*>(source)->owner;
  std::shared_ptr<Server::State> keep = state->shared_from_this();
  state->acceptSome();
  return G_SOURCE_CONTINUE;
}

}  // namespace

Server::State::State(ServerOptions options)
    : options(options),
      maxConnections(options.maxConnections > 0 ? options.maxConnections
                                                : defaultMaxConnections(openFileLimit())),
      maxWebSockets(options.maxWebSockets > 0
                        ? options.maxWebSockets
                        : defaultMaxWebSockets(openFileLimit(), maxConnections)) {}

Server::State::~State() { closeListener(); }

const Server::State::Route* Server::State::find(const std::string& path) const {
  const Route* best = nullptr;
  for (const Route& route : routes) {
    bool matches = route.path == "/" || path == route.path ||
                   (path.compare(0, route.path.size(), route.path) == 0 &&
                    (route.path.back() == '/' || path[route.path.size()] == '/'));
    if (matches && (!best || route.path.size() > best->path.size())) best = &route;
  }
  return best;
}

void Server::State::keep(const std::shared_ptr<WebSocket>& socket) {
  std::erase_if(sockets, [](const std::weak_ptr<WebSocket>& s) { return s.expired(); });
  sockets.push_back(socket);
}

void Server::State::startAccepting() {
  static GSourceFuncs funcs = {nullptr, nullptr, &onAcceptable, nullptr, nullptr, nullptr};
  acceptSource = g_source_new(&funcs, sizeof(ListenSource));
  reinterpret_cast<ListenSource*>(acceptSource)->owner = this;
  acceptTag = g_source_add_unix_fd(acceptSource, listenFd, G_IO_IN);
  g_source_set_can_recurse(acceptSource, TRUE);
  g_source_attach(acceptSource, nullptr);
  acceptWatched = true;
}

void Server::State::pauseAccepting() {
  if (!acceptSource || !acceptWatched) return;
  g_source_modify_unix_fd(acceptSource, acceptTag, GIOCondition(0));
  acceptWatched = false;
}

void Server::State::resumeAccepting() {
  if (!acceptSource || acceptWatched || acceptRetry.isActive()) return;
  slotWait.cancel();
  g_source_modify_unix_fd(acceptSource, acceptTag, G_IO_IN);
  acceptWatched = true;
}

void Server::State::closeListener() {
  acceptRetry.cancel();
  slotWait.cancel();
  if (acceptSource) {
    g_source_destroy(acceptSource);
    g_source_unref(acceptSource);
    acceptSource = nullptr;
  }
  acceptTag = nullptr;
  acceptWatched = false;
  if (listenFd >= 0) ::close(listenFd);
  listenFd = -1;
}

detail::ServerConnection* Server::State::slotToFree(
    std::chrono::steady_clock::time_point now,
    std::optional<std::chrono::steady_clock::time_point>& freeable) {
  // Oldest first: those without a whole head past their grace, then the idle ones.
  std::vector<std::pair<std::chrono::steady_clock::time_point, detail::ServerConnection*>> headless;
  std::vector<std::pair<std::chrono::steady_clock::time_point, detail::ServerConnection*>> idle;
  for (const auto& each : connections) {
    detail::ServerConnection* connection = each.get();
    if (connection->isIdle()) {
      idle.emplace_back(connection->waitingSince(), connection);
    } else if (connection->awaitsHead()) {
      std::chrono::steady_clock::time_point graceEnd =
          connection->waitingSince() + options.headGrace;
      if (graceEnd <= now) {
        headless.emplace_back(connection->waitingSince(), connection);
      } else if (!freeable || graceEnd < *freeable) {
        freeable = graceEnd;
      }
    }
  }
  auto byAge = [](const auto& a, const auto& b) { return a.first < b.first; };
  std::sort(headless.begin(), headless.end(), byAge);
  std::sort(idle.begin(), idle.end(), byAge);
  for (const auto* candidates : {&headless, &idle}) {
    for (const auto& [since, connection] : *candidates) {
      // What has come in its socket is a request (or the rest of one) already sent: the
      // connection reads it in this turn of the loop, and the newcomer tries again after it.
      if (connection->hasUnreadBytes()) {
        freeable = now;
        continue;
      }
      return connection;
    }
  }
  return nullptr;
}

bool Server::State::peerAtItsShare(in_addr_t address) const {
  if (isLoopbackIpv4(ntohl(address))) return false;
  std::size_t share = peerShare(maxConnections);
  std::size_t held = 0;
  for (const auto& connection : connections) {
    if (connection->peerIp() == address && ++held >= share) return true;
  }
  return false;
}

bool Server::State::peerAtItsWebSocketShare(in_addr_t address) const {
  if (isLoopbackIpv4(ntohl(address))) return false;
  auto held = webSocketsByPeer.find(address);
  return held != webSocketsByPeer.end() && held->second >= peerShare(maxWebSockets);
}

void Server::State::acceptSome() {
  std::shared_ptr<State> keep = shared_from_this();
  for (int i = 0; i < kAcceptsPerTurn && listenFd >= 0; ++i) {
    auto now = std::chrono::steady_clock::now();
    detail::ServerConnection* toFree = nullptr;
    if (connections.size() >= maxConnections) {
      std::optional<std::chrono::steady_clock::time_point> freeable;
      toFree = slotToFree(now, freeable);
      if (!toFree) {
        // Full: the next ones wait in the listen queue until a slot can be freed (a connection
        // ends or goes idle, or a grace ends).
        pauseAccepting();
        if (freeable) waitForSlot(*freeable - now);
        return;
      }
    }
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    int fd = ::accept4(listenFd, reinterpret_cast<sockaddr*>(&peer), &length,
                       SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      int error = errno;
      if (error == EAGAIN || error == EWOULDBLOCK) return;
      // A connection that failed before it was taken, or a signal: the next one.
      if (error == EINTR || error == ECONNABORTED || error == EPROTO || error == EPERM) continue;
      // Out of descriptors or memory (or anything else): accepting pauses and is tried again
      // on a timer, for as long as the server listens.
      pauseAccepting();
      std::weak_ptr<State> weak = weak_from_this();
      acceptRetry = Timer(kAcceptRetryDelay, [weak] {
        if (std::shared_ptr<State> state = weak.lock()) {
          state->acceptRetry.cancel();
          state->resumeAccepting();
          state->acceptSome();
        }
      });
      return;
    }
    if (peerAtItsShare(peer.sin_addr.s_addr)) {
      ::close(fd);
      continue;
    }
    if (toFree) toFree->drop("closed for a new connection");
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    std::optional<uid_t> owner;
    if (options.learnPeerOwners) {
      sockaddr_in local{};
      socklen_t size = sizeof local;
      if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size) == 0) {
        owner = tcpPeerOwner(peer, local);
      }
    }
    auto connection = std::make_shared<detail::ServerConnection>(weak_from_this(), fd, peer, owner);
    connections.push_back(connection);
    connection->start(now, now - sinceHeardFrom(fd));
  }
}

void Server::State::waitForSlot(std::chrono::steady_clock::duration wait) {
  if (slotWait.isActive()) return;
  auto delay = std::chrono::ceil<std::chrono::milliseconds>(wait);
  std::weak_ptr<State> weak = weak_from_this();
  slotWait = Timer(std::max(delay, std::chrono::milliseconds(1)), [weak] {
    if (std::shared_ptr<State> state = weak.lock()) {
      state->slotWait.cancel();
      state->resumeAccepting();
    }
  });
}

void Server::State::forget(detail::ServerConnection* connection) {
  auto found = std::find_if(connections.begin(), connections.end(),
                            [connection](const auto& each) { return each.get() == connection; });
  if (found == connections.end()) return;
  connections.erase(found);
  if (listenFd >= 0 && !acceptWatched && !acceptRetry.isActive() &&
      connections.size() < maxConnections) {
    resumeAccepting();
  }
}

// --- Server ---

Server::Server() : Server(ServerOptions()) {}

Server::Server(ServerOptions options) : state_(std::make_shared<State>(options)) {}

Server::~Server() { stop(); }

void Server::route(std::string path, Handler handler, RouteOptions options) {
  if (path.empty()) path = "/";
  for (auto& route : state_->routes) {
    if (route.path == path) {
      route.handler = std::move(handler);
      route.options = options;
      return;
    }
  }
  state_->routes.push_back({std::move(path), std::move(handler), options});
}

uint16_t Server::listen(BindAddress address, uint16_t port) {
  if (isListening()) throw std::logic_error("Server::listen while listening");
  const char* host = address == BindAddress::loopback ? "127.0.0.1" : "0.0.0.0";
  auto fail = [&](int error, int fd) {
    if (fd >= 0) ::close(fd);
    throw HttpError(HttpErrorKind::connectFailed, std::string("Cannot listen on ") + host + ":" +
                                                      std::to_string(port) + ": " +
                                                      std::strerror(error));
  };
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) fail(errno, -1);
  // A port whose earlier connections linger in TIME_WAIT can be bound again at once; one that
  // another socket listens on cannot (no SO_REUSEPORT).
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in bound{};
  bound.sin_family = AF_INET;
  bound.sin_port = htons(port);
  inet_pton(AF_INET, host, &bound.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&bound), sizeof bound) != 0) fail(errno, fd);
  if (::listen(fd, listenBacklog()) != 0) fail(errno, fd);
  socklen_t length = sizeof bound;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0) fail(errno, fd);
  state_->listenFd = fd;
  state_->port = ntohs(bound.sin_port);
  state_->startAccepting();
  return state_->port;
}

void Server::stop() {
  std::vector<std::weak_ptr<WebSocket>> sockets = std::move(state_->sockets);
  state_->sockets.clear();
  for (const auto& weak : sockets) {
    if (auto socket = weak.lock()) socket->close(detail::kCloseGoingAway);
  }
  state_->closeListener();
  std::vector<std::shared_ptr<detail::ServerConnection>> open(state_->connections.begin(),
                                                              state_->connections.end());
  auto deadline = std::chrono::steady_clock::now() + state_->options.stopTimeout;
  for (const auto& connection : open) {
    if (!connection->isStopping()) connection->stopServing(deadline, state_);
  }
  state_->port = 0;
}

bool Server::isListening() const { return state_->port != 0; }

uint16_t Server::port() const { return state_->port; }

std::string Server::localUrl() const { return "http://127.0.0.1:" + std::to_string(state_->port); }

std::size_t Server::connectionCount() const { return state_->connections.size(); }

std::size_t Server::maxConnections() const { return state_->maxConnections; }

std::size_t Server::webSocketCount() const { return state_->webSockets; }

std::size_t Server::maxWebSockets() const { return state_->maxWebSockets; }

}  // namespace platform::http
