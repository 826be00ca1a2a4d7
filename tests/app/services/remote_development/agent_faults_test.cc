// Each fault of a request through the agent gets its own status, and a client's fault is no error
// of the agent's: malformed or broken bodies are 400 (or 408 for one that stops coming), on the
// relay and on the agent's own routes; code-server that cannot be reached is 502 and one that
// does not answer in time 504; failures that clients cause are recorded at info level, without
// flooding the log, and never as errors (which would send crash reports).

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/app/services/remote_development/agent_fixture.h"
#include "tests/platform/http/http_test_util.h"
#include "tests/platform/http/raw_clients.h"

namespace orvanta {
namespace {

using namespace std::chrono_literals;
using agenttest::AgentFixture;
using agenttest::await;
using agenttest::LogLines;
using agenttest::RecordingUpstream;
namespace http = platform::http;
using rawhttp::readToEnd;
using rawhttp::sendAll;
using rawhttp::statusOf;
using rawhttp::whileServing;

// A code-server stand-in that takes bodies as they come: counts the requests whose head has
// arrived, and answers what it read.
class UploadUpstream {
 public:
  UploadUpstream() {
    http::RouteOptions streamed;
    streamed.streamBody = true;
    server_.route(
        "/", [this](http::Request request) { return answer(this, std::move(request)); },
        streamed);
    server_.listen(http::BindAddress::loopback);
  }
  ~UploadUpstream() { server_.stop(); }
  int port() const { return server_.port(); }
  std::atomic<int> heads = 0;

 private:
  static platform::Future<http::Response> answer(UploadUpstream* self, http::Request request) {
    ++self->heads;
    std::optional<std::string> body = co_await request.readBody(64u * 1024 * 1024);
    co_return http::Response::text(200, std::to_string(body ? body->size() : 0));
  }

