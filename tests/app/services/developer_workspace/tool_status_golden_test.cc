// The statuses of one whole catalogue, printed by the golden program for fixture computers and
// compared byte for byte with the files in goldens/. The fixture root holds the fixed absolute
// paths (so this machine's /usr/bin never answers) and the fixture HOME; PATH names fixture
// folders only, and the program prints the root as "$ROOT".
//
// To write the files anew after a deliberate change, run this test with
// ORVANTA_UPDATE_GOLDENS=1, for example
//   ORVANTA_UPDATE_GOLDENS=1 build-test/tests/app/services/app_tool_catalog_test
//       --gtest_filter='*ToolStatusGolden*'
// (one command line), and review the diff of goldens/ before committing it.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <ostream>
#include <optional>
#include <string>
#include <vector>

#include "platform/async/run_loop.h"
#include "platform/process/process.h"
#include "platform/process/which.h"
#include "tests/support/stub_commands.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_paths.h"

namespace {

namespace fs = std::filesystem;
using testsupport::StubAnswer;
using testsupport::StubBehaviour;
using testsupport::StubCommands;

// A fixture computer: root R with R/home as HOME and R/bin as PATH.
struct Computer {
  explicit Computer(const fs::path& base)
      : root(base), home(base / "home"), bin(base / "bin"), stubs(base / "bin", base / "calls") {
    fs::create_directories(home);
    environment = {{"HOME", home.string()},
                   {"PATH", bin.string()},
                   {"SHELL", std::string("/bin/bash")},
                   {"GOPATH", std::nullopt},
                   {"ASDF_DATA_DIR", std::nullopt},
                   {"ANDROID_HOME", std::nullopt},
                   {"ANDROID_SDK_ROOT", std::nullopt},
                   {"USERPROFILE", std::nullopt}};
  }

  // A stub at the root's `absolute` path.
  fs::path fixed(const std::string& absolute, const std::string& name, StubBehaviour behaviour = {}) {
    return stubs.addAt(root.string() + absolute, name, behaviour);
  }
  fs::path inHome(const std::string& relative, const std::string& name,
                  StubBehaviour behaviour = {}) {
    return stubs.addAt(home / relative, name, behaviour);
  }
  void write(const fs::path& path, const std::string& text) { testsupport::writeFile(path, text); }
  // The machine's own git, linked in at the root's /usr/bin/git.
  void linkRealGit() {
    std::optional<std::string> git = platform::process::which("git");
    ASSERT_TRUE(git) << "git is needed for these tests";
    fs::create_directories(root / "usr/bin");
    fs::create_symlink(*git, root / "usr/bin/git");
  }
  void identity(const std::string& name, const std::string& email) {
    write(home / ".config/orvanta/workspace-git.config",
          "[user]\n\tname = " + name + "\n\temail = " + email + "\n");
  }
  // The desktop apps, placed where a lookup would find them: never present on Linux, never
  // started.
  void desktopApps() {
    stubs.add("claude-desktop");
    stubs.add("codex-desktop");
  }

