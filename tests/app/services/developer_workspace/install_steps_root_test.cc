// The steps that write below / run for real in a private mount namespace: the Linuxbrew routine
// (with the sandbox's Homebrew installer), Google Chrome and IntelliJ IDEA. Stubs stand in for
// the package managers, the account tools and sudo/pkexec (which never gain rights).

#include <unistd.h>

#include <fstream>

#include "tests/app/services/developer_workspace/install_steps_fixture.h"
#include "tests/support/shell_syntax.h"

namespace orvanta::testing_support {
namespace {

using Lines = std::vector<std::string>;

// Where Homebrew already is when the routine starts. With missing the routine goes through check,
// preparation and installer; with the other three it ends after one version line, and the test
// returns early.
enum class Brew { missing, onPath, inHome, inPrefix };
// Decides which stub the test puts on PATH: sudo for passwordlessSudo, pkexec for the two pkexec
// values, neither for none. The routine has to find its own way to root from that.
enum class Rights { passwordlessSudo, pkexecAccepted, pkexecDeclined, none };

constexpr char kCheck[] = "Prüfe Linuxbrew-Voraussetzungen…";
constexpr char kPresent[] = "Linuxbrew-Voraussetzungen sind bereits installiert.";
constexpr char kMissing[] = "Fehlende Pakete: build-essential procps curl file git";
constexpr char kApt[] = "Installiere Linuxbrew-Voraussetzungen (apt)…";
constexpr char kConfirm[] = "Bitte bestätigen Sie das Administratorpasswort im Systemdialog.";
constexpr char kDeclined[] = "Installation abgebrochen (Administratorpasswort nicht bestätigt).";
constexpr char kPrepare[] = "Bereite Linuxbrew-Installationsverzeichnis vor…";
constexpr char kInstall[] = "Homebrew (Linuxbrew) wird installiert…";
constexpr char kInstalled[] = "==> Installation successful!";
constexpr char kProfiles[] = "Trage Homebrew in Shell-Profile ein…";
constexpr char kVersion[] = "Homebrew 4.4.0 (sandbox)";

// Joins line lists so that table rows can mix loose constants with kAfterPreparation. The result
// is a flat list that can be compared with a script's whole output.
Lines concat(std::initializer_list<Lines> parts) {
  Lines all;
  for (const Lines& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}
// What a run prints from the preparation on when root comes through sudo. With pkexec a kConfirm
// stands between kPrepare and kInstall, so the MissingWithPkexec row spells its lines out. It must
// stay above kBrewCases, because these objects are initialised in the order they are written and
// the table copies it.
const Lines kAfterPreparation = {kPrepare, kInstall, kInstalled, kProfiles, kVersion};

// Rows of kBrewCases fill these fields by position, so a field added or moved here shifts the
// meaning of the rows unless they change with it.
struct BrewCase {
  const char* name;
  Brew brew;
  bool prerequisitesPresent;
  Rights rights;
  // Exit code of the apt-get stub. It matters only where packages are missing and root can be
  // reached; otherwise apt-get is not called.
  int aptExit;
  // Anything but 0 makes the groupadd stub fail without writing to /etc/group, which stops the
  // preparation before usermod.
  int groupaddExit;
  bool installerMissing;
  int exitCode;
  // The complete output in order, not a selection: one extra or missing line fails the case.
  Lines lines;
  // Who the preparation adds to the group (none: usermod not called).
  std::optional<std::string> usermodTarget;
};
// GoogleTest finds this by argument-dependent lookup and shows the case name in a failure instead
// of the bytes of the struct.
void PrintTo(const BrewCase& c, std::ostream* os) { *os << c.name; }

// Exit codes pass through from what failed: 100 from apt-get, 9 from groupadd, 22 from curl on a
// 404. A declined dialog is the exception: the pkexec stub ends with 126 and the routine reports
// 127. InstallerMissing still expects usermod for dev, since the preparation comes before the
// download. Through sudo the user added is dev, through pkexec it is root.
const BrewCase kBrewCases[] = {
    {"BrewOnPath", Brew::onPath, false, Rights::none, 0, 0, false, 0, {"Homebrew 4.0.0"}, {}},
    {"BrewInHomeLinuxbrew", Brew::inHome, false, Rights::none, 0, 0, false, 0, {"Homebrew 4.4.0"}, {}},
    {"BrewInLinuxbrewPrefix", Brew::inPrefix, false, Rights::none, 0, 0, false, 0, {"Homebrew 4.4.0"}, {}},
    {"PresentWithSudo", Brew::missing, true, Rights::passwordlessSudo, 0, 0, false, 0,
     concat({{kCheck, kPresent}, kAfterPreparation}), "dev"},
    {"MissingWithSudo", Brew::missing, false, Rights::passwordlessSudo, 0, 0, false, 0,
     concat({{kCheck, kMissing, kApt}, kAfterPreparation}), "dev"},
    {"MissingWithPkexec", Brew::missing, false, Rights::pkexecAccepted, 0, 0, false, 0,
     concat({{kCheck, kMissing, kApt, kConfirm, kPrepare, kConfirm},
             {kInstall, kInstalled, kProfiles, kVersion}}),
     "root"},
    {"MissingPkexecDeclined", Brew::missing, false, Rights::pkexecDeclined, 0, 0, false, 127,
     {kCheck, kMissing, kApt, kConfirm, kDeclined}, {}},
    {"PresentPkexecDeclined", Brew::missing, true, Rights::pkexecDeclined, 0, 0, false, 127,
     {kCheck, kPresent, kPrepare, kConfirm, kDeclined}, {}},
    {"MissingWithoutRights", Brew::missing, false, Rights::none, 0, 0, false, 1,
     {kCheck, kMissing, kApt,
      "Linuxbrew-Voraussetzungen benötigen Administratorrechte. Bitte installieren Sie "
      "build-essential, procps, curl, file und git manuell in einem Terminal (sudo apt-get "
      "install …)."},
     {}},
    {"PresentWithoutRights", Brew::missing, true, Rights::none, 0, 0, false, 1,
     {kCheck, kPresent, kPrepare,
      "Linuxbrew benötigt Administratorrechte, um /home/linuxbrew vorzubereiten."},
     {}},
    {"AptFails", Brew::missing, false, Rights::passwordlessSudo, 100, 0, false, 100,
     {kCheck, kMissing, kApt,
      "Linuxbrew-Voraussetzungen konnten nicht installiert werden (Exit-Code 100)."},
     {}},
    {"PreparationFails", Brew::missing, true, Rights::passwordlessSudo, 0, 9, false, 9,
     {kCheck, kPresent, kPrepare,
      "Linuxbrew-Verzeichnis konnte nicht vorbereitet werden (Exit-Code 9)."},
     {}},
    {"InstallerMissing", Brew::missing, true, Rights::passwordlessSudo, 0, 0, true, 22,
     {kCheck, kPresent, kPrepare, kInstall,
      "curl: (22) The requested URL returned error: 404",
      "Homebrew-Installation fehlgeschlagen (Exit-Code 22)."},
     "dev"},
};

// Gives the tests account tools that act only on the namespace's files, plus a choice of group
// membership. That membership decides whether the routine starts the installer directly or through
// sg.
class LinuxbrewFixture : public RootPathsFixture {
 protected:
  // The account tools: groupadd and useradd add to the namespace's copies of /etc/group and
  // /etc/passwd, so that the real getent and chown find what they made.
  void addAccountStubs(int groupaddExit, const std::string& groups) {
    // With exit code 0 the stub appends a real group entry with id 4300. With 9, say, it only
    // exits with 9, so getent finds no group afterwards, as after a real failure.
    testsupport::StubBehaviour groupadd;
    groupadd.then = groupaddExit != 0 ? "exit " + std::to_string(groupaddExit)
                                      : "echo 'linuxbrew:x:4300:' >> /etc/group";
    stubs.add("groupadd", groupadd);
    // User id and group id are the 4300 of the groupadd stub, so both names resolve to one
    // matching account. This version also makes the home folder; the one in
    // addAccountStubsNotInGroup does not.
    stubs.add("useradd", {.then = "echo 'linuxbrew:x:4300:4300::/home/linuxbrew:/bin/bash' >> "
                                  "/etc/passwd; mkdir -p /home/linuxbrew"});
    // Records its arguments and changes nothing. Membership as the routine sees it comes solely
    // from the groups stub on the next line.
    stubs.add("usermod");
    stubs.add("groups", {.stdout = groups + "\n"});
    // Added even where the installer should run directly: a wrong detour through sg is then
    // recorded, and the test's check for no sg calls catches it.
    addSgStandIn();
  }
  // sg as the real one runs its command: with /bin/sh, which is dash on Debian and Ubuntu.
  void addSgStandIn() { stubs.add("sg", {.then = "exec /bin/sh -c \"$3\""}); }
  // The account tools for a run whose group membership is not active yet, so that the installer
  // goes through sg; all five packages there, passwordless sudo.
  void addAccountStubsNotInGroup() {
    // No sg is added here. The caller chooses between addSgStandIn and this machine's own sg, and
    // without either the installer has no way into the group.
    stubs.add("groupadd", {.then = "echo 'linuxbrew:x:4300:' >> /etc/group"});
    stubs.add("useradd", {.then = "echo 'linuxbrew:x:4300:4300::/home/linuxbrew:/bin/bash' >> "
                                  "/etc/passwd"});
    stubs.add("usermod");
    // The list lacks linuxbrew even after usermod ran, as in a login session that began before the
    // user joined the group.
    stubs.add("groups", {.stdout = "root dev\n"});
    stubs.addDpkg({"build-essential", "procps", "curl", "file", "git"});
    stubs.addSudo(true);
  }
};

class LinuxbrewRoutine : public LinuxbrewFixture,
                         public ::testing::WithParamInterface<BrewCase> {};

// Builds the machine a row describes, runs the routine once and compares exit code and output. It
// then reads the stubs' records to see what was called, with which arguments and as whom.
TEST_P(LinuxbrewRoutine, ReturnsTheCodeAndReportsInOrder) {
  const BrewCase& c = GetParam();
  // The real getent is needed on top of the default tools because it reads the namespace's
  // /etc/passwd and /etc/group, where the groupadd and useradd stubs write.
  addRealTools(concat({defaultRealTools(), {"getent"}}));
  addAccountStubs(c.groupaddExit, "root linuxbrew");
  stubs.addAptGet(c.aptExit);
  // The dpkg stub knows only the packages given here. An empty list makes the five count as
  // missing, which is the text of kMissing.
  stubs.addDpkg(c.prerequisitesPresent
                    ? Lines{"build-essential", "procps", "curl", "file", "git"}
                    : Lines{});
  switch (c.rights) {
    case Rights::passwordlessSudo: stubs.addSudo(true); break;
    case Rights::pkexecAccepted: stubs.addPkexec(); break;
    // 126 is what pkexec returns when the user dismisses the password dialog; the rows using it
    // expect the routine to end with 127.
    case Rights::pkexecDeclined: stubs.addPkexec(126); break;
    case Rights::none: break;
  }
  switch (c.brew) {
    case Brew::onPath:
      // Version 4.0.0 differs from the 4.4.0 of the other two places, so the expected line also
      // shows which brew answered.
      stubs.add("brew", {.answers = {{"--version", {"Homebrew 4.0.0\n", 0}}}});
      break;
    case Brew::inHome: addLinuxbrew(); break;
    case Brew::inPrefix:
      // Put at its absolute path and not on PATH, so the routine has to look into the prefix
      // itself. Like the real brew, it answers shellenv with shell text that extends PATH.
      stubs.addAt("/home/linuxbrew/.linuxbrew/bin/brew", "prefix-brew",
                  {.then = "case \"$1\" in\n"
                           "  shellenv) echo 'export PATH=\"/home/linuxbrew/.linuxbrew/bin:$PATH\"';;\n"
                           "  --version) echo 'Homebrew 4.4.0';;\n"
                           "esac"});
      break;
    case Brew::missing: break;
  }
  if (c.installerMissing) {
    // The server answers 404 for the installer, which curl turns into exit code 22, the code the
    // InstallerMissing row expects.
    sandbox.setFault(sandbox::ThirdPartyPaths::kHomebrewInstaller, sandbox::Fault::fail(404));
  }
  makeStepsService();

  ScriptRun result = runBrewEnsure();
  EXPECT_EQ(result.exitCode, c.exitCode);
  EXPECT_EQ(result.lines, c.lines);

  // The checks further down describe a run that got as far as the package check, so rows with a
  // Homebrew in place must leave here.
  if (c.brew != Brew::missing) {
    // Homebrew there: nothing asked, nothing prepared.
    EXPECT_TRUE(stubs.calls("dpkg").empty());
    EXPECT_TRUE(stubs.calls("sudo").empty());
    EXPECT_TRUE(stubs.calls("pkexec").empty());
    return;
  }
  // apt-get runs only if packages are missing and root is reachable. MissingWithPkexec gives true;
  // PresentWithSudo gives false for want of missing packages, MissingPkexecDeclined for want of
  // rights.
  const bool aptRan = !c.prerequisitesPresent && (c.rights == Rights::passwordlessSudo ||
                                                  c.rights == Rights::pkexecAccepted);
  std::vector<std::vector<std::string>> apt;
  for (const auto& call : stubs.calls("apt-get")) apt.push_back(call.argv);
  if (aptRan && c.aptExit != 0) {
    // Root's script stops at its first failure, whichever way it runs as root.
    EXPECT_EQ(apt, (std::vector<Lines>{{"update", "-qq"}}));
  } else if (aptRan) {
    EXPECT_EQ(apt, (std::vector<Lines>{{"update", "-qq"},
                                       {"install", "-y", "build-essential", "procps", "curl",
                                        "file", "git"}}));
  } else {
    EXPECT_TRUE(apt.empty());
  }
  std::vector<testsupport::StubCall> usermod = stubs.calls("usermod");
  // Exactly one call is required, since usermod[0] alone would not notice the user being added
  // twice.
  if (c.usermodTarget) {
    ASSERT_EQ(usermod.size(), 1u);
    EXPECT_EQ(usermod[0].argv, (Lines{"-aG", "linuxbrew", *c.usermodTarget}));
  } else if (c.exitCode != 0) {
    // Reached by the failing rows without a target. In PreparationFails groupadd ends with 9, and
    // a usermod call after that would mean the script went on past its error.
    EXPECT_TRUE(usermod.empty());
  }
  // Only the sudo rows are looked at here, InstallerMissing among them, because its preparation
  // succeeded before the download failed.
  if (c.rights == Rights::passwordlessSudo && c.usermodTarget) {
    // The file sudo ran: the preparation, with the group first and the membership last.
    std::vector<testsupport::StubCall> sudo = stubs.calls("sudo");
    ASSERT_FALSE(sudo.empty());
    // The last sudo call counts as the preparation, because apt-get may have gone through sudo
    // before it. A sudo call added to the routine after the preparation would break this choice.
    const testsupport::StubCall& preparation = sudo.back();
    // The three arguments are -n, /bin/bash and the script's path. With -n sudo fails instead of
    // asking for a password, which nobody could type here.
    ASSERT_EQ(preparation.argv.size(), 3u);
    EXPECT_EQ(preparation.argv[0], "-n");
    EXPECT_EQ(preparation.argv[1], "/bin/bash");
    ASSERT_TRUE(preparation.file.has_value());
    EXPECT_NE(preparation.file->find("groupadd --system linuxbrew"), std::string::npos);
    EXPECT_NE(preparation.file->find("usermod -aG linuxbrew \"$target_user\""),
              std::string::npos);
    // Only the owner may read or write the script, so no other account can change its text between
    // writing it and running it as root.
    EXPECT_EQ(preparation.fileMode, "600");
    EXPECT_TRUE(stubs.calls("pkexec").empty());
  }
  if (c.exitCode == 0) {
    EXPECT_TRUE(fs::is_directory("/home/linuxbrew/.linuxbrew"));
    // HOME had no ~/.profile, so the whole file is the block. It starts with an empty line because
    // the same text is also appended to files that have content.
    EXPECT_EQ(homeFile(".profile"),
              "\n# Homebrew (Linuxbrew)\neval \"$(/home/linuxbrew/.linuxbrew/bin/brew shellenv "
              "2>/dev/null || \"$HOME/.linuxbrew/bin/brew\" shellenv 2>/dev/null)\"\n");
    // Already in the group: the installer ran directly.
    EXPECT_TRUE(stubs.calls("sg").empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Linuxbrew, LinuxbrewRoutine, ::testing::ValuesIn(kBrewCases),
                         [](const auto& info) { return std::string(info.param.name); });

// First run: the group is not active yet, so the installer must go through sg, and three start-up
// files in different states are brought in order. Second run: Homebrew is found, so just the
// version is printed and nothing is written.
TEST_F(LinuxbrewFixture, InstallerRunsInTheGroupUntilItIsActiveAndASecondRunEndsAtOnce) {
  addRealTools(concat({defaultRealTools(), {"getent"}}));
  addAccountStubsNotInGroup();
  addSgStandIn();
  testsupport::writeFile(home / ".bashrc", "# mine\n");
  // Has a shellenv line but not the comment heading the routine writes, so it shows that the
  // routine recognises a line the user wrote and not only its own block.
  testsupport::writeFile(home / ".zshrc", "eval \"$(/home/linuxbrew/.linuxbrew/bin/brew shellenv)\"\n");
  makeStepsService();

  ScriptRun first = runBrewEnsure();
  EXPECT_EQ(first.exitCode, 0) << ::testing::PrintToString(first.lines);
  // The installer really ran (in the group), not an empty text.
  EXPECT_NE(std::find(first.lines.begin(), first.lines.end(), kInstalled), first.lines.end());
  std::vector<testsupport::StubCall> sg = stubs.calls("sg");
  // Must be exactly one: the checks below read sg[0], and a second call would mean that the
  // installer was started twice.
  ASSERT_EQ(sg.size(), 1u);
  ASSERT_EQ(sg[0].argv.size(), 3u);
  EXPECT_EQ(sg[0].argv[0], "linuxbrew");
  EXPECT_EQ(sg[0].argv[1], "-c");
  EXPECT_NE(sg[0].argv[2].find("run_install"), std::string::npos);
  // The text sg hands to /bin/sh, as the routine generated it, is POSIX.
  if (std::optional<std::string> error = testsupport::shellSyntaxError("dash", sg[0].argv[2])) {
    ADD_FAILURE() << *error;
  }
  // ~/.profile made, ~/.bashrc given the block, ~/.zshrc (which has one) left alone.
  const std::string block =
      "\n# Homebrew (Linuxbrew)\neval \"$(/home/linuxbrew/.linuxbrew/bin/brew shellenv "
      "2>/dev/null || \"$HOME/.linuxbrew/bin/brew\" shellenv 2>/dev/null)\"\n";
  EXPECT_EQ(homeFile(".profile"), block);
  // A POSIX sh reads ~/.profile at login.
  if (std::optional<std::string> error = testsupport::shellSyntaxError("dash", block)) {
    ADD_FAILURE() << *error;
  }
  EXPECT_EQ(homeFile(".bashrc"), "# mine\n" + block);
  EXPECT_EQ(homeFile(".zshrc"), "eval \"$(/home/linuxbrew/.linuxbrew/bin/brew shellenv)\"\n");

  // Taken between the runs, since the stub's record keeps growing. An unchanged number after the
  // second run proves that root was not asked for again.
  const int sudoCalls = static_cast<int>(stubs.calls("sudo").size());
  ScriptRun second = runBrewEnsure();
  EXPECT_EQ(second.exitCode, 0);
  EXPECT_EQ(second.lines, (Lines{kVersion}));
  EXPECT_EQ(static_cast<int>(stubs.calls("sudo").size()), sudoCalls);
  EXPECT_EQ(homeFile(".profile"), block);
}

// The real sg of this machine (root may enter any group without a password), which runs its text
// with this machine's /bin/sh.
TEST_F(LinuxbrewFixture, RealSgRunsTheInstallerInTheGroup) {
  if (!testsupport::shellPath("sg")) GTEST_SKIP() << "sg is not installed here";
  addRealTools(concat({defaultRealTools(), {"getent", "sg"}}));
  addAccountStubsNotInGroup();
  makeStepsService();

  ScriptRun result = runBrewEnsure();
  EXPECT_EQ(result.exitCode, 0) << ::testing::PrintToString(result.lines);
  // The same lines as the PresentWithSudo row, where the installer runs directly: going through sg
  // neither loses nor adds output.
  EXPECT_EQ(result.lines, concat({{kCheck, kPresent}, kAfterPreparation}));
  EXPECT_TRUE(fs::exists("/home/linuxbrew/.linuxbrew/bin/brew"));
}

// ---- The login shell without SHELL ----

// The passwd entry names zsh: the inspectors and the PATH steps all take ~/.zshrc.
TEST_F(RootPathsFixture, WithoutShellTheInspectorsAndThePathStepsTakeThePasswdEntrysShell) {
  std::string passwd = testsupport::readFile(dir / "etc" / "passwd");
  size_t at = passwd.find("root:x:0:0:");
  // Without this stop a missing root entry would hand npos to replace, which throws and hides the
  // real reason.
  ASSERT_NE(at, std::string::npos);
  // The count runs from the start of root's entry up to and including its newline. With at = 0 and
  // the newline at 31 that is 31 + 1 - 0 = 32 characters, so the new entry brings its own newline.
  passwd.replace(at, passwd.find('\n', at) + 1 - at, "root:x:0:0:root:/root:/usr/bin/zsh\n");
  // Written in place: the bind mount over /etc/passwd holds this very file.
  std::ofstream(dir / "etc" / "passwd", std::ios::trunc) << passwd;
  addRealTools(concat({defaultRealTools(), {"getent"}}));
  // Removed and not set to an empty text, so the shell has to come from the passwd entry changed
  // above.
  environment.erase("SHELL");
  makeStepsService();

  // ~/.bashrc already names both folders. If the inspectors fell back to bash they would answer
  // true, so the two false answers below prove that they look at ~/.zshrc.
  testsupport::writeFile(home / ".bashrc",
                         "export PATH=\"$HOME/.local/bin:$HOME/.asdf/shims:$PATH\"\n");
  EXPECT_FALSE(Peer::orvCliDefaultShellPathIsConfigured(*service));
  EXPECT_FALSE(Peer::asdfDefaultShellPathIsConfigured(*service));
  for (const char* step : {"orv-shell", "asdf-shell"}) {
    ScriptRun result = runStep(InstallStepsTestPeer::step(*service, step));
    ASSERT_EQ(result.exitCode, 0) << ::testing::PrintToString(result.lines);
    ASSERT_FALSE(result.lines.empty());
    EXPECT_NE(result.lines[0].find("Standard-Shell: zsh"), std::string::npos) << result.lines[0];
  }
  EXPECT_NE(homeFile(".zshrc").find("# orv CLI (Orvanta)"), std::string::npos);
  EXPECT_NE(homeFile(".zshrc").find("# asdf shims (Orvanta)"), std::string::npos);
  // The same two questions as before the steps, now answered with true: steps and inspectors agree
  // on the file and on what counts as set up.
  EXPECT_TRUE(Peer::orvCliDefaultShellPathIsConfigured(*service));
  EXPECT_TRUE(Peer::asdfDefaultShellPathIsConfigured(*service));
}

// ---- Google Chrome and IntelliJ IDEA, as root through passwordless sudo ----

TEST_F(RootPathsFixture, ChromeAlreadyInstalledEndsAtOnce) {
  addRealTools();
  stubs.addSudo(true);
  // An existing google-chrome command is all the step needs to stop. Without an apt-get stub,
  // going on would end in the failure that the next test expects.
  stubs.add("google-chrome");
  makeStepsService();
  ScriptRun result = runPrivilegedStep(InstallStepsTestPeer::step(*service, "chrome"));
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.lines, (Lines{"Google Chrome ist bereits installiert."}));
}

// Neither Chrome nor apt-get is there, so the step has to stop with its own message and code 1
// before it fetches or writes anything.
TEST_F(RootPathsFixture, ChromeWithoutAptGetFails) {
  addRealTools();
  stubs.addSudo(true);
  makeStepsService();
  ScriptRun result = runPrivilegedStep(InstallStepsTestPeer::step(*service, "chrome"));
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_EQ(result.lines, (Lines{"apt-get nicht verfügbar."}));
}

// Follows the whole route: fetch the key once, write keyring and source entry, refresh the package
// lists, install, and ask the new command for its version.
TEST_F(RootPathsFixture, ChromeFetchesTheKeyWritesTheSourceAndInstalls) {
  addRealTools();
  stubs.addSudo(true);
  // apt-get "installs" Chrome: the package's command appears.
  stubs.add("apt-get", {.then = "if [[ \"$*\" == 'install -y google-chrome-stable' ]]; then\n"
                                "  printf '#!/bin/sh\\necho Google Chrome 131.0\\n' > '" +
                                bin.string() + "/google-chrome-stable'\n"
                                "  chmod +x '" + bin.string() + "/google-chrome-stable'\n"
                                "fi"});
  makeStepsService();
  ScriptRun result = runPrivilegedStep(InstallStepsTestPeer::step(*service, "chrome"));
  EXPECT_EQ(result.exitCode, 0) << ::testing::PrintToString(result.lines);
  EXPECT_EQ(sandbox.requestCount(sandbox::ThirdPartyPaths::kSigningKey), 1);
  EXPECT_EQ(testsupport::readFile("/usr/share/keyrings/google-linux-signing-keyring.gpg"),
            sandbox::kSigningKeyPayload);
  // Readable for accounts other than root, because apt checks signatures as an unprivileged user
  // and would reject the source if it could not read the key.
  EXPECT_EQ(testsupport::modeOf("/usr/share/keyrings/google-linux-signing-key.pub"), 0644);
  // signed-by ties this source to the keyring checked above, so the path must be the same in both
  // places. The address is the sandbox's, which keeps the test off the network.
  EXPECT_EQ(testsupport::readFile("/etc/apt/sources.list.d/google-chrome.list"),
            "deb [arch=amd64 signed-by=/usr/share/keyrings/google-linux-signing-keyring.gpg] " +
                sandbox.baseUrl() + sandbox::ThirdPartyPaths::kChromeAptRepository +
                " stable main\n");
  std::vector<Lines> apt;
  for (const auto& call : stubs.calls("apt-get")) apt.push_back(call.argv);
  // The update has to come before the install, because apt-get knows the packages of the new
  // source only after reading its lists.
  EXPECT_EQ(apt, (std::vector<Lines>{{"update", "-qq"}, {"install", "-y", "google-chrome-stable"}}));
  // This text exists only in the command that the apt-get stub wrote, so it shows that the step
  // called the freshly installed program at its end.
  EXPECT_EQ(result.lines.back(), "Google Chrome 131.0");
}

TEST_F(RootPathsFixture, IntellijWithoutSnapInstallsSnapdFirst) {
  addRealTools();
  stubs.addSudo(true);
  // The stub makes a snap command once snapd is installed. The $* inside printf's single quotes
  // stays as it is until that snap runs, so the log gets snap's own arguments and not those of
  // apt-get.
  stubs.add("apt-get", {.then = "if [[ \"$*\" == 'install -y snapd' ]]; then\n"
                                "  printf '#!/bin/sh\\necho \"snap $*\" >> " +
                                (dir / "snap.log").string() + "\\n' > '" + bin.string() +
                                "/snap'\n  chmod +x '" + bin.string() + "/snap'\nfi"});
  makeStepsService();
  ScriptRun result = runPrivilegedStep(InstallStepsTestPeer::step(*service, "idea"));
  EXPECT_EQ(result.exitCode, 0) << ::testing::PrintToString(result.lines);
  std::vector<Lines> apt;
  for (const auto& call : stubs.calls("apt-get")) apt.push_back(call.argv);
  EXPECT_EQ(apt, (std::vector<Lines>{{"update", "-qq"}, {"install", "-y", "snapd"}}));
  // The log holds one line, so snap was called once, after apt-get had brought it. The flag
  // --classic is part of the expected command.
  EXPECT_EQ(testsupport::readFile(dir / "snap.log"),
            "snap install intellij-idea-ultimate --classic\n");
}

// Neither snap nor a way to get it: the step names both in its message and ends with 1.
TEST_F(RootPathsFixture, IntellijWithoutSnapOrAptGetFails) {
  addRealTools();
  stubs.addSudo(true);
  makeStepsService();
  ScriptRun result = runPrivilegedStep(InstallStepsTestPeer::step(*service, "idea"));
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_EQ(result.lines, (Lines{"snap ist nicht installiert und apt-get ist nicht verfügbar."}));
}

}  // namespace
}  // namespace orvanta::testing_support
