// Client::send against our own server on loopback: the head first, the body pulled piece by
// piece with backpressure, a dropped body ending the request on both sides. And this computer's
// IPv4 interfaces.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "platform/async/cancellation.h"
#include "platform/async/timer.h"
#include "platform/http/client/client.h"
#include "platform/http/network_interfaces.h"
#include "platform/http/server/server.h"
#include "tests/platform/http/http_test_util.h"

namespace {

using namespace std::chrono_literals;
using httptest::await;
using httptest::failureKind;
using platform::Future;
using platform::Promise;
using platform::http::BindAddress;
using platform::http::Client;
using platform::http::HttpErrorKind;
using platform::http::Request;
using platform::http::Response;
using platform::http::SendOptions;
using platform::http::Server;
using platform::http::StreamedResponse;
using Chunk = std::optional<std::string>;

// A body of 64 KiB pieces, `count` of them, produced as they are pulled; counts the pulls and
// lets the test see when the server has let go of it.
struct CountingSource {
  std::shared_ptr<int> pulls = std::make_shared<int>(0);
  std::weak_ptr<int> alive;

  platform::http::BodySource make(int count) {
    auto held = std::make_shared<int>(0);
    alive = held;
    return [pulls = pulls, held, count]() -> Future<Chunk> {
      if (*pulls >= count) return Future<Chunk>::ready(std::nullopt);
      ++*pulls;
      return Future<Chunk>::ready(std::string(64 * 1024, 'x'));
    };
  }
};

class HttpSend : public ::testing::Test {
 protected:
  void SetUp() override {
    server.route("/stalled", [this](Request) {
      auto held = std::make_shared<int>(0);
      stalledAlive = held;
      return Future<Response>::ready(Response::streamed(
          200, {}, [this, held]() -> Future<Chunk> { return stalled.future(); }));
    });
    server.route("/redirect", [](Request) {
      Response response;
      response.status = 302;
      response.headers.add("Location", "/elsewhere");
      return Future<Response>::ready(response);
    });
    port = server.listen(BindAddress::loopback);
  }
  void TearDown() override {
    server.stop();
    stalled.resolve(std::nullopt);
    never.resolve(Response::text(200, "late"));
  }
  std::string url(const std::string& path) const { return server.localUrl() + path; }

