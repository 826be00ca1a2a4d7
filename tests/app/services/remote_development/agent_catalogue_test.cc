// The agent's project catalogue: local rows, the merge with a workspace configuration, which
// projects need a clone (on real folders), and the made-up project of a configured start.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/json/bounded_json.h"
#include "tests/app/services/remote_development/agent_fixture.h"
#include "tools/sandbox/sandbox.h"

namespace orvanta {
namespace {

using agenttest::AgentFixture;
using agenttest::await;
namespace http = platform::http;
namespace fs = std::filesystem;

WorkspaceProject project(std::string id, std::string slug, std::string path,
                         WorkspaceHealth health = WorkspaceHealth::ready) {
  WorkspaceProject p;
  p.id = std::move(id);
  p.slug = slug;
  p.name = "Name of " + slug;
  p.description = "about " + slug;
  p.path = std::move(path);
  p.health = health;
  return p;
}

class AgentCatalogue : public AgentFixture {
 protected:
  void TearDown() override {
    AgentFixture::TearDown();
    sandbox.stop();
  }
  // The agent in workspace mode (cloud, as the app forces it there), its workspace's
  // configuration `configuration` on the sandbox.
  void workspaceMode(nlohmann::json configuration) {
    sandbox.start();
    sandbox.setWorkspaceConfig("ws-nordlicht-1", std::move(configuration));
    fs::path folder = home / ".config/orvanta";
    testsupport::writeFile(folder / "workspace-context.json",
                           nlohmann::json{{"workspaceOrvantaId", "ws-nordlicht-1"},
                                          {"backendUrl", sandbox.baseUrl()}}
                               .dump());
    testsupport::writeFile(folder / "workspace-agent.token",
                           sandbox.workspaceAgentToken("ws-nordlicht-1") + "\n");
    contextService = std::make_unique<WorkspaceContextService>(folder.string() + "/");
    contextService->parseLaunchArguments({"--workspace-mode"});
    makeAgent(RemoteDevelopmentNetworkAccess::cloud);
  }
  nlohmann::json rows() {
    http::Response listing = call("GET", "/api/overview/projects");
    EXPECT_EQ(listing.status, 200) << listing.body;
    return platform::readJson(listing.body)["projects"];
  }
  sandbox::Sandbox sandbox;
};

TEST_F(AgentCatalogue, LocalRowsFollowTheLocalOrderAndTheInstances) {
  fs::create_directories(home / "w/b/.git");
  start({project("1", "a", (home / "w/a").string()), project("2", "b", (home / "w/b").string())});
  nlohmann::json listed = rows();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]["projectSlug"], "a");
  EXPECT_EQ(listed[0]["status"], "stopped");
  EXPECT_EQ(listed[0]["remoteUrl"], "");
  EXPECT_EQ(listed[0]["needsClone"], true);
  EXPECT_EQ(listed[1]["needsClone"], false);
  // code-server is not installed here: every row names it.
  EXPECT_EQ(listed[0]["missingDependencies"],
            nlohmann::json::array({"Code-Server", "Orvanta Extension"}));
  EXPECT_FALSE(listed[0].contains("iconUrl"));

  runInstance("b", 1);
  listed = rows();
  EXPECT_EQ(listed[1]["status"], "running");
  EXPECT_EQ(listed[1]["remoteUrl"], "http://127.0.0.1:9400/project/b/");
}

