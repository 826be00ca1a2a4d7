#pragma once

#include <arpa/inet.h>
#include <glib.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/async/future.h"
#include "platform/async/run_loop.h"
#include "platform/http/error.h"
#include "platform/http/websocket/websocket.h"
#include "platform/http/websocket/websocket_handshake.h"
#include "platform/http/websocket/websocket_protocol.h"

namespace httptest {

// Runs the main loop until `future` is done (at most `limit`) and yields its result.
template <class T>
T await(platform::Future<T> future, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  if (!platform::pumpUntil([&] { return future.isDone(); }, limit)) {
    throw std::runtime_error("the future did not complete in time");
  }
  return platform::runUntilComplete(future);
}

// Sends every message back as it came; "close-please" makes it close with code 4000 instead.
// Ends with the connection, also when it fails (a client that vanished).
inline platform::Future<void> echoMessages(std::shared_ptr<platform::http::WebSocket> socket) {
  platform::Stream<platform::http::WebSocketMessage> messages = socket->messages();
  for (;;) {
    std::optional<platform::http::WebSocketMessage> message;
    try {
      message = co_await messages.next();
    } catch (const platform::http::HttpError&) {
      break;
    }
    if (!message) break;
    if (message->data == "close-please") {
      socket->close(4000, "replaced by a newer connection");
    } else {
      socket->send(std::move(*message));
    }
  }
}

// The next `count` messages of `socket` (fewer when its messages end first).
inline platform::Future<std::vector<platform::http::WebSocketMessage>> receive(
    std::shared_ptr<platform::http::WebSocket> socket, size_t count) {
  std::vector<platform::http::WebSocketMessage> received;
  platform::Stream<platform::http::WebSocketMessage> messages = socket->messages();
  while (received.size() < count) {
    std::optional<platform::http::WebSocketMessage> message = co_await messages.next();
    if (!message) break;
    received.push_back(*message);
  }
  co_return received;
}

// The kind of the HttpError that `future` fails with; throws when it fails otherwise or succeeds.
template <class T>
platform::http::HttpErrorKind failureKind(platform::Future<T> future) {
  try {
    await(future);
  } catch (const platform::http::HttpError& error) {
    return error.kind();
  }
  throw std::runtime_error("the call did not fail with an HttpError");
}

// Collects what reaches the unobserved-error sink while it lives.
class ErrorRecorder {
 public:
  ErrorRecorder()
      : previous_(platform::setUnobservedErrorSink(
            [this](std::exception_ptr error) { errors.push_back(error); })) {}
  ~ErrorRecorder() { platform::setUnobservedErrorSink(previous_); }
  std::vector<std::exception_ptr> errors;

 private:
  platform::ErrorSink previous_;
};

// A socket connected to 127.0.0.1:`port`, or -1.
inline int connectLoopback(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
  close(fd);
  return -1;
}

// A socket listening on 127.0.0.1 at a free port, which goes to `port`; throws when it cannot.
inline int listenLoopback(uint16_t& port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 4) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    close(fd);
    throw std::runtime_error("cannot listen on 127.0.0.1");
  }
  port = ntohs(address.sin_port);
  return fd;
}

// Whether something accepts TCP connections on 127.0.0.1:`port`.
inline bool acceptsConnections(uint16_t port) {
  int fd = connectLoopback(port);
  if (fd >= 0) close(fd);
  return fd >= 0;
}

// Sends `request` as it stands over a plain socket and returns everything the server wrote until
// it closed the connection (at most 10 s). The main loop runs meanwhile, so the server in this
// process can answer.
inline std::string rawExchange(uint16_t port, const std::string& request) {
  std::string answer;
  std::atomic<bool> done = false;
  std::thread client([&] {
    int fd = connectLoopback(port);
    timeval limit{10, 0};
    if (fd >= 0 && setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) == 0 &&
        write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
      char buffer[4096];
      ssize_t n;
      while ((n = read(fd, buffer, sizeof buffer)) > 0) answer.append(buffer, n);
    }
    if (fd >= 0) close(fd);
    done = true;
    g_main_context_wakeup(nullptr);
  });
  platform::pumpUntil([&] { return done.load(); }, std::chrono::seconds(15));
  client.join();
  return answer;
}

// A frame's bytes: head and payload, masked with `key` when there is one.
inline std::string frameBytes(std::uint8_t first, std::string_view payload,
                              const std::uint8_t* key) {
  std::uint8_t head[platform::http::detail::kMaxFrameHead];
  std::size_t size = platform::http::detail::writeWebSocketFrameHead(
      head, first & 0x0F, first & 0x80, first & 0x40, payload.size(), key);
  std::string bytes = std::string(reinterpret_cast<char*>(head), size) + std::string(payload);
  if (key) platform::http::detail::maskWebSocketPayload(bytes.data() + size, payload.size(), key);
  return bytes;
}

// A frame as a raw end received it: its first byte, whether it was masked, its payload unmasked.
struct RawFrame {
  std::uint8_t first = 0;
  bool masked = false;
  std::string payload;
  friend bool operator==(const RawFrame&, const RawFrame&) = default;
};

