// The dev setup tab: its rules (tile width, last-check time, IDE order) and the tab in the main
// window over a held snapshot (ids, bars, a locked card, a card following its queued task).

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>

#include "app/screens/main_scaffold/dev_setup/dev_setup_tab.h"
#include "app/ui/root_keys.h"
#include "platform/ui/buttons.h"
#include "platform/ui/navigator.h"
#include "platform/ui/wrap_layout.h"
#include "app/screens/main_scaffold/common/widgets.h"
#include "tests/app/screens/main_window_fixture.h"
#include "tests/support/scoped_env.h"
#include "tests/support/stub_commands.h"
#include "tests/support/temp_dir.h"

namespace orvanta::testing_support {
namespace {

namespace harness = testsupport::ui;
namespace ms = main_scaffold;
using namespace std::chrono_literals;

// Checks the dev setup tab on three levels: pure rules called directly, the tab in a real main
// window over a snapshot the tests supply, and saved pictures in the light and dark theme. The
// window tests replace the tools in the holder's snapshot, activate the tab, then find widgets by
// ids built from a tool's executable or category. Clicks and keys take effect through the main
// loop, so a test pumps until the expected state shows before it reads widgets or the install
// queue. Installs run scripted steps held at a gate, which keeps a task running while its card is
// examined.
TEST(DevSetupToolGridMetrics, TileWidthForWidth) {
  // The expected widths fit equal columns with gaps of 12: 400 gives two, (400 - 12) / 2 = 194;
  // 600 gives three, (600 - 24) / 3 = 192; 756 gives four, (756 - 36) / 4 = 180; 1000 gives five,
  // (1000 - 48) / 5 = 190.4. Up to 300 one tile takes the full width, and a width of 0 gives 0.
  const std::pair<double, double> cases[] = {{0, 0},     {240, 240}, {300, 300}, {400, 194},
                                             {500, 244}, {600, 192}, {756, 180}, {1000, 190.4}};
  for (const auto& [width, tile] : cases) {
    // The tolerance is needed because a value such as 190.4 has no exact binary form; the streamed
    // width tells which case failed.
    EXPECT_NEAR(ms::DevSetupToolGridMetrics::forWidth(width).tileWidth, tile, 1e-9) << width;
  }
}

TEST(DevSetupLastChecked, PadsDayMonthHourMinute) {
  std::tm local{};
  // The year counts from 1900 and the month from 0, so month 2 is March and must come out as "03".
  local.tm_year = 2025 - 1900;
  local.tm_mon = 2;
  local.tm_mday = 5;
  local.tm_hour = 9;
  local.tm_min = 7;
  // A negative value lets mktime work out whether daylight saving applies; a fixed 0 or 1 could
  // shift the hour in some time zones.
  local.tm_isdst = -1;
  // mktime reads the fields as local time, so the expected text stays the same in whichever zone
  // the test runs, as long as the formatter uses local time too.
  const auto time = std::chrono::system_clock::from_time_t(std::mktime(&local));
  EXPECT_EQ(ms::devSetupLastCheckedTime(time), "05.03.2025 09:07");
}

// Fills only what the tests tell tools apart by and leaves the other fields at their defaults; a
// test that needs a locked tool or one with an update sets that field afterwards. The id becomes
// the executable, from which the card's widget ids are built.
DeveloperToolStatus tool(const std::string& id, const std::string& name,
                         DeveloperToolCategory category, bool installed = false) {
  DeveloperToolStatus status;
  status.executable = id;
  status.name = name;
  status.category = category;
  status.installed = installed;
  return status;
}

TEST(DevSetupIdeOrder, ExtensionFirstThenByName) {
  // "Zz extension" would come last among the capitalised names, so its first place can only come
  // from its id. The rest shows that names compare by character code: "IntelliJ IDEA", "VS Code",
  // then "cursor", because capitals sort before small letters. Ignoring case would put "cursor"
  // ahead of both.
  std::vector<DeveloperToolStatus> tools = {
      tool("idea", "IntelliJ IDEA", DeveloperToolCategory::ide),
      tool("cursor", "cursor", DeveloperToolCategory::ide),
      tool("orvanta-extension", "Zz extension", DeveloperToolCategory::ide),
      tool("code", "VS Code", DeveloperToolCategory::ide)};
  std::vector<std::string> order;
  for (const DeveloperToolStatus& status : ms::orderIdeTools(tools)) {
    order.push_back(status.executable);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"orvanta-extension", "idea", "code", "cursor"}));
}

