// The HTTP client against our own server on loopback.

#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "platform/async/cancellation.h"
#include "platform/async/timer.h"
#include "platform/http/client/client.h"
#include "platform/http/client/request_queue.h"
#include "platform/http/server/server.h"
#include "tests/platform/http/http_test_util.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tls_test_server.h"

// The streamed download measures its peak memory; keep AddressSanitizer from holding on to freed
// blocks, which would read as growth.
extern "C" __attribute__((visibility("default"))) const char* __asan_default_options() {
  return "quarantine_size_mb=4";
}

namespace {

using namespace std::chrono_literals;
using httptest::await;
using httptest::failureKind;
using platform::CancellationToken;
using platform::Future;
using platform::Promise;
using platform::http::BindAddress;
using platform::http::Body;
using platform::http::Client;
using platform::http::ClientOptions;
using platform::http::Headers;
using platform::http::HttpErrorKind;
using platform::http::Request;
using platform::http::RequestOptions;
using platform::http::Response;
using platform::http::Server;
using platform::http::WebSocket;
using platform::http::WebSocketMessage;
using Chunk = std::optional<std::string>;

// Answers with what it received: method and path in headers, everything in a JSON body, and
// each "X-Multi" value back as an "X-Echo" header.
Future<Response> echo(Request request) {
  nlohmann::json headers = nlohmann::json::array();
  for (const auto& [name, value] : request.headers) headers.push_back({name, value});
  Response response = Response::json(
      200, {{"method", request.method},
            {"path", request.path},
            {"query", request.query ? nlohmann::json(*request.query) : nlohmann::json()},
            {"headers", headers},
            {"body", request.body},
            {"remote", request.remoteAddress}});
  response.headers.add("X-Method", request.method);
  for (const auto& value : request.headers.getAll("X-Multi")) response.headers.add("X-Echo", value);
  return Future<Response>::ready(response);
}

// "/redirect/<status>" answers <status> with Location "/echo".
Future<Response> redirect(Request request) {
  Response response;
  response.status = std::stoi(request.path.substr(std::string("/redirect/").size()));
  response.headers.add("Location", "/echo");
  return Future<Response>::ready(response);
}

// "/chain/<n>" redirects to "/chain/<n-1>" until "/chain/0", which answers "end".
Future<Response> chain(Request request) {
  int n = std::stoi(request.path.substr(std::string("/chain/").size()));
  if (n == 0) return Future<Response>::ready(Response::text(200, "end"));
  Response response;
  response.status = 302;
  response.headers.add("Location", "/chain/" + std::to_string(n - 1));
  return Future<Response>::ready(response);
}

// A body of `total` bytes in pieces of 64 KiB, generated as they are pulled.
platform::http::BodySource generated(size_t total) {
  auto sent = std::make_shared<size_t>(0);
  return [sent, total]() -> Future<Chunk> {
    if (*sent >= total) return Future<Chunk>::ready(std::nullopt);
    size_t size = std::min<size_t>(64 * 1024, total - *sent);
    *sent += size;
    return Future<Chunk>::ready(std::string(size, static_cast<char>('a' + (*sent / size) % 26)));
  };
}

// One piece every 5 ms, for ever; counts the pulls.
Future<Chunk> slowPiece(std::shared_ptr<int> pulls) {
  ++*pulls;
  co_await platform::delay(5ms);
  co_return std::string(1024, 's');
}

// Answers with its query after 50 ms.
Future<Response> slowEcho(Request request) {
  co_await platform::delay(50ms);
  co_return Response::text(200, request.query.value_or(""));
}

// The values of header `name` in an echo answer's "headers".
std::vector<std::string> seenHeader(const std::string& echoBody, const std::string& name) {
  std::vector<std::string> values;
  nlohmann::json seen = nlohmann::json::parse(echoBody);
  for (const auto& header : seen["headers"]) {
    if (platform::http::equalsIgnoringCase(header[0].get<std::string>(), name)) {
      values.push_back(header[1]);
    }
  }
  return values;
}

// The names of this process's threads.
std::vector<std::string> threadNames() {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string name;
    std::getline(std::ifstream(entry.path() / "comm"), name);
    names.push_back(name);
  }
  return names;
}

size_t peakResidentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoul(line.substr(6));
  }
  return 0;
}

