// The dialogs the project actions open: the progress of a session, the missing tools and the
// project membership, shown in the real root view.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/screens/main_scaffold/main_scaffold_dialogs.h"
#include "app/ui/root_keys.h"
#include "platform/async/test_clock.h"
#include "platform/ui/buttons.h"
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

ToolInstallProgress event(State state, std::string message,
                          std::vector<InstallProgressStep> steps = {}) {
  ToolInstallProgress progress;
  progress.state = state;
  progress.message = std::move(message);
  progress.steps = std::move(steps);
  return progress;
}

class ProjectDialogsTest : public ProjectsFixture {
 protected:
  void SetUp() override {
    ProjectsFixture::SetUp();
    if (IsSkipped()) return;
    showHomeWithSnapshot();
  }

  // Shows the progress dialog over `session`; the answer lands in `answer` when it closes.
  Future<std::optional<bool>> showProgress(ToolInstallSession session) {
    auto shared = std::make_shared<ToolInstallSession>(std::move(session));
    ms::InstallToolDialog* shown = nullptr;
    platform::ui::DialogOptions options;
    options.barrierDismissible = false;
    Future<std::optional<bool>> answer = rootNavigatorKey.currentState()->showDialog<bool>(
        [shared, &shown] { return shown = new ms::InstallToolDialog("Clone Kompass", *shared); },
        options);
    EXPECT_TRUE(shown);
    return answer;
  }
  static platform::ui::Button* button(const std::string& id) {
    return dynamic_cast<platform::ui::Button*>(harness::findById(id));
  }
  static bool closeEnabled() {
    platform::ui::Button* close = button("install-close");
    return close && close->is_sensitive() && close->text() == "Close";
  }
  static std::string message() { return harness::textOf(*harness::findById("install-message")); }
};

TEST_F(ProjectDialogsTest, AFirstSuccessClosesTheDialogWithTrueAfterAFrame) {
  platform::StreamController<ToolInstallProgress> events;
  Future<std::optional<bool>> answer = showProgress({events.stream(), {}});
  EXPECT_EQ(message(), "Preparing installation…");
  EXPECT_EQ(button("install-cancel"), nullptr);  // the session cannot be cancelled
  events.add(event(State::success, "Fertig."));
  events.close();
  ASSERT_TRUE(harness::pumpUntil([&] { return answer.isDone(); }));
  EXPECT_EQ(run(answer), std::optional<bool>(true));
}

TEST_F(ProjectDialogsTest, TheFirstFinalEventIsFinalAndLogRowsAreAppended) {
  platform::StreamController<ToolInstallProgress> events;
  Future<std::optional<bool>> answer = showProgress({events.stream(), {}});
  const std::vector<InstallProgressStep> steps = {
      {"repos", "Repositories", InstallProgressStepStatus::done},
      {"backend", "backend", InstallProgressStepStatus::running},
      {"web", "web", InstallProgressStepStatus::pending}};
  events.add(event(State::running, "Klonen: backend", steps));
  ASSERT_TRUE(harness::pumpUntil([] { return harness::findById("install-progress-percent"); }));
  EXPECT_EQ(harness::textOf(*harness::findById("install-progress-percent")), "33%");
  EXPECT_FALSE(button("install-close")->is_sensitive());
  // An event without steps keeps the list.
  events.add(event(State::running, "noch dabei"));
  ASSERT_TRUE(harness::pumpUntil([] { return message() == "noch dabei"; }));
  EXPECT_EQ(harness::textOf(*harness::findById("install-progress-percent")), "33%");
  EXPECT_EQ(button("install-log-toggle")->text(), "Show installation log (2)");
  ASSERT_TRUE(harness::pumpUntil([&] { return harness::clickById("install-log-toggle"); }));
  ASSERT_EQ(harness::findAllById("install-log-row").size(), 2u);
  Gtk::Widget* firstRow = harness::findAllById("install-log-row").front();

  events.add(event(State::failure, "Klonen fehlgeschlagen: backend"));
  ASSERT_TRUE(harness::pumpUntil([] { return closeEnabled(); }));
  // What follows a final event joins the log only.
  events.add(event(State::running, "verspätet"));
  events.add(event(State::success, "doch fertig"));
  ASSERT_TRUE(harness::pumpUntil([] { return harness::findAllById("install-log-row").size() == 5; }));
  EXPECT_EQ(harness::findAllById("install-log-row").front(), firstRow);
  EXPECT_EQ(message(), "Klonen fehlgeschlagen: backend");
  EXPECT_TRUE(closeEnabled());
  EXPECT_EQ(button("install-log-toggle")->text(), "Hide installation log");
  harness::pumpFor(100ms);
  EXPECT_FALSE(answer.isDone());  // the late success does not close it
  ASSERT_TRUE(harness::pumpUntil([&] { return harness::clickById("install-close"); }));
  ASSERT_TRUE(harness::pumpUntil([&] { return answer.isDone(); }));
  EXPECT_EQ(run(answer), std::optional<bool>(false));
}

