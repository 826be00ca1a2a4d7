#include "app/services/workspace_context_service.h"

#include <gtest/gtest.h>

#include "build_values.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace orvanta {
namespace {

class WorkspaceContextServiceTest : public testing::Test {
 protected:
  std::string configDir() const { return (home_.path() / ".config/orvanta/").string(); }
  void writeContext(const std::string& text) {
    testsupport::writeFile(home_.path() / ".config/orvanta/workspace-context.json", text);
  }

  testsupport::TempDir home_;
};

TEST_F(WorkspaceContextServiceTest, ModeFromFlagAndContextFile) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> file;
    WorkspaceRuntimeMode mode;
    std::optional<std::string> id;
  } cases[] = {
      {{}, std::nullopt, WorkspaceRuntimeMode::local, std::nullopt},
      {{"--workspace-mode"}, std::nullopt, WorkspaceRuntimeMode::workspace, std::nullopt},
      {{"x", "--workspace-mode", "y"}, std::nullopt, WorkspaceRuntimeMode::workspace, std::nullopt},
      {{"--workspace-mode=1"}, std::nullopt, WorkspaceRuntimeMode::local, std::nullopt},
      {{"--Workspace-Mode"}, std::nullopt, WorkspaceRuntimeMode::local, std::nullopt},
      {{}, "{}", WorkspaceRuntimeMode::workspace, std::nullopt},
      {{}, R"({"workspaceOrvantaId": "ws-1"})", WorkspaceRuntimeMode::workspace, "ws-1"},
      {{}, R"({"workspaceOrvantaId": 12})", WorkspaceRuntimeMode::workspace, std::nullopt},
      {{}, "[1, 2]", WorkspaceRuntimeMode::local, std::nullopt},
      {{}, "{broken", WorkspaceRuntimeMode::local, std::nullopt},
      // Nested beyond the JSON reader's limit: read as broken.
      {{},
       R"({"workspaceOrvantaId": "ws-1", "x": )" + std::string(600, '[') + std::string(600, ']') +
           "}",
       WorkspaceRuntimeMode::local,
       std::nullopt},
      {{"--workspace-mode"}, "{broken", WorkspaceRuntimeMode::workspace, std::nullopt},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(home_.path() / ".config/orvanta/workspace-context.json");
    if (c.file) writeContext(*c.file);
    WorkspaceContextService service(configDir());
    service.parseLaunchArguments(c.args);
    const WorkspaceContext& context = service.load();
    EXPECT_EQ(context.mode, c.mode) << c.file.value_or("(no file)");
    EXPECT_EQ(context.workspaceOrvantaId, c.id) << c.file.value_or("(no file)");
    if (c.mode == WorkspaceRuntimeMode::workspace) {
      EXPECT_EQ(context.bootstrapTokenFilePath, configDir() + "workspace-bootstrap.token");
      EXPECT_EQ(context.agentTokenFilePath, configDir() + "workspace-agent.token");
    } else {
      EXPECT_EQ(context, WorkspaceContext{});
    }
  }
}

TEST_F(WorkspaceContextServiceTest, DecidesOnceAndCachesTheUrl) {
  WorkspaceContextService service(configDir());
  EXPECT_EQ(service.load().mode, WorkspaceRuntimeMode::local);
  writeContext(R"({"backendUrl": "https://backend.internal.test"})");
  EXPECT_EQ(service.load().mode, WorkspaceRuntimeMode::local);  // read once per process
  EXPECT_EQ(service.apiBackendUrl(" http://localhost:8080/api "), "http://127.0.0.1:8080/api");
  EXPECT_EQ(service.apiBackendUrl("https://other.test"), "http://127.0.0.1:8080/api");
}

TEST_F(WorkspaceContextServiceTest, WorkspaceBackendUrlFromTheContextFile) {
  writeContext(
      R"({"workspaceOrvantaId": "ws", "backendUrl": "  http://LocalHost:3000/api/v1?x=1 "})");
  WorkspaceContextService service(configDir());
  EXPECT_EQ(service.apiBackendUrl("https://api.compiled.test"), "http://127.0.0.1:3000/api/v1?x=1");
}

TEST(WorkspaceConfigDirectory, FollowsHome) {
  {
    testsupport::ScopedEnv home("HOME", "/home/ada");
    EXPECT_EQ(orvantaConfigDirectory(), "/home/ada/.config/orvanta/");
  }
  testsupport::ScopedEnv home("HOME", std::nullopt);
  EXPECT_EQ(orvantaConfigDirectory(), "/.config/orvanta/");
}

TEST(WorkspaceBackendUrl, Resolve) {
  const std::string compiled = "https://api.compiled.test";
  // The build's own list of public hosts; the first is used in upper case.
  std::string publicHost = build_values::kProductPublicHosts;
  publicHost = publicHost.substr(0, publicHost.find(','));
  for (auto& c : publicHost) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::optional<std::string> workspaceUrl;
    bool workspace;
    std::string expected;
  } cases[] = {
      {"http://10.1.2.3:9000", false, compiled},
      {std::nullopt, true, compiled},
      {"   ", true, compiled},
      {"https://" + publicHost + "/api", true, compiled},
      {" http://localhost:3000/api ", true, "http://127.0.0.1:3000/api"},
      {"https://backend.internal.test/", true, "https://backend.internal.test/"},
      {"not a url at all", true, "not a url at all"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WorkspaceBackendUrl::resolve(compiled, c.workspaceUrl, c.workspace), c.expected)
        << c.workspaceUrl.value_or("(absent)");
  }
  EXPECT_EQ(WorkspaceBackendUrl::normalizeBackendBaseUrl(" http://localhost "), "http://127.0.0.1");
}

}  // namespace
}  // namespace orvanta
