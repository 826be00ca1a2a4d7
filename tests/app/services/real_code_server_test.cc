// The controller with the real code-server, where `./x code-server` installed it into
// build/code-server/ (skipped otherwise): only the relay's cookie opens it, and a stop frees its
// port and ends its session.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/http/client.h"
#include "tests/app/services/code_server_fixture.h"
#include "tests/support/loopback_ports.h"
#include "tests/support/process_groups.h"
#include "tests/support/test_paths.h"

namespace orvanta {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class RealCodeServerTest : public CodeServerFixture {
 protected:
  // GTEST_SKIP returns from SetUp, and gtest then leaves the test body out.
  void SetUp() override {
    fs::path bin = fs::path(testsupport::testPath("ORVANTA_REAL_CODE_SERVER_DIR")) / "bin";
    if (!fs::exists(bin / "code-server")) {
      GTEST_SKIP() << "no real code-server: run ./x code-server to install it into "
                   << bin.parent_path().string();
    }
    // With this copy gone and bin first on PATH, a code-server in /usr/local/bin or /usr/bin is
    // not picked before the installed one.
    fs::remove(home / ".local/bin/code-server");
    environment["PATH"] = bin.string() + ":/usr/local/bin:/usr/bin:/bin";
    readinessTimeout = 90s;
  }

  // Redirects are not followed, so a 302 to the login page is seen itself and not the answer of
  // the page behind it. Without a cookie no Cookie header is sent at all.
  platform::http::Response get(const std::string& url, const std::optional<std::string>& cookie) {
    platform::http::Headers headers;
    if (cookie) headers.add("Cookie", *cookie);
    platform::http::RequestOptions options;
    options.followRedirects = false;
    options.timeout = 30s;
    return platform::runUntilComplete(platform::http::Client().get(url, headers, options));
  }
};

TEST_F(RealCodeServerTest, OnlyTheRelaysCookieOpensTheProjectAndAStopEndsIt) {
  auto c = controller();
  CodeServerInstance instance = start(*c, "42", "shop");
  std::string base = "http://127.0.0.1:" + std::to_string(instance.upstreamPort);
  std::string folder = *instance.workspacePath;

  platform::http::Response anonymous = get(base + "/", std::nullopt);
  // Either refusal will do: a plain 401, or a 302 whose Location leads to the login.
  if (anonymous.status != 401) {
    EXPECT_EQ(anonymous.status, 302);
    EXPECT_THAT(anonymous.headers.get("Location").value_or(""), ::testing::HasSubstr("login"));
  }
  std::optional<std::string> cookie = c->upstreamSessionCookie("42");
  ASSERT_TRUE(cookie);
  platform::http::Response page =
      get(base + "/?folder=" + platform::http::encodeUriComponent(folder), cookie);
  EXPECT_EQ(page.status, 200);
  EXPECT_THAT(page.body, ::testing::HasSubstr("<head"));

  // The pid serves as the process group's id, so the wait after the stop covers child processes as
  // well. The port is checked once the group has gone, since until then a process could still hold
  // it.
  pid_t pid = *instance.processId;
  stop(*c, "42", "shop");
  EXPECT_TRUE(testsupport::waitForGroupGone(pid, 15s));
  EXPECT_FALSE(testsupport::loopbackPortListening(instance.upstreamPort));
}

}  // namespace
}  // namespace orvanta
