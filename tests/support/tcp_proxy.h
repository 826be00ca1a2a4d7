#pragma once

// A TCP proxy on 127.0.0.1 between clients of this process and a server on loopback, on a thread
// of its own: it forwards both ways until the way from the server is held, which leaves every
// connection open and what the server sends unread (a path that went silent without a word, as
// after a laptop's sleep or a NAT that forgot the connection); released, it forwards what waited
// and goes on. Silenced, it also takes what the clients send and loses it, as a dead path's
// buffers take what a sender writes into them. The destructor closes every connection and the
// listener.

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
  // Silences, or restores, both ways on every connection: the server's bytes wait unread, the
  // clients' are taken and lost.
  void silence(bool silent);
  // The bytes of the clients lost so far.
  std::uint64_t lost() const { return lost_.load(); }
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
  std::atomic<bool> silent_{false};
  std::atomic<std::uint64_t> lost_{0};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

}  // namespace testsupport
