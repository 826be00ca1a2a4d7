// The agent's HTTP server and relay against hostile and careless peers, with small limits:
// descriptors at a low limit (directly and through the tunnel), bodies refused on their head,
// relayed bodies at code-server's pace, code-server's refusals and framings, silent streams, the
// relay's time-outs, downloads at full speed that leave the main loop its turns and who may frame
// the pages.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/http/client/local_client.h"
#include "platform/process/process.h"
#include "tests/app/services/remote_development/agent_fixture.h"
#include "tests/app/services/remote_development/tunnel_fixture.h"
#include "tests/platform/http/http_test_util.h"
#include "tests/platform/http/raw_clients.h"
#include "tests/support/loop_gaps.h"
#include "tests/support/test_paths.h"

// The memory readings need AddressSanitizer not to hold on to freed blocks (its quarantine).
extern "C" __attribute__((visibility("default"))) const char* __asan_default_options() {
  return "quarantine_size_mb=4";
}

namespace orvanta {
namespace {

using namespace std::chrono_literals;
using agenttest::AgentFixture;
using agenttest::await;
using agenttest::RecordingUpstream;
namespace http = platform::http;
namespace fs = std::filesystem;
using Chunk = std::optional<std::string>;
using rawhttp::crowd;
using rawhttp::openDescriptors;
using rawhttp::readToEnd;
using rawhttp::sendAll;
using rawhttp::statusOf;
using rawhttp::whileServing;

// The value of header `name` in a raw answer's head, or none; `count` gets how often it came.
std::optional<std::string> headerOf(const std::string& answer, std::string name, int* count = nullptr) {
  std::string head = answer.substr(0, answer.find("\r\n\r\n") + 2);
  std::string lower = head;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::optional<std::string> value;
  int seen = 0;
  for (std::size_t at = lower.find("\r\n" + name + ":"); at != std::string::npos;
       at = lower.find("\r\n" + name + ":", at + 1)) {
    ++seen;
    std::size_t begin = at + 3 + name.size();
    std::size_t end = head.find("\r\n", begin);
    if (!value) value = head.substr(head.find_first_not_of(' ', begin), end - head.find_first_not_of(' ', begin));
  }
  if (count) *count = seen;
  return value;
}

// A code-server stand-in on raw sockets, one connection at a time on a thread: answers each
// request's head with the bytes `answer` gives, having read the body first when `readBody`; then
// goes on to the next request, or (a refusal) reads no more of the connection, holding it open,
// half-closing it while it drops what still comes, or closing it at once.
class RawUpstream {
 public:
  using Answer = std::function<std::string(const std::string& head)>;
  enum class Then { nextRequest, hold, halfClose, close };
  RawUpstream(Answer answer, bool readBody, Then then = Then::nextRequest)
      : answer_(std::move(answer)), readBody_(readBody), then_(then) {
    listener_ = httptest::listenLoopback(port);
    thread_ = std::thread([this] { serve(); });
  }
  ~RawUpstream() {
    stopping_ = true;
    shutdown(listener_, SHUT_RDWR);
    thread_.join();
    close(listener_);
  }
  std::vector<std::string> heads() {
    std::lock_guard lock(mutex_);
    return heads_;
  }
  uint16_t port = 0;

 private:
  void serve() {
    for (;;) {
      int fd = accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      timeval limit{5, 0};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      std::string pending;
      char buffer[65536];
      for (;;) {
        std::size_t end;
        while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
          ssize_t got = recv(fd, buffer, sizeof buffer, 0);
          if (got <= 0) break;
          pending.append(buffer, got);
        }
        if (end == std::string::npos) break;
        std::string head = pending.substr(0, end + 4);
        pending.erase(0, end + 4);
        {
          std::lock_guard lock(mutex_);
          heads_.push_back(head);
        }
        if (readBody_) {
          std::size_t at = head.find("Content-Length: ");
          std::size_t length = at == std::string::npos ? 0 : std::stoul(head.substr(at + 16));
          while (pending.size() < length) {
            ssize_t got = recv(fd, buffer, sizeof buffer, 0);
            if (got <= 0) break;
            pending.append(buffer, got);
          }
          pending.erase(0, std::min(length, pending.size()));
        }
        std::string bytes = answer_(head);
        sendAll(fd, bytes);
        if (then_ == Then::hold) {
          while (!stopping_) std::this_thread::sleep_for(10ms);
        } else if (then_ == Then::halfClose) {
          shutdown(fd, SHUT_WR);
          while (recv(fd, buffer, sizeof buffer, 0) > 0) {
          }
        }
        if (then_ != Then::nextRequest || stopping_) break;
      }
      close(fd);
      if (stopping_) return;
    }
  }

