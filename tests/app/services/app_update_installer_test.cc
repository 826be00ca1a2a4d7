// The self-update's installer with real bash and the stub kit first on PATH: sudo or pkexec run
// only the temporary script (its start marker and apt-get), the wrapper relaunches the app from
// the install folder given, as the user, and the app ends 700 ms after the script started.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/services/app_update_service.h"
#include "platform/async/run_loop.h"
#include "platform/util/sha256.h"
#include "tests/support/scoped_env.h"
#include "tests/support/stub_commands.h"
#include "tests/support/temp_dir.h"
#include "tools/sandbox/sandbox.h"

namespace orvanta {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The one name is the file in the releases folder, the last part of the asset's URL and the
// asset's file name, so the sandbox can serve what the asset asks for.
constexpr char kPackageName[] = "orvanta-app_2.0.0-5_amd64.deb";

// Leaves out the byte counts, so that follow() can fold a run of downloading events into one and
// the tests can compare whole lists. A failure keeps its message, as in "failed: Installer failed
// with exit code 126."
std::string describe(const AppUpdateProgress& event) {
  switch (event.state) {
    case AppUpdateState::downloading:
      return "downloading";
    case AppUpdateState::verifying:
      return "verifying";
    case AppUpdateState::installing:
      return "installing";
    case AppUpdateState::failed:
      return "failed: " + event.message.value_or("");
  }
  return "?";
}

// Reads the stream until it yields no event. The session is taken by value, so it lives in the
// coroutine's frame across each co_await, whatever becomes of the caller's temporary.
platform::Future<std::vector<std::string>> follow(AppUpdateSession session, bool cancelInstalling) {
  std::vector<std::string> events;
  for (;;) {
    std::optional<AppUpdateProgress> event = co_await session.stream.next();
    if (!event) break;
    std::string text = describe(*event);
    // Downloading events collapse into one.
    if (events.empty() || events.back() != text) events.push_back(text);
    // The loop goes on after the cancel, so a failed event brought about by it would show up in
    // the list.
    if (cancelInstalling && event->state == AppUpdateState::installing) session.cancel();
  }
  co_return events;
}

// Waits, running the loop, until `condition` holds or `limit` passes; whether it holds.
bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit = 10s) {
  auto end = std::chrono::steady_clock::now() + limit;
  // The condition is tested before the clock: one that already holds succeeds even with a limit of
  // zero, and it gets a last look after the final delay.
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    platform::runUntilComplete(platform::delay(20ms));
  }
  return true;
}

struct Elevation {
  std::optional<bool> sudo;        // none: no sudo; else passwordless or not
  bool pkexec = false;
  // Looked at only when pkexec is true. With 126 the update is expected to end in "Installer
  // failed with exit code 126."
  std::optional<int> pkexecRefuses;
};

// Runs whole updates: the sandbox serves the package, a real service downloads it and starts the
// installer, and the stubs record who was called with what. The constructor puts only the
// installed app in place, so a test adds its elevation and apt-get before update(). The exit
// callback notes the code instead of ending the process, which lets the test look on afterwards.
class AppUpdateInstallerTest : public ::testing::Test {
 public:
  AppUpdateInstallerTest()
      : stubs(dir / "bin", dir / "calls"), display("DISPLAY", ":42"), package("a package\n") {
    fs::create_directories(releases);
    fs::create_directories(temporary);
    testsupport::writeFile(releases / kPackageName, package);
    sandbox::SandboxOptions options;
    options.releasesDirectory = releases.string();
    sandbox = std::make_unique<sandbox::Sandbox>(options);
    sandbox->start();
    asset.platform = "linux";
    asset.arch = "x64";
    asset.installerType = AppUpdateInstallerType::deb;
    asset.fileName = kPackageName;
    asset.url = sandbox->baseUrl() + "/homepage/downloads/" + kPackageName;
    // Digest and size come from the very string that was written to the releases folder, so the
    // download passes its check. Nothing unpacks the package, so a line of text will do.
    asset.sha256 = platform::sha256Hex(package);
    asset.sizeBytes = static_cast<std::int64_t>(package.size());
    // The installed app notes who it runs as, and when, after apt-get noted its time.
    testsupport::StubBehaviour app;
    app.recordEnvironment = true;
    // The user id is written first, so once app-time exists, app-uid is complete. The time is in
    // nanoseconds since 1970.
    app.then = "id -u > " + (dir / "app-uid").string() + "; date +%s%N > " +
               (dir / "app-time").string();
    // The stub lies in the install folder and not in the one on PATH, so a recorded call shows
    // that the relaunch used the folder given in the options.
    stubs.addAt(install / "orvanta_app", "orvanta_app", app);
  }
  ~AppUpdateInstallerTest() override { sandbox->stop(); }

