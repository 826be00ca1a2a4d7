/*
 * Brings the main window onto the remote development panel, feeds it project snapshots and reads
 * the result back through widget ids. openPanel() comes first: until it has shown the section,
 * section() is null and panel(), which dereferences it, must not be called. After that a test
 * swaps projects with showProjects(), records instances with adoptRunning(), and looks at
 * screen(), the dialogs and the sandbox's requests.
 */
#include "tests/app/screens/remote_development_fixture.h"

#include <filesystem>

#include "app/services/remote_development/workspace_agent_service.h"
#include "platform/ui/buttons.h"
#include "platform/ui/navigator.h"
#include "tests/support/loopback_ports.h"
#include "tests/support/process_groups.h"

namespace orvanta::testing_support {

namespace harness = testsupport::ui;
namespace ms = main_scaffold;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

DeveloperToolStatus installedTool(const std::string& id, const std::string& name) {
  DeveloperToolStatus status;
  status.executable = id;
  status.name = name;
  status.installed = true;
  status.versionLabel = "Installiert";
  return status;
}

}  // namespace

RemoteDevelopmentFixture::RemoteDevelopmentFixture() {
  // The detached code-servers come back to this process when their session leader ends, so the
  // fixture's end can reap them.
  testsupport::becomeSubreaper();
  // Only a default: a test that needs a tool missing replaces the list before openPanel().
  cachedStatuses = std::vector<DeveloperToolStatus>{installedTool("git", "Git"), installedTool("code-server", "Code-Server"),
                    installedTool("orvanta-extension", "Orvanta Extension")};
}

void RemoteDevelopmentFixture::openPanel(Access access, platform::ui::ThemeMode mode) {
  settings->setString(RemoteDevelopmentConfigService::kNetworkAccessKey,
                      std::string(networkAccessName(access)));
  showHomeWithSnapshot(mode);
  // A failed ASSERT here returns from openPanel() alone, so a caller that must not go on checks
  // HasFatalFailure() afterwards.
  ASSERT_TRUE(harness::clickById("local-tab-remote-development"));
  ASSERT_TRUE(harness::pumpUntil([this] { return section() != nullptr && !screen().empty(); }));
}

DeveloperWorkspaceSnapshot RemoteDevelopmentFixture::snapshotWith(
    std::vector<WorkspaceProject> projects) const {
  // Once the window holds a snapshot, its root and tools are carried over, and a later change to
  // cachedStatuses no longer shows up here.
  const std::optional<DeveloperWorkspaceSnapshot>& held = holder().snapshot();
  return DeveloperWorkspaceSnapshot(held ? held->workspaceRoot() : (dir / "workspace").string(),
                                    held ? held->tools() : cachedStatuses, std::move(projects));
}

void RemoteDevelopmentFixture::showProjects(std::vector<WorkspaceProject> projects) {
  holder().applySnapshot(snapshotWith(std::move(projects)));
  // Ends at whichever of the three screens shows and fails nothing; a test that needs a certain
  // one waits for it itself.
  harness::pumpUntil([] { return !screen().empty(); });
}

// The folder decides health, path and repositories together. For slug "kompass", checkout creates
// workspace/nordlicht/kompass/backend/.git under `dir` and lists one repository, "backend".
WorkspaceProject RemoteDevelopmentFixture::project(const std::string& id, const std::string& slug,
                                                   const std::string& name, Folder folder) const {
  WorkspaceProject p;
  p.id = id;
  p.slug = slug;
  p.name = name;
  p.organizationSlug = "nordlicht";
  p.description = "Beschreibung von " + name;
  p.health = WorkspaceHealth::ready;
  const fs::path path = dir / "workspace" / "nordlicht" / slug;
  switch (folder) {
    case Folder::none:
      p.health = WorkspaceHealth::needsClone;
      break;
    // Health stays ready although nothing is created at the path.
    case Folder::missing:
      p.path = path.string();
      break;
    case Folder::checkout:
      fs::create_directories(path / "backend" / ".git");
      p.path = path.string();
      p.repositories = {{"backend", (path / "backend").string(), true}};
      break;
    case Folder::needsClone:
      fs::create_directories(path);
      p.path = path.string();
      p.health = WorkspaceHealth::needsClone;
      break;
  }
  return p;
}

