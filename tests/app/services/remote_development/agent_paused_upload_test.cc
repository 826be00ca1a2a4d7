// A browser's upload that pauses while the relay sends it on, and code-server that closes, resets
// or answers meanwhile: the browser gets code-server's answer, or 502 for code-server gone, at
// once (not the 408 of its body's time-out a minute later), and the rest of its body is the
// agent's to read and drop or to close on, as for an early answer of the agent's own routes.
// Both the browser and code-server are raw sockets, so that the pause is held until the test
// releases it.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>

#include "tests/app/services/remote_development/agent_fixture.h"
#include "tests/platform/http/http_test_util.h"
#include "tests/platform/http/raw_clients.h"

namespace orvanta {
namespace {

using namespace std::chrono_literals;
using agenttest::AgentFixture;
using agenttest::LogLines;
using httptest::Leave;
using httptest::RawSocket;

// The part of the body the browser sends before it pauses ('u' is no hex digit: it counts the
// body's bytes in code-server's chunked coding too).
constexpr std::size_t kPart = 1024;

// How a body is framed, and how much of it is still to come at the pause.
struct Upload {
  const char* name;
  // After the head's other lines: the framing and the empty line.
  std::string framing;
  // The part's bytes as framed, and the rest of the body (none: so much that the agent closes).
  std::string part;
  std::optional<std::string> rest;
  // What code-server gets after the part's last byte (the end of its chunk).
  std::string tail;
};

const Upload kUploads[] = {
    {"a length, most of it to come", "Content-Length: 1048576\r\n\r\n", std::string(kPart, 'u'),
     std::nullopt, ""},
    {"a length, a little to come", "Content-Length: 2048\r\n\r\n", std::string(kPart, 'u'),
     std::string(2048 - kPart, 'u'), ""},
    {"chunked", "Transfer-Encoding: chunked\r\n\r\n", "400\r\n" + std::string(kPart, 'u') + "\r\n",
     std::nullopt, "\r\n"},
};

// What code-server does once it has the part, and what the browser gets then.
struct Act {
  const char* name;
  // Its answer (none: it answers nothing), then how it leaves (none: it holds the connection).
  std::optional<std::string> answer;
  std::optional<Leave> leave;
  int status;
  std::string body;
};

const Act kActs[] = {
    {"code-server closes", std::nullopt, Leave::fin, 502, "Code-Server nicht erreichbar."},
    {"code-server resets", std::nullopt, Leave::reset, 502, "Code-Server nicht erreichbar."},
    {"code-server refuses and closes",
     "HTTP/1.1 413 Content Too Large\r\nContent-Length: 4\r\nConnection: close\r\n\r\nbig!",
     Leave::fin, 413, "big!"},
    {"code-server answers and holds on", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nearly",
     std::nullopt, 200, "early"},
};

class AgentPausedUpload : public AgentFixture {
 protected:
  // An upload through the agent paused after its part, then `act` of code-server: the browser's
  // answer and what becomes of its connection.
  void pauseAndAct(const Upload& upload, const Act& act) {
    httptest::RawListener codeServerPort;
    runInstance("shop", codeServerPort.port);
    const std::string host = "127.0.0.1:" + std::to_string(agent->port());
    RawSocket browser(httptest::connectLoopback(static_cast<uint16_t>(agent->port())));
    browser.sendBytes("POST /project/shop/upload HTTP/1.1\r\nHost: " + host + "\r\n" +
                      upload.framing + upload.part);
    std::unique_ptr<RawSocket> codeServer = codeServerPort.accept();
    ASSERT_TRUE(codeServer);
    // The pause: code-server has the head and every byte of the part, and the agent waits for
    // more of the body.
    std::string head = codeServer->receiveUntil("\r\n\r\n");
    ASSERT_TRUE(head.starts_with("POST /upload HTTP/1.1\r\n")) << head;
    std::string body;
    while (std::count(body.begin(), body.end(), 'u') < static_cast<long>(kPart)) {
      std::string more = codeServer->receive(1);
      ASSERT_FALSE(more.empty()) << "code-server got " << body.size() << " bytes of the body";
      body += more;
    }
    ASSERT_EQ(codeServer->receive(upload.tail.size()), upload.tail);
    ASSERT_TRUE(platform::pumpUntil([&] { return browser.readByPeer(); }, 5s));

    const auto acted = std::chrono::steady_clock::now();
    if (act.answer) codeServer->sendBytes(*act.answer);
    if (act.leave) codeServer->leave(*act.leave);
    std::string answer = browser.receiveAnswer();
    const auto waited = std::chrono::steady_clock::now() - acted;
    EXPECT_EQ(rawhttp::statusOf(answer), act.status) << answer;
    EXPECT_TRUE(answer.ends_with("\r\n\r\n" + act.body)) << answer;
    // Well within the body's time-out of a minute, which the browser is not to blame for here.
    EXPECT_LT(waited, 10s) << std::chrono::duration_cast<std::chrono::milliseconds>(waited).count()
                           << " ms";
    // The rest of the body (RFC 9112 9.3, 9.6): a little is read and dropped and the connection
    // serves the browser's next request; more (or a chunked body) closes it after the answer.
    const bool closes = answer.find("\r\nConnection: close\r\n") != std::string::npos;
    EXPECT_EQ(closes, !upload.rest) << answer;
    if (upload.rest) {
      browser.sendBytes(*upload.rest + "GET /health HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
      std::string next = browser.receiveAnswer();
      EXPECT_EQ(rawhttp::statusOf(next), 200) << next;
      EXPECT_TRUE(next.ends_with("\r\n\r\n{\"ok\":true}")) << next;
    } else {
      EXPECT_TRUE(browser.closesWithNothingMore());
    }
    // code-server that holds on sees its connection end with the answer's.
    if (!act.leave) {
      EXPECT_TRUE(codeServer->closesWithNothingMore());
    }
  }
};

TEST_F(AgentPausedUpload, CodeServerThatClosesResetsOrAnswersIsHeardAtOnce) {
  start();
  LogLines log;
  // The descriptors the process makes at its first relay and keeps are made before the count.
  pauseAndAct(kUploads[0], kActs[0]);
  for (const Upload& upload : kUploads) {
    for (const Act& act : kActs) {
      SCOPED_TRACE(std::string(upload.name) + ": " + act.name);
      const int descriptors = rawhttp::openDescriptors();
      pauseAndAct(upload, act);
      if (HasFatalFailure()) return;
      // The browser's and code-server's ends are closed: the agent keeps no descriptor of either.
      EXPECT_TRUE(
          platform::pumpUntil([&] { return rawhttp::openDescriptors() == descriptors; }, 10s))
          << rawhttp::openDescriptors() - descriptors << " descriptors more than before";
    }
  }
  // code-server gone is its fault, not the browser's.
  EXPECT_TRUE(log.starting("[WorkspaceAgentProxy] the browser").empty());
  EXPECT_EQ(log.starting("[WorkspaceAgentProxy] HTTP proxy failed").size(),
            1 + 2 * std::size(kUploads));
}

}  // namespace
}  // namespace orvanta
