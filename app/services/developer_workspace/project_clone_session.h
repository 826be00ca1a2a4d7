#pragma once

// One run of DeveloperWorkspaceService::cloneProjectGroup: the project's repository list from the
// backend, the clone script (clone_script.h) for every repository, the orv command-line tool and
// the git hook, the configuration links and the editor extension, each stage reported as an event
// that carries the whole step list; and its cancel request.
//
// Steps, in this order: "load-repos", one "repo:<local path>" per repository (in the backend's
// order), "orv-cli", "config-links", "extension". The refusals before the list is loaded
// (membership, git, token) carry no steps. Two repositories of one local path share the step id;
// each is settled by its own place in the list: the one the script refuses fails, the other one
// ends as its clone or update does.
//
// Every step ends done, failed (its reason in the log) or skipped where it never ran. A token
// that the git host refuses is renewed once from the backend and the script runs again with
// it; refused again, the final event says so.
//
// A cancel is final: it stops the running script's process group and sends the cancelled event
// with the current steps; after it the session sends nothing more and closes its stream once the
// wait in progress ends. The git hook, the links and the extension stage run to their end once
// begun.
//
// A run that does not succeed removes the folders it made (the project folder, its parents, the
// repositories' folders) where they are left empty; a folder that holds anything stays.

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/models/install_progress_models.h"
#include "app/models/workspace_models.h"
#include "app/services/shell_script_process.h"
#include "platform/async/future.h"
#include "platform/async/stream.h"
#include "platform/process/process.h"

namespace orvanta {

class AppLocalizations;
class DeveloperWorkspaceService;

class ProjectCloneSession : public std::enable_shared_from_this<ProjectCloneSession> {
 public:
  static constexpr char kLoadReposStepId[] = "load-repos";
  static constexpr char kOrvCliStepId[] = "orv-cli";
  static constexpr char kConfigLinksStepId[] = "config-links";
  static constexpr char kExtensionStepId[] = "extension";
  // The repositories' steps follow "load-repos", in the order of the list.
  static constexpr size_t kFirstRepositoryStep = 1;

  // Starts the run at once (its events wait in the stream until someone listens) and returns its
  // handle. The service must outlive the run; the catalogue's texts are the events' messages.
  static ToolInstallSession start(DeveloperWorkspaceService& service, WorkspaceProject project,
                                  std::string accessToken,
                                  std::shared_ptr<const AppLocalizations> localizations);

  ProjectCloneSession(DeveloperWorkspaceService& service, WorkspaceProject project,
                      std::string accessToken,
                      std::shared_ptr<const AppLocalizations> localizations);

  // "repo:" followed by the local path.
  static std::string repoStepId(const std::string& localPath);

 private:
  // The stages in order, then the end of the stream whatever happened.
  static platform::Future<void> run(std::shared_ptr<ProjectCloneSession> self);
  // Steps 1 to 18; returns early where a stage ends the run or a cancel came.
  static platform::Future<void> runStages(std::shared_ptr<ProjectCloneSession> self);
  // The repository list (steps 5 to 7); none when the run ended there.
  static platform::Future<std::optional<ProjectCloneRepositoriesPayload>> loadRepositories(
      std::shared_ptr<ProjectCloneSession> self);
  // The clone script to its exit code (step 13).
  static platform::Future<int> runCloneScript(std::shared_ptr<ProjectCloneSession> self,
                                              std::string script);
  // A new token from the backend for one the git host refused, stored for git; none where
  // the backend gave none or failed (its reason in the log).
  static platform::Future<std::optional<std::string>> renewToken(
      std::shared_ptr<ProjectCloneSession> self);
  // orv and the git hook; false when orv could not be installed (step 15).
  static platform::Future<bool> ensureCliAndHooks(std::shared_ptr<ProjectCloneSession> self);
  // The editor extension; false when an editor reported a failure (step 17).
  static platform::Future<bool> installExtension(std::shared_ptr<ProjectCloneSession> self);

  // Once: the cancel flag, the script's process group ended, the cancelled event. Nothing once
  // cancelled or closed.
  void requestCancel();
  // One event with a copy of the steps; nothing once cancelled or closed.
  void post(std::string message, DeveloperToolInstallState state);
  // The final event (the same rules) and the end of the stream.
  void finish(std::string message, DeveloperToolInstallState state);
  // Every step of that id gets the status; posts nothing.
  void setStep(const std::string& id, InstallProgressStepStatus status);
  // The step of the repository at that place of the list gets the status; posts nothing.
  void setRepositoryStep(size_t repository, InstallProgressStepStatus status);
  // The repository a parsed script line is about; none for a refused one (failed already) or
  // for a path no repository has.
  std::optional<size_t> repositoryOfLine(const ProjectCloneProgressEvent& event) const;
  // One output line of the script: its repository's step, the log, a running event.
  void handleCloneLine(const std::string& line);
  // A message of a stage: trimmed, blank ones dropped, a running event.
  void postTrimmed(const std::string& message);
  // The callbacks the stages hand on (built outside the awaited expressions); each does nothing
  // once the session is gone.
  ScriptLineCallback cloneLines();
  ScriptLineCallback trimmedMessages();
  std::function<void(const std::string&)> unchangedMessages();
  ScriptProcessStartedCallback scriptStarted();
  std::function<bool()> cancelQuery();
  // Hands the token to the script (its standard input is closed after this).
  void onScriptStarted(const platform::process::Process& process);
  // The second log line, for the repository at `localPath`.
  void logRepositoryFailure(const std::string& localPath, const std::string& reason);
  // The final failure of an error no stage handled: the step under way fails, those after it
  // are skipped.
  void failUnexpectedly(std::exception_ptr error);
  // A stage that failed with an error: its step fails, the error goes to the log and to the
  // dialog's log; the run goes on.
  void failStage(const std::string& stepId, std::exception_ptr error);
  // Notes the folders the script may make that are not there yet: the project folder with its
  // missing parents (at the start), and each repository's folder with its missing parents (before
  // the script).
  void noteMissingFolders(const std::string& path);

  DeveloperWorkspaceService& service_;
  WorkspaceProject project_;
  std::string accessToken_;
  std::shared_ptr<const AppLocalizations> l10n_;
  platform::StreamController<ToolInstallProgress> events_;
  std::optional<platform::process::Process> script_;
  bool cancelled_ = false;
  std::vector<InstallProgressStep> steps_;
  // The repositories' local paths, for the line parser, and whether the script refuses each.
  std::vector<std::string> localPaths_;
  std::vector<bool> refused_;
  // The script's last output line that was no progress line since a repository began (git's or
  // mkdir's reason).
  std::string lastOutput_;
  // Whether the git host refused the token in the last run of the script.
  bool tokenRefused_ = false;
  // Set by the success event. A run that ends otherwise (failed, refused, cancelled) removes the
  // folders it made and left empty, so nothing it leaves reads as a cloned project.
  bool succeeded_ = false;
  std::vector<std::string> missingFolders_;
};

}  // namespace orvanta
