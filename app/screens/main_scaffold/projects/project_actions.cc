// The project actions of the main window: open in the default tool or a launcher, clone (with the
// membership check and the missing-tools notice), terminal, file manager and copy.

#include <gtkmm/clipboard.h>

#include "app/core/logger.h"
#include "app/l10n/app_localizations_lookup.h"
#include "app/l10n/local_client_messages.h"
#include "app/models/json_fields.h"
#include "app/screens/failure_message.h"
#include "app/screens/main_scaffold/projects/projects_section.h"
#include "app/services/auth_session_service.h"
#include "app/services/developer_workspace/developer_workspace_service.h"
#include "app/services/project_tool_requirements.h"
#include "app/ui/app_localizations_scope.h"
#include "app/utils/native_platform_shell.h"
#include "app/utils/orvanta_frontend_url.h"
#include "platform/async/frame.h"
#include "platform/process/process.h"
#include "platform/ui/navigator.h"

namespace orvanta::main_scaffold {

namespace ui = platform::ui;
using platform::Future;
using platform::ui::Mounted;

namespace {

// Marks a project's clone as under way for as long as it lives.
class CloneGuard {
 public:
  CloneGuard(std::shared_ptr<std::set<std::string>> running, std::string id)
      : running_(std::move(running)), id_(std::move(id)) {
    running_->insert(id_);
  }
  ~CloneGuard() { running_->erase(id_); }
  CloneGuard(const CloneGuard&) = delete;
  CloneGuard& operator=(const CloneGuard&) = delete;