TEST_F(ProjectDialogsTest, AStreamEndingWithoutAFinalEventLetsTheUserClose) {
  for (bool withError : {false, true}) {
    SCOPED_TRACE(withError);
    platform::StreamController<ToolInstallProgress> events;
    Future<std::optional<bool>> answer = showProgress({events.stream(), [] {}});
    events.add(event(State::running, "läuft"));
    ASSERT_TRUE(harness::pumpUntil([] { return message() == "läuft"; }));
    if (withError) {
      events.addError(std::make_exception_ptr(std::runtime_error("abgerissen")));
    } else {
      events.close();
    }
    ASSERT_TRUE(harness::pumpUntil([] { return closeEnabled(); }));
    EXPECT_FALSE(harness::isShowing(*button("install-cancel")));
    ASSERT_TRUE(harness::pumpUntil([&] { return harness::clickById("install-close"); }));
    ASSERT_TRUE(harness::pumpUntil([&] { return answer.isDone(); }));
    EXPECT_EQ(run(answer), std::optional<bool>(false));
    ASSERT_TRUE(harness::pumpUntil([] { return !harness::findById("install-tool-dialog"); }));
  }
}

TEST(InstallStepPercentTest, CountsDoneFailedAndSkippedStepsRoundedHalfAwayFromZero) {
  using Status = InstallProgressStepStatus;
  auto steps = [](std::vector<Status> statuses) {
    std::vector<InstallProgressStep> list;
    for (Status status : statuses) list.push_back({std::to_string(list.size()), "step", status});
    return list;
  };
  struct Case {
    std::vector<Status> statuses;
    int percent;
  };
  const Case cases[] = {
      {{}, 0},
      {{Status::done, Status::pending, Status::pending}, 33},
      {{Status::done, Status::skipped, Status::running}, 67},
      {{Status::done, Status::pending, Status::pending, Status::pending, Status::pending,
        Status::pending, Status::pending, Status::pending},
       13},  // 12.5 rounds up
      {{Status::done, Status::failed, Status::skipped, Status::running, Status::pending}, 60},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ms::installStepPercent(steps(c.statuses)), c.percent) << c.statuses.size() << " steps";
  }
}

