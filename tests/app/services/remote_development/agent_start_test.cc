// A project started through the agent's route with the real controller and the fake
// code-server: the running instance, the relay with code-server's session cookie (code-server
// answers 401 without it), a WebSocket echo, and the stop.

#include <gtest/gtest.h>

#include <regex>

#include "app/services/auth_session_service.h"
#include "platform/http/websocket/websocket.h"
#include "platform/json/bounded_json.h"
#include "platform/store/secret_store.h"
#include "tests/app/services/remote_development/code_server_fixture.h"
#include "platform/process/proc_stat.h"
#include "platform/process/process.h"
#include "tests/app/services/remote_development/agent_fixture.h"
#include "tests/support/process_groups.h"
#include "tests/support/test_paths.h"
#include "tools/sandbox/sandbox.h"

namespace orvanta {
namespace {

using agenttest::await;
namespace http = platform::http;
namespace fs = std::filesystem;

DeveloperToolStatus installed(const std::string& id, const std::string& name) {
  DeveloperToolStatus status;
  status.executable = id;
  status.name = name;
  status.installed = true;
  return status;
}

class AgentStart : public CodeServerFixture {
 protected:
  void SetUp() override {
    controllerService = controller();
    AuthSessionOptions sessionOptions;
    sessionOptions.compiledBackendUrl = "http://127.0.0.1:9";
    session = std::make_unique<AuthSessionService>(
        settings, &secrets, [](std::string) { return platform::Future<bool>::ready(false); },
        sessionOptions);
    fs::create_directories(home / ".config/orvanta");
    context = std::make_unique<WorkspaceContextService>((home / ".config/orvanta/").string());
    WorkspaceAgentOptions options;
    options.port = 0;
    options.session = [this]() -> AuthSessionService& { return *session; };
    computer = std::make_unique<DeveloperComputerService>(settings, &secrets);
    options.developerComputer = [this]() -> DeveloperComputerService& { return *computer; };
    options.homeDirectory = home.string();
    agent = std::make_unique<WorkspaceAgentService>(*controllerService, *context, *config, tunnel,
                                                    options);
  }
  void TearDown() override {
    if (!agent) return;
    await(agent->stopLocalRemoteDevelopment());
    agent.reset();
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(agent->port()) + path;
  }
  // A project in the workspace; with `checkout` its folder holds a git checkout and it is ready
  // (no clone needed), else it needs its clone.
  WorkspaceProject project(const std::string& id, const std::string& slug, const std::string& name,
                           bool checkout = true) const {
    WorkspaceProject p;
    p.id = id;
    p.slug = slug;
    p.name = name;
    p.path = (workspace / slug).string();
    p.health = checkout ? WorkspaceHealth::ready : WorkspaceHealth::needsClone;
    if (checkout) fs::create_directories(workspace / slug / ".git");
    return p;
  }
  // Switches the agent on over `projects`, code-server and the editor extension installed.
  void switchOn(std::vector<WorkspaceProject> projects,
                std::vector<DeveloperToolStatus> moreTools = {}) {
    std::vector<DeveloperToolStatus> tools = {installed("code-server", "Code-Server"),
                                              installed("orvanta-extension", "Orvanta Extension")};
    for (DeveloperToolStatus& tool : moreTools) tools.push_back(std::move(tool));
    await(agent->startLocalRemoteDevelopment(
        DeveloperWorkspaceSnapshot(workspace.string(), std::move(tools), std::move(projects))));
  }
  http::Response call(const std::string& method, const std::string& path, std::string body = {}) {
    http::RequestOptions options;
    options.followRedirects = false;
    return await(client.request(method, url(path), {{"Content-Type", "application/json"}},
                                std::move(body), options));
  }

