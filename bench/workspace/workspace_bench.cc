// The workspace snapshot of a large workspace: 1,000 projects of one organization, each with four
// repositories and one package (packages/open-source/npm/<name>), each a folder with ".git" and a
// few files, plain files beside them. Local mode, the tool-status cache filled, the clone
// repositories answered at once. DeveloperWorkspaceService::loadSnapshot against a bare
// synchronous walk that makes the same readdir, lstat and ".git" calls, in one run; then, for
// information, the load with its 1,000 component requests to the in-process sandbox.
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
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/services/auth_session_service.h"
#include "app/services/developer_workspace/developer_workspace_service.h"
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
double sandboxLoad(const fs::path& base, const fs::path& root, int count) {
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
  sandbox::Sandbox server(sandbox::SandboxOptions{.seed = seed});
  server.start();
  platform::store::SettingsStore settings(base / "sandbox-settings.json");
  platform::store::InMemorySecretStore secrets;
  platform::runUntilComplete(secrets.write(
      AuthSessionService::kAccessTokenKey,
      server.issueAccessToken("user-ada", std::chrono::system_clock::now() + std::chrono::hours(1))));
  AuthSessionOptions authOptions;
  authOptions.compiledBackendUrl = server.baseUrl();
  AuthSessionService session(settings, &secrets,
                             [](std::string) { return platform::Future<bool>::ready(false); },
                             authOptions);
  platform::runUntilComplete(session.restoreSession());
  platform::runUntilComplete(session.selectOrganization("org-nordlicht"));

  DeveloperWorkspaceOptions options;
  options.settings = &settings;
  options.session = [&session]() -> AuthSessionService& { return session; };
  options.environment = ProcessEnvironment{{"HOME", base.string()}};
  DeveloperWorkspaceService service(options);
  platform::runUntilComplete(service.persistToolStatuses({DeveloperToolStatus{
      .name = "Git", .executable = "git", .installed = true, .versionLabel = "2.43"}}));
  platform::runUntilComplete(service.setWorkspaceRoot(root.string()));
  std::optional<UserOrganization> organization = session.selectedOrganization();
  std::vector<UserProject> sessionProjects = session.projects();
  double ms = bench::timeMs([&] {
    DeveloperWorkspaceSnapshot snapshot =
        platform::runUntilComplete(service.loadSnapshot(organization, sessionProjects));
    size_t components = 0;
    for (const auto& project : snapshot.projects()) components += project.components.size();
    if (components != static_cast<size_t>(count)) {
      std::fprintf(stderr, "expected %d components, got %zu\n", count, components);
      std::exit(1);
    }
  });
  server.stop();
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 1000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 9;
  if (count <= 0 || rounds <= 0) {
    std::fprintf(stderr, "usage: workspace_bench [projects] [rounds]\n");
    return 2;
  }
  char pattern[] = "/tmp/orvanta-workspace-bench-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return 1;
  const fs::path base = pattern;
  const fs::path root = base / "workspace";
  const fs::path organizationFolder = root / "nordlicht";
  makeTree(organizationFolder, count);

  platform::store::SettingsStore settings(base / "settings.json");
  DeveloperWorkspaceOptions options;
  options.settings = &settings;
  options.environment = ProcessEnvironment{{"HOME", base.string()}};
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
      std::fprintf(stderr, "the snapshot found %d repositories\n", repositoriesIn(snapshot));
      std::exit(1);
    }
  };
  auto walk = [&] {
    if (bareWalk(organizationFolder, count) != 5 * count) {
      std::fprintf(stderr, "the walk found the wrong number of repositories\n");
      std::exit(1);
    }
  };
  load();
  walk();
  std::vector<double> loads;
  std::vector<double> walks;
  for (int i = 0; i < rounds; ++i) {
    loads.push_back(bench::timeMs(load));
    walks.push_back(bench::timeMs(walk));
  }
  const double loadMs = median(loads);
  const double walkMs = median(walks);
  std::printf("projects                %d (%d repositories)\n", count, 5 * count);
  std::printf("loadSnapshot            %.1f ms (median of %d)\n", loadMs, rounds);
  std::printf("bare walk               %.1f ms (median of %d)\n", walkMs, rounds);
  std::printf("ratio                   %.2f\n", loadMs / walkMs);
  std::printf("with the sandbox        %.1f ms (%d component requests, one run)\n",
              sandboxLoad(base, root, count), count);

  std::printf("target (under 100 ms)   %s\n", loadMs < 100.0 ? "met" : "missed");

  std::error_code ignored;
  fs::remove_all(base, ignored);
  return 0;
}
