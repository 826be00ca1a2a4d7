// The sandbox's git host for repositories, against real git over http on loopback: cloning the
// seeded repositories, the credentials, fetch only, faults and counts, making a repository once.

#include "tools/sandbox/git_repository_host.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/async/future.h"
#include "platform/async/run_loop.h"
#include "platform/http/client/client.h"
#include "platform/process/process.h"
#include "platform/util/base64.h"
#include "tests/support/process_groups.h"
#include "tests/support/stub_commands.h"
#include "tests/support/temp_dir.h"
#include "tools/sandbox/sandbox.h"

namespace orvanta::sandbox {
namespace {

namespace fs = std::filesystem;
namespace http = platform::http;
namespace process = platform::process;
using nlohmann::json;
using namespace std::chrono_literals;

// Runs an in-process sandbox on loopback and talks to it in two ways: with git child processes and
// with plain HTTP requests. The fixture starts the sandbox and issues one token for user-ada. Git
// gets that token from an inline credential helper that reads it from the child's environment,
// while direct requests carry it in an Authorization header. Repositories come into being in the
// sandbox's root when they are first asked for, so the order of requests within a test matters.
// The last two tests need no running server and construct what they check themselves.
constexpr char kConfiguration[] = "nordlicht/kompass/local-configuration";
constexpr char kWeb[] = "nordlicht/kompass/web";

// Answers git's "get" with the user in GIT_SANDBOX_USER and the token in GIT_SANDBOX_TOKEN (nothing
// without one).
constexpr char kCredentialHelper[] =
    "!f() { test \"$1\" = get && test -n \"$GIT_SANDBOX_TOKEN\" && "
    "printf 'username=%s\\npassword=%s\\n' \"$GIT_SANDBOX_USER\" \"$GIT_SANDBOX_TOKEN\"; }; f";

// The result has no query because faults and request counts are keyed by the bare path; callers
// append "?service=..." for a request. For kWeb it is "/git/nordlicht/kompass/web.git/info/refs".
std::string infoRefs(const std::string& repository) {
  return "/git/" + repository + ".git/info/refs";
}

// googletest constructs this anew for each test, so tokens, faults, counts and repositories made
// on demand never carry over from one test to the next.
class GitRepositoryHostTest : public ::testing::Test {
 protected:
  GitRepositoryHostTest() : sandbox(SandboxOptions()) {
    // A write to a pipe whose reader has ended raises SIGPIPE, which by default would end the
    // whole test program; git children may well exit before their pipes are drained.
    process::ignoreSigpipe();
    sandbox.start();
    adaToken = sandbox.gitHost().issueGitToken("user-ada", std::nullopt);
  }

  // Stops the sandbox first, because its git processes are children of this process too and would
  // otherwise still be counted. The check polls, since children end and are reaped only while the
  // loop runs.
  void TearDown() override {
    sandbox.stop();
    // Every git child, the sandbox's included, has ended and been reaped.
    EXPECT_TRUE(platform::pumpUntil([] { return testsupport::childrenOf(getpid()).empty(); }, 5s));
  }

  // git with a fresh HOME, no system or user configuration and the credential helper.
  process::Command gitCommand(std::vector<std::string> arguments, const std::string& token) {
    // An empty credential.helper clears the helpers configured so far, so that the second option
    // leaves the inline one as the only helper. The options have to stand before the subcommand,
    // hence the insertion at the front.
    arguments.insert(arguments.begin(), {"git", "-c", "credential.helper=", "-c",
                                         std::string("credential.helper=") + kCredentialHelper});
    process::Command command = process::Command::program(std::move(arguments));
    // With prompts off, a call without usable credentials fails instead of waiting for input. The
    // fresh HOME has no user.name, so the author and committer must be given here or commits would
    // be refused. The user name is read at each call, so a test can change it between commands.
    command.environment = {{"HOME", home.path().string()},
                           {"XDG_CONFIG_HOME", (home / ".config").string()},
                           {"GIT_CONFIG_NOSYSTEM", "1"},
                           {"GIT_TERMINAL_PROMPT", "0"},
                           {"GIT_ASKPASS", std::nullopt},
                           {"SSH_ASKPASS", std::nullopt},
                           {"GIT_SANDBOX_USER", user},
                           {"GIT_SANDBOX_TOKEN", token},
                           {"GIT_AUTHOR_NAME", "Ada"},
                           {"GIT_AUTHOR_EMAIL", "ada@orvanta.example"},
                           {"GIT_COMMITTER_NAME", "Ada"},
                           {"GIT_COMMITTER_EMAIL", "ada@orvanta.example"}};
    return command;
  }

