// The agent's calls to the workspace's own backend (workspace mode), against the sandbox: the
// configuration, the heartbeat with Tailscale's address (stub commands), the code-server status,
// the gateway sync and its retries on the test clock, and the tunnel it then starts.

#include <gtest/gtest.h>

#include "platform/json/bounded_json.h"
#include "tests/app/services/remote_development/agent_fixture.h"
#include "tests/support/scoped_env.h"
#include "tests/support/stub_commands.h"
#include "tools/sandbox/sandbox.h"

namespace orvanta {
namespace {

using namespace std::chrono_literals;
using agenttest::AgentFixture;
using agenttest::await;
using Peer = WorkspaceAgentTestPeer;
namespace http = platform::http;
namespace fs = std::filesystem;
using nlohmann::json;

// The id in its trimmed form. The context file holds it with blanks around it, while request paths
// and tunnel identities use this one, so the agent has to trim it for the requests to be found.
constexpr char kWorkspace[] = "ws-nordlicht-1";

// Starts in local mode; workspaceMode switches a test over to the sandbox. The agent gets its
// Tailscale candidates and backend timeout through changeAgentOptions, so a test that changes
// tailscale or backendTimeout has to call makeAgent again before the change counts.
class AgentBackend : public AgentFixture {
 protected:
  void SetUp() override {
    AgentFixture::SetUp();
    sandbox.start();
    changeAgentOptions = [this](WorkspaceAgentOptions& options) {
      options.tailscaleCandidates = tailscale;
      options.backendTimeout = backendTimeout;
    };
  }
  void TearDown() override {
    // The tunnel goes first, while the sandbox it is connected to still runs.
    await(tunnel.stop());
    AgentFixture::TearDown();
    sandbox.stop();
    // A request the sandbox held (a hanging fault) fails once it has gone: within this case, not
    // in the log of the next.
    platform::settlePendingWork(std::chrono::seconds(5));
  }
  // Workspace mode on the sandbox, with the token file holding `token` (none: no file).
  void workspaceMode(std::optional<std::string> token) {
    // The files come first, then the context service on their folder, then an agent built on it.
    // The token file of an earlier call is removed, so nullopt means no file even then.
    const fs::path folder = home / ".config/orvanta";
    testsupport::writeFile(folder / "workspace-context.json",
                           json{{"workspaceOrvantaId", std::string(" ") + kWorkspace + " "},
                                {"backendUrl", sandbox.baseUrl()}}
                               .dump());
    fs::remove(folder / "workspace-agent.token");
    if (token) testsupport::writeFile(folder / "workspace-agent.token", *token);
    contextService = std::make_unique<WorkspaceContextService>(folder.string() + "/");
    contextService->parseLaunchArguments({"--workspace-mode"});
    makeAgent(RemoteDevelopmentNetworkAccess::cloud);
  }
  std::string token() const { return sandbox.workspaceAgentToken(kWorkspace); }
  std::string path(const std::string& endpoint) const {
    return std::string("/workspace-agent/") + kWorkspace + "/" + endpoint;
  }
  // Holds the requests in order of arrival since the sandbox started, so the indexes and counts in
  // a test add up over all its steps.
  std::vector<sandbox::RecordedRequest> requests(const std::string& endpoint) const {
    return sandbox.requests(path(endpoint));
  }

