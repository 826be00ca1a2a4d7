// The whole road of a new user: sign in, clone Kompass and open it in the editor, switch remote
// development on (cloud mode), reach Kompass's code-server from a real browser through the agent
// and through the backend's gateway and the tunnel, switch off. The bundle against the sandbox;
// the stand-ins are the stub kit's `code`, the fake code-server and the recording desktop
// handler.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/async/run_loop.h"
#include "platform/http/encoding.h"
#include "platform/process/process.h"
#include "platform/util/base64.h"
#include "tests/e2e/e2e_fixture.h"
#include "tests/support/loopback_ports.h"
#include "tests/support/process_groups.h"
#include "tests/support/stub_commands.h"
#include "tests/support/stub_editors.h"
#include "tests/support/test_paths.h"

namespace {

namespace fs = std::filesystem;
namespace sb = orvanta::sandbox;
using namespace std::chrono_literals;
using e2e::App;
using e2e::EndToEndTest;
using e2e::readText;

// The port of "http://127.0.0.1:<port>/…", or 0.
int portOf(const std::string& url) {
  const std::string prefix = "http://127.0.0.1:";
  if (url.rfind(prefix, 0) != 0) return 0;
  return std::atoi(url.c_str() + prefix.size());
}

// The messages of `type` among the tunnel's.
std::vector<nlohmann::ordered_json> ofType(const std::vector<nlohmann::ordered_json>& messages,
                                           const std::string& type) {
  std::vector<nlohmann::ordered_json> found;
  for (const auto& message : messages) {
    // A message without a type counts as "" and is passed over instead of throwing. Matches keep
    // the order of the input, and the comparison of the echoed frames below relies on that.
    if (message.value("type", "") == type) found.push_back(message);
  }
  return found;
}

// One variable of a running process's environment ("" when it cannot be read).
std::string environmentOf(pid_t pid, const std::string& name) {
  // The kernel lists the environment as NAME=value entries separated by NUL bytes. The name is
  // compared at the start of an entry, so a longer variable that merely ends in the same name does
  // not match.
  const std::string environment = readText("/proc/" + std::to_string(pid) + "/environ");
  const std::string prefix = name + "=";
  for (size_t start = 0; start < environment.size();) {
    size_t end = environment.find('\0', start);
    if (end == std::string::npos) end = environment.size();
    if (environment.compare(start, prefix.size(), prefix) == 0) {
      // Example: in "A=1\0HOME=/x\0" the entry for HOME starts at 4, its prefix is 5 long and its
      // NUL is at 11, so 2 characters from position 9 are returned: "/x".
      return environment.substr(start + prefix.size(), end - start - prefix.size());
    }
    start = end + 1;
  }
  return "";
}

// The pids of the processes whose command line holds `text`.
std::vector<pid_t> processesNaming(const std::string& text) {
  std::vector<pid_t> found;
  std::error_code error;
  // With the error code given, a /proc that cannot be opened yields the end iterator, so the
  // result is an empty list and not an exception.
  for (const fs::directory_entry& entry : fs::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    // Process folders have purely numeric names; entries such as "self" or "meminfo" are skipped
    // here.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // The arguments in cmdline are separated by NUL bytes, so `text` has to lie within a single
    // argument to be found. A zombie's command line is empty and does not match.
    if (readText(entry.path() / "cmdline").find(text) != std::string::npos) {
      found.push_back(std::atoi(name.c_str()));
    }
  }
  return found;
}

TEST_F(EndToEndTest, RoadFromSignInToCodeServerThroughAgentAndTunnel) {
  const std::string driverFolder = testsupport::testPath("ORVANTA_BROWSER_DRIVER_DIR");
  if (!fs::exists(fs::path(driverFolder) / "node_modules/playwright-core") ||
      !fs::exists("/usr/bin/chromium")) {
    GTEST_SKIP() << "chromium or playwright-core is missing: ./x test installs both";
  }
  const fs::path home = root / "home";
  const fs::path folder = home / "Documents/orvanta/nordlicht/kompass";
  const sb::TunnelIdentity computer = sb::TunnelIdentity::computer("computer-1");

  // Signed out, the tools cached as installed: no first-run check, no missing-tools dialog.
  testsupport::writeFile(
      root / "data/de.quendel.orvanta_app/shared_preferences.json",
      nlohmann::json{
          {"orvanta_tool_status_cache",
           e2e::toolStatusCache(
               {{{"name", "Git"}, {"executable", "git"}, {"installed", true}},
                {{"name", "VS Code"}, {"executable", "code"}, {"installed", true}},
                {{"name", "Code-Server"}, {"executable", "code-server"}, {"installed", true}},
                {{"name", "Orvanta Extension"}, {"executable", "orvanta-extension"},
                 {"installed", true}}})
               .dump()}}
          .dump());
  // What the quiet tool check after switching on looks for (git is this machine's), and the stub
  // kit's `code` first on PATH; the editor extension is in VS Code's list and in code-server's
  // shared folder.
  testsupport::StubCommands tools(root / "tools", root / "tool-calls");
  e2e::addPackageManagerStubs(tools);
  testsupport::StubEditors editors(home);
  editors.place("code", tools.folder());
  editors.setExtensions("code", {"quendel.orvanta@2.1.0"});
  editors.place("code-server", home / ".local/bin");
  editors.serveCodeServer();
  editors.setExtensions("code-server", {"quendel.orvanta@2.1.0"},
                        home / ".config/orvanta/code-server-extensions");
  // The first repository's fetch is held until the running clone's picture is taken.
  const std::string firstFetch = "/git/nordlicht/kompass/backend.git/info/refs";
  // Set before the app starts. Held later, the clone could be over before the script gets to its
  // picture of the progress dialog.
  sandbox.setFault(firstFetch, sb::Fault::held());

  // The script stops at this file after remote development is on. The test creates it once the
  // browser, tunnel and process checks are done, so they run against a code-server that is still
  // up.
  const fs::path gate = root / "gate-switch-off";
  const std::string script =
      "click|id:local-auth-sign-in|600;click|id:local-project-kompass-open|1200"
      ";shot|id:install-tool-dialog|800|" + shot("road-clone-progress") +
      ";shot|text:Today|600|" + (root / "today.png").string() +
      ";click|id:local-tab-remote-development|0;click|id:local-remote-dev-activate|600"
      ";shot|text:Remote development enabled|1200|" + shot("road-panel-on") +
      ";wait|" + gate.string() + "|0;shot|text:Stop code server|800|" +
      shot("road-panel-running") + ";click|id:local-remote-dev-activate|0";
  const fs::path appLog = root / "app.log";

  // Whatever a failed step leaves goes with the test: the app, the fake code-server's process
  // groups (a failure when one is left), the sandbox; then nothing may listen any more, and the
  // temporary folder goes.
  testsupport::becomeSubreaper();
  // A failing ASSERT returns from the test body at once, so the cleanup sits in a destructor,
  // which runs on those paths too. The references point at objects declared before it, which
  // therefore outlive it.
  struct Sweep {
    sb::Sandbox& sandbox;
    fs::path folder;
    testsupport::StubEditors& editors;
    std::unique_ptr<App> app;
    std::vector<int> ports;
    ~Sweep() {
      // The app goes first, so that it has had its chance to end its own children. A browser or
      // code-server found after this counts as left over.
      app.reset();
      for (pid_t browser : processesNaming((folder / "browser-profile").string())) {
        // The list of pids is a snapshot; a process that has ended since then is no failure.
        if (!testsupport::processAlive(browser)) continue;
        ADD_FAILURE() << "the browser " << browser << " was left running";
        ::kill(browser, SIGKILL);
      }
      for (const testsupport::ServedCodeServer& served : editors.servedCodeServers()) {
        if (!testsupport::waitForGroupGone(served.pid, 0ms)) {
          // The negative pid signals the whole process group, so the children of the fake
          // code-server go with it.
          ADD_FAILURE() << "the fake code-server " << served.pid << " was left running";
          ::kill(-served.pid, SIGKILL);
          testsupport::waitForGroupGone(served.pid, 5s);
        }
      }
      // Comes after the wait for the groups: while this process is the subreaper, orphaned
      // descendants are handed to it and can be reaped here.
      testsupport::stopBeingSubreaper();
      sandbox.stop();
      // Runs after the app and the sandbox are stopped, because the gateway's port is open as long
      // as the sandbox serves it. Port 9400 is in the list from the start; the others join as soon
      // as they are known.
      for (int port : ports) {
        EXPECT_FALSE(testsupport::loopbackPortListening(port)) << "port " << port;
      }
      std::error_code error;
      // The error code form keeps a failed removal from throwing out of the destructor; the check
      // below reports it instead.
      fs::remove_all(folder, error);
      EXPECT_FALSE(fs::exists(folder)) << error.message();
    }
  } sweep{sandbox, root.path(), editors, nullptr, {9400}};
  // Owned by the sweep and not by a local, so its destructor decides when the app ends.
  // G_MESSAGES_DEBUG=all makes GLib write its debug messages too, which gives the search for
  // secrets at the end more to look through.
  sweep.app = std::make_unique<App>(
      root.path(), "light", "", "", std::vector<std::string>{},
      testsupport::ChildProcess::Environment{
          {"PATH", tools.folder().string() + ":" + (home / ".local/bin").string() +
                       ":/usr/bin:/bin"},
          {"G_MESSAGES_DEBUG", "all"}},
      fs::path(), script, appLog);
  App& app = *sweep.app;
  // Every event the probe saw, a line each (a failure's account of the run).
  auto events = [&app] {
    std::string lines;
    for (const std::string& line : app.events()) lines += line + "\n";
    return lines;
  };

  {
    SCOPED_TRACE("sign in");
    ASSERT_TRUE(pumpUntil([&] { return app.saw("click id:local-auth-sign-in"); }, 30s))
        << events();
    ASSERT_TRUE(pumpUntil([&] { return app.showing("id:local-tab-projects"); }, 30s)) << events();
    EXPECT_EQ(sandbox.requestCount("/oidc/token"), 1);
    EXPECT_FALSE(app.saw("+id:missing-tools-dialog"));
    EXPECT_FALSE(app.saw("+id:tool-check-progress"));
  }
  {
    SCOPED_TRACE("clone");
    ASSERT_TRUE(pumpUntil([&] { return app.saw("shot " + shot("road-clone-progress")); }, 60s))
        << events();
    // Must come before the wait for the dialog to go: with the first fetch still held the clone
    // cannot finish, and that wait would run into its 60 seconds.
    sandbox.release(firstFetch);
    ASSERT_TRUE(pumpUntil([&] { return !app.showing("id:install-tool-dialog"); }, 60s))
        << events();
    for (const char* repository : {"backend", "web", "local-configuration"}) {
      EXPECT_TRUE(fs::exists(folder / repository / ".git")) << repository;
    }
    for (const char* link : {".env", "Docker", "README.md"}) {
      std::error_code error;
      // Reads the link's own text without resolving it, so the link has to be the relative
      // "local-configuration/.env"; an absolute link to the same file would fail. A regular file
      // in its place sets the error.
      const fs::path target = fs::read_symlink(folder / link, error);
      EXPECT_FALSE(error) << link << ": " << error.message();
      EXPECT_EQ(target, fs::path("local-configuration") / link) << link;
    }
  }
  {
    SCOPED_TRACE("editor");
    // A call of `code` with the folder as its last argument (the others list extensions).
    auto opened = [&] {
      for (const std::vector<std::string>& call : editors.calls("code")) {
        if (!call.empty() && call.back() == folder.string()) return true;
      }
      return false;
    };
    ASSERT_TRUE(pumpUntil(opened, 20s)) << ::testing::PrintToString(editors.calls("code"));
    ASSERT_TRUE(pumpUntil([&] { return app.saw("shot " + (root / "today.png").string()); }, 20s))
        << events();
  }
  // Outlives its block because the browser, tunnel and switch-off steps build their expected URLs
  // from it.
  std::string gateway;
  {
    SCOPED_TRACE("switch on");
    ASSERT_TRUE(pumpUntil([&] { return app.saw("shot " + shot("road-panel-on")); }, 30s))
        << events();
    EXPECT_EQ(sandbox.requests("/my/organizations/org-nordlicht/computers/register").size(), 1u);
    const std::vector<sb::RecordedRequest> updates =
        sandbox.requests("/my/computers/computer-1/update-computer");
    // Guards back() below, which is undefined on an empty vector. Several updates may have been
    // sent; the last one counts.
    ASSERT_FALSE(updates.empty());
    // The default is the opposite of the expected value, so a body without the field fails. The
    // check after switching off uses true for the same reason.
    EXPECT_EQ(nlohmann::json::parse(updates.back().body, nullptr, false).value("remoteDevEnabled",
                                                                               false),
              true)
        << updates.back().body;
    ASSERT_TRUE(pumpUntil(
        [&] { return !sandbox.requests("/computer-agent/computer-1/heartbeat").empty(); }, 30s));
    ASSERT_TRUE(pumpUntil([&] { return sandbox.tunnelHost().isConnected(computer); }, 30s));
    ASSERT_TRUE(testsupport::loopbackPortListening(9400));
    gateway = sandbox.gatewayUrl(computer);
    ASSERT_NE(portOf(gateway), 0) << gateway;
    // Noted at once, so the sweep checks this port even when a later step fails.
    sweep.ports.push_back(portOf(gateway));
  }

  std::vector<nlohmann::json> lines;
  // The first report of a step, or an empty object when the script printed none. Reading a field
  // then gives its default, and the comparison fails with a message instead of an exception.
  auto line = [&](const std::string& step) {
    for (const nlohmann::json& each : lines) {
      if (each.value("step", "") == step) return each;
    }
    return nlohmann::json::object();
  };
  std::string browserOutput;
  {
    SCOPED_TRACE("the agent in a real browser");
    // The profile folder is passed on the command line, and its path is what the sweep looks for
    // in /proc to find a browser left behind.
    platform::process::Command driver = platform::process::Command::program(
        {"node", driverFolder + "/road.mjs", "http://127.0.0.1:9400", "kompass",
         testsupport::testPath("E2E_SHOT_DIR"), (root / "browser-profile").string()});
    platform::process::RunOptions options;
    options.timeout = 60s;
    options.killGrace = 5s;
    platform::process::RunResult result =
        platform::runUntilComplete(platform::process::run(driver, options));
    browserOutput = result.stdoutText() + "\n" + result.stderrText();
    for (const std::string& text : result.stdoutLines) {
      // Parsing without exceptions turns a line that is not JSON into a discarded value, which is
      // no object and is dropped. The script may therefore print plain text between its reports.
      nlohmann::json parsed = nlohmann::json::parse(text, nullptr, false);
      if (parsed.is_object()) lines.push_back(parsed);
    }
    // Checked before the exit status, whose ASSERT would end the test without naming the step that
    // failed.
    for (const nlohmann::json& each : lines) {
      EXPECT_TRUE(each.value("ok", false)) << each.dump();
    }
    ASSERT_TRUE(result.status.success()) << browserOutput << "\n" << events();

    // The fake code-server's page for Kompass's folder, and the card's link to the gateway.
    const std::string url = line("code-server").value("url", "");
    EXPECT_EQ(url.rfind("http://127.0.0.1:9400/project/kompass/?folder=", 0), 0u) << url;
    // "?folder=" is 8 characters long; what follows is the folder, percent-decoded before the
    // comparison.
    EXPECT_EQ(platform::http::percentDecode(url.substr(url.find("?folder=") + 8)),
              folder.string());
    // The path is appended directly, so the gateway's URL has to end in a slash.
    EXPECT_EQ(line("start").value("openLink", ""), gateway + "project/kompass/");
    // The relay supplies code-server's cookie: the browser never holds it, and never met a 401.
    const nlohmann::json hygiene = line("hygiene");
    // Indexing a const JSON object with a missing key is undefined, so the field must be known to
    // exist before the loop reads it.
    ASSERT_TRUE(hygiene.contains("cookies")) << browserOutput;
    for (const auto& name : hygiene["cookies"]) EXPECT_NE(name, "code-server-session");
    EXPECT_EQ(hygiene.value("unauthorized", nlohmann::json::array()), nlohmann::json::array())
        << hygiene.dump();
  }
  {
    SCOPED_TRACE("through the tunnel");
    const std::string url = line("gateway").value("url", "");
    EXPECT_EQ(url.rfind(gateway + "project/kompass/?folder=", 0), 0u) << url;
    EXPECT_EQ(platform::http::percentDecode(url.substr(url.find("?folder=") + 8)),
              folder.string());
    // The page and both echoes went through the app's tunnel.
    const std::vector<nlohmann::ordered_json> messages = sandbox.tunnelMessages(computer);
    // A field that is missing, is no string or is not valid base64 decodes to "", so an odd
    // message fails to match instead of ending the test with an exception.
    const auto decoded = [](const nlohmann::ordered_json& message, const char* field) {
      return message.contains(field) && message[field].is_string()
                 ? platform::base64Decode(message[field].get<std::string>()).value_or("")
                 : std::string();
    };
    const std::vector<nlohmann::ordered_json> responses = ofType(messages, "http_response");
    // One matching answer is enough, since the page may cause other requests through the tunnel.
    EXPECT_TRUE(std::any_of(responses.begin(), responses.end(), [&](const auto& message) {
      return message.value("status", 0) == 200 &&
             decoded(message, "body").find("fake code-server") != std::string::npos;
    })) << responses.size() << " answers";
    EXPECT_FALSE(ofType(messages, "ws_open").empty());
    std::vector<std::string> frames;
    for (const auto& frame : ofType(messages, "ws_frame")) {
      frames.push_back(frame.value("opcode", "") + " " + decoded(frame, "payload"));
    }
    // The whole list is compared, so an extra, missing or reordered frame fails. The length 11 (7
    // for "binary " and 4 bytes) is needed because the payload holds a NUL, at which a plain C
    // string would end.
    EXPECT_EQ(frames, (std::vector<std::string>{"text road echo",
                                                std::string("binary \x00\x01\x80\xff", 11)}));
  }

  // One start of Kompass's code-server, whatever the page's polls did.
  std::vector<testsupport::ServedCodeServer> served = editors.servedCodeServers();
  // Makes served[0] below valid as well as proving the single start.
  ASSERT_EQ(served.size(), 1u);
  const auto bind = std::find(served[0].argv.begin(), served[0].argv.end(), "--bind-addr");
  ASSERT_NE(bind, served[0].argv.end());
  const int codeServerPort = std::atoi(bind[1].substr(bind[1].rfind(':') + 1).c_str());
  sweep.ports.push_back(codeServerPort);
  // Has to be read before switching off, because the process's /proc entry goes when it ends.
  const std::string sessionCookie = environmentOf(served[0].listenerPid, "HASHED_PASSWORD");
  EXPECT_FALSE(sessionCookie.empty());
  const std::string agentToken = sandbox.computerAgentToken("computer-1");

  {
    SCOPED_TRACE("switch off");
    // Lets the waiting script take its last picture and click the button that switches remote
    // development off.
    testsupport::writeFile(gate, "");
    ASSERT_TRUE(pumpUntil([&] { return app.saw("click id:local-remote-dev-activate") &&
                                       app.saw("shot " + shot("road-panel-running")); },
                          20s))
        << events();
    ASSERT_TRUE(pumpUntil([] { return !testsupport::loopbackPortListening(9400); }, 20s))
        << events();
    ASSERT_TRUE(pumpUntil(
        [&] {
          // Asked for afresh on each poll, as the update that switches off may arrive after the
          // first look.
          const auto updates = sandbox.requests("/my/computers/computer-1/update-computer");
          return !updates.empty() &&
                 nlohmann::json::parse(updates.back().body, nullptr, false)
                         .value("remoteDevEnabled", true) == false;
        },
        20s));
    for (const testsupport::ServedCodeServer& each : editors.servedCodeServers()) {
      // Waits for the group and not just one process, since the process that listens may be a
      // child of the one started.
      EXPECT_TRUE(testsupport::waitForGroupGone(each.pid, 20s)) << each.pid;
    }
    EXPECT_TRUE(pumpUntil([&] { return !testsupport::loopbackPortListening(codeServerPort); }, 20s));
    // Awaited before the request below, which could otherwise still be answered through the
    // tunnel.
    ASSERT_TRUE(pumpUntil([&] { return !sandbox.tunnelHost().isConnected(computer); }, 20s));
    // curl writes the body, then a newline and the status code. The expected "Tunnel
    // offline.\n502" is thus the gateway's own body, without a line end, and a 502.
    platform::process::Command curl = platform::process::Command::program(
        {"curl", "-sS", "-w", "\n%{http_code}", gateway + "project/kompass/"});
    platform::process::RunOptions options;
    options.timeout = 20s;
    const std::string answer =
        platform::runUntilComplete(platform::process::run(curl, options)).stdoutText();
    EXPECT_EQ(answer, "Tunnel offline.\n502");
  }

  // No secret in the app's log, the browser script's output or browser.log.
  {
    SCOPED_TRACE("no secret in the logs");
    const std::string credentials = readText(home / ".config/orvanta/workspace-git-credentials");
    const size_t start = credentials.find("glpat-");
    ASSERT_NE(start, std::string::npos) << credentials;
    // Cuts the token at the next colon, at sign or line end. In "user:glpat-abc@host" it starts at
    // 5 and the at sign is at 14, so 9 characters are taken: "glpat-abc".
    const std::string gitToken =
        credentials.substr(start, credentials.find_first_of(":@\n", start) - start);
    ASSERT_FALSE(agentToken.empty());
    const std::string appOutput = readText(appLog);
    // An empty log would pass the searches below without proving anything.
    EXPECT_FALSE(appOutput.empty());
    const std::string browserLog = readText(root / "browser.log");
    for (const auto& [name, secret] : {std::pair{"agent token", agentToken},
                                       std::pair{"git token", gitToken},
                                       std::pair{"session cookie", sessionCookie}}) {
      // Searching for an empty string succeeds at position 0 and would report a leak in each text;
      // an empty cookie has already failed its own check above.
      if (secret.empty()) continue;
      // Compares positions and prints the secret's name, so a failure does not itself write the
      // secret to the test's output.
      EXPECT_EQ(appOutput.find(secret), std::string::npos) << name << " in the app's log";
      EXPECT_EQ(browserOutput.find(secret), std::string::npos) << name << " in the browser's";
      EXPECT_EQ(browserLog.find(secret), std::string::npos) << name << " in browser.log";
    }
  }
  // Switching off ends remote development, not the app: it must still be running here, before the
  // sweep stops it.
  EXPECT_TRUE(app.running());
}

}  // namespace
