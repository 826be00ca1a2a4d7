// The install queue on the real main loop with real coroutines, driven by scripted sessions on a
// test clock: outcomes and logs, order and identity of tasks, cancelling and removing, and
// listeners that change the queue from inside a notification.
#include "app/services/tool_install_queue_service.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "platform/async/run_loop.h"
#include "platform/async/test_clock.h"
#include "tests/support/scripted_install_session.h"

namespace orvanta {
namespace {

using namespace std::chrono_literals;
using testsupport::failAfter;
using testsupport::ScriptedSession;
using testsupport::sendAfter;
using Task = ToolInstallQueueService::TaskPtr;
using State = DeveloperToolInstallState;
using Status = ToolInstallTaskStatus;

// The id goes into both the name and the executable. The tests look tasks up and record them by
// executable, so enqueue("git", ...) is found again with activeTaskFor("git").
DeveloperToolStatus tool(const std::string& id) {
  DeveloperToolStatus status;
  status.name = id;
  status.executable = id;
  return status;
}

// Far longer than the few dozen milliseconds the tests step through, so a step with this delay
// stays pending until a test jumps over it.
constexpr std::chrono::milliseconds kHour = 1h;

// A session whose second step takes an hour: it runs until it is cancelled and that step ends.
ScriptedSession longSession() {
  // Started at 0 ms, it logs its running event at 10 ms, and the second step is due one hour after
  // that. A cancel request does not cut that wait short, which leaves a window where the task is
  // cancelled but its stream is still open.
  return {.steps = {sendAfter(10ms, testsupport::running("Starte: Schritt")),
                    sendAfter(kHour, testsupport::success("Installation abgeschlossen."))}};
}

// A session of two events, 10 ms apart.
ScriptedSession shortSession() {
  return {.steps = {sendAfter(10ms, testsupport::running("Starte: Schritt")),
                    sendAfter(10ms, testsupport::success("Installation abgeschlossen."))}};
}

// Shared by the tests below: one queue and one set of scripted sessions on the same clock, with
// three listeners that record what the queue reports. The records are plain members, so a test can
// compare them after running the clock.
class ToolInstallQueueTest : public ::testing::Test {
 protected:
  ToolInstallQueueTest() {
    queueSub = queue.addListener([this] {
      ++queueNotifications;
      int running = 0;
      // Adds one for each running task; the comparison yields a bool that counts as 0 or 1.
      for (const Task& task : queue.tasks()) running += task->status() == Status::running;
      // The highest number of tasks seen running at once, sampled at queue notifications. A value
      // of 1 at the end means no notification ever showed two tasks running together.
      maxRunning = std::max(maxRunning, running);
    });
    // Status is copied when the event arrives, so the record shows what a listener saw then and
    // not what the task became later.
    finishedSub = queue.finishedTasks().listen([this](const Task& task) {
      finished.emplace_back(task->tool().executable, task->status());
      // Read inside the event to show whether the finishing task still counts as active. It gets
      // one entry for each entry in finished, in the same order.
      activeAtFinish.push_back(queue.activeCount());
    });
    actionSub = queue.userActionRequired().listen([this](const Task& task) {
      userActions.emplace_back(task->tool().executable, task->pendingUserAction());
    });
  }

  // The body runs before the members are destroyed, so work still pending on the loop meets a live
  // queue, live sessions and a live clock.
  ~ToolInstallQueueTest() override {
    // Every session of a test has ended: nothing is left waiting on the clock or the loop.
    platform::pumpPending();
  }

  // The id names both the scripted session and the tool, so the journal and the counters in
  // sessions use the same key as the queue's tasks.
  Task enqueue(const std::string& id, ScriptedSession script,
               ToolInstallOperation operation = ToolInstallOperation::install) {
    return queue.enqueue("Name " + id, sessions.starter(id, std::move(script)), tool(id),
                         operation);
  }