  Answer answer_;
  bool readBody_;
  Then then_;
  int listener_ = -1;
  std::thread thread_;
  std::atomic<bool> stopping_ = false;
  std::mutex mutex_;
  std::vector<std::string> heads_;
};

// A code-server stand-in that takes request bodies as they come (counting them) and streams a
// first piece and then nothing on /silent.
class StreamingUpstream {
 public:
  StreamingUpstream() {
    http::RouteOptions streamed;
    streamed.streamBody = true;
    server_.route(
        "/",
        [this](http::Request request) { return answer(this, std::move(request)); }, streamed);
    server_.listen(http::BindAddress::loopback);
  }
  ~StreamingUpstream() {
    never_.resolve(std::nullopt);
    server_.stop();
  }
  int port() const { return server_.port(); }
  std::atomic<std::size_t> received = 0;
  std::weak_ptr<int> silentAlive;

 private:
  static platform::Future<http::Response> answer(StreamingUpstream* self, http::Request request) {
    if (request.path == "/silent") {
      auto held = std::make_shared<int>(0);
      self->silentAlive = held;
      auto first = std::make_shared<bool>(true);
      platform::Promise<Chunk> never = self->never_;
      co_return http::Response::streamed(200, {}, [held, first, never]() {
        if (std::exchange(*first, false)) return platform::Future<Chunk>::ready(std::string("first"));
        return never.future();
      });
    }
    if (request.bodyReader) {
      while (Chunk piece = co_await request.bodyReader->next()) self->received += piece->size();
    }
    co_return http::Response::text(200, std::to_string(self->received.load()));
  }

