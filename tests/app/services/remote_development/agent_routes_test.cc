// The agent's HTTP interface in-process on loopback: the route table, who may talk to it, the
// lifecycle, and the relays to a recording upstream.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>

#include "app/utils/require_env.h"
#include "platform/http/websocket/websocket.h"
#include "platform/json/bounded_json.h"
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

// The tests use `start()`, `call()`, `url()`, `runInstance()` and the members `agent`, `config`,
// `controller` and `client` from the fixture. The agent object exists before `start()`, but it has
// no bound server until then, so a test asks for `agent->port()` after `start()`.
class AgentRoutes : public AgentFixture {};

// Walks one table of requests through a single agent with one running instance. The order of the
// rows matters: the stop comes last, because the relayed rows before it need "app" running.
TEST_F(AgentRoutes, RouteTable) {
  RecordingUpstream upstream;
  start();
  runInstance("app", upstream.port());
  // `location` is compared in each row, so `nullopt` there demands that the header is absent. In
  // `body`, `nullopt` skips the comparison, while "" demands an empty body.
  struct Case {
    const char* method;
    const char* path;
    int status;
    std::optional<std::string> location;
    std::optional<std::string> body;
  } cases[] = {
      {"GET", "/de/", 301, "/", ""},
      {"GET", "/en?x=1", 301, "/", ""},
      {"GET", "/xx", 404, std::nullopt, ""},
      {"GET", "/DE", 404, std::nullopt, ""},
      {"POST", "/", 404, std::nullopt, ""},
      {"GET", "/project/app", 301, "/project/app/", ""},
      {"POST", "/project/app?a=1", 301, "/project/app/?a=1", ""},
      {"GET", "/project/app?", 301, "/project/app/?", ""},
      {"GET", "/project/stopped", 301, "/project/stopped/", ""},
      {"GET", "/health", 200, std::nullopt, "{\"ok\":true}"},
      {"POST", "/health", 404, std::nullopt, ""},
      {"GET", "/project/app/x", 200, std::nullopt, "ok"},
      {"GET", "/project/stopped/x", 404, std::nullopt, ""},
      {"GET", "/project/web%20app/x", 404, std::nullopt, ""},
      {"GET", "/stable-abc/static/x.js", 200, std::nullopt, "ok"},
      {"GET", "/nowhere", 404, std::nullopt, ""},
      {"POST", "/projects/app/stop", 200, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    http::Response response = call(c.method, c.path);
    EXPECT_EQ(response.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(response.headers.get("location"), c.location) << c.path;
    if (c.body) {
      EXPECT_EQ(response.body, *c.body) << c.path;
    }
  }
  // The relayed requests lost their prefix only where they were routed by it.
  std::vector<std::string> paths;
  // Comparing the whole list also proves the negative: the redirects, the 404s, the health probe
  // and the stop never reached the upstream. "/project/app/x" arrives as "/x", and
  // "/stable-abc/static/x.js" arrives whole.
  for (const auto& seen : upstream.seen()) paths.push_back(seen.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"/x", "/stable-abc/static/x.js"}));
}

TEST_F(AgentRoutes, StatusListsEveryInstanceAndStopAnswersAPlaceholder) {
  start();
  // Nothing by this slug was started, yet the stop answers 200 with a full instance description
  // instead of an error.
  http::Response stopped = call("POST", "/api/agent/projects/never-ran/stop");
  ASSERT_EQ(stopped.status, 200);
  auto placeholder = platform::readJson(stopped.body);
  EXPECT_EQ(placeholder["status"], "stopped");
  EXPECT_EQ(placeholder["projectSlug"], "never-ran");
  EXPECT_EQ(placeholder["upstreamPort"], 9001);
  http::Response status = call("GET", "/status");
  EXPECT_EQ(status.headers.get("content-type"), "application/json; charset=utf-8");
  auto instances = platform::readJson(status.body)["instances"];
  // The test runs no instance itself, so the single row is the one the stop above left behind.
  // Without that earlier call the count would not hold.
  ASSERT_EQ(instances.size(), 1u);
  EXPECT_EQ(instances[0]["lastError"], nullptr);
  // The answer to a start carries `workspacePath`; the rows of the status listing must not.
  EXPECT_FALSE(instances[0].contains("workspacePath"));
}

