// The snapshot of the local projects: the workspace root, the tools' statuses, and each project of
// the organization as it lies on disk (folder scan, health, components), sorted by recency.

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <numeric>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "app/core/logger.h"
#include "app/models/json_fields.h"
#include "app/services/auth_session_service.h"
#include "app/services/developer_workspace/clone_script.h"
#include "app/services/developer_workspace/developer_workspace_service.h"
#include "platform/async/frame.h"
#include "platform/store/settings_store.h"
#include "platform/util/path_segment.h"
#include "platform/util/text_case.h"

namespace orvanta {
namespace {

using TimePoint = std::chrono::system_clock::time_point;

// How long the project scans may hold the main loop before it gets a turn.
constexpr std::chrono::milliseconds kLoopTurnAfter{4};

// Whether `folder` holds a ".git" folder (a ".git" file does not count). A missing entry is no;
// any other failure to look is a file-system error of the scan.
bool holdsGitFolder(std::string_view folder) {
  constexpr std::string_view kGit = "/.git";
  // The scan asks this of every folder it takes: the path is made on the stack where it fits.
  char onStack[512];
  std::string onHeap;
  const char* git = onStack;
  if (folder.size() + kGit.size() < sizeof onStack) {
    std::memcpy(onStack, folder.data(), folder.size());
    std::memcpy(onStack + folder.size(), kGit.data(), kGit.size());
    onStack[folder.size() + kGit.size()] = '\0';
  } else {
    onHeap.append(folder).append(kGit);
    git = onHeap.c_str();
  }
  struct stat info {};
  if (stat(git, &info) == 0) return S_ISDIR(info.st_mode);
  if (errno == ENOENT || errno == ENOTDIR) return false;
  throw std::system_error(errno, std::generic_category(), "cannot look at " + std::string(git));
}

// Whether one segment of `path` (backslashes read as slashes) is exactly "packages".
bool hasPackagesSegment(std::string_view path) {
  size_t start = 0;
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i < path.size() && path[i] != '/' && path[i] != '\\') continue;
    if (path.substr(start, i - start) == "packages") return true;
    start = i + 1;
  }
  return false;
}

// Visits `folder`: takes its repository folders into `taken`, descending into package folders
// that are not repositories themselves, depth first.
void visitFolder(const std::string& folder, std::vector<std::string>& taken) {
  DIR* listing = opendir(folder.c_str());
  if (listing == nullptr) {
    throw std::system_error(errno, std::generic_category(), "cannot list " + folder);
  }
  // Real folders only: a symbolic link to a folder is not one. The listing's own entry type says
  // so without following links; where the file system leaves it open, lstat decides.
  std::vector<std::pair<std::string, unsigned char>> entries;
  int error = 0;
  while (true) {
    errno = 0;
    dirent* entry = readdir(listing);
    if (entry == nullptr) {
      error = errno;
      break;
    }
    std::string_view name(entry->d_name);
    if (name.empty() || name.front() == '.') continue;
    if (entry->d_type != DT_DIR && entry->d_type != DT_UNKNOWN) continue;
    entries.emplace_back(std::string(name), entry->d_type);
  }
  closedir(listing);
  if (error != 0) throw std::system_error(error, std::generic_category(), "cannot list " + folder);

  for (auto& [name, type] : entries) {
    std::string path;
    path.reserve(folder.size() + 1 + name.size());
    path.append(folder).append(1, '/').append(name);
    if (type == DT_UNKNOWN) {
      struct stat info {};
      if (lstat(path.c_str(), &info) != 0) {
        throw std::system_error(errno, std::generic_category(), "cannot look at " + path);
      }
      if (!S_ISDIR(info.st_mode)) continue;
    }
    if (name == "local-configuration") {
      taken.push_back(std::move(path));
    } else if (name == "packages" || hasPackagesSegment(path)) {
      if (holdsGitFolder(path)) {
        taken.push_back(std::move(path));
      } else {
        visitFolder(path, taken);
      }
    } else {
      taken.push_back(std::move(path));
    }
  }
}

}  // namespace

