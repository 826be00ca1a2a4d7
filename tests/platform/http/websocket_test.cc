// WebSocket client and server connections on loopback.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "platform/async/timer.h"
#include "platform/http/client.h"
#include "platform/http/server.h"
#include "tests/platform/http/http_test_util.h"

namespace {

using namespace std::chrono_literals;
using httptest::await;
using httptest::failureKind;
using platform::Future;
using platform::http::BindAddress;
using platform::http::Client;
using platform::http::HttpErrorKind;
using platform::http::Request;
using platform::http::Response;
using platform::http::Server;
using platform::http::WebSocket;
using platform::http::WebSocketMessage;

// Sends every message back as it came; "close-please" makes it close with code 4000 instead.
// Ends with the connection, also when it fails (a client that vanished).
Future<void> echoMessages(std::shared_ptr<WebSocket> socket) {
  // The coroutine holds its own shared_ptr, so the socket lives as long as the loop even if the
  // test lets go of it.
  platform::Stream<WebSocketMessage> messages = socket->messages();
  for (;;) {
    std::optional<WebSocketMessage> message;
    // Only the read is guarded. An HttpError from the send below is not caught here and ends the
    // coroutine with that error.
    try {
      message = co_await messages.next();
    } catch (const platform::http::HttpError&) {
      break;
    }
    // No value means that the stream has ended; an empty text message is still a value and gets
    // echoed.
    if (!message) break;
    // Compares the data alone, so a binary message with the same bytes has the same effect.
    if (message->data == "close-please") {
      // The loop goes on after the close and leaves through the next read, once the stream ends or
      // fails.
      socket->close(4000, "replaced by a newer connection");
    } else {
      socket->send(*message);
    }
  }
}

// Collects up to `count` messages and returns fewer if the stream ends first, so a lost message
// shows as a shorter vector instead of an endless wait for a closed socket. A failed read is
// passed on to the caller as its exception.
Future<std::vector<WebSocketMessage>> receive(std::shared_ptr<WebSocket> socket, size_t count) {
  std::vector<WebSocketMessage> received;
  platform::Stream<WebSocketMessage> messages = socket->messages();
  while (received.size() < count) {
    std::optional<WebSocketMessage> message = co_await messages.next();
    if (!message) break;
    received.push_back(*message);
  }
  co_return received;
}

// Fixture with a server and a client in one process. Messages sent through the client return by
// way of echoMessages(), while serverSocket gives a test direct hold of the server's end.
class WebSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // false means no greeting: on this route the client receives nothing but echoes.
    server.route("/ws", [this](Request request) { return accept(std::move(request), false); });
    server.route("/ws-later",
                 [this](Request request) { return acceptLater(this, std::move(request)); });
    server.route("/refuse", [](Request) {
      return Future<Response>::ready(Response::text(502, "Code-Server nicht erreichbar."));
    });
    // The routes are in place before the port opens, so the first request already finds them.
    port = server.listen(BindAddress::loopback);
  }

  void TearDown() override {
    // Stopping first is what lets the next check expect a refused connection.
    server.stop();
    EXPECT_FALSE(httptest::acceptsConnections(port));
  }

  // Records the request, then upgrades and echoes; with `welcome`, greets first.
  Future<Response> accept(Request request, bool welcome) {
    requests.push_back(request);
    // The response is ready at once, but the socket exists only when the callback runs, after the
    // handshake has been accepted.
    return Future<Response>::ready(
        Response::webSocket([this, welcome](std::shared_ptr<WebSocket> socket) {
          serverSocket = socket;
          if (welcome) socket->sendText("welcome");
          spawn(echoMessages(socket));
        }));
  }

  // Upgrades only after an awaited step, as a proxy does after it reached its upstream.
  static Future<Response> acceptLater(WebSocketTest* self, Request request) {
    co_await platform::delay(50ms);
    // The request is recorded after the delay, not on arrival, and this path always asks for the
    // greeting.
    co_return co_await self->accept(std::move(request), true);
  }

  std::string wsUrl(const std::string& path) const {
    return "ws://127.0.0.1:" + std::to_string(port) + path;
  }

  Server server;
  Client client;
  uint16_t port = 0;
  std::vector<Request> requests;
  std::shared_ptr<WebSocket> serverSocket;
};

TEST_F(WebSocketTest, TextAndBinaryFramesAreEchoedInOrder) {
  auto socket = await(client.connectWebSocket(wsUrl("/ws")));
  // Mixes text and binary with a NUL byte, non-ASCII characters, 307,200 bytes in one message and
  // an empty text, so that a limit or a wrong length shows up as a difference.
  std::vector<WebSocketMessage> sent = {
      WebSocketMessage::text("one"),
      WebSocketMessage::binary(std::string("\x00\x01\x02\xff", 4)),
      WebSocketMessage::text("zwei – ü"),
      WebSocketMessage::binary(std::string(300 * 1024, '\x7f')),  // above libsoup's default limit
      WebSocketMessage::text(""),
      WebSocketMessage::text("last"),
  };
  for (const auto& message : sent) socket->send(message);
  // Compares whole vectors, so a missing or reordered message fails the test as well as a changed
  // one.
  EXPECT_EQ(await(receive(socket, sent.size())), sent);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(requests[0].isWebSocketUpgrade);
}