  // Waits for git to end, at most 60 seconds. Purely local commands pass an empty token, for which
  // the credential helper prints nothing.
  process::RunResult git(std::vector<std::string> arguments, const std::string& token) {
    process::RunOptions options;
    options.timeout = 60s;
    return platform::runUntilComplete(
        process::run(gitCommand(std::move(arguments), token), options));
  }

  // Clones `repository` into the temporary folder; the clone's folder.
  fs::path clone(const std::string& repository, const std::string& token) {
    // The counter gives each clone a folder of its own (clone-1, then clone-2), as git refuses to
    // clone into a folder that exists and is not empty.
    fs::path target = home / ("clone-" + std::to_string(++clones));
    process::RunResult result = git(
        {"clone", "--quiet", "--", sandbox.gitRepositoryUrl(repository), target.string()}, token);
    // An EXPECT, because googletest's ASSERT macros return without a value and this function has
    // to return one. After a failed clone the caller therefore goes on with a path that may not
    // exist.
    EXPECT_TRUE(result.status.success()) << result.stderrText();
    return target;
  }

  // Takes no token, as rev-parse reads only the local repository. The text carries no final
  // newline, so it can be joined with other text and compared directly.
  std::string headOf(const fs::path& work) {
    return git({"-C", work.string(), "rev-parse", "HEAD"}, "").stdoutText();
  }

  http::Response get(const std::string& path, http::Headers headers = {}) {
    http::RequestOptions options;
    options.timeout = 30s;
    return platform::runUntilComplete(client.get(sandbox.baseUrl() + path, headers, options));
  }

  // The user may be empty: the encoded text is then ":" and the password, which still has the
  // colon that Basic credentials need.
  static http::Headers basic(const std::string& user, const std::string& password) {
    return {{"Authorization", "Basic " + platform::base64Encode(user + ":" + password)}};
  }

