// The tunnel under load: a backend that stops reading holds the streams and the answers back
// instead of growing the app, a stream that stops reading holds the backend back, bursts of calls
// take turns and are all answered, and a message beyond the limit closes the tunnel. The backend
// is the in-process sandbox, the agent the real one with a recording upstream as code-server.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/services/remote_development/workspace_agent_code_server_proxy.h"
#include "platform/json/bounded_json.h"
#include "platform/util/base64.h"
#include "tests/app/services/remote_development/numbered_flood.h"
#include "tests/app/services/remote_development/tunnel_fixture.h"
#include "tests/support/peak_memory.h"

namespace orvanta {
namespace {

using namespace std::chrono_literals;
using agenttest::await;
using tunneltest::TunnelFixture;
namespace http = platform::http;
using http::WebSocket;
using Message = nlohmann::ordered_json;
using State = RemoteDevelopmentTunnelConnectionState;

using namespace flowtest;

class TunnelFlow : public TunnelFixture {
 protected:
  void SetUp() override {
    TunnelFixture::SetUp();
    upstream->onWebSocket = [this](std::shared_ptr<WebSocket> socket) { codeServer = socket; };
  }
  void start(RemoteDevelopmentTunnelOptions options) {
    makeRemote(std::move(options));
    startWorkspace();
    ASSERT_EQ(remote->connectionState(), State::connected);
  }
  void sendRaw(const Message& message) {
    sandbox.tunnelHost().sendRaw(identity(),
                                 http::WebSocketMessage::text(platform::dumpJson(message)));
  }
  // A stream to code-server, once the app answered "ws_open" and code-server has its socket.
  void openStream(const std::string& id) {
    sendRaw({{"type", "ws_connect"}, {"id", id}, {"path", "/project/app/s"}});
    ASSERT_TRUE(pumpUntil([&] { return codeServer != nullptr && !sent("ws_open").empty(); }));
  }
  // Until `done` (which copies the record of every message: checked between short waits).
  bool pollUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 60s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      pumpBriefly();
    }
    return true;
  }
  std::vector<Message> all(const std::string& type) const { return sent(type); }
  std::size_t recorded() { return sandbox.tunnelHost().messageCount(identity()); }
  // Runs the main loop until `value()` stays the same for a quarter of a second.
  template <class Value>
  void untilSettled(const Value& value) {
    auto last = value();
    for (int same = 0; same < 5;) {
      pumpBriefly();
      auto now = value();
      same = now == last ? same + 1 : 0;
      last = now;
    }
  }

  std::shared_ptr<WebSocket> codeServer;
};

// code-server floods a stream while the backend reads nothing: the app holds the stream back (it
// keeps no more than the marks of its own; the network's buffers take some, code-server's own
// queue the rest); once the backend reads again, every frame arrives, in order.
TEST_F(TunnelFlow, ABackendThatStopsReadingHoldsTheStreamBackAndGetsEveryFrameInOrder) {
  start(tunnelOptions());
  openStream("s1");
  constexpr int kCount = 400;  // 25 MiB: more than the network's buffers take
  sandbox.tunnelHost().pauseReading(identity());
  testsupport::PeakMemory peak;
  const std::size_t before = recorded();
  auto sentCount = std::make_shared<int>(0);
  platform::Future<void> flooding = flood(codeServer, kCount, sentCount);
  // Until nothing moves.
  untilSettled([&] { return *sentCount; });
  const std::size_t held = WebSocket::bufferedAmountOfAll() - codeServer->bufferedAmount();
  // (Under AddressSanitizer the peak holds freed memory in quarantine as well: for the record.)
  RecordProperty("peakGrowthKiB", std::to_string(peak.growthKiB()));
  RecordProperty("sentBeforeHeld", std::to_string(*sentCount));
  EXPECT_LT(held, 4u << 20) << "the app holds " << held << " bytes unsent";
  sandbox.tunnelHost().resumeReading(identity());
  await(flooding, 60s);
  ASSERT_TRUE(pollUntil([&] { return recorded() == before + kCount; })) << recorded() - before;
  std::vector<std::string> frames = framesOf("s1");
  ASSERT_EQ(frames.size(), std::size_t{kCount});
  for (int i = 0; i < kCount; ++i) {
    ASSERT_EQ(frames[i].size(), kMessageSize) << i;
    ASSERT_EQ(numberOf(frames[i]), i);
  }
}

// The backend floods a stream whose code-server reads nothing: the app stops reading the backend
// (what it sends waits on the backend's side) rather than queueing it for code-server; once
// code-server reads, every frame arrives, in order.
TEST_F(TunnelFlow, AStreamThatStopsReadingHoldsTheBackendBack) {
  start(tunnelOptions());
  openStream("s2");
  codeServer->pauseReading();
  constexpr int kCount = 400;  // 25 MiB of frames, a third more in base64
  for (int i = 0; i < kCount; ++i) {
    sendRaw({{"type", "ws_frame"},
             {"id", "s2"},
             {"opcode", "binary"},
             {"payload", platform::base64Encode(numbered(i))}});
  }
  // Until nothing moves: the rest waits unsent at the backend.
  untilSettled([&] { return sandbox.tunnelHost().unsentToApp(identity()); });
  const std::size_t unsent = sandbox.tunnelHost().unsentToApp(identity());
  const std::size_t held = WebSocket::bufferedAmountOfAll() - unsent;
  EXPECT_LT(held, 8u << 20) << "the app holds " << held << " bytes unsent";
  EXPECT_GT(unsent, 8u << 20) << "the app took the backend's flood";
  // Other streams wait meanwhile (one connection carries them all); once code-server reads, the
  // frames come in order.
  codeServer->resumeReading();
  platform::Stream<http::WebSocketMessage> messages = codeServer->messages();
  for (int i = 0; i < kCount; ++i) {
    std::optional<http::WebSocketMessage> message = await(messages.next(), 60s);
    ASSERT_TRUE(message) << i;
    ASSERT_EQ(numberOf(message->data), i);
  }
  EXPECT_EQ(sandbox.tunnelHost().unsentToApp(identity()), 0u);
}

