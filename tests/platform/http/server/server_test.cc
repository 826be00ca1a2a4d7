// Our own server against raw sockets and hostile clients: descriptors, the listener under load and
// without descriptors, bodies checked on their head, framing, time-outs, keep-alive and pipelining.
// Clients run on threads (or in a child process, with a descriptor limit of their own) while the
// main loop serves.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/async/timer.h"
#include "platform/http/network_interfaces.h"
#include "platform/http/server/server.h"
#include "tests/platform/http/http_test_util.h"
#include "tests/platform/http/raw_clients.h"
#include "tests/support/loop_gaps.h"
#include "tests/support/veth_peer.h"

// (The binary's small ASan quarantine, which the memory readings need, is client_server_test.cc's.)

namespace {

using namespace std::chrono_literals;
using httptest::await;
using platform::Future;
using platform::Promise;
using platform::http::BindAddress;
using platform::http::HttpError;
using platform::http::HttpErrorKind;
using platform::http::Request;
using platform::http::Response;
using platform::http::RouteOptions;
using platform::http::Server;
using platform::http::ServerOptions;
using Chunk = std::optional<std::string>;
using rawhttp::connectClient;
using rawhttp::Crowd;
using rawhttp::crowd;
using rawhttp::DescriptorLimit;
using rawhttp::openDescriptors;
using rawhttp::openSockets;
using rawhttp::peakGrowthKiB;
using rawhttp::readAnswer;
using rawhttp::readToEnd;
using rawhttp::residentKiB;
using rawhttp::sendAll;
using rawhttp::statusOf;
using rawhttp::whileServing;

Future<Response> answerOk(Request) { return Future<Response>::ready(Response::text(200, "ok")); }

class ServerTest : public ::testing::Test {
 protected:
  void TearDown() override { server.reset(); }

  uint16_t serve(ServerOptions options = {}) {
    server = std::make_unique<Server>(options);
    server->route("/answer", &answerOk);
    server->route("/echo", [](Request request) {
      return Future<Response>::ready(Response::text(200, request.method + " " + request.body));
    });
    return server->listen(BindAddress::loopback);
  }

