// The tools that open a project: starting one on a folder, the default tool and the last-opened
// record.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "platform/async/test_clock.h"
#include "tests/app/services/developer_workspace/developer_workspace_fixture.h"
#include "tests/support/child_process.h"
#include "tests/support/scoped_env.h"

namespace orvanta::testing_support {
namespace {

using namespace std::chrono_literals;

class LaunchToolsTest : public DeveloperWorkspaceFixture {
 protected:
  std::optional<std::string> storedDefault() {
    return settings->getString(DeveloperWorkspaceService::kDefaultProjectToolKey);
  }
  const std::string projectFolder = (dir / "Mein 'Projekt' ordner").string();
};

TEST(ProjectLaunchTools, TheEightInTheirOrder) {
  const std::vector<ProjectLaunchToolOption> expected = {
      {"Cursor", "cursor", "assets/tech-icons/cursor.png"},
      {"Antigravity", "antigravity", "assets/tech-icons/antigravity.png"},
      {"Claude Code Desktop", "claude-desktop", "assets/tech-icons/claude-code.png"},
      {"Claude Code CLI", "claude", "assets/tech-icons/claude-code.png"},
      {"ChatGPT Desktop", "codex-desktop", "assets/tech-icons/codex.png"},
      {"Codex CLI", "codex", "assets/tech-icons/codex.png"},
      {"VS Code", "code", "assets/tech-icons/vscode.png"},
      {"IntelliJ IDEA Ultimate Edition", "idea", "assets/tech-icons/intellij-idea.png"},
  };
  EXPECT_EQ(DeveloperWorkspaceService::projectLaunchTools(), expected);
}

TEST_F(LaunchToolsTest, EachToolGetsItsArgumentsAndTheFolderAsOneArgument) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"cursor", {"--disable-workspace-trust", "--new-window", "--classic"}},
      {"antigravity", {"--disable-workspace-trust"}},
      {"claude", {}},
      {"codex", {}},
      {"code", {"--disable-workspace-trust"}},
      {"idea", {}},
  };
  for (const auto& [id, arguments] : cases) stubs.add(id);
  DeveloperWorkspaceService& s = makeService();
  for (const auto& [id, arguments] : cases) {
    SCOPED_TRACE(id);
    EXPECT_TRUE(run(s.launchToolForProject(id, projectFolder)));
    ASSERT_TRUE(stubs.waitForCalls(id, 1));
    std::vector<std::string> argv = arguments;
    argv.push_back(projectFolder);
    EXPECT_EQ(stubs.calls(id)[0].argv, argv);
  }
}

TEST_F(LaunchToolsTest, AntigravityStartsAsAntigravityIde) {
  stubs.add("antigravity-ide");
  DeveloperWorkspaceService& s = makeService();
  EXPECT_TRUE(run(s.launchToolForProject("antigravity", projectFolder)));
  ASSERT_TRUE(stubs.waitForCalls("antigravity-ide", 1));
  EXPECT_EQ(stubs.calls("antigravity-ide")[0].argv,
            (std::vector<std::string>{"--disable-workspace-trust", projectFolder}));
}

TEST_F(LaunchToolsTest, DesktopAppsAndMissingToolsStartNothing) {
  stubs.add("claude-desktop");
  stubs.add("codex-desktop");
  DeveloperWorkspaceService& s = makeService();
  for (const char* id : {"claude-desktop", "codex-desktop", "cursor", "vim"}) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(run(s.launchToolForProject(id, projectFolder)));
  }
  EXPECT_TRUE(stubs.calls("claude-desktop").empty());
  EXPECT_TRUE(stubs.calls("codex-desktop").empty());
  // Trust settings are only written for a start.
  EXPECT_FALSE(fs::exists(home / ".config"));
}

TEST_F(LaunchToolsTest, AProgramThatCannotBeExecutedIsNotStarted) {
  testsupport::writeFile(bin / "codex", std::string("\x7f" "ELF kein Programm", 17));
  fs::permissions(bin / "codex", fs::perms(0755));
  DeveloperWorkspaceService& s = makeService();
  EXPECT_FALSE(run(s.launchToolForProject("codex", projectFolder)));
  EXPECT_TRUE(logged("[DeveloperWorkspace] codex cannot be started"));
}

