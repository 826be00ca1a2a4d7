// A relayed WebSocket whose browser or code-server leaves (FIN, RST, half-close) in any state of
// the relay's two sockets: the agent lives on and answers, both peers see their connection end,
// and the agent keeps no descriptor of it. Both peers are raw sockets, so that each state is set
// up byte for byte, and held until the agent has read all of it.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "platform/http/websocket/websocket.h"
#include "tests/app/services/remote_development/agent_fixture.h"
#include "tests/platform/http/http_test_util.h"
#include "tests/platform/http/raw_clients.h"

namespace orvanta {
namespace {

using namespace std::chrono_literals;
using agenttest::AgentFixture;
using httptest::Leave;
using httptest::RawSocket;
namespace http = platform::http;

constexpr std::uint8_t kBrowserKey[4] = {0x6e, 0x21, 0xd4, 0x93};
// A large frame under way: its head and the first MiB of it.
constexpr std::size_t kFrame = 16 << 20;
constexpr std::size_t kPart = 1 << 20;

// Whether `end`'s connection ends (within 10 s) with at most a close frame, which it answers as a
// peer does (masked with `key` when there is one).
bool seesItsEnd(RawSocket& end, const std::uint8_t* key) {
  if (std::optional<httptest::RawFrame> frame = end.nextFrame()) {
    if (frame->first != 0x88) {
      ADD_FAILURE() << "a " << *frame << " instead of the end";
      return false;
    }
    end.sendBytes(httptest::frameBytes(0x88, "", key));
  }
  return end.closesWithNothingMore();
}

// A state of the relay's two sockets when a peer leaves.
struct State {
  const char* name;
  // A large frame under way from the browser to code-server, and from code-server to the browser.
  bool toCodeServer = false;
  bool toBrowser = false;
  // code-server's ping, or its close, inside the browser's frame: the agent's pong, or its answer
  // to the close, waits for the frame's end.
  bool pingQueued = false;
  bool closeUnderWay = false;
};

constexpr State kStates[] = {
    {"idle"},
    {"a frame under way to code-server", true},
    {"a frame under way to the browser", false, true},
    {"a frame under way each way", true, true},
    {"a pong queued behind the browser's frame", true, false, true},
    {"code-server's close under way behind the browser's frame", true, false, false, true},
};

class AgentWebSocketTeardown : public AgentFixture {
 protected:
  // A relay through the agent in `state`, then `leaves` the browser or code-server as `how` says:
  // the peers (the one left, and the one that left by half-closing) see their connection end.
  void leaveIn(const State& state, bool browserLeaves, Leave how) {
    httptest::RawWebSocketServer codeServerEnd;
    runInstance("shop", codeServerEnd.port);
    httptest::RawUpgrade upgrade = httptest::rawUpgrade(agent->port(), "/project/shop/s");
    ASSERT_NE(upgrade.head.find(" 101 "), std::string::npos) << upgrade.head;
    std::unique_ptr<RawSocket> browser = std::move(upgrade.socket);
    std::unique_ptr<RawSocket> codeServer = codeServerEnd.take();
    ASSERT_TRUE(codeServer);
    if (state.toCodeServer) {
      std::string part = httptest::frameBytes(0x82, std::string(kFrame, 'c'), kBrowserKey);
      part.resize(kPart);
      browser->sendBytes(part);
      ASSERT_TRUE(codeServer->receive(kPart) == part);
    }
    if (state.toBrowser) {
      std::string part = httptest::frameBytes(0x82, std::string(kFrame, 'b'), nullptr);
      part.resize(kPart);
      codeServer->sendBytes(part);
      ASSERT_TRUE(browser->receive(kPart) == part);
    }
    if (state.pingQueued) codeServer->sendBytes(httptest::frameBytes(0x89, "p", nullptr));
    if (state.closeUnderWay) {
      codeServer->sendBytes(
          httptest::frameBytes(0x88, std::string("\x03\xe8", 2) + "bye", nullptr));
    }
    ASSERT_TRUE(platform::pumpUntil(
        [&] { return browser->readByPeer() && codeServer->readByPeer(); }, 5s));

    std::unique_ptr<RawSocket>& leaver = browserLeaves ? browser : codeServer;
    std::unique_ptr<RawSocket>& other = browserLeaves ? codeServer : browser;
    // A browser's frames are masked, code-server's are not.
    const std::uint8_t* leaverKey = browserLeaves ? kBrowserKey : nullptr;
    const std::uint8_t* otherKey = browserLeaves ? nullptr : kBrowserKey;
    leaver->leave(how);
    EXPECT_TRUE(seesItsEnd(*other, otherKey));
    if (how == Leave::halfClose) {
      EXPECT_TRUE(seesItsEnd(*leaver, leaverKey));
    }
  }

  // The agent answers, on a connection of its own that is gone once the answer is read.
  void expectHealthy() {
    std::string answer = httptest::rawExchange(
        static_cast<uint16_t>(agent->port()),
        "GET /health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(agent->port()) +
            "\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 ", 0), 0u) << answer;
    EXPECT_TRUE(answer.ends_with("\r\n\r\n{\"ok\":true}")) << answer;
  }
};

TEST_F(AgentWebSocketTeardown, APeerThatLeavesInAnyStateEndsTheRelayAndTheAgentLivesOn) {
  start();
  // The descriptors the process makes at its first relay and keeps (the session bus's, GLib's
  // workers') are made before the count.
  leaveIn(kStates[0], true, Leave::fin);
  expectHealthy();
  for (const State& state : kStates) {
    for (bool browserLeaves : {true, false}) {
      for (Leave how : httptest::kEveryLeave) {
        SCOPED_TRACE(std::string(state.name) + ": " +
                     (browserLeaves ? "the browser" : "code-server") + " leaves, " + nameOf(how));
        const int descriptors = rawhttp::openDescriptors();
        leaveIn(state, browserLeaves, how);
        if (HasFatalFailure()) return;
        expectHealthy();
        EXPECT_TRUE(platform::pumpUntil(
            [&] {
              return http::WebSocket::liveCount() == 0 &&
                     rawhttp::openDescriptors() == descriptors;
            },
            10s))
            << http::WebSocket::liveCount() << " sockets, "
            << rawhttp::openDescriptors() - descriptors << " descriptors more than before";
        EXPECT_EQ(http::WebSocket::bufferedAmountOfAll(), 0u);
      }
    }
  }
}

}  // namespace
}  // namespace orvanta