  std::unique_ptr<Server> server;
};

// A connection that the client closes after its answers (kept alive until then) is closed by the
// server as soon as it sees the close, whatever was asked: none lingers half-closed.
TEST_F(ServerTest, KeptAliveConnectionsThatTheClientClosesLeaveNoSocketBehind) {
  uint16_t port = serve();
  const int atRest = openSockets();
  struct Case {
    const char* name;
    std::string request;
    int status;
  } cases[] = {
      {"an answer", "GET /answer HTTP/1.1\r\nHost: h\r\n\r\n", 200},
      {"a 404", "GET /nowhere HTTP/1.1\r\nHost: h\r\n\r\n", 404},
      {"a body", "POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\n\r\nbody", 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int> statuses;
    whileServing([&] {
      std::vector<int> fds;
      for (int i = 0; i < 50; ++i) fds.push_back(connectClient(port));
      for (int fd : fds) {
        std::string pending;
        // Two requests each: the connection is kept alive in between.
        for (int round = 0; round < 2; ++round) {
          sendAll(fd, c.request);
          statuses.push_back(statusOf(readAnswer(fd, pending)));
        }
      }
      for (int fd : fds) close(fd);
    });
    EXPECT_EQ(statuses, std::vector<int>(100, c.status));
    EXPECT_TRUE(platform::pumpUntil([&] { return openSockets() <= atRest; }, 5s))
        << openSockets() - atRest << " sockets left";
  }
}

// With the process's descriptors nearly used up, many more clients than descriptors are all
// answered (in turn), the descriptors come back to their count at rest, and the server still
// answers afterwards.
TEST_F(ServerTest, AtALowDescriptorLimitEveryClientIsAnsweredAndTheDescriptorsComeBack) {
  const int atRest = openDescriptors();
  DescriptorLimit limit(static_cast<rlim_t>(atRest + 64));
  uint16_t port = serve();
  Crowd result = crowd(port, 300, "GET /answer HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(result.answered, 300);
  EXPECT_TRUE(platform::pumpUntil([&] { return openDescriptors() <= atRest + 1; }, 5s))
      << openDescriptors() - atRest << " descriptors more than at rest";

  std::string answer = httptest::rawExchange(
      port, "GET /answer HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(statusOf(answer), 200) << answer;
}

// Past the end of the descriptors (a cap above what is left), accepting pauses and comes back.
TEST_F(ServerTest, TheListenerComesBackAfterTheDescriptorsRanOut) {
  ServerOptions options;
  options.maxConnections = 1000;
  uint16_t port = serve(options);
  // UndefinedBehaviorSanitizer checks the type of an object of a kind it has not met before with
  // a pipe of its own, which it cannot make once the descriptors have run out (and so takes the
  // object for a bad one): the kinds the serving makes, and the listener's retry timer, are met
  // once before.
  EXPECT_EQ(crowd(port, 4, "GET /answer HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n").answered,
            4);
  {
    platform::Timer once(std::chrono::hours(1), [] {});
  }
  ASSERT_TRUE(platform::pumpUntil([&] { return server->connectionCount() == 0; }, 5s));
  // (The listener's descriptor is among those at rest.)
  const int atRest = openDescriptors();
  DescriptorLimit limit(static_cast<rlim_t>(atRest + 23));
  Crowd result = crowd(port, 120, "GET /answer HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(result.answered, 120);
  EXPECT_TRUE(platform::pumpUntil([&] { return server->connectionCount() == 0; }, 5s));
  EXPECT_EQ(statusOf(httptest::rawExchange(
                port, "GET /answer HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n")),
            200);
}

// The listen queue is the system's: a thousand connects at once all complete without the
// retransmitted SYN (1 s) of a full queue, and all are answered.
TEST_F(ServerTest, AThousandConnectsAtOnceAreAllAnsweredWithoutARetry) {
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  if (files.rlim_max < 1200) GTEST_SKIP() << "the hard limit of open files is below 1200";
  uint16_t port = serve();
  Crowd result = crowd(port, 1000, "GET /answer HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(result.answered, 1000);
  EXPECT_LT(result.longestConnectMs, 900);
}

// At the cap, peers that send nothing or trickle their head keep no slot past their grace: a real
// client's request is answered within a second.
TEST_F(ServerTest, SilentAndTricklingPeersCannotHoldTheSlots) {
  ServerOptions options;
  options.maxConnections = 8;
  uint16_t port = serve(options);
  int status = 0;
  std::chrono::steady_clock::duration took{};
  whileServing([&] {
    std::vector<int> fds;
    for (int i = 0; i < 8; ++i) fds.push_back(connectClient(port));
    std::vector<int> trickling;
    for (int i = 0; i < 8; ++i) {
      trickling.push_back(connectClient(port));
      sendAll(trickling.back(), "GET /answer HTTP/1.1\r\nHost: h\r\nX-Slow: ");
    }
    std::atomic<bool> done = false;
    std::thread trickle([&] {
      while (!done) {
        for (int fd : trickling) sendAll(fd, "x");
        std::this_thread::sleep_for(100ms);
      }
    });
    auto start = std::chrono::steady_clock::now();
    int fd = connectClient(port);
    sendAll(fd, "GET /answer HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    status = statusOf(readToEnd(fd));
    took = std::chrono::steady_clock::now() - start;
    done = true;
    trickle.join();
    close(fd);
    for (int each : fds) close(each);
    for (int each : trickling) close(each);
  });
  EXPECT_EQ(status, 200);
  EXPECT_LT(took, 1s);
}

// At the cap with every connection idle between requests, a newcomer is answered at once, and
// exactly one connection makes room for it: the one idle longest (not the one accepted first).
TEST_F(ServerTest, ANewcomerTakesTheSlotOfTheConnectionIdleLongest) {
  ServerOptions options;
  options.maxConnections = 8;
  uint16_t port = serve(options);
  std::vector<int> closed;
  int status = 0;
  std::chrono::steady_clock::duration took{};
  whileServing([&] {
    std::vector<int> fds;
    for (int i = 0; i < 8; ++i) fds.push_back(connectClient(port));
    // Answered from the last accepted to the first: the last one is idle longest.
    for (int i = 7; i >= 0; --i) {
      std::string pending;
      sendAll(fds[i], "GET /answer HTTP/1.1\r\nHost: h\r\n\r\n");
      readAnswer(fds[i], pending);
    }
    auto start = std::chrono::steady_clock::now();
    int fd = connectClient(port);
    std::string pending;
    sendAll(fd, "GET /answer HTTP/1.1\r\nHost: h\r\n\r\n");
    status = statusOf(readAnswer(fd, pending));
    took = std::chrono::steady_clock::now() - start;
    // The room was made before the answer: a close has reached its client by now.
    for (int i = 0; i < 8; ++i) {
      char byte;
      if (recv(fds[i], &byte, 1, MSG_DONTWAIT) == 0) closed.push_back(i);
    }
    close(fd);
    for (int each : fds) close(each);
  });
  EXPECT_EQ(status, 200);
  EXPECT_LT(took, 1s);
  EXPECT_EQ(closed, std::vector<int>{7});
}

// Whether `pending` holds a whole answer of Content-Length framing.
bool holdsWholeAnswer(const std::string& pending) {
  std::size_t end = pending.find("\r\n\r\n");
  if (end == std::string::npos) return false;
  std::size_t at = pending.find("Content-Length: ");
  std::size_t length = at < end ? std::stoul(pending.substr(at + 16)) : 0;
  return pending.size() >= end + 4 + length;
}

// Runs the main loop until `fd` has brought a whole answer into `pending`, or has ended; whether it
// has ended.
bool serveUntilAnswered(int fd, std::string& pending) {
  bool ended = false;
  platform::pumpUntil(
      [&] {
        char buffer[4096];
        ssize_t got;
        while ((got = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT)) > 0) {
          pending.append(buffer, static_cast<std::size_t>(got));
        }
        ended = got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
        return ended || holdsWholeAnswer(pending);
      },
      10s);
  return ended;
}

// At the cap, a kept-alive connection whose next request is in its socket, sent but not yet read
// by the server, keeps its slot: a newcomer takes that of a silent connection past its grace when
// there is one, else waits for the request's answer, and both requests are answered. (The clients
// are on the main thread: the server reads nothing while they send, so the newcomer's connect and
// the request wait for the same turn of the loop, where the listener comes first.)
TEST_F(ServerTest, ANewcomerAtTheCapNeverDropsARequestAlreadySent) {
  struct Case {
    const char* name;
    bool silentPeer;
  } cases[] = {{"beside a silent connection past its grace", true}, {"alone", false}};
  const std::string get = "GET /answer HTTP/1.1\r\nHost: h\r\n\r\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerOptions options;
    options.maxConnections = c.silentPeer ? 2 : 1;
    options.headGrace = 0ms;
    uint16_t port = serve(options);
    int kept = connectClient(port);
    std::string keptPending;
    sendAll(kept, get);
    ASSERT_FALSE(serveUntilAnswered(kept, keptPending));
    keptPending.clear();
    int silent = -1;
    if (c.silentPeer) {
      silent = connectClient(port);
      ASSERT_TRUE(platform::pumpUntil([&] { return server->connectionCount() == 2; }, 5s));
    }
    sendAll(kept, get);
    int newcomer = connectClient(port);
    sendAll(newcomer, "GET /answer HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    std::string newcomerPending;
    serveUntilAnswered(kept, keptPending);
    serveUntilAnswered(newcomer, newcomerPending);
    EXPECT_EQ(statusOf(keptPending), 200) << "the kept-alive request was dropped";
    EXPECT_EQ(statusOf(newcomerPending), 200);
    if (c.silentPeer) {
      char byte;
      EXPECT_EQ(recv(silent, &byte, 1, 0), 0) << "the silent connection kept its slot";
      close(silent);
    }
    close(kept);
    close(newcomer);
    server.reset();
  }
}

// Thousands of silent connections waiting in the listen queue hold up nobody: while the server
// works through them at a cap of 8, every request is answered within a second, and the
// descriptors the server holds stay within the cap.
TEST_F(ServerTest, ABacklogOfSilentConnectionsHoldsUpNobody) {
  constexpr int kSilent = 3000;
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  if (files.rlim_max < kSilent + 100) GTEST_SKIP() << "the hard limit of open files is too low";
  ServerOptions options;
  options.maxConnections = 8;
  uint16_t port = serve(options);
  const int atRest = openDescriptors();
  int most = atRest;
  platform::Timer sample = platform::Timer::periodic(5ms, [&most] {
    int open = static_cast<int>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                              std::filesystem::directory_iterator()));
    most = std::max(most, open);
  });
  rawhttp::HeldCrowd silent(port, kSilent);
  ASSERT_EQ(silent.count(), kSilent);
  std::vector<int> statuses;
  std::chrono::steady_clock::duration longest{};
  whileServing([&] {
    for (int i = 0; i < 20; ++i) {
      auto start = std::chrono::steady_clock::now();
      int fd = connectClient(port);
      sendAll(fd, "GET /answer HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
      statuses.push_back(statusOf(readToEnd(fd)));
      close(fd);
      longest = std::max(longest, std::chrono::steady_clock::now() - start);
    }
  }, 60s);
  sample.cancel();
  EXPECT_EQ(statuses, std::vector<int>(20, 200));
  EXPECT_LT(longest, 1s);
  // The cap, one being accepted beyond it, the listener and the test's own client.
  EXPECT_LE(most, atRest + 8 + 3);
}

// A peer address other than loopback holds at most a quarter of the slots: its connections past
// that are closed as they come, and others are still served.
TEST_F(ServerTest, APeerOfTheNetworkHoldsAQuarterOfTheSlots) {
  std::optional<platform::http::Ipv4Address> own;
  for (const auto& interface : platform::http::ipv4Interfaces()) {
    if (!platform::http::isLoopbackIpv4(interface.address)) own = interface.address;
  }
  if (!own) GTEST_SKIP() << "this computer has no address but loopback";
  server = std::make_unique<Server>([] {
    ServerOptions options;
    options.maxConnections = 8;
    return options;
  }());
  server->route("/answer", &answerOk);
  uint16_t port = server->listen(BindAddress::allInterfaces);
  std::string address = platform::http::formatIpv4(*own);
  std::vector<bool> closedByServer;
  int status = 0;
  whileServing([&] {
    std::vector<int> fds;
    for (int i = 0; i < 4; ++i) {
      int fd = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(port);
      inet_pton(AF_INET, address.c_str(), &to.sin_addr);
      timeval limit{10, 0};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
      fds.push_back(fd);
    }
    // The third and fourth are closed as they are accepted, after the first two.
    char byte;
    for (int i : {2, 3}) closedByServer.push_back(recv(fds[i], &byte, 1, 0) == 0);
    for (int i : {0, 1}) closedByServer.push_back(recv(fds[i], &byte, 1, MSG_DONTWAIT) == 0);
    int local = connectClient(port);
    sendAll(local, "GET /answer HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    status = statusOf(readToEnd(local));
    close(local);
    for (int fd : fds) close(fd);
  });
  EXPECT_EQ(closedByServer, (std::vector<bool>{true, true, false, false}));
  EXPECT_EQ(status, 200);
}

// A peer address other than loopback holds at most a quarter of the WebSockets too (a peer in a
// network namespace of its own, over a veth pair): its upgrades past that are answered 503 while
// it has connections to spare, loopback's clients still upgrade up to the cap, and once the
// peer's WebSockets have closed its share is free again.
TEST_F(ServerTest, APeerOfTheNetworkHoldsAQuarterOfTheWebSockets) {
  std::optional<testsupport::VethPeer> veth;
  try {
    veth.emplace();
  } catch (const testsupport::VethPeer::Unavailable& why) {
    GTEST_SKIP() << "no peer at a second address: " << why.what();
  }
  ServerOptions options;
  options.maxConnections = 64;
  options.maxWebSockets = 16;
  server = std::make_unique<Server>(options);
  std::vector<std::shared_ptr<platform::http::WebSocket>> held;
  std::vector<std::string> upgradedFrom;
  server->route("/ws", [&held, &upgradedFrom](Request request) {
    upgradedFrom.push_back(request.remoteAddress);
    return Future<Response>::ready(
        Response::webSocket([&held](auto socket) { held.push_back(std::move(socket)); }));
  });
  uint16_t port = server->listen(BindAddress::allInterfaces);
  const std::string upgrade =
      "GET /ws HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  rawhttp::CrowdOrigin fromPeer;
  fromPeer.address = veth->hostAddress();
  fromPeer.prepare = [&veth] { return veth->enter(); };
  {
    rawhttp::HeldCrowd network(port, 6, upgrade, fromPeer);
    EXPECT_EQ(network.count(101), 4);
    EXPECT_EQ(network.count(503), 2);
    EXPECT_EQ(upgradedFrom, std::vector<std::string>(4, veth->peerAddress()));
    rawhttp::HeldCrowd loopback(port, 12, upgrade);
    EXPECT_EQ(loopback.count(101), 12);
    EXPECT_EQ(server->webSocketCount(), 16u);
    network.end();
    EXPECT_TRUE(platform::pumpUntil([&] { return server->webSocketCount() == 12; }, 5s));
    rawhttp::HeldCrowd again(port, 5, upgrade, fromPeer);
    EXPECT_EQ(again.count(101), 4);
  }
  EXPECT_TRUE(platform::pumpUntil([&] { return server->webSocketCount() == 0; }, 5s));
  held.clear();
}

// A route that streams its body answers on the head: a refused request's body is not read (the
// client is stopped by the close), a whole-body route refuses a length past its limit unread.
TEST_F(ServerTest, RequestsAreAnsweredOnTheirHeadBeforeTheirBodyIsRead) {
  uint16_t port = serve();
  RouteOptions onTheHead;
  onTheHead.streamBody = true;
  server->route(
      "/guarded",
      [](Request request) -> Future<Response> {
        if (!request.headers.contains("X-Allowed")) {
          return Future<Response>::ready(Response::text(403, "no"));
        }
        return Future<Response>::ready(Response::text(200, "yes"));
      },
      onTheHead);
  RouteOptions small;
  small.bodyLimit = 1024;
  server->route("/small", [](Request request) {
    return Future<Response>::ready(Response::text(200, std::to_string(request.body.size())));
  }, small);

  // The answer comes before the body is sent; what the client sends then is dropped unread.
  constexpr std::size_t kBody = 256u * 1024 * 1024;
  std::ofstream("/proc/self/clear_refs") << "5";
  const std::size_t before = residentKiB("VmHWM:");
  std::string answer;
  whileServing([&] {
    int fd = connectClient(port);
    sendAll(fd, "POST /guarded HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(kBody) +
                    "\r\n\r\n");
    std::string pending;
    answer = readAnswer(fd, pending);
    std::string piece(1 << 20, 'x');
    for (std::size_t sent = 0; sent < kBody && sendAll(fd, piece);) sent += piece.size();
    readToEnd(fd);
    close(fd);
  });
  const std::size_t growth = peakGrowthKiB(before);
  EXPECT_EQ(statusOf(answer), 403) << answer;
  EXPECT_NE(answer.find("Connection: close"), std::string::npos) << answer;
  EXPECT_LT(growth, 16u * 1024) << "peak resident memory grew by " << growth << " KiB";

  struct Case {
    const char* name;
    std::string request;
    int status;
  } cases[] = {
      {"within the limit",
       "POST /small HTTP/1.1\r\nHost: h\r\nConnection: close\r\nContent-Length: 1024\r\n\r\n" +
                               std::string(1024, 'b'),
       200},
      {"a length past the limit",
       "POST /small HTTP/1.1\r\nHost: h\r\nContent-Length: 10000000000\r\n\r\n", 413},
      {"a chunked body past the limit",
       "POST /small HTTP/1.1\r\nHost: h\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n"
       "401\r\n" +
           std::string(0x401, 'c') + "\r\n0\r\n\r\n",
       413},
      {"a malformed chunked body",
       "POST /small HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(statusOf(httptest::rawExchange(port, c.request)), c.status);
  }
}

// Framing that two readers could take differently is refused before any handler (RFC 9112 6.3),
// and the connection is closed after the answer.
TEST_F(ServerTest, AmbiguousOrMalformedFramingIsRefused) {
  uint16_t port = serve();
  struct Case {
    const char* name;
    std::string request;
    int status;
  } cases[] = {
      {"two lengths", "POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
       400},
      {"a length list", "POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 1, 2\r\n\r\nab", 400},
      {"a negative length", "POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: -1\r\n\r\n", 400},
      {"a length past 64 bits",
       "POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 99999999999999999999\r\n\r\n", 400},
      {"a length beside chunked",
       "POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n"
       "0\r\n\r\n",
       400},
      {"a coding it does not know",
       "POST /echo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 501},
      {"no Host", "GET /answer HTTP/1.1\r\n\r\n", 400},
      {"HTTP/2", "GET /answer HTTP/2.0\r\nHost: h\r\n\r\n", 505},
      {"a head too large", "GET /answer HTTP/1.1\r\nHost: h\r\nX: " + std::string(70000, 'x') +
                               "\r\n\r\n",
       431},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string answer = httptest::rawExchange(port, c.request);
    EXPECT_EQ(statusOf(answer), c.status) << answer;
    EXPECT_NE(answer.find("Connection: close"), std::string::npos) << answer;
  }
  // The same length twice is one length.
  EXPECT_EQ(httptest::rawExchange(port,
                                  "POST /echo HTTP/1.1\r\nHost: h\r\nConnection: close\r\n"
                                  "Content-Length: 2\r\nContent-Length: 2\r\n\r\nab")
                .substr(0, 12),
            "HTTP/1.1 200");
}

// Pipelined requests are answered in the order they came, also when an earlier one takes longer;
// each answer carries one Date.
TEST_F(ServerTest, PipelinedRequestsAreAnsweredInOrder) {
  uint16_t port = serve();
  server->route("/slow", [](Request) -> Future<Response> {
    co_await platform::delay(50ms);
    co_return Response::text(200, "slow");
  });
  server->route("/dated", [](Request) {
    Response response = Response::text(200, "dated");
    response.headers.add("Date", "Tue, 01 Jan 2030 00:00:00 GMT");
    return Future<Response>::ready(response);
  });
  std::vector<std::string> answers;
  whileServing([&] {
    int fd = connectClient(port);
    sendAll(fd,
            "GET /slow HTTP/1.1\r\nHost: h\r\n\r\n"
            "POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabc"
            "GET /dated HTTP/1.1\r\nHost: h\r\n\r\n");
    std::string pending;
    for (int i = 0; i < 3; ++i) answers.push_back(readAnswer(fd, pending));
    close(fd);
  });
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_TRUE(answers[0].ends_with("slow")) << answers[0];
  EXPECT_TRUE(answers[1].ends_with("POST abc")) << answers[1];
  EXPECT_TRUE(answers[2].ends_with("dated")) << answers[2];
  for (const std::string& answer : answers) {
    std::size_t first = answer.find("Date: ");
    EXPECT_NE(first, std::string::npos);
    EXPECT_EQ(answer.find("Date: ", first + 1), std::string::npos) << answer;
  }
  EXPECT_NE(answers[2].find("Date: Tue, 01 Jan 2030 00:00:00 GMT"), std::string::npos);
}

// A client that waits for "100 Continue" gets it when its body is wanted, and none when the
// request is answered on its head (then the connection ends, as the body never comes).
TEST_F(ServerTest, HundredContinueComesOnlyWhenTheBodyIsWanted) {
  uint16_t port = serve();
  RouteOptions onTheHead;
  onTheHead.streamBody = true;
  server->route("/refuse", [](Request) { return Future<Response>::ready(Response::text(403, "")); },
                onTheHead);
  std::string continued, echoed, refused;
  whileServing([&] {
    int fd = connectClient(port);
    sendAll(fd, "POST /echo HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n");
    std::string pending;
    continued = readAnswer(fd, pending);
    sendAll(fd, "body");
    echoed = readAnswer(fd, pending);
    close(fd);
    fd = connectClient(port);
    sendAll(fd, "POST /refuse HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n");
    refused = readToEnd(fd);
    close(fd);
  });
  EXPECT_EQ(continued, "HTTP/1.1 100 Continue\r\n\r\n");
  EXPECT_TRUE(echoed.ends_with("POST body")) << echoed;
  EXPECT_EQ(statusOf(refused), 403) << refused;
  EXPECT_EQ(refused.find("100 Continue"), std::string::npos);
  EXPECT_NE(refused.find("Connection: close"), std::string::npos);
}

// Each slow peer loses its connection at its time-out: one idle between requests, one whose head
// trickles in, one whose body stalls (its reader fails with a time-out), one that reads nothing
// of its answer.
TEST_F(ServerTest, EachSlowPeerIsClosedAtItsTimeOut) {
  ServerOptions options;
  options.idleTimeout = 300ms;
  options.headTimeout = 300ms;
  options.bodyTimeout = 300ms;
  options.sendTimeout = 300ms;
  uint16_t port = serve(options);
  RouteOptions streamed;
  streamed.streamBody = true;
  std::optional<HttpErrorKind> bodyFailure;
  bool reading = false;
  server->route(
      "/read",
      [&bodyFailure, &reading](Request request) -> Future<Response> {
        reading = true;
        try {
          std::optional<std::string> body = co_await request.readBody(1024);
          co_return Response::text(200, body.value_or(""));
        } catch (const HttpError& error) {
          bodyFailure = error.kind();
        }
        co_return Response::text(500, "");
      },
      streamed);
  auto pieces = std::make_shared<int>(0);
  server->route("/flood", [pieces](Request) {
    return Future<Response>::ready(Response::streamed(200, {}, [pieces]() -> Future<Chunk> {
      ++*pieces;
      return Future<Chunk>::ready(std::string(64 * 1024, 'f'));
    }));
  });

  struct Peer {
    const char* name;
    std::function<void(int fd)> behave;
    // Whether the server has its request, for a peer that does not wait for that itself (a
    // connect and a few bytes need not have reached the server's loop when it returns).
    std::function<bool()> arrived = [] { return true; };
  } peers[] = {
      {"idle after an answer",
       [](int fd) {
         sendAll(fd, "GET /answer HTTP/1.1\r\nHost: h\r\n\r\n");
         std::string pending;
         readAnswer(fd, pending);
       }},
      {"a head that trickles",
       [](int fd) {
         std::string head = "GET /answer HTTP/1.1\r\nHost: h\r\nX-Slow: ";
         sendAll(fd, head);
         for (int i = 0; i < 30 && sendAll(fd, "x"); ++i) std::this_thread::sleep_for(50ms);
       }},
      {"a body that stalls",
       [](int fd) { sendAll(fd, "POST /read HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nabc"); },
       [&reading] { return reading; }},
      {"an answer never read",
       [](int fd) {
         int small = 4096;
         setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
         sendAll(fd, "GET /flood HTTP/1.1\r\nHost: h\r\n\r\n");
       },
       [pieces] { return *pieces > 0; }},
  };
  for (const Peer& peer : peers) {
    SCOPED_TRACE(peer.name);
    auto start = std::chrono::steady_clock::now();
    int fd = -1;
    whileServing([&] {
      fd = connectClient(port);
      peer.behave(fd);
    });
    EXPECT_TRUE(platform::pumpUntil(peer.arrived, 5s));
    EXPECT_TRUE(platform::pumpUntil([&] { return server->connectionCount() == 0; }, 5s));
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 250ms);
    EXPECT_LT(took, 3s);
    close(fd);
  }
  EXPECT_EQ(bodyFailure, HttpErrorKind::timeout);
  EXPECT_LT(*pieces, 200) << "the answer ran on for a client that read nothing";
}

// Bytes that cannot begin a request line (another protocol's hello, say) get 400 as soon as they
// come, not after the head's time-out or limit, and the connection closes.
TEST_F(ServerTest, AFirstLineThatCannotBecomeARequestLineIsRefusedAtOnce) {
  ServerOptions options;
  options.headTimeout = 10s;
  uint16_t port = serve(options);
  const std::string starts[] = {
      std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11),
      "SSH-2.0-OpenSSH_9.2\r\n",
      "GET / HTTPS/1.1",
  };
  for (const std::string& start : starts) {
    SCOPED_TRACE(start);
    std::string answer;
    std::chrono::steady_clock::duration took{};
    whileServing([&] {
      int fd = connectClient(port);
      auto begin = std::chrono::steady_clock::now();
      sendAll(fd, start);
      answer = readToEnd(fd);
      took = std::chrono::steady_clock::now() - begin;
      close(fd);
    });
    EXPECT_EQ(statusOf(answer), 400);
    EXPECT_LT(took, 3s) << "the refusal waited for the head's time-out";
  }
  EXPECT_TRUE(platform::pumpUntil([&] { return server->connectionCount() == 0; }, 5s));
}

// A streamed answer whose source is silent ends as soon as the client goes: the source is dropped
// and the request's cancellation fires, without waiting for a next piece.
TEST_F(ServerTest, ASilentStreamEndsWhenTheClientGoes) {
  uint16_t port = serve();
  std::weak_ptr<int> sourceAlive;
  std::optional<platform::CancellationToken> cancelled;
  Promise<Chunk> never;
  server->route("/silent", [&](Request request) {
    auto held = std::make_shared<int>(0);
    sourceAlive = held;
    cancelled = request.cancelled;
    auto first = std::make_shared<bool>(true);
    return Future<Response>::ready(
        Response::streamed(200, {}, [held, first, never]() -> Future<Chunk> {
          if (std::exchange(*first, false)) return Future<Chunk>::ready(std::string("first"));
          return never.future();
        }));
  });
  std::string start;
  whileServing([&] {
    int fd = connectClient(port);
    sendAll(fd, "GET /silent HTTP/1.1\r\nHost: h\r\n\r\n");
    while (start.find("first") == std::string::npos) {
      char buffer[256];
      ssize_t got = recv(fd, buffer, sizeof buffer, 0);
      if (got <= 0) break;
      start.append(buffer, got);
    }
    close(fd);
  });
  EXPECT_NE(start.find("first"), std::string::npos);
  auto closed = std::chrono::steady_clock::now();
  EXPECT_TRUE(platform::pumpUntil([&] { return sourceAlive.expired(); }, 5s));
  EXPECT_LT(std::chrono::steady_clock::now() - closed, 1s);
  ASSERT_TRUE(cancelled);
  EXPECT_TRUE(cancelled->isCancelled());
  never.resolve(std::nullopt);
}

// A streamed answer whose pieces are all there at once (from memory), to curl, which reads as
// fast as the network gives, leaves the main loop its turns: a timer at the window's redraw
// priority keeps ticking while it goes out (unsliced, the loop sat in the answer to its end).
TEST_F(ServerTest, AnAnswerFromMemoryToAFastClientLeavesTheMainLoopItsTurns) {
  constexpr std::uint64_t kMost = 2ull << 30;
  struct Case {
    const char* name;
    std::optional<std::uint64_t> length;
  };
  for (const Case& c : {Case{"chunked", std::nullopt}, Case{"with its length", kMost}}) {
    SCOPED_TRACE(c.name);
    uint16_t port = serve();
    auto piece = std::make_shared<const std::string>(64 * 1024, 'm');
    auto made = std::make_shared<std::uint64_t>(0);
    std::optional<std::uint64_t> length = c.length;
    // At most 2 GiB, for a loop that never gets its turn.
    server->route("/memory", [piece, made, length](Request) {
      Response response = Response::streamed(200, {}, [piece, made] {
        if (*made >= kMost) return Future<Chunk>::ready(std::nullopt);
        *made += piece->size();
        return Future<Chunk>::ready(*piece);
      });
      response.streamedLength = length;
      return Future<Response>::ready(std::move(response));
    });
    testsupport::LoopGaps gaps;
    // Until the timer has ticked 40 times.
    rawhttp::curlWhile({"http://127.0.0.1:" + std::to_string(port) + "/memory"},
                       [&] { return gaps.ticks() >= 40; });
    EXPECT_GT(*made, 8u << 20) << "the answer did not go out at speed";
    EXPECT_GE(gaps.ticks(), 40) << *made << " bytes went out with the loop held";
    EXPECT_LT(gaps.longestHeld(), 100ms)
        << "the main loop held for " << gaps.longestHeld().count() << " us of CPU (its longest gap "
        << gaps.longest().count() << " us), " << *made << " bytes";
    EXPECT_LT(gaps.longest(), 2s) << "the main loop waited (" << gaps.longest().count() << " us)";
    server.reset();
  }
}

// WebSockets handed over count against a cap of their own, derived from the limit of open files
// (two descriptors each): at a low limit, more upgrades than descriptors are asked for; past the
// cap they are answered 503 without their handler, the server goes on answering, and once they
// have closed upgrades are taken again.
TEST_F(ServerTest, WebSocketsPastTheirCapAreRefusedAndTheServerGoesOnAnswering) {
  const int atRest = openDescriptors();
  constexpr int kFree = 100;
  DescriptorLimit limit(static_cast<rlim_t>(atRest + kFree));
  ServerOptions options;
  options.maxConnections = 8;
  uint16_t port = serve(options);
  const int socketsAtRest = openSockets();
  const int cap = static_cast<int>(server->maxWebSockets());
  EXPECT_LT(2 * cap + 2 * 8, kFree);
  std::vector<std::shared_ptr<platform::http::WebSocket>> held;
  int handled = 0;
  server->route("/ws", [&](Request) {
    ++handled;
    return Future<Response>::ready(
        Response::webSocket([&held](auto socket) { held.push_back(std::move(socket)); }));
  });
  const std::string upgrade =
      "GET /ws HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  constexpr int kUpgrades = kFree + 50;
  {
    rawhttp::HeldCrowd crowd(port, kUpgrades, upgrade);
    EXPECT_EQ(crowd.count(101), cap);
    EXPECT_EQ(crowd.count(503), kUpgrades - cap);
    EXPECT_EQ(handled, cap);
    EXPECT_EQ(static_cast<int>(server->webSocketCount()), cap);
    EXPECT_EQ(statusOf(httptest::rawExchange(
                  port, "GET /answer HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n")),
              200);
    crowd.end();
    EXPECT_TRUE(platform::pumpUntil([&] { return server->webSocketCount() == 0; }, 5s));
  }
  held.clear();
  EXPECT_TRUE(platform::pumpUntil([&] { return openSockets() <= socketsAtRest; }, 5s))
      << openSockets() - socketsAtRest << " sockets more than at rest";
  rawhttp::HeldCrowd again(port, 1, upgrade);
  EXPECT_EQ(again.count(101), 1);
}

// Stopping closes the listener and the connections that wait for a request at once; an answer in
// flight still goes out whole (its connection closing after it), and one that does not come
// within the bound (2 s) has its connection closed then.
TEST_F(ServerTest, StoppingGivesAnswersInFlightABoundedTime) {
  uint16_t port = serve();
  Promise<Response> late;
  Promise<Response> never;
  int asked = 0;
  server->route("/late", [&](Request) {
    ++asked;
    return late.future();
  });
  server->route("/never", [&](Request) {
    ++asked;
    return never.future();
  });
  std::atomic<bool> sent = false;
  std::string lateAnswer;
  std::string neverAnswer;
  std::string idleRest;
  using Clock = std::chrono::steady_clock;
  std::atomic<Clock::rep> idleClosed = 0;
  std::atomic<Clock::rep> neverClosed = 0;
  std::thread clients([&] {
    int idle = connectClient(port);
    int slow = connectClient(port);
    int stuck = connectClient(port);
    std::string pending;
    sendAll(idle, "GET /answer HTTP/1.1\r\nHost: h\r\n\r\n");
    readAnswer(idle, pending);
    sendAll(slow, "GET /late HTTP/1.1\r\nHost: h\r\n\r\n");
    sendAll(stuck, "GET /never HTTP/1.1\r\nHost: h\r\n\r\n");
    sent = true;
    std::thread idleReader([&] {
      idleRest = readToEnd(idle);
      idleClosed = Clock::now().time_since_epoch().count();
    });
    neverAnswer = readToEnd(stuck);
    neverClosed = Clock::now().time_since_epoch().count();
    lateAnswer = readToEnd(slow);
    idleReader.join();
    for (int fd : {idle, slow, stuck}) close(fd);
  });
  ASSERT_TRUE(platform::pumpUntil([&] { return sent && asked == 2; }, 10s));
  const Clock::time_point stopped = Clock::now();
  server->stop();
  EXPECT_FALSE(httptest::acceptsConnections(port));
  late.resolve(Response::text(200, "late but whole"));
  platform::pumpUntil([&] { return neverClosed != 0 && idleClosed != 0; }, 10s);
  platform::pumpUntil([&] { return !lateAnswer.empty(); }, 5s);
  clients.join();
  never.resolve(Response::text(200, "too late"));
  platform::pumpPending();

  EXPECT_EQ(statusOf(lateAnswer), 200) << lateAnswer;
  EXPECT_NE(lateAnswer.find("Connection: close\r\n"), std::string::npos) << lateAnswer;
  EXPECT_TRUE(lateAnswer.ends_with("late but whole")) << lateAnswer;
  EXPECT_EQ(idleRest, "");
  EXPECT_LT(Clock::time_point(Clock::duration(idleClosed.load())) - stopped, 1s);
  EXPECT_EQ(neverAnswer, "");
  auto neverTook = Clock::time_point(Clock::duration(neverClosed.load())) - stopped;
  EXPECT_GE(neverTook, platform::http::kServerStopTimeout - 50ms);
  EXPECT_LT(neverTook, platform::http::kServerStopTimeout + 1500ms);
}

// Bytes a client sends right behind an upgrade's head reach the WebSocket, not the void.
TEST_F(ServerTest, BytesBehindAnUpgradeReachTheWebSocket) {
  uint16_t port = serve();
  std::shared_ptr<platform::http::WebSocket> opened;
  server->route("/ws", [&opened](Request) {
    return Future<Response>::ready(
        Response::webSocket([&opened](auto socket) { opened = std::move(socket); }));
  });
  const std::uint8_t key[4] = {1, 2, 3, 4};
  std::string frames =
      httptest::frameBytes(0x81, "first", key) + httptest::frameBytes(0x81, "second", key);
  std::string head;
  whileServing([&] {
    int fd = connectClient(port);
    sendAll(fd,
            "GET /ws HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n" +
                frames);
    std::string pending;
    head = readAnswer(fd, pending);
    std::this_thread::sleep_for(100ms);
    close(fd);
  });
  EXPECT_EQ(statusOf(head), 101) << head;
  ASSERT_TRUE(opened);
  std::vector<platform::http::WebSocketMessage> received = await(httptest::receive(opened, 2));
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].data, "first");
  EXPECT_EQ(received[1].data, "second");
}

}  // namespace