  http::Server server_;
  platform::Promise<Chunk> never_;
};

class AgentHttpLimits : public AgentFixture {
 protected:
  std::string host() const { return "Host: 127.0.0.1:" + std::to_string(agent->port()) + "\r\n"; }
};

// A request that may not reach the agent (a foreign Host: DNS rebinding) is refused on its head:
// its 256 MiB body is neither read nor held.
TEST_F(AgentHttpLimits, AForeignRequestsBodyIsRefusedUnread) {
  start();
  constexpr std::size_t kBody = 256u * 1024 * 1024;
  std::ofstream("/proc/self/clear_refs") << "5";
  const std::size_t before = rawhttp::residentKiB("VmHWM:");
  std::string answer;
  const uint16_t port = static_cast<uint16_t>(agent->port());
  whileServing([&] {
    int fd = httptest::connectLoopback(port);
    sendAll(fd, "POST /projects/app/start HTTP/1.1\r\nHost: rebind.example:" +
                    std::to_string(port) + "\r\nContent-Length: " + std::to_string(kBody) +
                    "\r\n\r\n");
    // The refusal comes on the head, before any of the body; what is sent then is dropped.
    timeval limit{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char buffer[4096];
    ssize_t got = recv(fd, buffer, sizeof buffer, 0);
    if (got > 0) answer.assign(buffer, static_cast<std::size_t>(got));
    std::string piece(1 << 20, 'x');
    for (std::size_t sent = 0; sent < kBody && sendAll(fd, piece);) sent += piece.size();
    readToEnd(fd);
    close(fd);
  });
  const std::size_t growth = rawhttp::peakGrowthKiB(before);
  EXPECT_EQ(statusOf(answer), 403) << answer.substr(0, 200);
  EXPECT_LT(growth, 16u * 1024) << "peak resident memory grew by " << growth << " KiB";
  EXPECT_EQ(call("GET", "/health").status, 200);
}

// A large upload to a project goes on to code-server as it arrives, at code-server's pace,
// without the agent holding it; the agent answers other requests meanwhile.
TEST_F(AgentHttpLimits, ARelayedUploadStreamsWhileTheAgentAnswersOthers) {
  StreamingUpstream upstream;
  start();
  runInstance("shop", upstream.port());
  constexpr std::size_t kBody = 256u * 1024 * 1024;
  std::ofstream("/proc/self/clear_refs") << "5";
  const std::size_t before = rawhttp::residentKiB("VmHWM:");
  const uint16_t port = static_cast<uint16_t>(agent->port());
  std::string answer;
  std::atomic<bool> done = false;
  std::thread uploader([&] {
    int fd = httptest::connectLoopback(port);
    sendAll(fd, "POST /project/shop/upload HTTP/1.1\r\n" + host() + "Connection: close\r\n" +
                    "Content-Length: " + std::to_string(kBody) + "\r\n\r\n");
    std::string piece(1 << 20, 'u');
    for (std::size_t sent = 0; sent < kBody && sendAll(fd, piece);) sent += piece.size();
    answer = readToEnd(fd);
    close(fd);
    done = true;
    g_main_context_wakeup(nullptr);
  });
  EXPECT_TRUE(platform::pumpUntil([&] { return upstream.received > kBody / 8; }, 60s));
  EXPECT_FALSE(done.load());
  EXPECT_EQ(call("GET", "/health").status, 200);
  platform::pumpUntil([&] { return done.load(); }, 120s);
  uploader.join();
  const std::size_t growth = rawhttp::peakGrowthKiB(before);
  EXPECT_EQ(statusOf(answer), 200) << answer.substr(0, 200);
  EXPECT_TRUE(answer.ends_with(std::to_string(kBody))) << answer.substr(0, 300);
  EXPECT_LT(growth, 32u * 1024) << "peak resident memory grew by " << growth << " KiB";
}

// A download relayed from a code-server that sends as fast as the network takes, to curl, which
// reads as fast, and an upload from curl to a code-server that reads as fast, leave the main loop
// (the window's) its turns: a timer at the window's redraw priority keeps ticking meanwhile, and
// the agent keeps answering.
TEST_F(AgentHttpLimits, ARelayAtFullSpeedLeavesTheMainLoopItsTurns) {
  // At most 2 GiB, for a loop that never gives the main loop its turn.
  constexpr std::uint64_t kMost = 2ull << 30;
  const fs::path upload = home.path() / "upload";
  std::ofstream(upload, std::ios::binary).seekp(kMost - 1).put('\0');
  struct Case {
    const char* name;
    std::uint64_t upstreamSends;
    std::vector<std::string> curl;
  };
  start();
  for (const Case& c : {Case{"download", kMost, {}}, Case{"upload", 0, {"-T", upload.string()}}}) {
    SCOPED_TRACE(c.name);
    rawhttp::FastUpstream upstream(c.upstreamSends);
    runInstance("shop", upstream.port());
    testsupport::LoopGaps gaps;
    std::vector<std::string> arguments = c.curl;
    arguments.push_back(url("/project/shop/big"));
    // Until the timer has ticked 40 times.
    rawhttp::curlWhile(arguments, [&] { return gaps.ticks() >= 40; });
    const std::uint64_t moved = upstream.moved();
    EXPECT_GT(moved, 8u << 20) << "the relay did not go at speed";
    EXPECT_GE(gaps.ticks(), 40) << moved << " bytes went through with the loop held";
    EXPECT_LT(gaps.longestHeld(), 100ms)
        << "the main loop held for " << gaps.longestHeld().count() << " us of CPU (its longest gap "
        << gaps.longest().count() << " us), " << moved << " bytes";
    EXPECT_LT(gaps.longest(), 2s) << "the main loop waited (" << gaps.longest().count() << " us)";
    EXPECT_EQ(call("GET", "/health").status, 200);
  }
}

// The agent's own routes take small JSON bodies; a longer one is 413 (one announced longer is
// refused unread), and a length that is not one number is 400.
TEST_F(AgentHttpLimits, TheAgentsOwnRoutesTakeSmallBodiesAndOneFraming) {
  start();
  const uint16_t port = static_cast<uint16_t>(agent->port());
  struct Case {
    const char* name;
    std::string request;
    int status;
  } cases[] = {
      {"a small body", "POST /projects/app/stop HTTP/1.1\r\n" + host() +
                           "Content-Length: 2\r\nConnection: close\r\n\r\n{}",
       200},
      {"64 KiB and one byte", "POST /projects/app/stop HTTP/1.1\r\n" + host() +
                                  "Content-Length: 65537\r\nConnection: close\r\n\r\n" +
                                  std::string(65537, ' '),
       413},
      {"a length of 10 GB, unread", "POST /projects/app/start HTTP/1.1\r\n" + host() +
                                        "Content-Length: 10000000000\r\n\r\n",
       413},
      {"a chunked body past the limit",
       "POST /projects/app/stop HTTP/1.1\r\n" + host() +
           "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n10001\r\n" +
           std::string(0x10001, ' ') + "\r\n0\r\n\r\n",
       413},
      {"two lengths", "POST /projects/app/stop HTTP/1.1\r\n" + host() +
                          "Content-Length: 2\r\nContent-Length: 3\r\n\r\n{} ",
       400},
      {"a length that is no number", "POST /projects/app/stop HTTP/1.1\r\n" + host() +
                                         "Content-Length: 2x\r\n\r\n{}",
       400},
      {"a negative length", "POST /projects/app/stop HTTP/1.1\r\n" + host() +
                                "Content-Length: -1\r\n\r\n",
       400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(statusOf(httptest::rawExchange(port, c.request)), c.status);
  }
}

// Code-server that refuses a body after its head (and reads no more) is answered with its refusal,
// not a 502, whether it holds the connection or closes it.
TEST_F(AgentHttpLimits, CodeServersRefusalOfABodyReachesTheBrowser) {
  start();
  using Then = RawUpstream::Then;
  for (Then then : {Then::hold, Then::halfClose, Then::close}) {
    SCOPED_TRACE(static_cast<int>(then));
    RawUpstream upstream(
        [](const std::string&) {
          return std::string(
              "HTTP/1.1 413 Content Too Large\r\nContent-Length: 4\r\nConnection: close\r\n\r\nbig!");
        },
        false, then);
    runInstance("refusing", upstream.port);
    http::LocalClient browser;
    http::StreamedResponse answer = await(browser.send(
        "POST", url("/project/refusing/upload"), {{"Host", "127.0.0.1:" + std::to_string(agent->port())}},
        std::string(16u * 1024 * 1024, 'b')));
    EXPECT_EQ(answer.head.status, 413);
    EXPECT_EQ(*await(answer.body->next()), "big!");
  }
}

// The relay sends the browser one framing (a length beside a transfer coding is dropped), one
// Date, and code-server gets only the browser's headers and the relay's own: no Content-Type the
// browser did not send. A length that is not a plain number is code-server's fault: 502.
TEST_F(AgentHttpLimits, TheRelaySendsOneFramingAndOnlyTheHeadersThatCame) {
  start();
  RawUpstream upstream(
      [](const std::string& head) {
        if (head.starts_with("GET /negative")) {
          return std::string("HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n");
        }
        return std::string(
            "HTTP/1.1 200 OK\r\nDate: Tue, 01 Jan 2030 00:00:00 GMT\r\nContent-Length: 99\r\n"
            "Transfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n");
      },
      true);
  runInstance("shop", upstream.port);
  const uint16_t port = static_cast<uint16_t>(agent->port());
  std::string both = httptest::rawExchange(
      port, "POST /project/shop/both HTTP/1.1\r\n" + host() +
                "Content-Length: 3\r\nConnection: close\r\n\r\nabc");
  EXPECT_EQ(statusOf(both), 200) << both;
  // (The body came whole with its head: the agent frames it by its own length.)
  EXPECT_EQ(headerOf(both, "Content-Length"), "2") << both;
  EXPECT_FALSE(headerOf(both, "Transfer-Encoding")) << both;
  EXPECT_TRUE(both.ends_with("\r\n\r\nok")) << both;
  int dates = 0;
  EXPECT_EQ(headerOf(both, "Date", &dates), "Tue, 01 Jan 2030 00:00:00 GMT");
  EXPECT_EQ(dates, 1) << both;
  std::vector<std::string> seen = upstream.heads();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().find("Content-Type"), std::string::npos) << seen.back();
  EXPECT_NE(seen.back().find("Content-Length: 3\r\n"), std::string::npos) << seen.back();

  std::string negative = httptest::rawExchange(
      port, "GET /project/shop/negative HTTP/1.1\r\n" + host() + "Connection: close\r\n\r\n");
  EXPECT_EQ(statusOf(negative), 502) << negative;
}

// A streamed answer whose code-server goes silent (a long poll) ends code-server's request as soon
// as the browser goes, not at code-server's next byte.
TEST_F(AgentHttpLimits, ASilentRelayedStreamEndsWhenTheBrowserGoes) {
  StreamingUpstream upstream;
  start();
  runInstance("shop", upstream.port());
  std::string start;
  const uint16_t port = static_cast<uint16_t>(agent->port());
  whileServing([&] {
    int fd = httptest::connectLoopback(port);
    sendAll(fd, "GET /project/shop/silent HTTP/1.1\r\n" + host() + "\r\n");
    char buffer[512];
    while (start.find("first") == std::string::npos) {
      ssize_t got = recv(fd, buffer, sizeof buffer, 0);
      if (got <= 0) break;
      start.append(buffer, got);
    }
    close(fd);
  });
  EXPECT_NE(start.find("first"), std::string::npos) << start;
  auto gone = std::chrono::steady_clock::now();
  EXPECT_TRUE(platform::pumpUntil([&] { return upstream.silentAlive.expired(); }, 5s));
  EXPECT_LT(std::chrono::steady_clock::now() - gone, 1s);
}

// Code-server's own limits: an answer whose head never comes is 504 at the head time-out, and an
// answer that goes silent within its body breaks off at the idle time-out.
TEST_F(AgentHttpLimits, TheRelayGivesUpOnASilentCodeServer) {
  RawUpstream silent(
      [](const std::string& head) -> std::string {
        if (head.starts_with("GET /never")) return "";
        return "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nstart";
      },
      true);
  WorkspaceAgentProxyOptions options;
  options.upstreamHeadTimeout = 300ms;
  options.upstreamIdleTimeout = 300ms;
  WorkspaceAgentCodeServerProxy proxy(options);
  CodeServerInstance instance;
  instance.projectSlug = "shop";
  instance.upstreamPort = silent.port;
  instance.status = CodeServerInstance::kRunning;
  auto request = [](const std::string& path) {
    http::Request made;
    made.method = "GET";
    made.path = path;
    made.headers.add("Host", "127.0.0.1:9400");
    return made;
  };
  auto started = std::chrono::steady_clock::now();
  http::Response never =
      await(proxy.handle(instance, "/project/shop/", "shop", request("/project/shop/never"), true));
  EXPECT_EQ(never.status, 504);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1500ms);

  http::Response stalls =
      await(proxy.handle(instance, "/project/shop/", "shop", request("/project/shop/stalls"), true));
  ASSERT_EQ(stalls.status, 200);
  ASSERT_TRUE(stalls.bodySource);
  EXPECT_EQ(await(stalls.bodySource()), "start");
  started = std::chrono::steady_clock::now();
  EXPECT_EQ(httptest::failureKind(stalls.bodySource()), http::HttpErrorKind::timeout);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1500ms);
}