TEST_F(AgentCatalogue, TheConfigurationsEntriesComeFirstAndHideTheirLocalProjects) {
  workspaceMode(nlohmann::json::parse(R"({
    "remoteDevelopmentBaseUrl": " https://rd.example/ ",
    "workspaceStartUrl": "https://start.example/",
    "projects": [
      {"projectId": "1", "projectSlug": "alpha", "projectName": "  Alpha  ", "status": " running "},
      {"projectId": "", "projectSlug": "beta", "status": " ", "publicUrl": " https://beta.example/ "},
      {"projectId": "9", "projectName": "no slug"},
      {"projectId": "7", "projectSlug": "mistyped", "projectName": 5},
      {"projectId": "8", "projectSlug": "porty", "upstreamPort": "9001"},
      "not an object",
      {"projectSlug": "gamma", "projectDescription": " ", "description": " from config "}
    ]})"));
  start({project("1", "a-local-slug", ""), project("2", "beta", ""), project("3", "solo", ""),
         project("9", "nine", "")});
  nlohmann::json listed = rows();
  std::vector<std::string> slugs;
  for (const auto& row : listed) slugs.push_back(row["projectSlug"]);
  // Entries in order (the mistyped ones skipped), then the local projects not listed.
  EXPECT_EQ(slugs, (std::vector<std::string>{"alpha", "beta", "gamma", "solo", "nine"}));
  EXPECT_EQ(listed[0]["projectName"], "  Alpha  ");
  EXPECT_EQ(listed[0]["status"], "running");
  EXPECT_EQ(listed[0]["description"], "about a-local-slug");
  EXPECT_EQ(listed[0]["remoteUrl"], "https://rd.example/");
  EXPECT_EQ(listed[1]["projectId"], "");
  EXPECT_EQ(listed[1]["status"], "");
  EXPECT_EQ(listed[1]["remoteUrl"], "https://beta.example/");
  EXPECT_EQ(listed[2]["projectId"], "gamma");
  EXPECT_EQ(listed[2]["projectName"], "gamma");
  EXPECT_EQ(listed[2]["description"], "from config");
  EXPECT_EQ(listed[2]["status"], "stopped");
  EXPECT_EQ(listed[2]["needsClone"], false);
}

// A row needs its clone by the snapshot's rule: where there is no folder, or where the project's
// health says so, whatever the folder holds (a half clone's repository, a ".git" deep down).
TEST_F(AgentCatalogue, ARowNeedsItsCloneWhereTheSnapshotSaysSo) {
  const fs::path root = home / "trees";
  fs::create_directories(root / "deep/a/b/c/d/repo/.git");
  fs::create_directories(root / "empty");
  fs::create_directories(root / "half/backend/.git");
  const WorkspaceHealth clone = WorkspaceHealth::needsClone;
  WorkspaceProject half = project("6", "half", (root / "half").string(), clone);
  half.repositories.push_back({"backend", (root / "half/backend").string(), true});
  start({project("1", "no-path", " "), project("2", "missing", (root / "missing").string()),
         project("3", "ready", (root / "empty").string()),
         project("4", "empty", (root / "empty").string(), clone),
         project("5", "deep", (root / "deep").string(), clone), half});
  std::vector<std::pair<std::string, bool>> needsClone;
  for (const auto& row : rows()) needsClone.emplace_back(row["projectSlug"], row["needsClone"]);
  EXPECT_EQ(needsClone, (std::vector<std::pair<std::string, bool>>{{"no-path", true},
                                                                   {"missing", true},
                                                                   {"ready", false},
                                                                   {"empty", true},
                                                                   {"deep", true},
                                                                   {"half", true}}));
}

TEST_F(AgentCatalogue, WorkspaceModeStartsOnceAndThePageShowsTheConfiguredHost) {
  workspaceMode(nlohmann::json::parse(R"({
    "publicHostname": " box.orvanta.example ", "hostname": "ignored",
    "userName": "Ada", "organizationName": "Nordlicht", "projects": []})"));
  await(agent->startIfNeeded(std::nullopt));
  ASSERT_TRUE(agent->isServerRunning());
  EXPECT_TRUE(agent->enabled());
  EXPECT_TRUE(agent->autoStarted());
  int port = agent->port();
  await(agent->startIfNeeded(std::nullopt));
  EXPECT_EQ(agent->port(), port);
  http::Response page = call("GET", "/?lang=it");
  EXPECT_NE(page.body.find("<html lang=\"it\">"), std::string::npos);
  EXPECT_NE(page.body.find("title=\"box.orvanta.example\">box.orvanta.example</span>"),
            std::string::npos);
  EXPECT_NE(page.body.find("<span class=\"session-name\">Ada</span>"), std::string::npos);
  EXPECT_NE(page.body.find("<span class=\"session-name\">Nordlicht</span>"), std::string::npos);
  await(agent->stopLocalRemoteDevelopment());
  EXPECT_FALSE(agent->autoStarted());
}

