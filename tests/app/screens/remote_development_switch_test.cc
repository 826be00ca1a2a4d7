// Switching remote development on and off from the panel, and changing its access mode, on the
// real agent, tunnel, registration and controller against the sandbox: what the user sees and the
// state afterwards, for each failure and cancel, and the roads of the cloud access mode in local
// mode and of workspace mode.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>

#include "app/screens/main_scaffold/remote_development/remote_development_panel.h"
#include "app/services/remote_development/workspace_agent_service.h"
#include "platform/http/client/client.h"
#include "platform/http/encoding.h"
#include "platform/http/server/server.h"
#include "platform/json/bounded_json.h"
#include "platform/ui/buttons.h"
#include "platform/ui/navigator.h"
#include "tests/app/screens/remote_development_fixture.h"
#include "tests/support/tcp_proxy.h"

namespace orvanta::testing_support {
namespace {

namespace harness = testsupport::ui;
namespace ms = main_scaffold;
namespace sb = sandbox;
namespace http = platform::http;
using namespace std::chrono_literals;
using Access = RemoteDevelopmentNetworkAccess;
using TunnelState = RemoteDevelopmentTunnelConnectionState;

constexpr char kChangeFailed[] = "Remote-Entwicklung konnte nicht geändert werden: ";
constexpr char kRegister[] = "/my/organizations/org-nordlicht/computers/register";

class RemoteDevelopmentSwitchTest : public RemoteDevelopmentFixture {
 protected:
  void TearDown() override {
    squatter.reset();
    RemoteDevelopmentFixture::TearDown();
  }

  // Presses the start (or, on, the disable) button.
  void press() { ASSERT_TRUE(harness::clickById("local-remote-dev-activate")); }
  // Waits until the operation has ended.
  bool settled(std::chrono::milliseconds limit = 30s) {
    return harness::pumpUntil([this] { return !panel().busy(); }, limit);
  }
  // Switches on in the cloud access mode and waits until it is on with its tunnel.
  void switchOnInCloud() {
    press();
    ASSERT_TRUE(settled());
    ASSERT_TRUE(agent().isServerRunning()) << snackBarText();
    ASSERT_TRUE(harness::pumpUntil(
        [this] { return tunnel().connectionState() == TunnelState::connected; }));
  }
  // The tunnel's lines of the log, for a failure's message.
  std::string tunnelLog() const {
    std::string lines;
    for (const std::string& line : logs) {
      if (line.starts_with("[RemoteDevTunnel]")) lines += line + "\n";
    }
    return lines;
  }
  // Switches on in the cloud access mode with the backend behind a TCP proxy of the test's (the
  // tunnel's path, which the test can silence).
  std::unique_ptr<testsupport::TcpProxy> switchOnThroughPath() {
    const std::string sandboxUrl = sandbox.baseUrl();
    auto path = std::make_unique<testsupport::TcpProxy>(
        static_cast<std::uint16_t>(std::stoi(sandboxUrl.substr(sandboxUrl.rfind(':') + 1))));
    backendUrl = path->url();
    openPanel(Access::cloud);
    showProjects({kompass()});
    switchOnInCloud();
    return path;
  }
  // With the tunnel's path gone silent: the panel says the connection is interrupted, and once
  // `carry` lets the path carry again the next attempt (or the one under way) connects through it.
  void reconnectsOnceThePathCarries(testsupport::TcpProxy& path, int connectionsBefore,
                                    const std::function<void()>& carry) {
    ASSERT_TRUE(harness::pumpUntil(
        [this] { return tunnel().connectionState() == TunnelState::reconnecting; }));
    EXPECT_TRUE(harness::pumpUntil([] {
      return textById("remote-development-status-title") == "Connection interrupted";
    }));
    // The first wait of the backoff, after the failed read, or after a send of a browser's frame
    // that found the connection gone before the read's failure was handled.
    EXPECT_TRUE(logged("[RemoteDevTunnel] scheduling reconnect (onError) in 1s") ||
                logged("[RemoteDevTunnel] scheduling reconnect (socketNotOpen) in 1s"))
        << tunnelLog();
    carry();
    remoteClock.advance(1s);
    ASSERT_TRUE(harness::pumpUntil(
        [this] { return tunnel().connectionState() == TunnelState::connected; }));
    EXPECT_GT(path.connections(), connectionsBefore);
    EXPECT_TRUE(harness::pumpUntil([] {
      return textById("remote-development-status-title") == "Remote development enabled";
    }));
    EXPECT_TRUE(sandbox.tunnelHost().isConnected(computerIdentity()));
  }
  std::string computerId() const {
    return settings->getString(DeveloperComputerService::kIdKey).value_or("");
  }
  std::string updatePath() const { return "/my/computers/" + computerId() + "/update-computer"; }
  std::string heartbeatPath() const { return "/computer-agent/" + computerId() + "/heartbeat"; }
  // The "remoteDevEnabled" values the sandbox was sent at `path`, in order.
  std::vector<bool> flagsAt(const std::string& path) const {
    std::vector<bool> flags;
    for (const auto& request : sandbox.requests(path)) {
      nlohmann::json body = nlohmann::json::parse(request.body, nullptr, false);
      if (body.is_object() && body.contains("remoteDevEnabled")) {
        flags.push_back(body["remoteDevEnabled"].get<bool>());
      }
    }
    return flags;
  }
  // The backend's flag updates, and the heartbeats.
  std::vector<bool> flagsSent() const { return flagsAt(updatePath()); }
  std::vector<bool> heartbeatFlags() const { return flagsAt(heartbeatPath()); }
  // Whether the start button shows its busy state.
  static bool startBusy() {
    auto* button =
        dynamic_cast<platform::ui::Button*>(harness::findById("local-remote-dev-activate"));
    return button && button->isBusy();
  }
  // The shown missing-tools rows' titles.
  static std::vector<std::string> missingRows() {
    std::vector<std::string> rows;
    for (Gtk::Widget* row : harness::findAllById("missing-tool-row-title")) {
      std::shared_ptr<platform::ui::Route> route = platform::ui::Route::of(*row);
      if (route && route->isActive()) rows.push_back(harness::textOf(*row));
    }
    return rows;
  }

