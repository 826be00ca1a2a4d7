#pragma once

#include <arpa/inet.h>
#include <glib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/async/future.h"
#include "platform/async/run_loop.h"
#include "platform/http/error.h"
#include "platform/http/websocket.h"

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

}  // namespace httptest
