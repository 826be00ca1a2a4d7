// The script runner with real bash, and privileged steps with stand-ins for sudo and pkexec that
// never gain rights (the PATH holds only the fixture's stubs, so this machine's own are never
// found).

#include <signal.h>
#include <sys/stat.h>

#include <chrono>

#include "app/services/developer_workspace/asdf_preamble.h"
#include "app/services/developer_workspace/homebrew_environment.h"
#include "app/services/linux_privileged_shell_service.h"
#include "platform/util/shell_quote.h"
#include "tests/app/services/developer_workspace/install_sessions_fixture.h"

namespace orvanta::testing_support {
namespace {

// ---- Runner ----

struct RunnerCase {
  const char* name;
  std::string script;
  int exitCode;
  std::vector<std::string> lines;
};
void PrintTo(const RunnerCase& c, std::ostream* os) { *os << c.name; }

class RunnerTable : public InstallSessionsFixture, public ::testing::WithParamInterface<RunnerCase> {
};

std::vector<std::string> manyLinesThenLast() {
  std::vector<std::string> lines;
  for (int i = 1; i <= 2000; ++i) lines.push_back("Zeile " + std::to_string(i));
  lines.push_back("letzte");
  return lines;
}

const RunnerCase kRunnerCases[] = {
    {"ExitThreeWithoutOutput", "exit 3", 3, {}},
    {"LastLineWithoutLineBreak", "printf 'ohne Umbruch'", 0, {"ohne Umbruch"}},
    {"StandardError", "echo 'Fehler!' >&2; exit 1", 1, {"Fehler!"}},
    {"CarriageReturnProgress", "printf '10%%\\r50%%\\r100%%\\r\\nfertig\\n'", 0,
     {"10%", "50%", "100%", "fertig"}},
    {"LinesPassUnchanged", "echo '  gepolstert  '; echo", 0, {"  gepolstert  ", ""}},
    {"Latin1Output", "printf 'Gr\\xfc\\xdfe\\n'", 0, {"Grüße"}},
    {"EveryLineBeforeTheExit",
     "for ((i = 1; i <= 2000; i++)); do echo \"Zeile $i\"; done; printf letzte; exit 0", 0,
     manyLinesThenLast()},
    {"LineJustBeforeASignal", "echo zuletzt; kill -9 $$", -9, {"zuletzt"}},
    {"ReadEndsAtOnce", "if read -r line; then echo \"gelesen: $line\"; else echo Eingabeende; fi",
     0, {"Eingabeende"}},
    {"NoBrewLoadsNothing", "echo \"[${HOMEBREW_PREFIX:-}]\"", 0, {"[]"}},
};

TEST_P(RunnerTable, YieldsTheLinesAndTheExitCode) {
  const RunnerCase& c = GetParam();
  makeSessionService();
  ScriptRun result = runScript(c.script);
  EXPECT_EQ(result.exitCode, c.exitCode);
  EXPECT_EQ(result.lines, c.lines);
}

INSTANTIATE_TEST_SUITE_P(Runner, RunnerTable, ::testing::ValuesIn(kRunnerCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(InstallSessionsFixture, RunnerLoadsLinuxbrewAndRunsInTheServiceEnvironment) {
  addLinuxbrew("export HOMEBREW_PREFIX=" + (home / ".linuxbrew").string());
  makeSessionService();
  pid_t started = -1;
  ScriptRun result = runScript("echo \"$HOMEBREW_PREFIX\"; echo \"$HOME\"; brew --version; echo $$",
                               [&started](platform::process::Process p) { started = p.pid(); });
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.lines, (std::vector<std::string>{(home / ".linuxbrew").string(), home.string(),
                                                    "Homebrew 4.4.0", std::to_string(started)}));
}

// A HOME holding a blank: ~/.linuxbrew is found by the runner's first line, by the asdf preamble,
// and by the line written into ~/.profile, which a POSIX sh reads (so it runs under /bin/sh here).
TEST_F(InstallSessionsFixture, LinuxbrewInAHomeWithABlankIsLoadedEverywhere) {
  home = dir / "home with blank";
  fs::create_directories(home);
  environment["HOME"] = home.string();
  addLinuxbrew();
  makeSessionService();
  const std::string profile = std::string(kLinuxbrewEnvironmentLine) + "\nbrew --version";
  const std::pair<const char*, std::string> scripts[] = {
      {"runner", "brew --version"},
      {"asdf preamble", asdfPreamble() + "\nbrew --version"},
      {"profile under sh", "exec /usr/bin/env -i HOME=\"$HOME\" PATH=/usr/bin:/bin /bin/sh -c " +
                               platform::shellSingleQuote(profile)},
  };
  for (const auto& [name, script] : scripts) {
    ScriptRun result = runScript(script);
    EXPECT_EQ(result.exitCode, 0) << name << ": " << ::testing::PrintToString(result.lines);
    EXPECT_EQ(result.lines, std::vector<std::string>{"Homebrew 4.4.0"}) << name;
  }
}

TEST_F(InstallSessionsFixture, RunnerCommandTextIsTheHomebrewLineAnEmptyLineAndTheScript) {
  makeSessionService();
  ScriptRun result = runScript("/bin/cat /proc/$$/cmdline | /usr/bin/tr '\\0' '|'");
  ASSERT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.lines,
            (std::vector<std::string>{
                "/bin/bash|-c|eval \"$(/opt/homebrew/bin/brew shellenv 2>/dev/null || "
                "/usr/local/bin/brew shellenv 2>/dev/null || /home/linuxbrew/.linuxbrew/bin/brew "
                "shellenv 2>/dev/null || \"$HOME/.linuxbrew/bin/brew\" shellenv 2>/dev/null)\"",
                "", "/bin/cat /proc/$$/cmdline | /usr/bin/tr '\\0' '|'|"}));
}

TEST_F(InstallSessionsFixture, RunnerWritesWhatTheStartCallbackQueuesBeforeClosingInput) {
  makeSessionService();
  ScriptRun result =
      runScript("read -r token; echo \"gelesen: ${#token}\"; read -r more || echo Eingabeende",
                [](platform::process::Process p) { p.write("geheim\n"); });
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.lines, (std::vector<std::string>{"gelesen: 6", "Eingabeende"}));
}

TEST_F(InstallSessionsFixture, RunnerReturnsAtTheDrainBoundWhenABackgroundChildHoldsOutput) {
  makeSessionService();
  const auto start = std::chrono::steady_clock::now();
  ScriptRun result = runScript("/bin/sleep 300 & echo $!");
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(result.lines.size(), 1u);
  const pid_t background = std::stoi(result.lines[0]);
  EXPECT_TRUE(testsupport::processAlive(background));
  kill(background, SIGKILL);
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_LT(took, 15s);
  EXPECT_TRUE(waitForGone({background}, 2s));
}

// ---- Elevation ----

const char kConfirm[] = "Bitte bestätigen Sie das Administratorpasswort im Systemdialog.";
const char kNotConfirmed[] = "Installation abgebrochen (Administratorpasswort nicht bestätigt).";

class ElevationFixture : public InstallSessionsFixture {
 protected:
  ElevationFixture() {
    // A home folder whose name needs quoting.
    quotedHome = dir / "o'hara home";
    fs::create_directories(quotedHome);
    environment["HOME"] = quotedHome.string();
  }

