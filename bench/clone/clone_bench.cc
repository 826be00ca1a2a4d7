// Cloning a project of three repositories of about 30 MB each (a few hundred files of random
// data, one commit) from the in-process sandbox's git host: DeveloperWorkspaceService's clone
// session (orv present, no editor command-line tools) against three plain sequential
// `git clone`s of the same URLs with the same credential helper, in one run, into fresh folders.
//
//   clone_bench [rounds] [megabytes per repository]     (default 5 and 30)
//
// One untimed run of each first, then the rounds alternate; the medians count.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <stdexcept>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/l10n/app_localizations_lookup.h"
#include "app/services/auth_session_service.h"
#include "app/services/developer_workspace/developer_workspace_service.h"
#include "bench/support/sandbox_session.h"
#include "bench/support/temporary_tree.h"
#include "bench/support/timing.h"
#include "platform/async/run_loop.h"
#include "platform/process/process.h"
#include "platform/store/settings_store.h"
#include "tools/sandbox/sandbox.h"

namespace fs = std::filesystem;
using namespace orvanta;

namespace {

// These names become the bare repositories' folders, the seed's entries and the ends of the clone
// URLs. The printed report states their number as a fixed 3, so a change here needs one there.
const char* const kRepositories[] = {"alpha", "beta", "gamma"};
constexpr int kFilesPerRepository = 300;
// The script's helper, written the same way for the plain clones.
constexpr char kHelper[] =
    "!f() { test \"$1\" = get || return 0; echo username=oauth2; printf \"password=%s\\n\" "
    "\"$ORVANTA_GIT_TOKEN\"; }; f";

// Throws instead of exiting, so the locals of main are destroyed before its handler prints the
// message.
[[noreturn]] void fail(const std::string& message) { throw std::runtime_error(message); }

// Runs the program to its end on the run loop. A failing exit status is not an error here; callers
// have to check it.
platform::process::RunResult runProgram(std::vector<std::string> argv, const fs::path& cwd,
                                        const std::map<std::string, std::optional<std::string>>& env) {
  platform::process::Command command = platform::process::Command::program(std::move(argv));
  command.workingDirectory = cwd.string();
  command.environment = env;
  return platform::runUntilComplete(platform::process::run(std::move(command)));
}

// A bare repository at `bare` with one commit on "main" of `files` random files, `bytes` in all.
void makeRepository(const fs::path& work, const fs::path& bare, size_t bytes,
                    const std::map<std::string, std::optional<std::string>>& env) {
  fs::create_directories(work / "data");
  // The seed comes from the folder's path, so the three repositories hold different data.
  std::mt19937_64 random(std::hash<std::string>()(work.string()));
  // Whole-number division: 30 MB are 31457280 bytes, so each of the 300 files gets 104857 and the
  // total falls 180 bytes short.
  const size_t perFile = bytes / kFilesPerRepository;
  std::string chunk(perFile, '\0');
  for (int i = 0; i < kFilesPerRepository; ++i) {
    // Writes whole groups of 8 bytes, so up to 7 at the end stay zero: one byte for a size of
    // 104857. Random data hardly compresses, which keeps the transfer near the stated size.
    for (size_t at = 0; at + 8 <= chunk.size(); at += 8) {
      uint64_t value = random();
      std::memcpy(&chunk[at], &value, 8);
    }
    std::ofstream(work / "data" / ("part-" + std::to_string(i) + ".bin"), std::ios::binary)
        << chunk;
  }
  // The home folder holds no git configuration and the system's is switched off, so the commit's
  // author has to be given here.
  for (const std::vector<std::string>& argv :
       std::vector<std::vector<std::string>>{{"git", "init", "-q", "-b", "main"},
                                             {"git", "add", "."},
                                             {"git", "-c", "user.name=Bench", "-c",
                                              "user.email=bench@orvanta.example", "commit", "-q",
                                              "-m", "Daten"}}) {
    if (!runProgram(argv, work, env).status.success()) fail("cannot make " + work.string());
  }
  fs::create_directories(bare.parent_path());
  if (!runProgram({"git", "clone", "-q", "--bare", "--", work.string(), bare.string()},
                  work.parent_path(), env)
           .status.success()) {
    fail("cannot make " + bare.string());
  }
  // A clone from a local path copies or hard-links the objects, so the bare repository does not
  // need this folder any more.
  fs::remove_all(work);
}

using bench::median;

}  // namespace