  // The stub keeps the content of the package it was given, since the download folder may be
  // deleted before the test reads it. The time is written before the exit, so a failing apt-get
  // leaves one too.
  void addAptGet(int exitCode) {
    testsupport::StubBehaviour apt;
    apt.recordLastArgumentFile = true;
    apt.then = "date +%s%N > " + (dir / "apt-time").string() + "; exit " + std::to_string(exitCode);
    stubs.add("apt-get", apt);
  }
  void addElevation(const Elevation& elevation) {
    if (elevation.sudo) stubs.addSudo(*elevation.sudo);
    if (elevation.pkexec) stubs.addPkexec(elevation.pkexecRefuses);
  }

  // The service ends with this function. What the tests wait for afterwards, the relaunch and the
  // clean-up, therefore has to come about without it.
  std::vector<std::string> update(bool cancelInstalling = false) {
    AppUpdateOptions options;
    options.installDirectory = install.string();
    options.temporaryDirectory = temporary.string();
    // Only the stubs and the system's own tools: no real sudo or pkexec.
    options.elevation.environment["PATH"] = stubs.folder().string() + ":/usr/bin:/bin";
    AppUpdateService service(
        platform::http::Client(),
        [this](int code) {
          exits.push_back(code);
          // Counted at the moment of the exit: a count taken later could include an apt-get call
          // made after the app had ended.
          aptCallsAtExit = stubs.calls("apt-get").size();
        },
        options);
    return platform::runUntilComplete(follow(service.install(asset), cancelInstalling));
  }

  std::vector<fs::path> entries(const std::string& prefix) const {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(temporary)) {
      // rfind with position 0 can match only at the start of the name, so a result of 0 means that
      // the name begins with the prefix.
      if (entry.path().filename().string().rfind(prefix, 0) == 0) found.push_back(entry.path());
    }
    return found;
  }
  // The two prefixes part after "orvanta-app-" ("linux-update-" and "update-"), so neither list
  // takes in entries of the other.
  std::vector<fs::path> scripts() const { return entries("orvanta-app-linux-update-"); }
  std::vector<fs::path> folders() const { return entries("orvanta-app-update-"); }

  // Declared first because the paths and stubs below are built from it; members are destroyed in
  // reverse, so it also goes last.
  testsupport::TempDir dir;
  fs::path releases = dir / "releases";
  fs::path temporary = dir / "tmp";
  fs::path install = dir / "install";
  testsupport::StubCommands stubs;
  testsupport::ScopedEnv display;
  std::string package;
  std::unique_ptr<sandbox::Sandbox> sandbox;
  RemoteAppUpdateAsset asset;
  std::vector<int> exits;
  size_t aptCallsAtExit = 0;
};

// The script elevated for `file`: the start marker, then apt-get.
std::string expectedScript(const std::string& file) {
  // The marker lies beside the package. For "/t/x/p.deb" the second line is ": >
  // '/t/x/installer-started'", which creates an empty file; under set -e a failure there ends the
  // script before apt-get.
  std::string folder = fs::path(file).parent_path().string();
  return "set -euo pipefail\n: > '" + folder + "/installer-started'\n" +
         "DEBIAN_FRONTEND=noninteractive apt-get install -y '" + file + "'\n";
}

