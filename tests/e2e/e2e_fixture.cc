#include "tests/e2e/e2e_fixture.h"

#include <glib.h>
#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/async/run_loop.h"
#include "tests/support/gtk_leak_suppressions.h"
#include "tests/support/test_paths.h"
#include "tests/support/tool_status_fixture.h"

namespace e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

uint16_t sandboxPort() {
  const std::string url = E2E_API_BASE_URL;
  const std::string prefix = "http://127.0.0.1:";
  if (url.rfind(prefix, 0) != 0) return 0;
  return static_cast<uint16_t>(std::atoi(url.c_str() + prefix.size()));
}

std::string readText(const fs::path& path) { return testsupport::readFile(path); }

// Turns the run loop until the command has ended, so a test can call it like an ordinary function;
// the limit is 120 s.
platform::process::RunResult runCommand(std::vector<std::string> argv) {
  platform::process::RunOptions options;
  options.timeout = 120s;
  return platform::runUntilComplete(
      platform::process::run(platform::process::Command::program(std::move(argv)), options));
}

std::string bundleVersion(const fs::path& bundle) {
  nlohmann::json version = nlohmann::json::parse(readText(bundle / "data/version.json"));
  // A missing "version" gives an empty string, but a file that is not valid JSON throws.
  return version.value("version", "");
}

// Goes through text to get from the plain JSON type to the ordered one. The version is that of the
// default bundle, also when an App is started from another one.
nlohmann::ordered_json toolStatusCache(const nlohmann::json& tools) {
  return testsupport::toolStatusCacheEntry(nlohmann::ordered_json::parse(tools.dump()),
                                           bundleVersion(testsupport::testPath("E2E_BUNDLE_DIR")));
}

void addPackageManagerStubs(testsupport::StubCommands& tools) {
  testsupport::StubBehaviour brew;
  brew.stdout = "Homebrew 4.4.0\n";
  tools.add("brew", brew);
  testsupport::StubBehaviour asdf;
  asdf.stdout = "v0.16.0\n";
  asdf.answers["plugin list"] = {"flutter\njava\nnodejs\npython\n", 0};
  tools.add("asdf", asdf);
  testsupport::StubBehaviour orv;
  orv.stdout = "orv 1.4.0\n";
  tools.add("orv", orv);
}

App::App(const fs::path& root, const std::string& theme, const std::string& shots,
         const std::string& click, std::vector<std::string> args,
         const testsupport::ChildProcess::Environment& extra, fs::path bundle,
         const std::string& script, const fs::path& output)
    : events_(root / ("events-" + std::to_string(++starts_) + ".log")) {
  // The events file is numbered by starts_, so an app started again on the same root finds its
  // earlier data but does not mix its events with those of the run before.
  testsupport::ChildProcess::Environment env = {
      {"HOME", (root / "home").string()},
      {"XDG_DATA_HOME", (root / "data").string()},
      {"XDG_CONFIG_HOME", (root / "config").string()},
      {"XDG_CACHE_HOME", (root / "cache").string()},
      // No session bus: no keyring (the tokens go to the settings file), no portal.
      {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (root / "no-bus").string()},
      {"NO_AT_BRIDGE", "1"},
      {"LANGUAGE", "en"},
      {"LANG", "en_US.UTF-8"},
      {"ORVANTA_THEME", theme},
      {"GTK_MODULES", testsupport::testPath("E2E_PROBE_MODULE")},
      {"E2E_PROBE_EVENTS", events_.string()},
      {"E2E_PROBE_SHOTS", shots},
      {"E2E_PROBE_CLICK", click},
      {"E2E_PROBE_SCRIPT", script},
      {"LSAN_OPTIONS", "suppressions=" + (root / "lsan.supp").string()},
  };
  // Applied last, so a test can replace any of the values above.
  for (const auto& [name, value] : extra) env[name] = value;
  // Must be written before the child starts, as LSAN_OPTIONS already names it. The temporary
  // stream closes, and so flushes, at the end of this statement.
  std::ofstream(root / "lsan.supp") << testsupport::kGtkLeakSuppressions;
  if (bundle.empty()) bundle = testsupport::testPath("E2E_BUNDLE_DIR");
  std::vector<std::string> argv{(bundle / "orvanta_app").string()};
  argv.insert(argv.end(), args.begin(), args.end());
  process_ = std::make_unique<testsupport::ChildProcess>(argv, env, output);
}

