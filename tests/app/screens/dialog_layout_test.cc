// The dialogs' widths over the main window (their own, bounded by the window), their steady place
// while their content changes, and the details dialog's buttons in rows.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <gtkmm/adjustment.h>
#include <gtkmm/scrolledwindow.h>

#include <functional>
#include <string>
#include <vector>

#include "app/screens/main_scaffold/common/dialogs.h"
#include "app/screens/main_scaffold/dev_setup/git_setup.h"
#include "app/screens/main_scaffold/common/progress_dialog.h"
#include "app/screens/main_scaffold/dev_setup/project_filter.h"
#include "app/screens/main_scaffold/dev_setup/tool_dialogs.h"
#include "app/ui/root_keys.h"
#include "app/widgets/organization_switcher_dialog.h"
#include "app/widgets/update_available_dialog.h"
#include "platform/async/test_clock.h"
#include "platform/ui/buttons.h"
#include "platform/ui/flow_row.h"
#include "platform/ui/progress_indicator.h"
#include "platform/ui/navigator.h"
#include "tests/app/screens/projects_fixture.h"
#include "tests/support/scripted_install_session.h"

namespace orvanta::testing_support {
namespace {

namespace harness = testsupport::ui;
namespace ms = main_scaffold;
using namespace std::chrono_literals;

class DialogLayoutTest : public ProjectsFixture {
 public:
  // For the openers of the table below.
  using ShellFixture::session;
  using MainWindowFixture::holder;
  using MainWindowFixture::home;
  using MainWindowFixture::state;
  using MainWindowFixture::workspace;

  platform::TestClock clock;
  testsupport::ScriptedSessions sessions{clock};

