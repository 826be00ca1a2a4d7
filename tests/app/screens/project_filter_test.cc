// The dev setup project filter dialog in the real root view: the all-projects chip, the filter by
// name or slug, the selection shown, the answers; its pictures, light and dark.

#include <gdk/gdkkeysyms.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>


#include "app/screens/main_scaffold/dev_setup/project_filter.h"
#include "app/ui/root_keys.h"
#include "platform/ui/navigator.h"
#include "platform/ui/theme.h"
#include "platform/ui/wrap_layout.h"
#include "tests/app/screens/projects_fixture.h"

namespace orvanta::testing_support {
namespace {

namespace harness = testsupport::ui;
namespace ms = main_scaffold;
using platform::Future;
using Answer = std::optional<ms::DevSetupProjectFilterResult>;

// Checks the project filter twice: filterDevSetupProjects is called directly on three fixed
// projects, and the dialog is driven through its chips. show() opens the dialog and hands back a
// future that stays pending until the dialog closes; chips() turns the widgets on screen into a
// list of slugs, so filter and selection are compared in one step. Three outcomes are told apart:
// a project's id, an answer without an id, and no answer at all.
WorkspaceProject project(const std::string& id, const std::string& name, const std::string& slug) {
  WorkspaceProject p;
  p.id = id;
  p.name = name;
  p.slug = slug;
  return p;
}

// Name and slug of the first project share no word, and its id follows neither the slug nor the
// full name, so a match or an answer tells which field was used.
const std::vector<WorkspaceProject> kProjects = {
    project("proj-web", "Web Shop", "ws-frontend"), project("proj-kompass", "Kompass", "kompass"),
    project("proj-leuchtturm", "Leuchtturm", "leuchtturm")};

class ProjectFilterTest : public ProjectsFixture {
 protected:
  // `selected` is a project's id, or none when all projects are selected.
  Future<Answer> show(std::optional<std::string> selected) {
    Future<Answer> answer = ms::showDevSetupProjectFilterDialog(
        *home(), kProjects, {{"proj-kompass", ""}}, selected);
    // EXPECT, because ASSERT's bare return does not compile in a function that returns a value;
    // the future is handed back even if the wait fails.
    EXPECT_TRUE(harness::pumpUntil([] { return harness::findById("dev-setup-project-chip-all"); }));
    return answer;
  }
  // Asks for four known slugs in a fixed order, so the result tells which chips show, not how they
  // are arranged. A selected chip gets a star, as in "kompass*".
  static std::vector<std::string> chips() {
    std::vector<std::string> shown;
    for (const char* slug : {"all", "ws-frontend", "kompass", "leuchtturm"}) {
      Gtk::Widget* chip = harness::findById(std::string("dev-setup-project-chip-") + slug);
      // A chip that exists but is hidden counts as absent.
      if (chip && harness::isShowing(*chip)) {
        auto* typed = dynamic_cast<ms::DevSetupProjectChip*>(chip);
        shown.push_back(std::string(slug) + (typed && typed->selected() ? "*" : ""));
      }
    }
    return shown;
  }
};

TEST(DevSetupProjectFilter, NameOrSlugLowerCased) {
  const auto slugs = [](const std::string& query) {
    std::vector<std::string> out;
    for (const WorkspaceProject* p : ms::filterDevSetupProjects(kProjects, query)) out.push_back(p->slug);
    return out;
  };
  // A blank query filters nothing.
  EXPECT_EQ(slugs("  ").size(), 3u);
  // Found through the slug alone; the name is "Web Shop".
  EXPECT_EQ(slugs("front"), (std::vector<std::string>{"ws-frontend"}));
  // Found through the name alone, after the spaces are trimmed and the case is folded.
  EXPECT_EQ(slugs(" WEB "), (std::vector<std::string>{"ws-frontend"}));
  // Both slugs hold a t and "kompass" does not; the matches keep the order of the input.
  EXPECT_EQ(slugs("t"), (std::vector<std::string>{"ws-frontend", "leuchtturm"}));
  EXPECT_TRUE(slugs("zzz").empty());
}

TEST_F(ProjectFilterTest, ChipsFollowTheQueryAndTheSelection) {
  showHomeWithSnapshot();
  Future<Answer> answer = show(std::string("proj-kompass"));
  EXPECT_TRUE(harness::pumpUntil([] {
    return chips() == std::vector<std::string>{"all", "ws-frontend", "kompass*", "leuchtturm"};
  })) << ::testing::PrintToString(chips());
  Gtk::Widget* field = harness::findById("dev-setup-project-filter-search");
  ASSERT_TRUE(harness::typeText(*field, "front"));
  // The all-projects chip is not subject to the query: "front" does not match it and it stays.
  EXPECT_TRUE(harness::pumpUntil([] { return chips() == std::vector<std::string>{"all", "ws-frontend"}; }));
  ASSERT_TRUE(harness::typeText(*field, "zzz"));
  EXPECT_TRUE(harness::pumpUntil([] { return chips() == std::vector<std::string>{"all"}; }));
  EXPECT_TRUE(harness::findById("dev-setup-project-filter-no-results"));
  // The selected project is hidden; all projects still answers without an id.
  ASSERT_TRUE(harness::pumpUntil([&] { return harness::clickById("dev-setup-project-chip-all"); }));
  ASSERT_TRUE(harness::pumpUntil([&] { return answer.isDone(); }));
  Answer result = run(answer);
  ASSERT_TRUE(result);
  // The outer optional is set and the id inside is empty, which is how all projects differs from a
  // dismissed dialog.
  EXPECT_EQ(result->projectId, std::nullopt);
}

TEST_F(ProjectFilterTest, AProjectAnswersItsIdAndATapOutsideAnswersNone) {
  showHomeWithSnapshot();
  Future<Answer> first = show(std::nullopt);
  EXPECT_TRUE(harness::pumpUntil([] {
    return chips() == std::vector<std::string>{"all*", "ws-frontend", "kompass", "leuchtturm"};
  })) << ::testing::PrintToString(chips());
  // The click is repeated until it reports success. The chip is found by slug, while the answer
  // below carries the id.
  ASSERT_TRUE(harness::pumpUntil([&] { return harness::clickById("dev-setup-project-chip-leuchtturm"); }));
  ASSERT_TRUE(harness::pumpUntil([&] { return first.isDone(); }));
  EXPECT_EQ(run(first)->projectId, std::optional<std::string>("proj-leuchtturm"));
  // show() waits for a chip by its id, so the first dialog has to be gone or its chip would
  // satisfy the second wait.
  ASSERT_TRUE(harness::pumpUntil([] { return !harness::findById("dev-setup-project-filter-dialog"); }));
  Future<Answer> second = show(std::nullopt);
  // Popping the route without a value completes the future with an empty answer.
  rootNavigatorKey.currentState()->pop();
  ASSERT_TRUE(harness::pumpUntil([&] { return second.isDone(); }));
  EXPECT_EQ(run(second), std::nullopt);
}

// A thousand projects: the dialog builds the rows its list shows (and a row around them), a few a
// frame, and the others as they are scrolled to; typing keeps the rows that still fit.
TEST_F(ProjectFilterTest, AThousandProjectsBuildOnlyTheRowsInView) {
  showHomeWithSnapshot();
  std::vector<WorkspaceProject> many;
  for (int i = 1; i <= 1000; ++i) {
    char slug[24];
    // Padded to four digits: 1 gives "projekt-0001".
    std::snprintf(slug, sizeof slug, "projekt-%04d", i);
    // Qualified, because the fixture's own project(slug) hides the free function here. slug + 8
    // skips "projekt-", so the name becomes "Projekt 0001".
    many.push_back(testing_support::project(std::string("proj-") + slug,
                                            std::string("Projekt ") + (slug + 8), slug));
  }
  Future<Answer> answer =
      ms::showDevSetupProjectFilterDialog(*home(), many, {}, std::string("proj-projekt-0002"));
  ASSERT_TRUE(harness::pumpUntil([] { return harness::findById("dev-setup-project-chip-projekt-0003"); }));
  auto* list =
      dynamic_cast<platform::ui::LazyWrapLayout*>(harness::findById("dev-setup-project-filter-list"));
  ASSERT_TRUE(list);
  // Child 0 is the all-projects chip, so project n is child n and the count is 1 + 1000.
  EXPECT_EQ(list->count(), 1001u);
  // Leaves time for further rows to be built, so that the bound below is tested after the first
  // frames.
  harness::pumpFor(std::chrono::milliseconds(300));
  EXPECT_LE(list->built().size(), 12u);
  auto* selected =
      dynamic_cast<ms::DevSetupProjectChip*>(harness::findById("dev-setup-project-chip-projekt-0002"));
  ASSERT_TRUE(selected);
  EXPECT_TRUE(selected->selected());
  // Down to the end of the list: the last project is built there, the first ones have gone.
  ASSERT_TRUE(list->focusChild(1000));
  ASSERT_TRUE(harness::pumpUntil([] { return harness::findById("dev-setup-project-chip-projekt-1000"); }));
  harness::pumpFor(std::chrono::milliseconds(300));
  // Looked up in the widget tree, so the chip is no longer built, not merely out of view.
  EXPECT_FALSE(harness::findById("dev-setup-project-chip-projekt-0003"));
  EXPECT_LE(list->built().size(), 13u);
  rootNavigatorKey.currentState()->pop();
  ASSERT_TRUE(harness::pumpUntil([&] { return answer.isDone(); }));
}

class ProjectFilterPictures : public ProjectFilterTest,
                              public ::testing::WithParamInterface<platform::ui::ThemeMode> {};

TEST_P(ProjectFilterPictures, Saved) {
  const bool dark = GetParam() == platform::ui::ThemeMode::dark;
  showHomeWithSnapshot(GetParam());
  Future<Answer> answer = show(std::string("proj-kompass"));
  // Lets frames run on after the chips appear, so the picture shows the dialog later than its
  // first frame.
  harness::pumpFor(std::chrono::milliseconds(400));
  // The theme is part of the name, which keeps the two runs from writing over each other.
  savePicture(std::string("dev-setup-project-filter-") + (dark ? "dark" : "light"));
}

INSTANTIATE_TEST_SUITE_P(Themes, ProjectFilterPictures, bothThemes(), themeName);

}  // namespace
}  // namespace orvanta::testing_support
