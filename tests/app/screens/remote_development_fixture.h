#pragma once

// The remote development panel in the main window against the sandbox: the real agent (on a free
// port), tunnel, developer computer registration, network-access settings and code-server
// controller of the shell fixture, the fake code-server in the temporary home, and snapshots the
// tests hand the window.

#include <optional>
#include <string>
#include <vector>

#include "app/screens/main_scaffold/remote_development/remote_development_panel.h"
#include "tests/app/screens/main_window_fixture.h"
#include "tools/sandbox/tunnel_host.h"

namespace orvanta {
namespace main_scaffold {

// The panel's state from a test: its flags and its project grid.
class RemoteDevelopmentTestPeer {
 public:
  static void setFlags(RemoteDevelopmentSectionState& state, bool busy, bool pendingEnable) {
    state.busy_ = busy;
    state.pendingEnable_ = pendingEnable;
    state.notifyListeners();
  }
  static void rebuild(RemoteDevelopmentSectionState& state) { state.notifyListeners(); }
  static Gtk::Widget* buildProjectList(RemoteDevelopmentSectionState& state) {
    return state.buildProjectList(state.services().controller->listInstances());
  }
};

}  // namespace main_scaffold

namespace testing_support {

class RemoteDevelopmentFixture : public MainWindowFixture {
 protected:
  using Access = RemoteDevelopmentNetworkAccess;
  using TunnelState = RemoteDevelopmentTunnelConnectionState;

  // The folder a project has: none, a path where nothing is, a git checkout (no clone needed),
  // or a folder whose health says it needs a clone.
  enum class Folder { none, missing, checkout, needsClone };

  RemoteDevelopmentFixture();
  ~RemoteDevelopmentFixture() override;

  // The main window (code-server and the editor extension installed in its tool statuses) on the
  // remote development section, `access` stored first.
  void openPanel(Access access = Access::localhost,
                 platform::ui::ThemeMode mode = platform::ui::ThemeMode::light);
  // The snapshot the window holds with `projects` in place of its own.
  void showProjects(std::vector<WorkspaceProject> projects);
  DeveloperWorkspaceSnapshot snapshotWith(std::vector<WorkspaceProject> projects) const;
  WorkspaceProject project(const std::string& id, const std::string& slug, const std::string& name,
                           Folder folder) const;
  // Kompass with a git checkout, as the sandbox's seed names it.
  WorkspaceProject kompass() const { return project("proj-kompass", "kompass", "Kompass", Folder::checkout); }

  main_scaffold::RemoteDevelopmentSection* section() const;
  main_scaffold::RemoteDevelopmentSectionState& panel() const { return section()->state(); }
  // The shown screen: "empty", "off", "on" ("" while none shows).
  static std::string screen();
  static bool sensitive(const std::string& id);
  static std::string shownText(const std::string& id) { return textById(id); }
  // The label of the button `id` ("" when there is none).
  static std::string buttonText(const std::string& id);
  // Whether the loading dialog is open: its route is still on the stack (a closed one may still
  // be fading out).
  static bool loadingDialogShows() { return dialogOpen("remote-dev-loading-dialog"); }
  static bool dialogOpen(const std::string& id);
  // Clicks `id` inside the open dialog `dialogId` (not one that is fading out).
  static bool clickInOpenDialog(const std::string& dialogId, const std::string& id);
  // The loading dialog's close button: cancels the operation.
  static bool closeLoadingDialog() {
    return clickInOpenDialog("remote-dev-loading-dialog", "remote-dev-loading-close");
  }

  // This computer registered for Ada's organization, as the switch-on's registration leaves it.
  DeveloperComputerRegistration registerComputer();
  sandbox::TunnelIdentity computerIdentity() const {
    return sandbox::TunnelIdentity::computer(settings->getString(DeveloperComputerService::kIdKey).value_or(""));
  }
  // Records a running instance of `project` (nothing is started) on `port`, a free one when 0.
  CodeServerInstance adoptRunning(const WorkspaceProject& project, int port = 0);
  // The sandbox's requests of `path` whose body names `text`.
  int requestsNaming(const std::string& path, const std::string& text) const;
  // Whether something accepts connections on the agent's port (`port`).
  static bool accepts(int port);

  std::vector<int> adoptedPorts;
};

}  // namespace testing_support
}  // namespace orvanta
