// The catalogue's shape and the inspectors' rules, against stub commands and real git in a
// temporary HOME under the fixture's root prefix.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app/services/asdf_shell_configuration.h"
#include "platform/process/which.h"
#include "platform/util/home_directory.h"
#include "tests/app/services/developer_workspace/developer_workspace_fixture.h"
#include "tests/support/orv_cli_version_check_fake.h"
#include "tests/support/stub_editors.h"
#include "tests/support/test_paths.h"

namespace orvanta::testing_support {
namespace {

// Runs single inspectors directly through Peer instead of through a whole check. Tests arrange the
// computer first, with files under home and root, stub commands and environment variables, and
// then build the service.
class ToolInspectorsTest : public DeveloperWorkspaceFixture {
 protected:
  // The machine's git, linked in at the root prefix's /usr/bin/git.
  void linkRealGit() {
    std::optional<std::string> git = platform::process::which("git");
    // A failed ASSERT leaves only this helper and not the test that called it. Callers therefore
    // check HasFatalFailure() right afterwards and return.
    ASSERT_TRUE(git) << "git is needed for these tests";
    fs::create_directories(root / "usr/bin");
    // create_symlink throws if the link already exists, so this may be called once per test.
    fs::create_symlink(*git, root / "usr/bin/git");
  }
  fs::path gitConfig() const { return home / ".config/orvanta/workspace-git.config"; }
};

TEST_F(ToolInspectorsTest, CatalogueOrderAndEntries) {
  // The order matters as well as the content: the streamed check starts the tools in catalogue
  // order and shows its rows in it.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"Git", "git"},
      {"Homebrew", "brew"},
      {"asdf", "asdf"},
      {"Orvanta CLI", "orv"},
      {"Node.js Plugin", "asdf-plugin-nodejs"},
      {"Flutter Plugin", "asdf-plugin-flutter"},
      {"Java Plugin", "asdf-plugin-java"},
      {"Hugo Plugin", "asdf-plugin-hugo"},
      {"Python Plugin", "asdf-plugin-python"},
      {"PHP Plugin", "asdf-plugin-php"},
      {"Ruby Plugin", "asdf-plugin-ruby"},
      {"Docker", "docker"},
      {"Google Chrome", "chrome"},
      {"Claude Code CLI", "claude"},
      {"Codex CLI", "codex"},
      {"Claude Code Desktop", "claude-desktop"},
      {"ChatGPT Desktop", "codex-desktop"},
      {"Cursor", "cursor"},
      {"Antigravity", "antigravity"},
      {"VS Code", "code"},
      {"Code-Server", "code-server"},
      {"IntelliJ IDEA Ultimate Edition", "idea"},
      {"Orvanta Extension", "orvanta-extension"},
      {"Android SDK", "android-sdk"},
  };
  makeService();
  std::vector<ToolCheckEntry> entries = Peer::toolCheckEntries(*service, std::nullopt);
  ASSERT_EQ(entries.size(), expected.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    SCOPED_TRACE(entries[i].executable);
    EXPECT_EQ(entries[i].name, expected[i].first);
    EXPECT_EQ(entries[i].executable, expected[i].second);
    // Each entry's inspector yields the status of that entry.
    DeveloperToolStatus status = run(entries[i].inspect());
    EXPECT_EQ(status.name, entries[i].name);
    EXPECT_EQ(status.executable, entries[i].executable);
    EXPECT_EQ(status.category, entries[i].category);
  }
}

TEST_F(ToolInspectorsTest, ProbeLabelRule) {
  struct Row {
    std::optional<std::string> output;
    std::string label;
  };
  // Only the first line counts, trimmed. "\nsecond" has an empty first line and gets the general
  // label, although text follows. No output at all gets the same label, since the tool was found
  // but told nothing.
  const Row rows[] = {
      {std::nullopt, "Installiert"},  {"", "Installiert"},        {"1.2.3", "1.2.3"},
      {"  v1 \nsecond", "v1"},        {"\nsecond", "Installiert"}, {"Größe 1 \n", "Größe 1"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(Peer::probeVersionLabel(row.output), row.label) << row.output.value_or("<null>");
  }
}

// code-server's label is the line that begins with its version; without one, the probe rule.
TEST_F(ToolInspectorsTest, CodeServerLabelIsTheLineOfItsVersion) {
  struct Row {
    std::optional<std::string> output;
    std::string label;
  };
  // The log line is passed over although it contains digits, because a version must stand at the
  // beginning of the line, after any spaces. The entire line becomes the label, without a trailing
  // carriage return. "\nno version here" has no such line and falls back to its empty first line.
  const Row rows[] = {
      {"4.100.3", "4.100.3"},
      {"4.100.3 409c64e with Code 1.100.3\n", "4.100.3 409c64e with Code 1.100.3"},
      {"[2026-12-17T18:57:22.188Z] info  Wrote default config file to "
       "~/.config/code-server/config.yaml\n  4.100.3 409c64e with Code 1.100.3 \n",
       "4.100.3 409c64e with Code 1.100.3"},
      {"[2026-12-17T18:57:22.188Z] info  something\r\n4.99.0\r\n", "4.99.0"},
      {"code-server (stub)\nmore", "code-server (stub)"},
      {std::nullopt, "Installiert"},
      {"", "Installiert"},
      {"\nno version here", "Installiert"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(Peer::codeServerVersionLabel(row.output), row.label) << row.output.value_or("<null>");
  }
}

TEST_F(ToolInspectorsTest, ParseOrvCliVersion) {
  struct Row {
    std::optional<std::string> output;
    std::optional<std::string> version;
  };
  // The first three-part number wins, with a suffix only if that is numeric: 1.8.2-14 stays whole,
  // 1.2.3-rc1 becomes 1.2.3. Only the first line is searched, so "orv dev build" is returned as it
  // stands although 1.2.3 follows below. "v1.2" has just two parts and is also returned as text.
  const Row rows[] = {
      {std::nullopt, std::nullopt},
      {"  \n ", std::nullopt},
      {"orv version 1.8.2-14 (commit 3f2a)", "1.8.2-14"},
      {"orv 1.9.0", "1.9.0"},
      {"1.2.3-rc1", "1.2.3"},
      {"10.20.30-7 and 1.2.3", "10.20.30-7"},
      {"orv dev build\n1.2.3", "orv dev build"},
      {"  v1.2  ", "v1.2"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(Peer::parseOrvCliVersion(row.output), row.version) << row.output.value_or("<null>");
  }
}

TEST_F(ToolInspectorsTest, GitIdentityAndAttention) {
  linkRealGit();
  if (HasFatalFailure()) return;
  struct Row {
    const char* name;
    std::optional<std::string> stored;  // the configuration file, none: no file
    std::optional<GitIdentity> expected;
    std::string label;
    bool needsAttention;
  };
  const std::string erika = "[user]\n\tname = Erika Mustermann\n\temail = erika@example.org\n";
  const std::string missing = "Name und E-Mail fehlen";
  const std::string line = "Erika Mustermann <erika@example.org>";
  // Attention has two causes: a name or e-mail missing from the file, with or without an
  // expectation, or a difference from a complete expectation. An expectation with a blank name is
  // ignored. Both sides are compared trimmed, the e-mail without regard to case and the name with
  // it.
  const std::vector<Row> rows = {
      {"NoExpectation", erika, std::nullopt, line, false},
      {"ExpectationNotConfigured", erika, GitIdentity{"  ", "other@example.org"}, line, false},
      {"Same", erika, GitIdentity{"Erika Mustermann", "erika@example.org"}, line, false},
      {"EmailCaseIgnored", erika, GitIdentity{"Erika Mustermann", "ERIKA@Example.org"}, line, false},
      {"TrimmedBeforeComparing", erika, GitIdentity{" Erika Mustermann ", " erika@example.org\t"},
       line, false},
      {"NameCaseCounts", erika, GitIdentity{"erika Mustermann", "erika@example.org"}, line, true},
      {"OtherEmail", erika, GitIdentity{"Erika Mustermann", "erika@example.com"}, line, true},
      {"NoFile", std::nullopt, GitIdentity{"Erika Mustermann", "erika@example.org"}, missing, true},
      {"NoFileNoExpectation", std::nullopt, std::nullopt, missing, true},
      {"OnlyName", "[user]\n\tname = Erika Mustermann\n", std::nullopt, missing, true},
      {"BlankEmail", "[user]\n\tname = Erika\n\temail = \"  \"\n", std::nullopt, missing, true},
  };
  makeService();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Removes the previous row's file, which the rows without one depend on. The service stays the
    // same for all rows, so each inspection has to read the file afresh.
    fs::remove(gitConfig());
    if (row.stored) testsupport::writeFile(gitConfig(), *row.stored);
    DeveloperToolStatus git = Peer::inspectGitTool(*service, row.expected);
    EXPECT_TRUE(git.installed);
    EXPECT_EQ(git.versionLabel, row.label);
    EXPECT_EQ(git.needsAttention, row.needsAttention);
    EXPECT_EQ(git.installLabel, "Konfigurieren");
    // The path reported is the link under the root prefix, not the git it points to.
    EXPECT_EQ(git.executablePath, (root / "usr/bin/git").string());
    EXPECT_EQ(git.infoText, "Über „Konfigurieren“ kannst du Name und E-Mail für Commits setzen.");
  }
}

TEST_F(ToolInspectorsTest, LoadGitIdentityTrimsAndNeedsGitAndTheFile) {
  makeService();
  // The quotes make git keep the spaces around the name, so the trimmed result below is the
  // service's work and not git's.
  testsupport::writeFile(gitConfig(), "[user]\n\tname = \"  Erika  \"\n\temail = e@example.org\n");
  // Without git nothing is read.
  EXPECT_EQ(run(service->loadGitIdentity()), GitIdentity{});
  // git appears after the service was built and is still found by the next call, so an earlier
  // failed search must not be remembered.
  linkRealGit();
  if (HasFatalFailure()) return;
  EXPECT_EQ(run(service->loadGitIdentity()), (GitIdentity{"Erika", "e@example.org"}));
  fs::remove(gitConfig());
  EXPECT_EQ(run(service->loadGitIdentity()), GitIdentity{});
}

TEST_F(ToolInspectorsTest, AbsentGit) {
  makeService();
  // An identity is expected and none is configured, yet needsAttention stays false: without git,
  // installing it comes first, and the mismatch is not reported.
  DeveloperToolStatus git = Peer::inspectGitTool(*service, GitIdentity{"A", "a@example.org"});
  EXPECT_FALSE(git.installed);
  EXPECT_EQ(git.versionLabel, "Nicht installiert");
  EXPECT_EQ(git.installLabel, "Git installieren");
  EXPECT_EQ(git.infoText,
            "Git muss installiert sein, bevor Projekte geklont oder konfiguriert werden können.");
  EXPECT_FALSE(git.needsAttention);
  EXPECT_FALSE(git.executablePath);
}

TEST_F(ToolInspectorsTest, OrvShellPathMarkers) {
  struct Row {
    const char* name;
    std::optional<std::string> shell;
    std::string file;  // under HOME
    std::string text;
    bool configured;
  };
  // SHELL decides which files are read: bash its .bashrc and .bash_profile, zsh .zshrc and not
  // .bashrc, ksh .profile. Within them the markers are searched as plain text, so a commented line
  // counts too.
  const std::vector<Row> rows = {
      {"HomeLocalBin", "/bin/bash", ".bashrc", "export PATH=\"$HOME/.local/bin:$PATH\"\n", true},
      {"OwnMarker", "/bin/bash", ".bash_profile", "# orv CLI (Orvanta)\n", true},
      {"OldMarker", "/bin/bash", ".bashrc", "# added by Orvanta local client\n", true},
      {"LocalBinColon", "/bin/bash", ".bashrc", "PATH=~/.local/bin:$PATH\n", true},
      {"BracedHomeCounts", "/bin/bash", ".bashrc", "PATH=${HOME}/.local/bin\n", true},
      {"TildeAtTheEndCounts", "/bin/bash", ".bashrc", "export PATH=\"$PATH:~/.local/bin\"\n", true},
      {"NoMarker", "/bin/bash", ".bashrc", "export PATH=/opt/bin:$PATH\n", false},
      {"ZshReadsOnlyZshrc", "/usr/bin/zsh", ".bashrc", "$HOME/.local/bin\n", false},
      {"CommentedLineCounts", "/usr/bin/zsh", ".zshrc", "# $HOME/.local/bin\n", true},
      {"Fish", "/usr/bin/fish", ".config/fish/config.fish", "set PATH ~/.local/bin:$PATH\n", true},
      // Without SHELL: the passwd entry's shell, whose first file is given below.
      {"UnsetTakesThePasswdShell", std::nullopt, "", "$HOME/.local/bin\n", true},
      {"EmptyTakesThePasswdShell", "", "", "$HOME/.local/bin\n", true},
      {"KshReadsProfile", "/bin/ksh", ".profile", "$HOME/.local/bin\n", true},
      {"KshIgnoresBashrc", "/bin/ksh", ".bashrc", "$HOME/.local/bin\n", false},
      {"Pwsh", "/usr/bin/pwsh", ".config/powershell/profile.ps1", ".local/bin:\n", true},
  };
  // With an empty home the helper's paths begin at the root, and relative_path() takes that off.
  // This is necessary because home / path drops home when the right side is absolute. The result
  // depends on the login shell of the account that runs the tests.
  const std::string passwdShellFile = fs::path(asdfShellRcAbsolutePaths(
      "", detectAsdfManagedShell(platform::passwdLoginShell())).front()).relative_path();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // An empty home for every row, so that a marker file left by an earlier row cannot make a
    // later one count as configured.
    fs::remove_all(home);
    fs::create_directories(home);
    testsupport::writeFile(home / (row.file.empty() ? passwdShellFile : row.file), row.text);
    if (row.shell) {
      environment["SHELL"] = *row.shell;
    } else {
      // Removing the variable and setting it to an empty string are separate rows with the same
      // expected result.
      environment.erase("SHELL");
    }
    makeService();
    EXPECT_EQ(Peer::orvCliDefaultShellPathIsConfigured(*service), row.configured);
  }
}

TEST_F(ToolInspectorsTest, UnreadableStartUpFileIsSkipped) {
  environment["SHELL"] = "/bin/bash";
  // A folder with the name of a start-up file cannot be read as one. The marker in .bashrc must
  // still be found, so one unreadable file does not end the search.
  fs::create_directories(home / ".bash_profile");
  testsupport::writeFile(home / ".bashrc", "$HOME/.local/bin\n");
  makeService();
  EXPECT_TRUE(Peer::orvCliDefaultShellPathIsConfigured(*service));
}

TEST_F(ToolInspectorsTest, OrvUpdateAsksWithTheParsedVersion) {
  stubs.addAt(home / ".local/bin/orv", "orv", {.stdout = "orv version 1.8.2-14 (commit 3f2a)\n"});
  auto check = std::make_shared<testsupport::FixedOrvCliVersionCheck>("1.9.0");
  DeveloperWorkspaceOptions o = options();
  o.orvCliVersionCheck = check;
  makeService(o);
  DeveloperToolStatus orv = Peer::inspectOrvCli(*service);
  ASSERT_EQ(check->asked.size(), 1u);
  EXPECT_EQ(check->asked[0], "1.8.2-14");
  // A pending update is reported as not installed plus needing attention, although orv exists and
  // its path is given. Code that reads only installed would take it for missing.
  EXPECT_FALSE(orv.installed);
  EXPECT_TRUE(orv.needsAttention);
  EXPECT_TRUE(orv.hasUpdateAvailable());
  EXPECT_EQ(orv.versionLabel, "Update verfügbar (1.8.2-14 → 1.9.0)");
  EXPECT_EQ(orv.installLabel, "orv CLI aktualisieren");
  EXPECT_EQ(orv.executablePath, (home / ".local/bin/orv").string());
  std::vector<std::string> keys;
  for (const auto& [key, value] : orv.metadata) keys.push_back(key);
  // The order is that of insertion: sorted by name, orv_local_version would come before
  // orv_update.
  EXPECT_EQ(keys, (std::vector<std::string>{"orv_update", "orv_local_version",
                                            "orv_remote_version"}));
}

TEST_F(ToolInspectorsTest, OrvWithoutOutputIsNotFoundAndAsksNothing) {
  // The output contains a valid version, but exit code 1 makes it count as no output. orv is then
  // reported as not found, without a path, and the version check is never asked.
  stubs.addAt(home / ".local/bin/orv", "orv", {.stdout = "orv 1.0.0\n", .exitCode = 1});
  auto check = std::make_shared<testsupport::FixedOrvCliVersionCheck>("1.9.0");
  DeveloperWorkspaceOptions o = options();
  o.orvCliVersionCheck = check;
  makeService(o);
  DeveloperToolStatus orv = Peer::inspectOrvCli(*service);
  EXPECT_EQ(orv.versionLabel, "Nicht gefunden");
  EXPECT_FALSE(orv.executablePath);
  EXPECT_TRUE(check->asked.empty());
}

TEST_F(ToolInspectorsTest, AndroidSdkHomeCandidates) {
  // The value is trimmed and then made absolute from the current folder, which gives the same path
  // as ANDROID_SDK_ROOT below. The expected list therefore has it once, followed by the default
  // folder under home.
  environment["ANDROID_HOME"] = "  relative/sdk ";
  environment["ANDROID_SDK_ROOT"] = (fs::current_path() / "relative/sdk").string();
  makeService();
  EXPECT_EQ(Peer::androidSdkHomeCandidates(*service),
            (std::vector<std::string>{(fs::current_path() / "relative/sdk").string(),
                                      (home / "Android/Sdk").string()}));
  environment.erase("HOME");
  // A value of spaces only counts as not set. With HOME gone as well, the default folder is
  // derived from USERPROFILE and is the only candidate left.
  environment["ANDROID_HOME"] = "   ";
  environment.erase("ANDROID_SDK_ROOT");
  environment["USERPROFILE"] = (dir / "profile").string();
  makeService();
  EXPECT_EQ(Peer::androidSdkHomeCandidates(*service),
            std::vector<std::string>{(dir / "profile/Android/Sdk").string()});
}

TEST_F(ToolInspectorsTest, AndroidSdkTrees) {
  struct Row {
    const char* name;
    std::vector<std::string> executables;  // under the SDK folder
    std::vector<std::string> folders;
    std::vector<std::pair<std::string, std::string>> links;  // link, target (under the SDK)
    bool installed;
    std::string label;
    bool adbPath;
  };
  // adb is needed in every case, and it alone is not enough: an sdkmanager must be there too, in
  // tools/bin or in a real version folder of cmdline-tools. With adb but no such part the SDK is
  // incomplete and still reports adb's path; without adb it is not installed.
  const std::vector<Row> rows = {
      {"OldToolsSdkmanager", {"platform-tools/adb", "tools/bin/sdkmanager"}, {}, {}, true,
       "Android Debug Bridge version 1.0.41", true},
      {"SdkmanagerInAVersionFolder", {"platform-tools/adb", "cmdline-tools/12.0/bin/sdkmanager"},
       {}, {}, true, "Android Debug Bridge version 1.0.41", true},
      {"LinkedVersionFolderNotFollowed", {"platform-tools/adb", "elsewhere/bin/sdkmanager"}, {},
       {{"cmdline-tools/linked", "elsewhere"}}, false, "SDK unvollständig", true},
      {"PlatformNeedsAndroidPrefix", {"platform-tools/adb"}, {"platforms/other-34"}, {}, false,
       "SDK unvollständig", true},
      {"PlatformWithoutAdb", {}, {"platforms/android-34"}, {}, false, "Nicht installiert", false},
  };
  const fs::path sdk = home / "Android/Sdk";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(sdk);
    fs::create_directories(sdk);
    for (const std::string& path : row.executables) {
      // Every stub prints the same two lines, and the label takes only the first of them.
      stubs.addAt(sdk / path, fs::path(path).filename(),
                  {.stdout = "Android Debug Bridge version 1.0.41\nVersion 35\n"});
    }
    for (const std::string& folder : row.folders) fs::create_directories(sdk / folder);
    for (const auto& [link, target] : row.links) {
      fs::create_directories((sdk / link).parent_path());
      fs::create_directory_symlink(sdk / target, sdk / link);
    }
    makeService();
    DeveloperToolStatus android = Peer::inspectAndroidSdk(*service);
    EXPECT_EQ(android.installed, row.installed);
    EXPECT_EQ(android.versionLabel, row.label);
    EXPECT_EQ(android.executablePath.has_value(), row.adbPath);
    // Both sides are true for an SDK that is not installed: no call to adb and no installation.
    EXPECT_EQ(stubs.calls("adb").empty(), !row.installed) << "adb runs only for an installed SDK";
    // Deletes the record of adb calls, otherwise a call from this row would count in the next one.
    fs::remove_all(dir / "calls/adb");
  }
}

TEST_F(ToolInspectorsTest, ToolIdRules) {
  struct Row {
    std::string id;
    bool skipsProbe;
    bool desktopApp;
  };
  // idea shows that the two rules are separate: its version is not probed, yet it is not treated
  // as a desktop app.
  const Row rows[] = {{"claude-desktop", true, true}, {"codex-desktop", true, true},
                      {"idea", true, false},          {"code", false, false},
                      {"claude", false, false},       {"chrome", false, false}};
  for (const Row& row : rows) {
    EXPECT_EQ(Peer::skipsCliVersionProbe(row.id), row.skipsProbe) << row.id;
    EXPECT_EQ(Peer::isDesktopAppExecutable(row.id), row.desktopApp) << row.id;
  }
  // Desktop apps have no path even where an executable of their name lies on PATH.
  stubs.add("claude-desktop");
  stubs.add("google-chrome-stable");
  // Both Chrome commands are on PATH, so the result shows that the id chrome is looked up under
  // these names and that google-chrome-stable comes first.
  stubs.add("google-chrome");
  makeService();
  EXPECT_EQ(Peer::resolveToolPath(*service, "claude-desktop"), std::nullopt);
  EXPECT_EQ(Peer::resolveToolPath(*service, "chrome"), (bin / "google-chrome-stable").string());
}

// The real code-server that ./x test installs (./x code-server; skipped without it), in a new
// home: its first run logs the configuration file it wrote before its version.
class RealCodeServerProbe : public ToolInspectorsTest {};

TEST_F(RealCodeServerProbe, AFreshHomeShowsCodeServersVersion) {
  const fs::path installed = testsupport::testPath("ORVANTA_REAL_CODE_SERVER_DIR");
  // The marker file decides whether the test runs, so a folder without it is skipped and not
  // reported as a failure.
  if (!fs::exists(installed / ".installed")) {
    GTEST_SKIP() << "no real code-server in " << installed << ": ./x code-server installs it";
  }
  const fs::path package = installed / "lib/node_modules/code-server";
  const std::string version =
      nlohmann::json::parse(testsupport::readFile(package / "package.json")).value("version", "");
  testsupport::layOutCodeServer(testsupport::CodeServerLayout::standalone, home / ".local",
                                package, fs::canonical(installed / "node"));
  environment["PATH"] = bin.string() + ":/usr/bin:/bin";
  makeService();
  // The first run must really be one: with a configuration file already there, the log line before
  // the version would not appear and the test would prove nothing.
  ASSERT_FALSE(fs::exists(home / ".config/code-server"));

  DeveloperToolStatus first = Peer::inspectCodeServer(*service);
  EXPECT_TRUE(fs::exists(home / ".config/code-server/config.yaml"));
  EXPECT_TRUE(first.installed);
  // The label must begin with the version from package.json and not with the log line. The added
  // space keeps a longer number from matching, as 4.100.30 would for 4.100.3.
  EXPECT_TRUE(first.versionLabel.starts_with(version + " ")) << first.versionLabel;
  // The next check, with the file in place, shows the same.
  EXPECT_EQ(Peer::inspectCodeServer(*service).versionLabel, first.versionLabel);
}

}  // namespace
}  // namespace orvanta::testing_support
