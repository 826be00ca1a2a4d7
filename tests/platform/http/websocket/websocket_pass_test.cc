// WebSockets that pass their data frames to each other (passFramesTo), as a relay joins a browser's
// socket on our server to the socket our client opened to the browser's real peer. Both real
// peers are raw sockets here, so that the tests see every byte of every frame.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "platform/http/client/client.h"
#include "platform/http/server/server.h"
#include "platform/http/websocket/websocket_protocol.h"
#include "tests/platform/http/http_test_util.h"

namespace {

using namespace std::chrono_literals;
using httptest::await;
using httptest::RawSocket;
using httptest::RawWebSocketServer;
using platform::Future;
using platform::http::BindAddress;
using platform::http::Client;
using platform::http::Request;
using platform::http::Response;
using platform::http::Server;
using platform::http::WebSocket;
using platform::http::WebSocketMessage;

constexpr std::uint8_t kBrowserKey[4] = {0x0b, 0xad, 0xf0, 0x0d};

// A frame as the browser sends it (masked with kBrowserKey) or as the upstream does (unmasked).
std::string browserFrame(std::uint8_t first, const std::string& payload) {
  return httptest::frameBytes(first, payload, kBrowserKey);
}
std::string upstreamFrame(std::uint8_t first, const std::string& payload) {
  return httptest::frameBytes(first, payload, nullptr);
}

class WebSocketPassTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server.route("/", [this](Request) {
      return Future<Response>::ready(Response::webSocket([this](std::shared_ptr<WebSocket> socket) {
        browserSide = socket;
        onBrowser();
      }));
    });
    port = server.listen(BindAddress::loopback);
  }

  void TearDown() override {
    browserSide = upstreamSide = nullptr;
    browser.reset();
    upstream.reset();
    server.stop();
    EXPECT_TRUE(platform::pumpUntil([] { return WebSocket::liveCount() == 0; }, 10s));
  }

  // Our client's socket to a raw upstream, held unread, then `beforeBrowser`, then the raw
  // browser's socket on our server, with `extensions` offered.
  void join(const std::string& extensions = {}, const std::function<void()>& beforeBrowser = {}) {
    RawWebSocketServer raw;
    upstreamSide =
        await(Client().connectWebSocket("ws://127.0.0.1:" + std::to_string(raw.port) + "/"));
    upstreamSide->pauseReading();
    upstream = raw.take();
    ASSERT_TRUE(upstream);
    if (beforeBrowser) beforeBrowser();
    browser = std::make_unique<RawSocket>(httptest::connectLoopback(port));
    browser->sendBytes(
        "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" +
        (extensions.empty() ? "" : "Sec-WebSocket-Extensions: " + extensions + "\r\n") + "\r\n");
    std::string head = browser->receiveUntil("\r\n\r\n");
    ASSERT_NE(head.find("101 Switching Protocols"), std::string::npos) << head;
    ASSERT_TRUE(platform::pumpUntil([&] { return browserSide != nullptr; }, 5s));
  }

  Server server;
  uint16_t port = 0;
  std::shared_ptr<WebSocket> upstreamSide;
  std::shared_ptr<WebSocket> browserSide;
  // As a relay joins them.
  std::function<void()> onBrowser = [this] {
    browserPasses = browserSide->passFramesTo(upstreamSide);
    upstreamPasses = upstreamSide->passFramesTo(browserSide);
    upstreamSide->resumeReading();
  };
  bool browserPasses = false;
  bool upstreamPasses = false;
  std::unique_ptr<RawSocket> browser;
  std::unique_ptr<RawSocket> upstream;
};

TEST_F(WebSocketPassTest, DataFramesGoAsTheyCameWhilePingsAreAnsweredByEachSocket) {
  join();
  ASSERT_TRUE(browserPasses);
  ASSERT_TRUE(upstreamPasses);
  // Fragments with a ping between, and frames long enough to be spliced, from the browser: the
  // upstream gets the data frames byte for byte, the browser's masks included.
  std::string first = browserFrame(0x01, "Gr\xc3");
  std::string rest = browserFrame(0x00, std::string(70000, 'q')) + browserFrame(0x80, "\xbc" "e") +
                     browserFrame(0x82, std::string(300000, 'l'));
  browser->sendBytes(first + browserFrame(0x89, "are you there") + rest);
  EXPECT_EQ(browser->nextFrame(), (httptest::RawFrame{0x8A, false, "are you there"}));
  EXPECT_TRUE(upstream->receive(first.size() + rest.size()) == first + rest);
  // And the other way, unmasked as they came; our client's own pong is masked.
  std::string large = upstreamFrame(0x02, std::string(65536, 'b'));
  std::string back = upstreamFrame(0x80, "") + upstreamFrame(0x81, "text that is no UTF-8 \xff");
  upstream->sendBytes(large + upstreamFrame(0x89, "ping") + back);
  EXPECT_EQ(upstream->nextFrame(), (httptest::RawFrame{0x8A, true, "ping"}));
  EXPECT_TRUE(browser->receive(large.size() + back.size()) == large + back);
  EXPECT_EQ(WebSocket::bufferedAmountOfAll(), 0u);
}

TEST_F(WebSocketPassTest, ASocketsOwnFramesWaitUntilTheFramePassedToItIsComplete) {
  join();
  std::string frame = browserFrame(0x82, std::string(65536, 'w'));
  browser->sendBytes(frame.substr(0, 30000));
  EXPECT_EQ(upstream->receive(30000), frame.substr(0, 30000));
  // The upstream's ping is answered by our client's socket, in the middle of the browser's frame.
  upstream->sendBytes(upstreamFrame(0x89, "now"));
  for (int i = 0; i < 10; ++i) platform::pumpPending();
  browser->sendBytes(frame.substr(30000));
  EXPECT_TRUE(upstream->receive(frame.size() - 30000) == frame.substr(30000));
  EXPECT_EQ(upstream->nextFrame(), (httptest::RawFrame{0x8A, true, "now"}));
}

