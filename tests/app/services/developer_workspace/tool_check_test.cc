// The streamed tool check and the tool-status refreshes, on catalogues of fake inspectors that end
// after given delays, raise, or wait until released; the statuses are written to a real settings
// file.

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>

#include "app/services/developer_workspace/tool_check_run.h"
#include "tests/app/services/developer_workspace/developer_workspace_fixture.h"
#include "tests/support/fake_tool_catalog.h"

namespace orvanta::testing_support {
namespace {

using namespace std::chrono_literals;
using testsupport::FakeInspector;
using testsupport::FakeTool;
using testsupport::FakeToolCatalog;

// Drains the stream: next() gives no value once the stream has ended, and only then does the
// caller get the list. run(collect(...)) therefore also waits for the end of the check, and a
// stream that never closed would keep it waiting. The stream is taken by value, so the coroutine
// owns it while suspended.
platform::Future<std::vector<ToolCheckProgress>> collect(platform::Stream<ToolCheckProgress> stream) {
  std::vector<ToolCheckProgress> events;
  while (true) {
    std::optional<ToolCheckProgress> event = co_await stream.next();
    if (!event) break;
    events.push_back(std::move(*event));
  }
  co_return events;
}

// Keeps order and duplicates, so comparing two of these lists checks the sequence of the tools and
// not just which ones are there.
std::vector<std::string> idsOf(const std::vector<DeveloperToolStatus>& tools) {
  std::vector<std::string> ids;
  for (const auto& tool : tools) ids.push_back(tool.executable);
  return ids;
}

std::vector<std::string> idsOf(const std::vector<FakeTool>& tools) {
  std::vector<std::string> ids;
  for (const auto& tool : tools) ids.push_back(tool.executable);
  return ids;
}

// The 24 tools with delays of 10 to 70 ms that make inspectors finish out of their start order,
// Docker's inspector raising and a pending orv update.
std::vector<FakeTool> mixedCatalogue() {
  std::vector<FakeTool> tools = testsupport::catalogueOfTwentyFour();
  for (size_t i = 0; i < tools.size(); ++i) {
    // i * 7 % 5 runs through 0, 2, 4, 1, 3, which gives 10, 40, 70, 25 and 55 ms. With three
    // slots, tools 0, 1 and 2 start together; tool 3 takes over the first slot after 10 ms and
    // ends at about 35 ms, before tool 1 at 40 ms.
    tools[i].inspector.delay = std::chrono::milliseconds(10 + static_cast<int>(i * 7 % 5) * 15);
    // Every third tool, at index 2, 5, 8 and so on, is reported as missing, so both outcomes occur
    // in one run.
    tools[i].inspector.installed = i % 3 != 2;
  }
  for (FakeTool& tool : tools) {
    if (tool.executable == "docker") tool.inspector.raises = true;
    if (tool.executable == "orv") tool.inspector.orvUpdate = true;
  }
  return tools;
}

class ToolCheckTest : public DeveloperWorkspaceFixture {
 protected:
  // Swaps only the catalogue into the fixture's options and leaves the settings store as it is.
  // cachedIds() relies on that, because it reads the settings file the fixture's store writes.
  DeveloperWorkspaceService& serviceWith(const FakeToolCatalog& catalog) {
    DeveloperWorkspaceOptions o = options();
    o.toolCatalog = catalog.factory();
    return makeService(std::move(o));
  }
  // The tool ids of the cache entry in the settings file; none without an entry.
  std::optional<std::vector<std::string>> cachedIds() {
    // Flushes the pending write and then opens a second store on the same file, so the answer
    // comes from the disk and not from what the service's own store holds in memory.
    run(settings->flush());
    platform::store::SettingsStore onDisk(settingsFile);
    std::optional<std::string> text = onDisk.getString(DeveloperWorkspaceService::kToolStatusCacheKey);
    // No entry and an entry with an empty tool list are different results: the first gives
    // nullopt, the second an empty vector.
    if (!text) return std::nullopt;
    const nlohmann::json entry = nlohmann::json::parse(*text);
    std::vector<std::string> ids;
    for (const auto& tool : entry.at("tools")) ids.push_back(tool.at("executable"));
    return ids;
  }
  std::optional<std::string> cachedVersionLabel(const std::string& id) {
    run(settings->flush());
    platform::store::SettingsStore onDisk(settingsFile);
    // The cache entry must exist, because the optional is dereferenced unchecked. A nullopt result
    // from this helper therefore means that the entry has no tool with this id.
    auto entry = nlohmann::json::parse(*onDisk.getString(DeveloperWorkspaceService::kToolStatusCacheKey));
    for (const auto& tool : entry.at("tools")) {
      if (tool.at("executable") == id) return tool.at("versionLabel").get<std::string>();
    }
    return std::nullopt;
  }
  // Fixed root and no projects: for tests in which only the tool list matters.
  static DeveloperWorkspaceSnapshot snapshotOf(std::vector<DeveloperToolStatus> tools) {
    return DeveloperWorkspaceSnapshot("/ws", std::move(tools), {});
  }
};

TEST_F(ToolCheckTest, StreamedCheckSendsFiftyEventsThreeRowsAtATime) {
  const std::vector<FakeTool> tools = mixedCatalogue();
  FakeToolCatalog catalog(tools);
  DeveloperWorkspaceService& s = serviceWith(catalog);
  const GitIdentity identity{"Ada Beispiel", "ada@orvanta.example"};
  std::vector<ToolCheckProgress> events = run(collect(s.inspectToolsWithProgress(identity)));

  // One event with all rows pending, two for each of the 24 tools (checking, then result) and the
  // done event: 1 + 24 * 2 + 1 = 50. It is an ASSERT because the code below indexes up to
  // events[48].
  ASSERT_EQ(events.size(), 50u);
  // The identity reaches the catalogue once for the whole check, not once per tool.
  EXPECT_EQ(catalog.identities(), (std::vector<std::optional<GitIdentity>>{identity}));
  EXPECT_EQ(catalog.started(), idsOf(tools));
  // Equality checks both sides of the limit: never more than three inspectors at a time, and the
  // three slots really are used together. A check that ran one tool after another would fail here
  // too.
  EXPECT_EQ(catalog.mostRunningAtOnce(), 3);

  // First all pending, last the done event with the rows of the event before it.
  for (size_t i = 0; i < tools.size(); ++i) {
    EXPECT_EQ(events[0].items[i].name, tools[i].name);
    EXPECT_EQ(events[0].items[i].executable, tools[i].executable);
    EXPECT_EQ(events[0].items[i].status, ToolCheckItemStatus::pending);
    EXPECT_FALSE(events[0].items[i].tool);
  }
  EXPECT_TRUE(events.back().done);
  EXPECT_EQ(events.back().items, events[48].items);

  // Every event in between changes one row: a row starts checking (catalogue order) or gets its
  // result (the order in which the inspectors ended).
  std::vector<std::string> startedRows, finishedRows;
  // Events 1 to 48 are the 24 * 2 row changes. Each is compared with the event before it, which
  // works because every event carries the complete list of rows and not just the difference.
  for (size_t k = 1; k < 49; ++k) {
    SCOPED_TRACE(k);
    EXPECT_FALSE(events[k].done);
    size_t changed = 0, checking = 0;
    for (size_t i = 0; i < tools.size(); ++i) {
      const ToolCheckItem& now = events[k].items[i];
      // Counted before the comparison with the previous event, so rows that have been checking for
      // several events still count towards the limit of three.
      if (now.status == ToolCheckItemStatus::checking) {
        ++checking;
        EXPECT_FALSE(now.tool);
      }
      if (now == events[k - 1].items[i]) continue;
      ++changed;
      (now.status == ToolCheckItemStatus::checking ? startedRows : finishedRows)
          .push_back(now.executable);
    }
    EXPECT_EQ(changed, 1u);
    EXPECT_LE(checking, 3u);
    // completedTools: the finished rows only, in row order.
    std::vector<std::string> finished;
    // A row has a tool exactly when its inspection is over, whatever the result. Missing tools and
    // the raising Docker inspector are therefore part of completedTools() as well.
    for (const auto& item : events[k].items) {
      if (item.tool) finished.push_back(item.executable);
    }
    EXPECT_EQ(idsOf(events[k].completedTools()), finished);
  }
  EXPECT_EQ(startedRows, idsOf(tools));
  EXPECT_EQ(finishedRows, catalog.ended());

  const std::vector<ToolCheckItem>& rows = events.back().items;
  for (size_t i = 0; i < tools.size(); ++i) {
    SCOPED_TRACE(tools[i].executable);
    ASSERT_TRUE(rows[i].tool);
    if (tools[i].executable == "docker") {
      EXPECT_EQ(rows[i].status, ToolCheckItemStatus::missing);
      // The status that stands in for a raised error, built by hand. The whole object is compared,
      // so the fields not set here must have their default values in the service's fallback too,
      // such as no executable path.
      DeveloperToolStatus fallback;
      fallback.name = "Docker";
      fallback.executable = "docker";
      fallback.category = DeveloperToolCategory::system;
      fallback.installLabel = "Docker installieren";
      fallback.versionLabel = "Nicht gefunden";
      fallback.installHint = "Docker";
      fallback.installEnabled = true;
      EXPECT_EQ(*rows[i].tool, fallback);
    } else if (tools[i].executable == "orv") {
      // The update wins over the installed flag, which is false.
      EXPECT_EQ(rows[i].status, ToolCheckItemStatus::updateAvailable);
      EXPECT_FALSE(rows[i].tool->installed);
    } else {
      EXPECT_EQ(*rows[i].tool, FakeToolCatalog::statusOf(tools[i], 1));
      EXPECT_EQ(rows[i].status, tools[i].inspector.installed ? ToolCheckItemStatus::installed
                                                              : ToolCheckItemStatus::missing);
    }
  }
  EXPECT_EQ(idsOf(events.back().completedTools()), idsOf(tools));
  EXPECT_TRUE(logged("[DeveloperWorkspace] Check of docker failed"));
  // The done event, the file and the list the service returns afterwards must agree, with Docker's
  // fallback stored like any other status.
  EXPECT_EQ(cachedIds(), idsOf(tools));
  EXPECT_EQ(*run(s.loadPersistedToolStatuses()), events.back().completedTools());
}

TEST_F(ToolCheckTest, ListenerAfterTheEndGetsEveryEvent) {
  FakeToolCatalog catalog(testsupport::catalogueOfTwentyFour({.delay = 5ms, .installed = true}));
  DeveloperWorkspaceService& s = serviceWith(catalog);
  // Holding the stream without reading it is the point of this test: the check has to start on the
  // call itself and not on the first next().
  platform::Stream<ToolCheckProgress> stream = s.inspectToolsWithProgress(std::nullopt);
  // The check runs without a listener, to its end.
  ASSERT_TRUE(platform::pumpUntil([&] { return s.toolStatusesSavedAt().has_value(); }, 10s));
  EXPECT_EQ(cachedIds()->size(), 24u);
  // Reading begins only after the statuses were saved, so the stream must have kept all the events
  // until now.
  std::vector<ToolCheckProgress> events = run(collect(stream));
  ASSERT_EQ(events.size(), 50u);
  // The first event still shows pending rows although the check is over: each event holds the rows
  // as they were when it was sent, not a view of the current ones.
  EXPECT_TRUE(std::all_of(events[0].items.begin(), events[0].items.end(),
                          [](const auto& item) { return item.status == ToolCheckItemStatus::pending; }));
  EXPECT_TRUE(events.back().done);
  EXPECT_EQ(events.back().completedTools().size(), 24u);
}

TEST_F(ToolCheckTest, CancelledListenerDoesNotStopTheCheck) {
  FakeToolCatalog catalog(testsupport::catalogueOfTwentyFour({.delay = 5ms, .installed = true}));
  DeveloperWorkspaceService& s = serviceWith(catalog);
  platform::Stream<ToolCheckProgress> stream = s.inspectToolsWithProgress(std::nullopt);
  // One event is read before cancelling, so the listener was really attached when it left.
  std::optional<ToolCheckProgress> first = run(stream.next());
  ASSERT_TRUE(first);
  stream.cancel();
  ASSERT_TRUE(platform::pumpUntil([&] { return s.toolStatusesSavedAt().has_value(); }, 10s));
  EXPECT_EQ(catalog.ended().size(), 24u);
  EXPECT_EQ(cachedIds()->size(), 24u);
  // After cancel() the stream counts as ended for its reader: next() gives no value, even though
  // the check went on producing results.
  EXPECT_FALSE(run(stream.next()));
}

TEST_F(ToolCheckTest, FailingStoreStillSendsTheDoneEvent) {
  // The settings file lies under a regular file: every write fails (also as root).
  testsupport::writeFile(dir / "blocker", "");
  platform::store::SettingsStore failing(dir / "blocker" / "settings.json");
  FakeToolCatalog catalog(testsupport::catalogueOfTwentyFour({.installed = true}));
  // serviceWith() does not fit here, since the settings store has to be replaced along with the
  // catalogue.
  DeveloperWorkspaceOptions o = options();
  o.settings = &failing;
  o.toolCatalog = catalog.factory();
  DeveloperWorkspaceService& s = makeService(std::move(o));
  std::vector<ToolCheckProgress> events = run(collect(s.inspectToolsWithProgress(std::nullopt)));
  // The failed save costs neither an event nor a result: the count is the same 50 as with a
  // working store, and the failure shows only in the log.
  ASSERT_EQ(events.size(), 50u);
  EXPECT_TRUE(events.back().done);
  EXPECT_EQ(events.back().completedTools().size(), 24u);
  EXPECT_TRUE(logged("[DeveloperWorkspace] Tool statuses could not be saved"));
  // Kept in memory all the same.
  EXPECT_EQ(*run(s.loadPersistedToolStatuses()), events.back().completedTools());
}

TEST_F(ToolCheckTest, EmptyCatalogueEndsWithTwoEvents) {
  FakeToolCatalog catalog({});
  DeveloperWorkspaceService& s = serviceWith(catalog);
  std::vector<ToolCheckProgress> events = run(collect(s.inspectToolsWithProgress(std::nullopt)));
  // The formula of the full check with no tools: the opening event with its empty list, 0 * 2 row
  // changes and the done event. A reader can thus count on a first and a last event even here.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_FALSE(events[0].done);
  EXPECT_TRUE(events[1].done);
}

// A full check runs every inspector at once; one that raises costs only its own status.
TEST_F(ToolCheckTest, FullRefreshGivesARaisingInspectorTheFallback) {
  std::vector<FakeTool> tools = mixedCatalogue();
  FakeToolCatalog catalog(tools);
  DeveloperWorkspaceService& s = serviceWith(catalog);
  // The old list has one tool and one project, which tells the two apart afterwards: the project
  // must survive, while the tool list is replaced by the whole catalogue.
  const DeveloperWorkspaceSnapshot before("/ws", {toolStatus("git", true)}, {WorkspaceProject{}});
  DeveloperWorkspaceSnapshot after = run(s.refreshToolStatuses(before, std::nullopt));
  // Unlike the streamed check with its limit of three, this refresh starts all 24 inspectors
  // together.
  EXPECT_EQ(catalog.mostRunningAtOnce(), 24);
  EXPECT_EQ(after.workspaceRoot(), "/ws");
  EXPECT_EQ(after.projects(), before.projects());
  ASSERT_EQ(idsOf(after.tools()), idsOf(tools));
  auto docker = after.toolByExecutable("docker");
  EXPECT_EQ(docker->versionLabel, "Nicht gefunden");
  EXPECT_EQ(docker->installLabel, "Docker installieren");
  EXPECT_EQ(*after.toolByExecutable("git"), FakeToolCatalog::statusOf(tools[0], 1));
  EXPECT_TRUE(logged("[DeveloperWorkspace] Check of docker failed"));
  EXPECT_EQ(cachedIds(), idsOf(tools));
}

TEST_F(ToolCheckTest, SingleRefreshPatchesInPlaceOrAppends) {
  std::vector<FakeTool> tools = testsupport::catalogueOfTwentyFour({.installed = true});
  FakeToolCatalog catalog(tools);
  DeveloperWorkspaceService& s = serviceWith(catalog);
  // The order deliberately differs from the catalogue, where git comes before brew. A refresh that
  // rebuilt or sorted the list instead of patching it would be noticed.
  const DeveloperWorkspaceSnapshot before =
      snapshotOf({toolStatus("brew", false), toolStatus("cursor", false), toolStatus("git", false)});

  DeveloperWorkspaceSnapshot patched = run(s.refreshSingleToolStatus(before, "cursor", std::nullopt));
  EXPECT_EQ(idsOf(patched.tools()), (std::vector<std::string>{"brew", "cursor", "git"}));
  // Index 17 is cursor's place in the catalogue, while in the snapshot it stands at index 1.
  EXPECT_EQ(patched.tools()[1], FakeToolCatalog::statusOf(tools[17], 1));
  EXPECT_EQ(patched.tools()[0], before.tools()[0]);

  // idea is not in the list yet, so it goes to the end and not to its catalogue position.
  DeveloperWorkspaceSnapshot appended = run(s.refreshSingleToolStatus(patched, "idea", std::nullopt));
  EXPECT_EQ(idsOf(appended.tools()), (std::vector<std::string>{"brew", "cursor", "git", "idea"}));
  EXPECT_EQ(cachedIds(), idsOf(appended.tools()));
  EXPECT_EQ(catalog.started(), (std::vector<std::string>{"cursor", "idea"}));
}

TEST_F(ToolCheckTest, SingleRefreshOfAnUnknownIdReturnsTheSnapshotAndWritesNothing) {
  FakeToolCatalog catalog(testsupport::catalogueOfTwentyFour());
  DeveloperWorkspaceService& s = serviceWith(catalog);
  const DeveloperWorkspaceSnapshot before = snapshotOf({toolStatus("git", true)});
  // pod and xcode are ids that the install rules know but the catalogue lacks. The empty id
  // matches nothing, and "Git" shows that ids are compared with regard to case.
  for (const char* id : {"pod", "xcode", "", "Git"}) {
    EXPECT_EQ(run(s.refreshSingleToolStatus(before, id, std::nullopt)), before) << id;
  }
  // No time of saving, no entry and no inspector started: an unknown id ends the refresh before it
  // does anything.
  EXPECT_FALSE(s.toolStatusesSavedAt());
  EXPECT_FALSE(settings->getString(DeveloperWorkspaceService::kToolStatusCacheKey));
  EXPECT_TRUE(catalog.started().empty());
}

// Single and related refreshes let an inspector's error reach the caller and keep the cache.
TEST_F(ToolCheckTest, RefreshesOfSomeToolsRaiseAndKeepTheCache) {
  std::vector<FakeTool> tools = testsupport::catalogueOfTwentyFour({.installed = true});
  FakeToolCatalog catalog(tools);
  DeveloperWorkspaceService& s = serviceWith(catalog);
  // A full check first, so that there is a saved list that the failing refreshes could damage.
  DeveloperWorkspaceSnapshot checked = run(s.refreshToolStatuses(snapshotOf({}), std::nullopt));
  const std::string written = settingsFileText();
  catalog.set("cursor", {.raises = true});
  EXPECT_THROW(run(s.refreshSingleToolStatus(checked, "cursor", std::nullopt)), std::runtime_error);
  // For cursor the related tools are brew, cursor and orvanta-extension, in that order. brew has
  // already been inspected when cursor raises, so the unchanged file also shows that results are
  // saved only after all of them succeeded.
  EXPECT_THROW(run(s.refreshRelatedToolStatuses(checked, "cursor", std::nullopt)),
               std::runtime_error);
  EXPECT_EQ(settingsFileText(), written);
  EXPECT_EQ(*run(s.loadPersistedToolStatuses()), checked.tools());
}

// A refresh on an old snapshot patches the list the service holds now, so it keeps what a newer
// check found.
TEST_F(ToolCheckTest, RefreshOnAnOldSnapshotKeepsANewerCheck) {
  std::vector<FakeTool> tools = testsupport::catalogueOfTwentyFour({.installed = true});
  FakeToolCatalog catalog(tools);
  DeveloperWorkspaceService& s = serviceWith(catalog);
  const DeveloperWorkspaceSnapshot old = run(s.refreshToolStatuses(snapshotOf({}), std::nullopt));
  ASSERT_EQ(old.toolByExecutable("git")->versionLabel, "1.0.1");
  run(s.refreshToolStatuses(old, std::nullopt));  // every tool now at 1.0.2

  // The last figure of a fake's version label counts its inspections. orv is inspected here for
  // the third time and gets 1.0.3, while git is not touched and must show 1.0.2 from the second
  // check, not 1.0.1 from the old snapshot.
  DeveloperWorkspaceSnapshot related = run(s.refreshRelatedToolStatuses(old, "orv", std::nullopt));
  EXPECT_EQ(related.toolByExecutable("git")->versionLabel, "1.0.2");
  EXPECT_EQ(related.toolByExecutable("orv")->versionLabel, "1.0.3");
  DeveloperWorkspaceSnapshot single = run(s.refreshSingleToolStatus(old, "brew", std::nullopt));
  // orv's 1.0.3 comes from the related refresh just above, so partial refreshes build on each
  // other as well, although both were given the same old snapshot.
  EXPECT_EQ(single.toolByExecutable("orv")->versionLabel, "1.0.3");
  EXPECT_EQ(single.toolByExecutable("brew")->versionLabel, "1.0.3");
  EXPECT_EQ(idsOf(single.tools()), idsOf(tools));
  EXPECT_EQ(cachedVersionLabel("git"), "1.0.2");
  EXPECT_EQ(cachedVersionLabel("orv"), "1.0.3");
}

// installed is the id passed to the refresh, snapshotIds the list it starts from, and inspected
// the ids that must be inspected, in this order.
struct RelatedRefreshCase {
  const char* installed;
  std::vector<std::string> snapshotIds;
  std::vector<std::string> inspected;
};

TEST_F(ToolCheckTest, RelatedRefreshInspectsOneToolAfterAnother) {
  // Ruby before Node.js and Java, which is not the catalogue's order. The asdf case expects the
  // plugins in the order of the snapshot.
  const std::vector<std::string> plugins = {"asdf-plugin-ruby", "asdf-plugin-nodejs",
                                            "asdf-plugin-java"};
  std::vector<std::string> withPlugins = {"git", "brew", "asdf"};
  withPlugins.insert(withPlugins.end(), plugins.begin(), plugins.end());
  // pod brings in brew, but pod itself has no catalogue entry and is passed over. For unknown-tool
  // nothing is inspected, yet the list is still saved, unlike in a single refresh of an unknown
  // id.
  const RelatedRefreshCase cases[] = {
      {"cursor", {"git"}, {"brew", "cursor", "orvanta-extension"}},
      {"asdf", withPlugins, {"brew", "asdf", "asdf-plugin-ruby", "asdf-plugin-nodejs",
                             "asdf-plugin-java"}},
      {"orv", withPlugins, {"orv"}},
      {"pod", {"git"}, {"brew"}},
      {"unknown-tool", {"git"}, {}},
  };
  for (const RelatedRefreshCase& c : cases) {
    SCOPED_TRACE(c.installed);
    // Each case gets a new catalogue and service, so the inspection counts start again and every
    // inspected tool ends at 1.0.1. The delay gives inspectors time to overlap if they were
    // started together.
    std::vector<FakeTool> tools = testsupport::catalogueOfTwentyFour({.delay = 5ms, .installed = true});
    FakeToolCatalog catalog(tools);
    DeveloperWorkspaceService& s = serviceWith(catalog);
    std::vector<DeveloperToolStatus> statuses;
    for (const std::string& id : c.snapshotIds) statuses.push_back(toolStatus(id, false));
    DeveloperWorkspaceSnapshot after =
        run(s.refreshRelatedToolStatuses(snapshotOf(statuses), c.installed, std::nullopt));
    std::vector<std::string> sequential;
    for (const std::string& id : c.inspected) {
      sequential.push_back("start " + id);
      sequential.push_back("end " + id);
    }
    // Each end must directly follow its own start, so this comparison checks the order and also
    // that no two inspectors overlapped.
    EXPECT_EQ(catalog.log(), sequential);
    // Each inspected tool patched in place, or appended in the order inspected.
    std::vector<std::string> ids = c.snapshotIds;
    for (const std::string& id : c.inspected) {
      // For cursor with the list git, this gives git, brew, cursor, orvanta-extension. Ids already
      // present keep their place.
      if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
    }
    EXPECT_EQ(idsOf(after.tools()), ids);
    for (const std::string& id : c.inspected) EXPECT_EQ(after.toolByExecutable(id)->versionLabel, "1.0.1");
    EXPECT_EQ(cachedIds(), ids);
  }
}

struct RelatedCase {
  std::string installed;
  std::vector<std::string> related;
};

TEST(RelatedExecutablesForInstall, EveryRowOfTheTable) {
  // Holds asdf-plugin-php twice, a bare asdf-plugin- prefix and tools that are not plugins. The
  // asdf row must keep the first php only, accept the bare prefix and leave out git and cursor.
  const std::vector<std::string> existing = {"git",           "asdf-plugin-php",   "brew",
                                             "asdf-plugin-go", "asdf",             "asdf-plugin-php",
                                             "cursor",         "asdf-plugin-"};
  // Most tools bring brew along in first place; orv, code-server and orvanta-extension do not. The
  // editors add orvanta-extension. A single plugin adds brew and asdf but not the other plugins.
  // Ids the table does not know, such as "Brew" or the empty one, stand alone.
  const RelatedCase cases[] = {
      {"brew", {"brew"}},
      {"asdf", {"brew", "asdf", "asdf-plugin-php", "asdf-plugin-go", "asdf-plugin-"}},
      {"orvanta-extension", {"orvanta-extension"}},
      {"asdf-plugin-nodejs", {"brew", "asdf", "asdf-plugin-nodejs"}},
      {"code", {"brew", "code", "orvanta-extension"}},
      {"cursor", {"brew", "cursor", "orvanta-extension"}},
      {"antigravity", {"brew", "antigravity", "orvanta-extension"}},
      {"code-server", {"code-server", "orvanta-extension"}},
      {"git", {"brew", "git"}},
      {"docker", {"brew", "docker"}},
      {"chrome", {"brew", "chrome"}},
      {"idea", {"brew", "idea"}},
      {"claude", {"brew", "claude"}},
      {"claude-desktop", {"brew", "claude-desktop"}},
      {"codex", {"brew", "codex"}},
      {"codex-desktop", {"brew", "codex-desktop"}},
      {"pod", {"brew", "pod"}},
      {"android-sdk", {"brew", "android-sdk"}},
      {"xcode", {"brew", "xcode"}},
      {"orv", {"orv"}},
      {"Brew", {"Brew"}},
      {"", {""}},
  };
  for (const RelatedCase& c : cases) {
    EXPECT_EQ(relatedExecutablesForInstall(c.installed, existing), c.related) << c.installed;
  }
  EXPECT_EQ(relatedExecutablesForInstall("asdf", {}), (std::vector<std::string>{"brew", "asdf"}));
}

// Git re-inspected against the identity, on a computer without git (no git on the fixture's PATH
// or under its root prefix): its status is put in place of the old one.
TEST_F(ToolCheckTest, GitRefreshPatchesGitInPlace) {
  // No fake catalogue here: the service runs its own git inspector, which finds no git on this
  // computer.
  DeveloperWorkspaceService& s = makeService();
  DeveloperToolStatus staleGit = toolStatus("git", true);
  const DeveloperWorkspaceSnapshot before =
      snapshotOf({toolStatus("brew", true), staleGit, toolStatus("code", true)});
  DeveloperWorkspaceSnapshot after =
      run(s.refreshGitToolStatus(before, GitIdentity{"Ada Beispiel", "ada@orvanta.example"}));
  ASSERT_EQ(idsOf(after.tools()), (std::vector<std::string>{"brew", "git", "code"}));
  // The old status said installed, so false can only come from the new inspection. The name is now
  // the catalogue's as well.
  EXPECT_FALSE(after.tools()[1].installed);
  EXPECT_EQ(after.tools()[1].name, "Git");
  EXPECT_EQ(after.tools()[0], before.tools()[0]);
  EXPECT_EQ(cachedIds(), idsOf(after.tools()));

  DeveloperWorkspaceSnapshot appended = run(s.refreshGitToolStatus(
      DeveloperWorkspaceSnapshot("/ws", {toolStatus("brew", true)}, {}), std::nullopt));
  // The service's current list (from the refresh above) is the one patched.
  EXPECT_EQ(idsOf(appended.tools()), (std::vector<std::string>{"brew", "git", "code"}));
}

TEST_F(ToolCheckTest, GitRefreshWithoutACurrentListAppendsToTheSnapshot) {
  DeveloperWorkspaceService& s = makeService();
  // This service has not checked or loaded anything yet, so it has no list of its own. The
  // snapshot passed in is the base, and git is appended to it.
  DeveloperWorkspaceSnapshot appended =
      run(s.refreshGitToolStatus(snapshotOf({toolStatus("brew", true)}), std::nullopt));
  EXPECT_EQ(idsOf(appended.tools()), (std::vector<std::string>{"brew", "git"}));
}

}  // namespace
}  // namespace orvanta::testing_support
