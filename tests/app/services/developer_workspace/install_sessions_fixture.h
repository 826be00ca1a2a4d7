#pragma once

// A fixture for the install and removal sessions and the script runner: the developer workspace
// fixture (temporary HOME, a PATH of stub commands only, so no sudo or pkexec of this machine is
// ever found), a temporary folder of its own for the elevated scripts, step lists and extension
// results from tables, and a recorder of a session's events.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/services/developer_workspace/developer_workspace_service.h"
#include "platform/async/run_loop.h"
#include "tests/app/services/developer_workspace/developer_workspace_fixture.h"

namespace orvanta {

// Reaches the private runners of the service.
class InstallSessionsTestPeer {
 public:
  using S = DeveloperWorkspaceService;
  static platform::Future<int> runShellScript(S& s, std::string script, ScriptLineCallback onLine,
                                              ScriptProcessStartedCallback onProcessStarted = {}) {
    return s.runShellScript(std::move(script), std::move(onLine), std::move(onProcessStarted));
  }
  static platform::Future<int> runLinuxPrivilegedInstallStep(
      S& s, std::string label, std::string script, ScriptLineCallback onLine,
      ScriptProcessStartedCallback onProcessStarted = {}) {
    return s.runLinuxPrivilegedInstallStep(std::move(label), std::move(script), std::move(onLine),
                                           std::move(onProcessStarted));
  }
  static ElevationEnvironment elevationEnvironment(const S& s) { return s.elevationEnvironment(); }
};

namespace testing_support {

using namespace std::chrono_literals;

// "<state> <message>" of an event, e.g. "running Starte: Git installieren".
std::string describe(const ToolInstallProgress& event);

// Listens to a session's stream and keeps its events.
class SessionEvents {
 public:
  explicit SessionEvents(ToolInstallSession session, bool listenNow = true);

  void listen();
  // Pumps the main loop until the stream ended (or `timeout`); whether it did.
  bool waitForEnd(std::chrono::milliseconds timeout = 30s);
  // Pumps until there are more than `count` events (or `timeout`).
  bool waitForMoreThan(size_t count, std::chrono::milliseconds timeout = 10s);
  // Pumps until an event with this message came.
  bool waitForMessage(const std::string& message, std::chrono::milliseconds timeout = 10s);
  std::vector<std::string> described() const;

  ToolInstallSession session;
  std::vector<ToolInstallProgress> events;
  bool ended = false;
  bool endedWithError = false;

 private:
  platform::Subscription subscription_;
};

class InstallSessionsFixture : public DeveloperWorkspaceFixture {
 public:
  InstallSessionsFixture();
  ~InstallSessionsFixture() override;

  // The fixture's options with the step tables and the extension stand-in below.
  DeveloperWorkspaceOptions sessionOptions();
  DeveloperWorkspaceService& makeSessionService();

  // `text` with "@DIR@" replaced by the fixture's folder.
  std::string inDir(std::string text) const;
  // The lines of a file (none when it is missing).
  std::vector<std::string> fileLines(const fs::path& path) const;
  // Pumps the main loop, looking at `done` at least every few milliseconds, until it holds.
  bool pollUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);
  // Pumps until `path` holds at least `count` lines.
  bool waitForLines(const fs::path& path, size_t count, std::chrono::milliseconds timeout = 10s);
  // Pumps until none of the processes is alive (zombies count as gone).
  bool waitForGone(const std::vector<pid_t>& pids, std::chrono::milliseconds timeout);
  // What is left in the elevated scripts' folder.
  std::vector<std::string> temporaryFiles() const;

  // Runs a script through the runner; its lines and exit code.
  struct ScriptRun {
    int exitCode = 0;
    std::vector<std::string> lines;
  };
  ScriptRun runScript(const std::string& script, ScriptProcessStartedCallback started = {});
  ScriptRun runPrivileged(const std::string& label, const std::string& script);

  // A stub brew at ~/.linuxbrew/bin/brew whose "shellenv" prepends its folder to PATH and exports
  // `exports`, and whose "--version" prints "Homebrew 4.4.0".
  void addLinuxbrew(const std::string& exports = "");

  fs::path tmp;  // TMPDIR of the service
  std::map<std::string, std::vector<InstallStep>> installSteps;
  std::map<std::string, std::vector<InstallStep>> removalSteps;
  // Set: the resolvers fail with it.
  std::optional<std::string> resolverError;
  // Set: installation steps wait for this promise.
  std::optional<platform::Promise<std::vector<InstallStep>>> heldSteps;

  // The extension stand-in: sends `extensionLines`, then yields `extensionResults`, or waits for
  // `heldExtension` when set.
  std::vector<std::string> extensionLines;
  std::vector<std::string> extensionResults;
  std::optional<platform::Promise<std::vector<std::string>>> heldExtension;
  std::vector<std::vector<std::string>> extensionCalls;  // the editors of each call
  ScriptLineCallback extensionOnLine;
  std::function<bool()> extensionShouldCancel;
  std::chrono::milliseconds killGrace = InstallSessionOptions::kDefaultKillGrace;
};

}  // namespace testing_support
}  // namespace orvanta
