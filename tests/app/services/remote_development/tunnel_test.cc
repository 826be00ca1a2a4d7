// The tunnel to the backend: its addresses and filters, its connection against the sandbox's
// tunnel endpoint (reconnects on the test clock, replacement, stop, a stalled handshake), and what
// the backend's garbage does to it (nothing).

#include <gtest/gtest.h>

#include "app/models/json_fields.h"
#include "app/services/remote_development/remote_development_tunnel_service.h"
#include "platform/async/pending_work.h"
#include "platform/json/bounded_json.h"
#include "platform/util/base64.h"
#include "tests/app/services/remote_development/tunnel_fixture.h"
#include "tests/platform/http/http_test_util.h"

namespace orvanta {

class RemoteDevelopmentTunnelTestPeer {
 public:
  static std::string tunnelUrl(const std::string& backendUrl, std::string_view idName,
                               std::string_view id) {
    return RemoteDevelopmentTunnelService::tunnelUrl(backendUrl, idName, id);
  }
  static platform::http::Headers filter(const platform::http::Headers& headers) {
    return RemoteDevelopmentTunnelService::filterRequestHeaders(headers);
  }
  static bool forwardsResponseHeader(std::string_view name) {
    return RemoteDevelopmentTunnelService::shouldForwardResponseHeader(name);
  }
  static std::optional<std::string> agentUrl(std::string_view path) {
    return RemoteDevelopmentTunnelService::agentUrl("http", 9400, path);
  }
  // The body of an "http" message with the members of `message`, read as the backend's are.
  static std::string decodeBody(nlohmann::ordered_json message, std::string_view method) {
    message["type"] = "http";
    auto read =
        RemoteDevelopmentTunnelService::parseBackendMessage(platform::dumpJson(message), 1 << 20);
    return RemoteDevelopmentTunnelService::decodeBody(read, method);
  }
};

namespace {

using namespace std::chrono_literals;
using agenttest::await;
using tunneltest::TunnelFixture;
using Peer = RemoteDevelopmentTunnelTestPeer;
using State = RemoteDevelopmentTunnelConnectionState;
namespace http = platform::http;
using nlohmann::json;

TEST(TunnelAddresses, TheBackendUrlBecomesTheTunnelsAddress) {
  struct Case {
    const char* backend;
    const char* idName;
    const char* id;
    const char* expected;
  } cases[] = {
      {"https://api.orvanta.example/api", "computerId", "c-1",
       "wss://api.orvanta.example/api/remote-development-tunnel?computerId=c-1"},
      {"HTTP://127.0.0.1:8080", "computerId", "c-1",
       "ws://127.0.0.1:8080/remote-development-tunnel?computerId=c-1"},
      {"HtTpS://h.example", "workspaceId", "ws 1/x",
       "wss://h.example/remote-development-tunnel?workspaceId=ws%201%2Fx"},
      {"http://h.example", "workspaceId", "a&b=c?d#e",
       "ws://h.example/remote-development-tunnel?workspaceId=a%26b%3Dc%3Fd%23e"},
      // Another scheme is left as it is, and fails the handshake.
      {"ftp://h.example", "computerId", "c",
       "ftp://h.example/remote-development-tunnel?computerId=c"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Peer::tunnelUrl(c.backend, c.idName, c.id), c.expected) << c.backend;
  }
}

TEST(TunnelAddresses, OnlyAPlainPathReachesTheAgent) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"/", "http://127.0.0.1:9400/"},
      {"/health", "http://127.0.0.1:9400/health"},
      {"/project/a%20b/?folder=%2Fhome%2Fx&x=1",
       "http://127.0.0.1:9400/project/a%20b/?folder=%2Fhome%2Fx&x=1"},
      {"/a?", "http://127.0.0.1:9400/a?"},
      {"", std::nullopt},
      {"x", std::nullopt},
      {"@h/x", std::nullopt},
      {"//h/x", std::nullopt},
      {"//", std::nullopt},
      {"/a\x01", std::nullopt},
      {"/a\nHost: evil", std::nullopt},
      {"/a b", std::nullopt},
      {"/a#fragment", std::nullopt},
      {"/\xc3\xa4", std::nullopt},
  };
  for (const auto& [path, expected] : cases) {
    EXPECT_EQ(Peer::agentUrl(path), expected) << path;
  }
}