  std::unique_ptr<http::Server> squatter;
};

// ---- The failure and cancel table --------------------------------------------------------------

// One line of the failure table or a cancel: what is set up, and what the user does.
enum class Case {
  confirmationRefused,
  confirmationDismissed,
  confirmationAccepted,
  codeServerAndExtensionMissing,
  extensionMissing,
  noOrganization,
  registration500,
  registration404,
  registrationWithoutIdOrToken,
  portTaken,
  portTakenInCloud,
  markingOn500,
  markingOff500,
  cancelDuringTheAgentStart,
  cancelAfterMarkingOn,
  cancelAfterMarkingOnTheOffFails,
  cancelAfterMarkingOff,
};

struct SwitchRow {
  const char* name;
  Case what;
  Access access;
  // A snack bar that starts with this ("" none).
  const char* snackBar;
  bool serverRunning;
  const char* screen;
};

void PrintTo(const SwitchRow& row, std::ostream* os) { *os << row.name; }

class RemoteDevelopmentSwitchTable : public RemoteDevelopmentSwitchTest,
                                     public ::testing::WithParamInterface<SwitchRow> {
 protected:
  // Before the window is shown: what the services are built with.
  void before(Case what) {
    switch (what) {
      case Case::codeServerAndExtensionMissing:
        codeServerInstalled = false;
        cachedStatuses = std::vector<DeveloperToolStatus>{{"Git", "git"}, {"Orvanta Extension", "orvanta-extension"}};
        cachedStatuses[0].installed = true;
        break;
      case Case::extensionMissing:
        cachedStatuses = std::vector<DeveloperToolStatus>{{"Git", "git"}, {"Code-Server", "code-server"}};
        for (DeveloperToolStatus& status : cachedStatuses) status.installed = true;
        break;
      case Case::portTaken:
      case Case::portTakenInCloud:
        // Another window's agent holds the port.
        squatter = std::make_unique<http::Server>();
        agentPort = squatter->listen(http::BindAddress::loopback, 0);
        break;
      default:
        break;
    }
  }
  // Once the window shows the panel: the sandbox's answers.
  void arrange(Case what) {
    switch (what) {
      case Case::noOrganization:
        sandbox.setFault("/my/organizations", sb::Fault::fail(200, "[]"));
        run(session().refreshOrganizations());
        ASSERT_FALSE(session().selectedOrganizationId().has_value());
        break;
      case Case::registration500:
        sandbox.setFault(kRegister, sb::Fault::fail(500, R"({"message":"Registrierung gestört"})"));
        break;
      case Case::registration404:
        sandbox.setFault(kRegister,
                         sb::Fault::fail(404, R"({"message":"Organisation nicht gefunden."})"));
        break;
      case Case::registrationWithoutIdOrToken:
        sandbox.setFault(kRegister,
                         sb::Fault::fail(200, R"({"computer":{"publicHostname":"x.example"}})"));
        break;
      case Case::markingOn500:
        registerComputer();
        sandbox.setFault(updatePath(), sb::Fault::fail(500, R"({"message":"Backend gestört"})"));
        break;
      case Case::cancelDuringTheAgentStart: {
        registerComputer();
        sb::TunnelFault stalled;
        stalled.stallHandshakes = true;
        sandbox.tunnelHost().setFault(computerIdentity(), stalled);
        break;
      }
      case Case::cancelAfterMarkingOn:
      case Case::cancelAfterMarkingOnTheOffFails:
        // The backend holds the flag's update until the user has closed the loading dialog.
        registerComputer();
        sandbox.setFault(updatePath(), sb::Fault::held().once());
        break;
      default:
        break;
    }
  }
  // What the user does.
  void act(Case what) {
    switch (what) {
      case Case::confirmationRefused:
        press();
        ASSERT_TRUE(harness::pumpUntil([] { return shows("local-network-confirm-dialog"); }));
        EXPECT_FALSE(loadingDialogShows());
        EXPECT_FALSE(panel().busy());
        ASSERT_TRUE(harness::clickById("local-network-confirm-close"));
        break;
      case Case::confirmationDismissed:
        press();
        ASSERT_TRUE(harness::pumpUntil([] { return shows("local-network-confirm-dialog"); }));
        harness::pressKey(*harness::findById("local-network-confirm-dialog"), GDK_KEY_Escape);
        ASSERT_TRUE(harness::pumpUntil([] { return !shows("local-network-confirm-dialog"); }));
        break;
      case Case::confirmationAccepted: {
        press();
        ASSERT_TRUE(harness::pumpUntil([] { return shows("local-network-confirm-dialog"); }));
        Gtk::Widget* dialog = harness::findById("local-network-confirm-dialog");
        EXPECT_THAT(harness::textOf(*dialog), ::testing::HasSubstr("Enable local network access?"));
        Gtk::Widget* enable = harness::findById(*dialog, "local-remote-dev-activate");
        ASSERT_TRUE(enable);
        EXPECT_EQ(dynamic_cast<platform::ui::Button&>(*enable).text(), "Enable");
        ASSERT_TRUE(harness::click(*enable));
        break;
      }
      case Case::codeServerAndExtensionMissing:
      case Case::extensionMissing:
        // The missing-tools dialog opens over the loading dialog; closing it ends the switch-on.
        press();
        ASSERT_TRUE(harness::pumpUntil([] { return dialogOpen("missing-tools-dialog"); }));
        ASSERT_TRUE(clickInOpenDialog("missing-tools-dialog", "missing-tools-close"));
        break;
      case Case::noOrganization:
        sandbox.resetCounts();
        press();
        ASSERT_TRUE(harness::pumpUntil([] { return shows("remote-dev-org-required-dialog"); }));
        EXPECT_THAT(harness::textOf(*harness::findById("remote-dev-org-required-dialog")),
                    ::testing::HasSubstr("Select an organization in settings before starting "
                                         "cloud remote development."));
        ASSERT_TRUE(harness::clickById("remote-dev-org-required-close"));
        break;
      case Case::cancelDuringTheAgentStart:
        // The switch-on waits for the tunnel's first handshake, which the sandbox holds: the user
        // closes the loading dialog meanwhile; then the handshake is answered.
        press();
        ASSERT_TRUE(harness::pumpUntil(
            [this] { return tunnel().connectionState() == TunnelState::connecting; }));
        ASSERT_TRUE(loadingDialogShows());
        ASSERT_TRUE(closeLoadingDialog());
        EXPECT_FALSE(loadingDialogShows());
        EXPECT_TRUE(panel().busy());
        // While the cancel winds down the panel says so: off, its start busy, and the selector
        // fixed without claiming that remote development runs.
        ASSERT_TRUE(harness::pumpUntil([] { return screen() == "off"; }));
        EXPECT_EQ(panel().phase(), ms::RemoteDevelopmentPanelPhase::cancellingSwitchOn);
        EXPECT_TRUE(startBusy());
        EXPECT_FALSE(sensitive("local-remote-dev-activate"));
        EXPECT_TRUE(shows("local-remote-dev-network-locked"));
        EXPECT_FALSE(shows("local-remote-dev-network-locked-hint"));
        EXPECT_THAT(harness::textOf(*harness::findById("remote-development-disabled")),
                    ::testing::Not(::testing::HasSubstr("while remote development is running")));
        sandbox.tunnelHost().setFault(computerIdentity(), {});
        break;
      case Case::cancelAfterMarkingOn:
      case Case::cancelAfterMarkingOnTheOffFails: {
        // The user closes the loading dialog while the backend is told it is on.
        press();
        ASSERT_TRUE(harness::pumpUntil([&] { return sandbox.requestCount(updatePath()) == 1; }));
        ASSERT_TRUE(closeLoadingDialog());
        EXPECT_EQ(panel().phase(), ms::RemoteDevelopmentPanelPhase::cancellingSwitchOn);
        if (what == Case::cancelAfterMarkingOnTheOffFails) {
          sandbox.setFault(updatePath(), sb::Fault::fail(500, R"({"message":"Backend gestört"})"));
        }
        sandbox.release(updatePath());
        break;
      }
      case Case::markingOff500:
        switchOnInCloud();
        sandbox.setFault(updatePath(), sb::Fault::fail(500, R"({"message":"Backend gestört"})"));
        adoptRunning(kompass());
        press();
        break;
      case Case::cancelAfterMarkingOff: {
        // Off while the backend holds the flag's update; the user closes the loading dialog once
        // the backend has the request.
        switchOnInCloud();
        sandbox.setFault(updatePath(), sb::Fault::held());
        const int updates = sandbox.requestCount(updatePath());
        press();
        ASSERT_TRUE(harness::pumpUntil([&] { return sandbox.requestCount(updatePath()) > updates; }));
        ASSERT_TRUE(closeLoadingDialog());
        EXPECT_FALSE(loadingDialogShows());
        sandbox.release(updatePath());
        break;
      }
      default:
        press();
        break;
    }
  }
  // What the sandbox recorded, and the rest of the state.
  void check(Case what) {
    switch (what) {
      case Case::noOrganization:
        EXPECT_EQ(sandbox.requestCount(kRegister), 0);
        EXPECT_FALSE(agent().enabled());
        break;
      case Case::registration500:
      case Case::registration404:
      case Case::registrationWithoutIdOrToken:
        // The text alone; nothing stored, the agent not started.
        EXPECT_EQ(snackBarText(), GetParam().snackBar);
        EXPECT_EQ(computerId(), "");
        EXPECT_FALSE(remoteConfig().cloudPublicHostname().has_value());
        EXPECT_FALSE(remoteConfig().cloudOverviewUrl().has_value());
        EXPECT_FALSE(agent().enabled());
        break;
      case Case::portTaken:
        // Not enabled: the next access change binds nothing.
        EXPECT_FALSE(agent().enabled());
        break;
      case Case::portTakenInCloud:
        // Failed before the registration: the other window's token stays valid.
        EXPECT_FALSE(agent().enabled());
        EXPECT_EQ(sandbox.requestCount(kRegister), 0);
        EXPECT_EQ(computerId(), "");
        break;
      case Case::markingOn500:
        // The agent was stopped again, its tunnel with it; no heartbeat went.
        EXPECT_EQ(snackBarText(), GetParam().snackBar);
        EXPECT_FALSE(agent().enabled());
        EXPECT_EQ(sandbox.requestCount(heartbeatPath()), 0);
        break;
      case Case::markingOff500:
        // The text alone; agent, tunnel and code-servers stopped all the same.
        EXPECT_EQ(snackBarText(), GetParam().snackBar);
        EXPECT_FALSE(agent().enabled());
        for (const CodeServerInstance& instance : controller().listInstances()) {
          EXPECT_FALSE(instance.isRunning()) << instance.projectSlug;
        }
        EXPECT_EQ(flagsSent(), (std::vector<bool>{true, false}));
        break;
      case Case::cancelDuringTheAgentStart:
        // Stopped again right after its start; the backend was not told it is on.
        EXPECT_FALSE(agent().enabled());
        EXPECT_TRUE(flagsSent().empty());
        break;
      case Case::cancelAfterMarkingOn:
        // Told it is on, the backend is told it is off again, with a last heartbeat.
        EXPECT_EQ(flagsSent(), (std::vector<bool>{true, false}));
        EXPECT_EQ(heartbeatFlags(), (std::vector<bool>{true, false}));
        EXPECT_FALSE(agent().enabled());
        EXPECT_TRUE(std::none_of(logs.begin(), logs.end(), [](const std::string& line) {
          return line.find("could not be told") != std::string::npos;
        }));
        break;
      case Case::cancelAfterMarkingOnTheOffFails:
        // The off update failed: logged; stopped all the same, and nothing shown for a cancel.
        EXPECT_EQ(flagsSent(), (std::vector<bool>{true, false}));
        EXPECT_FALSE(agent().enabled());
        EXPECT_EQ(std::count(logs.begin(), logs.end(),
                             "[RemoteDevelopment] backend could not be told remote development is "
                             "off"),
                  1);
        break;
      case Case::cancelAfterMarkingOff:
        // The backend was told it is off: the switch-off went on and stopped the agent.
        EXPECT_EQ(flagsSent(), (std::vector<bool>{true, false}));
        EXPECT_FALSE(agent().enabled());
        break;
      default:
        break;
    }
  }
};

TEST_P(RemoteDevelopmentSwitchTable, ShowsWhatFailedAndLeavesTheStateItSays) {
  const SwitchRow& row = GetParam();
  before(row.what);
  openPanel(row.access);
  if (IsSkipped() || HasFatalFailure()) return;
  showProjects({kompass()});
  ASSERT_TRUE(harness::pumpUntil([] { return screen() == "off"; }));
  arrange(row.what);
  if (HasFatalFailure()) return;
  act(row.what);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(settled());

  if (std::string(row.snackBar).empty()) {
    EXPECT_EQ(snackBarText(), "");
  } else {
    EXPECT_THAT(snackBarText(), ::testing::StartsWith(row.snackBar));
  }
  EXPECT_EQ(agent().isServerRunning(), row.serverRunning);
  if (row.access == Access::cloud) {
    EXPECT_EQ(tunnel().connectionState(), TunnelState::disconnected);
  }
  ASSERT_TRUE(harness::pumpUntil([&] { return screen() == row.screen; })) << screen();
  EXPECT_FALSE(loadingDialogShows());
  EXPECT_FALSE(panel().busy());
  EXPECT_FALSE(panel().pendingEnable());
  check(row.what);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, RemoteDevelopmentSwitchTable,
    ::testing::Values(
        SwitchRow{"ConfirmationRefused", Case::confirmationRefused, Access::allInterfaces, "",
                  false, "off"},
        SwitchRow{"ConfirmationDismissed", Case::confirmationDismissed, Access::allInterfaces, "",
                  false, "off"},
        SwitchRow{"ConfirmationAccepted", Case::confirmationAccepted, Access::allInterfaces, "",
                  true, "on"},
        SwitchRow{"CodeServerAndExtensionMissing", Case::codeServerAndExtensionMissing,
                  Access::localhost, "", false, "off"},
        SwitchRow{"ExtensionMissing", Case::extensionMissing, Access::localhost, "", false, "off"},
        SwitchRow{"NoOrganization", Case::noOrganization, Access::cloud, "", false, "off"},
        SwitchRow{"Registration500", Case::registration500, Access::cloud, "Registrierung gestört",
                  false, "off"},
        SwitchRow{"Registration404", Case::registration404, Access::cloud,
                  "Die lokale Computer-Registrierung ist veraltet. Bitte Remote-Entwicklung "
                  "erneut einrichten.",
                  false, "off"},
        SwitchRow{"RegistrationWithoutIdOrToken", Case::registrationWithoutIdOrToken, Access::cloud,
                  "Unexpected backend response.", false, "off"},
        SwitchRow{"PortTaken", Case::portTaken, Access::localhost, kChangeFailed, false, "off"},
        SwitchRow{"PortTakenInCloud", Case::portTakenInCloud, Access::cloud, kChangeFailed, false,
                  "off"},
        SwitchRow{"MarkingOn500", Case::markingOn500, Access::cloud,
                  "Remote-Entwicklung konnte nicht geändert werden: Backend gestört", false, "off"},
        SwitchRow{"MarkingOff500", Case::markingOff500, Access::cloud, "Backend gestört", false,
                  "off"},
        SwitchRow{"CancelDuringTheAgentStart", Case::cancelDuringTheAgentStart, Access::cloud, "",
                  false, "off"},
        SwitchRow{"CancelAfterMarkingOn", Case::cancelAfterMarkingOn, Access::cloud, "", false,
                  "off"},
        SwitchRow{"CancelAfterMarkingOnTheOffFails", Case::cancelAfterMarkingOnTheOffFails,
                  Access::cloud, "", false, "off"},
        SwitchRow{"CancelAfterMarkingOff", Case::cancelAfterMarkingOff, Access::cloud, "", false,
                  "off"}),
    [](const auto& info) { return std::string(info.param.name); });

// The rows whose dialogs tell more than the table reads.
TEST_F(RemoteDevelopmentSwitchTest, MissingPrerequisitesListCodeServerBeforeTheExtension) {
  codeServerInstalled = false;
  cachedStatuses = std::vector<DeveloperToolStatus>{{"Git", "git"}, {"Orvanta Extension", "orvanta-extension"}};
  cachedStatuses[0].installed = true;
  openPanel();
  showProjects({kompass()});
  press();
  ASSERT_TRUE(harness::pumpUntil([] { return dialogOpen("missing-tools-dialog"); }));
  EXPECT_EQ(missingRows(), (std::vector<std::string>{"Code-Server", "Orvanta Extension"}));
  // The loading dialog is under it until it closes.
  EXPECT_TRUE(panel().busy());
  ASSERT_TRUE(clickInOpenDialog("missing-tools-dialog", "missing-tools-close"));
  ASSERT_TRUE(settled());
  EXPECT_FALSE(loadingDialogShows());
  EXPECT_FALSE(agent().enabled());

  // Installed since the last tool check: code-server counts as present.
  editors.place("code-server", homeDirectory() / ".local/bin");
  press();
  ASSERT_TRUE(harness::pumpUntil([] { return dialogOpen("missing-tools-dialog"); }));
  EXPECT_EQ(missingRows(), (std::vector<std::string>{"Orvanta Extension"}));
  ASSERT_TRUE(clickInOpenDialog("missing-tools-dialog", "missing-tools-close"));
  ASSERT_TRUE(settled());
}

// By the keyboard: Escape on the missing-tools question, opened over the loading dialog that the
// switch-on shows, ends the switch-on and gives the focus back to the button that started it,
// not to a control elsewhere in the window.
TEST_F(RemoteDevelopmentSwitchTest, EscapeOnTheMissingToolsQuestionGoesBackToTheStartButton) {
  codeServerInstalled = false;
  openPanel();
  showProjects({kompass()});
  Gtk::Widget* start = harness::findById("local-remote-dev-activate");
  ASSERT_TRUE(start);
  start->grab_focus();
  ASSERT_TRUE(start->is_focus());
  auto* window = dynamic_cast<Gtk::Window*>(start->get_toplevel());
  ASSERT_TRUE(window);
  harness::pressKey(*start, GDK_KEY_Return);
  ASSERT_TRUE(harness::pumpUntil([] { return dialogOpen("missing-tools-dialog"); }));
  ASSERT_TRUE(loadingDialogShows());
  harness::pressKey(*window, GDK_KEY_Escape);
  ASSERT_TRUE(settled());
  EXPECT_FALSE(agent().enabled());
  const auto focusId = [window] {
    Gtk::Widget* focus = window->get_focus();
    return focus ? platform::ui::automationId(*focus) : std::string("(none)");
  };
  EXPECT_TRUE(harness::pumpUntil([&] {
    return !loadingDialogShows() && focusId() == "local-remote-dev-activate";
  })) << "the focus is on " << focusId();
}

// ---- The roads -------------------------------------------------------------------------------

TEST_F(RemoteDevelopmentSwitchTest, CloudInLocalModeRegistersConnectsAndOpensTheStartPageThroughTheBackend) {
  openPanel(Access::cloud);
  showProjects({kompass()});
  switchOnInCloud();
  // The registration's host name and overview URL are stored; the tunnel runs for the computer.
  const std::string gateway = sandbox.gatewayUrl(computerIdentity());
  EXPECT_EQ(remoteConfig().cloudOverviewUrl(), gateway);
  EXPECT_EQ(remoteConfig().cloudPublicHostname(), gateway.substr(7, gateway.size() - 8));
  EXPECT_TRUE(tunnel().isRunningForComputer(computerId()));
  EXPECT_EQ(sandbox.requestCount(kRegister), 1);
  EXPECT_EQ(flagsSent(), std::vector<bool>{true});
  EXPECT_EQ(sandbox.requestCount(heartbeatPath()), 1);
  EXPECT_EQ(shownText("remote-development-status-title"), "Remote development enabled");
  EXPECT_EQ(snackBarText(), "");

  // The start page through a browser session of the backend, which leads to the gateway, the
  // tunnel and the agent's overview.
  ASSERT_TRUE(harness::clickById("local-remote-dev-open-overview"));
  ASSERT_TRUE(harness::pumpUntil([this] { return !openedUrls().empty(); }));
  const std::string opened = openedUrls().back();
  ASSERT_EQ(opened.rfind(sandbox.baseUrl() + "/remote-development/establish?", 0), 0u) << opened;
  const std::optional<std::string> returnUrl = http::formValue(
      http::formDecode(opened.substr(opened.find('?') + 1)), "returnUrl");
  EXPECT_EQ(returnUrl, gateway + "?lang=en");
  http::Client browser;
  http::RequestOptions noRedirects;
  noRedirects.followRedirects = false;
  http::Response establish = run(browser.get(opened, {}, noRedirects));
  EXPECT_EQ(establish.status, 302);
  EXPECT_EQ(establish.headers.get("Location"), returnUrl);
  http::Response overview = run(browser.get(*returnUrl, {}, noRedirects));
  EXPECT_EQ(overview.status, 200);
  EXPECT_THAT(overview.body, ::testing::HasSubstr("Kompass"));

  // Off: the backend told with a last heartbeat, tunnel and agent stopped.
  press();
  ASSERT_TRUE(settled());
  EXPECT_EQ(flagsSent(), (std::vector<bool>{true, false}));
  EXPECT_EQ(sandbox.requestCount(heartbeatPath()), 2);
  EXPECT_FALSE(agent().isServerRunning());
  EXPECT_EQ(tunnel().connectionState(), TunnelState::disconnected);
  EXPECT_EQ(screen(), "off");
  EXPECT_EQ(snackBarText(), "");
}

// The path to the backend goes silent with the tunnel's connection left open (a laptop that
// slept, a NAT that forgot it): within the quiet time (and a quarter of it, the checks' spacing)
// and the ping's answer time the panel says the tunnel reconnects, and once the path carries
// again it is connected again.
TEST_F(RemoteDevelopmentSwitchTest, ATunnelWhosePathWentSilentReconnects) {
  std::unique_ptr<testsupport::TcpProxy> silenceable = switchOnThroughPath();
  testsupport::TcpProxy& path = *silenceable;
  ASSERT_EQ(shownText("remote-development-status-title"), "Remote development enabled");
  const int connections = path.connections();

  path.holdFromServer(true);
  const RemoteDevelopmentTunnelOptions bounds;
  remoteClock.advance(bounds.quietPing + bounds.quietPing / 4 + bounds.pingAnswer);
  reconnectsOnceThePathCarries(path, connections, [&path] { path.holdFromServer(false); });
}

// The same while a browser streams through the tunnel both ways (a terminal's keys and output):
// what the app keeps writing into the dead path is no sign of the backend. The panel still says
// the tunnel reconnects within the bound, and once the path carries again it is connected again.
TEST_F(RemoteDevelopmentSwitchTest, ATunnelWhosePathWentSilentWhileABrowserStreamsReconnects) {
  std::unique_ptr<testsupport::TcpProxy> silenceable = switchOnThroughPath();
  testsupport::TcpProxy& path = *silenceable;
  // Kompass's code-server: a terminal's WebSocket, whose end the test drives.
  std::shared_ptr<http::WebSocket> terminal;
  http::Server codeServer;
  codeServer.route("/", [&terminal](http::Request) {
    return platform::Future<http::Response>::ready(http::Response::webSocket(
        [&terminal](std::shared_ptr<http::WebSocket> socket) { terminal = std::move(socket); }));
  });
  codeServer.listen(http::BindAddress::loopback, 0);
  adoptRunning(kompass(), codeServer.port());
  std::shared_ptr<sb::TunnelStream> browser =
      run(sandbox.tunnelHost().webSocket(computerIdentity(), "/project/kompass/terminal"));
  ASSERT_TRUE(browser->isOpen()) << browser->closeReason().value_or("");
  ASSERT_TRUE(harness::pumpUntil([&] { return terminal != nullptr; }));
  platform::Stream<http::WebSocketMessage> keys = terminal->messages();
  platform::Stream<http::WebSocketMessage> output = browser->messages();
  browser->send(http::WebSocketMessage::text("ls\n"));
  EXPECT_EQ(run(keys.next()).value_or(http::WebSocketMessage()).data, "ls\n");
  terminal->sendText("kompass.cc\n");
  EXPECT_EQ(run(output.next()).value_or(http::WebSocketMessage()).data, "kompass.cc\n");
  ASSERT_EQ(shownText("remote-development-status-title"), "Remote development enabled");
  const int connections = path.connections();

  // Every second of the bound a key (held on the way) and a line of output, which the path
  // takes and loses.
  path.silence(true);
  const RemoteDevelopmentTunnelOptions bounds;
  const auto bound = bounds.quietPing + bounds.quietPing / 4 + bounds.pingAnswer;
  for (std::chrono::milliseconds passed{0};
       passed < bound && tunnel().connectionState() == TunnelState::connected; passed += 1s) {
    browser->send(http::WebSocketMessage::text("k"));
    const std::uint64_t lost = path.lost();
    terminal->sendText("line " + std::to_string(passed.count()) + "\n");
    ASSERT_TRUE(harness::pumpUntil([&] {
      return path.lost() > lost || tunnel().connectionState() != TunnelState::connected;
    }));
    remoteClock.advance(1s);
  }
  reconnectsOnceThePathCarries(path, connections, [&path] { path.silence(false); });
}

TEST_F(RemoteDevelopmentSwitchTest, TheStartPageOfTheOtherModesOpensItself) {
  openPanel(Access::localhost);
  showProjects({kompass()});
  press();
  ASSERT_TRUE(settled());
  ASSERT_TRUE(agent().isServerRunning());
  ASSERT_TRUE(harness::clickById("local-remote-dev-open-overview"));
  ASSERT_TRUE(harness::pumpUntil([this] { return !openedUrls().empty(); }));
  EXPECT_EQ(openedUrls().back(), "http://127.0.0.1:9400/?lang=en");
  EXPECT_EQ(sandbox.requestCount("/auth/remote-development/session"), 0);
}

TEST_F(RemoteDevelopmentSwitchTest, WorkspaceModeSyncsTheGatewayAndRegistersNothing) {
  // A hosted workspace with its agent token.
  writeWorkspaceContext("ws-nordlicht-1", std::nullopt);
  settings->remove(RemoteDevelopmentConfigService::kOverviewUrlKey);
  testsupport::writeFile(dir / "config/workspace-agent.token",
                         sandbox.workspaceAgentToken("ws-nordlicht-1"));
  openPanel(Access::cloud);
  showProjects({kompass()});
  // The start screen started the agent before the window came.
  ASSERT_TRUE(harness::pumpUntil([] { return screen() == "on"; }));
  press();
  ASSERT_TRUE(settled());
  ASSERT_TRUE(harness::pumpUntil([] { return screen() == "off"; }));
  sandbox.resetCounts();

  // The workspace's tool check knows its own tools only: a snapshot that has the extension.
  holder().applySnapshot(DeveloperWorkspaceSnapshot(snapshotWith({}).workspaceRoot(),
                                                    cachedStatuses, {kompass()}));
  press();
  ASSERT_TRUE(settled());
  EXPECT_TRUE(agent().isServerRunning()) << snackBarText();
  EXPECT_GE(sandbox.requestCount("/workspace-agent/ws-nordlicht-1/config"), 1);
  EXPECT_EQ(remoteConfig().cloudOverviewUrl(),
            "http://localhost:" +
                sandbox.gatewayUrl(sb::TunnelIdentity::workspace("ws-nordlicht-1")).substr(17));
  ASSERT_TRUE(harness::pumpUntil(
      [this] { return tunnel().isRunningForWorkspace("ws-nordlicht-1") &&
                      tunnel().connectionState() == TunnelState::connected; }));
  EXPECT_EQ(sandbox.requestCount(kRegister), 0);
  int updates = 0;
  for (const auto& [path, count] : sandbox.requestCounts()) {
    if (path.find("update-computer") != std::string::npos) updates += count;
  }
  EXPECT_EQ(updates, 0);
  EXPECT_EQ(snackBarText(), "");
}

// A switch-on that failed before the agent was bound (another window holds the port) leaves it
// off: a changed mode binds nothing, opens nothing to the network and starts no tunnel from the
// stored registration; it applies from the next switch-on, which asks its question first.
TEST_F(RemoteDevelopmentSwitchTest, AFailedStartLeavesItOffAndTheNextModeAsksItsQuestion) {
  squatter = std::make_unique<http::Server>();
  agentPort = squatter->listen(http::BindAddress::loopback, 0);
  openPanel(Access::localhost);
  showProjects({kompass()});
  registerComputer();
  press();
  ASSERT_TRUE(settled());
  EXPECT_THAT(snackBarText(), ::testing::StartsWith(kChangeFailed));
  EXPECT_FALSE(agent().enabled());
  ASSERT_FALSE(agent().isServerRunning());
  squatter.reset();

  // The cloud: no tunnel from the stored registration.
  ASSERT_TRUE(harness::clickById("local-remote-dev-network-cloud"));
  ASSERT_TRUE(harness::pumpUntil([this] { return remoteConfig().networkAccess() == Access::cloud; }));
  harness::pumpUntil([] { return false; }, 200ms);
  EXPECT_FALSE(agent().isServerRunning());
  EXPECT_EQ(tunnel().connectionState(), TunnelState::disconnected);
  EXPECT_EQ(sandbox.tunnelHost().handshakes(computerIdentity()), 0);
  // The local network: not bound on every interface, no question yet.
  ASSERT_TRUE(harness::clickById("local-remote-dev-network-allInterfaces"));
  ASSERT_TRUE(harness::pumpUntil(
      [this] { return remoteConfig().networkAccess() == Access::allInterfaces; }));
  harness::pumpUntil([] { return false; }, 200ms);
  EXPECT_FALSE(agent().isServerRunning());
  EXPECT_FALSE(accepts(agentPort));
  EXPECT_FALSE(shows("local-network-confirm-dialog"));
  EXPECT_EQ(screen(), "off");

  // The next switch-on asks; confirmed, it binds in the new mode.
  press();
  ASSERT_TRUE(harness::pumpUntil([] { return shows("local-network-confirm-dialog"); }));
  EXPECT_FALSE(agent().isServerRunning());
  ASSERT_TRUE(clickInOpenDialog("local-network-confirm-dialog", "local-remote-dev-activate"));
  ASSERT_TRUE(settled());
  EXPECT_TRUE(agent().isServerRunning()) << snackBarText();
  EXPECT_EQ(agent().port(), agentPort);
  ASSERT_TRUE(harness::pumpUntil([] { return screen() == "on"; }));
}

TEST_F(RemoteDevelopmentSwitchTest, TheAccessStaysWhileACodeServerRunsOrTheAgentIsOn) {
  openPanel(Access::localhost);
  showProjects({kompass()});
  adoptRunning(kompass());
  // Read-only: the panel offers no option; the operation itself refuses too.
  EXPECT_FALSE(dynamic_cast<Gtk::Button*>(harness::findById("local-remote-dev-network-cloud")));
  run(panel().setNetworkAccess(Access::cloud));
  EXPECT_EQ(remoteConfig().networkAccess(), Access::localhost);
  run(controller().stopLocal(std::string("proj-kompass"), "kompass"));
  run(agent().startLocalRemoteDevelopment(snapshotWith({kompass()})));
  run(panel().setNetworkAccess(Access::cloud));
  EXPECT_EQ(remoteConfig().networkAccess(), Access::localhost);
  EXPECT_EQ(snackBarText(), "");
}

}  // namespace
}  // namespace orvanta::testing_support
