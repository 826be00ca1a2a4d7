#pragma once

// The install queue: runs the install and removal sessions started from the dev setup tab one at a
// time, first in, first out, and keeps each request as a task with a timestamped log of every
// progress event. Nothing is stored: the queue lives as long as the process.
//
//   auto task = queue.enqueue("Docker", [&] { return workspace.installTool("docker"); }, status);
//   auto sub = queue.finishedTasks().listen([](const auto& task) { ... });
//
// Everything runs on the main loop. enqueue() starts the drain loop at once, so a task whose
// session is started at once is running when enqueue() returns. Listeners (of the queue, of a task
// and of the two event streams) may enqueue, cancel and remove from inside a notification: the
// drain loop looks through the list afresh after every task.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/models/developer_tool_models.h"
#include "app/models/install_progress_models.h"
#include "platform/async/future.h"
#include "platform/async/notifier.h"
#include "platform/async/stream.h"
#include "platform/async/timer.h"

namespace orvanta {

// queued and running are the active statuses, the other three the finished ones.
enum class ToolInstallTaskStatus { queued, running, success, failure, cancelled };

// "queued", "running", "success", "failure" or "cancelled".
std::string_view toolInstallTaskStatusName(ToolInstallTaskStatus status);

// What a task does to its tool. The queue treats both alike; callers tell from a returned task
// whether the tool was already busy with the other operation.
enum class ToolInstallOperation { install, uninstall };

// One line of a task's log: the event's message and state, and the local time at which the queue
// received it.
struct ToolInstallLogEntry {
  std::string message;
  DeveloperToolInstallState state = DeveloperToolInstallState::running;
  std::chrono::system_clock::time_point timestamp;

  bool operator==(const ToolInstallLogEntry&) const = default;
};

// Starts the work of a task and hands over its session.
using ToolInstallSessionStarter = std::function<ToolInstallSession()>;

class ToolInstallQueueService;

// One queue entry. Its listeners are told of every new log entry and every change of status.
class ToolInstallTask : public platform::Notifier {
 public:
  // The clock gives the log's time stamps; it must outlive the task.
  ToolInstallTask(std::string displayName, ToolInstallSessionStarter startSession,
                  DeveloperToolStatus tool,
                  ToolInstallOperation operation = ToolInstallOperation::install,
                  platform::Clock& clock = platform::systemClock());

  // The status the task was queued for; its executable (the tool id) keys the task.
  const DeveloperToolStatus& tool() const { return tool_; }
  const std::string& displayName() const { return displayName_; }
  ToolInstallOperation operation() const { return operation_; }
  // One entry per event, oldest first; never trimmed.
  const std::vector<ToolInstallLogEntry>& log() const { return log_; }
  ToolInstallTaskStatus status() const { return status_; }
  // When the task started running; none while queued and for a task cancelled before it ran.
  const std::optional<std::chrono::system_clock::time_point>& startedAt() const {
    return startedAt_;
  }
  // When the task reached a finished status; none while active.
  const std::optional<std::chrono::system_clock::time_point>& finishedAt() const {
    return finishedAt_;
  }
  // The user-action code of the latest event that carried one; cleared by a final event.
  const std::optional<std::string>& pendingUserAction() const { return pendingUserAction_; }
  // The running session's cancel request: empty unless the task runs and its session offers one.
  // Callers cancel through ToolInstallQueueService::cancel.
  const std::function<void()>& cancel() const { return cancel_; }
  // Set by the main window once it has reported the task; the queue never reads it.
  bool finishHandled() const { return finishHandled_; }
  void setFinishHandled(bool handled) { finishHandled_ = handled; }

  bool isFinished() const;
  // The message of the last log entry; none while the log is empty.
  std::optional<std::string> lastMessage() const;

 private:
  friend class ToolInstallQueueService;
  friend class ToolInstallTaskTestPeer;

  // Stores a different status and notifies; the same status changes nothing.
  void setStatus(ToolInstallTaskStatus status);
  // Logs the event with the time now, keeps or clears the pending user action, notifies.
  void appendLog(const ToolInstallProgress& event);

  std::string displayName_;
  ToolInstallSessionStarter startSession_;
  DeveloperToolStatus tool_;
  ToolInstallOperation operation_;
  platform::Clock& clock_;
  std::vector<ToolInstallLogEntry> log_;
  ToolInstallTaskStatus status_ = ToolInstallTaskStatus::queued;
  std::optional<std::chrono::system_clock::time_point> startedAt_;
  std::optional<std::chrono::system_clock::time_point> finishedAt_;
  std::optional<std::string> pendingUserAction_;
  std::function<void()> cancel_;
  bool finishHandled_ = false;
};

// The one install queue of the process. Its listeners are told when a task is added, starts,
// finishes, is cancelled while queued, or is removed.
class ToolInstallQueueService : public platform::Notifier {
 public:
  using TaskPtr = std::shared_ptr<ToolInstallTask>;

  // The log line of a session that could not be started or whose stream failed.
  static constexpr char kFailurePrefix[] = "Installation fehlgeschlagen: ";

  // An empty queue. The clock gives the tasks' times; it must outlive the queue and its tasks.
  explicit ToolInstallQueueService(platform::Clock& clock = platform::systemClock());
  ~ToolInstallQueueService() override;
  ToolInstallQueueService(const ToolInstallQueueService&) = delete;
  ToolInstallQueueService& operator=(const ToolInstallQueueService&) = delete;

  // The active task of tool.executable when there is one (the arguments are then dropped and
  // nobody is notified); otherwise a new queued task, appended, announced and the drain loop
  // started. startSession is called exactly once, when the task starts running.
  TaskPtr enqueue(std::string displayName, ToolInstallSessionStarter startSession,
                  DeveloperToolStatus tool,
                  ToolInstallOperation operation = ToolInstallOperation::install);
  // The first queued or running task of that tool id, in list order.
  TaskPtr activeTaskFor(std::string_view toolId) const;
  // Queued: finished at once as cancelled (sent on finishedTasks; its session never starts).
  // Running: asks the session to cancel, when it can; the task ends when its stream does.
  // Finished: nothing.
  void cancel(const TaskPtr& task);
  // Removes a finished task; an active one is left alone and nobody is notified.
  void remove(const TaskPtr& task);
  // Removes every finished task, keeping the order of the others; notifies in any case.
  void clearFinished();

  // A copy of the list in the order the tasks were enqueued.
  std::vector<TaskPtr> tasks() const { return tasks_; }
  // Tasks that are queued or running.
  int activeCount() const;
  bool hasFailedTasks() const;

  // Tasks that reached a finished status: each exactly once. Never closed.
  platform::Broadcast<TaskPtr>& finishedTasks() { return finishedTasks_; }
  // Running tasks whose latest event carried a user-action code (in pendingUserAction).
  // Never closed.
  platform::Broadcast<TaskPtr>& userActionRequired() { return userActionRequired_; }

 private:
  void drain();
  // The drain loop; `alive` turns false when the queue goes.
  platform::Future<void> drainLoop(std::shared_ptr<bool> alive);
  platform::Future<void> runTask(TaskPtr task, std::shared_ptr<bool> alive);

  platform::Clock& clock_;
  std::vector<TaskPtr> tasks_;
  bool draining_ = false;
  platform::Broadcast<TaskPtr> finishedTasks_;
  platform::Broadcast<TaskPtr> userActionRequired_;
  // The stream the drain loop reads now; cancelled when the queue goes.
  platform::Stream<ToolInstallProgress> currentStream_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace orvanta