  sandbox::Sandbox sandbox;
  testsupport::StubCommands stubs{home / "stubs", home / "calls"};
  // A path with nothing behind it, so that a Tailscale installed on the machine cannot put an
  // address into the heartbeat bodies.
  std::vector<std::string> tailscale{(home / "no-tailscale").string()};
  // Runs in real time, unlike the test clock; the tests that wait for a hanging request to fail
  // lower it to 300 ms.
  std::chrono::milliseconds backendTimeout{10'000};
  agenttest::LogLines logs;
};

// The agent of SetUp is in local mode already. The counts cover the whole sandbox and are read
// once at the end, so a request from either half would show.
TEST_F(AgentBackend, LocalModeAndAMissingTokenFileMakeNoRequest) {
  // Local mode.
  EXPECT_EQ(await(Peer::fetchConfig(*agent)), std::nullopt);
  await(Peer::heartbeat(*agent));
  await(Peer::statusReport(*agent, "p", "running"));
  // Workspace mode without the token file.
  workspaceMode(std::nullopt);
  EXPECT_EQ(await(Peer::fetchConfig(*agent)), std::nullopt);
  await(Peer::heartbeat(*agent));
  await(Peer::statusReport(*agent, "p", "running"));
  EXPECT_TRUE(sandbox.requestCounts().empty()) << testing::PrintToString(sandbox.requestCounts());
}

TEST_F(AgentBackend, AnEmptyTokenFileIsSentAsTheEmptyToken) {
  workspaceMode("");
  EXPECT_EQ(await(Peer::fetchConfig(*agent)), std::nullopt);  // 401
  await(Peer::heartbeat(*agent));
  ASSERT_EQ(requests("config").size(), 1u);
  // The empty string, not nullopt: the header is sent with no value. An empty file is thus told
  // apart from a missing one, with which no request goes out.
  EXPECT_EQ(requests("config")[0].headers.get("X-Workspace-Agent-Token"), "");
  ASSERT_EQ(requests("heartbeat").size(), 1u);
  EXPECT_EQ(requests("heartbeat")[0].body, R"({"agentToken":"","version":"local-client"})");
}

TEST_F(AgentBackend, TheTokenFileIsReadTrimmedAndAfreshAtEveryCall) {
  const fs::path file = home / "token";
  // Blank paths, a missing file and a directory read as nullopt, while an empty file reads as the
  // empty string. Both path and content are trimmed: a path with blanks around it is found, and "
  // t0ken \n" reads as t0ken.
  struct Case {
    std::string path;
    std::optional<std::string> content;
    std::optional<std::string> read;
  } cases[] = {
      {"", std::nullopt, std::nullopt},
      {"   ", std::nullopt, std::nullopt},
      {file.string(), std::nullopt, std::nullopt},
      {file.string(), "", ""},
      {" " + file.string() + " ", "  t0ken \n", "t0ken"},
      {home.path().string(), std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    fs::remove(file);
    if (c.content) testsupport::writeFile(file, *c.content);
    EXPECT_EQ(Peer::readFile(c.path), c.read) << c.path;
  }
  workspaceMode(token());
  EXPECT_NE(await(Peer::fetchConfig(*agent)), std::nullopt);
  // The same agent goes on: the next fetch sends the new content, which the sandbox refuses, so
  // the token is not kept from the first call.
  testsupport::writeFile(home / ".config/orvanta/workspace-agent.token", "replaced");
  EXPECT_EQ(await(Peer::fetchConfig(*agent)), std::nullopt);
  EXPECT_EQ(requests("config")[1].headers.get("X-Workspace-Agent-Token"), "replaced");
}

TEST_F(AgentBackend, OnlyAnObjectWithStatus200IsTheConfiguration) {
  workspaceMode(token());
  std::optional<json> configuration = await(Peer::fetchConfig(*agent));
  ASSERT_TRUE(configuration);
  EXPECT_EQ((*configuration)["organizationId"], "org-nordlicht");
  EXPECT_EQ(requests("config")[0].headers.get("X-Workspace-Agent-Token"), token());
  // Status and body both have to fit: the 500 carries a proper object and still gives nullopt, and
  // with status 200 the array [1] is refused because it is no object.
  const std::pair<const char*, sandbox::Fault> faults[] = {
      {"204", sandbox::Fault::fail(204, "")},
      {"401", sandbox::Fault::fail(401, R"({"message":"no"})")},
      {"500", sandbox::Fault::fail(500, R"({"organizationId":"x"})")},
      {"an array", sandbox::Fault::fail(200, "[1]")},
      {"no JSON", sandbox::Fault::garbageBody()},
  };
  for (const auto& [what, fault] : faults) {
    sandbox.setFault(path("config"), fault.once());
    EXPECT_EQ(await(Peer::fetchConfig(*agent)), std::nullopt) << what;
  }
  // Four of the five refusals leave no log line; one line in all is expected.
  EXPECT_EQ(logs.starting("[WorkspaceAgent] config fetch failed").size(), 1u);
}

TEST_F(AgentBackend, TheHeartbeatCarriesTailscalesAddressWhenOneIsFound) {
  workspaceMode(token());
  await(Peer::heartbeat(*agent));
  ASSERT_EQ(requests("heartbeat").size(), 1u);
  // Compared as text, so the order of the keys counts. tailscaleIp is left out altogether when no
  // address is found, not sent as null.
  EXPECT_EQ(requests("heartbeat")[0].body,
            R"({"agentToken":")" + token() + R"(","version":"local-client"})");
  EXPECT_EQ(requests("heartbeat")[0].headers.get("Content-Type"), "application/json");
  // The heartbeat carries its token in the body alone, whereas config and code-server-status send
  // it as a header.
  EXPECT_FALSE(requests("heartbeat")[0].headers.contains("X-Workspace-Agent-Token"));

  tailscale = {stubs.add("tailscale", {.stdout = "100.64.0.7\nfd7a:115c:a1e0::7\n"}).string()};
  makeAgent(RemoteDevelopmentNetworkAccess::cloud);
  await(Peer::heartbeat(*agent));
  EXPECT_EQ(
      requests("heartbeat")[1].body,
      R"({"agentToken":")" + token() + R"(","version":"local-client","tailscaleIp":"100.64.0.7"})");
  EXPECT_EQ(stubs.calls("tailscale").at(0).argv, (std::vector<std::string>{"ip", "-4"}));

  // An answer that is no JSON is no failure; a backend out of reach is, logged (not raised).
  sandbox.setFault(path("heartbeat"), sandbox::Fault::garbageBody().once());
  await(Peer::heartbeat(*agent));
  EXPECT_TRUE(logs.starting("[WorkspaceAgent] heartbeat failed").empty());
  sandbox.stop();
  await(Peer::heartbeat(*agent));
  EXPECT_EQ(logs.starting("[WorkspaceAgent] heartbeat failed").size(), 1u);
}

TEST_F(AgentBackend, TailscaleCandidatesAreTriedInTurnUntilOneGivesAnAddress) {
  // Each stub falls short in its own way. fails prints a good address but exits with 1; hostname
  // has the address on its second line, which does not count; ipv6 and blank give no IPv4 address.
  // padded is the first to fit, and of its two addresses the first is taken, without the blanks:
  // 100.64.0.9.
  stubs.add("fails", {.stdout = "100.1.1.1\n", .exitCode = 1});
  stubs.add("hostname", {.stdout = "box.tail.example\n100.1.1.2\n"});
  stubs.add("ipv6", {.stdout = "fd7a:115c:a1e0::1\n"});
  stubs.add("blank", {.stdout = "\n"});
  stubs.add("padded", {.stdout = "  100.64.0.9   100.64.0.10\n"});
  const fs::path folder = stubs.folder();
  tailscale = {(home / "missing/tailscale").string(),
               (folder / "fails").string(),
               (folder / "hostname").string(),
               (folder / "ipv6").string(),
               (folder / "blank").string(),
               (folder / "padded").string(),
               (folder / "never").string()};
  makeAgent();
  EXPECT_EQ(await(Peer::tailscaleIpv4(*agent)), "100.64.0.9");
  for (const char* tried : {"fails", "hostname", "ipv6", "blank", "padded"}) {
    EXPECT_EQ(stubs.calls(tried).size(), 1u) << tried;
  }
  // The last of the defaults is looked up on PATH.
  stubs.add("tailscale", {.stdout = "100.100.100.100\n"});
  testsupport::ScopedEnv path("PATH", folder.string() + ":/usr/bin:/bin");
  // A bare name is searched on PATH, where the stubs' folder now comes first, while the candidate
  // before it names a file that does not exist.
  tailscale = {(home / "missing/tailscale").string(), "tailscale"};
  makeAgent();
  EXPECT_EQ(await(Peer::tailscaleIpv4(*agent)), "100.100.100.100");
  tailscale = {(folder / "ipv6").string()};
  makeAgent();
  EXPECT_EQ(await(Peer::tailscaleIpv4(*agent)), std::nullopt);
}

TEST_F(AgentBackend, TheSyncStoresTheConfiguredAddressesByTheirFallbacks) {
  // A first choice that is a string wins even when blank: " " for workspaceStartUrl stores no
  // address instead of falling back to remoteDevelopmentBaseUrl. Null, absent or mistyped first
  // choices do fall back. Each mistyped field is logged once, so the number 5, the array and the
  // number 7 make three lines, while null makes none.
  struct Case {
    const char* what;
    const char* configuration;
    std::optional<std::string> overviewUrl;
    std::optional<std::string> hostname;
    std::size_t ignoredFields;
  } cases[] = {
      {"start URL first", R"({"workspaceStartUrl":" https://start.example/ ",
        "remoteDevelopmentBaseUrl":"https://rd.example/","publicHostname":" box.example ",
        "hostname":"h.example"})",
       "https://start.example/", "box.example", 0},
      {"blank first choices",
       R"({"workspaceStartUrl":" ","remoteDevelopmentBaseUrl":"https://rd.example/",
        "publicHostname":"","hostname":"h.example"})",
       std::nullopt, std::nullopt, 0},
      {"absent and null first choices", R"({"workspaceStartUrl":null,
        "remoteDevelopmentBaseUrl":"https://rd.example/","hostname":"h.example"})",
       "https://rd.example/", "h.example", 0},
      {"mistyped fields read as absent", R"({"workspaceStartUrl":5,
        "remoteDevelopmentBaseUrl":"https://rd.example/","publicHostname":["x"],
        "hostname":"h.example","organizationId":7})",
       "https://rd.example/", "h.example", 3},
      {"nothing", R"({})", std::nullopt, std::nullopt, 0},
  };
  workspaceMode(token());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The log grows over all the cases, so each one counts from here.
    const std::size_t ignored = logs.starting("[WorkspaceAgent] config field").size();
    // Without this an address stored by the case before would still be there when a case expects
    // none.
    settingsStore->clear();
    makeAgent(RemoteDevelopmentNetworkAccess::cloud);
    sandbox.setWorkspaceConfig(kWorkspace, json::parse(c.configuration));
    await(Peer::sync(*agent));
    EXPECT_EQ(config->cloudOverviewUrl(), c.overviewUrl);
    EXPECT_EQ(config->cloudPublicHostname(), c.hostname);
    EXPECT_EQ(logs.starting("[WorkspaceAgent] config field").size() - ignored, c.ignoredFields);
  }
}