// Every answer of the agent, its pages and code-server's through it, may be framed only by its
// own origin; code-server's own stricter word stays.
TEST_F(AgentHttpLimits, PagesMayBeFramedOnlyByTheirOwnOrigin) {
  RawUpstream upstream(
      [](const std::string& head) {
        if (head.starts_with("GET /strict")) {
          return std::string("HTTP/1.1 200 OK\r\nX-Frame-Options: DENY\r\nContent-Length: 1\r\n\r\ns");
        }
        return std::string("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 4\r\n\r\npage");
      },
      true);
  start();
  runInstance("shop", upstream.port);
  for (const char* path : {"/", "/health", "/nowhere", "/project/shop/page"}) {
    SCOPED_TRACE(path);
    http::Response response = call("GET", path);
    EXPECT_EQ(response.headers.get("content-security-policy"), "frame-ancestors 'self'");
    EXPECT_EQ(response.headers.get("x-frame-options"), "SAMEORIGIN");
  }
  http::Response refused = call("GET", "/health", {{"Origin", "https://elsewhere.example"}});
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.headers.get("x-frame-options"), "SAMEORIGIN");
  EXPECT_EQ(call("GET", "/project/shop/strict").headers.getAll("x-frame-options"),
            std::vector<std::string>{"DENY"});
}

