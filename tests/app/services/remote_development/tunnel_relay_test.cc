// The tunnel's relays: the backend's "http" messages replayed against the real agent (and its
// recording upstream, or a server that stalls), and its WebSocket streams to the agent.

#include <gtest/gtest.h>

#include "platform/http/server/server.h"
#include "platform/json/bounded_json.h"
#include "platform/util/base64.h"
#include "tests/app/services/remote_development/tunnel_fixture.h"

namespace orvanta {
namespace {

using namespace std::chrono_literals;
using agenttest::await;
using tunneltest::TunnelFixture;
namespace http = platform::http;
using Message = nlohmann::ordered_json;
using platform::Future;

// Holds every request (and WebSocket upgrade) until released, then answers 200 "released" (or
// upgrades to an echo).
class HoldingServer {
 public:
  HoldingServer() {
    server_.route("/", [this](http::Request request) { return hold(this, std::move(request)); });
    server_.listen(http::BindAddress::loopback, 0);
  }
  ~HoldingServer() {
    release();
    server_.stop();
  }
  int port() const { return server_.port(); }
  void release() {
    released_ = true;
    std::vector<platform::Promise<void>> held = std::move(held_);
    held_.clear();
    for (const auto& promise : held) promise.resolve();
  }
  std::vector<std::string> seen;

 private:
  static platform::Future<http::Response> hold(HoldingServer* self, http::Request request) {
    self->seen.push_back(request.method + " " + request.path);
    if (!self->released_) {
      platform::Promise<void> released;
      self->held_.push_back(released);
      co_await released.future();
    }
    if (request.isWebSocketUpgrade) {
      co_return http::Response::webSocket(
          [](std::shared_ptr<http::WebSocket> socket) { platform::spawn(echo(socket)); });
    }
    co_return http::Response::text(200, "released");
  }
  static platform::Future<void> echo(std::shared_ptr<http::WebSocket> socket) {
    platform::Stream<http::WebSocketMessage> messages = socket->messages();
    while (std::optional<http::WebSocketMessage> message = co_await messages.next()) {
      if (socket->isOpen()) socket->send(*message);
    }
  }

