// Cloning a project on the facade; the run itself is project_clone_session's.

#include <utility>

#include "app/services/auth_session_service.h"
#include "app/services/developer_workspace/developer_workspace_service.h"
#include "app/services/developer_workspace/project_clone_session.h"

namespace orvanta {

// Starts a project's clone session and fetches the repositories it offers, passing both requests
// on without logic of its own. The session is given this service itself to work with.
ToolInstallSession DeveloperWorkspaceService::cloneProjectGroup(
    WorkspaceProject project, std::string gitToken,
    std::shared_ptr<const AppLocalizations> localizations) {
  return ProjectCloneSession::start(*this, std::move(project), std::move(gitToken),
                                    std::move(localizations));
}

platform::Future<ProjectCloneRepositoriesPayload> DeveloperWorkspaceService::fetchCloneRepositories(
    std::string projectId) {
  // When set, this function replaces the fetch through the session entirely.
  if (cloneRepositories_) return cloneRepositories_(std::move(projectId));
  return session().fetchProjectCloneRepositories(std::move(projectId));
}

}  // namespace orvanta