class HttpClientServer : public ::testing::Test {
 protected:
  void SetUp() override {
    server.route("/echo", &echo);
    server.route("/redirect", &redirect);
    server.route("/chain", &chain);
    server.route("/never", [this](Request) { return never.future(); });
    port = server.listen(BindAddress::loopback);
    ASSERT_NE(port, 0);
  }

  void TearDown() override {
    server.stop();
    // Handlers still waiting finish now; their answers go nowhere.
    never.resolve(Response::text(200, "late"));
    stalled.resolve(std::nullopt);
    EXPECT_FALSE(httptest::acceptsConnections(port));
  }

  std::string url(const std::string& path) const { return server.localUrl() + path; }

  Server server;
  Client client;
  uint16_t port = 0;
  Promise<Response> never;
  Promise<Chunk> stalled;
};

TEST_F(HttpClientServer, HeadersWithTwoValuesTravelBothWays) {
  Headers headers{{"X-Multi", "first"}, {"X-Other", "o"}, {"X-Multi", "second"}};
  Response response = await(client.get(url("/echo"), headers));
  ASSERT_EQ(response.status, 200);
  EXPECT_EQ(response.headers.getAll("x-echo"), (std::vector<std::string>{"first", "second"}));

  EXPECT_EQ(seenHeader(response.body, "X-Multi"), (std::vector<std::string>{"first", "second"}));
}

TEST_F(HttpClientServer, RedirectsAreFollowedForSafeMethodsAndPost303) {
  struct Case {
    std::string method;
    int status;
    bool followed;
    std::string methodAtTarget;
  } cases[] = {
      {"GET", 301, true, "GET"},   {"GET", 302, true, "GET"},   {"GET", 303, true, "GET"},
      {"GET", 307, true, "GET"},   {"GET", 308, true, "GET"},   {"HEAD", 301, true, "HEAD"},
      {"HEAD", 303, true, "HEAD"}, {"HEAD", 308, true, "HEAD"}, {"POST", 303, true, "GET"},
      {"PATCH", 303, true, "GET"}, {"POST", 301, false, ""},    {"POST", 302, false, ""},
      {"POST", 307, false, ""},    {"POST", 308, false, ""},    {"PATCH", 308, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + std::to_string(c.status));
    Headers headers{{"Content-Type", "text/plain"}};
    Response response =
        await(client.request(c.method, url("/redirect/" + std::to_string(c.status)), headers,
                             c.method == "POST" || c.method == "PATCH" ? "payload" : ""));
    if (!c.followed) {
      EXPECT_EQ(response.status, c.status);
      EXPECT_EQ(response.headers.get("Location"), "/echo");
      continue;
    }
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.headers.get("X-Method"), c.methodAtTarget);
    EXPECT_EQ(response.url, url("/echo"));
    if (c.methodAtTarget == "GET") {
      nlohmann::json seen = nlohmann::json::parse(response.body);
      EXPECT_EQ(seen["body"], "");  // the POST body is not sent on
    }
  }
}

TEST_F(HttpClientServer, RedirectsSwitchedOffReturnTheRedirectAsItIs) {
  RequestOptions options;
  options.followRedirects = false;
  for (int status : {301, 302, 303, 307, 308}) {
    Response response = await(client.get(url("/redirect/" + std::to_string(status)), {}, options));
    EXPECT_EQ(response.status, status);
    EXPECT_EQ(response.headers.get("Location"), "/echo");
  }
}

TEST_F(HttpClientServer, FiveRedirectsInARowAreFollowedASixthFails) {
  Response response = await(client.get(url("/chain/5")));
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "end");
  EXPECT_EQ(failureKind(client.get(url("/chain/6"))), HttpErrorKind::protocol);
}

TEST_F(HttpClientServer, EachTimeOutEndsAWaitForAnAnswerThatNeverComes) {
  RequestOptions whole, head, idle;
  whole.timeout = 150ms;
  head.headTimeout = 150ms;
  idle.idleTimeout = 150ms;
  for (const RequestOptions& options : {whole, head, idle}) {
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(failureKind(client.get(url("/never"), {}, options)), HttpErrorKind::timeout);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  }
}