TEST_F(AppUpdateInstallerTest, PasswordlessSudoInstallsAndTheAppComesBackAsTheUser) {
  addElevation({.sudo = true});
  addAptGet(0);
  EXPECT_EQ(update(), (std::vector<std::string>{"downloading", "verifying", "installing"}));
  EXPECT_EQ(exits, std::vector<int>{0});
  // The end came after the script started (apt-get runs right after the marker).
  EXPECT_EQ(aptCallsAtExit, 1u);

  std::vector<testsupport::StubCall> sudo = stubs.calls("sudo");
  // The first call asks whether sudo works without a password, the second runs the script.
  ASSERT_EQ(sudo.size(), 2u);
  EXPECT_EQ(sudo[0].argv, (std::vector<std::string>{"-n", "-v"}));
  ASSERT_EQ(sudo[1].argv.size(), 3u);
  EXPECT_EQ(sudo[1].argv[0], "-n");
  EXPECT_EQ(sudo[1].argv[1], "/bin/bash");
  EXPECT_EQ(fs::path(sudo[1].argv[2]).parent_path(), temporary);
  std::vector<testsupport::StubCall> apt = stubs.calls("apt-get");
  ASSERT_EQ(apt.size(), 1u);
  ASSERT_EQ(apt[0].argv.size(), 3u);
  EXPECT_EQ(apt[0].argv[0], "install");
  EXPECT_EQ(apt[0].argv[1], "-y");
  EXPECT_EQ(fs::path(apt[0].argv[2]).filename(), kPackageName);
  ASSERT_TRUE(apt[0].file.has_value());
  EXPECT_EQ(platform::sha256Hex(*apt[0].file), asset.sha256);
  // Root runs the marker and apt-get, nothing else: no relaunch.
  ASSERT_TRUE(sudo[1].file.has_value());
  EXPECT_EQ(*sudo[1].file, expectedScript(apt[0].argv[2]));

  ASSERT_TRUE(stubs.waitForCalls("orvanta_app", 1, 10s));
  // The app's note and the removal of the folder may come in either order, so both are awaited
  // before the files are read.
  ASSERT_TRUE(waitFor([&] { return fs::exists(dir / "app-time") && folders().empty(); }));
  std::vector<testsupport::StubCall> app = stubs.calls("orvanta_app");
  ASSERT_EQ(app.size(), 1u);
  EXPECT_TRUE(app[0].argv.empty());
  EXPECT_EQ(app[0].environment["HOME"], std::getenv("HOME"));
  EXPECT_EQ(app[0].environment["DISPLAY"], ":42");
  EXPECT_EQ(testsupport::readFile(dir / "app-uid"), std::to_string(getuid()) + "\n");
  // A later time shows that the relaunch waited for apt-get. stoll stops at the newline, and the
  // present nanosecond count, about 1.7e18, fits into 64 bits.
  EXPECT_GT(std::stoll(testsupport::readFile(dir / "app-time")),
            std::stoll(testsupport::readFile(dir / "apt-time")));
  EXPECT_TRUE(scripts().empty());
}

TEST_F(AppUpdateInstallerTest, PkexecRunsTheScriptFromAPrivateFile) {
  // A sudo that is there but wants a password must not be chosen; pkexec takes over.
  addElevation({.sudo = false, .pkexec = true});
  addAptGet(0);
  EXPECT_EQ(update(), (std::vector<std::string>{"downloading", "verifying", "installing"}));
  EXPECT_EQ(exits, std::vector<int>{0});
  std::vector<testsupport::StubCall> pkexec = stubs.calls("pkexec");
  ASSERT_EQ(pkexec.size(), 1u);
  ASSERT_EQ(pkexec[0].argv.size(), 2u);
  EXPECT_EQ(pkexec[0].argv[0], "/bin/bash");
  // Only the owner may read or write the script, so no other ordinary user can change what root is
  // about to run.
  EXPECT_EQ(pkexec[0].fileMode, "600");
  EXPECT_EQ(fs::path(pkexec[0].argv[1]).filename().string().rfind("orvanta-app-linux-update-", 0),
            0u);
  ASSERT_TRUE(stubs.waitForCalls("orvanta_app", 1, 10s));
  ASSERT_TRUE(waitFor([&] { return folders().empty(); }));
  EXPECT_FALSE(fs::exists(pkexec[0].argv[1]));
}

