// The first-run tool check view: the card over a scripted check (title, bar, count, rows), the
// hand-over 700 ms after the check on the test clock, and the view in the main window over the
// real check (rebuilds, a settings store that cannot be written).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "app/screens/main_scaffold/tool_check/tool_check_view.h"
#include "app/ui/app_localizations_scope.h"
#include "platform/async/stream.h"
#include "platform/async/test_clock.h"
#include "platform/ui/automation.h"
#include "platform/ui/icon.h"
#include "platform/ui/progress_indicator.h"
#include "tests/app/screens/main_window_fixture.h"
#include "tests/support/stub_commands.h"
#include "tests/support/temp_dir.h"
#include "app/utils/require_env.h"
#include "tools/sandbox/release_host.h"

namespace orvanta::main_scaffold {

// Forwards to the state's rebuild(), so a window test can force a new view in the middle of a
// check without requesting another check.
class MainScaffoldTestPeer {
 public:
  static void rebuild(MainScaffoldState& state) { state.rebuild(); }
};

}  // namespace orvanta::main_scaffold

namespace orvanta::testing_support {
namespace {

namespace harness = testsupport::ui;
namespace ms = main_scaffold;
using namespace std::chrono_literals;
using Status = ToolCheckItemStatus;
using Tools = std::vector<DeveloperToolStatus>;

ToolCheckItem row(const std::string& id, Status status) {
  ToolCheckItem item;
  item.name = "Tool " + id;
  item.executable = id;
  item.status = status;
  if (status == Status::installed || status == Status::updateAvailable ||
      status == Status::missing) {
    DeveloperToolStatus tool;
    tool.name = item.name;
    tool.executable = id;
    // An available update still counts as installed; only the missing status gives false here.
    tool.installed = status != Status::missing;
    item.tool.emplace(std::move(tool));
  }
  return item;
}

// The done flag defaults to false, so a test has to pass true for the event that ends the check.
ToolCheckProgress event(std::vector<ToolCheckItem> items, bool done = false) {
  return ToolCheckProgress{std::move(items), done};
}

// Keeps the list's order and takes missing tools too, so comparing the result checks order as well
// as membership.
std::vector<std::string> idsOf(const Tools& tools) {
  std::vector<std::string> ids;
  for (const DeveloperToolStatus& tool : tools) ids.push_back(tool.executable);
  return ids;
}

// False both when no widget has the id and when it exists but is not showing. Tests that need the
// widget to be absent altogether call findById or findAllById instead.
bool showsId(const std::string& id) {
  Gtk::Widget* widget = harness::findById(id);
  return widget && harness::isShowing(*widget);
}

// ---- The view over a scripted check ----------------------------------------------------------

class ToolCheckViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp and the test body is not run, but gtest still calls TearDown,
    // which then meets a null window and state and a subscription that was never started.
    if (!harness::init()) GTEST_SKIP() << "no display";
    const std::vector<std::string> english = {"en"};
    // The language is fixed because the tests compare literal English texts such as "Installed"
    // and "10 of 24 checked".
    useAppLocalizationsFor(english);
    // The listener captures this fixture, so TearDown has to cancel it before the fixture and its
    // logs are destroyed.
    logSubscription = QnLogger::records().listen(
        [this](const LogRecord& record) { logs.push_back(record.message); });
    window = std::make_unique<harness::TestWindow>(900, 800);
  }
  void TearDown() override {
    // The window goes first because the view inside it was built on a reference to the state.
    window.reset();
    state.reset();
    logSubscription.cancel();
  }

  // Connects the state to the scripted stream, the recording callback and the test clock, then
  // shows a view over it. SetUp does not call it, so each test calls it before sending anything.
  void start() {
    state = std::make_unique<ms::ToolCheckViewState>(
        controller.stream(), [this](Tools tools) { handedOver.push_back(std::move(tools)); },
        [this]() -> platform::Clock& { return clock; });
    window->setChild(*Gtk::manage(new ms::ToolCheckView(*state)));
  }
  // Sends `progress` and waits until the view shows it.
  void send(ToolCheckProgress progress) {
    // Copied before the move below, since progress.items can't be relied on afterwards and the
    // wait needs the rows to compare with.
    const std::vector<ToolCheckItem> rows = progress.items;
    controller.add(std::move(progress));
    // Waits on the rows alone, not on the done flag; a test that needs the end of the check waits
    // for state->done() itself. A failed ASSERT here leaves only this helper, and the calling test
    // goes on.
    ASSERT_TRUE(harness::pumpUntil([&] { return state->rows() == rows; }));
    // The wait ends as soon as the state has the rows; this lets queued GTK work run before a test
    // reads the widgets.
    platform::pumpPending();
  }
  std::string viewText() { return harness::textOf(window->window()); }

