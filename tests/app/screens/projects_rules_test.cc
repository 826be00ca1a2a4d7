// The rules of the projects tab and its dialogs: grid metrics, recency groups and the grid's
// items, the no-projects height, project initials, launchers and the step percentage.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "app/l10n/app_localizations_lookup.h"
#include "app/screens/main_scaffold/common/dialogs.h"
#include "app/screens/main_scaffold/projects/projects_tab.h"
#include "app/screens/main_scaffold/shell/search.h"

namespace orvanta::main_scaffold {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

// Checks the plain functions behind the projects tab, its dialogs and the search, without opening
// a window. Most tests feed a table of inputs and compare exact results, with the edges of a range
// side by side. Grouping and grid items are two stages of one path: groupProjectsByDate sorts
// projects under headings, and projectGridItems flattens such groups into one list. The current
// time is passed in as an argument, and headings and titles are looked up in English.
TEST(ProjectOverviewGridMetrics, ColumnsOfAtLeast280UpToFour) {
  struct Case {
    double width;
    int columns;
    double tileWidth;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // A column needs 280 plus a gap of 12, so the count is (width + 12) / 292 rounded down, held
  // between 1 and 4. At 571 that is 583 / 292, one column; at 572 it is exactly 2, and (572 - 12)
  // / 2 gives 280. Zero, negative, infinite and NaN widths fall back to one tile of 280, while a
  // small real width such as 100 is used as it is.
  const Case cases[] = {
      {0, 1, 280},      {inf, 1, 280},     {nan, 1, 280},      {-5, 1, 280},
      {100, 1, 100},    {280, 1, 280},     {571, 1, 571},      {572, 2, 280},
      {584, 2, 286},    {864, 3, 280},     {1155, 3, 377},     {1156, 4, 280},
      {1200, 4, 291},   {10000, 4, 2491},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.width);
    const ProjectOverviewGridMetrics metrics = projectOverviewGridMetrics(c.width);
    EXPECT_EQ(metrics.columns, c.columns);
    EXPECT_EQ(metrics.gap, 12);
    EXPECT_NEAR(metrics.tileWidth, c.tileWidth, 1e-9);
  }
}

// The id doubles as name and slug; without a time the project counts as not opened yet.
WorkspaceProject project(const std::string& id,
                         std::optional<Clock::time_point> lastOpened = std::nullopt) {
  WorkspaceProject p;
  p.id = id;
  p.name = id;
  p.slug = id;
  p.lastOpenedAt = lastOpened;
  return p;
}

std::vector<std::string> ids(const std::vector<WorkspaceProject>& projects) {
  std::vector<std::string> out;
  for (const auto& p : projects) out.push_back(p.id);
  return out;
}

TEST(GroupProjectsByDate, GroupsInTheirOrderWithTheSnapshotOrderInside) {
  auto l10n = lookupAppLocalizations("en");
  // Noon, so that the day counts do not depend on the hour the test runs.
  const auto noon = std::chrono::floor<std::chrono::days>(Clock::now()) + 12h;
  const auto daysAgo = [&](int days) { return noon - std::chrono::days(days); };
  // Shuffled across the groups, so the result shows both orders: the groups in their fixed
  // sequence, and inside a group the order given here, such as d8 before d30.
  const std::vector<WorkspaceProject> projects = {
      project("never"),          project("d31", daysAgo(31)), project("d8", daysAgo(8)),
      project("future", noon + 48h), project("d7", daysAgo(7)), project("today", noon - 1h),
      project("d30", daysAgo(30)), project("d1", daysAgo(1)), project("never2"),
  };
  const std::vector<ProjectDateGroup> groups = groupProjectsByDate(*l10n, projects, noon);
  ASSERT_EQ(groups.size(), 5u);
  EXPECT_EQ(groups[0].heading, "Today");
  // A time 48 hours ahead falls under today instead of getting a group of its own.
  EXPECT_EQ(ids(groups[0].projects), (std::vector<std::string>{"future", "today"}));
  EXPECT_EQ(groups[1].heading, "Last 7 days");
  // One and seven days ago are both inside; eight days starts the next group.
  EXPECT_EQ(ids(groups[1].projects), (std::vector<std::string>{"d7", "d1"}));
  EXPECT_EQ(groups[2].heading, "Last 30 days");
  // The range runs from 8 to 30 days, with both ends included; 31 is already older.
  EXPECT_EQ(ids(groups[2].projects), (std::vector<std::string>{"d8", "d30"}));
  EXPECT_EQ(groups[3].heading, "Older");
  EXPECT_EQ(ids(groups[3].projects), (std::vector<std::string>{"d31"}));
  EXPECT_EQ(groups[4].heading, "Not opened yet");
  EXPECT_EQ(ids(groups[4].projects), (std::vector<std::string>{"never", "never2"}));

  // Only old projects: one group, no other heading.
  const auto older = groupProjectsByDate(*l10n, {project("a", daysAgo(40))}, noon);
  ASSERT_EQ(older.size(), 1u);
  EXPECT_EQ(older[0].heading, "Older");
  // No projects give no groups, not a list of empty ones.
  EXPECT_TRUE(groupProjectsByDate(*l10n, {}, noon).empty());
}

TEST(ProjectGridItems, OnlyEachGroupsFirstItemCarriesTheHeading) {
  const std::vector<ProjectDateGroup> groups = {
      {"Today", {project("a"), project("b"), project("c")}},
      {"Older", {project("d"), project("e")}},
  };
  const std::vector<ProjectGridItem> items = projectGridItems(groups);
  // ASSERT, since the loop below indexes both lists by the same position.
  ASSERT_EQ(items.size(), 5u);
  const std::optional<std::string> none;
  const std::vector<std::optional<std::string>> headings = {"Today", none, none, "Older", none};
  for (size_t i = 0; i < items.size(); ++i) EXPECT_EQ(items[i].heading, headings[i]) << i;
  // Items run on across the groups: three from the first, so index 3 is the first of the second.
  EXPECT_EQ(items[3].project.id, "d");
}

TEST(NoProjectsBox, WindowHeightLess220Within280To560) {
  // 400 - 220 = 180 is raised to 280, 700 gives 480, and 1000 - 220 = 780 is cut to 560.
  const std::pair<int, int> cases[] = {{400, 280}, {700, 480}, {1000, 560}, {0, 280}};
  for (auto [window, box] : cases) EXPECT_EQ(noProjectsBoxHeight(window), box) << window;
}

TEST(ProjectInitials, RunsOfLettersAndDigits) {
  struct Case {
    const char* name;
    const char* slug;
    const char* initials;
  };
  // Two or more runs give the first character of the first two, so "my-app-2" is MA; a single run
  // gives its first two characters. A name without letters or digits falls back to the slug, and
  // if that has none either, to OV. The accented names check that characters are taken and
  // upper-cased whole, not byte by byte.
  const Case cases[] = {
      {"Shop Backend", "", "SB"},  {"web", "", "WE"},         {"x", "", "X"},
      {"frontend", "", "FR"},      {"my-app-2", "", "MA"},    {"  ", "web_shop", "WS"},
      {"a b", "", "AB"},           {"ab", "", "AB"},          {"abc", "", "AB"},
      {"abcd", "", "AB"},          {"Ärger Bahn", "", "ÄB"},  {"---", "", "OV"},
      {"", "", "OV"},              {"éà", "", "ÉÀ"},          {"—", "", "OV"},
      {"3d druck", "", "3D"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(projectInitials(c.name, c.slug), c.initials) << c.name << "/" << c.slug;
  }
}

TEST(Launchers, TableOrderAndPictures) {
  std::vector<std::string> labels;
  for (const ProjectToolState& tool : allProjectTools()) labels.push_back(tool.label);
  EXPECT_EQ(labels, (std::vector<std::string>{"IntelliJ IDEA Ultimate Edition", "VS Code",
                                              "Claude Code Desktop", "ChatGPT Desktop", "Cursor",
                                              "Antigravity", "Claude Code CLI", "Codex CLI"}));
  // The file name is looked up, not built from the id: "claude" leads to claude-code.png.
  EXPECT_EQ(launcherAssetPath("claude"), "assets/tech-icons/claude-code.png");
  // Without a picture the result is empty, and launcherIcon supplies an icon name for the same id.
  EXPECT_EQ(launcherAssetPath("code-server"), std::nullopt);
  EXPECT_EQ(launcherIcon("code-server"), "code");
  EXPECT_EQ(launcherIcon("codex-desktop"), "auto_awesome");
  EXPECT_EQ(launcherIcon("zed"), "launch");
}

TEST(InstallStepPercent, FinishedStepsOverAllRoundedHalfAway) {
  using S = InstallProgressStepStatus;
  const auto steps = [](std::vector<S> statuses) {
    std::vector<InstallProgressStep> out;
    for (S status : statuses) out.push_back({"id", "label", status});
    return out;
  };
  // No steps give 0 and no division by zero.
  EXPECT_EQ(installStepPercent({}), 0);
  EXPECT_EQ(installStepPercent(steps({S::done, S::pending, S::pending})), 33);
  EXPECT_EQ(installStepPercent(steps({S::done, S::done, S::pending})), 67);
  // Done, failed and skipped count as finished, running and pending do not: 3 of 5 is 60.
  EXPECT_EQ(installStepPercent(steps({S::done, S::failed, S::skipped, S::running, S::pending})), 60);
  EXPECT_EQ(installStepPercent(steps({S::done, S::pending, S::pending, S::pending, S::pending,
                                      S::pending, S::pending, S::pending})),
            13);  // 12.5 rounds up
  // Of a session that stopped (failed or cancelled) only the steps done count: its bar shows
  // where it stopped, not 100 % for what was settled as failed or skipped.
  EXPECT_EQ(installStepPercent(steps({S::done, S::failed, S::skipped, S::skipped}), true), 25);
  EXPECT_EQ(installStepPercent(steps({S::done, S::done, S::pending}), true), 67);
  // Neither step is done, so a stopped session stays at 0, where the default count would reach
  // 100.
  EXPECT_EQ(installStepPercent(steps({S::failed, S::skipped}), true), 0);
}

TEST(SearchTargets, FilterByTitleOrSubtitleInTheListsOrder) {
  auto l10n = lookupAppLocalizations("en");
  WorkspaceProject kompass = project("proj-kompass");
  kompass.name = "Kompass";
  kompass.path = "/home/ada/orvanta/nordlicht/kompass";
  WorkspaceProject windrad = project("proj-windrad");
  windrad.name = "Windrad";
  windrad.path = "/home/ada/orvanta/suedwind/windrad";
  const DeveloperWorkspaceSnapshot snapshot("/home/ada/orvanta", {}, {kompass, windrad});
  UserOrganization nordlicht;
  nordlicht.id = "org-nordlicht";
  nordlicht.name = "Nordlicht";
  UserOrganization sued;
  sued.id = "org-sued";
  sued.name = "SÜD Logistik";
  UserOrganization suedwind;
  suedwind.id = "org-suedwind";
  suedwind.name = "Südwind";
  const std::vector<SearchTarget> targets =
      searchTargets(*l10n, &snapshot, {nordlicht, sued, suedwind}, {{"proj-kompass", "http://x/k.png"}});
  // Four sections, the documentation, two projects and three organizations, in that order: 4 + 1 +
  // 2 + 3.
  ASSERT_EQ(targets.size(), 10u);
  EXPECT_TRUE(targets[4].documentation);
  // The picture is matched by project id; the second project has no entry and gets none.
  EXPECT_EQ(targets[5].iconUrl, std::optional<std::string>("http://x/k.png"));
  EXPECT_EQ(targets[6].iconUrl, std::nullopt);
  EXPECT_EQ(targets[7].subtitle, "Organization");

  const auto titles = [&](const std::string& query) {
    std::vector<std::string> out;
    for (const SearchTarget* target : filterSearchTargets(targets, query)) out.push_back(target->title);
    return out;
  };
  EXPECT_EQ(titles("   ").size(), targets.size());
  // Ids are not searched, or "proj-kompass" would match too.
  EXPECT_EQ(titles("PROJ"), (std::vector<std::string>{"Projects"}));
  EXPECT_EQ(titles("Kompass"), (std::vector<std::string>{"Kompass"}));
  // None of these titles holds the word, so the matches come from the subtitles.
  EXPECT_EQ(titles("switch"), (std::vector<std::string>{"Projects", "Remote development",
                                                         "Dev setup", "Settings"}));
  // Matches the path shown as the project's subtitle. The slash survives trimming and keeps the
  // organization Nordlicht out.
  EXPECT_EQ(titles(" nordlicht/ "), (std::vector<std::string>{"Kompass"}));
  // Case folding covers Ü as well, so the upper-case query finds "Südwind".
  EXPECT_EQ(titles("SÜD"), (std::vector<std::string>{"SÜD Logistik", "Südwind"}));
  EXPECT_EQ(titles("organization"),
            (std::vector<std::string>{"Nordlicht", "SÜD Logistik", "Südwind"}));
  EXPECT_TRUE(titles("zzz").empty());
  // Without a snapshot: no project rows.
  EXPECT_EQ(searchTargets(*l10n, nullptr, {nordlicht}, {}).size(), 6u);
}

}  // namespace
}  // namespace orvanta::main_scaffold
