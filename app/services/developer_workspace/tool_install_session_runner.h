#pragma once

// The body of one install or removal session of DeveloperWorkspaceService: the tool's steps one
// after another as scripts, each step and each output line an event, one final event, the end of
// the stream; and its cancel request.

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/models/install_progress_models.h"
#include "app/services/developer_workspace/install_step.h"
#include "platform/async/future.h"
#include "platform/async/stream.h"
#include "platform/process/process.h"

namespace orvanta {

class DeveloperWorkspaceService;

class ToolInstallSessionRunner : public std::enable_shared_from_this<ToolInstallSessionRunner> {
 public:
  enum class Kind { install, removal };

  // Starts the session at once (before anyone listens; the stream holds its events) and returns
  // its handle. The service must outlive the session.
  static ToolInstallSession start(DeveloperWorkspaceService& service, Kind kind,
                                  std::string toolId);

  ToolInstallSessionRunner(DeveloperWorkspaceService& service, Kind kind, std::string toolId);

 private:
  static platform::Future<void> run(std::shared_ptr<ToolInstallSessionRunner> self);
  static platform::Future<void> install(std::shared_ptr<ToolInstallSessionRunner> self);
  static platform::Future<void> remove(std::shared_ptr<ToolInstallSessionRunner> self);
  // Runs the steps in order, each announced; false when the session ended on the way (a cancel,
  // a failing step).
  static platform::Future<bool> runSteps(std::shared_ptr<ToolInstallSessionRunner> self,
                                         std::vector<InstallStep> steps);
  static platform::Future<int> runStep(std::shared_ptr<ToolInstallSessionRunner> self,
                                       InstallStep step);

  // Once: marks the session cancelled, ends the running step's processes and sends the cancelled
  // event. Nothing once cancelled or ended.
  void requestCancel();
  // A step's output line: trimmed, as a running event; blank lines and lines after a cancel are
  // dropped.
  void onLine(const std::string& line);
  // The step's process becomes the current child; one started after a cancel is ended at once.
  void onProcessStarted(const platform::process::Process& process);
  ScriptLineCallback lineCallback();
  // Whether the session was cancelled (or is gone).
  std::function<bool()> cancelQuery();
  ScriptProcessStartedCallback processStartedCallback();

  // An error escaped the body: logged, and the failure event unless the session was cancelled.
  void failUnexpectedly(std::exception_ptr error);
  std::string stepFailureMessage(const std::string& label, int exitCode) const;
  void send(DeveloperToolInstallState state, std::string message);
  // The final event, then the end of the stream.
  void finish(DeveloperToolInstallState state, std::string message);
  void close();

  DeveloperWorkspaceService& service_;
  Kind kind_;
  std::string toolId_;
  platform::StreamController<ToolInstallProgress> events_;
  bool cancelRequested_ = false;
  std::optional<platform::process::Process> child_;
};

}  // namespace orvanta