  fs::path root, home, bin;
  StubCommands stubs;
  std::map<std::string, std::optional<std::string>> environment;
  std::vector<std::string> arguments;
};

StubBehaviour prints(std::string text) {
  StubBehaviour behaviour;
  behaviour.stdout = std::move(text);
  return behaviour;
}

// asdf answering its version, its plugin list and the versions of two plugins.
StubBehaviour asdfWithPlugins() {
  StubBehaviour behaviour;
  behaviour.answers = {
      {"--version", {.stdout = "v0.16.7\n"}},
      {"plugin list", {.stdout = "nodejs\njava https://github.com/halcyon/asdf-java.git\n"}},
      {"list nodejs", {.stdout = "  20.11.1\n *22.3.0\n"}},
      {"list java", {.stdout = "  temurin-21.0.2+13.0.LTS\n"}},
  };
  return behaviour;
}

struct Scenario {
  const char* name;
  std::function<void(Computer&)> setUp;
};

void PrintTo(const Scenario& scenario, std::ostream* out) { *out << scenario.name; }

const Scenario kScenarios[] = {
    {"nothing-installed", [](Computer& c) { c.desktopApps(); }},
    {"everything",
     [](Computer& c) {
       c.desktopApps();
       // idea is found through snap and not started for its version.
       c.fixed("/snap/bin/intellij-idea-ultimate", "idea");
       c.linkRealGit();
       c.identity("Erika Mustermann", "erika@example.org");
       c.fixed("/home/linuxbrew/.linuxbrew/bin/brew", "brew",
               prints("Homebrew 4.4.15\nHomebrew/homebrew-core (git revision 5c1d)\n"));
       c.inHome(".asdf/bin/asdf", "asdf", asdfWithPlugins());
       c.inHome(".local/bin/orv", "orv", prints("orv version 1.8.2 (linux/amd64)\n"));
       c.write(c.home / ".bash_profile", "export PATH=\"$HOME/.local/bin:$PATH\"\n");
       c.write(c.home / ".bashrc", "export PATH=\"${ASDF_DATA_DIR:-$HOME/.asdf}/shims:$PATH\"\n");
       c.inHome(".docker/bin/docker", "docker", prints("Docker version 27.3.1, build ce12230\r\n"));
       c.stubs.add("google-chrome", prints("Google Chrome 131.0.6778.85 \n"));
       c.stubs.add("claude", prints("1.0.3 (Claude Code)\n"));
       c.stubs.add("codex");  // prints nothing
       c.fixed("/usr/bin/cursor", "cursor", prints("0.45.11\n1f2a3b\nx64\n"));
       c.stubs.add("antigravity-ide", prints("1.11.2\n"));
       c.fixed("/usr/local/bin/code", "code", prints("1.96.2\r\nfabd6a6\r\nx64\r\n"));
       c.inHome(".local/bin/code-server", "code-server",
                prints("4.96.4 69a5b0d with Code 1.96.4\n"));
       c.inHome("Android/Sdk/platform-tools/adb", "adb",
                prints("Android Debug Bridge version 1.0.41\nVersion 35.0.2-12147458\n"));
       c.inHome("Android/Sdk/cmdline-tools/latest/bin/sdkmanager", "sdkmanager");
       fs::create_directories(c.home / "Android/Sdk/platforms/android-35");
     }},
    {"attention",
     [](Computer& c) {
       c.desktopApps();
       c.linkRealGit();  // no identity stored
       c.environment["SHELL"] = "/usr/bin/zsh";
       c.write(c.home / ".bashrc",
               "export PATH=\"$HOME/.local/bin:$PATH\"\n"
               "export PATH=\"$HOME/.asdf/shims:$PATH\"\n");
       c.write(c.home / ".zshrc", "alias ll='ls -l'\nexport PATH=\"$HOME/.asdf/bin:$PATH\"\n");
       c.inHome("go/bin/orv", "orv", prints("orv 1.9.0\n"));
       StubBehaviour asdf;
       asdf.answers = {{"--version", {.stdout = "v0.16.7\n"}},
                       {"plugin list", {.stdout = "nodejs\n"}},
                       {"list nodejs", {.stdout = ""}}};
       c.stubs.add("asdf", asdf);
     }},
    {"plugins-on-disk",
     [](Computer& c) {
       c.desktopApps();
       // asdf outside PATH, whose plugin list fails: the plugins are read from the data folder.
       StubBehaviour asdf;
       asdf.exitCode = 1;
       asdf.answers = {{"--version", {.stdout = "v0.16.7\n"}}};
       c.fixed("/usr/local/bin/asdf", "asdf", asdf);
       fs::path data = c.root / "asdf-data";
       c.environment["ASDF_DATA_DIR"] = data.string();
       fs::create_directories(data / "plugins/nodejs");
       fs::create_directories(c.root / "plugin-sources/java");
       fs::create_symlink(c.root / "plugin-sources/java", data / "plugins/java");
       // Not the data folder: does not count.
       fs::create_directories(c.home / ".asdf/plugins/ruby");
       c.write(c.home / ".bash_profile", "export PATH=\"$ASDF_DATA_DIR/shims:$PATH\"\n");
     }},
    {"orv-update",
     [](Computer& c) {
       c.desktopApps();
       c.inHome(".local/bin/orv", "orv", prints("orv version 1.8.2-14 (commit 3f2a)\nmore\n"));
       c.write(c.home / ".bashrc", "export PATH=\"$HOME/.local/bin:$PATH\"\n");
       c.arguments = {"--orv-update", "1.9.0-3"};
     }},
    {"android-platform-without-sdkmanager",
     [](Computer& c) {
       c.inHome("Android/Sdk/platform-tools/adb", "adb",
                prints("Android Debug Bridge version 1.0.41\n"));
       fs::create_directories(c.home / "Android/Sdk/platforms/android-34");
     }},
    {"android-sdkmanager-only",
     [](Computer& c) {
       c.environment["ANDROID_HOME"] = (c.root / "sdk").string();
       c.stubs.addAt(c.root / "sdk/cmdline-tools/latest/bin/sdkmanager", "sdkmanager");
     }},
    {"android-home-fallback",
     [](Computer& c) {
       // An empty ANDROID_HOME folder loses to the home folder's SDK, whose adb prints nothing.
       fs::create_directories(c.root / "empty-sdk");
       c.environment["ANDROID_HOME"] = (c.root / "empty-sdk").string();
       c.inHome("Android/Sdk/platform-tools/adb", "adb");
       c.inHome("Android/Sdk/cmdline-tools/11.0/bin/sdkmanager", "sdkmanager");
     }},
    {"probe-timeout",
     [](Computer& c) {
       StubBehaviour hanging;
       hanging.sleep = std::chrono::seconds(30);
       c.inHome(".docker/bin/docker", "docker", hanging);
       StubBehaviour failing;
       failing.stdout = "claude 1.0.3\n";
       failing.exitCode = 1;
       c.stubs.add("claude", failing);
       c.arguments = {"--probe-timeout-ms", "400"};
     }},
};

fs::path goldenFile(const std::string& name) {
  return fs::path(testsupport::testPath("ORVANTA_TOOL_STATUS_GOLDENS")) / (name + ".json");
}

bool updatingGoldens() {
  const char* value = std::getenv("ORVANTA_UPDATE_GOLDENS");
  return value != nullptr && std::string(value) == "1";
}

// The names of the stubs that recorded calls.
std::vector<std::string> recordedStubs(const fs::path& records) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(records)) names.push_back(entry.path().filename());
  return names;
}