TEST_F(AgentCatalogue, AConfiguredProjectUnknownHereIsMadeUpUnderTheHomeFolder) {
  const nlohmann::json configuration = nlohmann::json::parse(R"({
    "organizationSlug": " nordlicht ", "workspaceStartUrl": "https://start.example/",
    "projects": [{"projectId": "77", "projectSlug": "app", "projectName": " App ",
                  "description": " Die App "}]})");
  workspaceMode(configuration);
  agenttest::LogLines logs;
  start();
  http::Response answer = call("POST", "/projects/app/start?lang=en");
  // The made-up project's folder did not exist, and code-server is missing here: refused before
  // anything is created.
  EXPECT_EQ(answer.status, 409);
  EXPECT_EQ(answer.body,
            "Required tools are missing. Install them in the Orvanta App under Devtools: "
            "Code-Server, Orvanta Extension");
  const std::string folder = (home / "workspace/app").string();
  EXPECT_EQ(logs.starting("[WorkspaceAgent] synthesizing local project"),
            std::vector<std::string>{
                "[WorkspaceAgent] synthesizing local project from workspace config slug=app path=" +
                folder + " exists=false"});
  EXPECT_FALSE(fs::exists(folder));

  // The project that start made up: under the home folder, the entry's id and name (trimmed),
  // the configuration's organization (nobody is signed in here), needing a clone.
  const std::optional<nlohmann::json> entry =
      WorkspaceAgentTestPeer::entryFromConfig(configuration, "", "app");
  ASSERT_TRUE(entry);
  std::optional<WorkspaceProject> madeUp =
      WorkspaceAgentTestPeer::synthesize(*agent, configuration, entry, "app", "app");
  ASSERT_TRUE(madeUp);
  EXPECT_EQ(madeUp->path, folder);
  EXPECT_EQ(madeUp->id, "77");
  EXPECT_EQ(madeUp->name, "App");
  EXPECT_EQ(madeUp->slug, "app");
  EXPECT_EQ(madeUp->description, "Die App");
  EXPECT_EQ(madeUp->organizationSlug, "nordlicht");
  EXPECT_EQ(madeUp->health, WorkspaceHealth::needsClone);
  EXPECT_TRUE(madeUp->repositories.empty());
  // A folder that is there is ready; an entry's root is taken, its "~" expanded; without an id or
  // name of its own the project takes the given id, then the slug.
  fs::create_directories(home / "src/app-root");
  nlohmann::json rooted = {{"projectSlug", "app"}, {"workspaceRoot", " ~/src/app-root "}};
  madeUp = WorkspaceAgentTestPeer::synthesize(*agent, configuration, rooted, " 78 ", "app");
  ASSERT_TRUE(madeUp);
  EXPECT_EQ(madeUp->path, (home / "src/app-root").string());
  EXPECT_EQ(madeUp->id, "78");
  EXPECT_EQ(madeUp->name, "app");
  EXPECT_EQ(madeUp->health, WorkspaceHealth::ready);
  madeUp = WorkspaceAgentTestPeer::synthesize(*agent, nlohmann::json::object(), rooted, "", "app");
  ASSERT_TRUE(madeUp);
  EXPECT_EQ(madeUp->id, "app");
  EXPECT_EQ(madeUp->organizationSlug, "");
  // Neither known here nor configured: nothing is made up.
  EXPECT_FALSE(WorkspaceAgentTestPeer::synthesize(*agent, configuration, std::nullopt, "", "app"));

  EXPECT_EQ(WorkspaceAgentTestPeer::expand("~", "/h"), "/h");
  EXPECT_EQ(WorkspaceAgentTestPeer::expand(" ~/workspace/app ", "/h"), "/h/workspace/app");
  EXPECT_EQ(WorkspaceAgentTestPeer::expand("/srv/~x", "/h"), "/srv//hx");
  EXPECT_EQ(WorkspaceAgentTestPeer::expand("/srv/app", "/h"), "/srv/app");
}

