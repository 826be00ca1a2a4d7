#pragma once

// Clients of raw sockets for the tests of our HTTP server and the agent on it: threads that send
// and read while the main loop serves, a crowd of connections in a child process (whose
// descriptors are not the test's), the process's descriptors and peak memory, and a lowered limit
// of open files.

#include <arpa/inet.h>
#include <fcntl.h>
#include <glib.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/async/run_loop.h"
#include "tests/platform/http/http_test_util.h"
#include "tests/support/child_process.h"

namespace rawhttp {

using namespace std::chrono_literals;

// The sockets this process has open.
inline int openSockets() {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    std::filesystem::path target = std::filesystem::read_symlink(entry.path(), error);
    if (!error && target.string().rfind("socket:", 0) == 0) ++count;
  }
  return count;
}

// (The main context's own descriptor is made at its first turn: counted from then on.)
inline int openDescriptors() {
  g_main_context_wakeup(nullptr);
  platform::pumpPending();
  return static_cast<int>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                        std::filesystem::directory_iterator()));
}

inline std::size_t residentKiB(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0) return std::stoul(line.substr(std::strlen(field)));
  }
  return 0;
}

// How far the peak resident size (VmHWM) has grown past `before`, read after clear_refs reset it.
// Threads' counters reach it lazily, so a peak read later can be a little below `before`: no
// growth then, rather than a wrapped-around size.
inline std::size_t peakGrowthKiB(std::size_t before) {
  const std::size_t peak = residentKiB("VmHWM:");
  return peak > before ? peak - before : 0;
}

// Runs `work` on a thread of its own while the main loop serves, until it returns.
inline void whileServing(const std::function<void()>& work, std::chrono::milliseconds limit = 30s) {
  std::atomic<bool> done = false;
  std::thread thread([&] {
    work();
    done = true;
    g_main_context_wakeup(nullptr);
  });
  platform::pumpUntil([&] { return done.load(); }, limit);
  thread.join();
}

inline bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (sent <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

// A blocking client socket (for the threads), with a receive limit of 10 s.
inline int connectClient(uint16_t port) {
  int fd = httptest::connectLoopback(port);
  timeval limit{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return fd;
}

// Reads one answer of Content-Length framing (or none): its head and body; empty when the
// connection ends first.
inline std::string readAnswer(int fd, std::string& pending) {
  for (;;) {
    std::size_t end = pending.find("\r\n\r\n");
    if (end != std::string::npos) {
      std::size_t length = 0;
      std::string head = pending.substr(0, end);
      for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::size_t at = head.find("content-length: ");
      if (at != std::string::npos) length = std::stoul(head.substr(at + 16));
      if (pending.size() >= end + 4 + length) {
        std::string answer = pending.substr(0, end + 4 + length);
        pending.erase(0, answer.size());
        return answer;
      }
    }
    char buffer[16384];
    ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) return {};
    pending.append(buffer, static_cast<std::size_t>(got));
  }
}

// Everything until the server closes (or 20 s pass without a byte).
inline std::string readToEnd(int fd) {
  timeval limit{20, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string all;
  char buffer[16384];
  ssize_t got;
  while ((got = ::recv(fd, buffer, sizeof buffer, 0)) > 0) all.append(buffer, got);
  return all;
}

inline int statusOf(const std::string& answer) {
  return answer.size() >= 12 && answer.starts_with("HTTP/1.1 ") ? std::stoi(answer.substr(9, 3)) : 0;
}

// curl with `arguments` (its output to /dev/null) moving bytes as fast as it can, while the main
// loop runs, until `enough()` holds (checked on the loop, which a timer must wake) or curl has
// ended; then curl is stopped. Whether curl ended by itself.
inline bool curlWhile(const std::vector<std::string>& arguments,
                      const std::function<bool()>& enough, std::chrono::milliseconds limit = 120s) {
  gchar* program = g_find_program_in_path("curl");
  if (!program) throw std::runtime_error("curl is missing: ./x test installs it");
  std::vector<std::string> argv = {program, "-s", "-o", "/dev/null"};
  g_free(program);
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  testsupport::ChildProcess curl(argv);
  platform::pumpUntil([&] { return enough() || curl.waitForExit(0ms).has_value(); }, limit);
  const bool ended = curl.waitForExit(0ms).has_value();
  curl.stop(SIGTERM);
  return ended;
}

// An upstream on a thread of its own that moves bytes as fast as the network does: accepts one
// connection and reads its request's head; then either answers 200 with a body of `length` bytes
// (a Content-Length) until all is sent or the connection ends, or, with `length` 0, reads the
// request's body until the connection ends, answering nothing. Joined on destruction.
class FastUpstream {
 public:
  explicit FastUpstream(std::uint64_t length) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 4);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this, length] { serve(length); });
  }
  ~FastUpstream() {
    // (An accept that nobody reaches ends with the listener, a send or a read that nobody serves
    // with its connection.)
    ::shutdown(listener_, SHUT_RDWR);
    if (int fd = connection_.load(); fd >= 0) ::shutdown(fd, SHUT_RDWR);
    thread_.join();
    if (connection_ >= 0) ::close(connection_);
    ::close(listener_);
  }
  FastUpstream(const FastUpstream&) = delete;
  FastUpstream& operator=(const FastUpstream&) = delete;

  uint16_t port() const { return port_; }
  // The body's bytes sent, or read.
  std::uint64_t moved() const { return moved_.load(); }

 private:
  void serve(std::uint64_t length) {
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    connection_ = fd;
    std::string head;
    char byte;
    while (!head.ends_with("\r\n\r\n") && ::recv(fd, &byte, 1, 0) == 1) head += byte;
    std::string piece(1 << 20, 'u');
    if (length == 0) {
      ssize_t got;
      while ((got = ::recv(fd, piece.data(), piece.size(), 0)) > 0) moved_ += got;
    } else if (sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(length) +
                               "\r\n\r\n")) {
      while (moved_ < length) {
        std::size_t size =
            static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), length - moved_));
        if (!sendAll(fd, std::string_view(piece).substr(0, size))) break;
        moved_ += size;
      }
    }
    // (Closed with the listener, so that the destructor never shuts down a descriptor reused.)
  }

  int listener_ = -1;
  std::atomic<int> connection_ = -1;
  uint16_t port_ = 0;
  std::atomic<std::uint64_t> moved_ = 0;
  std::thread thread_;
};