inline std::ostream& operator<<(std::ostream& out, const RawFrame& frame) {
  return out << "frame " << std::hex << int{frame.first} << std::dec
             << (frame.masked ? " masked, " : ", ") << frame.payload.size() << " bytes";
}

// How a raw end leaves its connection: an orderly close (FIN), a reset (RST), or a close of its
// sending half only (it reads on).
enum class Leave { fin, reset, halfClose };
inline constexpr Leave kEveryLeave[] = {Leave::fin, Leave::reset, Leave::halfClose};

inline const char* nameOf(Leave leave) {
  switch (leave) {
    case Leave::fin:
      return "FIN";
    case Leave::reset:
      return "RST";
    case Leave::halfClose:
      return "half-close";
  }
  return "";
}

// One end of a TCP connection in raw bytes, on the test's thread: sends at once (what fits into
// the socket's buffers), receives while the main loop runs, so that the other end in this process
// goes on.
class RawSocket {
 public:
  explicit RawSocket(int fd) : fd_(fd) {}
  ~RawSocket() {
    if (fd_ >= 0) close(fd_);
  }
  RawSocket(const RawSocket&) = delete;
  RawSocket& operator=(const RawSocket&) = delete;

  // Sends what the other end takes within 10 s (it reads on the main loop, which runs meanwhile).
  void sendBytes(std::string_view bytes) {
    platform::pumpUntil(
        [&] {
          ssize_t sent = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
          if (sent > 0) bytes.remove_prefix(static_cast<std::size_t>(sent));
          return bytes.empty() || (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
        },
        std::chrono::seconds(10));
  }

  // The next `count` bytes (fewer when the connection ends or 10 s pass first).
  std::string receive(std::size_t count) {
    platform::pumpUntil([&] { return !pull() || received_.size() >= count; },
                        std::chrono::seconds(10));
    return take(std::min(count, received_.size()));
  }

  // Everything up to and with `end` (or all that came, when the connection ended first).
  std::string receiveUntil(std::string_view end) {
    platform::pumpUntil([&] { return !pull() || received_.find(end) != std::string::npos; },
                        std::chrono::seconds(10));
    std::size_t at = received_.find(end);
    return take(at == std::string::npos ? received_.size() : at + end.size());
  }

  // One HTTP answer framed by its Content-Length (none: no body), head and body; less when the
  // connection ends (or 10 s pass) first.
  std::string receiveAnswer() {
    std::string head = receiveUntil("\r\n\r\n");
    std::string lower = head;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::size_t at = lower.find("\r\ncontent-length: ");
    if (!head.ends_with("\r\n\r\n") || at == std::string::npos) return head;
    return head + receive(std::stoul(head.substr(at + 18)));
  }

  // The next frame; none when the connection ends (or 10 s pass) before a whole one came.
  std::optional<RawFrame> nextFrame() {
    std::size_t size = 0;
    platform::pumpUntil([&] { return !pull() || (size = completeFrame()) > 0; },
                        std::chrono::seconds(10));
    if (size == 0 && (size = completeFrame()) == 0) return std::nullopt;
    std::string bytes = take(size);
    RawFrame frame;
    frame.first = static_cast<std::uint8_t>(bytes[0]);
    frame.masked = bytes[1] & 0x80;
    std::size_t headSize = size - payloadLength(bytes);
    frame.payload = bytes.substr(headSize);
    if (frame.masked) {
      std::uint8_t key[4];
      std::memcpy(key, bytes.data() + headSize - 4, 4);
      platform::http::detail::maskWebSocketPayload(frame.payload.data(), frame.payload.size(), key);
    }
    return frame;
  }

  // Whether the other end closes the connection (within 10 s), and nothing more came before.
  bool closesWithNothingMore() {
    platform::pumpUntil([&] { return !pull(); }, std::chrono::seconds(10));
    return !pull() && received_.empty();
  }

  void closeNow() {
    close(fd_);
    fd_ = -1;
  }

  // (A FIN with bytes unread is sent as a reset by the kernel: a FIN leaves after taking them.)
  void leave(Leave how) {
    switch (how) {
      case Leave::fin:
        pull();
        closeNow();
        return;
      case Leave::reset: {
        linger abrupt{1, 0};
        setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abrupt, sizeof abrupt);
        closeNow();
        return;
      }
      case Leave::halfClose:
        shutdown(fd_, SHUT_WR);
        return;
    }
  }

  // For a thread of the test's own that sends or receives on it (blocking) meanwhile.
  int fd() const { return fd_; }