App::~App() {
  // Stopping comes first, so that messages logged while the app shuts down are read too.
  process_->stop(SIGTERM);
  std::string lines;
  for (const std::string& line : toolkitMessages()) lines += "\n  " + line;
  if (!lines.empty()) {
    ADD_FAILURE() << "The app logged warnings or criticals of the toolkit (the known messages of "
                     "the platform are in tests/support/toolkit_messages.h):"
                  << lines;
  }
}

std::vector<std::string> App::toolkitMessages() const {
  std::vector<std::string> messages;
  for (const std::string& line : events()) {
    // The prefix is four characters long and is cut off: "log Gtk-WARNING" becomes "Gtk-WARNING".
    if (line.rfind("log ", 0) == 0) messages.push_back(line.substr(4));
  }
  return messages;
}

std::vector<std::string> App::events() const {
  std::vector<std::string> lines;
  // Reads the file anew on each call, so a polling test sees the lines added since.
  std::stringstream in(readText(events_));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string App::eventLog() const { return readText(events_); }

bool App::saw(const std::string& line) const {
  for (const auto& l : events()) {
    if (l == line) return true;
  }
  return false;
}

bool App::showing(const std::string& key) const {
  bool visible = false;
  // The last matching line decides: "+a", "-a", "+a" means showing, and a key that never appeared
  // is not showing.
  for (const auto& l : events()) {
    if (l == "+" + key) visible = true;
    if (l == "-" + key) visible = false;
  }
  return visible;
}

void EndToEndTest::SetUp() {
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no display";
  port = sandboxPort();
  ASSERT_NE(port, 0) << "configure the build with -DORVANTA_API_BASE_URL=http://127.0.0.1:<port>"
                     << " (now " << E2E_API_BASE_URL << ")";
  ASSERT_NO_THROW(sandbox.start(port)) << "port " << port << " is taken";
  fs::create_directories(testsupport::testPath("E2E_SHOT_DIR"));
  installBrowser();
}

// GoogleTest calls this after a skipped or failed SetUp as well, so stop() can meet a sandbox that
// was never started.
void EndToEndTest::TearDown() { sandbox.stop(); }

void EndToEndTest::installBrowser() {
  // Stands in for a browser: it appends the URL to browser.log, then fetches it with curl,
  // following redirects and dropping the page. The log is written first, so it has the URL even if
  // the fetch fails.
  const fs::path script = root / "bin/browser.sh";
  testsupport::writeFile(script, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" +
                                     (root / "browser.log").string() +
                                     "'\nexec curl -s -L -o /dev/null --max-time 20 \"$1\"\n");
  fs::permissions(script, fs::perms::owner_all);
  // The data and config directories are the ones App passes as XDG_DATA_HOME and XDG_CONFIG_HOME,
  // which is how the child comes to find this handler for http and https.
  testsupport::writeFile(
      root / "data/applications/e2e-browser.desktop",
      "[Desktop Entry]\nType=Application\nName=E2E browser\nExec=" + script.string() +
          " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n");
  testsupport::writeFile(root / "config/mimeapps.list",
                         "[Default Applications]\nx-scheme-handler/http=e2e-browser.desktop\n"
                         "x-scheme-handler/https=e2e-browser.desktop\n");
}

bool EndToEndTest::pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  // The app is another process, and its writes to a file wake nothing here. This empty timer wakes
  // the loop every 20 ms so that done is asked again.
  guint tick = g_timeout_add(
      20, [](gpointer) { return gboolean(G_SOURCE_CONTINUE); }, nullptr);
  bool result = platform::pumpUntil(done, timeout);
  // The timer asks to continue each time, so it would run on after the wait if it were not
  // removed.
  g_source_remove(tick);
  return result;
}

void EndToEndTest::storeAdaSession(const nlohmann::json& more) {
  nlohmann::json preferences{
      {"orvanta_access_token",
       sandbox.issueAccessToken("user-ada",
                                std::chrono::system_clock::now() + std::chrono::hours(1))},
      {"orvanta_refresh_token", sandbox.issueRefreshToken("user-ada")},
      {"orvanta_session_type", "oidc"}};
  // Entries in more win over the defaults above, so a test can swap a token or add further
  // settings.
  preferences.update(more);
  testsupport::writeFile(root / "data/de.quendel.orvanta_app/shared_preferences.json",
                         preferences.dump());
}

std::string EndToEndTest::shot(const std::string& name) const {
  return (fs::path(testsupport::testPath("E2E_SHOT_DIR")) / (name + ".png")).string();
}

}  // namespace e2e