  std::string expectedFile(const std::string& script) const {
    return "#!/bin/bash\nset -euo pipefail\nexport HOME='" + dir.path().string() +
           "/o'\\''hara home'\nexport DEBIAN_FRONTEND=noninteractive\necho " +
           LinuxPrivilegedShellService::kStartMarker + "\n" + script + "\n";
  }

  fs::path quotedHome;
};

TEST_F(ElevationFixture, PasswordlessSudoRunsTheFileWithItsPrelude) {
  stubs.addSudo(true);
  stubs.addPkexec();
  makeSessionService();
  const std::string script = "echo \"$HOME\"\necho eins\nfalse\necho zwei";
  ScriptRun result = runPrivileged("Google Chrome installieren", script);
  // set -e stops at the failing command; the marker is swallowed; no confirmation line.
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_EQ(result.lines, (std::vector<std::string>{quotedHome.string(), "eins"}));

  std::vector<testsupport::StubCall> calls = stubs.calls("sudo");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].argv, (std::vector<std::string>{"-n", "-v"}));
  ASSERT_EQ(calls[1].argv.size(), 3u);
  EXPECT_EQ(calls[1].argv[0], "-n");
  EXPECT_EQ(calls[1].argv[1], "/bin/bash");
  EXPECT_EQ(fs::path(calls[1].argv[2]).parent_path(), tmp);
  EXPECT_EQ(fs::path(calls[1].argv[2]).filename().string().rfind("orvanta-app-elevated-linux-", 0),
            0u);
  EXPECT_EQ(calls[1].file, expectedFile(script));
  EXPECT_EQ(calls[1].fileMode, "600");
  EXPECT_EQ(calls[1].stdin, "");
  EXPECT_TRUE(stubs.calls("pkexec").empty());
  EXPECT_TRUE(temporaryFiles().empty());

  ScriptRun ok = runPrivileged("Google Chrome installieren", "echo fertig");
  EXPECT_EQ(ok.exitCode, 0);
  EXPECT_EQ(ok.lines, std::vector<std::string>{"fertig"});
  EXPECT_TRUE(temporaryFiles().empty());
}

