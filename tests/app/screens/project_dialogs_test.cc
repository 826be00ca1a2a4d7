// The dialogs the project actions open: the progress of a session, the missing tools and the
// project membership, shown in the real root view.

#include <gtkmm/label.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/screens/main_scaffold/common/dialogs.h"
#include "app/ui/root_keys.h"
#include "platform/async/test_clock.h"
#include "platform/ui/buttons.h"
#include "platform/ui/icon.h"
#include "platform/ui/navigator.h"
#include "tests/app/screens/projects_fixture.h"
#include "tests/support/scripted_install_session.h"

namespace orvanta::testing_support {
namespace {

namespace harness = testsupport::ui;
namespace ms = main_scaffold;
using namespace std::chrono_literals;
using platform::Future;
using State = DeveloperToolInstallState;

// Fields not set here keep their defaults, so such an event carries no confirm action. Leaving out
// `steps` sends an empty list, which the dialog takes as "no news" and not as "no steps".
ToolInstallProgress event(State state, std::string message,
                          std::vector<InstallProgressStep> steps = {}) {
  ToolInstallProgress progress;
  progress.state = state;
  progress.message = std::move(message);
  progress.steps = std::move(steps);
  return progress;
}

// The helpers look widgets up by id in the live window and hold no state of their own. A test
// therefore has to wait for one dialog to disappear before it opens the next, or a lookup could
// still find the old one.
class ProjectDialogsTest : public ProjectsFixture {
 protected:
  void SetUp() override {
    ProjectsFixture::SetUp();
    // A skip in the base SetUp only returns from that function, so it has to be asked for here.
    // Without the check the home screen would be opened in a test that is already skipped.
    if (IsSkipped()) return;
    showHomeWithSnapshot();
  }