  http::Server server_;
  bool released_ = false;
  std::vector<platform::Promise<void>> held_;
};

// What a local WebSocket receives, as text, until it ends.
Future<void> record(std::shared_ptr<http::WebSocket> socket, std::vector<std::string>* received,
                    bool* ended) {
  platform::Stream<http::WebSocketMessage> messages = socket->messages();
  for (;;) {
    std::optional<http::WebSocketMessage> message;
    try {
      message = co_await messages.next();
    } catch (...) {
    }
    if (!message) break;
    received->push_back(std::move(message->data));
  }
  *ended = true;
}

class TunnelRelay : public TunnelFixture {
 protected:
  void SetUp() override {
    TunnelFixture::SetUp();
    startWorkspace();
    ASSERT_EQ(remote->connectionState(), RemoteDevelopmentTunnelConnectionState::connected);
  }
  http::Response through(const std::string& method, const std::string& path,
                         http::Headers headers = {}, std::string body = {}) {
    return await(
        sandbox.tunnelRequest(identity(), method, path, std::move(headers), std::move(body)));
  }
  void sendRaw(const Message& message) {
    sandbox.tunnelHost().sendRaw(identity(),
                                 http::WebSocketMessage::text(platform::dumpJson(message)));
  }
  // The app's answer to the raw "http" message with `id`.
  Message answerTo(const std::string& id) {
    Message found;
    EXPECT_TRUE(pumpUntil([&] {
      for (const Message& answer : sent("http_response")) {
        if (answer["id"] == id) {
          found = answer;
          return true;
        }
      }
      return false;
    }));
    return found;
  }
  // The messages of stream `id`, in the order the app sent them: their types.
  std::vector<std::string> streamTypes(const std::string& id) {
    std::vector<std::string> types;
    for (const Message& message : sandbox.tunnelMessages(identity())) {
      if (message.contains("id") && message["id"] == id) types.push_back(message["type"]);
    }
    return types;
  }
  Message closeOf(const std::string& id) {
    Message found;
    EXPECT_TRUE(pumpUntil([&] {
      for (const Message& close : sent("ws_close")) {
        if (close["id"] == id) {
          found = close;
          return true;
        }
      }
      return false;
    }));
    return found;
  }
  static Message frame(const std::string& id, const std::string& opcode, const std::string& data) {
    return Message{{"type", "ws_frame"},
                   {"id", id},
                   {"opcode", opcode},
                   {"payload", platform::base64Encode(data)}};
  }
};

TEST_F(TunnelRelay, TheAgentsAnswerComesBackWholeInItsMembersOrder) {
  // No id: no answer.
  sendRaw({{"type", "http"}, {"method", "get"}, {"path", "/health"}});
  pingAndWait();
  EXPECT_TRUE(sent("http_response").empty());

  sendRaw({{"type", "http"}, {"id", "h1"}, {"method", "get"}, {"path", "/health"}});
  Message health = answerTo("h1");
  std::vector<std::string> members;
  for (const auto& [name, value] : health.items()) members.push_back(name);
  EXPECT_EQ(members, (std::vector<std::string>{"type", "id", "status", "headers", "body", "end"}));
  EXPECT_EQ(health["status"], 200);
  EXPECT_EQ(platform::base64Decode(health["body"].get<std::string>()), "{\"ok\":true}");
  EXPECT_EQ(health["headers"]["Content-Type"], "application/json; charset=utf-8");
  EXPECT_FALSE(health["headers"].contains("Content-Length"));
  EXPECT_EQ(health["end"], true);

  // An empty body is null; a redirect is passed on, not followed.
  sendRaw({{"type", "http"}, {"id", "r1"}, {"path", "/de/"}});
  Message redirect = answerTo("r1");
  EXPECT_EQ(redirect["status"], 301);
  EXPECT_EQ(redirect["body"], nullptr);
  EXPECT_EQ(redirect["headers"]["Location"], "/") << redirect.dump();
}

TEST_F(TunnelRelay, BodiesGoOnlyWithMethodsThatHaveOne) {
  struct Case {
    const char* method;
    const char* body;
    const char* seenMethod;
    const char* seenBody;
  } cases[] = {
      {"POST", "abc", "POST", "abc"},  {"post", "", "POST", ""},       {"PUT", "x y", "PUT", "x y"},
      {"PATCH", "p", "PATCH", "p"},    {"DELETE", "d", "DELETE", "d"}, {"GET", "abc", "GET", ""},
      {"OPTIONS", "o", "OPTIONS", ""},
  };
  for (const Case& c : cases) {
    http::Response answer = through(c.method, "/project/app/body", {}, c.body);
    EXPECT_EQ(answer.status, 200) << c.method;
    ASSERT_FALSE(upstream->seen().empty());
    const agenttest::Seen& seen = upstream->seen().back();
    EXPECT_EQ(seen.method, c.seenMethod);
    EXPECT_EQ(seen.body, c.seenBody) << c.method;
    EXPECT_EQ(seen.path, "/body");
  }
}

TEST_F(TunnelRelay, TheBackendsHeadersAreFilteredAndALaterRepeatWins) {
  sendRaw({{"type", "http"},
           {"id", "f1"},
           {"path", "/project/app/headers?q=1"},
           {"headers",
            {{"x-b", "first"},
             {"Host", "evil.example"},
             {"Sec-WebSocket-Key", "k"},
             {"Accept-Encoding", "gzip"},
             {"Content-Length", "99"},
             {"X-B", "second"},
             {"X-Keep", "yes"},
             {"X-Number", 5},
             {"Connection", "close"}}}});
  EXPECT_EQ(answerTo("f1")["status"], 200);
  const agenttest::Seen& seen = upstream->seen().back();
  EXPECT_EQ(seen.path, "/headers");
  EXPECT_EQ(seen.query, "q=1");
  EXPECT_EQ(seen.headers.getAll("x-b"), std::vector<std::string>{"second"});
  EXPECT_EQ(seen.headers.get("x-keep"), "yes");
  EXPECT_EQ(seen.headers.get("x-number"), "5");
  EXPECT_EQ(seen.headers.get("accept-encoding"), "identity");
  EXPECT_FALSE(seen.headers.contains("sec-websocket-key"));
  EXPECT_NE(seen.headers.get("host"), "evil.example");
}

TEST_F(TunnelRelay, ARedirectIsNotFollowedAndTwoCookiesArriveJoined) {
  http::Response moved = through("GET", "/project/app/moved");
  EXPECT_EQ(moved.status, 302);
  EXPECT_EQ(moved.headers.get("location"), "/project/app/login");
  // code-server's session cookie stays with the agent; the others come as one joined header.
  EXPECT_EQ(moved.headers.getAll("set-cookie"),
            std::vector<std::string>{"a=1; Expires=Wed, 21 Oct 2026 07:28:00 GMT; Path=/, "
                                     "b=2; Expires=Thu, 22 Oct 2026 07:28:00 GMT"});
  ASSERT_EQ(upstream->seen().size(), 1u);
}

TEST_F(TunnelRelay, AStallIsAnsweredAtTheLimitWhileAStartWaitsOn) {
  HoldingServer holding;
  RemoteDevelopmentTunnelOptions options = tunnelOptions();
  options.agentPort = [&holding] { return holding.port(); };
  options.headTimeout = 300ms;
  makeRemote(options);
  startWorkspace();
  auto stalled = sandbox.tunnelRequest(identity(), "GET", "/project/app/slow");
  auto notAStart = sandbox.tunnelRequest(identity(), "GET", "/projects/app/start");
  auto start = sandbox.tunnelRequest(identity(), "POST", "/projects/app/start");
  auto startWithQuery =
      sandbox.tunnelRequest(identity(), "POST", "/api/agent/projects/app/start?lang=de");
  http::Response answer = await(stalled);
  EXPECT_EQ(answer.status, 502);
  EXPECT_EQ(answer.headers.get("content-type"), "text/plain");
  EXPECT_FALSE(answer.body.empty());
  EXPECT_EQ(await(notAStart).status, 502);
  pumpBriefly();
  EXPECT_FALSE(start.isDone());
  EXPECT_FALSE(startWithQuery.isDone());
  holding.release();
  EXPECT_EQ(await(start).body, "released");
  EXPECT_EQ(await(startWithQuery).status, 200);
}

// The message an answer becomes must fit the limit, which the backend's socket has too (as a
// backend's does: a larger message fails its whole connection): the body goes in base64, a third
// larger. Bodies below the limit whose message would pass it, their length said beforehand or
// found while reading, are answered 502 for that request alone, while a stream goes on and the
// tunnel stays (so too the 49 MiB of 64 MiB that once dropped the tunnel); what fits passes whole.
TEST_F(TunnelRelay, AnAnswerWhoseMessageWouldPassTheLimitIs502ForItAlone) {
  constexpr std::size_t kMiB = 1024 * 1024;
  const struct Row {
    std::size_t limit;
    std::size_t body;
    bool chunked;
    int status;
  } rows[] = {
      {kMiB, kMiB * 74 / 100, false, 200}, {kMiB, kMiB * 74 / 100, true, 200},
      {kMiB, kMiB * 76 / 100, false, 502}, {kMiB, kMiB * 76 / 100, true, 502},
      {kMiB, kMiB + 1, false, 502},        {64 * kMiB, 49 * kMiB, false, 502},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.body) + " bytes of " + std::to_string(row.limit) +
                 (row.chunked ? ", chunked" : ""));
    RemoteDevelopmentTunnelOptions options = tunnelOptions();
    options.messageLimit = row.limit;
    makeRemote(options);
    sandbox::TunnelFault fault;
    fault.appMessageLimit = row.limit;
    sandbox.tunnelHost().setFault(identity(), fault);
    startWorkspace();
    ASSERT_TRUE(waitForState(RemoteDevelopmentTunnelConnectionState::connected));
    const int connected = handshakes();
    const std::string stream = openEchoStream();
    upstream->bigBytes = row.body;
    upstream->bigChunked = row.chunked;
    http::Response answer = through("GET", "/project/app/big");
    EXPECT_EQ(answer.status, row.status);
    if (row.status == 200) {
      EXPECT_EQ(answer.body.size(), row.body);
      EXPECT_EQ(answer.body.find_first_not_of('b'), std::string::npos);
    } else {
      EXPECT_EQ(answer.body,
                "The workspace agent's answer does not fit into one tunnel message of "
                "at most " +
                    std::to_string(row.limit / kMiB) +
                    " MiB (its body goes in base64, a third larger)");
    }
    EXPECT_EQ(echo(stream, "still there"), "still there");
    EXPECT_EQ(handshakes(), connected);
    EXPECT_EQ(remote->connectionState(), RemoteDevelopmentTunnelConnectionState::connected);
  }
}