struct RefusalCase {
  const char* name;
  bool sudoPresent;
  int pkexecCode;
};
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class PkexecRefusal : public ElevationFixture, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(PkexecRefusal, ConfirmationLineThenNotConfirmedAndTheCode) {
  const RefusalCase& c = GetParam();
  if (c.sudoPresent) stubs.addSudo(false);
  stubs.addPkexec(c.pkexecCode);
  makeSessionService();
  ScriptRun result = runPrivileged("Google Chrome installieren", "echo nie");
  // One code for a refusal, whichever way pkexec refused.
  EXPECT_EQ(result.exitCode, LinuxPrivilegedShellService::kRefusedExitCode);
  EXPECT_EQ(result.lines, (std::vector<std::string>{kConfirm, kNotConfirmed}));
  std::vector<testsupport::StubCall> calls = stubs.calls("pkexec");
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_EQ(calls[0].argv.size(), 2u);
  EXPECT_EQ(calls[0].argv[0], "/bin/bash");
  EXPECT_EQ(calls[0].file, expectedFile("echo nie"));
  EXPECT_EQ(calls[0].fileMode, "600");
  EXPECT_EQ(calls[0].stdin, "");
  EXPECT_FALSE(fs::exists(calls[0].argv[1]));
  EXPECT_TRUE(temporaryFiles().empty());
  EXPECT_EQ(stubs.calls("sudo").size(), c.sudoPresent ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Elevation, PkexecRefusal,
                         ::testing::Values(RefusalCase{"Dismissed", true, 126},
                                           RefusalCase{"NotAuthorised", true, 127},
                                           RefusalCase{"NotAuthorisedWithoutSudo", false, 127}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ElevationFixture, ScriptsOwnExitCodeIsNotARefusal) {
  stubs.addPkexec();
  makeSessionService();
  ScriptRun own = runPrivileged("Schritt", "echo '  läuft  '\necho\nexit 127");
  EXPECT_EQ(own.exitCode, 127);
  EXPECT_EQ(own.lines, (std::vector<std::string>{kConfirm, "läuft"}));

  ScriptRun home = runPrivileged("Schritt", "echo \"$HOME\"; echo \"$DEBIAN_FRONTEND\"");
  EXPECT_EQ(home.exitCode, 0);
  EXPECT_EQ(home.lines,
            (std::vector<std::string>{kConfirm, quotedHome.string(), "noninteractive"}));
  EXPECT_TRUE(temporaryFiles().empty());
}

TEST_F(ElevationFixture, WithoutSudoOrPkexecTheStepNamesItself) {
  makeSessionService();
  ScriptRun result = runPrivileged("IntelliJ IDEA Ultimate Edition installieren", "echo nie");
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_EQ(result.lines,
            std::vector<std::string>{"Diese Installation benötigt Administratorrechte. Bitte "
                                     "führen Sie „IntelliJ IDEA Ultimate Edition installieren“ "
                                     "manuell mit Administratorrechten aus."});
  EXPECT_TRUE(temporaryFiles().empty());

  ElevationEnvironment environment = InstallSessionsTestPeer::elevationEnvironment(*service);
  EXPECT_FALSE(run(LinuxPrivilegedShellService::hasPasswordlessSudo(environment)));
  EXPECT_FALSE(run(LinuxPrivilegedShellService::isPkexecAvailable(environment)));
  std::vector<std::string> lines;
  EXPECT_EQ(run(LinuxPrivilegedShellService::runElevatedShellScript(
                "echo nie", [&lines](std::string line) { lines.push_back(line); }, {},
                environment)),
            1);
  EXPECT_EQ(lines, std::vector<std::string>{"pkexec ist nicht verfügbar."});
}

TEST_F(ElevationFixture, PkexecThatCannotStartRaisesAndLeavesNoFile) {
  // Found on PATH, but its interpreter is missing: starting it fails.
  testsupport::writeFile(bin / "pkexec", "#!/nonexistent/interpreter\n");
  fs::permissions(bin / "pkexec", fs::perms::owner_all);
  makeSessionService();
  std::vector<std::string> lines;
  EXPECT_THROW(run(InstallSessionsTestPeer::runLinuxPrivilegedInstallStep(
                   *service, "Schritt", "echo nie",
                   [&lines](std::string line) { lines.push_back(line); })),
               std::system_error);
  EXPECT_EQ(lines, std::vector<std::string>{kConfirm});
  EXPECT_TRUE(temporaryFiles().empty());
}

TEST_F(ElevationFixture, TemporaryFolderThatCannotTakeTheFileRaises) {
  stubs.addPkexec();
  environment["TMPDIR"] = (dir / "missing").string();
  makeSessionService();
  EXPECT_THROW(run(InstallSessionsTestPeer::runLinuxPrivilegedInstallStep(*service, "Schritt",
                                                                          "echo nie", {})),
               std::system_error);
  EXPECT_TRUE(stubs.calls("pkexec").empty());
}

TEST_F(ElevationFixture, SudoProbeAnswers) {
  makeSessionService();
  ElevationEnvironment environment = InstallSessionsTestPeer::elevationEnvironment(*service);
  EXPECT_EQ(environment.home, quotedHome.string());
  EXPECT_EQ(environment.temporaryDirectory, tmp.string());
  stubs.addSudo(false);
  EXPECT_FALSE(run(LinuxPrivilegedShellService::hasPasswordlessSudo(environment)));
  stubs.addSudo(true);
  EXPECT_TRUE(run(LinuxPrivilegedShellService::hasPasswordlessSudo(environment)));
  EXPECT_EQ(stubs.calls("sudo").size(), 2u);
}

TEST(ElevationEnvironmentTest, TemporaryFolderIsAnAbsoluteTmpdirElseTmp) {
  EXPECT_EQ(ElevationEnvironment::temporaryDirectoryFor("/var/tmp/x"), "/var/tmp/x");
  EXPECT_EQ(ElevationEnvironment::temporaryDirectoryFor("relative"), "/tmp");
  EXPECT_EQ(ElevationEnvironment::temporaryDirectoryFor(""), "/tmp");
  EXPECT_EQ(ElevationEnvironment::temporaryDirectoryFor(std::nullopt), "/tmp");
}

}  // namespace
}  // namespace orvanta::testing_support
