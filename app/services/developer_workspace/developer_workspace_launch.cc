// The tools that open a project, the user's default tool and the record of when a project was last
// opened.

#include <algorithm>
#include <exception>
#include <utility>

#include "app/core/logger.h"
#include "app/models/json_fields.h"
#include "app/services/developer_workspace/developer_workspace_service.h"
#include "app/services/developer_workspace/editor_trust_settings_service.h"
#include "platform/process/process.h"
#include "platform/store/settings_store.h"

namespace orvanta {

// The order carries meaning: the first entry is the fallback default, and the first installed one
// replaces a default that is gone. The ids are compared with saved tool statuses and stored in the
// settings, so a changed id no longer matches older values. The list is built once, on the first
// call, and references to it stay valid.
const std::vector<ProjectLaunchToolOption>& DeveloperWorkspaceService::projectLaunchTools() {
  static const std::vector<ProjectLaunchToolOption> tools = {
      {"Cursor", "cursor", "assets/tech-icons/cursor.png"},
      {"Antigravity", "antigravity", "assets/tech-icons/antigravity.png"},
      {"Claude Code Desktop", "claude-desktop", "assets/tech-icons/claude-code.png"},
      {"Claude Code CLI", "claude", "assets/tech-icons/claude-code.png"},
      {"ChatGPT Desktop", "codex-desktop", "assets/tech-icons/codex.png"},
      {"Codex CLI", "codex", "assets/tech-icons/codex.png"},
      {"VS Code", "code", "assets/tech-icons/vscode.png"},
      {"IntelliJ IDEA Ultimate Edition", "idea", "assets/tech-icons/intellij-idea.png"},
  };
  return tools;
}

// Prefers the saved statuses and probes the computer only when there are none. Either way the
// result follows the order of projectLaunchTools, not that of the saved list.
platform::Future<std::vector<ProjectLaunchToolOption>>
DeveloperWorkspaceService::installedProjectLaunchTools() {
  std::vector<ProjectLaunchToolOption> installed;
  ToolStatusList cached = co_await loadPersistedToolStatuses();
  if (cached) {
    for (const auto& tool : projectLaunchTools()) {
      // A tool that the saved list does not mention counts as not installed; it is not probed
      // afterwards.
      bool present = std::any_of(cached->begin(), cached->end(), [&](const DeveloperToolStatus& s) {
        return s.installed && s.executable == tool.id;
      });
      if (present) installed.push_back(tool);
    }
    co_return installed;
  }
  for (const auto& tool : projectLaunchTools()) {
    bool present = co_await toolIsInstalled(tool.id);
    if (present) installed.push_back(tool);
  }
  co_return installed;
}

// An id that is not in the table falls back to the first entry, Cursor. Whether the tool is
// installed is not checked here.
ProjectLaunchToolOption DeveloperWorkspaceService::defaultProjectToolOption() const {
  const std::string id = defaultProjectTool_.value_or(kDefaultProjectToolId);
  for (const auto& tool : projectLaunchTools()) {
    if (tool.id == id) return tool;
  }
  return projectLaunchTools().front();
}

// Replaces a default that is not installed by the first installed tool: with "cursor" as default
// and only "claude" and "code" installed, it becomes "claude". Without saved statuses, or with no
// tool installed, the default stays, which also keeps front() off an empty list.
platform::Future<void> DeveloperWorkspaceService::reconcileDefaultProjectToolWithInstalled() {
  bool cached = co_await hasPersistedToolStatuses();
  if (!cached) co_return;
  std::vector<ProjectLaunchToolOption> installed = co_await installedProjectLaunchTools();
  if (installed.empty()) co_return;
  const std::string id = defaultProjectTool_.value_or(kDefaultProjectToolId);
  bool hasDefault = std::any_of(installed.begin(), installed.end(),
                                [&](const ProjectLaunchToolOption& tool) { return tool.id == id; });
  // The setter probes the tool again, so the default stays as it was if the saved status no longer
  // holds.
  if (!hasDefault) co_await setDefaultProjectToolExecutable(installed.front().id);
}

// Ignores an unknown or missing tool without an error, so a caller that needs to know has to read
// the default afterwards. Nothing is changed until both checks have passed.
platform::Future<void> DeveloperWorkspaceService::setDefaultProjectToolExecutable(
    std::string toolId) {
  const std::string id = json_fields::trimmed(toolId);
  const auto& tools = projectLaunchTools();
  bool known = std::any_of(tools.begin(), tools.end(),
                           [&](const ProjectLaunchToolOption& tool) { return tool.id == id; });
  if (!known) co_return;
  bool installed = co_await toolIsInstalled(id);
  if (!installed) co_return;
  // The member serves reads in this run, the setting keeps the choice; both get the trimmed id.
  defaultProjectTool_ = id;
  settings().setString(kDefaultProjectToolKey, id);
  co_await settings().flush();
}

// Answers with a finished future, so launchToolForProject reports false for both desktop ids.
platform::Future<bool> DeveloperWorkspaceService::launchDesktopAppForProject(
    std::string toolId, std::string projectPath) {
  // The desktop apps are not started on Linux.
  (void)toolId;
  (void)projectPath;
  return platform::Future<bool>::ready(false);
}

// True means that the process was started, not that the tool opened the project. A missing
// executable and an exception in the steps below both give false.
platform::Future<bool> DeveloperWorkspaceService::launchToolForProject(std::string toolId,
                                                                       std::string projectPath) {
  // 1. The desktop apps.
  if (toolId == "claude-desktop" || toolId == "codex-desktop") {
    co_return co_await launchDesktopAppForProject(toolId, projectPath);
  }
  try {
    // 2. The executable.
    std::optional<std::string> executable = co_await resolveExecutable(toolId);
    if (!executable) co_return false;
    // 3. The editors' trust settings; a failing editor is logged there.
    co_await editorTrustSettings().ensureConfigured();
    // 4. The arguments, the folder last as one argument.
    std::vector<std::string> argv{*executable};
    for (std::string& argument : EditorTrustSettingsService::launchArgumentsFor(toolId)) {
      argv.push_back(std::move(argument));
    }
    argv.push_back(projectPath);
    // 5. Started as a program of its own (no shell), which keeps running after the app; the
    // launch does not wait for the tool to end.
    platform::process::Command command = platform::process::Command::program(std::move(argv));
    command.environment = childEnvironment();
    platform::process::startDetached(std::move(command));
    co_return true;
  } catch (...) {
    // The reason goes only to the log; the caller sees the same false as for a missing executable.
    QnLogger::info("[DeveloperWorkspace] " + toolId +
                   " cannot be started: " + errorMessage(std::current_exception()));
    co_return false;
  }
}

// Built anew for each call, with HOME as this service's environment gives it.
EditorTrustSettingsService DeveloperWorkspaceService::editorTrustSettings() const {
  return EditorTrustSettingsService(environmentValue("HOME"));
}

// Each project has its own key, the prefix followed by its id, and a later opening overwrites the
// earlier time. The time comes from clock_ and is stored as local time.
platform::Future<void> DeveloperWorkspaceService::markProjectOpened(std::string projectId) {
  settings().setString(kProjectLastOpenedKeyPrefix + projectId, formatLocalDateTime(clock_.now()));
  co_await settings().flush();
}

}  // namespace orvanta