// Each row is a start that cannot succeed. Refusals with a reason for the user are 409 with
// translated text, unusable bodies are 500, and slugs that decode to something that cannot be a
// project's name are 404.
TEST_F(AgentRoutes, StartAnswersTheRefusalsInTheRequestsLanguage) {
  WorkspaceProject shop;
  shop.id = "42";
  shop.slug = "shop";
  shop.name = "Shop";
  shop.path = (home / "workspace/shop").string();
  // Only "shop" is in the snapshot. "unknown" therefore ends at the missing project information,
  // while "shop" gets past that and ends at the missing tools.
  start({shop});
  // An empty `text` leaves the body unchecked. The rows fix the choice of language: German when
  // the request names none, `lang=en` in the query ahead of an Accept-Language of "fr", and
  // English for "pt-BR, en;q=0.1", where the later entry wins despite its low weight because the
  // first is passed over.
  struct Case {
    const char* path;
    http::Headers headers;
    std::string body;
    int status;
    std::string text;
  } cases[] = {
      // Known neither here nor to a configuration.
      {"/projects/unknown/start", {}, "", 409,
       "Lokale Projektinformationen fehlen. Bitte öffne die Orvanta App und aktualisiere die Projekte."},
      {"/projects/unknown/start?lang=en", {{"Accept-Language", "fr"}}, "", 409,
       "Local project information is missing. Open the Orvanta App and refresh the projects."},
      // code-server is not installed here: the tool is missing.
      {"/api/agent/projects/shop/start", {{"Accept-Language", "pt-BR, en;q=0.1"}},
       "{\"upstreamPort\":1}", 409,
       "Required tools are missing. Install them in the Orvanta App under Devtools: Code-Server, Orvanta Extension"},
      {"/projects/shop/start", {}, "not json", 500, ""},
      {"/projects/shop/start", {}, "{\"projectId\":7}", 500, ""},
      {"/projects/..%2F..%2Fetc/start", {}, "", 404, ""},
      {"/projects/%2E%2E/start", {}, "", 404, ""},
      {"/projects/a%00/start", {}, "", 404, ""},
  };
  for (const Case& c : cases) {
    http::Response response = call("POST", c.path, c.headers, c.body);
    EXPECT_EQ(response.status, c.status) << c.path << " " << c.body << ": " << response.body;
    if (!c.text.empty()) {
      EXPECT_EQ(response.body, c.text) << c.path;
    }
    // The wording of these errors is left open; the test asks only that the caller is told
    // something.
    if (c.status == 500) {
      EXPECT_FALSE(response.body.empty()) << c.path;
    }
  }
}

