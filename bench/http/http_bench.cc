// Sends N sequential GET requests over one kept-alive loopback connection through
// platform::http::Client, through libsoup 3 used directly (the same session options, the same
// main loop) and through a minimal blocking-socket HTTP/1.1 client, all to the same
// platform::http::Server, and prints the times and their ratios.
//
//   http_bench [count] [--only client|libsoup|raw]     (default 1000, all three)
//
// The server runs in a child process of its own, so that the clients meet it alike. Each client
// runs nine rounds, alternating, after a warm-up; each is reported by the median of its rounds,
// with their fastest and slowest, and the ratios compare the medians. With --only, one client
// sends `count` requests once after its warm-up, for a profiler or strace -c.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/support/bare_soup.h"
#include "bench/support/timing.h"
#include "platform/async/run_loop.h"
#include "platform/http/client/client.h"
#include "platform/http/server/server.h"

namespace {

using bench::timeMs;

const std::string kBody = "pong";

// The child: serves GET /ping until it is killed, after writing its port to `portPipe`.
[[noreturn]] void serve(int portPipe) {
  platform::http::Server server;
  server.route("/ping", [](platform::http::Request) {
    return platform::Future<platform::http::Response>::ready(
        platform::http::Response::text(200, kBody));
  });
  uint16_t port = server.listen(platform::http::BindAddress::loopback);
  if (write(portPipe, &port, sizeof port) != sizeof port) _exit(1);
  close(portPipe);
  for (;;) platform::pumpUntil([] { return false; }, std::chrono::hours(1));
}

// A minimal HTTP/1.1 client: one blocking socket, kept alive, Content-Length bodies only.
class RawClient {
 public:
  explicit RawClient(uint16_t port) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      throw std::runtime_error("raw client cannot connect");
    }
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    request_ = "GET /ping HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
  }
  ~RawClient() { close(fd_); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  // One request; returns the body.
  std::string get() {
    if (write(fd_, request_.data(), request_.size()) != static_cast<ssize_t>(request_.size())) {
      throw std::runtime_error("raw client cannot write");
    }
    size_t headEnd;
    while ((headEnd = buffer_.find("\r\n\r\n")) == std::string::npos) fill();
    std::string head = buffer_.substr(0, headEnd);
    if (head.rfind("HTTP/1.1 200", 0) != 0) throw std::runtime_error("raw client: " + head);
    size_t length = contentLength(head);
    size_t total = headEnd + 4 + length;
    while (buffer_.size() < total) fill();
    std::string body = buffer_.substr(headEnd + 4, length);
    buffer_.erase(0, total);
    return body;
  }

 private:
  static size_t contentLength(const std::string& head) {
    for (size_t at = head.find("\r\n"); at != std::string::npos; at = head.find("\r\n", at + 2)) {
      std::string line = head.substr(at + 2, head.find("\r\n", at + 2) - at - 2);
      std::string lower = line;
      std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
      if (lower.rfind("content-length:", 0) == 0) return std::stoul(line.substr(15));
    }
    throw std::runtime_error("raw client: answer without Content-Length");
  }

  void fill() {
    char chunk[4096];
    ssize_t n = read(fd_, chunk, sizeof chunk);
    if (n <= 0) throw std::runtime_error("raw client: connection closed");
    buffer_.append(chunk, static_cast<size_t>(n));
  }

  int fd_;
  std::string request_;
  std::string buffer_;
};

platform::Future<void> getThroughClient(platform::http::Client client, std::string url, int count) {
  for (int i = 0; i < count; ++i) {
    platform::http::Response response = co_await client.get(url);
    if (response.status != 200 || response.body != kBody) {
      throw std::runtime_error("unexpected answer " + std::to_string(response.status));
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  int count = argc > 1 ? std::atoi(argv[1]) : 1000;
  std::string only = argc > 3 && std::string(argv[2]) == "--only" ? argv[3] : "";
  if (count <= 0 || (argc > 2 && only != "client" && only != "libsoup" && only != "raw")) {
    std::fprintf(stderr, "usage: http_bench [count] [--only client|libsoup|raw]\n");
    return 2;
  }

  // Fork before this process touches GLib, so that the child starts clean.
  int pipeFds[2];
  if (pipe(pipeFds) != 0) return 1;
  pid_t parent = getpid();
  pid_t child = fork();
  if (child < 0) return 1;
  if (child == 0) {
    // The server ends with the benchmark, also when the benchmark dies.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(1);
    close(pipeFds[0]);
    serve(pipeFds[1]);
  }
  close(pipeFds[1]);
  uint16_t port = 0;
  bool started = read(pipeFds[0], &port, sizeof port) == sizeof port;
  close(pipeFds[0]);

  int result = 0;
  try {
    if (!started) throw std::runtime_error("the server did not start");
    std::string url = "http://127.0.0.1:" + std::to_string(port) + "/ping";
    platform::http::Client client;
    bench::BareSoup soup;
    RawClient raw(port);
    auto throughClient = [&](int n) {
      platform::runUntilComplete(getThroughClient(client, url, n));
    };
    auto throughSoup = [&](int n) {
      std::vector<std::string> urls(static_cast<size_t>(n), url);
      if (soup.getAll(urls, {}, 1) != urls.size() * kBody.size()) {
        throw std::runtime_error("bare libsoup: unexpected bodies");
      }
    };
    auto throughRaw = [&](int n) {
      for (int i = 0; i < n; ++i) {
        if (raw.get() != kBody) throw std::runtime_error("raw client: unexpected body");
      }
    };
    if (!only.empty()) {
      auto through = only == "client"    ? std::function<void(int)>(throughClient)
                     : only == "libsoup" ? std::function<void(int)>(throughSoup)
                                         : std::function<void(int)>(throughRaw);
      through(50);
      std::printf("%s: %d requests in %.1f ms\n", only.c_str(), count,
                  timeMs([&] { through(count); }));
      kill(child, SIGKILL);
      waitpid(child, nullptr, 0);
      return 0;
    }
    throughClient(50);
    throughSoup(50);
    throughRaw(50);
    constexpr int kRounds = 9;
    std::vector<double> clientRounds, soupRounds, rawRounds;
    for (int round = 0; round < kRounds; ++round) {
      clientRounds.push_back(timeMs([&] { throughClient(count); }));
      soupRounds.push_back(timeMs([&] { throughSoup(count); }));
      rawRounds.push_back(timeMs([&] { throughRaw(count); }));
    }
    auto perRequest = [count](double ms) { return 1000 * ms / count; };
    auto line = [&](const char* name, const std::vector<double>& rounds) {
      auto [least, most] = std::minmax_element(rounds.begin(), rounds.end());
      std::printf("  %-24s %8.1f ms  (%6.1f us per request; rounds %.1f to %.1f ms)\n", name,
                  bench::median(rounds), perRequest(bench::median(rounds)), *least, *most);
    };
    const double clientMs = bench::median(clientRounds);
    const double soupMs = bench::median(soupRounds);
    const double rawMs = bench::median(rawRounds);
    std::printf("%d sequential keep-alive GET requests on loopback (median of %d rounds)\n", count,
                kRounds);
    line("platform::http::Client:", clientRounds);
    line("bare libsoup 3:", soupRounds);
    line("raw socket client:", rawRounds);
    std::printf("  ratio client / libsoup:  %8.2f  (goal <= 1.10)\n", clientMs / soupMs);
    std::printf("  ratio client / raw:      %8.2f\n", clientMs / rawMs);
    std::printf("  ratio libsoup / raw:     %8.2f\n", soupMs / rawMs);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "http_bench: %s\n", error.what());
    result = 1;
  }
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  return result;
}
