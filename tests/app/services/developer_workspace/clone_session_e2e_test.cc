// Cloning Kompass from the built sandbox program with its default seed, as ./x run starts it: a
// fresh HOME, the real sign-in, the git token the backend prepares, orv from the sandbox's
// release host, and this machine's git.

#include <signal.h>

#include <gtest/gtest.h>

#include <optional>

#include "app/l10n/app_localizations_lookup.h"
#include "app/services/auth_session_service.h"
#include "platform/http/client/client.h"
#include "platform/process/process.h"
#include "platform/store/secret_store.h"
#include "app/utils/require_env.h"
#include "tests/app/services/developer_workspace/developer_workspace_fixture.h"
#include "tests/support/scoped_env.h"
#include "tests/support/test_paths.h"

namespace orvanta::testing_support {
namespace {

using namespace std::chrono_literals;

// The browser: takes the authorize address, follows the sandbox's redirect to the app's loopback
// listener.
platform::Future<void> approveInBrowser(std::string url) {
  platform::http::Client client;
  platform::http::RequestOptions options;
  options.timeout = 10s;
  try {
    // The coroutine holds its own copy of the address, because url is taken by value and the
    // callback that starts the visit returns before the request ends.
    co_await client.get(url, {}, options);
  } catch (...) {
    // The sign-in then fails, which the test sees.
  }
}

// Runs the sandbox as a child process for each test. SetUp learns its address before anything is
// built on it, and TearDown takes things apart in reverse.
class CloneFromSandboxProgram : public DeveloperWorkspaceFixture {
 protected:
  void SetUp() override {
    // Port 0 lets the system choose a free port, so the real address is known only from the first
    // line the program prints.
    sandboxProcess = platform::process::start(platform::process::Command::program(
        {testsupport::testPath("ORVANTA_SANDBOX_EXECUTABLE"), "--port", "0"}));
    lines = sandboxProcess->stdoutLines();
    std::optional<std::string> url = run(lines->next());
    // rfind with position 0 is a prefix test. An output that ends without a line gives nullopt and
    // fails here too, and a failed SetUp keeps the test body from running.
    ASSERT_TRUE(url && url->rfind("http://127.0.0.1:", 0) == 0) << url.value_or("no address");
    base = *url;
    buildValues.emplace(std::initializer_list<std::pair<const std::string, std::string>>{
        {"HOMEPAGE_BASE_URL", base + "/homepage"}});
  }
  void TearDown() override {
    // The service goes first because its session callback dereferences account.
    service.reset();
    account.reset();
    // The visits are waited for while the sandbox still runs, since they are requests to it.
    for (platform::Future<void>& visit : browserVisits) run(visit);
    if (sandboxProcess && sandboxProcess->signal(SIGTERM)) run(sandboxProcess->exitStatus());
  }

  std::optional<platform::process::Process> sandboxProcess;
  std::optional<platform::Stream<std::string>> lines;
  std::string base;
  std::optional<ScopedBuildValuesForTesting> buildValues;
  platform::store::InMemorySecretStore secrets;
  std::unique_ptr<AuthSessionService> account;
  std::vector<platform::Future<void>> browserVisits;
};

TEST_F(CloneFromSandboxProgram, ClonesKompassIntoAFreshHome) {
  stubs.addGitWrapper();
  linkRealTools(dir / "tools", defaultRealTools());
  // bin comes before tools, so the git wrapper wins over a real tool of the same name.
  environment["PATH"] = bin.string() + ":" + (dir / "tools").string();
  // Git then ignores the machine's system-wide configuration, which could otherwise change how the
  // clone behaves.
  environment["GIT_CONFIG_NOSYSTEM"] = "1";
  environment["SHELL"] = "/bin/bash";
  fs::create_directories(dir / "cwd");
  testsupport::ScopedWorkingFolder inCwd(dir / "cwd");

  AuthSessionOptions sessionOptions;
  sessionOptions.compiledBackendUrl = base;
  account = std::make_unique<AuthSessionService>(
      *settings, &secrets,
      [this](std::string url) {
        // The visit is only started here and its future kept for TearDown. The callback answers
        // true at once, without waiting for the redirect to reach the listener.
        browserVisits.push_back(approveInBrowser(std::move(url)));
        return platform::Future<bool>::ready(true);
      },
      std::move(sessionOptions));
  ASSERT_TRUE(run(account->startSignIn()));
  ASSERT_TRUE(account->isAuthenticated());
  run(account->selectOrganization("org-nordlicht"));
  std::optional<UserProject> kompass = account->projectById("proj-kompass");
  ASSERT_TRUE(kompass);

  DeveloperWorkspaceOptions o = options();
  o.cloneRepositories = {};
  // The callback hands out a reference to the fixture's account, so account has to outlive the
  // service.
  o.session = [this]() -> AuthSessionService& { return *account; };
  makeService(std::move(o));
  const fs::path root = home / "Documents" / "orvanta";
  WorkspaceProject project = Peer::buildProject(*service, "nordlicht", *kompass, root.string());
  std::optional<std::string> token =
      run(service->resolveGitAccessTokenForOperations(account->user()->email));
  ASSERT_TRUE(token);

  std::shared_ptr<const AppLocalizations> l10n = lookupAppLocalizations("de");
  ToolInstallSession session = service->cloneProjectGroup(project, *token, l10n);
  std::vector<std::string> messages;
  std::optional<ToolInstallProgress> last;
  // An empty result marks the end of the stream, so last is left holding the final event, the one
  // that carries the outcome.
  while (std::optional<ToolInstallProgress> event = run(session.stream.next())) {
    messages.push_back(event->message);
    last = event;
  }
  ASSERT_TRUE(last);
  EXPECT_EQ(last->state, DeveloperToolInstallState::success) << ::testing::PrintToString(messages);
  EXPECT_EQ(last->message, l10n->local_clone_success());

  const fs::path folder = root / "nordlicht" / "kompass";
  for (const char* repository : {"backend", "web", "local-configuration"}) {
    EXPECT_TRUE(fs::is_directory(folder / repository / ".git")) << repository;
  }
  for (const char* entry : {".env", "Docker", "README.md"}) {
    ASSERT_TRUE(fs::is_symlink(folder / entry)) << entry;
    // read_symlink returns the target as stored, so this also requires a relative link: .env must
    // hold local-configuration/.env, not an absolute path.
    EXPECT_EQ(fs::read_symlink(folder / entry), fs::path("local-configuration") / entry);
  }
  // exists follows links, so this shows that the Docker link leads to real content in the cloned
  // local-configuration.
  EXPECT_TRUE(fs::exists(folder / "Docker/docker-compose.yml"));
  // orv came from the sandbox's release host.
  EXPECT_TRUE(fs::exists(home / ".local/bin/orv"));
}

}  // namespace
}  // namespace orvanta::testing_support