platform::Future<DeveloperWorkspaceSnapshot> DeveloperWorkspaceService::loadSnapshot(
    std::optional<UserOrganization> organization, std::vector<UserProject> projects,
    std::optional<GitIdentity> expectedGitIdentity,
    std::optional<DeveloperWorkspaceSnapshot> reuseToolsFrom) {
  // 1. The git host's configuration, cached before anything else needs it.
  co_await ensureGitlabPublicConfigLoaded();
  // 2. The root.
  const std::string root = workspaceRoot();

  // 3. The tools' statuses.
  std::vector<DeveloperToolStatus> tools;
  bool workspace = false;
  if (!reuseToolsFrom) workspace = co_await isWorkspaceRuntime();
  if (reuseToolsFrom) {
    tools = applyMacOsInstallPrerequisites(reuseToolsFrom->tools());
  } else if (workspace) {
    tools = co_await inspectTools(expectedGitIdentity);
  } else {
    ToolStatusList cached = co_await loadPersistedToolStatuses();
    if (cached) {
      tools = applyMacOsInstallPrerequisites(*cached);
    } else {
      tools = co_await inspectTools(expectedGitIdentity);
    }
  }
  tools = withGitSetupProblem(std::move(tools));

  // 4. The last-opened times.
  std::vector<std::string> ids;
  ids.reserve(projects.size());
  for (const auto& project : projects) ids.push_back(project.id);
  std::map<std::string, TimePoint> lastOpened = co_await loadProjectLastOpenedMap(std::move(ids));

  // 5. The organization's slug becomes a path segment: one that is not a plain one counts as
  // blank.
  std::string slug = organization ? json_fields::trimmed(organization->slug) : "";
  if (!slug.empty() && !platform::isPlainPathSegment(slug)) {
    QnLogger::info("[DeveloperWorkspace] Organization " + organization->id +
                   " has a slug that is no plain path segment; no projects are listed");
    slug.clear();
  }
  if (slug.empty()) co_return DeveloperWorkspaceSnapshot(root, std::move(tools), {});

  // 6. Every project at the same time. The scans run on the loop, so between two projects the
  // loop gets its turn (its events, I/O and frames) once the scans have held it for a few
  // milliseconds.
  std::vector<platform::Future<WorkspaceProject>> builds;
  builds.reserve(projects.size());
  auto componentFailures = std::make_shared<ComponentFailures>();
  auto heldSince = std::chrono::steady_clock::now();
  for (size_t i = 0; i < projects.size(); ++i) {
    if (!platform::isPlainPathSegment(projects[i].slug)) {
      QnLogger::info("[DeveloperWorkspace] Project " + projects[i].id +
                     " left out: its slug is no plain path segment");
      continue;
    }
    if (std::chrono::steady_clock::now() - heldSince >= kLoopTurnAfter) {
      co_await platform::loopTurn();
      heldSince = std::chrono::steady_clock::now();
    }
    auto time = lastOpened.find(projects[i].id);
    std::optional<TimePoint> opened =
        time == lastOpened.end() ? std::nullopt : std::optional<TimePoint>(time->second);
    builds.push_back(buildProject(opened, slug, std::move(projects[i]), root, componentFailures));
  }
  const size_t listed = builds.size();
  std::vector<WorkspaceProject> built = co_await platform::whenAll(std::move(builds));
  if (componentFailures->count > 0) {
    QnLogger::info("[DeveloperWorkspace] Components of " +
                   std::to_string(componentFailures->count) + " of " + std::to_string(listed) +
                   " projects could not be loaded; their lists stay empty. First, project " +
                   componentFailures->firstProjectId + ": " + componentFailures->firstCause);
  }
  sortProjects(built);
  co_return DeveloperWorkspaceSnapshot(root, std::move(tools), std::move(built));
}

platform::Future<std::map<std::string, TimePoint>>
DeveloperWorkspaceService::loadProjectLastOpenedMap(std::vector<std::string> projectIds) {
  std::map<std::string, TimePoint> times;
  for (const auto& id : projectIds) {
    std::optional<std::string> text = settings().getString(kProjectLastOpenedKeyPrefix + id);
    if (!text) continue;
    if (std::optional<TimePoint> time = tryParseIsoDateTime(*text)) times.emplace(id, *time);
  }
  return platform::Future<std::map<std::string, TimePoint>>::ready(std::move(times));
}