TEST_F(AgentRoutes, AnInvalidEscapeInTheSlugIsABadRequest) {
  // libsoup refuses a target whose escapes do not decode before any handler sees it.
  start();
  // Sent as raw bytes so that the malformed "%zz" reaches the server exactly as written, with no
  // client parsing or re-encoding the address first.
  std::string answer = httptest::rawExchange(
      static_cast<uint16_t>(agent->port()),
      "POST /projects/sh%zzop/start HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(agent->port()) +
          "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  // "HTTP/1.1 400" is 8 + 1 + 3 = 12 characters, so the comparison covers the status and leaves
  // the reason phrase open.
  EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 400") << answer;
}

// A port another window holds: the switch-on fails before it enables anything, so a later access
// change binds nothing (the new mode waits for the next switch-on); the reservation that a
// switch-on makes before the registration fails the same way and, released, leaves nothing bound.
TEST_F(AgentRoutes, ATakenPortFailsTheSwitchOnAndLeavesItOff) {
  // Port 0 lets the system pick a free port. `other` keeps listening on it until its `stop()`
  // below, which is what makes the port taken for the agent under test.
  http::Server other;
  uint16_t taken = other.listen(http::BindAddress::loopback, 0);
  WorkspaceAgentOptions options;
  options.port = taken;
  // The services are handed over as callbacks that return the fixture's own objects, so `session`
  // and `computer` have to outlive `blocked`.
  options.session = [this]() -> AuthSessionService& { return *session; };
  options.developerComputer = [this]() -> DeveloperComputerService& { return *computer; };
  // A second agent built on the fixture's services. The fixture's own agent is not started in this
  // test, so the checks on `taken` concern `blocked` alone.
  WorkspaceAgentService blocked(*controller, *contextService, *config, tunnel, options);
  // The two calls report the same failure differently: `reserveServer()` throws at once, while the
  // switch-on returns a future and the error appears when that is awaited.
  EXPECT_THROW(blocked.reserveServer(), http::HttpError);
  auto started = blocked.startLocalRemoteDevelopment(DeveloperWorkspaceSnapshot("", {}, {}));
  EXPECT_THROW(await(started), http::HttpError);
  EXPECT_FALSE(blocked.isServerRunning());
  EXPECT_FALSE(blocked.enabled());
  // From here on the port is free, so a failure to bind can no longer explain why nothing listens.
  other.stop();
  // The port came free: an access change still binds nothing.
  await(blocked.restartForNetworkAccessChange(DeveloperWorkspaceSnapshot("", {}, {})));
  EXPECT_FALSE(blocked.isServerRunning());
  EXPECT_FALSE(httptest::acceptsConnections(taken));
  // A reservation binds without enabling; released, it is gone.
  blocked.reserveServer();
  // Bound and enabled are separate states. A reservation sets the first without the second, and
  // the release undoes it only while the agent is not enabled.
  EXPECT_TRUE(blocked.isServerRunning());
  EXPECT_FALSE(blocked.enabled());
  await(blocked.releaseReservedServer());
  EXPECT_FALSE(blocked.isServerRunning());
  EXPECT_FALSE(httptest::acceptsConnections(taken));
  // The next switch-on keeps a reservation and enables the agent; a release then leaves it.
  blocked.reserveServer();
  await(blocked.startLocalRemoteDevelopment(DeveloperWorkspaceSnapshot("", {}, {})));
  EXPECT_TRUE(blocked.enabled());
  // The agent still has the port it was configured with, so the switch-on took over the reserved
  // server instead of moving to another port.
  EXPECT_EQ(blocked.port(), taken);
  await(blocked.releaseReservedServer());
  // The release just before was a call on an enabled agent. If it closed the server there, a late
  // release would cut off an agent already in use.
  EXPECT_TRUE(blocked.isServerRunning());
  await(blocked.stopLocalRemoteDevelopment());
  EXPECT_FALSE(blocked.isServerRunning());
  EXPECT_FALSE(blocked.enabled());
  EXPECT_FALSE(httptest::acceptsConnections(taken));
}

// Follows the fixture's agent from unbound to bound, through a repeated start, and back to
// unbound, checking both what the agent reports and whether the port really accepts connections.
TEST_F(AgentRoutes, LifecycleStates) {
  EXPECT_FALSE(agent->isServerRunning());
  EXPECT_FALSE(agent->enabled());
  // Local mode: startIfNeeded binds nothing.
  await(agent->startIfNeeded(std::nullopt));
  EXPECT_FALSE(agent->isServerRunning());
  start();
  EXPECT_TRUE(agent->enabled());
  EXPECT_FALSE(agent->autoStarted());
  // Kept in a variable because it is compared after the second start and probed again after the
  // stop, when the agent has no server of its own to ask about.
  int port = agent->port();
  EXPECT_TRUE(httptest::acceptsConnections(static_cast<uint16_t>(port)));
  // A second start keeps the bound server.
  start();
  EXPECT_EQ(agent->port(), port);
  await(agent->stopLocalRemoteDevelopment());
  EXPECT_FALSE(agent->isServerRunning());
  EXPECT_FALSE(httptest::acceptsConnections(static_cast<uint16_t>(port)));
  // Not enabled and not bound: the rebind does nothing.
  await(agent->restartForNetworkAccessChange(DeveloperWorkspaceSnapshot("", {}, {})));
  EXPECT_FALSE(agent->isServerRunning());
}

// --- Who may talk to the agent ---

std::string rawGet(int port, const std::string& path, const std::vector<std::string>& headers) {
  // Only the Connection header is added here. Host comes from the caller, so that a case can send
  // a wrong one or none at all, which an ordinary client would not do.
  std::string request = "GET " + path + " HTTP/1.1\r\n";
  for (const std::string& header : headers) request += header + "\r\n";
  request += "Connection: close\r\n\r\n";
  return httptest::rawExchange(static_cast<uint16_t>(port), request);
}

// Reads the three digits after "HTTP/1.1 ": in "HTTP/1.1 403 Forbidden" they are at offsets 9 to
// 11. An answer of 12 characters or fewer, such as an empty one, gives 0, which matches no
// expected status.
int statusOf(const std::string& answer) {
  return answer.size() > 12 ? std::stoi(answer.substr(9, 3)) : 0;
}

// The Host must be a loopback name with the agent's own port, whatever its letter case. The Origin
// may be absent; when present it must be the agent itself or one of the two gateway addresses set
// here, compared by scheme, host and port.
TEST_F(AgentRoutes, HostAndOriginMustNameTheAgent) {
  start();
  // The two settings stand for two origins, and rows below accept both. The path "/c/1/" plays no
  // part, since an Origin header carries none.
  await(config->setCloudOverviewUrl("https://gw.orvanta.example/c/1/"));
  await(config->setCloudPublicHostname("box.orvanta.example"));
  std::string port = std::to_string(agent->port());
  struct Case {
    std::vector<std::string> headers;
    int status;
  } cases[] = {
      {{"Host: 127.0.0.1:" + port}, 200},
      {{"Host: LOCALHOST:" + port}, 200},
      {{"Host: rebind.test:" + port}, 403},
      {{"Host: 127.0.0.1:9"}, 403},
      {{"Host: devbox:" + port}, 403},  // this computer's name only with allInterfaces
      {{"Host: 192.168.7.20:" + port}, 403},
      {{}, 400},  // HTTP/1.1 without a Host: libsoup refuses it itself
      {{"Host: 127.0.0.1:" + port, "Origin: http://127.0.0.1:" + port}, 200},
      {{"Host: 127.0.0.1:" + port, "Origin: http://localhost:" + port}, 200},
      {{"Host: 127.0.0.1:" + port, "Origin: http://127.0.0.1:9999"}, 403},
      {{"Host: 127.0.0.1:" + port, "Origin: null"}, 403},
      {{"Host: 127.0.0.1:" + port, "Origin: http://rebind.test:" + port}, 403},
      {{"Host: 127.0.0.1:" + port, "Origin: https://gw.orvanta.example"}, 200},
      {{"Host: 127.0.0.1:" + port, "Origin: https://box.orvanta.example"}, 200},
      {{"Host: 127.0.0.1:" + port, "Origin: http://box.orvanta.example"}, 403},
  };
  for (const Case& c : cases) {
    std::string answer = rawGet(agent->port(), "/health", c.headers);
    // The last header is the one that a row varies, so it is enough to identify the row in a
    // failure message.
    EXPECT_EQ(statusOf(answer), c.status) << (c.headers.empty() ? "no host" : c.headers.back());
  }
}

// The gateway's pages come from the overview URL as the settings give it: the stored one, or the
// public host name's, which for a host under the local gateway carries the gateway's port.
TEST_F(AgentRoutes, TheGatewaysOriginIsAcceptedInEveryFormOfItsOverviewUrl) {
  // Sets the local gateway's host and port for this scope only, so the results don't depend on the
  // values the test was built with.
  ScopedBuildValuesForTesting values({{"REMOTE_DEVELOPMENT_GATEWAY_LOCAL_HOST", "gw.local.test"},
                                      {"REMOTE_DEVELOPMENT_GATEWAY_LOCAL_PORT", "3005"}});
  start();
  // For example, "box.gw.local.test" lies under "gw.local.test", so its overview URL carries port
  // 3005 and the origin without that port is refused. "box.orvanta.example" lies elsewhere and
  // gets no port. A stored URL is accepted alongside the host name's own, and an explicit 443
  // equals the https default, so ":443" matches an origin without a port.
  struct Case {
    std::string storedUrl;  // "" for none
    std::string hostname;   // "" for none
    std::string origin;
    int status;
  } cases[] = {
      {"", "box.orvanta.example", "https://box.orvanta.example", 200},
      {"", "box.orvanta.example", "HTTPS://Box.Orvanta.Example", 200},
      {"", "box.orvanta.example", "https://box.orvanta.example:3005", 403},
      {"", "box.orvanta.example", "http://box.orvanta.example", 403},
      {"", "box.gw.local.test", "https://box.gw.local.test:3005", 200},
      {"", "box.gw.local.test", "https://box.gw.local.test", 403},
      {"", "  box.gw.local.test ", "https://box.gw.local.test:3005", 200},
      {"https://gw.orvanta.example/c/1/", "box.gw.local.test", "https://gw.orvanta.example", 200},
      {"https://gw.orvanta.example/c/1/", "box.gw.local.test", "https://box.gw.local.test:3005",
       200},
      {"https://gw.orvanta.example:443/", "", "https://gw.orvanta.example", 200},
      {"https://gw.orvanta.example:8443/", "", "https://gw.orvanta.example:8443", 200},
      {"https://gw.orvanta.example:8443/", "", "https://gw.orvanta.example", 403},
      {"", "", "https://box.gw.local.test:3005", 403},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.storedUrl + " | " + c.hostname + " | " + c.origin);
    // Both settings are written for every row, the empty ones too; otherwise a value from the row
    // before would still be in force. The agent is not restarted, so it must pick up the changed
    // settings while running.
    await(config->setCloudOverviewUrl(c.storedUrl));
    await(config->setCloudPublicHostname(c.hostname));
    std::string answer = rawGet(agent->port(), "/health",
                                {"Host: 127.0.0.1:" + std::to_string(agent->port()),
                                 "Origin: " + c.origin});
    EXPECT_EQ(statusOf(answer), c.status);
  }
  // Without the gateway's port no URL of its hosts can be formed, and none of their origins is
  // taken; other hosts are unaffected.
  ScopedBuildValuesForTesting noPort({{"REMOTE_DEVELOPMENT_GATEWAY_LOCAL_HOST", "gw.local.test"}});
  // `storedUrl` is not applied in this loop. The stored URL is still empty from the last row of
  // the table above, so a row appended there with a URL would change what is tested here.
  for (const Case& c : {Case{"", "box.gw.local.test", "https://box.gw.local.test:3005", 403},
                        Case{"", "box.orvanta.example", "https://box.orvanta.example", 200}}) {
    SCOPED_TRACE(c.hostname);
    await(config->setCloudPublicHostname(c.hostname));
    std::string answer = rawGet(agent->port(), "/health",
                                {"Host: 127.0.0.1:" + std::to_string(agent->port()),
                                 "Origin: " + c.origin});
    EXPECT_EQ(statusOf(answer), c.status);
  }
}

