// One exchange's promises of our own server: a body that cannot be read is answered its own status
// (and is no error of the handler's), a body is the handler's to read only until its answer is
// sent and only one read at a time, a client that half-closes after its request still reads the
// answer, and an exchange's cancellation token is its own.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/async/future.h"
#include "platform/http/server/server.h"
#include "tests/platform/http/http_test_util.h"
#include "tests/platform/http/raw_clients.h"

namespace {

using namespace std::chrono_literals;
using platform::Future;
using platform::Promise;
using platform::http::BindAddress;
using platform::http::Request;
using platform::http::Response;
using platform::http::RouteOptions;
using platform::http::Server;
using platform::http::ServerOptions;
using Chunk = std::optional<std::string>;
using rawhttp::connectClient;
using rawhttp::readToEnd;
using rawhttp::sendAll;
using rawhttp::statusOf;
using rawhttp::whileServing;

// Counts what reaches the unobserved-error sink while it lives.
class UnobservedErrors {
 public:
  UnobservedErrors()
      : previous_(platform::setUnobservedErrorSink([this](std::exception_ptr) { ++count; })) {}
  ~UnobservedErrors() { platform::setUnobservedErrorSink(previous_); }
  int count = 0;

 private:
  platform::ErrorSink previous_;
};

// A streamed route whose handler reads the body whole and lets its failure reach the server.
Future<Response> readWholeBody(Request request) {
  std::optional<std::string> body = co_await request.readBody(1024 * 1024);
  co_return Response::text(200, std::to_string(body ? body->size() : 0));
}

// A handler that starts two reads of its body at once and answers what the first gets.
struct TwoReads {
  std::optional<Future<Chunk>> second;
  std::atomic<bool> asked = false;
};

Future<Response> readTwice(Request request, std::shared_ptr<TwoReads> state) {
  Future<Chunk> first = request.bodyReader->next();
  state->second = request.bodyReader->next();
  state->asked = true;
  Chunk piece = co_await first;
  co_return Response::text(200, piece.value_or("none"));
}

// A handler that answers while a read of its body still waits (as a relay does whose upstream
// answered first): it reads the part the client sent, starts the next read, gives it up when told
// to, and answers 413.
struct WaitingRead {
  std::size_t part = 0;
  bool giveUp = false;
  std::optional<Future<Chunk>> read;
};

Future<Response> answerWhileReading(Request request, std::shared_ptr<WaitingRead> state) {
  std::size_t got = 0;
  while (got < state->part) {
    Chunk piece = co_await request.bodyReader->next();
    if (!piece) break;
    got += piece->size();
  }
  state->read = request.bodyReader->next();
  if (state->giveUp) request.bodyReader->cancel();
  co_return Response::text(413, "early after " + std::to_string(got));
}

// The TCP state of a socket (TCP_ESTABLISHED, TCP_FIN_WAIT2, …).
int tcpState(int fd) {
  tcp_info info{};
  socklen_t size = sizeof info;
  getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size);
  return info.tcpi_state;
}

class ServerExchangeTest : public ::testing::Test {
 protected:
  void TearDown() override { server.reset(); }

  uint16_t serve(ServerOptions options = {}) {
    server = std::make_unique<Server>(options);
    RouteOptions streamed;
    streamed.streamBody = true;
    server->route("/streamed", &readWholeBody, streamed);
    server->route("/whole", [](Request request) {
      return Future<Response>::ready(Response::text(200, std::to_string(request.body.size())));
    });
    return server->listen(BindAddress::loopback);
  }

  std::unique_ptr<Server> server;
};