TEST_F(HttpClientServer, IdleTimeOutEndsABodyThatStalls) {
  server.route("/stall", [this](Request) {
    auto first = std::make_shared<bool>(true);
    return Future<Response>::ready(Response::streamed(200, {}, [this, first]() -> Future<Chunk> {
      if (std::exchange(*first, false)) return Future<Chunk>::ready(std::string("start"));
      return stalled.future();
    }));
  });
  std::string received;
  RequestOptions options;
  options.idleTimeout = 1s;  // long enough for the first piece on a loaded machine
  auto download = client.download(
      url("/stall"), [&](std::string_view chunk) { received += chunk; }, {}, options);
  EXPECT_EQ(failureKind(download), HttpErrorKind::timeout);
  EXPECT_EQ(received, "start");
}

TEST_F(HttpClientServer, StreamedDownloadOf50MegabytesKeepsMemoryFlat) {
  constexpr size_t total = 50u * 1024 * 1024;
  server.route("/big", [](Request) {
    return Future<Response>::ready(Response::streamed(200, {}, generated(total)));
  });
  size_t received = 0;
  size_t largestChunk = 0;
  std::ofstream("/proc/self/clear_refs") << "5";  // resets the peak
  size_t before = peakResidentKiB();
  Response response = await(client.download(url("/big"), [&](std::string_view chunk) {
    received += chunk.size();
    largestChunk = std::max(largestChunk, chunk.size());
  }));
  // The kernel's resident counts lag a little behind (per-thread caches), so the peak read
  // afterwards can lie a few KiB below the reading after the reset.
  const size_t after = peakResidentKiB();
  const size_t growth = after > before ? after - before : 0;
  RecordProperty("peakGrowthKiB", std::to_string(growth));
  EXPECT_EQ(response.status, 200);
  EXPECT_TRUE(response.body.empty());
  EXPECT_EQ(received, total);
  EXPECT_LE(largestChunk, 64u * 1024);
  EXPECT_LT(growth, 16u * 1024) << "peak resident memory grew by " << growth << " KiB";
}

TEST_F(HttpClientServer, CancelInTheMiddleOfTheBodyFailsTheCallAndStopsTheServerSide) {
  auto pulls = std::make_shared<int>(0);
  std::weak_ptr<int> sourceAlive;  // expires when the server lets go of the body source
  server.route("/slow", [pulls, &sourceAlive](Request) {
    auto held = std::make_shared<int>(0);
    sourceAlive = held;
    return Future<Response>::ready(
        Response::streamed(200, {}, [pulls, held] { return slowPiece(pulls); }));
  });
  CancellationToken cancel;
  RequestOptions options;
  options.cancel = cancel;
  size_t received = 0;
  auto download = client.download(
      url("/slow"),
      [&](std::string_view chunk) {
        received += chunk.size();
        if (received >= 4096) cancel.cancel();
      },
      {}, options);
  EXPECT_EQ(failureKind(download), HttpErrorKind::cancelled);
  EXPECT_GE(received, 4096u);

  // The server notices that the client went away, stops pulling and lets go of the source.
  EXPECT_TRUE(platform::pumpUntil([&] { return sourceAlive.expired(); }, 5s));
  int settled = *pulls;
  platform::pumpUntil([] { return false; }, 50ms);
  EXPECT_EQ(*pulls, settled);
}

TEST_F(HttpClientServer, ACancelledTokenFailsTheCallBeforeItStarts) {
  CancellationToken cancel;
  cancel.cancel();
  RequestOptions options;
  options.cancel = cancel;
  EXPECT_EQ(failureKind(client.get(url("/echo"), {}, options)), HttpErrorKind::cancelled);
}

TEST_F(HttpClientServer, JsonAndFormBodiesArriveWithTheirContentTypes) {
  Response json = await(client.post(url("/echo"), Body::json({{"a", 1}, {"b", "ü"}})));
  nlohmann::json seen = nlohmann::json::parse(json.body);
  EXPECT_EQ(seen["method"], "POST");
  EXPECT_EQ(nlohmann::json::parse(seen["body"].get<std::string>()),
            (nlohmann::json{{"a", 1}, {"b", "ü"}}));
  EXPECT_EQ(seenHeader(json.body, "Content-Type"), std::vector<std::string>{"application/json"});

  Response form = await(client.patch(
      url("/echo"), Body::form({{"grant_type", "refresh_token"}, {"scope", "openid profile"}})));
  seen = nlohmann::json::parse(form.body);
  EXPECT_EQ(seen["method"], "PATCH");
  EXPECT_EQ(seen["body"], "grant_type=refresh_token&scope=openid+profile");
  EXPECT_EQ(seenHeader(form.body, "Content-Type"),
            std::vector<std::string>{"application/x-www-form-urlencoded"});

  // A content type in the headers wins over the body's.
  Response own = await(
      client.post(url("/echo"), Body::json(1), {{"Content-Type", "application/vnd.example+json"}}));
  EXPECT_EQ(seenHeader(own.body, "Content-Type"),
            std::vector<std::string>{"application/vnd.example+json"});
}