// Checks the refusal from both ends: the client sees a failure, and the upstream's records and the
// instance's state show that nothing happened behind it.
TEST_F(AgentRoutes, AForeignUpgradeIsRefusedBeforeAnyUpstreamContact) {
  RecordingUpstream upstream;
  start();
  runInstance("app", upstream.port());
  http::Headers foreign{{"Origin", "http://evil.example"}};
  auto refused = client.connectWebSocket(url("/project/app/stable-1"), foreign);
  // The server did answer, but not with a switch to WebSocket, which the client reports as a
  // protocol error and not as a failed connection.
  EXPECT_EQ(httptest::failureKind(refused), http::HttpErrorKind::protocol);
  http::Response post = call("POST", "/api/agent/projects/app/stop", foreign);
  EXPECT_EQ(post.status, 403);
  EXPECT_EQ(upstream.upgrades, 0);
  EXPECT_TRUE(upstream.seen().empty());
  // The refused stop must not have taken effect before its 403 was sent.
  EXPECT_EQ(controller->listInstances().front().status, "running");
}

TEST_F(AgentRoutes, OnTheLocalNetworkOnlyPeersOfThisComputersNetworksAreServed) {
  // Replaces the fixture's agent with one that has the wider network access, so it has to come
  // before `start()`.
  makeAgent(RemoteDevelopmentNetworkAccess::allInterfaces);
  start();
  // The account that owns the client's socket, for a client on this computer.
  const std::optional<uid_t> own = geteuid();
  // Any uid other than the test's own will do; no account needs to exist under it, as the number
  // is only compared.
  const std::optional<uid_t> another = geteuid() + 1;
  // Two rules meet here. A peer at one of this computer's own addresses is judged by the account
  // that owns its socket, and an unknown owner counts as a refusal. A peer elsewhere has no owner
  // to show and is judged by its network. The Host has to name this computer in both cases.
  struct Case {
    const char* peer;
    const char* host;
    std::optional<uid_t> owner;
    bool allowed;
  } cases[] = {
      {"127.0.0.1", "127.0.0.1", own, true},
      {"127.0.0.1", "127.0.0.1", another, false},
      {"127.0.0.1", "127.0.0.1", std::nullopt, false},  // its owner could not be told
      {"192.168.7.20", "devbox", another, false},       // this computer's own address
      {"192.168.7.99", "devbox", std::nullopt, true},
      {"192.168.7.99", "devbox.local", std::nullopt, true},
      {"192.168.7.99", "192.168.7.20", std::nullopt, true},
      {"192.168.8.1", "devbox", std::nullopt, false},  // another network
      {"100.64.0.9", "devbox", std::nullopt, false},   // a subnet that is not private
      {"8.8.8.8", "devbox", std::nullopt, false},
      {"", "devbox", std::nullopt, false},
      {"192.168.7.99", "rebind.test", std::nullopt, false},
  };
  for (const Case& c : cases) {
    http::Request request;
    request.method = "GET";
    request.path = "/health";
    request.remoteAddress = c.peer;
    request.peerOwner = c.owner;
    request.headers.add("Host", std::string(c.host) + ":" + std::to_string(agent->port()));
    EXPECT_EQ(WorkspaceAgentTestPeer::isAllowed(*agent, request), c.allowed)
        << c.peer << " " << c.host << " " << (c.owner ? std::to_string(*c.owner) : "no owner");
  }
  // Live, on loopback.
  EXPECT_EQ(call("GET", "/health").status, 200);
}

