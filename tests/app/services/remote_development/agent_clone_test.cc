// A start through the agent that clones first: Kompass from the sandbox's git host with real git
// and bash (the clone session of the developer workspace), then its code-server (the fake) starts.

#include <gtest/gtest.h>

#include "app/services/remote_development/code_server_controller_service.h"
#include "app/services/remote_development/developer_computer_service.h"
#include "app/services/remote_development/remote_development_config_service.h"
#include "app/services/remote_development/remote_development_tunnel_service.h"
#include "app/services/remote_development/workspace_agent_service.h"
#include "platform/json/bounded_json.h"
#include "tests/app/services/developer_workspace/clone_session_fixture.h"
#include "tests/support/loopback_ports.h"
#include "tests/support/process_groups.h"

namespace orvanta {
namespace {

namespace http = platform::http;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

class AgentClone : public testing_support::CloneSessionFixture {
 protected:
  void SetUp() override {
    testsupport::becomeSubreaper();
    editors.place("code-server", home / ".local/bin");
    editors.serveCodeServer();
    config = std::make_unique<RemoteDevelopmentConfigService>(
        RemoteDevelopmentNetworkAccess::localhost, settings.get());
    CodeServerControllerOptions options;
    options.environment = std::map<std::string, std::string>{
        {"HOME", home.string()}, {"PATH", (home / ".local/bin").string() + ":/usr/bin:/bin"}};
    options.firstPort = testsupport::freeLoopbackPorts(4);
    options.readinessInterval = 50ms;
    options.remoteDevelopmentConfig = config.get();
    controller = std::make_unique<CodeServerControllerService>(options);
    fs::create_directories(home / ".config/orvanta");
    context = std::make_unique<WorkspaceContextService>((home / ".config/orvanta/").string());
    addGit();
    addOrv();
    makeCloneService();
    WorkspaceAgentOptions agentOptions;
    agentOptions.port = 0;
    agentOptions.session = [this]() -> AuthSessionService& { return *account; };
    agentOptions.workspace = [this]() -> DeveloperWorkspaceService& { return *service; };
    computer = std::make_unique<DeveloperComputerService>(*settings, &secrets);
    agentOptions.developerComputer = [this]() -> DeveloperComputerService& { return *computer; };
    agentOptions.homeDirectory = home.string();
    agent = std::make_unique<WorkspaceAgentService>(*controller, *context, *config, tunnel,
                                                    agentOptions);
  }
  void TearDown() override {
    if (agent) run(agent->stopLocalRemoteDevelopment());
    for (const testsupport::ServedCodeServer& served : editors.servedCodeServers()) {
      EXPECT_TRUE(testsupport::waitForGroupGone(served.pid, 5s)) << served.pid;
    }
  }
  http::Response post(const std::string& path, std::string body) {
    http::Client client;
    return run(client.request("POST",
                              "http://127.0.0.1:" + std::to_string(agent->port()) + path,
                              {{"Content-Type", "application/json"}}, std::move(body)));
  }