  std::unique_ptr<CodeServerControllerService> controllerService;
  platform::store::InMemorySecretStore secrets;
  std::unique_ptr<AuthSessionService> session;
  std::unique_ptr<WorkspaceContextService> context;
  std::unique_ptr<DeveloperComputerService> computer;
  RemoteDevelopmentTunnelService tunnel;
  std::unique_ptr<WorkspaceAgentService> agent;
  http::Client client;
};

TEST_F(AgentStart, AStartedProjectIsRelayedWithCodeServersSessionCookie) {
  switchOn({project("42", "shop", "Shop")});

  // The body's port is not taken.
  http::Response started = call("POST", "/api/agent/projects/shop/start",
                                "{\"projectId\": \"42\", \"upstreamPort\": 1}");
  ASSERT_EQ(started.status, 200) << started.body;
  auto instance = platform::readJson(started.body);
  EXPECT_EQ(instance["status"], "running");
  EXPECT_EQ(instance["projectId"], "42");
  EXPECT_EQ(instance["upstreamPort"], firstPort);
  EXPECT_EQ(instance["workspacePath"], (workspace / "shop").string());

  // The listing shows it running with its address.
  auto rows = platform::readJson(call("GET", "/api/overview/projects").body)["projects"];
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["status"], "running");
  EXPECT_EQ(rows[0]["missingDependencies"], nlohmann::json::array());

  // code-server takes the relay's cookie (it answers 401 to anything else).
  http::Response bare = call("GET", "/project/shop/");
  EXPECT_EQ(bare.status, 302);
  std::string folderQuery = "?folder=" + http::formEncodeComponent((workspace / "shop").string());
  EXPECT_EQ(bare.headers.get("location"), "/project/shop/" + folderQuery);
  http::Response page = call("GET", "/project/shop/" + folderQuery);
  EXPECT_EQ(page.status, 200) << page.body;
  http::Response echoed = call("POST", "/project/shop/echo", "{\"a\":1}");
  ASSERT_EQ(echoed.status, 200) << echoed.body;
  auto seen = platform::readJson(echoed.body);
  EXPECT_EQ(seen["path"], "/echo");
  EXPECT_EQ(seen["body"], "{\"a\":1}");

  auto socket = await(client.connectWebSocket(url("/project/shop/stable-1")));
  socket->sendText("hello");
  auto messages = socket->messages();
  EXPECT_EQ(await(messages.next()), http::WebSocketMessage::text("hello"));
  socket->close(1000, "done");
  await(socket->closed());

  http::Response stopped = call("POST", "/projects/shop/stop", "{\"projectId\": \"42\"}");
  ASSERT_EQ(stopped.status, 200);
  EXPECT_EQ(platform::readJson(stopped.body)["status"], "stopped");
  EXPECT_EQ(call("GET", "/project/shop/echo").status, 404);
}

// The backend's browser through the tunnel: the project's start (a long one: code-server's
// readiness), the health probe, and a WebSocket to the fake code-server that echoes and closes.
TEST_F(AgentStart, AProjectStartsAndEchoesThroughTheTunnel) {
  WorkspaceProject shop = project("42", "shop", "Shop");
  await(agent->startLocalRemoteDevelopment(DeveloperWorkspaceSnapshot(
      workspace.string(),
      {installed("code-server", "Code-Server"), installed("orvanta-extension", "Orvanta Extension")},
      {shop})));
  sandbox::Sandbox sandbox;
  sandbox.start();
  RemoteDevelopmentTunnelOptions tunnelOptions;
  tunnelOptions.agentPort = [this] { return agent->port(); };
  RemoteDevelopmentTunnelService remote(tunnelOptions);
  await(remote.startForWorkspace(sandbox.workspaceAgentToken("ws-nordlicht-1"), sandbox.baseUrl(),
                                 "ws-nordlicht-1"));
  ASSERT_EQ(remote.connectionState(), RemoteDevelopmentTunnelConnectionState::connected);
  const auto identity = sandbox::TunnelIdentity::workspace("ws-nordlicht-1");

  http::Response started = await(sandbox.tunnelRequest(
      identity, "POST", "/api/agent/projects/shop/start",
      {{"Content-Type", "application/json"}}, R"({"projectId":"42"})"));
  ASSERT_EQ(started.status, 200) << started.body;
  EXPECT_EQ(platform::readJson(started.body)["status"], "running");
  http::Response health = await(sandbox.tunnelRequest(identity, "get", "/health"));
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, R"({"ok":true})");

