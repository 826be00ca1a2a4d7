#pragma once

// registerSingletons: fills the service registry `di` in its fixed order. Each step is awaited
// before the next; a step "unless registered" is skipped when `di` already holds its type (what it
// built is then dropped), so a second run against a filled registry registers nothing new.
//
//   1  AppVersionInfo              initialise (no registration)
//   -  SettingsStore, SecretStore  lazy singletons, unless registered (the per-user stores the
//                                  services below are built on)
//   2  WorkspaceContextService     singleton, unless registered; built and given the arguments
//                                  in every case
//   3  AuthSessionService          lazy singleton, unless registered
//   4  load() on the context of step 2; workspace mode: the session's backend URL from it
//   5  DeveloperWorkspaceService   singleton, unless registered; built and initialised in every
//                                  case
//   6  ToolInstallQueueService     lazy singleton, unless registered
//   7  SupportDebugService         lazy singleton, unless registered
//   8  TrayIconService             lazy singleton, unless registered
//   9  AppVersionCheckService      lazy singleton, unless registered
//   10 AppUpdateService            lazy singleton, unless registered (ends the process with
//                                  exitProcess once its installer started)
//   11 OrvantaDeepLinkService      singleton, built on the deep-link source and initialised only
//                                  when not registered
//   12 RemoteDevelopmentConfigService  singleton, unless registered; built with cloud and
//                                  initialised in every case; workspace mode: forced to cloud,
//                                  then the editors' workspace-trust settings written
//   13 DeveloperComputerService    lazy singleton, unless registered (this computer's
//                                  registration for the cloud access mode)
//   14 RemoteDevelopmentTunnelService  singleton, built (disconnected) only when not registered
//   15 CodeServerControllerService singleton, unless registered; built and its persisted
//                                  instances restored (as stopped) in every case
//   16 WorkspaceAgentService       singleton, unless registered; built in every case on the
//                                  objects of steps 15, 2 and 12 and the registered tunnel

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/services/app_update_service.h"
#include "app/services/app_version_check_service.h"
#include "app/services/auth_session_service.h"
#include "app/services/remote_development/code_server_controller_service.h"
#include "app/services/remote_development/developer_computer_service.h"
#include "app/services/developer_workspace/developer_workspace_service.h"
#include "app/services/remote_development/remote_development_tunnel_service.h"
#include "app/services/remote_development/workspace_agent_service.h"
#include "platform/async/future.h"

namespace platform::store {
class SecretStore;
}  // namespace platform::store

namespace orvanta {

class DeepLinkSource;

// Where the services find the desktop and the user's files. The defaults are the real ones (an
// empty field stands for its default); tests replace what cannot be used from a test.
struct AppEnvironment {
  // Holds version.json (AppVersionInfo); the bundle's data folder.
  std::filesystem::path dataDirectory;
  // The settings file; "" for the user's default (XDG_DATA_HOME).
  std::filesystem::path settingsFile;
  // "~/.config/orvanta/"; "" for the user's default.
  std::string configDirectory;
  // Builds the secret store; null for the desktop keyring.
  std::function<std::shared_ptr<platform::store::SecretStore>()> makeSecretStore;
  // Opens web pages; null for the launcher's URL opener.
  UrlOpener openUrl;
  // Builds the source of the app's links; null for the launcher's GTK application channel.
  std::function<std::shared_ptr<DeepLinkSource>()> makeDeepLinkSource;
  // The options AuthSessionService is built with; null for the defaults (the compiled backend).
  std::function<AuthSessionOptions()> authSessionOptions;
  // The options DeveloperWorkspaceService is built with; null for the defaults (the registered
  // settings store, this process's environment).
  std::function<DeveloperWorkspaceOptions()> developerWorkspaceOptions;
  // The options of the app's version check and of the self-update; null for the defaults (the
  // compiled homepage, /opt/orvanta_app).
  std::function<AppVersionCheckOptions()> appVersionCheckOptions;
  std::function<AppUpdateOptions()> appUpdateOptions;
  // The options the code-server controller is built with; null for the defaults (this
  // process's environment, the registered network-access settings).
  std::function<CodeServerControllerOptions()> codeServerControllerOptions;
  // The options the workspace agent is built with; null for the defaults (port 9400).
  std::function<WorkspaceAgentOptions()> workspaceAgentOptions;
  // The options of this computer's registration and of the tunnel; null for the defaults (the
  // registered session, the agent on 9400).
  std::function<DeveloperComputerOptions()> developerComputerOptions;
  std::function<RemoteDevelopmentTunnelOptions()> tunnelOptions;
  // Ends the process after a self-update started its installer; null for exitProcess.
  AppUpdateService::ExitFunction exitProcess;
  // How long the workspace-mode start waits for the backend before its first frame; none for the
  // build value (PRE_UI_BACKEND_WAIT_MS).
  std::optional<std::chrono::milliseconds> preUiBackendWait;
};

// The environment variable naming the folder whose orvanta_app a self-update starts again, in
// place of /opt/orvanta_app (an absolute path; used when no appUpdateOptions are given).
inline constexpr char kUpdateInstallDirectoryVariable[] = "ORVANTA_UPDATE_INSTALL_DIR";

// Ends the process at once with `code`, after flushing the standard streams.
void exitProcess(int code);

platform::Future<void> registerSingletons(std::vector<std::string> args, AppEnvironment env);

}  // namespace orvanta
