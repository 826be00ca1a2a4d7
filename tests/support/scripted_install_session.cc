/*
 * Plays scripted event streams as install sessions and records their starts, cancels and ends. A
 * starter, when called, makes a fresh session state, hands out its stream and spawns a coroutine
 * that walks through the steps on the given clock. Cancelling goes through that same state: the
 * request sends its event itself, and the coroutine sees the flag after its current wait.
 * Sessions, starters and the ScriptedSessions object share one record, so it stays valid for
 * whichever of them lives longest.
 */
#include "tests/support/scripted_install_session.h"

#include <map>
#include <stdexcept>
#include <utility>

#include "platform/async/future.h"
#include "platform/async/stream.h"

namespace testsupport {

using orvanta::DeveloperToolInstallState;
using orvanta::ToolInstallProgress;
using orvanta::ToolInstallSession;

struct ScriptedSessions::Record {
  std::vector<std::string> journal;
  std::map<std::string, int> starts;
  std::map<std::string, int> cancelRequests;
};

namespace {

// What one start shares between its coroutine and its cancel function; both hold it by shared_ptr,
// so either may finish first.
struct SessionState {
  std::string name;
  std::shared_ptr<ScriptedSessions::Record> record;
  platform::Clock* clock = nullptr;
  platform::StreamController<ToolInstallProgress> controller;
  bool cancelRequested = false;
};

// Each request is counted and journalled, even a repeated or late one; only the first on an open
// stream sends the cancelled event.
void requestCancel(const std::shared_ptr<SessionState>& state) {
  ++state->record->cancelRequests[state->name];
  state->record->journal.push_back("cancel " + state->name);
  if (state->cancelRequested || state->controller.isClosed()) return;
  state->cancelRequested = true;
  state->controller.add(
      progress(DeveloperToolInstallState::cancelled, "Installation abgebrochen."));
}

// Both parameters are taken by value, so the coroutine owns them across its waits; references
// could dangle after the first suspension.
platform::Future<void> runScript(std::shared_ptr<SessionState> state,
                                 std::vector<ScriptedSessionStep> steps) {
  for (size_t i = 0; i < steps.size(); ++i) {
    if (steps[i].delay.count() > 0) co_await platform::delay(steps[i].delay, *state->clock);
    // Checked after the wait and before the step, so a cancel during the wait drops this step,
    // even a failing one, and the stream closes normally.
    if (state->cancelRequested) break;
    if (steps[i].error) {
      state->controller.addError(std::make_exception_ptr(std::runtime_error(*steps[i].error)));
      state->record->journal.push_back("end " + state->name);
      co_return;
    }
    state->controller.add(steps[i].event);
  }
  // Reached after the last step and after a cancel alike, so both journal one "end".
  state->controller.close();
  state->record->journal.push_back("end " + state->name);
}

}  // namespace

ScriptedSessionStep sendAfter(std::chrono::milliseconds delay, ToolInstallProgress event) {
  ScriptedSessionStep step;
  step.delay = delay;
  step.event = std::move(event);
  return step;
}

ScriptedSessionStep failAfter(std::chrono::milliseconds delay, std::string error) {
  ScriptedSessionStep step;
  step.delay = delay;
  step.error = std::move(error);
  return step;
}

ToolInstallProgress progress(DeveloperToolInstallState state, std::string message,
                             std::optional<std::string> userAction) {
  ToolInstallProgress event;
  event.message = std::move(message);
  event.state = state;
  event.userAction = std::move(userAction);
  return event;
}

ToolInstallProgress running(std::string message) {
  return progress(DeveloperToolInstallState::running, std::move(message));
}
ToolInstallProgress success(std::string message) {
  return progress(DeveloperToolInstallState::success, std::move(message));
}
ToolInstallProgress failure(std::string message) {
  return progress(DeveloperToolInstallState::failure, std::move(message));
}

ScriptedSessions::ScriptedSessions(platform::Clock& clock)
    : clock_(clock), record_(std::make_shared<Record>()) {}

ScriptedSessions::Starter ScriptedSessions::starter(std::string name, ScriptedSession script) {
  platform::Clock* clock = &clock_;
  // Captures the record and the clock pointer, not `this`, so the starter still works once the
  // ScriptedSessions object is gone.
  return [record = record_, clock, name = std::move(name), script = std::move(script)] {
    ++record->starts[name];
    record->journal.push_back("start " + name);
    auto state = std::make_shared<SessionState>();
    state->name = name;
    state->record = record;
    state->clock = clock;
    ToolInstallSession session;
    // Taken before the script is spawned, so the stream exists before any step can send.
    session.stream = state->controller.stream();
    if (script.cancellable) session.requestCancel = [state] { requestCancel(state); };
    // The steps are copied, so each call of the starter plays the whole script anew.
    platform::spawn(runScript(state, script.steps));
    return session;
  };
}

ScriptedSessions::Starter ScriptedSessions::throwingStarter(std::string name, std::string message) {
  return [record = record_, name = std::move(name),
          message = std::move(message)]() -> ToolInstallSession {
    ++record->starts[name];
    record->journal.push_back("start " + name);
    throw std::runtime_error(message);
  };
}

int ScriptedSessions::starts(const std::string& name) const {
  auto found = record_->starts.find(name);
  return found == record_->starts.end() ? 0 : found->second;
}

int ScriptedSessions::cancelRequests(const std::string& name) const {
  auto found = record_->cancelRequests.find(name);
  return found == record_->cancelRequests.end() ? 0 : found->second;
}

const std::vector<std::string>& ScriptedSessions::journal() const { return record_->journal; }

}  // namespace testsupport