TEST_F(WebSocketTest, CloseCodeAndReasonArriveIntactBothWays) {
  // The client closes.
  auto socket = await(client.connectWebSocket(wsUrl("/ws")));
  // serverSocket is filled by the server's callback, which may run after the client's connect has
  // completed.
  ASSERT_TRUE(platform::pumpUntil([&] { return serverSocket != nullptr; }, 5s));
  socket->close(4001, "client is done");
  await(serverSocket->closed());
  EXPECT_EQ(serverSocket->closeCode(), 4001);
  EXPECT_EQ(serverSocket->closeReason(), "client is done");
  // Both ends have to finish: the client's closed() is awaited separately from the server's.
  await(socket->closed());
  EXPECT_FALSE(socket->isOpen());

  // The server closes.
  socket = await(client.connectWebSocket(wsUrl("/ws")));
  // From here the roles are swapped, as the echo coroutine is the side that calls close().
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
  // The optional stays empty when close() was given no code, which keeps that apart from a peer
  // that sent one.
  EXPECT_EQ(serverSocket->closeCode(), std::nullopt);
  EXPECT_EQ(serverSocket->closeReason(), "");
}

TEST_F(WebSocketTest, UpgradeAfterAnAwaitedStepKeepsEveryMessage) {
  auto socket = await(client.connectWebSocket(wsUrl("/ws-later")));
  // The greeting sent right after the upgrade waits until it is read.
  platform::pumpUntil([] { return false; }, 50ms);
  // By now the greeting has arrived unread; it must be kept and come out before this message's
  // echo.
  socket->sendText("echo me");
  EXPECT_EQ(await(receive(socket, 2)),
            (std::vector<WebSocketMessage>{WebSocketMessage::text("welcome"),
                                           WebSocketMessage::text("echo me")}));
}

TEST_F(WebSocketTest, CustomHandshakeHeadersReachTheServer) {
  auto socket = await(client.connectWebSocket(
      wsUrl("/ws-later?computerId=a%20b"),
      {{"X-Computer-Agent-Token", "t0ken"}, {"Origin", "http://127.0.0.1:9001"}}));
  // accept() records the request before it returns the upgrade, so a finished connect means that
  // the entry exists.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].headers.get("x-computer-agent-token"), "t0ken");
  EXPECT_EQ(requests[0].headers.get("Origin"), "http://127.0.0.1:9001");
  EXPECT_EQ(requests[0].query, "computerId=a%20b");
  socket->close();
}

TEST_F(WebSocketTest, ARefusedUpgradeFailsTheConnect) {
  // An HTTP answer other than an upgrade counts as a protocol error, even though the server itself
  // could be reached.
  EXPECT_EQ(failureKind(client.connectWebSocket(wsUrl("/refuse"))), HttpErrorKind::protocol);
  // A plain request to a WebSocket route is no handshake: 400, and no upgrade.
  Response plain = await(client.get(server.localUrl() + "/ws"));
  EXPECT_EQ(plain.status, 400);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_FALSE(requests[0].isWebSocketUpgrade);
  // Still null: neither the refused upgrade nor the plain GET ran the upgrade callback.
  EXPECT_EQ(serverSocket, nullptr);
}

TEST_F(WebSocketTest, SendingOnAClosedConnectionOrInvalidTextThrows) {
  auto socket = await(client.connectWebSocket(wsUrl("/ws")));
  // Invalid text is a caller's mistake and throws std::invalid_argument, whereas sending after the
  // close below throws HttpError.
  EXPECT_THROW(socket->sendText("\xff\xfe"), std::invalid_argument);
  socket->close(1000, "bye");
  await(socket->closed());
  EXPECT_THROW(socket->sendText("late"), platform::http::HttpError);
}

TEST_F(WebSocketTest, StoppingTheServerClosesItsWebSockets) {
  auto socket = await(client.connectWebSocket(wsUrl("/ws")));
  ASSERT_TRUE(platform::pumpUntil([&] { return serverSocket != nullptr; }, 5s));
  // Neither end calls close() here; stopping the server alone must produce the close frame with
  // 1001.
  server.stop();
  await(socket->closed());
  EXPECT_EQ(socket->closeCode(), 1001);
}

TEST_F(WebSocketTest, AnAbortedConnectionDropsWithoutACloseFrame) {
  auto socket = await(client.connectWebSocket(wsUrl("/ws")));
  ASSERT_TRUE(platform::pumpUntil([&] { return serverSocket != nullptr; }, 5s));
  // Drops the connection from the server's side, without the close frame that close() would send.
  serverSocket->abort();
  platform::Stream<WebSocketMessage> messages = socket->messages();
  // The client's messages end (or fail) and it closes, having received no close code.
  try {
    EXPECT_EQ(await(messages.next()), std::nullopt);
  } catch (const platform::http::HttpError&) {
  }
  await(socket->closed());
  EXPECT_FALSE(socket->isOpen());
  // With no close frame received there is no code to report, unlike after a server stop.
  EXPECT_EQ(socket->closeCode(), std::nullopt);
  EXPECT_FALSE(serverSocket->isOpen());
  serverSocket->abort();  // once closed: nothing
}

}  // namespace