  Server server;
  Client client;
  uint16_t port = 0;
  Promise<Chunk> stalled;
  Promise<Response> never;
  std::weak_ptr<int> stalledAlive;
};

TEST_F(HttpSend, TheHeadComesFirstAndTheBodyOnlyAsFastAsItIsRead) {
  constexpr int kPieces = 512;  // 32 MiB
  CountingSource source;
  server.route("/big", [&](Request) {
    Response response = Response::streamed(200, {{"X-Kind", "big"}}, source.make(kPieces));
    response.streamedLength = std::uint64_t(kPieces) * 64 * 1024;
    return Future<Response>::ready(response);
  });
  StreamedResponse answer = await(client.send("GET", url("/big")));
  EXPECT_EQ(answer.head.status, 200);
  EXPECT_EQ(answer.head.headers.get("X-Kind"), "big");
  EXPECT_EQ(answer.head.headers.get("Content-Length"), std::to_string(kPieces * 65536LL));
  EXPECT_TRUE(answer.head.body.empty());

  // A reader that pauses: the server stays a few pieces (the socket buffers) ahead, no more.
  std::size_t received = 0;
  for (int i = 0; i < 8; ++i) received += await(answer.body->next())->size();
  platform::pumpUntil([] { return false; }, 200ms);
  EXPECT_LT(*source.pulls, 8 + 160) << "the server ran ahead of the reader";
  for (;;) {
    Chunk piece = await(answer.body->next());
    if (!piece) break;
    received += piece->size();
  }
  EXPECT_EQ(received, std::size_t(kPieces) * 64 * 1024);
  EXPECT_TRUE(answer.body->atEnd());
  EXPECT_EQ(await(answer.body->next()), std::nullopt);
}

TEST_F(HttpSend, DroppingTheBodyEndsTheRequestOnTheServer) {
  CountingSource source;
  server.route("/big", [&](Request) {
    return Future<Response>::ready(Response::streamed(200, {}, source.make(1 << 20)));
  });
  StreamedResponse answer = await(client.send("GET", url("/big")));
  ASSERT_TRUE(await(answer.body->next()).has_value());
  answer.body.reset();
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(platform::pumpUntil([&] { return source.alive.expired(); }, 5s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

TEST_F(HttpSend, AServerStoppedWhileTheSourceWaitsReleasesTheSourceAtOnce) {
  StreamedResponse answer = await(client.send("GET", url("/stalled")));
  EXPECT_EQ(answer.head.status, 200);
  server.stop();
  // The source never produces a piece; the server lets go of it all the same.
  EXPECT_TRUE(platform::pumpUntil([&] { return stalledAlive.expired(); }, 5s));
}

TEST_F(HttpSend, RedirectsAreReturnedAsTheyAre) {
  StreamedResponse answer = await(client.send("POST", url("/redirect"), {}, "data"));
  EXPECT_EQ(answer.head.status, 302);
  EXPECT_EQ(answer.head.headers.get("Location"), "/elsewhere");
  EXPECT_EQ(await(answer.body->next()), std::nullopt);
}

TEST_F(HttpSend, TimeOutsAndCancellationFailTheReadInProgress) {
  SendOptions idle;
  idle.idleTimeout = 100ms;
  StreamedResponse answer = await(client.send("GET", url("/stalled"), {}, {}, idle));
  EXPECT_EQ(failureKind(answer.body->next()), HttpErrorKind::timeout);

  platform::CancellationToken cancel;
  SendOptions cancellable;
  cancellable.cancel = cancel;
  StreamedResponse second = await(client.send("GET", url("/stalled"), {}, {}, cancellable));
  Future<Chunk> read = second.body->next();
  cancel.cancel();
  EXPECT_EQ(failureKind(read), HttpErrorKind::cancelled);

  server.route("/never", [this](Request) { return never.future(); });
  SendOptions head;
  head.headTimeout = 100ms;
  EXPECT_EQ(failureKind(client.send("GET", url("/never"), {}, {}, head)), HttpErrorKind::timeout);

  uint16_t closed = port;
  server.stop();
  EXPECT_EQ(failureKind(client.send("GET", "http://127.0.0.1:" + std::to_string(closed) + "/")),
            HttpErrorKind::connectFailed);
}

TEST_F(HttpSend, ASourceFailingOnIoBreaksOffWithoutAnUnobservedError) {
  httptest::ErrorRecorder recorder;
  server.route("/relay", [](Request) {
    auto first = std::make_shared<bool>(true);
    return Future<Response>::ready(Response::streamed(200, {}, [first]() -> Future<Chunk> {
      if (std::exchange(*first, false)) return Future<Chunk>::ready(std::string("partial"));
      return Future<Chunk>::failed(std::make_exception_ptr(
          platform::http::HttpError(HttpErrorKind::protocol, "upstream gone")));
    }));
  });
  StreamedResponse answer = await(client.send("GET", url("/relay")));
  EXPECT_EQ(await(answer.body->next()), "partial");
  // The server breaks the connection off after a whole chunk; libsoup's reader cannot tell that
  // from the body's end, so either may come here. What matters is the server's side.
  Future<Chunk> rest = answer.body->next();
  platform::pumpUntil([&] { return rest.isDone(); }, 5s);
  EXPECT_TRUE(rest.isDone());
  EXPECT_TRUE(recorder.errors.empty());
}

TEST(NetworkInterfaces, LoopbackIsListedWithItsNetmask) {
  std::vector<platform::http::Ipv4Interface> interfaces = platform::http::ipv4Interfaces();
  auto loopback = std::find_if(interfaces.begin(), interfaces.end(), [](const auto& i) {
    return i.address == *platform::http::parseIpv4("127.0.0.1");
  });
  ASSERT_NE(loopback, interfaces.end());
  EXPECT_EQ(platform::http::formatIpv4(loopback->netmask), "255.0.0.0");
  EXPECT_TRUE(loopback->contains(*platform::http::parseIpv4("127.4.5.6")));
  EXPECT_FALSE(loopback->contains(*platform::http::parseIpv4("128.0.0.1")));
}

TEST(NetworkInterfaces, AddressesAndRanges) {
  using platform::http::parseIpv4;
  struct Case {
    const char* text;
    bool valid;
    bool loopback, privateRange, linkLocal;
  } cases[] = {
      {"127.0.0.1", true, true, false, false},     {"10.1.2.3", true, false, true, false},
      {"172.16.0.1", true, false, true, false},    {"172.31.255.255", true, false, true, false},
      {"172.32.0.1", true, false, false, false},   {"172.15.0.1", true, false, false, false},
      {"192.168.1.20", true, false, true, false},  {"192.169.1.20", true, false, false, false},
      {"169.254.3.4", true, false, false, true},   {"100.64.0.7", true, false, false, false},
      {"8.8.8.8", true, false, false, false},      {"256.1.1.1", false, false, false, false},
      {"1.2.3", false, false, false, false},       {"1.2.3.4.5", false, false, false, false},
      {"01.2.3.4x", false, false, false, false},   {"", false, false, false, false},
      {"::1", false, false, false, false},         {"1.2.3.1234", false, false, false, false},
  };
  for (const Case& c : cases) {
    std::optional<platform::http::Ipv4Address> address = parseIpv4(c.text);
    ASSERT_EQ(address.has_value(), c.valid) << c.text;
    if (!address) continue;
    EXPECT_EQ(platform::http::formatIpv4(*address), std::string(c.text).find("01.") == 0
                                                        ? std::string(c.text).substr(1)
                                                        : std::string(c.text));
    EXPECT_EQ(platform::http::isLoopbackIpv4(*address), c.loopback) << c.text;
    EXPECT_EQ(platform::http::isPrivateIpv4(*address), c.privateRange) << c.text;
    EXPECT_EQ(platform::http::isLinkLocalIpv4(*address), c.linkLocal) << c.text;
  }
}

}  // namespace