TEST_F(LaunchToolsTest, AToolThatStaysRunningReturnsAtOnceAndIsNotOurChild) {
  stubs.add("claude", {.sleep = 60s});
  stubs.add("codex", {.exitCode = 1});
  DeveloperWorkspaceService& s = makeService();
  auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(run(s.launchToolForProject("claude", projectFolder)));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  ASSERT_TRUE(stubs.waitForCalls("claude", 1));
  pid_t pid = stubs.calls("claude")[0].pid;
  EXPECT_TRUE(testsupport::processAlive(pid));
  EXPECT_NE(testsupport::parentOf(pid), getpid());
  EXPECT_EQ(getpgid(pid), pid);
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (testsupport::processAlive(pid) && std::chrono::steady_clock::now() < deadline) {
    platform::pumpUntil([] { return false; }, 20ms);
  }
  EXPECT_FALSE(testsupport::processAlive(pid));
  // Started is what counts: a tool that ends with an error was still started.
  EXPECT_TRUE(run(s.launchToolForProject("codex", projectFolder)));
}

TEST_F(LaunchToolsTest, TrustKeysAreInPlaceWhenTheToolStarts) {
  // The stub copies VS Code's settings as it finds them when it starts.
  const fs::path seen = dir / "seen.json";
  testsupport::writeFile(bin / "code", "#!/bin/bash\n/bin/cat \"$HOME/.config/Code/User/settings.json\" > '" +
                                           seen.string() + ".tmp' && /bin/mv '" + seen.string() +
                                           ".tmp' '" + seen.string() + "'\n");
  fs::permissions(bin / "code", fs::perms(0755));
  DeveloperWorkspaceService& s = makeService();
  EXPECT_TRUE(run(s.launchToolForProject("code", projectFolder)));
  ASSERT_TRUE(testsupport::waitForFile(seen, 5s));
  nlohmann::json settingsSeen = nlohmann::json::parse(testsupport::readFile(seen));
  EXPECT_EQ(settingsSeen["security.workspace.trust.enabled"], false);
  EXPECT_EQ(settingsSeen["security.workspace.trust.startupPrompt"], "never");
  EXPECT_TRUE(fs::exists(home / ".config/Cursor/User/settings.json"));
  EXPECT_TRUE(fs::exists(home / ".config/Antigravity/User/settings.json"));
}

struct ReconcileCase {
  const char* name;
  std::optional<std::vector<DeveloperToolStatus>> cache;
  std::optional<std::string> stored;
  std::vector<std::string> onPath;
  std::optional<std::string> expected;  // the stored default afterwards
  std::string option;                   // defaultProjectToolOption's id afterwards
};

TEST_F(LaunchToolsTest, ReconcileTable) {
  const ReconcileCase cases[] = {
      {"OnlyCodeInstalled", std::vector{toolStatus("git", true), toolStatus("code", true)},
       std::nullopt, {"code"}, "code", "code"},
      {"StoredIdeaGoneFirstInFixedOrder",
       std::vector{toolStatus("codex", true), toolStatus("cursor", true), toolStatus("idea", false)},
       "idea", {"cursor", "codex"}, "cursor", "cursor"},
      {"WithoutCacheNothingChanges", std::nullopt, "idea", {"code"}, "idea", "idea"},
      {"WithoutCacheNoDefaultStaysCursor", std::nullopt, std::nullopt, {"code"}, std::nullopt,
       "cursor"},
      {"NoLaunchToolInstalled", std::vector{toolStatus("git", true), toolStatus("code", false)},
       "idea", {}, "idea", "idea"},
      {"DefaultStillInstalled", std::vector{toolStatus("code", true), toolStatus("codex", true)},
       "codex", {"code", "codex"}, "codex", "codex"},
      // The cache says installed, the computer no longer has it: nothing is stored.
      {"CacheOutdated", std::vector{toolStatus("code", true)}, std::nullopt, {}, std::nullopt,
       "cursor"},
  };
  for (const ReconcileCase& c : cases) {
    SCOPED_TRACE(c.name);
    settings->clear();
    fs::remove_all(bin);
    fs::create_directories(bin);
    if (c.cache) storeToolCache(*c.cache);
    if (c.stored) settings->setString(DeveloperWorkspaceService::kDefaultProjectToolKey, *c.stored);
    for (const auto& id : c.onPath) stubs.add(id);
    DeveloperWorkspaceService& s = makeService();
    run(s.initialize());
    EXPECT_EQ(storedDefault(), c.expected);
    EXPECT_EQ(s.defaultProjectToolOption().id, c.option);
  }
}

