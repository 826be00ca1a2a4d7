// The installation and removal steps: the resolver and the per-tool table, the asdf, Node,
// code-server and Android steps, the start-up file blocks, the orv installer against the
// sandbox's release host, and the removals, each script run for real with real bash in a
// temporary HOME (stubs stand in for asdf, npm, brew and the account tools).

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "app/services/developer_mobile_setup_scripts.h"
#include "app/services/tool_install_queue_service.h"
#include "tests/app/services/developer_workspace/install_steps_fixture.h"
#include "tests/support/shell_syntax.h"

namespace orvanta::testing_support {
namespace {

using Lines = std::vector<std::string>;
namespace sb = orvanta::sandbox;

// ---- Resolver ----

// "H" runs the Linuxbrew routine, "R" runs as root.
std::string describeStep(const InstallStep& step) {
  // A step carries one mark at most: if both flags were set, only [H] would show.
  std::string flags = step.linuxHomebrewEnsure ? " [H]" : step.linuxPrivileged ? " [R]" : "";
  return step.label + flags;
}

Lines describeSteps(const std::vector<InstallStep>& steps) {
  Lines lines;
  for (const InstallStep& step : steps) lines.push_back(describeStep(step));
  return lines;
}

// An empty step list is a valid expectation. It means that the resolver offers no installation for
// that id, as for fvm.
struct ResolverCase {
  const char* toolId;
  Lines steps;
};
void PrintTo(const ResolverCase& c, std::ostream* os) { *os << c.toolId; }

const char kBrew[] = "Homebrew sicherstellen [H]";
const char kAsdf[] = "asdf sicherstellen";
const char kAsdfBrew[] = "asdf über Brew installieren";

// The order is part of the expectation, since later steps use what earlier ones bring: Homebrew,
// then asdf, then plugins and Node, then the tool. Chrome and IDEA need no Homebrew but run as
// root, and the desktop apps resolve to nothing.
const ResolverCase kResolverCases[] = {
    {"brew", {kBrew}},
    {"git", {kBrew, "Git installieren"}},
    {"asdf", {kBrew, kAsdfBrew, "asdf in der Standard-Shell einrichten"}},
    {"orv", {"orv CLI installieren", "orv CLI in der Standard-Shell einrichten"}},
    {"code-server", {"Code-Server installieren"}},
    {"asdf-plugin-nodejs", {kBrew, kAsdf, "Node.js Plugin installieren"}},
    {"asdf-plugin-flutter", {kBrew, kAsdf, "Flutter Plugin installieren"}},
    {"asdf-plugin-java", {kBrew, kAsdf, "Java Plugin installieren"}},
    {"asdf-plugin-hugo", {kBrew, kAsdf, "Hugo Plugin installieren"}},
    {"asdf-plugin-python", {kBrew, kAsdf, "Python Plugin installieren"}},
    {"asdf-plugin-php", {kBrew, kAsdf, "PHP Plugin installieren"}},
    {"asdf-plugin-ruby", {kBrew, kAsdf, "Ruby Plugin installieren"}},
    {"docker", {kBrew, "Docker installieren"}},
    {"chrome", {"Google Chrome installieren [R]"}},
    {"claude",
     {kBrew, kAsdfBrew, kAsdf, "asdf und Plugins sicherstellen",
      "Node Runtime über asdf sicherstellen", "Claude Code CLI installieren"}},
    {"codex",
     {kBrew, kAsdfBrew, kAsdf, "asdf und Plugins sicherstellen",
      "Node Runtime über asdf sicherstellen", "Codex CLI installieren"}},
    {"claude-desktop", {}},
    {"codex-desktop", {}},
    {"cursor", {kBrew, "Cursor installieren"}},
    {"antigravity", {kBrew, "Antigravity installieren"}},
    {"code", {kBrew, "VS Code installieren"}},
    {"idea", {"IntelliJ IDEA Ultimate Edition installieren [R]"}},
    {"orvanta-extension", {}},
    {"android-sdk",
     {kBrew, kAsdfBrew, kAsdf, "Java Plugin installieren", "Java für Android-Builds einrichten",
      "Android SDK und Emulator einrichten"}},
    {"fvm", {}},
};

class ResolverTable : public InstallStepsFixture,
                      public ::testing::WithParamInterface<ResolverCase> {};

// Runs nothing; it only compares labels and marks with the table, in a HOME where no tool was put
// beforehand.
TEST_P(ResolverTable, GivesTheStepsInOrder) {
  makeStepsService();
  EXPECT_EQ(describeSteps(installSteps(GetParam().toolId)), GetParam().steps);
}

INSTANTIATE_TEST_SUITE_P(Steps, ResolverTable, ::testing::ValuesIn(kResolverCases),
                         [](const auto& info) {
                           std::string name = info.param.toolId;
                           // GoogleTest allows only letters, digits and underscores in these
                           // names, so asdf-plugin-nodejs becomes asdf_plugin_nodejs.
                           for (char& c : name) {
                             if (c == '-') c = '_';
                           }
                           return name;
                         });

// Index 1 is the step after the Homebrew routine. The scripts are compared as whole texts, so a
// word added around the command shows up.
TEST_F(InstallStepsFixture, BrewCommandScriptsAreTheWholeCommands) {
  makeStepsService();
  EXPECT_EQ(installSteps("git")[1].script, "brew install git");
  EXPECT_EQ(installSteps("asdf")[1].script, "brew install asdf");
  EXPECT_EQ(installSteps("docker")[1].script, "brew install docker docker-compose");
  // The formula after || is tried only when the cask fails, and the exit code is that of the last
  // command that ran.
  EXPECT_EQ(installSteps("code")[1].script,
            "brew install --cask visual-studio-code || brew install vscode");
}

// Goes through three states: not installed gives install and shell set-up, installed but not on
// PATH gives the set-up alone, and installed with a PATH line gives update and set-up.
TEST_F(InstallStepsFixture, OrvResolvesByWhetherItIsInstalledAndOnPath) {
  environment["SHELL"] = "/bin/bash";
  makeStepsService();
  ASSERT_EQ(describeSteps(installSteps("orv")),
            (Lines{"orv CLI installieren", "orv CLI in der Standard-Shell einrichten"}));
  stubs.addAt(home / ".local/bin/orv", "orv", {.stdout = "orv 1.2.0\n"});
  EXPECT_EQ(describeSteps(installSteps("orv")), (Lines{"orv CLI in der Standard-Shell einrichten"}));
  // Only the start-up file changes here. SHELL is bash, so ~/.bashrc is among the files the
  // inspector reads, and the first step turns into an update.
  testsupport::writeFile(home / ".bashrc", "export PATH=\"$HOME/.local/bin:$PATH\"\n");
  EXPECT_EQ(describeSteps(installSteps("orv")),
            (Lines{"orv CLI aktualisieren", "orv CLI in der Standard-Shell einrichten"}));
}

TEST_F(InstallStepsFixture, AddressesThatAreNeitherHttpsNorLoopbackRefuseTheSteps) {
  DeveloperWorkspaceOptions o = options();
  ThirdPartyInstallAddresses addresses = sandboxAddresses();
  // Plain http to another host breaks the rule. The sandbox's own http address is allowed because
  // it is on loopback, which is why the other tests can use it.
  addresses.codeServerInstallScript = "http://downloads.example/install.sh";
  o.thirdPartyAddresses = addresses;
  makeService(std::move(o));
  // The refusal comes while the steps are being built, so no script holding that address ever
  // exists.
  EXPECT_ANY_THROW(installSteps("code-server"));
}

// ---- Start-up files ----

enum class Existing { none, marker, shims, localBin };

// One login shell, the files its blocks belong in, and the first line of the asdf step. In the
// rows below both blocks go into the same files.
struct ShellCase {
  const char* name;
  std::optional<std::string> shell;  // SHELL; none: empty (getent names fish)
  Lines asdfFiles;                   // below HOME, in order
  Lines orvFiles;
  std::string asdfLine;              // the "Standard-Shell" line
};
void PrintTo(const ShellCase& c, std::ostream* os) { *os << c.name; }

// The last segment of SHELL decides, whatever folder it is in. Bash takes two files, because its
// login shells read ~/.profile and its interactive shells ~/.bashrc. A shell without its own row
// in the step, such as dash, gets ~/.profile.
const ShellCase kShellCases[] = {
    {"Zsh", "/usr/bin/zsh", {".zshrc"}, {".zshrc"},
     "Standard-Shell: zsh — trage asdf shims in ~/.zshrc ein"},
    {"Bash", "/bin/bash", {".profile", ".bashrc"}, {".profile", ".bashrc"},
     "Standard-Shell: bash — trage asdf shims in ~/.profile und ~/.bashrc ein"},
    {"Fish", "/usr/bin/fish", {".config/fish/config.fish"}, {".config/fish/config.fish"},
     "Standard-Shell: fish — trage asdf shims in config.fish ein"},
    {"Pwsh", "/opt/microsoft/pwsh", {".config/powershell/profile.ps1"},
     {".config/powershell/profile.ps1"},
     "Standard-Shell: PowerShell — trage asdf shims in profile.ps1 ein"},
    {"Dash", "/bin/dash", {".profile"}, {".profile"},
     "Standard-Shell: dash — trage asdf shims in ~/.profile ein"},
    {"EmptyFromGetent", std::nullopt, {".config/fish/config.fish"}, {".config/fish/config.fish"},
     "Standard-Shell: fish — trage asdf shims in config.fish ein"},
};

struct ExistingCase {
  const char* name;
  Existing existing;
};
void PrintTo(const ExistingCase& c, std::ostream* os) { *os << c.name; }

// Crosses six shells with four kinds of existing text, 24 cases in all, and each case checks the
// asdf block as well as the orv block.
class StartupFiles : public InstallStepsFixture,
                     public ::testing::WithParamInterface<std::tuple<ShellCase, ExistingCase>> {
 protected:
  void SetUp() override {
    addRealTools();
    const ShellCase& shell = std::get<0>(GetParam());
    if (shell.shell) {
      environment["SHELL"] = *shell.shell;
    } else {
      // Empty: bash fills a SHELL that is unset from the passwd entry itself, as getent would.
      environment["SHELL"] = "";
      stubs.add("getent", {.stdout = "dev:x:1000:1000::/home/dev:/usr/bin/fish\n"});
    }
    makeStepsService();
  }
  // Writes the existing text into the files; returns what each held.
  std::map<std::string, std::string> seed(const Lines& files, Existing existing,
                                          const std::string& marker) {
    // With Existing::none the map stays empty and no file is made, so the test can tell a file
    // that was absent from one that was there.
    std::map<std::string, std::string> seeded;
    std::string text;
    switch (existing) {
      case Existing::none: return seeded;
      case Existing::marker: text = marker + "\n"; break;
      case Existing::shims: text = "export PATH=\"$HOME/.asdf/shims:$PATH\"\n"; break;
      case Existing::localBin: text = "export PATH=\"$HOME/.local/bin:$PATH\"\n"; break;
    }
    for (const std::string& file : files) {
      testsupport::writeFile(home / file, text);
      seeded[file] = text;
    }
    return seeded;
  }
  // Maps relative path to content for the whole HOME. Comparing two of these finds changed text
  // and also files that appeared or vanished anywhere below it.
  std::map<std::string, std::string> snapshot() const {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(home)) {
      if (entry.is_regular_file()) {
        files[fs::relative(entry.path(), home).string()] = testsupport::readFile(entry.path());
      }
    }
    return files;
  }
};

// For each block: seed the files, run the step, check that it was added or left out, then run it
// again and require that nothing changes.
TEST_P(StartupFiles, EachBlockGoesIntoTheShellsFilesOnce) {
  const auto& [shell, existingCase] = GetParam();
  const Existing existing = existingCase.existing;
  for (const bool orv : {false, true}) {
    SCOPED_TRACE(orv ? "orv" : "asdf");
    // The asdf round leaves its block and perhaps seeded text behind, so the orv round must start
    // from an empty HOME.
    fs::remove_all(home);
    fs::create_directories(home);
    const Lines& files = orv ? shell.orvFiles : shell.asdfFiles;
    const std::string marker = orv ? "# orv CLI (Orvanta)" : "# asdf shims (Orvanta)";
    std::map<std::string, std::string> seeded = seed(files, existing, marker);
    const InstallStep step =
        InstallStepsTestPeer::step(*service, orv ? "orv-shell" : "asdf-shell");
    ScriptRun first = runStep(step);
    ASSERT_EQ(first.exitCode, 0) << ::testing::PrintToString(first.lines);
    // Whether the existing text counts as set up for this block.
    const bool setUp = existing == Existing::marker ||
                       (existing == Existing::shims && !orv) ||
                       (existing == Existing::localBin && orv);
    for (const std::string& file : files) {
      const std::string text = homeFile(file);
      // A file that was not seeded counts as empty, so the comparison below also works for files
      // the step had to create.
      const std::string before = seeded.count(file) ? seeded[file] : "";
      if (setUp) {
        EXPECT_EQ(text, before) << file;
      } else {
        EXPECT_EQ(text.substr(0, before.size()), before) << file;
        // The search starts behind the old text, so the block has to be appended and not put in
        // front or in the middle.
        EXPECT_NE(text.find(marker, before.size()), std::string::npos) << file;
      }
    }
    // Bash reads only the first of ~/.bash_profile, ~/.bash_login and ~/.profile. Creating
    // ~/.bash_profile would silently turn off the user's ~/.profile.
    EXPECT_FALSE(fs::exists(home / ".bash_profile"));
    // The table holds this first line for asdf only; the orv wording is checked in the
    // ~/.bash_login test further down.
    if (!orv) {
      EXPECT_EQ(first.lines.at(0), shell.asdfLine);
    }
    // A second run changes nothing and says so for every file.
    std::map<std::string, std::string> after = snapshot();
    ScriptRun second = runStep(step);
    EXPECT_EQ(second.exitCode, 0);
    EXPECT_EQ(snapshot(), after);
    // One heading plus one line per file: three lines for bash with its two files, two lines for
    // zsh.
    ASSERT_EQ(second.lines.size(), files.size() + 1) << ::testing::PrintToString(second.lines);
    for (size_t i = 0; i < files.size(); ++i) {
      EXPECT_EQ(second.lines[i + 1], std::string(orv ? "orv CLI" : "asdf shims") +
                                         " PATH bereits in " + (home / files[i]).string());
    }
  }
}

const ExistingCase kExisting[] = {{"None", Existing::none},
                                  {"Marker", Existing::marker},
                                  {"AsdfShims", Existing::shims},
                                  {"LocalBin", Existing::localBin}};

// Joins both names, for example BashMarker or ZshNone, so a failure tells the shell and the seeded
// text at once.
INSTANTIATE_TEST_SUITE_P(Shells, StartupFiles,
                         ::testing::Combine(::testing::ValuesIn(kShellCases),
                                            ::testing::ValuesIn(kExisting)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  std::get<1>(info.param).name;
                         });

// The forms users write to put ~/.local/bin on PATH: the orv inspector and the PATH step read each
// the same way. A file that counts as set up is left as it is (the step says "bereits") and reads
// as configured; any other gets the block, after which it reads as configured.
struct LocalBinForm {
  const char* name;
  const char* line;
  // Does double duty: the answer expected from the inspector before the step, and whether the step
  // must leave the file as it is.
  bool setUp;
};
void PrintTo(const LocalBinForm& c, std::ostream* os) { *os << c.name; }

// ~, $HOME and ${HOME} count alike, with or without quotes and export, at the start, middle or
// end. The last two rows come close without matching: another folder below HOME, and .local/share,
// which has only .local in common.
const LocalBinForm kLocalBinForms[] = {
    {"TildeAtTheEndQuoted", "export PATH=\"$PATH:~/.local/bin\"", true},
    {"TildeAtTheStartUnquoted", "export PATH=~/.local/bin:$PATH", true},
    {"TildeInTheMiddle", "export PATH=/opt/x:~/.local/bin:/usr/bin", true},
    {"HomeAtTheStartQuoted", "PATH=\"$HOME/.local/bin:$PATH\"", true},
    {"HomeAtTheEndUnquoted", "PATH=$PATH:$HOME/.local/bin", true},
    {"BracedHomeInTheMiddleQuoted", "export PATH=\"/opt/x:${HOME}/.local/bin:$PATH\"", true},
    {"BracedHomeAtTheStartUnquoted", "PATH=${HOME}/.local/bin:$PATH", true},
    {"AnotherFolder", "export PATH=\"$HOME/bin:$PATH\"", false},
    {"LocalShareOnly", "export XDG_DATA_DIRS=\"$HOME/.local/share:$XDG_DATA_DIRS\"", false},
};

class LocalBinForms : public InstallStepsFixture,
                      public ::testing::WithParamInterface<LocalBinForm> {};

// Inspector and step are asked about the same file. If one accepted a form that the other did not,
// the app would offer a set-up that does nothing or skip one that is needed.
TEST_P(LocalBinForms, TheInspectorAndThePathStepAgree) {
  const LocalBinForm& form = GetParam();
  addRealTools();
  environment["SHELL"] = "/usr/bin/zsh";
  makeStepsService();
  const std::string before = std::string(form.line) + "\n";
  testsupport::writeFile(home / ".zshrc", before);
  EXPECT_EQ(Peer::orvCliDefaultShellPathIsConfigured(*service), form.setUp);

  ScriptRun result = runStep(InstallStepsTestPeer::step(*service, "orv-shell"));
  ASSERT_EQ(result.exitCode, 0) << ::testing::PrintToString(result.lines);
  // Compares two truths: the file is unchanged exactly when the form counts as set up. A needless
  // write fails just as a missing block does.
  EXPECT_EQ(homeFile(".zshrc") == before, form.setUp);
  EXPECT_EQ(result.lines.back(),
            "orv CLI PATH " + std::string(form.setUp ? "bereits in " : "in ") +
                (home / ".zshrc").string() + (form.setUp ? "" : " eingetragen"));
  EXPECT_TRUE(Peer::orvCliDefaultShellPathIsConfigured(*service));
}

INSTANTIATE_TEST_SUITE_P(Forms, LocalBinForms, ::testing::ValuesIn(kLocalBinForms),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(InstallStepsFixture, BashUsesAnExistingBashProfileOrBashLogin) {
  addRealTools();
  environment["SHELL"] = "/bin/bash";
  makeStepsService();
  testsupport::writeFile(home / ".bash_login", "# login\n");
  ScriptRun result = runStep(InstallStepsTestPeer::step(*service, "orv-shell"));
  EXPECT_EQ(result.lines.at(0),
            "Standard-Shell: bash — trage orv CLI in ~/.bash_login und ~/.bashrc ein");
  EXPECT_NE(homeFile(".bash_login").find("# orv CLI (Orvanta)"), std::string::npos);
  // While ~/.bash_login exists bash does not read ~/.profile, so a block there would have no
  // effect.
  EXPECT_FALSE(fs::exists(home / ".profile"));
  // Now both login files exist. The asdf step has to move on to ~/.bash_profile, because bash
  // stops at it and no longer reads ~/.bash_login.
  testsupport::writeFile(home / ".bash_profile", "# profile\n");
  result = runStep(InstallStepsTestPeer::step(*service, "asdf-shell"));
  EXPECT_EQ(result.lines.at(0),
            "Standard-Shell: bash — trage asdf shims in ~/.bash_profile und ~/.bashrc ein");
  EXPECT_NE(homeFile(".bash_profile").find("# asdf shims (Orvanta)"), std::string::npos);
}

// ---- asdf, plugins, Node ----

// The asdf preamble puts asdf's folders first on PATH, then /usr/local/bin and /usr/bin: stubs
// that asdf scripts must find before this machine's own programs go into asdf's shims folder.
fs::path addAsdfShim(InstallStepsFixture& f, const std::string& name,
                     const testsupport::StubBehaviour& behaviour = {}) {
  // The stub is recorded under its plain name, so stubs.calls("npm") finds its calls although it
  // is not in the common stub folder.
  return f.stubs.addAt(f.home / ".asdf/shims" / name, name, behaviour);
}

// Whether this machine has its own npm where the asdf preamble's PATH finds it.
bool machineHasNpm() {
  // Only these folders matter, because the asdf scripts add them to PATH themselves. An npm
  // elsewhere on this machine stays out of their reach.
  return fs::exists("/usr/bin/npm") || fs::exists("/usr/local/bin/npm") || fs::exists("/bin/npm");
}

// A stub asdf keeping its plugins in <dir>/asdf-plugins; "plugin add <name>" fails for the
// names in `failing`; "install" sleeps `installSeconds` and records its start and end.
void addAsdf(InstallStepsFixture& f, const std::string& failing = "", int installSeconds = 0,
             int installExit = 0) {
  const std::string plugins = (f.dir / "asdf-plugins").string();
  const std::string intervals = (f.dir / "asdf-intervals").string();
  // Emptied on each call, so adding the stub again starts without plugins. The file of start and
  // end marks is not emptied and keeps growing through a test.
  testsupport::writeFile(plugins, "");
  // Matches on the first two arguments joined by a space, so a lone --version arrives with a
  // trailing space and needs the star. Without failing names the loop compares with "_", which no
  // plugin here is called. A failing name exits with 7 before it reaches the plugin file.
  f.stubs.add("asdf", {.then = "case \"$1 ${2:-}\" in\n"
                               "  'plugin list') /bin/cat '" + plugins + "' ;;\n"
                               "  'plugin add')\n"
                               "    for n in " + (failing.empty() ? "_" : failing) +
                               "; do [[ \"$3\" == \"$n\" ]] && exit 7; done\n"
                               "    echo \"$3\" >> '" + plugins + "' ;;\n"
                               "  install*)\n"
                               "    echo \"start $(/bin/date +%s%N)\" >> '" + intervals + "'\n"
                               "    /bin/sleep " + std::to_string(installSeconds) + "\n"
                               "    echo \"end $(/bin/date +%s%N)\" >> '" + intervals + "'\n"
                               "    exit " + std::to_string(installExit) + " ;;\n"
                               "  --version*) echo 'asdf v0.16.0' ;;\n"
                               "esac"});
}

// First the plugin cannot be added, and the step must pass on asdf's code 7. Then it can, and a
// repeated run must not add it again.
TEST_F(InstallStepsFixture, PluginStepFailsWhileThePluginIsMissing) {
  addRealTools();
  makeStepsService();
  addAsdf(*this, "flutter");
  // Index 2 is the plugin step, after Homebrew and asdf. Only this one runs here, with the stub
  // asdf in place of what the first two would bring.
  std::vector<InstallStep> steps = installSteps("asdf-plugin-flutter");
  ScriptRun result = runStep(steps[2]);
  EXPECT_EQ(result.exitCode, 7);
  std::vector<testsupport::StubCall> calls = stubs.calls("asdf");
  bool added = false;
  for (const auto& call : calls) {
    // The four arguments are plugin, add, the name and the address. The address has to be the
    // sandbox's, so no plugin is fetched from a public host.
    if (call.argv.size() == 4 && call.argv[0] == "plugin" && call.argv[1] == "add") {
      added = true;
      EXPECT_EQ(call.argv[3], sandbox.baseUrl() + "/thirdparty/asdf/flutter.git");
    }
  }
  // The address is only checked inside the loop, which would pass without having checked anything
  // if asdf had never been asked to add.
  EXPECT_TRUE(added);
  // Added: the step passes and a second run adds nothing.
  addAsdf(*this);
  EXPECT_EQ(runStep(steps[2]).exitCode, 0);
  EXPECT_EQ(runStep(steps[2]).exitCode, 0);
  // A single line after two runs: the second one saw flutter in the plugin list and left it at
  // that.
  EXPECT_EQ(testsupport::readFile(dir / "asdf-plugins"), "flutter\n");
}

TEST_F(InstallStepsFixture, PluginsAndNodeStepsFailOnAFailingLine) {
  addRealTools();
  makeStepsService();
  // nodejs fails to add, later plugins succeed: the step still fails.
  addAsdf(*this, "nodejs");
  // nodejs is the one name that fails. If the script went on and ended with the code of its last
  // plugin, the failure would be lost behind a 0.
  EXPECT_EQ(runStep(InstallStepsTestPeer::step(*service, "asdf-plugins")).exitCode, 7);
  // A failing Node install fails the step although npm is there.
  addAsdf(*this, "", 0, 5);
  addAsdfShim(*this, "node", {.stdout = "v22.14.0\n"});
  addAsdfShim(*this, "npm", {.stdout = "10.9.2\n"});
  // npm and node answer here, as they would from an earlier installation. The step must not take
  // that for success, but return the 5 of the install.
  EXPECT_EQ(runStep(InstallStepsTestPeer::step(*service, "node")).exitCode, 5);
  addAsdf(*this);
  ScriptRun ok = runStep(InstallStepsTestPeer::step(*service, "node"));
  EXPECT_EQ(ok.exitCode, 0);
  // Exactly the two version lines, node before npm, so nothing from asdf itself gets into the
  // output.
  EXPECT_EQ(ok.lines, (Lines{"v22.14.0", "10.9.2"}));
}

// No asdf stub is added, so the check must end with 1 and stop the steps that build on it.
TEST_F(InstallStepsFixture, AsdfStepFailsWithoutAsdf) {
  addRealTools();
  makeStepsService();
  EXPECT_EQ(runStep(InstallStepsTestPeer::step(*service, "asdf")).exitCode, 1);
}

TEST_F(InstallStepsFixture, TwoNodeInstallsNeverOverlapUnderTheLock) {
  addRealTools();
  makeStepsService();
  // One second of sleep between the marks makes the install long enough for the other script to
  // get in between if the lock did not hold.
  addAsdf(*this, "", 1);
  addAsdfShim(*this, "node");
  addAsdfShim(*this, "npm");
  const InstallStep node = InstallStepsTestPeer::step(*service, "node");
  int first = -1;
  int second = -1;
  // Both scripts are asked for before either is awaited. Awaiting the first one here would put
  // them in sequence, and the test would pass without any lock.
  platform::Future<int> a = InstallSessionsTestPeer::runShellScript(*service, node.script, {});
  platform::Future<int> b = InstallSessionsTestPeer::runShellScript(*service, node.script, {});
  first = run(std::move(a));
  second = run(std::move(b));
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 0);
  Lines marks = fileLines(dir / "asdf-intervals");
  // Two installs leave four marks. Under the lock they read start, end, start, end; overlapping
  // ones would give start, start at the top.
  ASSERT_EQ(marks.size(), 4u);
  EXPECT_EQ(marks[0].substr(0, 5), "start");
  EXPECT_EQ(marks[1].substr(0, 3), "end");
  EXPECT_EQ(marks[2].substr(0, 5), "start");
  EXPECT_EQ(marks[3].substr(0, 3), "end");
}

TEST_F(InstallStepsFixture, NodeStepRunsWithoutFlock) {
  Lines without;
  // Leaves flock out of the tools on PATH. That alone is not enough, as the script's own preamble
  // brings the system folders back.
  for (const std::string& tool : defaultRealTools()) {
    if (tool != "flock") without.push_back(tool);
  }
  addRealTools(without);
  makeStepsService();
  addAsdf(*this);
  addAsdfShim(*this, "node");
  addAsdfShim(*this, "npm");
  // The preamble adds /usr/bin to PATH, where this machine's flock lies: hide it by name.
  const InstallStep node = InstallStepsTestPeer::step(*service, "node");
  std::string script = node.script;
  // Depends on the script holding exactly this text. If its wording changes, find returns npos and
  // replace throws, so the test cannot quietly go on with flock in use.
  script.replace(script.find("if command -v flock"), std::string("if command -v flock").size(),
                 "if command -v flock-missing");
  EXPECT_EQ(runScript(script).exitCode, 0);
  // One start and one end: without a lock the install still ran, and it ran once.
  EXPECT_EQ(fileLines(dir / "asdf-intervals").size(), 2u);
}

// Runs the steps for claude in order on a machine without asdf, each building on what the one
// before left behind, down to the npm call that installs the tool.
TEST_F(InstallStepsFixture, ClaudeWithoutAsdfInstallsItThroughBrewAndReachesNpm) {
  addRealTools();
  makeStepsService();
  // brew's "install asdf" brings the stub asdf.
  const std::string asdfPlugins = (dir / "asdf-plugins").string();
  // On "install asdf" the stub writes an asdf that lists six plugins and ends with 0 for anything
  // else it is asked. Any other brew call does nothing and succeeds.
  stubs.add("brew", {.then = "if [[ \"$*\" == 'install asdf' ]]; then\n"
                             "  printf '#!/bin/bash\\ncase \"$1\" in plugin) [[ \"$2\" == list ]] "
                             "&& echo nodejs && echo flutter && echo java && echo hugo && echo "
                             "python && echo php;; esac\\nexit 0\\n' > '" +
                             bin.string() + "/asdf'\n  chmod +x '" + bin.string() +
                             "/asdf'\nfi"});
  addAsdfShim(*this, "node");
  addAsdfShim(*this, "npm", {.stdout = "10.9.2\n"});
  environment["SHELL"] = "/bin/bash";
  // Built a second time because SHELL was set after the first one.
  makeStepsService();
  std::vector<InstallStep> steps = installSteps("claude");
  ASSERT_EQ(steps.size(), 6u);
  // Starts at 1 because step 0 is the Homebrew routine, which the tests in a private mount
  // namespace cover. The order matters: step 1 brings the asdf that the later ones call.
  for (size_t i = 1; i < steps.size(); ++i) {
    ScriptRun result = runStep(steps[i]);
    ASSERT_EQ(result.exitCode, 0) << steps[i].label << ::testing::PrintToString(result.lines);
  }
  ASSERT_FALSE(stubs.calls("brew").empty());
  EXPECT_EQ(stubs.calls("brew")[0].argv, (Lines{"install", "asdf"}));
  std::vector<testsupport::StubCall> npm = stubs.calls("npm");
  ASSERT_FALSE(npm.empty());
  // The last npm call is the installation; the Node step before it already called npm for its
  // version.
  EXPECT_EQ(npm.back().argv, (Lines{"install", "-g", "@anthropic-ai/claude-code"}));
}

// ---- code-server ----

TEST_F(InstallStepsFixture, CodeServerFromTheStandIn) {
  addRealTools();
  environment["SHELL"] = "/bin/zsh";
  makeStepsService();
  ScriptRun result = runStep(InstallStepsTestPeer::step(*service, "code-server"));
  EXPECT_EQ(result.exitCode, 0) << ::testing::PrintToString(result.lines);
  EXPECT_EQ(result.lines.back(), "4.96.4 sandbox");
  EXPECT_TRUE(fs::exists(home / ".local/bin/code-server"));
  EXPECT_TRUE(fs::is_directory(home / ".local/lib/code-server-4.96.4"));
  // code-server lands in ~/.local/bin just as orv does, so its step also has to write the block
  // that puts this folder on PATH.
  EXPECT_NE(homeFile(".zshrc").find("# orv CLI (Orvanta)"), std::string::npos);
}

// The sandbox's stand-ins that the steps hand to sh (the code-server installer) or that run as
// "#!/bin/sh" (the orv tool), as the real ones do: POSIX text, which dash reads.
TEST(ThirdPartyStandIns, TheTextsRunByShAreValidForDash) {
  std::optional<platform::http::Response> installer = sb::ThirdPartyHost().answer(
      sb::ThirdPartyPaths::kCodeServerInstaller, "http://127.0.0.1:9");
  ASSERT_TRUE(installer.has_value());
  for (const std::string& text : {installer->body, sb::ReleaseHost::orvCliBinary("1.4.0-7")}) {
    if (std::optional<std::string> error = testsupport::shellSyntaxError("dash", text)) {
      ADD_FAILURE() << *error;
    }
  }
}

TEST_F(InstallStepsFixture, CodeServerInstallerMissingFailsTheStep) {
  addRealTools();
  makeStepsService();
  sandbox.setFault(sb::ThirdPartyPaths::kCodeServerInstaller, sb::Fault::fail(404));
  ScriptRun result = runStep(InstallStepsTestPeer::step(*service, "code-server"));
  // 22 is curl's code for an HTTP error. If the failed download were simply piped on, sh would
  // read an empty text and end with 0, and the step would look successful.
  EXPECT_EQ(result.exitCode, 22);
  EXPECT_FALSE(fs::exists(home / ".local/bin/code-server"));
}

// ---- Android SDK ----

TEST_F(InstallStepsFixture, AndroidSetUpDownloadsOnceAndCreatesTheEmulatorForTheAbi) {
  // The real uname is left out so that the stub decides the machine type and the expected image is
  // the same on any computer.
  Lines tools;
  for (const std::string& tool : defaultRealTools()) {
    if (tool != "uname") tools.push_back(tool);
  }
  addRealTools(tools);
  stubs.add("uname", {.stdout = "aarch64\n"});
  // Names a folder that does not exist, so the script has to pass over it and take the default
  // ~/Android/Sdk. A real ANDROID_HOME of this machine cannot get in either.
  environment["ANDROID_HOME"] = (dir / "no-such-sdk").string();
  makeStepsService();
  // The Android set-up is the last of the six steps; the ones for Homebrew, asdf and Java are not
  // run here.
  const std::string script = installSteps("android-sdk").back().script;

  ScriptRun first = runScript(script);
  ASSERT_EQ(first.exitCode, 0) << ::testing::PrintToString(first.lines);
  const fs::path sdk = home / "Android/Sdk";
  EXPECT_EQ(sandbox.requestCount(sb::ThirdPartyPaths::kAndroidToolsArchive), 1);
  EXPECT_TRUE(fs::exists(sdk / "cmdline-tools/latest/bin/sdkmanager"));
  Lines packages = fileLines(sdk / "installed-packages.txt");
  ASSERT_EQ(packages.size(), 14u);
  EXPECT_EQ(packages.front(), "platform-tools");
  // The image ends in arm64-v8a because uname said aarch64. The emulator's ini file below must
  // name the same image, or it would start from one that is not installed.
  EXPECT_EQ(packages.back(), "system-images;android-35;google_apis;arm64-v8a");
  EXPECT_EQ(testsupport::readFile(home / ".android/avd/orvanta_api_35_pixel.ini"),
            "image=system-images;android-35;google_apis;arm64-v8a\ndevice=pixel\n");
  const std::string zshrc = homeFile(".zshrc");
  // The path stands in single quotes, so the shell takes it literally; the tests with hostile
  // names below depend on that.
  EXPECT_NE(zshrc.find("# BEGIN orvanta android-sdk\nexport ANDROID_HOME='" + sdk.string() + "'"),
            std::string::npos);
  EXPECT_EQ(first.lines.back(), "Android Debug Bridge version 1.0.41 (sandbox)");

  // The same script on a finished set-up: the archive is not fetched again, the emulator is
  // reported as existing, and ~/.zshrc stays the same to the byte.
  ScriptRun second = runScript(script);
  ASSERT_EQ(second.exitCode, 0);
  EXPECT_EQ(sandbox.requestCount(sb::ThirdPartyPaths::kAndroidToolsArchive), 1);
  EXPECT_NE(std::find(second.lines.begin(), second.lines.end(),
                      "AVD orvanta_api_35_pixel existiert bereits"),
            second.lines.end());
  EXPECT_EQ(homeFile(".zshrc"), zshrc);
}

// What a start-up file gives a shell that reads it: the variables below, and whether anything of
// a hostile name ran (a file "pwned" in the folder the shell ran in).
struct SourcedStartupFile {
  std::string androidHome;
  std::string androidSdkRoot;
  std::string path;
  // Stays false unless a file with the telltale name turns up in the folder where the shell ran.
  bool ranSomething = false;
};

// env -i empties the environment, so the values can only come from the file, and PATH starts as
// /usr/bin:/bin. The file's path is passed as $1 and not written into the command, so a hostile
// path is not parsed. An unset variable prints an empty line, which keeps the output at three
// lines.
SourcedStartupFile sourceStartupFile(const std::string& shell, const fs::path& file,
                                     const fs::path& home, const fs::path& folder) {
  platform::process::Command command = platform::process::Command::program(
      {"/usr/bin/env", "-i", "HOME=" + home.string(), "PATH=/usr/bin:/bin", shell, "-c",
       ". \"$1\"; printf '%s\\n' \"${ANDROID_HOME-}\" \"${ANDROID_SDK_ROOT-}\" \"$PATH\"", shell,
       file.string()});
  // A touch inside a hostile name would make its file in the current folder, so the shell gets a
  // folder of its own to look through afterwards.
  command.workingDirectory = folder.string();
  platform::process::RunResult result =
      platform::runUntilComplete(platform::process::run(std::move(command)));
  EXPECT_TRUE(result.status.success()) << shell << " " << file << ": " << result.stderrText();
  SourcedStartupFile sourced;
  // With any other number of lines the fields stay empty, and the caller's comparisons fail
  // instead of reading past the end.
  if (result.stdoutLines.size() == 3) {
    sourced.androidHome = result.stdoutLines[0];
    sourced.androidSdkRoot = result.stdoutLines[1];
    sourced.path = result.stdoutLines[2];
  }
  for (const auto& entry : fs::directory_iterator(folder)) {
    // rfind with position 0 tests for a prefix, so pwned1 as well as pwned2 is found.
    if (entry.path().filename().string().rfind("pwned", 0) == 0) sourced.ranSomething = true;
  }
  return sourced;
}

// Only parses the file, so a broken quote is reported with the file's name before anything tries
// to read it in.
void expectValidFor(const std::string& shell, const fs::path& file) {
  if (std::optional<std::string> error =
          testsupport::shellSyntaxError(shell, testsupport::readFile(file))) {
    ADD_FAILURE() << file << ": " << *error;
  }
}

// A name for a folder that would run commands if a start-up file took it unquoted.
const char kHostileName[] = "sdk \"$(touch pwned1)\" `touch pwned2` 'q' \\ $HOME ${PATH}";

// A start-up file and the shell that reads it; a shell this machine lacks skips its case.
struct StartupFileCase {
  const char* name;
  const char* loginShell;  // SHELL's last segment
  const char* file;        // below HOME
  const char* reader;
};
void PrintTo(const StartupFileCase& c, std::ostream* os) { *os << c.name; }

class StartupFileReader : public InstallStepsFixture,
                          public ::testing::WithParamInterface<StartupFileCase> {
 protected:
  void SetUp() override {
    // Skipping in SetUp also keeps the test body from running, so a shell missing here is never
    // started.
    if (!testsupport::shellPath(GetParam().reader)) {
      GTEST_SKIP() << GetParam().reader << " is not installed here";
    }
    addRealTools();
    fs::create_directories(shellFolder);
  }
  // Made from dir while the fixture is being constructed, after its base class; the folder itself
  // is created only in SetUp.
  const fs::path shellFolder = dir / "shell-cwd";
};

using HostileSdkFolder = StartupFileReader;

// Uses an SDK folder whose name holds quotes, a backslash, variables and two commands. The value
// read back must equal the name exactly, and neither command may have run.
TEST_P(HostileSdkFolder, GoesIntoTheStartupFileQuotedAndRunsNothing) {
  const StartupFileCase& c = GetParam();
  const fs::path sdk = dir / kHostileName;
  // The folder must exist, since the script passes over an ANDROID_HOME that is not there and
  // would take its default path.
  fs::create_directories(sdk);
  environment["ANDROID_HOME"] = sdk.string();
  // The block goes into ~/.zshrc, else into an existing ~/.bashrc.
  if (std::string(c.file) == ".bashrc") testsupport::writeFile(home / ".bashrc", "# mine\n");
  makeStepsService();
  ScriptRun result = runScript(installSteps("android-sdk").back().script);
  ASSERT_EQ(result.exitCode, 0) << ::testing::PrintToString(result.lines);
  const fs::path rc = home / c.file;
  // The end marker shows that the block was written completely. Without a block the file would be
  // read without harm and the test would prove nothing.
  ASSERT_NE(homeFile(c.file).find("# END orvanta android-sdk"), std::string::npos);

  expectValidFor(c.reader, rc);
  SourcedStartupFile sourced = sourceStartupFile(c.reader, rc, home, shellFolder);
  EXPECT_EQ(sourced.androidHome, sdk.string());
  EXPECT_EQ(sourced.androidSdkRoot, sdk.string());
  // The three SDK folders come first, in this order, followed by the PATH that sourceStartupFile
  // started with. A $HOME or ${PATH} expanded from the name would show up here.
  EXPECT_EQ(sourced.path, sdk.string() + "/emulator:" + sdk.string() + "/platform-tools:" +
                              sdk.string() + "/cmdline-tools/latest/bin:/usr/bin:/bin");
  EXPECT_FALSE(sourced.ranSomething);
  // Looks in the test's own folder too, in case a command in the name ran there and not in the
  // shell's folder.
  EXPECT_FALSE(fs::exists(fs::current_path() / "pwned1"));
  EXPECT_FALSE(fs::exists(fs::current_path() / "pwned2"));
}

// loginShell is empty because this test does not use it: the file follows from which start-up
// files exist.
INSTANTIATE_TEST_SUITE_P(Android, HostileSdkFolder,
                         ::testing::Values(StartupFileCase{"ZshrcInZsh", "", ".zshrc", "zsh"},
                                           StartupFileCase{"ZshrcInBash", "", ".zshrc", "bash"},
                                           StartupFileCase{"BashrcInBash", "", ".bashrc", "bash"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The orv and asdf blocks for a HOME with a hostile name, in each file of each login shell: the
// file is valid for the shell that reads it, and reading it runs nothing and puts that HOME's
// folders on PATH (fish is only checked for its syntax).
using HostileHome = StartupFileReader;

TEST_P(HostileHome, PathBlocksStayValidAndRunNothing) {
  const StartupFileCase& c = GetParam();
  // Replaces the fixture's HOME before the service is built, so that the steps work with the
  // hostile path from the start.
  home = dir / (std::string("home ") + kHostileName);
  fs::create_directories(home);
  environment["HOME"] = home.string();
  environment["SHELL"] = std::string("/usr/bin/") + c.loginShell;
  makeStepsService();
  // The order shows in the result: the asdf block is written after the orv block and puts its
  // folder in front, so .asdf/shims comes first on PATH below.
  for (const char* step : {"orv-shell", "asdf-shell"}) {
    ScriptRun result = runStep(InstallStepsTestPeer::step(*service, step));
    ASSERT_EQ(result.exitCode, 0) << step << ": " << ::testing::PrintToString(result.lines);
  }
  ASSERT_NE(homeFile(c.file).find("# orv CLI (Orvanta)"), std::string::npos);
  ASSERT_NE(homeFile(c.file).find("# asdf shims (Orvanta)"), std::string::npos);

  expectValidFor(c.reader, home / c.file);
  // The command that prints the variables is POSIX text, and fish does not know forms such as
  // ${ANDROID_HOME-}, so it could not run there.
  if (std::string(c.reader) == "fish") return;
  SourcedStartupFile sourced = sourceStartupFile(c.reader, home / c.file, home, shellFolder);
  EXPECT_EQ(sourced.path,
            home.string() + "/.asdf/shims:" + home.string() + "/.local/bin:/usr/bin:/bin");
  EXPECT_FALSE(sourced.ranSomething);
}

// ~/.profile appears twice, because bash and dash both read it and text that one accepts can be a
// syntax error in the other.
INSTANTIATE_TEST_SUITE_P(
    Shells, HostileHome,
    ::testing::Values(StartupFileCase{"BashProfile", "bash", ".profile", "bash"},
                      StartupFileCase{"Bashrc", "bash", ".bashrc", "bash"},
                      StartupFileCase{"Zshrc", "zsh", ".zshrc", "zsh"},
                      StartupFileCase{"FishConfig", "fish", ".config/fish/config.fish", "fish"},
                      StartupFileCase{"ProfileInDash", "dash", ".profile", "dash"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(InstallStepsFixture, AndroidPackagesScriptListsThePackages) {
  const std::string packages = DeveloperMobileSetupScripts::androidSdkPackagesScript();
  // Two spaces, 16 characters for the quoted name, a space, the backslash and the newline make 21.
  EXPECT_EQ(packages.substr(0, 21), "  \"platform-tools\" \\\n");
  // Two spaces, ten characters for the quoted name, a space and the backslash make 14. The text
  // ends in a backslash without a newline, so whatever it is put into must go on with a new line
  // and a further argument.
  EXPECT_EQ(packages.substr(packages.size() - 14), "  \"emulator\" \\");
}

// ---- orv ----

enum class Digest { right, wrong, absent };

// What the release host offers, what the machine claims to be, and what must be installed
// afterwards. An old tool is in place beforehand, so failing rows expect its version.
struct OrvCase {
  const char* name;
  sb::OrvCliRelease release;
  std::optional<std::string> rawManifest;  // in place of the release's
  std::string uname;                       // "uname -m"
  int exitCode;
  // If empty, the last line is not compared; only WrongDigest uses this.
  std::string lastLine;
  std::optional<std::string> installedVersion;  // what orv --version prints afterwards
};
void PrintTo(const OrvCase& c, std::ostream* os) { *os << c.name; }

// Prints a version that no release here has, so the output tells whether the tool was replaced.
const std::string kOldTool = "#!/bin/sh\necho 'orv 0.9.0'\n";

// Covers how the label is made: version and build give 1.4.0-7, a build of "0" or none leaves
// 1.4.0, and a versionLabel replaces both. A manifest without a digest still installs, a digest
// that does not match ends with 1.
std::vector<OrvCase> orvCases() {
  sb::OrvCliRelease withLabel;
  withLabel.versionLabel = "2.0.0-rc1";
  sb::OrvCliRelease build0;
  build0.build = "0";
  sb::OrvCliRelease noBuild;
  noBuild.build = "";
  sb::OrvCliRelease noDigest;
  noDigest.withSha256 = false;
  return {
      {"ObjectEntryVersionAndBuild", {}, std::nullopt, "x86_64", 0, "orv 1.4.0-7", "orv 1.4.0-7"},
      {"VersionLabelWins", withLabel, std::nullopt, "x86_64", 0, "orv 2.0.0-rc1", "orv 2.0.0-rc1"},
      {"BuildZero", build0, std::nullopt, "x86_64", 0, "orv 1.4.0", "orv 1.4.0"},
      {"NoBuild", noBuild, std::nullopt, "amd64", 0, "orv 1.4.0", "orv 1.4.0"},
      {"StringEntryOnArm64", {}, std::nullopt, "aarch64", 0, "orv 1.4.0-7", "orv 1.4.0-7"},
      {"NoDigest", noDigest, std::nullopt, "x86_64", 0, "orv 1.4.0-7", "orv 1.4.0-7"},
      {"WrongDigest", {}, "{\"version\":\"1.4.0\",\"build\":7,\"downloads\":{\"linux_amd64\":"
                          "{\"url\":\"@BASE@/homepage/downloads/orv/latest/orv-linux-amd64\","
                          "\"sha256\":\"ABC\"}}}",
       "x86_64", 1, "", "orv 0.9.0"},
      {"NoEntry", {}, "{\"version\":\"1.4.0\",\"downloads\":{}}", "x86_64", 1,
       "Download-URL für linux_amd64 nicht gefunden.", "orv 0.9.0"},
      // Addresses the app would not fetch: refused before any request.
      {"FileAddress", {}, "{\"version\":\"1.4.0\",\"downloads\":{\"linux_amd64\":\"file:///etc/passwd\"}}",
       "x86_64", 1, "Download der orv CLI nur über HTTPS: file:///etc/passwd", "orv 0.9.0"},
      {"PlainHttpElsewhere", {},
       "{\"version\":\"1.4.0\",\"downloads\":{\"linux_amd64\":\"http://downloads.example/orv\"}}",
       "x86_64", 1, "Download der orv CLI nur über HTTPS: http://downloads.example/orv",
       "orv 0.9.0"},
      {"UnsupportedMachine", {}, std::nullopt, "riscv64", 1,
       "Nicht unterstütztes System für die orv CLI: Linux/riscv64", "orv 0.9.0"},
  };
}

class OrvInstaller : public InstallStepsFixture,
                     public ::testing::WithParamInterface<OrvCase> {};

// Installs over an old tool. On success the new tool and the PATH block must be there, on failure
// the old tool unchanged, and in both cases nothing else in the folder.
TEST_P(OrvInstaller, InstallsFromTheManifest) {
  const OrvCase& c = GetParam();
  Lines tools;
  for (const std::string& tool : defaultRealTools()) {
    if (tool != "uname") tools.push_back(tool);
  }
  addRealTools(tools);
  // Answers -s with Linux and any other call with the row's machine type, so a single machine can
  // play x86_64, aarch64 and riscv64.
  stubs.add("uname", {.then = "[[ \"$1\" == -s ]] && echo Linux || echo " + c.uname});
  environment["SHELL"] = "/bin/zsh";
  testsupport::writeFile(home / ".local/bin/orv", kOldTool);
  // The old tool must be executable, because the version check at the end runs it in the rows that
  // fail.
  fs::permissions(home / ".local/bin/orv", fs::perms::owner_all);
  sandbox.releaseHost().setOrvCliRelease(c.release);
  if (c.rawManifest) {
    std::string body = *c.rawManifest;
    const std::string placeholder = "@BASE@";
    // The sandbox's address is not known when the table is built, so rows carry a placeholder.
    // Only its first occurrence is replaced, which is enough for one download address per row.
    if (size_t at = body.find(placeholder); at != std::string::npos) {
      body.replace(at, placeholder.size(), sandbox.baseUrl());
    }
    sandbox.releaseHost().setRawManifest(sb::kOrvCliManifestFile, body);
  }
  makeStepsService();
  ScriptRun result = runStep(InstallStepsTestPeer::step(*service, "orv-install"));
  EXPECT_EQ(result.exitCode, c.exitCode) << ::testing::PrintToString(result.lines);
  if (!c.lastLine.empty()) {
    ASSERT_FALSE(result.lines.empty());
    EXPECT_EQ(result.lines.back(), c.lastLine);
  }
  if (c.exitCode != 0) {
    // The installed tool is left as it was.
    EXPECT_EQ(testsupport::readFile(home / ".local/bin/orv"), kOldTool);
  } else {
    // Compared with the exact text of the release's binary, so a download that was cut short or
    // mixed with the old tool fails.
    EXPECT_EQ(testsupport::readFile(home / ".local/bin/orv"),
              sb::ReleaseHost::orvCliBinary(c.release.label()));
    EXPECT_NE(homeFile(".zshrc").find("# orv CLI (Orvanta)"), std::string::npos);
  }
  // No temporary file is left beside the tool.
  Lines entries;
  for (const auto& entry : fs::directory_iterator(home / ".local/bin")) {
    entries.push_back(entry.path().filename());
  }
  // A temporary file left over from a download that was broken off or refused would be a second
  // entry here.
  EXPECT_EQ(entries, (Lines{"orv"}));
  // Starts the tool through the service as the app does, which also fails if the new file is not
  // executable.
  EXPECT_EQ(Peer::runCommand(*service, "orv", {"--version"}), c.installedVersion);
}

INSTANTIATE_TEST_SUITE_P(Manifest, OrvInstaller, ::testing::ValuesIn(orvCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// A redirect of the download: within this computer it is followed; to plain http anywhere else
// (here this computer under an address the rule does not take for it) the download is refused.
TEST_F(InstallStepsFixture, OrvDownloadRedirectsKeepToTheRule) {
  // The second address is an IPv6 one, so the test needs IPv6 sockets. The probe is closed at
  // once; only whether it opens matters.
  const int probe = socket(AF_INET6, SOCK_STREAM, 0);
  if (probe < 0) GTEST_SKIP() << "no IPv6 sockets here, so no second address for this computer";
  close(probe);
  addRealTools();
  environment["SHELL"] = "/bin/zsh";
  testsupport::writeFile(home / ".local/bin/orv", kOldTool);
  fs::permissions(home / ".local/bin/orv", fs::perms::owner_all);
  makeStepsService();
  const std::string path = sb::ReleaseHost::orvCliBinaryPath("1.4.0-7", "amd64");
  // The port follows the last colon of the base address; the first colon belongs to the scheme.
  const std::string port = sandbox.baseUrl().substr(sandbox.baseUrl().rfind(':') + 1);
  // Reaches the same server through an IPv4-mapped address. The file could really be fetched
  // there, so a failure comes from the rule and not from a missing connection.
  const std::string elsewhere = "http://[::ffff:127.0.0.1]:" + port + path;
  struct Case {
    std::string location;
    int exitCode;
    std::string lastLine;
    std::string tool;
  };
  const Case cases[] = {
      {sandbox.baseUrl() + path + "?again", 0, "orv 1.4.0-7",
       sb::ReleaseHost::orvCliBinary("1.4.0-7")},
      {elsewhere, 1, "Download der orv CLI nur über HTTPS: " + elsewhere, kOldTool},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.location);
    // The first case replaces the tool, so each case puts the old one back before it starts.
    testsupport::writeFile(home / ".local/bin/orv", kOldTool);
    sandbox.clearFaults();
    // Applies to the first request only. The redirect in the first case leads back to the same
    // path, where a lasting fault would send curl round in circles.
    sandbox.setFault(path, sb::Fault::redirect(c.location).once());
    ScriptRun result = runStep(InstallStepsTestPeer::step(*service, "orv-install"));
    EXPECT_EQ(result.exitCode, c.exitCode) << ::testing::PrintToString(result.lines);
    ASSERT_FALSE(result.lines.empty());
    // The message names the address that was redirected to, not the one from the manifest, so the
    // rule was applied to the target of the redirect.
    EXPECT_EQ(result.lines.back(), c.lastLine);
    EXPECT_EQ(testsupport::readFile(home / ".local/bin/orv"), c.tool);
  }
}

// Without a manifest there is no download address: the step ends with curl's 22 and creates no
// tool.
TEST_F(InstallStepsFixture, OrvManifestMissingFailsWithCurlsCode) {
  addRealTools();
  sandbox.releaseHost().setOrvCliRelease({});
  sandbox.setFault("/homepage/orv-cli-version.json", sb::Fault::fail(404));
  makeStepsService();
  EXPECT_EQ(runStep(InstallStepsTestPeer::step(*service, "orv-install")).exitCode, 22);
  EXPECT_FALSE(fs::exists(home / ".local/bin/orv"));
}

TEST_F(InstallStepsFixture, OrvManifestAddressEntersAsOneWord) {
  makeStepsService();
  buildValues.reset();
  // A base address with a single quote and a command in it, the two things that could break out of
  // the script's quoting.
  buildValues.emplace(std::initializer_list<std::pair<const std::string, std::string>>{
      {"HOMEPAGE_BASE_URL", "https://h.example/a'$(touch pwned)"}});
  const std::string script = InstallStepsTestPeer::step(*service, "orv-install").script;
  // The script is only read here, not run. A quote within single quotes is written as '\'': close,
  // an escaped quote, open again. The command therefore stays plain text.
  EXPECT_NE(script.find("local manifest_url='https://h.example/a'\\''$(touch pwned)/orv-cli-"
                        "version.json'"),
            std::string::npos);
}

// ---- _ensureOrvCliInstalled and autoInstallOrvCliIfNeeded ----

class EnsureOrvCli : public InstallStepsFixture {
 protected:
  void SetUp() override {
    addRealTools();
    environment["SHELL"] = "/bin/zsh";
    makeStepsService();
  }
  // Without an argument shouldCancel is an empty function, which stands for a run that is not
  // cancelled. Messages are collected in the order they arrive.
  bool ensure(std::function<bool()> shouldCancel = {}) {
    return run(InstallStepsTestPeer::ensureOrvCliInstalled(
        *service, [this](std::string line) { messages.push_back(std::move(line)); },
        std::move(shouldCancel)));
  }
  Lines messages;
};

TEST_F(EnsureOrvCli, InstalledAlreadyAnswersAtOnce) {
  stubs.addAt(home / ".local/bin/orv", "orv", {.stdout = "orv 1.0.0\n"});
  EXPECT_TRUE(ensure());
  EXPECT_TRUE(messages.empty());
  // No request for the manifest: an orv that is present is enough, and its version is not compared
  // with the release.
  EXPECT_EQ(sandbox.requestCount("/homepage/orv-cli-version.json"), 0);
}

TEST_F(EnsureOrvCli, InstallsAndForwardsTheSessionsMessages) {
  EXPECT_TRUE(ensure());
  // The number of messages depends on what the scripts print in between, so only the first two and
  // the last are fixed.
  ASSERT_GE(messages.size(), 3u);
  EXPECT_EQ(messages[0], "orv CLI wird installiert...");
  EXPECT_EQ(messages[1], "Starte: orv CLI installieren");
  EXPECT_EQ(messages.back(), "Installation abgeschlossen.");
  EXPECT_EQ(Peer::runCommand(*service, "orv", {"--version"}), "orv 1.4.0-7");
}

TEST_F(EnsureOrvCli, FailureGivesFalse) {
  // A 500 gives the same 22 as a 404, since curl has one code for HTTP errors. It appears in the
  // last message, and the caller just gets false.
  sandbox.setFault("/homepage/orv-cli-version.json", sb::Fault::fail(500));
  EXPECT_FALSE(ensure());
  EXPECT_EQ(messages.back(), "Fehlgeschlagen bei: orv CLI installieren (Exit-Code 22)");
}

TEST_F(EnsureOrvCli, CancelAfterTheFirstEventGivesFalse) {
  int asked = 0;
  // Answers false the first time and true the second. The count staying at 2 shows that nobody
  // asks again after a yes, and the messages end at the first event.
  EXPECT_FALSE(ensure([&asked] { return ++asked >= 2; }));
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(messages, (Lines{"orv CLI wird installiert...", "Starte: orv CLI installieren"}));
}

// Only the orv entry is replaced; git and docker stay equal and in their places. The list returned
// must be the one that was stored.
TEST_F(EnsureOrvCli, AutoInstallReplacesAndPersistsTheOrvStatus) {
  std::vector<DeveloperToolStatus> statuses = {toolStatus("git", true), toolStatus("orv", false),
                                               toolStatus("docker", false)};
  std::vector<DeveloperToolStatus> result = run(service->autoInstallOrvCliIfNeeded(statuses));
  ASSERT_EQ(result.size(), 3u);
  EXPECT_EQ(result[0], statuses[0]);
  EXPECT_EQ(result[1].executable, "orv");
  EXPECT_TRUE(result[1].installed);
  EXPECT_EQ(result[2], statuses[2]);
  ToolStatusList stored = run(service->loadPersistedToolStatuses());
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, result);
  EXPECT_NE(settingsFileText().find("orvanta_tool_status_cache"), std::string::npos);
}

// An entry marked as installed is believed: the list comes back as it was and the manifest is not
// requested.
TEST_F(EnsureOrvCli, AutoInstallLeavesAnInstalledOrvAlone) {
  std::vector<DeveloperToolStatus> statuses = {toolStatus("orv", true)};
  EXPECT_EQ(run(service->autoInstallOrvCliIfNeeded(statuses)), statuses);
  EXPECT_EQ(sandbox.requestCount("/homepage/orv-cli-version.json"), 0);
}

// ---- Removals ----

struct RemovalCase {
  const char* toolId;
  const char* label;
};

TEST_F(InstallStepsFixture, RemovalLabelsAndSupport) {
  makeStepsService();
  const RemovalCase cases[] = {
      {"git", "Git deinstallieren"},
      {"asdf", "asdf deinstallieren"},
      {"orv", "orv CLI entfernen"},
      {"docker", "Docker deinstallieren"},
      {"cursor", "Cursor deinstallieren"},
      {"chrome", "Google Chrome deinstallieren"},
      {"antigravity", "Antigravity deinstallieren"},
      {"code", "VS Code deinstallieren"},
      {"idea", "IntelliJ IDEA Ultimate Edition deinstallieren"},
      {"claude", "Claude Code CLI entfernen"},
      {"claude-desktop", "Claude Desktop deinstallieren"},
      {"codex", "Codex CLI entfernen"},
      {"codex-desktop", "Codex Desktop deinstallieren"},
      {"fvm", "FVM entfernen"},
      {"nvm", "NVM entfernen"},
      {"hvm", "HVM entfernen"},
      {"code-server", "Code-Server entfernen"},
      {"android-sdk", "Android Studio deinstallieren"},
      {"asdf-plugin-ruby", "asdf Plugin ruby entfernen"},
      {"asdf-plugin-unlisted", "asdf Plugin unlisted entfernen"},
  };
  // Each tool has exactly one removal step and neither of the two special flags. For a plugin the
  // label comes from the end of the id, so even asdf-plugin-unlisted gets a step.
  for (const RemovalCase& c : cases) {
    std::vector<InstallStep> steps = InstallStepsTestPeer::resolveUninstallationSteps(*service, c.toolId);
    ASSERT_EQ(steps.size(), 1u) << c.toolId;
    EXPECT_EQ(steps[0].label, c.label);
    EXPECT_FALSE(steps[0].linuxHomebrewEnsure || steps[0].linuxPrivileged);
    EXPECT_TRUE(service->supportsToolUninstall(c.toolId)) << c.toolId;
  }
  // Brew, the token entry and php have no removal, while orvanta-extension has one, although it is
  // absent from the labels above.
  EXPECT_FALSE(service->supportsToolUninstall("brew"));
  EXPECT_FALSE(service->supportsToolUninstall("gitlab-token"));
  EXPECT_TRUE(service->supportsToolUninstall("orvanta-extension"));
  EXPECT_FALSE(service->supportsToolUninstall("php"));
}

// arrange puts the stubs in place and may be empty. Despite its name, lastLines is compared with
// the complete output.
struct RemovalRun {
  const char* name;
  const char* toolId;
  std::function<void(InstallStepsFixture&)> arrange;
  int exitCode;
  Lines lastLines;
};
void PrintTo(const RemovalRun& c, std::ostream* os) { *os << c.name; }

class RemovalRuns : public InstallStepsFixture,
                    public ::testing::WithParamInterface<RemovalRun> {};

TEST_P(RemovalRuns, EndWithTheirCommandsCode) {
  const RemovalRun& c = GetParam();
  // Found by its name, so renaming that row means changing this line. With a real npm the script
  // would go on to a removal with this machine's own npm.
  if (std::string(c.name) == "ClaudeWithoutNpm" && machineHasNpm()) {
    GTEST_SKIP() << "this machine has its own npm on the asdf scripts' PATH";
  }
  addRealTools();
  makeStepsService();
  // Calling an empty std::function would throw, hence the check for rows without stubs.
  if (c.arrange) c.arrange(*this);
  std::vector<InstallStep> steps = InstallStepsTestPeer::resolveUninstallationSteps(*service, c.toolId);
  ASSERT_EQ(steps.size(), 1u);
  ScriptRun result = runStep(steps[0]);
  EXPECT_EQ(result.exitCode, c.exitCode) << ::testing::PrintToString(result.lines);
  EXPECT_EQ(result.lines, c.lastLines);
}

// Codes such as 10 and 3 are chosen by the rows and must come out unchanged. A missing npm or nvm
// folder counts as already removed and gives 0, while a missing asdf gives 1 with a message. For
// chrome both brew attempts fail, so the fallback cannot hide the first failure.
std::vector<RemovalRun> removalRuns() {
  auto failingBrew = [](InstallStepsFixture& f) { f.stubs.add("brew", {.exitCode = 1}); };
  return {
      {"GitThroughBrew", "git", [](InstallStepsFixture& f) { f.stubs.add("brew"); }, 0, {}},
      {"GitBrewFails", "git", failingBrew, 1, {}},
      {"ChromeCaskAndFormulaFail", "chrome", failingBrew, 1, {}},
      {"AndroidStudioFails", "android-sdk", failingBrew, 1, {}},
      {"IdeaSnapFails", "idea", [](InstallStepsFixture& f) { f.stubs.add("snap", {.exitCode = 10}); },
       10, {}},
      {"ClaudeWithoutNpm", "claude", {}, 0, {}},
      {"ClaudeNpmFails", "claude",
       [](InstallStepsFixture& f) { addAsdfShim(f, "npm", {.exitCode = 3}); }, 3, {}},
      {"PluginWithoutAsdf", "asdf-plugin-ruby", {}, 1, {"asdf nicht gefunden"}},
      {"NvmFolderGone", "nvm", {}, 0, {"NVM Verzeichnis entfernt."}},
  };
}

INSTANTIATE_TEST_SUITE_P(Scripts, RemovalRuns, ::testing::ValuesIn(removalRuns()),
                         [](const auto& info) { return std::string(info.param.name); });

// Puts the tool, its two data folders and the PATH block in place, then requires that the first
// three go and the block stays.
TEST_F(InstallStepsFixture, RemovingOrvDeletesTheToolAndKeepsThePathBlock) {
  addRealTools();
  makeStepsService();
  testsupport::writeFile(home / ".local/bin/orv", kOldTool);
  testsupport::writeFile(home / ".local/lib/orv-cli/x", "x");
  testsupport::writeFile(home / ".orvanta/orv-cli/y", "y");
  testsupport::writeFile(home / ".zshrc", "\n# orv CLI (Orvanta)\nexport PATH=\"$HOME/.local/bin:$PATH\"\n");
  ScriptRun result =
      runStep(InstallStepsTestPeer::resolveUninstallationSteps(*service, "orv").at(0));
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.lines, (Lines{"orv CLI entfernt."}));
  EXPECT_FALSE(fs::exists(home / ".local/bin/orv"));
  EXPECT_FALSE(fs::exists(home / ".local/lib/orv-cli"));
  EXPECT_FALSE(fs::exists(home / ".orvanta/orv-cli"));
  // The block stays because ~/.local/bin is not for orv alone; code-server, for one, is installed
  // there too.
  EXPECT_NE(homeFile(".zshrc").find("# orv CLI (Orvanta)"), std::string::npos);
}

TEST_F(InstallStepsFixture, PluginNameReachesAsdfLiterally) {
  addRealTools();
  makeStepsService();
  stubs.add("asdf");
  // The part after the prefix becomes an argument in a shell script. Unquoted, it would run touch
  // and asdf would receive just x.
  const std::string id = "asdf-plugin-x$(touch pwned)";
  ScriptRun result =
      runStep(InstallStepsTestPeer::resolveUninstallationSteps(*service, id).at(0));
  EXPECT_EQ(result.exitCode, 0);
  std::vector<testsupport::StubCall> calls = stubs.calls("asdf");
  ASSERT_EQ(calls.size(), 1u);
  // The name arrives as one argument with the dollar sign and brackets intact, so the shell
  // neither expanded nor split it.
  EXPECT_EQ(calls[0].argv, (Lines{"plugin", "remove", "x$(touch pwned)"}));
  EXPECT_FALSE(fs::exists(home / "pwned"));
}

// ---- Real sessions through the install queue ----

TEST_F(InstallStepsFixture, QueueInstallsThenRemovesOrvWithRealSessions) {
  addRealTools();
  environment["SHELL"] = "/bin/zsh";
  makeStepsService();
  // Queue, session and script are all real here; only the downloads come from the sandbox.
  ToolInstallQueueService queue;
  ToolInstallQueueService::TaskPtr install = queue.enqueue(
      "Orvanta CLI", [this] { return service->installTool("orv"); }, toolStatus("orv", false));
  ASSERT_TRUE(pollUntil([&] { return install->isFinished(); }, 60s));
  EXPECT_EQ(install->status(), ToolInstallTaskStatus::success) << install->lastMessage().value_or("");
  ASSERT_FALSE(install->log().empty());
  EXPECT_EQ(install->log().front().message, "Starte: orv CLI installieren");
  EXPECT_EQ(install->lastMessage(), "Installation abgeschlossen.");
  EXPECT_EQ(Peer::runCommand(*service, "orv", {"--version"}), "orv 1.4.0-7");

  ToolInstallQueueService::TaskPtr removal = queue.enqueue(
      "Orvanta CLI", [this] { return service->uninstallTool("orv"); }, toolStatus("orv", true),
      ToolInstallOperation::uninstall);
  // Same title and same tool as before, but the finished installation must not be handed back in
  // place of a new removal task.
  ASSERT_NE(removal, install);
  ASSERT_TRUE(pollUntil([&] { return removal->isFinished(); }, 60s));
  EXPECT_EQ(removal->status(), ToolInstallTaskStatus::success);
  ASSERT_FALSE(removal->log().empty());
  EXPECT_EQ(removal->log().front().message, "Starte: orv CLI entfernen");
  // A removal has its own closing text, so this also shows that the queue ran uninstallTool and
  // not the installation again.
  EXPECT_EQ(removal->lastMessage(), "Deinstallation abgeschlossen.");
  EXPECT_FALSE(fs::exists(home / ".local/bin/orv"));
}

// Cancels while brew is in the middle of an install, then checks that the whole process group is
// gone and not just the script the service started.
TEST_F(InstallStepsFixture, CancellingARealInstallEndsItsStepsProcessGroup) {
  addRealTools();
  killGrace = 1s;
  addLinuxbrew();
  // Homebrew is there; its "install git" sleeps.
  const fs::path brewBin = home / ".linuxbrew" / "bin";
  // Takes the place of the brew that addLinuxbrew made, so the first step still finds Homebrew.
  // With exec the sleep keeps the stub's process id, so the recorded id is that of the sleeping
  // process.
  stubs.addAt(brewBin / "brew", "brew",
              {.then = "case \"$1\" in\n"
                       "  shellenv) echo 'export PATH=\"" + brewBin.string() + ":$PATH\"';;\n"
                       "  --version) echo 'Homebrew 4.4.0';;\n"
                       "  install) exec /bin/sleep 3600;;\n"
                       "esac"});
  makeStepsService();
  ToolInstallQueueService queue;
  ToolInstallQueueService::TaskPtr task = queue.enqueue(
      "Git", [this] { return service->installTool("git"); }, toolStatus("git", false));
  // Waits for brew's install call. A cancel before that would meet no sleeping process, and the
  // check at the end would pass without proving anything.
  ASSERT_TRUE(pollUntil(
      [&] {
        for (const auto& call : stubs.calls("brew")) {
          if (!call.argv.empty() && call.argv[0] == "install") return true;
        }
        return false;
      },
      30s));
  pid_t sleeper = -1;
  for (const auto& call : stubs.calls("brew")) {
    if (!call.argv.empty() && call.argv[0] == "install") sleeper = call.pid;
  }
  std::optional<testsupport::ProcStat> stat = testsupport::readProcStat(sleeper);
  ASSERT_TRUE(stat.has_value());
  // Must be read before the cancel, because a process that has ended no longer tells its group.
  const pid_t group = stat->group;
  ASSERT_GT(group, 0);
  EXPECT_EQ(task->status(), ToolInstallTaskStatus::running);

  queue.cancel(task);
  ASSERT_TRUE(pollUntil([&] { return task->isFinished(); }, 30s));
  EXPECT_EQ(task->status(), ToolInstallTaskStatus::cancelled);
  // Polled separately, since the task may count as cancelled a moment before the last process has
  // gone.
  EXPECT_TRUE(pollUntil([&] { return testsupport::liveMembersOfGroup(group).empty(); }, 10s))
      << ::testing::PrintToString(testsupport::liveMembersOfGroup(group));
  EXPECT_EQ(task->log().front().message, "Starte: Homebrew sicherstellen");
}

}  // namespace
}  // namespace orvanta::testing_support