TEST(TunnelHeaders, HopByHopAndHandshakeHeadersStayBehind) {
  http::Headers headers{{"Accept-Encoding", "gzip"},
                        {"Connection", "keep-alive"},
                        {"Content-Length", "3"},
                        {"Forwarded", "for=x"},
                        {"HOST", "evil.example"},
                        {"Keep-Alive", "5"},
                        {"Proxy-Authenticate", "x"},
                        {"proxy-authorization", "Basic x"},
                        {"TE", "trailers"},
                        {"Trailers", "x"},
                        {"Transfer-Encoding", "chunked"},
                        {"Upgrade", "websocket"},
                        {"X-Forwarded-Host", "h"},
                        {"Sec-WebSocket-Key", "k"},
                        {"sec-websocket-protocol", "p"},
                        {"Origin", "http://127.0.0.1:1"},
                        {"Cookie", "a=1"},
                        {"X-Forwarded-For", "1.2.3.4"},
                        {"Content-Type", "text/plain"},
                        {"Secure-Thing", "kept"}};
  EXPECT_EQ(Peer::filter(headers), (http::Headers{{"Origin", "http://127.0.0.1:1"},
                                                  {"Cookie", "a=1"},
                                                  {"X-Forwarded-For", "1.2.3.4"},
                                                  {"Content-Type", "text/plain"},
                                                  {"Secure-Thing", "kept"}}));
  for (const char* dropped :
       {"Connection", "content-encoding", "Content-Length", "keep-alive", "Proxy-Authenticate",
        "proxy-authorization", "TE", "trailers", "Transfer-Encoding", "Upgrade"}) {
    EXPECT_FALSE(Peer::forwardsResponseHeader(dropped)) << dropped;
  }
  for (const char* kept : {"Set-Cookie", "Location", "Content-Type", "Cache-Control", "ETag",
                           "X-Frame-Options", "Accept-Encoding"}) {
    EXPECT_TRUE(Peer::forwardsResponseHeader(kept)) << kept;
  }
}

TEST(TunnelBodies, OnlyMethodsWithABodyCarryOne) {
  const std::string abc = platform::base64Encode("abc");
  struct Case {
    const char* method;
    nlohmann::ordered_json message;
    std::string body;
  } cases[] = {
      {"POST", {{"body", abc}}, "abc"},
      {"put", {{"body", abc}}, "abc"},
      {"DELETE", {{"body", abc}}, "abc"},
      {"POST", {{"body", ""}}, ""},
      {"POST", {{"body", nullptr}}, ""},
      {"POST", {{"body", 5}}, ""},
      {"POST", nlohmann::ordered_json::object(), ""},
      {"GET", {{"body", abc}}, ""},
      {"head", {{"body", abc}}, ""},
      {"OPTIONS", {{"body", abc}}, ""},
      {"TRACE", {{"body", abc}}, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Peer::decodeBody(c.message, c.method), c.body) << c.method << " " << c.message;
  }
  EXPECT_THROW(Peer::decodeBody({{"body", "not base64!"}}, "POST"), JsonFieldError);
}

// --- The connection, on the test clock -------------------------------------------------------

class TunnelConnection : public TunnelFixture {};

TEST_F(TunnelConnection, FailedAttemptsWaitOneTwoFourSecondsAndAConnectionResetsTheSequence) {
  sandbox.tunnelHost().setFault(identity(), refusing(3));
  startWorkspace();
  EXPECT_EQ(remote->connectionState(), State::reconnecting);
  EXPECT_EQ(handshakes(), 1);
  auto failures = [&] { return logs.starting("[RemoteDevTunnel] connect failed").size(); };
  for (auto [wait, count] : {std::pair{1000ms, 2}, {2000ms, 3}, {4000ms, 4}}) {
    clock.advance(wait - 1ms);
    pumpBriefly();
    EXPECT_EQ(handshakes(), count - 1) << wait.count();
    clock.advance(1ms);
    ASSERT_TRUE(pumpUntil([&] { return handshakes() == count; })) << wait.count();
    // The refusal is taken (and the next wait scheduled) before the clock moves on.
    if (count < 4) {
      ASSERT_TRUE(pumpUntil([&] { return failures() == std::size_t(count); }));
    }
  }
  ASSERT_TRUE(waitForState(State::connected));
  EXPECT_EQ(logs.starting("[RemoteDevTunnel] connected for "),
            std::vector<std::string>{"[RemoteDevTunnel] connected for ws-nordlicht-1"});
  EXPECT_EQ(logs.starting("[RemoteDevTunnel] connect failed").size(), 3u);

  // After a connection, the next loss waits one second again.
  sandbox.tunnelHost().drop(identity());
  ASSERT_TRUE(waitForState(State::reconnecting));
  clock.advance(999ms);
  pumpBriefly();
  EXPECT_EQ(handshakes(), 4);
  clock.advance(1ms);
  ASSERT_TRUE(waitForState(State::connected));
  EXPECT_EQ(handshakes(), 5);
  EXPECT_EQ(
      logs.starting("[RemoteDevTunnel] scheduling reconnect"),
      (std::vector<std::string>{"[RemoteDevTunnel] scheduling reconnect (connectFailed) in 1s",
                                "[RemoteDevTunnel] scheduling reconnect (connectFailed) in 2s",
                                "[RemoteDevTunnel] scheduling reconnect (connectFailed) in 4s",
                                "[RemoteDevTunnel] scheduling reconnect (onDone) in 1s"}));
}

