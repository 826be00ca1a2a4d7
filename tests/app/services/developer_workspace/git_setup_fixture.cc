#include "tests/app/services/developer_workspace/git_setup_fixture.h"

#include <unistd.h>

namespace orvanta::testing_support {

GitSetupFixture::GitSetupFixture(sandbox::SandboxOptions sandboxOptions)
    : sandbox(std::move(sandboxOptions)), cwd(dir / "cwd") {
  environment["GIT_CONFIG_NOSYSTEM"] = "1";
  fs::create_directories(cwd);
  // Relative paths of the service resolve against the process's working folder: the case's own.
  inCwd_.emplace(cwd);
  sandbox.start();
  AuthSessionOptions options;
  options.compiledBackendUrl = sandbox.baseUrl();
  account = std::make_unique<AuthSessionService>(
      *settings, &secrets, [](std::string) { return platform::Future<bool>::ready(true); },
      std::move(options));
}

GitSetupFixture::~GitSetupFixture() {
  service.reset();
  account.reset();
  sandbox.stop();
}

void GitSetupFixture::addGit() { stubs.add("git", {.then = "exec /usr/bin/git \"$@\""}); }

DeveloperWorkspaceOptions GitSetupFixture::gitOptions() {
  DeveloperWorkspaceOptions o = options();
  o.session = [this]() -> AuthSessionService& { return *account; };
  o.gitHostRequestTimeout = std::chrono::milliseconds(1500);
  return o;
}

DeveloperWorkspaceService& GitSetupFixture::makeGitService() { return makeService(gitOptions()); }

void GitSetupFixture::signIn(const std::string& userId) {
  run(secrets.write(AuthSessionService::kAccessTokenKey,
                    sandbox.issueAccessToken(userId, std::chrono::system_clock::now() +
                                                         std::chrono::hours(1))));
  run(account->restoreSession());
  ASSERT_TRUE(account->isAuthenticated());
}

GitRun GitSetupFixture::git(std::vector<std::string> arguments, const fs::path& folder,
                            const std::string& path, const std::string& input) {
  std::vector<std::string> argv{"/usr/bin/git"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  platform::process::Command command = platform::process::Command::program(std::move(argv));
  command.workingDirectory = folder.string();
  command.environment = {{"HOME", home.string()},
                         {"PATH", path},
                         {"GIT_CONFIG_NOSYSTEM", "1"},
                         {"GIT_CONFIG_GLOBAL", std::nullopt},
                         {"GIT_TERMINAL_PROMPT", "0"},
                         {"GIT_ASKPASS", std::nullopt},
                         {"SSH_ASKPASS", std::nullopt}};
  platform::process::RunOptions options;
  if (!input.empty()) options.input = input;
  platform::process::RunResult result =
      platform::runUntilComplete(platform::process::run(std::move(command), std::move(options)));
  return GitRun{result.status.exitCode().value_or(-1), result.stdoutText(), result.stderrText()};
}

void GitSetupFixture::initRepository(const fs::path& folder) {
  fs::create_directories(folder);
  ASSERT_EQ(git({"init", "-q", "-b", "main"}, folder).exitCode, 0);
  testsupport::writeFile(folder / "README.md", "# r\n");
  ASSERT_EQ(git({"add", "README.md"}, folder).exitCode, 0);
}

std::vector<ToolInstallProgress> GitSetupFixture::events(ToolInstallSession session) {
  std::vector<ToolInstallProgress> all;
  while (std::optional<ToolInstallProgress> event = run(session.stream.next())) all.push_back(*event);
  return all;
}

std::vector<std::string> GitSetupFixture::messages(const std::vector<ToolInstallProgress>& events) {
  std::vector<std::string> texts;
  for (const auto& event : events) texts.push_back(event.message);
  return texts;
}

std::string GitSetupFixture::productValue(const std::string& key) {
  GitRun result = git({"config", "--file", productConfig().string(), key}, cwd);
  return result.exitCode == 0 ? result.out : "<unset>";
}

}  // namespace orvanta::testing_support