TEST_F(HttpClientServer, HandlersSeeTheRawPathTheQueryAndThePeer) {
  nlohmann::json seen =
      nlohmann::json::parse(await(client.get(url("/echo/my%20app%2Fx?q=a+b&r=%2F"))).body);
  EXPECT_EQ(seen["path"], "/echo/my%20app%2Fx");
  EXPECT_EQ(seen["query"], "q=a+b&r=%2F");
  EXPECT_EQ(seen["remote"], "127.0.0.1");

  Request request;
  request.query = "q=a+b&r=%2F&flag";
  EXPECT_EQ(request.queryParameters(),
            (platform::http::FormFields{{"q", "a b"}, {"r", "/"}, {"flag", ""}}));

  EXPECT_EQ(nlohmann::json::parse(await(client.get(url("/echo?"))).body)["query"], "");
  EXPECT_TRUE(nlohmann::json::parse(await(client.get(url("/echo"))).body)["query"].is_null());
}

TEST_F(HttpClientServer, RoutesMatchWholeSegmentsAndTheLongestWins) {
  server.route("/", [](Request) { return Future<Response>::ready(Response::text(200, "root")); });
  server.route("/echo/deeper",
               [](Request) { return Future<Response>::ready(Response::text(200, "deeper")); });
  EXPECT_EQ(await(client.get(url("/echoes"))).body, "root");
  EXPECT_EQ(await(client.get(url("/echo/deeper/x"))).body, "deeper");
  EXPECT_EQ(await(client.get(url("/echo/deep"))).headers.get("X-Method"), "GET");
}

TEST_F(HttpClientServer, UnroutedPathsAnswer404) {
  EXPECT_EQ(await(client.get(url("/nothing-here"))).status, 404);
}

TEST_F(HttpClientServer, AFailingHandlerAnswers500AndReportsItsError) {
  httptest::ErrorRecorder recorder;
  server.route("/fail", [](Request) -> Future<Response> { throw std::runtime_error("boom"); });
  Response response = await(client.get(url("/fail")));
  EXPECT_EQ(response.status, 500);
  EXPECT_TRUE(response.body.empty());
  EXPECT_EQ(recorder.errors.size(), 1u);
}

// An answer that is there when the handler returns goes out at once; one that comes later waits
// with the message paused. Both must read the same, faults included.
Future<Response> later(Response response) {
  co_await platform::delay(std::chrono::milliseconds(1));
  co_return response;
}

TEST_F(HttpClientServer, AnswersReadyAtOnceAndAnswersThatComeLaterReadTheSame) {
  Response plain = Response::text(201, "made", "text/plain");
  plain.headers.add("X-Kind", "plain");
  Response badHeader = Response::text(200, "never seen");
  badHeader.headers.add("X-Bad", "line\r\nbreak");
  // (The server's own 500 in their place must be framed as itself, not as what it replaces.)
  Response badStreamed = Response::streamed(200, {{"X-Bad", "line\r\nbreak"}}, [] {
    return Future<std::optional<std::string>>::ready(std::string("never seen"));
  });
  Response informational = Response::text(150, "no answer has this status");
  const struct {
    const char* name;
    Response response;
    int status;
    std::string body;
    std::optional<std::string> kind;
    size_t errors;
  } cases[] = {
      {"plain", plain, 201, "made", "plain", 0},
      {"a header that cannot be sent", badHeader, 500, "", std::nullopt, 1},
      {"a streamed answer with a header that cannot be sent", badStreamed, 500, "", std::nullopt,
       1},
      {"a status an answer cannot have", informational, 500, "", std::nullopt, 1},
  };
  for (const auto& c : cases) {
    for (bool ready : {true, false}) {
      httptest::ErrorRecorder recorder;
      Response answer = c.response;
      server.route("/answer", [answer, ready](Request) {
        return ready ? Future<Response>::ready(answer) : later(answer);
      });
      Response response = await(client.get(url("/answer")));
      const std::string what = std::string(c.name) + (ready ? ", ready at once" : ", later");
      EXPECT_EQ(response.status, c.status) << what;
      EXPECT_EQ(response.body, c.body) << what;
      EXPECT_EQ(response.headers.get("X-Kind"), c.kind) << what;
      EXPECT_EQ(recorder.errors.size(), c.errors) << what;
    }
  }
  // A failed answer, there at once, is a 500 too.
  httptest::ErrorRecorder recorder;
  server.route("/answer", [](Request) {
    return Future<Response>::failed(std::make_exception_ptr(std::runtime_error("no answer")));
  });
  EXPECT_EQ(await(client.get(url("/answer"))).status, 500);
  EXPECT_EQ(recorder.errors.size(), 1u);
}