// In chromium: a page of another origin cannot frame the overview (nor a project's page), while
// the agent's own pages frame each other.
TEST_F(AgentHttpLimits, ChromiumRefusesToFrameTheAgentForAnotherOrigin) {
  std::string driverFolder = testsupport::testPath("ORVANTA_BROWSER_DRIVER_DIR");
  if (!fs::exists(fs::path(driverFolder) / "node_modules/playwright-core") ||
      !fs::exists("/usr/bin/chromium")) {
    GTEST_SKIP() << "chromium or playwright-core is missing: ./x test installs both";
  }
  RawUpstream upstream(
      [](const std::string& head) {
        std::string page = head.starts_with("GET /framer")
                               ? "<html><body><iframe id=f src=\"/project/shop/inner\"></iframe></body></html>"
                               : "<html><body><p id=inner>inner page</p></body></html>";
        return "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
               std::to_string(page.size()) + "\r\n\r\n" + page;
      },
      true);
  start();
  runInstance("shop", upstream.port);
  http::Server foreign;
  foreign.route("/", [this](http::Request request) {
    std::string target = url(request.path == "/project" ? "/project/shop/inner" : "/");
    return platform::Future<http::Response>::ready(http::Response::text(
        200, "<html><body><iframe id=f src=\"" + target + "\"></iframe></body></html>",
        "text/html"));
  });
  uint16_t foreignPort = foreign.listen(http::BindAddress::loopback, 0);
  platform::process::Command driver = platform::process::Command::program(
      {"node", driverFolder + "/framing_driver.mjs", std::to_string(agent->port()),
       std::to_string(foreignPort)});
  platform::process::RunOptions options;
  options.timeout = std::chrono::seconds(60);
  platform::process::RunResult result =
      await(platform::process::run(driver, options), std::chrono::seconds(70));
  foreign.stop();
  for (const std::string& line : result.stdoutLines) {
    if (line.rfind("fail", 0) == 0) ADD_FAILURE() << line;
  }
  EXPECT_TRUE(result.status.success()) << result.stdoutText() << "\n" << result.stderrText();
  EXPECT_EQ(result.stdoutLines.size(), 3u) << result.stdoutText();
}