int main(int argc, char** argv) try {
  // atoi gives 0 for text that is not a number, so such an argument ends in the usage message
  // below.
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  const int megabytes = argc > 2 ? std::atoi(argv[2]) : 30;
  if (rounds <= 0 || megabytes <= 0) {
    std::fprintf(stderr, "usage: clone_bench [rounds] [megabytes per repository]\n");
    return 2;
  }
  const bench::TemporaryTree tree("orvanta-clone-bench-");
  const fs::path& base = tree.path();
  const fs::path home = base / "home";
  const fs::path tools = base / "tools";
  fs::create_directories(home);
  fs::create_directories(tools);
  // The script's tools and git, nothing else (so no editor is found).
  for (const char* name : {"bash", "sh", "git", "mkdir", "dirname", "cat", "printf"}) {
    // The first folder that has the tool wins. One found in neither, or a link that cannot be
    // made, is passed over without a message.
    for (const char* folder : {"/usr/bin/", "/bin/"}) {
      std::error_code error;
      if (fs::exists(std::string(folder) + name, error)) {
        fs::create_symlink(std::string(folder) + name, tools / name, error);
        break;
      }
    }
  }
  fs::create_directories(home / ".local/bin");
  // The temporary stream closes at the end of this statement, so the script is fully written
  // before it is made executable.
  std::ofstream(home / ".local/bin/orv") << "#!/bin/sh\necho 'orv 1.4.0'\n";
  fs::permissions(home / ".local/bin/orv", fs::perms::owner_all);
  // Both sides of the comparison get this environment. With the terminal prompt off, git fails on
  // missing credentials instead of waiting for input.
  const std::map<std::string, std::optional<std::string>> childEnv = {
      {"HOME", home.string()},
      {"PATH", tools.string()},
      {"GIT_CONFIG_NOSYSTEM", "1"},
      {"GIT_TERMINAL_PROMPT", "0"}};

  // The git host's repositories, made before the sandbox serves them.
  const fs::path gitRoot = base / "git-root";
  for (const char* name : kRepositories) {
    // The folder below gitRoot has to match the project's gitlabGroupPath in the seed and the path
    // used for the plain clones' URLs.
    makeRepository(base / "make" / name, gitRoot / "nordlicht/bench" / (std::string(name) + ".git"),
                   static_cast<size_t>(megabytes) * 1024 * 1024, childEnv);
  }
  nlohmann::json seed = sandbox::defaultSeed();
  nlohmann::json repositories = nlohmann::json::array();
  for (const char* name : kRepositories) {
    repositories.push_back({{"name", name}, {"source", "gitlab"}, {"componentType", "service"}});
  }
  // The id is looked up again after the sign-in, and user-ada, who gets access here, is the user
  // the git token is issued for.
  seed["projects"].push_back({{"id", "proj-bench"},
                              {"organizationId", "org-nordlicht"},
                              {"name", "Bench"},
                              {"slug", "bench"},
                              {"gitlabGroupPath", "nordlicht/bench"},
                              {"createdAt", "2025-03-02T09:15:00Z"},
                              {"access", {{"user-ada", "developer"}}},
                              {"repositories", repositories}});
  sandbox::SandboxOptions sandboxOptions;
  sandboxOptions.seed = seed;
  sandboxOptions.gitRoot = gitRoot.string();
  sandbox::Sandbox server(sandboxOptions);
  server.start();
  const std::string token = server.gitHost().issueGitToken("user-ada", std::nullopt);

  bench::SandboxSession signedIn(server, base / "settings.json");
  AuthSessionService& session = signedIn.session;
  platform::store::SettingsStore& settings = signedIn.settings;
  std::optional<UserProject> benchProject = session.projectById("proj-bench");
  if (!benchProject) fail("the sandbox has no project proj-bench");

  DeveloperWorkspaceOptions options;
  options.settings = &settings;
  // The return type is spelled out because the lambda would otherwise return by value and need a
  // copy of the session.
  options.session = [&session]() -> AuthSessionService& { return session; };
  ProcessEnvironment environment;
  // Dereferencing is valid because each entry of childEnv has a value; an entry without one, meant
  // to unset a variable, would need its own case.
  for (const auto& [name, value] : childEnv) environment[name] = *value;
  options.environment = environment;
  DeveloperWorkspaceService service(options);
  std::shared_ptr<const AppLocalizations> l10n = lookupAppLocalizations("de");

  int run = 0;
  // Each call gives the next number. Five rounds and the untimed run use runs/0 to runs/11, and
  // nothing is deleted between them, so removal is not timed but the disk has to hold all the
  // clones.
  auto freshFolder = [&] { return base / "runs" / std::to_string(run++); };
  auto sessionClone = [&] {
    WorkspaceProject project;
    project.id = benchProject->id;
    project.name = benchProject->name;
    project.slug = benchProject->slug;
    project.organizationSlug = "nordlicht";
    project.accessLevel = benchProject->accessLevel;
    project.path = (freshFolder() / "bench").string();
    ToolInstallSession clone = service.cloneProjectGroup(project, token, l10n);
    std::optional<ToolInstallProgress> last;
    // Takes events until the stream ends with none; the last one decides whether the clone
    // succeeded.
    while (std::optional<ToolInstallProgress> event = platform::runUntilComplete(clone.stream.next())) {
      last = event;
    }
    // A stream that ends without any event counts as a failure too.
    if (!last || last->state != DeveloperToolInstallState::success) {
      fail("the clone session ended with: " + (last ? last->message : std::string("nothing")));
    }
  };
  auto plainClones = [&] {
    const fs::path folder = freshFolder();
    fs::create_directories(folder);
    std::map<std::string, std::optional<std::string>> env = childEnv;
    // kHelper reads the token from this variable, so it does not appear in git's arguments.
    env["ORVANTA_GIT_TOKEN"] = token;
    for (const char* name : kRepositories) {
      const std::string url = server.gitRepositoryUrl(std::string("nordlicht/bench/") + name);
      // The empty credential.helper clears helpers configured before it; the second setting then
      // adds kHelper for the sandbox's address alone.
      platform::process::RunResult result =
          runProgram({"git", "-c", "credential.helper=", "-c",
                      "credential." + server.baseUrl() + ".helper=" + kHelper, "clone", "--branch",
                      "main", "--", url, name},
                     folder, env);
      if (!result.status.success()) fail("git clone failed: " + result.stderrText());
    }
  };

  sessionClone();
  plainClones();
  std::vector<double> sessions;
  std::vector<double> plains;
  // Taking turns spreads a slow phase of the machine over both sides instead of charging it to
  // one.
  for (int i = 0; i < rounds; ++i) {
    sessions.push_back(bench::timeMs(sessionClone));
    plains.push_back(bench::timeMs(plainClones));
  }
  const double sessionMs = median(sessions);
  const double plainMs = median(plains);
  std::printf("repositories            3 x %d MB (%d files each)\n", megabytes, kFilesPerRepository);
  std::printf("clone session           %.0f ms (median of %d)\n", sessionMs, rounds);
  std::printf("three git clones        %.0f ms (median of %d)\n", plainMs, rounds);
  std::printf("ratio                   %.2f\n", sessionMs / plainMs);
  // The unrounded ratio is compared: 1.153 prints as 1.15 above and still counts as missed. A
  // missed target does not change the exit status.
  std::printf("target (at most 1.15)   %s\n", sessionMs / plainMs <= 1.15 ? "met" : "missed");

  server.stop();
  return 0;
} catch (const std::exception& error) {
  // The locals of main are already destroyed here, so the handler can use only the exception and
  // the parameters.
  std::fprintf(stderr, "clone_bench: %s\n", error.what());
  return 1;
}
