#pragma once

// Records of projects as they lie in the local workspace and as the backend describes them for
// cloning, with the small rules that work on them.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/models/auth_models.h"
#include "app/models/developer_tool_models.h"
#include "app/models/install_progress_models.h"

namespace orvanta {

enum class WorkspaceHealth { ready, needsClone, needsBootstrap };

struct WorkspaceRepository {
  std::string name;  // the folder's last path segment
  std::string path;  // absolute
  bool isGitRepository = false;

  bool operator==(const WorkspaceRepository&) const = default;
};

struct ProjectComponentDescriptor {
  std::string name;
  std::optional<std::string> componentType;
  std::optional<std::string> techStack;

  bool operator==(const ProjectComponentDescriptor&) const = default;
};

struct WorkspaceProject {
  std::string id;
  std::string name;
  std::string slug;
  std::string organizationSlug;
  std::string path;
  WorkspaceHealth health = WorkspaceHealth::needsClone;
  std::string description;
  std::optional<std::string> accessLevel;  // absent when the user is no member
  std::chrono::system_clock::time_point createdAt;
  std::optional<std::chrono::system_clock::time_point> lastOpenedAt;
  std::string gitlabGroupPath;
  std::vector<WorkspaceRepository> repositories;
  std::vector<ProjectComponentDescriptor> components;

  bool operator==(const WorkspaceProject&) const = default;
};

struct ProjectCloneRepository {
  std::string name;
  std::string source;  // "component" marks a project component
  std::optional<std::string> gitlabPath;
  std::optional<std::string> componentType;
  std::optional<std::string> techStack;
  std::optional<std::string> readAccessScope;

  static ProjectCloneRepository fromJson(const nlohmann::json& json);
  bool isComponent() const { return source == "component"; }
  // The repository's path on the git host, given the project's group path.
  std::string gitlabRepositoryPath(std::string_view groupPath) const;
  bool operator==(const ProjectCloneRepository&) const = default;
};

// GET "/my/local-app/projects/<project id>/clone-repositories".
struct ProjectCloneRepositoriesPayload {
  std::string gitlabGroupPath;
  std::vector<ProjectCloneRepository> repositories;

  static ProjectCloneRepositoriesPayload fromJson(const nlohmann::json& json);
};

// The git host's endpoints (GET "/auth/gitlab/config", or the build value).
struct GitlabPublicConfig {
  std::string webOrigin;
  std::string apiBaseUrl;

  static GitlabPublicConfig fromJson(const nlohmann::json& json);
  bool isValid() const { return !webOrigin.empty() && !apiBaseUrl.empty(); }
  bool operator==(const GitlabPublicConfig&) const = default;
};

// POST "/my/gitlab-tokens/ensure-native-app".
struct NativeAppGitTokenResult {
  std::string patName;
  std::string action = "unchanged";
  std::optional<std::string> token;

  static NativeAppGitTokenResult fromJson(const nlohmann::json& json);
};

struct ProjectCloneProgressEvent {
  std::string repository;
  InstallProgressStepStatus status;

  bool operator==(const ProjectCloneProgressEvent&) const = default;
};

// Git user name and e-mail; configured when both are non-empty after trimming.
struct GitIdentity {
  std::string name;
  std::string email;

  bool isConfigured() const;
  bool operator==(const GitIdentity&) const = default;
};

// The git host's token as the git setup dialog shows it: the web origin, whether a token is
// there and valid, a German status text and the token's expiry when the host named one.
struct GitConnectionStatus {
  std::string webOrigin;
  bool tokenPresent = false;
  bool tokenValid = false;
  std::string message;
  std::optional<std::chrono::system_clock::time_point> expiresAt;

  bool operator==(const GitConnectionStatus&) const = default;
};

// The same for the GitLab token dialog; ready for git and cloning exactly when the token is valid.
struct GitlabCliConnectionStatus {
  bool tokenPresent = false;
  bool tokenValid = false;
  bool readyForGit = false;
  std::string message;
  std::optional<std::chrono::system_clock::time_point> expiresAt;

