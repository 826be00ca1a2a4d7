// The remote development panel: its rules, its three screens, its layout, its project cards with
// the real code-server controller and the fake code-server, and its pictures.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <set>

#include "app/l10n/app_localizations_lookup.h"
#include "app/screens/main_scaffold/remote_development/remote_development_panel.h"
#include "app/services/remote_development/workspace_agent_service.h"
#include "app/theme/app_colors.h"
#include "platform/http/client/client.h"
#include "platform/ui/decorated_box.h"
#include "platform/ui/wrap_layout.h"
#include "tests/app/screens/remote_development_fixture.h"
#include "tests/support/process_groups.h"
#include "tests/support/stub_commands.h"

namespace orvanta::testing_support {
namespace {

namespace harness = testsupport::ui;
namespace ms = main_scaffold;
namespace fs = std::filesystem;
namespace sb = sandbox;
namespace http = platform::http;
using namespace std::chrono_literals;
using Access = RemoteDevelopmentNetworkAccess;
using TunnelState = RemoteDevelopmentTunnelConnectionState;
using Tone = ms::RemoteDevelopmentStatus::Tone;

// ---- Rules -----------------------------------------------------------------------------------

TEST(RemoteDevelopmentRules, ACardTakesTheInstanceOfItsProjectId) {
  // Fills just the four fields these cases vary; the rest of the instance keeps its defaults. Each
  // case uses its own port per instance, so the port alone tells which one was taken.
  auto instance = [](std::string id, std::string slug, int port, const char* status) {
    CodeServerInstance made;
    made.projectId = std::move(id);
    made.projectSlug = std::move(slug);
    made.upstreamPort = port;
    made.status = status;
    return made;
  };
  // The id and the slug differ on purpose: a match by id and a match by slug can then be told
  // apart in the cases below.
  WorkspaceProject kompass;
  kompass.id = "proj-kompass";
  kompass.slug = "kompass";
  struct Case {
    const char* name;
    std::vector<CodeServerInstance> instances;
    std::optional<int> port;  // of the instance the card takes
  };
  // Together the cases pin the rule: an instance belongs to the card when its project id equals
  // the card's, or when its id is empty or just the slug and the slugs agree. An id that names
  // another project rules the instance out even if the slug is the same. Of several that belong,
  // the later one in the list is taken: ports 9001 then 9005 give 9005, while 9001 then the
  // stranger's 9002 give 9001.
  const std::vector<Case> cases = {
      {"none", {}, std::nullopt},
      {"its id", {instance("proj-kompass", "kompass", 9001, "running")}, 9001},
      {"another organization's project of the same slug",
       {instance("proj-kompass-sued", "kompass", 9002, "running")}, std::nullopt},
      {"recorded without an id (the slug as its key)", {instance("kompass", "kompass", 9003, "running")},
       9003},
      {"recorded without an id at all", {instance("", "kompass", 9004, "running")}, 9004},
      {"the last listed wins",
       {instance("proj-kompass", "kompass", 9001, "stopped"), instance("kompass", "kompass", 9005, "running")},
       9005},
      {"the stranger listed last does not",
       {instance("proj-kompass", "kompass", 9001, "running"),
        instance("proj-kompass-sued", "kompass", 9002, "running")},
       9001},
      {"another slug", {instance("", "leuchtturm", 9006, "running")}, std::nullopt},
  };
  for (const Case& c : cases) {
    std::optional<CodeServerInstance> taken = ms::remoteProjectInstance(kompass, c.instances);
    // Both sides are optionals, so "no instance" compares equal to nullopt, and an unexpected
    // instance fails with its port in the message instead of a bare true or false.
    EXPECT_EQ(taken ? std::optional<int>(taken->upstreamPort) : std::nullopt, c.port) << c.name;
  }
}

// Fixes the breakpoints at 640 and 1000 and the width formula: the gaps of 12 between columns come
// off first, then the rest is divided. 640 gives (640 - 12) / 2 = 314, 999 gives (999 - 12) / 2 =
// 493.5, and three columns lose two gaps, hence the 24.
TEST(RemoteDevelopmentRules, TheGridHasOneTwoOrThreeColumnsByWidth) {
  struct Case {
    double width;
    int columns;
    double cardWidth;
  };
  // 639 and 640, then 999 and 1000, stand on either side of a breakpoint; 1600 shows that a much
  // wider panel still has three columns.
  for (const Case& c : {Case{639, 1, 639}, Case{640, 2, 314}, Case{999, 2, 493.5},
                        Case{1000, 3, (1000.0 - 24) / 3}, Case{1600, 3, (1600.0 - 24) / 3}}) {
    const ms::RemoteProjectGridMetrics metrics = ms::RemoteProjectGridMetrics::forWidth(c.width);
    EXPECT_EQ(metrics.columns, c.columns) << c.width;
    // A third of 976 has no exact double, so the comparison allows the few last bits by which two
    // ways of computing it may differ.
    EXPECT_DOUBLE_EQ(metrics.cardWidth, c.cardWidth) << c.width;
  }
}

TEST(RemoteDevelopmentRules, TheStatusFollowsTheTunnel) {
  // The language is named explicitly so that the expected English texts do not depend on the
  // locale of the machine running the test.
  std::unique_ptr<AppLocalizations> l10n = lookupAppLocalizations("en");
  struct Case {
    const char* name;
    // Empty when the access mode uses no tunnel; the status then reads the same as with a
    // connected one.
    std::optional<TunnelState> tunnel;
    const char* title;
    const char* subtitle;
    Tone tone;
  };
  const std::vector<Case> cases = {
      {"not cloud", std::nullopt, "Remote development enabled", "https://box.example", Tone::success},
      {"connected", TunnelState::connected, "Remote development enabled", "https://box.example",
       Tone::success},
      {"connecting", TunnelState::connecting, "Establishing connection",
       "Building tunnel to the backend.", Tone::primary},
      {"disconnected", TunnelState::disconnected, "Establishing connection",
       "Building tunnel to the backend.", Tone::primary},
      {"reconnecting", TunnelState::reconnecting, "Connection interrupted",
       "Tunnel is reconnecting automatically.", Tone::warning},
  };
  for (const Case& c : cases) {
    // The same address goes into each case but shows up as the subtitle in just the first two;
    // while the tunnel is not up, a sentence about the tunnel takes its place. A disconnected
    // tunnel reads like a connecting one, and reconnecting has its own wording and the warning
    // tone.
    const ms::RemoteDevelopmentStatus status =
        ms::RemoteDevelopmentStatus::of(*l10n, c.tunnel, "https://box.example");
    EXPECT_EQ(status.title, c.title) << c.name;
    EXPECT_EQ(status.subtitle, c.subtitle) << c.name;
    EXPECT_EQ(status.tone, c.tone) << c.name;
  }
}

// ---- The screens -----------------------------------------------------------------------------

// How the tunnel is when the agent runs in the cloud access mode.
enum class Tunnel {
  none,          // no registration: never started
  connected,     // registered
  connecting,    // registered, the handshake stalled
  reconnecting,  // registered, the handshake refused
};

// readOnly: with the hint that the mode is fixed while remote development runs (a code-server
// runs); fixed: read-only without it (a switch-on runs).
enum class Selector { editable, readOnly, fixed, absent, notShown };

// One row of the screen table. The fields down to runningInstance describe the state the test sets
// up; those from screen on are what it expects to see. Which expectations count depends on screen:
// the test reads subtitle, tone, openEnabled and disableEnabled for "on", startEnabled for "off",
// and neither set for "empty", so the values there are fillers.
struct ScreenRow {
  const char* name;
  bool projects;
  // Whether the test starts the agent. A bound agent does not by itself mean the "on" screen:
  // without projects the screen stays "empty", and during a switch-on it stays "off".
  bool serverBound;
  bool busy;
  // Set together with busy for a switch-on in progress; busy without it stands for a switch-off in
  // progress.
  bool pendingEnable;
  Access access;
  bool workspaceMode;
  Tunnel tunnel;
  // Adds a running code-server for the Kompass project. With the agent off, this is what makes the
  // access mode read-only.
  bool runningInstance;
  // What shows.
  const char* screen;
  // Compared as a whole on the "on" screen, but looked for inside the card's text on the "off"
  // screen.
  const char* title;     // "" for the domain label... of the off card: its title
  const char* subtitle;  // null: the domain label
  Tone tone;
  bool startEnabled;
  bool openEnabled;
  bool disableEnabled;
  Selector selector;
};

// GoogleTest finds this overload through the namespace of ScreenRow, so it has to stay beside the
// struct. Without it a failing row would be printed as raw bytes.
void PrintTo(const ScreenRow& row, std::ostream* os) { *os << row.name; }

// Adds the row parameter to the shared fixture, which is what lets the table at the end of this
// section run the one test body below.
class RemoteDevelopmentScreenTest : public RemoteDevelopmentFixture,
                                    public ::testing::WithParamInterface<ScreenRow> {};

// Brings the panel into the state of its row, then compares what shows. The set-up order matters:
// workspace context, panel, projects, tunnel fault, agent, running instance, flags. The panel has
// to be open before there is an agent to start, and a fault has to be in place before the agent
// makes its first handshake.
TEST_P(RemoteDevelopmentScreenTest, ShowsTheScreenItsStateCallsFor) {
  const ScreenRow& row = GetParam();
  // Written before the panel opens, so that the panel comes up in workspace mode rather than
  // changing to it later.
  if (row.workspaceMode) writeWorkspaceContext("ws-nordlicht-1", std::nullopt);
  openPanel(row.access);
  // A skip or a fatal failure inside openPanel leaves that helper only, not this test, so it has
  // to be checked here before the panel is used.
  if (IsSkipped() || HasFatalFailure()) return;
  std::vector<WorkspaceProject> projects;
  if (row.projects) {
    projects = {kompass(), project("proj-leuchtturm", "leuchtturm", "Leuchtturm", Folder::none)};
  }
  showProjects(projects);
  // In workspace mode the start screen has bound the agent already.
  if (agent().isServerRunning()) run(agent().stopLocalRemoteDevelopment());
  // Starts out as a finished future, so the wait at the end of the test returns at once for rows
  // that do not start the agent.
  platform::Future<void> starting = platform::Future<void>::ready();
  if (row.serverBound) {
    if (row.tunnel != Tunnel::none) {
      registerComputer();
      // The fault is keyed by this computer's identity and set before the start, because the first
      // handshake follows from it. For a connected row both settings stay off, and the handshake
      // goes through.
      sb::TunnelFault fault;
      fault.stallHandshakes = row.tunnel == Tunnel::connecting;
      // This is a number of handshakes to refuse. One refusal would let the next attempt succeed;
      // a hundred keeps the tunnel reconnecting while the row is checked.
      fault.refuseHandshakes = row.tunnel == Tunnel::reconnecting ? 100 : 0;
      sandbox.tunnelHost().setFault(computerIdentity(), fault);
    }
    // Kept as a future and not awaited here: with a stalled handshake it does not finish until the
    // fault is lifted at the end. The server itself is already bound by the time the call returns,
    // which the next line asserts.
    starting = agent().startLocalRemoteDevelopment(snapshotWith(projects));
    ASSERT_TRUE(agent().isServerRunning());
    // Without a registration no tunnel is started, so Tunnel::none maps to disconnected.
    const TunnelState wanted = row.tunnel == Tunnel::connected      ? TunnelState::connected
                               : row.tunnel == Tunnel::connecting   ? TunnelState::connecting
                               : row.tunnel == Tunnel::reconnecting ? TunnelState::reconnecting
                                                                    : TunnelState::disconnected;
    // Just cloud access outside workspace mode is waited for. The other rows do not set up a
    // tunnel, so there is no state to settle before the screen is read.
    if (row.access == Access::cloud && !row.workspaceMode) {
      ASSERT_TRUE(harness::pumpUntil([&] { return tunnel().connectionState() == wanted; }));
    }
  }
  if (row.runningInstance) adoptRunning(kompass());
  // The flags are set through the test peer instead of by a click, which holds the panel in the
  // middle of a switch for as long as the checks need it.
  ms::RemoteDevelopmentTestPeer::setFlags(panel(), row.busy, row.pendingEnable);
  ASSERT_TRUE(harness::pumpUntil([] { return !screen().empty(); }));

  EXPECT_EQ(screen(), row.screen);
  // Wrapped in std::string because comparing two char pointers with == would compare addresses,
  // not text.
  if (std::string(row.screen) == "on") {
    EXPECT_EQ(shownText("remote-development-status-title"), row.title);
    // The domain label comes from the configuration and is known only at run time, so the table
    // leaves it null and it is looked up here.
    EXPECT_EQ(shownText("remote-development-status-subtitle"),
              row.subtitle ? row.subtitle : remoteConfig().serverDomainLabel());
    auto* tile = harness::findByIdAs<platform::ui::DecoratedBox>("remote-development-status-tile");
    ASSERT_TRUE(tile);
    // The tile is filled with the tone's colour at 14 percent opacity, so this one comparison
    // checks both the tone and its tint.
    EXPECT_EQ(tile->decoration().color, ms::remoteDevelopmentToneColor(row.tone).withOpacity(0.14));
    // Open waits for a working way in, so it is off while the tunnel is connecting or
    // reconnecting. Disable stays available in those states, so that a connection that does not
    // come up can still be given up, and goes off while the panel is busy.
    EXPECT_EQ(sensitive("local-remote-dev-open-overview"), row.openEnabled);
    EXPECT_EQ(sensitive("local-remote-dev-activate"), row.disableEnabled);
    // The "on" and "off" screens use the same id for their main button; the label tells which of
    // the two is showing.
    EXPECT_EQ(buttonText("local-remote-dev-activate"), "Disable");
    // The agent serves what the window shows.
    EXPECT_EQ(agent().localProjects(), projects);
  }
  if (std::string(row.screen) == "off") {
    // The card's text holds more than its title, hence the substring match.
    EXPECT_THAT(harness::textOf(*harness::findById("remote-development-disabled")),
                ::testing::HasSubstr(row.title));
    EXPECT_EQ(sensitive("local-remote-dev-activate"), row.startEnabled);
    EXPECT_EQ(buttonText("local-remote-dev-activate"),
              "Start remote development");
  }
  if (std::string(row.screen) == "empty") {
    EXPECT_THAT(harness::textOf(*harness::findById("remote-development-empty")),
                ::testing::HasSubstr("Remote development cannot be started without projects."));
    // The empty state outranks a running agent: the row with the agent bound and no projects must
    // not offer the button either.
    EXPECT_FALSE(shows("local-remote-dev-activate"));
  }
  // Checks how the access mode is presented: as three buttons, as one fixed entry with or without
  // a hint, or not at all.
  switch (row.selector) {
    case Selector::editable: {
      for (const char* id : {"local-remote-dev-network-localhost",
                             "local-remote-dev-network-allInterfaces",
                             "local-remote-dev-network-cloud"}) {
        // The lookup returns a plain widget. The cast yields null both for a missing widget and
        // for one that is not a button, so this line covers the two failures.
        EXPECT_NE(dynamic_cast<Gtk::Button*>(harness::findById(id)), nullptr) << id;
        EXPECT_TRUE(sensitive(id)) << id;
      }
      EXPECT_FALSE(shows("local-remote-dev-network-locked"));
      break;
    }
    case Selector::readOnly:
    case Selector::fixed: {
      EXPECT_TRUE(shows("local-remote-dev-network-locked"));
      // The hint explains the lock by remote development running, so it belongs to the case of a
      // running code-server and must be missing while a switch-on is in progress.
      if (row.selector == Selector::readOnly) {
        EXPECT_EQ(shownText("local-remote-dev-network-locked-hint"),
                  "The access mode is fixed while remote development is running.");
      } else {
        EXPECT_FALSE(shows("local-remote-dev-network-locked-hint"));
      }
      // Walks the whole selector instead of looking up one id, so that a leftover entry for
      // another mode would be found too.
      int options = 0;
      for (Gtk::Widget* widget : harness::descendants(*harness::findById("local-remote-dev-network-access"))) {
        if (auto* option = dynamic_cast<ms::RemoteDevelopmentNetworkAccessOption*>(widget)) {
          ++options;
          EXPECT_FALSE(option->tappable());
          EXPECT_TRUE(option->selected());
          EXPECT_EQ(option->access(), row.access);
        }
      }
      // Without this count the loop above would also pass if it met no option at all.
      EXPECT_EQ(options, 1);
      break;
    }
    case Selector::absent:
      EXPECT_FALSE(shows("local-remote-dev-network-access"));
      break;
    // Used by the "empty" rows, which make no statement about the selector.
    case Selector::notShown:
      break;
  }
  // A stalled handshake is let go, so the agent's start ends.
  sandbox.tunnelHost().setFault(computerIdentity(), {});
  // The outcome is deliberately not asserted. The wait is there so that the agent's start is no
  // longer under way when the fixture is taken down.
  harness::pumpUntil([&] { return starting.isDone(); });
}

// Names for the serverBound column, which make it stand out among the plain true and false values
// of the rows.
constexpr bool kOn = true;
constexpr bool kOff = false;

// Fields are given by position, so a new field in ScreenRow has to be added at the same place in
// every row. The row's name becomes part of the test's name: it has to be unique and made of
// letters and digits, without spaces or dashes.
INSTANTIATE_TEST_SUITE_P(
    Rows, RemoteDevelopmentScreenTest,
    ::testing::Values(
        // No projects: the empty state, on or off.
        ScreenRow{"NoProjectsOff", false, kOff, false, false, Access::localhost, false,
                  Tunnel::none, false, "empty", "", nullptr, Tone::success, false, false, false,
                  Selector::notShown},
        ScreenRow{"NoProjectsOn", false, kOn, false, false, Access::localhost, false, Tunnel::none,
                  false, "empty", "", nullptr, Tone::success, false, false, false,
                  Selector::notShown},
        // Off.
        ScreenRow{"OffLocalhost", true, kOff, false, false, Access::localhost, false, Tunnel::none,
                  false, "off", "Remote development is disabled", nullptr, Tone::success, true,
                  false, false, Selector::editable},
        ScreenRow{"OffWhileACodeServerRuns", true, kOff, false, false, Access::cloud, false,
                  Tunnel::none, true, "off", "Remote development is disabled", nullptr,
                  Tone::success, true, false, false, Selector::readOnly},
        ScreenRow{"OffWhileSwitchingOn", true, kOn, true, true, Access::allInterfaces, false,
                  Tunnel::none, false, "off", "Remote development is disabled", nullptr,
                  Tone::success, false, false, false, Selector::fixed},
        ScreenRow{"OffInWorkspaceMode", true, kOff, false, false, Access::cloud, true, Tunnel::none,
                  false, "off", "Remote development is disabled", nullptr, Tone::success, true,
                  false, false, Selector::absent},
        // On.
        ScreenRow{"OnLocalhost", true, kOn, false, false, Access::localhost, false, Tunnel::none,
                  false, "on", "Remote development enabled", nullptr, Tone::success, false, true,
                  true, Selector::absent},
        ScreenRow{"OnLocalNetwork", true, kOn, false, false, Access::allInterfaces, false,
                  Tunnel::none, true, "on", "Remote development enabled", nullptr, Tone::success,
                  false, true, true, Selector::absent},
        ScreenRow{"OnWhileSwitchingOff", true, kOn, true, false, Access::localhost, false,
                  Tunnel::none, false, "on", "Remote development enabled", nullptr, Tone::success,
                  false, true, false, Selector::absent},
        ScreenRow{"OnCloudConnected", true, kOn, false, false, Access::cloud, false,
                  Tunnel::connected, false, "on", "Remote development enabled", nullptr,
                  Tone::success, false, true, true, Selector::absent},
        ScreenRow{"OnCloudConnecting", true, kOn, false, false, Access::cloud, false,
                  Tunnel::connecting, false, "on", "Establishing connection",
                  "Building tunnel to the backend.", Tone::primary, false, false, true,
                  Selector::absent},
        ScreenRow{"OnCloudReconnecting", true, kOn, false, false, Access::cloud, false,
                  Tunnel::reconnecting, false, "on", "Connection interrupted",
                  "Tunnel is reconnecting automatically.", Tone::warning, false, false, true,
                  Selector::absent},
        ScreenRow{"OnCloudUnregistered", true, kOn, false, false, Access::cloud, false,
                  Tunnel::none, false, "on", "Establishing connection",
                  "Building tunnel to the backend.", Tone::primary, false, false, true,
                  Selector::absent},
        ScreenRow{"OnInWorkspaceModeWithoutATunnel", true, kOn, false, false, Access::cloud, true,
                  Tunnel::none, false, "on", "Establishing connection",
                  "Building tunnel to the backend.", Tone::primary, false, false, true,
                  Selector::absent}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Layout ----------------------------------------------------------------------------------

using RemoteDevelopmentLayoutTest = RemoteDevelopmentFixture;

// Lays out four cards in a real window and compares their positions with RemoteProjectGridMetrics.
// The projects have different folder states, so cards with different contents still have to share
// their column edges and row tops.
TEST_F(RemoteDevelopmentLayoutTest, TheGridLaysItsCardsOutInTheColumnsOfItsWidth) {
  openPanel();
  showProjects({kompass(), project("proj-leuchtturm", "leuchtturm", "Leuchtturm", Folder::none),
                project("proj-windrad", "windrad", "Windrad", Folder::missing),
                project("proj-marktplatz", "marktplatz", "Marktplatz", Folder::needsClone)});
  // With four cards the expected columns and rows are 1 by 4 at 639, 2 by 2 at 640 and 999, and 3
  // by 2 at 1000.
  for (int width : {639, 640, 999, 1000}) {
    SCOPED_TRACE(width);
    harness::TestWindow frame(width, 600);
    // Managed widgets belong to the container they are put into, so each grid goes away with its
    // window and needs no delete here.
    Gtk::Widget* grid = Gtk::manage(ms::RemoteDevelopmentTestPeer::buildProjectList(panel()));
    frame.setChild(*grid);
    ASSERT_TRUE(harness::waitForFrame(frame.window()));
    // The metrics are computed from the requested width; if the window had given the grid another
    // one, the comparisons below would be meaningless.
    ASSERT_EQ(grid->get_allocated_width(), width);
    const ms::RemoteProjectGridMetrics metrics = ms::RemoteProjectGridMetrics::forWidth(width);
    // Sets keep each left edge and each top once, so their sizes are the numbers of columns and
    // rows actually laid out.
    std::set<int> columns;
    std::set<int> rows;
    int cards = 0;
    for (const char* slug : {"kompass", "leuchtturm", "windrad", "marktplatz"}) {
      Gtk::Widget* card = harness::findById(*grid, std::string("remote-project-") + slug);
      ASSERT_TRUE(card) << slug;
      ++cards;
      Gtk::Allocation box = card->get_allocation();
      // Allocations are whole pixels while the computed width may not be, as with 493.5 at 999, so
      // one pixel of difference is allowed.
      EXPECT_NEAR(box.get_width(), metrics.cardWidth, 1.0) << slug;
      columns.insert(box.get_x());
      rows.insert(box.get_y());
    }
    EXPECT_EQ(static_cast<int>(columns.size()), metrics.columns);
    // Integer division rounded up: four cards in three columns give (4 + 3 - 1) / 3 = 2 rows.
    EXPECT_EQ(static_cast<int>(rows.size()), (cards + metrics.columns - 1) / metrics.columns);
    // 12 between cards and between rows.
    if (columns.size() > 1) {
      // The set is sorted, so its first two entries are the left edges of neighbouring columns. At
      // 640 they lie 314 + 12 = 326 apart.
      EXPECT_NEAR(*std::next(columns.begin()) - *columns.begin(), metrics.cardWidth + 12, 1.0);
    }
  }
}

// Space on an access mode changes the stored mode (the settings notify) and ends the change (the
// panel's state notifies): the screen is built once, and the focus stays on the chosen mode.
TEST_F(RemoteDevelopmentLayoutTest, SpaceOnAnAccessModeBuildsTheScreenOnceAndKeepsTheFocus) {
  openPanel(Access::localhost);
  showProjects({kompass()});
  ASSERT_TRUE(harness::pumpUntil([] { return screen() == "off"; }));
  const std::string id = "local-remote-dev-network-allInterfaces";
  Gtk::Widget* option = harness::findById(id);
  ASSERT_TRUE(option);
  // Counts the panel's own notifications. The first of them is the sign that the change has ended,
  // which the wait after the key press relies on.
  int ended = 0;
  platform::Subscription ends = panel().addListener([&ended] { ++ended; });
  // Read before the key press, as the baseline for counting the builds that the press causes.
  const int builds = section()->builds();
  // The focus has to be on the option before the key arrives, both for the key to act on it and
  // for the last check to mean that the focus was kept.
  option->grab_focus();
  harness::pressKey(*option, GDK_KEY_space);
  ASSERT_TRUE(harness::pumpUntil([&] { return ended > 0; }));
  EXPECT_EQ(remoteConfig().networkAccess(), Access::allInterfaces);
  // Exactly one more: a separate build for the settings and for the panel's state would give two.
  EXPECT_EQ(section()->builds(), builds + 1);
  // Looked up anew because the rebuild may have replaced the button; the earlier pointer must not
  // be used after it.
  Gtk::Widget* chosen = harness::findById(id);
  ASSERT_TRUE(chosen);
  EXPECT_TRUE(chosen->is_focus());
}

TEST_F(RemoteDevelopmentLayoutTest, TheControlCardPutsItsButtonsBesideTheStatusFrom760) {
  openPanel();
  const ms::RemoteDevelopmentStatus status{"Remote development enabled", "http://127.0.0.1:9400",
                                           Tone::success};
  // The two widths on either side of the breakpoint: 759 stacks the buttons below the status, 760
  // puts them beside it.
  for (int width : {759, 760}) {
    SCOPED_TRACE(width);
    harness::TestWindow frame(width, 400);
    // The callbacks are empty because nothing is clicked here; the test just measures where the
    // parts end up.
    auto* card = Gtk::manage(new ms::RemoteDevelopmentControlCard(false, status, [] {}, [] {}));
    frame.setChild(*card);
    ASSERT_TRUE(harness::waitForFrame(frame.window()));
    ASSERT_EQ(card->get_allocated_width(), width);
    const bool wide = width >= 760;
    EXPECT_NE(harness::findById(*card, wide ? "remote-development-control-wide"
                                            : "remote-development-control-narrow"),
              nullptr);
    Gtk::Widget* open = harness::findById(*card, "local-remote-dev-open-overview");
    Gtk::Widget* disable = harness::findById(*card, "local-remote-dev-activate");
    Gtk::Widget* title = harness::findById(*card, "remote-development-status-title");
    ASSERT_TRUE(open && disable && title);
    int openX = 0, openY = 0, disableX = 0, disableY = 0, titleX = 0, titleY = 0;
    // The three widgets sit in different containers, so their own allocations cannot be compared
    // directly. Translating each origin into the card's coordinates gives them a common zero
    // point, which requires the card to be laid out first.
    open->translate_coordinates(*card, 0, 0, openX, openY);
    disable->translate_coordinates(*card, 0, 0, disableX, disableY);
    title->translate_coordinates(*card, 0, 0, titleX, titleY);
    if (wide) {
      // One row, open first, 12 apart, right of the status.
      EXPECT_EQ(openY + open->get_allocated_height() / 2,
                disableY + disable->get_allocated_height() / 2);
      // Left edge of the second button minus right edge of the first, which is the bare gap
      // between them.
      EXPECT_EQ(disableX - (openX + open->get_allocated_width()), 12);
      EXPECT_GT(openX, titleX);
    } else {
      // Below the status, stretched to the card's width, 10 apart.
      EXPECT_GT(openY, titleY);
      EXPECT_EQ(disableY - (openY + open->get_allocated_height()), 10);
      EXPECT_EQ(open->get_allocated_width(), disable->get_allocated_width());
      // The card keeps 40 of its width for itself, so at 759 a button is about 719 wide.
      EXPECT_NEAR(open->get_allocated_width(), width - 40, 2);
    }
  }
}

// ---- The project cards -----------------------------------------------------------------------

using RemoteProjectCardTest = RemoteDevelopmentFixture;

// Shows one card for each folder state and one whose code-server runs, then checks its button, its
// detail line and Open. The clicks at the end follow Open to the browser address and Clone to its
// first request.
TEST_F(RemoteProjectCardTest, EachCardOffersCloneStartOrStopByItsProjectsFolder) {
  openPanel();
  // With projects but no bound agent the panel would show its "off" screen, so the agent is
  // started before the cards are looked for.
  run(agent().startLocalRemoteDevelopment(snapshotWith({})));
  const WorkspaceProject missing = project("proj-windrad", "windrad", "Windrad", Folder::missing);
  showProjects({kompass(), project("proj-leuchtturm", "leuchtturm", "Leuchtturm", Folder::none),
                missing, project("proj-marktplatz", "marktplatz", "Marktplatz", Folder::needsClone),
                project("proj-kompass-running", "bergsee", "Bergsee", Folder::missing)});
  // Uses the same id and slug as the last project above, which is what ties the instance to that
  // card.
  adoptRunning(project("proj-kompass-running", "bergsee", "Bergsee", Folder::missing));
  struct Case {
    const char* slug;
    const char* action;  // the one full-width button
    const char* detail;
    bool open;
  };
  // No folder, a missing folder and one that needs a clone all lead to the same offer. A running
  // code-server outranks the folder state, as the last case shows.
  const std::vector<Case> cases = {
      {"kompass", "start", "Beschreibung von Kompass", false},
      {"leuchtturm", "clone", "Not cloned yet", false},
      {"windrad", "clone", "Not cloned yet", false},
      {"marktplatz", "clone", "Not cloned yet", false},
      // Its folder is missing, but its code-server runs: Stop, and Open.
      {"bergsee", "stop", "Beschreibung von Bergsee", true},
  };
  // The running instance is the last change made above; once its Stop button shows, the other
  // cards can be read as well.
  ASSERT_TRUE(harness::pumpUntil([] { return shows("remote-project-bergsee-stop"); }));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.slug);
    const std::string id = std::string("remote-project-") + c.slug;
    for (const char* action : {"start", "stop", "clone"}) {
      // Tests the three possible buttons on each card, so a second button beside the expected one
      // fails as well as a missing one.
      EXPECT_EQ(shows(id + "-" + action), std::string(action) == c.action) << action;
    }
    EXPECT_EQ(shownText(id + "-detail"), c.detail);
    EXPECT_EQ(sensitive(id + "-open"), c.open);
  }
  EXPECT_EQ(buttonText("remote-project-kompass-start"), "Start code server");
  EXPECT_EQ(buttonText("remote-project-bergsee-stop"), "Stop code server");
  EXPECT_EQ(buttonText("remote-project-windrad-clone"), "Clone");

  // Open opens the instance's address, named by the project.
  ASSERT_TRUE(harness::clickById("remote-project-bergsee-open"));
  ASSERT_TRUE(harness::pumpUntil([this] { return !openedUrls().empty(); }));
  // The last adopted port is the one of Bergsee's instance, as it is the only one adopted in this
  // test.
  EXPECT_EQ(openedUrls().back(), remoteConfig().codeServerUrl(adoptedPorts.back(), "bergsee"));
  // Clone goes to the window's clone (its membership check asks for the projects first).
  sandbox.resetCounts();
  // The request counts were cleared just before the click, so a project request made while the
  // panel was opening cannot satisfy the wait below.
  ASSERT_TRUE(harness::clickById("remote-project-windrad-clone"));
  EXPECT_TRUE(harness::pumpUntil(
      [this] { return sandbox.requestCount("/my/organizations/org-nordlicht/projects") > 0; }));
}

TEST_F(RemoteProjectCardTest, AnotherOrganizationsProjectOfTheSameSlugDoesNotRunHere) {
  openPanel();
  run(agent().startLocalRemoteDevelopment(snapshotWith({})));
  showProjects({kompass()});
  // Same slug as the card's project but another id, the case in which matching by slug alone would
  // mark the wrong card as running.
  adoptRunning(project("proj-kompass-sued", "kompass", "Kompass (Süd)", Folder::missing));
  // The expected result is that nothing changes, so there is no condition to wait for; the short
  // fixed wait gives a wrong update the time to appear.
  harness::pumpFor(100ms);
  EXPECT_TRUE(shows("remote-project-kompass-start"));
  EXPECT_FALSE(shows("remote-project-kompass-stop"));
  EXPECT_FALSE(sensitive("remote-project-kompass-open"));
}

TEST_F(RemoteProjectCardTest, MissingToolsGoToTheDialogAndStartNothing) {
  openPanel();
  run(agent().startLocalRemoteDevelopment(snapshotWith({})));
  // The snapshot is applied with an empty tool list, so it knows of no installed tool, and a start
  // has to find out for itself what is there.
  holder().applySnapshot(DeveloperWorkspaceSnapshot(
      (dir / "workspace").string(), {}, {kompass()}));
  ASSERT_TRUE(harness::pumpUntil([] { return shows("remote-project-kompass-start"); }));
  // code-server is not in the snapshot but installed: only the extension is missing.
  ASSERT_TRUE(harness::clickById("remote-project-kompass-start"));
  ASSERT_TRUE(harness::pumpUntil([] { return dialogOpen("missing-tools-dialog"); }));
  std::vector<std::string> rows;
  for (Gtk::Widget* row : harness::findAllById("missing-tool-row-title")) {
    // The lookup by id can also return rows that are not on screen, so hidden ones are left out
    // before comparing.
    if (harness::isShowing(*row)) rows.push_back(harness::textOf(*row));
  }
  EXPECT_EQ(rows, std::vector<std::string>{"Orvanta Extension"});
  EXPECT_TRUE(editors.servedCodeServers().empty());
  ASSERT_TRUE(harness::clickById("missing-tools-close"));
  EXPECT_TRUE(harness::pumpUntil([] { return !dialogOpen("missing-tools-dialog"); }));
  // Checked again after closing: dismissing the dialog must not let the start go on.
  EXPECT_TRUE(editors.servedCodeServers().empty());
}

TEST_F(RemoteProjectCardTest, AStartRunsTheProjectsCodeServerOnceAndItsStopEndsIt) {
  // Only code-server is missing from the snapshot, and it is installed after all.
  cachedStatuses = std::vector<DeveloperToolStatus>{{"Git", "git"}, {"Orvanta Extension", "orvanta-extension"}};
  // The two strings given above leave the installed flag unset, so it is switched on for each
  // entry here.
  for (DeveloperToolStatus& status : cachedStatuses) status.installed = true;
  openPanel();
  run(agent().startLocalRemoteDevelopment(snapshotWith({})));
  showProjects({kompass()});
  ASSERT_TRUE(harness::pumpUntil([] { return shows("remote-project-kompass-start"); }));
  // A second click while the first start runs joins it.
  ASSERT_TRUE(harness::clickById("remote-project-kompass-start"));
  ASSERT_TRUE(harness::clickById("remote-project-kompass-start"));
  // The controller launches a real process and waits until it answers, hence a limit far above the
  // usual one.
  ASSERT_TRUE(harness::pumpUntil([] { return shows("remote-project-kompass-stop"); }, 30s));
  EXPECT_FALSE(dialogOpen("missing-tools-dialog"));
  // Two clicks but one process: this is the proof that the second click joined the first start. It
  // also guards the access to the first entry further down.
  ASSERT_EQ(editors.servedCodeServers().size(), 1u);
  // A copy, so that its port can still be probed after the stop has changed the controller's
  // records.
  const CodeServerInstance running = controller().listInstances().back();
  EXPECT_EQ(running.projectId, "proj-kompass");
  // A successful connection shows that the process really listens, beyond what the record claims.
  EXPECT_TRUE(accepts(running.upstreamPort));
  EXPECT_TRUE(sensitive("remote-project-kompass-open"));
  EXPECT_EQ(snackBarText(), "");

  ASSERT_TRUE(harness::clickById("remote-project-kompass-stop"));
  ASSERT_TRUE(harness::pumpUntil([] { return shows("remote-project-kompass-start"); }, 30s));
  // Waits for the whole process group, so a child left behind by the code-server would be noticed
  // too. The port is probed after that, when nothing of the group can still hold it.
  EXPECT_TRUE(testsupport::waitForGroupGone(editors.servedCodeServers()[0].pid, 10s));
  EXPECT_FALSE(accepts(running.upstreamPort));
}

// A start from the overview page in a browser clones the project first (through the agent): the
// card follows what the agent did and offers the start, no longer the clone, whether the start
// went on to run code-server or a later step of the clone (the editor extension) failed it.
TEST_F(RemoteProjectCardTest, AProjectTheAgentClonedIsNoLongerOfferedForCloning) {
  cachedStatuses = std::vector<DeveloperToolStatus>{
      {"Git", "git"}, {"Code-Server", "code-server"}, {"Orvanta Extension", "orvanta-extension"}};
  for (DeveloperToolStatus& status : cachedStatuses) status.installed = true;
  // The clone runs this machine's git, and orv's check after it finds orv.
  workspacePath = "/usr/bin:/bin";
  testsupport::StubCommands stubs(dir / "stubs", dir / "calls");
  stubs.addAt(homeDirectory() / ".local/bin/orv", "orv", {.stdout = "orv 1.4.0\n"});
  openPanel();
  // The snapshot is dereferenced from here on, so the test has to end here if opening the panel
  // did not produce one.
  ASSERT_TRUE(holder().snapshot());
  // The window's own snapshot: the seed's projects, none cloned yet.
  run(agent().startLocalRemoteDevelopment(*holder().snapshot()));
  showProjects(holder().snapshot()->projects());
  // Establishes that the clone is offered at first; otherwise its absence at the end would prove
  // nothing.
  ASSERT_TRUE(harness::pumpUntil([] { return shows("remote-project-kompass-clone"); }));
  // The path is copied out now, because the window's snapshot may be replaced once the agent has
  // cloned.
  std::string folder;
  for (const WorkspaceProject& p : holder().snapshot()->projects()) {
    if (p.slug == "kompass") folder = p.path;
  }
  ASSERT_FALSE(folder.empty());

  const std::string agentUrl = "http://127.0.0.1:" + std::to_string(agent().port());
  http::Client browser;
  // Posts straight to the agent, as the overview page would. The window has no part in the request
  // and has to learn of the clone from the agent.
  http::Response started =
      run(browser.post(agentUrl + "/projects/kompass/start?lang=en", http::Body::json({})));
  // Checks the clone on disk before looking at the status, because the start may fail in a later
  // step and the repository must be there either way. The response body is printed to show why it
  // is not.
  ASSERT_TRUE(fs::is_directory(fs::path(folder) / "backend/.git")) << started.body;
  // If the start succeeded, the code-server is stopped again, so both outcomes meet in the same
  // expectation: the card offers Start.
  if (started.status == 200) {
    ASSERT_TRUE(harness::pumpUntil([] { return shows("remote-project-kompass-stop"); }, 30s));
    http::Response stopped =
        run(browser.post(agentUrl + "/projects/kompass/stop?lang=en", http::Body::json({})));
    ASSERT_EQ(stopped.status, 200) << stopped.body;
  }
  EXPECT_TRUE(harness::pumpUntil([] { return shows("remote-project-kompass-start"); }, 30s));
  EXPECT_FALSE(shows("remote-project-kompass-clone"));
  EXPECT_NE(shownText("remote-project-kompass-detail"), "Not cloned yet");
  // Empty if the start failed before running a code-server. Otherwise this makes sure that no
  // process outlives the test.
  for (const testsupport::ServedCodeServer& served : editors.servedCodeServers()) {
    EXPECT_TRUE(testsupport::waitForGroupGone(served.pid, 10s));
  }
}

TEST_F(RemoteProjectCardTest, ACodeServerThatNeverAnswersFailsItsStartWithASnackBar) {
  codeServerSwitches.neverListen = true;
  // Shortens the time a code-server is given to answer, so the failure comes after about a second.
  // Like the switch above it is set before the panel opens.
  codeServerReadiness = 1s;
  openPanel();
  run(agent().startLocalRemoteDevelopment(snapshotWith({})));
  showProjects({kompass()});
  ASSERT_TRUE(harness::clickById("remote-project-kompass-start"));
  ASSERT_TRUE(harness::pumpUntil([] { return !snackBarText().empty(); }, 30s));
  // Just the beginning is compared, since the message goes on with a port that differs from run to
  // run.
  EXPECT_THAT(snackBarText(), ::testing::StartsWith(
                                  "Code-Server konnte nicht gestartet werden: Code-Server hat "
                                  "nicht rechtzeitig geantwortet (Port "));
  // After the failure the card offers Start again, so the user can try once more.
  EXPECT_TRUE(shows("remote-project-kompass-start"));
}

TEST_F(RemoteProjectCardTest, AFailedStopIsSaidInASnackBar) {
  openPanel();
  run(agent().startLocalRemoteDevelopment(snapshotWith({})));
  showProjects({kompass()});
  adoptRunning(kompass());
  ASSERT_TRUE(harness::pumpUntil([] { return shows("remote-project-kompass-stop"); }));
  // The controller cannot store its records: a folder stands where its file goes.
  const fs::path stateFile =
      homeDirectory() / ".config/orvanta" / CodeServerControllerService::kStateFileName;
  // Done after the instance was adopted and shows as running, so that the obstacle meets the stop
  // and not the set-up.
  fs::remove(stateFile);
  // The folder gets a child because an empty one could simply be removed; a file can neither be
  // written at this path nor renamed over it.
  fs::create_directories(stateFile / "in-the-way");
  ASSERT_TRUE(harness::clickById("remote-project-kompass-stop"));
  ASSERT_TRUE(harness::pumpUntil([] { return !snackBarText().empty(); }));
  EXPECT_THAT(snackBarText(), ::testing::StartsWith("Code-Server konnte nicht gestoppt werden: "));
  // The message has to be longer than its fixed beginning, that is, a reason must follow the
  // colon.
  EXPECT_GT(snackBarText().size(), std::string("Code-Server konnte nicht gestoppt werden: ").size());
  // Clears the path again, so that whatever stores or reads the records after this finds no folder
  // in the way.
  fs::remove_all(stateFile);
}

// ---- Pictures --------------------------------------------------------------------------------

class RemoteDevelopmentPictures : public RemoteDevelopmentFixture,
                                  public ::testing::WithParamInterface<platform::ui::ThemeMode> {};

// Walks one panel through its states and saves a picture of each: off, locked, network
// confirmation, loading, connecting, interrupted and on. The steps build on each other, so each
// leaves the panel as the next one needs it, and a picture is taken after a wait for its state.
TEST_P(RemoteDevelopmentPictures, OffOnTheDialogsAndTheTunnelStates) {
  // Becomes the end of each file name, so the two theme runs do not overwrite each other's
  // pictures.
  const std::string theme = GetParam() == platform::ui::ThemeMode::dark ? "dark" : "light";
  openPanel(Access::localhost, GetParam());
  const std::vector<WorkspaceProject> projects = {
      kompass(), project("proj-leuchtturm", "leuchtturm", "Leuchtturm", Folder::checkout),
      project("proj-windrad", "windrad", "Windrad", Folder::none)};
  showProjects(projects);
  ASSERT_TRUE(harness::pumpUntil([] { return screen() == "off"; }));
  savePicture("remote-development-off-" + theme);
  // The agent is still off here; a running code-server alone is enough to lock the access mode.
  adoptRunning(projects[1]);
  ASSERT_TRUE(harness::pumpUntil([] { return shows("local-remote-dev-network-locked"); }));
  savePicture("remote-development-off-locked-" + theme);
  // Ends the instance, because the clicks that follow need the access mode to be selectable again.
  run(controller().stopLocal(projects[1].id, projects[1].slug));

  // The local-network confirmation, then the loading dialog (held by a registration that
  // answers late).
  ASSERT_TRUE(harness::clickById("local-remote-dev-network-allInterfaces"));
  ASSERT_TRUE(harness::pumpUntil(
      [this] { return remoteConfig().networkAccess() == Access::allInterfaces; }));
  ASSERT_TRUE(harness::pumpUntil([] { return sensitive("local-remote-dev-activate"); }));
  ASSERT_TRUE(harness::clickById("local-remote-dev-activate"));
  ASSERT_TRUE(harness::pumpUntil([] { return shows("local-network-confirm-dialog"); }));
  savePicture("remote-development-local-network-" + theme);
  // Closed without agreeing, so remote development stays off and the mode can be changed to cloud
  // next.
  ASSERT_TRUE(harness::clickById("local-network-confirm-close"));
  ASSERT_TRUE(harness::pumpUntil([] { return !shows("local-network-confirm-dialog"); }));
  ASSERT_TRUE(harness::clickById("local-remote-dev-network-cloud"));
  ASSERT_TRUE(
      harness::pumpUntil([this] { return remoteConfig().networkAccess() == Access::cloud; }));
  // The registration is held until the loading dialog's picture is taken and it is closed.
  const std::string registration = "/my/organizations/org-nordlicht/computers/register";
  // Set before the click that triggers the request. While the registration is unanswered the
  // switch-on cannot finish, which keeps the loading dialog up long enough for its picture.
  sandbox.setFault(registration, sb::Fault::held());
  ASSERT_TRUE(harness::pumpUntil([] { return sensitive("local-remote-dev-activate"); }));
  ASSERT_TRUE(harness::clickById("local-remote-dev-activate"));
  ASSERT_TRUE(harness::pumpUntil([] { return loadingDialogShows(); }));
  savePicture("remote-development-loading-" + theme);
  // Closed while the registration is still held, so the dialog goes by being closed and not
  // because the work ended.
  ASSERT_TRUE(closeLoadingDialog());
  EXPECT_FALSE(loadingDialogShows());
  sandbox.release(registration);
  // The switch-on carries on after its dialog is closed, so its end is awaited before the faults
  // are cleared and the tunnel states are set up.
  ASSERT_TRUE(harness::pumpUntil([this] { return !panel().busy(); }, 30s));
  sandbox.clearFaults();

  // On, in cloud: connecting, interrupted, then connected with the cards.
  registerComputer();
  sb::TunnelFault stalled;
  stalled.stallHandshakes = true;
  sandbox.tunnelHost().setFault(computerIdentity(), stalled);
  // The agent is started directly and not through the button, and the future stays open while the
  // handshake stalls. The rebuild on the next line makes the panel take up the new state.
  platform::Future<void> starting = agent().startLocalRemoteDevelopment(snapshotWith(projects));
  ms::RemoteDevelopmentTestPeer::rebuild(panel());
  ASSERT_TRUE(harness::pumpUntil([] {
    return shownText("remote-development-status-title") == "Establishing connection";
  }));
  savePicture("remote-development-cloud-connecting-" + theme);
  // Let go, the held handshake is refused: the tunnel waits for its reconnect (on the test's
  // clock).
  sandbox.tunnelHost().setFault(computerIdentity(), {});
  // The start finishes as soon as the handshake is answered, even by a refusal; the panel then
  // shows the interruption.
  ASSERT_TRUE(harness::pumpUntil([&] { return starting.isDone(); }));
  ASSERT_TRUE(harness::pumpUntil([] {
    return shownText("remote-development-status-title") == "Connection interrupted";
  }));
  savePicture("remote-development-cloud-interrupted-" + theme);
  // Moves the test's clock past the reconnect delay, so the next attempt is due without real
  // waiting. The fault has been lifted by now, and the attempt succeeds.
  remoteClock.advance(2s);
  ASSERT_TRUE(harness::pumpUntil([] {
    return shownText("remote-development-status-title") == "Remote development enabled";
  }));
  // Gives the last picture a card with a running code-server beside those without one.
  adoptRunning(projects[0]);
  ASSERT_TRUE(harness::pumpUntil([] { return shows("remote-project-kompass-stop"); }));
  savePicture("remote-development-on-" + theme);
}

// Runs the whole sequence once in the light and once in the dark theme, with the theme in the
// test's name.
INSTANTIATE_TEST_SUITE_P(Themes, RemoteDevelopmentPictures, bothThemes(), themeName);

}  // namespace
}  // namespace orvanta::testing_support