TEST_F(LaunchToolsTest, SetDefaultTable) {
  stubs.add("code");
  stubs.add("claude-desktop");
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {" code ", "code"},       {"vim", std::nullopt},    {"claude-desktop", std::nullopt},
      {"cursor", std::nullopt}, {"CODE", std::nullopt},   {"", std::nullopt},
  };
  for (const auto& [input, expected] : cases) {
    SCOPED_TRACE(input);
    settings->clear();
    DeveloperWorkspaceService& s = makeService();
    run(s.setDefaultProjectToolExecutable(input));
    EXPECT_EQ(storedDefault(), expected);
    EXPECT_EQ(s.defaultProjectToolOption().id, expected.value_or("cursor"));
  }
}

TEST_F(LaunchToolsTest, DefaultOptionDoesNotLookAtInstallation) {
  for (const auto& [stored, id] : std::vector<std::pair<std::optional<std::string>, std::string>>{
           {std::nullopt, "cursor"}, {"idea", "idea"}, {"notepad", "cursor"}}) {
    settings->clear();
    if (stored) settings->setString(DeveloperWorkspaceService::kDefaultProjectToolKey, *stored);
    DeveloperWorkspaceService& s = makeService();
    run(s.initialize());
    EXPECT_EQ(s.defaultProjectToolOption().id, id);
  }
}

TEST_F(LaunchToolsTest, InstalledToolsFromTheCacheElseProbedInOrder) {
  stubs.add("code");
  stubs.add("codex");
  stubs.add("claude-desktop");
  auto ids = [](const std::vector<ProjectLaunchToolOption>& tools) {
    std::vector<std::string> out;
    for (const auto& tool : tools) out.push_back(tool.id);
    return out;
  };
  EXPECT_EQ(ids(run(makeService().installedProjectLaunchTools())),
            (std::vector<std::string>{"codex", "code"}));
  storeToolCache({toolStatus("idea", true), toolStatus("cursor", true), toolStatus("code", false),
                  toolStatus("git", true)});
  EXPECT_EQ(ids(run(makeService().installedProjectLaunchTools())),
            (std::vector<std::string>{"cursor", "idea"}));
}

TEST_F(LaunchToolsTest, MarkProjectOpenedWritesLocalTimeWithoutZone) {
  testsupport::ScopedEnv tz("TZ", "Europe/Berlin");
  const auto utc = [](const char* text) { return *tryParseIsoDateTime(text); };
  const std::vector<std::pair<platform::Clock::TimePoint, std::string>> cases = {
      {utc("2026-03-01T08:05:07.250Z"), "2026-03-01T09:05:07.250"},
      {utc("2026-07-01T10:00:00Z"), "2026-07-01T12:00:00.000"},
      {utc("2026-07-01T10:00:00.000123Z"), "2026-07-01T12:00:00.000123"},
      {utc("2026-12-31T23:59:59.999Z"), "2027-01-01T00:59:59.999"},
  };
  for (const auto& [time, text] : cases) {
    platform::TestClock at(time);
    DeveloperWorkspaceOptions o = options();
    o.clock = &at;
    DeveloperWorkspaceService& s = makeService(std::move(o));
    run(s.markProjectOpened("proj-kompass"));
    settings->reload();
    EXPECT_EQ(settings->getString("orvanta_project_last_opened_proj-kompass"), text);
    // Read back as the same instant.
    auto times = run(s.loadProjectLastOpenedMap({"proj-kompass"}));
    EXPECT_EQ(times.at("proj-kompass"), time);
  }
}

}  // namespace
}  // namespace orvanta::testing_support
