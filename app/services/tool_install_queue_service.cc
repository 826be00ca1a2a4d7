/*
 * Runs install tasks one at a time, in the order they were queued. enqueue() appends a task and
 * wakes the drain loop, which picks the first queued task, lets runTask() start its session and
 * copy the events into the task, and then looks again. The `draining_` flag keeps a second loop
 * from starting. Because the loop can outlive the queue, it holds its own share of the `alive_`
 * flag and checks it after waiting, before touching members. Tasks and queue notify their
 * listeners separately.
 */
#include "app/services/tool_install_queue_service.h"

#include <algorithm>
#include <exception>
#include <utility>

namespace orvanta {
namespace {

// Rethrowing is the way to reach the exception behind the pointer, which must not be null.
// Something not derived from std::exception carries no text and gets the fixed one.
std::string errorText(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unbekannter Fehler";
  }
}

// The one place that separates open from finished. isFinished() is its negation, so a status added
// to the enum counts as finished unless it is listed here.
bool isActive(ToolInstallTaskStatus status) {
  return status == ToolInstallTaskStatus::queued || status == ToolInstallTaskStatus::running;
}

}  // namespace

std::string_view toolInstallTaskStatusName(ToolInstallTaskStatus status) {
  switch (status) {
    case ToolInstallTaskStatus::queued:
      return "queued";
    case ToolInstallTaskStatus::running:
      return "running";
    case ToolInstallTaskStatus::success:
      return "success";
    case ToolInstallTaskStatus::failure:
      return "failure";
    case ToolInstallTaskStatus::cancelled:
      return "cancelled";
  }
  return "failure";
}

ToolInstallTask::ToolInstallTask(std::string displayName, ToolInstallSessionStarter startSession,
                                 DeveloperToolStatus tool, ToolInstallOperation operation,
                                 platform::Clock& clock)
    : displayName_(std::move(displayName)),
      startSession_(std::move(startSession)),
      tool_(std::move(tool)),
      operation_(operation),
      clock_(clock) {}

bool ToolInstallTask::isFinished() const { return !isActive(status_); }

std::optional<std::string> ToolInstallTask::lastMessage() const {
  if (log_.empty()) return std::nullopt;
  return log_.back().message;
}

void ToolInstallTask::setStatus(ToolInstallTaskStatus status) {
  // Setting the same status again does not notify.
  if (status == status_) return;
  status_ = status;
  notifyListeners();
}

void ToolInstallTask::appendLog(const ToolInstallProgress& event) {
  log_.push_back(ToolInstallLogEntry{event.message, event.state, clock_.now()});
  // A request to the user stays pending through later events that carry none and is cleared by a
  // final one: request, plain output, final event means set, kept, cleared.
  if (event.userAction) {
    pendingUserAction_ = event.userAction;
  } else if (event.isFinal()) {
    pendingUserAction_.reset();
  }
  notifyListeners();
}

ToolInstallQueueService::ToolInstallQueueService(platform::Clock& clock) : clock_(clock) {}

// The flag has to fall before the stream is cancelled, since the cancel can resume the loop and
// the flag is what tells it not to use the queue.
ToolInstallQueueService::~ToolInstallQueueService() {
  *alive_ = false;
  // A drain loop that waits for an event wakes up, sees the queue gone and ends.
  if (currentStream_.valid()) currentStream_.cancel();
}

ToolInstallQueueService::TaskPtr ToolInstallQueueService::enqueue(
    std::string displayName, ToolInstallSessionStarter startSession, DeveloperToolStatus tool,
    ToolInstallOperation operation) {
  // A tool has at most one open task. A second request while the first is queued or running gets
  // the existing task back, and its own starter and operation are dropped.
  if (TaskPtr active = activeTaskFor(tool.executable)) return active;
  auto task = std::make_shared<ToolInstallTask>(std::move(displayName), std::move(startSession),
                                                std::move(tool), operation, clock_);
  tasks_.push_back(task);
  notifyListeners();
  // The task is already in the list, so either a new loop finds it or the running loop does on its
  // next search.
  drain();
  return task;
}

ToolInstallQueueService::TaskPtr ToolInstallQueueService::activeTaskFor(
    std::string_view toolId) const {
  for (const TaskPtr& task : tasks_) {
    if (isActive(task->status()) && task->tool().executable == toolId) return task;
  }
  return nullptr;
}

void ToolInstallQueueService::cancel(const TaskPtr& task) {
  if (!task) return;
  switch (task->status()) {
    case ToolInstallTaskStatus::queued:
      // The finish time is set first, so the task's listeners see a finished task whole.
      task->finishedAt_ = clock_.now();
      task->setStatus(ToolInstallTaskStatus::cancelled);
      finishedTasks_.add(task);
      notifyListeners();
      return;
    // A running task is only asked to stop. Its status changes later in runTask(), according to
    // how the session's stream ends.
    case ToolInstallTaskStatus::running:
      if (task->cancel_) {
        // A copy: the session may end, and the task drop its request, while it runs.
        std::function<void()> requestCancel = task->cancel_;
        requestCancel();
      }
      return;
    default:
      return;
  }
}