TEST_F(TunnelConnection, AReplacedConnectionWaitsFifteenSecondsAndLeavesTheBackoff) {
  startWorkspace();
  ASSERT_EQ(remote->connectionState(), State::connected);
  // Replaced: 15 s, the backoff still at one second, so a refused attempt then waits 1 s.
  sandbox.tunnelHost().setFault(identity(), refusing(1));
  sandbox.tunnelHost().close(identity(), 4000, "replaced");
  ASSERT_TRUE(waitForState(State::reconnecting));
  clock.advance(14999ms);
  pumpBriefly();
  EXPECT_EQ(handshakes(), 1);
  clock.advance(1ms);
  ASSERT_TRUE(pumpUntil([&] { return handshakes() == 2; }));
  ASSERT_TRUE(
      pumpUntil([&] { return logs.starting("[RemoteDevTunnel] connect failed").size() == 1; }));
  clock.advance(1000ms);
  ASSERT_TRUE(waitForState(State::connected));

  // A reason naming it counts as well, whatever the code; an ordinary close doubles the backoff.
  sandbox.tunnelHost().close(identity(), 4001, "Replaced by a newer tunnel");
  ASSERT_TRUE(waitForState(State::reconnecting));
  clock.advance(15s);
  ASSERT_TRUE(waitForState(State::connected));
  sandbox.tunnelHost().setFault(identity(), refusing(1));
  sandbox.tunnelHost().close(identity(), 1000, "bye");
  ASSERT_TRUE(waitForState(State::reconnecting));
  clock.advance(1s);
  ASSERT_TRUE(
      pumpUntil([&] { return logs.starting("[RemoteDevTunnel] connect failed").size() == 2; }));
  EXPECT_EQ(
      logs.starting("[RemoteDevTunnel] scheduling reconnect"),
      (std::vector<std::string>{
          "[RemoteDevTunnel] scheduling reconnect (onDone, code=4000, reason=replaced) in 15s",
          "[RemoteDevTunnel] scheduling reconnect (connectFailed) in 1s",
          "[RemoteDevTunnel] scheduling reconnect (onDone, code=4001, reason=Replaced by a "
          "newer tunnel) in 15s",
          "[RemoteDevTunnel] scheduling reconnect (onDone, code=1000, reason=bye) in 1s",
          "[RemoteDevTunnel] scheduling reconnect (connectFailed) in 2s"}));
}