 protected:
  static platform::ui::Navigator& navigator() { return *rootNavigatorKey.currentState(); }
  // The content of the dialog on top, once it has been laid out (null when none shows).
  static Gtk::Widget* topDialog() {
    auto route = navigator().currentRoute();
    if (!route || !route->isDialog() || !route->content()) return nullptr;
    Gtk::Widget* content = route->content();
    return harness::isShowing(*content) && content->get_allocated_width() > 1 ? content : nullptr;
  }
  static void closeTopDialog() {
    navigator().currentRoute()->close();
    EXPECT_TRUE(harness::pumpUntil([] { return !navigator().currentRoute()->isDialog(); }));
  }
  void resizeWindow(int width, int height) {
    window->window().resize(width, height);
    ASSERT_TRUE(harness::pumpUntil([&] {
      return home() && home()->get_allocated_width() == width &&
             home()->get_allocated_height() == height;
    }));
  }
};

struct WidthCase {
  const char* name;
  std::function<void(DialogLayoutTest&)> open;
  // Its own width; in a window 600 wide it is at most 600 − 2 × 40.
  int width;
};

DeveloperToolStatus dockerStatus() {
  DeveloperToolStatus status;
  status.name = "Docker";
  status.executable = "docker";
  status.category = DeveloperToolCategory::system;
  status.installHint = "Container";
  status.versionLabel = "Nicht installiert";
  status.installEnabled = true;
  return status;
}

// A running task of the queue whose session waits (on the fixture's clock, never advanced).
ToolInstallQueueService::TaskPtr runningTask(DialogLayoutTest& test) {
  return DialogLayoutTest::state().installQueue().enqueue(
      "Docker",
      test.sessions.starter("docker", {.steps = {testsupport::sendAfter(1h, testsupport::success("fertig"))}}),
      dockerStatus());
}

void showOver(std::function<Gtk::Widget*()> build) {
  spawn(rootNavigatorKey.currentState()->showDialog(std::move(build)));
}

const std::vector<WidthCase>& widthCases() {
  static const std::vector<WidthCase> cases = {
      {"Search", [](DialogLayoutTest&) { DialogLayoutTest::state().shell().openSearch(); }, 560},
      {"ProjectFilter",
       [](DialogLayoutTest&) {
         spawn(ms::showDevSetupProjectFilterDialog(*DialogLayoutTest::home(),
                                                   DialogLayoutTest::holder().snapshot()->projects(),
                                                   {}, std::nullopt));
       },
       480},
      {"OrganizationSwitcher",
       [](DialogLayoutTest& test) {
         spawn(showOrganizationSwitcherDialog(*DialogLayoutTest::home(), &test.session()));
       },
       480},
      {"Version",
       [](DialogLayoutTest&) {
         AppVersionCheckResult result;
         result.currentVersionLabel = "0.1.0 (7)";
         result.latestVersionLabel = "0.2.0 (9)";
         result.updateAvailable = true;
         spawn(showVersionCheckResultDialog(*DialogLayoutTest::home(), result));
       },
       460},
      {"Details",
       [](DialogLayoutTest&) { ASSERT_TRUE(harness::clickById("local-project-kompass-details")); },
       640},
      {"MissingTools",
       [](DialogLayoutTest&) {
         showOver([] {
           return new ms::MissingDevToolsDialog({dockerStatus()}, std::nullopt, std::string("Kompass"),
                                                true, true);
         });
       },
       480},
      {"Membership",
       [](DialogLayoutTest&) {
         showOver([] { return new ms::ProjectMembershipRequiredDialog("Kompass"); });
       },
       460},
      {"ClonePage",
       [](DialogLayoutTest& test) {
         auto session = std::make_shared<ToolInstallSession>(test.sessions.starter(
             "clone", {.steps = {testsupport::sendAfter(1h, testsupport::success("fertig"))}})());
         showOver([session] { return new ms::InstallToolDialog("Clone Kompass", *session); });
       },
       620},
      {"CancelQuestion",
       [](DialogLayoutTest&) {
         showOver([] { return new ms::InstallCancelConfirmDialog("Docker"); });
       },
       440},
      {"GitSetup",
       [](DialogLayoutTest& test) {
         showOver([&test] {
           return new ms::GitSetupDialog(&test.session(), &test.workspace(), &test.clock);
         });
       },
       400},
      {"DockerDesktop",
       [](DialogLayoutTest&) { showOver([] { return new ms::DockerDesktopConfirmDialog(); }); },
       480},
      {"ToolSettings",
       [](DialogLayoutTest&) {
         spawn(DialogLayoutTest::state().devSetup().showToolSettings(dockerStatus()));
       },
       520},
      {"ToolVersions",
       [](DialogLayoutTest&) {
         showOver([] { return new ms::ToolVersionsDialog(dockerStatus(), {"1.0", "2.0"}); });
       },
       520},
      {"Downloads",
       [](DialogLayoutTest&) {
         spawn(DialogLayoutTest::state().devSetup().openInstallQueueDialog());
       },
       540},
      {"TaskDetails",
       [](DialogLayoutTest& test) {
         spawn(DialogLayoutTest::state().devSetup().openInstallTaskDetails(runningTask(test)));
       },
       620},
      {"HelpQuestion", [](DialogLayoutTest&) { spawn(DialogLayoutTest::state().openHelp()); }, 480},
  };
  return cases;
}

// Every dialog at 1280 × 720 takes its own width, whatever its content asks for; in a window
// 600 wide none is wider than the window less 40 px on either side.
TEST_F(DialogLayoutTest, EveryDialogTakesItsWidthBoundedByTheWindow) {
  if (IsSkipped()) return;
  showHomeWithSnapshot();
  ASSERT_TRUE(harness::pumpUntil([] { return shows("local-project-kompass-details"); }));
  for (int windowWidth : {1280, 600}) {
    resizeWindow(windowWidth, 720);
    for (const WidthCase& c : widthCases()) {
      SCOPED_TRACE(::testing::Message() << c.name << " in " << windowWidth);
      c.open(*this);
      ASSERT_TRUE(harness::pumpUntil([] { return topDialog() != nullptr; }));
      harness::waitForFrame(window->window());
      EXPECT_EQ(topDialog()->get_allocated_width(), std::min(c.width, windowWidth - 80));
      EXPECT_LE(topDialog()->get_allocated_height(), 720 - 48);
      closeTopDialog();
      // Under the queue's dialogs the task goes on; the next case starts from an empty queue.
      for (const auto& task : state().installQueue().tasks()) state().installQueue().cancel(task);
    }
  }
}

// The details dialog at 1280 × 720: its action groups in rows as wide as the dialog, and all of
// it without a scroll.
TEST_F(DialogLayoutTest, TheDetailsDialogsButtonsFlowInRowsWithoutAScroll) {
  if (IsSkipped()) return;
  showHomeWithSnapshot();
  putRepositoriesOnDisk("kompass", {"backend", "web", "local-configuration"});
  openDetails("kompass");
  ASSERT_TRUE(harness::pumpUntil([] { return topDialog() != nullptr; }));
  harness::waitForFrame(window->window());
  Gtk::Widget* dialog = topDialog();
  EXPECT_EQ(dialog->get_allocated_width(), 640);
  std::vector<int> rows;
  for (Gtk::Widget* widget : harness::descendants(*dialog)) {
    if (auto* flow = dynamic_cast<platform::ui::FlowRow*>(widget)) {
      rows.push_back(flow->rowsFor(flow->get_allocated_width()));
      EXPECT_GT(flow->get_allocated_width(), 500);
    }
  }
  // Actions, "Öffnen mit" (eight launchers), repositories, links.
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_LE(rows[0], 2);
  EXPECT_LE(rows[1], 3);
  auto* body = dynamic_cast<Gtk::ScrolledWindow*>(harness::findById("local-project-details-body"));
  ASSERT_NE(body, nullptr);
  Glib::RefPtr<Gtk::Adjustment> scroll = body->get_vadjustment();
  EXPECT_LE(scroll->get_upper(), scroll->get_page_size() + 0.5) << "the body scrolls";
  const Gtk::Widget* launcher = harness::findById("local-action-launch-code");
  ASSERT_NE(launcher, nullptr);
  EXPECT_GT(launcher->get_allocated_width(), 60) << "a launcher's label is whole";
}

// The search dialog stays where it is while its list shrinks and grows with the query.
TEST_F(DialogLayoutTest, TheSearchDialogKeepsItsPlaceWhileTyping) {
  if (IsSkipped()) return;
  showHomeWithSnapshot();
  state().shell().openSearch();
  ASSERT_TRUE(harness::pumpUntil([] { return topDialog() && shows("search-result-1"); }));
  harness::waitForFrame(window->window());
  Gtk::Widget* dialog = topDialog();
  // Its place in the window (its allocation lies in a window of its own).
  const auto topOf = [&] {
    int x = 0, y = 0;
    dialog->translate_coordinates(window->window(), 0, 0, x, y);
    return y;
  };
  const int top = topOf();
  EXPECT_GT(top, 24);
  const int height = dialog->get_allocated_height();
  Gtk::Widget* field = harness::findById("search-field");
  for (const char* text : {"k", "omp", "zzz"}) {
    SCOPED_TRACE(text);
    ASSERT_TRUE(harness::typeText(*field, text));
    harness::waitForFrame(window->window());
    harness::waitForFrame(window->window());
    EXPECT_EQ(topOf(), top);
    EXPECT_EQ(dialog->get_allocated_width(), 560);
  }
  EXPECT_LT(dialog->get_allocated_height(), height);
}

// A clone that failed, in a window of 800 × 600: its bar stops where the clone did (the one step
// done of eleven, not 100 % for the steps settled as failed and skipped), and with its long log
// open the whole dialog lies inside the window, "Hide installation log" and the log inside the
// dialog, the log taller than 200 (its rows ask for its maximum, 280) and the step list scrolling
// in what remains, two to three rows.
TEST_F(DialogLayoutTest, AFailedClonesDialogShowsWhereItStoppedAndItsLogAt800By600) {
  if (IsSkipped()) return;
  using Status = InstallProgressStepStatus;
  showHomeWithSnapshot();
  resizeWindow(800, 600);
  std::vector<InstallProgressStep> steps = {{"list", "Repository list", Status::done}};
  for (int i = 1; i <= 7; ++i) {
    steps.push_back({"repo:" + std::to_string(i), "repository " + std::to_string(i),
                     i == 1 ? Status::failed : Status::skipped});
  }
  for (const char* id : {"cli", "links", "extension"}) steps.push_back({id, id, Status::skipped});
  platform::StreamController<ToolInstallProgress> events;
  auto session = std::make_shared<ToolInstallSession>(ToolInstallSession{events.stream(), {}});
  showOver([session] { return new ms::InstallToolDialog("Clone Kompass", *session); });
  for (int i = 0; i < 40; ++i) {
    ToolInstallProgress line;
    line.state = DeveloperToolInstallState::running;
    line.message = "remote: Counting objects: " + std::to_string(i);
    events.add(line);
  }
  ToolInstallProgress failed;
  failed.state = DeveloperToolInstallState::failure;
  failed.message = "The project was not cloned completely.";
  failed.steps = steps;
  events.add(failed);
  ASSERT_TRUE(harness::pumpUntil([] {
    auto* close = dynamic_cast<platform::ui::Button*>(harness::findById("install-close"));
    return close && close->is_sensitive();
  }));
  ASSERT_TRUE(harness::clickById("install-log-toggle"));
  ASSERT_TRUE(harness::pumpUntil([] { return harness::findAllById("install-log-row").size() == 41; }));
  harness::waitForFrame(window->window());
  harness::waitForFrame(window->window());

  EXPECT_EQ(harness::textOf(*harness::findById("install-progress-percent")), "9%");
  auto* bar = dynamic_cast<platform::ui::LinearProgressIndicator*>(
      harness::findById("install-progress-bar"));
  ASSERT_TRUE(bar);
  EXPECT_NEAR(bar->value().value_or(-1), 1.0 / 11, 1e-9);

  const auto boxOf = [this](Gtk::Widget& widget) {
    int x = 0, y = 0;
    widget.translate_coordinates(window->window(), 0, 0, x, y);
    return Gdk::Rectangle(x, y, widget.get_allocated_width(), widget.get_allocated_height());
  };
  const auto inside = [](const Gdk::Rectangle& inner, const Gdk::Rectangle& outer) {
    return inner.get_y() >= outer.get_y() &&
           inner.get_y() + inner.get_height() <= outer.get_y() + outer.get_height();
  };
  const Gdk::Rectangle dialog = boxOf(*topDialog());
  EXPECT_GE(dialog.get_y(), 24);
  EXPECT_LE(dialog.get_y() + dialog.get_height(), 600 - 24);
  for (const char* id : {"install-message", "install-progress-percent", "install-log-toggle",
                         "install-log", "install-close"}) {
    Gtk::Widget* widget = harness::findById(id);
    ASSERT_TRUE(widget) << id;
    EXPECT_TRUE(inside(boxOf(*widget), dialog)) << id << " lies outside the dialog";
  }
  auto* toggle = dynamic_cast<platform::ui::Button*>(harness::findById("install-log-toggle"));
  ASSERT_TRUE(toggle);
  EXPECT_EQ(toggle->text(), "Hide installation log");
  EXPECT_GE(harness::findById("install-log")->get_allocated_height(), 200);
  // The rows that do not fit scroll, in the room the log leaves.
  Gtk::Widget* lastStep = harness::findById("install-step-extension");
  ASSERT_TRUE(lastStep);
  Gtk::ScrolledWindow* rows = nullptr;
  for (Gtk::Widget* up = lastStep->get_parent(); up && !rows; up = up->get_parent()) {
    rows = dynamic_cast<Gtk::ScrolledWindow*>(up);
  }
  ASSERT_TRUE(rows);
  EXPECT_GT(rows->get_vadjustment()->get_upper(), rows->get_vadjustment()->get_page_size() + 1);
  EXPECT_GE(rows->get_allocated_height(), 80);
  closeTopDialog();
}

}  // namespace
}  // namespace orvanta::testing_support