class DevSetupTabTest : public MainWindowFixture {
 protected:
  // Swaps just the tools of the fixture's snapshot and keeps its workspace root and projects, so a
  // test can go on to the projects tab afterwards.
  void showTab(std::vector<DeveloperToolStatus> tools,
               platform::ui::ThemeMode mode = platform::ui::ThemeMode::light) {
    showHomeWithSnapshot(mode);
    // A copy, because applySnapshot below replaces the snapshot this is read from.
    const DeveloperWorkspaceSnapshot held = *holder().snapshot();
    holder().applySnapshot(
        DeveloperWorkspaceSnapshot(held.workspaceRoot(), std::move(tools), held.projects()));
    // The tab is activated after the snapshot is in place, so it opens with the given tools.
    run(state().activateDevSetupTab());
    // A fatal assertion in a helper ends the helper and not the test that called it.
    ASSERT_TRUE(harness::pumpUntil([] { return harness::findById("local-dev-setup-tab"); }));
  }
};

TEST_F(DevSetupTabTest, IdsBarsAndQueuedCards) {
  if (IsSkipped()) return;
  // The installation waits at the gate until its badge has been seen.
  testsupport::FifoGate finish(dir / "docker-gate");
  // The command blocks at the gate first and prints afterwards, so the task cannot end before the
  // gate is opened. The entry has to be there before the install button is pressed.
  installSteps["docker"] = {{"Schritt", finish.waitText() + "; echo fertig"}};
  DeveloperToolStatus locked = tool("asdf-plugin-java", "Java", DeveloperToolCategory::asdfPlugin);
  // The card still has an install button, as the id list below expects; only what a press does is
  // different.
  locked.installEnabled = false;
  // Covers three categories, with installed and missing tools among them, and leaves mobile
  // without a tool for the check that an empty category has no section.
  showTab({tool("git", "Git", DeveloperToolCategory::system, true),
           tool("docker", "Docker", DeveloperToolCategory::system), locked,
           tool("code", "VS Code", DeveloperToolCategory::ide, true)});
  for (const char* id :
       {"local-dev-setup-category-system", "local-dev-setup-category-dev-tools",
        "local-dev-setup-category-ide", "local-dev-setup-tool-git",
        "local-dev-setup-tool-git-status-installed", "local-dev-setup-tool-docker-install",
        "local-dev-setup-tool-asdf-plugin-java-install", "local-dev-setup-recheck"}) {
    EXPECT_TRUE(harness::pumpUntil([&] { return shows(id); })) << id;
  }
  // The absence checks come after the loop has seen the cards; on a tab not yet filled they would
  // pass without proving anything.
  EXPECT_FALSE(harness::findById("local-dev-setup-tool-git-install"));
  EXPECT_FALSE(harness::findById("local-dev-setup-category-mobile"));
  auto* header = harness::findById("local-dev-setup-category-system");
  ASSERT_TRUE(header);
  // The role lets a screen reader announce the category's title as a heading.
  EXPECT_EQ(header->get_accessible()->get_role(), Atk::ROLE_HEADER);

  // A locked card explains and queues nothing.
  ASSERT_TRUE(harness::clickById("local-dev-setup-tool-asdf-plugin-java-install"));
  EXPECT_TRUE(harness::pumpUntil([] { return !snackBarText().empty(); }));
  // Read after the snack bar has appeared: before the press was handled the queue would be empty
  // in either case.
  EXPECT_TRUE(state().installQueue().tasks().empty());

  // An install turns the card into its task's badge until the task has ended.
  ASSERT_TRUE(harness::clickById("local-dev-setup-tool-docker-install"));
  // The closed gate keeps the task running here; an ungated install could finish before its badge
  // was ever seen.
  ASSERT_TRUE(harness::pumpUntil(
      [] { return shows("local-dev-setup-tool-docker-queue-status"); }));
  EXPECT_EQ(harness::textOf(*harness::findById("local-dev-setup-tool-docker-queue-status")),
            "Installing…");
  // Fatal, since front() on an empty list is undefined.
  ASSERT_EQ(state().installQueue().tasks().size(), 1u);
  // Held by the test, so that its end can still be observed after the queue has moved on.
  auto task = state().installQueue().tasks().front();
  ASSERT_TRUE(finish.open());
  ASSERT_TRUE(harness::pumpUntil([&] { return task->isFinished(); }, 10s));
  // Waited for separately from the task's end, because the card may follow the task a little
  // later.
  EXPECT_TRUE(harness::pumpUntil([] { return !shows("local-dev-setup-tool-docker-queue-status"); }));
}