TEST_F(TunnelConnection, TheSameStartDoesNothingAndANewTokenReconnects) {
  const DeveloperComputerRegistration first = registerComputer();
  await(remote->start(sandbox.baseUrl(), first));
  ASSERT_EQ(remote->connectionState(), State::connected);
  const sandbox::TunnelIdentity computer = sandbox::TunnelIdentity::computer(first.computerId);
  EXPECT_TRUE(remote->isRunningForComputer(" " + first.computerId + " "));
  EXPECT_FALSE(remote->isRunningForComputer(""));
  EXPECT_FALSE(remote->isRunningForWorkspace(first.computerId));
  DeveloperComputerRegistration padded = first;
  padded.agentToken = " " + first.agentToken + "\n";
  await(remote->start(" " + sandbox.baseUrl() + " ", padded));
  EXPECT_EQ(sandbox.tunnelHost().handshakes(computer), 1);
  EXPECT_EQ(notifications, 2);  // connecting, connected

  // A new registration, a new token: the old one is refused from now on.
  const DeveloperComputerRegistration second = registerComputer();
  ASSERT_EQ(second.computerId, first.computerId);
  await(remote->start(sandbox.baseUrl(), second));
  EXPECT_EQ(remote->connectionState(), State::connected);
  EXPECT_EQ(sandbox.tunnelHost().handshakes(computer), 2);
  EXPECT_EQ(notifications, 4);  // reconnecting, connected
  // The tunnel it replaced ended on its own, late: nothing follows from it.
  pumpBriefly();
  EXPECT_EQ(remote->connectionState(), State::connected);
  EXPECT_TRUE(logs.starting("[RemoteDevTunnel] scheduling reconnect").empty());
  EXPECT_TRUE(sandbox.tunnelHost().isConnected(computer));

  // The workspace identity takes over; the computer's is gone.
  startWorkspace();
  EXPECT_TRUE(remote->isRunningForWorkspace("ws-nordlicht-1"));
  EXPECT_FALSE(remote->isRunningForComputer(first.computerId));
  ASSERT_TRUE(pumpUntil([&] { return !sandbox.tunnelHost().isConnected(computer); }));
}

// Another app window of this user registered the computer again (a new agent token, stored):
// the handshake refused with 401 reads the stored registration and connects with it at once,
// without counting as a failure. Refused with the token that is stored, it counts.
TEST_F(TunnelConnection, ARefusedTokenTriesTheStoredRegistrationBeforeItCountsAsFailed) {
  const DeveloperComputerRegistration first = registerComputer();
  std::optional<DeveloperComputerRegistration> stored = first;
  int reads = 0;
  RemoteDevelopmentTunnelService::StoredRegistration read = [&stored, &reads] {
    ++reads;
    return platform::Future<std::optional<DeveloperComputerRegistration>>::ready(stored);
  };
  await(remote->start(sandbox.baseUrl(), first, read));
  ASSERT_EQ(remote->connectionState(), State::connected);
  const sandbox::TunnelIdentity computer = sandbox::TunnelIdentity::computer(first.computerId);
  EXPECT_EQ(reads, 0);

  stored = registerComputer();
  ASSERT_NE(stored->agentToken, first.agentToken);
  sandbox.tunnelHost().drop(computer);
  ASSERT_TRUE(waitForState(State::reconnecting));
  clock.advance(1s);
  ASSERT_TRUE(waitForState(State::connected));
  EXPECT_EQ(sandbox.tunnelHost().handshakes(computer), 3);
  EXPECT_EQ(reads, 1);
  EXPECT_TRUE(logs.starting("[RemoteDevTunnel] connect failed").empty());
  EXPECT_EQ(logs.starting("[RemoteDevTunnel] agent token refused").size(), 1u);
  EXPECT_TRUE(remote->isRunningForComputer(first.computerId));

  // A registration this tunnel never learns of: the stored one is the one refused.
  const DeveloperComputerRegistration third = registerComputer();
  sandbox.tunnelHost().drop(computer);
  ASSERT_TRUE(waitForState(State::reconnecting));
  clock.advance(1s);
  ASSERT_TRUE(
      pumpUntil([&] { return logs.starting("[RemoteDevTunnel] connect failed").size() == 1; }));
  EXPECT_EQ(reads, 2);
  EXPECT_EQ(remote->connectionState(), State::reconnecting);
  EXPECT_EQ(logs.starting("[RemoteDevTunnel] scheduling reconnect").back(),
            "[RemoteDevTunnel] scheduling reconnect (connectFailed) in 2s");
  // Stored at last, it is taken; a refusal of another kind (503) then counts at once, without a
  // read, and the next attempt connects.
  stored = third;
  sandbox.tunnelHost().setFault(computer, refusing(1));
  clock.advance(2s);
  ASSERT_TRUE(
      pumpUntil([&] { return logs.starting("[RemoteDevTunnel] connect failed").size() == 2; }));
  EXPECT_EQ(reads, 3);
  clock.advance(4s);
  ASSERT_TRUE(waitForState(State::connected));
  EXPECT_EQ(reads, 3);
}