TEST_F(HttpClientServer, AStreamThatFailsBreaksTheConnectionInsteadOfEndingTheBody) {
  httptest::ErrorRecorder recorder;
  server.route("/broken", [](Request) {
    auto first = std::make_shared<bool>(true);
    return Future<Response>::ready(Response::streamed(200, {}, [first]() -> Future<Chunk> {
      if (std::exchange(*first, false)) return Future<Chunk>::ready(std::string("partial"));
      return Future<Chunk>::failed(std::make_exception_ptr(std::runtime_error("source failed")));
    }));
  });
  std::string answer =
      httptest::rawExchange(port, "GET /broken HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_NE(answer.find("\r\n\r\n7\r\npartial\r\n"), std::string::npos) << answer;
  // No last chunk: the connection closes with the body unfinished.
  EXPECT_EQ(answer.find("\r\n0\r\n\r\n"), std::string::npos) << answer;
  EXPECT_EQ(recorder.errors.size(), 1u);
}

TEST_F(HttpClientServer, HeadAnswersCarryTheirHeadersButNoBody) {
  Response response = await(client.head(url("/echo")));
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.headers.get("X-Method"), "HEAD");
  EXPECT_TRUE(response.body.empty());
}

TEST_F(HttpClientServer, ConnectionFailuresAndBindConflictsAreConnectFailed) {
  Server other;
  EXPECT_THROW(
      {
        try {
          other.listen(BindAddress::loopback, port);
        } catch (const platform::http::HttpError& error) {
          EXPECT_EQ(error.kind(), HttpErrorKind::connectFailed);
          throw;
        }
      },
      platform::http::HttpError);
  EXPECT_FALSE(other.isListening());

  uint16_t free = other.listen(BindAddress::loopback);
  other.stop();
  EXPECT_EQ(failureKind(client.get("http://127.0.0.1:" + std::to_string(free) + "/")),
            HttpErrorKind::connectFailed);
  EXPECT_EQ(failureKind(client.get("not a url")), HttpErrorKind::protocol);
  EXPECT_EQ(failureKind(client.get("ftp://127.0.0.1/")), HttpErrorKind::protocol);
}

TEST_F(HttpClientServer, InvalidHeaderValuesAreRefusedBeforeAnythingIsSent) {
  EXPECT_EQ(failureKind(client.get(url("/echo"), {{"X-Bad", "a\r\nInjected: yes"}})),
            HttpErrorKind::protocol);
}

TEST_F(HttpClientServer, CredentialsAreNotSentOnToAnotherOrigin) {
  Server elsewhere;
  elsewhere.route("/", &echo);
  elsewhere.listen(BindAddress::loopback);
  server.route("/away", [&](Request) {
    Response response;
    response.status = 302;
    response.headers.add("Location", elsewhere.localUrl() + "/landed");
    return Future<Response>::ready(response);
  });
  Headers headers{{"Authorization", "Bearer secret"}, {"X-Keep", "yes"}};
  nlohmann::json seen = nlohmann::json::parse(await(client.get(url("/away"), headers)).body);
  EXPECT_EQ(seen["path"], "/landed");
  EXPECT_TRUE(seenHeader(seen.dump(), "Authorization").empty());
  EXPECT_EQ(seenHeader(seen.dump(), "X-Keep"), std::vector<std::string>{"yes"});
  elsewhere.stop();
}