bool DeveloperWorkspaceService::projectNeedsClone(const WorkspaceProject& project) {
  const std::string path = json_fields::trimmed(project.path);
  if (path.empty()) return true;
  struct stat info {};
  if (stat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return true;
  return project.health == WorkspaceHealth::needsClone;
}

void DeveloperWorkspaceService::sortProjects(std::vector<WorkspaceProject>& projects) {
  std::vector<std::string> names;
  names.reserve(projects.size());
  for (const auto& project : projects) names.push_back(platform::unicodeLowerCase(project.name));
  std::vector<size_t> order(projects.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    const WorkspaceProject& left = projects[a];
    const WorkspaceProject& right = projects[b];
    if (left.lastOpenedAt.has_value() != right.lastOpenedAt.has_value()) {
      return left.lastOpenedAt.has_value();
    }
    if (left.lastOpenedAt && *left.lastOpenedAt != *right.lastOpenedAt) {
      return *left.lastOpenedAt > *right.lastOpenedAt;
    }
    if (left.createdAt != right.createdAt) return left.createdAt > right.createdAt;
    return names[a] < names[b];
  });
  std::vector<WorkspaceProject> sorted;
  sorted.reserve(projects.size());
  for (size_t index : order) sorted.push_back(std::move(projects[index]));
  projects = std::move(sorted);
}

platform::Future<WorkspaceProject> DeveloperWorkspaceService::buildProject(
    std::optional<TimePoint> lastOpenedAt, std::string organizationSlug, UserProject project,
    std::string workspaceRoot, std::shared_ptr<ComponentFailures> failures) {
  // 1. The organization's slug.
  const std::string slug = json_fields::trimmed(organizationSlug);
  if (slug.empty()) {
    throw std::invalid_argument("Organisations-Slug ist für Workspace-Pfade erforderlich.");
  }
  // 2. The project folder: one level less in workspace mode.
  const std::string folder = workspaceRuntime_ ? joinAll({workspaceRoot, project.slug})
                                               : joinAll({workspaceRoot, slug, project.slug});
  // 3. Whether it exists.
  struct stat info {};
  const bool exists = stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
  // 4. The scan. A folder that cannot be scanned gives the project no repositories; the load
  // goes on.
  std::vector<WorkspaceRepository> repositories;
  try {
    repositories = inspectRepositories(exists, folder);
  } catch (...) {
    QnLogger::info("[DeveloperWorkspace] Scan of project " + project.id +
                   " failed: " + errorMessage(std::current_exception()));
  }
  // 6. The repository list, which names the components and the repositories the project needs.
  std::optional<ProjectCloneRepositoriesPayload> listed =
      co_await loadProjectRepositoryList(project.id, std::move(failures));
  std::vector<ProjectComponentDescriptor> components;
  if (listed) components = projectComponents(*listed);
  // 5. The health. A folder that holds none of the project's repositories (an empty one that a
  // failed clone left, say) is not set up: it needs its clone like a missing one. So does one
  // that lacks a repository of its list (a clone cut off part-way): the clone completes it.
  WorkspaceHealth health = WorkspaceHealth::needsClone;
  size_t git = static_cast<size_t>(
      std::count_if(repositories.begin(), repositories.end(),
                    [](const WorkspaceRepository& r) { return r.isGitRepository; }));
  if (exists && git > 0 && !(listed && lacksListedRepository(*listed, folder, slug, project.slug))) {
    health = git == repositories.size() ? WorkspaceHealth::ready : WorkspaceHealth::needsBootstrap;
  }
  // 7. The project.
  WorkspaceProject built;
  built.id = std::move(project.id);
  built.name = std::move(project.name);
  built.slug = std::move(project.slug);
  built.organizationSlug = slug;
  built.path = folder;
  built.health = health;
  built.description = json_fields::trimmed(project.description);
  built.accessLevel = std::move(project.accessLevel);
  built.createdAt = project.createdAt;
  built.lastOpenedAt = lastOpenedAt;
  built.gitlabGroupPath = std::move(project.gitlabGroupPath);
  built.repositories = std::move(repositories);
  built.components = std::move(components);
  co_return built;
}

