// Install and removal sessions of the tools, and the step lists they run.

#include <utility>

#include "app/services/developer_workspace/developer_workspace_service.h"
#include "app/services/developer_workspace/tool_install_session_runner.h"

namespace orvanta {

ToolInstallSession DeveloperWorkspaceService::installTool(std::string toolId) {
  return ToolInstallSessionRunner::start(*this, ToolInstallSessionRunner::Kind::install,
                                         std::move(toolId));
}

ToolInstallSession DeveloperWorkspaceService::uninstallTool(std::string toolId) {
  if (toolId == "orvanta-extension") return uninstallOrvantaExtension();
  return ToolInstallSessionRunner::start(*this, ToolInstallSessionRunner::Kind::removal,
                                         std::move(toolId));
}

platform::Future<std::vector<InstallStep>> DeveloperWorkspaceService::resolveInstallationSteps(
    std::string toolId) {
  if (installSessions_.installationSteps) return installSessions_.installationSteps(std::move(toolId));
  // No tool has installation steps in this build yet, so every session ends with its failure
  // for a tool without installation (android-sdk: already set up).
  return platform::Future<std::vector<InstallStep>>::ready({});
}

std::vector<InstallStep> DeveloperWorkspaceService::resolveUninstallationSteps(std::string toolId) {
  if (installSessions_.uninstallationSteps) return installSessions_.uninstallationSteps(std::move(toolId));
  // No tool has removal steps in this build yet.
  return {};
}

}  // namespace orvanta