  std::unique_ptr<RemoteDevelopmentConfigService> config;
  std::unique_ptr<CodeServerControllerService> controller;
  std::unique_ptr<WorkspaceContextService> context;
  std::unique_ptr<DeveloperComputerService> computer;
  RemoteDevelopmentTunnelService tunnel;
  std::unique_ptr<WorkspaceAgentService> agent;
};

DeveloperToolStatus installed(const std::string& id, const std::string& name) {
  DeveloperToolStatus status;
  status.executable = id;
  status.name = name;
  status.installed = true;
  return status;
}

TEST_F(AgentClone, KompassIsClonedThenItsCodeServerRuns) {
  WorkspaceProject kompass = project("org-nordlicht", "proj-kompass");
  ASSERT_FALSE(fs::exists(kompass.path));
  run(agent->startLocalRemoteDevelopment(DeveloperWorkspaceSnapshot(
      workspaceRoot().string(),
      {installed("code-server", "Code-Server"), installed("orvanta-extension", "Orvanta Extension")},
      {kompass})));
  http::Response answer = post("/api/agent/projects/" + kompass.slug + "/start",
                               "{\"projectId\": \"proj-kompass\"}");
  ASSERT_EQ(answer.status, 200) << answer.body;
  auto instance = platform::readJson(answer.body);
  EXPECT_EQ(instance["status"], "running");
  EXPECT_EQ(instance["projectId"], "proj-kompass");
  EXPECT_TRUE(fs::is_directory(fs::path(kompass.path) / "backend/.git"));
  EXPECT_EQ(sandbox.requests(repositoriesPath("proj-kompass")).size(), 1u);
  EXPECT_EQ(editors.servedCodeServers().size(), 1u);
}

// A clone cut off part-way leaves Kompass with some of its repositories: the overview offers its
// clone, not a start, and the start completes the clone before its code-server runs.
TEST_F(AgentClone, AHalfClonedProjectIsClonedBeforeItsCodeServerRuns) {
  const std::vector<DeveloperToolStatus> tools = {
      installed("code-server", "Code-Server"), installed("orvanta-extension", "Orvanta Extension")};
  WorkspaceProject kompass = project("org-nordlicht", "proj-kompass");
  run(agent->startLocalRemoteDevelopment(
      DeveloperWorkspaceSnapshot(workspaceRoot().string(), tools, {kompass})));
  const fs::path folder = kompass.path;
  sandbox.setFault("/git/nordlicht/kompass/web.git/info/refs", sandbox::Fault::fail(500));
  http::Response cut = post("/api/agent/projects/kompass/start", R"({"projectId":"proj-kompass"})");
  ASSERT_EQ(cut.status, 409) << cut.body;
  ASSERT_TRUE(fs::is_directory(folder / "backend/.git"));
  ASSERT_FALSE(fs::exists(folder / "web"));
  EXPECT_TRUE(editors.servedCodeServers().empty());
  sandbox.clearFaults();

  // The window's next snapshot, as it hands it to the agent.
  WorkspaceProject half = project("org-nordlicht", "proj-kompass");
  ASSERT_EQ(half.health, WorkspaceHealth::needsClone);
  agent->updateLocalSnapshot(DeveloperWorkspaceSnapshot(workspaceRoot().string(), tools, {half}));
  http::Client client;
  const std::string base = "http://127.0.0.1:" + std::to_string(agent->port());
  http::Response listing = run(client.get(base + "/api/overview/projects"));
  ASSERT_EQ(listing.status, 200) << listing.body;
  EXPECT_EQ(platform::readJson(listing.body)["projects"][0]["needsClone"], true);
  http::Response page = run(client.get(base + "/?lang=en"));
  EXPECT_NE(page.body.find("startProject('kompass', 'proj-kompass', true, "), std::string::npos);

  http::Response answer = post("/api/agent/projects/kompass/start", R"({"projectId":"proj-kompass"})");
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(platform::readJson(answer.body)["status"], "running");
  EXPECT_EQ(sandbox.requests(repositoriesPath("proj-kompass")).size(), 1u);
  for (const char* repository : {"backend", "web", "local-configuration"}) {
    EXPECT_TRUE(fs::is_directory(folder / repository / ".git")) << repository;
  }
  EXPECT_EQ(editors.servedCodeServers().size(), 1u);
  // Cloned, before any snapshot of the window's says so: the overview offers no clone again.
  http::Response after = run(client.get(base + "/api/overview/projects"));
  ASSERT_EQ(after.status, 200) << after.body;
  EXPECT_EQ(platform::readJson(after.body)["projects"][0]["needsClone"], false);
}

// A project the snapshot found ready whose folder has gone since: the start clones it again
// rather than start a code-server on the empty folder it makes.
TEST_F(AgentClone, AProjectWhoseFolderWentSinceTheSnapshotIsClonedAgain) {
  WorkspaceProject kompass = project("org-nordlicht", "proj-kompass");
  ASSERT_FALSE(fs::exists(kompass.path));
  kompass.health = WorkspaceHealth::ready;
  run(agent->startLocalRemoteDevelopment(DeveloperWorkspaceSnapshot(
      workspaceRoot().string(),
      {installed("code-server", "Code-Server"), installed("orvanta-extension", "Orvanta Extension")},
      {kompass})));
  http::Response answer = post("/api/agent/projects/kompass/start", R"({"projectId":"proj-kompass"})");
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_TRUE(fs::is_directory(fs::path(kompass.path) / "backend/.git"));
  EXPECT_EQ(sandbox.requests(repositoriesPath("proj-kompass")).size(), 1u);
}

// A git token that cannot be had is an error of the start, answered 500 with its text; nothing
// is cloned and no code-server starts.
TEST_F(AgentClone, AFailedGitTokenPreparationIsAnsweredWithItsText) {
  WorkspaceProject kompass = project("org-nordlicht", "proj-kompass");
  run(agent->startLocalRemoteDevelopment(DeveloperWorkspaceSnapshot(
      workspaceRoot().string(),
      {installed("code-server", "Code-Server"), installed("orvanta-extension", "Orvanta Extension")},
      {kompass})));
  sandbox::Fault refused;
  refused.status = 500;
  sandbox.setFault("/my/gitlab-tokens/ensure-native-app", refused);
  http::Response answer = post("/projects/" + kompass.slug + "/start?lang=en", "");
  EXPECT_EQ(answer.status, 500);
  EXPECT_EQ(answer.body, "GitLab Token konnte nicht vorbereitet werden (HTTP 500).");
  EXPECT_FALSE(fs::exists(fs::path(kompass.path) / "backend"));
  // The folder the start made for the clone went with it.
  EXPECT_FALSE(fs::exists(kompass.path));
  EXPECT_TRUE(editors.servedCodeServers().empty());
}

// A clone that fails is answered 409 with its message; the project's folder, made for it, does
// not stay behind to read as a cloned project.
TEST_F(AgentClone, AFailedCloneLeavesNoProjectFolder) {
  WorkspaceProject kompass = project("org-nordlicht", "proj-kompass");
  run(agent->startLocalRemoteDevelopment(
      DeveloperWorkspaceSnapshot(workspaceRoot().string(),
                                 {installed("code-server", "Code-Server"),
                                  installed("orvanta-extension", "Orvanta Extension")},
                                 {kompass})));
  sandbox.setFault(repositoriesPath("proj-kompass"),
                   sandbox::Fault::fail(500, R"({"message":"Liste gestört"})"));
  http::Response answer = post("/api/agent/projects/" + kompass.slug + "/start?lang=en",
                               R"({"projectId":"proj-kompass"})");
  EXPECT_EQ(answer.status, 409);
  EXPECT_EQ(answer.body, "Liste gestört");
  EXPECT_FALSE(fs::exists(kompass.path));
  EXPECT_FALSE(fs::exists(workspaceRoot()));
  EXPECT_TRUE(editors.servedCodeServers().empty());
  // The listing says it still needs its clone.
  http::Client client;
  http::Response listing = run(
      client.get("http://127.0.0.1:" + std::to_string(agent->port()) + "/api/overview/projects"));
  EXPECT_EQ(platform::readJson(listing.body)["projects"][0]["needsClone"], true);
}

}  // namespace
}  // namespace orvanta
