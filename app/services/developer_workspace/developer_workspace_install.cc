// Install and removal sessions of the tools, and the parts of them that the installation steps
// and the editor extension fill in: the step lists and the extension's install and removal.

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

platform::Future<std::vector<std::string>>
DeveloperWorkspaceService::installOrvantaExtensionWithProgress(ScriptLineCallback onLine,
                                                               std::vector<std::string> editors,
                                                               std::function<bool()> shouldCancel) {
  if (installSessions_.installOrvantaExtension) {
    return installSessions_.installOrvantaExtension(std::move(onLine), std::move(editors),
                                                    std::move(shouldCancel));
  }
  // The extension manager is not part of this build: no editor's tool is served, so there is no
  // result line (and the install session reports the extension as not installed).
  return platform::Future<std::vector<std::string>>::ready({});
}

ToolInstallSession DeveloperWorkspaceService::uninstallOrvantaExtension() {
  if (installSessions_.uninstallOrvantaExtension) return installSessions_.uninstallOrvantaExtension();
  // Without the extension manager no editor is found.
  platform::StreamController<ToolInstallProgress> events;
  ToolInstallProgress start;
  start.message = "Entferne Orvanta-Extension aus VS Code, Cursor, Antigravity und Code-Server...";
  events.add(start);
  ToolInstallProgress none;
  none.message = "Kein unterstützter Editor (VS Code, Cursor, Antigravity, Code-Server) gefunden.";
  none.state = DeveloperToolInstallState::failure;
  events.add(none);
  events.close();
  ToolInstallSession session;
  session.stream = events.stream();
  return session;
}

}  // namespace orvanta
