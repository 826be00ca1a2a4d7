/*
 * Plays overlapping loads of a WorkspaceSnapshotNotifier in a fixed order by completing each one
 * by hand. Every row of a table lists steps and the state expected after the last one; the test
 * body replays them through recording callbacks and then compares the held snapshot, the error,
 * the flags and the calls made. The rule behind many rows is that a load overtaken by a newer one
 * stores nothing. Separate tests cover a stored-statuses answer that arrives after disposal, a
 * callback that throws at once and the hand-over of an applied snapshot to the workspace agent.
 */
#include "app/screens/main_scaffold/common/workspace_snapshot_notifier.h"

#include <gtest/gtest.h>

#include "app/core/di.h"
#include "app/services/remote_development/code_server_controller_service.h"
#include "app/services/remote_development/remote_development_config_service.h"
#include "app/services/remote_development/remote_development_tunnel_service.h"
#include "app/services/remote_development/workspace_agent_service.h"
#include "app/services/workspace_context_service.h"
#include "tests/support/temp_dir.h"

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvanta::main_scaffold {
namespace {

using platform::Future;
using platform::Promise;
using Snapshot = DeveloperWorkspaceSnapshot;

// Name and executable are both the id, so a row can tell by the executable alone which tool list
// the holder has.
DeveloperToolStatus tool(const std::string& id) {
  DeveloperToolStatus status;
  status.name = id;
  status.executable = id;
  status.installed = true;
  return status;
}

// A snapshot named by its workspace root; "+tools" marks one whose tools were replaced.
Snapshot named(const std::string& name) {
  WorkspaceProject project;
  project.id = name + "-project";
  // The tool is "git" at first, so that "docker" from a completed check can be told from it.
  return Snapshot(name, {tool("git")}, {project});
}

// One callback call the test completes by hand: which callback ("initial", "reuse:<held>",
// "refresh:<held>") and its promise.
struct PendingLoad {
  std::string call;
  // Completing it resumes whatever waits for the load, which lets a step choose the moment and the
  // order in which loads end.
  Promise<Snapshot> promise;
};

// A step of a case.
struct Step {
  enum Op {
    start,             // ensureStarted()
    restart,           // restart(quiet, refreshToolsOnly, reuseTools)
    succeed,           // the pending load `index` yields snapshot `name`
    fail,              // the pending load `index` fails with `name` as message
    apply,             // applySnapshot(named(name))
    requestCheck,      // requestToolCheck()
    completeCheck,     // completeToolCheck({tool(name)})
    patch,             // a window load: beginLoad(); kept as ticket `index`
    patchSucceed,      // storeLoaded(ticket index, named(name))
    patchFail,         // storeFailure(ticket index, name)
    dispose,
  };
  Op op;
  bool quiet = false;
  bool refreshToolsOnly = false;
  bool reuseTools = false;
  // Counts callback calls from 0 for succeed and fail, but beginLoad() calls from 0 for the patch
  // steps; the two numberings are independent.
  int index = 0;
  // Read according to the step: a snapshot's name, an error message or a tool's id.
  std::string name;
};

// Index and name keep their defaults, which a restart does not read.
Step restartWith(bool quiet, bool refreshToolsOnly, bool reuseTools) {
  return {Step::restart, quiet, refreshToolsOnly, reuseTools};
}
Step succeed(int index, std::string name) { return {Step::succeed, false, false, false, index, name}; }
Step fail(int index, std::string message) {
  return {Step::fail, false, false, false, index, std::move(message)};
}
// Takes the name before the index, the reverse of the order in Step, so that steps without an
// index can leave it out: op(Step::patchSucceed, "other-org", 0) stores "other-org" under the
// first ticket.
Step op(Step::Op op, std::string name = {}, int index = 0) {
  return {op, false, false, false, index, std::move(name)};
}

// A field left out is still checked in most cases: no snapshot means that none may be held, no
// error that none may be held, a flag has to be false and the calls have to be empty. Just the two
// counters at -1 and an unset tools skip their check.
struct Expected {
  std::optional<std::string> snapshot;  // workspace root of the held snapshot
  std::optional<std::string> error;     // message of the held error
  bool quiet = false;
  bool initialLoading = false;
  bool refreshing = false;
  bool toolCheckRequired = false;
  std::vector<std::string> calls;       // the callbacks called, in order
  int notifications = -1;               // -1: not checked
  int toolCheckNotices = -1;
  std::optional<std::string> tools;     // executable of the held snapshot's first tool
};

struct Case {
  const char* name;
  // The answer of the hasStoredStatuses callback: true leads a start to the initial load, false to
  // the tool check.
  bool storedStatuses;
  std::optional<std::string> held;  // a snapshot applied before the steps
  std::vector<Step> steps;
  Expected expected;
};
// GoogleTest finds this by argument-dependent lookup and prints the name of a failing row; without
// it the row would appear as raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Rethrowing is how the message inside an exception_ptr is reached. The pointer must not be null,
// so callers assert that an error is held first. An exception not derived from std::exception
// would pass through.
std::string messageOf(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  }
}

class WorkspaceSnapshotNotifierTable : public ::testing::TestWithParam<Case> {};

TEST_P(WorkspaceSnapshotNotifierTable, Runs) {
  const Case& c = GetParam();
  std::vector<PendingLoad> pending;
  std::vector<std::string> calls;
  int notices = 0;
  // Each callback records its call and leaves the load open. As calls and pending grow together,
  // index n in a step is the n-th callback call from 0. In OlderRestartEndingLastIsDropped the
  // calls are "initial" and "reuse:a", so succeed(1, "new") ends the second restart and succeed(0,
  // "old") then ends the first, too late to be stored.
  auto load = [&](std::string call) {
    calls.push_back(call);
    Promise<Snapshot> promise;
    // The stored copy and the local promise stand for the same result, so completing the copy
    // later completes the future returned here.
    pending.push_back({call, promise});
    return promise.future();
  };
  WorkspaceSnapshotNotifier::Callbacks callbacks;
  // An answer that is ready at once lets ensureStarted() get to its next callback within the same
  // step; the test runs no event loop between steps.
  callbacks.hasStoredStatuses = [&] { return Future<bool>::ready(c.storedStatuses); };
  callbacks.initialLoad = [&] { return load("initial"); };
  // The root of the snapshot passed in becomes part of the call, so a row also proves which
  // snapshot the holder handed over.
  callbacks.reuseReload = [&](Snapshot s) { return load("reuse:" + s.workspaceRoot()); };
  callbacks.toolRefresh = [&](Snapshot s) { return load("refresh:" + s.workspaceRoot()); };
  callbacks.toolCheckChanged = [&] { ++notices; };
  auto holder = WorkspaceSnapshotNotifier::create(callbacks);
  if (c.held) holder->applySnapshot(named(*c.held));
  int notifications = 0;
  // Added after the held snapshot was applied, so that the count covers the steps alone.
  platform::Subscription subscription = holder->addListener([&] { ++notifications; });
  std::vector<WorkspaceSnapshotNotifier::LoadTicket> tickets;

  for (const Step& step : c.steps) {
    switch (step.op) {
      case Step::start:
        holder->ensureStarted();
        break;
      case Step::restart:
        // Started without waiting: the restart stays open until a later succeed or fail step ends
        // it, which is how two restarts can overlap.
        platform::spawn(holder->restart(step.quiet, step.refreshToolsOnly, step.reuseTools));
        break;
      case Step::succeed:
        // A callback that was not called leaves pending too short; this stops the case with a
        // clear failure before the unchecked index below.
        ASSERT_LT(step.index, static_cast<int>(pending.size()));
        pending[step.index].promise.resolve(named(step.name));
        break;
      case Step::fail:
        ASSERT_LT(step.index, static_cast<int>(pending.size()));
        // The step's name becomes the message that the row expects in its error field.
        pending[step.index].promise.reject(std::make_exception_ptr(std::runtime_error(step.name)));
        break;
      case Step::apply:
        holder->applySnapshot(named(step.name));
        break;
      case Step::requestCheck:
        holder->requestToolCheck();
        break;
      case Step::completeCheck:
        holder->completeToolCheck({tool(step.name)});
        break;
      case Step::patch:
        // Taking a ticket already makes older loads stale. In PatchAfterAReloadDropsTheReload the
        // reload started first and ends last, and its "old-org" is dropped.
        tickets.push_back(holder->beginLoad());
        break;
      case Step::patchSucceed:
        // at() throws for a wrong index, which GoogleTest reports as a failure of the case.
        holder->storeLoaded(tickets.at(step.index), named(step.name));
        break;
      case Step::patchFail:
        holder->storeFailure(tickets.at(step.index),
                             std::make_exception_ptr(std::runtime_error(step.name)));
        break;
      case Step::dispose:
        holder->dispose();
        break;
    }
  }

  const Expected& e = c.expected;
  if (e.snapshot) {
    ASSERT_TRUE(holder->snapshot().has_value());
    EXPECT_EQ(holder->snapshot()->workspaceRoot(), *e.snapshot);
  } else {
    EXPECT_FALSE(holder->snapshot().has_value());
  }
  if (e.error) {
    // Has to come before messageOf(), since rethrowing a null exception_ptr is undefined.
    ASSERT_TRUE(holder->error());
    EXPECT_EQ(messageOf(holder->error()), *e.error);
  } else {
    EXPECT_FALSE(holder->error());
  }
  EXPECT_EQ(holder->quiet(), e.quiet);
  EXPECT_EQ(holder->initialLoading(), e.initialLoading);
  EXPECT_EQ(holder->refreshing(), e.refreshing);
  EXPECT_EQ(holder->toolCheckRequired(), e.toolCheckRequired);
  // Compares order as well as content, so an extra callback call fails the row even if its result
  // was never stored.
  EXPECT_EQ(calls, e.calls);
  if (e.notifications >= 0) {
    EXPECT_EQ(notifications, e.notifications);
  }
  if (e.toolCheckNotices >= 0) {
    EXPECT_EQ(notices, e.toolCheckNotices);
  }
  if (e.tools) {
    // The tool list is read through the snapshot, so both have to be there before front() may be
    // called.
    ASSERT_TRUE(holder->snapshot());
    ASSERT_FALSE(holder->snapshot()->tools().empty());
    EXPECT_EQ(holder->snapshot()->tools().front().executable, *e.tools);
  }
  // Whatever is still pending ends now; a disposed holder ignores it (ASan watches the frames).
  holder->dispose();
  // Goes through every load, also those a step has completed, and so relies on a second resolve()
  // being accepted.
  for (PendingLoad& load : pending) load.promise.resolve(named("late"));
}

// In the row names Mode1 is refreshToolsOnly with a held snapshot, Mode2 a quiet reuse of a held
// snapshot and Mode3 the remaining restarts. The counts show how changes are grouped:
// DisposeMidRestartStoresNothing sees 1 notification for the restart alone,
// RestartEndClearsTheFlags sees 2, so the new snapshot and the cleared flags are announced
// together. OlderRestartEndingFirstKeepsTheNewestFlags has quiet still true and "a" still held,
// because the end of an overtaken restart may not touch the flags of the newer one.
const Case kCases[] = {
    {"StoredStatusesStartTheInitialLoad", true, std::nullopt, {op(Step::start)},
     {.initialLoading = true, .calls = {"initial"}, .notifications = 1}},
    {"InitialLoadSuccessHoldsTheSnapshot", true, std::nullopt, {op(Step::start), succeed(0, "a")},
     {.snapshot = "a", .calls = {"initial"}, .notifications = 2}},
    {"InitialLoadFailureHoldsTheError", true, std::nullopt, {op(Step::start), fail(0, "boom")},
     {.error = "boom", .calls = {"initial"}}},
    {"SecondStartDoesNothing", true, std::nullopt, {op(Step::start), op(Step::start)},
     {.initialLoading = true, .calls = {"initial"}}},
    {"NoStoredStatusesAskForTheToolCheck", false, std::nullopt, {op(Step::start)},
     {.toolCheckRequired = true, .calls = {}, .notifications = 1, .toolCheckNotices = 1}},
    {"CompletedCheckWithoutSnapshotStartsTheInitialLoad", false, std::nullopt,
     {op(Step::start), op(Step::completeCheck, "docker")},
     {.initialLoading = true, .calls = {"initial"}, .toolCheckNotices = 2}},
    {"CompletedCheckWithSnapshotReplacesOnlyTheTools", false, "a",
     {op(Step::start), op(Step::completeCheck, "docker")},
     {.snapshot = "a", .calls = {}, .tools = "docker"}},
    {"RequestToolCheckTwiceNotifiesOnce", true, "a",
     {op(Step::requestCheck), op(Step::requestCheck)},
     {.snapshot = "a", .toolCheckRequired = true, .notifications = 1, .toolCheckNotices = 1}},
    {"Mode1RefreshesToolsOfTheHeldSnapshot", true, "a", {restartWith(true, true, false)},
     {.snapshot = "a", .quiet = true, .refreshing = true, .calls = {"refresh:a"}}},
    {"Mode1WithoutSnapshotFallsToTheInitialLoad", true, std::nullopt,
     {restartWith(false, true, false)}, {.refreshing = true, .calls = {"initial"}}},
    {"Mode2SetsOnlyQuiet", true, "a", {restartWith(true, false, true)},
     {.snapshot = "a", .quiet = true, .calls = {"reuse:a"}}},
    {"QuietReuseWithoutSnapshotIsMode3", true, std::nullopt, {restartWith(true, false, true)},
     {.quiet = true, .refreshing = true, .calls = {"initial"}}},
    {"Mode3ReusesWhenAskedAndHeld", true, "a", {restartWith(false, false, true)},
     {.snapshot = "a", .refreshing = true, .calls = {"reuse:a"}}},
    {"Mode3FullReloadSetsNoInitialLoading", true, "a", {restartWith(false, false, false)},
     {.snapshot = "a", .refreshing = true, .calls = {"initial"}}},
    {"RestartEndClearsTheFlags", true, "a", {restartWith(true, true, false), succeed(0, "b")},
     {.snapshot = "b", .calls = {"refresh:a"}, .notifications = 2}},
    {"FailingRestartKeepsTheSnapshot", true, "a", {restartWith(false, false, false), fail(0, "x")},
     {.snapshot = "a", .error = "x", .calls = {"initial"}}},
    {"NextSuccessClearsTheError", true, "a",
     {restartWith(false, false, false), fail(0, "x"), restartWith(false, false, false),
      succeed(1, "b")},
     {.snapshot = "b", .calls = {"initial", "initial"}}},
    {"ApplyKeepsTheError", true, "a",
     {restartWith(false, false, false), fail(0, "x"), op(Step::apply, "b")},
     {.snapshot = "b", .error = "x", .calls = {"initial"}}},
    {"OlderRestartEndingLastIsDropped", true, "a",
     {restartWith(false, false, false), restartWith(true, false, true), succeed(1, "new"),
      succeed(0, "old")},
     {.snapshot = "new", .calls = {"initial", "reuse:a"}}},
    {"OlderRestartEndingFirstKeepsTheNewestFlags", true, "a",
     {restartWith(false, false, false), restartWith(true, false, true), succeed(0, "old")},
     {.snapshot = "a", .quiet = true, .calls = {"initial", "reuse:a"}}},
    {"OlderFailureEndingLastIsDropped", true, "a",
     {restartWith(false, false, false), restartWith(false, false, false), succeed(1, "new"),
      fail(0, "stale")},
     {.snapshot = "new", .calls = {"initial", "initial"}}},
    {"RestartOverTheInitialLoadWins", true, std::nullopt,
     {op(Step::start), restartWith(false, false, false), succeed(1, "restart"), succeed(0, "first")},
     {.snapshot = "restart", .calls = {"initial", "initial"}}},
    {"PatchAfterAReloadDropsTheReload", true, "a",
     {restartWith(true, false, true), op(Step::patch), op(Step::patchSucceed, "other-org", 0),
      succeed(0, "old-org")},
     {.snapshot = "other-org", .calls = {"reuse:a"}}},
    {"FailedPatchHoldsTheError", true, "a", {op(Step::patch), op(Step::patchFail, "503", 0)},
     {.snapshot = "a", .error = "503", .calls = {}}},
    {"StalePatchStoresNothing", true, "a",
     {op(Step::patch), restartWith(true, false, true), op(Step::patchSucceed, "stale", 0),
      succeed(0, "b")},
     {.snapshot = "b", .calls = {"reuse:a"}}},
    {"DisposeMidLoadStoresAndNotifiesNothing", true, std::nullopt,
     {op(Step::start), op(Step::dispose), succeed(0, "late")},
     {.calls = {"initial"}, .notifications = 1}},
    {"DisposeMidRestartStoresNothing", true, "a",
     {restartWith(false, false, false), op(Step::dispose), succeed(0, "late")},
     {.snapshot = "a", .refreshing = true, .calls = {"initial"}, .notifications = 1}},
    {"DisposedHolderIgnoresTheToolCheck", false, std::nullopt,
     {op(Step::dispose), op(Step::requestCheck), op(Step::completeCheck, "git")},
     {.calls = {}, .notifications = 0, .toolCheckNotices = 0}},
};

// The row's name becomes the end of the test's name, so it has to be unique and made of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Holder, WorkspaceSnapshotNotifierTable, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The stored-statuses test answers after the holder was disposed: nothing follows.
TEST(WorkspaceSnapshotNotifier, DisposedWhileAskingForStoredStatuses) {
  // Left open so that the holder can be disposed between the question and its answer.
  Promise<bool> answer;
  int loads = 0;
  WorkspaceSnapshotNotifier::Callbacks callbacks;
  callbacks.hasStoredStatuses = [&] { return answer.future(); };
  callbacks.initialLoad = [&] {
    ++loads;
    return Future<Snapshot>::ready(named("a"));
  };
  auto holder = WorkspaceSnapshotNotifier::create(callbacks);
  holder->ensureStarted();
  // True before the answer is there, which is what keeps a second ensureStarted() from asking
  // again.
  EXPECT_TRUE(holder->started());
  // Watches the holder's lifetime without prolonging it.
  std::weak_ptr<WorkspaceSnapshotNotifier> weak = holder;
  holder->dispose();
  // Drops the test's own reference, so from here on the unfinished start decides how long the
  // holder lives.
  holder.reset();
  EXPECT_FALSE(weak.expired());  // the start still holds it
  answer.resolve(true);
  // resolve() runs the waiting start to its end right here, and with it goes the last reference.
  EXPECT_TRUE(weak.expired());
  // The answer was true, which would normally call initialLoad; the disposal has to prevent that.
  EXPECT_EQ(loads, 0);
}

// A callback that throws at once counts like a failed result.
TEST(WorkspaceSnapshotNotifier, CallbackThrowingAtOnceIsHeldAsTheError) {
  WorkspaceSnapshotNotifier::Callbacks callbacks;
  // Throws before any future exists, so the holder has to catch the exception from the call itself
  // and not just a rejected result.
  callbacks.initialLoad = []() -> Future<Snapshot> { throw std::runtime_error("at once"); };
  auto holder = WorkspaceSnapshotNotifier::create(callbacks);
  // With no snapshot held, a restart with default arguments goes to initialLoad, the one callback
  // set here.
  platform::Future<void> done = holder->restart();
  EXPECT_TRUE(done.isDone());
  // The failure is kept in error() and does not travel through the future, so a caller that only
  // waits for the restart has nothing to catch.
  EXPECT_FALSE(done.hasError());
  ASSERT_TRUE(holder->error());
  EXPECT_EQ(messageOf(holder->error()), "at once");
  // The flag is cleared on this path too; otherwise the refresh would seem to go on forever.
  EXPECT_FALSE(holder->refreshing());
}

// An applied snapshot reaches the registered workspace agent, whose projects it then lists.
TEST(WorkspaceSnapshotNotifier, AnAppliedSnapshotReachesTheWorkspaceAgent) {
  // Declared first and so destroyed last: the services below are given paths inside this folder.
  testsupport::TempDir home;
  // Removes registrations that an earlier test may have left, so the agent found later is the one
  // registered here.
  di.resetForTests();
  RemoteDevelopmentConfigService config;
  CodeServerControllerOptions controllerOptions;
  // Points HOME at the temporary folder in the environment the controller is given, in place of
  // the user's own.
  controllerOptions.environment = std::map<std::string, std::string>{{"HOME", home.path().string()}};
  // Passes a bare pointer, so config has to outlive the controller; being declared before it, it
  // is destroyed after it.
  controllerOptions.remoteDevelopmentConfig = &config;
  CodeServerControllerService controller(controllerOptions);
  WorkspaceContextService context(home.path().string() + "/");
  RemoteDevelopmentTunnelService tunnel;
  // The agent has to be registered before the snapshot is applied, because the holder is given no
  // reference to it and reaches it through di.
  di.registerSingleton<WorkspaceAgentService>(
      std::make_shared<WorkspaceAgentService>(controller, context, config, tunnel));
  // Applying a snapshot needs none of the callbacks, so an empty set will do.
  auto holder = WorkspaceSnapshotNotifier::create({});
  holder->applySnapshot(named("applied"));
  const auto& projects = di.get<WorkspaceAgentService>().localProjects();
  ASSERT_EQ(projects.size(), 1u);
  // named("applied") gives its one project the id "applied-project", which shows that the agent
  // lists the projects of exactly this snapshot.
  EXPECT_EQ(projects[0].id, "applied-project");
  // Releases the registered agent while the controller, context, config and tunnel it was built
  // from still exist. It also ends the validity of the projects reference above.
  di.resetForTests();
}

}  // namespace
}  // namespace orvanta::main_scaffold
