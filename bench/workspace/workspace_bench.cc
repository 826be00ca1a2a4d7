// The workspace snapshot of a large workspace, as the user waits for it: N projects of one
// organization (each with four repositories and one package packages/open-source/npm/<name>, each
// a folder with ".git" and a few files, plain files beside them), local mode, the tool-status
// cache filled, signed in against the sandbox program in its own process (as `./x run` starts it),
// whose every project has one component. With --in-process the sandbox serves from this process's
// main loop instead, so that its serving and the client take turns on one thread: the figure then
// is the CPU time of both ends.
//
// The headline: DeveloperWorkspaceService::loadSnapshot with its N component requests, against a
// bare synchronous walk that makes the same readdir, lstat and ".git" calls followed by the same
// N requests through libsoup 3 used directly (the client's session options, 16 connections, at
// most 16 requests in flight), in one run. Beside it the scan alone: the load with the component
// requests answered at once, against the bare walk.
//
//   workspace_bench [projects] [rounds] [--in-process] [--only load|requests]
//                                                         (default 1000 projects and 5 rounds)
//
// One untimed run of each first, then the rounds alternate; the medians count. The temporary tree
// is removed also when a run fails. With --only, `rounds` runs of the load with its component
// requests, or of the bare libsoup requests alone, and nothing else: for perf, callgrind or strace
// (the tree is made all the same).
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/services/auth_session_service.h"
#include "app/services/developer_workspace/developer_workspace_service.h"
#include "bench/support/bare_soup.h"
#include "bench/support/sandbox_process.h"
#include "bench/support/sandbox_session.h"
#include "bench/support/temporary_tree.h"
#include "bench/support/timing.h"
#include "platform/async/run_loop.h"
#include "platform/http/client/client.h"
#include "platform/process/process.h"
#include "platform/store/settings_store.h"
#include "tools/sandbox/sandbox.h"

namespace fs = std::filesystem;
using namespace orvanta;