// The same for a stream: a message of the agent's whose "ws_frame" would pass the limit ends that
// stream alone (the local socket takes none larger), the others go on.
TEST_F(TunnelRelay, AStreamMessageWhoseFrameWouldPassTheLimitEndsThatStreamAlone) {
  constexpr std::size_t kLimit = 1024 * 1024;
  RemoteDevelopmentTunnelOptions options = tunnelOptions();
  options.messageLimit = kLimit;
  makeRemote(options);
  sandbox::TunnelFault fault;
  fault.appMessageLimit = kLimit;
  sandbox.tunnelHost().setFault(identity(), fault);
  startWorkspace();
  const int connected = handshakes();
  const std::string echoing = openEchoStream();
  // Streams opened from now on get a message below the limit whose base64 is not.
  upstream->onWebSocket = [](std::shared_ptr<http::WebSocket> socket) {
    socket->sendBinary(std::string(kLimit * 76 / 100, 'm'));
  };
  sendRaw({{"type", "ws_connect"}, {"id", "large"}, {"path", "/project/app/large"}});
  closeOf("large");
  EXPECT_EQ(streamTypes("large"), (std::vector<std::string>{"ws_open", "ws_close"}));
  EXPECT_EQ(echo(echoing, "still there"), "still there");
  EXPECT_EQ(handshakes(), connected);
}

