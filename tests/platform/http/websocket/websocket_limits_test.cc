// What a peer can make a WebSocket of ours hold or do: messages and inflation beyond the maximum,
// pings it never reads the answers to, text with U+0000, the keys it could guess, the share of
// the main loop that compression takes, and a silence with the connection left open. Raw peers
// on loopback, the memory measured; TCP keep-alive as /proc/net/tcp shows it.

#include <glib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/async/test_clock.h"
#include "platform/http/client/client.h"
#include "platform/http/server/server.h"
#include "platform/http/websocket/websocket_protocol.h"
#include "tests/platform/http/http_test_util.h"
#include "tests/support/loop_gaps.h"
#include "tests/support/peak_memory.h"

namespace {

using namespace std::chrono_literals;
using httptest::await;
using httptest::RawSocket;
using platform::Future;
using platform::http::BindAddress;
using platform::http::Client;
using platform::http::Request;
using platform::http::Response;
using platform::http::Server;
using platform::http::WebSocket;
using platform::http::WebSocketMessage;
namespace ws = platform::http::detail;

constexpr std::uint8_t kKey[4] = {0x5a, 0x17, 0xc3, 0x08};

// A frame as a client sends it (masked).
std::string clientFrame(std::uint8_t first, std::string_view payload) {
  return httptest::frameBytes(first, payload, kKey);
}

// A frame head alone, masked, announcing `length` bytes; the payload that follows is masked with
// kKey from its first byte.
std::string clientHead(std::uint8_t first, std::uint64_t length) {
  std::uint8_t head[ws::kMaxFrameHead];
  std::size_t size = ws::writeWebSocketFrameHead(head, first & 0x0F, first & 0x80, first & 0x40,
                                                 length, kKey);
  return std::string(reinterpret_cast<char*>(head), size);
}

std::string masked(std::string payload, std::size_t offset = 0) {
  ws::maskWebSocketPayload(payload.data(), payload.size(), kKey, offset);
  return payload;
}

// Raw deflate data of stored blocks (no compression at all): `size` bytes of `fill`.
std::string storedBlocks(std::size_t size, char fill) {
  std::string out;
  while (size > 0) {
    std::size_t block = std::min<std::size_t>(size, 65535);
    out += '\0';  // not final, stored
    out += static_cast<char>(block & 0xFF);
    out += static_cast<char>(block >> 8);
    out += static_cast<char>(~block & 0xFF);
    out += static_cast<char>((~block >> 8) & 0xFF);
    out.append(block, fill);
    size -= block;
  }
  return out;
}

class WebSocketLimits : public ::testing::Test {
 protected:
  void SetUp() override {
    // Greets with more than the network holds, then keeps what comes.
    server.route("/greet", [this](Request) {
      return Future<Response>::ready(Response::webSocket([this](std::shared_ptr<WebSocket> socket) {
        keep(socket);
        socket->sendBinary(std::string(8u << 20, 'g'));
      }));
    });
    // A maximum of 1 MiB, permessage-deflate taken when offered.
    server.route("/small", [this](Request) {
      Response response = Response::webSocket([this](std::shared_ptr<WebSocket> socket) { keep(socket); });
      response.webSocketMaxMessage = 1u << 20;
      return Future<Response>::ready(std::move(response));
    });
    // Echoes every message, compressed when the client offered permessage-deflate.
    server.route("/echo", [this](Request) {
      return Future<Response>::ready(Response::webSocket([this](std::shared_ptr<WebSocket> socket) {
        keep(socket, true);
      }));
    });
    port = server.listen(BindAddress::loopback);
  }

  void TearDown() override {
    serverSocket.reset();
    server.stop();
    EXPECT_TRUE(platform::pumpUntil([] { return WebSocket::liveCount() == 0; }, 10s));
  }

  // The server's socket: its messages recorded (echoed with `echo`), its failure noted.
  void keep(const std::shared_ptr<WebSocket>& socket, bool echo = false) {
    serverSocket = socket;
    subscription = socket->messages().listen(
        [this, echo](WebSocketMessage message) {
          received.push_back(message.data.size() > 64 ? std::to_string(message.data.size()) + " bytes"
                                                       : message.data);
          if (echo && serverSocket->isOpen()) serverSocket->send(std::move(message));
        },
        [this](std::exception_ptr) { failed = true; }, [] {});
  }