  http::Server server_;
};

// The records of a level at or above `level`.
std::size_t recordsAtLeast(const LogLines& log, int level) {
  std::size_t count = 0;
  for (const LogRecord& record : log.records) count += record.level >= level ? 1 : 0;
  return count;
}

// Closes a socket with a reset (no orderly close): a client that breaks off.
void reset(int fd) {
  linger abort{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  close(fd);
}

class AgentFaults : public AgentFixture {
 protected:
  std::string host() const { return "Host: 127.0.0.1:" + std::to_string(agent->port()) + "\r\n"; }
};

// 22 malformed chunked bodies, each a whole request that a lax reader would take, are 400 on the
// relay and on the start and stop routes (not 502 "Code-Server nicht erreichbar.", nor 500): the
// client's fault, recorded at info level once, never as an error.
TEST_F(AgentFaults, MalformedChunkedBodiesAreBadRequestsEverywhere) {
  RecordingUpstream upstream;
  start();
  runInstance("shop", upstream.port());
  const std::string data = "hello\r\n0\r\n\r\n";
  struct Case {
    const char* name;
    std::string body;
  } cases[] = {
      {"a size with 0x", "0x5\r\n" + data},
      {"a negative size", "-5\r\n" + data},
      {"a size with a plus", "+5\r\n" + data},
      {"a blank before the size", " 5\r\n" + data},
      {"a blank inside the size", "5 5\r\n" + data},
      {"a size past 64 bits", "10000000000000000\r\n" + data},
      {"a size of seventeen f", "fffffffffffffffff\r\n" + data},
      {"a size that is no hex number", "g\r\n" + data},
      {"no size at all", "\r\n" + data},
      {"NUL in the size", std::string("5\0\r\n", 4) + data},
      {"NUL in an extension's name", std::string("5;a\0b\r\n", 7) + data},
      {"NUL in an extension's value", std::string("5;a=b\0\r\n", 8) + data},
      {"CR in the size", "5\rx\r\n" + data},
      {"CR in an extension", "5;a\rb\r\n" + data},
      {"an extension over 4,096 bytes", "5;" + std::string(5000, 'e') + "\r\n" + data},
      {"a size line over 4,096 bytes", std::string(5000, '0') + "5\r\n" + data},
      {"chunk data missing", "5\r\nhel\r\n0\r\n\r\n"},
      {"chunk data running past its size", "5\r\nhelloXX\r\n0\r\n\r\n"},
      {"chunk data without its line end", "5\r\nhello0\r\n\r\n"},
      {"chunk data ended by a bare CR", "5\r\nhello\r0\r\n\r\n"},
      {"trailers over 16 KiB",
       "5\r\nhello\r\n0\r\nX-Padding: " + std::string(17000, 'p') + "\r\n\r\n"},
      {"NUL in the last chunk's extension", std::string("5\r\nhello\r\n0;a\0\r\n\r\n", 19)},
  };
  ASSERT_EQ(std::size(cases), 22u);
  LogLines log;
  const uint16_t port = static_cast<uint16_t>(agent->port());
  for (const char* path : {"/project/shop/upload", "/projects/shop/start", "/projects/shop/stop",
                           "/api/agent/projects/shop/start"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(path) + ": " + c.name);
      std::string answer = httptest::rawExchange(
          port, std::string("POST ") + path + " HTTP/1.1\r\n" + host() +
                    "Transfer-Encoding: chunked\r\n\r\n" + c.body);
      EXPECT_EQ(statusOf(answer), 400) << answer.substr(0, 300);
    }
  }
  EXPECT_EQ(recordsAtLeast(log, QnLogger::kWarning), 0u);
  EXPECT_EQ(log.starting("[WorkspaceAgentProxy] the browser's request failed").size(), 1u);
  EXPECT_EQ(log.starting("[WorkspaceAgent] a client's request failed").size(), 1u);
  // The agent goes on answering.
  EXPECT_EQ(call("GET", "/health").status, 200);
}

// A hundred uploads broken off with a reset while the relay sends them on: no error record (and
// so no crash report), and one info record for the lot; the same again after a quiet minute is
// one record that counts those left out.
TEST_F(AgentFaults, ResetUploadsAreRecordedOnceAtInfoLevel) {
  UploadUpstream upstream;
  start();
  runInstance("shop", upstream.port());
  const uint16_t port = static_cast<uint16_t>(agent->port());
  LogLines log;
  auto resetUploads = [&](int count) {
    whileServing([&] {
      for (int i = 0; i < count; ++i) {
        const int before = upstream.heads;
        int fd = rawhttp::connectClient(port);
        sendAll(fd, "POST /project/shop/upload HTTP/1.1\r\n" + host() +
                        "Content-Length: 1000000\r\n\r\n" + std::string(1000, 'u'));
        // Broken off once code-server has the request.
        auto deadline = std::chrono::steady_clock::now() + 10s;
        while (upstream.heads == before && std::chrono::steady_clock::now() < deadline) {
          std::this_thread::sleep_for(1ms);
        }
        reset(fd);
      }
    }, 120s);
  };
  const int atRest = rawhttp::openDescriptors();
  resetUploads(100);
  EXPECT_EQ(upstream.heads, 100);
  // Every relay has ended (its sockets closed, what it left for the loop done) before the clock
  // moves on: a relay still recording after the move would fall into the next minute.
  EXPECT_TRUE(platform::pumpUntil([&] { return rawhttp::openDescriptors() <= atRest; }, 10s));
  platform::pumpPending();
  EXPECT_EQ(recordsAtLeast(log, QnLogger::kWarning), 0u);
  std::vector<std::string> records = log.starting("[WorkspaceAgentProxy]");
  EXPECT_EQ(records.size(), 1u);
  for (const std::string& record : records) {
    EXPECT_EQ(record, "[WorkspaceAgentProxy] the browser went away before its answer was complete");
  }

  clock.advance(61s);
  resetUploads(1);
  EXPECT_TRUE(platform::pumpUntil(
      [&] { return log.starting("[WorkspaceAgentProxy]").size() == 2; }, 10s));
  records = log.starting("[WorkspaceAgentProxy]");
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1],
            "[WorkspaceAgentProxy] the browser went away before its answer was complete (99 more "
            "since the last such record)");
  EXPECT_EQ(recordsAtLeast(log, QnLogger::kWarning), 0u);
}

