#include "app/services/developer_workspace/project_clone_session.h"

#include <filesystem>
#include <utility>

#include "app/core/logger.h"
#include "app/core/state_error.h"
#include "app/models/json_fields.h"
#include "app/services/auth_session_service.h"
#include "app/services/developer_workspace/clone_script.h"
#include "app/services/developer_workspace/configuration_links.h"
#include "app/services/developer_workspace/developer_workspace_service.h"
#include "app/services/developer_workspace/orvanta_extension_service.h"
#include "app/services/developer_workspace/project_folders.h"
#include "l10n/app_localizations.h"

namespace orvanta {
namespace {

using State = DeveloperToolInstallState;
using Status = InstallProgressStepStatus;

}  // namespace

ToolInstallSession ProjectCloneSession::start(DeveloperWorkspaceService& service,
                                              WorkspaceProject project, std::string accessToken,
                                              std::shared_ptr<const AppLocalizations> localizations) {
  auto self = std::make_shared<ProjectCloneSession>(service, std::move(project),
                                                    std::move(accessToken), std::move(localizations));
  ToolInstallSession session;
  session.stream = self->events_.stream();
  session.requestCancel = [self] { self->requestCancel(); };
  platform::spawn(run(self));
  return session;
}

ProjectCloneSession::ProjectCloneSession(DeveloperWorkspaceService& service,
                                         WorkspaceProject project, std::string accessToken,
                                         std::shared_ptr<const AppLocalizations> localizations)
    : service_(service),
      project_(std::move(project)),
      accessToken_(std::move(accessToken)),
      l10n_(std::move(localizations)) {}

std::string ProjectCloneSession::repoStepId(const std::string& localPath) {
  return "repo:" + localPath;
}

platform::Future<void> ProjectCloneSession::run(std::shared_ptr<ProjectCloneSession> self) {
  self->noteMissingFolders(self->project_.path);
  std::exception_ptr error;
  try {
    co_await runStages(self);
  } catch (...) {
    error = std::current_exception();
  }
  self->script_.reset();
  if (error) self->failUnexpectedly(error);
  // The script has ended (a cancel waits for it): what it made and left empty goes, before the
  // stream's end tells the listener that the run is over.
  if (!self->succeeded_) removeEmptyFolders(self->missingFolders_);
  if (!self->events_.isClosed()) self->events_.close();
}

platform::Future<void> ProjectCloneSession::runStages(std::shared_ptr<ProjectCloneSession> self) {
  ProjectCloneSession& s = *self;
  const AppLocalizations& l10n = *s.l10n_;

  // Membership, against the session's projects as the backend has them now.
  AuthSessionService& account = s.service_.session();
  co_await account.refreshProjectsForSelectedOrganization();
  if (s.cancelled_) co_return;
  if (!canCloneWorkspaceProject(s.project_, account.projects())) {
    s.finish(l10n.local_clone_membership_required_body(s.project_.name), State::failure);
    co_return;
  }
  // git on this computer.
  bool git = co_await s.service_.commandExists("git");
  if (s.cancelled_) co_return;
  if (!git) {
    s.finish(l10n.local_clone_git_required(), State::failure);
    co_return;
  }
  // The token.
  if (json_fields::trimmed(s.accessToken_).empty()) {
    s.finish(l10n.local_clone_git_token_missing(), State::failure);
    co_return;
  }

  // The repository list.
  std::optional<ProjectCloneRepositoriesPayload> payload = co_await loadRepositories(self);
  if (!payload) co_return;
  const std::vector<ProjectCloneRepository>& repositories = payload->repositories;

  // The full step list; the local paths name the repository steps and serve the parser.
  s.localPaths_.clear();
  for (const ProjectCloneRepository& repository : repositories) {
    s.localPaths_.push_back(localRepositoryRelativePath(repository));
  }
  s.steps_ = {{kLoadReposStepId, l10n.local_clone_step_load_repos(), Status::done}};
  for (const std::string& localPath : s.localPaths_) {
    s.steps_.push_back({repoStepId(localPath), localPath, Status::pending});
  }
  s.steps_.push_back({kOrvCliStepId, l10n.local_clone_step_orv_cli(), Status::pending});
  s.steps_.push_back({kConfigLinksStepId, l10n.local_clone_step_config_links(), Status::pending});
  s.steps_.push_back({kExtensionStepId, l10n.local_clone_step_extension(), Status::pending});

  // The git host's web origin.
  GitlabPublicConfig config = co_await s.service_.ensureGitlabPublicConfigLoaded();
  if (s.cancelled_) co_return;
  // The progress line: how many repositories, into which group.
  s.post(l10n.local_clone_progress(static_cast<std::int64_t>(s.localPaths_.size()),
                                   payload->gitlabGroupPath),
         State::running);
  // The group path the clone uses.
  const std::string groupPath = resolveGitlabGroupPathForClone(
      payload->gitlabGroupPath, s.project_.organizationSlug, s.project_.slug);

  // The script; a script that cannot be generated is an unexpected failure. The repositories
  // it refuses fail before it runs (it names them in its first lines, or not at all).
  if (s.cancelled_) co_return;
  std::string script = cloneProjectScript(config.webOrigin, groupPath, s.project_.path, repositories);
  s.refused_ = refusedCloneRepositories(groupPath, repositories);
  // The folders the script makes for the repositories it works on (a refused one's path may
  // point anywhere).
  for (size_t i = 0; i < s.localPaths_.size(); ++i) {
    if (s.localPaths_[i].empty() || (i < s.refused_.size() && s.refused_[i])) continue;
    s.noteMissingFolders((std::filesystem::path(s.project_.path) / s.localPaths_[i]).string());
  }
  for (size_t i = 0; i < s.refused_.size(); ++i) {
    if (!s.refused_[i]) continue;
    s.setRepositoryStep(i, Status::failed);
    s.logRepositoryFailure(s.localPaths_[i], "refused by the clone script");
  }
  int exitCode = co_await runCloneScript(self, script);
  if (s.cancelled_) co_return;
  // A token the git host refused (revoked, expired, or of another backend): a new one from the
  // backend, once, and the script again with it.
  if (s.tokenRefused_) {
    std::optional<std::string> renewed = co_await renewToken(self);
    if (s.cancelled_) co_return;
    if (renewed) {
      s.accessToken_ = std::move(*renewed);
      s.tokenRefused_ = false;
      for (size_t i = 0; i < s.localPaths_.size(); ++i) {
        if (i >= s.refused_.size() || !s.refused_[i]) s.setRepositoryStep(i, Status::pending);
      }
      exitCode = co_await runCloneScript(self, std::move(script));
      if (s.cancelled_) co_return;
    }
  }

  // Settled repository steps.
  bool failed = exitCode != 0;
  for (InstallProgressStep& step : s.steps_) {
    if (step.id.rfind("repo:", 0) != 0) continue;
    if (step.status == Status::running) step.status = exitCode == 0 ? Status::done : Status::failed;
    if (step.status == Status::pending) step.status = Status::skipped;
    failed = failed || step.status == Status::failed;
  }

  // orv and the git hook.
  bool cliInstalled = co_await ensureCliAndHooks(self);
  if (s.cancelled_) co_return;
  failed = failed || !cliInstalled;

  // The configuration links; once begun they run to their end.
  s.setStep(kConfigLinksStepId, Status::running);
  s.post(l10n.local_clone_config_links(), State::running);
  int links = 1;
  std::exception_ptr linksError;
  try {
    links = co_await linkLocalConfigurationEntries(s.trimmedMessages(), s.project_.path);
  } catch (...) {
    linksError = std::current_exception();
  }
  if (s.cancelled_) co_return;
  if (linksError) {
    s.failStage(kConfigLinksStepId, linksError);
  } else {
    s.setStep(kConfigLinksStepId, links == 0 ? Status::done : Status::failed);
  }
  failed = failed || links != 0;

  // The editor extension.
  bool extensionInstalled = co_await installExtension(self);
  if (s.cancelled_) co_return;
  failed = failed || !extensionInstalled;

  // A token the git host refused even after its renewal is named as the cause.
  if (failed) {
    s.finish(s.tokenRefused_ ? l10n.local_clone_git_token_refused() : l10n.local_clone_incomplete(),
             State::failure);
  } else {
    s.finish(l10n.local_clone_success(), State::success);
  }
}

platform::Future<std::optional<ProjectCloneRepositoriesPayload>>
ProjectCloneSession::loadRepositories(std::shared_ptr<ProjectCloneSession> self) {
  ProjectCloneSession& s = *self;
  const AppLocalizations& l10n = *s.l10n_;
  s.steps_ = {{kLoadReposStepId, l10n.local_clone_step_load_repos(), Status::running}};
  s.post(l10n.local_clone_loading_repos(), State::running);

  std::optional<ProjectCloneRepositoriesPayload> payload;
  std::exception_ptr error;
  try {
    payload = co_await s.service_.fetchCloneRepositories(s.project_.id);
  } catch (...) {
    error = std::current_exception();
  }
  if (s.cancelled_) co_return std::nullopt;
  if (error) {
    s.setStep(kLoadReposStepId, Status::failed);
    QnLogger::error("Repository-Liste für " + s.project_.slug + " konnte nicht geladen werden",
                    error);
    std::string message;
    try {
      std::rethrow_exception(error);
    } catch (const BackendRequestException& backend) {
      message = backend.message();
    } catch (...) {
      message = l10n.local_clone_load_repos_failed(errorMessage(error));
    }
    s.finish(std::move(message), State::failure);
    co_return std::nullopt;
  }
  if (payload->repositories.empty()) {
    s.setStep(kLoadReposStepId, Status::failed);
    s.finish(l10n.local_clone_no_repositories(), State::failure);
    co_return std::nullopt;
  }
  co_return payload;
}

platform::Future<int> ProjectCloneSession::runCloneScript(std::shared_ptr<ProjectCloneSession> self,
                                                          std::string script) {
  ScriptLineCallback onLine = self->cloneLines();
  ScriptProcessStartedCallback onStarted = self->scriptStarted();
  int exitCode = co_await self->service_.runShellScript(std::move(script), std::move(onLine),
                                                        std::move(onStarted));
  self->script_.reset();
  co_return exitCode;
}

platform::Future<std::optional<std::string>> ProjectCloneSession::renewToken(
    std::shared_ptr<ProjectCloneSession> self) {
  ProjectCloneSession& s = *self;
  s.post(s.l10n_->local_clone_git_token_renewing(), State::running);
  std::string email;
  if (const std::optional<AuthenticatedUser>& user = s.service_.session().user()) {
    email = json_fields::trimmed(user->email);
  }
  std::optional<std::string> token;
  std::exception_ptr error;
  try {
    token = co_await s.service_.renewGitAccessToken(std::move(email));
  } catch (...) {
    error = std::current_exception();
  }
  if (error) {
    QnLogger::error("Neuer Git-Token für " + s.project_.slug + " konnte nicht geholt werden", error);
    s.post(errorMessage(error), State::running);
  } else if (!token) {
    QnLogger::error("Neuer Git-Token für " + s.project_.slug +
                    " konnte nicht geholt werden: das Backend gab keinen");
  }
  co_return token;
}

platform::Future<bool> ProjectCloneSession::ensureCliAndHooks(
    std::shared_ptr<ProjectCloneSession> self) {
  ProjectCloneSession& s = *self;
  s.setStep(kOrvCliStepId, Status::running);
  s.post(s.l10n_->local_clone_install_orv_cli(), State::running);
  ScriptLineCallback onMessage = s.trimmedMessages();
  std::function<bool()> shouldCancel = s.cancelQuery();
  bool installed = false;
  std::exception_ptr error;
  try {
    installed =
        co_await s.service_.ensureOrvCliInstalled(std::move(onMessage), std::move(shouldCancel));
  } catch (...) {
    error = std::current_exception();
  }
  if (s.cancelled_) co_return false;
  // Commits fail without orv; the run goes on and ends incomplete.
  if (!installed) s.post(s.l10n_->local_clone_orv_cli_failed(), State::running);
  // The hook as well where orv failed: it is what the other repositories of the workspace use.
  std::exception_ptr hookError;
  try {
    co_await s.service_.ensureWorkspaceGitHooksConfigured();
  } catch (...) {
    hookError = std::current_exception();
  }
  if (s.cancelled_) co_return false;
  if (!error) error = hookError;
  if (error) {
    s.failStage(kOrvCliStepId, error);
    co_return false;
  }
  s.setStep(kOrvCliStepId, installed ? Status::done : Status::failed);
  co_return installed;
}

platform::Future<bool> ProjectCloneSession::installExtension(
    std::shared_ptr<ProjectCloneSession> self) {
  ProjectCloneSession& s = *self;
  s.setStep(kExtensionStepId, Status::running);
  s.post(s.l10n_->local_clone_install_extension(), State::running);
  OrvantaExtensionService::ProgressCallback onProgress = s.unchangedMessages();
  std::vector<std::string> results;
  std::exception_ptr error;
  try {
    results = co_await s.service_.extensionService().installInAvailableEditors(
        std::nullopt, false, std::move(onProgress));
  } catch (...) {
    error = std::current_exception();
  }
  if (s.cancelled_) co_return false;
  if (error) {
    s.failStage(kExtensionStepId, error);
    co_return false;
  }
  // No editor found is no failure; an editor that failed is.
  const bool installed = !extensionResultsFailed(results);
  s.setStep(kExtensionStepId, installed ? Status::done : Status::failed);
  co_return installed;
}

void ProjectCloneSession::requestCancel() {
  if (cancelled_ || events_.isClosed()) return;
  cancelled_ = true;
  if (script_) service_.killProcessTree(*script_);
  ToolInstallProgress event;
  event.message = l10n_->local_clone_cancelled();
  event.state = State::cancelled;
  event.steps = steps_;
  events_.add(std::move(event));
}

void ProjectCloneSession::post(std::string message, DeveloperToolInstallState state) {
  if (cancelled_ || events_.isClosed()) return;
  ToolInstallProgress event;
  event.message = std::move(message);
  event.state = state;
  event.steps = steps_;
  events_.add(std::move(event));
}

void ProjectCloneSession::finish(std::string message, DeveloperToolInstallState state) {
  if (cancelled_ || events_.isClosed()) return;
  succeeded_ = state == State::success;
  // A run that fails removes its empty folders before its last event.
  if (!succeeded_) removeEmptyFolders(missingFolders_);
  post(std::move(message), state);
  events_.close();
}

void ProjectCloneSession::noteMissingFolders(const std::string& path) {
  for (std::string& folder : missingFolders(path)) missingFolders_.push_back(std::move(folder));
}

void ProjectCloneSession::setRepositoryStep(size_t repository, InstallProgressStepStatus status) {
  std::vector<InstallProgressStep> next = steps_;
  InstallProgressStep& step = next.at(kFirstRepositoryStep + repository);
  step.status = status;
  steps_ = std::move(next);
}

std::optional<size_t> ProjectCloneSession::repositoryOfLine(
    const ProjectCloneProgressEvent& event) const {
  // Local paths are unique among the repositories the script works on; a refused repository may
  // share its path with one of them. The script names its refusals before any repository
  // begins, so a failure line for a path whose repository has not begun is such a refusal, and
  // the refused repository has failed already.
  std::optional<size_t> working;
  bool refusedWithPath = false;
  for (size_t i = 0; i < localPaths_.size(); ++i) {
    if (localPaths_[i] != event.repository) continue;
    if (i < refused_.size() && refused_[i]) {
      refusedWithPath = true;
    } else if (!working) {
      working = i;
    }
  }
  if (!working) return std::nullopt;
  const bool begun = steps_.at(kFirstRepositoryStep + *working).status != Status::pending;
  if (refusedWithPath && event.status == Status::failed && !begun) return std::nullopt;
  return working;
}

void ProjectCloneSession::setStep(const std::string& id, InstallProgressStepStatus status) {
  std::vector<InstallProgressStep> next;
  next.reserve(steps_.size());
  for (const InstallProgressStep& step : steps_) {
    next.push_back(step.id == id ? InstallProgressStep{step.id, step.label, status} : step);
  }
  steps_ = std::move(next);
}

void ProjectCloneSession::handleCloneLine(const std::string& line) {
  const std::string text = json_fields::trimmed(line);
  if (text.empty() || cancelled_) return;
  if (text == kCloneTokenRefusedLine) tokenRefused_ = true;
  if (std::optional<ProjectCloneProgressEvent> event =
          parseProjectCloneProgressLine(text, localPaths_)) {
    if (std::optional<size_t> repository = repositoryOfLine(*event)) {
      setRepositoryStep(*repository, event->status);
      // The reason is what git or mkdir said last since the repository began (or, where the
      // project folder failed, before any began), where it said anything.
      if (isProjectCloneFailureLogLine(text)) {
        logRepositoryFailure(event->repository, lastOutput_.empty() ? text : lastOutput_);
      }
    }
    if (event->status == Status::running) lastOutput_.clear();
  } else {
    lastOutput_ = text;
  }
  post(text, State::running);
}

ScriptLineCallback ProjectCloneSession::cloneLines() {
  return [weak = weak_from_this()](std::string line) {
    if (std::shared_ptr<ProjectCloneSession> self = weak.lock()) self->handleCloneLine(line);
  };
}

ScriptLineCallback ProjectCloneSession::trimmedMessages() {
  return [weak = weak_from_this()](std::string message) {
    if (std::shared_ptr<ProjectCloneSession> self = weak.lock()) self->postTrimmed(message);
  };
}

std::function<void(const std::string&)> ProjectCloneSession::unchangedMessages() {
  return [weak = weak_from_this()](const std::string& message) {
    if (std::shared_ptr<ProjectCloneSession> self = weak.lock()) {
      self->post(message, State::running);
    }
  };
}

ScriptProcessStartedCallback ProjectCloneSession::scriptStarted() {
  return [weak = weak_from_this()](platform::process::Process process) {
    if (std::shared_ptr<ProjectCloneSession> self = weak.lock()) self->onScriptStarted(process);
  };
}

std::function<bool()> ProjectCloneSession::cancelQuery() {
  return [weak = weak_from_this()] {
    std::shared_ptr<ProjectCloneSession> self = weak.lock();
    return !self || self->cancelled_;
  };
}

void ProjectCloneSession::postTrimmed(const std::string& message) {
  std::string text = json_fields::trimmed(message);
  if (!text.empty()) post(std::move(text), State::running);
}

void ProjectCloneSession::onScriptStarted(const platform::process::Process& process) {
  script_ = process;
  process.write(json_fields::trimmed(accessToken_) + "\n");
}

void ProjectCloneSession::logRepositoryFailure(const std::string& localPath,
                                               const std::string& reason) {
  QnLogger::error("Klonen von " + project_.slug + "/" + localPath + " fehlgeschlagen",
                  std::make_exception_ptr(StateError(reason)));
}

void ProjectCloneSession::failUnexpectedly(std::exception_ptr error) {
  QnLogger::error("Projekt-Klon für " + project_.slug + " ist unerwartet fehlgeschlagen", error);
  if (cancelled_ || events_.isClosed()) return;
  // No step is left waiting or running: the one under way failed, those after it never ran.
  post(errorMessage(error), State::running);
  for (InstallProgressStep& step : steps_) {
    if (step.status == Status::running) step.status = Status::failed;
    if (step.status == Status::pending) step.status = Status::skipped;
  }
  finish(l10n_->local_clone_incomplete(), State::failure);
}

void ProjectCloneSession::failStage(const std::string& stepId, std::exception_ptr error) {
  setStep(stepId, Status::failed);
  QnLogger::error("Schritt " + stepId + " für " + project_.slug + " fehlgeschlagen", error);
  // Its reason in the dialog's log too.
  post(errorMessage(error), State::running);
}

}  // namespace orvanta