// The process's soft limit of open files, lowered for a test and set back afterwards.
class DescriptorLimit {
 public:
  explicit DescriptorLimit(rlim_t soft) {
    getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = soft;
    setrlimit(RLIMIT_NOFILE, &lowered);
  }
  ~DescriptorLimit() { setrlimit(RLIMIT_NOFILE, &saved_); }

 private:
  rlimit saved_{};
};

// Clients in a child process (their descriptors not counted against this one's limit): `count`
// connections opened at once, each sending `request` once all are open and reading to the end.
// Yields how many answered 200, and the longest connect in milliseconds.
struct Crowd {
  int answered = 0;
  int longestConnectMs = 0;
};

inline Crowd crowd(uint16_t port, int count, const std::string& request) {
  int results[2];
  if (pipe(results) != 0) return {};
  pid_t child = fork();
  if (child == 0) {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    std::vector<int> fds;
    std::vector<std::chrono::steady_clock::time_point> started;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    for (int i = 0; i < count; ++i) {
      int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      started.push_back(std::chrono::steady_clock::now());
      connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
      fds.push_back(fd);
    }
    Crowd result;
    std::vector<bool> connected(count, false);
    auto deadline = std::chrono::steady_clock::now() + 20s;
    for (int left = count; left > 0 && std::chrono::steady_clock::now() < deadline;) {
      std::vector<pollfd> polled;
      for (int i = 0; i < count; ++i) {
        if (!connected[i]) polled.push_back({fds[i], POLLOUT, 0});
      }
      poll(polled.data(), polled.size(), 100);
      for (const pollfd& each : polled) {
        if (!(each.revents & (POLLOUT | POLLERR | POLLHUP))) continue;
        int i = static_cast<int>(std::find(fds.begin(), fds.end(), each.fd) - fds.begin());
        connected[i] = true;
        --left;
        int ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::steady_clock::now() - started[i])
                                      .count());
        result.longestConnectMs = std::max(result.longestConnectMs, ms);
      }
    }
    for (int fd : fds) {
      int flags = fcntl(fd, F_GETFL);
      fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
      sendAll(fd, request);
    }
    for (int fd : fds) {
      if (statusOf(readToEnd(fd)) == 200) ++result.answered;
      close(fd);
    }
    if (write(results[1], &result, sizeof result) != sizeof result) _exit(1);
    _exit(0);
  }
  close(results[1]);
  Crowd result;
  int status = 0;
  platform::pumpUntil([&] { return waitpid(child, &status, WNOHANG) == child; }, 120s);
  if (read(results[0], &result, sizeof result) != sizeof result) result = {};
  close(results[0]);
  return result;
}

