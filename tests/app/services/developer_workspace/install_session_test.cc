// Install and removal sessions with real bash: the events of step lists, the editor extension's
// phase, errors, and cancelling a running session (its processes end with their group).

#include <signal.h>

#include <algorithm>
#include <chrono>

#include "tests/app/services/developer_workspace/install_sessions_fixture.h"

namespace orvanta::testing_support {
namespace {

using Steps = std::vector<InstallStep>;

// The InstallStep fields are filled by position: label, script, then two flags. The third field
// marks a Homebrew step, the fourth a privileged one. Both take the same literals, so swapping
// them would still compile and silently change how the session runs the step.
InstallStep step(std::string label, std::string script) {
  return InstallStep{std::move(label), std::move(script), false, false};
}
// An installation runs such a step through sudo, or fails it with a hint to do it by hand when
// sudo is not available. A removal ignores the flag and runs the script as the plain user.
InstallStep privilegedStep(std::string label, std::string script) {
  return InstallStep{std::move(label), std::move(script), false, true};
}
// With the Homebrew flag set, the session does its own work for the step: the cases below expect
// lines such as "Prüfe Linuxbrew-Voraussetzungen…" that no script in the table prints.
InstallStep brewStep() { return InstallStep{"Homebrew sicherstellen", "", true, false}; }

// What the test adds to the fixture's machine before the session starts: nothing, a sudo stub, or
// a Linuxbrew installation.
enum class Machine { plain, passwordlessSudo, linuxbrew };

// Rows are initialised by position. The default for the machine lets a row stop after the expected
// events, but a row that sets extension lines or results has to name the machine first.
struct SessionCase {
  const char* name;
  bool removal;
  std::string toolId;
  Steps steps;
  // Each entry is the state word, a space and the message, as described() renders an event. The
  // whole list is compared in order, so an extra, missing or swapped event fails the case.
  std::vector<std::string> expected;
  Machine machine = Machine::plain;
  // Extension stand-in: lines it sends and its result lines.
  std::vector<std::string> extensionLines;
  // The session judges the extension phase by these lines: "… installiert." leads to success,
  // while "… fehlgeschlagen (kein VSIX)" or no result line at all leads to the failure event.
  std::vector<std::string> extensionResults;
};
// GoogleTest finds this through the namespace of its argument, so it has to stay beside
// SessionCase. Without it, a failing case would be printed as raw bytes instead of its name.
void PrintTo(const SessionCase& c, std::ostream* os) { *os << c.name; }

class SessionTable : public InstallSessionsFixture,
                     public ::testing::WithParamInterface<SessionCase> {};

// Marker script for steps that must not start. It has to pass through inDir() before use, or the
// file would not land where the tests look for it. It is also defined ahead of the case table on
// purpose: the table copies it during static initialisation, which runs in order of definition
// within a file.
const std::string kNeverRuns = "echo ran > @DIR@/never-ran";

// The rows fix how output becomes events. Lines are trimmed and blank ones dropped, so "  eins  ",
// an empty line, three spaces, a tab and "zwei" give just "eins" and "zwei". A carriage return
// ends a line as a newline does, and an unterminated last line still counts: "drei\r\nvier\rfünf"
// gives three events. Stderr is reported like stdout. Death by a signal shows as the negative
// signal number, so kill -9 gives exit code -9. Install and removal word their failures
// differently.
const SessionCase kSessionCases[] = {
    {"NoStepsAndroidSdk", false, "android-sdk", {},
     {"success Android SDK ist bereits eingerichtet."}},
    {"NoStepsDesktopApp", false, "claude-desktop", {},
     {"failure Für \"claude-desktop\" ist keine Installation hinterlegt."}},
    {"NoStepsUnknownId", false, "no-such-tool", {},
     {"failure Für \"no-such-tool\" ist keine Installation hinterlegt."}},
    {"SuccessWithBlankAndPaddedLines", false, "git",
     {step("Git installieren", "echo '  eins  '; echo; echo '   '; printf '\\t\\n'; echo zwei"),
      step("Git prüfen", "printf 'drei\\r\\nvier\\rfünf'")},
     {"running Starte: Git installieren", "running eins", "running zwei",
      "running Starte: Git prüfen", "running drei", "running vier", "running fünf",
      "success Installation abgeschlossen."}},
    {"ExitCodeInStepTwoOfThree", false, "docker",
     {step("Eins", "echo a"), step("Zwei", "echo b; exit 3"), step("Drei", kNeverRuns)},
     {"running Starte: Eins", "running a", "running Starte: Zwei", "running b",
      "failure Fehlgeschlagen bei: Zwei (Exit-Code 3)"}},
    {"KilledBySignal", false, "docker",
     {step("Docker installieren", "kill -9 $$"), step("Danach", kNeverRuns)},
     {"running Starte: Docker installieren",
      "failure Fehlgeschlagen bei: Docker installieren (Exit-Code -9)"}},
    {"HomebrewMissing", false, "git",
     {brewStep(), step("Git installieren", kNeverRuns)},
     {"running Starte: Homebrew sicherstellen", "running Prüfe Linuxbrew-Voraussetzungen…",
      "running Fehlende Pakete: build-essential procps curl file git",
      "running Installiere Linuxbrew-Voraussetzungen (apt)…",
      "running Linuxbrew-Voraussetzungen benötigen Administratorrechte. Bitte installieren Sie "
      "build-essential, procps, curl, file und git manuell in einem Terminal (sudo apt-get "
      "install …).",
      "failure Fehlgeschlagen bei: Homebrew sicherstellen (Exit-Code 1)"}},
    {"HomebrewPresent", false, "brew", {brewStep()},
     {"running Starte: Homebrew sicherstellen", "running Homebrew 4.4.0",
      "success Installation abgeschlossen."},
     Machine::linuxbrew},
    {"PrivilegedWithoutRights", false, "chrome",
     {privilegedStep("Google Chrome installieren", kNeverRuns)},
     {"running Starte: Google Chrome installieren",
      "running Diese Installation benötigt Administratorrechte. Bitte führen Sie „Google Chrome "
      "installieren“ manuell mit Administratorrechten aus.",
      "failure Fehlgeschlagen bei: Google Chrome installieren (Exit-Code 1)"}},
    {"PrivilegedThroughSudo", false, "idea",
     {privilegedStep("IntelliJ IDEA Ultimate Edition installieren", "echo als root")},
     {"running Starte: IntelliJ IDEA Ultimate Edition installieren", "running als root",
      "success Installation abgeschlossen."},
     Machine::passwordlessSudo},
    {"EditorWithExtension", false, "code",
     {step("VS Code installieren", "echo ok")},
     {"running Starte: VS Code installieren", "running ok",
      "running Installiere Orvanta-Extension aus VSIX...", "running VSIX geladen",
      "success Installation abgeschlossen."},
     Machine::plain, {"  VSIX geladen  ", " "}, {"VS Code: Orvanta-Extension installiert."}},
    {"CodeServerWithExtension", false, "code-server",
     {step("Code-Server installieren", ":")},
     {"running Starte: Code-Server installieren",
      "running Installiere Orvanta-Extension in Code-Server...",
      "success Installation abgeschlossen."},
     Machine::plain, {}, {"Code-Server: Orvanta-Extension installiert."}},
    {"EditorExtensionFailed", false, "cursor",
     {step("Cursor installieren", ":")},
     {"running Starte: Cursor installieren", "running Installiere Orvanta-Extension aus VSIX...",
      "failure Installation fehlgeschlagen: Orvanta-Extension konnte nicht installiert werden."},
     Machine::plain, {}, {"Cursor: Extension-Installation fehlgeschlagen (kein VSIX)"}},
    {"EditorToolMissingAfterwards", false, "antigravity",
     {step("Antigravity installieren", ":")},
     {"running Starte: Antigravity installieren",
      "running Installiere Orvanta-Extension aus VSIX...",
      "failure Installation fehlgeschlagen: Orvanta-Extension konnte nicht installiert werden."}},
    {"EditorStepFailsSkipsExtension", false, "code",
     {step("VS Code installieren", "exit 2")},
     {"running Starte: VS Code installieren",
      "failure Fehlgeschlagen bei: VS Code installieren (Exit-Code 2)"},
     Machine::plain, {"nie"}, {"VS Code: Orvanta-Extension installiert."}},
    {"RemovalNoSteps", true, "git", {},
     {"failure Für \"git\" ist keine Deinstallation hinterlegt."}},
    {"RemovalSuccess", true, "docker",
     {step("Docker entfernen", "echo '  weg '"), step("Aufräumen", "echo fertig >&2")},
     {"running Starte: Docker entfernen", "running weg", "running Starte: Aufräumen",
      "running fertig", "success Deinstallation abgeschlossen."}},
    {"RemovalExitCodeInStepTwoOfThree", true, "docker",
     {step("Eins", ":"), step("Zwei", "exit 3"), step("Drei", kNeverRuns)},
     {"running Starte: Eins", "running Starte: Zwei", "failure Zwei fehlgeschlagen (Exit-Code 3)."}},
    {"RemovalRunsPrivilegedStepsPlain", true, "chrome",
     {privilegedStep("Google Chrome entfernen", "echo als Benutzer")},
     {"running Starte: Google Chrome entfernen", "running als Benutzer",
      "success Deinstallation abgeschlossen."},
     Machine::passwordlessSudo},
};

// Everything the session will meet (stubs, step lists, extension answers) is prepared before
// installTool() or uninstallTool() starts it. The checks after the event list are derived from the
// row itself, so a new row needs no further flags.
TEST_P(SessionTable, SendsExactlyTheseEvents) {
  const SessionCase& c = GetParam();
  if (c.machine == Machine::passwordlessSudo) stubs.addSudo(true);
  if (c.machine == Machine::linuxbrew) addLinuxbrew();
  Steps steps;
  // Each step is copied because the parameter is const. @DIR@ can only be filled in here, since
  // the directory belongs to the running fixture and is not known when the static table is built.
  for (InstallStep s : c.steps) {
    s.script = inDir(s.script);
    steps.push_back(s);
  }
  (c.removal ? removalSteps : installSteps)[c.toolId] = steps;
  extensionLines = c.extensionLines;
  extensionResults = c.extensionResults;
  DeveloperWorkspaceService& service = makeSessionService();

  SessionEvents session(c.removal ? service.uninstallTool(c.toolId) : service.installTool(c.toolId));
  ASSERT_TRUE(session.waitForEnd());
  // A failed installation is an ordinary last event with the state failure, not an error of the
  // stream. This holds for the failing rows too.
  EXPECT_FALSE(session.endedWithError);
  // Checked after the end: a tool session stays cancellable even when it had no steps or is
  // already over. The removal of the extension differs, see below.
  EXPECT_TRUE(session.session.canCancel());
  EXPECT_EQ(session.described(), c.expected);
  // Progress events can also carry a list of steps. These sessions leave it empty and report
  // through state and message alone.
  for (const auto& event : session.events) EXPECT_TRUE(event.steps.empty());
  // The marker script prints nothing, so its output could never show up among the events. Only the
  // missing file proves that it did not run.
  EXPECT_FALSE(fs::exists(dir / "never-ran"));
  // The extension runs only after every step of an editor install succeeded, for that editor.
  const bool extensionPhase =
      !c.removal && std::find(c.expected.begin(), c.expected.end(),
                              "running Installiere Orvanta-Extension aus VSIX...") != c.expected.end();
  // Code-Server has its own announcement line, so at most one of the two flags is true for a row.
  // No check for removals is needed here, because no removal row lists this line.
  const bool codeServerPhase =
      std::find(c.expected.begin(), c.expected.end(),
                "running Installiere Orvanta-Extension in Code-Server...") != c.expected.end();
  if (extensionPhase || codeServerPhase) {
    // The outer list holds the calls, the inner one the tool ids of a call: for "code" exactly one
    // call with just "code" is accepted.
    EXPECT_EQ(extensionCalls, (std::vector<std::vector<std::string>>{{c.toolId}}));
  } else {
    EXPECT_TRUE(extensionCalls.empty());
  }
  // A removal never asks for rights, and a sudo step never falls back to pkexec.
  if (c.machine == Machine::passwordlessSudo) {
    // The two calls of an installation are the probe whether sudo works without a password and the
    // run of the script itself. For a removal the count is 0 although the stub is there and would
    // agree.
    EXPECT_EQ(stubs.calls("sudo").size(), c.removal ? 0u : 2u);
  }
}

// The row's name becomes part of the test name, so it has to be unique and made of ASCII letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Sessions, SessionTable, ::testing::ValuesIn(kSessionCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Uses makeService() instead of makeSessionService(), so the service's own step lists and its own
// extension removal answer. The ids are chosen so that each session ends before any step script
// starts.
TEST_F(InstallSessionsFixture, WithoutStandInsToolsWithoutStepsFailAndNoEditorIsFound) {
  DeveloperWorkspaceService& service = makeService();
  const std::vector<std::pair<std::string, std::string>> installs = {
      {"claude-desktop", "failure Für \"claude-desktop\" ist keine Installation hinterlegt."},
      {"fvm", "failure Für \"fvm\" ist keine Installation hinterlegt."},
  };
  for (const auto& [id, expected] : installs) {
    SessionEvents session(service.installTool(id));
    ASSERT_TRUE(session.waitForEnd());
    EXPECT_EQ(session.described(), std::vector<std::string>{expected}) << id;
  }
  SessionEvents removal(service.uninstallTool("brew"));
  ASSERT_TRUE(removal.waitForEnd());
  EXPECT_EQ(removal.described(),
            std::vector<std::string>{"failure Für \"brew\" ist keine Deinstallation hinterlegt."});

  // This id does not go through a step list. Its session cannot be cancelled and visits the four
  // editors in a fixed order with two lines each, which makes ten events: the announcement, eight
  // search lines and one failure for all editors together.
  SessionEvents extension(service.uninstallTool("orvanta-extension"));
  EXPECT_FALSE(extension.session.canCancel());
  ASSERT_TRUE(extension.waitForEnd());
  EXPECT_EQ(extension.described(),
            (std::vector<std::string>{
                "running Entferne Orvanta-Extension aus VS Code, Cursor, Antigravity und "
                "Code-Server...",
                "running code: Suche Editor-CLI...", "running code: Editor-CLI nicht gefunden.",
                "running cursor: Suche Editor-CLI...", "running cursor: Editor-CLI nicht gefunden.",
                "running antigravity: Suche Editor-CLI...",
                "running antigravity: Editor-CLI nicht gefunden.",
                "running code-server: Suche Editor-CLI...",
                "running code-server: Editor-CLI nicht gefunden.",
                "failure Kein unterstützter Editor (VS Code, Cursor, Antigravity, Code-Server) "
                "gefunden."}));
}

// A session supplied through the options is handed on as it is: its events and its lack of a
// cancel function reach the caller, and no step events are added around them.
TEST_F(InstallSessionsFixture, ExtensionRemovalStandInIsTheSessionOfTheExtensionId) {
  int calls = 0;
  DeveloperWorkspaceOptions o = sessionOptions();
  // The event is added and the controller closed before anyone listens, and the controller itself
  // goes out of scope on return. The stream therefore has to keep both the event and the end for
  // the later subscriber. The empty second member means there is nothing to cancel, which is why
  // canCancel() is false below.
  o.installSessions.uninstallOrvantaExtension = [&calls] {
    ++calls;
    platform::StreamController<ToolInstallProgress> events;
    ToolInstallProgress done;
    done.message = "Extension-Deinstallation abgeschlossen.";
    done.state = DeveloperToolInstallState::success;
    events.add(done);
    events.close();
    return ToolInstallSession{events.stream(), {}};
  };
  DeveloperWorkspaceService& service = makeService(std::move(o));
  SessionEvents session(service.uninstallTool("orvanta-extension"));
  ASSERT_TRUE(session.waitForEnd());
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(session.session.canCancel());
  EXPECT_EQ(session.described(),
            std::vector<std::string>{"success Extension-Deinstallation abgeschlossen."});
}

// An error while the steps are being looked up must not escape to the caller or break the stream.
// It becomes the last event, with the reason in parentheses, and a log line that names the tool.
TEST_F(InstallSessionsFixture, FailingResolverEndsWithTheFailureAndIsLogged) {
  resolverError = "Schritte nicht lesbar";
  DeveloperWorkspaceService& service = makeSessionService();
  // Both sessions are started before either is awaited, so an installation and a removal of the
  // same tool fail side by side, each with its own wording.
  SessionEvents install(service.installTool("git"));
  SessionEvents removal(service.uninstallTool("git"));
  ASSERT_TRUE(install.waitForEnd());
  ASSERT_TRUE(removal.waitForEnd());
  EXPECT_FALSE(install.endedWithError);
  EXPECT_EQ(install.described(),
            std::vector<std::string>{"failure Installation fehlgeschlagen (Schritte nicht lesbar)"});
  EXPECT_EQ(removal.described(),
            std::vector<std::string>{"failure Deinstallation fehlgeschlagen (Schritte nicht lesbar)"});
  EXPECT_TRUE(logged("[DeveloperWorkspace] Installation of git failed"));
  EXPECT_TRUE(logged("[DeveloperWorkspace] Removal of git failed"));
}

// The session starts working without a listener. What it sends until then has to be kept and
// delivered in the original order.
TEST_F(InstallSessionsFixture, LateSubscriberGetsEveryEventInOrder) {
  installSteps["code"] = {step("VS Code installieren", "echo eins; echo zwei")};
  extensionResults = {"VS Code: Orvanta-Extension installiert."};
  DeveloperWorkspaceService& service = makeSessionService();
  SessionEvents session(service.installTool("code"), /*listenNow=*/false);
  // The extension phase comes after the step, and the session ends right after it.
  ASSERT_TRUE(platform::pumpUntil([&] { return !extensionCalls.empty(); }, 20s));
  // The extension has been called, but its result may not have been handled yet. Pumping the
  // pending work lets the session move on while there is still no listener.
  platform::pumpPending();
  session.listen();
  ASSERT_TRUE(session.waitForEnd());
  EXPECT_EQ(session.described(),
            (std::vector<std::string>{"running Starte: VS Code installieren", "running eins",
                                      "running zwei",
                                      "running Installiere Orvanta-Extension aus VSIX...",
                                      "success Installation abgeschlossen."}));
}

// ---- Cancel ----

class CancelFixture : public InstallSessionsFixture {
 protected:
  // Cancels and returns how long the cancelled event took to arrive.
  std::chrono::milliseconds cancelAndAwaitEvent(SessionEvents& session) {
    // Counted before the request, so that an event sent from within requestCancel() also counts as
    // new. Any new event satisfies the wait, an ordinary output line too. The scripts are
    // therefore silent by the time they are cancelled, and tests compare the events to see that it
    // was the cancelled one.
    const size_t before = session.events.size();
    const auto start = std::chrono::steady_clock::now();
    session.session.requestCancel();
    // An EXPECT, because GoogleTest's ASSERT macros only work in functions returning void. On a
    // timeout the method still returns, with about 2 s, which is over the limits that callers
    // check.
    EXPECT_TRUE(session.waitForMoreThan(before, 2s));
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start);
  }

