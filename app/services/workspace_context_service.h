#pragma once

// The runtime mode (local desktop or hosted workspace), the workspace's context and the API base
// URL the session talks to. Decided once per process.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvanta {

enum class WorkspaceRuntimeMode { local, workspace };

struct WorkspaceContext {
  WorkspaceRuntimeMode mode = WorkspaceRuntimeMode::local;
  std::optional<std::string> workspaceOrvantaId;
  std::optional<std::string> backendUrl;
  std::optional<std::string> agentTokenFilePath;
  std::optional<std::string> bootstrapTokenFilePath;

  bool isWorkspace() const { return mode == WorkspaceRuntimeMode::workspace; }
  bool operator==(const WorkspaceContext&) const = default;
};

// "$HOME/.config/orvanta/" (HOME unset counts as empty).
std::string orvantaConfigDirectory();

class WorkspaceContextService {
 public:
  explicit WorkspaceContextService(std::string configDirectory = orvantaConfigDirectory());

  // The launch flag: set exactly when one element equals "--workspace-mode".
  void parseLaunchArguments(const std::vector<std::string>& args);

  // The context; the first call reads the context file, later calls return the same context.
  const WorkspaceContext& load();

  // The API base URL for `compiledUrl`; decided at the first call, later calls return that.
  const std::string& apiBackendUrl(std::string_view compiledUrl);

 private:
  std::string configDirectory_;
  bool launchFlag_ = false;
  std::optional<WorkspaceContext> context_;
  std::optional<std::string> apiBackendUrl_;
};

namespace WorkspaceBackendUrl {

// The compiled API base URL, normalised.
std::string normalizeBackendBaseUrl();

// Trimmed; a "localhost" host becomes 127.0.0.1 with everything else kept.
std::string normalizeBackendBaseUrl(std::string_view url);

// The URL to use: the workspace's own backend unless the mode is local, it is empty, or it names
// one of the product's public hosts.
std::string resolve(std::string_view compiledUrl, const std::optional<std::string>& workspaceUrl,
                    bool isWorkspaceMode);

}  // namespace WorkspaceBackendUrl
}  // namespace orvanta