// A task changes its card and nothing else: the tab, the other cards and the card's own widgets
// stay; the pressed button shows the task's badge (busy, named by it, doing nothing) and keeps
// the focus until the task has failed and it is the install button again.
TEST_F(DevSetupTabTest, ATaskChangesOnlyItsCardAndThePressedButtonKeepsTheFocus) {
  if (IsSkipped()) return;
  testsupport::FifoGate fail(dir / "docker-fail");
  // The nonzero exit code after the gate makes the step fail, which leads to the failure status
  // checked at the end.
  installSteps["docker"] = {{"Schritt", fail.waitText() + "; exit 3"}};
  showTab({tool("git", "Git", DeveloperToolCategory::system, true),
           tool("docker", "Docker", DeveloperToolCategory::system),
           tool("code", "VS Code", DeveloperToolCategory::ide, true)});
  ASSERT_TRUE(harness::pumpUntil([] { return shows("local-dev-setup-tool-docker-install"); }));
  // These pointers are kept for comparing identity later: a widget built anew would sit at another
  // address even if it looked the same.
  Gtk::Widget* tab = harness::findById("local-dev-setup-tab");
  Gtk::Widget* card = harness::findById("local-dev-setup-tool-docker");
  Gtk::Widget* other = harness::findById("local-dev-setup-tool-git");
  Gtk::Widget* settings = harness::findById("local-dev-setup-tool-docker-settings");
  Gtk::Widget* button = harness::findById("local-dev-setup-tool-docker-install");
  // Without this check a missing widget would be dereferenced below, or compared as null against
  // null and count as kept.
  ASSERT_TRUE(tab && card && other && settings && button);
  // The button's face too: its parts are set, none built anew.
  Gtk::Widget* face = dynamic_cast<Gtk::Bin&>(*button).get_child();
  // The list holds pointers in tree order, so comparing it later notices a part that was added,
  // removed, replaced or moved.
  const std::vector<Gtk::Widget*> faceParts = harness::descendants(*face);
  // Has to hold both while the task runs and after it failed. The install id must find the same
  // button even when it shows the badge, as the badge has an id of its own next to it.
  const auto kept = [&] {
    return dynamic_cast<Gtk::Bin&>(*button).get_child() == face &&
           harness::descendants(*face) == faceParts &&
           harness::findById("local-dev-setup-tab") == tab &&
           harness::findById("local-dev-setup-tool-docker") == card &&
           harness::findById("local-dev-setup-tool-git") == other &&
           harness::findById("local-dev-setup-tool-docker-settings") == settings &&
           harness::findById("local-dev-setup-tool-docker-install") == button;
  };
  const auto busy = [&] {
    // This call returns a new reference, which the unref below gives back; the flag is therefore
    // read in between.
    AtkStateSet* states = atk_object_ref_state_set(button->get_accessible()->gobj());
    const bool set = atk_state_set_contains_state(states, ATK_STATE_BUSY);
    g_object_unref(states);
    return set;
  };
  // The key press goes to the focused button, and the later focus checks mean something only if
  // the button had the focus to begin with.
  button->grab_focus();
  harness::pressKey(*button, GDK_KEY_Return);
  // The lookup is repeated on each round, with a null check, because the badge does not exist
  // until the task has reached the card.
  ASSERT_TRUE(harness::pumpUntil([] {
    Gtk::Widget* badge = harness::findById("local-dev-setup-tool-docker-queue-status");
    return badge && harness::textOf(*badge) == "Installing…";
  }));
  EXPECT_TRUE(kept());
  EXPECT_TRUE(button->is_focus());
  EXPECT_TRUE(busy());
  // The accessible name joins the button's state and the tool's name, so it changes with the task:
  // "Installing…: Docker" now, "Install: Docker" once it has failed.
  EXPECT_EQ(button->get_accessible()->get_name(), "Installing…: Docker");
  // Pressed again while it runs: nothing more is queued.
  harness::pressKey(*button, GDK_KEY_Return);
  // Still one task after the second press; the check also guards front() on the next line.
  ASSERT_EQ(state().installQueue().tasks().size(), 1u);
  auto task = state().installQueue().tasks().front();

  ASSERT_TRUE(fail.open());
  ASSERT_TRUE(harness::pumpUntil([&] { return task->isFinished(); }, 10s));
  // The card has to leave its badge state first; checked right after the task's end, the button
  // could still be busy.
  ASSERT_TRUE(harness::pumpUntil([] { return !shows("local-dev-setup-tool-docker-queue-status"); }));
  EXPECT_EQ(task->status(), ToolInstallTaskStatus::failure);
  EXPECT_TRUE(kept());
  EXPECT_TRUE(button->is_focus());
  EXPECT_FALSE(busy());
  EXPECT_EQ(button->get_accessible()->get_name(), "Install: Docker");
  // The failed task stays in the list, and neither the failure nor the second key press has added
  // another.
  EXPECT_EQ(state().installQueue().tasks().size(), 1u);
}