// The libsoup session's connections to one host, which the client's queue keeps to.
constexpr int kConnectionsPerHost = 16;

// Sixteen calls whose answers the server holds use up the connections to it. A call made then
// waits in the client's queue: it is not sent (the server does not see it), its time-out does not
// run, a cancel ends it at once, and a call to another server passes it. Once a held answer
// comes, the waiting calls go out in the order they were made and succeed.
TEST_F(HttpClientServer, CallsBeyondTheConnectionsWaitUnsentWithoutTheirTimeOut) {
  std::vector<Promise<Response>> held;
  std::vector<std::string> arrived;
  server.route("/held", [&](Request) {
    held.emplace_back();
    return held.back().future();
  });
  server.route("/queued", [&](Request request) {
    arrived.push_back(request.query.value_or(""));
    return Future<Response>::ready(Response::text(200, "sent"));
  });
  std::vector<Future<Response>> holding;
  for (int i = 0; i < kConnectionsPerHost; ++i) holding.push_back(client.get(url("/held")));
  ASSERT_TRUE(platform::pumpUntil([&] { return held.size() == kConnectionsPerHost; }, 10s));

  RequestOptions shortLimit;
  shortLimit.timeout = 1s;
  Future<Response> first = client.get(url("/queued?first"), {}, shortLimit);
  CancellationToken cancel;
  RequestOptions cancellable;
  cancellable.cancel = cancel;
  Future<Response> cancelled = client.get(url("/queued?cancelled"), {}, cancellable);
  Future<Response> second = client.get(url("/queued?second"), {}, shortLimit);

  Server elsewhere;
  elsewhere.route("/", &echo);
  elsewhere.listen(BindAddress::loopback);
  EXPECT_EQ(await(client.get(elsewhere.localUrl() + "/")).status, 200);
  elsewhere.stop();

  cancel.cancel();
  EXPECT_TRUE(cancelled.isDone());
  EXPECT_EQ(failureKind(cancelled), HttpErrorKind::cancelled);

  // More than the queued calls' limit passes; they wait, unsent.
  platform::pumpUntil([] { return false; }, 1500ms);
  EXPECT_FALSE(first.isDone());
  EXPECT_FALSE(second.isDone());
  EXPECT_EQ(held.size(), static_cast<size_t>(kConnectionsPerHost));
  EXPECT_TRUE(arrived.empty());

  held.front().resolve(Response::text(200, "released"));
  EXPECT_EQ(await(first).body, "sent");
  EXPECT_EQ(await(second).body, "sent");
  EXPECT_EQ(arrived, (std::vector<std::string>{"first", "second"}));
  for (auto& promise : held) promise.resolve(Response::text(200, "released"));
  for (auto& call : holding) EXPECT_EQ(await(call).body, "released");
}

// Many more calls than connections, all made at once: every one is answered, also those that
// waited in the queue for longer than their own time-out.
TEST_F(HttpClientServer, FiveHundredCallsAtOnceAllArriveThoughTheyTakeLongerThanTheirTimeOut) {
  constexpr int kCalls = 500;
  server.route("/slow", [](Request request) { return slowEcho(std::move(request)); });
  RequestOptions options;
  options.timeout = 1s;  // all of them take at least 500 * 50 ms / 16 = 1.6 s
  std::vector<Future<Response>> calls;
  for (int i = 0; i < kCalls; ++i) {
    calls.push_back(client.get(url("/slow?" + std::to_string(i)), {}, options));
  }
  for (int i = 0; i < kCalls; ++i) EXPECT_EQ(await(calls[i]).body, std::to_string(i));
}

// --- The request queue on its own ------------------------------------------------------------

using platform::http::detail::RequestQueue;