TEST_F(TunnelConnection, StopCancelsAPendingReconnectAndDisconnects) {
  startWorkspace();
  sandbox.tunnelHost().drop(identity());
  ASSERT_TRUE(waitForState(State::reconnecting));
  EXPECT_EQ(clock.pendingTimers(), 1u);
  await(remote->stop());
  EXPECT_EQ(remote->connectionState(), State::disconnected);
  EXPECT_EQ(clock.pendingTimers(), 0u);
  clock.advance(60s);
  pumpBriefly();
  EXPECT_EQ(handshakes(), 1);
  EXPECT_FALSE(remote->isRunningForWorkspace("ws-nordlicht-1"));
  // connecting, connected, reconnecting, disconnected: once each.
  EXPECT_EQ(notifications, 4);
  // A stopped tunnel is stopped again without a change.
  await(remote->stop());
  EXPECT_EQ(notifications, 4);
}

TEST_F(TunnelConnection, AStalledHandshakeEndsTheStartAtTheLimit) {
  RemoteDevelopmentTunnelOptions options = tunnelOptions();
  options.connectTimeout = 5s;
  makeRemote(options);
  sandbox::TunnelFault stall;
  stall.stallHandshakes = true;
  sandbox.tunnelHost().setFault(identity(), stall);
  platform::Future<void> started =
      remote->startForWorkspace(token(), sandbox.baseUrl(), "ws-nordlicht-1");
  ASSERT_TRUE(pumpUntil([&] { return handshakes() == 1; }));
  pumpBriefly();
  EXPECT_FALSE(started.isDone());
  EXPECT_EQ(remote->connectionState(), State::connecting);
  clock.advance(5s);
  await(started);
  EXPECT_EQ(remote->connectionState(), State::reconnecting);
  EXPECT_EQ(logs.starting("[RemoteDevTunnel] connect failed").size(), 1u);
  // The handshake comes free; the next attempt connects.
  sandbox.tunnelHost().setFault(identity(), sandbox::TunnelFault());
  clock.advance(1s);
  ASSERT_TRUE(waitForState(State::connected));
}

// --- Garbage from the backend ----------------------------------------------------------------

// Each raw message fails alone: the tunnel stays connected, the next ping is answered. (But one
// beyond the message limit, which the socket refuses: TunnelFlow.)
TEST_F(TunnelConnection, NothingTheBackendSendsEndsTheTunnel) {
  startWorkspace();
  const std::string id = openEchoStream();
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += "[";
  auto large = [](char c) { return std::string(1 << 20, c); };
  struct Case {
    const char* what;
    http::WebSocketMessage message;
    std::size_t logLines;
    // The "http_response" it gets, with the id "r".
    std::optional<int> status;
  } cases[] = {
      {"not JSON", http::WebSocketMessage::text("{\"type\": http"), 1, std::nullopt},
      {"an array", http::WebSocketMessage::text(R"([{"type":"ping"}])"), 0, std::nullopt},
      {"binary", http::WebSocketMessage::binary(R"({"type":"ping"})"), 0, std::nullopt},
      {"an unknown type", http::WebSocketMessage::text(R"({"type":"reboot","id":"r"})"), 0,
       std::nullopt},
      {"a type that is no text", http::WebSocketMessage::text(R"({"type":1})"), 0, std::nullopt},
      {"100,000 levels", http::WebSocketMessage::text(deep), 1, std::nullopt},
      // (One beyond the limit closes the tunnel: TunnelFlow.)
      {"\"id\" a number",
       http::WebSocketMessage::text(R"({"type":"http","id":7,"path":"/health"})"), 1, std::nullopt},
      {"\"headers\" a list",
       http::WebSocketMessage::text(R"({"type":"http","id":"r","path":"/health","headers":["a"]})"),
       0, 200},
      {"CR LF in a value",
       http::WebSocketMessage::text(
           R"({"type":"http","id":"r","path":"/health","headers":{"X-A":"1\r\nHost: evil"}})"),
       1, 200},
      {"bad base64",
       http::WebSocketMessage::text(
           R"({"type":"http","id":"r","method":"POST","path":"/health","body":"%%%"})"),
       1, std::nullopt},
      {"a text frame that is no UTF-8",
       http::WebSocketMessage::text(R"({"type":"ws_frame","id":")" + id +
                                    R"(","opcode":"text","payload":")" +
                                    platform::base64Encode("\xff\xfe") + "\"}"),
       1, std::nullopt},
      {"a path that names another host",
       http::WebSocketMessage::text(R"({"type":"http","id":"r","path":"@evil.example/x"})"), 0,
       502},
      // Large ones, read on a worker thread, fail alike.
      {"1 MiB that is not JSON",
       http::WebSocketMessage::text(R"({"type":"http","id":"r","body":")" + large('A')), 1,
       std::nullopt},
      {"bad base64 in a body of 1 MiB",
       http::WebSocketMessage::text(R"({"type":"http","id":"r","method":"POST","path":"/health",)"
                                    R"("body":")" + large('%') + "\"}"),
       1, std::nullopt},
      {"bad base64 in a payload of 1 MiB",
       http::WebSocketMessage::text(R"({"type":"ws_frame","id":")" + id + R"(","payload":")" +
                                    large('%') + "\"}"),
       1, std::nullopt},
      {"a text frame of 1 MiB that is no UTF-8",
       http::WebSocketMessage::text(R"({"type":"ws_frame","id":")" + id +
                                    R"(","opcode":"text","payload":")" +
                                    platform::base64Encode(std::string(1 << 20, '\xff')) + "\"}"),
       1, std::nullopt},
      {"1 MiB nested 100,000 levels", http::WebSocketMessage::text(deep + large(' ')), 1,
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t before = logs.starting("[RemoteDevTunnel]").size();
    const std::size_t answers = sent("http_response").size();
    sandbox.tunnelHost().sendRaw(identity(), c.message);
    pingAndWait();
    if (c.status) {
      ASSERT_TRUE(pumpUntil([&] { return sent("http_response").size() == answers + 1; }));
      EXPECT_EQ(sent("http_response").back()["status"], *c.status);
    } else {
      EXPECT_EQ(sent("http_response").size(), answers);
    }
    EXPECT_EQ(logs.starting("[RemoteDevTunnel]").size() - before, c.logLines)
        << testing::PrintToString(logs.starting("[RemoteDevTunnel]"));
    EXPECT_EQ(remote->connectionState(), State::connected);
    EXPECT_EQ(handshakes(), 1);
  }
  // The stream that took the bad frame still echoes.
  EXPECT_EQ(echo(id, "still there"), "still there");
}

