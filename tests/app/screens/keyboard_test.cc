// The main window and its dialogs by the keyboard, as assistive tools see them: the controls Tab
// reaches, in order, each by its accessible name (the name the accessibility bridge hands to
// screen readers), Enter on a search result, and the selected state of the sidebar's entries.

#include <gdk/gdkkeysyms.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <gtkmm/scrolledwindow.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "app/screens/main_scaffold/main_scaffold_state.h"
#include "app/ui/root_keys.h"
#include "platform/ui/automation.h"
#include "platform/ui/navigator.h"
#include "tests/app/screens/projects_fixture.h"

namespace orvanta::testing_support {
namespace {

namespace harness = testsupport::ui;
namespace ms = main_scaffold;
using namespace std::chrono_literals;

std::string accessibleName(Gtk::Widget& widget) {
  const char* name = atk_object_get_name(gtk_widget_get_accessible(widget.gobj()));
  return name ? name : "";
}

bool hasState(Gtk::Widget& widget, AtkStateType state) {
  AtkStateSet* states = atk_object_ref_state_set(gtk_widget_get_accessible(widget.gobj()));
  const bool has = atk_state_set_contains_state(states, state);
  g_object_unref(states);
  return has;
}

class KeyboardTest : public ProjectsFixture {
 public:
  // For the openers of the table below.
  using MainWindowFixture::state;