// Another account of this computer reaches the agent on loopback as the user's own programs do,
// and is refused whatever it asks: nothing is relayed (the relay signs in to code-server for its
// client), started, stopped or upgraded, and the refusal is recorded once, without the query. The
// same requests from the user's own account get their answers.
TEST_F(AgentRoutes, AnotherAccountOfThisComputerIsRefused) {
  // Changing to another uid needs root, so without it the test is skipped instead of passing
  // without having checked anything.
  if (geteuid() != 0) {
    GTEST_SKIP() << "a child takes another account only when the test runs as root (it runs as "
                 << geteuid() << ")";
  }
  RecordingUpstream upstream;
  start();
  // The instance gets a session secret, so a relayed request would be signed in to code-server on
  // the client's behalf.
  runInstance("app", upstream.port(), std::nullopt, std::string("session-secret"));
  const uint16_t port = static_cast<uint16_t>(agent->port());
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  const std::string empty = "Content-Length: 0\r\nConnection: close\r\n\r\n";
  // `ownStatus` is what the user's own account gets for the same bytes. None of them is 403, so
  // the second pass proves that the account caused the refusals. The start's 409 is an answer from
  // the start itself, not from the access check.
  struct Case {
    const char* name;
    std::string request;
    int ownStatus;
  } cases[] = {
      {"a relayed path",
       "GET /project/app/vscode-remote-resource?path=/home/user/secret.txt HTTP/1.1\r\n" + host +
           "Connection: close\r\n\r\n",
       200},
      {"the health probe", "GET /health HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n", 200},
      {"a start", "POST /projects/app/start HTTP/1.1\r\n" + host + empty, 409},
      {"a WebSocket upgrade",
       "GET /project/app/stable-1 HTTP/1.1\r\n" + host +
           "Upgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n",
       101},
      {"a stop", "POST /api/agent/projects/app/stop HTTP/1.1\r\n" + host + empty, 200},
  };
  // The usual uid of "nobody". It serves here because it differs from root, under which the test
  // runs.
  constexpr uid_t kNobody = 65534;
  rawhttp::CrowdOrigin another;
  another.prepare = rawhttp::asAccount(kNobody);
  // Created before the first refused request, so that its line is among those collected.
  LogLines log;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A crowd of one: a single client, running under the other account, sends the row's request
    // and must be answered with 403.
    rawhttp::HeldCrowd client(port, 1, c.request, another);
    EXPECT_EQ(client.count(403), 1);
  }
  EXPECT_TRUE(upstream.seen().empty());
  EXPECT_EQ(upstream.upgrades, 0);
  EXPECT_EQ(controller->listInstances().front().status, "running");
  // All five rows were refused, yet one line is expected, describing the first. Its query
  // "?path=/home/user/secret.txt" must be missing from the line, because a query can hold private
  // data.
  EXPECT_EQ(log.starting("[WorkspaceAgent] refused"),
            std::vector<std::string>{
                "[WorkspaceAgent] refused GET /project/app/vscode-remote-resource from 127.0.0.1 "
                "(host 127.0.0.1:" + std::to_string(port) + ", origin none, account " +
                std::to_string(kNobody) + ")"});

  // The same rows again without the change of account. The stop has to stay last, since the
  // relayed path and the upgrade need the instance running.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rawhttp::HeldCrowd client(port, 1, c.request);
    EXPECT_EQ(client.count(c.ownStatus), 1);
  }
  std::vector<std::string> relayed;
  for (const agenttest::Seen& seen : upstream.seen()) relayed.push_back(seen.path);
  // Of the five requests two belong to code-server; the health probe, the start and the stop are
  // answered by the agent itself. The list also shows that nothing from the first pass arrived
  // late.
  EXPECT_EQ(relayed, (std::vector<std::string>{"/vscode-remote-resource", "/stable-1"}));
  EXPECT_EQ(upstream.upgrades, 1);
  EXPECT_EQ(controller->listInstances().front().status, "stopped");
}