  std::shared_ptr<sandbox::TunnelStream> stream =
      await(sandbox.tunnelWebSocket(identity, "/project/shop/stable-1"));
  ASSERT_TRUE(stream->isOpen()) << stream->closeReason().value_or("");
  auto messages = stream->messages();
  stream->send(http::WebSocketMessage::text("hello"));
  EXPECT_EQ(await(messages.next()), http::WebSocketMessage::text("hello"));
  stream->send(http::WebSocketMessage::binary(std::string("\x01\x00\xff", 3)));
  EXPECT_EQ(await(messages.next()), http::WebSocketMessage::binary(std::string("\x01\x00\xff", 3)));
  // code-server closes: the tunnel tells the backend, without a reason.
  stream->send(http::WebSocketMessage::text("close 4000 replaced"));
  await(stream->closed());
  EXPECT_EQ(stream->closeReason(), std::nullopt);
  EXPECT_EQ(await(messages.next()), std::nullopt);
  await(remote.stop());
  sandbox.stop();
}

TEST_F(AgentStart, TwoStartsOfOneProjectStartOneCodeServer) {
  switchOn({project("7", "app", "App")});
  http::RequestOptions options;
  auto first = client.request("POST", url("/projects/app/start"), {}, {}, options);
  auto second = client.request("POST", url("/projects/app/start"), {}, {}, options);
  EXPECT_EQ(await(first).status, 200);
  EXPECT_EQ(await(second).status, 200);
  EXPECT_EQ(editors.servedCodeServers().size(), 1u);
}

// A start that names no id is the project its slug names: one instance under the project's id,
// which a start with the id finds running and the page's Stop ends.
TEST_F(AgentStart, AStartWithoutAnIdStartsTheProjectItsSlugNames) {
  switchOn({project("42", "shop", "Shop")});
  http::Response bySlug = call("POST", "/api/agent/projects/shop/start");
  ASSERT_EQ(bySlug.status, 200) << bySlug.body;
  EXPECT_EQ(platform::readJson(bySlug.body)["projectId"], "42");
  http::Response byId = call("POST", "/api/agent/projects/shop/start", R"({"projectId":"42"})");
  ASSERT_EQ(byId.status, 200) << byId.body;
  EXPECT_EQ(platform::readJson(byId.body)["upstreamPort"],
            platform::readJson(bySlug.body)["upstreamPort"]);
  // One instance, the project's own (the second start restarted it in place).
  ASSERT_EQ(controllerService->listInstances().size(), 1u);
  EXPECT_EQ(controllerService->listInstances()[0].projectId, "42");
  EXPECT_TRUE(controllerService->listInstances()[0].isRunning());
  http::Response stopped = call("POST", "/api/agent/projects/shop/stop", R"({"projectId":"42"})");
  ASSERT_EQ(stopped.status, 200);
  for (const CodeServerInstance& instance : controllerService->listInstances()) {
    EXPECT_FALSE(instance.isRunning()) << instance.projectId;
  }
}

}  // namespace
}  // namespace orvanta