TEST_F(ProjectDialogsTest, TheCancelQuestionAnswersTrueOnlyWhenConfirmed) {
  enum class Answer { back, closeMark, barrier, confirm };
  for (Answer how : {Answer::back, Answer::closeMark, Answer::barrier, Answer::confirm}) {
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

TEST_F(ProjectDialogsTest, ALongLogKeepsItsRowsAndAppendsOnePerEvent) {
  platform::StreamController<ToolInstallProgress> events;
  Future<std::optional<bool>> answer = showProgress({events.stream(), {}});
  const std::vector<InstallProgressStep> steps = {
      {"backend", "backend", InstallProgressStepStatus::running}};
  events.add(event(State::running, "Zeile 0", steps));
  ASSERT_TRUE(harness::pumpUntil([] { return harness::findById("install-step-backend"); }));
  ASSERT_TRUE(harness::pumpUntil([&] { return harness::clickById("install-log-toggle"); }));
  ASSERT_TRUE(harness::pumpUntil([] { return harness::findAllById("install-log-row").size() == 1; }));
  Gtk::Widget* firstRow = harness::findAllById("install-log-row").front();
  Gtk::Widget* stepRow = harness::findById("install-step-backend");
  for (int i = 1; i < 5000; ++i) events.add(event(State::running, "Zeile " + std::to_string(i), steps));
  ASSERT_TRUE(harness::pumpUntil([] { return message() == "Zeile 4999"; }, 120s));
  EXPECT_EQ(harness::findAllById("install-log-row").size(), 5000u);
  EXPECT_EQ(harness::findAllById("install-log-row").front(), firstRow);
  // The same step list is not built again.
  EXPECT_EQ(harness::findById("install-step-backend"), stepRow);
  events.add(event(State::failure, "Abbruch"));
  ASSERT_TRUE(harness::pumpUntil([] { return closeEnabled(); }));
  ASSERT_TRUE(harness::pumpUntil([&] { return harness::clickById("install-close"); }));
  ASSERT_TRUE(harness::pumpUntil([&] { return answer.isDone(); }));
}

TEST_F(ProjectDialogsTest, DockerDesktopIsAskedForOnceAndItsBannerGoesWithTheEnd) {
  platform::StreamController<ToolInstallProgress> events;
  Future<std::optional<bool>> answer = showProgress({events.stream(), [] {}});
  auto banner = [] {
    Gtk::Widget* shown = harness::findById("docker-desktop-waiting-banner");
    return shown && harness::isShowing(*shown);
  };
  auto prompts = [] { return harness::findAllById("docker-desktop-confirm-dialog").size(); };
  events.add(testsupport::progress(State::running, "Warte auf Docker Desktop", kDockerDesktopConfirmAction));
  ASSERT_TRUE(harness::pumpUntil([&] { return prompts() == 1 && banner(); }));
  ASSERT_TRUE(harness::pumpUntil([] { return harness::clickById("docker-desktop-confirm-continue"); }));
  ASSERT_TRUE(harness::pumpUntil([&] { return prompts() == 0; }));
  events.add(testsupport::progress(State::running, "Noch einmal", kDockerDesktopConfirmAction));
  events.add(testsupport::running("Docker läuft"));
  ASSERT_TRUE(harness::pumpUntil([] { return message() == "Docker läuft"; }));
  harness::pumpFor(200ms);
  EXPECT_EQ(prompts(), 0u);  // at most once per dialog
  EXPECT_TRUE(banner());     // a running event without a code keeps it
  events.add(testsupport::failure("Docker Desktop startet nicht."));
  ASSERT_TRUE(harness::pumpUntil([] { return closeEnabled(); }));
  EXPECT_FALSE(banner());
  ASSERT_TRUE(harness::pumpUntil([&] { return harness::clickById("install-close"); }));
  ASSERT_TRUE(harness::pumpUntil([&] { return answer.isDone(); }));
  EXPECT_EQ(run(answer), std::optional<bool>(false));
}

TEST_F(ProjectDialogsTest, CancelOnlyAfterConfirming) {
  platform::TestClock clock;
  testsupport::ScriptedSessions sessions(clock);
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
  clock.advance(60s);
}

TEST_F(ProjectDialogsTest, MissingToolsTextsRowsAndAnswers) {
  DeveloperToolStatus docker;
  docker.name = "Docker";
  docker.executable = "docker";
  docker.installEnabled = true;
  docker.installHint = "Docker installieren";
  DeveloperToolStatus app;
  app.name = "Claude Code Desktop";
  app.executable = "claude-desktop";
  app.installEnabled = false;
  app.infoText = "Nur auf macOS";
  struct Case {
    bool forClone;
    std::optional<std::string> project;
    std::optional<std::string> launchTool;
    bool proceed;
    std::string lead;
    std::string proceedLabel;
    std::string devSetupLabel;
    size_t rows;
  };
  const Case cases[] = {
      {true, "Kompass", std::nullopt, true,
       "The following tools are recommended for \"Kompass\":", "Clone anyway", "Install tools", 2},
      {true, std::nullopt, std::nullopt, true, "The following tools are recommended for this project:",
       "Clone anyway", "Install tools", 2},
      {false, "Kompass", "VS Code", true, "The following tools are recommended for this project:",
       "Open anyway", "Open dev setup", 3},
      {false, std::nullopt, std::nullopt, false,
       "The following tools are recommended for this project:", "", "Open dev setup", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.devSetupLabel + c.proceedLabel);
    Future<std::optional<ms::MissingDevToolsDialogResult>> answer =
        rootNavigatorKey.currentState()->showDialog<ms::MissingDevToolsDialogResult>([&] {
          return new ms::MissingDevToolsDialog({docker, app}, c.launchTool, c.project, c.forClone,
                                               c.proceed);
        });
    ASSERT_TRUE(harness::pumpUntil([] { return harness::findById("missing-tools-dialog"); }));
    EXPECT_EQ(harness::textOf(*harness::findById("missing-tools-body")), c.lead);
    EXPECT_EQ(harness::findAllById("missing-tool-row").size(), c.rows);
    const std::string text = harness::textOf(*harness::findById("missing-tools-dialog"));
    EXPECT_THAT(text, ::testing::HasSubstr("Nur auf macOS"));
    if (c.launchTool) {
      EXPECT_THAT(text, ::testing::HasSubstr(
                            "VS Code is recommended to open the project in your editor."));
    }
    EXPECT_EQ(button("missing-tools-open-dev-setup")->text(), c.devSetupLabel);
    Gtk::Widget* proceed = harness::findById("missing-tools-proceed");
    EXPECT_EQ(proceed != nullptr, c.proceed);
    if (proceed) {
      EXPECT_EQ(button("missing-tools-proceed")->text(), c.proceedLabel);
      ASSERT_TRUE(harness::click(*proceed));
      ASSERT_TRUE(harness::pumpUntil([&] { return answer.isDone(); }));
      EXPECT_EQ(run(answer), ms::MissingDevToolsDialogResult::proceedAnyway);
    } else {
      ASSERT_TRUE(harness::pumpUntil([&] { return harness::clickById("missing-tools-close"); }));
      ASSERT_TRUE(harness::pumpUntil([&] { return answer.isDone(); }));
      EXPECT_EQ(run(answer), ms::MissingDevToolsDialogResult::dismissed);
    }
    ASSERT_TRUE(harness::pumpUntil([] { return !harness::findById("missing-tools-dialog"); }));
  }
}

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
    ASSERT_TRUE(harness::pumpUntil([] { return !harness::findById("membership-required-body"); }));
  }
}

}  // namespace
}  // namespace orvanta::testing_support
