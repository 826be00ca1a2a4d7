// End to end: the real bundle against the sandbox, watched and driven through the e2e_probe GTK
// module (the harness: e2e_fixture.h).
#include <glib.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/async/run_loop.h"
#include "platform/http/encoding.h"
#include "platform/http/server/server.h"
#include "platform/process/process.h"
#include "platform/store/settings_store.h"
#include "platform/util/local_time.h"
#include "platform/util/sha256.h"
#include "tests/e2e/e2e_fixture.h"
#include "tests/support/child_process.h"
#include "tests/support/gtk_leak_suppressions.h"
#include "tests/support/loopback_ports.h"
#include "tests/support/process_groups.h"
#include "tests/support/stub_commands.h"
#include "tests/support/stub_editors.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_paths.h"
#include "tests/support/tool_status_fixture.h"
#include "tools/sandbox/sandbox.h"

namespace {

namespace fs = std::filesystem;
namespace sb = orvanta::sandbox;
using namespace std::chrono_literals;
using namespace e2e;

constexpr char kStartText[] = "text:Signing in and preparing local workspace...";
constexpr char kSignIn[] = "id:local-auth-sign-in";

// A critical of GTK in the app fails the case, naming it: here one that the probe provokes in the
// app's process, as a fault of the app's own would.
TEST_F(EndToEndTest, AToolkitCriticalInTheAppFailsTheCase) {
  bool misdrawn = false;
  auto start = [&] {
    App app(root.path(), "light", "", "", {}, {}, {}, std::string("misdraw|") + kSignIn + "|0");
    misdrawn = pumpUntil([&] { return app.saw(std::string("misdraw ") + kSignIn); }, 60s);
  };
  EXPECT_NONFATAL_FAILURE(start(), "Gtk-CRITICAL: gtk_widget_draw: assertion");
  EXPECT_TRUE(misdrawn);
}

TEST_F(EndToEndTest, SignsInThroughTheBrowserAndTheNextStartGoesStraightHome) {
  const fs::path settingsFile = root / "data/de.quendel.orvanta_app/shared_preferences.json";
  auto cachedOrv = [&]() -> std::optional<bool> {
    nlohmann::json settings = nlohmann::json::parse(readText(settingsFile), nullptr, false);
    if (!settings.is_object() || !settings.contains("orvanta_tool_status_cache")) return {};
    nlohmann::json cache = settings["orvanta_tool_status_cache"];
    if (cache.is_string()) cache = nlohmann::json::parse(cache.get<std::string>(), nullptr, false);
    if (!cache.is_object()) return {};
    for (const auto& tool : cache.value("tools", nlohmann::json::array())) {
      if (tool.value("executable", "") == "orv") return tool.value("installed", false);
    }
    return {};
  };
  {
    // The picture first, then the click (a step waits for the one before).
    App app(root.path(), "light", "", "", {}, {}, {},
            std::string("shot|") + kSignIn + "|700|" + shot("sign-in-light") + ";click|" + kSignIn +
                "|0");
    ASSERT_TRUE(pumpUntil([&] { return app.saw(std::string("+") + kStartText); }, 60s))
        << "no start screen";
    ASSERT_TRUE(pumpUntil([&] { return app.saw(std::string("+") + kSignIn); }, 30s))
        << "no sign-in screen";
    ASSERT_TRUE(pumpUntil([&] { return app.saw("shot " + shot("sign-in-light")); }, 10s));
    ASSERT_TRUE(pumpUntil([&] { return app.saw(std::string("click ") + kSignIn); }, 10s));
    // The browser got the authorization URL and took it to the app's listener.
    ASSERT_TRUE(pumpUntil([&] { return sandbox.requestCount("/oidc/token") > 0; }, 30s));
    std::string opened = readText(root / "browser.log");
    EXPECT_EQ(opened.rfind(sandbox.baseUrl() + "/oidc/authorize?", 0), 0u) << opened;
    EXPECT_EQ(sandbox.requestCount("/oidc/authorize"), 1);
    // Home: signed in, the sign-in screen gone.
    ASSERT_TRUE(pumpUntil(
        [&] { return sandbox.requestCount("/auth/me") > 0 && !app.showing(kSignIn); }, 30s));
    EXPECT_FALSE(app.showing(kStartText));
    // No tool-status cache yet: the main window's first check finds no orv, and the app installs
    // it from the sandbox's release host into HOME and caches it as installed.
    if (std::string(E2E_HOMEPAGE_BASE_URL) == sandbox.baseUrl() + "/homepage") {
      ASSERT_TRUE(pumpUntil([&] { return cachedOrv() == true; }, 180s))
          << "orv cached as installed: " << ::testing::PrintToString(cachedOrv());
      EXPECT_EQ(readText(root / "home/.local/bin/orv"),
                sb::ReleaseHost::orvCliBinary(sandbox.releaseHost().orvCliRelease().label()));
      EXPECT_GE(sandbox.requestCount("/homepage/orv-cli-version.json"), 1);
    }
    EXPECT_TRUE(app.running());
  }

  // The stored session: start screen (held while the session loads, until its picture is taken),
  // then home, no sign-in.
  sandbox.resetCounts();
  sandbox.setFault("/auth/me", sb::Fault::held());
  App app(root.path(), "light", std::string(kStartText) + "|300|" + shot("start-light"), "");
  ASSERT_TRUE(pumpUntil([&] { return app.saw("shot " + shot("start-light")); }, 60s))
      << app.eventLog();
  sandbox.release("/auth/me");
  ASSERT_TRUE(pumpUntil([&] { return app.saw(std::string("-") + kStartText); }, 30s));
  pumpUntil([] { return false; }, 500ms);
  EXPECT_FALSE(app.saw(std::string("+") + kSignIn));
  EXPECT_GE(sandbox.requestCount("/auth/me"), 1);
  EXPECT_EQ(sandbox.requestCount("/oidc/authorize"), 0);
  EXPECT_TRUE(app.running());
}

TEST_F(EndToEndTest, DarkStartAndSignInScreens) {
  {
    // A stored session keeps the start screen up while /auth/me is held.
    sandbox.setFault("/auth/me", sb::Fault::held());
    const std::string ada = sandbox.issueAccessToken(
        "user-ada", std::chrono::system_clock::now() + std::chrono::hours(1));
    testsupport::writeFile(
        root / "data/de.quendel.orvanta_app/shared_preferences.json",
        nlohmann::json{{"orvanta_access_token", ada},
                       {"orvanta_refresh_token", sandbox.issueRefreshToken("user-ada")},
                       {"orvanta_session_type", "oidc"}}
            .dump());
    App app(root.path(), "dark", std::string(kStartText) + "|300|" + shot("start-dark"), "");
    ASSERT_TRUE(pumpUntil([&] { return app.saw("shot " + shot("start-dark")); }, 60s));
  }
  sandbox.release("/auth/me");
  fs::remove(root / "data/de.quendel.orvanta_app/shared_preferences.json");
  App app(root.path(), "dark", std::string(kSignIn) + "|700|" + shot("sign-in-dark"), "");
  ASSERT_TRUE(pumpUntil([&] { return app.saw("shot " + shot("sign-in-dark")); }, 60s));
}

// The first signed-in start configures git for the account: the product git config file, the
// include block in ~/.gitconfig and the token in the product's credentials file. The next start
// puts back a deleted hook.
TEST_F(EndToEndTest, FirstSignedInStartConfiguresGitInHome) {
  const fs::path home = root / "home";
  const fs::path folder = home / ".config/orvanta";
  const std::string ada = sandbox.issueAccessToken(
      "user-ada", std::chrono::system_clock::now() + std::chrono::hours(1));
  testsupport::writeFile(root / "data/de.quendel.orvanta_app/shared_preferences.json",
                         nlohmann::json{{"orvanta_access_token", ada},
                                        {"orvanta_refresh_token", sandbox.issueRefreshToken("user-ada")},
                                        {"orvanta_session_type", "oidc"}}
                             .dump());
  {
    App app(root.path(), "light", "", "");
    ASSERT_TRUE(pumpUntil([&] { return app.saw("+text:Git wird konfiguriert…"); }, 120s))
        << app.eventLog();
    ASSERT_TRUE(pumpUntil([&] { return app.saw("-text:Git wird konfiguriert…"); }, 60s));
    EXPECT_EQ(sandbox.requestCount("/my/gitlab-tokens/ensure-native-app"), 1);
    const std::string product = readText(folder / "workspace-git.config");
    EXPECT_NE(product.find("name = Ada Beispiel"), std::string::npos) << product;
    EXPECT_NE(product.find("email = ada@orvanta.example"), std::string::npos) << product;
    const std::string gitconfig = readText(home / ".gitconfig");
    size_t first = gitconfig.find("# BEGIN orvanta workspace git scope");
    EXPECT_NE(first, std::string::npos) << gitconfig;
    EXPECT_EQ(gitconfig.find("# BEGIN orvanta workspace git scope", first + 1), std::string::npos);
    const std::string credentials = readText(folder / "workspace-git-credentials");
    EXPECT_NE(credentials.find("@127.0.0.1"), std::string::npos) << credentials;
    EXPECT_NE(credentials.find("glpat-"), std::string::npos);
    EXPECT_EQ(fs::status(folder / "workspace-git-credentials").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_TRUE(app.running());
  }
  fs::remove(folder / "git-hooks/pre-commit");
  App app(root.path(), "light", "", "");
  EXPECT_TRUE(pumpUntil([&] { return fs::exists(folder / "git-hooks/pre-commit"); }, 60s));
}


// --- Releases: the Debian package and the self-update -------------------------------------------

TEST(DebianPackage, NamesTheAppItsVersionAndItsFilesUnderOptOrvantaApp) {
  const fs::path deb = testsupport::testPath("ORVANTA_DEB_FILE");
  ASSERT_TRUE(fs::exists(deb)) << deb;
  auto field = [&](const std::string& name) {
    return runCommand({"dpkg-deb", "-f", deb.string(), name}).stdoutText();
  };
  const std::string bundle = testsupport::testPath("E2E_BUNDLE_DIR");
  EXPECT_EQ(field("Package"), "orvanta-app");
  EXPECT_EQ(field("Version"), bundleVersion(bundle) + "-" + E2E_BUILD_NUMBER);
  EXPECT_NE(field("Depends").find("libgtk-3-0"), std::string::npos) << field("Depends");
  testsupport::TempDir root;
  ASSERT_TRUE(runCommand({"dpkg-deb", "-x", deb.string(), root.path().string()}).status.success());
  const fs::path installed = root / "opt/orvanta_app";
  for (const char* file : {"orvanta_app", "lib/liborvanta_app_core.so", "data/version.json",
                           "resources/app_icon.png"}) {
    EXPECT_TRUE(fs::exists(installed / file)) << file;
  }
  EXPECT_EQ(nlohmann::json::parse(readText(installed / "data/version.json")).value("buildNumber", ""),
            E2E_BUILD_NUMBER);
}

TEST_F(EndToEndTest, TheExtractedPackageReachesItsFirstFrame) {
  testsupport::TempDir extracted;
  ASSERT_TRUE(runCommand({"dpkg-deb", "-x", testsupport::testPath("ORVANTA_DEB_FILE"),
                          extracted.path().string()})
                  .status.success());
  App app(root.path(), "light", "", "", {}, {}, extracted / "opt/orvanta_app");
  ASSERT_TRUE(pumpUntil([&] { return app.saw(std::string("+") + kStartText); }, 60s))
      << app.eventLog();
}

// Workspace mode with a newer build on the release host: downloaded, checked and installed
// without asking. sudo and apt-get are the stub kit's; the installer starts the app again from
// the folder ORVANTA_UPDATE_INSTALL_DIR names, where a recording stand-in waits.
TEST_F(EndToEndTest, WorkspaceModeInstallsANewerBuildAndEnds) {
  ASSERT_EQ(std::string(E2E_HOMEPAGE_BASE_URL), sandbox.baseUrl() + "/homepage")
      << "configure the build with -DHOMEPAGE_BASE_URL=" << sandbox.baseUrl() << "/homepage";
  const std::string version = bundleVersion(testsupport::testPath("E2E_BUNDLE_DIR"));
  const fs::path releases = root / "releases";
  const std::string package = "a small test package\n";
  const std::string packageName = "orvanta-app_" + version + "-9999_amd64.deb";
  testsupport::writeFile(releases / packageName, package);
  sandbox.releaseHost().setReleasesDirectory(releases.string());

  testsupport::StubCommands stubs(root / "stubs", root / "calls");
  stubs.addSudo(true);
  testsupport::StubBehaviour apt;
  apt.recordLastArgumentFile = true;
  stubs.add("apt-get", apt);
  testsupport::StubBehaviour relaunched;
  relaunched.recordEnvironment = true;
  stubs.addAt(root / "install/orvanta_app", "orvanta_app", relaunched);

  App app(root.path(), "light", "", "", {"--workspace-mode"},
          {{"PATH", stubs.folder().string() + ":/usr/bin:/bin"},
           {"ORVANTA_UPDATE_INSTALL_DIR", (root / "install").string()},
           {"TMPDIR", (root / "tmp").string()}});
  fs::create_directories(root / "tmp");
  std::optional<int> status;
  ASSERT_TRUE(pumpUntil([&] { return (status = app.waitForExit(0ms)).has_value(); }, 120s))
      << app.eventLog();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  EXPECT_EQ(sandbox.requestCount("/homepage/downloads/" + packageName), 1);

  std::vector<testsupport::StubCall> aptCalls = stubs.calls("apt-get");
  ASSERT_EQ(aptCalls.size(), 1u);
  ASSERT_TRUE(aptCalls[0].file.has_value());
  EXPECT_EQ(platform::sha256Hex(*aptCalls[0].file), platform::sha256Hex(package));
  std::vector<testsupport::StubCall> sudo = stubs.calls("sudo");
  ASSERT_EQ(sudo.size(), 2u);
  ASSERT_TRUE(sudo[1].file.has_value());
  EXPECT_EQ(sudo[1].file->find("orvanta_app"), std::string::npos) << *sudo[1].file;
  EXPECT_EQ(sudo[1].file->find("nohup"), std::string::npos) << *sudo[1].file;
  // The installer starts the app again as the user, from the folder it was given.
  ASSERT_TRUE(stubs.waitForCalls("orvanta_app", 1, 10s));
  EXPECT_EQ(stubs.calls("orvanta_app")[0].environment["HOME"], (root / "home").string());
}

// ------------------------------------------------------------------------------------------------

// The main window of a stored session with a stored tool-status cache (no first-run check): every
// section, the settings section and the organization switcher, light and dark.
TEST_F(EndToEndTest, MainWindowSectionsAndTheOrganizationSwitcher) {
  const nlohmann::json cache =
      toolStatusCache({{{"name", "Git"}, {"executable", "git"}, {"installed", true}},
                       {{"name", "VS Code"}, {"executable", "code"}, {"installed", true}}});
  for (const std::string theme : {"light", "dark"}) {
    SCOPED_TRACE(theme);
    storeAdaSession({{"orvanta_tool_status_cache", cache.dump()}});
    const std::string last = shot("main-switcher-" + theme);
    const std::string script =
        "shot|id:local-tab-projects|1200|" + shot("main-projects-" + theme) +
        ";click|id:local-tab-remote-development|0;shot|id:local-tab-remote-development|600|" +
        shot("main-remote-development-" + theme) +
        ";click|id:local-tab-dev-setup|0;shot|id:local-tab-dev-setup|600|" +
        shot("main-dev-setup-" + theme) +
        ";click|id:local-tab-settings|0;shot|id:settings-workspace-root|1200|" +
        shot("main-settings-" + theme) +
        ";click|id:sidebar-organization-name|0;shot|id:org-switcher-dialog|1200|" + last;
    App app(root.path(), theme, "", "", {}, {}, {}, script);
    ASSERT_TRUE(pumpUntil([&] { return app.saw("shot " + last); }, 90s))
        << app.eventLog();
    EXPECT_TRUE(app.running());
  }
}

// Remote development on this computer: the panel switches the agent on at 127.0.0.1:9400, whose
// overview page lists the seed's projects; a card's Start runs the fake code-server, Disable
// stops agent and code-server; a listener on 9400 makes the next switch-on fail with its snack
// bar and the panel stays off. The probe's script waits at the test's gates between the steps.
TEST_F(EndToEndTest, RemoteDevelopmentOnThisComputerStartsTheAgentAndAProjectsCodeServer) {
  testsupport::becomeSubreaper();
  const nlohmann::json cache = toolStatusCache(
      {{{"name", "Git"}, {"executable", "git"}, {"installed", true}},
       {{"name", "Code-Server"}, {"executable", "code-server"}, {"installed", true}},
       {{"name", "Orvanta Extension"}, {"executable", "orvanta-extension"}, {"installed", true}}});
  storeAdaSession({{"orvanta_tool_status_cache", cache.dump()}});
  const fs::path home = root / "home";
  testsupport::StubEditors editors(home);
  editors.place("code-server", home / ".local/bin");
  editors.serveCodeServer();
  // The quiet tool check after switching on looks again: the tools a project's code-server needs
  // (git is this machine's) are found, and the extension is in code-server's shared folder.
  testsupport::StubCommands tools(root / "tools", root / "tool-calls");
  addPackageManagerStubs(tools);
  editors.setExtensions("code-server", {"quendel.orvanta@2.1.0"},
                        home / ".config/orvanta/code-server-extensions");
  // Kompass on disk: each repository of its list is a repository there.
  for (const char* repository : {"backend", "web", "local-configuration"}) {
    fs::create_directories(home / "Documents/orvanta/nordlicht/kompass" / repository / ".git");
  }
  auto gate = [&](int n) { return (root / ("gate-" + std::to_string(n))).string(); };
  const std::string script =
      "click|id:local-tab-remote-development|600;click|id:local-remote-dev-network-localhost|600"
      ";click|id:local-remote-dev-activate|600;wait|" + gate(1) +
      "|0;click|id:remote-project-kompass-start|300;wait|" + gate(2) +
      "|0;click|id:local-remote-dev-activate|300;wait|" + gate(3) +
      "|0;click|id:local-remote-dev-activate|600";
  // Whatever a failed step leaves: the fake's process groups go with the test.
  struct Sweep {
    testsupport::StubEditors& editors;
    ~Sweep() {
      for (const testsupport::ServedCodeServer& served : editors.servedCodeServers()) {
        ::kill(-served.pid, SIGKILL);
        testsupport::waitForGroupGone(served.pid, 5s);
      }
      testsupport::stopBeingSubreaper();
    }
  } sweep{editors};
  App app(root.path(), "light", "", "", {},
          {{"PATH", tools.folder().string() + ":" + (home / ".local/bin").string() + ":/usr/bin:/bin"}},
          {}, script);
  // Every event the probe saw, a line each (a failure's account of the run).
  auto events = [&app] {
    std::string lines;
    for (const std::string& line : app.events()) lines += line + "\n";
    return lines;
  };

  // On: the agent accepts on 9400 and serves the overview of the seed's projects.
  {
    SCOPED_TRACE("switch on");
    ASSERT_TRUE(pumpUntil([] { return testsupport::loopbackPortListening(9400); }, 60s))
        << events();
    ASSERT_TRUE(pumpUntil([&] { return app.showing("id:remote-project-kompass-start"); }, 30s))
        << events();
    platform::process::RunResult page = runCommand(
        {"curl", "-sS", "-L", "-w", "\n%{http_code}", "http://127.0.0.1:9400/"});
    const std::string text = page.stdoutText();
    EXPECT_EQ(text.substr(text.rfind('\n') + 1), "200") << text;
    EXPECT_NE(text.find("Kompass"), std::string::npos);
    EXPECT_NE(text.find("Leuchtturm"), std::string::npos);
    testsupport::writeFile(gate(1), "");
  }
  // The card's Start: the fake code-server runs for Kompass.
  pid_t leader = -1;
  int port = 0;
  // How often the loading dialog has gone so far: the switch-off's is the next one.
  auto loadingDialogsGone = [&app] {
    std::vector<std::string> seen = app.events();
    return std::count(seen.begin(), seen.end(), "-id:remote-dev-loading-dialog");
  };
  std::ptrdiff_t goneBeforeDisable = 0;
  {
    SCOPED_TRACE("card start");
    ASSERT_TRUE(pumpUntil(
        [&] {
          std::vector<testsupport::ServedCodeServer> served = editors.servedCodeServers();
          return served.size() == 1 && served[0].listenerPid > 0;
        },
        60s))
        << events();
    const testsupport::ServedCodeServer served = editors.servedCodeServers()[0];
    leader = served.pid;
    const auto bind = std::find(served.argv.begin(), served.argv.end(), "--bind-addr");
    ASSERT_NE(bind, served.argv.end());
    port = std::atoi(bind[1].substr(bind[1].rfind(':') + 1).c_str());
    EXPECT_TRUE(testsupport::loopbackPortListening(port));
    ASSERT_TRUE(pumpUntil([&] { return app.showing("id:remote-project-kompass-stop"); }, 30s));
    goneBeforeDisable = loadingDialogsGone();
    testsupport::writeFile(gate(2), "");
  }
  // Disable: agent and code-server gone.
  {
    SCOPED_TRACE("disable");
    ASSERT_TRUE(pumpUntil([] { return !testsupport::loopbackPortListening(9400); }, 30s))
        << events();
    EXPECT_TRUE(pumpUntil([&] { return !testsupport::loopbackPortListening(port); }, 20s));
    EXPECT_TRUE(testsupport::waitForGroupGone(leader, 20s));
    ASSERT_TRUE(pumpUntil([&] { return app.showing("id:remote-development-disabled"); }, 20s));
    // The panel reads "off" as soon as the agent is gone, while the switch-off still refreshes the
    // tools behind its loading dialog; a click before the dialog goes is ignored as busy.
    // (Its code-server may be gone before that dialog has shown: its going is what counts.)
    ASSERT_TRUE(pumpUntil([&] { return loadingDialogsGone() > goneBeforeDisable; }, 30s))
        << events();
  }
  // 9400 taken: the switch-on fails with its snack bar, and the panel stays off.
  {
    SCOPED_TRACE("port taken");
    platform::http::Server squatter;
    squatter.listen(platform::http::BindAddress::loopback, 9400);
    testsupport::writeFile(gate(3), "");
    const std::string failed = "text:Remote-Entwicklung konnte nicht geändert werden: ";
    ASSERT_TRUE(pumpUntil(
        [&] {
          for (const std::string& line : app.events()) {
            if (line.rfind("+" + failed, 0) == 0) return true;
          }
          return false;
        },
        30s))
        << events();
    EXPECT_TRUE(app.showing("id:remote-development-disabled"));
    EXPECT_TRUE(app.running());
    squatter.stop();
  }
}

// Two windows of the app (two processes) on one computer, in the cloud access mode. The first
// switches on; the second's switch-on fails on the agent's port before it registers the computer
// again, so the first window's tunnel keeps its token through a drop. When the registration is
// renewed elsewhere all the same (here by the test, as another window would store it), the first
// window's refused handshake takes the stored registration and connects again.
TEST_F(EndToEndTest, TwoWindowsShareOneComputerAndItsRegistration) {
  const nlohmann::json cache = toolStatusCache(
      {{{"name", "Git"}, {"executable", "git"}, {"installed", true}},
       {{"name", "Code-Server"}, {"executable", "code-server"}, {"installed", true}},
       {{"name", "Orvanta Extension"}, {"executable", "orvanta-extension"}, {"installed", true}}});
  storeAdaSession({{"orvanta_tool_status_cache", cache.dump()},
                   {"remote_development_network_access", "cloud"}});
  const fs::path home = root / "home";
  testsupport::StubEditors editors(home);
  editors.place("code-server", home / ".local/bin");
  testsupport::StubCommands tools(root / "tools", root / "tool-calls");
  addPackageManagerStubs(tools);
  editors.setExtensions("code-server", {"quendel.orvanta@2.1.0"},
                        home / ".config/orvanta/code-server-extensions");
  const testsupport::ChildProcess::Environment environment = {
      {"PATH", tools.folder().string() + ":" + (home / ".local/bin").string() + ":/usr/bin:/bin"},
      {"G_MESSAGES_DEBUG", "all"}};
  const std::string switchOn =
      "click|id:local-tab-remote-development|600;click|id:local-remote-dev-activate|600";
  const std::string registerPath = "/my/organizations/org-nordlicht/computers/register";
  const sb::TunnelIdentity computer = sb::TunnelIdentity::computer("computer-1");
  auto lines = [](const App& app) {
    std::string text;
    for (const std::string& line : app.events()) text += line + "\n";
    return text;
  };

  auto first = std::make_unique<App>(root.path(), "light", "", "", std::vector<std::string>{},
                                     environment, fs::path(), switchOn, root / "first.log");
  {
    SCOPED_TRACE("the first window switches on");
    ASSERT_TRUE(pumpUntil([&] { return sandbox.tunnelHost().isConnected(computer); }, 90s))
        << lines(*first);
    EXPECT_EQ(sandbox.requestCount(registerPath), 1);
    ASSERT_TRUE(pumpUntil([&] { return first->showing("text:Remote development enabled"); }, 30s))
        << lines(*first);
  }
  {
    SCOPED_TRACE("the second window's switch-on fails before it registers");
    App second(root.path(), "light", "", "", {}, environment, fs::path(), switchOn,
               root / "second.log");
    const std::string failed = "+text:Remote-Entwicklung konnte nicht geändert werden: ";
    ASSERT_TRUE(pumpUntil(
        [&] {
          for (const std::string& line : second.events()) {
            if (line.rfind(failed, 0) == 0) return true;
          }
          return false;
        },
        90s))
        << lines(second);
    EXPECT_TRUE(second.showing("id:remote-development-disabled"));
    EXPECT_EQ(sandbox.requestCount(registerPath), 1);
    EXPECT_TRUE(sandbox.tunnelHost().isConnected(computer));
  }
  {
    SCOPED_TRACE("a drop: the first window reconnects with its token");
    const int handshakes = sandbox.tunnelHost().handshakes(computer);
    sandbox.tunnelHost().drop(computer);
    ASSERT_TRUE(pumpUntil(
        [&] {
          return sandbox.tunnelHost().handshakes(computer) > handshakes &&
                 sandbox.tunnelHost().isConnected(computer);
        },
        30s))
        << readText(root / "first.log");
    EXPECT_EQ(sandbox.tunnelHost().handshakes(computer), handshakes + 1);
  }
  {
    SCOPED_TRACE("renewed elsewhere: the refused handshake takes the stored registration");
    const fs::path file = root / "data/de.quendel.orvanta_app/shared_preferences.json";
    const std::string device = nlohmann::json::parse(readText(file))
                                   .value("developer_computer_stable_device_id", std::string());
    ASSERT_FALSE(device.empty());
    platform::process::RunResult registered = runCommand(
        {"curl", "-sS", "-X", "POST", "-H", "Content-Type: application/json", "-H",
         "Authorization: Bearer " + sandbox.issueAccessToken("user-ada", std::nullopt), "-d",
         nlohmann::json{{"deviceId", device}}.dump(), sandbox.baseUrl() + registerPath});
    const nlohmann::json answer = nlohmann::json::parse(registered.stdoutText());
    ASSERT_EQ(answer["computer"]["id"], "computer-1") << registered.stdoutText();
    {
      // As another window stores it: under the file's lock, its other keys kept.
      platform::store::SettingsStore store(file);
      store.setString("developer_computer_agent_token", answer["agentToken"].get<std::string>());
      platform::runUntilComplete(store.flush());
    }
    const int handshakes = sandbox.tunnelHost().handshakes(computer);
    sandbox.tunnelHost().drop(computer);
    ASSERT_TRUE(pumpUntil(
        [&] {
          return sandbox.tunnelHost().handshakes(computer) >= handshakes + 2 &&
                 sandbox.tunnelHost().isConnected(computer);
        },
        30s))
        << readText(root / "first.log");
    EXPECT_EQ(sandbox.tunnelHost().handshakes(computer), handshakes + 2);
    EXPECT_NE(readText(root / "first.log").find("[RemoteDevTunnel] agent token refused"),
              std::string::npos);
  }
  first.reset();
  EXPECT_TRUE(pumpUntil([] { return !testsupport::loopbackPortListening(9400); }, 20s));
}

// A start without a session while the release host has a newer build: the version dialog over
// the sign-in screen; then signing in, with no tool-status cache, the main window's first-run tool
// check page, light and dark. A Codex command-line tool that answers only once the check's picture
// is taken keeps the check on screen (a tool that no machine has at a fixed path: the check would
// find such a one, say /usr/bin/docker, before the stub on PATH). The check's own probe time-out
// (15 s) still bounds the hold.
TEST_F(EndToEndTest, VersionDialogAndTheFirstRunToolCheckPage) {
  ASSERT_EQ(std::string(E2E_HOMEPAGE_BASE_URL), sandbox.baseUrl() + "/homepage")
      << "configure the build with -DHOMEPAGE_BASE_URL=" << sandbox.baseUrl() << "/homepage";
  const std::string version = bundleVersion(testsupport::testPath("E2E_BUNDLE_DIR"));
  testsupport::writeFile(root / "releases" / ("orvanta-app_" + version + "-9999_amd64.deb"),
                         "a small test package\n");
  sandbox.releaseHost().setReleasesDirectory((root / "releases").string());
  testsupport::StubCommands stubs(root / "stubs", root / "calls");
  testsupport::FifoGate answer(root / "codex-gate");
  stubs.add("codex", {.then = answer.waitText()});
  for (const std::string theme : {"light", "dark"}) {
    SCOPED_TRACE(theme);
    // Signed out, no cache.
    fs::remove(root / "data/de.quendel.orvanta_app/shared_preferences.json");
    const std::string last = shot("main-tool-check-" + theme);
    const std::string script = "shot|id:version-dialog|1200|" + shot("version-dialog-" + theme) +
                               ";click|id:version-dialog-close-icon|0;click|" + kSignIn +
                               "|600;shot|id:tool-check-progress|1000|" + last;
    App app(root.path(), theme, "", "", {},
            {{"PATH", stubs.folder().string() + ":" + std::string(std::getenv("PATH"))}}, {},
            script);
    ASSERT_TRUE(pumpUntil([&] { return app.saw("shot " + last); }, 90s))
        << app.eventLog();
    EXPECT_TRUE(app.running());
    answer.open();  // the check goes on to its end
  }
}

// The projects tab of a stored session: the recency groups from the last-opened times in the
// settings file, the details, the search (Control+K) and the missing-tools dialog, light and dark.
TEST_F(EndToEndTest, ProjectsTabAndItsDialogs) {
  // Leuchtturm (Flutter) needs the flutter plugin, which the cache marks missing.
  const nlohmann::json cache = toolStatusCache(
      {{{"name", "Git"}, {"executable", "git"}, {"installed", true}},
       {{"name", "VS Code"}, {"executable", "code"}, {"installed", true}},
       {{"name", "Flutter"}, {"executable", "asdf-plugin-flutter"}, {"installed", false},
        {"installEnabled", true}, {"installHint", "Flutter über asdf installieren"}}});
  // More projects of Nordlicht, one for each group.
  const auto addProject = [&](const std::string& slug, const std::string& name,
                              nlohmann::json access) {
    sandbox.addProject({{"id", "proj-" + slug},
                        {"organizationId", "org-nordlicht"},
                        {"name", name},
                        {"slug", slug},
                        {"description", "Projekt " + name},
                        {"gitlabGroupPath", "nordlicht/" + slug},
                        {"createdAt", "2025-06-01T10:00:00Z"},
                        {"access", access},
                        {"repositories", nlohmann::json::array()}});
  };
  addProject("hafen", "Hafen", {{"user-ada", "developer"}});
  addProject("deich", "Deich", {{"user-ada", "developer"}});
  addProject("watt", "Watt", {{"user-ada", "developer"}});
  const auto daysAgo = [](int days) {
    return platform::formatLocalIsoDateTime(std::chrono::system_clock::now() -
                                            std::chrono::hours(24 * days));
  };
  for (const std::string theme : {"light", "dark"}) {
    SCOPED_TRACE(theme);
    testsupport::writeFile(
        root / "data/de.quendel.orvanta_app/shared_preferences.json",
        nlohmann::json{{"orvanta_access_token",
                        sandbox.issueAccessToken("user-ada", std::chrono::system_clock::now() +
                                                                 std::chrono::hours(1))},
                       {"orvanta_refresh_token", sandbox.issueRefreshToken("user-ada")},
                       {"orvanta_session_type", "oidc"},
                       {"orvanta_tool_status_cache", cache.dump()},
                       {"orvanta_project_last_opened_proj-kompass", daysAgo(0)},
                       {"orvanta_project_last_opened_proj-hafen", daysAgo(3)},
                       {"orvanta_project_last_opened_proj-deich", daysAgo(20)},
                       {"orvanta_project_last_opened_proj-watt", daysAgo(90)}}
            .dump());
    const std::string last = shot("projects-missing-tools-" + theme);
    const std::string script =
        "shot|id:project-tile-watt|1500|" + shot("projects-" + theme) +
        ";click|id:local-project-kompass-details|0;shot|id:local-project-details-dialog|800|" +
        shot("projects-details-" + theme) +
        ";click|id:local-project-details-close|0;key|id:local-tab-projects|800|k+ctrl" +
        ";shot|id:search-dialog|800|" + shot("projects-search-" + theme) +
        ";key|id:search-field|0|Escape;click|id:local-project-leuchtturm-open|800" +
        ";shot|id:missing-tools-dialog|800|" + last;
    App app(root.path(), theme, "", "", {}, {}, {}, script);
    ASSERT_TRUE(pumpUntil([&] { return app.saw("shot " + last); }, 120s))
        << app.eventLog();
    EXPECT_TRUE(app.running());
  }
}

// The git card of a git needing configuration: its action runs the git configuration in the
// progress dialog (kept open by a token preparation held until its cancel question has been
// answered Back), then the git setup dialog; light and dark.
TEST_F(EndToEndTest, TheGitCardConfiguresGitAndShowsTheSetupDialog) {
  const nlohmann::json cache = toolStatusCache(
      {{{"name", "Git"}, {"executable", "git"}, {"installed", true}, {"needsAttention", true},
        {"versionLabel", "Nicht konfiguriert"}},
       {{"name", "VS Code"}, {"executable", "code"}, {"installed", true}}});
  const std::string preparation = "/my/gitlab-tokens/ensure-native-app";
  for (const std::string theme : {"light", "dark"}) {
    SCOPED_TRACE(theme);
    sandbox.setFault(preparation, sb::Fault::held());
    storeAdaSession({{"orvanta_tool_status_cache", cache.dump()}});
    fs::remove_all(root / "home");
    const std::string last = shot("git-setup-" + theme);
    const std::string script =
        "click|id:local-tab-dev-setup|1200;click|id:local-dev-setup-tool-git-install|800"
        ";shot|text:GitLab Token wird vorbereitet…|300|" + shot("git-configure-progress-" + theme) +
        ";click|id:install-cancel|0;shot|id:install-cancel-dialog|600|" +
        shot("git-configure-cancel-question-" + theme) +
        ";click|id:install-cancel-back|0;shot|id:git-setup-check|600|" + last;
    App app(root.path(), theme, "", "", {}, {}, {}, script);
    ASSERT_TRUE(pumpUntil([&] { return app.saw("click id:install-cancel-back"); }, 120s))
        << app.eventLog();
    sandbox.release(preparation);
    ASSERT_TRUE(pumpUntil([&] { return app.saw("shot " + last); }, 60s))
        << app.eventLog();
    EXPECT_TRUE(app.saw("+id:git-setup-token-dot-success"));
    EXPECT_TRUE(app.running());
  }
}

// The dev setup tab after signing in, over the 24 statuses of a finished check in the settings
// file: IntelliJ IDEA's installation runs its real step through the kit's sudo to a snap that
// fails. The tab, the failure's notice, the downloads dialog and the failed task, light and dark;
// Get help's mail draft reaches the desktop's mailto handler.
TEST_F(EndToEndTest, DevSetupInstallationFailsAndGetHelpDraftsAMail) {
  testsupport::StubCommands stubs(root / "stubs", root / "calls");
  stubs.addSudo(true);
  stubs.add("snap", {.stderr = "error: snap \"intellij-idea-ultimate\" not found\n", .exitCode = 1});
  stubs.add("xdg-open");
  const fs::path mailLog = root / "mail.log";
  const fs::path mailer = root / "bin/mailer.sh";
  testsupport::writeFile(mailer, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + mailLog.string() + "'\n");
  fs::permissions(mailer, fs::perms::owner_all);
  testsupport::writeFile(root / "data/applications/e2e-mail.desktop",
                         "[Desktop Entry]\nType=Application\nName=E2E mail\nExec=" +
                             mailer.string() + " %u\nMimeType=x-scheme-handler/mailto;\n");
  std::ofstream(root / "config/mimeapps.list", std::ios::app)
      << "x-scheme-handler/mailto=e2e-mail.desktop\n";
  const std::string cache = testsupport::toolStatusCacheEntry(
      testsupport::twentyFourToolStatuses(),
      bundleVersion(testsupport::testPath("E2E_BUNDLE_DIR"))).dump();
  const std::string failed = "text:IntelliJ IDEA Ultimate Edition could not be installed.";
  for (const std::string theme : {"light", "dark"}) {
    SCOPED_TRACE(theme);
    // Signed out, the check's statuses cached.
    testsupport::writeFile(root / "data/de.quendel.orvanta_app/shared_preferences.json",
                           nlohmann::json{{"orvanta_tool_status_cache", cache}}.dump());
    fs::remove(mailLog);
    const std::string last = shot("dev-setup-failed-task-" + theme);
    const std::string script =
        std::string("click|") + kSignIn + "|600;click|id:local-tab-dev-setup|600" +
        ";shot|id:local-dev-setup-tool-idea-install|800|" + shot("dev-setup-" + theme) +
        ";click|id:local-dev-setup-tool-idea-install|0;shot|" + failed + "|400|" +
        shot("dev-setup-failure-notice-" + theme) +
        ";click|id:nav-tool-download|0;shot|id:install-queue-task-idea|800|" +
        shot("dev-setup-downloads-" + theme) +
        ";click|id:install-queue-task-idea|0;shot|id:install-task-get-help|800|" + last +
        ";click|id:install-task-get-help|0";
    App app(root.path(), theme, "", "", {},
            {{"PATH", stubs.folder().string() + ":/usr/bin:/bin"}}, {}, script);
    ASSERT_TRUE(pumpUntil([&] { return app.saw("shot " + last); }, 120s))
        << app.eventLog();
    ASSERT_TRUE(pumpUntil([&] { return fs::exists(mailLog) && fs::file_size(mailLog) > 0; }, 30s))
        << app.eventLog();
    // The real step asked sudo, which ran the script that reached snap.
    ASSERT_FALSE(stubs.calls("snap").empty());
    EXPECT_EQ(stubs.calls("snap").back().argv,
              (std::vector<std::string>{"install", "intellij-idea-ultimate", "--classic"}));
    const std::string mail = readText(mailLog);
    ASSERT_EQ(mail.rfind("mailto:", 0), 0u) << mail;
    const std::string body = platform::http::percentDecode(mail.substr(mail.find("&body=") + 6));
    EXPECT_NE(body.find("IntelliJ IDEA Ultimate Edition"), std::string::npos) << body;
    EXPECT_NE(body.find("intellij-idea-ultimate"), std::string::npos) << body;
    EXPECT_TRUE(app.running());
  }
}

// Open on a project not on disk: the clone from the sandbox's git host with its progress dialog,
// then the editor (the stub kit's `code`) gets the project's folder, and the environment as the
// user had it (no GDK_GL: the launcher set it for the app alone), and the card moves to "Today";
// a second start with the git host failing shows the failed dialog. Light and dark.
TEST_F(EndToEndTest, OpenClonesTheProjectFromTheGitHostThenTheEditorGetsItsFolder) {
  const nlohmann::json cache =
      toolStatusCache({{{"name", "Git"}, {"executable", "git"}, {"installed", true}},
                       {{"name", "VS Code"}, {"executable", "code"}, {"installed", true}}});
  testsupport::StubCommands stubs(root / "stubs", root / "calls");
  stubs.add("code", {.recordEnvironment = true});
  const testsupport::ChildProcess::Environment path = {
      {"PATH", stubs.folder().string() + ":" + std::string(std::getenv("PATH"))},
      {"GDK_GL", std::nullopt}};
  const fs::path folder = root / "home/Documents/orvanta/nordlicht/kompass";
  const std::vector<std::string> repositories = {"backend", "web", "local-configuration"};
  auto refs = [](const std::string& repository) {
    return "/git/nordlicht/kompass/" + repository + ".git/info/refs";
  };
  for (const std::string theme : {"light", "dark"}) {
    SCOPED_TRACE(theme);
    fs::remove_all(folder);
    storeAdaSession({{"orvanta_tool_status_cache", cache.dump()}});
    {
      // The first repository's fetch is held until the running dialog's picture is taken.
      sandbox.setFault(refs("backend"), sb::Fault::held());
      const size_t before = stubs.calls("code").size();
      const std::string last = shot("clone-opened-today-" + theme);
      const std::string script =
          "click|id:local-project-kompass-open|1200;shot|id:install-tool-dialog|800|" +
          shot("clone-progress-running-" + theme) + ";shot|text:Today|1000|" + last;
      App app(root.path(), theme, "", "", {}, path, {}, script);
      ASSERT_TRUE(pumpUntil(
          [&] { return app.saw("shot " + shot("clone-progress-running-" + theme)); }, 120s))
          << app.eventLog();
      sandbox.release(refs("backend"));
      ASSERT_TRUE(pumpUntil([&] { return app.saw("shot " + last); }, 120s))
          << app.eventLog();
      ASSERT_TRUE(pumpUntil([&] { return stubs.calls("code").size() > before; }, 10s));
      ASSERT_FALSE(stubs.calls("code").back().argv.empty());
      EXPECT_EQ(stubs.calls("code").back().argv.back(), folder.string());
      EXPECT_FALSE(stubs.calls("code").back().environment.contains("GDK_GL"));
      EXPECT_FALSE(stubs.calls("code").back().environment.contains("LAUNCHER_OWN_VARIABLES"));
      for (const std::string& repository : repositories) {
        EXPECT_TRUE(fs::exists(folder / repository / ".git")) << repository;
      }
      EXPECT_TRUE(app.showing("id:local-project-kompass"));
      // The user's own git in the clone: the credential the app stored (the account's e-mail
      // address as its user name) fetches from the git host, without asking.
      platform::process::Command fetch = platform::process::Command::program(
          {"git", "-C", (folder / "backend").string(), "fetch", "origin"});
      fetch.environment = {{"HOME", (root / "home").string()},
                           {"XDG_CONFIG_HOME", (root / "config").string()},
                           {"GIT_CONFIG_NOSYSTEM", "1"},
                           {"GIT_TERMINAL_PROMPT", "0"}};
      platform::process::RunOptions fetchOptions;
      fetchOptions.timeout = 60s;
      sandbox.resetCounts();
      platform::process::RunResult fetched = platform::runUntilComplete(
          platform::process::run(std::move(fetch), std::move(fetchOptions)));
      EXPECT_TRUE(fetched.status.success()) << fetched.stderrText();
      EXPECT_GE(sandbox.requestCount(refs("backend")), 1);
    }
    {
      // Not on disk again, and the git host answers every fetch with an error.
      fs::remove_all(folder);
      for (const std::string& repository : repositories) {
        sandbox.setFault(refs(repository), sb::Fault::fail(500, "kaputt"));
      }
      const std::string last = shot("clone-progress-failed-" + theme);
      const std::string script =
          "click|id:local-project-kompass-open|1200;shot|text:Close|600|" + last;
      App app(root.path(), theme, "", "", {}, path, {}, script);
      ASSERT_TRUE(pumpUntil([&] { return app.saw("shot " + last); }, 120s))
          << app.eventLog();
      EXPECT_TRUE(app.showing("id:install-close"));
      EXPECT_FALSE(fs::exists(folder / "backend/.git"));
      sandbox.clearFaults();
    }
  }
}

// The membership dialog of a project the user is no member of ("Marktplatz" in "Westend"), the
// no-projects state (Süd-Logistik) and, with no organization at all, the no-organization state.
// Light and dark.
TEST_F(EndToEndTest, MembershipDialogAndTheEmptyStatesOfTheProjectsTab) {
  const nlohmann::json cache =
      toolStatusCache({{{"name", "Git"}, {"executable", "git"}, {"installed", true}}});
  for (const std::string theme : {"light", "dark"}) {
    SCOPED_TRACE(theme);
    storeAdaSession({{"orvanta_tool_status_cache", cache.dump()}});
    {
      const std::string last = shot("projects-empty-" + theme);
      const std::string script =
          "click|id:sidebar-organization-name|1200;click|id:org-switcher-row-westend|600"
          ";click|id:local-project-marktplatz-open|1200;shot|id:membership-required-dialog|800|" +
          shot("membership-required-" + theme) +
          ";click|id:membership-required-cancel|0;click|id:sidebar-organization-name|800"
          ";click|id:org-switcher-row-sued-logistik|600;shot|id:projects-empty|1200|" + last;
      App app(root.path(), theme, "", "", {}, {}, {}, script);
      ASSERT_TRUE(pumpUntil([&] { return app.saw("shot " + last); }, 120s))
          << app.eventLog();
      EXPECT_TRUE(app.saw("+text:Marktplatz"));
    }
    {
      sandbox.setFault("/my/organizations", sb::Fault::fail(200, "[]"));
      const std::string last = shot("projects-no-organization-" + theme);
      App app(root.path(), theme, "", "", {}, {}, {},
              "shot|id:projects-no-organization|1200|" + last);
      ASSERT_TRUE(pumpUntil([&] { return app.saw("shot " + last); }, 120s))
          << app.eventLog();
      sandbox.clearFaults();
    }
  }
}

}  // namespace

