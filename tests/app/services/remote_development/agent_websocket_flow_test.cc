// The agent's WebSocket relay under load: a fast side is held back to the slow side's pace, with
// the agent's queue bounded; other requests are answered meanwhile; a side that goes away ends
// the relay. The ends are in-process sockets, or raw sockets on threads of their own where the
// sender must be faster than the agent.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "platform/http/websocket/websocket.h"
#include "platform/http/websocket/websocket_handshake.h"
#include "tests/app/services/remote_development/agent_fixture.h"
#include "tests/app/services/remote_development/numbered_flood.h"
#include "tests/platform/http/http_test_util.h"
#include "tests/support/poll.h"

namespace orvanta {
namespace {

using namespace std::chrono_literals;
using agenttest::AgentFixture;
using agenttest::await;
using agenttest::RecordingUpstream;
using platform::Future;
namespace http = platform::http;
using http::WebSocket;
using Proxy = WorkspaceAgentCodeServerProxy;

using namespace flowtest;

// Takes every message of `socket` and counts their bytes.
Future<void> drain(std::shared_ptr<WebSocket> socket, std::shared_ptr<std::size_t> bytes) {
  platform::Stream<http::WebSocketMessage> messages = socket->messages();
  try {
    while (std::optional<http::WebSocketMessage> message = co_await messages.next()) {
      *bytes += message->data.size();
    }
  } catch (const http::HttpError&) {
  }
}

// One end of a WebSocket on raw sockets, on a thread of its own, that sends 64 KiB binary frames
// as fast as the connection takes them until it is destroyed: a sender faster than the agent.
// As a client it floods the agent's address; as a server (code-server) it floods the first
// connection it accepts.
class RawFlooder {
 public:
  static std::unique_ptr<RawFlooder> client(uint16_t port, std::string path) {
    auto flooder = std::unique_ptr<RawFlooder>(new RawFlooder());
    flooder->thread_ = std::thread([raw = flooder.get(), port, path] { raw->runClient(port, path); });
    return flooder;
  }
  static std::unique_ptr<RawFlooder> server() {
    auto flooder = std::unique_ptr<RawFlooder>(new RawFlooder());
    flooder->listener_ = httptest::listenLoopback(flooder->port_);
    flooder->thread_ = std::thread([raw = flooder.get()] { raw->runServer(); });
    return flooder;
  }

  ~RawFlooder() {
    stop_ = true;
    if (listener_ >= 0) shutdown(listener_, SHUT_RDWR);
    if (int fd = fd_.load(); fd >= 0) shutdown(fd, SHUT_RDWR);
    thread_.join();
    if (listener_ >= 0) close(listener_);
    if (fd_ >= 0) close(fd_);
  }

  uint16_t port() const { return port_; }
  // The bytes of the whole frames sent so far, and whether the connection no longer takes more.
  std::size_t sent() const { return sent_; }
  bool ended() const { return ended_; }

 private:
  RawFlooder() = default;

  void runClient(uint16_t port, const std::string& path) {
    int fd = httptest::connectLoopback(port);
    if (fd < 0) return;
    fd_ = fd;
    std::string host = "127.0.0.1:" + std::to_string(port);
    if (!sendAll(fd, "GET " + path + " HTTP/1.1\r\nHost: " + host +
                         "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                         "Sec-WebSocket-Version: 13\r\n\r\n") ||
        readHead(fd).rfind("HTTP/1.1 101", 0) != 0) {
      return;
    }
    floodFrames(fd, true);
  }

  void runServer() {
    int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    fd_ = fd;
    std::string head = readHead(fd);
    std::size_t at = head.find("Sec-WebSocket-Key: ");
    if (at == std::string::npos) return;
    std::string key = head.substr(at + 19, head.find("\r\n", at) - at - 19);
    if (!sendAll(fd, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                     "Connection: Upgrade\r\nSec-WebSocket-Accept: " +
                         http::detail::webSocketAccept(key) + "\r\n\r\n")) {
      return;
    }
    floodFrames(fd, false);
  }

  // Final binary frames of 64 KiB; a client's masked with a zero key.
  void floodFrames(int fd, bool masked) {
    std::string frame(1, '\x82');
    frame += static_cast<char>((masked ? 0x80 : 0) | 127);
    for (int shift = 56; shift >= 0; shift -= 8) frame += static_cast<char>(kMessageSize >> shift);
    if (masked) frame.append(4, '\0');
    frame += std::string(kMessageSize, 'r');
    while (!stop_ && sendAll(fd, frame)) sent_ += frame.size();
    ended_ = true;
  }

  static std::string readHead(int fd) {
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos && recv(fd, &c, 1, 0) == 1) head += c;
    return head;
  }