RemoteDevelopmentFixture::~RemoteDevelopmentFixture() {
  // Orphans of later tests in this process go to init again.
  testsupport::stopBeingSubreaper();
}

ms::RemoteDevelopmentSection* RemoteDevelopmentFixture::section() const {
  // Several widgets may carry the id, so the type and being on screen pick the one to return.
  for (Gtk::Widget* widget : harness::findAllById("workspace-remote-development-pane")) {
    if (auto* view = dynamic_cast<ms::RemoteDevelopmentSection*>(widget)) {
      if (harness::isShowing(*view)) return view;
    }
  }
  return nullptr;
}

std::string RemoteDevelopmentFixture::screen() {
  if (shows("remote-development-empty")) return "empty";
  if (shows("remote-development-disabled")) return "off";
  if (shows("remote-development-on")) return "on";
  return "";
}

// False also when the widget is absent or hidden, so a false result alone does not prove a
// disabled control.
bool RemoteDevelopmentFixture::sensitive(const std::string& id) {
  Gtk::Widget* widget = harness::findById(id);
  return widget && harness::isShowing(*widget) && widget->is_sensitive();
}

bool RemoteDevelopmentFixture::dialogOpen(const std::string& id) {
  for (Gtk::Widget* widget : harness::findAllById(id)) {
    std::shared_ptr<platform::ui::Route> route = platform::ui::Route::of(*widget);
    if (route && route->isActive()) return true;
  }
  return false;
}

bool RemoteDevelopmentFixture::clickInOpenDialog(const std::string& dialogId,
                                                 const std::string& id) {
  for (Gtk::Widget* dialog : harness::findAllById(dialogId)) {
    std::shared_ptr<platform::ui::Route> route = platform::ui::Route::of(*dialog);
    // Skips a dialog that is fading out, which may still be found under the same id. The first
    // active one decides: without the target in it, the result is false.
    if (!route || !route->isActive()) continue;
    // Searched inside the dialog because ids repeat: "local-remote-dev-activate" is both the
    // panel's start button and the confirm button of the local network question.
    Gtk::Widget* target = harness::findById(*dialog, id);
    return target && harness::click(*target);
  }
  return false;
}

std::string RemoteDevelopmentFixture::buttonText(const std::string& id) {
  auto* button = dynamic_cast<platform::ui::Button*>(harness::findById(id));
  return button ? button->text() : std::string();
}

// computerIdentity() falls back to an empty id while none is stored, so tests register before they
// set a tunnel fault for this computer.
DeveloperComputerRegistration RemoteDevelopmentFixture::registerComputer() {
  DeveloperComputerRegistration registration =
      run(developerComputer().ensureRegistered("panel-test-host", "org-nordlicht"));
  run(remoteConfig().setCloudPublicHostname(registration.publicHostname));
  run(remoteConfig().setCloudOverviewUrl(registration.overviewUrl));
  return registration;
}

CodeServerInstance RemoteDevelopmentFixture::adoptRunning(const WorkspaceProject& project,
                                                          int port) {
  // Only a port picked here goes into adoptedPorts; one passed in remains the caller's concern.
  if (port == 0) {
    port = testsupport::freeLoopbackPorts(1);
    adoptedPorts.push_back(port);
  }
  CodeServerInstance instance;
  instance.projectId = project.id;
  instance.projectSlug = project.slug;
  instance.upstreamPort = port;
  instance.status = CodeServerInstance::kRunning;
  instance.url = remoteConfig().codeServerUrl(port, project.slug);
  controller().adoptRunningInstanceForTesting(instance);
  // Notifies the panel's listeners so that it rebuilds with the new instance; skipped while no
  // section shows, since panel() would dereference null.
  if (section()) ms::RemoteDevelopmentTestPeer::rebuild(panel());
  return instance;
}

int RemoteDevelopmentFixture::requestsNaming(const std::string& path,
                                             const std::string& text) const {
  int count = 0;
  for (const auto& request : sandbox.requests(path)) {
    // Adds 0 or 1 per request, so a body that names the text twice counts once.
    count += request.body.find(text) != std::string::npos;
  }
  return count;
}

bool RemoteDevelopmentFixture::accepts(int port) {
  return port > 0 && testsupport::loopbackPortListening(port);
}

}  // namespace orvanta::testing_support
