#pragma once

// A TCP proxy on 127.0.0.1 between clients of this process and a server on loopback, on a thread
// of its own: it forwards both ways until the way from the server is held, which leaves every
// connection open and what the server sends unread (a path that went silent without a word, as
// after a laptop's sleep or a NAT that forgot the connection); released, it forwards what waited
// and goes on. Silenced, it also takes what the clients send and loses it, as a dead path's
// buffers take what a sender writes into them. The destructor closes every connection and the
// listener.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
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
  // come later too). Returns once the proxy's thread goes by it: what either side sends after
  // the call is held (or let through) as it says.
  void holdFromServer(bool hold);
  // Silences, or restores, both ways on every connection: the server's bytes wait unread, the
  // clients' are taken and lost. Returns once the proxy's thread goes by it, as above.
  void silence(bool silent);
  // The bytes of the clients lost so far.
  std::uint64_t lost() const { return lost_.load(); }
  // Connections accepted so far.
  int connections() const { return connections_.load(); }

 private:
  struct Mode {
    bool holding = false;
    bool silent = false;
  };
  void run();
  void wake();
  // Edits the mode and waits until the thread has taken it.
  void change(const std::function<void(Mode&)>& edit);
  // The mode for the thread's next round; tells change() it was taken.
  Mode takeMode();

  std::uint16_t serverPort_;
  std::uint16_t port_ = 0;
  int listener_ = -1;
  int wakeFd_ = -1;
  std::atomic<bool> stopping_{false};
  std::mutex modeMutex_;
  std::condition_variable modeTaken_;
  Mode mode_;
  std::uint64_t modeChanges_ = 0;
  std::uint64_t modeChangesTaken_ = 0;
  std::atomic<std::uint64_t> lost_{0};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

}  // namespace testsupport
