// The controller with the real code-server that ./x test installs (./x code-server; skipped
// without it), laid out as each of code-server's installs lays it out: only the relay's cookie
// opens the project, a stop frees its port and ends its session, and a code-server that ends at
// its start says why.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "platform/http/client/client.h"
#include "platform/process/proc_stat.h"
#include "tests/app/services/remote_development/code_server_fixture.h"
#include "tests/support/loopback_ports.h"
#include "tests/support/process_groups.h"

namespace orvanta {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::CodeServerLayout;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class RealCodeServerTest : public CodeServerFixture {
 protected:
  platform::http::Response get(const std::string& url, const std::optional<std::string>& cookie) {
    platform::http::Headers headers;
    if (cookie) headers.add("Cookie", *cookie);
    platform::http::RequestOptions options;
    options.followRedirects = false;
    options.timeout = 30s;
    return platform::runUntilComplete(platform::http::Client().get(url, headers, options));
  }
};

TEST_F(RealCodeServerTest, EveryLayoutOpensOnlyWithTheRelaysCookieAndAStopEndsIt) {
  struct Case {
    CodeServerLayout layout;
    std::string leader;  // how the session leader's program ends
  };
  for (const Case& t : {Case{CodeServerLayout::standalone, "/lib/code-server-4.100.3/lib/node"},
                        Case{CodeServerLayout::deb, "/usr/lib/code-server/lib/node"},
                        Case{CodeServerLayout::npm, "node"}}) {
    SCOPED_TRACE(testsupport::codeServerLayoutName(t.layout));
    if (std::optional<std::string> missing = useRealCodeServer(t.layout)) GTEST_SKIP() << *missing;
    auto c = controller();
    CodeServerInstance instance = start(*c, "42", "shop");
    std::string base = "http://127.0.0.1:" + std::to_string(instance.upstreamPort);
    std::string folder = *instance.workspacePath;
    pid_t pid = *instance.processId;
    std::vector<std::string> arguments = platform::process::readProcCommandLine(pid);
    ASSERT_FALSE(arguments.empty());
    EXPECT_TRUE(arguments[0].ends_with(t.leader)) << arguments[0];

    platform::http::Response anonymous = get(base + "/", std::nullopt);
    if (anonymous.status != 401) {
      EXPECT_EQ(anonymous.status, 302);
      EXPECT_THAT(anonymous.headers.get("Location").value_or(""), HasSubstr("login"));
    }
    std::optional<std::string> cookie = c->upstreamSessionCookie("42");
    ASSERT_TRUE(cookie);
    platform::http::Response page =
        get(base + "/?folder=" + platform::http::encodeUriComponent(folder), cookie);
    EXPECT_EQ(page.status, 200);
    EXPECT_THAT(page.body, HasSubstr("<head"));
    EXPECT_THAT(testsupport::readFile(Peer::logFile(*c, "42", "shop")),
                HasSubstr("HTTP server listening"));

    stop(*c, "42", "shop");
    EXPECT_TRUE(testsupport::waitForGroupGone(pid, 15s));
    EXPECT_FALSE(testsupport::loopbackPortListening(instance.upstreamPort));
  }
}

// A configuration file that code-server cannot read ends it at once; the start says so with
// code-server's own words, long before the wait would give up.
TEST_F(RealCodeServerTest, ABrokenConfigurationFailsTheStartAtOnceWithCodeServersReason) {
  if (std::optional<std::string> missing = useRealCodeServer(CodeServerLayout::standalone)) {
    GTEST_SKIP() << *missing;
  }
  testsupport::writeFile(home / ".config/code-server/config.yaml", "bind-addr: [oops\n");
  auto c = controller();
  auto began = std::chrono::steady_clock::now();
  std::string failure = startFailure(*c, "42", "shop");
  EXPECT_LT(std::chrono::steady_clock::now() - began, 45s) << "not the whole 90 s";
  EXPECT_THAT(failure, StartsWith("Code-Server hat nicht rechtzeitig geantwortet (Port " +
                                  std::to_string(firstPort) + ").\n"));
  EXPECT_THAT(failure, HasSubstr("config.yaml"));
  EXPECT_THAT(failure, HasSubstr("bind-addr: [oops"));
}

}  // namespace
}  // namespace orvanta
