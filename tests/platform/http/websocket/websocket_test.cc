// WebSocket client and server connections on loopback.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/async/cancellation.h"
#include "platform/async/timer.h"
#include "platform/http/client/client.h"
#include "platform/http/server/server.h"
#include "platform/http/websocket/websocket_handshake.h"
#include "platform/http/websocket/websocket_protocol.h"
#include "tests/platform/http/http_test_util.h"

namespace {

using namespace std::chrono_literals;
using httptest::await;
using httptest::echoMessages;
using httptest::receive;
using httptest::failureKind;
using platform::Future;
using platform::http::BindAddress;
using platform::http::Client;
using platform::http::HttpErrorKind;
using platform::http::Request;
using platform::http::Response;
using platform::http::Server;
using platform::http::WebSocket;
using platform::http::WebSocketConnectOptions;
using platform::http::WebSocketMessage;

// Exercises WebSocket connections over loopback from both ends. The fixture runs a server and a
// client in one process; its upgrade handler records the request, keeps the server's end in
// serverSocket and starts an echo on it, so a test can send through the client and close, abort or
// pause the other side. The server's end appears only when the upgrade callback runs, so tests
// that use it directly pump the main loop until it is set. Further down, one side is replaced by
// raw bytes: a hand-driven client checks the server's framing, and a scripted server on its own
// thread checks how the client judges handshake answers.
class WebSocketTest : public ::testing::Test {
 protected:
  // The handlers capture the fixture, so the server must not serve requests after it is gone;
  // TearDown stops it first.
  void SetUp() override {
    server.route("/ws", [this](Request request) { return accept(std::move(request), false); });
    server.route("/ws-later",
                 [this](Request request) { return acceptLater(this, std::move(request)); });
    // Answers without going through accept(), so a refused request leaves no entry in requests.
    server.route("/refuse", [](Request) {
      return Future<Response>::ready(Response::text(502, "Code-Server nicht erreichbar."));
    });
    port = server.listen(BindAddress::loopback);
  }

  void TearDown() override {
    // The stop comes before the port check, which would otherwise still find the listener. A test
    // may have stopped the server itself, so this can be the second call.
    server.stop();
    EXPECT_FALSE(httptest::acceptsConnections(port));
  }

  // Records the request, then upgrades and echoes; with `welcome`, greets first.
  Future<Response> accept(Request request, bool welcome) {
    // Recorded before anything is known about the upgrade: a plain GET to /ws also lands here,
    // although its callback never runs and the client gets a 400.
    requests.push_back(request);
    return Future<Response>::ready(
        Response::webSocket([this, welcome](std::shared_ptr<WebSocket> socket) {
          // A second connection in the same test replaces the first one here.
          serverSocket = socket;
          // Sent before the echo starts, so the greeting precedes all echoed messages.
          if (welcome) socket->sendText("welcome");
          spawn(echoMessages(socket));
        }));
  }

  // Upgrades only after an awaited step, as a proxy does after it reached its upstream.
  static Future<Response> acceptLater(WebSocketTest* self, Request request) {
    // self and request are coroutine parameters and live in its frame, so both are still there
    // after the delay.
    co_await platform::delay(50ms);
    co_return co_await self->accept(std::move(request), true);
  }

  std::string wsUrl(const std::string& path) const {
    return "ws://127.0.0.1:" + std::to_string(port) + path;
  }