namespace orvanta {
namespace {

// The overview page in Debian's chromium (tests/browser/overview_driver.mjs): languages, hostile
// names, the dialogs, a start and stop through the page, a WebSocket, and another origin's and
// rebind.test's requests refused. One browser start.
TEST_F(AgentStart, TheOverviewPageInChromium) {
  std::string driverFolder = testsupport::testPath("ORVANTA_BROWSER_DRIVER_DIR");
  if (!fs::exists(fs::path(driverFolder) / "node_modules/playwright-core") ||
      !fs::exists("/usr/bin/chromium")) {
    GTEST_SKIP() << "chromium or playwright-core is missing: ./x test installs both";
  }
  WorkspaceProject hostile = project(
      "h'1", "hostile", "O'Neil \"x\" \\ </script><b>\nnew\xE2\x80\xA8line javascript:alert(1)",
      false);
  WorkspaceProject tools = project("t", "tools", "Tools");
  ProjectComponentDescriptor backend;
  backend.componentType = "backend";
  backend.techStack = "docker-image";
  tools.components.push_back(backend);
  DeveloperToolStatus docker = installed("docker", "Docker");
  docker.installed = false;
  switchOn({project("42", "shop", "Shop"), hostile, tools},
           {docker, installed("asdf-plugin-nodejs", "Node.js")});

  http::Server foreign;
  foreign.route("/", [](http::Request) {
    return platform::Future<http::Response>::ready(
        http::Response::text(200, "<html><body>elsewhere</body></html>", "text/html"));
  });
  uint16_t foreignPort = foreign.listen(http::BindAddress::loopback, 0);

  platform::process::Command driver = platform::process::Command::program(
      {"node", driverFolder + "/overview_driver.mjs", std::to_string(agent->port()),
       std::to_string(firstPort), std::to_string(foreignPort)});
  platform::process::RunOptions options;
  options.timeout = std::chrono::seconds(90);
  platform::process::RunResult result =
      await(platform::process::run(driver, options), std::chrono::seconds(100));
  foreign.stop();
  for (const std::string& line : result.stdoutLines) {
    if (line.rfind("fail", 0) == 0) ADD_FAILURE() << line;
  }
  EXPECT_TRUE(result.status.success()) << result.stdoutText() << "\n" << result.stderrText();
  EXPECT_GE(result.stdoutLines.size(), 10u) << result.stdoutText();
}

}  // namespace
}  // namespace orvanta

namespace orvanta {
namespace {

// The real code-server that ./x test installs (skipped without it), in the standalone release's
// layout, through the agent: its workbench page for the project's folder, the project listed as
// running, a WebSocket to code-server's own socket that carries its protocol both ways, and the
// agent's stop ending code-server.
class RealCodeServerThroughAgent : public AgentStart {
 protected:
  void SetUp() override {
    if (std::optional<std::string> missing =
            useRealCodeServer(testsupport::CodeServerLayout::standalone)) {
      GTEST_SKIP() << *missing;
    }
    AgentStart::SetUp();
  }
};

// A message of VS Code's remote protocol: type, id, acknowledgement and length (big-endian
// 32-bit), then the data.
std::string protocolMessage(uint8_t type, const std::string& data) {
  std::string message(1, static_cast<char>(type));
  for (uint32_t field : {0u, 0u, static_cast<uint32_t>(data.size())}) {
    for (int shift = 24; shift >= 0; shift -= 8) {
      message.push_back(static_cast<char>((field >> shift) & 0xff));
    }
  }
  return message + data;
}

TEST_F(RealCodeServerThroughAgent, TheWorkbenchAndItsSocketWorkThroughTheAgentAndStopEndsIt) {
  switchOn({project("42", "shop", "Shop")});
  testsupport::writeFile(workspace / "shop/README.md", "# Shop\n");
  http::Response started = call("POST", "/api/agent/projects/shop/start", R"({"projectId":"42"})");
  ASSERT_EQ(started.status, 200) << started.body;
  pid_t pid = platform::readJson(started.body)["processId"].get<pid_t>();
  http::Response bare = call("GET", "/project/shop/");
  ASSERT_EQ(bare.status, 302);
  http::Response workbench = call("GET", *bare.headers.get("location"));
  EXPECT_EQ(workbench.status, 200);
  EXPECT_NE(workbench.body.find("<head>"), std::string::npos) << workbench.body.substr(0, 400);
  auto rows = platform::readJson(call("GET", "/api/overview/projects").body)["projects"];
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["status"], "running");