TEST_F(AgentBackend, TheSyncRetriesTwiceThreeSecondsApartUntilTheOverviewLeavesLoopback) {
  workspaceMode(token());
  sandbox.setWorkspaceConfig(kWorkspace, json{{"hostname", "h.example"}});
  await(Peer::syncWithRetry(*agent));
  EXPECT_EQ(requests("config").size(), 1u);
  EXPECT_EQ(clock.pendingTimers(), 0u);

  // Drops the stored hostname, which would otherwise end the sync at its first try again.
  settingsStore->clear();
  makeAgent(RemoteDevelopmentNetworkAccess::cloud);
  sandbox.setWorkspaceConfig(kWorkspace, json::object());
  platform::Future<void> sync = Peer::syncWithRetry(*agent);
  ASSERT_TRUE(platform::pumpUntil([&] { return clock.pendingTimers() == 1; }, 10s));
  // The totals include the request of the first half: 2 after the first try, 3 after the first
  // pause, 4 after the second. At 2999 ms of the first pause the count still stands at 2, and the
  // last millisecond lets the next try go.
  EXPECT_EQ(requests("config").size(), 2u);
  clock.advance(2999ms);
  EXPECT_EQ(requests("config").size(), 2u);
  clock.advance(1ms);
  ASSERT_TRUE(platform::pumpUntil([&] { return requests("config").size() == 3; }, 10s));
  // The second pause has to be armed before the clock moves on; an advance made earlier would pass
  // without firing it, and the await below would not end.
  ASSERT_TRUE(platform::pumpUntil([&] { return clock.pendingTimers() == 1; }, 10s));
  clock.advance(3s);
  await(sync);
  EXPECT_EQ(requests("config").size(), 4u);
  EXPECT_EQ(logs.starting("[WorkspaceAgent] cloud overview URL not synced"),
            std::vector<std::string>{"[WorkspaceAgent] cloud overview URL not synced after retries "
                                     "(still http://127.0.0.1:9400/)"});
}