// A clean close from one side while a frame of the other side is half passed to it: the frame is
// finished first (its rest passes on as it comes), then the close is answered with its code. Both
// directions, small frames and spliced ones, at several points of the frame.
TEST_F(WebSocketPassTest, ACloseWhileAFrameIsHalfPassedIsAnsweredOnceTheFrameIsThrough) {
  struct Case {
    bool browserCloses;
    std::size_t size;
    std::size_t split;  // of the payload, before the close
  } cases[] = {
      {false, 200, 0},     {false, 200, 1},     {false, 200, 199},
      {false, 65536, 30000}, {false, 300000, 200000},
      {true, 200, 0},      {true, 200, 100},    {true, 65536, 1},
      {true, 300000, 299999},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.browserCloses ? "the browser closes" : "the upstream closes") +
                 ", a frame of " + std::to_string(c.size) + " cut after " + std::to_string(c.split));
    join();
    RawSocket& sender = c.browserCloses ? *upstream : *browser;
    RawSocket& closer = c.browserCloses ? *browser : *upstream;
    std::string payload(c.size, 'h');
    std::string frame = c.browserCloses ? upstreamFrame(0x82, payload) : browserFrame(0x82, payload);
    std::size_t cut = frame.size() - c.size + c.split;
    sender.sendBytes(frame.substr(0, cut));
    EXPECT_TRUE(closer.receive(cut) == frame.substr(0, cut));
    std::string close = std::string("\x03\xe8", 2) + "bye";
    closer.sendBytes(c.browserCloses ? browserFrame(0x88, close) : upstreamFrame(0x88, close));
    for (int i = 0; i < 10; ++i) platform::pumpPending();
    sender.sendBytes(frame.substr(cut));
    EXPECT_TRUE(closer.receive(frame.size() - cut) == frame.substr(cut));
    // Our client's frames are masked, our server's are not.
    EXPECT_EQ(closer.nextFrame(),
              (httptest::RawFrame{0x88, !c.browserCloses, std::string("\x03\xe8", 2)}));
    WebSocket& closed = c.browserCloses ? *browserSide : *upstreamSide;
    EXPECT_TRUE(platform::pumpUntil([&] { return !closed.isOpen(); }, 5s));
    EXPECT_EQ(closed.closeCode(), 1000);
    EXPECT_EQ(closed.closeReason(), "bye");
    TearDown();
    SetUp();
  }
}

TEST_F(WebSocketPassTest, FramesPassOnlyWhereNoPeerCanTellTheDifference) {
  // The browser's side with permessage-deflate: its frames are no frames for the upstream.
  join("permessage-deflate");
  EXPECT_FALSE(browserPasses);
  EXPECT_FALSE(upstreamPasses);
  TearDown();
  SetUp();
  // The upstream's side yielded a message before: only the browser's frames pass.
  join({}, [this] {
    upstream->sendBytes(upstreamFrame(0x81, "first"));
    upstreamSide->resumeReading();
    EXPECT_EQ(await(upstreamSide->messages().next()), WebSocketMessage::text("first"));
  });
  EXPECT_TRUE(browserPasses);
  EXPECT_FALSE(upstreamPasses);
  // Not to itself, nor to a side of the same role, nor to one that closed.
  EXPECT_FALSE(browserSide->passFramesTo(browserSide));
  EXPECT_FALSE(upstreamSide->passFramesTo(nullptr));
  upstreamSide->close(1000, "");
  EXPECT_FALSE(upstreamSide->passFramesTo(browserSide));
}

TEST_F(WebSocketPassTest, AFrameTheOtherSideCanNoLongerTakeClosesBothWithoutACode) {
  join();
  upstreamSide->close(4000, "bye");
  EXPECT_EQ(upstream->nextFrame(),
            (httptest::RawFrame{0x88, true, std::string("\x0f\xa0", 2) + "bye"}));
  browser->sendBytes(browserFrame(0x82, "too late"));
  EXPECT_EQ(browser->nextFrame(), (httptest::RawFrame{0x88, false, ""}));
  // The upstream saw nothing after the close; once it answers, our client lets go.
  upstream->sendBytes(upstreamFrame(0x88, std::string("\x0f\xa0", 2)));
  EXPECT_TRUE(upstream->closesWithNothingMore());
}

TEST_F(WebSocketPassTest, ASideThatDropsInsideAFrameDropsTheOtherWithWhatCameOfIt) {
  for (bool fromBrowser : {true, false}) {
    SCOPED_TRACE(fromBrowser ? "the browser drops" : "the upstream drops");
    join();
    RawSocket& sender = fromBrowser ? *browser : *upstream;
    RawSocket& receiver = fromBrowser ? *upstream : *browser;
    std::string frame = fromBrowser ? browserFrame(0x82, std::string(65536, 'd'))
                                    : upstreamFrame(0x82, std::string(65536, 'd'));
    std::string part = frame.substr(0, 30000);
    sender.sendBytes(part);
    EXPECT_EQ(receiver.receive(part.size()), part);
    sender.closeNow();
    // No close frame after the part: it would be read as payload.
    EXPECT_TRUE(receiver.closesWithNothingMore());
    TearDown();
    SetUp();
  }
}

}  // namespace