  static bool sendAll(int fd, std::string_view data) {
    while (!data.empty()) {
      ssize_t sent = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (sent <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
  }

  std::thread thread_;
  int listener_ = -1;
  std::atomic<int> fd_{-1};
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> sent_{0};
  std::atomic<bool> ended_{false};
};

// The CPU time this thread (the agent's, the main loop's) has used.
double threadCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  auto seconds = [](const timeval& time) { return time.tv_sec + time.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

struct Direction {
  const char* name;
  bool fromBrowser;
};
constexpr Direction kDirections[] = {{"browser to code-server", true},
                                     {"code-server to browser", false}};

class AgentWebSocketFlow : public AgentFixture {
 protected:
  // Opens a relay through the agent to `upstream`, as project "shop": the browser's socket, and
  // code-server's once it is there; the sender and the receiver of `direction` among them.
  void relay(RecordingUpstream& upstream, const Direction& direction) {
    upstream.onWebSocket = [this](std::shared_ptr<WebSocket> socket) { codeServer = socket; };
    runInstance("shop", upstream.port());
    browser = await(client.connectWebSocket(url("/project/shop/s")));
    ASSERT_TRUE(platform::pumpUntil([&] { return codeServer != nullptr; }, 5s));
    sender = direction.fromBrowser ? browser : codeServer;
    receiver = direction.fromBrowser ? codeServer : browser;
  }

  // What the agent holds unsent: everything but what the test's own two ends hold.
  std::size_t agentQueue() const {
    return WebSocket::bufferedAmountOfAll() - browser->bufferedAmount() -
           codeServer->bufferedAmount();
  }

  std::shared_ptr<WebSocket> browser;
  std::shared_ptr<WebSocket> codeServer;
  std::shared_ptr<WebSocket> sender;
  std::shared_ptr<WebSocket> receiver;
};

TEST_F(AgentWebSocketFlow, AFloodToAReaderThatStopsKeepsTheAgentsQueueUnderTheHighMark) {
  start();
  for (const Direction& direction : kDirections) {
    SCOPED_TRACE(direction.name);
    RecordingUpstream upstream;
    relay(upstream, direction);
    // 32 MiB: more than the network buffers between the agent and the receiver hold.
    constexpr int kCount = 512;
    std::size_t peak = 0;
    // The receiver reads nothing until the sender is held back (its own queue full) and nothing
    // moves any more, then everything.
    receiver->pauseReading();
    Future<void> flooding = flood(sender, kCount);
    platform::pumpUntil(
        [&] {
          peak = std::max(peak, agentQueue());
          return sender->bufferedAmount() > kStalled || flooding.isDone();
        },
        10s);
    platform::pumpPending();
    peak = std::max(peak, agentQueue());
    EXPECT_FALSE(flooding.isDone()) << "the agent took the whole flood";
    receiver->resumeReading();
    platform::Stream<http::WebSocketMessage> messages = receiver->messages();
    for (int i = 0; i < kCount; ++i) {
      std::optional<http::WebSocketMessage> message = await(messages.next());
      ASSERT_TRUE(message) << i;
      ASSERT_EQ(message->data.size(), kMessageSize) << i;
      ASSERT_EQ(numberOf(message->data), i);
      peak = std::max(peak, agentQueue());
    }
    EXPECT_LE(peak, Proxy::kWebSocketHighMark + kMessageSize);
    EXPECT_GT(peak, Proxy::kWebSocketLowMark);
    browser->close();
    await(codeServer->closed());
  }
}

TEST_F(AgentWebSocketFlow, AnHttpRequestIsAnsweredPromptlyWhileAWebSocketFloods) {
  RecordingUpstream upstream;
  start();
  runInstance("shop", upstream.port());
  for (const Direction& direction : kDirections) {
    SCOPED_TRACE(direction.name);
    auto received = std::make_shared<std::size_t>(0);
    RecordingUpstream sink;
    sink.onWebSocket = [received](std::shared_ptr<WebSocket> socket) {
      spawn(drain(socket, received));
    };
    std::unique_ptr<RawFlooder> flooder;
    std::shared_ptr<WebSocket> reader;
    if (direction.fromBrowser) {
      runInstance("sink", sink.port());
      flooder = RawFlooder::client(agent->port(), "/project/sink/s");
    } else {
      flooder = RawFlooder::server();
      runInstance("source", flooder->port());
      reader = await(client.connectWebSocket(url("/project/source/s")));
      spawn(drain(reader, received));
    }
    ASSERT_TRUE(platform::pumpUntil([&] { return *received > 16 * kMessageSize; }, 10s));
    // The raw sender goes on while the request is relayed.
    auto started = std::chrono::steady_clock::now();
    http::Response answer = await(client.get(url("/project/shop/x")), 5s);
    EXPECT_EQ(answer.status, 200);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
    flooder.reset();
    if (reader) await(reader->closed());
  }
}

// Browsers always offer permessage-deflate; the agent takes none, so that their frames pass.
TEST_F(AgentWebSocketFlow, FramesPassAsTheyCameAlsoWhereTheBrowserOffersCompression) {
  static constexpr std::uint8_t kKey[4] = {0x5a, 0x17, 0xc3, 0x08};
  start();
  struct Case {
    const char* name;
    std::string extensions;
  } cases[] = {{"no extension offered", ""},
               {"permessage-deflate offered as browsers offer it",
                "Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits\r\n"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    httptest::RawWebSocketServer codeServer;
    runInstance("shop", codeServer.port);
    httptest::RawSocket browser(httptest::connectLoopback(agent->port()));
    browser.sendBytes("GET /project/shop/s HTTP/1.1\r\nHost: 127.0.0.1:" +
                      std::to_string(agent->port()) +
                      "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" +
                      c.extensions + "\r\n");
    std::string head = browser.receiveUntil("\r\n\r\n");
    ASSERT_NE(head.find(" 101 "), std::string::npos) << head;
    EXPECT_EQ(head.find("Sec-WebSocket-Extensions"), std::string::npos) << head;
    std::unique_ptr<httptest::RawSocket> upstream = codeServer.take();
    ASSERT_TRUE(upstream);
    // A text in two fragments with a ping between them, which the agent answers itself.
    std::string first = httptest::frameBytes(0x01, "Gr\xc3\xbc", kKey);
    std::string last = httptest::frameBytes(0x80, "\xc3\x9f" "e", kKey);
    browser.sendBytes(first + httptest::frameBytes(0x89, "ping", kKey) + last);
    EXPECT_EQ(browser.nextFrame(), (httptest::RawFrame{0x8A, false, "ping"}));
    EXPECT_EQ(upstream->receive(first.size() + last.size()), first + last);
    // The browser's close reaches code-server with its code.
    browser.sendBytes(httptest::frameBytes(0x88, std::string("\x0f\xa1", 2) + "tab", kKey));
    EXPECT_EQ(browser.nextFrame(),
              (httptest::RawFrame{0x88, false, std::string("\x0f\xa1", 2)}));
    EXPECT_EQ(upstream->nextFrame(),
              (httptest::RawFrame{0x88, true, std::string("\x0f\xa1", 2) + "tab"}));
    upstream->sendBytes(httptest::frameBytes(0x88, std::string("\x0f\xa1", 2), nullptr));
    EXPECT_TRUE(upstream->closesWithNothingMore());
  }
}

TEST_F(AgentWebSocketFlow, APeerThatGoesAwayMidFloodClosesTheOtherSideAndFreesTheQueue) {
  // The sockets of a case before that closed towards a peer that had gone wait out the close
  // handshake's time-out first; this case counts every socket of the process.
  ASSERT_TRUE(platform::pumpUntil([] { return WebSocket::liveCount() == 0; }, 15s))
      << WebSocket::liveCount() << " sockets of earlier cases still open";
  start();
  for (const Direction& direction : kDirections) {
    SCOPED_TRACE(direction.name);
    RecordingUpstream upstream;
    relay(upstream, direction);
    receiver->pauseReading();
    spawn(flood(sender, 100000));
    ASSERT_TRUE(platform::pumpUntil([&] { return agentQueue() > Proxy::kWebSocketLowMark; }, 10s));
    // The receiving side drops: the sender's side is closed, and the agent lets go of both (the
    // test's two ends are left).
    receiver->abort();
    await(sender->closed(), 10s);
    EXPECT_TRUE(platform::pumpUntil(
        [&] { return WebSocket::liveCount() == 2 && WebSocket::bufferedAmountOfAll() == 0; }, 5s))
        << WebSocket::liveCount() << " sockets, " << WebSocket::bufferedAmountOfAll() << " bytes";
    browser = codeServer = sender = receiver = nullptr;
  }
}

// A closed tab while code-server streams on and never answers the close: the agent sends its
// close and lets go of code-server's connection at once, instead of reading and dropping the
// stream until the close time-out (a full core for seconds, gigabytes read).
TEST_F(AgentWebSocketFlow, ABrowserThatLeavesEndsAStreamingUpstreamAtOnce) {
  static constexpr std::uint8_t kKey[4] = {0x3c, 0x0f, 0x9e, 0x41};
  const std::string browserClose = httptest::frameBytes(0x88, std::string("\x03\xe9", 2), kKey);
  struct Case {
    const char* name;
    bool sendsClose;
    bool awaitsAnswer;
  } cases[] = {{"the browser's connection drops", false, false},
               {"the browser sends its close and goes", true, false},
               {"the browser closes and takes the answer", true, true}};
  start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<RawFlooder> codeServer = RawFlooder::server();
    runInstance("stream", codeServer->port());
    httptest::RawSocket browser(httptest::connectLoopback(agent->port()));
    browser.sendBytes("GET /project/stream/s HTTP/1.1\r\nHost: 127.0.0.1:" +
                      std::to_string(agent->port()) +
                      "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                      "Sec-WebSocket-Version: 13\r\n\r\n");
    std::string head = browser.receiveUntil("\r\n\r\n");
    ASSERT_NE(head.find(" 101 "), std::string::npos) << head;
    // The stream flows.
    for (int i = 0; i < 8; ++i) {
      std::optional<httptest::RawFrame> frame = browser.nextFrame();
      ASSERT_TRUE(frame && frame->first == 0x82 && frame->payload.size() == kMessageSize) << i;
    }
    const std::size_t sentBefore = codeServer->sent();
    const double cpuBefore = threadCpuSeconds();
    if (c.sendsClose) browser.sendBytes(browserClose);
    if (c.awaitsAnswer) {
      std::optional<httptest::RawFrame> frame;
      while ((frame = browser.nextFrame()) && frame->first != 0x88) {
      }
      ASSERT_TRUE(frame) << "no answer to the browser's close";
    }
    browser.closeNow();
    // code-server's connection goes (its next send fails), long before the close time-out.
    ASSERT_TRUE(testsupport::pollUntil([&] { return codeServer->ended(); }, 10s));
    const double cpu = threadCpuSeconds() - cpuBefore;
    const std::size_t sentAfter = codeServer->sent() - sentBefore;
    // What the network buffers between code-server and the agent hold, and a turn's reading, at
    // most; a drain until the time-out moves gigabytes.
    EXPECT_LT(sentAfter, 64u * 1024 * 1024) << sentAfter << " bytes sent after the browser left";
    EXPECT_LT(cpu, 0.25) << cpu << " s of the agent's CPU after the browser left";
  }
}

}  // namespace
}  // namespace orvanta