  // Declared before the state, so it is destroyed after it; the state's clock callback returns a
  // reference to this member.
  platform::TestClock clock;
  platform::StreamController<ToolCheckProgress> controller;
  std::unique_ptr<ms::ToolCheckViewState> state;
  // One entry for each call of the hand-over callback, so its size shows a hand-over that is
  // missing or made twice.
  std::vector<Tools> handedOver;
  std::vector<std::string> logs;
  platform::Subscription logSubscription;
  std::unique_ptr<harness::TestWindow> window;
};

TEST_F(ToolCheckViewTest, BeforeTheFirstEventOnlyTitleAndSubtitle) {
  start();
  platform::pumpPending();
  const AppLocalizations& l10n = currentAppLocalizations();
  EXPECT_THAT(viewText(), ::testing::HasSubstr(l10n.local_tool_check_title()));
  EXPECT_THAT(viewText(), ::testing::HasSubstr(l10n.local_tool_check_subtitle()));
  // The running icon is there from the start, without waiting for an event.
  EXPECT_TRUE(showsId("tool-check-running-icon"));
  EXPECT_FALSE(showsId("tool-check-progress"));
  EXPECT_FALSE(showsId("tool-check-progress-text"));
  // Stricter than the two checks above: the row must not exist at all, not merely be hidden.
  EXPECT_TRUE(harness::findAllById("tool-check-row-git").empty());
}

TEST_F(ToolCheckViewTest, BarAndCountFollowTheFinishedRows) {
  start();
  // 10 of 24 finished (each final status among them), one being checked, the rest waiting.
  std::vector<ToolCheckItem> rows;
  // Gives 0 to 5 installed, 6 and 7 with an update, 8 and 9 missing, 10 being checked and 11 to 23
  // waiting, so 6 + 2 + 2 = 10 rows are finished.
  for (int i = 0; i < 24; ++i) {
    const Status status = i < 6   ? Status::installed
                          : i < 8 ? Status::updateAvailable
                          : i < 10 ? Status::missing
                          : i < 11 ? Status::checking
                                   : Status::pending;
    rows.push_back(row("tool" + std::to_string(i), status));
  }
  send(event(rows));
  auto* bar = harness::findByIdAs<platform::ui::LinearProgressIndicator>("tool-check-progress");
  ASSERT_TRUE(bar);
  // A bar without a value reads as -1 and fails the comparison. The row being checked adds
  // nothing: 10 / 24, not 11 / 24.
  EXPECT_DOUBLE_EQ(bar->value().value_or(-1), 10.0 / 24);
  Gtk::Widget* count = harness::findById("tool-check-progress-text");
  ASSERT_TRUE(count);
  EXPECT_EQ(harness::textOf(*count), "10 of 24 checked");
  EXPECT_TRUE(showsId("tool-check-progress"));
  EXPECT_TRUE(showsId("tool-check-progress-text"));
  EXPECT_EQ(ms::finishedToolCheckRows(rows), 10);
  EXPECT_TRUE(showsId("tool-check-running-icon"));

  // Each status: its text, and only waiting rows are dimmed.
  struct Shown {
    int index;
    std::string text;
    bool dimmed;
  };
  // Each index is the first of its status range in the loop above, for example 6 for the first
  // tool with an update.
  const Shown shown[] = {{0, "Installed", false},    {6, "Update available", false},
                         {8, "Not installed", false}, {10, "Checking…", false},
                         {11, "Waiting", true}};
  for (const Shown& s : shown) {
    const std::string id = "tool" + std::to_string(s.index);
    SCOPED_TRACE(id);
    Gtk::Widget* status = harness::findById("tool-check-status-" + id);
    ASSERT_TRUE(status);
    EXPECT_EQ(harness::textOf(*status), s.text);
    // The opacity is read from the status label's parent, so the label has to stay a direct child
    // of the widget that is dimmed.
    Gtk::Widget* line = status->get_parent();
    EXPECT_EQ(line->get_opacity() < 1.0, s.dimmed);
  }
  // The rows keep the event's order.
  const std::string text = viewText();
  // The ids are picked so that none is the start of another: "Tool tool1" would also match "Tool
  // tool10".
  EXPECT_LT(text.find("Tool tool0"), text.find("Tool tool5"));
  // Sorting by name would put tool23 before tool9, so this pair tells the event's order from an
  // alphabetical one.
  EXPECT_LT(text.find("Tool tool9"), text.find("Tool tool23"));
}

