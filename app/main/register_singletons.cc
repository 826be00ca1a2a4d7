#include "app/main/register_singletons.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "app/core/app_version_info.h"
#include "app/core/di.h"
#include "app/services/app_update_service.h"
#include "app/services/app_version_check_service.h"
#include "app/services/developer_workspace/editor_trust_settings_service.h"
#include "app/services/orvanta_deep_link_service.h"
#include "app/services/remote_development/remote_development_config_service.h"
#include "app/services/remote_development/remote_development_tunnel_service.h"
#include "app/services/support_debug_service.h"
#include "app/services/tool_install_queue_service.h"
#include "app/services/tray_icon_service.h"
#include "app/services/remote_development/workspace_agent_service.h"
#include "app/services/workspace_context_service.h"
#include "build_values.h"
#include "platform/embedding_client/host_channels.h"
#include "platform/store/libsecret_secret_store.h"
#include "platform/store/secret_store.h"
#include "platform/store/settings_store.h"

namespace orvanta {

using platform::store::SecretStore;
using platform::store::SettingsStore;

void exitProcess(int code) {
  // _exit runs no exit handlers: the settings changes that are not written yet, then the streams.
  SettingsStore::writeEveryStoreNow();
  std::fflush(nullptr);
  ::_exit(code);
}

platform::Future<void> registerSingletons(std::vector<std::string> args, AppEnvironment env) {
  // 1. Version and build number of the installed app.
  AppVersionInfo::initialize(env.dataDirectory.empty() ? AppVersionInfo::bundleDataDirectory()
                                                       : env.dataDirectory);

  // The per-user stores, opened at their first use.
  if (!di.isRegistered<SettingsStore>()) {
    std::filesystem::path file = env.settingsFile.empty()
                                     ? platform::store::defaultSettingsFile(build_values::kAppId)
                                     : env.settingsFile;
    di.registerLazySingleton<SettingsStore>(
        [file] { return std::make_shared<SettingsStore>(file); });
  }
  if (!di.isRegistered<SecretStore>()) {
    auto make = env.makeSecretStore;
    di.registerLazySingleton<SecretStore>([make]() -> std::shared_ptr<SecretStore> {
      if (make) return make();
      return std::make_shared<platform::store::LibsecretSecretStore>(build_values::kAppId);
    });
  }

  // 2. The runtime mode: built and given the arguments in every case.
  auto contextService = env.configDirectory.empty()
                            ? std::make_shared<WorkspaceContextService>()
                            : std::make_shared<WorkspaceContextService>(env.configDirectory);
  contextService->parseLaunchArguments(args);
  if (!di.isRegistered<WorkspaceContextService>()) {
    di.registerSingleton<WorkspaceContextService>(contextService);
  }

  // 3. The account session, built at its first lookup.
  if (!di.isRegistered<AuthSessionService>()) {
    UrlOpener openUrl =
        env.openUrl ? env.openUrl : UrlOpener(platform::embedding::currentHostUrlOpener());
    auto options = env.authSessionOptions;
    di.registerLazySingleton<AuthSessionService>([openUrl, options] {
      return std::make_shared<AuthSessionService>(di.get<SettingsStore>(), &di.get<SecretStore>(),
                                                  openUrl,
                                                  options ? options() : AuthSessionOptions{});
    });
  }

  // 4. The context; in workspace mode the session talks to the workspace's backend.
  if (contextService->load().isWorkspace()) {
    di.get<AuthSessionService>().configureWorkspaceBackendUrl(*contextService);
  }

  // 5. The developer workspace: built and initialised in every case, registered unless registered.
  {
    auto workspace = std::make_shared<DeveloperWorkspaceService>(
        env.developerWorkspaceOptions ? env.developerWorkspaceOptions()
                                      : DeveloperWorkspaceOptions{});
    co_await workspace->initialize();
    if (!di.isRegistered<DeveloperWorkspaceService>()) {
      di.registerSingleton<DeveloperWorkspaceService>(workspace);
    }
  }

  // 6. The install queue, empty.
  if (!di.isRegistered<ToolInstallQueueService>()) {
    di.registerLazySingleton<ToolInstallQueueService>(
        [] { return std::make_shared<ToolInstallQueueService>(); });
  }

  // 7. The support report of a failed installation.
  if (!di.isRegistered<SupportDebugService>()) {
    di.registerLazySingleton<SupportDebugService>(
        [] { return std::make_shared<SupportDebugService>(); });
  }

  // 8. The tray bridge.
  if (!di.isRegistered<TrayIconService>()) {
    di.registerLazySingleton<TrayIconService>([] { return std::make_shared<TrayIconService>(); });
  }

  // 9. The app's version check, on an HTTP client of its own.
  if (!di.isRegistered<AppVersionCheckService>()) {
    auto options = env.appVersionCheckOptions;
    di.registerLazySingleton<AppVersionCheckService>([options] {
      return std::make_shared<AppVersionCheckService>(
          platform::http::Client(), options ? options() : AppVersionCheckOptions{});
    });
  }

  // 10. The self-update, on an HTTP client of its own; it ends the process once the installer
  // has started.
  if (!di.isRegistered<AppUpdateService>()) {
    auto options = env.appUpdateOptions;
    AppUpdateService::ExitFunction exit =
        env.exitProcess ? env.exitProcess : AppUpdateService::ExitFunction(exitProcess);
    di.registerLazySingleton<AppUpdateService>([options, exit] {
      AppUpdateOptions chosen = options ? options() : AppUpdateOptions{};
      // A bundle run from elsewhere than /opt/orvanta_app (by hand, or an end-to-end test) names
      // the folder the installer starts it from again.
      if (const char* folder = std::getenv(kUpdateInstallDirectoryVariable);
          !options && folder && folder[0] == '/') {
        chosen.installDirectory = folder;
      }
      return std::make_shared<AppUpdateService>(platform::http::Client(), exit, std::move(chosen));
    });
    // What the updates of killed processes left in the temporary folder goes now.
    AppUpdateService::sweepLeftoverDownloads(options ? options().temporaryDirectory : "");
  }

  // 11. Deep links: only a first run builds the service, with its link source.
  if (!di.isRegistered<OrvantaDeepLinkService>()) {
    std::shared_ptr<DeepLinkSource> source =
        env.makeDeepLinkSource
            ? env.makeDeepLinkSource()
            : std::make_shared<HostDeepLinkSource>(platform::embedding::currentHostChannels());
    auto service = std::make_shared<OrvantaDeepLinkService>(std::move(source));
    co_await service->initialize();
    di.registerSingleton<OrvantaDeepLinkService>(service);
  }

  // 12. The network-access settings: built and initialised in every case; a workspace machine is
  // reached through the backend only, and its editors open projects without the trust prompt.
  auto config = std::make_shared<RemoteDevelopmentConfigService>(
      RemoteDevelopmentNetworkAccess::cloud, &di.get<SettingsStore>());
  {
    co_await config->initialize();
    if (contextService->load().isWorkspace()) {
      co_await config->setNetworkAccess(RemoteDevelopmentNetworkAccess::cloud);
      EditorTrustSettingsService trust;
      co_await trust.ensureConfigured();
    }
    if (!di.isRegistered<RemoteDevelopmentConfigService>()) {
      di.registerSingleton<RemoteDevelopmentConfigService>(config);
    }
  }

  // 13. This computer's registration for the cloud access mode, built at its first lookup.
  if (!di.isRegistered<DeveloperComputerService>()) {
    auto options = env.developerComputerOptions;
    di.registerLazySingleton<DeveloperComputerService>([options] {
      return std::make_shared<DeveloperComputerService>(
          di.get<SettingsStore>(), &di.get<SecretStore>(),
          options ? options() : DeveloperComputerOptions());
    });
  }

  // 14. The tunnel: only a first run builds it (disconnected).
  if (!di.isRegistered<RemoteDevelopmentTunnelService>()) {
    di.registerSingleton<RemoteDevelopmentTunnelService>(
        std::make_shared<RemoteDevelopmentTunnelService>(
            env.tunnelOptions ? env.tunnelOptions() : RemoteDevelopmentTunnelOptions()));
  }

  // 15. The code-server controller: built and restored in every case (persisted instances come
  // back stopped).
  auto controller = std::make_shared<CodeServerControllerService>(
      env.codeServerControllerOptions ? env.codeServerControllerOptions()
                                      : CodeServerControllerOptions());
  {
    co_await controller->restorePersistedState();
    if (!di.isRegistered<CodeServerControllerService>()) {
      di.registerSingleton<CodeServerControllerService>(controller);
    }
  }

  // 16. The workspace agent, built in every case on the controller of step 15, the context of
  // step 2, the settings of step 12 and the registered tunnel. It keeps the three it was built
  // on alive with it.
  {
    WorkspaceAgentOptions options =
        env.workspaceAgentOptions ? env.workspaceAgentOptions() : WorkspaceAgentOptions();
    auto agent = std::shared_ptr<WorkspaceAgentService>(
        new WorkspaceAgentService(*controller, *contextService, *config,
                                  di.get<RemoteDevelopmentTunnelService>(), std::move(options)),
        [controller, contextService, config](WorkspaceAgentService* built) { delete built; });
    if (!di.isRegistered<WorkspaceAgentService>()) di.registerSingleton<WorkspaceAgentService>(agent);
  }
}

}  // namespace orvanta
