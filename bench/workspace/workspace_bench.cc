// The workspace snapshot of a large workspace: 1,000 projects of one organization, each with four
// repositories and one package (packages/open-source/npm/<name>), each a folder with ".git" and a
// few files, plain files beside them. Local mode, the tool-status cache filled.
// The headline: DeveloperWorkspaceService::loadSnapshot as the app makes it, with its 1,000
// component requests to the in-process sandbox. Beside it the scan alone (the clone repositories
// answered at once) against a bare synchronous walk that makes the same readdir, lstat and ".git"
// calls, in the same run.
//
//   workspace_bench [projects] [rounds]     (default 1000 and 9)
//
// One untimed run of each first, then the rounds alternate; the medians count.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/services/auth_session_service.h"
#include "app/services/developer_workspace/developer_workspace_service.h"
#include "bench/support/temp_tree.h"
#include "bench/support/timing.h"
#include "platform/async/run_loop.h"
#include "platform/store/secret_store.h"
#include "platform/store/settings_store.h"
#include "tools/sandbox/sandbox.h"

namespace fs = std::filesystem;
using namespace orvanta;

namespace {

const char* const kRepositories[] = {"backend", "web", "mobile", "local-configuration"};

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
  for (int i = 0; i < projects; ++i) {
    fs::path project = organizationFolder / ("project-" + std::to_string(i));
    for (const char* name : kRepositories) makeRepository(project / name);
    makeRepository(project / "packages/open-source/npm" / ("lib-" + std::to_string(i)));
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
  for (int i = 0; i < projects; ++i) {
    std::string project = (organizationFolder / ("project-" + std::to_string(i))).string();
    struct stat info {};
    if (stat(project.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) bareVisit(project, found);
  }
  return found;
}

std::vector<UserProject> userProjects(int count) {
  std::vector<UserProject> projects;
  for (int i = 0; i < count; ++i) {
    UserProject project;
    project.id = "proj-" + std::to_string(i);
    project.name = "Projekt " + std::to_string(i);
    project.slug = "project-" + std::to_string(i);
    project.createdAt = std::chrono::system_clock::time_point(std::chrono::hours(i));
    projects.push_back(project);
  }
  return projects;
}

using bench::median;

int repositoriesIn(const DeveloperWorkspaceSnapshot& snapshot) {
  int count = 0;
  for (const auto& project : snapshot.projects()) {
    for (const auto& repository : project.repositories) count += repository.isGitRepository;
  }
  return count;
}

// The load against the in-process sandbox: one component request per project.
class SandboxLoad {
 public:
  SandboxLoad(const fs::path& base, const fs::path& root, int count) : count_(count) {
    nlohmann::json seed = sandbox::defaultSeed();
    nlohmann::json projects = nlohmann::json::array();
    for (int i = 0; i < count; ++i) {
      projects.push_back({{"id", "proj-" + std::to_string(i)},
                          {"organizationId", "org-nordlicht"},
                          {"name", "Projekt " + std::to_string(i)},
                          {"slug", "project-" + std::to_string(i)},
                          {"gitlabGroupPath", "nordlicht/project-" + std::to_string(i)},
                          {"createdAt", "2025-03-02T09:15:00Z"},
                          {"access", {{"user-ada", "developer"}}},
                          {"repositories",
                           {{{"name", "backend"}, {"source", "component"}, {"componentType", "service"}}}}});
    }
    seed["projects"] = projects;
    server_ = std::make_unique<sandbox::Sandbox>(sandbox::SandboxOptions{.seed = seed});
    server_->start();
    settings_ = std::make_unique<platform::store::SettingsStore>(base / "sandbox-settings.json");
    platform::runUntilComplete(secrets_.write(
        AuthSessionService::kAccessTokenKey,
        server_->issueAccessToken("user-ada",
                                  std::chrono::system_clock::now() + std::chrono::hours(1))));
    AuthSessionOptions authOptions;
    authOptions.compiledBackendUrl = server_->baseUrl();
    session_ = std::make_unique<AuthSessionService>(
        *settings_, &secrets_, [](std::string) { return platform::Future<bool>::ready(false); },
        authOptions);
    platform::runUntilComplete(session_->restoreSession());
    platform::runUntilComplete(session_->selectOrganization("org-nordlicht"));
    DeveloperWorkspaceOptions options;
    options.settings = settings_.get();
    AuthSessionService* session = session_.get();
    options.session = [session]() -> AuthSessionService& { return *session; };
    options.environment = ProcessEnvironment{{"HOME", base.string()}};
    service_ = std::make_unique<DeveloperWorkspaceService>(options);
    platform::runUntilComplete(service_->persistToolStatuses({DeveloperToolStatus{
        .name = "Git", .executable = "git", .installed = true, .versionLabel = "2.43"}}));
    platform::runUntilComplete(service_->setWorkspaceRoot(root.string()));
  }
  ~SandboxLoad() {
    service_.reset();
    session_.reset();
    server_->stop();
  }

  // One load, timed; every project must have its component.
  double run() {
    const std::optional<UserOrganization> organization = session_->selectedOrganization();
    const std::vector<UserProject> projects = session_->projects();
    size_t components = 0;
    const double ms = bench::timeMs([&] {
      const DeveloperWorkspaceSnapshot snapshot =
          platform::runUntilComplete(service_->loadSnapshot(organization, projects));
      for (const auto& project : snapshot.projects()) components += project.components.size();
    });
    if (components != static_cast<size_t>(count_)) {
      throw bench::BenchFailure("expected " + std::to_string(count_) + " components, got " +
                                std::to_string(components));
    }
    return ms;
  }

 private:
  int count_;
  std::unique_ptr<sandbox::Sandbox> server_;
  std::unique_ptr<platform::store::SettingsStore> settings_;
  platform::store::InMemorySecretStore secrets_;
  std::unique_ptr<AuthSessionService> session_;
  std::unique_ptr<DeveloperWorkspaceService> service_;
};

}  // namespace

int main(int argc, char** argv) try {
  const int count = argc > 1 ? std::atoi(argv[1]) : 1000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 9;
  if (count <= 0 || rounds <= 0) {
    std::fprintf(stderr, "usage: workspace_bench [projects] [rounds]\n");
    return 2;
  }
  const bench::TempTree base("orvanta-workspace-bench");
  const fs::path root = base / "workspace";
  const fs::path organizationFolder = root / "nordlicht";
  makeTree(organizationFolder, count);

  platform::store::SettingsStore settings(base / "settings.json");
  DeveloperWorkspaceOptions options;
  options.settings = &settings;
  options.environment = ProcessEnvironment{{"HOME", base.path().string()}};
  options.cloneRepositories = [](std::string) {
    return platform::Future<ProjectCloneRepositoriesPayload>::ready({});
  };
  DeveloperWorkspaceService service(options);
  platform::runUntilComplete(service.persistToolStatuses({DeveloperToolStatus{
      .name = "Git", .executable = "git", .installed = true, .versionLabel = "2.43"}}));
  platform::runUntilComplete(service.setWorkspaceRoot(root.string()));
  UserOrganization organization;
  organization.id = "org-nordlicht";
  organization.slug = "nordlicht";
  const std::vector<UserProject> projects = userProjects(count);

  auto load = [&] {
    DeveloperWorkspaceSnapshot snapshot =
        platform::runUntilComplete(service.loadSnapshot(organization, projects));
    if (repositoriesIn(snapshot) != 5 * count) {
      throw bench::BenchFailure("the snapshot found " + std::to_string(repositoriesIn(snapshot)) +
                                " repositories");
    }
  };
  auto walk = [&] {
    if (bareWalk(organizationFolder, count) != 5 * count) {
      throw bench::BenchFailure("the walk found the wrong number of repositories");
    }
  };
  SandboxLoad withRequests(base.path(), root, count);
  withRequests.run();
  load();
  walk();
  std::vector<double> requested;
  std::vector<double> loads;
  std::vector<double> walks;
  for (int i = 0; i < rounds; ++i) {
    requested.push_back(withRequests.run());
    loads.push_back(bench::timeMs(load));
    walks.push_back(bench::timeMs(walk));
  }
  const double requestedMs = median(requested);
  const double loadMs = median(loads);
  const double walkMs = median(walks);
  std::printf("projects                %d (%d repositories)\n", count, 5 * count);
  std::printf("loadSnapshot            %.1f ms (median of %d, with %d component requests to the "
              "in-process sandbox)\n",
              requestedMs, rounds, count);
  std::printf("the scan alone          %.1f ms (median of %d, the requests answered at once)\n",
              loadMs, rounds);
  std::printf("bare walk               %.1f ms (median of %d)\n", walkMs, rounds);
  std::printf("ratio scan / walk       %.2f\n", loadMs / walkMs);
  std::printf("target (the scan under 100 ms)   %s\n", loadMs < 100.0 ? "met" : "missed");
  return 0;
} catch (const std::exception& error) {
  std::fprintf(stderr, "workspace_bench: %s\n", error.what());
  return 1;
}
