#include "tests/support/tcp_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <stdexcept>
#include <vector>

namespace testsupport {

namespace {

// One proxied connection: the client's socket, the server's, and per way what was read and not
// yet written.
struct Pair {
  int client = -1;
  int server = -1;
  std::string toServer;
  std::string toClient;
  bool done = false;

  ~Pair() {
    if (client >= 0) close(client);
    if (server >= 0) close(server);
  }
};

constexpr std::size_t kChunk = 64 * 1024;
// Past this much waiting for one side, the other is not read.
constexpr std::size_t kMostWaiting = 1024 * 1024;

// Reads what `from` has into `into`; false once it ended or failed.
bool readInto(int from, std::string& into) {
  char buffer[kChunk];
  ssize_t got = recv(from, buffer, sizeof buffer, MSG_DONTWAIT);
  if (got > 0) {
    into.append(buffer, static_cast<std::size_t>(got));
    return true;
  }
  return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
}

// Writes what it can of `from` to `to`; false once `to` failed.
bool writeFrom(std::string& from, int to) {
  if (from.empty()) return true;
  ssize_t sent = send(to, from.data(), from.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  if (sent > 0) {
    from.erase(0, static_cast<std::size_t>(sent));
    return true;
  }
  return sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
}

int connectTo(std::uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    return fd;
  }
  if (fd >= 0) close(fd);
  return -1;
}

}  // namespace

TcpProxy::TcpProxy(std::uint16_t serverPort) : serverPort_(serverPort) {
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      listen(listener_, 64) != 0 ||
      getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    throw std::runtime_error("the TCP proxy cannot listen on loopback");
  }
  port_ = ntohs(address.sin_port);
  wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  thread_ = std::thread([this] { run(); });
}

TcpProxy::~TcpProxy() {
  stopping_ = true;
  wake();
  thread_.join();
  close(listener_);
  close(wakeFd_);
}

std::string TcpProxy::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void TcpProxy::holdFromServer(bool hold) {
  change([hold](Mode& mode) { mode.holding = hold; });
}

void TcpProxy::silence(bool silent) {
  change([silent](Mode& mode) { mode.silent = silent; });
}

// The thread may be in the middle of a round with the old mode (bytes read just now still go as
// it said): only once it has started a round with the new one does the mode hold for what comes.
void TcpProxy::change(const std::function<void(Mode&)>& edit) {
  std::unique_lock lock(modeMutex_);
  edit(mode_);
  const std::uint64_t change = ++modeChanges_;
  lock.unlock();
  wake();
  lock.lock();
  modeTaken_.wait(lock, [&] { return modeChangesTaken_ >= change; });
}

TcpProxy::Mode TcpProxy::takeMode() {
  Mode mode;
  {
    std::lock_guard lock(modeMutex_);
    mode = mode_;
    modeChangesTaken_ = modeChanges_;
  }
  modeTaken_.notify_all();
  return mode;
}

void TcpProxy::wake() {
  std::uint64_t one = 1;
  [[maybe_unused]] ssize_t written = write(wakeFd_, &one, sizeof one);
}

void TcpProxy::run() {
  std::vector<std::unique_ptr<Pair>> pairs;
  // What a silenced path takes from the clients.
  std::string lost;
  while (!stopping_) {
    const Mode mode = takeMode();
    const bool silent = mode.silent;
    const bool holding = mode.holding || silent;
    std::vector<pollfd> polled = {{listener_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    for (const auto& pair : pairs) {
      short fromClient = silent || pair->toServer.size() < kMostWaiting ? POLLIN : 0;
      short fromServer = !holding && pair->toClient.size() < kMostWaiting ? POLLIN : 0;
      if (!silent && !pair->toServer.empty()) fromServer |= POLLOUT;
      if (!holding && !pair->toClient.empty()) fromClient |= POLLOUT;
      polled.push_back({pair->client, fromClient, 0});
      polled.push_back({pair->server, fromServer, 0});
    }
    if (poll(polled.data(), polled.size(), -1) < 0 && errno != EINTR) break;
    if (polled[1].revents & POLLIN) {
      std::uint64_t count;
      [[maybe_unused]] ssize_t got = read(wakeFd_, &count, sizeof count);
    }
    for (std::size_t i = 0; i < pairs.size(); ++i) {
      Pair& pair = *pairs[i];
      const short client = polled[2 + 2 * i].revents;
      const short server = polled[2 + 2 * i + 1].revents;
      // A side that hung up or failed ends the connection; a held one is not looked at.
      if ((client & (POLLIN | POLLHUP | POLLERR)) &&
          !readInto(pair.client, silent ? lost : pair.toServer)) {
        pair.done = true;
      }
      lost_ += lost.size();
      lost.clear();
      if (!holding && (server & (POLLIN | POLLHUP | POLLERR)) &&
          !readInto(pair.server, pair.toClient)) {
        // What the server sent before it ended still goes to the client.
        writeFrom(pair.toClient, pair.client);
        pair.done = true;
      }
      if (!silent && !writeFrom(pair.toServer, pair.server)) pair.done = true;
      if (!holding && !writeFrom(pair.toClient, pair.client)) pair.done = true;
    }
    std::erase_if(pairs, [](const std::unique_ptr<Pair>& pair) { return pair->done; });
    if (polled[0].revents & POLLIN) {
      int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client >= 0) {
        auto pair = std::make_unique<Pair>();
        pair->client = client;
        pair->server = connectTo(serverPort_);
        ++connections_;
        if (pair->server >= 0) pairs.push_back(std::move(pair));
      }
    }
  }
}

}  // namespace testsupport