// The cases fall into two kinds. Where the script never starts, a failed event arrives and the app
// stays open. Where apt-get fails, the marker has been written already, so the events look like a
// success and the app ends with 0.
TEST_F(AppUpdateInstallerTest, FailuresLeaveTheAppRunningOrStartNothing) {
  struct Case {
    const char* name;
    Elevation elevation;
    int aptExit;
    std::vector<std::string> events;
    // Empty means that the app is to keep running.
    std::vector<int> exits;
    size_t aptCalls;
  };
  const std::vector<std::string> started{"downloading", "verifying", "installing"};
  const Case cases[] = {
      {"PkexecDeclined", {.sudo = false, .pkexec = true, .pkexecRefuses = 126}, 0,
       {"downloading", "verifying", "installing", "failed: Installer failed with exit code 126."},
       {}, 0},
      {"AptGetFails", {.sudo = true}, 100, started, {0}, 1},
      {"NoElevation", {.sudo = false}, 0,
       {"downloading", "verifying", "installing", "failed: pkexec or passwordless sudo is required."},
       {}, 0},
      {"NoSudoAtAll", {}, 0,
       {"downloading", "verifying", "installing", "failed: pkexec or passwordless sudo is required."},
       {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    addElevation(c.elevation);
    addAptGet(c.aptExit);
    EXPECT_EQ(update(), c.events);
    EXPECT_EQ(exits, c.exits);
    // The wrapper (when one ran) is done once its script is gone.
    ASSERT_TRUE(waitFor([&] { return scripts().empty(); }));
    for (const fs::path& folder : folders()) {
      // An exit file is demanded only where the script ran, here in AptGetFails.
      if (fs::exists(folder / AppUpdateService::kExitFile)) continue;
      if (!c.exits.empty() || c.aptCalls > 0) ADD_FAILURE() << "no exit code in " << folder;
    }
    EXPECT_EQ(stubs.calls("apt-get").size(), c.aptCalls);
    EXPECT_TRUE(stubs.calls("orvanta_app").empty());
    // The download folder stays (for its deletion later) after a failure.
    EXPECT_EQ(folders().size(), 1u);
    // The cases share one fixture, so each must clear up after itself: the pkexec stub of
    // PkexecDeclined would otherwise still be on PATH in NoElevation, and old call records would
    // spoil the counts.
    fs::remove_all(stubs.folder());
    fs::remove_all(dir / "calls");
    for (const fs::path& folder : folders()) fs::remove_all(folder);
    exits.clear();
    // Comes after the removal, since it uses the same two folders. The app is then added again,
    // without its notes, which no case here reads.
    stubs = testsupport::StubCommands(dir / "bin", dir / "calls");
    testsupport::StubBehaviour app;
    app.recordEnvironment = true;
    stubs.addAt(install / "orvanta_app", "orvanta_app", app);
  }
}

// By the installing event a cancel is too late: no failed event follows, the app ends with 0 and
// comes back.
TEST_F(AppUpdateInstallerTest, ACancelWhileInstallingChangesNothing) {
  addElevation({.sudo = true});
  addAptGet(0);
  EXPECT_EQ(update(true), (std::vector<std::string>{"downloading", "verifying", "installing"}));
  EXPECT_EQ(exits, std::vector<int>{0});
  ASSERT_TRUE(stubs.waitForCalls("orvanta_app", 1, 10s));
  ASSERT_TRUE(waitFor([&] { return folders().empty(); }));
}

}  // namespace
}  // namespace orvanta