  // Lets `duration` pass on the test clock, a millisecond at a time, running the loop between.
  void runFor(std::chrono::milliseconds duration) {
    // Work already posted runs before time moves, so it is stamped with the current time and not
    // one millisecond later.
    platform::pumpPending();
    // Small steps matter because a session sets the timer for its next step only when the loop has
    // resumed it. With shortSession the second wait then begins at 10 ms and ends at 20 ms, so
    // timestamps come out exact.
    for (auto i = 0ms; i < duration; i += 1ms) {
      clock.advance(1ms);
      platform::pumpPending();
    }
  }

  // Moves the test clock on by `duration` at once (the timers due on the way fire in order), then
  // runs the loop: what the queue receives gets the time at the end.
  void jump(std::chrono::milliseconds duration) {
    clock.advance(duration);
    platform::pumpPending();
  }

  // Offsets count from the construction of the fixture, not from the start of a given task: the
  // third of three 20 ms sessions starts at at(40ms).
  std::chrono::system_clock::time_point at(std::chrono::milliseconds offset) const {
    return start + offset;
  }

  // Declared first because start, sessions and queue are all initialised from it, and so it is
  // also destroyed after them.
  platform::TestClock clock;
  const std::chrono::system_clock::time_point start = clock.now();
  testsupport::ScriptedSessions sessions{clock};
  ToolInstallQueueService queue{clock};
  int queueNotifications = 0;
  int maxRunning = 0;
  std::vector<std::pair<std::string, Status>> finished;
  std::vector<int> activeAtFinish;
  std::vector<std::pair<std::string, std::optional<std::string>>> userActions;
  // The subscriptions come last so that they are destroyed first, before the queue they listen to
  // and the counters and vectors their callbacks write to.
  platform::Subscription queueSub;
  platform::Subscription finishedSub;
  platform::Subscription actionSub;
};

// One expected log entry. The time in at is measured from the start of the case, not from the
// entry before: steps of 10 ms and 15 ms give 10ms and 25ms.
struct LoggedEvent {
  std::string message;
  State state;
  std::chrono::milliseconds at;
  // The task's pending user action right after this entry.
  std::optional<std::string> pending;
};

// One row of the outcome table. The starter takes the sessions object as a parameter because each
// case builds its own inside the loop.
struct OutcomeCase {
  std::string name;
  // Starts the session (scripted, or throwing).
  std::function<testsupport::ScriptedSessions::Starter(testsupport::ScriptedSessions&)> starter;
  Status status;
  std::vector<LoggedEvent> log;
  std::chrono::milliseconds finishedAt;
  int userActionEvents;
};

TEST_F(ToolInstallQueueTest, OutcomesLogsTimesAndEvents) {
  const std::string docker = kDockerDesktopConfirmAction;
  // The script is captured by value, so a row in the table owns its steps. The fixed name "tool"
  // is the key that the starts("tool") checks use.
  auto scripted = [](ScriptedSession script) {
    return [script](testsupport::ScriptedSessions& s) { return s.starter("tool", script); };
  };
  const std::vector<OutcomeCase> cases = {
      {"success",
       scripted({.steps = {sendAfter(10ms, testsupport::running("Starte: Git installieren")),
                           sendAfter(15ms, testsupport::success("Installation abgeschlossen."))}}),
       Status::success,
       {{"Starte: Git installieren", State::running, 10ms, {}},
        {"Installation abgeschlossen.", State::success, 25ms, {}}},
       25ms,
       0},
      {"failure only",
       scripted({.steps = {sendAfter(
                     5ms, testsupport::failure("Fehlgeschlagen bei: Git (Exit-Code 1)"))}}),
       Status::failure,
       {{"Fehlgeschlagen bei: Git (Exit-Code 1)", State::failure, 5ms, {}}},
       5ms,
       0},
      {"success, then failure: the last final event wins",
       scripted({.steps = {sendAfter(5ms, testsupport::success("fertig")),
                           sendAfter(5ms, testsupport::failure("doch nicht"))}}),
       Status::failure,
       {{"fertig", State::success, 5ms, {}}, {"doch nicht", State::failure, 10ms, {}}},
       10ms,
       0},
      {"no final event: failure without an extra line",
       scripted({.steps = {sendAfter(5ms, testsupport::running("Starte: Schritt"))}}),
       Status::failure,
       {{"Starte: Schritt", State::running, 5ms, {}}},
       5ms,
       0},
      {"startSession throws",
       [](testsupport::ScriptedSessions& s) {
         // The error arises while the session is being started, before there is any stream. The
         // queue turns it into a log line with its own prefix, and the entry and the finish time
         // both lie at 0 ms.
         return s.throwingStarter("tool", "Kein Installer gefunden");
       },
       Status::failure,
       {{"Installation fehlgeschlagen: Kein Installer gefunden", State::failure, 0ms, {}}},
       0ms,
       0},
      {"the stream fails midway",
       scripted({.steps = {sendAfter(5ms, testsupport::running("Starte: Schritt")),
                           failAfter(5ms, "Verbindung verloren"),
                           sendAfter(5ms, testsupport::success("nie gesendet"))}}),
       Status::failure,
       {{"Starte: Schritt", State::running, 5ms, {}},
        {"Installation fehlgeschlagen: Verbindung verloren", State::failure, 10ms, {}}},
       10ms,
       0},
      {"a user action, kept by a plain running event, cleared by the final one",
       scripted({.steps = {sendAfter(5ms, testsupport::progress(
                                              State::running, "Docker Desktop bestätigen", docker)),
                           sendAfter(5ms, testsupport::running("Warte auf Docker Desktop")),
                           sendAfter(5ms, testsupport::success("Docker Desktop läuft."))}}),
       Status::success,
       {{"Docker Desktop bestätigen", State::running, 5ms, docker},
        {"Warte auf Docker Desktop", State::running, 10ms, docker},
        {"Docker Desktop läuft.", State::success, 15ms, {}}},
       15ms,
       1},
  };
  for (const OutcomeCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new queue and new sessions for each case keep the counts from adding up, while the clock
    // is shared and runs on; expected times are therefore taken relative to caseStart.
    ToolInstallQueueService caseQueue(clock);
    testsupport::ScriptedSessions caseSessions(clock);
    const auto caseStart = clock.now();
    int notifications = 0;
    std::vector<Status> finishedStatuses;
    std::vector<std::optional<std::string>> pendingAfterEntry;
    std::vector<std::optional<std::string>> actionEvents;
    // Subscribed before enqueue so that the notification for adding the task is counted too. New
    // log entries do not notify the queue's listeners: the case with three events ends at the same
    // count of 3 as the case with one.
    auto qs = caseQueue.addListener([&] { ++notifications; });
    auto fs = caseQueue.finishedTasks().listen(
        [&](const Task& t) { finishedStatuses.push_back(t->status()); });
    auto us = caseQueue.userActionRequired().listen(
        [&](const Task& t) { actionEvents.push_back(t->pendingUserAction()); });

    Task task = caseQueue.enqueue("Git", c.starter(caseSessions), tool("git"));
    // Declared outside the if so that the subscription lasts until the end of the iteration;
    // inside it, the listener would be gone before the clock moves.
    platform::Subscription ts;
    // A task can only be listened to once enqueue has returned it. When starting throws, it is
    // already finished by then with its entry written, so pendingAfterEntry stays empty for that
    // case.
    if (!task->isFinished()) {
      // The drain loop started at once: the session runs before anyone waited.
      EXPECT_EQ(task->status(), Status::running);
      ts = task->addListener([&] {
        // The task also notifies on changes that add no entry, such as finishing. Comparing sizes
        // records the pending action only when the log has grown, which keeps index i here in line
        // with index i of the log.
        if (task->log().size() > pendingAfterEntry.size()) {
          pendingAfterEntry.push_back(task->pendingUserAction());
        }
      });
    }
    // Checked before the loop is pumped: enqueue itself starts the session when the queue is idle.
    EXPECT_EQ(caseSessions.starts("tool"), 1);
    EXPECT_EQ(task->startedAt(), caseStart);
    // Longer than the slowest case, which ends at 25 ms. It also passes the 15 ms mark where the
    // step after the failing one would have been due, so a message sent after the failure would
    // show up in the log.
    runFor(30ms);

    EXPECT_EQ(task->status(), c.status);
    // The loop indexes both logs by the same i, so a difference in length has to stop here. It
    // leaves the whole test, and the remaining cases do not run.
    ASSERT_EQ(task->log().size(), c.log.size());
    for (size_t i = 0; i < c.log.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(task->log()[i].message, c.log[i].message);
      EXPECT_EQ(task->log()[i].state, c.log[i].state);
      EXPECT_EQ(task->log()[i].timestamp, caseStart + c.log[i].at);
      // Skips entries written before the task listener existed, as in the case where starting
      // throws.
      if (i < pendingAfterEntry.size()) {
        EXPECT_EQ(pendingAfterEntry[i], c.log[i].pending);
      }
    }
    // Relies on each row listing at least one entry, since back() on an empty vector is undefined.
    EXPECT_EQ(task->lastMessage(), c.log.back().message);
    EXPECT_EQ(task->finishedAt(), caseStart + c.finishedAt);
    EXPECT_EQ(task->pendingUserAction(), std::nullopt);
    EXPECT_FALSE(task->cancel());
    EXPECT_EQ(finishedStatuses, std::vector<Status>{c.status});
    // Only an event that carries an action counts. In the Docker case two entries have the action
    // pending, but the second is a plain running event that just leaves it in place, so one event
    // is expected.
    EXPECT_EQ(actionEvents.size(), static_cast<size_t>(c.userActionEvents));
    for (const auto& pending : actionEvents) EXPECT_EQ(pending, docker);
    // Added, started, finished.
    EXPECT_EQ(notifications, 3);
    EXPECT_EQ(caseSessions.starts("tool"), 1);
    EXPECT_EQ(caseQueue.activeCount(), 0);
    EXPECT_EQ(caseQueue.hasFailedTasks(), c.status == Status::failure);
    caseQueue.remove(task);
    EXPECT_TRUE(caseQueue.tasks().empty());
    EXPECT_FALSE(caseQueue.hasFailedTasks());
  }
}

TEST_F(ToolInstallQueueTest, ThreeToolsRunOneAfterAnotherInTheirOrder) {
  Task git = enqueue("git", shortSession());
  Task docker = enqueue("docker", shortSession());
  Task chrome = enqueue("chrome", shortSession());
  // Waiting tasks count as active along with the running one: one running and two queued make 3.
  EXPECT_EQ(queue.activeCount(), 3);
  EXPECT_EQ(git->status(), Status::running);
  EXPECT_EQ(docker->status(), Status::queued);
  EXPECT_EQ(docker->startedAt(), std::nullopt);
  EXPECT_EQ(docker->lastMessage(), std::nullopt);

  runFor(60ms);
  EXPECT_EQ(queue.tasks(), (std::vector<Task>{git, docker, chrome}));
  for (const Task& task : queue.tasks()) EXPECT_EQ(task->status(), Status::success);
  // The count has already dropped when the finished event goes out: with three tasks, the first to
  // end sees 2 left, not 3.
  EXPECT_EQ(activeAtFinish, (std::vector<int>{2, 1, 0}));
  // Each end comes before the next start, so the previous session is over, and not merely its
  // final event sent, when the next one begins.
  EXPECT_EQ(sessions.journal(),
            (std::vector<std::string>{"start git", "end git", "start docker", "end docker",
                                      "start chrome", "end chrome"}));
  EXPECT_EQ(maxRunning, 1);
  // Each starts when the one before has finished.
  EXPECT_EQ(git->finishedAt(), at(20ms));
  EXPECT_EQ(docker->startedAt(), at(20ms));
  EXPECT_EQ(docker->finishedAt(), at(40ms));
  EXPECT_EQ(chrome->startedAt(), at(40ms));
  EXPECT_EQ(chrome->finishedAt(), at(60ms));
}

TEST_F(ToolInstallQueueTest, AnActiveToolIdGivesBackItsTaskAndNotifiesNobody) {
  Task git = enqueue("git", shortSession());
  Task docker = enqueue("docker", shortSession(), ToolInstallOperation::uninstall);
  // Taken after both tasks were added, so that a difference later can only come from the two
  // repeated requests.
  int notificationsBefore = queueNotifications;

  // Removing git while it installs, and installing docker while its removal waits.
  Task gitAgain = queue.enqueue("Git entfernen", sessions.starter("git-remove", shortSession()),
                                tool("git"), ToolInstallOperation::uninstall);
  Task dockerAgain =
      queue.enqueue("Docker", sessions.starter("docker-install", shortSession()), tool("docker"));
  // The first request wins as a whole: task, operation and display name stay as they were, even
  // though the second one asks for the opposite operation.
  EXPECT_EQ(gitAgain, git);
  EXPECT_EQ(gitAgain->operation(), ToolInstallOperation::install);
  EXPECT_EQ(gitAgain->displayName(), "Name git");
  EXPECT_EQ(dockerAgain, docker);
  EXPECT_EQ(dockerAgain->operation(), ToolInstallOperation::uninstall);
  EXPECT_EQ(queueNotifications, notificationsBefore);
  EXPECT_EQ(queue.tasks().size(), 2u);
  EXPECT_EQ(queue.activeTaskFor("git"), git);
  EXPECT_EQ(queue.activeTaskFor("chrome"), nullptr);

  // Two sessions of 20 ms each, so both tasks have finished and their ids are free again. The
  // starters passed with the repeated requests were dropped, not kept for later.
  runFor(40ms);
  EXPECT_EQ(sessions.starts("git-remove"), 0);
  EXPECT_EQ(sessions.starts("docker-install"), 0);
  EXPECT_EQ(queue.activeTaskFor("git"), nullptr);

  // Once it finished, the same tool gets a second task; both stay in the list.
  Task gitRemoval = queue.enqueue("Git entfernen", sessions.starter("git-remove", shortSession()),
                                  tool("git"), ToolInstallOperation::uninstall);
  EXPECT_NE(gitRemoval, git);
  EXPECT_EQ(gitRemoval->operation(), ToolInstallOperation::uninstall);
  EXPECT_EQ(queue.tasks(), (std::vector<Task>{git, docker, gitRemoval}));
  runFor(20ms);
  EXPECT_EQ(gitRemoval->status(), Status::success);
  EXPECT_EQ(sessions.starts("git-remove"), 1);
}

TEST_F(ToolInstallQueueTest, CancellingAQueuedTaskFinishesItAtOnceAndItNeverStarts) {
  Task git = enqueue("git", shortSession());
  Task docker = enqueue("docker", shortSession());
  // Moves the clock off zero so that the finish time of the cancelled task can be told apart from
  // the time it was queued.
  runFor(5ms);
  std::vector<std::pair<Status, bool>> seenByTask;
  // Records whether the finish time is already there when the status changes. A single {cancelled,
  // true} shows that both are set before the one notification.
  auto sub = docker->addListener(
      [&] { seenByTask.emplace_back(docker->status(), docker->finishedAt().has_value()); });
  int notificationsBefore = queueNotifications;

  queue.cancel(docker);
  // No pumping between the cancel and these checks: a queued task has no session to wait for, so
  // it is finished when the call returns.
  EXPECT_EQ(docker->status(), Status::cancelled);
  EXPECT_EQ(docker->finishedAt(), at(5ms));
  EXPECT_EQ(docker->startedAt(), std::nullopt);
  EXPECT_TRUE(docker->log().empty());
  EXPECT_EQ(seenByTask, (std::vector<std::pair<Status, bool>>{{Status::cancelled, true}}));
  EXPECT_EQ(finished, (std::vector<std::pair<std::string, Status>>{{"docker", Status::cancelled}}));
  EXPECT_EQ(queueNotifications, notificationsBefore + 1);
  EXPECT_EQ(queue.activeCount(), 1);

  // A finished task is not cancelled again.
  queue.cancel(docker);
  // Git ends at 20 ms, which is when docker would have started. Running on to 35 ms leaves time
  // for a wrong start to show in the counter.
  runFor(30ms);
  EXPECT_EQ(git->status(), Status::success);
  EXPECT_EQ(sessions.starts("docker"), 0);
  // Finishing order, not queue order: docker ends at 5 ms, ahead of git at 20 ms.
  EXPECT_EQ(finished, (std::vector<std::pair<std::string, Status>>{{"docker", Status::cancelled},
                                                                   {"git", Status::success}}));
  EXPECT_EQ(sessions.cancelRequests("git"), 0);
}

TEST_F(ToolInstallQueueTest, CancellingARunningTaskAsksItsSessionOnceAndEndsWhenTheStreamCloses) {
  Task git = enqueue("git", longSession());
  runFor(20ms);
  ASSERT_EQ(git->status(), Status::running);
  // Reading cancel() only tells whether a cancel request is on offer and sends nothing, which is
  // why the count below is still 1 after this and queue.cancel together.
  ASSERT_TRUE(git->cancel());

  queue.cancel(git);
  EXPECT_EQ(sessions.cancelRequests("git"), 1);
  runFor(5ms);
  // The session sent its cancelled event; the task waits for the stream's end.
  EXPECT_EQ(git->status(), Status::running);
  EXPECT_EQ(git->lastMessage(), "Installation abgebrochen.");
  EXPECT_TRUE(finished.empty());

  // The clock stands at 25 ms, so this lands on one hour and 25 ms. The pending step was due at
  // one hour and 10 ms, but the queue sees the stream close after the jump and stamps the later
  // time.
  jump(kHour);
  EXPECT_EQ(git->status(), Status::cancelled);
  EXPECT_EQ(git->finishedAt(), at(kHour + 25ms));
  // The running line and the cancelled line. The success message of the second step is not logged
  // even though its delay has passed.
  ASSERT_EQ(git->log().size(), 2u);
  EXPECT_EQ(git->log()[1].state, State::cancelled);
  EXPECT_EQ(finished, (std::vector<std::pair<std::string, Status>>{{"git", Status::cancelled}}));
  EXPECT_FALSE(git->cancel());

  queue.cancel(git);
  EXPECT_EQ(sessions.cancelRequests("git"), 1);
  EXPECT_EQ(sessions.journal(), (std::vector<std::string>{"start git", "cancel git", "end git"}));
}

// Whoever hears that a task runs (its own listeners or the queue's) can cancel it from then on:
// the session's cancel request is the task's before the notification.
TEST_F(ToolInstallQueueTest, ARunningTaskCanBeCancelledFromTheNotificationThatSaysSo) {
  // Git goes first so that docker is still queued while the listeners are attached; on an idle
  // queue docker would start inside enqueue, before its own listener could exist.
  Task git = enqueue("git", shortSession());
  Task docker = enqueue("docker", longSession());
  // Whether the task offered its cancel when each first heard that it runs.
  std::optional<bool> byQueue;
  std::optional<bool> byTask;
  auto queueListener = queue.addListener([&] {
    // Only the first sighting is stored. Without the check on byQueue, a later notification could
    // replace a false with a true and hide that the request was offered too late.
    if (docker->status() == Status::running && !byQueue) byQueue = bool(docker->cancel());
  });
  auto taskListener = docker->addListener([&] {
    if (docker->status() == Status::running && !byTask) byTask = bool(docker->cancel());
  });
  // Docker starts at 20 ms, when git ends, and has not yet sent its first event, due at 30 ms.
  // What the listeners saw therefore comes from the start itself.
  runFor(25ms);
  ASSERT_EQ(git->status(), Status::success);
  ASSERT_EQ(docker->status(), Status::running);
  EXPECT_EQ(byTask, true);
  EXPECT_EQ(byQueue, true);
  queue.cancel(docker);
  EXPECT_EQ(sessions.cancelRequests("docker"), 1);
}

TEST_F(ToolInstallQueueTest, ASessionWithoutCancelRunsToItsEnd) {
  ScriptedSession script = shortSession();
  // The session then offers no cancel request, so cancel() is empty even while the task runs, and
  // queue.cancel leaves the task as it is.
  script.cancellable = false;
  Task git = enqueue("git", script);
  runFor(5ms);
  EXPECT_FALSE(git->cancel());
  queue.cancel(git);
  EXPECT_EQ(git->status(), Status::running);
  runFor(20ms);
  EXPECT_EQ(git->status(), Status::success);
  EXPECT_EQ(sessions.cancelRequests("git"), 0);
}

TEST_F(ToolInstallQueueTest, RemoveLeavesActiveTasksAndClearFinishedKeepsTheActiveInOrder) {
  Task ok = enqueue("git", {.steps = {sendAfter(1ms, testsupport::success("ok"))}});
  Task failed = enqueue("brew", {.steps = {sendAfter(1ms, testsupport::failure("kaputt"))}});
  // Both one-step sessions end within 2 ms, which leaves one success and one failure in the list
  // before the active tasks are added.
  runFor(5ms);
  Task running = enqueue("docker", longSession());
  Task queued1 = enqueue("chrome", shortSession());
  Task cancelled = enqueue("claude", shortSession());
  Task queued2 = enqueue("codex", shortSession());
  // Gives the list a finished task between two queued ones, so that clearing has to take one out
  // of the middle without disturbing the order.
  queue.cancel(cancelled);
  EXPECT_TRUE(queue.hasFailedTasks());

  int notificationsBefore = queueNotifications;
  // Removing a running or a queued task is ignored without a notification; such a task has to be
  // cancelled or run to its end first.
  queue.remove(running);
  queue.remove(queued1);
  EXPECT_EQ(queueNotifications, notificationsBefore);
  EXPECT_EQ(queue.tasks().size(), 6u);

  queue.clearFinished();
  // Six tasks minus the success, the failure and the cancelled one leave three. The failure flag
  // goes with the failed task, as it reflects the tasks still listed.
  EXPECT_EQ(queue.tasks(), (std::vector<Task>{running, queued1, queued2}));
  EXPECT_FALSE(queue.hasFailedTasks());
  EXPECT_EQ(queueNotifications, notificationsBefore + 1);
  // Nothing is finished any more, yet the call still notifies: listeners must not take a
  // notification as proof that the list changed.
  queue.clearFinished();
  EXPECT_EQ(queueNotifications, notificationsBefore + 2);
  EXPECT_EQ(queue.tasks().size(), 3u);

  queue.cancel(running);
  jump(kHour);
  // Chrome and codex need 20 ms each, so 40 ms is exactly enough once docker has ended with the
  // jump.
  runFor(40ms);
  EXPECT_EQ(queue.activeCount(), 0);
}

TEST_F(ToolInstallQueueTest, AFinishedTasksListenerMayEnqueueTheNextTool) {
  platform::Subscription chain = queue.finishedTasks().listen([this](const Task& task) {
    // The check on the id ends the chain: docker finishing comes through this listener too and
    // would otherwise enqueue again.
    if (task->tool().executable == "git") enqueue("docker", shortSession());
  });
  Task git = enqueue("git", shortSession());
  runFor(60ms);
  ASSERT_EQ(queue.tasks().size(), 2u);
  EXPECT_EQ(queue.tasks()[1]->status(), Status::success);
  // Docker starts at the very time git finished, so a task added from inside the event is picked
  // up without a gap.
  EXPECT_EQ(queue.tasks()[1]->startedAt(), at(20ms));
  EXPECT_EQ(finished, (std::vector<std::pair<std::string, Status>>{{"git", Status::success},
                                                                   {"docker", Status::success}}));
  EXPECT_EQ(sessions.journal(),
            (std::vector<std::string>{"start git", "end git", "start docker", "end docker"}));
}

TEST_F(ToolInstallQueueTest, AQueueListenerMayRemoveTheTaskThatJustFinished) {
  platform::Subscription cleaner = queue.addListener([this] {
    for (const Task& task : queue.tasks()) {
      if (task->isFinished()) queue.remove(task);
    }
  });
  enqueue("git", shortSession());
  enqueue("docker", shortSession());
  enqueue("chrome", {.steps = {sendAfter(1ms, testsupport::failure("kaputt"))}});
  runFor(60ms);
  EXPECT_TRUE(queue.tasks().empty());
  // Removing a task from the list does not swallow its finished event: all three are reported in
  // order, though the list ends up empty. The sessions take 20, 20 and 1 ms, well within the 60
  // ms.
  EXPECT_EQ(finished, (std::vector<std::pair<std::string, Status>>{{"git", Status::success},
                                                                   {"docker", Status::success},
                                                                   {"chrome", Status::failure}}));
  EXPECT_EQ(sessions.starts("chrome"), 1);
}

TEST_F(ToolInstallQueueTest, ATaskListenerMayCancelItsOwnTask) {
  Task git = enqueue("git", longSession());
  Task docker = enqueue("docker", shortSession());
  platform::Subscription selfCancel = git->addListener([this, &git] {
    // True only while the log holds the first entry, at 10 ms. The cancelled entry brings the size
    // to 2, so that notification does not cancel again.
    if (git->log().size() == 1) queue.cancel(git);
  });
  runFor(20ms);
  EXPECT_EQ(sessions.cancelRequests("git"), 1);
  jump(kHour);
  // Docker could not start before git's stream closed at the jump, and its own session needs these
  // 20 ms.
  runFor(20ms);
  EXPECT_EQ(git->status(), Status::cancelled);
  ASSERT_EQ(git->log().size(), 2u);
  EXPECT_EQ(git->log()[1].message, "Installation abgebrochen.");
  EXPECT_EQ(docker->status(), Status::success);
  EXPECT_EQ(finished, (std::vector<std::pair<std::string, Status>>{{"git", Status::cancelled},
                                                                   {"docker", Status::success}}));
}

TEST_F(ToolInstallQueueTest, UserActionsReachTheirStreamWithEveryEventThatCarriesOne) {
  const std::string docker = kDockerDesktopConfirmAction;
  Task task = enqueue(
      "docker",
      {.steps = {sendAfter(5ms, testsupport::progress(State::running, "Bestätigen", docker)),
                 sendAfter(5ms, testsupport::progress(State::running, "Noch einmal", docker)),
                 sendAfter(5ms, testsupport::failure("Abgelehnt"))}});
  runFor(20ms);
  // The same action sent twice gives two events; repeats are not merged. The failure carries no
  // action and adds none, but it clears the pending one, just as a success does.
  EXPECT_EQ(userActions, (std::vector<std::pair<std::string, std::optional<std::string>>>{
                             {"docker", docker}, {"docker", docker}}));
  EXPECT_EQ(task->pendingUserAction(), std::nullopt);
}

TEST_F(ToolInstallQueueTest, DroppingTheQueueWhileATaskRunsEndsItsDrainLoop) {
  // A separate queue on the heap, since the fixture's own cannot be destroyed in the middle of a
  // test. The sessions and the clock outlive it.
  auto ownQueue = std::make_unique<ToolInstallQueueService>(clock);
  Task git = ownQueue->enqueue("Git", sessions.starter("git", longSession()), tool("git"));
  runFor(20ms);
  // The task handle in git stays usable after the queue is gone, so its status can still be read
  // below.
  ownQueue.reset();
  jump(kHour);
  // With the queue gone nothing settles the task, so it keeps its last status although its session
  // has ended.
  EXPECT_EQ(git->status(), Status::running);
  // There is no "cancel git" between the two: dropping the queue does not ask the session to
  // cancel, and the session closes once its pending step is over.
  EXPECT_EQ(sessions.journal(), (std::vector<std::string>{"start git", "end git"}));
}

}  // namespace
}  // namespace orvanta