// --- The relays ---

TEST_F(AgentRoutes, TheHttpRelayRewritesHeadersBothWays) {
  RecordingUpstream upstream;
  start();
  // Both values hold characters that need escaping: the comma in the secret must become "%2C" in
  // the cookie, and the "</script>" in the folder must be encoded in the redirect.
  runInstance("shop", upstream.port(), std::string("/w/</script>shop"), std::string("s,cret"));
  // The client brings its own `code-server-session` cookie and the agent's address as Origin. The
  // first must be dropped for the relay's value, the second accepted and then translated for the
  // upstream.
  http::Response moved = call("GET", "/project/shop/moved",
                              {{"Cookie", "a=1; code-server-session=forged"},
                               {"Accept-Encoding", "gzip"},
                               {"Origin", url("")}});
  EXPECT_EQ(moved.status, 302);
  EXPECT_EQ(moved.headers.get("location"), "/project/shop/login");
  // The Expires dates contain commas, so joining the two cookies into one header and splitting
  // them again would damage them. They must arrive as two separate values.
  EXPECT_EQ(moved.headers.getAll("set-cookie"),
            (std::vector<std::string>{"a=1; Expires=Wed, 21 Oct 2026 07:28:00 GMT; Path=/",
                                      "b=2; Expires=Thu, 22 Oct 2026 07:28:00 GMT"}));
  ASSERT_EQ(upstream.seen().size(), 1u);
  const agenttest::Seen& seen = upstream.seen().front();
  EXPECT_EQ(seen.path, "/moved");
  EXPECT_EQ(seen.headers.get("cookie"), "a=1; code-server-session=s%2Ccret");
  // `getAll` shows that the client's "gzip" was replaced and not merely followed by a second
  // header. The relay inserts its script into the page as text, which a compressed body would not
  // allow.
  EXPECT_EQ(seen.headers.getAll("accept-encoding"), std::vector<std::string>{"identity"});
  // Host and Origin both name the upstream, so code-server sees a request from its own origin. The
  // address the browser used survives in the forwarded headers.
  EXPECT_EQ(seen.headers.get("host"), "127.0.0.1:" + std::to_string(upstream.port()));
  EXPECT_EQ(seen.headers.get("origin"), "http://127.0.0.1:" + std::to_string(upstream.port()));
  EXPECT_EQ(seen.headers.get("x-forwarded-prefix"), "/project/shop/");
  EXPECT_EQ(seen.headers.get("x-forwarded-host"), "127.0.0.1:" + std::to_string(agent->port()));

  // The bare project address goes to the folder's; the start page gets the folder script.
  http::Response bare = call("GET", "/project/shop/");
  EXPECT_EQ(bare.status, 302);
  EXPECT_EQ(bare.headers.get("location"), "/project/shop/?folder=%2Fw%2F%3C%2Fscript%3Eshop");
}

