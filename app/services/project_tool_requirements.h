#pragma once

// Which developer tools a project needs, worked out from its components, and which of them a tool
// snapshot still lacks. No state and no side effects: every function is a pure function of its
// arguments.

#include <string>
#include <string_view>
#include <vector>

#include "app/models/developer_tool_models.h"
#include "app/models/workspace_models.h"

namespace orvanta {

// Tool ids in the order they were first added, each once.
using ToolIdSet = std::vector<std::string>;

class ProjectToolRequirements {
 public:
  ProjectToolRequirements() = delete;

  // The base tools, then what each component's tech stack needs; with `includeRecommended` also
  // "chrome", "orvanta-extension" and, when a component is an app, "android-sdk".
  static ToolIdSet executablesForProject(const WorkspaceProject& project,
                                         bool includeRecommended = true);
  // "code-server", "orvanta-extension", then the project's tools without the recommended ones.
  static ToolIdSet remoteDevelopmentExecutablesForProject(const WorkspaceProject& project);

  // The snapshot's statuses of the project's tools (without the recommended ones), sorted by name;
  // tools the snapshot does not know are left out.
  static std::vector<DeveloperToolStatus> toolsForProject(
      const DeveloperWorkspaceSnapshot& snapshot, const WorkspaceProject& project);
  // Those of toolsForProject that are neither installed nor have an update available.
  static std::vector<DeveloperToolStatus> missingToolsForProject(
      const DeveloperWorkspaceSnapshot& snapshot, const WorkspaceProject& project);
  // The missing statuses of the remote-development tools, sorted by name; code-server and the
  // editor extension stand in with a fallback status when the snapshot does not know them.
  static std::vector<DeveloperToolStatus> missingRemoteDevelopmentToolsForProject(
      const DeveloperWorkspaceSnapshot& snapshot, const WorkspaceProject& project);

  // The fallback statuses of code-server and of the editor extension.
  static DeveloperToolStatus codeServerFallbackStatus();
  static DeveloperToolStatus orvantaExtensionFallbackStatus();

 private:
  friend class ProjectToolRequirementsTestPeer;

  // The tool ids of the tech-stack table's row for this stack (compared exactly) and type.
  static std::vector<std::string> unixStackExecutables(std::string_view techStack,
                                                       std::string_view componentType);
  // The trimmed tech stack, else one derived from the trimmed component type.
  static std::string resolveTechStack(const ProjectComponentDescriptor& component);
};

}  // namespace orvanta