size_t callsWith(const StubCommands& stubs, const std::string& name,
                 const std::vector<std::string>& argv) {
  std::vector<testsupport::StubCall> calls = stubs.calls(name);
  return static_cast<size_t>(std::count_if(calls.begin(), calls.end(),
                                           [&](const auto& call) { return call.argv == argv; }));
}

class ToolStatusGoldenTest : public ::testing::TestWithParam<Scenario> {};

TEST_P(ToolStatusGoldenTest, MatchesGoldenFile) {
  const Scenario& scenario = GetParam();
  testsupport::TempDir dir;
  Computer computer(dir.path());
  scenario.setUp(computer);
  if (HasFatalFailure()) return;

  std::vector<std::string> argv{testsupport::testPath("ORVANTA_TOOL_STATUS_GOLDEN_PROGRAM"), "--root", dir.path().string()};
  argv.insert(argv.end(), computer.arguments.begin(), computer.arguments.end());
  platform::process::Command command = platform::process::Command::program(argv);
  command.environment = computer.environment;
  platform::process::RunOptions options;
  options.timeout = std::chrono::seconds(90);
  platform::process::RunResult result =
      platform::runUntilComplete(platform::process::run(std::move(command), options));
  ASSERT_FALSE(result.timedOut);
  ASSERT_TRUE(result.status.success()) << result.stderrText();
  const std::string printed = result.stdoutText() + "\n";

  if (updatingGoldens()) {
    testsupport::writeFile(goldenFile(scenario.name), printed);
  } else {
    EXPECT_EQ(printed, testsupport::readFile(goldenFile(scenario.name)))
        << "rerun with ORVANTA_UPDATE_GOLDENS=1 after a deliberate change";
  }

  // Probes ran only where they may: idea and the desktop apps start no process.
  EXPECT_TRUE(computer.stubs.calls("idea").empty());
  EXPECT_TRUE(computer.stubs.calls("claude-desktop").empty());
  EXPECT_TRUE(computer.stubs.calls("codex-desktop").empty());
  if (!fs::exists(computer.root / "usr/local/bin/asdf") && !fs::exists(computer.bin / "asdf") &&
      !fs::exists(computer.home / ".asdf/bin/asdf")) {
    // Without asdf the plugin entries start nothing either.
    EXPECT_TRUE(computer.stubs.calls("asdf").empty());
  }
  // The catalogue's plugin entries share one probe: its plugin list runs at most once, and
  // exactly once where asdf is found and answers it (its row then reads installed).
  size_t pluginLists = callsWith(computer.stubs, "asdf", {"plugin", "list"});
  if (std::string(scenario.name) == "everything") {
    EXPECT_LE(pluginLists, 1u);
    if (printed.find("\"versionLabel\": \"v0.16.7\"") != std::string::npos) {
      EXPECT_EQ(pluginLists, 1u);
    }
  }
  // No stub outlives the run (the hanging probe was killed, not left behind).
  for (const std::string& name : recordedStubs(dir.path() / "calls")) {
    for (const testsupport::StubCall& call : computer.stubs.calls(name)) {
      EXPECT_FALSE(testsupport::processAlive(call.pid)) << name << " " << call.pid;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Scenarios, ToolStatusGoldenTest, ::testing::ValuesIn(kScenarios),
                         [](const ::testing::TestParamInfo<Scenario>& info) {
                           std::string name = info.param.name;
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

}  // namespace