// Whether the body is read whole before the handler runs or streamed to it, a body the client
// breaks is the client's fault: malformed or ended early is 400, one that stops coming is 408,
// and none of them is reported as an error of the program.
TEST_F(ServerExchangeTest, ABodyThatCannotBeReadIsAnsweredItsOwnStatus) {
  ServerOptions options;
  options.bodyTimeout = 300ms;
  const uint16_t port = serve(options);
  UnobservedErrors unobserved;
  struct Case {
    const char* name;
    std::string body;  // after the head's framing line
    bool halfClose;    // the client sends its last byte then
    int status;
  } cases[] = {
      {"a malformed chunk size", "Transfer-Encoding: chunked\r\n\r\n0x5\r\nhello\r\n0\r\n\r\n",
       false, 400},
      {"chunk data running past its size",
       "Transfer-Encoding: chunked\r\n\r\n5\r\nhelloXX\r\n0\r\n\r\n", false, 400},
      {"a length-framed body ended early", "Content-Length: 10\r\n\r\nhello", true, 400},
      {"a chunked body ended early", "Transfer-Encoding: chunked\r\n\r\n5\r\nhel", true, 400},
      {"a body that stops coming", "Content-Length: 10\r\n\r\nhello", false, 408},
  };
  for (const char* path : {"/streamed", "/whole"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(path) + ": " + c.name);
      std::string answer;
      whileServing([&] {
        int fd = connectClient(port);
        sendAll(fd, std::string("POST ") + path + " HTTP/1.1\r\nHost: h\r\n" + c.body);
        if (c.halfClose) shutdown(fd, SHUT_WR);
        answer = readToEnd(fd);
        close(fd);
      });
      EXPECT_EQ(statusOf(answer), c.status) << answer;
      EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << answer;
    }
  }
  EXPECT_EQ(unobserved.count, 0);
}

// A body is the handler's until its answer has been sent: a read after that fails loudly, not as
// the end of a body cut short; and two reads at once fail the second, the first going on.
TEST_F(ServerExchangeTest, TheBodyIsReadOnceAtATimeAndOnlyBeforeItsAnswer) {
  serve();
  std::shared_ptr<platform::http::BodyReader> kept;
  auto twice = std::make_shared<TwoReads>();
  RouteOptions streamed;
  streamed.streamBody = true;
  server->route(
      "/keep",
      [&kept](Request request) {
        kept = request.bodyReader;
        return Future<Response>::ready(Response::text(200, "answered unread"));
      },
      streamed);
  server->route(
      "/twice", [twice](Request request) { return readTwice(std::move(request), twice); },
      streamed);
  const uint16_t port = server->port();

  // Answered unread (the server drops the short body), then the next request on the connection.
  const int keptFd = connectClient(port);
  std::string answers;
  whileServing([&] {
    sendAll(keptFd, "POST /keep HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello");
    std::string pending;
    answers = rawhttp::readAnswer(keptFd, pending);
    sendAll(keptFd, "GET /whole HTTP/1.1\r\nHost: h\r\n\r\n");
    answers += rawhttp::readAnswer(keptFd, pending);
  });
  EXPECT_EQ(statusOf(answers), 200) << answers;
  EXPECT_NE(answers.find("answered unread"), std::string::npos) << answers;
  ASSERT_TRUE(kept);
  EXPECT_THROW(httptest::await(kept->next()), std::logic_error);
  EXPECT_THROW(kept->nextArrived(), std::logic_error);
  close(keptFd);

  std::string answer;
  whileServing([&] {
    int fd = connectClient(port);
    sendAll(fd, "POST /twice HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nConnection: close\r\n\r\n");
    // The body once both reads are under way.
    while (!twice->asked) std::this_thread::sleep_for(1ms);
    sendAll(fd, "hello");
    answer = readToEnd(fd);
    close(fd);
  });
  ASSERT_TRUE(twice->second);
  EXPECT_TRUE(twice->second->isDone());
  EXPECT_THROW(httptest::await(*twice->second), std::logic_error);
  EXPECT_EQ(statusOf(answer), 200) << answer;
  EXPECT_TRUE(answer.ends_with("\r\n\r\nhello")) << answer;
}