// A large message is still on a worker thread when the tunnel stops, or goes: what it asked for is
// not done, and a message that could not be read is not reported (the service's memory is not
// touched after it went: AddressSanitizer).
TEST_F(TunnelConnection, ATunnelThatStopsOrGoesWhileALargeMessageIsReadLeavesIt) {
  const std::string upload =
      platform::dumpJson(json{{"type", "http"},
                              {"id", "u"},
                              {"method", "POST"},
                              {"path", "/project/app/upload"},
                              {"body", platform::base64Encode(std::string(4 << 20, 'U'))}});
  const std::string notJson = R"({"type":"http","id":"u","body":")" + std::string(4 << 20, 'A');
  struct Case {
    const char* what;
    const std::string& text;
    bool destroyed;
  } cases[] = {
      {"an upload, the tunnel stopped", upload, false},
      {"an upload, the tunnel destroyed", upload, true},
      {"no JSON, the tunnel destroyed", notJson, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (!remote) makeRemote(tunnelOptions());
    startWorkspace();
    ASSERT_EQ(remote->connectionState(), State::connected);
    pingAndWait();
    httptest::ErrorRecorder unobserved;
    const int idle = platform::PendingWork::count();
    sandbox.tunnelHost().sendRaw(identity(), http::WebSocketMessage::text(c.text));
    // The worker's read is pending work until the main loop has taken its result.
    ASSERT_TRUE(pumpUntil([&] { return platform::PendingWork::count() > idle; }, 30s));
    if (c.destroyed) {
      listening = platform::Subscription();
      remote.reset();
    } else {
      platform::Future<void> stopped = remote->stop();
      ASSERT_TRUE(stopped.isDone());
      EXPECT_GT(platform::PendingWork::count(), idle) << "the message was read before the stop";
    }
    ASSERT_TRUE(pumpUntil([&] { return platform::PendingWork::count() == idle; }, 30s));
    pumpBriefly();
    for (const agenttest::Seen& seen : upstream->seen()) EXPECT_NE(seen.path, "/upload");
    EXPECT_TRUE(unobserved.errors.empty());
  }
}

}  // namespace
}  // namespace orvanta