void ToolInstallQueueService::remove(const TaskPtr& task) {
  // Open tasks stay in the list; they have to be cancelled or run to their end first.
  if (!task || !task->isFinished()) return;
  auto found = std::find(tasks_.begin(), tasks_.end(), task);
  if (found == tasks_.end()) return;
  tasks_.erase(found);
  notifyListeners();
}

void ToolInstallQueueService::clearFinished() {
  std::erase_if(tasks_, [](const TaskPtr& task) { return task->isFinished(); });
  notifyListeners();
}

int ToolInstallQueueService::activeCount() const {
  return static_cast<int>(std::count_if(
      tasks_.begin(), tasks_.end(), [](const TaskPtr& task) { return isActive(task->status()); }));
}

bool ToolInstallQueueService::hasFailedTasks() const {
  return std::any_of(tasks_.begin(), tasks_.end(), [](const TaskPtr& task) {
    return task->status() == ToolInstallTaskStatus::failure;
  });
}

void ToolInstallQueueService::drain() {
  if (draining_) return;
  draining_ = true;
  platform::spawn(drainLoop(alive_));
}

// `alive` is taken by value, so the coroutine's own shared pointer keeps the flag readable after
// the queue is destroyed.
platform::Future<void> ToolInstallQueueService::drainLoop(std::shared_ptr<bool> alive) {
  std::exception_ptr error;
  try {
    while (true) {
      TaskPtr next;
      // The search starts at the front each time, because tasks can be added, cancelled or removed
      // while runTask() waits. With A running and B and C queued, cancelling B makes C the next.
      for (const TaskPtr& task : tasks_) {
        if (task->status() == ToolInstallTaskStatus::queued) {
          next = task;
          break;
        }
      }
      if (!next) break;
      co_await runTask(next, alive);
      if (!*alive) co_return;
    }
  } catch (...) {
    error = std::current_exception();
  }
  if (!*alive) co_return;
  // Cleared before the rethrow, so that a later enqueue() can start a new loop even after an
  // error.
  draining_ = false;
  if (error) std::rethrow_exception(error);
}

platform::Future<void> ToolInstallQueueService::runTask(TaskPtr task, std::shared_ptr<bool> alive) {
  task->startedAt_ = clock_.now();
  // A stream that ends without a final event therefore counts as a failure.
  DeveloperToolInstallState outcome = DeveloperToolInstallState::failure;
  std::exception_ptr error;
  ToolInstallSession session;
  try {
    // Called once: the starter goes with the call.
    ToolInstallSessionStarter startSession = std::exchange(task->startSession_, nullptr);
    if (!startSession) throw std::logic_error("the task has no session to start");
    session = startSession();
  } catch (...) {
    // The error is held back, so a task whose session could not start still passes through running
    // and then fails on the same path as a broken stream.
    error = std::current_exception();
  }
  // The session's cancel request is the task's before anyone hears that it runs: whoever shows
  // the running task can offer Cancel from that notification on.
  task->cancel_ = session.requestCancel;
  task->setStatus(ToolInstallTaskStatus::running);
  notifyListeners();
  // A listener may have destroyed the queue during the notification.
  if (!*alive) co_return;

  try {
    if (error) std::rethrow_exception(error);
    // Gives the destructor a stream to cancel while this coroutine waits for the next event.
    currentStream_ = session.stream;
    while (true) {
      std::optional<ToolInstallProgress> event = co_await session.stream.next();
      if (!*alive) co_return;
      if (!event) break;
      task->appendLog(*event);
      if (event->userAction) userActionRequired_.add(task);
      // Reading goes on until the stream ends, so with several final events the last one decides.
      if (event->isFinal()) outcome = event->state;
    }
  } catch (...) {
    error = std::current_exception();
  }
  if (!*alive) co_return;
  currentStream_ = platform::Stream<ToolInstallProgress>();
  // An exception outweighs a final event seen earlier: a stream that reports success and then
  // throws ends as a failure, with the error text as its last log entry.
  if (error) {
    ToolInstallProgress failure;
    failure.message = kFailurePrefix + errorText(error);
    failure.state = DeveloperToolInstallState::failure;
    task->appendLog(failure);
    outcome = DeveloperToolInstallState::failure;
  }

  // The cancel request is dropped and the finish time set before the status changes, because
  // setStatus() notifies at once and listeners should find both settled.
  task->cancel_ = nullptr;
  task->finishedAt_ = clock_.now();
  switch (outcome) {
    case DeveloperToolInstallState::success:
      task->setStatus(ToolInstallTaskStatus::success);
      break;
    case DeveloperToolInstallState::cancelled:
      task->setStatus(ToolInstallTaskStatus::cancelled);
      break;
    default:
      task->setStatus(ToolInstallTaskStatus::failure);
      break;
  }
  finishedTasks_.add(task);
  notifyListeners();
}

}  // namespace orvanta