  // Shows the progress dialog over `session`; the answer lands in `answer` when it closes.
  Future<std::optional<bool>> showProgress(ToolInstallSession session) {
    // The builder shares ownership of the session, so the session lives as long as the builder
    // does, even if that is longer than this call.
    auto shared = std::make_shared<ToolInstallSession>(std::move(session));
    // The builder writes to this local by reference, so it has to run before showDialog returns;
    // the expectation below checks that. EventSequences relies on it too, as it reads the message
    // right after this call without pumping.
    ms::InstallToolDialog* shown = nullptr;
    platform::ui::DialogOptions options;
    // A click beside the dialog must not answer it. The answer then comes from the dialog itself,
    // by its Close button or by a success.
    options.barrierDismissible = false;
    Future<std::optional<bool>> answer = rootNavigatorKey.currentState()->showDialog<bool>(
        [shared, &shown] { return shown = new ms::InstallToolDialog("Clone Kompass", *shared); },
        options);
    EXPECT_TRUE(shown);
    return answer;
  }
  // Null when the id is not found and also when the widget is not a Button, since casting a null
  // pointer gives null again. Callers that dereference the result need the dialog to be open.
  static platform::ui::Button* button(const std::string& id) {
    return dynamic_cast<platform::ui::Button*>(harness::findById(id));
  }
  // Close is one button for the whole session: it reads "Running…" until the end and "Close"
  // afterwards. Both the text and the sensitivity have to match, and a dialog that is gone counts
  // as not enabled.
  static bool closeEnabled() {
    platform::ui::Button* close = button("install-close");
    return close && close->is_sensitive() && close->text() == "Close";
  }
  // Needs an open progress dialog, because the lookup is dereferenced unchecked.
  static std::string message() { return harness::textOf(*harness::findById("install-message")); }
};

// What the dialog shows and answers after a scripted sequence of events. A case whose stream is
// still open ends with a late failure once it has been looked at.
TEST_F(ProjectDialogsTest, EventSequences) {
  using Status = InstallProgressStepStatus;
  using testsupport::sendAfter;
  // One step of three is done, so the header reads 33%. The running step adds nothing to it:
  // counted whole it would give 67%, counted half 50%.
  const std::vector<InstallProgressStep> steps = {{"repos", "Repositories", Status::done},
                                                  {"backend", "backend", Status::running},
                                                  {"web", "web", Status::pending}};
  // A running event with the code that makes the dialog show the Docker banner and open the
  // confirm prompt.
  const auto docker = [](std::string message) {
    return testsupport::progress(State::running, std::move(message), kDockerDesktopConfirmAction);
  };
  // One row: the script to play, then what the dialog must look like once the script has run.
  // `finished` also decides whether Cancel and the waiting hint may still be visible.
  struct Case {
    const char* name;
    // The test moves the clock by 10ms for each step, so a step with a longer delay would not be
    // delivered in time.
    std::vector<testsupport::ScriptedSessionStep> script;
    // The stream stays open after the script (until the late failure).
    bool staysOpen;
    // The message of the last event that still counted. After a failure or cancellation later
    // events no longer change it.
    std::string message;
    bool finished;               // Close enabled, Cancel gone
    std::optional<bool> answer;  // the dialog closed itself with it; none: it waits for Close
    bool succeeded;              // what Close answers
    bool banner;
    // Confirm prompts open at the same time. Two Docker events in a row still give 1, as the
    // second does not open another.
    size_t prompts;
    std::string percent;  // "" without a header
    // The number counts events received, including those after the end: running, cancelled,
    // running gives 3. A stream error is no event, so "running, error" stays at 1.
    std::string logToggle;
  };
  // The rows fix how a session ends. A success closes the dialog with true; a failure, a
  // cancellation, a stream error or the plain end of the stream leaves it open for Close. The
  // first ending wins, so a success after a failure adds a log row and changes nothing else.
  const std::vector<Case> cases = {
      {"success first", {sendAfter(10ms, testsupport::success("Fertig."))}, false, "Fertig.", true,
       true, true, false, 0, "", "Show installation log (1)"},
      {"running, failure",
       {sendAfter(10ms, event(State::running, "Klonen: backend", steps)),
        sendAfter(10ms, testsupport::failure("Klonen fehlgeschlagen: backend"))},
       false, "Klonen fehlgeschlagen: backend", true, std::nullopt, false, false, 0, "33%",
       "Show installation log (2)"},
      {"running, cancelled, running, end: the cancellation holds",
       {sendAfter(10ms, testsupport::running("Setze Namen")),
        sendAfter(10ms, testsupport::progress(State::cancelled, "Konfiguration abgebrochen.")),
        sendAfter(10ms, testsupport::running("Setze E-Mail"))},
       false, "Konfiguration abgebrochen.", true, std::nullopt, false, false, 0, "",
       "Show installation log (3)"},
      {"a failure, then a late success only joins the log",
       {sendAfter(10ms, testsupport::failure("Abbruch")),
        sendAfter(10ms, testsupport::success("doch fertig"))},
       false, "Abbruch", true, std::nullopt, false, false, 0, "", "Show installation log (2)"},
      {"running, end", {sendAfter(10ms, testsupport::running("läuft"))}, false, "läuft", true,
       std::nullopt, false, false, 0, "", "Show installation log (1)"},
      {"running, error",
       {sendAfter(10ms, testsupport::running("läuft")), testsupport::failAfter(10ms, "abgerissen")},
       false, "läuft", true, std::nullopt, false, false, 0, "", "Show installation log (1)"},
      {"the Docker code twice, then running without it",
       {sendAfter(10ms, docker("Warte auf Docker Desktop")), sendAfter(10ms, docker("Noch einmal")),
        sendAfter(10ms, testsupport::running("Docker läuft"))},
       true, "Docker läuft", false, std::nullopt, false, true, 1, "", "Show installation log (3)"},
      {"the Docker code, then a failure without it",
       {sendAfter(10ms, docker("Warte auf Docker Desktop")),
        sendAfter(10ms, testsupport::failure("Docker Desktop startet nicht."))},
       false, "Docker Desktop startet nicht.", true, std::nullopt, false, false, 1, "",
       "Show installation log (2)"},
      {"an empty step list keeps the last",
       {sendAfter(10ms, event(State::running, "Klonen: backend", steps)),
        sendAfter(10ms, testsupport::running("noch dabei"))},
       true, "noch dabei", false, std::nullopt, false, false, 0, "33%",
       "Show installation log (2)"},
  };
  // A widget that does not exist and one that is hidden both count as not showing, so the
  // expectations do not depend on how the dialog takes a widget away.
  auto showing = [](const std::string& id) {
    Gtk::Widget* widget = harness::findById(id);
    return widget && harness::isShowing(*widget);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh clock for each case. Scripted time moves by advance() alone, so no event can arrive
    // while the test is pumping the main loop.
    platform::TestClock clock;
    testsupport::ScriptedSessions sessions(clock);
    // The late failure goes into a copy, so c.script.size() below still counts just the steps of
    // the case. With its delay of 1h the failure stays out of reach of the 10ms advances.
    std::vector<testsupport::ScriptedSessionStep> script = c.script;
    if (c.staysOpen) script.push_back(sendAfter(1h, testsupport::failure("spät")));
    Future<std::optional<bool>> answer = showProgress(sessions.starter("s", {.steps = script})());
    // The clock has not moved yet, so this is the dialog before its first event: placeholder text,
    // waiting hint, and a Close button that reads "Running…".
    EXPECT_EQ(message(), "Preparing installation…");
    EXPECT_TRUE(showing("install-waiting"));
    EXPECT_EQ(button("install-close")->text(), "Running…");
    for (size_t i = 0; i < c.script.size(); ++i) clock.advance(10ms);
    // A dialog that closes itself takes its widgets with it, so the answer is all there is to
    // compare. The case ends when the dialog is gone from the tree.
    if (c.answer) {
      EXPECT_FALSE(answer.isDone());  // not before the frame
      ASSERT_TRUE(harness::pumpUntil([&] { return answer.isDone(); }));
      EXPECT_EQ(run(answer), c.answer);
      ASSERT_TRUE(harness::pumpUntil([] { return !harness::findById("install-tool-dialog"); }));
      continue;
    }
    // The message, the Close button and the prompt may settle in different frames, so all three
    // are awaited together. On a timeout the message reached so far is printed.
    ASSERT_TRUE(harness::pumpUntil([&] {
      return message() == c.message && closeEnabled() == c.finished &&
             harness::findAllById("docker-desktop-confirm-dialog").size() == c.prompts;
    })) << message();
    // The wait above stops at the first match. Pumping on and looking again catches a state that
    // does not last, such as a second prompt opening a little later.
    harness::pumpFor(50ms);
    EXPECT_EQ(message(), c.message);
    EXPECT_EQ(closeEnabled(), c.finished);
    EXPECT_EQ(showing("install-cancel"), !c.finished);
    EXPECT_EQ(showing("docker-desktop-waiting-banner"), c.banner);
    EXPECT_EQ(harness::findAllById("docker-desktop-confirm-dialog").size(), c.prompts);
    // The header is missing until an event has brought steps; that is compared as an empty string.
    Gtk::Widget* percent = harness::findById("install-progress-percent");
    EXPECT_EQ(percent ? harness::textOf(*percent) : "", c.percent);
    // The hint stands in for the step header: it shows while the session runs and no steps are
    // known. The Docker case left running shows it, the 33% case left running does not.
    EXPECT_EQ(showing("install-waiting"), c.percent.empty() && !c.finished);
    EXPECT_EQ(button("install-log-toggle")->text(), c.logToggle);
    EXPECT_FALSE(answer.isDone());
    // The prompt outlasts the session: in the case with a failure after the Docker code the banner
    // is gone, yet one prompt is still open. It is answered first, then the progress dialog
    // beneath it can be closed.
    if (c.prompts > 0) {
      ASSERT_TRUE(harness::pumpUntil([] { return harness::clickById("docker-desktop-confirm-continue"); }));
      ASSERT_TRUE(harness::pumpUntil([] { return !harness::findById("docker-desktop-confirm-dialog"); }));
    }
    // Delivers the late failure, which ends the session and enables Close. That is why the cases
    // left open expect false as well.
    if (c.staysOpen) clock.advance(1h);
    ASSERT_TRUE(harness::pumpUntil([] { return closeEnabled(); }));
    ASSERT_TRUE(harness::pumpUntil([&] { return harness::clickById("install-close"); }));
    ASSERT_TRUE(harness::pumpUntil([&] { return answer.isDone(); }));
    EXPECT_EQ(run(answer), std::optional<bool>(c.succeeded));
    // The next case looks up the same ids, so this dialog has to be gone first.
    ASSERT_TRUE(harness::pumpUntil([] { return !harness::findById("install-tool-dialog"); }));
  }
}

// The events are added by hand here, without a clock. The first brings one step in each of five
// states, the next two complete the log.
TEST_F(ProjectDialogsTest, TheStepRowsAndTheLogRows) {
  using Status = InstallProgressStepStatus;
  platform::StreamController<ToolInstallProgress> events;
  // The session's second member is left empty, which makes it one that cannot be cancelled.
  Future<std::optional<bool>> answer = showProgress({events.stream(), {}});
  EXPECT_EQ(button("install-cancel"), nullptr);  // the session cannot be cancelled
  events.add(event(State::running, "Schritte",
                   {{"a", "Liste", Status::pending},
                    {"b", "backend", Status::running},
                    {"c", "web", Status::done},
                    {"d", "CLI", Status::failed},
                    {"e", "Links", Status::skipped}}));
  // The last row is awaited, so the rows before it can be looked up without waiting again.
  ASSERT_TRUE(harness::pumpUntil([] { return harness::findById("install-step-e"); }));
  // The expected text and opacity of a step. Only the pending one is faded.
  struct Row {
    const char* id;
    const char* status;
    double opacity;
  };
  for (const Row& row : {Row{"a", "Waiting", 0.55}, Row{"b", "In progress…", 1},
                         Row{"c", "Completed", 1}, Row{"d", "Failed", 1}, Row{"e", "Skipped", 1}}) {
    SCOPED_TRACE(row.id);
    Gtk::Widget* step = harness::findById(std::string("install-step-") + row.id);
    ASSERT_TRUE(step);
    // The status id repeats in each step row, so the search has to start at the row and not at the
    // window.
    EXPECT_EQ(harness::textOf(*harness::findById(*step, "install-step-status")), row.status);
    // Every row but the last has its rule.
    EXPECT_EQ(harness::findById(*step, "install-step-divider") != nullptr,
              std::string(row.id) != "e");
    // The opacity sits on the row's first child, not on the row itself, so this depends on the
    // order in which the row adds its children.
    auto* line = dynamic_cast<Gtk::Box*>(step)->get_children().front();
    // GTK 3 stores opacity in steps of 1/255: 0.55 reads back as 140/255, about 0.549, so an exact
    // comparison would fail.
    EXPECT_NEAR(line->get_opacity(), row.opacity, 0.01);
  }
  // Done, failed and skipped steps count as settled, pending and running ones do not: 3 of 5 is
  // 60%.
  EXPECT_EQ(harness::textOf(*harness::findById("install-progress-percent")), "60%");
  // No steps here, but a log row all the same. With the first event and the cancellation below
  // that makes the three rows expected later.
  events.add(event(State::running, "weiter"));
  events.add(event(State::cancelled, "abgebrochen"));
  ASSERT_TRUE(harness::pumpUntil([] { return closeEnabled(); }));
  // The log on request: a row per event, in arrival order; the toggle hides it again.
  ASSERT_TRUE(harness::clickById("install-log-toggle"));
  ASSERT_TRUE(harness::pumpUntil([] { return harness::findAllById("install-log-row").size() == 3; }));
  // Each row leads with its state's mark.
  const auto mark = [](std::string_view name) {
    // The icon is drawn as a character of text, so it is part of what textOf returns. The glyph's
    // code point becomes a one-character UTF-8 string that can be compared with the start of a
    // row.
    return Glib::ustring(1, static_cast<gunichar>(platform::ui::iconGlyph(name))).raw();
  };
  const std::vector<Gtk::Widget*> logRows = harness::findAllById("install-log-row");
  EXPECT_THAT(harness::textOf(*logRows.front()), ::testing::StartsWith(mark("more_horiz")));
  EXPECT_THAT(harness::textOf(*logRows.back()), ::testing::StartsWith(mark("cancel")));
  EXPECT_THAT(harness::textOf(*logRows.back()), ::testing::EndsWith("abgebrochen"));
  EXPECT_EQ(button("install-log-toggle")->text(), "Hide installation log");
  ASSERT_TRUE(harness::clickById("install-log-toggle"));
  // Hiding keeps the log in the widget tree. The lookup is dereferenced, so a log that was removed
  // instead would crash this wait.
  ASSERT_TRUE(harness::pumpUntil([] { return !harness::isShowing(*harness::findById("install-log")); }));
  ASSERT_TRUE(harness::clickById("install-close"));
  ASSERT_TRUE(harness::pumpUntil([&] { return answer.isDone(); }));
  // A cancelled session counts as not succeeded.
  EXPECT_EQ(run(answer), std::optional<bool>(false));
}

// Runs the question alone, without a session behind it. Its future holds a plain bool, so leaving
// the question by any of the three other ways has to arrive as false and not as a missing answer.
TEST_F(ProjectDialogsTest, TheCancelQuestionAnswersTrueOnlyWhenConfirmed) {
  enum class Answer { back, closeMark, barrier, confirm };
  for (Answer how : {Answer::back, Answer::closeMark, Answer::barrier, Answer::confirm}) {
    // The trace shows the position in the enum: 0 is back, 1 the close mark, 2 the barrier, 3 the
    // confirmation.
    SCOPED_TRACE(static_cast<int>(how));
    Future<bool> answer =
        ms::confirmInstallCancel(*rootNavigatorKey.currentState(), "Clone Kompass");
    ASSERT_TRUE(harness::pumpUntil([] { return harness::findById("install-cancel-dialog"); }));
    EXPECT_TRUE(harness::findByText("Cancel installation of Clone Kompass?"));
    switch (how) {
      case Answer::back:
        ASSERT_TRUE(harness::pumpUntil([] { return harness::clickById("install-cancel-back"); }));
        break;
      case Answer::closeMark:
        ASSERT_TRUE(harness::pumpUntil([] { return harness::clickById("install-cancel-close"); }));
        break;
      case Answer::barrier: {
        // The barrier is reached through the route that holds the dialog, not by an id. Unlike the
        // progress dialog, this one can be dismissed by it.
        auto route = platform::ui::Route::of(*harness::findById("install-cancel-dialog"));
        ASSERT_TRUE(route && route->view() && route->view()->barrier());
        ASSERT_TRUE(harness::click(*route->view()->barrier()));
        break;
      }
      case Answer::confirm:
        ASSERT_TRUE(harness::pumpUntil([] { return harness::clickById("install-cancel-confirm"); }));
        break;
    }
    ASSERT_TRUE(harness::pumpUntil([&] { return answer.isDone(); }));
    EXPECT_EQ(run(answer), how == Answer::confirm);
    ASSERT_TRUE(harness::pumpUntil([] { return !harness::findById("install-cancel-dialog"); }));
  }
}

// Guards against rebuilding: widgets taken after the first event must still be the same ones after
// thousands more.
TEST_F(ProjectDialogsTest, ALongLogKeepsItsRowsAndAppendsOnePerEvent) {
  platform::StreamController<ToolInstallProgress> events;
  Future<std::optional<bool>> answer = showProgress({events.stream(), {}});
  const std::vector<InstallProgressStep> steps = {
      {"backend", "backend", InstallProgressStepStatus::running}};
  events.add(event(State::running, "Zeile 0", steps));
  ASSERT_TRUE(harness::pumpUntil([] { return harness::findById("install-step-backend"); }));
  ASSERT_TRUE(harness::pumpUntil([&] { return harness::clickById("install-log-toggle"); }));
  ASSERT_TRUE(harness::pumpUntil([] { return harness::findAllById("install-log-row").size() == 1; }));
  // Kept for their identity. If the log or the step list were built anew, the lookups at the end
  // would return other widgets.
  Gtk::Widget* firstRow = harness::findAllById("install-log-row").front();
  Gtk::Widget* stepRow = harness::findById("install-step-backend");
  // Looked up once, so that the waits below read the text directly and do not search a tree that
  // grows by a row per event.
  auto* label = dynamic_cast<Gtk::Label*>(harness::findById("install-message"));
  ASSERT_TRUE(label);
  // A clone's log arrives in bursts: each burst is appended to the rows already there. The waits
  // look at the message only, so the check stays cheap as the log grows.
  constexpr int kEvents = 5000;
  constexpr int kBurst = 500;
  // "Zeile 0" has been sent already, so counting starts at 1. Nine bursts of 500 and a last one of
  // 499 (4501 to 4999) bring the total to 5000.
  for (int sent = 1; sent < kEvents;) {
    for (int i = 0; i < kBurst && sent < kEvents; ++i, ++sent) {
      events.add(event(State::running, "Zeile " + std::to_string(sent), steps));
    }
    // `sent` is already the number of the next event: after the first burst it is 501 and the last
    // message is "Zeile 500".
    const std::string last = "Zeile " + std::to_string(sent - 1);
    ASSERT_TRUE(harness::pumpUntil([&] { return label->get_text() == last; }, 30s)) << sent;
  }
  // The waits have seen the message only. One more frame lets the log catch up before its rows are
  // counted.
  harness::waitForFrame(*dynamic_cast<Gtk::Window*>(label->get_toplevel()));
  EXPECT_EQ(harness::findAllById("install-log-row").size(), static_cast<size_t>(kEvents));
  EXPECT_EQ(harness::findAllById("install-log-row").front(), firstRow);
  // The same step list is not built again.
  EXPECT_EQ(harness::findById("install-step-backend"), stepRow);
  EXPECT_EQ(button("install-log-toggle")->text(), "Hide installation log");
  // Ends the session, as Close cannot be clicked while it runs. The failure carries no steps.
  events.add(event(State::failure, "Abbruch"));
  ASSERT_TRUE(harness::pumpUntil([&] { return label->get_text() == "Abbruch"; }));
  ASSERT_TRUE(harness::pumpUntil([] { return closeEnabled(); }));
  ASSERT_TRUE(harness::pumpUntil([&] { return harness::clickById("install-close"); }));
  ASSERT_TRUE(harness::pumpUntil([&] { return answer.isDone(); }));
}

// Cancel asks first, and the session hears of it only after the confirmation. The test goes
// through the question twice, first backing out and then confirming.
TEST_F(ProjectDialogsTest, CancelOnlyAfterConfirming) {
  platform::TestClock clock;
  testsupport::ScriptedSessions sessions(clock);
  // The success due after 60s keeps the session running for as long as the test does not advance
  // that far, so the end seen below can come from the cancellation alone.
  ToolInstallSession session =
      sessions.starter("clone", {.steps = {testsupport::sendAfter(10ms, testsupport::running("Klonen: backend")),
                                           testsupport::sendAfter(60s, testsupport::success("Fertig."))}})();
  Future<std::optional<bool>> answer = showProgress(std::move(session));
  clock.advance(10ms);
  ASSERT_TRUE(harness::pumpUntil([] { return message() == "Klonen: backend"; }));
  // Back: nothing is cancelled.
  ASSERT_TRUE(harness::pumpUntil([&] { return harness::clickById("install-cancel"); }));
  ASSERT_TRUE(harness::pumpUntil([] { return harness::findById("install-cancel-back"); }));
  EXPECT_THAT(harness::textOf(*harness::findByText("Cancel installation of Clone Kompass?")),
              ::testing::HasSubstr("Clone Kompass"));
  ASSERT_TRUE(harness::pumpUntil([&] { return harness::clickById("install-cancel-back"); }));
  // Nothing visible marks a request that was not sent, so the loop is given some time in which a
  // wrong one would show up in the count.
  harness::pumpFor(200ms);
  EXPECT_EQ(sessions.cancelRequests("clone"), 0);
  // Confirmed: one request, and the button stays disabled.
  ASSERT_TRUE(harness::pumpUntil([] { return harness::clickById("install-cancel"); }));
  ASSERT_TRUE(harness::pumpUntil([] { return harness::findById("install-cancel-confirm"); }));
  ASSERT_TRUE(harness::pumpUntil([&] { return harness::clickById("install-cancel-confirm"); }));
  ASSERT_TRUE(harness::pumpUntil([&] { return sessions.cancelRequests("clone") == 1; }));
  // The scripted session reports its cancellation at once: Close answers false.
  ASSERT_TRUE(harness::pumpUntil([] { return closeEnabled(); }));
  ASSERT_TRUE(harness::pumpUntil([&] { return harness::clickById("install-close"); }));
  ASSERT_TRUE(harness::pumpUntil([&] { return answer.isDone(); }));
  EXPECT_EQ(run(answer), std::optional<bool>(false));
  // Moves past the time of the scripted success, with the dialog closed and its answer already
  // given.
  clock.advance(60s);
}

// Runs all 16 combinations of clone or open, project name, permission to proceed and launch tool,
// as each changes a different part of the dialog.
TEST_F(ProjectDialogsTest, MissingToolsTextsRowsAndAnswers) {
  // A tool the system installs is described by its install hint, one it never installs by its
  // info text.
  const auto tool = [](std::string name, bool installEnabled) {
    DeveloperToolStatus status;
    status.name = name;
    status.executable = "werkzeug-" + name;
    status.installEnabled = installEnabled;
    // Both texts are set on each tool and differ, so the row shows which of them was picked:
    // "Anker installieren" for the installable tool, "Boje nur auf macOS" for the other.
    status.installHint = name + " installieren";
    status.infoText = name + " nur auf macOS";
    return status;
  };
  const std::vector<DeveloperToolStatus> tools = {tool("Anker", true), tool("Boje", false)};
  const std::string general = "The following tools are recommended for this project:";
  for (bool forClone : {false, true}) {
    for (std::optional<std::string> name : {std::optional<std::string>(), std::optional<std::string>("Kompass")}) {
      for (bool allowProceed : {false, true}) {
        for (std::optional<std::string> launchTool : {std::optional<std::string>(), std::optional<std::string>("VS Code")}) {
          SCOPED_TRACE(::testing::Message() << "forClone " << forClone << ", name "
                                            << name.value_or("-") << ", proceed " << allowProceed
                                            << ", launch tool " << launchTool.value_or("-"));
          // The name appears only when cloning. Opening a project with a name, or cloning without
          // one, gives the general sentence.
          const std::string lead =
              forClone && name ? "The following tools are recommended for \"Kompass\":" : general;
          std::vector<std::pair<std::string, std::string>> rows = {
              {"Anker", "Anker installieren"}, {"Boje", "Boje nur auf macOS"}};
          // The launch tool comes after the listed tools and has a fixed sentence in place of a
          // hint.
          if (launchTool) {
            rows.emplace_back("VS Code", "VS Code is recommended to open the project in your editor.");
          }
          Future<std::optional<ms::MissingDevToolsDialogResult>> answer =
              rootNavigatorKey.currentState()->showDialog<ms::MissingDevToolsDialogResult>([&] {
                return new ms::MissingDevToolsDialog(tools, launchTool, name, forClone,
                                                     allowProceed);
              });
          ASSERT_TRUE(harness::pumpUntil([] { return harness::findById("missing-tools-dialog"); }));
          EXPECT_EQ(harness::textOf(*harness::findById("missing-tools-body")), lead);
          // Titles and descriptions are collected in display order and compared as a whole, so an
          // extra, missing or swapped row fails too.
          std::vector<std::pair<std::string, std::string>> shown;
          for (Gtk::Widget* row : harness::findAllById("missing-tool-row")) {
            shown.emplace_back(harness::textOf(*harness::findById(*row, "missing-tool-row-title")),
                               harness::textOf(*harness::findById(*row, "missing-tool-row-description")));
          }
          EXPECT_EQ(shown, rows);
          EXPECT_EQ(button("missing-tools-open-dev-setup")->text(),
                    forClone ? "Install tools" : "Open dev setup");
          ms::MissingDevToolsDialogResult expected = ms::MissingDevToolsDialogResult::dismissed;
          // The proceed button exists only when proceeding is allowed. Otherwise the test leaves
          // by the close button, which answers `dismissed`.
          if (allowProceed) {
            ASSERT_TRUE(button("missing-tools-proceed"));
            EXPECT_EQ(button("missing-tools-proceed")->text(),
                      forClone ? "Clone anyway" : "Open anyway");
            ASSERT_TRUE(harness::pumpUntil([] { return harness::clickById("missing-tools-proceed"); }));
            expected = ms::MissingDevToolsDialogResult::proceedAnyway;
          } else {
            EXPECT_EQ(harness::findById("missing-tools-proceed"), nullptr);
            ASSERT_TRUE(harness::pumpUntil([] { return harness::clickById("missing-tools-close"); }));
          }
          ASSERT_TRUE(harness::pumpUntil([&] { return answer.isDone(); }));
          // An empty optional does not equal any value, so closing has to deliver `dismissed`
          // explicitly.
          EXPECT_EQ(run(answer), expected);
          ASSERT_TRUE(harness::pumpUntil([] { return !harness::findById("missing-tools-dialog"); }));
        }
      }
    }
  }
}

// Each of the three buttons is tried on a new dialog. Cancel and the close mark must both answer
// false, not leave the answer empty.
TEST_F(ProjectDialogsTest, MembershipDialogAnswers) {
  for (auto [id, expected] : {std::pair{"membership-required-open", true},
                              std::pair{"membership-required-cancel", false},
                              std::pair{"membership-required-close", false}}) {
    SCOPED_TRACE(id);
    Future<std::optional<bool>> answer = rootNavigatorKey.currentState()->showDialog<bool>(
        [] { return new ms::ProjectMembershipRequiredDialog("Marktplatz"); });
    ASSERT_TRUE(harness::pumpUntil([] { return harness::findById("membership-required-body"); }));
    EXPECT_THAT(harness::textOf(*harness::findById("membership-required-body")),
                ::testing::HasSubstr("\"Marktplatz\""));
    ASSERT_TRUE(harness::pumpUntil([&] { return harness::clickById(id); }));
    ASSERT_TRUE(harness::pumpUntil([&] { return answer.isDone(); }));
    EXPECT_EQ(run(answer), std::optional<bool>(expected));
    // The next round waits for this same id, so a dialog still closing would be taken for the new
    // one.
    ASSERT_TRUE(harness::pumpUntil([] { return !harness::findById("membership-required-body"); }));
  }
}

}  // namespace
}  // namespace orvanta::testing_support