// At a low limit of open files, relayed WebSockets (two descriptors each in the agent, a third
// here for code-server's end) stop at the agent's cap: the rest are answered 503 without a socket
// opened to code-server, and the agent goes on answering.
TEST_F(AgentHttpLimits, RelayedWebSocketsPastTheCapAreRefusedBeforeCodeServerIsAsked) {
  RecordingUpstream upstream;
  std::vector<std::shared_ptr<platform::http::WebSocket>> codeServerEnds;
  upstream.onWebSocket = [&codeServerEnds](std::shared_ptr<platform::http::WebSocket> socket) {
    codeServerEnds.push_back(std::move(socket));
  };
  const int atRest = openDescriptors();
  std::optional<rawhttp::DescriptorLimit> limit(std::in_place, static_cast<rlim_t>(atRest + 160));
  start();
  runInstance("shop", upstream.port());
  const uint16_t port = static_cast<uint16_t>(agent->port());
  constexpr int kUpgrades = 80;
  {
    rawhttp::HeldCrowd browsers(
        port, kUpgrades,
        "GET /project/shop/s HTTP/1.1\r\n" + host() +
            "Upgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
    const int relayed = browsers.count(101);
    EXPECT_GT(relayed, 0);
    EXPECT_LT(relayed, kUpgrades);
    EXPECT_EQ(browsers.count(503), kUpgrades - relayed);
    EXPECT_TRUE(platform::pumpUntil(
        [&] { return static_cast<int>(codeServerEnds.size()) >= relayed; }, 5s));
    EXPECT_EQ(static_cast<int>(codeServerEnds.size()), relayed);
    EXPECT_EQ(call("GET", "/health").status, 200);
  }
  codeServerEnds.clear();
  await(agent->dispose());
  limit.reset();
}

// At a limit of 64 descriptors above those open at rest, waves of clients (many more than the
// limit) are all answered, and the descriptors come back; relayed ones leave only the pool.
TEST_F(AgentHttpLimits, AtALowDescriptorLimitTheAgentAnswersEveryoneAndKeepsNothing) {
  RecordingUpstream upstream;
  const int atRest = openDescriptors();
  std::optional<rawhttp::DescriptorLimit> limit(std::in_place, static_cast<rlim_t>(atRest + 64));
  start();
  const uint16_t port = static_cast<uint16_t>(agent->port());
  const int started = openDescriptors();
  for (int wave = 0; wave < 3; ++wave) {
    EXPECT_EQ(crowd(port, 200, "GET /health HTTP/1.1\r\n" + host() + "Connection: close\r\n\r\n")
                  .answered,
              200);
  }
  EXPECT_TRUE(platform::pumpUntil([&] { return openDescriptors() <= started; }, 5s))
      << openDescriptors() - started << " more descriptors than at the start";
  EXPECT_EQ(call("GET", "/health").status, 200);
  await(agent->dispose());
  limit.reset();

  // Relayed (code-server here is in this process, so its side counts as well): what stays open
  // afterwards is the relay's pool of kept-alive connections, 32 at most, and code-server's ends.
  start();
  runInstance("shop", upstream.port());
  const uint16_t relayPort = static_cast<uint16_t>(agent->port());
  const int relayStarted = openDescriptors();
  EXPECT_EQ(crowd(relayPort, 200,
                  "GET /project/shop/x HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(relayPort) +
                      "\r\nConnection: close\r\n\r\n")
                .answered,
            200);
  EXPECT_TRUE(platform::pumpUntil([&] { return openDescriptors() <= relayStarted + 64; }, 5s))
      << openDescriptors() - relayStarted << " more descriptors than at the start";
}

class AgentHttpThroughTunnel : public tunneltest::TunnelFixture {};

// Each request through the tunnel comes on a connection of its own; none stays open afterwards.
TEST_F(AgentHttpThroughTunnel, RequestsThroughTheTunnelLeaveNoConnectionBehind) {
  startWorkspace();
  ASSERT_EQ(remote->connectionState(), RemoteDevelopmentTunnelConnectionState::connected);
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(await(sandbox.tunnelRequest(identity(), "GET", "/health", {}, "")).status, 200);
  }
  platform::pumpUntil([] { return false; }, 200ms);
  const int atRest = openDescriptors();
  for (int i = 0; i < 300; ++i) {
    ASSERT_EQ(await(sandbox.tunnelRequest(identity(), "GET", "/health", {}, "")).status, 200);
  }
  EXPECT_TRUE(platform::pumpUntil([&] { return openDescriptors() <= atRest + 2; }, 5s))
      << openDescriptors() - atRest << " more descriptors than at rest";
}

}  // namespace
}  // namespace orvanta