// Two a host and three in all: a host's third ticket waits for its host, another host's ticket
// for the total. A freed slot goes to the first ticket that may use it; a withdrawn one fails
// its wait and never takes a slot.
TEST(RequestQueue, KeepsToBothLimitsInTheOrderTicketsCame) {
  RequestQueue queue(2, 3);
  auto ticket = [&](const char* origin) {
    return std::make_unique<RequestQueue::Ticket>(queue, origin);
  };
  auto a1 = ticket("a"), a2 = ticket("a"), a3 = ticket("a");
  auto b1 = ticket("b"), b2 = ticket("b"), b3 = ticket("b");
  EXPECT_TRUE(a1->isAdmitted());
  EXPECT_TRUE(a2->isAdmitted());
  EXPECT_FALSE(a3->isAdmitted());  // a's two are in flight
  EXPECT_TRUE(b1->isAdmitted());
  EXPECT_FALSE(b2->isAdmitted());  // three in flight

  Future<void> withdrawn = b2->admitted();
  b2->withdraw(std::make_exception_ptr(std::runtime_error("cancelled")));
  EXPECT_THROW(platform::runUntilComplete(withdrawn), std::runtime_error);

  a1.reset();  // a's slot: a3 may go
  EXPECT_TRUE(a3->isAdmitted());
  EXPECT_TRUE(a3->admitted().isDone());
  EXPECT_FALSE(b3->isAdmitted());
  b1.reset();  // b's slot goes to b3, b2 having left
  EXPECT_TRUE(b3->isAdmitted());
  auto c1 = ticket("c");
  EXPECT_FALSE(c1->isAdmitted());
  a2.reset();
  EXPECT_TRUE(c1->isAdmitted());
}

// Sends through the queue and ends at once: its ticket leaves inside the admission that
// resumed it.
Future<void> passThrough(RequestQueue* queue, int* passed) {
  RequestQueue::Ticket ticket(*queue, "a");
  co_await ticket.admitted();
  ++*passed;
}

// A long run of requests that end as soon as they are admitted is admitted one after another,
// not each inside the one before (which would overflow the stack).
TEST(RequestQueue, ARunOfRequestsThatEndAtOnceDoesNotNest) {
  constexpr int kRequests = 50000;
  RequestQueue queue(1, 1);
  auto blocker = std::make_unique<RequestQueue::Ticket>(queue, "a");
  int passed = 0;
  std::vector<Future<void>> requests;
  for (int i = 0; i < kRequests; ++i) requests.push_back(passThrough(&queue, &passed));
  EXPECT_EQ(passed, 0);
  blocker.reset();
  EXPECT_EQ(passed, kRequests);
  for (const auto& request : requests) EXPECT_TRUE(request.isDone());
}

// TLS against a certificate made for this test, trusted through ClientOptions::caFile.
TEST(HttpTls, ACustomCaFileLetsTheClientTrustATestCertificate) {
  testsupport::TempDir dir;
  std::string cert = (dir / "cert.pem").string(), key = (dir / "key.pem").string();
  std::string command =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
      "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout " +
      key + " -out " + cert + " >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) GTEST_SKIP() << "openssl cannot make a certificate here";

  // libsoup's HTTPS server stands in for a server with TLS (ours speaks plain HTTP).
  testsupport::TlsTestServer server(cert, key, "hello over TLS");
  ASSERT_EQ(server.url().rfind("https://", 0), 0u);

  ClientOptions clientOptions;
  clientOptions.caFile = cert;
  Client trusting(clientOptions);
  EXPECT_EQ(await(trusting.get(server.url() + "/")).status, 200);
  EXPECT_EQ(failureKind(Client().get(server.url() + "/")), HttpErrorKind::tls);

  // wss:// goes through the same trust.
  std::string wss = "wss://127.0.0.1:" + std::to_string(server.port()) + "/ws";
  std::shared_ptr<WebSocket> socket = await(trusting.connectWebSocket(wss));
  EXPECT_EQ(await(socket->messages().next()), WebSocketMessage::text("hello over TLS"));
  EXPECT_EQ(failureKind(Client().connectWebSocket(wss)), HttpErrorKind::tls);
  socket.reset();
  server.stop();

  // GLib ran the TLS handshakes on pool threads that hold dynamic TLS of the dlopen'ed TLS
  // module; this toolchain's LeakSanitizer crashes on such threads at exit. Let them end first.
  g_thread_pool_set_max_idle_time(1);
  g_thread_pool_set_max_unused_threads(0);
  auto poolThreads = [] {
    std::vector<std::string> names = threadNames();
    return std::count_if(names.begin(), names.end(),
                         [](const std::string& name) { return name.rfind("pool", 0) == 0; });
  };
  for (int i = 0; i < 100 && poolThreads() > 0; ++i) {
    g_thread_pool_stop_unused_threads();
    g_usleep(50 * 1000);
  }
  EXPECT_EQ(poolThreads(), 0) << testing::PrintToString(threadNames());
}

}  // namespace