  Server server;
  Client client;
  uint16_t port = 0;
  // Holds the requests that reached accept(), in order of arrival; those to /refuse are missing.
  std::vector<Request> requests;
  // Null until an upgrade callback has run, which is also how a test proves that no upgrade took
  // place.
  std::shared_ptr<WebSocket> serverSocket;
};

TEST_F(WebSocketTest, TextAndBinaryFramesAreEchoedInOrder) {
  auto socket = await(client.connectWebSocket(wsUrl("/ws")));
  // The binary sample passes its length of 4 because its first byte is NUL, which would otherwise
  // end the string at once. The empty text must come back as a message of its own and not be taken
  // for the end of the stream.
  std::vector<WebSocketMessage> sent = {
      WebSocketMessage::text("one"),
      WebSocketMessage::binary(std::string("\x00\x01\x02\xff", 4)),
      WebSocketMessage::text("zwei – ü"),
      WebSocketMessage::binary(std::string(300 * 1024, '\x7f')),  // above libsoup's default limit
      WebSocketMessage::text(""),
      WebSocketMessage::text("last"),
  };
  // All messages go out before the first echo is read, so the order has to survive queueing in
  // both directions.
  for (const auto& message : sent) socket->send(message);
  EXPECT_EQ(await(receive(socket, sent.size())), sent);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(requests[0].isWebSocketUpgrade);
}

TEST_F(WebSocketTest, CloseCodeAndReasonArriveIntactBothWays) {
  // The client closes.
  auto socket = await(client.connectWebSocket(wsUrl("/ws")));
  // A finished connect on the client does not prove that the server's callback has stored its end
  // yet, so wait before dereferencing it.
  ASSERT_TRUE(platform::pumpUntil([&] { return serverSocket != nullptr; }, 5s));
  socket->close(4001, "client is done");
  await(serverSocket->closed());
  EXPECT_EQ(serverSocket->closeCode(), 4001);
  EXPECT_EQ(serverSocket->closeReason(), "client is done");
  await(socket->closed());
  EXPECT_FALSE(socket->isOpen());

  // The server closes.
  socket = await(client.connectWebSocket(wsUrl("/ws")));
  // The echo treats this text as a command and closes with 4000 instead of sending it back.
  socket->sendText("close-please");
  await(socket->closed());
  EXPECT_EQ(socket->closeCode(), 4000);
  EXPECT_EQ(socket->closeReason(), "replaced by a newer connection");
  // The stream of messages ends with the close.
  EXPECT_TRUE(await(receive(socket, 1)).empty());
}

TEST_F(WebSocketTest, ACloseWithoutCodeCarriesNone) {
  auto socket = await(client.connectWebSocket(wsUrl("/ws")));
  ASSERT_TRUE(platform::pumpUntil([&] { return serverSocket != nullptr; }, 5s));
  socket->close();
  await(serverSocket->closed());
  // A missing code is reported as an empty optional, not as a number such as 0 or 1000.
  EXPECT_EQ(serverSocket->closeCode(), std::nullopt);
  EXPECT_EQ(serverSocket->closeReason(), "");
}

TEST_F(WebSocketTest, UpgradeAfterAnAwaitedStepKeepsEveryMessage) {
  auto socket = await(client.connectWebSocket(wsUrl("/ws-later")));
  // The greeting sent right after the upgrade waits until it is read.
  platform::pumpUntil([] { return false; }, 50ms);
  // The 50 ms pump above has a condition that is never true, so it runs its full time and lets the
  // greeting arrive while nobody reads messages.
  socket->sendText("echo me");
  EXPECT_EQ(await(receive(socket, 2)),
            (std::vector<WebSocketMessage>{WebSocketMessage::text("welcome"),
                                           WebSocketMessage::text("echo me")}));
}

TEST_F(WebSocketTest, CustomHandshakeHeadersReachTheServer) {
  // Goes through /ws-later, so the headers and query must also survive the server's awaited step
  // before accept() records them.
  auto socket = await(client.connectWebSocket(
      wsUrl("/ws-later?computerId=a%20b"),
      {{"X-Computer-Agent-Token", "t0ken"}, {"Origin", "http://127.0.0.1:9001"}}));
  ASSERT_EQ(requests.size(), 1u);
  // Looked up in lower case though sent in mixed case: header names compare without regard to
  // case.
  EXPECT_EQ(requests[0].headers.get("x-computer-agent-token"), "t0ken");
  EXPECT_EQ(requests[0].headers.get("Origin"), "http://127.0.0.1:9001");
  // The query comes without its question mark and still percent-encoded: %20 is not turned into a
  // space.
  EXPECT_EQ(requests[0].query, "computerId=a%20b");
  socket->close();
}

TEST_F(WebSocketTest, ARefusedUpgradeFailsTheConnect) {
  EXPECT_EQ(failureKind(client.connectWebSocket(wsUrl("/refuse"))), HttpErrorKind::protocol);
  // A plain request to a WebSocket route is no handshake: 400, and no upgrade.
  Response plain = await(client.get(server.localUrl() + "/ws"));
  EXPECT_EQ(plain.status, 400);
  // The one entry is the plain GET; the refused upgrade before it was not recorded.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_FALSE(requests[0].isWebSocketUpgrade);
  EXPECT_EQ(serverSocket, nullptr);
}

TEST_F(WebSocketTest, SendingOnAClosedConnectionOrInvalidTextThrows) {
  auto socket = await(client.connectWebSocket(wsUrl("/ws")));
  // Neither 0xFF nor 0xFE can occur in UTF-8. The bad text is rejected by the call itself and
  // leaves the connection usable, as the regular close after it shows.
  EXPECT_THROW(socket->sendText("\xff\xfe"), std::invalid_argument);
  socket->close(1000, "bye");
  await(socket->closed());
  EXPECT_THROW(socket->sendText("late"), platform::http::HttpError);
}

TEST_F(WebSocketTest, StoppingTheServerClosesItsWebSockets) {
  auto socket = await(client.connectWebSocket(wsUrl("/ws")));
  ASSERT_TRUE(platform::pumpUntil([&] { return serverSocket != nullptr; }, 5s));
  server.stop();
  await(socket->closed());
  // 1001 is the protocol's "going away" code, so the client can tell a server shutdown from a
  // dropped connection, which carries no code.
  EXPECT_EQ(socket->closeCode(), 1001);
}

TEST_F(WebSocketTest, AnAbortedConnectionDropsWithoutACloseFrame) {
  auto socket = await(client.connectWebSocket(wsUrl("/ws")));
  ASSERT_TRUE(platform::pumpUntil([&] { return serverSocket != nullptr; }, 5s));
  serverSocket->abort();
  platform::Stream<WebSocketMessage> messages = socket->messages();
  // The client's messages end (or fail) and it closes, having received no close code.
  try {
    // Either outcome is accepted here, an ended stream or an HttpError, since a connection dropped
    // without a close frame may show up as both.
    EXPECT_EQ(await(messages.next()), std::nullopt);
  } catch (const platform::http::HttpError&) {
  }
  await(socket->closed());
  EXPECT_FALSE(socket->isOpen());
  EXPECT_EQ(socket->closeCode(), std::nullopt);
  EXPECT_FALSE(serverSocket->isOpen());
  serverSocket->abort();  // once closed: nothing
}

TEST_F(WebSocketTest, WhatThePeerDoesNotReadStaysBufferedUntilItDoes) {
  auto socket = await(client.connectWebSocket(wsUrl("/ws")));
  ASSERT_TRUE(platform::pumpUntil([&] { return serverSocket != nullptr; }, 5s));
  serverSocket->pauseReading();
  // More than the network buffers between the two hold.
  std::string big(32u * 1024 * 1024, 'b');
  // 32 MiB, or 33,554,432 bytes, so a part must stay queued in the client while the server does
  // not read.
  socket->sendBinary(big);
  platform::pumpPending();
  EXPECT_GT(socket->bufferedAmount(), 0u);
  // The total over all sockets equals this one's amount, since the server's end has not echoed
  // anything yet.
  EXPECT_EQ(WebSocket::bufferedAmountOfAll(), socket->bufferedAmount());
  // Completes once the queue has shrunk to 0 bytes; the check below shows that pumping alone does
  // not get it there while the peer is paused.
  Future<void> drained = socket->drained(0);
  platform::pumpPending();
  EXPECT_FALSE(drained.isDone());
  serverSocket->resumeReading();
  await(drained);
  EXPECT_EQ(socket->bufferedAmount(), 0u);
  // The echo comes back whole.
  EXPECT_EQ(await(receive(socket, 1)), std::vector<WebSocketMessage>{WebSocketMessage::binary(big)});
  // A close lets go of what was not sent.
  serverSocket->pauseReading();
  // The server is paused again, so this second payload cannot leave in full, and the abort has
  // something to discard from both the socket's count and the total.
  socket->sendBinary(big);
  socket->abort();
  await(socket->closed());
  EXPECT_EQ(socket->bufferedAmount(), 0u);
  EXPECT_EQ(WebSocket::bufferedAmountOfAll(), 0u);
}

// A raw client on our server, speaking frames byte by byte: what a browser may do that our client
// never does.
class RawWebSocketClient {
 public:
  explicit RawWebSocketClient(uint16_t port) : socket_(httptest::connectLoopback(port)) {
    // The key is fixed, so the accept value that the server must derive from it is a constant the
    // test can compare with.
    socket_.sendBytes(
        "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
    head = socket_.receiveUntil("\r\n\r\n");
  }

  // `first` is the whole leading byte, final bit plus opcode: 0x89 is 0x80 | 0x9, a complete ping,
  // while 0x01 is a text fragment with more to follow.
  void sendFrame(std::uint8_t first, const std::string& payload, bool masked) {
    static constexpr std::uint8_t kKey[4] = {0x11, 0x22, 0x33, 0x44};
    socket_.sendBytes(httptest::frameBytes(first, payload, masked ? kKey : nullptr));
  }

  // The next frame from the server (its first byte and payload), running the main loop meanwhile;
  // nothing when the connection ends first.
  std::optional<std::pair<std::uint8_t, std::string>> nextFrame() {
    std::optional<httptest::RawFrame> frame = socket_.nextFrame();
    if (!frame) return std::nullopt;
    // A server never masks.
    EXPECT_FALSE(frame->masked);
    return std::make_pair(frame->first, frame->payload);
  }

  std::string head;

 private:
  httptest::RawSocket socket_;
};

TEST_F(WebSocketTest, APingIsAnsweredAndABrokenRuleClosesWithProtocolError) {
  RawWebSocketClient raw(port);
  ASSERT_NE(raw.head.find("101 Switching Protocols"), std::string::npos) << raw.head;
  EXPECT_NE(raw.head.find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo="), std::string::npos);
  raw.sendFrame(0x89, "are you there", true);
  // 0x8A is a final pong, and it must carry the ping's payload back unchanged.
  EXPECT_EQ(raw.nextFrame(), std::make_pair(std::uint8_t{0x8A}, std::string("are you there")));
  // A fragmented message with a ping between its fragments.
  raw.sendFrame(0x01, "frag", true);
  raw.sendFrame(0x89, "", true);
  // 0x80 is the final bit with opcode 0, a continuation that ends the message. The pong is
  // expected before the joined text, so a ping is answered without waiting for the message around
  // it to finish.
  raw.sendFrame(0x80, "ments", true);
  EXPECT_EQ(raw.nextFrame(), std::make_pair(std::uint8_t{0x8A}, std::string()));
  EXPECT_EQ(raw.nextFrame(), std::make_pair(std::uint8_t{0x81}, std::string("fragments")));
  // A client's frame must be masked: the server closes with 1002 (its echo's messages fail).
  raw.sendFrame(0x81, "unmasked", false);
  // A close frame's payload starts with the code in big-endian order: 0x03EA is 3 * 256 + 234 =
  // 1002.
  EXPECT_EQ(raw.nextFrame(), std::make_pair(std::uint8_t{0x88}, std::string("\x03\xea", 2)));
  await(serverSocket->closed());
  // closeCode() tells what the peer sent, not what this side sent; the raw client sent no close
  // frame, so there is none.
  EXPECT_EQ(serverSocket->closeCode(), std::nullopt);
  EXPECT_EQ(raw.nextFrame(), std::nullopt);
}

TEST_F(WebSocketTest, APeerThatNeverAnswersTheCloseIsDroppedAfterATimeOut) {
  RawWebSocketClient raw(port);
  ASSERT_TRUE(platform::pumpUntil([&] { return serverSocket != nullptr; }, 5s));
  serverSocket->close(4000, "bye");
  // 0x0FA0 is 15 * 256 + 160 = 4000. The literal is split because the "b" of "bye" is a hex digit
  // and would be read as part of the \xa0 escape.
  EXPECT_EQ(raw.nextFrame(), std::make_pair(std::uint8_t{0x88}, std::string("\x0f\xa0" "bye")));
  // The socket stops being open as soon as its own close is sent, before closed() completes.
  EXPECT_FALSE(serverSocket->isOpen());
  // No close comes back: after its wait the server lets the connection go.
  await(serverSocket->closed(), 10s);
  EXPECT_EQ(serverSocket->closeCode(), std::nullopt);
  EXPECT_EQ(raw.nextFrame(), std::nullopt);
}

// A server of raw sockets, on a thread of its own, that reads one handshake and answers it with
// `answer` ("{accept}" replaced by the right Sec-WebSocket-Accept; empty: no answer), then holds
// the connection until it is destroyed, or with `hangUp` closes it at once.
class CannedHandshakeServer {
 public:
  CannedHandshakeServer(std::string answer, bool hangUp) {
    // The listener and port are set before the thread starts, so the thread can read them without
    // a lock and the test can connect at once.
    listener_ = httptest::listenLoopback(port);
    thread_ = std::thread([this, answer, hangUp] { serve(answer, hangUp); });
  }
  // The shutdowns wake a thread blocked in accept4 or recv so that it can be joined. The
  // descriptors are closed only after the join, as their numbers could otherwise be reused while
  // the thread still uses them.
  ~CannedHandshakeServer() {
    shutdown(listener_, SHUT_RDWR);
    if (int fd = connection_.load(); fd >= 0) shutdown(fd, SHUT_RDWR);
    thread_.join();
    close(listener_);
    if (connection_ >= 0) close(connection_);
  }

  uint16_t port = 0;
  // Written by the server thread and polled by the test thread.
  std::atomic<bool> sawRequest{false};

 private:
  void serve(std::string answer, bool hangUp) {
    int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    // Also the way out when the destructor shuts the listener down before a client came.
    if (fd < 0) return;
    connection_ = fd;
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos && recv(fd, &c, 1, 0) == 1) head += c;
    // Set before the wake-up, so that the woken main loop already sees it.
    sawRequest = true;
    g_main_context_wakeup(nullptr);  // a test pumping the main loop looks again
    if (hangUp) {
      // Only shut down, not closed: the descriptor stays in connection_ and the destructor closes
      // it.
      shutdown(fd, SHUT_RDWR);
      return;
    }
    // 19 is the length of "Sec-WebSocket-Key: ", so `key` points at the value, which runs up to
    // the next CR.
    std::size_t key = head.find("Sec-WebSocket-Key: ") + 19;
    std::string accept =
        platform::http::detail::webSocketAccept(head.substr(key, head.find('\r', key) - key));
    if (std::size_t at = answer.find("{accept}"); at != std::string::npos) {
      answer.replace(at, 8, accept);
    }
    // MSG_NOSIGNAL turns a write to a vanished client into an error instead of a SIGPIPE that
    // would end the test process.
    if (!answer.empty()) send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
    // Discards input until the client leaves or the destructor shuts the connection down. Staying
    // connected means the client's failure comes from the answer, or its absence, and not from a
    // hang-up.
    while (recv(fd, &c, 1, 0) == 1) {
    }
  }

  int listener_ = -1;
  // -1 until a client is accepted; atomic because the thread sets it while the destructor may read
  // it.
  std::atomic<int> connection_{-1};
  std::thread thread_;
};

TEST(WebSocketHandshake, AnAnswerThatIsNoUpgradeFailsTheConnect) {
  // The shared start of a 101 answer, without the accept key and the closing blank line; a case
  // appends what it wants to be wrong.
  const std::string upgrade = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                              "Connection: Upgrade\r\n";
  struct Case {
    const char* name;
    std::string answer;
    bool hangUp = false;
    bool cancel = false;
    HttpErrorKind kind;
    // A part of the expected error text, so a case fails if the connect was rejected for some
    // other reason.
    std::string message;
  } cases[] = {
      {"refused upgrade", "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n", false, false,
       HttpErrorKind::protocol, "the server did not upgrade (status 502)"},
      {"wrong accept key", upgrade + "Sec-WebSocket-Accept: dGhlIHdyb25nIGtleQ==\r\n\r\n", false,
       false, HttpErrorKind::protocol, "Sec-WebSocket-Accept"},
      {"no accept key", upgrade + "\r\n", false, false, HttpErrorKind::protocol,
       "Sec-WebSocket-Accept"},
      {"no upgrade header",
       "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: "
       "{accept}\r\n\r\n",
       false, false, HttpErrorKind::protocol, "Upgrade"},
      {"an extension not offered",
       upgrade + "Sec-WebSocket-Accept: {accept}\r\nSec-WebSocket-Extensions: "
                 "permessage-deflate\r\n\r\n",
       false, false, HttpErrorKind::protocol, "extension"},
      {"a subprotocol not offered",
       upgrade + "Sec-WebSocket-Accept: {accept}\r\nSec-WebSocket-Protocol: chat\r\n\r\n", false,
       false, HttpErrorKind::protocol, "subprotocol"},
      {"upgrade only inside another token",
       "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: xupgrade\r\n"
       "Sec-WebSocket-Accept: {accept}\r\n\r\n",
       false, false, HttpErrorKind::protocol, "(Connection)"},
      {"a CR that ends no line", upgrade + "Sec-WebSocket-Accept: {accept}\rX-Injected: 1\r\n\r\n",
       false, false, HttpErrorKind::protocol, "no HTTP answer"},
      {"hung up", "", true, false, HttpErrorKind::protocol, "closed during the handshake"},
      {"no answer: time-out", "", false, false, HttpErrorKind::timeout, "timed out after 200 ms"},
      {"no answer: cancelled", "", false, true, HttpErrorKind::cancelled, "cancelled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CannedHandshakeServer server(c.answer, c.hangUp);
    WebSocketConnectOptions options;
    platform::CancellationToken token;
    options.cancel = token;
    // The cancelled case gets no 200 ms limit, since a time-out could otherwise win over the
    // cancellation.
    if (!c.cancel) options.timeout = 200ms;
    // The Client is a temporary, gone at the end of this statement; the pending connect must go on
    // without it.
    auto connecting = Client().connectWebSocket("ws://127.0.0.1:" + std::to_string(server.port) +
                                                    "/socket", {}, options);
    if (c.cancel) {
      // Cancels only after the server has read the request, so the cancellation hits a client
      // waiting for its answer and not one still connecting.
      ASSERT_TRUE(platform::pumpUntil([&] { return server.sawRequest.load(); }, 5s));
      token.cancel();
    }
    try {
      await(connecting, 10s);
      ADD_FAILURE() << "connected";
    } catch (const platform::http::HttpError& error) {
      EXPECT_EQ(error.kind(), c.kind) << error.what();
      EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
    }
  }
  // Nobody listening.
  Server gone;
  // Listening and stopping yields a port number that was just free and now has no listener.
  uint16_t port = gone.listen(BindAddress::loopback);
  gone.stop();
  EXPECT_EQ(failureKind(Client().connectWebSocket("ws://127.0.0.1:" + std::to_string(port) + "/")),
            HttpErrorKind::connectFailed);
}

TEST(WebSocketHandshake, FramesSentRightAfterTheAnswerArriveFirst) {
  // The server's first frame comes in the same packet as its answer, whose lines end in CRLF or,
  // as HTTP/1.1 lets a reader take them, in a lone LF; Connection may list more than the upgrade.
  for (std::string end : {"\r\n", "\n"}) {
    SCOPED_TRACE(end == "\n" ? "LF" : "CRLF");
    // 0x81 0x05 starts a final, unmasked text frame of 5 bytes. The literal is split before
    // "early" because "e" and "a" are hex digits and would extend the \x05 escape.
    CannedHandshakeServer server("HTTP/1.1 101 Switching Protocols" + end +
                                     "Upgrade: websocket" + end + "Connection: keep-alive, Upgrade" +
                                     end + "Sec-WebSocket-Accept: {accept}" + end + end +
                                     "\x81\x05"
                                     "early",
                                 false);
    auto socket =
        await(Client().connectWebSocket("ws://127.0.0.1:" + std::to_string(server.port) + "/"));
    EXPECT_EQ(await(socket->messages().next()), WebSocketMessage::text("early"));
    // The scripted server never answers a close frame, so the connection is dropped instead of
    // closed with a handshake.
    socket->abort();
  }
}

}  // namespace