// ---- The project filter ----

WorkspaceProject filterProject(const std::string& id, const std::string& name,
                               const std::string& techStack) {
  // Builds a project with a single component. Its tech stack is what ties the project to a tool:
  // "hugo" goes with asdf-plugin-hugo and "docker-image" with docker.
  WorkspaceProject project;
  project.id = id;
  project.name = name;
  project.slug = id;
  ProjectComponentDescriptor component;
  component.name = "main";
  component.componentType = "service";
  component.techStack = techStack;
  project.components.push_back(component);
  return project;
}

// The order matters: tools() below walks this list, so the expected lists in the cases must follow
// it. Git and the extension belong to neither project's tech stack, yet stay visible under both
// filters as recommended tools; claude shows only without a filter.
std::vector<DeveloperToolStatus> filterTools() {
  return {tool("git", "Git", DeveloperToolCategory::system, true),
          tool("docker", "Docker", DeveloperToolCategory::system),
          tool("asdf-plugin-hugo", "Hugo", DeveloperToolCategory::asdfPlugin),
          tool("claude", "Claude Code CLI", DeveloperToolCategory::aiTerminal),
          tool("orvanta-extension", "Orvanta extension", DeveloperToolCategory::ide)};
}

struct FilterCase {
  const char* name;
  // No value means no filter; an id that is not in the snapshot is a case of its own.
  std::optional<std::string> filterId;
  // The category sections shown, their tools, the hint ("" for none) and the button's text.
  std::vector<std::string> sections;
  std::vector<std::string> tools;
  std::string hint;
  std::string button;
};

// GoogleTest finds this overload by argument lookup and prints the case's name in its messages,
// where it would otherwise dump the struct's bytes.
void PrintTo(const FilterCase& c, std::ostream* os) { *os << c.name; }

class DevSetupFilterTest : public DevSetupTabTest {
 protected:
  // Replaces the projects as well as the tools, so that the filter ids in the cases refer to known
  // projects. The filter is set after the tab has been activated and reaches it through the
  // notifier, the same way a user's choice does.
  void showFiltered(std::optional<std::string> filterId,
                    platform::ui::ThemeMode mode = platform::ui::ThemeMode::light) {
    showHomeWithSnapshot(mode);
    const DeveloperWorkspaceSnapshot held = *holder().snapshot();
    holder().applySnapshot(DeveloperWorkspaceSnapshot(
        held.workspaceRoot(), filterTools(),
        {filterProject("proj-web", "Web Shop", "hugo"), filterProject("proj-box", "Box", "docker-image")}));
    run(state().activateDevSetupTab());
    state().devSetupProjectFilterNotifier().setValue(filterId);
    ASSERT_TRUE(harness::pumpUntil([] { return shows("local-dev-setup-project-filter"); }));
  }
  // The result follows the order of the candidates and not that on the screen, so a comparison
  // proves which widgets show but not how they are arranged.
  static std::vector<std::string> shownIds(const std::vector<std::string>& candidates) {
    std::vector<std::string> found;
    for (const std::string& id : candidates) {
      if (shows(id)) found.push_back(id);
    }
    return found;
  }
  // Cuts the common prefix off the ids: "local-dev-setup-category-ai-terminal" becomes
  // "ai-terminal".
  static std::vector<std::string> sections() {
    std::vector<std::string> names;
    for (const std::string& id :
         shownIds({"local-dev-setup-category-system", "local-dev-setup-category-dev-tools",
                   "local-dev-setup-category-ai-terminal", "local-dev-setup-category-ide"})) {
      names.push_back(id.substr(std::string("local-dev-setup-category-").size()));
    }
    return names;
  }
  // Tests each known tool by its card's id; a card for a tool outside filterTools() would go
  // unnoticed.
  static std::vector<std::string> tools() {
    std::vector<std::string> ids;
    for (const DeveloperToolStatus& status : filterTools()) {
      if (shows("local-dev-setup-tool-" + status.executable)) ids.push_back(status.executable);
    }
    return ids;
  }
  // Null when the widget is missing or is of another type, so callers check it before use.
  static platform::ui::Button* filterButton() {
    return dynamic_cast<platform::ui::Button*>(harness::findById("local-dev-setup-project-filter"));
  }
};