// A read of its body that still waits when the handler answers ends: at once when the handler
// gives it up (BodyReader::cancel), else with the exchange, as a read after the answer does. The
// rest of the body is the server's either way (RFC 9112 9.3, 9.6): a short rest is read and
// dropped and the connection serves the next request; a longer one, or a chunked body, closes it
// after the answer. Nothing reaches the error sink.
TEST_F(ServerExchangeTest, AReadStillWaitingEndsWithItsAnswerAndTheRestIsTheServers) {
  const uint16_t port = serve();
  UnobservedErrors unobserved;
  constexpr std::size_t kPart = 1024;
  struct Case {
    const char* name;
    // The framing lines and the empty line, the part as framed, and the rest (none: too much).
    std::string framing;
    std::string part;
    std::optional<std::string> rest;
  } cases[] = {
      {"a length, a little to come", "Content-Length: 2048\r\n\r\n", std::string(kPart, 'p'),
       std::string(2048 - kPart, 'r')},
      {"a length, much to come", "Content-Length: 1048576\r\n\r\n", std::string(kPart, 'p'),
       std::nullopt},
      {"chunked", "Transfer-Encoding: chunked\r\n\r\n",
       "400\r\n" + std::string(kPart, 'p') + "\r\n", std::nullopt},
  };
  for (bool giveUp : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (giveUp ? ", given up" : ", left waiting"));
      auto state = std::make_shared<WaitingRead>();
      state->part = kPart;
      state->giveUp = giveUp;
      RouteOptions streamed;
      streamed.streamBody = true;
      server->route(
          "/early",
          [state](Request request) { return answerWhileReading(std::move(request), state); },
          streamed);
      httptest::RawSocket client(httptest::connectLoopback(port));
      client.sendBytes("POST /early HTTP/1.1\r\nHost: h\r\n" + c.framing + c.part);
      std::string answer = client.receiveAnswer();
      EXPECT_EQ(statusOf(answer), 413) << answer;
      EXPECT_TRUE(answer.ends_with("\r\n\r\nearly after 1024")) << answer;
      ASSERT_TRUE(state->read);
      ASSERT_TRUE(state->read->isDone());
      if (giveUp) {
        EXPECT_EQ(httptest::failureKind(*state->read), platform::http::HttpErrorKind::cancelled);
      } else {
        EXPECT_THROW(httptest::await(*state->read), std::logic_error);
      }
      const bool closes = answer.find("\r\nConnection: close\r\n") != std::string::npos;
      EXPECT_EQ(closes, !c.rest) << answer;
      if (c.rest) {
        client.sendBytes(*c.rest + "GET /whole HTTP/1.1\r\nHost: h\r\n\r\n");
        std::string next = client.receiveAnswer();
        EXPECT_EQ(statusOf(next), 200) << next;
        EXPECT_TRUE(next.ends_with("\r\n\r\n0")) << next;
      } else {
        EXPECT_TRUE(client.closesWithNothingMore());
      }
    }
  }
  EXPECT_TRUE(platform::pumpUntil([&] { return server->connectionCount() == 0; }, 10s));
  EXPECT_EQ(unobserved.count, 0);
}