TEST_F(TunnelRelay, AStreamEchoesTextAndBinaryAndEndsWithItsLocalEnd) {
  const std::string id = openEchoStream();
  EXPECT_EQ(echo(id, "hallo – ü"), "hallo – ü");
  sendRaw(frame(id, "binary", std::string("\x00\xff\x01", 3)));
  ASSERT_TRUE(pumpUntil([&] { return framesOf(id).size() == 2; }));
  EXPECT_EQ(framesOf(id)[1], std::string("\x00\xff\x01", 3));
  std::vector<std::string> opcodes;
  for (const Message& sentFrame : sent("ws_frame")) opcodes.push_back(sentFrame["opcode"]);
  EXPECT_EQ(opcodes, (std::vector<std::string>{"text", "binary"}));
  // An empty payload sends nothing.
  sendRaw(frame(id, "text", ""));
  // The upstream closes: the app tells the backend, without a reason.
  sendRaw(frame(id, "text", "close 4001 bye"));
  Message closed = closeOf(id);
  EXPECT_FALSE(closed.contains("reason"));
  EXPECT_EQ(streamTypes(id),
            (std::vector<std::string>{"ws_open", "ws_frame", "ws_frame", "ws_close"}));

  // Frames for it now are dropped, said once.
  sendRaw(frame(id, "text", "late"));
  sendRaw(frame(id, "text", "later"));
  pingAndWait();
  EXPECT_EQ(logs.starting("[RemoteDevTunnel] frames for a stream that is not open are dropped"),
            std::vector<std::string>{
                "[RemoteDevTunnel] frames for a stream that is not open are dropped: " + id});
  EXPECT_EQ(framesOf(id).size(), 2u);
}

// A large frame is read on a worker thread; the small frame and the close right behind it wait
// for it: the local WebSocket gets the frames in the order they came, then its close.
TEST_F(TunnelRelay, FramesAndTheCloseKeepTheirOrderBehindALargeFrame) {
  std::vector<std::string> received;
  bool ended = false;
  upstream->onWebSocket = [&](std::shared_ptr<http::WebSocket> socket) {
    platform::spawn(record(socket, &received, &ended));
  };
  sendRaw({{"type", "ws_connect"}, {"id", "o"}, {"path", "/project/app/ordered"}});
  ASSERT_TRUE(pumpUntil([&] { return !sent("ws_open").empty(); }));
  const std::string large(4 << 20, 'L');
  sendRaw(frame("o", "binary", large));
  sendRaw(frame("o", "text", "small"));
  sendRaw(frame("o", "binary", "smaller"));
  sendRaw({{"type", "ws_close"}, {"id", "o"}});
  ASSERT_TRUE(pumpUntil([&] { return ended; }, 30s));
  ASSERT_EQ(received.size(), 3u);
  EXPECT_TRUE(received[0] == large) << received[0].size() << " bytes came first";
  EXPECT_EQ(received[1], "small");
  EXPECT_EQ(received[2], "smaller");
}

