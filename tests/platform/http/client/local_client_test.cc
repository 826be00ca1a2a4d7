// LocalClient against servers on loopback: a server of scripted raw bytes on a thread of its own
// (framing, broken answers, closed and stalled connections) and our own Server (streamed bodies
// with backpressure).

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/async/cancellation.h"
#include "platform/http/client/local_client.h"
#include "platform/http/server/server.h"
#include "tests/platform/http/http_test_util.h"

namespace {

using namespace std::chrono_literals;
using httptest::await;
using httptest::failureKind;
using platform::Future;
using platform::http::HttpError;
using platform::http::HttpErrorKind;
using platform::http::LocalClient;
using platform::http::Response;
using platform::http::SendOptions;
using platform::http::StreamedResponse;
using Chunk = std::optional<std::string>;

// What the raw server does with one request: write `bytes`, then close the connection when
// `close`, or hold it open without answering when `stall` (until the client closes it, the
// server stops or resetStalled()).
struct Reply {
  Reply(std::string bytes, bool close = false, bool stall = false, std::string later = {})
      : bytes(std::move(bytes)), close(close), stall(stall), later(std::move(later)) {}
  std::string bytes;
  bool close;
  bool stall;
  // Written 50 ms after `bytes`, unasked.
  std::string later;
};

// Answers each request (read up to its empty line and its Content-Length body) by the script,
// called with the request, the connection's number and the request's number on it.
class RawServer {
 public:
  using Script = std::function<Reply(const std::string& request, int connection, int index)>;

  explicit RawServer(Script script) : script_(std::move(script)) {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(listener_, 16);
    socklen_t length = sizeof address;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~RawServer() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      for (int fd : open_) shutdown(fd, SHUT_RDWR);
    }
    shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    close(listener_);
    for (std::thread& each : connections_) each.join();
  }

  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port) + path;
  }
  int accepted() const {
    std::lock_guard lock(mutex_);
    return accepted_;
  }
  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // Ends every stalled connection with a reset.
  void resetStalled() {
    std::lock_guard lock(mutex_);
    resetting_ = true;
    // Wakes the stalled read, which then closes with a reset.
    for (int fd : stalled_) shutdown(fd, SHUT_RD);
  }
  // How many stalled connections there are.
  int stalled() const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(stalled_.size());
  }
  // How many connections the client has closed.
  int closedByClient() const {
    std::lock_guard lock(mutex_);
    return closedByClient_;
  }

  uint16_t port = 0;

 private:
  void acceptLoop() {
    for (;;) {
      int fd = accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      std::lock_guard lock(mutex_);
      if (stopping_) {
        close(fd);
        return;
      }
      open_.push_back(fd);
      int number = accepted_++;
      connections_.emplace_back([this, fd, number] { serve(fd, number); });
    }
  }

  // One request, or empty when the client closed the connection first.
  static std::string readRequest(int fd, std::string& pending, bool& clientClosed) {
    for (;;) {
      std::size_t end = pending.find("\r\n\r\n");
      if (end != std::string::npos) {
        std::size_t length = 0;
        std::size_t at = pending.find("Content-Length: ");
        if (at != std::string::npos && at < end) length = std::stoul(pending.substr(at + 16));
        if (pending.size() >= end + 4 + length) {
          std::string request = pending.substr(0, end + 4 + length);
          pending.erase(0, request.size());
          return request;
        }
      }
      char buffer[4096];
      ssize_t got = recv(fd, buffer, sizeof buffer, 0);
      if (got <= 0) {
        clientClosed = got == 0;
        return {};
      }
      pending.append(buffer, static_cast<std::size_t>(got));
    }
  }

  void serve(int fd, int number) {
    std::string pending;
    for (int index = 0;; ++index) {
      bool clientClosed = false;
      std::string request = readRequest(fd, pending, clientClosed);
      if (request.empty()) {
        std::lock_guard lock(mutex_);
        if (clientClosed && !stopping_) ++closedByClient_;
        changed();
        break;
      }
      Reply reply = [&] {
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
        return script_(request, number, index);
      }();
      if (!reply.bytes.empty()) send(fd, reply.bytes.data(), reply.bytes.size(), MSG_NOSIGNAL);
      if (!reply.later.empty()) {
        std::this_thread::sleep_for(50ms);
        send(fd, reply.later.data(), reply.later.size(), MSG_NOSIGNAL);
      }
      if (reply.stall) {
        {
          std::lock_guard lock(mutex_);
          stalled_.push_back(fd);
        }
        changed();
        bool clientClosed = false;
        std::string rest;
        readRequest(fd, rest, clientClosed);
        std::lock_guard lock(mutex_);
        std::erase(stalled_, fd);
        if (resetting_) {
          linger reset{1, 0};
          setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        } else if (clientClosed && !stopping_) {
          ++closedByClient_;
        }
        changed();
        break;
      }
      if (reply.close) break;
    }
    std::lock_guard lock(mutex_);
    std::erase(open_, fd);
    close(fd);
  }

  // Wakes the main loop, which may wait for what this thread just did.
  static void changed() { g_main_context_wakeup(nullptr); }

  Script script_;
  int listener_ = -1;
  std::thread acceptor_;
  mutable std::mutex mutex_;
  bool stopping_ = false;
  bool resetting_ = false;
  std::vector<int> stalled_;
  int accepted_ = 0;
  int closedByClient_ = 0;
  std::vector<int> open_;
  std::vector<std::thread> connections_;
  std::vector<std::string> requests_;
};