TEST_F(AgentBackend, TheConfiguredOrganizationIsSelectedAndAFailureIsLogged) {
  workspaceMode(token());
  session->configureWorkspaceBackendUrl(*contextService);
  ASSERT_TRUE(
      await(session->restoreWorkspaceBootstrapSession("sandbox-bootstrap-token", "device")));
  sandbox.setWorkspaceConfig(kWorkspace,
                             json{{"hostname", "h.example"}, {"organizationId", " org-suedwind "}});
  await(Peer::sync(*agent));
  EXPECT_EQ(session->selectedOrganizationId(), "org-suedwind");
  EXPECT_TRUE(logs.starting("[WorkspaceAgent] organization auto-select").empty());
  sandbox.setWorkspaceConfig(kWorkspace,
                             json{{"hostname", "h.example"}, {"organizationId", "org-x"}});
  await(Peer::sync(*agent));
  EXPECT_EQ(logs.starting("[WorkspaceAgent] organization auto-select from config failed").size(),
            1u);
}

TEST_F(AgentBackend, AHangingHeartbeatCostsItsTicksAndAHangingConfigItsLimit) {
  workspaceMode(token());
  sandbox.setFault(path("heartbeat"), sandbox::Fault::hang());
  sandbox.setWorkspaceConfig(kWorkspace, json{{"hostname", "h.example"}});
  // Completes although the heartbeat hangs, so the start does not wait for its answer. The
  // hostname set above keeps the sync to a single try.
  await(agent->startIfNeeded(std::nullopt));
  ASSERT_TRUE(platform::pumpUntil([&] { return requests("heartbeat").size() == 1; }, 10s));
  for (int tick = 0; tick < 3; ++tick) clock.advance(30s);
  // The condition is never true: this just runs the loop for 50 ms, so that a heartbeat wrongly
  // sent by one of the three ticks could arrive before the count.
  platform::pumpUntil([] { return false; }, 50ms);
  EXPECT_EQ(requests("heartbeat").size(), 1u);

  backendTimeout = 300ms;
  makeAgent(RemoteDevelopmentNetworkAccess::cloud);
  sandbox.setFault(path("config"), sandbox::Fault::hang());
  // Measured on the real clock, because the limit is not driven by the test clock. The bound of 5
  // s is wide against the 300 ms, yet below the fixture's usual 10 s.
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(await(Peer::fetchConfig(*agent)), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_EQ(logs.starting("[WorkspaceAgent] config fetch failed").size(), 1u);
}

// The start before the first screen gives up waiting while the gateway sync still retries; the
// start screen's start joins it: one sync (three tries), one tunnel start.
TEST_F(AgentBackend, ASecondStartJoinsTheStartUnderWay) {
  workspaceMode(token());
  // No address in the configuration, so the sync goes through both its pauses and the first start
  // is still under way when the second comes.
  sandbox.setWorkspaceConfig(kWorkspace, json::object());
  platform::Future<void> first = agent->startIfNeeded(std::nullopt);
  ASSERT_TRUE(platform::pumpUntil([&] { return requests("config").size() == 1; }, 10s));
  platform::Future<void> second = agent->startIfNeeded(std::nullopt);
  // The heartbeat's timer and the sync's pause (one more for each sync of its own).
  for (int pause = 0; pause < 2; ++pause) {
    // Two timers mean the heartbeat's and the pause's; advancing before the pause is armed would
    // leave it waiting.
    ASSERT_TRUE(platform::pumpUntil([&] { return clock.pendingTimers() >= 2; }, 10s));
    clock.advance(3s);
  }
  ASSERT_TRUE(platform::pumpUntil([&] { return first.isDone() && second.isDone(); }, 10s));
  await(first);
  await(second);
  EXPECT_EQ(requests("config").size(), 3u);
  EXPECT_EQ(logs.starting("[WorkspaceAgent] cloud overview URL not synced").size(), 1u);
  EXPECT_EQ(sandbox.tunnelHost().handshakes(sandbox::TunnelIdentity::workspace(kWorkspace)), 1);
  // Done, the next start is a start of its own (the tunnel connected: nothing more).
  await(agent->startIfNeeded(std::nullopt));
  EXPECT_EQ(requests("config").size(), 3u);
}

TEST_F(AgentBackend, StartsAndStopsAreReportedWithTheToken) {
  workspaceMode(token());
  start();
  http::Response stopped = call("POST", "/projects/app/stop", {}, R"({"projectId":"p-1"})");
  ASSERT_EQ(stopped.status, 200);
  // The report names the projectId of the request body, p-1, and not the app of the path.
  ASSERT_EQ(requests("code-server-status").size(), 1u);
  EXPECT_EQ(requests("code-server-status")[0].body, R"({"projectId":"p-1","status":"stopped"})");
  EXPECT_EQ(requests("code-server-status")[0].headers.get("X-Workspace-Agent-Token"), token());
  // A failed report does not change the answer.
  sandbox.setFault(path("code-server-status"), sandbox::Fault::hang());
  // Set before makeAgent, so the new agent gives up on the hanging report after 300 ms.
  backendTimeout = 300ms;
  makeAgent(RemoteDevelopmentNetworkAccess::cloud);
  start();
  EXPECT_EQ(call("POST", "/projects/app/stop").status, 200);
  EXPECT_EQ(logs.starting("[WorkspaceAgent] status report failed").size(), 1u);
}

// The whole road: the agent's start syncs the gateway, starts the tunnel, and a browser reaches
// the agent through the workspace's gateway, with the gateway's own Origin.
TEST_F(AgentBackend, TheWorkspaceStartOpensTheTunnelThroughWhichTheGatewayReachesTheAgent) {
  workspaceMode(token());
  // The seed's configuration (the gateway's address in it), with a mistyped field, which stops
  // neither the sync nor the tunnel.
  http::Client client;
  // Reads the seeded configuration with the token as a header, as the agent does, so that the test
  // can change one field and keep the gateway's address.
  http::Response served =
      await(client.get(sandbox.baseUrl() + path("config"), {{"X-Workspace-Agent-Token", token()}}));
  json seeded = platform::readJson(served.body);
  seeded["organizationId"] = 7;
  sandbox.setWorkspaceConfig(kWorkspace, seeded);
  await(agent->startIfNeeded(std::nullopt));
  const sandbox::TunnelIdentity identity = sandbox::TunnelIdentity::workspace(kWorkspace);
  ASSERT_TRUE(platform::pumpUntil([&] { return sandbox.tunnelHost().isConnected(identity); }, 10s));
  EXPECT_EQ(tunnel.connectionState(), RemoteDevelopmentTunnelConnectionState::connected);
  EXPECT_EQ(config->cloudOverviewUrl(), seeded["workspaceStartUrl"].get<std::string>());
  EXPECT_EQ(logs.starting("[WorkspaceAgent] config field").size(), 1u);

  const std::string gateway = sandbox.gatewayUrl(identity);
  std::string origin = gateway.substr(0, gateway.size() - 1);
  origin.replace(origin.find("127.0.0.1"), 9, "localhost");
  http::Client browser;
  http::Response health = await(browser.get(gateway + "health"));
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, R"({"ok":true})");
  EXPECT_EQ(await(browser.get(gateway, {{"Origin", origin}})).status, 200);
  EXPECT_EQ(await(browser.get(gateway, {{"Origin", "http://evil.example"}})).status, 403);
  // A second start finds the tunnel connected and does nothing more.
  await(agent->startIfNeeded(std::nullopt));
  EXPECT_EQ(sandbox.tunnelHost().handshakes(identity), 1);

  // Without the tunnel the gateway answers for itself.
  await(tunnel.stop());
  http::Response offline = await(browser.get(gateway + "health"));
  EXPECT_EQ(offline.status, 502);
  EXPECT_EQ(offline.body, "Tunnel offline.");
}