class DevSetupFilterTable : public DevSetupFilterTest,
                            public ::testing::WithParamInterface<FilterCase> {};

// A project narrows the cards to its tools (recommended ones included) and hides the sections it
// leaves empty; the hint names it, the button shows it highlighted; a filter id that names no
// project of the snapshot counts as none.
TEST_P(DevSetupFilterTable, SectionsHintAndButton) {
  if (IsSkipped()) return;
  const FilterCase& c = GetParam();
  showFiltered(c.filterId);
  EXPECT_EQ(sections(), c.sections);
  EXPECT_EQ(tools(), c.tools);
  EXPECT_EQ(textById("local-dev-setup-project-filter-hint"), c.hint);
  ASSERT_NE(filterButton(), nullptr);
  EXPECT_EQ(filterButton()->text(), c.button);
  // The expected highlight and clear button are derived from the hint: the three appear together
  // or not at all.
  const bool selected = !c.hint.empty();
  EXPECT_EQ(filterButton()->get_style_context()->has_class("ui-selected"), selected);
  EXPECT_EQ(shows("local-dev-setup-project-filter-clear"), selected);
  // The stored id stays as it was, also when it names no project.
  EXPECT_EQ(state().devSetupProjectFilterNotifier().value(), c.filterId);
}

// With "hugo" docker and claude drop out, which empties the ai-terminal section; with
// "docker-image" the Hugo plugin goes too, and with it dev-tools. The stale id must give the same
// result as no filter. The names end up in the test names, so they must be unique and use only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, DevSetupFilterTable,
    ::testing::Values(
        FilterCase{"None", std::nullopt, {"system", "dev-tools", "ai-terminal", "ide"},
                   {"git", "docker", "asdf-plugin-hugo", "claude", "orvanta-extension"}, "", "Filter"},
        FilterCase{"Hugo", std::string("proj-web"), {"system", "dev-tools", "ide"},
                   {"git", "asdf-plugin-hugo", "orvanta-extension"},
                   "Recommended tools for \"Web Shop\":", "Web Shop"},
        FilterCase{"Docker", std::string("proj-box"), {"system", "ide"},
                   {"git", "docker", "orvanta-extension"}, "Recommended tools for \"Box\":", "Box"},
        FilterCase{"Stale", std::string("proj-gone"), {"system", "dev-tools", "ai-terminal", "ide"},
                   {"git", "docker", "asdf-plugin-hugo", "claude", "orvanta-extension"}, "", "Filter"}),
    [](const auto& info) { return std::string(info.param.name); });