// An entry with a field of the wrong type is skipped by the start as by the listing: a good
// project after it shows its card and its Start is answered (not 500).
TEST_F(AgentCatalogue, AMistypedEntryIsSkippedByTheStartAsByTheListing) {
  workspaceMode(nlohmann::json::parse(R"({
    "workspaceStartUrl": "https://start.example/",
    "projects": [
      {"projectId": 9, "projectSlug": "x"},
      {"projectId": "1", "projectSlug": 5},
      {"projectId": "77", "projectSlug": "shadow", "projectName": ["mistyped"]},
      {"projectId": "77", "projectSlug": "app", "projectName": "App"}
    ]})"));
  start();
  nlohmann::json listed = rows();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["projectSlug"], "app");
  EXPECT_EQ(listed[0]["projectId"], "77");
  // The page's Start names the row's id; a start by the slug alone finds the entry too.
  for (const char* body : {R"({"projectId":"77"})", ""}) {
    SCOPED_TRACE(body);
    http::Response answer = call("POST", "/api/agent/projects/app/start?lang=en", {}, body);
    EXPECT_EQ(answer.status, 409) << answer.body;
    EXPECT_THAT(answer.body, ::testing::StartsWith("Required tools are missing."));
  }
  // The entries the listing skips are not found either.
  const nlohmann::json configuration = nlohmann::json::parse(R"({"projects": [
      {"projectId": 9, "projectSlug": "x"}, {"projectId": "77", "projectSlug": "shadow",
      "upstreamPort": "9001"}, {"projectId": "77", "projectSlug": "app"}]})");
  EXPECT_EQ(WorkspaceAgentTestPeer::entryFromConfig(configuration, "77", "shadow"),
            configuration["projects"][2]);
  EXPECT_EQ(WorkspaceAgentTestPeer::entryFromConfig(configuration, "9", "x"), std::nullopt);
  EXPECT_EQ(WorkspaceAgentTestPeer::entryFromConfig(configuration, "", "shadow"), std::nullopt);
}

}  // namespace
}  // namespace orvanta

namespace orvanta {
namespace {

// The agent signs in with the workspace's one-time bootstrap token when a page or a clone needs a
// session: an exchange the backend takes deletes the token file, a refused one keeps it.
class AgentSignIn : public agenttest::AgentFixture {
 protected:
  void useWorkspace(const std::string& token) {
    sandbox.start();
    fs::path config = home / ".config/orvanta";
    testsupport::writeFile(config / "workspace-context.json",
                           nlohmann::json{{"workspaceOrvantaId", "ws-suedwind-1"},
                                          {"backendUrl", sandbox.baseUrl()}}
                               .dump());
    testsupport::writeFile(config / "workspace-bootstrap.token", token + "\n");
    contextService = std::make_unique<WorkspaceContextService>(config.string() + "/");
    // Workspace mode is the cloud access; a gateway already synced, so the start's sync (without
    // the workspace's agent token: no configuration) ends at once.
    makeAgent(RemoteDevelopmentNetworkAccess::cloud);
    agenttest::await(this->config->setCloudPublicHostname("box.example"));
    start();
  }
  void TearDown() override {
    AgentFixture::TearDown();
    sandbox.stop();
  }
  fs::path tokenFile() const { return home / ".config/orvanta/workspace-bootstrap.token"; }
  sandbox::Sandbox sandbox;
};

TEST_F(AgentSignIn, AnAcceptedBootstrapTokenSignsInAndIsDeleted) {
  useWorkspace("sandbox-bootstrap-token");
  http::Response page = call("GET", "/");
  EXPECT_EQ(page.status, 200);
  EXPECT_TRUE(session->isAuthenticated());
  EXPECT_FALSE(fs::exists(tokenFile()));
  EXPECT_NE(page.body.find("class=\"session-user\""), std::string::npos);
  ASSERT_EQ(sandbox.requests("/auth/workspace-bootstrap/exchange").size(), 1u);
  // Signed in: the next page asks for no exchange.
  call("GET", "/");
  EXPECT_EQ(sandbox.requests("/auth/workspace-bootstrap/exchange").size(), 1u);
}

TEST_F(AgentSignIn, ARefusedBootstrapTokenStays) {
  useWorkspace("not-a-token");
  http::Response page = call("GET", "/");
  EXPECT_EQ(page.status, 200);
  EXPECT_FALSE(session->isAuthenticated());
  EXPECT_TRUE(fs::exists(tokenFile()));
  EXPECT_EQ(page.body.find("class=\"session-user\""), std::string::npos);
  EXPECT_EQ(sandbox.requests("/auth/workspace-bootstrap/exchange").size(), 1u);
}

}  // namespace
}  // namespace orvanta