TEST_F(AgentBackend, WithoutATokenOrABackendTheTunnelIsSkippedAndSaysWhy) {
  workspaceMode(std::nullopt);
  // Synced already, so the start does not wait for the retries.
  await(config->setCloudPublicHostname("box.example"));
  start();
  EXPECT_EQ(
      logs.starting("[WorkspaceAgent] tunnel skipped"),
      std::vector<std::string>{"[WorkspaceAgent] tunnel skipped: missing workspaceId/agentToken"});
  await(agent->stopLocalRemoteDevelopment());
  // Local mode, no backend URL at all.
  AuthSessionOptions noBackend;
  // An empty compiled URL and a context service without --workspace-mode, on a folder this test
  // puts no files in, leave the agent no address to take a backend from.
  noBackend.compiledBackendUrl = "";
  session = std::make_unique<AuthSessionService>(
      *settingsStore, &secrets, [](std::string) { return platform::Future<bool>::ready(false); },
      noBackend);
  contextService = std::make_unique<WorkspaceContextService>((home / "elsewhere/").string());
  makeAgent(RemoteDevelopmentNetworkAccess::cloud);
  start();
  EXPECT_EQ(logs.starting("[WorkspaceAgent] tunnel skipped").back(),
            "[WorkspaceAgent] tunnel skipped: empty backend URL");
  EXPECT_EQ(tunnel.connectionState(), RemoteDevelopmentTunnelConnectionState::disconnected);
}