  // Expects one pid per line, in the order the script wrote them. std::stoi throws on a line that
  // does not start with a number, so callers first use waitForLines() to wait until the pids are
  // there.
  std::vector<pid_t> pids(const fs::path& file) const {
    std::vector<pid_t> found;
    for (const std::string& line : fileLines(file)) found.push_back(std::stoi(line));
    return found;
  }

  // Clean-up, so that a failed expectation does not leave a 300 s sleep behind. For a pid that is
  // already gone, kill() merely returns an error, which is ignored.
  void killAll(const std::vector<pid_t>& list) {
    for (pid_t pid : list) kill(pid, SIGKILL);
  }
};

struct CancelCase {
  const char* name;
  bool removal;
  // The message without its state word. The test puts "cancelled " in front of it.
  std::string cancelled;
};
void PrintTo(const CancelCase& c, std::ostream* os) { *os << c.name; }

class CancelRunningStep : public CancelFixture, public ::testing::WithParamInterface<CancelCase> {};

// Covers the promises of a cancel in turn: the event comes at once, the processes end shortly
// after, and the stream closes with nothing behind the cancelled event.
TEST_P(CancelRunningStep, CancelledAtOnceLastAndEveryProcessGone) {
  const CancelCase& c = GetParam();
  // The shell writes its own pid, then that of a background sleep. Ending only the shell would
  // leave that sleep running, so the test notices when the signal does not reach the whole group.
  Steps steps = {step("Lange", inDir("echo $$ > @DIR@/pids; /bin/sleep 300 & echo $! >> @DIR@/pids;"
                                     " echo läuft; /bin/sleep 300")),
                 step("Danach", inDir(kNeverRuns))};
  (c.removal ? removalSteps : installSteps)["docker"] = steps;
  DeveloperWorkspaceService& service = makeSessionService();
  SessionEvents session(c.removal ? service.uninstallTool("docker") : service.installTool("docker"));
  ASSERT_TRUE(waitForLines(dir / "pids", 2));
  // The file shows that both pids are known, the message that the output line has arrived.
  // Cancelling earlier could suppress "läuft" and make the expected list depend on timing.
  ASSERT_TRUE(session.waitForMessage("läuft"));
  const std::vector<pid_t> running = pids(dir / "pids");

  std::chrono::milliseconds took = cancelAndAwaitEvent(session);
  EXPECT_LT(took, 1000ms);
  EXPECT_EQ(describe(session.events.back()), "cancelled " + c.cancelled);
  const auto cancelledAt = std::chrono::steady_clock::now();
  // Nothing in this script handles SIGTERM, so both processes end at the first signal and one
  // second is enough.
  EXPECT_TRUE(waitForGone(running, 1s)) << "a process of the step outlived the cancel";
  EXPECT_LT(std::chrono::steady_clock::now() - cancelledAt, 1s);
  ASSERT_TRUE(session.waitForEnd(5s));
  killAll(running);

  // The shell was ended by a signal, yet no "fehlgeschlagen" event follows, and the second step is
  // not even announced.
  EXPECT_EQ(session.described(),
            (std::vector<std::string>{"running Starte: Lange", "running läuft",
                                      "cancelled " + c.cancelled}));
  EXPECT_FALSE(fs::exists(dir / "never-ran"));
}

INSTANTIATE_TEST_SUITE_P(Cancel, CancelRunningStep,
                         ::testing::Values(CancelCase{"Install", false, "Installation abgebrochen."},
                                           CancelCase{"Removal", true, "Deinstallation abgebrochen."}),
                         [](const auto& info) { return std::string(info.param.name); });

// A step whose processes ignore SIGTERM: each gets SIGKILL after the grace, also when the step's
// shell itself ended at the SIGTERM, and the stream ends only once none of them runs.
struct StubbornStepCase {
  const char* name;
  // Writes the shell's pid, then the pid of the process that ignores TERM, into @DIR@/pids.
  const char* script;
  // Which of the two still run until the grace is over.
  std::vector<size_t> stubborn;
};
void PrintTo(const StubbornStepCase& c, std::ostream* os) { *os << c.name; }

class StubbornStep : public CancelFixture,
                     public ::testing::WithParamInterface<StubbornStepCase> {};

// Timeline with the 1000 ms grace: the cancelled event arrives before the grace is over, the
// stubborn processes are still alive then, SIGKILL comes after about 1000 ms, and the stream ends
// between 900 ms and about 3 s.
TEST_P(StubbornStep, IsKilledWithItsGroupAfterTheGraceBeforeTheStreamEnds) {
  // Long enough to look at the processes between the cancelled event and SIGKILL. A much shorter
  // grace could be over before the check that they are still alive.
  killGrace = 1000ms;
  installSteps["docker"] = {step("Stur", inDir(GetParam().script))};
  DeveloperWorkspaceService& service = makeSessionService();
  SessionEvents session(service.installTool("docker"));
  ASSERT_TRUE(waitForLines(dir / "pids", 2));
  // Index 0 is the step's shell, index 1 its child. The shell leads its own process group, so its
  // pid also serves as the group id below.
  const std::vector<pid_t> running = pids(dir / "pids");

  const auto start = std::chrono::steady_clock::now();
  // Below the grace, which shows that the event does not wait for the processes to end.
  EXPECT_LT(cancelAndAwaitEvent(session), 1000ms);
  EXPECT_EQ(describe(session.events.back()), "cancelled Installation abgebrochen.");
  // SIGTERM is ignored: these still run until the grace is over.
  for (size_t index : GetParam().stubborn) EXPECT_TRUE(testsupport::processAlive(running[index]));
  ASSERT_TRUE(session.waitForEnd(3s));
  // Shows that the stream waited for the grace instead of closing with the cancelled event. The
  // bound sits 100 ms below the grace to leave room for timer differences.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 900ms);
  // The stream ended only once no process of the step's group ran any more.
  EXPECT_TRUE(testsupport::liveMembersOfGroup(running[0]).empty())
      << ::testing::PrintToString(testsupport::liveMembersOfGroup(running[0]));
  EXPECT_TRUE(waitForGone(running, 3s));
  killAll(testsupport::liveMembersOfGroup(running[0]));
  EXPECT_EQ(session.described(), (std::vector<std::string>{"running Starte: Stur",
                                                           "cancelled Installation abgebrochen."}));
}

// An ignored signal stays ignored in child processes and across exec. In the first case the sleep
// inherits this from the shell, so both survive SIGTERM, giving {0, 1}. In the second only the
// subshell ignores it, giving {1}. There $BASHPID is needed because $$ would still name the outer
// shell, and exec keeps the recorded pid valid for the sleep.
INSTANTIATE_TEST_SUITE_P(
    Cancel, StubbornStep,
    ::testing::Values(
        StubbornStepCase{"TheStepsShell",
                         "trap '' TERM; echo $$ > @DIR@/pids; /bin/sleep 300 & echo $! >> "
                         "@DIR@/pids; wait",
                         {0, 1}},
        // The shell ends at the SIGTERM; the child it waits for ignores it.
        StubbornStepCase{"AChildOfTheShell",
                         "echo $$ > @DIR@/pids; (trap '' TERM; echo $BASHPID >> @DIR@/pids; "
                         "exec /bin/sleep 300) & wait",
                         {1}}),
    [](const auto& info) { return std::string(info.param.name); });

// Requests a cancel at three moments where it must have no effect: right after the first one,
// after a cancelled session has ended, and after a successful one.
TEST_F(CancelFixture, TwiceAndAfterTheEndSendNothing) {
  // With exec the sleep takes the place of the shell, so the one recorded pid stands for the
  // process of the step.
  installSteps["docker"] = {step("Lange", inDir("echo $$ > @DIR@/pids; exec /bin/sleep 300"))};
  installSteps["git"] = {step("Kurz", "echo fertig")};
  DeveloperWorkspaceService& service = makeSessionService();

  SessionEvents running(service.installTool("docker"));
  ASSERT_TRUE(waitForLines(dir / "pids", 1));
  cancelAndAwaitEvent(running);
  running.session.requestCancel();
  ASSERT_TRUE(running.waitForEnd(5s));
  running.session.requestCancel();
  // Gives an unwanted event the chance to be delivered. Without this the comparison could pass
  // before it arrives.
  platform::pumpPending();
  EXPECT_EQ(running.described(), (std::vector<std::string>{"running Starte: Lange",
                                                           "cancelled Installation abgebrochen."}));
  EXPECT_TRUE(waitForGone(pids(dir / "pids"), 2s));

  // Uses the same service as the cancelled session, which also shows that a cancel affects only
  // its own session and not a later one.
  SessionEvents done(service.installTool("git"));
  ASSERT_TRUE(done.waitForEnd());
  done.session.requestCancel();
  platform::pumpPending();
  EXPECT_EQ(done.described(), (std::vector<std::string>{"running Starte: Kurz", "running fertig",
                                                        "success Installation abgeschlossen."}));
}

// Exit code 0 would normally start the next step, so the session has to look at the cancel request
// and not just at the result of the step.
TEST_F(CancelFixture, BetweenStepsTheNextStepNeverRuns) {
  // The step ends cleanly with exit code 0 when asked to; the session still stops after it.
  installSteps["docker"] = {
      step("Eins", inDir("trap 'exit 0' TERM; echo $$ > @DIR@/pids; /bin/sleep 300 & wait")),
      step("Zwei", inDir(kNeverRuns))};
  DeveloperWorkspaceService& service = makeSessionService();
  SessionEvents session(service.installTool("docker"));
  // The pid is written after the trap has been set, so this line also proves that the trap is in
  // place before the cancel.
  ASSERT_TRUE(waitForLines(dir / "pids", 1));
  cancelAndAwaitEvent(session);
  ASSERT_TRUE(session.waitForEnd(5s));
  EXPECT_EQ(session.described(), (std::vector<std::string>{"running Starte: Eins",
                                                           "cancelled Installation abgebrochen."}));
  EXPECT_FALSE(fs::exists(dir / "never-ran"));
}

// Keeps the step lookup open, so the cancel comes before the session has any step or process. The
// cancelled event must not wait for the lookup.
TEST_F(CancelFixture, WhileTheStepsAreResolvedNoStepRuns) {
  heldSteps.emplace();
  DeveloperWorkspaceService& service = makeSessionService();
  SessionEvents session(service.installTool("docker"));
  cancelAndAwaitEvent(session);
  // The steps arrive after the cancel and are dropped: there is not even a "Starte: Eins" event.
  heldSteps->resolve({step("Eins", inDir(kNeverRuns))});
  ASSERT_TRUE(session.waitForEnd(5s));
  EXPECT_EQ(session.described(),
            std::vector<std::string>{"cancelled Installation abgebrochen."});
  EXPECT_FALSE(fs::exists(dir / "never-ran"));
}

TEST_F(CancelFixture, ProcessStartedAfterTheCancelIsEndedAtOnce) {
  // The sudo probe takes until the gate opens; the cancel comes while no process is the session's.
  testsupport::StubBehaviour sudo;
  // The probe call with "-n -v" waits for the gate file and then reports success. Any other call
  // drops the leading options and runs the rest as the current user, so no real rights are needed.
  sudo.then = inDir("if [[ \"$1 $2\" == '-n -v' ]]; then\n"
                    "  while [[ ! -e @DIR@/gate ]]; do /bin/sleep 0.02; done; exit 0\n"
                    "fi\n"
                    "while [[ \"$1\" == -* ]]; do shift; done; exec \"$@\"");
  stubs.add("sudo", sudo);
  installSteps["chrome"] = {privilegedStep(
      "Google Chrome installieren", inDir("echo $$ > @DIR@/pids; /bin/sleep 300; " + kNeverRuns))};
  DeveloperWorkspaceService& service = makeSessionService();
  SessionEvents session(service.installTool("chrome"));
  // The probe has been called and is held at the gate, so the cancel falls between the
  // announcement of the step and the start of its script.
  ASSERT_TRUE(stubs.waitForCalls("sudo", 1));
  cancelAndAwaitEvent(session);
  // Opened only after the cancel. The probe now succeeds, and the session learns that it could run
  // the script although it has already been cancelled.
  testsupport::writeFile(dir / "gate", "");
  // Far below the 300 s sleep, so an end within this time means the script was stopped or not
  // started, not that it ran through.
  ASSERT_TRUE(session.waitForEnd(10s));
  EXPECT_EQ(session.described(), (std::vector<std::string>{"running Starte: Google Chrome installieren",
                                                           "cancelled Installation abgebrochen."}));
  EXPECT_FALSE(fs::exists(dir / "never-ran"));
  EXPECT_TRUE(waitForGone(pids(dir / "pids"), 2s));
  // The cancelled privileged run must not leave any of its temporary files behind either.
  EXPECT_TRUE(temporaryFiles().empty());
}

// No step process is left to signal in this phase. The session passes the cancel on through a
// function the extension work can ask, and ignores whatever that work still delivers.
TEST_F(CancelFixture, DuringTheExtensionPhaseItsLinesStopAndNoResultFollows) {
  installSteps["code"] = {step("VS Code installieren", ":")};
  extensionLines = {"Lade VSIX"};
  heldExtension.emplace();
  DeveloperWorkspaceService& service = makeSessionService();
  SessionEvents session(service.installTool("code"));
  ASSERT_TRUE(session.waitForMessage("Lade VSIX", 20s));
  // Checked before the calls below, which need the function to be set. It answers false up to the
  // cancel and true afterwards.
  ASSERT_TRUE(extensionShouldCancel);
  EXPECT_FALSE(extensionShouldCancel());
  cancelAndAwaitEvent(session);
  EXPECT_TRUE(extensionShouldCancel());
  // Sends a line and then a failure result after the cancel, as work that notices the request late
  // would do. Neither may become an event, so "cancelled" stays the last one.
  extensionOnLine("nach dem Abbruch");
  heldExtension->resolve({"VS Code: Extension-Installation fehlgeschlagen"});
  ASSERT_TRUE(session.waitForEnd(5s));
  EXPECT_EQ(session.described(),
            (std::vector<std::string>{"running Starte: VS Code installieren",
                                      "running Installiere Orvanta-Extension aus VSIX...",
                                      "running Lade VSIX", "cancelled Installation abgebrochen."}));
}

}  // namespace
}  // namespace orvanta::testing_support