  bool waitForServerSocket() {
    return platform::pumpUntil([&] { return serverSocket != nullptr; }, 5s);
  }

  Server server;
  uint16_t port = 0;
  std::shared_ptr<WebSocket> serverSocket;
  platform::Subscription subscription;
  std::vector<std::string> received;
  bool failed = false;
};

// A peer that pings and never reads: one pong waits, the latest ping's, whatever the count.
TEST_F(WebSocketLimits, APeerThatPingsWithoutReadingGetsOnePongForTheLatestPing) {
  httptest::RawUpgrade raw = httptest::rawUpgrade(port, "/greet");
  ASSERT_TRUE(waitForServerSocket());
  // The greeting fills the network: what is sent from now on waits in the socket.
  ASSERT_TRUE(platform::pumpUntil([&] { return serverSocket->bufferedAmount() > 0; }, 5s));
  std::string pings;
  const std::string empty = clientFrame(0x89, "");
  for (int i = 0; i < 300000; ++i) pings += empty;
  pings += clientFrame(0x89, "the latest") + clientFrame(0x81, "done");
  testsupport::PeakMemory peak;
  raw.socket->sendBytes(pings);
  ASSERT_TRUE(platform::pumpUntil([&] { return !received.empty(); }, 30s));
  std::size_t growth = peak.growthKiB();
  // 300,000 queued pongs took some 25 MiB.
  EXPECT_LT(growth, 8u * 1024) << "peak resident memory grew by " << growth << " KiB";
  EXPECT_EQ(received, std::vector<std::string>{"done"});
  // Once the peer reads: the greeting, then the one pong.
  std::optional<httptest::RawFrame> greeting = raw.socket->nextFrame();
  ASSERT_TRUE(greeting);
  EXPECT_EQ(greeting->first, 0x82);
  EXPECT_EQ(greeting->payload.size(), 8u << 20);
  EXPECT_EQ(raw.socket->nextFrame(), (httptest::RawFrame{0x8A, false, "the latest"}));
  raw.socket->sendBytes(clientFrame(0x88, std::string("\x03\xe8", 2)));
  EXPECT_EQ(raw.socket->nextFrame(), (httptest::RawFrame{0x88, false, std::string("\x03\xe8", 2)}));
}

// Past the maximum the socket closes with 1009 and holds none of it, also where the frame's head
// announces more than ever comes, or where a little inflates to much.
TEST_F(WebSocketLimits, AMessageBeyondTheMaximumClosesWith1009AndHoldsNothing) {
  constexpr std::size_t kSent = 24u << 20;
  ws::MessageDeflater deflater(15, false);
  std::string bomb = deflater.compress(std::string(64u << 20, '\0'));
  struct Case {
    const char* name;
    std::string extensions;
    std::string bytes;
  } cases[] = {
      {"a head that announces 2^62 bytes, then 24 MiB", "",
       clientHead(0x82, 1ULL << 62) + masked(std::string(kSent, 'x'))},
      {"24 fragments of 1 MiB that never end", "",
       [] {
         std::string fragments = clientFrame(0x02, std::string(1u << 20, 'f'));
         for (int i = 1; i < 24; ++i) fragments += clientFrame(0x00, std::string(1u << 20, 'f'));
         return fragments;
       }()},
      {"64 KiB of compressed zeros that inflate to 64 MiB", "permessage-deflate",
       clientFrame(0xC2, bomb)},
      {"a compressed head that announces 2^62 bytes, then 24 MiB inflating to as much",
       "permessage-deflate", clientHead(0xC2, 1ULL << 62) + masked(storedBlocks(kSent, 's'))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    httptest::RawUpgrade raw = httptest::rawUpgrade(port, "/small", c.extensions);
    ASSERT_EQ(raw.head.find("permessage-deflate") != std::string::npos, !c.extensions.empty());
    ASSERT_TRUE(waitForServerSocket());
    testsupport::PeakMemory peak;
    // (The send ends where the server stops reading.)
    raw.socket->sendBytes(c.bytes);
    std::optional<httptest::RawFrame> close = raw.socket->nextFrame();
    ASSERT_TRUE(close);
    EXPECT_EQ(close->first, 0x88);
    EXPECT_EQ(close->payload.substr(0, 2), "\x03\xf1");  // 1009
    EXPECT_TRUE(platform::pumpUntil([&] { return failed; }, 5s));
    std::size_t growth = peak.growthKiB();
    EXPECT_LT(growth, 8u * 1024) << "peak resident memory grew by " << growth << " KiB";
    EXPECT_TRUE(received.empty());
    serverSocket.reset();
    subscription = {};
    failed = false;
  }
}

TEST_F(WebSocketLimits, TextWithU0000GoesBothWays) {
  std::shared_ptr<WebSocket> socket =
      await(Client().connectWebSocket("ws://127.0.0.1:" + std::to_string(port) + "/echo"));
  // A STOMP frame ends with U+0000.
  const std::string stomp("SEND\ndestination:/queue/a\n\nhello\0", 34);
  socket->sendText(stomp);
  socket->send(WebSocketMessage::text(std::string("\0", 1)));
  std::vector<WebSocketMessage> back = await(httptest::receive(socket, 2));
  EXPECT_EQ(back, (std::vector<WebSocketMessage>{WebSocketMessage::text(stomp),
                                                 WebSocketMessage::text(std::string("\0", 1))}));
  socket->close(1000, std::string("bye\0", 4));
  await(serverSocket->closed());
  EXPECT_EQ(serverSocket->closeReason(), std::string("bye\0", 4));
}

// The handshake's key and the masks of a client's frames come from the system's secure source:
// what GLib's generator gives after a known seed is not what goes out.
TEST(WebSocketKeys, HandshakeAndMaskKeysDoNotFollowGLibsGenerator) {
  httptest::RawWebSocketServer raw;
  Client client;
  g_random_set_seed(4242);
  Future<std::shared_ptr<WebSocket>> connecting =
      client.connectWebSocket("ws://127.0.0.1:" + std::to_string(raw.port) + "/");
  GRand* predicted = g_rand_new_with_seed(4242);
  guint32 words[4];
  for (guint32& word : words) word = g_rand_int(predicted);
  g_rand_free(predicted);
  gchar* predictedKey = g_base64_encode(reinterpret_cast<const guchar*>(words), sizeof words);
  std::shared_ptr<WebSocket> socket = await(connecting);
  std::unique_ptr<RawSocket> upstream = raw.take();
  ASSERT_TRUE(upstream);
  EXPECT_EQ(raw.head.find(std::string("Sec-WebSocket-Key: ") + predictedKey), std::string::npos)
      << raw.head;
  g_free(predictedKey);
  // Each frame's mask against the generator's next number after a known seed.
  std::vector<std::string> masks;
  for (guint32 seed = 1; seed <= 64; ++seed) {
    g_random_set_seed(seed);
    socket->sendBinary(std::string(8, '\0'));
    GRand* next = g_rand_new_with_seed(seed);
    guint32 word = g_rand_int(next);
    g_rand_free(next);
    // With a payload of zeros, the masked payload is the key itself.
    std::string head = upstream->receive(2 + 4);
    std::string payload = upstream->receive(8);
    ASSERT_EQ(payload.size(), 8u);
    EXPECT_NE(head.substr(2, 4), std::string(reinterpret_cast<const char*>(&word), 4)) << seed;
    EXPECT_EQ(payload.substr(0, 4), head.substr(2, 4));
    masks.push_back(head.substr(2, 4));
  }
  std::sort(masks.begin(), masks.end());
  EXPECT_EQ(std::unique(masks.begin(), masks.end()), masks.end());
  socket->abort();
}

// With permessage-deflate a turn inflates and compresses only its share: the main loop runs
// between the pieces of a large message both ways, and the echo goes out in fragments.
TEST_F(WebSocketLimits, WithCompressionTheMainLoopRunsBetweenTheTurnsOfALargeMessage) {
  constexpr std::size_t kSize = 8u << 20;
  std::string plain;
  for (std::size_t i = 0; plain.size() < kSize; ++i) plain += "line " + std::to_string(i) + "\n";
  plain.resize(kSize);
  httptest::RawUpgrade raw = httptest::rawUpgrade(port, "/echo", "permessage-deflate");
  ASSERT_NE(raw.head.find("permessage-deflate"), std::string::npos);
  ASSERT_TRUE(waitForServerSocket());
  // Every main-loop iteration that the socket's work gets runs this once (at that priority).
  int ticks = 0;
  GSource* ticker = g_idle_source_new();
  g_source_set_priority(ticker, G_PRIORITY_DEFAULT_IDLE);
  g_source_set_callback(
      ticker, [](gpointer count) -> gboolean {
        ++*static_cast<int*>(count);
        return G_SOURCE_CONTINUE;
      },
      &ticks, nullptr);
  g_source_attach(ticker, nullptr);
  raw.socket->sendBytes(clientFrame(0xC2, ws::MessageDeflater(15, false).compress(plain)));
  ASSERT_TRUE(platform::pumpUntil([&] { return !received.empty(); }, 30s));
  int inflating = ticks;
  // The echo: fragments, the first saying it is compressed, the last ending the message.
  std::string compressed;
  std::vector<std::uint8_t> firsts;
  for (;;) {
    std::optional<httptest::RawFrame> fragment = raw.socket->nextFrame();
    ASSERT_TRUE(fragment);
    firsts.push_back(fragment->first);
    compressed += fragment->payload;
    if (fragment->first & 0x80) break;
  }
  int compressing = ticks - inflating;
  g_source_destroy(ticker);
  g_source_unref(ticker);
  EXPECT_EQ(received, std::vector<std::string>{std::to_string(kSize) + " bytes"});
  // 8 MiB inflated at 256 KiB a turn, compressed at 64 KiB a turn.
  EXPECT_GE(inflating, 16);
  EXPECT_GE(compressing, 64);
  ASSERT_GE(firsts.size(), 16u);
  EXPECT_EQ(firsts.front(), 0x42);
  for (std::size_t i = 1; i + 1 < firsts.size(); ++i) ASSERT_EQ(firsts[i], 0x00) << i;
  EXPECT_EQ(firsts.back(), 0x80);
  EXPECT_EQ(ws::MessageInflater().decompress(compressed), plain);
}

// A client's WebSocket to a raw peer on loopback.
struct ClientOfRawPeer {
  httptest::RawWebSocketServer raw;
  Client client;
  std::shared_ptr<WebSocket> socket =
      await(client.connectWebSocket("ws://127.0.0.1:" + std::to_string(raw.port) + "/"));
  std::unique_ptr<RawSocket> peer = raw.take();
  platform::Stream<WebSocketMessage> messages = socket->messages();
};

// A client's large message goes out without holding the main loop, to a peer that reads as fast as
// it can: it is masked piece by piece as the network takes it (not whole when it is sent), and
// written a slice a turn; it arrives whole.
TEST(WebSocketSending, AClientsLargeMessageLeavesTheMainLoopItsTurns) {
  ClientOfRawPeer connection;
  auto& [raw, client, socket, peer, messages] = connection;
  ASSERT_TRUE(peer);
  std::string big(64u * 1024 * 1024, '\0');
  for (std::size_t i = 0; i < big.size(); i += 997) big[i] = static_cast<char>(i % 251);
  // The peer reads on a thread of its own, as fast as it can: a masked binary frame, its length
  // in 8 bytes.
  const std::size_t frameSize = 2 + 8 + 4 + big.size();
  std::string received(frameSize, '\0');
  std::atomic<bool> done = false;
  std::thread reader([&] {
    std::size_t got = 0;
    while (got < frameSize) {
      ssize_t n = recv(peer->fd(), received.data() + got, frameSize - got, 0);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    done = true;
    g_main_context_wakeup(nullptr);
  });
  WebSocketMessage message = WebSocketMessage::binary(big);
  // Every main-loop iteration that the socket's work gets runs this once (at that priority).
  int turns = 0;
  GSource* ticker = g_idle_source_new();
  g_source_set_priority(ticker, G_PRIORITY_DEFAULT_IDLE);
  g_source_set_callback(
      ticker,
      [](gpointer count) -> gboolean {
        ++*static_cast<int*>(count);
        return G_SOURCE_CONTINUE;
      },
      &turns, nullptr);
  g_source_attach(ticker, nullptr);
  testsupport::LoopGaps gaps;
  socket->send(std::move(message));
  ASSERT_TRUE(platform::pumpUntil([&] { return done.load(); }, 60s));
  const std::chrono::microseconds held = gaps.longestHeld();
  const std::chrono::microseconds longest = gaps.longest();
  g_source_destroy(ticker);
  g_source_unref(ticker);
  reader.join();
  EXPECT_LT(held, 100ms) << "the main loop held for " << held.count()
                         << " us of CPU (its longest gap " << longest.count() << " us)";
  EXPECT_LT(longest, 2s) << "the main loop waited (" << longest.count() << " us)";
  // At most a MiB masked and written a turn.
  EXPECT_GE(turns, 64);
  EXPECT_EQ(static_cast<std::uint8_t>(received[0]), 0x82);
  EXPECT_EQ(static_cast<std::uint8_t>(received[1]), 0x80 | 127);
  std::uint8_t key[4];
  std::memcpy(key, received.data() + 10, 4);
  std::string payload = received.substr(14);
  ws::maskWebSocketPayload(payload.data(), payload.size(), key);
  EXPECT_TRUE(payload == big);
}

// A large text message comes in without holding the main loop, from a peer that writes as fast as
// it can: its bytes are checked as UTF-8 as they come, a turn's read at a time (not whole once it
// is complete), the characters split between reads included; it arrives whole. Two-byte
// characters, the slowest to check: 64 MiB of them took 104 ms at once (Release).
TEST(WebSocketReceiving, ALargeTextMessageLeavesTheMainLoopItsTurns) {
  ClientOfRawPeer connection;
  auto& [raw, client, socket, peer, messages] = connection;
  ASSERT_TRUE(peer);
  // (After one ASCII byte every character begins at an odd offset: reads of even lengths split
  // them.)
  std::string text = "a";
  text.reserve(ws::kDefaultMaxWebSocketMessage);
  while (text.size() + 2 <= ws::kDefaultMaxWebSocketMessage) text += "\xc3\xa4";
  // The peer writes on a thread of its own: an unmasked text frame, its length in 8 bytes.
  std::string frame = httptest::frameBytes(0x81, text, nullptr);
  std::thread writer([&] {
    std::string_view rest = frame;
    while (!rest.empty()) {
      ssize_t n = send(peer->fd(), rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  });
  testsupport::LoopGaps gaps;
  platform::Future<std::optional<WebSocketMessage>> next = messages.next();
  ASSERT_TRUE(platform::pumpUntil([&] { return next.isDone(); }, 60s));
  const std::chrono::microseconds held = gaps.longestHeld();
  const std::chrono::microseconds longest = gaps.longest();
  RecordProperty("longestGapUs", std::to_string(longest.count()));
  writer.join();
  std::optional<WebSocketMessage> message = await(next);
  ASSERT_TRUE(message);
  EXPECT_EQ(message->type, WebSocketMessage::Type::text);
  EXPECT_TRUE(message->data == text);
  EXPECT_LT(held, 100ms) << "the main loop held for " << held.count()
                         << " us of CPU (its longest gap " << longest.count() << " us)";
  EXPECT_LT(longest, 2s) << "the main loop waited (" << longest.count() << " us)";
}

// A peer that keeps the connection open and says nothing: after the quiet time a ping, and when
// nothing comes within the answer time after it the socket fails (timeout) and drops the
// connection without a close. A message of the peer's, or its pong, keeps it open; so does
// reading held here.
TEST(WebSocketLiveness, ASilentPeerIsPingedAndFailsTheSocketWhenItDoesNotAnswer) {
  ClientOfRawPeer connection;
  auto& [raw, client, socket, peer, messages] = connection;
  ASSERT_TRUE(peer);
  platform::TestClock clock;
  socket->watchLiveness(20s, 10s, clock);
  // The peer's word, and then the client's: each is read (or taken by the network) before the
  // clock moves on.
  auto peerSays = [&](const std::string& text) {
    peer->sendBytes(httptest::frameBytes(0x81, text, nullptr));
    std::optional<WebSocketMessage> message = await(messages.next());
    ASSERT_TRUE(message);
    EXPECT_EQ(message->data, text);
  };

  clock.advance(15s);
  peerSays("hi");
  clock.advance(19s);
  // Within the quiet time of the peer's word: no ping; the peer's next frame is the client's
  // message.
  socket->sendText("still here");
  std::optional<httptest::RawFrame> frame = peer->nextFrame();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->first, 0x81);
  EXPECT_EQ(frame->payload, "still here");
  // Quiet for the quiet time since the peer's word (and at most a quarter of it more), whatever
  // the client sent: a ping.
  clock.advance(6s);
  frame = peer->nextFrame();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->first, 0x89);
  EXPECT_TRUE(frame->masked);
  // Its pong keeps the socket open past the answer time.
  peer->sendBytes(httptest::frameBytes(0x8A, frame->payload, nullptr));
  peerSays("pong sent");
  clock.advance(10s);
  EXPECT_TRUE(socket->isOpen());

  // Reading held here for longer than both: nothing is asked of the peer.
  socket->pauseReading();
  clock.advance(60s);
  EXPECT_TRUE(socket->isOpen());
  socket->resumeReading();

  // Quiet again, and the ping unanswered: the socket fails with a timeout.
  clock.advance(25s);
  frame = peer->nextFrame();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->first, 0x89);
  EXPECT_TRUE(socket->isOpen());
  clock.advance(10s);
  EXPECT_FALSE(socket->isOpen());
  EXPECT_EQ(httptest::failureKind(messages.next()), platform::http::HttpErrorKind::timeout);
  EXPECT_TRUE(peer->closesWithNothingMore());
}

// A silent peer that takes everything this side sends: what the network takes says nothing of
// the peer. The client talks every second and is still pinged after the quiet time (and at most
// a quarter of it more), and fails the answer time after that.
TEST(WebSocketLiveness, WhatThisSideSendsDoesNotKeepASilentPeerAlive) {
  ClientOfRawPeer connection;
  auto& [raw, client, socket, peer, messages] = connection;
  ASSERT_TRUE(peer);
  platform::TestClock clock;
  socket->watchLiveness(20s, 10s, clock);
  std::optional<int> pingedAt;
  int second = 0;
  while (socket->isOpen() && second < 60) {
    const std::string tick = "tick " + std::to_string(++second);
    socket->sendText(tick);
    clock.advance(1s);
    // Everything up to the tick (a ping among it, maybe), as the network took it.
    for (std::optional<httptest::RawFrame> frame = peer->nextFrame(); frame;
         frame = frame->payload == tick ? std::nullopt : peer->nextFrame()) {
      if (frame->first == 0x89 && !pingedAt) pingedAt = second;
    }
  }
  ASSERT_TRUE(pingedAt);
  EXPECT_GE(*pingedAt, 20);
  EXPECT_LE(*pingedAt, 25);
  EXPECT_LE(second, *pingedAt + 10);
  EXPECT_FALSE(socket->isOpen());
  EXPECT_EQ(httptest::failureKind(messages.next()), platform::http::HttpErrorKind::timeout);
}

// A ping waits behind what was sent before it: a peer that reads slowly is not given up while
// the ping waits, and its answer time begins once the ping is out.
TEST(WebSocketLiveness, APingsAnswerTimeBeginsOnceItIsOut) {
  ClientOfRawPeer connection;
  auto& [raw, client, socket, peer, messages] = connection;
  ASSERT_TRUE(peer);
  platform::TestClock clock;
  socket->watchLiveness(20s, 10s, clock);
  // More than the network's buffers hold: most of it waits in the client.
  std::string big(32 * 1024 * 1024, '\0');
  for (std::size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>(i / 4096);
  socket->sendBinary(big);
  platform::pumpUntil([] { return false; }, 50ms);
  clock.advance(25s);
  clock.advance(60s);
  EXPECT_TRUE(socket->isOpen());
  // The peer reads now: the message (masked piece by piece as it went), then the ping.
  std::optional<httptest::RawFrame> frame = peer->nextFrame();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->first, 0x82);
  EXPECT_TRUE(frame->payload == big);
  frame = peer->nextFrame();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->first, 0x89);
  clock.advance(9s);
  EXPECT_TRUE(socket->isOpen());
  clock.advance(1s);
  EXPECT_FALSE(socket->isOpen());
  EXPECT_EQ(httptest::failureKind(messages.next()), platform::http::HttpErrorKind::timeout);
}

// A peer that takes nothing at all, its window closed (as the sender sees a path that died): with
// a user timeout the system drops the connection once data has waited that long; without one it
// is still open then.
TEST(WebSocketLiveness, APeerThatTakesNothingIsDroppedAtTheUserTimeout) {
  struct Connection {
    std::unique_ptr<httptest::RawWebSocketServer> raw;
    std::shared_ptr<WebSocket> socket;
    std::unique_ptr<RawSocket> peer;
    std::optional<platform::Stream<WebSocketMessage>> messages;
  };
  Client client;
  Connection connections[2];
  for (int i = 0; i < 2; ++i) {
    Connection& connection = connections[i];
    connection.raw = std::make_unique<httptest::RawWebSocketServer>();
    platform::http::WebSocketConnectOptions options;
    if (i == 0) options.tcpUserTimeout = 1s;
    connection.socket = await(client.connectWebSocket(
        "ws://127.0.0.1:" + std::to_string(connection.raw->port) + "/", {}, std::move(options)));
    connection.peer = connection.raw->take();
    ASSERT_TRUE(connection.peer);
    connection.messages = connection.socket->messages();
    connection.socket->sendBinary(std::string(32 * 1024 * 1024, 'x'));
  }
  ASSERT_TRUE(platform::pumpUntil([&] { return !connections[0].socket->isOpen(); }, 30s));
  EXPECT_THROW(await(connections[0].messages->next()), platform::http::HttpError);
  EXPECT_TRUE(connections[1].socket->isOpen());
}

// The timer /proc/net/tcp shows for this process's connection to 127.0.0.1:`port` ("tr" 2 is the
// keep-alive timer, its "when" in hundredths of a second), none when there is no such connection.
std::optional<std::pair<int, long>> tcpTimerTo(std::uint16_t port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);
  char wanted[16];
  std::snprintf(wanted, sizeof wanted, "0100007F:%04X", port);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer;
    fields >> slot >> local >> remote >> state >> queues >> timer;
    if (remote != wanted || state != "01") continue;
    return std::pair<int, long>(std::stoi(timer.substr(0, 2), nullptr, 16),
                                std::stol(timer.substr(3), nullptr, 16));
  }
  return std::nullopt;
}