// Local mode in the cloud access mode: the stored registration's tunnel; the switch-off stops it
// and the computer's heartbeat.
TEST_F(AgentBackend, TheRegisteredComputersTunnelRunsWhileTheAgentIsOn) {
  // Local mode has no context file to name a backend, so the sandbox's address is passed as the
  // compiled one.
  AuthSessionOptions toSandbox;
  toSandbox.compiledBackendUrl = sandbox.baseUrl();
  session = std::make_unique<AuthSessionService>(
      *settingsStore, &secrets, [](std::string) { return platform::Future<bool>::ready(false); },
      toSandbox);
  ASSERT_TRUE(
      await(session->restoreWorkspaceBootstrapSession("sandbox-bootstrap-token", "device")));
  // Registered before the agent is built and started: the start opens the tunnel for this
  // computerId, which has to be stored by then.
  DeveloperComputerRegistration registration =
      await(computer->ensureRegistered("devbox", "org-nordlicht"));
  makeAgent(RemoteDevelopmentNetworkAccess::cloud);
  start();
  const auto identity = sandbox::TunnelIdentity::computer(registration.computerId);
  ASSERT_TRUE(platform::pumpUntil([&] { return sandbox.tunnelHost().isConnected(identity); }, 10s));
  EXPECT_TRUE(tunnel.isRunningForComputer(registration.computerId));
  computer->startPeriodicHeartbeat(registration);
  await(agent->stopLocalRemoteDevelopment());
  EXPECT_EQ(tunnel.connectionState(), RemoteDevelopmentTunnelConnectionState::disconnected);
  // The clock moves on and the loop runs for 50 ms, so a timer the stop had left running could
  // fire and its request would show.
  clock.advance(60s);
  platform::pumpUntil([] { return false; }, 50ms);
  EXPECT_TRUE(
      sandbox.requests("/computer-agent/" + registration.computerId + "/heartbeat").empty());
}

}  // namespace
}  // namespace orvanta