TEST_F(TunnelRelay, AStreamThatCannotOpenIsClosedWithAReason) {
  sendRaw({{"type", "ws_connect"}, {"id", "nowhere"}, {"path", "/nothing/here"}});
  Message refused = closeOf("nowhere");
  ASSERT_TRUE(refused.contains("reason"));
  EXPECT_FALSE(refused["reason"].get<std::string>().empty());
  sendRaw({{"type", "ws_connect"}, {"id", "elsewhere"}, {"path", "//evil.example/x"}});
  EXPECT_EQ(closeOf("elsewhere")["reason"], "Invalid request path for the workspace agent");
  EXPECT_TRUE(sent("ws_open").empty());
}

TEST_F(TunnelRelay, FramesBeforeTheStreamOpenedComeFirstAndInOrder) {
  HoldingServer gated;
  runInstance("gated", gated.port());
  sendRaw({{"type", "ws_connect"}, {"id", "g"}, {"path", "/project/gated/"}});
  sendRaw(frame("g", "text", "one"));
  sendRaw(frame("g", "binary", "two"));
  sendRaw(frame("g", "text", "three"));
  ASSERT_TRUE(pumpUntil([&] { return gated.seen.size() == 1; }));
  pingAndWait();
  EXPECT_TRUE(sent("ws_open").empty());
  gated.release();
  ASSERT_TRUE(pumpUntil([&] { return framesOf("g").size() == 3; }));
  sendRaw(frame("g", "text", "four"));
  ASSERT_TRUE(pumpUntil([&] { return framesOf("g").size() == 4; }));
  EXPECT_EQ(framesOf("g"), (std::vector<std::string>{"one", "two", "three", "four"}));
  EXPECT_EQ(streamTypes("g").front(), "ws_open");
  // A ws_close from the backend closes it; the app says nothing more of it.
  sendRaw({{"type", "ws_close"}, {"id", "g"}});
  pingAndWait();
  pumpBriefly();
  EXPECT_TRUE(sent("ws_close").empty());
}

TEST_F(TunnelRelay, TooManyFramesBeforeTheStreamOpenedCloseIt) {
  RemoteDevelopmentTunnelOptions options = tunnelOptions();
  options.pendingFramesLimit = 64 * 1024;
  makeRemote(options);
  startWorkspace();
  HoldingServer gated;
  runInstance("gated", gated.port());
  sendRaw({{"type", "ws_connect"}, {"id", "g"}, {"path", "/project/gated/"}});
  // Counted as their base64 payloads: 2 × 27 KiB fit, a third does not.
  sendRaw(frame("g", "binary", std::string(20 * 1024, 'a')));
  sendRaw(frame("g", "binary", std::string(20 * 1024, 'b')));
  pingAndWait();
  EXPECT_TRUE(sent("ws_close").empty());
  sendRaw(frame("g", "binary", std::string(20 * 1024, 'c')));
  EXPECT_EQ(closeOf("g")["reason"], "Too many frames before the stream opened (more than 64 KiB)");
  gated.release();
  pingAndWait();
  pumpBriefly();
  EXPECT_TRUE(sent("ws_open").empty());
  EXPECT_TRUE(framesOf("g").empty());
}

TEST_F(TunnelRelay, AReconnectClosesTheStreamsOfTheOldConnection) {
  const std::string id = openEchoStream();
  const std::size_t closes = sent("ws_close").size();
  sandbox.tunnelHost().drop(identity());
  ASSERT_TRUE(waitForState(RemoteDevelopmentTunnelConnectionState::reconnecting));
  clock.advance(1s);
  ASSERT_TRUE(waitForState(RemoteDevelopmentTunnelConnectionState::connected));
  // The old stream is gone without a word on the new connection; its frames are dropped.
  sendRaw(frame(id, "text", "after"));
  pingAndWait();
  EXPECT_EQ(sent("ws_close").size(), closes);
  EXPECT_EQ(framesOf(id).size(), 0u);
}

}  // namespace
}  // namespace orvanta
