// The search dialog in the real main window against the sandbox: the chord, the focused field,
// the list and its filter, and what each choice does.

#include <gdk/gdkkeysyms.h>
#include <gtkmm/entry.h>
#include <gtkmm/scrolledwindow.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/screens/main_scaffold/shell/search.h"
#include "app/ui/app_localizations_scope.h"
#include "app/ui/root_keys.h"
#include "platform/ui/navigator.h"
#include "tests/app/screens/projects_fixture.h"

namespace orvanta::testing_support {
namespace {

namespace harness = testsupport::ui;
namespace ms = main_scaffold;
using namespace std::chrono_literals;

class SearchTest : public ProjectsFixture {
 protected:
  static bool searchShows() {
    Gtk::Widget* dialog = harness::findById("search-dialog");
    return dialog && harness::isShowing(*dialog);
  }
  // The list joins in the frame after the dialog's first and builds the rows it shows, a few per
  // frame (none in the frame it is first laid out in): it is scrolled through, a page at a time,
  // as a user would, and the rows seen once two frames in a row add none are counted.
  static size_t rows() {
    harness::pumpUntil([] {
      return harness::findById("search-list") || harness::findById("search-no-results");
    });
    auto* list = harness::findByIdAs<Gtk::ScrolledWindow>("search-list");
    if (!list) return 0;
    auto adjustment = list->get_vadjustment();
    std::set<std::string> seen;
    for (double value = 0;; value += adjustment->get_page_size()) {
      adjustment->set_value(value);
      for (int idle = 0; idle < 2;) {
        const size_t before = seen.size();
        harness::waitForFrame(*dynamic_cast<Gtk::Window*>(list->get_toplevel()));
        for (Gtk::Widget* widget : harness::descendants(*list)) {
          if (widget->get_name().rfind("search-result-", 0) == 0) seen.insert(widget->get_name());
        }
        idle = seen.size() == before ? idle + 1 : 0;
      }
      if (value + adjustment->get_page_size() >= adjustment->get_upper()) break;
    }
    adjustment->set_value(0);
    return seen.size();
  }
  // The row of that index, scrolled into view.
  static Gtk::Widget* resultRow(size_t index) {
    auto* list = harness::findByIdAs<Gtk::ScrolledWindow>("search-list");
    if (!list) return nullptr;
    list->get_vadjustment()->set_value(
        double(index) * (ms::SearchDialog::kResultRowHeight + ms::SearchDialog::kResultRowGap));
    const std::string id = "search-result-" + std::to_string(index);
    harness::pumpUntil([&] { return harness::findById(id) != nullptr; });
    return harness::findById(id);
  }
  // Opens the search, types `query` and taps the first result (titled `title` when given).
  static void choose(const std::string& query, const std::string& title = "") {
    state().shell().openSearch();
    ASSERT_TRUE(harness::pumpUntil([] { return searchShows(); }));
    ASSERT_TRUE(harness::typeText(*harness::findById("search-field"), query));
    ASSERT_TRUE(harness::pumpUntil([] { return harness::findById("search-result-0"); }));
    Gtk::Widget* row = harness::findById("search-result-0");
    for (size_t i = 0, count = rows(); !title.empty() && i < count; ++i) {
      row = resultRow(i);
      ASSERT_TRUE(row) << i;
      if (harness::textOf(*row).rfind(title + "\n", 0) == 0) break;
    }
    ASSERT_TRUE(harness::pumpUntil([&] { return harness::click(*row); }));
    ASSERT_TRUE(harness::pumpUntil([] { return !searchShows(); }));
  }
};

TEST_F(SearchTest, TheChordOpensItWithTheFieldFocusedAndTheFullList) {
  showHomeWithSnapshot();
  Gtk::Widget* anchor = harness::findById("local-tab-projects");
  ASSERT_TRUE(anchor);
  // The chord reaches the window once its keyboard scope holds the focus.
  ASSERT_TRUE(harness::pumpUntil([&] {
    if (state().shell().searchRequests() == 0)
      harness::pressKeyChord(*anchor, GDK_KEY_k, GDK_CONTROL_MASK);
    return searchShows();
  }));
  auto* field = harness::findById("search-field");
  ASSERT_TRUE(harness::pumpUntil([&] {
    for (Gtk::Widget* widget : harness::descendants(*field)) {
      if (dynamic_cast<Gtk::Entry*>(widget) && widget->is_focus()) return true;
    }
    return false;
  }));
  // Sections, documentation, the two projects, the user's five organizations.
  EXPECT_EQ(rows(), 5u + 2u + 5u);
  ASSERT_TRUE(harness::typeText(*field, "zzz"));
  EXPECT_TRUE(harness::pumpUntil([] { return harness::findById("search-no-results"); }));
  EXPECT_EQ(rows(), 0u);
  harness::pressKey(*field, GDK_KEY_Escape);
  EXPECT_TRUE(harness::pumpUntil([] { return !searchShows(); }));
}

TEST_F(SearchTest, AKeystrokeKeepsTheRowsThatShowTheSameTargets) {
  showHomeWithSnapshot();
  state().shell().openSearch();
  ASSERT_TRUE(harness::pumpUntil([] { return searchShows(); }));
  Gtk::Widget* field = harness::findById("search-field");
  ASSERT_TRUE(harness::typeText(*field, "Kompass"));
  ASSERT_TRUE(harness::pumpUntil([] { return harness::findById("search-result-0"); }));
  Gtk::Widget* row = harness::findById("search-result-0");
  const std::string text = harness::textOf(*row);
  bool gone = false;
  const GWeakNotify notify = +[](gpointer data, GObject*) { *static_cast<bool*>(data) = true; };
  g_object_weak_ref(G_OBJECT(row->gobj()), notify, &gone);
  struct Unwatch {
    Gtk::Widget* row;
    GWeakNotify notify;
    bool* gone;
    ~Unwatch() {
      if (!*gone) g_object_weak_unref(G_OBJECT(row->gobj()), notify, gone);
    }
  } unwatch{row, notify, &gone};
  // The same matches (the query is trimmed): the same row.
  ASSERT_TRUE(harness::typeText(*field, " "));
  ASSERT_TRUE(harness::waitForFrame(*dynamic_cast<Gtk::Window*>(field->get_toplevel())));
  EXPECT_FALSE(gone);
  EXPECT_EQ(harness::findById("search-result-0"), row);
  // Other matches: the row goes, the first of the full list takes its place.
  for (int i = 0; i < 8; ++i) harness::pressKey(*field, GDK_KEY_BackSpace);
  EXPECT_TRUE(gone);
  ASSERT_TRUE(harness::pumpUntil([] { return harness::findById("search-result-0"); }));
  EXPECT_NE(harness::textOf(*harness::findById("search-result-0")), text);
}

TEST_F(SearchTest, OpenedWhileLoadingListsNoProjects) {
  showHomeWithSnapshot();
  platform::spawn(state().shell().openSearchWith(std::nullopt));
  ASSERT_TRUE(harness::pumpUntil([] { return searchShows(); }));
  EXPECT_EQ(rows(), 5u + 5u);
}

std::vector<std::string> titlesOf(const std::vector<ms::SearchTarget>& targets) {
  std::vector<std::string> titles;
  for (const ms::SearchTarget& target : targets) {
    titles.push_back(target.title + " | " + target.lowerTitle + " | " + target.lowerSubtitle);
  }
  return titles;
}

TEST_F(SearchTest, ThePreparedTargetsFollowTheSnapshot) {
  showHomeWithSnapshot();
  ms::SearchTargetsPreparation& preparation = state().shell().searchTargetsPreparation();
  ASSERT_TRUE(harness::pumpUntil([&] { return preparation.prepared(); }));
  const auto prepared = preparation.targetsFor(holder().snapshot());
  EXPECT_EQ(preparation.targetsFor(holder().snapshot()), prepared) << "not built at each opening";
  // The list built at once, in the same order.
  const auto& l10n = appLocalizationsOf(*home());
  EXPECT_EQ(titlesOf(*prepared),
            titlesOf(ms::searchTargets(l10n, &*holder().snapshot(), session().organizations(),
                                       ms::projectIconUrls(session()))));
  // Opened over another snapshot (none, while loading): not the prepared list.
  EXPECT_EQ(preparation.targetsFor(std::nullopt)->size(), 5u + 5u);

  // A new snapshot with a new project: prepared again, and the dialog lists it.
  addNordlichtProject("turmfalke");
  run(session().refreshProjectsForSelectedOrganization());
  run(state().restartWorkspaceSnapshot(true, false, true));
  ASSERT_TRUE(harness::pumpUntil([&] { return preparation.prepared(); }));
  const auto next = preparation.targetsFor(holder().snapshot());
  EXPECT_NE(next, prepared);
  EXPECT_EQ(next->size(), 5u + 3u + 5u);
  state().shell().openSearch();
  ASSERT_TRUE(harness::pumpUntil([] { return searchShows(); }));
  ASSERT_TRUE(harness::typeText(*harness::findById("search-field"), "turmfalke"));
  EXPECT_EQ(rows(), 1u);
  ASSERT_TRUE(harness::findById("search-result-0"));
  EXPECT_THAT(harness::textOf(*harness::findById("search-result-0")),
              ::testing::HasSubstr("Turmfalke\n"));
}

TEST_F(SearchTest, EachChoiceGoesWhereItSays) {
  showHomeWithSnapshot();
  // Settings, then dev setup (clearing a filter set before), then remote development.
  choose("Switch to the settings");
  EXPECT_TRUE(harness::pumpUntil(
      [] { return state().sectionNotifier().value() == ms::DesktopSection::settings; }));
  state().devSetupProjectFilterNotifier().setValue(std::string("proj-kompass"));
  choose("setup section");
  EXPECT_TRUE(harness::pumpUntil(
      [] { return state().sectionNotifier().value() == ms::DesktopSection::devSetup; }));
  EXPECT_EQ(state().devSetupProjectFilterNotifier().value(), std::nullopt);
  choose("remote development section");
  EXPECT_TRUE(harness::pumpUntil(
      [] { return state().sectionNotifier().value() == ms::DesktopSection::remoteDevelopment; }));
  // A project: the projects are refreshed, then the section shows.
  sandbox.resetCounts();
  choose("Kompass");
  EXPECT_TRUE(harness::pumpUntil(
      [] { return state().sectionNotifier().value() == ms::DesktopSection::projects; }));
  EXPECT_GE(sandbox.requestCount("/my/organizations/org-nordlicht/projects"), 1);
  // An organization: the switch, also to the selected one, then settings.
  choose("organization", "Nordlicht");
  EXPECT_TRUE(harness::pumpUntil(
      [] { return state().sectionNotifier().value() == ms::DesktopSection::settings; }));
  EXPECT_EQ(session().selectedOrganizationId(), std::optional<std::string>("org-nordlicht"));
  choose("organization", "Westend");
  EXPECT_TRUE(harness::pumpUntil(
      [&] { return session().selectedOrganizationId() == std::optional<std::string>("org-westend"); }));
  // The documentation: the confirmation before the browser.
  choose("Documentation");
  ASSERT_TRUE(harness::pumpUntil([] { return harness::findById("browser-page-open"); }));
  ASSERT_TRUE(harness::pumpUntil([&] { return harness::clickById("browser-page-open"); }));
  EXPECT_TRUE(harness::pumpUntil([&] { return !openedUrls().empty(); }));
}

}  // namespace
}  // namespace orvanta::testing_support
