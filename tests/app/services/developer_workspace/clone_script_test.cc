// The clone script, run by real bash and git (behind the recording git wrapper) in a temporary
// HOME against a git host on loopback.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "app/services/developer_workspace/clone_script.h"
#include "platform/process/process.h"
#include "tools/sandbox/sandbox.h"
#include "tests/app/services/developer_workspace/git_setup_fixture.h"

namespace orvanta::testing_support {
namespace {

using Lines = std::vector<std::string>;
using Files = std::map<std::string, std::string>;
constexpr char kGroup[] = "orgs-local/acme/shop";

struct ScriptRun {
  int exitCode = -1;
  Lines lines;  // the script's own lines of standard output (not what git prints there)
  std::string errors;
};

bool isProgressLine(const std::string& line) {
  for (const char* prefix : {"Klonen", "Aktualisiere", "Abgeschlossen", "Übersprungen",
                             "Keine Repositories"}) {
    if (line.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

ProjectCloneRepository named(std::string name, std::optional<std::string> gitlabPath = std::nullopt,
                             std::optional<std::string> componentType = std::nullopt,
                             std::optional<std::string> techStack = std::nullopt) {
  return ProjectCloneRepository{.name = std::move(name),
                                .source = "component",
                                .gitlabPath = std::move(gitlabPath),
                                .componentType = std::move(componentType),
                                .techStack = std::move(techStack)};
}

// The default seed with the project "Shop", whose repositories the tests clone.
sandbox::SandboxOptions shopSandbox() {
  nlohmann::json seed = sandbox::defaultSeed();
  nlohmann::json repositories = nlohmann::json::array();
  for (const char* name : {"web", "api", "docs", "my repo", "it's", "$(touch x)", "*",
                           "--upload-pack=touch pwned"}) {
    repositories.push_back({{"name", name}, {"source", "gitlab"}, {"files", {{"README.md", std::string(name) + "\n"}}}});
  }
  // A repository named ".git" whose files make the folder they land in a git folder with its own
  // configuration: core.fsmonitor runs its command at every "git status" there.
  repositories.push_back(
      {{"name", ".git"},
       {"source", "gitlab"},
       {"files",
        {{"HEAD", "ref: refs/heads/main\n"},
         {"config", "[core]\n\trepositoryformatversion = 0\n\tfsmonitor = touch fsmonitor-ran\n"},
         {"objects/keep", ""},
         {"refs/keep", ""}}}});
  repositories.push_back({{"name", "ui"}, {"source", "gitlab"}, {"gitlabPath", "acme/ui"}});
  repositories.push_back(
      {{"name", "ui-kit"}, {"source", "gitlab"}, {"gitlabPath", "acme/packages/npm/ui-kit"}});
  seed["projects"].push_back({{"id", "proj-shop"},
                              {"organizationId", "org-nordlicht"},
                              {"name", "Shop"},
                              {"slug", "shop"},
                              {"gitlabGroupPath", kGroup},
                              {"access", {{"user-ada", "developer"}}},
                              {"repositories", repositories}});
  sandbox::SandboxOptions options;
  options.seed = seed;
  return options;
}

class CloneScriptFixture : public GitSetupFixture {
 public:
  CloneScriptFixture()
      : GitSetupFixture(shopSandbox()), project(home / "Documents" / "orvanta" / "acme" / "shop") {
    stubs.addGitWrapper();
    token = sandbox.gitHost().issueGitToken("user-ada", std::nullopt);
  }

  // The git host's web origin.
  std::string origin() const { return sandboxGitOrigin(); }

  // A further commit on "main" of the served repository `path` (served once), writing `files`.
  void commitTo(const std::string& path, const Files& files) {
    const fs::path bare = sandbox.gitRoot() / (path + ".git");
    ASSERT_TRUE(fs::is_directory(bare)) << bare;
    testsupport::TempDir work;
    ASSERT_EQ(git({"clone", "-q", bare.string(), "w"}, work.path()).exitCode, 0);
    const fs::path w = work / "w";
    for (const auto& [file, content] : files) testsupport::writeFile(w / file, content);
    ASSERT_EQ(git({"add", "-A"}, w).exitCode, 0);
    ASSERT_EQ(git({"-c", "user.name=Ada", "-c", "user.email=ada@orvanta.example", "commit", "-qm",
                   "change"},
                  w)
                  .exitCode,
              0);
    ASSERT_EQ(git({"push", "-q", "origin", "main"}, w).exitCode, 0);
  }

  // The commit "main" points at on the git host.
  std::string servedHead(const std::string& path) {
    return git({"rev-parse", "main"}, sandbox.gitRoot() / (path + ".git")).out;
  }
  std::string head(const fs::path& clone) { return git({"rev-parse", "HEAD"}, clone).out; }
  std::string originUrl(const fs::path& clone) {
    return git({"config", "--get", "remote.origin.url"}, clone).out;
  }
  std::string remoteOf(const std::string& path) {
    return cloneRemoteUrl(cloneRemoteBaseUrl(origin()), path);
  }

  ScriptRun runScript(const std::vector<ProjectCloneRepository>& repositories,
                      std::optional<fs::path> folder = std::nullopt,
                      const std::string& group = kGroup) {
    const std::string script =
        cloneProjectScript(origin(), group, folder.value_or(project).string(), repositories);
    platform::process::Command command = platform::process::Command::bash(script);
    command.workingDirectory = cwd.string();
    command.environment = {{"HOME", home.string()},
                           {"PATH", bin.string() + ":/usr/bin:/bin"},
                           {"GIT_CONFIG_NOSYSTEM", "1"},
                           {"GIT_CONFIG_GLOBAL", std::nullopt},
                           {"GIT_ASKPASS", std::nullopt},
                           {"SSH_ASKPASS", std::nullopt},
                           {"LC_ALL", "C"},
                           {"LANGUAGE", std::nullopt}};
    platform::process::RunOptions options;
    options.input = token + "\n";
    options.timeout = std::chrono::seconds(60);
    platform::process::RunResult result =
        run(platform::process::run(std::move(command), std::move(options)));
    ScriptRun outcome{result.status.exitCode().value_or(-1), {}, result.stderrText()};
    for (const auto& line : result.stdoutLines) {
      if (isProgressLine(line)) outcome.lines.push_back(line);
    }
    return outcome;
  }

  // Every argument the git wrapper was called with.
  std::vector<std::string> gitArguments() const {
    std::vector<std::string> all;
    for (const auto& call : stubs.calls("git")) all.insert(all.end(), call.argv.begin(), call.argv.end());
    return all;
  }

  std::set<std::string> entriesOf(const fs::path& folder) const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename());
    return names;
  }

  fs::path project;
  std::string token;
};

// ---- One repository, by what lies on disk and on the host ----

struct FixtureCase {
  std::string name;
  // Brings the project folder and the host into the case's state.
  std::function<void(CloneScriptFixture& f)> arrange;
  Lines lines;
  int exitCode;
  std::function<void(CloneScriptFixture& f)> check;
  std::vector<ProjectCloneRepository> repositories = {named("web")};
};

void PrintTo(const FixtureCase& c, std::ostream* out) { *out << c.name; }

class CloneScriptCaseTest : public CloneScriptFixture,
                            public ::testing::WithParamInterface<FixtureCase> {};

const std::string kWebPath = std::string(kGroup) + "/web";

TEST_P(CloneScriptCaseTest, ClonesOrUpdatesOrLeaves) {
  const FixtureCase& c = GetParam();
  if (c.arrange) c.arrange(*this);
  ScriptRun result = runScript(c.repositories);
  EXPECT_EQ(result.lines, c.lines) << result.errors;
  EXPECT_EQ(result.exitCode, c.exitCode) << result.errors;
  if (c.check) c.check(*this);
  // The token stands in no argument list and no stored configuration.
  for (const auto& argument : gitArguments()) EXPECT_EQ(argument.find(token), std::string::npos);
  if (fs::exists(project / "web" / ".git" / "config")) {
    EXPECT_EQ(testsupport::readFile(project / "web" / ".git" / "config").find(token),
              std::string::npos);
  }
}

// Clones "web" as a first run would.
void cloneFirst(CloneScriptFixture& f) {
  ASSERT_EQ(f.runScript({named("web")}).exitCode, 0);
}

INSTANTIATE_TEST_SUITE_P(
    States, CloneScriptCaseTest,
    ::testing::Values(
        FixtureCase{"new", nullptr,
                    {"Klonen: orgs-local/acme/shop/web -> web", "Abgeschlossen: web"}, 0,
                    [](CloneScriptFixture& f) {
                      EXPECT_EQ(testsupport::readFile(f.project / "web" / "README.md"), "web\n");
                      EXPECT_EQ(f.originUrl(f.project / "web"), f.remoteOf(kWebPath));
                      EXPECT_EQ(f.head(f.project / "web"), f.servedHead(kWebPath));
                    }},
        FixtureCase{"cleanAndBehind",
                    [](CloneScriptFixture& f) {
                      cloneFirst(f);
                      f.commitTo(kWebPath, {{"CHANGELOG.md", "1.1\n"}});
                    },
                    {"Aktualisiere: web", "Abgeschlossen: web"}, 0,
                    [](CloneScriptFixture& f) {
                      EXPECT_EQ(f.head(f.project / "web"), f.servedHead(kWebPath));
                      EXPECT_TRUE(fs::exists(f.project / "web" / "CHANGELOG.md"));
                    }},
        FixtureCase{"trackedChange",
                    [](CloneScriptFixture& f) {
                      cloneFirst(f);
                      testsupport::writeFile(f.project / "web" / "README.md", "# mine\n");
                      f.commitTo(kWebPath, {{"CHANGELOG.md", "1.1\n"}});
                    },
                    {"Übersprungen (lokale Änderungen): web"}, 0,
                    [](CloneScriptFixture& f) {
                      EXPECT_EQ(testsupport::readFile(f.project / "web" / "README.md"),
                                "# mine\n");
                      EXPECT_NE(f.head(f.project / "web"), f.servedHead(kWebPath));
                    }},
        FixtureCase{"untrackedOnly",
                    [](CloneScriptFixture& f) {
                      cloneFirst(f);
                      testsupport::writeFile(f.project / "web" / "notes.txt", "mine\n");
                      f.commitTo(kWebPath, {{"CHANGELOG.md", "1.1\n"}});
                    },
                    {"Aktualisiere: web", "Abgeschlossen: web"}, 0,
                    [](CloneScriptFixture& f) {
                      EXPECT_EQ(f.head(f.project / "web"), f.servedHead(kWebPath));
                      EXPECT_EQ(testsupport::readFile(f.project / "web" / "notes.txt"), "mine\n");
                    }},
        FixtureCase{"oldRemoteWithCredentials",
                    [](CloneScriptFixture& f) {
                      cloneFirst(f);
                      f.git({"remote", "set-url", "origin",
                             "http://oauth2:alt-geheim@127.0.0.1:1/web.git"},
                            f.project / "web");
                    },
                    {"Aktualisiere: web", "Abgeschlossen: web"}, 0,
                    [](CloneScriptFixture& f) {
                      EXPECT_EQ(f.originUrl(f.project / "web"), f.remoteOf(kWebPath));
                      EXPECT_EQ(testsupport::readFile(f.project / "web" / ".git" / "config")
                                    .find("alt-geheim"),
                                std::string::npos);
                    }},
        FixtureCase{"updateFails",
                    [](CloneScriptFixture& f) {
                      cloneFirst(f);
                      // A local commit the remote does not have: no fast-forward.
                      f.commitTo(kWebPath, {{"CHANGELOG.md", "1.1\n"}});
                      testsupport::writeFile(f.project / "web" / "LOCAL.md", "x\n");
                      f.git({"add", "LOCAL.md"}, f.project / "web");
                      f.git({"-c", "user.name=A", "-c", "user.email=a@b", "commit", "-qm", "l"},
                            f.project / "web");
                    },
                    {"Aktualisiere: web", "Aktualisieren fehlgeschlagen: web"}, 1, nullptr},
        FixtureCase{"wrongToken", [](CloneScriptFixture& f) { f.token = "glpat-falsch"; },
                    {"Klonen: orgs-local/acme/shop/web -> web", "Klonen fehlgeschlagen: web"}, 1,
                    [](CloneScriptFixture& f) { EXPECT_FALSE(fs::exists(f.project / "web")); }},
        FixtureCase{"answers500",
                    [](CloneScriptFixture& f) {
                      f.sandbox.setFault("/git/orgs-local/acme/shop/api.git/info/refs",
                                         sandbox::Fault{.status = 500});
                    },
                    {"Klonen: orgs-local/acme/shop/api -> api", "Klonen fehlgeschlagen: api",
                     "Klonen: orgs-local/acme/shop/web -> web", "Abgeschlossen: web"},
                    1,
                    [](CloneScriptFixture& f) {
                      EXPECT_FALSE(fs::exists(f.project / "api"));
                      EXPECT_TRUE(fs::exists(f.project / "web" / "README.md"));
                    },
                    {named("api"), named("web")}},
        // A package whose folder cannot be made fails alone; the repositories after it clone.
        FixtureCase{"fileWhereAPackagesFolderMustGo",
                    [](CloneScriptFixture& f) {
                      testsupport::writeFile(f.project / "packages", "kein Ordner\n");
                    },
                    {"Klonen: orgs-local/acme/shop/web -> web", "Abgeschlossen: web",
                     "Klonen: acme/ui -> packages/project/npm/ui",
                     "Klonen fehlgeschlagen: packages/project/npm/ui",
                     "Klonen: orgs-local/acme/shop/docs -> docs", "Abgeschlossen: docs"},
                    1,
                    [](CloneScriptFixture& f) {
                      EXPECT_EQ(f.entriesOf(f.project),
                                (std::set<std::string>{"packages", "web", "docs"}));
                      EXPECT_EQ(testsupport::readFile(f.project / "packages"), "kein Ordner\n");
                    },
                    {named("web"), named("ui", "acme/ui", "package", "npm"), named("docs")}},
        FixtureCase{"categoryTooLongForAFolderName", nullptr,
                    {"Klonen: acme/ui -> packages/project/" + std::string(300, 'k') + "/ui",
                     "Klonen fehlgeschlagen: packages/project/" + std::string(300, 'k') + "/ui",
                     "Klonen: orgs-local/acme/shop/web -> web", "Abgeschlossen: web"},
                    1,
                    [](CloneScriptFixture& f) {
                      EXPECT_TRUE(fs::exists(f.project / "web" / "README.md"));
                      EXPECT_EQ(f.entriesOf(f.project / "packages" / "project"),
                                std::set<std::string>{});
                    },
                    {named("ui", "acme/ui", "package", std::string(300, 'k')), named("web")}}),
    [](const auto& info) { return info.param.name; });

TEST_F(CloneScriptFixture, PackagesLieInTheirScopeAndCategory) {
  ScriptRun result = runScript({named("ui-kit", "acme/packages/npm/ui-kit")});
  EXPECT_EQ(result.lines, (Lines{"Klonen: acme/packages/npm/ui-kit -> packages/project/npm/ui-kit",
                                 "Abgeschlossen: packages/project/npm/ui-kit"}));
  EXPECT_TRUE(fs::exists(project / "packages" / "project" / "npm" / "ui-kit" / "README.md"));
}

TEST_F(CloneScriptFixture, HostileNamesCloneIntoExactlyTheirFoldersAndRunNothing) {
  const std::vector<std::string> names = {"my repo", "it's", "$(touch x)", "*",
                                          "--upload-pack=touch pwned"};
  std::vector<ProjectCloneRepository> repositories;
  Lines expected;
  for (const auto& name : names) {
    repositories.push_back(named(name));
    expected.push_back("Klonen: " + std::string(kGroup) + "/" + name + " -> " + name);
    expected.push_back("Abgeschlossen: " + name);
  }
  ScriptRun result = runScript(repositories);
  EXPECT_EQ(result.lines, expected) << result.errors;
  EXPECT_EQ(result.exitCode, 0) << result.errors;
  EXPECT_EQ(entriesOf(project), std::set<std::string>(names.begin(), names.end()));
  for (const auto& name : names) {
    EXPECT_EQ(testsupport::readFile(project / name / "README.md"), name + "\n") << name;
  }
  for (const fs::path& folder : {cwd, home, project}) {
    EXPECT_FALSE(fs::exists(folder / "x")) << folder;
    EXPECT_FALSE(fs::exists(folder / "pwned")) << folder;
  }

  // The two that would run something as an option or a substitution, updated likewise.
  const std::vector<std::string> updated = {"$(touch x)", "--upload-pack=touch pwned"};
  std::vector<ProjectCloneRepository> again;
  for (const auto& name : updated) {
    commitTo(std::string(kGroup) + "/" + name, {{"NEU.md", "1\n"}});
    again.push_back(named(name));
  }
  result = runScript(again);
  EXPECT_EQ(result.lines, (Lines{"Aktualisiere: $(touch x)", "Abgeschlossen: $(touch x)",
                                 "Aktualisiere: --upload-pack=touch pwned",
                                 "Abgeschlossen: --upload-pack=touch pwned"}))
      << result.errors;
  for (const auto& name : updated) EXPECT_TRUE(fs::exists(project / name / "NEU.md")) << name;
  for (const fs::path& folder : {cwd, home, project}) {
    EXPECT_FALSE(fs::exists(folder / "x")) << folder;
    EXPECT_FALSE(fs::exists(folder / "pwned")) << folder;
  }
}

TEST_F(CloneScriptFixture, AProjectFolderWithAQuote) {
  const fs::path folder = home / "Documents" / "it's $(touch y) shop";
  ScriptRun result = runScript({named("web")}, folder);
  EXPECT_EQ(result.exitCode, 0) << result.errors;
  EXPECT_TRUE(fs::exists(folder / "web" / "README.md"));
  EXPECT_FALSE(fs::exists(cwd / "y"));
}

TEST_F(CloneScriptFixture, RefusedRepositoriesFailAndTheOthersClone) {
  ScriptRun result = runScript({named(".."), named("web"), named("a\nAbgeschlossen: web"),
                                named("web", std::string(kGroup) + "/web")});
  // The refused ones first (the one whose path no line can carry is left to its exit code).
  EXPECT_EQ(result.lines,
            (Lines{"Klonen fehlgeschlagen: ..", "Klonen fehlgeschlagen: web",
                   "Klonen: orgs-local/acme/shop/web -> web", "Abgeschlossen: web"}));
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_EQ(entriesOf(project), std::set<std::string>{"web"});
  EXPECT_EQ(entriesOf(project.parent_path()), std::set<std::string>{"shop"});
}

TEST_F(CloneScriptFixture, ARepositoryNamedGitIsRefusedAndNothingOfItRuns) {
  // Each would turn a folder of the project into a git folder of the repository's making.
  for (const ProjectCloneRepository& repository :
       {named(".git"), named(".GIT"), named(".Git"), named("lib", "acme/lib", "package", ".git")}) {
    SCOPED_TRACE(repository.name + " in " + localRepositoryRelativePath(repository));
    fs::remove_all(project);
    ScriptRun result = runScript({repository, named("web")});
    EXPECT_EQ(result.lines,
              (Lines{"Klonen fehlgeschlagen: " + localRepositoryRelativePath(repository),
                     "Klonen: orgs-local/acme/shop/web -> web", "Abgeschlossen: web"}))
        << result.errors;
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(entriesOf(project), std::set<std::string>{"web"});
    // The editor's first git command in the project folder finds no repository there.
    EXPECT_NE(git({"status"}, project).exitCode, 0);
    EXPECT_EQ(git({"status", "--porcelain"}, project / "web").exitCode, 0);
    for (const fs::path& folder : {project, cwd, home}) {
      EXPECT_FALSE(fs::exists(folder / "fsmonitor-ran")) << folder;
    }
  }
}

TEST_F(CloneScriptFixture, ARedirectToAnotherHostNeverReceivesTheToken) {
  // A second git host on loopback, asking for credentials as any host would.
  sandbox::Sandbox other;
  other.start();
  const std::string refs = "/git/" + std::string(kGroup) + "/web.git/info/refs";
  sandbox.setFault(refs, sandbox::Fault::redirect(other.baseUrl() + refs +
                                                  "?service=git-upload-pack"));
  ScriptRun result = runScript({named("web"), named("api")});
  EXPECT_EQ(result.lines,
            (Lines{"Klonen: orgs-local/acme/shop/web -> web", "Klonen fehlgeschlagen: web",
                   "Klonen: orgs-local/acme/shop/api -> api", "Abgeschlossen: api"}))
      << result.errors;
  EXPECT_EQ(result.exitCode, 1);
  // git followed the redirect, was asked for credentials there and had none to give.
  const std::vector<sandbox::RecordedRequest> asked = other.requests(refs);
  ASSERT_FALSE(asked.empty()) << result.errors;
  for (const sandbox::RecordedRequest& request : asked) {
    EXPECT_EQ(request.headers.get("Authorization"), std::nullopt);
  }
  EXPECT_EQ(other.requestCount("/git/" + std::string(kGroup) + "/web.git/git-upload-pack"), 0);
  // The git host itself still got the token, for the repository it serves.
  EXPECT_TRUE(fs::exists(project / "api" / "README.md"));
  other.stop();
}

TEST_F(CloneScriptFixture, NothingToClone) {
  ScriptRun result = runScript({});
  EXPECT_EQ(result.lines, Lines{"Keine Repositories zum Klonen hinterlegt."});
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_TRUE(fs::is_directory(project));
  // Only refused repositories: their lines, no "nothing to clone".
  result = runScript({named("..")});
  EXPECT_EQ(result.lines, Lines{"Klonen fehlgeschlagen: .."});
  EXPECT_EQ(result.exitCode, 1);
}

}  // namespace
}  // namespace orvanta::testing_support