// Where a HeldCrowd's connections go, and what its child process does before it connects (takes
// another account, joins another network namespace); a child whose preparation fails connects
// nowhere.
struct CrowdOrigin {
  CrowdOrigin() = default;
  std::string address = "127.0.0.1";
  std::function<bool()> prepare;
};

// The preparation of a child that connects as the account `uid` (its group likewise, no
// supplementary groups): needs root.
inline std::function<bool()> asAccount(uid_t uid) {
  return [uid] {
    return setgroups(0, nullptr) == 0 && setresgid(uid, uid, uid) == 0 &&
           setresuid(uid, uid, uid) == 0;
  };
}

// Connections to the address of `origin` (127.0.0.1) on `port`, held by a child process (whose
// descriptors are not the test's) until this ends. Each sends `request` once all are connected,
// unless it is empty, and reads the status line of its answer; the constructor returns then (with
// no request, once all are connected on the system's side: they may still wait in the listen
// queue).
class HeldCrowd {
 public:
  HeldCrowd(uint16_t port, int count, const std::string& request = {},
            const CrowdOrigin& origin = {}) {
    int ready[2];
    if (pipe(ready) != 0) return;
    child_ = fork();
    if (child_ == 0) {
      close(ready[0]);
      if (origin.prepare && !origin.prepare()) _exit(1);
      rlimit limit{};
      getrlimit(RLIMIT_NOFILE, &limit);
      limit.rlim_cur = limit.rlim_max;
      setrlimit(RLIMIT_NOFILE, &limit);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(port);
      inet_pton(AF_INET, origin.address.c_str(), &address.sin_addr);
      std::vector<int> fds;
      std::vector<pollfd> pending;
      for (int i = 0; i < count; ++i) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        fds.push_back(fd);
        pending.push_back({fd, POLLOUT, 0});
      }
      std::vector<int> results(count, 0);
      auto deadline = std::chrono::steady_clock::now() + 20s;
      while (!pending.empty() && std::chrono::steady_clock::now() < deadline) {
        poll(pending.data(), pending.size(), 100);
        std::erase_if(pending, [](const pollfd& each) {
          return (each.revents & (POLLOUT | POLLERR | POLLHUP)) != 0;
        });
      }
      for (int i = 0; i < count; ++i) results[i] = pending.empty() ? 1 : 0;
      if (!request.empty()) {
        for (int fd : fds) {
          fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
          timeval limit{10, 0};
          setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
          sendAll(fd, request);
        }
        for (int i = 0; i < count; ++i) {
          std::string head;
          char c;
          while (head.find("\r\n") == std::string::npos && recv(fds[i], &c, 1, 0) == 1) head += c;
          results[i] = statusOf(head);
        }
      }
      std::size_t size = results.size() * sizeof(int);
      if (write(ready[1], results.data(), size) != static_cast<ssize_t>(size)) _exit(1);
      // Held until the test ends this process.
      for (;;) pause();
    }
    close(ready[1]);
    results_.assign(count, 0);
    std::size_t size = results_.size() * sizeof(int);
    std::size_t got = 0;
    platform::pumpUntil(
        [&] {
          pollfd each{ready[0], POLLIN, 0};
          while (got < size && poll(&each, 1, 0) == 1) {
            ssize_t n = read(ready[0], reinterpret_cast<char*>(results_.data()) + got, size - got);
            if (n <= 0) return true;
            got += static_cast<std::size_t>(n);
          }
          return got >= size;
        },
        60s);
    close(ready[0]);
  }
  ~HeldCrowd() { end(); }
  HeldCrowd(const HeldCrowd&) = delete;
  HeldCrowd& operator=(const HeldCrowd&) = delete;

  // Ends the child: its connections close.
  void end() {
    if (child_ <= 0) return;
    kill(child_, SIGKILL);
    waitpid(child_, nullptr, 0);
    child_ = -1;
  }
  // Without a request: how many connected. With one: how many answered `status`.
  int count(int status = 1) const {
    return static_cast<int>(std::count(results_.begin(), results_.end(), status));
  }

 private:
  pid_t child_ = -1;
  std::vector<int> results_;
};

}  // namespace rawhttp