std::vector<WorkspaceRepository> DeveloperWorkspaceService::inspectRepositories(
    bool exists, const std::string& projectFolder) {
  std::vector<WorkspaceRepository> repositories;
  if (!exists) return repositories;
  std::vector<std::string> folders = findWorkspaceRepositoryDirectories(projectFolder);
  repositories.reserve(folders.size());
  for (std::string& folder : folders) repositories.push_back(inspectRepository(std::move(folder)));
  return repositories;
}

std::vector<std::string> DeveloperWorkspaceService::findWorkspaceRepositoryDirectories(
    const std::string& projectFolder) {
  std::vector<std::string> taken;
  visitFolder(projectFolder, taken);
  std::vector<std::pair<std::string, std::string>> keyed;
  keyed.reserve(taken.size());
  for (auto& path : taken) keyed.emplace_back(relativePath(projectFolder, path), std::move(path));
  // By the path inside the project folder, byte by byte.
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> sorted;
  sorted.reserve(keyed.size());
  for (auto& entry : keyed) sorted.push_back(std::move(entry.second));
  return sorted;
}

WorkspaceRepository DeveloperWorkspaceService::inspectRepository(std::string folder) {
  const bool git = holdsGitFolder(folder);
  std::string name = basename(folder);
  return WorkspaceRepository{std::move(name), std::move(folder), git};
}

platform::Future<std::optional<ProjectCloneRepositoriesPayload>>
DeveloperWorkspaceService::loadProjectRepositoryList(std::string projectId,
                                                     std::shared_ptr<ComponentFailures> failures) {
  try {
    co_return co_await fetchCloneRepositories(projectId);
  } catch (...) {
    // A failing request only empties this project's components (and leaves its health to the
    // folders on disk). So that projects do not lose them unnoticed, the load logs its failures
    // once, with the first one's cause.
    std::string cause = errorMessage(std::current_exception());
    if (!failures) {
      QnLogger::info("[DeveloperWorkspace] Components of project " + projectId +
                     " could not be loaded; the list stays empty: " + cause);
    } else if (failures->count++ == 0) {
      failures->firstProjectId = projectId;
      failures->firstCause = std::move(cause);
    }
  }
  co_return std::nullopt;
}

std::vector<ProjectComponentDescriptor> DeveloperWorkspaceService::projectComponents(
    const ProjectCloneRepositoriesPayload& payload) {
  std::vector<ProjectComponentDescriptor> components;
  for (const auto& repository : payload.repositories) {
    if (!repository.isComponent() || repository.name.empty()) continue;
    components.push_back(ProjectComponentDescriptor{repository.name, repository.componentType,
                                                    repository.techStack});
  }
  return components;
}

bool DeveloperWorkspaceService::lacksListedRepository(const ProjectCloneRepositoriesPayload& payload,
                                                      const std::string& projectFolder,
                                                      const std::string& organizationSlug,
                                                      const std::string& projectSlug) {
  // What the clone script takes: the repositories with a name that it does not refuse (a refused
  // one can never be on disk, so it cannot count against the project).
  const std::string groupPath =
      resolveGitlabGroupPathForClone(payload.gitlabGroupPath, organizationSlug, projectSlug);
  const std::vector<bool> refused = refusedCloneRepositories(groupPath, payload.repositories);
  for (size_t i = 0; i < payload.repositories.size(); ++i) {
    const ProjectCloneRepository& repository = payload.repositories[i];
    if (repository.name.empty() || refused[i]) continue;
    try {
      if (!holdsGitFolder(projectFolder + "/" + localRepositoryRelativePath(repository))) {
        return true;
      }
    } catch (const std::system_error&) {
      return true;  // a repository that cannot be looked at is not there for its project
    }
  }
  return false;
}

}  // namespace orvanta