  // Declared before the sandbox and the client, so it is destroyed after them: the folder with
  // HOME and the clones outlives whatever might still use it.
  testsupport::TempDir home;
  Sandbox sandbox;
  http::Client client;
  std::string adaToken;
  // The user name git's credential helper answers with.
  std::string user = "oauth2";
  int clones = 0;
};

// Follows the way of the app: the project's repository list gives the paths, the configuration
// gives the origin, and both together must give the URL that the sandbox serves for cloning.
TEST_F(GitRepositoryHostTest, TheRepositoryListsClonePathsServeTheSeededFilesWithAStableCommit) {
  http::Headers bearer{
      {"Authorization", "Bearer " + sandbox.issueAccessToken("user-ada", std::nullopt)}};
  json list =
      json::parse(get("/my/local-app/projects/proj-kompass/clone-repositories", bearer).body);
  std::string webOrigin = json::parse(get("/auth/gitlab/config").body)["webOrigin"];
  std::vector<std::string> paths;
  for (const json& repository : list["repositories"]) {
    // The seed holds the files' contents beside each repository; the list sent to the client has
    // to leave them out.
    EXPECT_FALSE(repository.contains("files")) << repository.dump();
    std::string path = repository["gitlabPath"];
    EXPECT_EQ(webOrigin + "/" + path + ".git", sandbox.gitRepositoryUrl(path));
    paths.push_back(path);
  }
  EXPECT_EQ(paths, (std::vector<std::string>{"nordlicht/kompass/backend", kWeb, kConfiguration}));

  fs::path configuration = clone(kConfiguration, adaToken);
  // Compares the first 13 characters, which are the key and its equals sign, and leaves the value
  // open.
  EXPECT_EQ(testsupport::readFile(configuration / ".env").substr(0, 13), "API_BASE_URL=");
  EXPECT_TRUE(fs::is_regular_file(configuration / "Docker" / "docker-compose.yml"));
  EXPECT_EQ(git({"-C", configuration.string(), "branch", "--show-current"}, "").stdoutText(),
            "main");
  // A commit's id is a hash over its tree, parents, author, committer, dates and message. Only
  // because identity and date are fixed can the second sandbox below arrive at the same id.
  EXPECT_EQ(git({"-C", configuration.string(), "log", "-1", "--format=%an <%ae> %aI %s"}, "")
                .stdoutText(),
            "Orvanta Sandbox <sandbox@orvanta.example> 2025-01-01T00:00:00+00:00 Initial commit");
  fs::path backend = clone("nordlicht/kompass/backend", adaToken);
  EXPECT_EQ(testsupport::readFile(backend / "README.md").substr(0, 9), "# backend");

  // Another sandbox with a root of its own makes the same commit.
  Sandbox other{SandboxOptions()};
  other.start();
  process::RunResult remote =
      git({"ls-remote", "--", other.gitRepositoryUrl(kConfiguration), "refs/heads/main"},
          other.gitHost().issueGitToken("user-ada", std::nullopt));
  ASSERT_TRUE(remote.status.success()) << remote.stderrText();
  EXPECT_EQ(remote.stdoutText(), headOf(configuration) + "\trefs/heads/main");
  // Different roots show that the equal commit was made a second time and not read from the first
  // sandbox's folder.
  EXPECT_NE(other.gitRoot(), sandbox.gitRoot());
  other.stop();

  // Fetching again over the same way works too.
  process::RunResult fetch = git({"-C", configuration.string(), "fetch", "origin"}, adaToken);
  EXPECT_TRUE(fetch.status.success()) << fetch.stderrText();
}

// Separates two refusals: 401 where the credentials identify nobody, 404 where they do but the
// repository is not there for that user. A non-member thus gets the same status as for a
// repository that does not exist.
TEST_F(GitRepositoryHostTest, CredentialsAreBasicWithAnyUserNameAndALiveTokenOfAProjectMember) {
  const std::string boToken = sandbox.gitHost().issueGitToken("user-bo", std::nullopt);
  struct Case {
    const char* what;
    std::string repository;
    http::Headers headers;
    int status;
  };
  // Each case varies one thing. "No colon" encodes the token alone, so it cannot be split into
  // user and password. "%2E%2E" is ".." in percent encoding, which would resolve to a folder
  // outside "nordlicht" if it were decoded and followed.
  const std::vector<Case> cases = {
      {"no credentials", kWeb, {}, 401},
      {"a token nobody was issued", kWeb, basic("oauth2", "glpat-unknown"), 401},
      {"a live token under another user name", kWeb, basic("ada", adaToken), 200},
      {"a live token under the account's e-mail", kWeb, basic("ada@orvanta.example", adaToken),
       200},
      {"a live token without a user name", kWeb, basic("", adaToken), 200},
      {"no colon", kWeb, {{"Authorization", "Basic " + platform::base64Encode(adaToken)}}, 401},
      {"a bearer token", kWeb, {{"Authorization", "Bearer " + adaToken}}, 401},
      {"a member of the project", kWeb, basic("oauth2", adaToken), 200},
      {"a member of the organization only", "nordlicht/leuchtturm/app", basic("oauth2", boToken),
       404},
      {"a repository nobody seeded", "nordlicht/kompass/nowhere", basic("oauth2", adaToken), 404},
      {"a path that leaves the root", "nordlicht/%2E%2E/kompass/web", basic("oauth2", adaToken),
       404},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    http::Response answer = get(infoRefs(c.repository) + "?service=git-upload-pack", c.headers);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    // The challenge header must be there exactly when the status is 401: git asks its credential
    // helper in answer to that challenge, and a 404 must not set it asking.
    EXPECT_EQ(answer.headers.get("WWW-Authenticate").has_value(), c.status == 401);
  }

  // git itself: asked for credentials, refused, no clone; the same for a non-member.
  for (const auto& [repository, token] : std::vector<std::pair<std::string, std::string>>{
           {kWeb, ""}, {kWeb, "glpat-wrong"}, {"nordlicht/leuchtturm/app", boToken}}) {
    // The three rounds can share one target because a refused clone leaves no folder behind, which
    // the last check of each round confirms.
    fs::path target = home / "refused";
    process::RunResult result =
        git({"clone", "--", sandbox.gitRepositoryUrl(repository), target.string()}, token);
    EXPECT_FALSE(result.status.success()) << repository << " " << token;
    EXPECT_FALSE(fs::exists(target));
  }

  // git with the account's e-mail address as its user, as the app stores the credential: clones
  // and fetches.
  user = "ada@orvanta.example";
  fs::path web = clone(kWeb, adaToken);
  process::RunResult fetch = git({"-C", web.string(), "fetch", "origin"}, adaToken);
  EXPECT_TRUE(fetch.status.success()) << fetch.stderrText();
}

// Asks for the same advertisement twice, and only the Git-Protocol header differs. Version 0 lists
// the refs at once; version 2 first lists capabilities and gives refs on a later command, so their
// absence shows that the header reached git.
TEST_F(GitRepositoryHostTest, TheCgiHeadBecomesTheAnswerAndGitProtocolIsPassedOn) {
  http::Headers headers = basic("oauth2", adaToken);
  http::Response version0 = get(infoRefs(kWeb) + "?service=git-upload-pack", headers);
  ASSERT_EQ(version0.status, 200);
  EXPECT_EQ(version0.headers.get("Content-Type"), "application/x-git-upload-pack-advertisement");
  EXPECT_NE(version0.body.find("refs/heads/main"), std::string::npos);

  headers.set("Git-Protocol", "version=2");
  http::Response version2 = get(infoRefs(kWeb) + "?service=git-upload-pack", headers);
  ASSERT_EQ(version2.status, 200);
  EXPECT_NE(version2.body.find("version 2"), std::string::npos) << version2.body;
  EXPECT_EQ(version2.body.find("refs/heads/main"), std::string::npos);
}

// A push begins with info/refs for git-receive-pack and is already refused there. The direct POST
// therefore checks the second step by itself, which git would not reach.
TEST_F(GitRepositoryHostTest, FetchingOnlyPushesAreRefused) {
  fs::path work = clone(kWeb, adaToken);
  testsupport::writeFile(work / "change.txt", "neu\n");
  ASSERT_TRUE(git({"-C", work.string(), "add", "change.txt"}, "").status.success());
  ASSERT_TRUE(git({"-C", work.string(), "commit", "-qm", "Neu"}, "").status.success());
  process::RunResult push = git({"-C", work.string(), "push", "origin", "main"}, adaToken);
  EXPECT_FALSE(push.status.success());
  EXPECT_NE(push.stderrText().find("403"), std::string::npos) << push.stderrText();

  http::Headers headers = basic("oauth2", adaToken);
  EXPECT_EQ(get(infoRefs(kWeb) + "?service=git-receive-pack", headers).status, 403);
  EXPECT_EQ(get(infoRefs(kWeb), headers).status, 403);  // the dumb protocol
  http::RequestOptions options;
  options.timeout = 30s;
  http::Response receive = platform::runUntilComplete(client.post(
      sandbox.baseUrl() + "/git/" + kWeb + ".git/git-receive-pack",
      http::Body::raw("0000", "application/x-git-receive-pack-request"), headers, options));
  EXPECT_EQ(receive.status, 403);
  // The working copy is one commit ahead, so a fresh clone must stand at its HEAD~1; an accepted
  // push would have made it equal to HEAD.
  EXPECT_EQ(headOf(clone(kWeb, adaToken)),
            git({"-C", work.string(), "rev-parse", "HEAD~1"}, "").stdoutText());
}

TEST_F(GitRepositoryHostTest, FaultsAndCountsApplyToGitPaths) {
  const std::string path = infoRefs(kWeb);
  const std::string url = sandbox.gitRepositoryUrl(kWeb);
  // The path is given without a query, yet it applies to git's request, which has "?service="
  // behind it. With once() the fault is used up by this one call.
  sandbox.setFault(path, Fault::fail(500).once());
  process::RunResult failed = git({"ls-remote", "--", url}, adaToken);
  EXPECT_FALSE(failed.status.success());
  EXPECT_NE(failed.stderrText().find("500"), std::string::npos) << failed.stderrText();

  sandbox.setFault(path, Fault::delayed(400ms).once());
  auto start = std::chrono::steady_clock::now();
  process::RunResult delayed = git({"ls-remote", "--", url}, adaToken);
  EXPECT_TRUE(delayed.status.success()) << delayed.stderrText();
  // Only a lower bound is checked, so a slow machine cannot make this fail.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 400ms);

  // The failed call, then the delayed one asked twice: once without and once with credentials.
  EXPECT_EQ(sandbox.requestCount(path), 3);
  // This is the delayed call's ls-refs command, which protocol version 2 sends as a POST after the
  // advertisement. The failed call never came that far. The count relies on git using version 2 by
  // default.
  EXPECT_EQ(sandbox.requestCount("/git/" + std::string(kWeb) + ".git/git-upload-pack"), 1);
  EXPECT_EQ(sandbox.requestCount(infoRefs(kConfiguration)), 0);
}

TEST_F(GitRepositoryHostTest, ARepositoryIsMadeOnceAndOneInTheRootIsServedAsItIs) {
  // Two first requests at once.
  const std::string url = sandbox.gitRepositoryUrl(kConfiguration);
  // Only starts git and returns its future, so that both processes are under way before the loop
  // waits for either.
  auto lsRemote = [&] { return process::run(gitCommand({"ls-remote", "--", url}, adaToken)); };
  std::vector<platform::Future<process::RunResult>> both = {lsRemote(), lsRemote()};
  std::vector<process::RunResult> results =
      platform::runUntilComplete(platform::whenAll(std::move(both)));
  ASSERT_TRUE(results[0].status.success()) << results[0].stderrText();
  ASSERT_TRUE(results[1].status.success()) << results[1].stderrText();
  EXPECT_EQ(results[0].stdoutLines, results[1].stdoutLines);

  const fs::path bare = sandbox.gitRoot() / (std::string(kConfiguration) + ".git");
  // Reads the bare repository in the sandbox's root directly, without going through the server.
  EXPECT_EQ(git({"--git-dir=" + bare.string(), "rev-list", "--all", "--count"}, "").stdoutText(),
            "1");
  std::vector<std::string> beside;
  for (const auto& entry : fs::directory_iterator(bare.parent_path())) {
    beside.push_back(entry.path().filename());
  }
  // The list also shows that the web and backend repositories of the same group do not exist yet,
  // as nobody has asked for them. That is what lets the next part put its own repository in place
  // of one.
  EXPECT_EQ(beside, std::vector<std::string>{"local-configuration.git"});  // no staging left

  // A repository put into the root beforehand is served as it is.
  fs::path seededWeb = sandbox.gitRoot() / (std::string(kWeb) + ".git");
  fs::path source = home / "own";
  ASSERT_TRUE(git({"init", "-q", "-b", "main", source.string()}, "").status.success());
  testsupport::writeFile(source / "own.txt", "eigenes\n");
  ASSERT_TRUE(git({"-C", source.string(), "add", "own.txt"}, "").status.success());
  ASSERT_TRUE(git({"-C", source.string(), "commit", "-qm", "Eigenes"}, "").status.success());
  ASSERT_TRUE(
      git({"clone", "-q", "--bare", source.string(), seededWeb.string()}, "").status.success());
  // The first request for this path comes after the bare clone is in place. own.txt without
  // README.md shows that the seeded files neither replaced it nor were added to it.
  fs::path web = clone(kWeb, adaToken);
  EXPECT_TRUE(fs::exists(web / "own.txt"));
  EXPECT_FALSE(fs::exists(web / "README.md"));
}

// A project added after the start is served like the seed's: its members clone its repositories
// (with the seeded files or a README), others get 404, and the seed's repositories stay served.
TEST_F(GitRepositoryHostTest, AnAddedProjectsRepositoriesAreServedLikeTheSeeds) {
  // In these brace lists a list of pairs that begin with strings becomes a JSON object, so the
  // double braces around the name "web" make an object and not an array of two strings. "web" has
  // no files and gets a README.
  sandbox.addProject(
      {{"id", "proj-zwei"},
       {"organizationId", "org-nordlicht"},
       {"name", "Zwei"},
       {"slug", "zwei"},
       {"gitlabGroupPath", "nordlicht/zwei"},
       {"access", {{"user-ada", "developer"}}},
       {"repositories",
        {{{"name", "api"}, {"files", {{"api.txt", "Schnittstelle\n"}}}}, {{"name", "web"}}}}});
  fs::path api = clone("nordlicht/zwei/api", adaToken);
  EXPECT_EQ(testsupport::readFile(api / "api.txt"), "Schnittstelle\n");
  fs::path web = clone("nordlicht/zwei/web", adaToken);
  EXPECT_EQ(testsupport::readFile(web / "README.md").substr(0, 5), "# web");
  const std::string boToken = sandbox.gitHost().issueGitToken("user-bo", std::nullopt);
  // The token is live, but user-bo is not in the new project's access list, so the answer is 404
  // and not 401.
  EXPECT_EQ(
      get(infoRefs("nordlicht/zwei/api") + "?service=git-upload-pack", basic("oauth2", boToken))
          .status,
      404);
  fs::path configuration = clone(kConfiguration, adaToken);
  EXPECT_TRUE(fs::exists(configuration / ".env"));
}

TEST_F(GitRepositoryHostTest, TheRecordingGitWrapperLogsEachCallAndRunsTheRealGit) {
  testsupport::StubCommands stubs(home / "bin", home / "calls");
  stubs.addGitWrapper();
  // An ASSERT, since the value is dereferenced in the next line.
  ASSERT_TRUE(stubs.realGit());
  EXPECT_NE(stubs.realGit()->parent_path(), stubs.folder());
  fs::path target = home / "wrapped";
  // The wrapper's folder alone on PATH: the real git is still found, and the wrapper never
  // calls itself.
  process::Command command = gitCommand(
      {"clone", "--quiet", "--", sandbox.gitRepositoryUrl(kWeb), target.string()}, adaToken);
  command.environment["PATH"] = stubs.folder().string();
  // Started with start() instead of the git() helper, because the process id is needed for the
  // comparison below.
  process::Process wrapped = process::start(command);
  process::ExitStatus status = platform::runUntilComplete(wrapped.exitStatus());
  EXPECT_TRUE(status.success()) << status.describe();
  EXPECT_TRUE(fs::exists(target / "README.md"));

  std::vector<testsupport::StubCall> calls = stubs.calls("git");
  ASSERT_EQ(calls.size(), 1u);  // git's own helpers run by its exec path, not through PATH
  EXPECT_EQ(calls[0].pid, wrapped.pid());
  // The recorded arguments leave out the program: each "-c" and its value take positions 0 to 3,
  // so the subcommand is at 4.
  EXPECT_EQ(calls[0].argv.at(4), "clone");  // after the two -c options
  EXPECT_EQ(calls[0].argv.back(), target.string());
}

// The inner blocks end each sandbox's life before the folder is looked at. Neither sandbox is
// started: the root exists from construction on, and a given folder is created if need be.
TEST(GitRepositoryHostRoot, ATemporaryRootGoesWithTheSandboxAGivenOneStays) {
  fs::path temporary;
  {
    Sandbox sandbox{SandboxOptions()};
    temporary = sandbox.gitRoot();
    EXPECT_TRUE(fs::is_directory(temporary));
  }
  EXPECT_FALSE(fs::exists(temporary));

  testsupport::TempDir folder;
  SandboxOptions options;
  options.gitRoot = (folder / "git-root").string();
  {
    Sandbox sandbox(options);
    EXPECT_EQ(sandbox.gitRoot(), folder / "git-root");
  }
  EXPECT_TRUE(fs::is_directory(folder / "git-root"));
}

// The decision rests on the path's form alone, before any lookup of a repository. The ".git"
// ending is optional, a repository path has to stand before the service, and paths under
// "/git/api/" are not taken even when they end in "info/refs".
TEST(GitRepositoryHostRoutes, OnlyInfoRefsAndThePackServicesUnderGitAreServed) {
  struct Case {
    const char* path;
    bool served;
  };
  const std::vector<Case> cases = {
      {"/git/nordlicht/kompass/web.git/info/refs", true},
      {"/git/nordlicht/kompass/web/info/refs", true},
      {"/git/nordlicht/kompass/web.git/git-upload-pack", true},
      {"/git/nordlicht/kompass/web.git/git-receive-pack", true},
      {"/git/nordlicht/kompass/web.git/HEAD", false},
      {"/git/info/refs", false},
      {"/git/api/v4/user", false},
      {"/git/api/v4/projects/info/refs", false},
      {"/git/", false},
      {"/other/web.git/info/refs", false},
  };
  for (const Case& c : cases) EXPECT_EQ(GitRepositoryHost::serves(c.path), c.served) << c.path;
}

}  // namespace
}  // namespace orvanta::sandbox
