// The projects tab in the real main window against the sandbox: groups and the grid, the empty
// states, the cards and their icons, the details dialog, and the project actions.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <gtkmm/scrolledwindow.h>

#include <algorithm>
#include <filesystem>

#include "app/screens/main_scaffold/projects/projects_tab.h"
#include "app/ui/app_localizations_scope.h"
#include "app/utils/require_env.h"
#include "platform/ui/image.h"
#include "platform/ui/navigator.h"
#include "platform/ui/wrap_layout.h"
#include "tools/sandbox/sandbox.h"
#include "tests/app/screens/projects_fixture.h"

namespace orvanta::testing_support {
namespace {

namespace harness = testsupport::ui;
namespace ms = main_scaffold;
namespace sb = sandbox;
using namespace std::chrono_literals;

// Runs the projects tab inside the main window, with the sandbox answering its requests. A test
// first shapes the sandbox's projects or sets faults, then shows the home screen and pumps frames
// until widgets with known ids appear, reading their sizes, texts and pictures. Opened times set
// through the workspace reach the tab by way of a reloaded snapshot, so marking a project comes
// before the restart. Pages the tab opens are collected in openedUrls() and compared there.
class ProjectsTabTest : public ProjectsFixture {};

TEST_F(ProjectsTabTest, GroupsFlowInOneGridAndAGroupStartsNoRow) {
  // Three opened today, then the two never opened: in four columns the next group's first card
  // follows in the same row, with its heading; the card after it starts the next row.
  for (const char* slug : {"alpha", "beta", "gamma"}) addNordlichtProject(slug);
  // Wide enough for four columns, which need a grid of at least 4 × 280 + 3 × 12 = 1156.
  window->window().resize(1700, 900);
  showHomeWithSnapshot();
  for (const char* slug : {"alpha", "beta", "gamma"}) {
    run(workspace().markProjectOpened(std::string("proj-") + slug));
  }
  // Reloads the snapshot so that it carries the opened times just set.
  run(state().restartWorkspaceSnapshot());
  // Looks the tile up afresh on each call, because tiles may be replaced between frames.
  auto tile = [](const std::string& slug) { return harness::findById("project-tile-" + slug); };
  // The snapshot's order: the three opened ones first, then the two others.
  std::vector<std::string> order;
  for (const WorkspaceProject& project : holder().snapshot()->projects()) order.push_back(project.slug);
  // The three added here and the two the sandbox already has; the indexes below rely on five.
  ASSERT_EQ(order.size(), 5u);
  // The grid builds its tiles over frames; then they are laid out.
  ASSERT_TRUE(harness::pumpUntil([&] {
    return std::all_of(order.begin(), order.end(), [&](const std::string& slug) {
      // GTK reports a height of 1 for a widget that has not been laid out, so a tile's mere
      // existence is not enough.
      return tile(slug) && tile(slug)->get_allocated_height() > 1;
    });
  }));
  // The three were marked one right after the other; their order among themselves is left open.
  EXPECT_THAT(std::vector<std::string>(order.begin(), order.begin() + 3),
              ::testing::UnorderedElementsAre("alpha", "beta", "gamma"));
  for (const std::string& slug : order) {
    ASSERT_TRUE(tile(slug)) << slug;
    EXPECT_EQ(tile(slug)->get_allocated_height(), ms::kProjectTileHeight) << slug;
  }
  const int rowY = tile(order[0])->get_allocation().get_y();
  EXPECT_EQ(tile(order[2])->get_allocation().get_y(), rowY);
  // The fourth tile opens the second group and still sits in the first row.
  EXPECT_EQ(tile(order[3])->get_allocation().get_y(), rowY);
  // The fifth starts the next row, one tile height and the gap of 12 further down.
  EXPECT_EQ(tile(order[4])->get_allocation().get_y(), rowY + ms::kProjectTileHeight + 12);
  // The headings: one per group, on its first tile.
  std::vector<std::string> headings;
  for (Gtk::Widget* heading : harness::findAllById("projects-group-heading")) {
    headings.push_back(harness::textOf(*heading));
  }
  EXPECT_EQ(headings, (std::vector<std::string>{"Today", "Not opened yet"}));
  // Index 0 starts the first group and index 3 the second.
  const std::vector<bool> hasHeading = {true, false, false, true, false};
  for (size_t i = 0; i < order.size(); ++i) {
    // Searched inside the tile, which proves that the heading belongs to it and not to a
    // neighbour.
    EXPECT_EQ(harness::findById(*tile(order[i]), "projects-group-heading") != nullptr, hasHeading[i])
        << order[i];
  }
  // Tiles as wide as four columns of the grid's width give.
  Gtk::Widget* grid = harness::findById("projects-grid");
  ASSERT_TRUE(grid);
  const auto metrics = ms::projectOverviewGridMetrics(grid->get_allocated_width());
  EXPECT_EQ(metrics.columns, 4);
  // Widgets get whole pixels, while the computed width may be a fraction.
  EXPECT_NEAR(tile("beta")->get_allocated_width(), metrics.tileWidth, 1.0);
}

TEST_F(ProjectsTabTest, APaneRebuildKeepsTheGridUntilWhatItShowsChanges) {
  showHomeWithSnapshot();
  ASSERT_TRUE(harness::pumpUntil([] { return harness::findById("project-tile-kompass"); }));
  // Kept as plain pointers for comparison: the same address later means that the widget was not
  // rebuilt.
  Gtk::Widget* grid = harness::findById("projects-grid");
  Gtk::Widget* tile = harness::findById("project-tile-kompass");
  // The same projects again, and a filter of the other section: the same pane, grid and tiles.
  const int builds = state().workspacePaneBuilds();
  // Applies a snapshot with the same content, which has to count as no change for the pane.
  holder().applySnapshot(*holder().snapshot());
  // Set and then cleared, so the listeners see changes although nothing is filtered in the end.
  state().devSetupProjectFilterNotifier().setValue(std::string("rebuild"));
  state().devSetupProjectFilterNotifier().setValue(std::nullopt);
  // That nothing happens cannot be waited for, so time is given in which a rebuild would show.
  harness::pumpFor(100ms);
  EXPECT_EQ(state().workspacePaneBuilds(), builds);
  EXPECT_EQ(harness::findById("projects-grid"), grid);
  EXPECT_EQ(harness::findById("project-tile-kompass"), tile);
  EXPECT_TRUE(harness::isShowing(*tile));
  // A project opened today moves into another group: a new grid in the same pane.
  run(workspace().markProjectOpened("proj-kompass"));
  run(state().restartWorkspaceSnapshot());
  // Waits for the heading, as the regrouped grid is built over later frames.
  ASSERT_TRUE(harness::pumpUntil([&] {
    Gtk::Widget* heading = harness::findById("projects-group-heading");
    return heading && harness::textOf(*heading) == "Today";
  }));
  EXPECT_NE(harness::findById("projects-grid"), grid);
  // The new grid came without another build of the pane around it.
  EXPECT_EQ(state().workspacePaneBuilds(), builds);
  EXPECT_NE(harness::findById("project-tile-kompass"), nullptr);
  EXPECT_TRUE(harness::isShowing(*harness::findById("project-tile-kompass")));
}

TEST_F(ProjectsTabTest, NoOrganizationShowsItsStateEvenWithProjectsHeld) {
  showHomeWithSnapshot();
  // The case needs projects in the holder; with an empty list the test would prove nothing.
  ASSERT_FALSE(holder().snapshot()->projects().empty());
  // Despite its name the fault answers with status 200 and an empty list, so the refresh succeeds
  // and leaves no organization.
  sandbox.setFault("/my/organizations", sandbox::Fault::fail(200, "[]"));
  run(session().refreshOrganizations());
  ASSERT_FALSE(session().selectedOrganization().has_value());
  // The holder still lists the old projects; the tab shows the no-organization state.
  state().devSetupProjectFilterNotifier().setValue(std::string("rebuild"));
  // The change of the filter and back gives the pane a reason to look at the organization again.
  state().devSetupProjectFilterNotifier().setValue(std::nullopt);
  ASSERT_TRUE(harness::pumpUntil([] { return harness::findById("projects-no-organization"); }));
  // The projects are still held, so the missing organization takes precedence over them.
  EXPECT_FALSE(holder().snapshot()->projects().empty());
  EXPECT_FALSE(harness::findById("projects-grid"));
  EXPECT_THAT(harness::textOf(*harness::findById("projects-no-organization")),
              ::testing::HasSubstr("No organization connected"));
  sandbox.clearFaults();
}

TEST_F(ProjectsTabTest, NoProjectsBoxFollowsTheWindowHeightAndItsActionOpensThePage) {
  showHomeWithSnapshot();
  // This organization has no projects, which is what brings up the empty box.
  run(state().selectOrganization("org-sued-logistik"));
  ASSERT_TRUE(harness::pumpUntil([] { return harness::findById("projects-empty"); }, 10s));
  Gtk::Widget* box = harness::findById("projects-empty");
  // A window height of 720 gives 720 - 220 = 500, between the limits of 280 and 560.
  EXPECT_TRUE(harness::pumpUntil(
      [&] { return box->get_allocated_height() == ms::noProjectsBoxHeight(720); }));
  EXPECT_THAT(harness::textOf(*box), ::testing::HasSubstr("No projects"));
  // The same box follows the window as it grows and shrinks.
  for (const auto& [windowHeight, boxHeight] : {std::pair{1000, 560}, std::pair{700, 480}}) {
    // At 1000 the box reaches its upper limit of 560; at 700 it shrinks to 480.
    window->window().resize(1280, windowHeight);
    EXPECT_TRUE(harness::pumpUntil([&] { return box->get_allocated_height() == boxHeight; }))
        << windowHeight << ": " << box->get_allocated_height();
    // Still the same widget, so the pointer taken before the resizes stays usable.
    EXPECT_EQ(harness::findById("projects-empty"), box);
  }
  // The action leads to a page inside the app first; the button on that page then opens the
  // address.
  ASSERT_TRUE(harness::pumpUntil([&] { return harness::clickById("empty-state-action"); }));
  ASSERT_TRUE(harness::pumpUntil([] { return harness::findById("browser-page-open"); }));
  ASSERT_TRUE(harness::pumpUntil([&] { return harness::clickById("browser-page-open"); }));
  ASSERT_TRUE(harness::pumpUntil([&] { return !openedUrls().empty(); }));
  EXPECT_EQ(openedUrls().back(), "https://app.orvanta.example/projects/new/wizard");
}

// The no-projects state after the window has grown to 1000 px, in both themes.
class NoProjectsPictures : public ProjectsTabTest,
                           public ::testing::WithParamInterface<platform::ui::ThemeMode> {};

// Takes the picture after a resize, so it shows a box that was laid out for another height before.
TEST_P(NoProjectsPictures, AfterTheWindowGrew) {
  showHomeWithSnapshot(GetParam());
  run(state().selectOrganization("org-sued-logistik"));
  ASSERT_TRUE(harness::pumpUntil([] { return harness::findById("projects-empty"); }, 10s));
  window->window().resize(1280, 1000);
  Gtk::Widget* box = harness::findById("projects-empty");
  // 1000 - 220 is cut to 560; the picture waits until the box has that height.
  ASSERT_TRUE(harness::pumpUntil([&] { return box->get_allocated_height() == 560; }));
  savePicture(std::string("projects-empty-1000-") +
              (GetParam() == platform::ui::ThemeMode::dark ? "dark" : "light"));
}

INSTANTIATE_TEST_SUITE_P(Themes, NoProjectsPictures, bothThemes(), themeName);

TEST_F(ProjectsTabTest, CardsCarryTheSlugInTheirIdsAndFollowThePointer) {
  showHomeWithSnapshot();
  ASSERT_TRUE(harness::pumpUntil([] { return harness::findById("local-project-kompass-open"); }));
  EXPECT_TRUE(harness::findById("local-project-kompass-details"));
  // The concrete type is needed to read the hover state, which a plain widget does not offer.
  auto* card = dynamic_cast<ms::LocalProjectOverviewCard*>(harness::findById("local-project-kompass"));
  ASSERT_TRUE(card);
  EXPECT_TRUE(harness::pumpUntil(
      [&] { return card->get_allocated_height() == ms::kProjectCardHeight; }));
  harness::hover(*card);
  // Checked without pumping a frame: the flag flips with the event, while the progress takes
  // frames to follow.
  EXPECT_TRUE(card->hovered());
  // An exact comparison, so the animation has to end on 1.0 itself and not just near it.
  EXPECT_TRUE(harness::pumpUntil([&] { return card->hoverProgress() == 1.0; }));
  harness::hover(*card, false);
  EXPECT_FALSE(card->hovered());
  // Leaving runs the same way back, down to exactly 0.
  EXPECT_TRUE(harness::pumpUntil([&] { return card->hoverProgress() == 0.0; }));
}

TEST_F(ProjectsTabTest, IconsLoadOnceEachAndFallBackToInitials) {
  // Each card its own reference: relative, absolute, blank, missing, no picture.
  sandbox.updateProject("proj-leuchtturm", {{"iconUrl", "   "}});
  // The absolute form of the address that Kompass refers to relatively.
  addNordlichtProject("absolut", {{"iconUrl", sandbox.baseUrl() + "/media/projects/kompass.png"}});
  addNordlichtProject("fehlt", {{"iconUrl", "/media/projects/missing.png"}});
  addNordlichtProject("kaputt", {{"iconUrl", "/media/projects/broken.png"}});
  // Pictures cached earlier in the same process would be shown without a request and upset the
  // counts below.
  platform::ui::clearImageCache();
  showHomeWithSnapshot();
  using State = platform::ui::Image::State;
  struct Case {
    const char* slug;
    std::optional<State> image;  // none: the placeholder alone, nothing loaded
  };
  const Case cases[] = {{"kompass", State::loaded},
                        {"absolut", State::loaded},
                        {"leuchtturm", std::nullopt},
                        {"fehlt", State::failed},
                        {"kaputt", State::failed}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.slug);
    Gtk::Widget* card = nullptr;
    ASSERT_TRUE(harness::pumpUntil([&] {
      // Assigned inside the condition, so the card is looked up again on each try and kept once
      // found.
      return (card = harness::findById(std::string("local-project-") + c.slug)) != nullptr;
    }));
    auto* image = dynamic_cast<platform::ui::Image*>(harness::findById(*card, "project-icon-image"));
    // A blank reference creates no image widget, which is different from one that has failed.
    if (!c.image) {
      EXPECT_EQ(image, nullptr);
      EXPECT_TRUE(harness::findById(*card, "project-icon-placeholder"));
      continue;
    }
    ASSERT_TRUE(image);
    // Waits for either outcome, so that a wrong one fails in the comparison below and not as a
    // timeout.
    EXPECT_TRUE(harness::pumpUntil([&] { return image->state() != State::loading; }));
    EXPECT_EQ(image->state(), *c.image);
    // The placeholder is there exactly when loading failed; a loaded picture replaces it.
    EXPECT_EQ(harness::findById(*card, "project-icon-placeholder") != nullptr,
              *c.image == State::failed);
  }
  // The relative and the absolute reference are one address: one request.
  EXPECT_EQ(sandbox.requestCount("/media/projects/kompass.png"), 1);
  // The failure is not followed by a second request.
  EXPECT_EQ(sandbox.requestCount("/media/projects/missing.png"), 1);
  // The placeholder's initials.
  Gtk::Widget* leuchtturm = harness::findById("local-project-leuchtturm");
  // A name of one word gives its first two letters, so Leuchtturm becomes LE.
  EXPECT_THAT(harness::textOf(*harness::findById(*leuchtturm, "project-icon-placeholder")),
              ::testing::HasSubstr("LE"));
}

// The decoded picture of the project icon inside a widget, or null while there is none or it has
// not loaded, so callers can poll it. The result holds a reference and keeps the picture alive as
// long as the caller has it.
Glib::RefPtr<Gdk::Pixbuf> iconPicture(Gtk::Widget& within) {
  auto* image = dynamic_cast<platform::ui::Image*>(harness::findById(within, "project-icon-image"));
  if (!image || image->state() != platform::ui::Image::State::loaded) return {};
  return image->view().pixbuf();
}

TEST_F(ProjectsTabTest, IconsAreDecodedAtTheSizeTheyAreDrawnAt) {
  // A large picture, twice as wide as high, and a small one.
  sb::Fault large = sb::Fault::fail(200, harness::pngBytes(1600, 800, 0x0369A1FF));
  // The fault serves its own bytes with status 200 in place of the sandbox's picture, and the type
  // marks them as PNG.
  large.contentType = "image/png";
  sandbox.setFault("/media/projects/kompass.png", large);
  sb::Fault small = sb::Fault::fail(200, harness::pngBytes(24, 24, 0x0369A1FF));
  small.contentType = "image/png";
  sandbox.setFault("/media/projects/klein.png", small);
  addNordlichtProject("klein", {{"iconUrl", "/media/projects/klein.png"}});
  // A picture decoded earlier from the same address would otherwise stand in for the ones set up
  // here.
  platform::ui::clearImageCache();
  showHomeWithSnapshot();
  Glib::RefPtr<Gdk::Pixbuf> card, tiny;
  ASSERT_TRUE(harness::pumpUntil([&] {
    Gtk::Widget* kompass = harness::findById("local-project-kompass");
    Gtk::Widget* klein = harness::findById("local-project-klein");
    if (kompass) card = iconPicture(*kompass);
    if (klein) tiny = iconPicture(*klein);
    // Both are collected over several tries, as the two cards may finish in different frames.
    return card && tiny;
  }));
  // Pictures are decoded in device pixels: at scale 2 the large one is expected at 184 × 92.
  const int scale = harness::findById("local-project-kompass")->get_scale_factor();
  // The card's icon is 46 square, covered: 92 × 46 at scale 1; the small one is not enlarged.
  EXPECT_EQ(card->get_width(), 92 * scale);
  EXPECT_EQ(card->get_height(), 46 * scale);
  // No scale factor here: a source smaller than the icon keeps its own 24 pixels.
  EXPECT_EQ(tiny->get_width(), 24);
  EXPECT_EQ(tiny->get_height(), 24);
  // The search's rows draw it at 36: a picture of their own size; the card keeps its own.
  state().shell().openSearch();
  ASSERT_TRUE(harness::pumpUntil([] { return harness::findById("search-dialog") != nullptr; }));
  ASSERT_TRUE(harness::typeText(*harness::findById("search-field"), "Kompass"));
  Glib::RefPtr<Gdk::Pixbuf> row;
  ASSERT_TRUE(harness::pumpUntil([&] {
    Gtk::Widget* first = harness::findById("search-result-0");
    // The row has a picture once its image has loaded; until then the assignment yields null and
    // the wait goes on.
    return first && (row = iconPicture(*first));
  }));
  // The shorter side fills 36 and the longer keeps the ratio of 2 to 1, giving 72.
  EXPECT_EQ(row->get_width(), 72 * scale);
  EXPECT_EQ(row->get_height(), 36 * scale);
  EXPECT_EQ(card->get_width(), 92 * scale);
}

TEST_F(ProjectsTabTest, TilesScrolledAwayLetTheirIconsGo) {
  // Far more tiles than fit in view, so the first ones can be scrolled away.
  sandbox.addGeneratedProjects("org-nordlicht", "nordlicht", 200, "user-ada");
  platform::ui::clearImageCache();
  showHomeWithSnapshot();
  auto* grid = dynamic_cast<platform::ui::LazyWrapLayout*>(harness::findById("projects-grid"));
  ASSERT_TRUE(grid);
  const std::size_t last = grid->count() - 1;
  ASSERT_GT(last, 200u);
  // The picture of the tile at an index, or null if the grid has not built that tile.
  auto icon = [&](std::size_t index) -> Glib::RefPtr<Gdk::Pixbuf> {
    auto built = grid->built().find(index);
    return built == grid->built().end() ? Glib::RefPtr<Gdk::Pixbuf>() : iconPicture(*built->second);
  };
  // The first tile built with a picture shown.
  Glib::RefPtr<Gdk::Pixbuf> first;
  std::size_t shown = 0;
  ASSERT_TRUE(harness::pumpUntil([&] {
    for (const auto& [index, tile] : grid->built()) {
      if ((first = icon(index))) {
        // The index is remembered, so that the tile's removal can be checked after scrolling.
        shown = index;
        return true;
      }
    }
    return false;
  }));
  // The generated pictures (128 square) at the card's 46.
  const int scale = grid->get_scale_factor();
  EXPECT_EQ(first->get_width(), 46 * scale);
  bool finalized = false;
  // A weak reference does not keep the picture alive; GObject calls the function when the object
  // goes away. The flag is a local of the test, so the picture has to go before the test ends.
  g_object_weak_ref(G_OBJECT(first->gobj()),
                    [](gpointer flag, GObject*) { *static_cast<bool*>(flag) = true; }, &finalized);
  // Drops the test's own reference, which would keep the picture alive whatever the grid does.
  first.reset();
  // The ancestor is found through the C API and wrapped again for gtkmm.
  auto* scroller = dynamic_cast<Gtk::ScrolledWindow*>(
      Glib::wrap(gtk_widget_get_ancestor(GTK_WIDGET(grid->gobj()), GTK_TYPE_SCROLLED_WINDOW)));
  ASSERT_TRUE(scroller);
  auto adjustment = scroller->get_vadjustment();
  // The largest value an adjustment takes is its upper bound less one page, which is the end of
  // the list.
  adjustment->set_value(adjustment->get_upper() - adjustment->get_page_size());
  // Both conditions matter: the last icon is loaded and the tile seen first is no longer built.
  ASSERT_TRUE(harness::pumpUntil([&] { return icon(last) && !grid->built().count(shown); }));
  // Gone with its tile: only the cache held it.
  platform::ui::clearImageCache();
  // With the tile gone and the cache emptied, a reference held anywhere else would leave this
  // false.
  EXPECT_TRUE(finalized);
}

TEST_F(ProjectsTabTest, DetailsListEveryActionAndLauncherAndCloseBeforeActing) {
  showHomeWithSnapshot();
  openDetails("kompass");
  Gtk::Widget* dialog = harness::findById("local-project-details-dialog");
  ASSERT_TRUE(dialog);
  const std::string text = harness::textOf(*dialog);
  for (const char* expected : {"Kompass", "kompass", "Routenplanung für Lieferflotten", "Project path",
                               "Actions", "Clone project", "Open in file manager",
                               "Open in terminal", "Copy path", "Open in Orvanta", "Öffnen mit",
                               "Links", "GitLab"}) {
    // Compared as parts of the dialog's whole text, so neither the order nor the place of a label
    // is checked.
    EXPECT_THAT(text, ::testing::HasSubstr(expected));
  }
  EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("Repositories")));
  // Goes by the launch ids of the whole table, so a tool added there is expected in the dialog
  // too.
  for (const ms::ProjectToolState& launcher : ms::allProjectTools()) {
    EXPECT_TRUE(harness::findById("local-action-launch-" + launcher.launchId)) << launcher.label;
  }
  Gtk::Widget* path = harness::findById("local-project-details-path");
  for (const WorkspaceProject& project : holder().snapshot()->projects()) {
    if (project.slug == "kompass") {
      // The dialog shows the path as the snapshot holds it.
      EXPECT_EQ(harness::textOf(*path), project.path);
    }
  }
  // The group link: the dialog closes first, then the page opens.
  ASSERT_TRUE(harness::pumpUntil([&] { return harness::clickById("local-action-open-gitlab"); }));
  EXPECT_TRUE(harness::pumpUntil([] { return !harness::findById("local-project-details-dialog"); }));
  ASSERT_TRUE(harness::pumpUntil([&] { return !openedUrls().empty(); }));
  // The project's group path follows the sandbox's /git/ address.
  EXPECT_EQ(openedUrls().back(), sandbox.baseUrl() + "/git/nordlicht/kompass");
  // The product link.
  openDetails("kompass");
  ASSERT_TRUE(harness::pumpUntil([&] { return harness::clickById("local-action-open-in-orvanta"); }));
  // One address came from the group link, so the product link adds exactly one more.
  ASSERT_TRUE(harness::pumpUntil([&] { return openedUrls().size() == 2; }));
  // The address is built with the project's id, not its slug.
  EXPECT_EQ(openedUrls().back(), "https://app.orvanta.example/projects/proj-kompass");
}

