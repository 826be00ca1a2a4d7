// The snapshot: one fixture tree with every health and scan case against one expected snapshot,
// the sort order, where the tools come from, and components from the sandbox.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/services/auth_session_service.h"
#include "platform/store/secret_store.h"
#include "tests/app/services/developer_workspace/developer_workspace_fixture.h"
#include "tests/support/scoped_env.h"
#include "tools/sandbox/sandbox.h"

namespace orvanta::testing_support {
namespace {

using namespace std::chrono_literals;
using TimePoint = std::chrono::system_clock::time_point;

TimePoint at(int day) { return TimePoint(std::chrono::hours(24 * (20'000 + day))); }

UserProject project(const std::string& id, const std::string& slug, int createdDay) {
  UserProject p;
  p.id = id;
  p.name = "Projekt " + slug;
  p.slug = slug;
  p.description = "  " + slug + " \n";
  p.gitlabGroupPath = "nordlicht/" + slug;
  p.accessLevel = "developer";
  p.createdAt = at(createdDay);
  return p;
}

UserOrganization organization(const std::string& slug) {
  UserOrganization o;
  o.id = "org-nordlicht";
  o.name = "Nordlicht";
  o.slug = slug;
  return o;
}

// A folder nested so deep below `base` that its path is longer than PATH_MAX: listing it fails
// with ENAMETOOLONG. Made with relative calls, since no absolute path reaches it.
void makeTooDeepFolder(const fs::path& base) {
  fs::create_directories(base);
  int fd = open(base.c_str(), O_DIRECTORY | O_RDONLY);
  ASSERT_GE(fd, 0);
  const std::string name(200, 'x');
  for (int depth = 0; depth < 24; ++depth) {
    ASSERT_EQ(mkdirat(fd, name.c_str(), 0755), 0);
    int next = openat(fd, name.c_str(), O_DIRECTORY | O_RDONLY);
    close(fd);
    ASSERT_GE(next, 0);
    fd = next;
  }
  close(fd);
}

class SnapshotTest : public DeveloperWorkspaceFixture {
 protected:
  ~SnapshotTest() override {
    // rm -rf removes what lies deeper than PATH_MAX; TempDir cannot.
    std::string command = "rm -rf '" + dir.path().string() + "/ws'";
    EXPECT_EQ(std::system(command.c_str()), 0);
  }

  fs::path ws() const { return dir / "ws"; }
  fs::path folder(const std::string& slug) const { return ws() / "nordlicht" / slug; }
  void repository(const fs::path& path) { fs::create_directories(path / ".git"); }
  void plainFolder(const fs::path& path) { fs::create_directories(path); }

  WorkspaceRepository repo(const std::string& slug, const std::string& relative, bool git) {
    std::string path = folder(slug).string() + "/" + relative;
    return WorkspaceRepository{fs::path(relative).filename().string(), path, git};
  }

  WorkspaceProject expected(const UserProject& p, WorkspaceHealth health,
                            std::vector<WorkspaceRepository> repositories,
                            std::vector<ProjectComponentDescriptor> components = {},
                            std::optional<TimePoint> lastOpened = std::nullopt) {
    WorkspaceProject w;
    w.id = p.id;
    w.name = p.name;
    w.slug = p.slug;
    w.organizationSlug = "nordlicht";
    w.path = folder(p.slug).string();
    w.health = health;
    w.description = p.slug;
    w.accessLevel = p.accessLevel;
    w.createdAt = p.createdAt;
    w.lastOpenedAt = lastOpened;
    w.gitlabGroupPath = p.gitlabGroupPath;
    w.repositories = std::move(repositories);
    w.components = std::move(components);
    return w;
  }
};

TEST_F(SnapshotTest, FixtureTreeGivesTheExpectedSnapshot) {
  testsupport::ScopedEnv tz("TZ", "Europe/Berlin");
  // needsClone: no folder.
  UserProject missing = project("p-missing", "fehlt", 9);
  // needsClone: an empty folder (as a failed clone may have left it) holds none of the
  // project's repositories.
  UserProject empty = project("p-empty", "leer", 8);
  plainFolder(folder("leer"));
  // ready: only local-configuration, itself a repository.
  UserProject config = project("p-config", "konfig", 7);
  repository(folder("konfig") / "local-configuration");
  // needsBootstrap: three repositories (those of its list among them) and a plain folder.
  UserProject mixed = project("p-mixed", "gemischt", 6);
  repository(folder("gemischt") / "web");
  repository(folder("gemischt") / "api");
  repository(folder("gemischt") / "billing");
  plainFolder(folder("gemischt") / "docs");
  // needsClone: two of the three repositories of its list, as a clone cut off part-way leaves
  // them; the clone completes it. A repository the clone refuses (a ".." path) does not count.
  UserProject half = project("p-half", "halb", 6);
  repository(folder("halb") / "backend");
  repository(folder("halb") / "web");
  // ready: every repository of its list, one of them a package.
  UserProject whole = project("p-whole", "ganz", 6);
  repository(folder("ganz") / "backend");
  repository(folder("ganz") / "packages/open-source/npm/ui-kit");
  // ready: hidden folders, links and files are no repositories.
  UserProject hidden = project("p-hidden", "versteckt", 5);
  repository(folder("versteckt") / "app");
  repository(folder("versteckt") / ".cache");
  fs::create_symlink(folder("gemischt") / "api", folder("versteckt") / "linked");
  testsupport::writeFile(folder("versteckt") / "README.md", "# Versteckt\n");
  // needsClone: a ".git" file is no repository, so the folder holds none.
  UserProject gitFile = project("p-gitfile", "gitdatei", 4);
  testsupport::writeFile(folder("gitdatei") / "wt" / ".git", "gitdir: /elsewhere\n");
  // ready: packages are walked into, down to the repositories; byte order.
  UserProject packages = project("p-packages", "pakete", 3);
  repository(folder("pakete") / "packages/open-source/npm/lib-a");
  plainFolder(folder("pakete") / "packages/open-source/npm/lib-b");
  repository(folder("pakete") / "packages/tools");
  repository(folder("pakete") / "core");
  repository(folder("pakete") / "Zeta");
  // A scan that fails: no repositories found, so it needs its clone (which updates what is
  // there); a log line; the load goes on.
  UserProject unlistable = project("p-unlistable", "tief", 2);
  repository(folder("tief") / "app");
  makeTooDeepFolder(folder("tief") / "packages");
  // Unsafe slugs: left out.
  UserProject escape = project("p-escape", "../draussen", 1);
  UserProject nested = project("p-nested", "a/b", 1);
  UserProject dot = project("p-dot", ".", 1);

  cloneRepositories["p-mixed"] = ProjectCloneRepositoriesPayload{
      "nordlicht/gemischt",
      {ProjectCloneRepository{"billing", "component", std::nullopt, "service", "node", std::nullopt},
       ProjectCloneRepository{"", "component", std::nullopt, "service", "go", std::nullopt},
       ProjectCloneRepository{"web", "gitlab", std::nullopt, "frontend", "react", std::nullopt}}};
  auto listed = [](std::vector<ProjectCloneRepository> repositories) {
    return ProjectCloneRepositoriesPayload{"", std::move(repositories)};
  };
  auto plain = [](const char* name, std::optional<std::string> gitlabPath = std::nullopt) {
    return ProjectCloneRepository{name, "gitlab", std::move(gitlabPath), std::nullopt,
                                  std::nullopt, std::nullopt};
  };
  cloneRepositories["p-half"] = listed({plain("backend"), plain("web"),
                                        plain("local-configuration"), plain("fremd", "../fremd")});
  cloneRepositories["p-whole"] = listed(
      {plain("backend"),
       ProjectCloneRepository{"ui-kit", "gitlab", "nordlicht/packages/ui-kit", "package", "npm",
                              "open-source"}});
  for (const char* id : {"p-empty", "p-hidden", "p-gitfile", "p-packages", "p-unlistable",
                         "p-missing"}) {
    cloneRepositories[id] = ProjectCloneRepositoriesPayload{};
  }  // p-config's request fails.

  settings->setString("orvanta_project_last_opened_p-packages", "2026-03-01T09:05:07.250");
  settings->setString("orvanta_project_last_opened_p-hidden", "gestern");
  std::vector<DeveloperToolStatus> tools{toolStatus("git", true), toolStatus("cursor", false)};
  storeToolCache(tools);

  DeveloperWorkspaceService& s = makeService();
  run(s.setWorkspaceRoot(ws().string()));
  DeveloperWorkspaceSnapshot snapshot = run(s.loadSnapshot(
      organization(" nordlicht "),
      {missing, empty, config, mixed, half, whole, hidden, gitFile, packages, unlistable, escape,
       nested, dot}));

  const TimePoint opened = *tryParseIsoDateTime("2026-03-01T09:05:07.250");
  DeveloperWorkspaceSnapshot want(
      ws().string(), tools,
      {
          expected(packages, WorkspaceHealth::ready,
                   {repo("pakete", "Zeta", true), repo("pakete", "core", true),
                    repo("pakete", "packages/open-source/npm/lib-a", true),
                    repo("pakete", "packages/tools", true)},
                   {}, opened),
          expected(missing, WorkspaceHealth::needsClone, {}),
          expected(empty, WorkspaceHealth::needsClone, {}),
          expected(config, WorkspaceHealth::ready, {repo("konfig", "local-configuration", true)}),
          expected(whole, WorkspaceHealth::ready,
                   {repo("ganz", "backend", true),
                    repo("ganz", "packages/open-source/npm/ui-kit", true)}),
          expected(mixed, WorkspaceHealth::needsBootstrap,
                   {repo("gemischt", "api", true), repo("gemischt", "billing", true),
                    repo("gemischt", "docs", false), repo("gemischt", "web", true)},
                   {ProjectComponentDescriptor{"billing", "service", "node"}}),
          expected(half, WorkspaceHealth::needsClone,
                   {repo("halb", "backend", true), repo("halb", "web", true)}),
          expected(hidden, WorkspaceHealth::ready, {repo("versteckt", "app", true)}),
          expected(gitFile, WorkspaceHealth::needsClone, {repo("gitdatei", "wt", false)}),
          expected(unlistable, WorkspaceHealth::needsClone, {}),
      });
  EXPECT_EQ(snapshot.workspaceRoot(), want.workspaceRoot());
  EXPECT_EQ(snapshot.tools(), want.tools());
  ASSERT_EQ(snapshot.projects().size(), want.projects().size());
  for (size_t i = 0; i < want.projects().size(); ++i) {
    EXPECT_EQ(snapshot.projects()[i], want.projects()[i]) << "project " << i << ": "
                                                          << want.projects()[i].id;
  }
  EXPECT_TRUE(logged("[DeveloperWorkspace] Scan of project p-unlistable failed"));
  EXPECT_TRUE(logged("[DeveloperWorkspace] Project p-escape left out"));
  EXPECT_TRUE(logged("[DeveloperWorkspace] Project p-nested left out"));
  EXPECT_TRUE(logged("[DeveloperWorkspace] Project p-dot left out"));
  // One component request per listed project.
  EXPECT_EQ(cloneRequests, 10);
  EXPECT_TRUE(snapshot.toolByExecutable("cursor").has_value());
  EXPECT_FALSE(snapshot.toolByExecutable("curs").has_value());
  // What the project actions, the remote development panel and the agent read of it: a project
  // needs its clone exactly where its health says so, the half clone among them.
  for (const WorkspaceProject& built : snapshot.projects()) {
    EXPECT_EQ(DeveloperWorkspaceService::projectNeedsClone(built),
              built.health == WorkspaceHealth::needsClone)
        << built.id;
  }
}

// The rule on a project as it is now: a folder gone since the snapshot looked needs its clone
// whatever the health said; else the health decides, also over repositories that are there.
TEST(ProjectNeedsClone, TheHealthDecidesWhereTheFolderIsStillThere) {
  testsupport::TempDir dir;
  fs::create_directories(dir / "empty");
  fs::create_directories(dir / "half/backend/.git");
  testsupport::writeFile(dir / "file", "");
  struct Case {
    const char* name;
    std::string path;
    WorkspaceHealth health;
    bool needsClone;
  };
  const std::vector<Case> cases = {
      {"no folder", "", WorkspaceHealth::ready, true},
      {"a blank folder", "  ", WorkspaceHealth::ready, true},
      {"no directory there", (dir / "gone").string(), WorkspaceHealth::ready, true},
      {"a file there", (dir / "file").string(), WorkspaceHealth::ready, true},
      {"a half clone", (dir / "half").string(), WorkspaceHealth::needsClone, true},
      {"a folder without checkout, health needsClone", (dir / "empty").string(),
       WorkspaceHealth::needsClone, true},
      {"health ready", (dir / "empty").string(), WorkspaceHealth::ready, false},
      {"health needsBootstrap", (dir / "empty").string(), WorkspaceHealth::needsBootstrap, false},
  };
  for (const Case& c : cases) {
    WorkspaceProject project;
    project.id = "p";
    project.slug = "p";
    project.path = c.path;
    project.health = c.health;
    project.repositories = {{"backend", (dir / "half/backend").string(), true}};
    EXPECT_EQ(DeveloperWorkspaceService::projectNeedsClone(project), c.needsClone) << c.name;
  }
}

TEST_F(SnapshotTest, OrganizationWithoutAUsableSlugListsNoProjects) {
  storeToolCache({toolStatus("git", true)});
  for (std::optional<UserOrganization> org :
       {std::optional<UserOrganization>(), std::optional(organization("  ")),
        std::optional(organization("../x")), std::optional(organization("a/b"))}) {
    DeveloperWorkspaceService& s = makeService();
    DeveloperWorkspaceSnapshot snapshot = run(s.loadSnapshot(org, {project("p1", "eins", 1)}));
    EXPECT_EQ(snapshot.workspaceRoot(), home.string() + "/Documents/orvanta");
    EXPECT_EQ(snapshot.tools().size(), 1u);
    EXPECT_TRUE(snapshot.projects().empty());
  }
  EXPECT_EQ(cloneRequests, 0);
  EXPECT_TRUE(logged("[DeveloperWorkspace] Organization org-nordlicht has a slug"));
}

TEST_F(SnapshotTest, WorkspaceModeLaysProjectsOutOneLevelLess) {
  registerContext(true);
  settings->setString(DeveloperWorkspaceService::kWorkspaceRootKey, ws().string());
  repository(ws() / "kompass" / "backend");
  DeveloperWorkspaceService& s = makeService();
  run(s.ensureWorkspaceDefaults());
  DeveloperWorkspaceSnapshot snapshot =
      run(s.loadSnapshot(organization("nordlicht"), {project("p1", "kompass", 1)}));
  ASSERT_EQ(snapshot.projects().size(), 1u);
  EXPECT_EQ(snapshot.projects()[0].path, (ws() / "kompass").string());
  EXPECT_EQ(snapshot.projects()[0].health, WorkspaceHealth::ready);
}

TEST_F(SnapshotTest, BuildingAProjectNeedsAnOrganizationSlug) {
  DeveloperWorkspaceService& s = makeService();
  try {
    Peer::buildProject(s, "  ", project("p1", "eins", 1), ws().string());
    FAIL() << "no error";
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(), "Organisations-Slug ist für Workspace-Pfade erforderlich.");
  }
}

TEST_F(SnapshotTest, AProjectFolderUnderPackagesTreatsAllItsEntriesByThePackagesRule) {
  const fs::path projectFolder = dir / "ws/packages/demo";
  repository(projectFolder / "lib");
  repository(projectFolder / "group/inner");
  plainFolder(projectFolder / "group/empty");
  plainFolder(projectFolder / "local-configuration");
  EXPECT_EQ(Peer::findWorkspaceRepositoryDirectories(projectFolder.string()),
            (std::vector<std::string>{(projectFolder / "group/inner").string(),
                                      (projectFolder / "lib").string(),
                                      (projectFolder / "local-configuration").string()}));
}

TEST(SnapshotSort, ThreeKeys) {
  auto p = [](std::string name, std::optional<int> opened, int created) {
    WorkspaceProject w;
    w.id = name;
    w.name = name;
    w.createdAt = at(created);
    if (opened) w.lastOpenedAt = at(*opened);
    return w;
  };
  std::vector<WorkspaceProject> projects{
      p("nie-alt", std::nullopt, 1),  p("Beta", std::nullopt, 5), p("alpha", std::nullopt, 5),
      p("zuletzt", 30, 1),            p("früher", 20, 9),         p("gleich-b", 20, 9),
      p("Ärger", std::nullopt, 5),    p("nie-neu", std::nullopt, 7),
  };
  Peer::sortProjects(projects);
  std::vector<std::string> order;
  for (const auto& w : projects) order.push_back(w.name);
  // Opened first, newest first; then created, newest first; then the lower-cased name by code.
  EXPECT_EQ(order, (std::vector<std::string>{"zuletzt", "früher", "gleich-b", "nie-neu", "alpha",
                                             "Beta", "Ärger", "nie-alt"}));
}

struct ToolSourceCase {
  const char* name;
  bool workspaceMode;
  bool cache;
  bool reuse;
  std::vector<std::string> tools;  // executables of the snapshot's tools
};

TEST_F(SnapshotTest, WhereTheToolsComeFrom) {
  // A fresh check gives the whole catalogue, in its order.
  const std::vector<std::string> catalogue = {
      "git",        "brew",           "asdf",          "orv",
      "asdf-plugin-nodejs", "asdf-plugin-flutter", "asdf-plugin-java", "asdf-plugin-hugo",
      "asdf-plugin-python", "asdf-plugin-php",     "asdf-plugin-ruby", "docker",
      "chrome",     "claude",         "codex",         "claude-desktop",
      "codex-desktop", "cursor",      "antigravity",   "code",
      "code-server", "idea",          "orvanta-extension", "android-sdk"};
  const ToolSourceCase cases[] = {
      {"ReuseBeatsEverything", true, true, true, {"docker"}},
      {"WorkspaceModeChecksAfresh", true, true, false, catalogue},
      {"LocalModeTakesTheCache", false, true, false, {"git", "code"}},
      {"LocalModeWithoutCacheChecks", false, false, false, catalogue},
  };
  for (const ToolSourceCase& c : cases) {
    SCOPED_TRACE(c.name);
    settings->clear();
    if (c.cache) storeToolCache({toolStatus("git", true), toolStatus("code", false)});
    registerContext(c.workspaceMode);
    DeveloperWorkspaceService& s = makeService();
    std::optional<DeveloperWorkspaceSnapshot> reuse;
    if (c.reuse) reuse.emplace("/elsewhere", std::vector{toolStatus("docker", true)},
                               std::vector<WorkspaceProject>{});
    DeveloperWorkspaceSnapshot snapshot =
        run(s.loadSnapshot(std::nullopt, {}, std::nullopt, reuse));
    std::vector<std::string> executables;
    for (const auto& tool : snapshot.tools()) executables.push_back(tool.executable);
    EXPECT_EQ(executables, c.tools);
  }
}

TEST(ProjectLastOpenedTimes, OnlyReadableTimesCount) {
  testsupport::ScopedEnv tz("TZ", "Europe/Berlin");
  testsupport::TempDir dir;
  platform::store::SettingsStore settings(dir / "settings.json");
  settings.setString("orvanta_project_last_opened_a", "2026-03-01T09:05:07.250");
  settings.setString("orvanta_project_last_opened_b", "2026-03-01T09:05:07Z");
  settings.setString("orvanta_project_last_opened_c", "kein Datum");
  settings.setString("orvanta_project_last_opened_d", "");
  DeveloperWorkspaceOptions options;
  options.settings = &settings;
  DeveloperWorkspaceService service(options);
  auto times = platform::runUntilComplete(service.loadProjectLastOpenedMap({"a", "b", "c", "d", "e"}));
  ASSERT_EQ(times.size(), 2u);
  // Without a zone the time is local: one hour before the same text in UTC in winter.
  EXPECT_EQ(times.at("b") - times.at("a"), 1h - 250ms);
}

// Ada signed in against the in-process sandbox, a workspace service on her session, and the
// log lines of the app.
class SignedInWorkspace {
 public:
  explicit SignedInWorkspace(nlohmann::json seed = sandbox::defaultSeed())
      : sandbox(sandbox::SandboxOptions{.seed = std::move(seed)}), settings(dir / "settings.json") {
    sandbox.start();
    logSubscription = QnLogger::records().listen([this](const LogRecord& r) {
      if (r.message.starts_with("[DeveloperWorkspace]")) logs.push_back(r.message);
    });
  }
  ~SignedInWorkspace() {
    service.reset();
    session.reset();
    sandbox.stop();
  }

  // Restores Ada's session with Nordlicht selected (its projects as the sandbox has them now).
  void signIn(std::chrono::milliseconds requestTimeout) {
    platform::runUntilComplete(
        secrets.write(AuthSessionService::kAccessTokenKey,
                      sandbox.issueAccessToken("user-ada", std::chrono::system_clock::now() + 1h)));
    AuthSessionOptions authOptions;
    authOptions.compiledBackendUrl = sandbox.baseUrl();
    authOptions.requestTimeout = requestTimeout;
    session = std::make_unique<AuthSessionService>(
        settings, &secrets, [](std::string) { return platform::Future<bool>::ready(false); },
        authOptions);
    platform::runUntilComplete(session->restoreSession());
    platform::runUntilComplete(session->selectOrganization("org-nordlicht"));
    if (!session->isAuthenticated()) throw std::runtime_error("Ada is not signed in");
    DeveloperWorkspaceOptions options;
    options.settings = &settings;
    options.session = [this]() -> AuthSessionService& { return *session; };
    options.environment = ProcessEnvironment{{"HOME", (dir / "home").string()}};
    service = std::make_unique<DeveloperWorkspaceService>(options);
    // A stored tool check: the load reads it instead of checking the tools.
    platform::runUntilComplete(service->persistToolStatuses(
        {DeveloperToolStatus{.name = "Git", .executable = "git", .installed = true}}));
  }

  DeveloperWorkspaceSnapshot load() {
    return platform::runUntilComplete(
        service->loadSnapshot(session->selectedOrganization(), session->projects()));
  }

  static std::string componentsPath(const std::string& projectId) {
    return "/my/local-app/projects/" + projectId + "/clone-repositories";
  }

  testsupport::TempDir dir;
  sandbox::Sandbox sandbox;
  platform::store::SettingsStore settings;
  platform::store::InMemorySecretStore secrets;
  std::unique_ptr<AuthSessionService> session;
  std::unique_ptr<DeveloperWorkspaceService> service;
  std::vector<std::string> logs;

 private:
  platform::Subscription logSubscription;
};

// The components come from the session's clone repositories, one request per project; a failing
// request only empties that project's components, and the load says so once.
TEST(SnapshotComponents, FromTheSandboxWithOneFailingRequest) {
  nlohmann::json seed = sandbox::defaultSeed();
  for (auto& p : seed["projects"]) {
    if (p["id"] == "proj-kompass") {
      p["repositories"].push_back(
          {{"name", "billing"}, {"source", "component"}, {"componentType", "service"}, {"techStack", "node"}});
      p["repositories"].push_back({{"name", ""}, {"source", "component"}});
    }
  }
  SignedInWorkspace w(seed);
  w.sandbox.setFault(SignedInWorkspace::componentsPath("proj-leuchtturm"),
                     sandbox::Fault::fail(500, R"({"message":"kaputt"})"));
  w.signIn(5s);
  DeveloperWorkspaceSnapshot snapshot = w.load();
  ASSERT_EQ(snapshot.projects().size(), 2u);
  for (const auto& p : snapshot.projects()) {
    if (p.id == "proj-kompass") {
      // The seed's own two, then the one added (the one without a name is left out).
      EXPECT_EQ(p.components,
                (std::vector<ProjectComponentDescriptor>{{"backend", "backend", "nestjs"},
                                                         {"web", "frontend", "nextjs"},
                                                         {"billing", "service", "node"}}));
    } else {
      EXPECT_TRUE(p.components.empty()) << p.id;
    }
  }
  EXPECT_EQ(w.sandbox.requestCount(SignedInWorkspace::componentsPath("proj-kompass")), 1);
  EXPECT_EQ(w.sandbox.requestCount(SignedInWorkspace::componentsPath("proj-leuchtturm")), 1);
  EXPECT_EQ(w.logs, (std::vector<std::string>{
                        "[DeveloperWorkspace] Components of 1 of 2 projects could not be loaded; "
                        "their lists stay empty. First, project proj-leuchtturm: kaputt"}));
}

// All projects of a load ask at once, far more than there are connections. Every answer comes
// late, so that the requests that wait for a connection wait longer than a request may take:
// still every project gets its components, and the two that fail are logged in one line.
TEST(SnapshotComponents, TwoThousandProjectsAgainstASlowRouteAllGetTheirComponents) {
  constexpr int kProjects = 2000;
  SignedInWorkspace w;
  w.signIn(2s);
  // The projects the load is given; the session has the seed's own.
  w.sandbox.addGeneratedProjects(
      "org-nordlicht", "nordlicht", kProjects, "user-ada",
      nlohmann::json::array(
          {{{"name", "api"}, {"source", "component"}, {"componentType", "service"}}}));
  auto id = [](int number) {
    char text[16];
    std::snprintf(text, sizeof text, "proj-gen-%04d", number);
    return std::string(text);
  };
  std::vector<UserProject> projects;
  for (int i = 1; i <= kProjects; ++i) {
    projects.push_back(project(id(i), "projekt-" + id(i).substr(std::strlen("proj-gen-")), 1));
  }
  // 2,000 answers 20 ms late over 16 connections take at least 2.5 s, and a request may take 2 s
  // (room for a loaded machine, still less than the whole load).
  for (int i = 1; i <= kProjects; ++i) {
    w.sandbox.setFault(SignedInWorkspace::componentsPath(id(i)), sandbox::Fault::delayed(20ms));
  }
  w.sandbox.setFault(SignedInWorkspace::componentsPath(id(7)),
                     sandbox::Fault::fail(500, R"({"message":"kaputt"})"));
  w.sandbox.setFault(SignedInWorkspace::componentsPath(id(1234)),
                     sandbox::Fault::fail(503, R"({"message":"Wartung"})"));
  DeveloperWorkspaceSnapshot snapshot = platform::runUntilComplete(
      w.service->loadSnapshot(w.session->selectedOrganization(), std::move(projects)));

  const std::vector<ProjectComponentDescriptor> api{{"api", "service", std::nullopt}};
  ASSERT_EQ(snapshot.projects().size(), static_cast<size_t>(kProjects));
  for (const auto& p : snapshot.projects()) {
    if (p.id == id(7) || p.id == id(1234)) {
      EXPECT_TRUE(p.components.empty()) << p.id;
    } else {
      EXPECT_EQ(p.components, api) << p.id;
    }
  }
  for (int i : {1, 999, 2000}) {
    EXPECT_EQ(w.sandbox.requestCount(SignedInWorkspace::componentsPath(id(i))), 1) << id(i);
  }
  ASSERT_EQ(w.logs.size(), 1u);
  const std::string& line = w.logs.front();
  EXPECT_TRUE(
      line.starts_with("[DeveloperWorkspace] Components of 2 of 2000 projects could not be loaded"))
      << line;
  EXPECT_TRUE(line.find(id(7) + ": kaputt") != std::string::npos ||
              line.find(id(1234) + ": Wartung") != std::string::npos)
      << line;
}

}  // namespace
}  // namespace orvanta::testing_support