// Clear filter shows every tool again; the button opens the dialog, whose answer becomes the
// filter and whose dismissal changes nothing.
TEST_F(DevSetupFilterTest, ClearAndTheDialogsAnswer) {
  if (IsSkipped()) return;
  // Starts with three of the five tools visible, so clearing the filter makes a visible
  // difference.
  showFiltered(std::string("proj-web"));
  ASSERT_TRUE(harness::clickById("local-dev-setup-project-filter-clear"));
  EXPECT_TRUE(harness::pumpUntil([] { return tools().size() == filterTools().size(); }));
  EXPECT_EQ(state().devSetupProjectFilterNotifier().value(), std::nullopt);
  EXPECT_FALSE(shows("local-dev-setup-project-filter-hint"));

  // The click itself is the condition: it is tried again until the button can be clicked, and the
  // wait ends at the first success, so the dialog is opened once.
  ASSERT_TRUE(harness::pumpUntil([] { return harness::clickById("local-dev-setup-project-filter"); }));
  ASSERT_TRUE(harness::pumpUntil([] { return shows("dev-setup-project-chip-proj-box"); }));
  ASSERT_TRUE(harness::clickById("dev-setup-project-chip-proj-box"));
  // The answer arrives only after the dialog has closed and its caller has resumed, hence the
  // wait.
  EXPECT_TRUE(harness::pumpUntil(
      [] { return state().devSetupProjectFilterNotifier().value() == std::optional<std::string>("proj-box"); }));
  EXPECT_TRUE(harness::pumpUntil([] { return tools() == std::vector<std::string>{"git", "docker", "orvanta-extension"}; }));

  ASSERT_TRUE(harness::pumpUntil([] { return harness::clickById("local-dev-setup-project-filter"); }));
  ASSERT_TRUE(harness::pumpUntil([] { return shows("dev-setup-project-chip-all"); }));
  // Closes the dialog's route without choosing a chip, which stands for a dismissal.
  rootNavigatorKey.currentState()->currentRoute()->close();
  // A fixed time, because the expected outcome is that nothing changes and there is no event to
  // wait for.
  harness::pumpFor(200ms);
  EXPECT_EQ(state().devSetupProjectFilterNotifier().value(), std::optional<std::string>("proj-box"));
}

class DevSetupFilterPictures : public DevSetupFilterTest,
                               public ::testing::WithParamInterface<platform::ui::ThemeMode> {};

// The filter button without and with a project.
TEST_P(DevSetupFilterPictures, BothStates) {
  if (IsSkipped()) return;
  // Part of the picture's name, so the two themes do not overwrite each other's files.
  const std::string theme = GetParam() == platform::ui::ThemeMode::dark ? "dark" : "light";
  showFiltered(std::nullopt, GetParam());
  savePicture("dev_setup_filter_none_" + theme);
  state().devSetupProjectFilterNotifier().setValue(std::string("proj-web"));
  // The clear button shows only with a project selected; waiting for it keeps the second picture
  // from catching the state before the change.
  ASSERT_TRUE(harness::pumpUntil([] { return shows("local-dev-setup-project-filter-clear"); }));
  savePicture("dev_setup_filter_selected_" + theme);
}

INSTANTIATE_TEST_SUITE_P(Themes, DevSetupFilterPictures, bothThemes(), themeName);

// ---- The tools' own icons ----

// A desktop with VS Code installed: its desktop entry "code.desktop" names the themed icon
// "orvanta-test-code", a 48 px picture of one colour, both in the test HOME's data folder. GLib
// reads the data folders once per process, before the first case's window: they are set up when
// the case is made (each case runs in a process of its own).
class DesktopIconTest : public DevSetupTabTest {
 protected:
  // GoogleTest constructs the fixture before it calls SetUp, so the variable and both files are in
  // place before a window is opened there. The paths follow the XDG layout: entries in
  // "applications", themed icons under "icons/hicolor" by size.
  DesktopIconTest()
      : dataHome_("XDG_DATA_HOME", (homeDirectory() / ".local/share").string()) {
    const std::filesystem::path share = homeDirectory() / ".local/share";
    // The file's name is what links the entry to the tool "code". Its command, "true", does
    // nothing if it is ever started.
    testsupport::writeFile(share / "applications/code.desktop",
                           "[Desktop Entry]\nType=Application\nName=Visual Studio Code\n"
                           "Exec=true %F\nIcon=orvanta-test-code\n");
    // The picture's size matches the 48x48 folder it lies in, and its name matches the entry's
    // Icon line.
    testsupport::writeFile(share / "icons/hicolor/48x48/apps/orvanta-test-code.png",
                           harness::pngBytes(48, 48, 0x2E7D32FF));
  }
  // Whether GLib took this case's data folder (false when an earlier case of this process read
  // the folders first).
  bool dataFolderTaken() const {
    // GLib caches this folder on first use, so a differing path means it was read before the
    // constructor set the variable.
    return std::filesystem::path(g_get_user_data_dir()) == homeDirectory() / ".local/share";
  }

 private:
  testsupport::ScopedEnv dataHome_;
};

