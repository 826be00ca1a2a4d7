// Construction, initialisation, the workspace root and the runtime flag.

#include "app/services/developer_workspace/developer_workspace_service.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <filesystem>
#include <stdexcept>

#include "app/core/di.h"
#include "app/core/logger.h"
#include "app/models/json_fields.h"
#include "app/services/auth_session_service.h"
#include "app/services/workspace_context_service.h"
#include "platform/store/settings_store.h"
#include "platform/util/local_time.h"

extern char** environ;

namespace orvanta {

DeveloperWorkspaceService::DeveloperWorkspaceService(DeveloperWorkspaceOptions options)
    : settings_(options.settings ? options.settings : &di.get<platform::store::SettingsStore>()),
      sessionLookup_(std::move(options.session)),
      clock_(options.clock ? *options.clock : platform::systemClock()),
      probeTimeout_(options.probeTimeout),
      environment_(std::move(options.environment)),
      rootPrefix_(std::move(options.rootPrefix)),
      cloneRepositories_(std::move(options.cloneRepositories)),
      orvCliVersionCheck_(options.orvCliVersionCheck
                              ? std::move(options.orvCliVersionCheck)
                              : std::make_shared<OrvCliVersionCheckService>()),
      toolCatalog_(std::move(options.toolCatalog)),
      installSessions_(std::move(options.installSessions)),
      thirdPartyAddresses_(options.thirdPartyAddresses
                               ? std::move(*options.thirdPartyAddresses)
                               : ThirdPartyInstallAddresses::fromBuildSettings()),
      gitHttp_(std::move(options.http)),
      gitHostRequestTimeout_(options.gitHostRequestTimeout) {
  // The editor extension's manager for the four editors, and its version check.
  extensionOptions_ = std::move(options.extension);
  extensionService_ = createExtensionService(OrvantaExtensionService::defaultEditorIds());
  vscodePluginVersionCheck_ = std::make_unique<VscodePluginVersionCheckService>(
      platform::http::Client(), extensionOptions_.manifestUrl);
}

AuthSessionService& DeveloperWorkspaceService::session() const {
  return sessionLookup_ ? sessionLookup_() : di.get<AuthSessionService>();
}

std::optional<std::string> DeveloperWorkspaceService::environmentValue(
    const std::string& name) const {
  if (environment_) {
    auto it = environment_->find(name);
    if (it == environment_->end()) return std::nullopt;
    return it->second;
  }
  if (const char* value = std::getenv(name.c_str())) return std::string(value);
  return std::nullopt;
}

std::map<std::string, std::optional<std::string>> DeveloperWorkspaceService::childEnvironment()
    const {
  std::map<std::string, std::optional<std::string>> changes;
  if (!environment_) return changes;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    size_t equals = text.find('=');
    if (equals == std::string_view::npos || equals == 0) continue;
    changes.emplace(std::string(text.substr(0, equals)), std::nullopt);
  }
  for (const auto& [name, value] : *environment_) changes[name] = value;
  return changes;
}

std::string DeveloperWorkspaceService::fixedPath(std::string_view absolute) const {
  return rootPrefix_ + std::string(absolute);
}

platform::Future<void> DeveloperWorkspaceService::initialize() {
  // 1. The stored default tool and workspace root, as stored (a root git setup cannot take is
  // left for this run).
  defaultProjectTool_ = settings().getString(kDefaultProjectToolKey);
  workspaceRootOverride_ = usableStoredWorkspaceRoot();
  // 2. The default tool against the installed ones.
  co_await reconcileDefaultProjectToolWithInstalled();
  // 3. The hook and the include block, once the product git config file exists. A refresh that
  // fails (a ~/.gitconfig on a read-only file system, say) is kept as the git setup's problem;
  // the app starts all the same.
  if (homeDirectory()) {
    std::error_code error;
    if (std::filesystem::is_regular_file(orvantaGitConfigPath(), error)) {
      std::exception_ptr failure;
      try {
        co_await ensureWorkspaceGitHooksConfigured();
      } catch (...) {
        failure = std::current_exception();
      }
      if (failure) {
        QnLogger::error("[DeveloperWorkspace] The git hook and include block could not be refreshed",
                        failure);
      }
    }
  }
}

std::optional<std::string> DeveloperWorkspaceService::usableStoredWorkspaceRoot() const {
  std::optional<std::string> stored = settings().getString(kWorkspaceRootKey);
  if (!stored) return std::nullopt;
  if (std::optional<std::string> problem = workspaceRootProblem(*stored)) {
    QnLogger::info("[DeveloperWorkspace] The stored workspace root is not used: " + *problem);
    return std::nullopt;
  }
  return stored;
}

std::string DeveloperWorkspaceService::workspaceRoot() const {
  if (workspaceRootOverride_) return *workspaceRootOverride_;
  return workspaceRuntime_ ? workspaceModeSuggestedRoot() : suggestedWorkspaceRoot();
}

std::string DeveloperWorkspaceService::suggestedWorkspaceRoot() const {
  return joinAll({requireHomeDirectory(), "Documents", "orvanta"});
}

std::string DeveloperWorkspaceService::workspaceModeSuggestedRoot() const {
  return joinAll({requireHomeDirectory(), "workspace"});
}

platform::Future<bool> DeveloperWorkspaceService::setWorkspaceRoot(std::string root) {
  std::string trimmed = json_fields::trimmed(root);
  // The suggestion of the mode in effect is the default there: storing it would only pin it.
  std::string suggestion =
      workspaceRuntime_ ? workspaceModeSuggestedRoot() : suggestedWorkspaceRoot();
  if (!trimmed.empty() && trimmed != suggestion) {
    // Checked before anything changes, and stored before it takes effect: a root that git
    // setup or the store refuses leaves the one in effect.
    if (std::optional<std::string> problem = workspaceRootProblem(trimmed)) {
      throw std::invalid_argument(*problem);
    }
    settings().setString(kWorkspaceRootKey, trimmed);
    co_await settings().flush();
    workspaceRootOverride_ = trimmed;
  } else {
    settings().remove(kWorkspaceRootKey);
    co_await settings().flush();
    workspaceRootOverride_.reset();
  }
  // 4. The hook and the include block follow the root.
  co_await ensureWorkspaceGitHooksConfigured();
  co_return true;
}

platform::Future<bool> DeveloperWorkspaceService::isWorkspaceRuntime() const {
  if (!di.isRegistered<WorkspaceContextService>()) co_return false;
  co_return di.get<WorkspaceContextService>().load().isWorkspace();
}

platform::Future<void> DeveloperWorkspaceService::ensureWorkspaceDefaults() {
  bool workspace = co_await isWorkspaceRuntime();
  if (!workspace) {
    workspaceRuntime_ = false;
    co_return;
  }
  workspaceRuntime_ = true;
  std::string stored = json_fields::trimmed(usableStoredWorkspaceRoot().value_or(""));
  if (!stored.empty()) {
    workspaceRootOverride_ = stored;
    co_return;
  }
  std::string root = workspaceModeSuggestedRoot();
  workspaceRootOverride_ = root;
  // A refused root stays stored as it was, for the user to see and mend.
  if (!settings().containsKey(kWorkspaceRootKey) ||
      json_fields::trimmed(*settings().getString(kWorkspaceRootKey)).empty()) {
    settings().setString(kWorkspaceRootKey, root);
  }
  std::filesystem::create_directories(root);
}

std::string DeveloperWorkspaceService::formatLocalDateTime(
    std::chrono::system_clock::time_point time) {
  return platform::formatLocalIsoDateTime(time);
}

}  // namespace orvanta
