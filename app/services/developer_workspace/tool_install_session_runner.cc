/*
 * Carries one tool's installation or removal from its start to its final event. A spawned
 * coroutine resolves the tool's steps, runs them one after another through the service and, for an
 * editor, adds the Orvanta extension. Meanwhile the service calls back with output lines and
 * started processes, which become events and the current child. A cancel comes from outside this
 * flow: it sets cancelRequested_ and sends the final event itself, so the step loop, the extension
 * part and the error path check that flag before they report an end of their own.
 */
#include "app/services/developer_workspace/tool_install_session_runner.h"

#include <exception>
#include <utility>

#include "app/core/logger.h"
#include "app/models/json_fields.h"
#include "app/services/developer_workspace/developer_workspace_service.h"
#include "app/services/developer_workspace/orvanta_extension_service.h"

namespace orvanta {
namespace {

using State = DeveloperToolInstallState;

// The tools whose installation also puts in the Orvanta extension. The ids are compared exactly,
// so "Code" would not match.
bool isEditor(const std::string& toolId) {
  return toolId == "code" || toolId == "cursor" || toolId == "antigravity" ||
         toolId == "code-server";
}

std::string extensionStartMessage(const std::string& toolId) {
  if (toolId == "code-server") return "Installiere Orvanta-Extension in Code-Server...";
  return "Installiere Orvanta-Extension aus VSIX...";
}

}  // namespace

ToolInstallSession ToolInstallSessionRunner::start(DeveloperWorkspaceService& service, Kind kind,
                                                   std::string toolId) {
  // The runner has to be owned by a shared_ptr: the callbacks use weak_from_this, which yields
  // nothing for an object that is not.
  auto runner = std::make_shared<ToolInstallSessionRunner>(service, kind, std::move(toolId));
  ToolInstallSession session;
  session.stream = runner->events_.stream();
  // The handle holds the runner strongly, so a cancel that comes after the end still finds a live
  // object; requestCancel then sees the closed stream and does nothing.
  session.requestCancel = [runner] { runner->requestCancel(); };
  platform::spawn(run(runner));
  return session;
}

ToolInstallSessionRunner::ToolInstallSessionRunner(DeveloperWorkspaceService& service, Kind kind,
                                                   std::string toolId)
    : service_(service), kind_(kind), toolId_(std::move(toolId)) {}

platform::Future<void> ToolInstallSessionRunner::run(
    std::shared_ptr<ToolInstallSessionRunner> self) {
  std::exception_ptr error;
  try {
    if (self->kind_ == Kind::install) {
      co_await install(self);
    } else {
      co_await remove(self);
    }
  } catch (...) {
    error = std::current_exception();
  }
  // A step that throws skips the reset in runSteps. Without this one a cancel during the lines
  // below could still aim at that step's process.
  self->child_.reset();
  if (error) self->failUnexpectedly(error);
  // A cancelled session is closed here: requestCancel sends its event but leaves the stream open,
  // and the body then returns without calling finish.
  self->close();
}

void ToolInstallSessionRunner::failUnexpectedly(std::exception_ptr error) {
  const bool install = kind_ == Kind::install;
  // Logged after a cancel too; only the event is held back then.
  QnLogger::error(std::string("[DeveloperWorkspace] ") + (install ? "Installation" : "Removal") +
                      " of " + toolId_ + " failed",
                  error);
  // After a cancel its event was the final one.
  if (cancelRequested_) return;
  finish(State::failure, std::string(install ? "Installation" : "Deinstallation") +
                             " fehlgeschlagen (" + errorMessage(error) + ")");
}

platform::Future<void> ToolInstallSessionRunner::install(
    std::shared_ptr<ToolInstallSessionRunner> self) {
  std::vector<InstallStep> steps = co_await self->service_.resolveInstallationSteps(self->toolId_);
  // No steps means two things: the Android SDK has nothing left to do, which is a success, while
  // for any other id no installation is known.
  if (steps.empty()) {
    if (self->toolId_ == "android-sdk") {
      self->finish(State::success, "Android SDK ist bereits eingerichtet.");
    } else {
      self->finish(State::failure,
                   "Für \"" + self->toolId_ + "\" ist keine Installation hinterlegt.");
    }
    co_return;
  }
  bool completed = co_await runSteps(self, std::move(steps));
  // runSteps has already sent the failure, or the cancel its own event, so nothing is reported
  // here.
  if (!completed) co_return;

  // Comes after the steps because the extension goes into the editor they have just installed. A
  // failure here fails the whole session, although the editor itself stays installed.
  if (isEditor(self->toolId_)) {
    self->send(State::running, extensionStartMessage(self->toolId_));
    // A list of one keeps the extension to the editor of this session.
    std::vector<std::string> editors{self->toolId_};
    std::vector<std::string> results = co_await self->service_.installOrvantaExtensionWithProgress(
        self->lineCallback(), std::move(editors), self->cancelQuery());
    if (self->cancelRequested_) co_return;
    // No result line: the editor's command-line tool was not found after its installation, so the
    // extension was not installed either.
    if (results.empty() || extensionResultsFailed(results)) {
      self->finish(State::failure,
                   "Installation fehlgeschlagen: Orvanta-Extension konnte nicht installiert werden.");
      co_return;
    }
  }
  self->finish(State::success, "Installation abgeschlossen.");
}

platform::Future<void> ToolInstallSessionRunner::remove(
    std::shared_ptr<ToolInstallSessionRunner> self) {
  std::vector<InstallStep> steps = self->service_.resolveUninstallationSteps(self->toolId_);
  if (steps.empty()) {
    self->finish(State::failure,
                 "Für \"" + self->toolId_ + "\" ist keine Deinstallation hinterlegt.");
    co_return;
  }
  bool completed = co_await runSteps(self, std::move(steps));
  if (!completed) co_return;
  self->finish(State::success, "Deinstallation abgeschlossen.");
}

platform::Future<bool> ToolInstallSessionRunner::runSteps(
    std::shared_ptr<ToolInstallSessionRunner> self, std::vector<InstallStep> steps) {
  for (size_t i = 0; i < steps.size(); ++i) {
    InstallStep step = steps[i];
    // Catches a cancel made before the first step, when there was no child to end; the step is
    // then not even announced.
    if (self->cancelRequested_) co_return false;
    self->send(State::running, "Starte: " + step.label);
    int exitCode = co_await runStep(self, step);
    self->child_.reset();
    // The cancelled event was the final one; the step's exit code no longer counts.
    if (self->cancelRequested_) co_return false;
    // The first failing step ends the session, and nothing is rolled back. If the second of three
    // steps exits with 2, the third is never started and an installation reports "Fehlgeschlagen
    // bei: <label> (Exit-Code 2)".
    if (exitCode != 0) {
      self->finish(State::failure, self->stepFailureMessage(step.label, exitCode));
      co_return false;
    }
  }
  co_return !self->cancelRequested_;
}

std::string ToolInstallSessionRunner::stepFailureMessage(const std::string& label,
                                                         int exitCode) const {
  const std::string code = std::to_string(exitCode);
  if (kind_ == Kind::install) return "Fehlgeschlagen bei: " + label + " (Exit-Code " + code + ")";
  return label + " fehlgeschlagen (Exit-Code " + code + ").";
}

platform::Future<int> ToolInstallSessionRunner::runStep(
    std::shared_ptr<ToolInstallSessionRunner> self, InstallStep step) {
  DeveloperWorkspaceService& service = self->service_;
  const bool install = self->kind_ == Kind::install;
  int exitCode = 0;
  // The Homebrew step is tested first, so it wins when a step carries both flags. Its call takes
  // no script: step.script is not used in this case.
  if (install && step.linuxHomebrewEnsure) {
    exitCode = co_await service.runLinuxBrewEnsureStep(self->lineCallback(),
                                                       self->processStartedCallback());
  } else if (install && step.linuxPrivileged) {
    exitCode = co_await service.runLinuxPrivilegedInstallStep(
        step.label, step.script, self->lineCallback(), self->processStartedCallback());
  } else {
    // Removal steps always run as plain scripts.
    exitCode = co_await service.runShellScript(step.script, self->lineCallback(),
                                               self->processStartedCallback());
  }
  co_return exitCode;
}

void ToolInstallSessionRunner::requestCancel() {
  if (cancelRequested_ || events_.isClosed()) return;
  // Set before the kill, so that lines the dying process still prints are dropped by onLine and a
  // process started from now on is ended by onProcessStarted.
  cancelRequested_ = true;
  // There is no child before the first process has started or between two steps; the flag alone
  // then stops runSteps at its next check.
  if (child_) service_.killProcessTree(*child_);
  send(State::cancelled, kind_ == Kind::install ? "Installation abgebrochen."
                                                : "Deinstallation abgebrochen.");
}

void ToolInstallSessionRunner::onLine(const std::string& line) {
  if (cancelRequested_) return;
  std::string text = json_fields::trimmed(line);
  if (text.empty()) return;
  send(State::running, std::move(text));
}

void ToolInstallSessionRunner::onProcessStarted(const platform::process::Process& process) {
  child_ = process;
  // A runner that starts a process after the cancel (a step's second script, say) does not know
  // of it; the process is ended as the running one was.
  if (cancelRequested_) service_.killProcessTree(process);
}

std::function<bool()> ToolInstallSessionRunner::cancelQuery() {
  // Held weakly, so a callback that is kept somewhere does not keep the runner alive. A runner
  // that is gone counts as cancelled, since nobody is left to take the result.
  return [weak = weak_from_this()] {
    std::shared_ptr<ToolInstallSessionRunner> self = weak.lock();
    return !self || self->cancelRequested_;
  };
}

ScriptLineCallback ToolInstallSessionRunner::lineCallback() {
  return [weak = weak_from_this()](std::string line) {
    // A line that arrives after the runner is gone is dropped.
    if (std::shared_ptr<ToolInstallSessionRunner> self = weak.lock()) self->onLine(line);
  };
}

ScriptProcessStartedCallback ToolInstallSessionRunner::processStartedCallback() {
  return [weak = weak_from_this()](platform::process::Process process) {
    if (std::shared_ptr<ToolInstallSessionRunner> self = weak.lock()) {
      self->onProcessStarted(process);
    }
  };
}

void ToolInstallSessionRunner::send(DeveloperToolInstallState state, std::string message) {
  ToolInstallProgress event;
  event.message = std::move(message);
  event.state = state;
  events_.add(std::move(event));
}

void ToolInstallSessionRunner::finish(DeveloperToolInstallState state, std::string message) {
  send(state, std::move(message));
  close();
}

void ToolInstallSessionRunner::close() { events_.close(); }

}  // namespace orvanta