TEST_F(AgentRoutes, TheStartPageGetsTheFolderScriptWithItsLength) {
  RecordingUpstream upstream;
  start();
  runInstance("shop", upstream.port(), std::string("/w/shop"));
  const std::string page = "<html><head><title>code</title></head><body>x</body></html>";
  upstream.startPage = page;
  // A POST of the project's address reaches code-server's start page "/" (a GET or HEAD is sent
  // to the folder's address first), without the folder in its own address.
  http::Response relayed = call("POST", "/project/shop/");
  // The expectation comes from the relay's own function, so this test covers when it is applied
  // and with which length, not the script's wording. The assertion that follows makes sure the
  // function really changed the page; otherwise the comparison would prove nothing.
  std::string rewritten = WorkspaceAgentCodeServerProxy::injectWorkspaceFolderBootstrap(page, "/w/shop");
  ASSERT_NE(rewritten, page);
  EXPECT_EQ(relayed.status, 200);
  EXPECT_EQ(relayed.body, rewritten);
  // The length must be that of the rewritten page. With the upstream's smaller number the client
  // would cut the page off before its end.
  EXPECT_EQ(relayed.headers.get("content-length"), std::to_string(rewritten.size()));
  EXPECT_EQ(upstream.seen().back().path, "/");
  // The client sent no query; the relay added the folder on the way to code-server.
  EXPECT_EQ(upstream.seen().back().query, "folder=%2Fw%2Fshop");
  // With the folder in the address the page is code-server's own.
  http::Response unchanged = call("POST", "/project/shop/?folder=%2Fw%2Fshop");
  EXPECT_EQ(unchanged.body, page);
  EXPECT_EQ(unchanged.headers.get("content-length"), std::to_string(page.size()));
  // Another page (not "/") gets no script.
  EXPECT_EQ(call("GET", "/project/shop/page").body.find("orv-workspace-folder-bootstrap"),
            std::string::npos);

  // A page of the limit (16 MiB) is still rewritten; one byte more goes through unchanged, with
  // its own length.
  const std::size_t limit = WorkspaceAgentProxyOptions().startPageLimit;
  for (std::size_t size : {limit, limit + 1}) {
    SCOPED_TRACE(size);
    // "<html><head>" is 12 characters, so filling with `size - 12` makes the page exactly `size`
    // bytes, on the limit or one past it.
    std::string large = "<html><head>" + std::string(size - 12, 'p');
    upstream.startPage = large;
    http::Response answer = call("POST", "/project/shop/");
    EXPECT_EQ(answer.status, 200);
    std::string expected =
        size <= limit ? WorkspaceAgentCodeServerProxy::injectWorkspaceFolderBootstrap(large, "/w/shop")
                      : large;
    EXPECT_EQ(answer.body.size(), expected.size());
    // Compared inside EXPECT_TRUE so that a failure does not print two pages of 16 MiB each.
    EXPECT_TRUE(answer.body == expected);
    EXPECT_EQ(answer.headers.get("content-length"), std::to_string(expected.size()));
  }
}

TEST_F(AgentRoutes, ACodeServerThatDoesNotListenIs502) {
  start();
  http::Server gone;
  // Listening and stopping at once yields a port number that was free a moment ago, so a
  // connection to it is refused quickly instead of timing out.
  uint16_t port = gone.listen(http::BindAddress::loopback, 0);
  gone.stop();
  runInstance("gone", port);
  http::Response response = call("GET", "/project/gone/x");
  EXPECT_EQ(response.status, 502);
  EXPECT_EQ(response.body, "Code-Server nicht erreichbar.");
  // The upgrade fails like any other request to this instance: the agent answers over HTTP instead
  // of accepting the socket and then closing it.
  auto refused = client.connectWebSocket(url("/project/gone/socket"));
  EXPECT_EQ(httptest::failureKind(refused), http::HttpErrorKind::protocol);
}

TEST_F(AgentRoutes, ALargeDownloadStreamsAtTheReadersPace) {
  RecordingUpstream upstream;
  // 256 MiB is far more than the socket buffers on both hops can absorb, so an upstream that got
  // through it early would show that the relay reads without waiting for its client.
  upstream.bigBytes = 256u * 1024 * 1024;
  start();
  runInstance("shop", upstream.port());
  http::StreamedResponse answer = await(client.send("GET", url("/project/shop/big")));
  EXPECT_EQ(answer.head.status, 200);
  EXPECT_EQ(answer.head.headers.get("content-length"), std::to_string(upstream.bigBytes));
  std::size_t received = 0;
  for (int i = 0; i < 16; ++i) received += await(answer.body->next())->size();
  // The condition never holds, so this simply runs the event loop for 300 ms while nobody reads. A
  // relay without back pressure would use that time to pull in far more than the bound below
  // allows: 416 pieces of 64 KiB are 26 MiB, about a tenth of the body.
  platform::pumpUntil([] { return false; }, 300ms);
  // The upstream runs only a few pieces (socket buffers on both hops) ahead of the reader.
  EXPECT_LT(*upstream.bigPieces, 16u + 400u);
  // A browser that goes away mid-body closes the upstream within a second.
  answer.body.reset();
  auto dropped = std::chrono::steady_clock::now();
  // `bigAlive` expires once the upstream has let go of the body it was sending. The wait allows 5
  // s although the limit is 1 s, so a slow close and a missing one fail differently.
  EXPECT_TRUE(platform::pumpUntil([&] { return upstream.bigAlive.expired(); }, 5s));
  EXPECT_LT(std::chrono::steady_clock::now() - dropped, 1s);
  // The transfer was abandoned, not finished in the background: less than half of the body, 128
  // MiB, was ever produced.
  EXPECT_LT(*upstream.bigPieces * 64 * 1024, upstream.bigBytes / 2);
}