// Requests the agent refuses (another site's origin, a foreign host name) come at whatever rate a
// peer likes, each with its own path and headers: one record for the lot, at info level.
TEST_F(AgentFaults, RefusedRequestsAreRecordedOnceWhateverTheyVary) {
  start();
  const uint16_t port = static_cast<uint16_t>(agent->port());
  LogLines log;
  for (int i = 0; i < 100; ++i) {
    const std::string foreign = i % 2 == 0
        ? host() + "Origin: https://site" + std::to_string(i) + ".example\r\n"
        : "Host: attacker" + std::to_string(i) + ".example\r\n";
    std::string answer = httptest::rawExchange(
        port, "GET /health/" + std::to_string(i) + " HTTP/1.1\r\n" + foreign +
                  "Connection: close\r\n\r\n");
    ASSERT_EQ(statusOf(answer), 403) << answer.substr(0, 300);
  }
  EXPECT_EQ(recordsAtLeast(log, QnLogger::kWarning), 0u);
  std::vector<std::string> records = log.starting("[WorkspaceAgent] refused");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0],
            "[WorkspaceAgent] refused GET /health/0 from 127.0.0.1 (host 127.0.0.1:" +
                std::to_string(port) + ", origin https://site0.example, account " +
                std::to_string(geteuid()) + ")");
}

// Through a server of its own with a short body time-out: a relayed body that stops coming is 408;
// code-server that cannot be reached is 502, and one whose answer does not come in time 504, both
// with the unreachable text.
TEST_F(AgentFaults, EachRelayFailureHasItsOwnStatus) {
  UploadUpstream upload;
  http::Server gone;
  const uint16_t gonePort = gone.listen(http::BindAddress::loopback, 0);
  gone.stop();
  // Takes connections (the system's queue) and never answers.
  uint16_t silentPort = 0;
  const int silent = httptest::listenLoopback(silentPort);
  WorkspaceAgentProxyOptions options;
  options.upstreamHeadTimeout = 300ms;
  WorkspaceAgentCodeServerProxy proxy(options);
  http::ServerOptions serverOptions;
  serverOptions.bodyTimeout = 300ms;
  http::Server front(serverOptions);
  const std::map<std::string, int> ports = {
      {"upload", upload.port()}, {"gone", gonePort}, {"silent", silentPort}};
  http::RouteOptions streamed;
  streamed.streamBody = true;
  front.route(
      "/project",
      [&proxy, ports](http::Request request) {
        std::string slug = request.path.substr(9, request.path.find('/', 9) - 9);
        CodeServerInstance instance;
        instance.projectSlug = slug;
        instance.upstreamPort = ports.at(slug);
        instance.status = CodeServerInstance::kRunning;
        return proxy.handle(instance, "/project/" + slug + "/", slug, std::move(request), true);
      },
      streamed);
  const uint16_t port = front.listen(http::BindAddress::loopback, 0);
  LogLines log;
  struct Case {
    const char* name;
    std::string request;
    int status;
    std::string body;
  } cases[] = {
      {"a body that stops coming",
       "POST /project/upload/x HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nhello", 408, ""},
      {"code-server not listening",
       "GET /project/gone/x HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", 502,
       "Code-Server nicht erreichbar."},
      {"code-server silent",
       "GET /project/silent/x HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", 504,
       "Code-Server nicht erreichbar."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string answer = httptest::rawExchange(port, c.request);
    EXPECT_EQ(statusOf(answer), c.status) << answer;
    EXPECT_TRUE(answer.ends_with("\r\n\r\n" + c.body)) << answer;
  }
  // code-server's failures are errors of the relay; the browser's is not.
  EXPECT_EQ(log.starting("[WorkspaceAgentProxy] HTTP proxy failed").size(), 2u);
  EXPECT_EQ(log.starting("[WorkspaceAgentProxy] the browser's request failed: the request body "
                         "paused too long")
                .size(),
            1u);
  close(silent);
  front.stop();
}

}  // namespace
}  // namespace orvanta