  bool operator==(const GitlabCliConnectionStatus&) const = default;
};

// The app's picture of the computer for one organization: the workspace root, the developer
// tools' statuses (in the order their source gave them) and the organization's projects as they
// lie on disk (in display order). Immutable: a change is a new snapshot.
// A record: what it holds never changes. Copies share its projects, so a snapshot of a thousand
// projects is cheap to hand around (screens, dialogs and their callbacks keep copies).
class DeveloperWorkspaceSnapshot {
 public:
  DeveloperWorkspaceSnapshot(std::string workspaceRoot, std::vector<DeveloperToolStatus> tools,
                             std::vector<WorkspaceProject> projects)
      : workspaceRoot_(std::move(workspaceRoot)),
        tools_(std::move(tools)),
        projects_(std::make_shared<const std::vector<WorkspaceProject>>(std::move(projects))) {}

  const std::string& workspaceRoot() const { return workspaceRoot_; }
  const std::vector<DeveloperToolStatus>& tools() const { return tools_; }
  const std::vector<WorkspaceProject>& projects() const { return *projects_; }
  // The project at `index` of projects(), sharing the snapshot's ownership of them: it stays
  // valid for as long as the pointer lives.
  std::shared_ptr<const WorkspaceProject> sharedProject(std::size_t index) const {
    return std::shared_ptr<const WorkspaceProject>(projects_, &(*projects_)[index]);
  }

  // The first tool status whose tool id is exactly `executable`; none when there is none.
  std::optional<DeveloperToolStatus> toolByExecutable(std::string_view executable) const;

  // This snapshot with `tools` in place of its tools (its projects shared, not copied).
  DeveloperWorkspaceSnapshot withTools(std::vector<DeveloperToolStatus> tools) const {
    DeveloperWorkspaceSnapshot changed = *this;
    changed.tools_ = std::move(tools);
    return changed;
  }

  bool operator==(const DeveloperWorkspaceSnapshot& other) const {
    return workspaceRoot_ == other.workspaceRoot_ && tools_ == other.tools_ &&
           (projects_ == other.projects_ || *projects_ == *other.projects_);
  }

 private:
  std::string workspaceRoot_;
  std::vector<DeveloperToolStatus> tools_;
  std::shared_ptr<const std::vector<WorkspaceProject>> projects_;
};

enum class ProjectRecencyGroup { today, last7Days, last30Days, older, notOpened };

// Whether the user may clone `project`: the access level of the session's project of the same id,
// else the project's own.
bool canCloneWorkspaceProject(const WorkspaceProject& project,
                              const std::vector<UserProject>& sessionProjects);

// Whole local calendar days between `lastOpenedAt` and `now` decide the group.
ProjectRecencyGroup projectRecencyGroup(
    const std::optional<std::chrono::system_clock::time_point>& lastOpenedAt,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// Status of a line of the clone script's output, or nothing for a line that reports none.
std::optional<InstallProgressStepStatus> cloneProgressStatusFromLine(std::string_view line);

// The repository and status a progress line of the clone script reports (clone_script.h), or
// nothing: the key that is exactly the line's path field (for a clone line, the longest key the
// line ends with after " -> "), with the status of the line's prefix. Lines of any other form,
// git's own messages among them, report nothing.
std::optional<ProjectCloneProgressEvent> parseProjectCloneProgressLine(
    std::string_view line, const std::vector<std::string>& repositoryKeys);

bool isProjectCloneFailureLogLine(std::string_view line);

// Web links of a workspace project; each is absent when a part it needs is empty.
namespace WorkspaceProjectGitlabUrls {
std::optional<std::string> orvantaDashboardUrl(const WorkspaceProject& project,
                                               std::string_view webOrigin);
std::optional<std::string> gitlabOrganizationDashboardUrl(const WorkspaceProject& project,
                                                          std::string_view webOrigin);
std::optional<std::string> gitlabRepositoryBrowserUrl(const WorkspaceProject& project,
                                                      std::string_view webOrigin,
                                                      std::string_view repositoryPath);
}  // namespace WorkspaceProjectGitlabUrls

}  // namespace orvanta