 protected:
  Gtk::Window& top() { return window->window(); }
  Gtk::Widget* focus() { return top().get_focus(); }
  // Presses Tab (Shift+Tab when `back`) `count` times; the accessible name of the control that
  // has the focus after each ("<none>" when none has).
  std::vector<std::string> tabs(int count, bool back = false) {
    std::vector<std::string> names;
    for (int i = 0; i < count; ++i) {
      if (back) {
        harness::pressKeyChord(top(), GDK_KEY_ISO_Left_Tab, GDK_SHIFT_MASK);
      } else {
        harness::pressKey(top(), GDK_KEY_Tab);
      }
      Gtk::Widget* now = focus();
      names.push_back(now ? accessibleName(*now) : "<none>");
      // Every stop is a control a screen reader can name.
      if (now) {
        EXPECT_FALSE(accessibleName(*now).empty())
            << G_OBJECT_TYPE_NAME(now->gobj()) << " " << platform::ui::automationId(*now);
      }
    }
    return names;
  }
  // A control by its automation id and accessible name: a row of a lazily built list that
  // scrolled out of view and back is another widget, but the same control.
  std::string identity(Gtk::Widget* widget) {
    return widget ? platform::ui::automationId(*widget) + "|" + accessibleName(*widget) : "";
  }
  // Tab until the focus comes back to where it started (at most `limit` stops): every stop
  // once, in order.
  std::vector<std::string> round(int limit = 80) {
    const std::string start = identity(focus());
    std::vector<std::string> names;
    for (int i = 0; i < limit; ++i) {
      harness::pressKey(top(), GDK_KEY_Tab);
      if (identity(focus()) == start) return names;
      names.push_back(focus() ? accessibleName(*focus()) : "<none>");
      if (focus()) {
        EXPECT_FALSE(accessibleName(*focus()).empty())
            << G_OBJECT_TYPE_NAME(focus()->gobj()) << " " << platform::ui::automationId(*focus());
      }
    }
    ADD_FAILURE() << "the focus did not come round within " << limit << " stops: "
                  << ::testing::PrintToString(names);
    return names;
  }
  // The route the focus is in (null when none has it).
  std::shared_ptr<platform::ui::Route> focusRoute() {
    return focus() ? platform::ui::Route::of(*focus()) : nullptr;
  }
};

// The normal layout in its reading order: the sidebar, the header, the pane; every stop named.
TEST_F(KeyboardTest, TabReachesEveryControlOfTheMainWindowInReadingOrder) {
  if (IsSkipped()) return;
  showHomeWithSnapshot();
  ASSERT_TRUE(harness::pumpUntil([] { return shows("local-project-kompass-open"); }));
  // The layout's first control has the focus from the start.
  ASSERT_NE(focus(), nullptr);
  EXPECT_EQ(accessibleName(*focus()), "Nordlicht");
  EXPECT_EQ(tabs(9), (std::vector<std::string>{"Search...", "Projects",
                                                "Remote development", "Dev setup", "Settings",
                                                "Show downloads and installations", "Help",
                                                "More: Leuchtturm", "Open: Leuchtturm"}));
  EXPECT_EQ(platform::ui::automationId(*focus()).rfind("local-project-", 0), 0u);
  // Back again, and Enter on a sidebar entry selects its section.
  EXPECT_EQ(tabs(6, true), (std::vector<std::string>{"More: Leuchtturm", "Help",
                                                     "Show downloads and installations",
                                                     "Settings", "Dev setup",
                                                     "Remote development"}));
  harness::pressKey(top(), GDK_KEY_Return);
  EXPECT_TRUE(harness::pumpUntil([] {
    return state().sectionNotifier().value() == ms::DesktopSection::remoteDevelopment;
  }));
  // The arrows move between the entries.
  ASSERT_TRUE(harness::pumpUntil([] { return shows("local-tab-dev-setup"); }));
  harness::findById("local-tab-dev-setup")->grab_focus();
  harness::pressKey(top(), GDK_KEY_Down);
  EXPECT_EQ(platform::ui::automationId(*focus()), "local-tab-settings");
  harness::pressKey(top(), GDK_KEY_space);
  EXPECT_TRUE(harness::pumpUntil(
      [] { return state().sectionNotifier().value() == ms::DesktopSection::settings; }));
}

// Whatever takes the focus in each section has a name a screen reader can say.
TEST_F(KeyboardTest, NoFocusableControlWithoutAName) {
  if (IsSkipped()) return;
  showHomeWithSnapshot();
  for (const char* tab : {"local-tab-projects", "local-tab-dev-setup", "local-tab-settings",
                          "local-tab-remote-development"}) {
    SCOPED_TRACE(tab);
    ASSERT_TRUE(harness::pumpUntil([&] { return harness::clickById(tab); }));
    harness::pumpFor(300ms);
    harness::waitForFrame(top());
    int focusable = 0;
    for (Gtk::Widget* widget : harness::descendants(*home())) {
      if (!widget->get_can_focus() || !widget->is_sensitive() || !harness::isShowing(*widget)) {
        continue;
      }
      // A scrolled window takes the focus only where nothing inside it does.
      if (dynamic_cast<Gtk::ScrolledWindow*>(widget)) continue;
      ++focusable;
      EXPECT_FALSE(accessibleName(*widget).empty())
          << G_OBJECT_TYPE_NAME(widget->gobj()) << " " << platform::ui::automationId(*widget);
    }
    EXPECT_GT(focusable, 6);
  }
}

// The sidebar's entries are toggle buttons, the shown section's checked: a reader says which
// section is the current one, as it says of a pressed toggle.
TEST_F(KeyboardTest, NavigationEntriesCarryTheirCheckedState) {
  if (IsSkipped()) return;
  showHomeWithSnapshot();
  const auto selectedEntries = [] {
    std::vector<std::string> selected;
    for (const char* id : {"local-tab-projects", "local-tab-remote-development",
                           "local-tab-dev-setup", "local-tab-settings"}) {
      Gtk::Widget* entry = harness::findById(id);
      if (!entry) {
        ADD_FAILURE() << id << " is missing";
        continue;
      }
      EXPECT_TRUE(hasState(*entry, ATK_STATE_CHECKABLE)) << id;
      EXPECT_EQ(atk_object_get_role(gtk_widget_get_accessible(entry->gobj())),
                ATK_ROLE_TOGGLE_BUTTON)
          << id;
      if (hasState(*entry, ATK_STATE_CHECKED)) selected.push_back(id);
    }
    return selected;
  };
  EXPECT_EQ(selectedEntries(), (std::vector<std::string>{"local-tab-projects"}));
  ASSERT_TRUE(harness::clickById("local-tab-dev-setup"));
  EXPECT_TRUE(harness::pumpUntil(
      [&] { return selectedEntries() == std::vector<std::string>{"local-tab-dev-setup"}; }));
}

// In the search dialog the focus starts in the field, Tab goes on to the results and round
// within the dialog, never to the window below; Enter on the one match chooses it.
TEST_F(KeyboardTest, SearchByTheKeyboard) {
  if (IsSkipped()) return;
  showHomeWithSnapshot();
  harness::pressKeyChord(top(), GDK_KEY_k, GDK_CONTROL_MASK);
  ASSERT_TRUE(harness::pumpUntil([this] {
    return focus() && platform::ui::automationId(*focus()).empty() && focusRoute() &&
           focusRoute()->isDialog() && shows("search-result-1");
  }));
  EXPECT_EQ(accessibleName(*focus()), "Search project, organization or section");
  EXPECT_EQ(tabs(5), (std::vector<std::string>{"Projects", "Remote development", "Dev setup",
                                               "Settings", "Documentation"}));
  const std::vector<std::string> all = round();
  for (const std::string& name : all) EXPECT_NE(name, "<none>");
  EXPECT_TRUE(focusRoute() && focusRoute()->isDialog());
  // The one match of a query, by Tab and Enter.
  Gtk::Widget* field = harness::findById("search-field");
  ASSERT_TRUE(harness::typeText(*field, "kompass"));
  ASSERT_TRUE(harness::pumpUntil([] { return shows("search-result-0") && !shows("search-result-1"); }));
  EXPECT_EQ(tabs(1), (std::vector<std::string>{"Kompass"}));
  state().sectionNotifier().setValue(ms::DesktopSection::settings);
  harness::pressKey(top(), GDK_KEY_Return);
  EXPECT_TRUE(harness::pumpUntil([] { return !harness::findById("search-dialog"); }));
  EXPECT_TRUE(harness::pumpUntil(
      [] { return state().sectionNotifier().value() == ms::DesktopSection::projects; }));
}

// Space on an access mode chooses it and rebuilds the panel: the focus stays on the chosen mode
// (the rebuilt one), which a reader then reads as checked.
TEST_F(KeyboardTest, SpaceOnAnAccessModeKeepsTheFocusOnIt) {
  if (IsSkipped()) return;
  showHomeWithSnapshot();
  ASSERT_TRUE(harness::pumpUntil([] { return harness::clickById("local-tab-remote-development"); }));
  const std::string id = "local-remote-dev-network-allInterfaces";
  ASSERT_TRUE(harness::pumpUntil([&] { return shows(id); }));
  Gtk::Widget* before = harness::findById(id);
  before->grab_focus();
  harness::pressKey(top(), GDK_KEY_space);
  ASSERT_TRUE(harness::pumpUntil([&] {
    Gtk::Widget* now = harness::findById(id);
    return now && now != before && hasState(*now, ATK_STATE_CHECKED);
  }));
  ASSERT_NE(focus(), nullptr);
  EXPECT_EQ(platform::ui::automationId(*focus()), id);
  EXPECT_TRUE(harness::isShowing(*focus()));
}

// Enter on a search result closes the dialog and switches the section; the focus is then on a
// control of the window that shows, placed with the change itself (not in a later turn, which a
// busy machine delays), and never nowhere between two turns of the loop (when a reader would
// hear of it): on what the choice opened, on the chosen project's card.
struct SearchChoiceCase {
  const char* name;
  const char* query;
  const char* result;
  const char* resultName;
  ms::DesktopSection section;
  const char* shown;
  // The control that has the focus in the end: its id or its card's begins so ("": any).
  const char* focus;
};

void PrintTo(const SearchChoiceCase& c, std::ostream* os) { *os << c.name; }

class SearchChoices : public KeyboardTest, public ::testing::WithParamInterface<SearchChoiceCase> {};

TEST_P(SearchChoices, EnterOnAResultLeavesTheFocusOnAControl) {
  if (IsSkipped()) return;
  const SearchChoiceCase& c = GetParam();
  showHomeWithSnapshot();
  ASSERT_TRUE(harness::pumpUntil([] { return harness::clickById("local-tab-settings"); }));
  ASSERT_TRUE(harness::pumpUntil([] { return shows("settings-user-menu"); }));
  harness::findById("settings-user-menu")->grab_focus();
  harness::pressKeyChord(top(), GDK_KEY_k, GDK_CONTROL_MASK);
  ASSERT_TRUE(harness::pumpUntil([] { return shows("search-result-1"); }));
  if (*c.query) {
    ASSERT_TRUE(harness::typeText(*harness::findById("search-field"), c.query));
    ASSERT_TRUE(harness::pumpUntil([&] { return shows(c.result) && !shows("search-result-1"); }));
  }
  ASSERT_TRUE(harness::pumpUntil([&] { return shows(c.result); }));
  harness::findById(c.result)->grab_focus();
  EXPECT_EQ(accessibleName(*focus()), c.resultName);
  harness::pressKey(top(), GDK_KEY_Return);
  // Between the turns of the loop, until the section shows: where the focus is.
  std::vector<std::string> nowhere;
  ASSERT_TRUE(harness::pumpUntil([&] {
    Gtk::Widget* now = focus();
    if (!now || !now->get_mapped()) {
      nowhere.push_back(now ? "unmapped " + platform::ui::automationId(*now) : "none");
    }
    return !harness::findById("search-dialog") && state().sectionNotifier().value() == c.section &&
           shows(c.shown) && now && harness::isShowing(*now) &&
           (!*c.focus || platform::ui::automationId(*now).rfind(c.focus, 0) == 0);
  })) << "the focus: " << identity(focus());
  EXPECT_THAT(nowhere, ::testing::IsEmpty());
  ASSERT_NE(focus(), nullptr);
  EXPECT_FALSE(accessibleName(*focus()).empty()) << platform::ui::automationId(*focus());
}

INSTANTIATE_TEST_SUITE_P(
    Results, SearchChoices,
    ::testing::Values(
        SearchChoiceCase{"Section", "", "search-result-2", "Dev setup",
                         ms::DesktopSection::devSetup, "local-dev-setup-tool-git", ""},
        SearchChoiceCase{"Project", "kompass", "search-result-0", "Kompass",
                         ms::DesktopSection::projects, "local-project-kompass",
                         "local-project-kompass"}),
    [](const ::testing::TestParamInfo<SearchChoiceCase>& info) { return info.param.name; });

struct DialogTabCase {
  const char* name;
  // Opens the dialog over the main window.
  std::function<void(KeyboardTest&)> open;
  // The names of the stops from the first focus on, once round.
  std::vector<std::string> stops;
};

void PrintTo(const DialogTabCase& c, std::ostream* os) { *os << c.name; }

class DialogTabs : public KeyboardTest, public ::testing::WithParamInterface<DialogTabCase> {};

// A dialog takes the focus when it opens, Tab goes round its controls in order and stays in it,
// Escape closes it, and the focus goes back to the control that opened it.
TEST_P(DialogTabs, TabGoesRoundTheDialogAndEscapeGivesTheFocusBack) {
  if (IsSkipped()) return;
  const DialogTabCase& c = GetParam();
  showHomeWithSnapshot();
  // Kompass cloned: the details dialog lists its repositories.
  putRepositoriesOnDisk("kompass", {"backend", "web", "local-configuration"});
  ASSERT_TRUE(harness::pumpUntil([] { return shows("local-project-kompass-details"); }));
  Gtk::Widget* opener = harness::findById("local-project-kompass-details");
  opener->grab_focus();
  c.open(*this);
  ASSERT_TRUE(harness::pumpUntil([this] { return focusRoute() && focusRoute()->isDialog(); }));
  harness::waitForFrame(top());
  std::vector<std::string> stops = {accessibleName(*focus())};
  for (const std::string& name : round()) stops.push_back(name);
  EXPECT_EQ(stops, c.stops);
  EXPECT_TRUE(focusRoute() && focusRoute()->isDialog());
  harness::pressKey(top(), GDK_KEY_Escape);
  ASSERT_TRUE(harness::pumpUntil([] { return !rootNavigatorKey.currentState()->currentRoute()->isDialog(); }));
  EXPECT_TRUE(harness::pumpUntil([&] { return harness::findById("local-project-kompass-details") &&
                                              focus() == harness::findById("local-project-kompass-details"); }));
}

DeveloperToolStatus installedGit() {
  DeveloperToolStatus status;
  status.name = "Git";
  status.executable = "git";
  status.category = DeveloperToolCategory::system;
  status.installed = true;
  status.installLabel = "Konfigurieren";
  status.versionLabel = "Ada Beispiel <ada@example.com>";
  status.installHint = "Versionsverwaltung";
  status.executablePath = "/usr/bin/git";
  return status;
}

INSTANTIATE_TEST_SUITE_P(
    Dialogs, DialogTabs,
    ::testing::Values(
        DialogTabCase{
            "Details",
            [](KeyboardTest&) { ASSERT_TRUE(harness::clickById("local-project-kompass-details")); },
            {"Close", "Clone project", "Open in file manager", "Open in terminal", "Copy path",
             "Open in Orvanta", "IntelliJ IDEA Ultimate Edition", "VS Code", "Claude Code Desktop",
             "ChatGPT Desktop", "Cursor", "Antigravity", "Claude Code CLI", "Codex CLI", "backend",
             "local-configuration", "web", "GitLab"}},
        DialogTabCase{"ToolSettings",
                      [](KeyboardTest&) {
                        platform::spawn(
                            KeyboardTest::state().devSetup().showToolSettings(installedGit()));
                      },
                      {"Close", "Open in file manager", "Configure"}}),
    [](const auto& info) { return std::string(info.param.name); });

class KeyboardPictures : public KeyboardTest,
                         public ::testing::WithParamInterface<platform::ui::ThemeMode> {};

// The focus ring once the keyboard is in use: on a sidebar entry, on a card's filled Open, and in
// the details dialog on a launcher.
TEST_P(KeyboardPictures, TheFocusRingShows) {
  if (IsSkipped()) return;
  const std::string theme = GetParam() == platform::ui::ThemeMode::dark ? "dark" : "light";
  showHomeWithSnapshot(GetParam());
  ASSERT_TRUE(harness::pumpUntil([] { return shows("local-project-kompass-open"); }));
  tabs(3);
  ASSERT_EQ(platform::ui::automationId(*focus()), "local-tab-remote-development");
  EXPECT_TRUE(focus()->has_visible_focus());
  savePicture("main_window_focus_ring_" + theme);
  // A filled button's ring of two bands (the card's Open).
  tabs(6);
  ASSERT_EQ(platform::ui::automationId(*focus()), "local-project-leuchtturm-open");
  savePicture("project_card_open_focus_ring_" + theme);
  ASSERT_TRUE(harness::clickById("local-project-kompass-details"));
  ASSERT_TRUE(harness::pumpUntil([this] { return focusRoute() && focusRoute()->isDialog(); }));
  tabs(7);  // from the close mark: the five actions, IntelliJ IDEA, VS Code
  EXPECT_EQ(platform::ui::automationId(*focus()), "local-action-launch-code");
  savePicture("project_details_focus_ring_" + theme);
}

INSTANTIATE_TEST_SUITE_P(Themes, KeyboardPictures, bothThemes(), themeName);

}  // namespace
}  // namespace orvanta::testing_support