// Answers wait for the backend the same way: a body is read no faster than the backend takes
// what was sent.
TEST_F(TunnelFlow, AnswersWaitForABackendThatStopsReading) {
  start(tunnelOptions());
  upstream->bigBytes = 512 << 10;
  constexpr int kCount = 24;
  sandbox.tunnelHost().pauseReading(identity());
  testsupport::PeakMemory peak;
  const std::size_t before = recorded();
  for (int i = 0; i < kCount; ++i) {
    sendRaw({{"type", "http"}, {"id", "big-" + std::to_string(i)}, {"path", "/project/app/big"}});
  }
  untilSettled([&] { return std::make_pair(upstream->seen().size(), *upstream->bigPieces); });
  const std::size_t held = WebSocket::bufferedAmountOfAll();
  RecordProperty("peakGrowthKiB", std::to_string(peak.growthKiB()));
  // 24 answers of 512 KiB took 16 MiB in base64 before: now one waits, and the others' bodies.
  EXPECT_LT(held, 2u << 20) << "the app holds " << held << " bytes unsent";
  sandbox.tunnelHost().resumeReading(identity());
  ASSERT_TRUE(pollUntil([&] { return recorded() == before + kCount; })) << recorded() - before;
  std::vector<Message> answers = all("http_response");
  ASSERT_EQ(answers.size(), std::size_t{kCount});
  for (const Message& answer : answers) {
    EXPECT_EQ(answer["status"], 200);
    EXPECT_EQ(platform::base64Decode(answer["body"].get<std::string>())->size(), 512u << 10);
  }
}

// A burst of calls takes turns over kept-alive connections: every one is answered, in the order
// they came as far as the agent allows (a call starts only once all but the calls in flight
// before it are answered; one may take longer than those after it).
TEST_F(TunnelFlow, ABurstOfRequestsIsAllAnsweredInTheOrderItCame) {
  start(tunnelOptions());
  constexpr int kCount = 1000;
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < kCount; ++i) {
    sendRaw({{"type", "http"}, {"id", "r" + std::to_string(i)}, {"path", "/health"}});
  }
  std::vector<Message> answers;
  ASSERT_TRUE(pollUntil([&] { return (answers = all("http_response")).size() == kCount; }, 20s))
      << answers.size() << " answered";
  // With a fresh connection each, a burst beyond the agent's listen backlog waited for the
  // kernel's resends of their connects (1 s, 3 s, …) and ran into the 25 s limit.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  const int window = static_cast<int>(tunnelOptions().agentCallsInFlight);
  for (int at = 0; at < kCount; ++at) {
    ASSERT_EQ(answers[at]["status"], 200) << at;
    int index = std::stoi(answers[at]["id"].get<std::string>().substr(1));
    EXPECT_LE(index - at, window) << answers[at]["id"] << " answered " << at << "th";
  }
}

// Streams take turns to open too; beyond the limit of open streams a "ws_connect" is refused
// with a reason, and every one is answered.
TEST_F(TunnelFlow, ABurstOfStreamsOpensInTurnsUpToTheLimit) {
  RemoteDevelopmentTunnelOptions options = tunnelOptions();
  options.streamsLimit = 16;
  start(options);
  upstream->onWebSocket = {};
  constexpr int kCount = 40;
  for (int i = 0; i < kCount; ++i) {
    sendRaw({{"type", "ws_connect"}, {"id", "w" + std::to_string(i)}, {"path", "/project/app/echo"}});
  }
  std::vector<Message> opened, closed;
  ASSERT_TRUE(pollUntil(
      [&] {
        opened = all("ws_open");
        closed = all("ws_close");
        return opened.size() + closed.size() == kCount;
      },
      20s))
      << opened.size() << " opened, " << closed.size() << " refused";
  EXPECT_EQ(opened.size(), 16u);
  for (const Message& refused : closed) {
    EXPECT_EQ(refused["reason"], "Too many open streams (at most 16)");
  }
  // The first 16 opened.
  for (const Message& open : opened) {
    EXPECT_LT(std::stoi(open["id"].get<std::string>().substr(1)), 16) << open["id"];
  }
}

// A message beyond the limit closes the tunnel with 1009 at once (none of it held) and the tunnel
// connects again.
TEST_F(TunnelFlow, AMessageBeyondTheLimitClosesTheTunnelWith1009AndItConnectsAgain) {
  RemoteDevelopmentTunnelOptions options = tunnelOptions();
  options.messageLimit = 1 << 20;
  start(options);
  sandbox.tunnelHost().sendRaw(
      identity(), http::WebSocketMessage::text(R"({"type":"ping","x":")" +
                                               std::string(2 << 20, 'x') + "\"}"));
  ASSERT_TRUE(waitForState(State::reconnecting));
  EXPECT_EQ(logs.starting("[RemoteDevTunnel] scheduling reconnect (onError) in 1s").size(), 1u)
      << testing::PrintToString(logs.starting("[RemoteDevTunnel]"));
  EXPECT_TRUE(logs.starting("[RemoteDevTunnel] message handling failed").empty());
  clock.advance(1s);
  ASSERT_TRUE(waitForState(State::connected));
  EXPECT_EQ(handshakes(), 2);
  pingAndWait();
}

}  // namespace
}  // namespace orvanta