namespace {

const char* const kRepositories[] = {"backend", "web", "mobile", "local-configuration"};

// The sandbox's generated projects: "projekt-0001", id "proj-gen-0001", and on.
std::string numbered(const char* prefix, int number) {
  char text[32];
  std::snprintf(text, sizeof text, "%s%04d", prefix, number);
  return text;
}

void writeFile(const fs::path& path, const std::string& content) {
  std::ofstream(path) << content;
}

void makeRepository(const fs::path& folder) {
  fs::create_directories(folder / ".git/refs");
  fs::create_directories(folder / "src");
  writeFile(folder / ".git/HEAD", "ref: refs/heads/main\n");
  writeFile(folder / "README.md", "# " + folder.filename().string() + "\n");
  writeFile(folder / "src/main.ts", "export {};\n");
}

void makeTree(const fs::path& organizationFolder, int projects) {
  for (int i = 1; i <= projects; ++i) {
    fs::path project = organizationFolder / numbered("projekt-", i);
    for (const char* name : kRepositories) makeRepository(project / name);
    makeRepository(project / "packages/open-source/npm" / numbered("lib-", i));
    writeFile(project / "README.md", "Projekt\n");
    writeFile(project / ".editorconfig", "root = true\n");
  }
}

bool holdsGitFolder(const std::string& folder) {
  struct stat info {};
  return stat((folder + "/.git").c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool hasPackagesSegment(const std::string& path) {
  return path.find("/packages/") != std::string::npos ||
         (path.size() >= 9 && path.compare(path.size() - 9, 9, "/packages") == 0);
}

// The same system calls the scan makes (readdir, lstat where the entry type is unknown, stat of
// ".git"), without anything around them.
void bareVisit(const std::string& folder, int& found) {
  DIR* listing = opendir(folder.c_str());
  if (listing == nullptr) return;
  std::vector<std::pair<std::string, unsigned char>> entries;
  while (dirent* entry = readdir(listing)) {
    if (entry->d_name[0] == '.') continue;
    if (entry->d_type != DT_DIR && entry->d_type != DT_UNKNOWN) continue;
    entries.emplace_back(entry->d_name, entry->d_type);
  }
  closedir(listing);
  for (const auto& [name, type] : entries) {
    std::string path = folder + "/" + name;
    struct stat info {};
    if (type == DT_UNKNOWN && (lstat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))) continue;
    if (name != "local-configuration" && (name == "packages" || hasPackagesSegment(path)) &&
        !holdsGitFolder(path)) {
      bareVisit(path, found);
      continue;
    }
    found += holdsGitFolder(path);
  }
}

int bareWalk(const fs::path& organizationFolder, int projects) {
  int found = 0;
  for (int i = 1; i <= projects; ++i) {
    std::string project = (organizationFolder / numbered("projekt-", i)).string();
    struct stat info {};
    if (stat(project.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) bareVisit(project, found);
  }
  return found;
}

int repositoriesIn(const DeveloperWorkspaceSnapshot& snapshot) {
  int count = 0;
  for (const auto& project : snapshot.projects()) {
    for (const auto& repository : project.repositories) count += repository.isGitRepository;
  }
  return count;
}

size_t componentsIn(const DeveloperWorkspaceSnapshot& snapshot) {
  size_t count = 0;
  for (const auto& project : snapshot.projects()) count += project.components.size();
  return count;
}

void expect(bool condition, const std::string& what) {
  if (!condition) throw std::runtime_error(what);
}

using bench::median;

// The sandbox the benchmark signs in to and asks: the program in a process of its own, or an
// in-process one.
class Backend {
 public:
  Backend(nlohmann::json seed, bool inProcess, const fs::path& folder) {
    if (inProcess) {
      local_.emplace(sandbox::SandboxOptions{.seed = std::move(seed)});
      local_->start();
      baseUrl_ = local_->baseUrl();
      token_ = local_->issueAccessToken("user-ada",
                                        std::chrono::system_clock::now() + std::chrono::hours(4));
      return;
    }
    // The program's session comes from a bootstrap token of the seed.
    seed["bootstrapTokens"] = nlohmann::json::array(
        {{{"token", "workspace-bench-bootstrap"}, {"userId", "user-ada"}}});
    const fs::path seedFile = folder / "seed.json";
    std::ofstream(seedFile) << seed.dump();
    program_.emplace(ORVANTA_SANDBOX_PROGRAM,
                     std::vector<std::string>{"--seed", seedFile.string()});
    baseUrl_ = program_->baseUrl();
    platform::http::Response exchanged = platform::runUntilComplete(client_.post(
        baseUrl_ + "/auth/workspace-bootstrap/exchange",
        platform::http::Body::json({{"bootstrapToken", "workspace-bench-bootstrap"}})));
    nlohmann::json answer = nlohmann::json::parse(exchanged.body, nullptr, false);
    expect(exchanged.status == 200 && answer.is_object() && answer.contains("accessToken") &&
               answer["accessToken"].is_string(),
           "the sandbox gave no session");
    token_ = answer["accessToken"];
  }

  const std::string& baseUrl() const { return baseUrl_; }
  // An access token of Ada's.
  const std::string& accessToken() const { return token_; }
  // Forgets the requests seen so far (the sandbox records each).
  void resetCounts() {
    if (local_) return local_->resetCounts();
    platform::http::Response answer = platform::runUntilComplete(
        client_.request("DELETE", baseUrl_ + "/__sandbox/requests"));
    expect(answer.status == 204, "the sandbox did not forget its requests");
  }

 private:
  std::optional<sandbox::Sandbox> local_;
  std::optional<bench::SandboxProcess> program_;
  platform::http::Client client_;
  std::string baseUrl_;
  std::string token_;
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> numbers;
  bool inProcess = false;
  std::string only;
  bool valid = true;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--in-process") {
      inProcess = true;
    } else if (arg == "--only" && i + 1 < argc) {
      only = argv[++i];
      valid = valid && (only == "load" || only == "requests");
    } else if (!arg.empty() && arg[0] != '-' && numbers.size() < 2) {
      numbers.push_back(arg);
    } else {
      valid = false;
    }
  }
  const int count = numbers.size() > 0 ? std::atoi(numbers[0].c_str()) : 1000;
  const int rounds = numbers.size() > 1 ? std::atoi(numbers[1].c_str()) : 5;
  if (!valid || count <= 0 || rounds <= 0) {
    std::fprintf(stderr,
                 "usage: workspace_bench [projects] [rounds] [--in-process] "
                 "[--only load|requests]\n");
    return 2;
  }
  platform::process::ignoreSigpipe();
  try {
    bench::TemporaryTree tree("orvanta-workspace-bench-");
    const fs::path base = tree.path();
    const fs::path root = base / "workspace";
    const fs::path organizationFolder = root / "nordlicht";
    makeTree(organizationFolder, count);

    // The sandbox: the organization holds only the generated projects, each with one component.
    nlohmann::json seed = sandbox::defaultSeed();
    seed["projects"] = sandbox::generatedProjects(
        "org-nordlicht", "nordlicht", count, "user-ada",
        nlohmann::json::array(
            {{{"name", "backend"}, {"source", "component"}, {"componentType", "service"}}}));
    Backend server(std::move(seed), inProcess, base);
    bench::SandboxSession signedIn(server.baseUrl(), server.accessToken(), base / "settings.json");
    AuthSessionService& session = signedIn.session;
    platform::store::SettingsStore& settings = signedIn.settings;
    const std::string& token = signedIn.token;
    const std::optional<UserOrganization> organization = session.selectedOrganization();
    const std::vector<UserProject> projects = session.projects();
    expect(projects.size() == static_cast<size_t>(count), "the session lists the wrong projects");

    DeveloperWorkspaceOptions options;
    options.settings = &settings;
    options.session = [&session]() -> AuthSessionService& { return session; };
    options.environment = ProcessEnvironment{{"HOME", base.string()}};
    DeveloperWorkspaceService service(options);
    DeveloperWorkspaceOptions scanOnlyOptions = options;
    scanOnlyOptions.cloneRepositories = [](std::string) {
      return platform::Future<ProjectCloneRepositoriesPayload>::ready({});
    };
    DeveloperWorkspaceService scanOnly(scanOnlyOptions);
    for (DeveloperWorkspaceService* s : {&service, &scanOnly}) {
      platform::runUntilComplete(s->persistToolStatuses({DeveloperToolStatus{
          .name = "Git", .executable = "git", .installed = true, .versionLabel = "2.43"}}));
      platform::runUntilComplete(s->setWorkspaceRoot(root.string()));
    }

    bench::BareSoup soup;
    std::vector<std::string> componentUrls;
    for (int i = 1; i <= count; ++i) {
      componentUrls.push_back(server.baseUrl() + "/my/local-app/projects/" +
                              numbered("proj-gen-", i) + "/clone-repositories");
    }
    const bench::BareSoup::Headers bearer{{"Authorization", "Bearer " + token}};

    auto load = [&] {
      DeveloperWorkspaceSnapshot snapshot =
          platform::runUntilComplete(service.loadSnapshot(organization, projects));
      expect(repositoriesIn(snapshot) == 5 * count, "the load found the wrong repositories");
      expect(componentsIn(snapshot) == static_cast<size_t>(count),
             "the load got " + std::to_string(componentsIn(snapshot)) + " components of " +
                 std::to_string(count));
    };
    auto walkAndRequest = [&] {
      expect(bareWalk(organizationFolder, count) == 5 * count,
             "the walk found the wrong repositories");
      soup.getAll(componentUrls, bearer, 16);
    };
    auto requests = [&] { soup.getAll(componentUrls, bearer, 16); };
    // How long `work` takes; the sandbox then forgets the requests it saw, outside the time.
    auto timeAndReset = [&](const std::function<void()>& work) {
      const double ms = bench::timeMs(work);
      server.resetCounts();
      return ms;
    };
    auto scan = [&] {
      DeveloperWorkspaceSnapshot snapshot =
          platform::runUntilComplete(scanOnly.loadSnapshot(organization, projects));
      expect(repositoriesIn(snapshot) == 5 * count, "the scan found the wrong repositories");
    };
    auto walk = [&] {
      expect(bareWalk(organizationFolder, count) == 5 * count,
             "the walk found the wrong repositories");
    };
    if (!only.empty()) {
      std::vector<double> times;
      for (int i = 0; i < rounds; ++i) {
        times.push_back(timeAndReset(only == "load" ? std::function<void()>(load) : requests));
      }
      std::printf("%s: %d projects, median %.1f ms of %d\n", only.c_str(), count, median(times),
                  rounds);
      return 0;
    }
    timeAndReset(load);
    timeAndReset(walkAndRequest);
    scan();
    walk();
    std::vector<double> loads, peers, scans, walks;
    for (int i = 0; i < rounds; ++i) {
      loads.push_back(timeAndReset(load));
      peers.push_back(timeAndReset(walkAndRequest));
      scans.push_back(bench::timeMs(scan));
      walks.push_back(bench::timeMs(walk));
    }

    const double loadMs = median(loads), peerMs = median(peers);
    const double scanMs = median(scans), walkMs = median(walks);
    std::printf("projects                      %d (%d repositories, %d components)\n", count,
                5 * count, count);
    std::printf("loadSnapshot with components  %.1f ms (median of %d; %.0f us a project)\n", loadMs,
                rounds, 1000 * loadMs / count);
    std::printf("walk + bare libsoup requests  %.1f ms (median of %d)\n", peerMs, rounds);
    std::printf("ratio                         %.2f\n", loadMs / peerMs);
    std::printf("scan alone: loadSnapshot      %.1f ms, bare walk %.1f ms, ratio %.2f\n", scanMs,
                walkMs, scanMs / walkMs);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "workspace_bench: %s\n", error.what());
    return 1;
  }
  return 0;
}