TEST_F(AgentRoutes, WebSocketsRelayInOrderWithTheirCloseCodes) {
  RecordingUpstream upstream;
  start();
  runInstance("shop", upstream.port(), std::string("/w/shop"), std::string("secret"));
  auto socket = await(client.connectWebSocket(url("/project/shop/stable-1234?reconnectionToken=x"),
                                              {{"Sec-WebSocket-Protocol", "chat"},
                                               {"Cookie", "theme=dark"}}));
  // An ASSERT, because the lines below index the first entry.
  ASSERT_EQ(upstream.seen().size(), 1u);
  EXPECT_EQ(upstream.seen()[0].path, "/stable-1234");
  EXPECT_EQ(upstream.seen()[0].query, "reconnectionToken=x");
  // The browser's cookie is kept and the session cookie is appended to it.
  EXPECT_EQ(upstream.seen()[0].headers.get("cookie"), "theme=dark; code-server-session=secret");
  EXPECT_FALSE(upstream.seen()[0].headers.contains("sec-websocket-protocol"));

  constexpr int kMessages = 10000;
  // Everything is sent before the first echo is read, so the messages pile up on the way and any
  // reordering or loss under load shows. Text and binary alternate, which would also reveal a lost
  // message type. Message 9, for instance, is binary: 1 + 9 % 7 = 3 bytes of value 9.
  for (int i = 0; i < kMessages; ++i) {
    if (i % 2 == 0) {
      socket->sendText("t" + std::to_string(i));
    } else {
      socket->sendBinary(std::string(1 + i % 7, static_cast<char>(i % 256)));
    }
  }
  std::string big(8u * 1024 * 1024, 'q');
  // One message of 8 MiB behind the many small ones: it must pass whole and must not overtake
  // them.
  socket->sendBinary(big);
  platform::Stream<http::WebSocketMessage> messages = socket->messages();
  for (int i = 0; i < kMessages; ++i) {
    std::optional<http::WebSocketMessage> message = await(messages.next());
    ASSERT_TRUE(message) << i;
    if (i % 2 == 0) {
      ASSERT_EQ(*message, http::WebSocketMessage::text("t" + std::to_string(i)));
    } else {
      ASSERT_EQ(*message, http::WebSocketMessage::binary(std::string(1 + i % 7, static_cast<char>(i % 256))));
    }
  }
  std::optional<http::WebSocketMessage> large = await(messages.next());
  ASSERT_TRUE(large);
  EXPECT_EQ(large->data.size(), big.size());

  // code-server closes with a code and reason: the browser gets both.
  socket->sendText("close 4000 replaced");
  // The end of the stream, with no further message: the command itself is not echoed.
  EXPECT_EQ(await(messages.next()), std::nullopt);
  await(socket->closed());
  EXPECT_EQ(socket->closeCode(), 4000);
  EXPECT_EQ(socket->closeReason(), "replaced");
}

TEST_F(AgentRoutes, WebSocketClosesPassBothWays) {
  RecordingUpstream upstream;
  start();
  runInstance("shop", upstream.port());
  // The upstream takes the text as an order to close with that code and reason. A plain "close"
  // carries no code, and the browser's side must then report none instead of an invented one.
  struct Case {
    std::string command;
    std::optional<uint16_t> code;
    std::string reason;
  } cases[] = {{"close 1000 bye", 1000, "bye"}, {"close 4000 replaced", 4000, "replaced"},
               {"close", std::nullopt, ""}};
  for (const Case& c : cases) {
    // Each row ends its socket, so each needs a new connection.
    auto socket = await(client.connectWebSocket(url("/project/shop/s")));
    socket->sendText(c.command);
    await(socket->closed());
    EXPECT_EQ(socket->closeCode(), c.code) << c.command;
    EXPECT_EQ(socket->closeReason(), c.reason) << c.command;
  }
  // The browser's close reaches code-server with its code: the echo's socket ends.
  auto socket = await(client.connectWebSocket(url("/project/shop/s")));
  // Now the close starts at the client's end. Waiting for `closed()` shows that the closing
  // handshake is completed and not left hanging in the relay.
  socket->close(4001, "tab closed");
  await(socket->closed());
  EXPECT_EQ(socket->closeCode(), 4001);
}

}  // namespace
}  // namespace orvanta