 private:
  std::shared_ptr<std::set<std::string>> running_;
  std::string id_;
};

// A session that ends at once with a failure event: for a clone that cannot start.
ToolInstallSession failedSession(std::string message) {
  platform::StreamController<ToolInstallProgress> controller;
  ToolInstallProgress event;
  event.message = std::move(message);
  event.state = DeveloperToolInstallState::failure;
  controller.add(std::move(event));
  controller.close();
  return {controller.stream(), {}};
}

}  // namespace

// ---- Open ----

Future<void> ProjectsSection::openProjectWithDefaultTool(DeveloperWorkspaceSnapshot,
                                                         WorkspaceProject project) {
  const ProjectLaunchToolOption tool = workspace_->defaultProjectToolOption();
  std::string label = tool.label;
  std::string launchId = tool.id;
  for (const ProjectToolState& launcher : allProjectTools()) {
    if (launcher.launchId == tool.id) {
      label = launcher.label;
      launchId = launcher.launchId;
      break;
    }
  }
  return openProjectTool(std::move(label), std::move(launchId), std::move(project));
}

Future<void> ProjectsSection::openProjectTool(std::string label, std::string launchId,
                                              WorkspaceProject project) {
  return runOpenProjectTool(mounted_, this, std::move(label), std::move(launchId),
                            std::move(project));
}

Future<void> ProjectsSection::runOpenProjectTool(Mounted mounted, ProjectsSection* self,
                                                 std::string label, std::string launchId,
                                                 WorkspaceProject project) {
  // Only with the workspace's snapshot, which this run holds on to.
  if (!mounted || !self->model_->workspaceNotifier().snapshot()) co_return;
  std::optional<DeveloperWorkspaceSnapshot> held = self->model_->workspaceNotifier().snapshot();
  // A project not on this computer is cloned first, and opened from the new snapshot.
  if (DeveloperWorkspaceService::projectNeedsClone(project)) {
    Future<bool> cloning = self->cloneProject(project);
    const bool cloned = co_await cloning;
    if (!cloned || !mounted || !self->model_->workspaceNotifier().snapshot()) co_return;
    held.emplace(*self->model_->workspaceNotifier().snapshot());
    project = latestProjectFromSnapshot(*held, project);
  }
  const DeveloperWorkspaceSnapshot& snapshot = *held;
  // The tool to open it with, and the tools the project needs that are missing.
  const std::optional<DeveloperToolStatus> status = snapshot.toolByExecutable(launchId);
  const bool unavailable = !status || !(status->installed || status->hasUpdateAvailable());
  std::vector<DeveloperToolStatus> missing =
      ProjectToolRequirements::missingToolsForProject(snapshot, project);
  // Missing tools: the dialog, which may lead to Dev setup or go on anyway.
  if (!missing.empty() || unavailable) {
    std::optional<std::string> launchToolLabel;
    if (unavailable) launchToolLabel = label;
    Future<std::optional<MissingDevToolsDialogResult>> shown =
        self->showMissingDevToolsDialog(missing, true, false, launchToolLabel, std::nullopt);
    std::optional<MissingDevToolsDialogResult> answer = co_await shown;
    if (answer == MissingDevToolsDialogResult::openDevSetup && mounted) {
      Future<void> activated = self->operations_->activateDevSetupTab(project.id);
      co_await activated;
      co_return;
    }
    if (answer != MissingDevToolsDialogResult::proceedAnyway || !mounted) co_return;
  }
  // The project in the tool.
  Future<bool> launching = self->workspace_->launchToolForProject(launchId, project.path);
  const bool launched = co_await launching;
  // The window may have gone while the tool started.
  if (!mounted) co_return;
  if (!launched) {
    self->showSnackBar(appLocalizationsOf(self->window_).local_snackbar_open_failed(label));
    co_return;
  }
  Future<void> marked = self->workspace_->markProjectOpened(project.id);
  co_await marked;
  if (!mounted) co_return;
  co_await self->operations_->restartWorkspaceSnapshot(true, false, true);
}

// ---- Clone ----

Future<bool> ProjectsSection::cloneProject(WorkspaceProject project) {
  return runCloneProject(mounted_, this, std::move(project));
}

Future<bool> ProjectsSection::runCloneProject(Mounted mounted, ProjectsSection* self,
                                              WorkspaceProject project) {
  if (!mounted) co_return false;
  // One clone of a project at a time: a second tap during the waits below does nothing.
  if (self->clonesRunning_->count(project.id)) co_return false;
  CloneGuard guard(self->clonesRunning_, project.id);
  // The project must be assigned to the user.
  Future<bool> checked = self->ensureAssignedBeforeClone(project);
  const bool assigned = co_await checked;
  if (!assigned || !mounted) co_return false;
  // Missing tools: the dialog, which may lead to Dev setup or go on anyway.
  ui::Navigator::FocusHold hold;
  if (const auto& snapshot = self->model_->workspaceNotifier().snapshot()) {
    std::vector<DeveloperToolStatus> missing =
        ProjectToolRequirements::missingToolsForProject(*snapshot, project);
    if (!missing.empty()) {
      const std::optional<std::string> projectName = project.name;
      Future<std::optional<MissingDevToolsDialogResult>> shown =
          self->showMissingDevToolsDialog(missing, true, true, std::nullopt, projectName);
      std::optional<MissingDevToolsDialogResult> answer = co_await shown;
      if (answer == MissingDevToolsDialogResult::openDevSetup && mounted) {
        Future<void> activated = self->operations_->activateDevSetupTab(project.id);
        co_await activated;
        co_return false;
      }
      if (answer != MissingDevToolsDialogResult::proceedAnyway || !mounted) co_return false;
      // The progress follows the question once the token is had: the focus goes from the one to
      // the other, never through the page behind.
      if (ui::Navigator* navigator = ui::Navigator::of(self->window_)) {
        hold = navigator->holdFocus();
      }
    }
  }
  // The token for the clone; one that cannot be had ends the clone with its message (never the
  // token itself).
  std::string email;
  if (const std::optional<AuthenticatedUser>& user = self->session_->user()) {
    email = json_fields::trimmed(user->email);
  }
  std::optional<std::string> token;
  try {
    Future<std::optional<std::string>> resolved =
        self->workspace_->resolveGitAccessTokenForOperations(email);
    token = co_await resolved;
  } catch (...) {
    const std::string message =
        failureMessage(appLocalizationsOf(self->window_), std::current_exception(),
                       "[MainScaffold] The git access token for the clone could not be had");
    if (mounted) self->showSnackBar(message);
    co_return false;
  }
  // The clone's progress, not to be dismissed by the barrier; the session starts when it is built.
  if (!mounted) co_return false;
  ui::Navigator* navigator = ui::Navigator::of(self->window_);
  if (!navigator) co_return false;
  const AppLocalizations& windowL10n = appLocalizationsOf(self->window_);
  const std::string title = windowL10n.local_clone_project_title(project.name);
  const std::string locale = windowL10n.localeName();
  CloneSessionStarter starter = self->cloneSessionStarter_;
  if (!starter) {
    DeveloperWorkspaceService* workspace = self->workspace_;
    starter = [workspace](const WorkspaceProject& project, const std::string& token,
                          std::shared_ptr<const AppLocalizations> l10n) {
      return workspace->cloneProjectGroup(project, token, std::move(l10n));
    };
  }
  const std::string tokenValue = token.value_or("");
  ui::DialogOptions options;
  options.barrierDismissible = false;
  Future<std::optional<bool>> shown = navigator->showDialog<bool>(
      [starter, project, tokenValue, title, locale] {
        ToolInstallSession session;
        try {
          session = starter(project, tokenValue,
                            std::shared_ptr<const AppLocalizations>(lookupAppLocalizations(locale)));
        } catch (...) {
          session = failedSession(errorMessage(std::current_exception()));
        }
        return new InstallToolDialog(title, std::move(session));
      },
      options);
  hold.release();
  std::optional<bool> answer = co_await shown;
  // A finished clone loads the snapshot again.
  if (!mounted || !answer.value_or(false)) co_return false;
  co_await self->operations_->restartWorkspaceSnapshot();
  co_return true;
}

Future<bool> ProjectsSection::ensureAssignedBeforeClone(WorkspaceProject project) {
  return runEnsureAssignedBeforeClone(mounted_, this, std::move(project));
}

Future<bool> ProjectsSection::runEnsureAssignedBeforeClone(Mounted mounted, ProjectsSection* self,
                                                           WorkspaceProject project) {
  // The organization's projects anew; a failed reload leaves the previous list.
  try {
    co_await self->session_->refreshProjectsForSelectedOrganization();
  } catch (...) {
    QnLogger::info("[MainScaffold] The projects could not be reloaded before the clone: " +
                   errorMessage(std::current_exception()));
  }
  // The window may have gone while the projects reloaded.
  if (!mounted) co_return false;
  if (canCloneWorkspaceProject(project, self->session_->projects())) co_return true;
  // Otherwise the dialog that membership is needed, which may open the project's page.
  ui::Navigator* navigator = ui::Navigator::of(self->window_);
  if (!navigator) co_return false;
  const std::string name = project.name;
  Future<std::optional<bool>> shown = navigator->showDialog<bool>(
      [name] { return new ProjectMembershipRequiredDialog(name); });
  std::optional<bool> answer = co_await shown;
  if (!mounted || !answer.value_or(false)) co_return false;
  std::string uri;
  try {
    uri = OrvantaFrontendUrl::projectEditUri(project.id);
  } catch (const std::exception& error) {
    QnLogger::info(std::string("[MainScaffold] No page for the project: ") + error.what());
    co_return false;
  }
  Future<void> opened = self->operations_->openUrl(
      uri, appLocalizationsOf(self->window_).local_clone_membership_required_cta());
  co_await opened;
  co_return false;
}

// ---- Missing tools ----

Future<std::optional<MissingDevToolsDialogResult>> ProjectsSection::showMissingDevToolsDialog(
    std::vector<DeveloperToolStatus> tools, bool allowProceedAnyway, bool forClone,
    std::optional<std::string> launchToolLabel, std::optional<std::string> projectName) {
  return runShowMissingDevToolsDialog(mounted_, this, std::move(tools), allowProceedAnyway,
                                      forClone, std::move(launchToolLabel), std::move(projectName));
}

Future<std::optional<MissingDevToolsDialogResult>> ProjectsSection::runShowMissingDevToolsDialog(
    Mounted mounted, ProjectsSection* self, std::vector<DeveloperToolStatus> tools,
    bool allowProceedAnyway, bool forClone, std::optional<std::string> launchToolLabel,
    std::optional<std::string> projectName) {
  if (!mounted) co_return std::nullopt;
  ui::Navigator* navigator = ui::Navigator::of(self->window_);
  if (!navigator) co_return std::nullopt;
  Future<std::optional<MissingDevToolsDialogResult>> shown =
      navigator->showDialog<MissingDevToolsDialogResult>(
          [tools, launchToolLabel, projectName, forClone, allowProceedAnyway] {
            return new MissingDevToolsDialog(tools, launchToolLabel, projectName, forClone,
                                             allowProceedAnyway);
          });
  std::optional<MissingDevToolsDialogResult> answer = co_await shown;
  co_return answer;
}

// ---- Terminal, file manager, copy ----

Future<bool> launchLocalPath(std::string path, bool terminal) {
  if (!terminal) return NativePlatformShell::openPathInFileManager(std::move(path));
  // Each candidate is started on its own (it outlives the app); started counts as opened, so a
  // terminal that stays open ties nothing up and none opens twice.
  const std::vector<std::vector<std::string>> candidates = {
      {"x-terminal-emulator", "--working-directory=" + path},
      {"gnome-terminal", "--working-directory=" + path},
      {"konsole", "--workdir", path},
  };
  for (const std::vector<std::string>& argv : candidates) {
    try {
      if (platform::process::startDetached(platform::process::Command::program(argv)) > 0) {
        return Future<bool>::ready(true);
      }
    } catch (const std::exception& error) {
      QnLogger::info("[MainScaffold] " + argv.front() + " could not be started: " + error.what());
    }
  }
  return Future<bool>::ready(false);
}

Future<void> ProjectsSection::openInTerminal(std::string path) {
  return runOpenLocalPath(mounted_, this, std::move(path), true);
}

Future<void> ProjectsSection::openInFileManager(std::string path) {
  return runOpenLocalPath(mounted_, this, std::move(path), false);
}

Future<void> ProjectsSection::runOpenLocalPath(Mounted mounted, ProjectsSection* self,
                                               std::string path, bool terminal) {
  Future<bool> launching = launchLocalPath(path, terminal);
  const bool opened = co_await launching;
  if (opened || !mounted) co_return;
  const AppLocalizations& l10n = appLocalizationsOf(self->window_);
  self->showSnackBar(terminal ? LocalClientMessages::openInTerminalFailureMessage(l10n)
                              : LocalClientMessages::openInFileManagerFailureMessage(l10n));
}

Future<void> ProjectsSection::copy(std::string text, std::string label) {
  return runCopy(mounted_, this, std::move(text), std::move(label));
}

Future<void> ProjectsSection::runCopy(Mounted mounted, ProjectsSection* self, std::string text,
                                      std::string label) {
  Gtk::Clipboard::get()->set_text(text);
  co_await platform::nextFrame();
  if (!mounted) co_return;
  self->showSnackBar(appLocalizationsOf(self->window_).local_snackbar_copied(label));
}

}  // namespace orvanta::main_scaffold