// A client that sends its request whole and then half-closes (shutdown(SHUT_WR)) still reads the
// answer of a slow handler (RFC 9112 9.6), after the "100 Continue" that tells it from a client
// gone; the connection closes after it. A client gone at that point is seen at once.
TEST_F(ServerExchangeTest, AHalfClosedClientStillGetsItsAnswer) {
  const uint16_t port = serve();
  Promise<Response> slow;
  bool asked = false;
  server->route("/slow", [&slow, &asked](Request) {
    asked = true;
    return slow.future();
  });
  int fd = connectClient(port);
  ASSERT_TRUE(sendAll(fd, "GET /slow HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_TRUE(platform::pumpUntil([&] { return asked; }, 10s));
  shutdown(fd, SHUT_WR);
  // The server's side has the client's last byte (and so its end of input) once the client's
  // side waits for the server's: then the server reads that end in its next turns.
  ASSERT_TRUE(platform::pumpUntil([&] { return tcpState(fd) == TCP_FIN_WAIT2; }, 10s));
  for (int turn = 0; turn < 10; ++turn) platform::pumpPending();
  slow.resolve(Response::text(200, "late but whole"));
  std::string answer;
  whileServing([&] { answer = readToEnd(fd); });
  close(fd);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n")) << answer;
  EXPECT_TRUE(answer.ends_with("late but whole")) << answer;
  EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << answer;
  EXPECT_TRUE(platform::pumpUntil([&] { return server->connectionCount() == 0; }, 10s));

  // The same request from a client that closes its socket: it is gone at once, and the
  // handler's cancellation token fires.
  Promise<Response> never;
  std::optional<platform::CancellationToken> cancelled;
  server->route("/slow", [&never, &cancelled](Request request) {
    cancelled = request.cancelled;
    return never.future();
  });
  fd = connectClient(port);
  ASSERT_TRUE(sendAll(fd, "GET /slow HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_TRUE(platform::pumpUntil([&] { return cancelled.has_value(); }, 10s));
  close(fd);
  EXPECT_TRUE(platform::pumpUntil([&] { return cancelled->isCancelled(); }, 10s));
  EXPECT_TRUE(platform::pumpUntil([&] { return server->connectionCount() == 0; }, 10s));
  never.resolve(Response::text(200, "for nobody"));
}

// Each exchange has a cancellation token of its own: once answered, it fires for nothing that
// happens to the connection afterwards, while the one under way fires when the client goes.
TEST_F(ServerExchangeTest, AFinishedExchangesTokenStaysItsOwn) {
  const uint16_t port = serve();
  std::vector<platform::CancellationToken> tokens;
  Promise<Response> never;
  server->route("/token", [&tokens, &never](Request request) {
    tokens.push_back(request.cancelled);
    if (request.query == "fast") return Future<Response>::ready(Response::text(200, "fast"));
    return never.future();
  });
  auto answeredOn = [&](int fd) {
    std::string pending;
    std::string answer;
    whileServing([&] {
      sendAll(fd, "GET /token?fast HTTP/1.1\r\nHost: h\r\n\r\n");
      answer = rawhttp::readAnswer(fd, pending);
    });
    EXPECT_EQ(statusOf(answer), 200) << answer;
  };
  // Answered, then the kept-alive connection closed while idle.
  int fd = connectClient(port);
  answeredOn(fd);
  close(fd);
  ASSERT_TRUE(platform::pumpUntil([&] { return server->connectionCount() == 0; }, 10s));
  // Answered, then the client gone while the next exchange waits for its handler.
  fd = connectClient(port);
  answeredOn(fd);
  ASSERT_TRUE(sendAll(fd, "GET /token?slow HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_TRUE(platform::pumpUntil([&] { return tokens.size() == 3; }, 10s));
  close(fd);
  ASSERT_TRUE(platform::pumpUntil([&] { return server->connectionCount() == 0; }, 10s));
  EXPECT_FALSE(tokens[0].isCancelled());
  EXPECT_FALSE(tokens[1].isCancelled());
  EXPECT_TRUE(tokens[2].isCancelled());
  never.resolve(Response::text(200, "late"));
}

// A HEAD answer sends on the handler's Content-Length, the length of the body it describes, only
// when it is one that can be sent: another is the handler's fault, 500 like any bad header.
TEST_F(ServerExchangeTest, AHeadAnswersLengthIsChecked) {
  const uint16_t port = serve();
  struct Case {
    const char* name;
    std::vector<std::string> lengths;
    int status;
    std::optional<std::string> sent;
  } cases[] = {
      {"a number", {"12"}, 200, "12"},
      {"none", {}, 200, "0"},
      {"no number", {"abc"}, 500, "0"},
      {"negative", {"-1"}, 500, "0"},
      {"two numbers in one", {"1, 2"}, 500, "0"},
      {"past 64 bits", {"18446744073709551616"}, 500, "0"},
      {"two that differ", {"1", "2"}, 500, "0"},
  };
  UnobservedErrors unobserved;
  int expectedErrors = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> lengths = c.lengths;
    server->route("/head", [lengths](Request) {
      Response response;
      response.status = 200;
      for (const std::string& length : lengths) response.headers.add("Content-Length", length);
      return Future<Response>::ready(response);
    });
    std::string answer = httptest::rawExchange(
        port, "HEAD /head HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(statusOf(answer), c.status) << answer;
    EXPECT_NE(answer.find("\r\nContent-Length: " + *c.sent + "\r\n"), std::string::npos) << answer;
    if (c.status == 500) ++expectedErrors;
    EXPECT_EQ(unobserved.count, expectedErrors);
  }
}

}  // namespace