// The whole body; rethrows what breaks it.
std::string readAll(const StreamedResponse& answer) {
  std::string body;
  while (Chunk piece = await(answer.body->next())) body += *piece;
  return body;
}

TEST(LocalClient, FramesAnswersAsTheServerSentThem) {
  struct Case {
    const char* name;
    const char* method;
    std::string reply;
    bool close;
    int status;
    std::string body;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"length", "GET", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", false, 200, "hello", true},
      {"chunked, extension and trailer", "GET",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;x=1\r\nhello\r\n6\r\n world\r\n"
       "0\r\nX-Trailer: t\r\n\r\n",
       false, 200, "hello world", true},
      {"close-delimited", "GET", "HTTP/1.1 200 OK\r\n\r\nup to the end", true, 200, "up to the end",
       false},
      {"Connection: close", "GET", "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok",
       false, 200, "ok", false},
      {"HTTP/1.0", "GET", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok", false, 200, "ok", false},
      {"no reason phrase, bare LF", "GET", "HTTP/1.1 201\nContent-Length: 2\n\nok", false, 201, "ok",
       true},
      {"204", "GET", "HTTP/1.1 204 No Content\r\n\r\n", false, 204, "", true},
      {"304 with a length", "GET", "HTTP/1.1 304 Not Modified\r\nContent-Length: 10\r\n\r\n", false,
       304, "", true},
      {"HEAD with a length", "HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n", false, 200, "",
       true},
      {"empty length", "GET", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", false, 200, "", true},
      {"1xx first", "GET",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n"
       "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nbody",
       false, 200, "body", true},
      {"a coding beside a length", "GET",
       "HTTP/1.1 200 OK\r\nContent-Length: 99\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n",
       false, 200, "ok", false},
      {"the same length twice", "GET",
       "HTTP/1.1 200 OK\r\nContent-Length: 2, 2\r\nContent-Length: 2\r\n\r\nok", false, 200, "ok",
       true},
      {"a coding other than chunked", "GET",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\nraw", true, 200, "raw", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer server([&](const std::string&, int, int) { return Reply(c.reply, c.close); });
    LocalClient client;
    StreamedResponse answer = await(client.send(c.method, server.url("/x")));
    EXPECT_EQ(answer.head.status, c.status);
    EXPECT_EQ(readAll(answer), c.body);
    EXPECT_TRUE(answer.body->atEnd());
    EXPECT_EQ(client.idleConnections(), c.kept ? 1u : 0u);
  }
}

TEST(LocalClient, BrokenAnswersFail) {
  struct Case {
    const char* name;
    std::string reply;
    // Whether the head is fine and only the body breaks.
    bool headArrives;
  };
  const std::vector<Case> cases = {
      {"not HTTP/1", "HTTP/2 200\r\n\r\n", false},
      {"garbage", "hello there\r\n\r\n", false},
      {"a header without a colon", "HTTP/1.1 200 OK\r\nNoColon\r\n\r\n", false},
      {"a folded header", "HTTP/1.1 200 OK\r\nX-A: 1\r\n folded\r\n\r\n", false},
      {"two lengths", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", false},
      {"a negative length", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", false},
      {"closed before the head ends", "HTTP/1.1 200 OK\r\nContent-Le", false},
      {"short of its length", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc", true},
      {"no last chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n", true},
      {"a bad chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n", true},
      {"no CRLF after a chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabcX\r\n",
       true},
      // The same strictness as the server's reading of requests: a CR ends a line or is refused,
      // a size is hexadecimal digits only, and the trailers have a bound.
      {"a CR inside the status line", "HTTP/1.1 200 OK\rX-Smuggled: 1\r\nContent-Length: 0\r\n\r\n",
       false},
      {"a CR inside a chunk extension",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3;x=\ry\r\nabc\r\n0\r\n\r\n", true},
      {"a CR inside a trailer",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\nX-T: a\rb\r\n\r\n", true},
      {"a blank before a chunk size",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n 3\r\nabc\r\n0\r\n\r\n", true},
      {"trailers past their bound",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n" +
           [] {
             std::string trailers;
             while (trailers.size() < 1024 * 1024) trailers += "X-Trailer: " + std::string(50, 't') + "\r\n";
             return trailers;
           }() +
           "\r\n",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer server([&](const std::string&, int, int) { return Reply(c.reply, true); });
    LocalClient client;
    Future<StreamedResponse> sent = client.send("GET", server.url("/x"));
    if (!c.headArrives) {
      EXPECT_EQ(failureKind(sent), HttpErrorKind::protocol);
      continue;
    }
    StreamedResponse answer = await(sent);
    try {
      readAll(answer);
      ADD_FAILURE() << "the body did not fail";
    } catch (const HttpError& error) {
      EXPECT_EQ(error.kind(), HttpErrorKind::protocol);
    }
    // It stays failed, and the connection is not kept.
    EXPECT_EQ(failureKind(answer.body->next()), HttpErrorKind::protocol);
    EXPECT_EQ(client.idleConnections(), 0u);
  }
}

TEST(LocalClient, WritesTheRequestItFramesItself) {
  RawServer server([](const std::string&, int, int) {
    return Reply("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  });
  LocalClient client;
  await(client.send("POST", server.url("/path/a%20b?q=1&r=%2F#fragment"),
                    {{"X-One", "1"}, {"Content-Length", "999"}, {"Connection", "upgrade"}},
                    "data"));
  await(client.send("POST", server.url("/empty"), {{"Host", "shown.example:1"}}));
  await(client.send("GET", server.url("")));
  std::vector<std::string> requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  std::string authority = "127.0.0.1:" + std::to_string(server.port);
  // Only the caller's headers and the framing: no Content-Type of its own.
  EXPECT_EQ(requests[0],
            "POST /path/a%20b?q=1&r=%2F HTTP/1.1\r\nX-One: 1\r\nHost: " + authority +
                "\r\nContent-Length: 4\r\n\r\ndata");
  EXPECT_EQ(requests[1], "POST /empty HTTP/1.1\r\nHost: shown.example:1\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(requests[2], "GET / HTTP/1.1\r\nHost: " + authority + "\r\n\r\n");
  // One connection served all three.
  EXPECT_EQ(server.accepted(), 1);
}

TEST(LocalClient, RefusesWhatItCannotSendSafely) {
  LocalClient client;
  const std::vector<std::string> urls = {
      "https://127.0.0.1:1/",        "http://example.com/",      "http://user@127.0.0.1:1/",
      "http://127.0.0.1:1/a b",      "http://127.0.0.1:1/a\r\nX: y", "http://127.0.0.1:99999/",
      "http://[::1/",                "ftp://127.0.0.1/",
  };
  for (const std::string& url : urls) {
    SCOPED_TRACE(url);
    EXPECT_EQ(failureKind(client.send("GET", url)), HttpErrorKind::protocol);
  }
  EXPECT_EQ(failureKind(client.send("GET", "http://127.0.0.1:1/", {{"X-Bad", "a\r\nInjected: 1"}})),
            HttpErrorKind::protocol);
  EXPECT_EQ(failureKind(client.send("GET", "http://127.0.0.1:1/", {{"Bad Name", "1"}})),
            HttpErrorKind::protocol);
  EXPECT_EQ(failureKind(client.send("GE T", "http://127.0.0.1:1/")), HttpErrorKind::protocol);
}

TEST(LocalClient, AConnectionTheServerClosedIsRetriedOnceForIdempotentRequests) {
  // The first connection answers once, then closes on the next request without an answer.
  RawServer server([](const std::string&, int connection, int index) {
    if (connection == 0 && index == 1) return Reply("", true);
    return Reply("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  });
  LocalClient client;
  EXPECT_EQ(readAll(await(client.send("GET", server.url("/a")))), "ok");
  EXPECT_EQ(readAll(await(client.send("GET", server.url("/b")))), "ok");
  EXPECT_EQ(server.accepted(), 2);
  EXPECT_EQ(server.requests().size(), 3u);

  // A POST is not sent twice: it fails where the server closed the connection under it.
  RawServer closing([](const std::string&, int connection, int index) {
    if (connection == 0 && index == 1) return Reply("", true);
    return Reply("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  });
  EXPECT_EQ(readAll(await(client.send("GET", closing.url("/a")))), "ok");
  EXPECT_EQ(failureKind(client.send("POST", closing.url("/b"), {}, "once")),
            HttpErrorKind::protocol);
  EXPECT_EQ(closing.requests().size(), 2u);
}

TEST(LocalClient, AnIdleConnectionTheServerClosesLeavesThePool) {
  RawServer server([](const std::string&, int, int) {
    return Reply("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", true);
  });
  LocalClient client;
  StreamedResponse answer = await(client.send("GET", server.url("/a")));
  EXPECT_EQ(readAll(answer), "ok");
  // Kept, as the answer allows; the server's close then takes it out.
  EXPECT_TRUE(platform::pumpUntil([&] { return client.idleConnections() == 0; }, 5s));
  EXPECT_EQ(readAll(await(client.send("POST", server.url("/b"), {}, "x"))), "ok");
  EXPECT_EQ(server.accepted(), 2);
}

TEST(LocalClient, TimeOutsCancellationAndRefusedConnectionsFail) {
  RawServer server([](const std::string& request, int, int) {
    if (request.starts_with("GET /head")) return Reply("", false, true);
    return Reply("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc", false, true);
  });
  LocalClient client;
  SendOptions head;
  head.headTimeout = 100ms;
  EXPECT_EQ(failureKind(client.send("GET", server.url("/head"), {}, {}, head)),
            HttpErrorKind::timeout);

  SendOptions idle;
  idle.idleTimeout = 100ms;
  StreamedResponse answer = await(client.send("GET", server.url("/body"), {}, {}, idle));
  EXPECT_EQ(await(answer.body->next()), "abc");
  EXPECT_EQ(failureKind(answer.body->next()), HttpErrorKind::timeout);

  platform::CancellationToken cancel;
  SendOptions cancellable;
  cancellable.cancel = cancel;
  StreamedResponse second = await(client.send("GET", server.url("/body"), {}, {}, cancellable));
  EXPECT_EQ(await(second.body->next()), "abc");
  Future<Chunk> read = second.body->next();
  cancel.cancel();
  EXPECT_EQ(failureKind(read), HttpErrorKind::cancelled);
  EXPECT_EQ(failureKind(client.send("GET", server.url("/body"), {}, {}, cancellable)),
            HttpErrorKind::cancelled);
  EXPECT_EQ(client.idleConnections(), 0u);

  uint16_t closed = 0;
  {
    RawServer gone([](const std::string&, int, int) { return Reply(""); });
    closed = gone.port;
  }
  EXPECT_EQ(failureKind(client.send("GET", "http://127.0.0.1:" + std::to_string(closed) + "/")),
            HttpErrorKind::connectFailed);
}

TEST(LocalClient, EveryRequestOnAKeptConnectionHasItsOwnTimeLimit) {
  // The connection keeps its time limit in its source across requests: a later limit than the
  // one armed must not run out early, a sooner one must not wait for the one armed.
  RawServer server([](const std::string& request, int, int) {
    if (request.starts_with("GET /slow")) return Reply("", false, true);
    return Reply("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  });
  struct Case {
    std::chrono::milliseconds first;
    std::chrono::milliseconds second;
    // Beyond this the second limit has waited for the first one.
    std::chrono::milliseconds within;
  };
  int connections = 0;
  for (Case each : {Case{100ms, 400ms, 4000ms}, Case{8000ms, 150ms, 4000ms}}) {
    SCOPED_TRACE(each.first.count());
    LocalClient client;
    SendOptions first;
    first.headTimeout = each.first;
    EXPECT_EQ(readAll(await(client.send("GET", server.url("/quick"), {}, {}, first))), "ok");
    EXPECT_EQ(client.idleConnections(), 1u);
    SendOptions second;
    second.headTimeout = each.second;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(failureKind(client.send("GET", server.url("/slow"), {}, {}, second)),
              HttpErrorKind::timeout);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, each.second);
    EXPECT_LT(took, each.within);
    // (On the kept connection.)
    EXPECT_EQ(server.accepted(), ++connections);
  }
}

TEST(LocalClient, DroppingTheBodyClosesTheConnection) {
  RawServer server([](const std::string&, int, int) {
    return Reply("HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\nfirst", false, true);
  });
  LocalClient client;
  StreamedResponse answer = await(client.send("GET", server.url("/big")));
  EXPECT_EQ(await(answer.body->next()), "first");
  // Dropped with a read waiting, and dropped between reads.
  Future<Chunk> waiting = answer.body->next();
  answer.body.reset();
  EXPECT_EQ(failureKind(waiting), HttpErrorKind::cancelled);
  StreamedResponse second = await(client.send("GET", server.url("/big")));
  second.body.reset();
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(platform::pumpUntil([&] { return server.closedByClient() == 2; }, 5s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_EQ(client.idleConnections(), 0u);
}

TEST(LocalClient, AResetConnectionThatNobodyReadsLeavesTheLoopAlone) {
  RawServer server([](const std::string&, int, int) {
    return Reply("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc", false, true);
  });
  LocalClient client;
  StreamedResponse answer = await(client.send("GET", server.url("/x")));
  ASSERT_TRUE(platform::pumpUntil([&] { return server.stalled() == 1; }, 5s));
  // The reset arrives while the body is not being read: poll reports it whatever is asked.
  server.resetStalled();
  std::clock_t before = std::clock();
  platform::pumpUntil([] { return false; }, 300ms);
  EXPECT_LT(std::clock() - before, CLOCKS_PER_SEC / 10) << "the loop spun on the reset socket";
  EXPECT_EQ(await(answer.body->next()), "abc");
  EXPECT_EQ(failureKind(answer.body->next()), HttpErrorKind::protocol);
}

// A body of 64 KiB pieces, `count` of them, produced as they are pulled.
platform::http::BodySource countingSource(std::shared_ptr<int> pulls, int count) {
  return [pulls, count]() -> Future<Chunk> {
    if (*pulls >= count) return Future<Chunk>::ready(std::nullopt);
    ++*pulls;
    return Future<Chunk>::ready(std::string(64 * 1024, 'x'));
  };
}

// The same as a request body to send: each piece there as soon as it is asked for.
class CountingBody final : public platform::http::BodyReader {
 public:
  CountingBody(std::shared_ptr<int> pulls, int count) : source_(countingSource(pulls, count)) {}
  Future<Chunk> next() override { return Future<Chunk>::ready(*nextArrived()); }
  std::optional<Chunk> nextArrived() override {
    Chunk piece = await(source_());
    ended_ = !piece;
    return piece;
  }
  bool atEnd() const override { return ended_; }
  void cancel() override {}

 private:
  platform::http::BodySource source_;
  bool ended_ = false;
};

// A request body whose first piece is there at once and whose next read waits: for the test to
// give it its piece and the end (goOn), or for a cancel, which fails it.
class PausedBody final : public platform::http::BodyReader {
 public:
  explicit PausedBody(std::string part) : part_(std::move(part)) {}
  Future<Chunk> next() override {
    if (std::optional<Chunk> arrived = nextArrived()) return Future<Chunk>::ready(*arrived);
    waiting_.emplace();
    return waiting_->future();
  }
  std::optional<Chunk> nextArrived() override {
    if (!std::exchange(partTaken_, true)) return Chunk(part_);
    if (restTaken_) return Chunk();
    return std::nullopt;
  }
  bool atEnd() const override { return false; }
  void cancel() override {
    ++cancels;
    if (waiting_) {
      waiting_->reject(std::make_exception_ptr(HttpError(HttpErrorKind::cancelled, "cancelled")));
    }
  }
  bool waiting() const { return waiting_ && !waiting_->isCompleted(); }
  // The read that waits gets `rest`; the next one the end.
  void goOn(std::string rest) {
    restTaken_ = true;
    waiting_->resolve(std::move(rest));
  }
  int cancels = 0;

 private:
  std::string part_;
  bool partTaken_ = false;
  bool restTaken_ = false;
  std::optional<platform::Promise<Chunk>> waiting_;
};

// The peak resident size of this process (VmHWM), in KiB.
std::size_t peakKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoul(line.substr(6));
  }
  return 0;
}

// Bytes the server sends unasked after an answer (here after a 204) must not become the next
// request's answer: the pooled connection is checked before it is used again.
TEST(LocalClient, BytesAfterAnAnswerKeepTheConnectionOutOfThePool) {
  RawServer server([](const std::string& request, int, int) {
    if (request.starts_with("GET /first")) {
      return Reply("HTTP/1.1 204 No Content\r\n\r\n", false, false,
                   "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nbogus");
    }
    return Reply("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nreal");
  });
  LocalClient client;
  EXPECT_EQ(await(client.send("GET", server.url("/first"))).head.status, 204);
  EXPECT_EQ(client.idleConnections(), 1u);
  // The stray bytes arrive while the loop does not run (the pool's own watch cannot see them).
  std::this_thread::sleep_for(200ms);
  StreamedResponse second = await(client.send("GET", server.url("/second")));
  EXPECT_EQ(readAll(second), "real");
  EXPECT_EQ(server.accepted(), 2);
}

// A server that answers after the request's head and reads no more of its body (a refusal): the
// answer ends the sending and is delivered, whether the server then holds the connection or
// closes it; the connection is not used again.
TEST(LocalClient, AnAnswerThatComesWhileTheBodyIsSentEndsTheSending) {
  for (bool closes : {false, true}) {
    SCOPED_TRACE(closes ? "the server closes" : "the server holds the connection");
    uint16_t port = 0;
    int listener = httptest::listenLoopback(port);
    std::atomic<bool> finished = false;
    std::thread refusing([&] {
      int fd = accept(listener, nullptr, nullptr);
      std::string head;
      char byte;
      while (head.find("\r\n\r\n") == std::string::npos && recv(fd, &byte, 1, 0) == 1) {
        head += byte;
      }
      std::string answer =
          "HTTP/1.1 413 Content Too Large\r\nConnection: close\r\nContent-Length: 8\r\n\r\ntoo long";
      send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
      if (closes) {
        // Half-closed, as a server that wants its answer read does, then closed.
        shutdown(fd, SHUT_WR);
        std::this_thread::sleep_for(200ms);
      } else {
        while (!finished) std::this_thread::sleep_for(10ms);
      }
      close(fd);
    });
    LocalClient client;
    SendOptions options;
    options.headTimeout = 10s;
    auto started = std::chrono::steady_clock::now();
    StreamedResponse answer = await(client.send(
        "POST", "http://127.0.0.1:" + std::to_string(port) + "/upload", {},
        std::string(32u * 1024 * 1024, 'u'), options));
    EXPECT_EQ(answer.head.status, 413);
    EXPECT_EQ(readAll(answer), "too long");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_EQ(client.idleConnections(), 0u);
    finished = true;
    refusing.join();
    close(listener);
  }
}

// While a streamed body's next piece is awaited, the server is watched: its answer is delivered
// at once and its close or reset fails the call at once, and either way the read under way is
// cancelled; a piece that comes goes on.
TEST(LocalClient, TheServerIsHeardWhileABodysNextPieceIsAwaited) {
  struct Case {
    const char* name;
    // The server's answer (none: it answers nothing), then how it leaves (none: it holds on).
    std::optional<std::string> answer;
    std::optional<httptest::Leave> leave;
    // The status delivered (none: the call fails).
    std::optional<int> status;
  } cases[] = {
      {"the server closes", std::nullopt, httptest::Leave::fin, std::nullopt},
      {"the server resets", std::nullopt, httptest::Leave::reset, std::nullopt},
      {"the server refuses and closes",
       "HTTP/1.1 413 Content Too Large\r\nContent-Length: 4\r\n\r\nbig!", httptest::Leave::fin,
       413},
      {"the server answers and holds on", "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nsoon",
       std::nullopt, 200},
      {"the piece comes", std::nullopt, std::nullopt, 200},
  };
  for (bool withLength : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (withLength ? ", with a length" : ", chunked"));
      httptest::RawListener listener;
      LocalClient client;
      auto body = std::make_shared<PausedBody>("part");
      platform::http::LocalRequest request(
          "POST", "http://127.0.0.1:" + std::to_string(listener.port) + "/upload");
      request.bodyReader = body;
      if (withLength) request.bodyLength = 8;
      // The call's own limits are far: what ends it is the server.
      SendOptions options;
      options.headTimeout = 60s;
      options.idleTimeout = 60s;
      Future<StreamedResponse> call = client.send(std::move(request), options);
      std::unique_ptr<httptest::RawSocket> server = listener.accept();
      ASSERT_TRUE(server);
      std::string head = server->receiveUntil("\r\n\r\n");
      ASSERT_EQ(server->receive(withLength ? 4 : 9), withLength ? "part" : "4\r\npart\r\n");
      ASSERT_TRUE(platform::pumpUntil([&] { return body->waiting(); }, 5s));

      const auto acted = std::chrono::steady_clock::now();
      if (c.answer) server->sendBytes(*c.answer);
      if (c.leave) server->leave(*c.leave);
      if (!c.answer && !c.leave) {
        body->goOn("more");
        EXPECT_EQ(server->receive(withLength ? 4 : 14),
                  withLength ? "more" : "4\r\nmore\r\n0\r\n\r\n");
        server->sendBytes("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nwhole");
      }
      ASSERT_TRUE(platform::pumpUntil([&] { return call.isDone(); }, 10s));
      EXPECT_LT(std::chrono::steady_clock::now() - acted, 5s);
      if (c.status) {
        StreamedResponse answer = await(call);
        EXPECT_EQ(answer.head.status, *c.status);
        EXPECT_EQ(readAll(answer), c.answer ? c.answer->substr(c.answer->size() - 4) : "whole");
        EXPECT_EQ(body->cancels, c.answer ? 1 : 0);
      } else {
        EXPECT_EQ(failureKind(call), HttpErrorKind::protocol);
        EXPECT_EQ(body->cancels, 1);
      }
      // An answer that came before the request was whole leaves the connection unfit for another.
      EXPECT_EQ(client.idleConnections(), !c.answer && !c.leave ? 1u : 0u);
      if (c.answer && !c.leave) {
        EXPECT_TRUE(server->closesWithNothingMore());
      }
    }
  }
}

// A whole body is held once (not copied into the request's bytes) and its memory is given back
// once it has been sent; a body from a source goes out piece by piece, with its length or
// chunked, and one that breaks its length fails the call.
TEST(LocalClient, RequestBodiesAreHeldOnceOrStreamedFromTheirSource) {
  platform::http::Server server;
  platform::http::RouteOptions streamed;
  streamed.streamBody = true;
  server.route(
      "/count",
      [](platform::http::Request request) -> Future<Response> {
        std::size_t size = 0;
        std::string framing = request.contentLength ? "length" : "chunked";
        while (Chunk piece = co_await request.bodyReader->next()) size += piece->size();
        co_return Response::text(200, framing + " " + std::to_string(size));
      },
      streamed);
  server.listen(platform::http::BindAddress::loopback);
  LocalClient client;

  constexpr std::size_t kBody = 64u * 1024 * 1024;
  std::ofstream("/proc/self/clear_refs") << "5";
  std::size_t before = peakKiB();
  StreamedResponse whole = await(client.send("POST", server.localUrl() + "/count", {},
                                             std::string(kBody, 'w')));
  std::size_t growth = peakKiB() - before;
  EXPECT_EQ(readAll(whole), "length " + std::to_string(kBody));
  EXPECT_LT(growth, (kBody + kBody / 2) / 1024) << "peak resident memory grew by " << growth << " KiB";

  for (bool withLength : {true, false}) {
    auto pulls = std::make_shared<int>(0);
    platform::http::LocalRequest request("PUT", server.localUrl() + "/count");
    request.bodyReader = std::make_shared<CountingBody>(pulls, 40);
    if (withLength) request.bodyLength = 40u * 64 * 1024;
    StreamedResponse answer = await(client.send(std::move(request)));
    EXPECT_EQ(readAll(answer), std::string(withLength ? "length " : "chunked ") +
                                   std::to_string(40u * 64 * 1024));
    EXPECT_EQ(*pulls, 40);
  }
  platform::http::LocalRequest tooShort("PUT", server.localUrl() + "/count");
  tooShort.bodyReader = std::make_shared<CountingBody>(std::make_shared<int>(0), 2);
  tooShort.bodyLength = 3u * 64 * 1024;
  EXPECT_EQ(failureKind(client.send(std::move(tooShort))), HttpErrorKind::protocol);
  server.stop();
}

// The most a connection's two kernel buffers may hold on this machine (TCP's largest receive and
// send buffers), in bytes.
std::size_t kernelBuffersMost() {
  std::size_t most = 0;
  for (const char* name : {"/proc/sys/net/ipv4/tcp_rmem", "/proc/sys/net/ipv4/tcp_wmem"}) {
    std::ifstream values(name);
    std::size_t least = 0, initial = 0, largest = 0;
    values >> least >> initial >> largest;
    most += largest;
  }
  return most;
}

TEST(LocalClient, StreamsOurServersBodiesAtTheReadersPace) {
  // Ahead of the reader: at most what the kernel's buffers hold and the server's unsent mark, and
  // the body twice as long as that.
  const int ahead =
      static_cast<int>((kernelBuffersMost() + platform::http::kServerSendHighMark) / (64 * 1024)) + 1;
  const int kPieces = 2 * ahead;
  platform::http::Server server;
  // Each answer's own (the one before may still pull its end while the next one starts).
  std::shared_ptr<int> pulls;
  server.route("/big", [&, kPieces](platform::http::Request request) {
    pulls = std::make_shared<int>(0);
    Response response = Response::streamed(200, {{"X-Kind", "big"}}, countingSource(pulls, kPieces));
    // Chunked for /big?chunked, else with its length.
    if (!request.query) response.streamedLength = std::uint64_t(kPieces) * 64 * 1024;
    return Future<Response>::ready(response);
  });
  server.route("/small", [](platform::http::Request request) {
    return Future<Response>::ready(Response::text(200, request.method + " " + request.body));
  });
  server.listen(platform::http::BindAddress::loopback);
  LocalClient client;
  for (const char* path : {"/big", "/big?chunked"}) {
    SCOPED_TRACE(path);
    StreamedResponse answer = await(client.send("GET", server.localUrl() + path));
    EXPECT_EQ(answer.head.headers.get("X-Kind"), "big");
    std::size_t received = 0;
    for (int i = 0; i < 8; ++i) received += await(answer.body->next())->size();
    platform::pumpUntil([] { return false; }, 200ms);
    EXPECT_LE(*pulls, 8 + ahead) << "the server ran ahead of the reader";
    while (Chunk piece = await(answer.body->next())) received += piece->size();
    EXPECT_EQ(received, std::size_t(kPieces) * 64 * 1024);
  }
  // Each answer's connection served the next request.
  EXPECT_EQ(readAll(await(client.send("POST", server.localUrl() + "/small", {}, "body"))),
            "POST body");
  EXPECT_EQ(client.idleConnections(), 1u);
  server.stop();
}

}  // namespace
