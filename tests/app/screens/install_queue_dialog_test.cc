// The downloads and installations dialog and the task detail dialog over the real install queue:
// labels and colours per task state, the list following the queue live, cancelling after the
// question, "Clear finished", a row opening its task, and the detail dialog's log, Cancel and help
// (debug report, mail draft, file manager). Sessions are the developer workspace's own, running
// bash steps; a session without a cancel request is scripted.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>

#include "app/l10n/local_client_messages.h"
#include "app/screens/main_scaffold/dev_setup/install_queue_dialogs.h"
#include "app/services/support_debug_service.h"
#include "app/theme/app_colors.h"
#include "app/ui/app_localizations_scope.h"
#include "app/ui/root_keys.h"
#include "platform/async/run_loop.h"
#include "platform/async/test_clock.h"
#include "platform/http/encoding.h"
#include "platform/ui/buttons.h"
#include "platform/ui/messenger.h"
#include "platform/ui/navigator.h"
#include "platform/ui/progress_indicator.h"
#include "tests/app/screens/main_window_fixture.h"
#include "tests/support/scripted_install_session.h"
#include "tests/support/stub_commands.h"

namespace orvanta::testing_support {
namespace {

namespace fs = std::filesystem;
namespace harness = testsupport::ui;
namespace ms = main_scaffold;
using namespace std::chrono_literals;
using ms::TaskPtr;

// The id fills both name and executable, and it comes back in the widget ids: toolStatus("git")
// leads to the row "install-queue-task-git". The title a user reads, such as "Git", is a separate
// argument to enqueue. A non-empty installLabel changes the running text of an install, as the
// RunningStart case expects.
DeveloperToolStatus toolStatus(const std::string& id, const std::string& installLabel = "") {
  DeveloperToolStatus status;
  status.name = id;
  status.executable = id;
  status.installLabel = installLabel;
  return status;
}

// Every step has the same label, "Schritt"; the tests here tell steps apart by what their scripts
// print and how they exit.
InstallStep bashStep(const std::string& script) { return {"Schritt", script}; }

// ---- Labels, colours and whether Cancel is offered ----

struct StatusCase {
  // Becomes the suffix of the test name through the generator lambda, so it must be unique in the
  // table and hold only letters, digits and underscores.
  const char* name;
  ToolInstallTaskStatus status;
  // A row that writes {} here value-initialises the enum to 0 and does not take this default, so
  // those rows count as installs only while install is the enumerator with value 0.
  ToolInstallOperation operation = ToolInstallOperation::install;
  std::string installLabel;
  // Passed on to the scripted session; false makes a session that has no cancel request. It
  // changes the expected result for a running task, as the two removal rows with an empty label
  // show.
  bool sessionCancels = true;
  std::string label;
  // The function itself, not its result: the test calls it while it runs, so filling this static
  // table calls no colour code.
  platform::ui::Color (*color)();
  bool cancellable;
};
// GoogleTest finds this by argument-dependent lookup and prints the case name in failure messages;
// without it, it would fall back to dumping the bytes of the struct.
void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.name; }

// The running rows pin an order of choice for the label. An uninstall gives "Removing…" even when
// the tool has a start label; an install with that label gives "Starting…", and one without it
// "Installing…". Colour follows the status alone, so all running rows expect the primary colour.
const StatusCase kStatusCases[] = {
    {"Queued", ToolInstallTaskStatus::queued, {}, "", true, "Queued", AppColors::textSecondary, true},
    {"Running", ToolInstallTaskStatus::running, {}, "", true, "Installing…", AppColors::primary,
     true},
    {"RunningStart", ToolInstallTaskStatus::running, {}, "Docker Desktop starten", true,
     "Starting…", AppColors::primary, true},
    {"RunningRemoval", ToolInstallTaskStatus::running, ToolInstallOperation::uninstall, "", true,
     "Removing…", AppColors::primary, true},
    {"RunningRemovalOfAStartTool", ToolInstallTaskStatus::running, ToolInstallOperation::uninstall,
     "Docker Desktop starten", true, "Removing…", AppColors::primary, true},
    // A running session without a cancel request cannot be stopped: no Cancel.
    {"RunningWithoutCancel", ToolInstallTaskStatus::running, ToolInstallOperation::uninstall, "",
     false, "Removing…", AppColors::primary, false},
    {"Success", ToolInstallTaskStatus::success, {}, "", true, "Completed", AppColors::success, false},
    {"Failure", ToolInstallTaskStatus::failure, {}, "", true, "Failed", AppColors::warning, false},
    {"Cancelled", ToolInstallTaskStatus::cancelled, {}, "", true, "Cancelled",
     AppColors::textSecondary, false},
};

class InstallTaskStatusTable : public ::testing::TestWithParam<StatusCase> {};

// Each case first drives a real queue into the wanted status with scripted sessions, then asks the
// three free functions about the resulting task. No window is needed.
TEST_P(InstallTaskStatusTable, LabelColourAndCancel) {
  const StatusCase& c = GetParam();
  platform::TestClock clock;
  testsupport::ScriptedSessions sessions(clock);
  ToolInstallQueueService queue(clock);
  const DeveloperToolStatus tool = toolStatus("docker", c.installLabel);
  // A session that runs until the test ends, and the task under test behind it or as it.
  const testsupport::ScriptedSession endless{{testsupport::sendAfter(1h, testsupport::success("-"))},
                                             c.sessionCancels};
  // The endless session waits on the test clock, which this test does not advance, so its hour
  // never passes and the task stays where the switch put it.
  TaskPtr task;
  switch (c.status) {
    case ToolInstallTaskStatus::queued:
    case ToolInstallTaskStatus::cancelled:
      // Git takes the running place first, which keeps Docker queued behind it. For the cancelled
      // case Docker is then cancelled while still waiting; its status is asserted below without
      // pumping, so this cancel has to take effect at once.
      queue.enqueue("Git", sessions.starter("git", endless), toolStatus("git"));
      task = queue.enqueue("Docker", sessions.starter("docker", endless), tool, c.operation);
      if (c.status == ToolInstallTaskStatus::cancelled) queue.cancel(task);
      break;
    case ToolInstallTaskStatus::running:
      // With an empty queue the task is expected to be running as soon as enqueue returns; nothing
      // is pumped before the status is asserted.
      task = queue.enqueue("Docker", sessions.starter("docker", endless), tool, c.operation);
      break;
    case ToolInstallTaskStatus::success:
    case ToolInstallTaskStatus::failure: {
      // The last event of the session decides the outcome, so success and failure share the rest
      // of the setup.
      const ToolInstallProgress last = c.status == ToolInstallTaskStatus::success
                                           ? testsupport::success("fertig")
                                           : testsupport::failure("kaputt");
      task = queue.enqueue("Docker", sessions.starter("docker", {{testsupport::sendAfter(0ms, last)}}),
                           tool, c.operation);
      // Even an event with a delay of 0 ms arrives through the run loop, so the loop has to be
      // pumped before the task can finish.
      ASSERT_TRUE(platform::pumpUntil([&] { return task->isFinished(); }, 5s));
      break;
    }
  }
  // Stops here if the setup missed the wanted status, as the checks below would then compare
  // against the wrong row of the table.
  ASSERT_EQ(task->status(), c.status);
  const std::vector<std::string> english{"en"};
  // The expected labels are English, so the language is set explicitly and does not depend on the
  // machine running the test.
  useAppLocalizationsFor(english);
  EXPECT_EQ(ms::installTaskStatusLabel(currentAppLocalizations(), *task), c.label);
  EXPECT_EQ(ms::installTaskStatusColor(task->status()), c.color());
  EXPECT_EQ(ms::installTaskCancellable(*task), c.cancellable);
}

INSTANTIATE_TEST_SUITE_P(All, InstallTaskStatusTable, ::testing::ValuesIn(kStatusCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- The dialogs in the main window ----

class InstallQueueDialogTest : public MainWindowFixture {
 protected:
  // The base class comes first because dir is needed for the stubs. A skip in the base only
  // returns from its own SetUp, hence the check before going on; stubs then stays null.
  void SetUp() override {
    MainWindowFixture::SetUp();
    if (IsSkipped()) return;
    stubs = std::make_unique<testsupport::StubCommands>(dir / "bin", dir / "calls");
  }

  // Taken from the injector, so it is the queue the window and its dialogs follow: a task added
  // here turns up in an open dialog.
  ToolInstallQueueService& queue() { return di.get<ToolInstallQueueService>(); }

  // Tasks running real sessions (the PATH holds only the stubs): git exits 1 after a line, docker
  // runs until cancelled (writing its process group), code prints and ends.
  void defineSteps() {
    // The printed line matters beyond this log: the help test looks for "- Lade Git" in the mail
    // body.
    installSteps["git"] = {bashStep("echo 'Lade Git'; exit 1")};
    // waitForSleeperGroup reads the process group this step writes, so a test that calls it must
    // have this task started.
    installSteps["docker"] = {sleeperStep()};
    installSteps["code"] = {bashStep("echo eins; echo zwei")};
  }
  // The tool is looked up when the queue calls the starter, not when the task is added.
  // installSteps must therefore be filled before the task can start, and the fixture, captured
  // through this, must outlive it.
  TaskPtr enqueue(const std::string& id, const std::string& name) {
    return queue().enqueue(name, [this, id] { return workspace().installTool(id); },
                           toolStatus(id));
  }

  // Gives null when no such widget exists, as a dynamic_cast of null is null. Look the dialog up
  // again after each pump that may close it and do not keep the pointer.
  static ms::InstallQueueDialog* queueDialog() {
    return dynamic_cast<ms::InstallQueueDialog*>(harness::findById("install-queue-dialog"));
  }
  static ms::InstallTaskDetailDialog* detailDialog() {
    return dynamic_cast<ms::InstallTaskDetailDialog*>(harness::findById("install-task-dialog"));
  }
  // An empty result covers three cases: no widget with the id, a widget that is not a Button, and
  // a button that is not showing.
  static std::string buttonText(const std::string& id) {
    auto* button = dynamic_cast<platform::ui::Button*>(harness::findById(id));
    return button && harness::isShowing(*button) ? button->text() : "";
  }
  // Answers the cancel question once it takes clicks.
  static bool confirmCancel(bool confirm) {
    const std::string id = confirm ? "install-cancel-confirm" : "install-cancel-back";
    // The condition itself clicks. The && holds the click back until the button shows, and the
    // first click that succeeds ends the pumping, so the question is answered once.
    return harness::pumpUntil([&] { return shows(id) && harness::clickById(id); });
  }
  // An ASSERT that fails in here returns from this helper only, not from the calling test. The
  // close button serves as the sign that the dialog is up.
  void openDetailsOf(const TaskPtr& task) {
    spawn(state().devSetup().openInstallTaskDetails(task));
    ASSERT_TRUE(harness::pumpUntil([] { return detailDialog() && shows("install-task-close"); }));
  }
  fs::path supportFolder() const { return homeDirectory() / ".config" / "orvanta" / "support"; }
  std::vector<fs::path> reports() const {
    std::vector<fs::path> files;
    // Iterating a missing directory would throw, so a folder not yet created counts as no reports.
    // The order of the result is unspecified, which is harmless while tests expect a single file.
    if (!fs::is_directory(supportFolder())) return files;
    for (const auto& entry : fs::directory_iterator(supportFolder())) files.push_back(entry.path());
    return files;
  }
  // Opens the detail dialog of a failed task.
  TaskPtr failedTaskDetails() {
    defineSteps();
    TaskPtr task = enqueue("git", "Git");
    // EXPECT is used because the ASSERT macros return without a value and do not compile in a
    // function that returns a TaskPtr. After a failure the helper carries on.
    EXPECT_TRUE(harness::pumpUntil([&] { return task->isFinished(); }, 10s));
    // The main window's notice of the failure goes first: the snack bars below are the dialog's.
    EXPECT_TRUE(harness::pumpUntil([] { return snackBarText() == "Git could not be installed.\nOpen"; }));
    rootScaffoldMessengerKey.currentState()->removeCurrentSnackBar();
    openDetailsOf(task);
    return task;
  }

  // Built in SetUp, since it needs the fixture's directory, and null until then.
  std::unique_ptr<testsupport::StubCommands> stubs;
};

TEST_F(InstallQueueDialogTest, EmptyQueueShowsThePanelAndNoClearButton) {
  showHomeWithSnapshot();
  // Spawned so that the test can go on and work with the dialog while it is open.
  spawn(state().devSetup().openInstallQueueDialog());
  ASSERT_TRUE(harness::pumpUntil([] { return shows("install-queue-empty"); }));
  EXPECT_EQ(textById("install-queue-empty"), "Nothing is being downloaded or installed right now.");
  EXPECT_FALSE(shows("install-queue-clear-finished"));
  ASSERT_TRUE(harness::clickById("install-queue-close"));
  EXPECT_TRUE(harness::pumpUntil([] { return !queueDialog(); }));
}

// The dialog is opened on an empty queue before any task exists, so every row seen below has come
// from a live update. Docker goes in first and blocks Git, which lets one run show the queued,
// running, cancelled and failed states.
TEST_F(InstallQueueDialogTest, FollowsTheQueueLiveCancelsAfterTheQuestionAndClearsFinished) {
  showHomeWithSnapshot();
  defineSteps();
  spawn(state().devSetup().openInstallQueueDialog());
  ASSERT_TRUE(harness::pumpUntil([] { return shows("install-queue-empty"); }));

  // The order matters: the sleeper holds the running place until it is cancelled, and only then
  // can Git start and fail.
  TaskPtr sleeper = enqueue("docker", "Docker");
  TaskPtr failing = enqueue("git", "Git");
  // The new tasks appear: one running with its bar and Cancel, one queued with Cancel.
  ASSERT_TRUE(harness::pumpUntil([] { return shows("install-queue-task-git"); }));
  EXPECT_EQ(textById("install-queue-task-docker-status"), "Installing…");
  EXPECT_TRUE(shows("install-queue-task-docker-progress"));
  EXPECT_TRUE(shows("install-queue-task-docker-cancel"));
  EXPECT_FALSE(shows("install-queue-task-docker-remove"));
  EXPECT_EQ(textById("install-queue-task-git-status"), "Queued");
  EXPECT_FALSE(shows("install-queue-task-git-progress"));
  EXPECT_FALSE(shows("install-queue-task-git-message"));
  EXPECT_FALSE(shows("install-queue-clear-finished"));
  // The running row follows its log.
  ASSERT_TRUE(harness::pumpUntil([] { return textById("install-queue-task-docker-message") == "Warte"; }));
  // Read while the task still runs, because the number is needed after the cancel to see that the
  // whole group has gone.
  const pid_t group = waitForSleeperGroup();
  ASSERT_GT(group, 0);

  // Back leaves the task alone; confirming cancels it and its processes end.
  ASSERT_TRUE(harness::clickById("install-queue-task-docker-cancel"));
  ASSERT_TRUE(confirmCancel(false));
  // Gives a cancel sent by mistake time to show; checking at once would pass even if Back had
  // cancelled the task.
  harness::pumpFor(200ms);
  EXPECT_EQ(sleeper->status(), ToolInstallTaskStatus::running);
  ASSERT_TRUE(harness::clickById("install-queue-task-docker-cancel"));
  ASSERT_TRUE(confirmCancel(true));
  ASSERT_TRUE(harness::pumpUntil([&] { return sleeper->isFinished(); }, 10s));
  EXPECT_EQ(sleeper->status(), ToolInstallTaskStatus::cancelled);
  // Waited for separately, as the finished status of the task and the end of its processes are two
  // events.
  EXPECT_TRUE(harness::pumpUntil([&] { return groupGone(group); }, 6s));

  // The failing task runs next and fails; both rows are finished with Remove, "Clear finished".
  ASSERT_TRUE(harness::pumpUntil([&] { return failing->isFinished(); }, 10s));
  // The task can be finished before its row has been rebuilt, so the test waits for the text on
  // the row as well before it reads the rest.
  ASSERT_TRUE(harness::pumpUntil([] { return textById("install-queue-task-git-status") == "Failed"; }));
  EXPECT_EQ(textById("install-queue-task-docker-status"), "Cancelled");
  EXPECT_TRUE(shows("install-queue-task-git-remove"));
  EXPECT_FALSE(shows("install-queue-task-git-cancel"));
  EXPECT_FALSE(shows("install-queue-task-git-progress"));
  EXPECT_TRUE(shows("install-queue-clear-finished"));
  // To a screen reader: each Remove names its task, and each task says its state.
  const auto accessible = [](const std::string& id) {
    // The accessible object belongs to the widget and is not to be released here. The lookup is
    // dereferenced unchecked, so the id must name an existing widget.
    return gtk_widget_get_accessible(harness::findById(id)->gobj());
  };
  EXPECT_STREQ(atk_object_get_name(accessible("install-queue-task-git-remove")), "Remove: Git");
  EXPECT_STREQ(atk_object_get_name(accessible("install-queue-task-docker-remove")),
               "Remove: Docker");
  EXPECT_STREQ(atk_object_get_name(accessible("install-queue-task-git")), "Git");
  // The state and the time it ended, on the row and on its Remove.
  for (const char* id : {"install-queue-task-git", "install-queue-task-git-remove"}) {
    // The time comes from the real run, so only its form is checked. MatchesRegex has to match the
    // whole text, for example "Failed, 14:03:27"; anything before or after it fails.
    EXPECT_THAT(atk_object_get_description(accessible(id)),
                ::testing::MatchesRegex("Failed, [0-9]{2}:[0-9]{2}:[0-9]{2}"))
        << id;
  }
  EXPECT_THAT(atk_object_get_description(accessible("install-queue-task-docker")),
              ::testing::MatchesRegex("Cancelled, [0-9]{2}:[0-9]{2}:[0-9]{2}"));
  // Waits until the window has drawn its current state, so that the picture does not show an older
  // frame.
  harness::waitForFrame(window->window());
  EXPECT_TRUE(harness::saveScreenshot(window->window(), screenshotPath("install_queue_light")));

  // Remove takes one; "Clear finished" the rest.
  ASSERT_TRUE(harness::clickById("install-queue-task-docker-remove"));
  ASSERT_TRUE(harness::pumpUntil([] { return !shows("install-queue-task-docker"); }));
  // Only Git is left, which shows that Remove reached the queue and did not just hide the row.
  EXPECT_EQ(queue().tasks().size(), 1u);
  ASSERT_TRUE(harness::clickById("install-queue-clear-finished"));
  EXPECT_TRUE(harness::pumpUntil([] { return shows("install-queue-empty"); }));
  EXPECT_TRUE(queue().tasks().empty());
}

// Compares two counters: the dialog's builds must stand still while the log grows, and the row's
// builds must stay below the number of lines.
TEST_F(InstallQueueDialogTest, RowsRebuildOnTheirTaskAndTheListOnlyOnTheQueue) {
  showHomeWithSnapshot();
  // Twenty lines in one burst: the row follows them, the list is not rebuilt for them.
  installSteps["code"] = {bashStep("for i in {1..20}; do echo \"Zeile $i\"; done; /bin/sleep 30")};
  TaskPtr task = enqueue("code", "VS Code");
  spawn(state().devSetup().openInstallQueueDialog());
  ASSERT_TRUE(harness::pumpUntil([] { return shows("install-queue-task-code"); }));
  // The baseline is taken once the row is there, so the list build that added it is not counted
  // against the log lines.
  const int listBuilds = queueDialog()->builds();
  ASSERT_TRUE(harness::pumpUntil([] { return textById("install-queue-task-code-message") == "Zeile 20"; }));
  EXPECT_EQ(queueDialog()->builds(), listBuilds);
  auto* row = dynamic_cast<ms::InstallQueueTaskRow*>(harness::findById("install-queue-task-code"));
  ASSERT_TRUE(row);
  // One first build plus one for each of the 20 lines would make 21, so any smaller number means
  // that lines of the burst shared a rebuild.
  EXPECT_LT(row->builds(), 21);
  // The script would sleep for another 30 s; cancelling and waiting for the end keeps its shell
  // from running on past the test.
  queue().cancel(task);
  EXPECT_TRUE(harness::pumpUntil([&] { return task->isFinished(); }, 10s));
}

// The task has already failed when the list opens, so the row stands still while it is clicked.
// Both halves are checked: the detail dialog comes up and the list goes away.
TEST_F(InstallQueueDialogTest, TappingARowClosesTheListAndOpensTheTask) {
  showHomeWithSnapshot();
  defineSteps();
  TaskPtr task = enqueue("git", "Git");
  ASSERT_TRUE(harness::pumpUntil([&] { return task->isFinished(); }, 10s));
  spawn(state().devSetup().openInstallQueueDialog());
  ASSERT_TRUE(harness::pumpUntil([] { return shows("install-queue-task-git"); }));
  ASSERT_TRUE(harness::click(*harness::findById("install-queue-task-git")));
  ASSERT_TRUE(harness::pumpUntil([] { return detailDialog() && shows("install-task-close"); }));
  EXPECT_TRUE(harness::pumpUntil([] { return !queueDialog(); }));
  EXPECT_EQ(textById("install-task-status"), "Failed");
}

// Uses two tasks so that one dialog can be seen for a waiting task and then for a running one; the
// second part cancels from inside the dialog and expects it to stay open.
TEST_F(InstallQueueDialogTest, QueuedTaskDetailsThenCancelKeepsTheDialogOpen) {
  showHomeWithSnapshot();
  defineSteps();
  TaskPtr sleeper = enqueue("docker", "Docker");
  TaskPtr queued = enqueue("code", "VS Code");
  openDetailsOf(queued);
  EXPECT_EQ(textById("install-task-status"), "Queued");
  EXPECT_FALSE(shows("install-task-progress"));
  // A waiting task has sent no progress yet, so a placeholder stands in for its message, and there
  // is no log to toggle.
  EXPECT_EQ(textById("install-task-message"), "Preparing installation…");
  EXPECT_FALSE(shows("install-task-log-toggle"));
  EXPECT_FALSE(shows("install-task-help"));
  EXPECT_TRUE(shows("install-task-cancel"));

  // The running sleeper: the question, then the dialog shows it ending without Cancel.
  ASSERT_TRUE(harness::clickById("install-task-close"));
  // The dialog is found by its id, so the first one has to be gone before the next is opened;
  // otherwise the wait in openDetailsOf could be met by the old one.
  ASSERT_TRUE(harness::pumpUntil([] { return !detailDialog(); }));
  openDetailsOf(sleeper);
  const pid_t group = waitForSleeperGroup();
  ASSERT_TRUE(harness::pumpUntil([] { return shows("install-task-progress"); }));
  EXPECT_EQ(textById("install-task-status"), "Installing…");
  ASSERT_TRUE(harness::clickById("install-task-cancel"));
  ASSERT_TRUE(confirmCancel(true));
  ASSERT_TRUE(harness::pumpUntil([] { return textById("install-task-status") == "Cancelled"; }, 10s));
  EXPECT_TRUE(detailDialog());
  EXPECT_FALSE(shows("install-task-cancel"));
  EXPECT_FALSE(shows("install-task-progress"));
  EXPECT_TRUE(harness::pumpUntil([&] { return groupGone(group); }, 6s));
  // The end of the sleeper lets the queue move on to this task, which the test no longer needs.
  queue().cancel(queued);
}

TEST_F(InstallQueueDialogTest, NoCancelForARunningSessionThatCannotStop) {
  showHomeWithSnapshot();
  // This runs on the system clock, so the 0 ms event arrives while the loop is pumped, and the
  // final event 60 s later stays far off during the checks.
  testsupport::ScriptedSessions sessions(platform::systemClock());
  // The false at the end of the session takes away its cancel request. The task is running, so a
  // Cancel button could only be missing because of that.
  TaskPtr removal = queue().enqueue(
      "Orvanta Extension",
      sessions.starter("extension", {{testsupport::sendAfter(0ms, testsupport::running("Entferne")),
                                      testsupport::sendAfter(60s, testsupport::success("-"))},
                                     false}),
      toolStatus("orvanta-extension"), ToolInstallOperation::uninstall);
  openDetailsOf(removal);
  ASSERT_TRUE(harness::pumpUntil([] { return textById("install-task-message") == "Entferne"; }));
  EXPECT_EQ(textById("install-task-status"), "Removing…");
  EXPECT_FALSE(shows("install-task-cancel"));
  ASSERT_TRUE(harness::clickById("install-task-close"));
  spawn(state().devSetup().openInstallQueueDialog());
  // The row is found by the tool's id, "orvanta-extension", and not by the display name given to
  // enqueue.
  ASSERT_TRUE(harness::pumpUntil([] { return shows("install-queue-task-orvanta-extension"); }));
  EXPECT_FALSE(shows("install-queue-task-orvanta-extension-cancel"));
}

// A task that starts while the list is open offers Cancel from its start, and the cancel reaches
// it: its processes end.
class TaskStartingUnderTheList : public InstallQueueDialogTest,
                                 public ::testing::WithParamInterface<platform::ui::ThemeMode> {};

// Opens the list first and adds the task afterwards, in both themes, so the Cancel button must
// come with the live update.
TEST_P(TaskStartingUnderTheList, OffersCancelAndTheCancelReachesIt) {
  showHomeWithSnapshot(GetParam());
  defineSteps();
  spawn(state().devSetup().openInstallQueueDialog());
  ASSERT_TRUE(harness::pumpUntil([] { return shows("install-queue-empty"); }));
  TaskPtr sleeper = enqueue("docker", "Docker");
  ASSERT_TRUE(harness::pumpUntil(
      [] { return textById("install-queue-task-docker-status") == "Installing…"; }));
  // Checked without pumping again: Cancel has to be there in the same state of the row that first
  // says "Installing…".
  EXPECT_TRUE(shows("install-queue-task-docker-cancel"));
  savePicture(std::string("install-queue-running-") +
              (GetParam() == platform::ui::ThemeMode::dark ? "dark" : "light"));
  const pid_t group = waitForSleeperGroup();
  // The check must come before kill is used below: for 0, kill addresses the caller's own process
  // group, so it could never report ESRCH. Signal 0 sends nothing and only tests whether the
  // process exists. A zombie still exists, which is why ESRCH also shows that the shell was
  // reaped.
  ASSERT_GT(group, 0);
  ASSERT_TRUE(harness::clickById("install-queue-task-docker-cancel"));
  ASSERT_TRUE(confirmCancel(true));
  ASSERT_TRUE(harness::pumpUntil([&] { return sleeper->isFinished(); }, 10s));
  EXPECT_EQ(sleeper->status(), ToolInstallTaskStatus::cancelled);
  // The step's shell (the group's leader, which would wait 30 s) has ended and been reaped.
  EXPECT_TRUE(harness::pumpUntil([&] { return kill(group, 0) != 0 && errno == ESRCH; }));
  EXPECT_TRUE(harness::pumpUntil([] { return shows("install-queue-task-docker-remove"); }));
  EXPECT_FALSE(shows("install-queue-task-docker-cancel"));
}

INSTANTIATE_TEST_SUITE_P(Themes, TaskStartingUnderTheList, bothThemes(), themeName);

// The Docker Desktop banner shows while the task waits for it and runs, not after its end, also
// when the request stays pending: a final event that carries it, a stream that ends without one.
class DockerDesktopBannerTest : public InstallQueueDialogTest,
                                public ::testing::WithParamInterface<platform::ui::ThemeMode> {};

// Runs both endings one after the other in the same window. The test clock sends the events, so
// the state before, during and after the wait can each be checked at a fixed point.
TEST_P(DockerDesktopBannerTest, ShowsOnlyWhileTheTaskRuns) {
  showHomeWithSnapshot(GetParam());
  const std::string theme = GetParam() == platform::ui::ThemeMode::dark ? "dark" : "light";
  // The picture names carry the theme but not the ending, so a second round would write the same
  // files again; only the first ending is pictured.
  bool pictured = false;
  platform::TestClock clock;
  testsupport::ScriptedSessions sessions(clock);
  const std::string docker = kDockerDesktopConfirmAction;
  const auto waiting =
      testsupport::progress(DeveloperToolInstallState::running, "Warte auf Docker Desktop", docker);
  // Both scripts ask for Docker Desktop after 10 ms and end after another 10 ms. The first repeats
  // the request in its failure event; the second simply stops after a running event, and the task
  // is still expected to end as failed.
  const std::pair<const char*, std::vector<testsupport::ScriptedSessionStep>> endings[] = {
      {"final event with the request",
       {testsupport::sendAfter(10ms, waiting),
        testsupport::sendAfter(10ms,
                               testsupport::progress(DeveloperToolInstallState::failure,
                                                     "Docker Desktop antwortet nicht", docker))}},
      {"no final event",
       {testsupport::sendAfter(10ms, waiting),
        testsupport::sendAfter(10ms, testsupport::running("Warte weiter"))}},
  };
  auto bannerShown = [] {
    // The search starts at the dialog, so a banner elsewhere in the window does not count. With no
    // dialog open the answer is false.
    Gtk::Widget* dialog = detailDialog();
    Gtk::Widget* banner =
        dialog ? harness::findById(*dialog, "docker-desktop-waiting-banner") : nullptr;
    return banner && harness::isShowing(*banner);
  };
  // The window's own confirmations of the request, closed as they come.
  auto closeConfirmations = [] {
    // Clicks whenever the close button shows and ends once the window reports no open
    // confirmation. If none is open it returns in the first round, so it can be called without
    // knowing whether one came up.
    return harness::pumpUntil([] {
      if (shows("docker-desktop-confirm-close")) harness::clickById("docker-desktop-confirm-close");
      return !state().devSetup().dockerDesktopDialogOpen();
    });
  };
  // The name goes into the trace, so a failed check tells which ending it belongs to.
  for (const auto& [name, steps] : endings) {
    SCOPED_TRACE(name);
    TaskPtr task =
        queue().enqueue("Docker", sessions.starter(name, {.steps = steps}), toolStatus("docker"));
    openDetailsOf(task);
    EXPECT_FALSE(bannerShown());
    // At 0 ms nothing had been sent, so the banner was absent; this step delivers the request and
    // brings it up.
    clock.advance(10ms);
    ASSERT_TRUE(harness::pumpUntil(bannerShown));
    ASSERT_TRUE(closeConfirmations());
    if (!pictured) savePicture("install-task-docker-waiting-" + theme);
    // Reaches 20 ms, where the last scripted event is sent and the session ends.
    clock.advance(10ms);
    ASSERT_TRUE(harness::pumpUntil([&] { return task->isFinished(); }));
    // The request must still be pending here, or the missing banner below would prove nothing: it
    // has to be hidden because the task ended, not because the request was cleared.
    ASSERT_EQ(task->pendingUserAction(), std::optional<std::string>(docker));
    ASSERT_TRUE(harness::pumpUntil([] { return textById("install-task-status") == "Failed"; }));
    EXPECT_FALSE(bannerShown());
    if (!pictured) savePicture("install-task-docker-ended-" + theme);
    pictured = true;
    // The final event of the first ending carries the request again, so another confirmation may
    // be open over the detail dialog.
    ASSERT_TRUE(closeConfirmations());
    ASSERT_TRUE(harness::clickById("install-task-close"));
    ASSERT_TRUE(harness::pumpUntil([] { return !detailDialog(); }));
    // Takes the finished task out, so the next ending starts with no earlier Docker task in the
    // queue.
    queue().remove(task);
  }
}

INSTANTIATE_TEST_SUITE_P(Themes, DockerDesktopBannerTest, bothThemes(), themeName);

class FailedTaskDetailTest : public InstallQueueDialogTest,
                             public ::testing::WithParamInterface<platform::ui::ThemeMode> {};

// A failed task opens with its log already visible, unlike the running one in
// RunningTaskLogAppendsAsItArrives, so the toggle is tested from hiding to showing.
TEST_P(FailedTaskDetailTest, ShowsItsLogAndTheToggleHidesIt) {
  const bool dark = GetParam() == platform::ui::ThemeMode::dark;
  showHomeWithSnapshot(GetParam());
  TaskPtr task = failedTaskDetails();
  harness::waitForFrame(window->window());
  EXPECT_TRUE(harness::saveScreenshot(
      window->window(), screenshotPath(dark ? "install_task_failed_dark" : "install_task_failed_light")));
  EXPECT_EQ(textById("install-task-status"), "Failed");
  EXPECT_FALSE(shows("docker-desktop-waiting-banner"));
  EXPECT_TRUE(shows("install-task-help"));
  EXPECT_FALSE(shows("install-task-reveal"));
  EXPECT_TRUE(shows("install-task-log"));
  // One row for each log entry; the size is read from the task, so lines the installer adds itself
  // need no fixed number here.
  EXPECT_EQ(harness::findAllById("install-task-log-entry").size(), task->log().size());
  EXPECT_EQ(buttonText("install-task-log-toggle"), "Hide installation log");

  ASSERT_TRUE(harness::clickById("install-task-log-toggle"));
  harness::pumpFor(50ms);
  EXPECT_FALSE(shows("install-task-log"));
  // Checks the dialog's own state next to the widget, so a log that is merely out of view would
  // not pass.
  EXPECT_FALSE(detailDialog()->showLog());
  EXPECT_EQ(buttonText("install-task-log-toggle"),
            "Show installation log (" + std::to_string(task->log().size()) + ")");
  ASSERT_TRUE(harness::clickById("install-task-log-toggle"));
  harness::pumpFor(50ms);
  EXPECT_TRUE(shows("install-task-log"));
}

INSTANTIATE_TEST_SUITE_P(Themes, FailedTaskDetailTest, bothThemes(), themeName);

TEST_F(InstallQueueDialogTest, RunningTaskLogAppendsAsItArrives) {
  showHomeWithSnapshot();
  installSteps["code"] = {bashStep("for i in {1..30}; do echo \"Zeile $i\"; done; echo drei; /bin/sleep 30")};
  // Made low before the dialog opens, so that 32 log rows cannot fit and the height limit below
  // comes into play.
  window->window().resize(900, 420);
  TaskPtr task = enqueue("code", "VS Code");
  openDetailsOf(task);
  // "drei" is the last line printed, so once it is the message, the lines before it have arrived
  // and the counts are final. The sleep after it keeps the task running.
  ASSERT_TRUE(harness::pumpUntil([] { return textById("install-task-message") == "drei"; }));
  // Started, 31 lines: the toggle counts 32, the log stays hidden until asked for.
  EXPECT_EQ(buttonText("install-task-log-toggle"), "Show installation log (32)");
  EXPECT_FALSE(shows("install-task-log"));
  ASSERT_TRUE(harness::clickById("install-task-log-toggle"));
  ASSERT_TRUE(harness::pumpUntil([] { return shows("install-task-log"); }));
  EXPECT_EQ(harness::findAllById("install-task-log-entry").size(), 32u);
  EXPECT_EQ(buttonText("install-task-log-toggle"), "Hide installation log");
  // In a low window the dialog keeps 48 px free and the log gives up height.
  harness::waitForFrame(window->window());
  EXPECT_LE(detailDialog()->get_allocated_height(), window->window().get_allocated_height() - 48);
  // A lower bound as well: giving up height must not collapse the dialog. With a window height of
  // 420 the two checks allow more than 200 and at most 372.
  EXPECT_GT(detailDialog()->get_allocated_height(), 200);
  queue().cancel(task);
  ASSERT_TRUE(harness::pumpUntil([] { return textById("install-task-status") == "Cancelled"; }, 10s));
  // The cancel's line joins the rows already there.
  EXPECT_EQ(harness::findAllById("install-task-log-entry").size(), task->log().size());
}

// Checks the two guards against a double press, then takes the single draft apart to see that its
// subject, report path and log lines arrived.
TEST_F(InstallQueueDialogTest, GetHelpTwiceWritesOneReportAndOneDraft) {
  showHomeWithSnapshot();
  TaskPtr task = failedTaskDetails();
  ASSERT_TRUE(harness::clickById("install-task-get-help"));
  // The second press finds the button disabled and the handler busy.
  EXPECT_FALSE(harness::clickById("install-task-get-help"));
  // Calls the handler directly, past the disabled button, so that its own busy check has to turn
  // the second request away.
  spawn(detailDialog()->handleGetHelp());
  ASSERT_TRUE(harness::pumpUntil([] { return shows("install-task-reveal"); }));
  ASSERT_TRUE(harness::pumpUntil([] { return !detailDialog()->helpBusy(); }));
  // Leaves time for a second report or draft to turn up, as the counts below would otherwise be
  // taken too early.
  harness::pumpFor(100ms);

  ASSERT_EQ(reports().size(), 1u);
  const fs::path report = reports().front();
  EXPECT_EQ(detailDialog()->debugFilePath(), report.string());
  const std::vector<std::string> urls = openedUrls();
  ASSERT_EQ(urls.size(), 1u);
  const std::string& url = urls.front();
  const std::string prefix = "mailto:" + di.get<SupportDebugService>().supportEmail() + "?";
  // A fatal check, because the substr below cuts by the length of this prefix and would give
  // nonsense for another address or scheme.
  ASSERT_EQ(url.rfind(prefix, 0), 0u) << url;
  const std::string query = url.substr(prefix.size());
  const size_t bodyAt = query.find("&body=");
  // Must hold before bodyAt is used in the arithmetic below, since npos would wrap around.
  ASSERT_NE(bodyAt, std::string::npos);
  ASSERT_EQ(query.rfind("subject=", 0), 0u);
  // Cuts by fixed lengths, 8 for "subject=" and 6 for "&body=". For "subject=Hi&body=Yo" bodyAt is
  // 10, so the subject is substr(8, 2), "Hi", and the body substr(16), "Yo". Decoding comes after
  // the cut, so an encoded ampersand cannot be taken for the separator.
  const std::string subject = platform::http::percentDecode(query.substr(8, bodyAt - 8));
  const std::string body = platform::http::percentDecode(query.substr(bodyAt + 6));
  EXPECT_NE(subject.find("Git"), std::string::npos) << subject;
  // The draft is in German although the labels on screen are English, so this text does not follow
  // the language of the window.
  EXPECT_NE(body.find("bei der Installation von \"Git\""), std::string::npos) << body;
  // The line breaks on both sides require the path to stand alone on its line.
  EXPECT_NE(body.find("\n" + report.string() + "\n"), std::string::npos) << body;
  EXPECT_NE(body.find("- Lade Git\n"), std::string::npos) << body;
  EXPECT_EQ(snackBarText(), "");
}

struct HelpFailureCase {
  const char* name;
  OpenerAnswer opener;
  // Picks which half fails: true makes writing the report fail, false leaves it working so that
  // only the opener can go wrong.
  bool supportFolderIsAFile;
  std::string snackBar;
  // Whether the button for the file manager is expected; that depends on the report having been
  // written, not on the mail program.
  bool reveal;
};
void PrintTo(const HelpFailureCase& c, std::ostream* os) { *os << c.name; }

class InstallHelpFailureTest : public InstallQueueDialogTest,
                               public ::testing::WithParamInterface<HelpFailureCase> {};

TEST_P(InstallHelpFailureTest, ShowsItsText) {
  const HelpFailureCase& c = GetParam();
  openerAnswer = c.opener;
  showHomeWithSnapshot();
  if (c.supportFolderIsAFile) {
    fs::create_directories(supportFolder().parent_path());
    // A regular file at the folder's path blocks creating the folder or anything in it, and does
    // so whatever rights the user running the test has.
    std::ofstream(supportFolder()) << "kein Ordner";
  }
  failedTaskDetails();
  ASSERT_TRUE(harness::clickById("install-task-get-help"));
  // The click has already made the dialog busy, so this waits for the whole attempt to end before
  // the button and the opened links are checked.
  ASSERT_TRUE(harness::pumpUntil([] { return !detailDialog()->helpBusy(); }));
  EXPECT_TRUE(harness::pumpUntil([&] { return snackBarText() == c.snackBar; }));
  EXPECT_EQ(shows("install-task-reveal"), c.reveal);
  // Without a report no draft is attempted. An opener that refuses or fails has still been handed
  // its one link.
  EXPECT_EQ(openedUrls().size(), c.supportFolderIsAFile ? 0u : 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InstallHelpFailureTest,
    ::testing::Values(
        HelpFailureCase{"OpenerRefuses", OpenerAnswer::refused, false,
                        "The email app could not be opened.", true},
        // An opener that fails is one that could not open the draft; the report was written.
        HelpFailureCase{"OpenerFails", OpenerAnswer::error, false,
                        "The email app could not be opened.", true},
        HelpFailureCase{"SupportFolderIsAFile", OpenerAnswer::opened, true,
                        "The debug file could not be created.", false}),
    [](const auto& info) { return std::string(info.param.name); });

// The parameter is the exit code of the stubbed xdg-open, the only thing in which the two runs
// differ.
class RevealDebugFileTest : public InstallQueueDialogTest,
                            public ::testing::WithParamInterface<int> {};

TEST_P(RevealDebugFileTest, RevealsTheFolderOrSaysItCouldNot) {
  const int exitCode = GetParam();
  stubs->add("xdg-open", {.exitCode = exitCode});
  showHomeWithSnapshot();
  failedTaskDetails();
  ASSERT_TRUE(harness::clickById("install-task-get-help"));
  ASSERT_TRUE(harness::pumpUntil([] { return shows("install-task-reveal"); }));
  ASSERT_TRUE(harness::pumpUntil([] { return !detailDialog()->helpBusy(); }));
  ASSERT_TRUE(harness::clickById("install-task-reveal"));
  // The command runs as a process of its own, so its recorded call has to be waited for before the
  // arguments are read.
  ASSERT_TRUE(stubs->waitForCalls("xdg-open", 1));
  // The folder is passed, not the report file, and the recorded arguments leave out the command's
  // own name.
  EXPECT_EQ(stubs->calls("xdg-open")[0].argv, (std::vector<std::string>{supportFolder().string()}));
  if (exitCode == 0) {
    // An absent message can only be shown by waiting: 300 ms lets one that comes after the
    // command's end appear.
    harness::pumpFor(300ms);
    EXPECT_EQ(snackBarText(), "");
  } else {
    EXPECT_TRUE(harness::pumpUntil([] {
      return snackBarText() == "The debug file could not be shown in the file manager.";
    }));
  }
}

INSTANTIATE_TEST_SUITE_P(ExitCodes, RevealDebugFileTest, ::testing::Values(0, 1));

}  // namespace
}  // namespace orvanta::testing_support
