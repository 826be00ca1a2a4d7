#pragma once

// Scripted install sessions: stand-ins for the install and removal sessions of the tool engine
// where a test needs exact control of the events, their timing and the stream's end. A script is
// a list of steps, each waited for on a clock (a TestClock in tests) and then sending one event or
// ending the stream with an error; after the last step the stream closes, with or without a final
// event, as scripted. requestCancel (present unless the script says otherwise) is recorded and
// behaves like the real sessions': it sends "Installation abgebrochen." (cancelled) at once, and
// the stream closes when the wait in progress ends, with no further event.
//
//   testsupport::ScriptedSessions sessions(clock);
//   queue.enqueue("Git", sessions.starter("git", {.steps = {
//       testsupport::sendAfter(10ms, running("Starte: Git")),
//       testsupport::sendAfter(10ms, success("Installation abgeschlossen."))}}), status);
//   sessions.journal()   // {"start git", "end git"}

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/models/install_progress_models.h"
#include "platform/async/timer.h"

namespace testsupport {

struct ScriptedSessionStep {
  // Waited for on the sessions' clock before the step (none when zero).
  std::chrono::milliseconds delay{0};
  // Sent, unless `error` is set.
  orvanta::ToolInstallProgress event;
  // The stream ends with a std::runtime_error of this text instead; later steps do not run.
  std::optional<std::string> error;
};

struct ScriptedSession {
  std::vector<ScriptedSessionStep> steps;
  // Offers requestCancel.
  bool cancellable = true;
};

// Steps and events.
ScriptedSessionStep sendAfter(std::chrono::milliseconds delay, orvanta::ToolInstallProgress event);
ScriptedSessionStep failAfter(std::chrono::milliseconds delay, std::string error);
orvanta::ToolInstallProgress progress(orvanta::DeveloperToolInstallState state, std::string message,
                                      std::optional<std::string> userAction = std::nullopt);
orvanta::ToolInstallProgress running(std::string message);
orvanta::ToolInstallProgress success(std::string message);
orvanta::ToolInstallProgress failure(std::string message);

// Starts scripted sessions and records what happens to them. The record outlives this object
// (the starters share it); the clock must outlive every session.
class ScriptedSessions {
 public:
  using Starter = std::function<orvanta::ToolInstallSession()>;

  explicit ScriptedSessions(platform::Clock& clock);

  // A starter that starts `script` as the session `name`.
  Starter starter(std::string name, ScriptedSession script);
  // A starter that throws std::runtime_error(`message`) (recorded as a start).
  Starter throwingStarter(std::string name, std::string message);

  // How often the session `name` was started, and how often its cancel was requested.
  int starts(const std::string& name) const;
  int cancelRequests(const std::string& name) const;
  // "start <name>", "cancel <name>" and "end <name>" (the stream closed or failed), in the order
  // they happened.
  const std::vector<std::string>& journal() const;

  struct Record;

 private:
  platform::Clock& clock_;
  std::shared_ptr<Record> record_;
};

}  // namespace testsupport