// TCP keep-alive on a client's connection when asked for: the system's probe timer runs for the
// idle connection, at most the given time ahead; without it none does.
TEST(WebSocketLiveness, TcpKeepAliveWhenAskedFor) {
  for (std::optional<std::chrono::seconds> keepAlive :
       {std::optional<std::chrono::seconds>(7s), std::optional<std::chrono::seconds>()}) {
    SCOPED_TRACE(keepAlive ? "with keep-alive" : "without");
    httptest::RawWebSocketServer raw;
    Client client;
    platform::http::WebSocketConnectOptions options;
    options.tcpKeepAlive = keepAlive;
    std::shared_ptr<WebSocket> socket = await(client.connectWebSocket(
        "ws://127.0.0.1:" + std::to_string(raw.port) + "/", {}, std::move(options)));
    std::unique_ptr<RawSocket> peer = raw.take();
    ASSERT_TRUE(peer);
    std::optional<std::pair<int, long>> timer;
    // Idle once the handshake's bytes are acknowledged.
    ASSERT_TRUE(platform::pumpUntil(
        [&] {
          timer = tcpTimerTo(raw.port);
          return timer && timer->first != 1;
        },
        10s));
    if (keepAlive) {
      EXPECT_EQ(timer->first, 2);
      EXPECT_GT(timer->second, 0);
      EXPECT_LE(timer->second, 700);
    } else {
      EXPECT_EQ(timer->first, 0);
    }
  }
}

}  // namespace