TEST_F(ProjectsTabTest, DetailsWithoutGroupPathOrProductAddress) {
  // Overrides the group path that the helper fills in from the slug.
  addNordlichtProject("ohnegruppe", {{"gitlabGroupPath", ""}});
  showHomeWithSnapshot();
  {
    // A build without the product's address: the dialog opens without the product link.
    ScopedBuildValuesForTesting values({{"GIT_API_BASE_URL", "https://git.orvanta.example/api/v4"}});
    // Opened while the replaced build values are in force; they end with this block, and the
    // dialog keeps what it was built with.
    openDetails("ohnegruppe");
  }
  EXPECT_FALSE(harness::findById("local-action-open-in-orvanta"));
  // Unlike the product link, which is left out, the group link stays in the dialog as a disabled
  // button.
  auto* gitlab = dynamic_cast<ms::ProjectActionButton*>(harness::findById("local-action-open-gitlab"));
  ASSERT_TRUE(gitlab);
  EXPECT_FALSE(gitlab->enabledForAction());
  EXPECT_FALSE(gitlab->is_sensitive());
  // GTK keeps opacity in steps of 1/255, so 0.45 comes back as about 0.451.
  EXPECT_NEAR(gitlab->get_opacity(), 0.45, 0.005);
  // The click on an insensitive button reports that it did not go through.
  EXPECT_FALSE(harness::click(*gitlab));
  ASSERT_TRUE(harness::pumpUntil([&] { return harness::clickById("local-project-details-close"); }));
  EXPECT_TRUE(harness::pumpUntil([] { return !harness::findById("local-project-details-dialog"); }));
  // Neither the refused click nor closing the dialog has opened a page.
  EXPECT_TRUE(openedUrls().empty());
}

}  // namespace
}  // namespace orvanta::testing_support