// The page replaces what held the focus: its title, a busy heading, takes it while the check
// runs and keeps it when it is done. The rows stay as their statuses change; new ones join.
TEST_F(ToolCheckViewTest, TheBusyHeadingHoldsTheFocusAndTheRowsStay) {
  start();
  platform::pumpPending();
  Gtk::Widget* title = harness::findById("tool-check-title");
  ASSERT_TRUE(title);
  // Fetches the accessible state anew on each call, so the same lambda serves before and after the
  // check ends.
  const auto busy = [&] {
    AtkStateSet* states = atk_object_ref_state_set(title->get_accessible()->gobj());
    const bool set = atk_state_set_contains_state(states, ATK_STATE_BUSY);
    // atk_object_ref_state_set returns a reference the caller owns; without this line each call
    // would leak one.
    g_object_unref(states);
    return set;
  };
  EXPECT_TRUE(title->is_focus());
  EXPECT_EQ(title->get_accessible()->get_role(), Atk::ROLE_HEADING);
  EXPECT_TRUE(busy());
  send(event({row("git", Status::checking), row("node", Status::pending)}));
  // The pointers are kept so that later lookups can be compared with them: the same address means
  // the row was updated in place, not rebuilt.
  Gtk::Widget* git = harness::findById("tool-check-row-git");
  Gtk::Widget* gitStatus = harness::findById("tool-check-status-git");
  ASSERT_TRUE(git && gitStatus);
  // Changes two statuses and adds a third row in one event, so reuse and growth are tested
  // together.
  send(event({row("git", Status::installed), row("node", Status::checking),
              row("code", Status::pending)}));
  EXPECT_EQ(harness::findById("tool-check-row-git"), git);
  EXPECT_EQ(harness::findById("tool-check-status-git"), gitStatus);
  EXPECT_EQ(harness::textOf(*gitStatus), "Installed");
  EXPECT_TRUE(showsId("tool-check-row-code"));
  EXPECT_TRUE(title->is_focus());
  send(event({row("git", Status::installed), row("node", Status::missing),
              row("code", Status::installed)},
             true));
  EXPECT_TRUE(showsId("tool-check-done-icon"));
  EXPECT_EQ(harness::findById("tool-check-row-git"), git);
  EXPECT_TRUE(title->is_focus());
  EXPECT_FALSE(busy());
}

struct HandOverCase {
  // Also becomes part of the test's name, so it may hold only letters and digits and has to be
  // unique.
  const char* name;
  std::vector<ToolCheckProgress> events;
  // How the stream goes on after the events. With open it stays up and the last event's done flag
  // must end the check; close and error end it without such an event.
  enum class End { open, close, error } end;
  std::vector<std::string> tools;  // handed over
  std::string logged;              // "" when nothing is logged
};

// gtest finds this by argument-dependent lookup and prints the case's name instead of the struct's
// raw bytes.
void PrintTo(const HandOverCase& c, std::ostream* os) { *os << c.name; }

class ToolCheckHandOver : public ToolCheckViewTest,
                          public ::testing::WithParamInterface<HandOverCase> {};