  // Whether the other end, a socket of this process, has read everything sent from here: nothing
  // unsent here, nothing unread there (the kernel's counts).
  bool readByPeer() const {
    int unsent = 0;
    sockaddr_in own{};
    socklen_t size = sizeof own;
    if (ioctl(fd_, SIOCOUTQ, &unsent) != 0 || unsent > 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&own), &size) != 0) {
      return false;
    }
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
      int fd = std::stoi(entry.path().filename().string());
      sockaddr_in peer{};
      size = sizeof peer;
      if (fd == fd_ || getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) != 0 ||
          peer.sin_family != AF_INET || peer.sin_port != own.sin_port) {
        continue;
      }
      int unread = 0;
      return ioctl(fd, FIONREAD, &unread) == 0 && unread == 0;
    }
    return false;
  }

 private:
  // Takes what has arrived; false once the other end closed the connection.
  bool pull() {
    char buffer[65536];
    for (;;) {
      ssize_t got = recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
      if (got > 0) {
        received_.append(buffer, static_cast<std::size_t>(got));
        continue;
      }
      return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
  }

  std::string take(std::size_t count) {
    std::string taken = received_.substr(0, count);
    received_.erase(0, count);
    return taken;
  }

  static std::size_t payloadLength(std::string_view bytes) {
    std::uint64_t length = static_cast<std::uint8_t>(bytes[1]) & 0x7F;
    std::size_t extra = length == 126 ? 2 : length == 127 ? 8 : 0;
    if (extra > 0) {
      length = 0;
      for (std::size_t i = 0; i < extra; ++i) {
        length = (length << 8) | static_cast<std::uint8_t>(bytes[2 + i]);
      }
    }
    return static_cast<std::size_t>(length);
  }

  // The size of the whole frame at the front of what arrived, or 0.
  std::size_t completeFrame() const {
    if (received_.size() < 2) return 0;
    std::uint8_t second = static_cast<std::uint8_t>(received_[1]);
    std::size_t headSize = 2 + ((second & 0x7F) == 126 ? 2 : (second & 0x7F) == 127 ? 8 : 0) +
                           (second & 0x80 ? 4 : 0);
    if (received_.size() < headSize) return 0;
    std::size_t size = headSize + payloadLength(received_);
    return received_.size() >= size ? size : 0;
  }

  int fd_;
  std::string received_;
};

// A listener on 127.0.0.1 whose connections, made by a client of this process (on the main loop),
// the test takes as raw ends.
class RawListener {
 public:
  RawListener() { listener_ = listenLoopback(port); }
  ~RawListener() { close(listener_); }
  RawListener(const RawListener&) = delete;
  RawListener& operator=(const RawListener&) = delete;

  // The next connection, once made (the main loop runs meanwhile); none after 10 s.
  std::unique_ptr<RawSocket> accept() {
    int fd = -1;
    platform::pumpUntil(
        [&] {
          pollfd ready{listener_, POLLIN, 0};
          if (poll(&ready, 1, 0) == 1) fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
          return fd >= 0;
        },
        std::chrono::seconds(10));
    return fd >= 0 ? std::make_unique<RawSocket>(fd) : nullptr;
  }

  uint16_t port = 0;

 private:
  int listener_ = -1;
};

// A raw client's socket on a server of this process after the handshake for `path` (offering
// `extensions` when not empty), and the answer's head.
struct RawUpgrade {
  std::unique_ptr<RawSocket> socket;
  std::string head;
};

inline RawUpgrade rawUpgrade(uint16_t port, const std::string& path,
                             const std::string& extensions = {}) {
  RawUpgrade upgrade{std::make_unique<RawSocket>(connectLoopback(port)), {}};
  upgrade.socket->sendBytes(
      "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
      "\r\nUpgrade: websocket\r\n"
      "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
      "Sec-WebSocket-Version: 13\r\n" +
      (extensions.empty() ? "" : "Sec-WebSocket-Extensions: " + extensions + "\r\n") + "\r\n");
  upgrade.head = upgrade.socket->receiveUntil("\r\n\r\n");
  return upgrade;
}

// A raw WebSocket server for one connection: its handshake answered on a thread (while the main
// loop runs the client's connect), then the connection handed to the test; `head` is the
// client's handshake request.
class RawWebSocketServer {
 public:
  RawWebSocketServer() {
    listener_ = listenLoopback(port);
    thread_ = std::thread([this] {
      int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      char c;
      while (head.find("\r\n\r\n") == std::string::npos && recv(fd, &c, 1, 0) == 1) head += c;
      std::size_t key = head.find("Sec-WebSocket-Key: ") + 19;
      std::string answer =
          "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
          "Sec-WebSocket-Accept: " +
          platform::http::detail::webSocketAccept(head.substr(key, head.find('\r', key) - key)) +
          "\r\n\r\n";
      send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
      g_main_context_wakeup(nullptr);
      fd_ = fd;
    });
  }
  ~RawWebSocketServer() {
    shutdown(listener_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    close(listener_);
    if (fd_ >= 0) close(fd_);
  }
  RawWebSocketServer(const RawWebSocketServer&) = delete;
  RawWebSocketServer& operator=(const RawWebSocketServer&) = delete;

  // The connection, once a client connected and its handshake was answered (waits for that).
  std::unique_ptr<RawSocket> take() {
    if (thread_.joinable()) thread_.join();
    if (fd_ < 0) return nullptr;
    return std::make_unique<RawSocket>(fd_.exchange(-1));
  }

  uint16_t port = 0;
  // Written by the thread before take() returns.
  std::string head;

 private:
  int listener_ = -1;
  std::atomic<int> fd_{-1};
  std::thread thread_;
};

}  // namespace httptest
