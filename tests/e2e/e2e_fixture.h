#pragma once

// The end-to-end harness: the real bundle (orvanta_app + lib/liborvanta_app_core.so) under Xvfb
// with a temporary HOME, XDG_DATA_HOME and XDG_CONFIG_HOME, against the sandbox on the loopback
// port the build's ORVANTA_API_BASE_URL names. The desktop's browser is a recording handler
// script for x-scheme-handler/http that follows the authorization URL and its redirect to the
// app's listener with curl. The app is watched and driven through the e2e_probe GTK module.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/process/process.h"
#include "tests/support/child_process.h"
#include "tests/support/stub_commands.h"
#include "tests/support/temp_dir.h"
#include "tools/sandbox/sandbox.h"

namespace e2e {

// The port of the build's API base URL when it is http://127.0.0.1:<port>, else 0.
uint16_t sandboxPort();

// The whole text of `path` ("" when it cannot be read).
std::string readText(const std::filesystem::path& path);

// Runs a command to its end (two minutes at most).
platform::process::RunResult runCommand(std::vector<std::string> argv);

// The bundle's version from its data/version.json.
std::string bundleVersion(const std::filesystem::path& bundle);

// A tool-status cache of `tools` saved under the bundle's version: the main window shows them
// without a first-run check.
nlohmann::ordered_json toolStatusCache(const nlohmann::json& tools);

// The package managers the quiet tool check after switching remote development on asks (brew,
// asdf with its plugins, orv), added to `tools` as they answer on a set-up computer.
void addPackageManagerStubs(testsupport::StubCommands& tools);

// One start of the bundle with the probe loaded. Its end fails the case for each warning or
// critical of GLib, GTK or a library under them that the app logged (the probe's "log" lines),
// unless the test took them.
class App {
 public:
  // `args` go to the app; `extra` adds to (or overrides) its environment; `bundle` is the folder
  // of the orvanta_app to start (the build's bundle when empty); `script` is the probe's ordered
  // script (steps of waits, clicks and pictures); the app's stdout and stderr go to `output` when
  // given.
  App(const std::filesystem::path& root, const std::string& theme, const std::string& shots,
      const std::string& click, std::vector<std::string> args = {},
      const testsupport::ChildProcess::Environment& extra = {}, std::filesystem::path bundle = {},
      const std::string& script = {}, const std::filesystem::path& output = {});
  ~App();

  // The exit code once the app has ended within `timeout`.
  std::optional<int> waitForExit(std::chrono::milliseconds timeout) {
    return process_->waitForExit(timeout);
  }
  // Ends the app with `signal` and waits for it.
  void stop(int signal) { process_->stop(signal); }

  // The probe's lines so far.
  std::vector<std::string> events() const;
  // The same, a line each, all of them: for a failure's message.
  std::string eventLog() const;
  bool saw(const std::string& line) const;
  // Whether `key` is visible now (its last change was "+").
  bool showing(const std::string& key) const;
  bool running() { return !process_->waitForExit(std::chrono::milliseconds(0)).has_value(); }

 private:
  // The toolkit's warnings and criticals the app logged so far, as "<domain>-<LEVEL>: <message>"
  // (the app's end fails the case with them).
  std::vector<std::string> toolkitMessages() const;

  static inline int starts_ = 0;
  std::filesystem::path events_;
  std::unique_ptr<testsupport::ChildProcess> process_;
};

class EndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The desktop's browser for http: records the URL, then follows it and its redirects.
  void installBrowser();

  // Runs the main loop (the sandbox) until `done` holds; the app's files are looked at every
  // 20 ms, since nothing in this process wakes the loop when they change.
  bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);

  // Ada's session (an hour left) in the app's settings file, with the entries of `more`.
  void storeAdaSession(const nlohmann::json& more = nlohmann::json::object());

  // The path of the picture `name` in the build's picture folder.
  std::string shot(const std::string& name) const;

  testsupport::TempDir root;
  orvanta::sandbox::Sandbox sandbox;
  uint16_t port = 0;
};

}  // namespace e2e