// The checked tools go on 700 ms after the check is done, not before, once; a check whose stream
// ends or fails without its done event counts as done with the last event's tools.
TEST_P(ToolCheckHandOver, SevenHundredMillisecondsAfterTheEnd) {
  const HandOverCase& c = GetParam();
  start();
  // With no events the loop does nothing, and the check has to end from the error alone.
  for (const ToolCheckProgress& progress : c.events) send(progress);
  if (c.end == HandOverCase::End::close) controller.close();
  if (c.end == HandOverCase::End::error) {
    controller.addError(std::make_exception_ptr(std::runtime_error("Prüfung abgebrochen")));
  }
  ASSERT_TRUE(harness::pumpUntil([&] { return state->done(); }));
  platform::pumpPending();
  EXPECT_TRUE(showsId("tool-check-done-icon"));
  EXPECT_FALSE(harness::findById("tool-check-running-icon"));
  // 699 + 1 = 700: the two steps test both sides of the limit, so a wait shorter or longer by a
  // millisecond fails.
  clock.advance(699ms);
  platform::pumpPending();
  EXPECT_TRUE(handedOver.empty());
  clock.advance(1ms);
  // Fatal, because the next line reads the first entry. No pump comes between, so the hand-over
  // has to happen inside advance().
  ASSERT_EQ(handedOver.size(), 1u);
  // Rows without a final status are left out. In ErrorWithoutDone git is missing and node has an
  // update, so both go on, while the pending docker does not.
  EXPECT_EQ(idsOf(handedOver[0]), c.tools);
  // Later events and the stream's end change nothing.
  if (c.end == HandOverCase::End::open) {
    // Only the open case can still send something, as the other two have already ended their
    // stream.
    controller.add(event({row("late", Status::installed)}, true));
    controller.close();
  }
  harness::pumpFor(50ms);
  // Longer than a whole 700 ms wait, so a timer started again by the late event would run out here
  // and add a second entry.
  clock.advance(1000ms);
  EXPECT_EQ(handedOver.size(), 1u);
  // The late row must not show up either. The empty case is handled apart because back() on an
  // empty vector is undefined.
  EXPECT_EQ(state->rows(), c.events.empty() ? std::vector<ToolCheckItem>{} : c.events.back().items);
  if (c.logged.empty()) {
    // Searches for a part of the text, so any message about the tool check fails a normal end,
    // while the other branch wants the exact message.
    EXPECT_THAT(logs, ::testing::Not(::testing::Contains(::testing::HasSubstr("Tool check"))));
  } else {
    EXPECT_THAT(logs, ::testing::Contains(c.logged));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Ends, ToolCheckHandOver,
    ::testing::Values(
        HandOverCase{"Done",
                     {event({row("git", Status::checking), row("docker", Status::pending)}),
                      event({row("git", Status::installed), row("docker", Status::missing)}, true)},
                     HandOverCase::End::open,
                     {"git", "docker"},
                     ""},
        HandOverCase{"EndWithoutDone",
                     {event({row("git", Status::installed), row("docker", Status::checking)})},
                     HandOverCase::End::close,
                     {"git"},
                     "[MainScaffold] Tool check ended before it was done"},
        HandOverCase{"ErrorWithoutDone",
                     {event({row("git", Status::missing), row("node", Status::updateAvailable),
                             row("docker", Status::pending)})},
                     HandOverCase::End::error,
                     {"git", "node"},
                     "[MainScaffold] Tool check failed before it was done"},
        HandOverCase{"ErrorBeforeAnyEvent",
                     {},
                     HandOverCase::End::error,
                     {},
                     "[MainScaffold] Tool check failed before it was done"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ToolCheckViewTest, GoneBeforeTheWaitEndsHandsNothingOverAndStopsListening) {
  start();
  send(event({row("git", Status::installed)}, true));
  // Shows that the wait is really running; without this, finding no timers further down would
  // prove nothing.
  ASSERT_EQ(clock.pendingTimers(), 1u);
  window.reset();
  state.reset();
  // Destroying the state has to cancel its timer and its stream subscription, as both would
  // otherwise call into a dead object.
  EXPECT_EQ(clock.pendingTimers(), 0u);
  EXPECT_TRUE(controller.isCancelled());
  clock.advance(700ms);
  platform::pumpPending();
  EXPECT_TRUE(handedOver.empty());
}

// ---- The view in the main window over the real check -----------------------------------------

class ToolCheckWindowTest : public MainWindowFixture {
 protected:
  // Returns "" when the row does not exist, so it can be polled before the first rows arrive and
  // can also show that a view is still empty.
  static std::string statusText(const std::string& id) {
    Gtk::Widget* status = harness::findById("tool-check-status-" + id);
    return status ? harness::textOf(*status) : "";
  }
};

TEST_F(ToolCheckWindowTest, ARebuildDuringTheCheckKeepsItsRowsAndStartsNoSecondCheck) {
  showHomeWithSnapshot();
  // Holding docker keeps the check unfinished, so the rebuild is sure to fall in the middle of it.
  catalog.hold("docker");
  // Later counts are compared with this one, so checks made while the window was set up don't
  // matter.
  const size_t checksBefore = catalog.identities().size();
  holder().requestToolCheck();
  ASSERT_EQ(state().shownPage(), "tool-check");
  ASSERT_TRUE(harness::pumpUntil([] { return statusText("git") == "Installed"; }));
  EXPECT_EQ(statusText("docker"), "Checking…");
  // Used only for comparing addresses; the widget behind it may be gone after the rebuild.
  Gtk::Widget* before = harness::findById(ms::ToolCheckSection::kToolCheckKey);

  ms::MainScaffoldTestPeer::rebuild(state());
  Gtk::Widget* after = harness::findById(ms::ToolCheckSection::kToolCheckKey);
  ASSERT_TRUE(after);
  EXPECT_NE(after, before);
  // The new view shows the rows at once, from the same run.
  EXPECT_EQ(statusText("git"), "Installed");
  EXPECT_EQ(statusText("docker"), "Checking…");
  EXPECT_EQ(catalog.identities().size(), checksBefore + 1);

  catalog.release("docker");
  ASSERT_TRUE(harness::pumpUntil([] { return state().shownPage() == "layout"; }, 15s));
  EXPECT_EQ(catalog.identities().size(), checksBefore + 1);
  // Each tool was started once, so the rebuild did not restart the one on hold.
  EXPECT_EQ(catalog.started(), (std::vector<std::string>{"git", "docker"}));

  // A new request is a new check with a fresh view.
  holder().requestToolCheck();
  ASSERT_EQ(state().shownPage(), "tool-check");
  // An empty text right after the request shows that no row of the finished run was carried over.
  EXPECT_EQ(statusText("git"), "");
  EXPECT_EQ(catalog.identities().size(), checksBefore + 2);
  // Lets the second check run to its end, so the test does not finish with one in progress.
  ASSERT_TRUE(harness::pumpUntil([] { return state().shownPage() == "layout"; }, 15s));
}

// The store's folder becomes a file after start: persisting the check fails, the check still
// ends and the window leaves the view with the checked tools.
TEST_F(ToolCheckWindowTest, AFailingSettingsWriteStillLeavesTheView) {
  const std::filesystem::path folder = dir / "store";
  // Replaced before the window is shown, so that the window starts with this store.
  settings = std::make_unique<platform::store::SettingsStore>(folder / "settings.json");
  showHomeWithSnapshot();
  std::filesystem::remove_all(folder);
  // With a plain file where the folder was, settings.json can't be created below it. Unlike
  // removed write permissions, this also stops a process running as root.
  testsupport::writeFile(folder, "kein Ordner");
  // Marked as installed so that the final list shows a result for docker as well as for git.
  catalog.set("docker", {.installed = true});
  holder().requestToolCheck();
  ASSERT_EQ(state().shownPage(), "tool-check");
  ASSERT_TRUE(harness::pumpUntil([] { return state().shownPage() == "layout"; }, 15s));
  // The request must be cleared although the write failed, or the window would still count the
  // check as due.
  EXPECT_FALSE(holder().toolCheckRequired());
  ASSERT_TRUE(holder().snapshot());
  std::vector<std::string> installed;
  for (const DeveloperToolStatus& tool : holder().snapshot()->tools()) {
    if (tool.installed) installed.push_back(tool.executable);
  }
  EXPECT_EQ(installed, (std::vector<std::string>{"git", "docker"}));
}

// The real catalogue over the temporary HOME, with real git behind the stub kit's wrapper and the
// real tools the installer needs first on PATH: a re-check finds orv missing and installs it from
// the sandbox's release host, and configures git for the account, which needs it.
struct RealCheckCase {
  const char* name;
  bool orvDownloadFails;
};

void PrintTo(const RealCheckCase& c, std::ostream* os) { *os << c.name; }

class RealToolCheck : public ToolCheckWindowTest,
                      public ::testing::WithParamInterface<RealCheckCase> {
 protected:
  // The stub folders lie in the base fixture's temporary directory, which is already set when this
  // initialiser runs. gtest constructs the fixture before SetUp, so the two settings below are in
  // place by then.
  RealToolCheck() : stubs(dir / "bin", dir / "calls") {
    toolCatalog = nullptr;
    realInstallSteps = true;
  }
  // Needs a snapshot, which it dereferences unchecked, so the test asserts one first. Returns
  // nullopt when the list has no entry for the tool, which differs from an entry that is not
  // installed.
  static std::optional<DeveloperToolStatus> heldTool(const std::string& id) {
    for (const DeveloperToolStatus& tool : holder().snapshot()->tools()) {
      if (tool.executable == id) return tool;
    }
    return std::nullopt;
  }

  testsupport::StubCommands stubs;
};

TEST_P(RealToolCheck, InstallsOrvAndConfiguresGitThenHandsTheListOver) {
  const RealCheckCase& c = GetParam();
  stubs.addGitWrapper();
  testsupport::linkRealTools(stubs.folder(), testsupport::defaultRealTools());
  // Points the homepage address at the sandbox for as long as this object lives. It must be a
  // named local so that it lasts until the check has ended.
  ScopedBuildValuesForTesting buildValues(
      std::initializer_list<std::pair<const std::string, std::string>>{
          {"HOMEPAGE_BASE_URL", sandbox.baseUrl() + "/homepage"}});
  // The default release, the same one whose label gives the expected binary content further down.
  sandbox.releaseHost().setOrvCliRelease({});
  if (c.orvDownloadFails) {
    sandbox.setFault("/homepage/orv-cli-version.json", sandbox::Fault::fail(503));
  }
  showHomeWithSnapshot();
  const std::filesystem::path orv = homeDirectory() / ".local/bin/orv";
  // Makes sure a file found after the check was put there by the check.
  ASSERT_FALSE(std::filesystem::exists(orv));

  holder().requestToolCheck();
  ASSERT_EQ(state().shownPage(), "tool-check");
  // A much longer limit than in the other window tests, because the real install steps run here.
  ASSERT_TRUE(harness::pumpUntil([] { return state().shownPage() == "layout"; }, 120s));
  ASSERT_TRUE(holder().snapshot());
  // Holds in both cases: with the fault set, it shows that the download was tried and failed, not
  // skipped. More than one request is accepted.
  EXPECT_GE(sandbox.requestCount("/homepage/orv-cli-version.json"), 1);

  // orv: installed from the release host, or left missing when its download fails.
  std::optional<DeveloperToolStatus> orvStatus = heldTool("orv");
  // The entry must be in the list either way; a failed download changes only its installed flag.
  ASSERT_TRUE(orvStatus);
  EXPECT_EQ(orvStatus->installed, !c.orvDownloadFails);
  if (c.orvDownloadFails) {
    EXPECT_FALSE(std::filesystem::exists(orv));
  } else {
    EXPECT_EQ(testsupport::readFile(orv),
              sandbox::ReleaseHost::orvCliBinary(sandbox::OrvCliRelease{}.label()));
  }

  // git: configured for the account in the product's own git configuration.
  const std::string productConfig =
      testsupport::readFile(homeDirectory() / ".config/orvanta/workspace-git.config");
  // Checked in both cases, so a failed orv download must not keep git from being configured.
  EXPECT_THAT(productConfig, ::testing::HasSubstr("Ada Beispiel"));
  EXPECT_THAT(productConfig, ::testing::HasSubstr("ada@orvanta.example"));
  std::optional<DeveloperToolStatus> git = heldTool("git");
  ASSERT_TRUE(git);
  EXPECT_TRUE(git->installed);
  EXPECT_FALSE(git->needsAttention);
}

INSTANTIATE_TEST_SUITE_P(Cases, RealToolCheck,
                         ::testing::Values(RealCheckCase{"OrvFromTheReleaseHost", false},
                                           RealCheckCase{"OrvDownloadFails", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace orvanta::testing_support
