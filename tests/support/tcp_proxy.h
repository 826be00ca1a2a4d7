#pragma once

// A TCP proxy on 127.0.0.1 between clients of this process and a server on loopback, on a thread
// of its own: it forwards both ways until the way from the server is held, which leaves every
// connection open and what the server sends unread (a path that went silent without a word, as
// after a laptop's sleep or a NAT that forgot the connection); released, it forwards what waited
// and goes on. The destructor closes every connection and the listener.

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

namespace testsupport {

class TcpProxy {
 public:
  explicit TcpProxy(std::uint16_t serverPort);
  ~TcpProxy();
  TcpProxy(const TcpProxy&) = delete;
  TcpProxy& operator=(const TcpProxy&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>".
  std::string url() const;
  // Holds, or releases, the way from the server to the clients, on every connection (those that
  // come later too).
  void holdFromServer(bool hold);
  // Connections accepted so far.
  int connections() const { return connections_.load(); }

 private:
  void run();
  void wake();

  std::uint16_t serverPort_;
  std::uint16_t port_ = 0;
  int listener_ = -1;
  int wakeFd_ = -1;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> holding_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

}  // namespace testsupport
