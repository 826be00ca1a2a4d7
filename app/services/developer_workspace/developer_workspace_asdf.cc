// asdf: its status, the plugins of the catalogue and the versions they manage.

#include "app/services/developer_workspace/developer_workspace_service.h"

namespace orvanta {

// Stand-ins until asdf's inspectors are built: asdf reads as absent.

platform::Future<DeveloperToolStatus> DeveloperWorkspaceService::inspectAsdf() {
  DeveloperToolStatus status;
  status.name = "asdf";
  status.executable = "asdf";
  status.installLabel = "asdf installieren";
  status.versionLabel = "Nicht gefunden";
  status.installHint = "Verwaltet Tool-Versionen pro Projekt";
  status.infoText = status.installHint;
  status.required = true;
  co_return status;
}

platform::Future<bool> DeveloperWorkspaceService::asdfDefaultShellPathIsConfigured() {
  co_return false;
}

platform::Future<DeveloperWorkspaceService::AsdfProbe> DeveloperWorkspaceService::probeAsdf() {
  co_return AsdfProbe{};
}

platform::Future<DeveloperToolStatus> DeveloperWorkspaceService::inspectAsdfPluginEntry(
    AsdfProbeSlot probe, std::string name, std::string pluginName, std::string hint) {
  if (!probe->has_value()) probe->emplace(probeAsdf());
  platform::Future<AsdfProbe> shared = **probe;
  AsdfProbe found = co_await shared;
  co_return co_await inspectAsdfPlugin(found.hasAsdf, std::move(hint), std::move(found.plugins),
                                       std::move(name), std::move(pluginName));
}

platform::Future<DeveloperToolStatus> DeveloperWorkspaceService::inspectAsdfPlugin(
    bool hasAsdf, std::string hint, std::vector<std::string> plugins, std::string name,
    std::string pluginName) {
  (void)hasAsdf;
  (void)plugins;
  DeveloperToolStatus status;
  status.name = name;
  status.executable = "asdf-plugin-" + pluginName;
  status.category = DeveloperToolCategory::asdfPlugin;
  status.installLabel = name + " installieren";
  status.versionLabel = "asdf fehlt";
  status.installHint = std::move(hint);
  status.installEnabled = false;
  status.metadata[developer_tool_metadata::kPluginName] = pluginName;
  status.metadata[developer_tool_metadata::kManager] = "asdf";
  co_return status;
}

platform::Future<std::vector<std::string>> DeveloperWorkspaceService::loadAsdfPluginVersions(
    std::string pluginName) {
  (void)pluginName;
  co_return std::vector<std::string>{};
}

platform::Future<std::vector<std::string>> DeveloperWorkspaceService::loadManagedToolVersions(
    DeveloperToolStatus status) {
  (void)status;
  co_return std::vector<std::string>{};
}

}  // namespace orvanta