  // The workbench's own connection: the client's "auth" control message (type 2) goes to
  // code-server, which answers with its "sign" request.
  auto socket = await(client.connectWebSocket(
      url("/project/shop/?reconnectionToken=2b5d0e8e-7c1a-4c39-9f40-6a1e0d3c5b21"
          "&reconnection=false&skipWebSocketFrames=false")));
  auto messages = socket->messages();
  socket->send(http::WebSocketMessage::binary(protocolMessage(
      2, R"({"type":"auth","auth":"00000000000000000000","data":"orvanta-relay-test"})")));
  std::string received;
  // The header's last four bytes: the length of the message's data, big-endian.
  auto dataLength = [&received] {
    std::size_t length = 0;
    for (int i = 9; i < 13; ++i) length = (length << 8) | static_cast<uint8_t>(received[i]);
    return length;
  };
  while (received.size() < 13 || received.size() < 13 + dataLength()) {
    std::optional<http::WebSocketMessage> message = await(messages.next());
    ASSERT_TRUE(message) << "closed after " << received.size() << " bytes";
    received += message->data;
  }
  EXPECT_EQ(received[0], 2) << "a control message";
  auto reply = platform::readJson(received.substr(13));
  EXPECT_EQ(reply["type"], "sign") << received.substr(13);
  socket->close(1000, "done");
  await(socket->closed());

  http::Response stopped = call("POST", "/projects/shop/stop", "{\"projectId\": \"42\"}");
  ASSERT_EQ(stopped.status, 200);
  EXPECT_EQ(platform::readJson(stopped.body)["status"], "stopped");
  EXPECT_TRUE(testsupport::waitForGroupGone(pid, std::chrono::seconds(15)));
}

// The workbench in Debian's chromium through the agent, and one of its webviews: the agent's pages
// refuse framing by other origins, and code-server's webviews (frames of the workbench's own
// origin) must still show.
TEST_F(RealCodeServerThroughAgent, TheWorkbenchShowsItsWebviewsInChromium) {
  std::string driverFolder = testsupport::testPath("ORVANTA_BROWSER_DRIVER_DIR");
  if (!fs::exists(fs::path(driverFolder) / "node_modules/playwright-core") ||
      !fs::exists("/usr/bin/chromium")) {
    GTEST_SKIP() << "chromium or playwright-core is missing: ./x test installs both";
  }
  switchOn({project("42", "shop", "Shop")});
  http::Response started = call("POST", "/api/agent/projects/shop/start", R"({"projectId":"42"})");
  ASSERT_EQ(started.status, 200) << started.body;
  http::Response bare = call("GET", "/project/shop/");
  ASSERT_EQ(bare.status, 302);
  const std::string workbenchPath = *bare.headers.get("location");
  http::Response workbench = call("GET", workbenchPath);
  ASSERT_EQ(workbench.status, 200);
  // The page names its static files' base ("./stable-<commit>/static" or the like).
  std::smatch base;
  ASSERT_TRUE(std::regex_search(workbench.body, base,
                                std::regex("([^\"']*)/out/vs/code/browser/workbench/workbench\\.js")))
      << workbench.body.substr(0, 600);
  const std::string webviewPath =
      base[1].str() + "/out/vs/workbench/contrib/webview/browser/pre/index.html";
  http::Response webview =
      call("GET", "/project/shop/" + webviewPath.substr(webviewPath.starts_with("./") ? 2 : 0));
  EXPECT_EQ(webview.status, 200) << webviewPath;
  EXPECT_EQ(webview.headers.get("content-security-policy"), "frame-ancestors 'self'");

  platform::process::Command driver = platform::process::Command::program(
      {"node", driverFolder + "/webview_driver.mjs", url(workbenchPath), webviewPath});
  platform::process::RunOptions options;
  options.timeout = std::chrono::seconds(150);
  platform::process::RunResult result =
      await(platform::process::run(driver, options), std::chrono::seconds(160));
  for (const std::string& line : result.stdoutLines) {
    if (line.rfind("fail", 0) == 0) ADD_FAILURE() << line;
  }
  EXPECT_TRUE(result.status.success()) << result.stdoutText() << "\n" << result.stderrText();
  EXPECT_EQ(result.stdoutLines.size(), 3u) << result.stdoutText();
  call("POST", "/projects/shop/stop", "{\"projectId\": \"42\"}");
}

}  // namespace
}  // namespace orvanta