// The card, the tool dialog's title and the details dialog's launcher show VS Code's own icon;
// tools without an installed entry keep their pictures.
TEST_F(DesktopIconTest, TheInstalledEntrysIconTakesThePicturesPlace) {
  if (IsSkipped()) return;
  // Skipped and not failed: the cached folders cannot be changed any more within this process.
  if (!dataFolderTaken()) GTEST_SKIP() << "GLib read the data folders before this case";
  // Cursor and git count as installed too but have no desktop entry, so they show that the icon
  // depends on the entry and not on the installed flag.
  showTab({tool("code", "VS Code", DeveloperToolCategory::ide, true),
           tool("cursor", "Cursor", DeveloperToolCategory::ide, true),
           tool("git", "Git", DeveloperToolCategory::system, true)});
  // Returns the first picture found inside the widget, or null while the widget or its picture
  // does not exist yet, which makes it usable as a wait condition.
  const auto picture = [](const std::string& cardId) -> ms::AssetOrIcon* {
    Gtk::Widget* card = harness::findById(cardId);
    if (!card) return nullptr;
    for (Gtk::Widget* widget : harness::descendants(*card)) {
      if (auto* found = dynamic_cast<ms::AssetOrIcon*>(widget)) return found;
    }
    return nullptr;
  };
  ASSERT_TRUE(harness::pumpUntil([&] { return picture("local-dev-setup-tool-code") != nullptr; }));
  EXPECT_TRUE(picture("local-dev-setup-tool-code")->showsDesktopIcon());
  EXPECT_FALSE(picture("local-dev-setup-tool-cursor")->showsDesktopIcon());
  EXPECT_FALSE(picture("local-dev-setup-tool-git")->showsDesktopIcon());
  // Without an entry the bundled picture stays in use.
  EXPECT_EQ(picture("local-dev-setup-tool-cursor")->assetPath(),
            std::optional<std::string>("assets/tech-icons/cursor.png"));
  savePicture("dev_setup_desktop_icon_light");

  // The fixture's projects are still there because showTab kept them, so the details dialog can be
  // opened for one of them.
  run(state().activateProjectsTab());
  ASSERT_TRUE(harness::pumpUntil([] { return shows("local-project-kompass-details"); }));
  ASSERT_TRUE(harness::clickById("local-project-kompass-details"));
  ASSERT_TRUE(harness::pumpUntil([&] { return picture("local-action-launch-code") != nullptr; }));
  EXPECT_TRUE(picture("local-action-launch-code")->showsDesktopIcon());
  // No entry was written for this launcher, so it keeps its own picture.
  EXPECT_FALSE(picture("local-action-launch-idea")->showsDesktopIcon());
  savePicture("project_details_desktop_icon_light");
}

class DevSetupTabPictures : public DevSetupTabTest,
                            public ::testing::WithParamInterface<platform::ui::ThemeMode> {};

// The tab with every kind of bar, in both themes.
TEST_P(DevSetupTabPictures, Screenshot) {
  if (IsSkipped()) return;
  // The six tools cover the bars a card can have here: locked, needing attention with a label of
  // its own, with an update, installable and plainly installed.
  DeveloperToolStatus locked = tool("asdf-plugin-java", "Java", DeveloperToolCategory::asdfPlugin);
  locked.installEnabled = false;
  DeveloperToolStatus attention = tool("git", "Git", DeveloperToolCategory::system, true);
  attention.needsAttention = true;
  attention.installLabel = "Konfigurieren";
  DeveloperToolStatus update = tool("orvanta-extension", "Orvanta extension",
                                    DeveloperToolCategory::ide, true);
  // The update is announced by a metadata entry holding the text "true", on a tool that is already
  // installed.
  update.metadata[developer_tool_metadata::kExtensionUpdate] = "true";
  showTab({attention, tool("docker", "Docker", DeveloperToolCategory::system), locked,
           tool("asdf-plugin-nodejs", "Node.js", DeveloperToolCategory::asdfPlugin, true), update,
           tool("code", "VS Code", DeveloperToolCategory::ide, true)},
          GetParam());
  ASSERT_TRUE(harness::pumpUntil([] { return shows("local-dev-setup-tool-docker-install"); }));
  // Lets the window draw a frame with the finished layout, so that the picture does not show an
  // earlier state.
  harness::waitForFrame(window->window());
  const bool dark = GetParam() == platform::ui::ThemeMode::dark;
  EXPECT_TRUE(harness::saveScreenshot(window->window(),
                                      screenshotPath(dark ? "dev_setup_tab_dark" : "dev_setup_tab_light")));
}

INSTANTIATE_TEST_SUITE_P(Themes, DevSetupTabPictures, bothThemes(), themeName);

}  // namespace
}  // namespace orvanta::testing_support
