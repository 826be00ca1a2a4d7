// The product git config file, the pre-commit hook and the include block in ~/.gitconfig, with
// this machine's git reading what the service wrote.

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "tests/app/services/developer_workspace/git_setup_fixture.h"
#include "tests/support/read_only_folder.h"

namespace orvanta::testing_support {
namespace {

using Peer = GitSetupTestPeer;

// The block as the tests pass it in, without a line break at its end; replaceGitScopeBlock adds
// that, which is why the expected texts read B + "\n".
constexpr char kBlock[] =
    "# BEGIN orvanta workspace git scope\n[includeIf \"gitdir:/w/\"]\n\tpath = /c\n"
    "# END orvanta workspace git scope";
// Differs from kBlock only in the folder, so a block that was left in place instead of being
// replaced shows up in the comparison.
constexpr char kOld[] =
    "# BEGIN orvanta workspace git scope\n[includeIf \"gitdir:/old/\"]\n\tpath = /c\n"
    "# END orvanta workspace git scope";
// The single markers build the damaged files: a block with foreign content, a lone BEGIN, or an
// END that comes first.
constexpr char kBegin[] = "# BEGIN orvanta workspace git scope";
constexpr char kEnd[] = "# END orvanta workspace git scope";

struct ReplaceCase {
  std::string name;
  std::string text;
  std::string expected;
};
// googletest finds this overload by argument-dependent lookup and prints the case name in messages
// instead of the raw bytes of the struct.
void PrintTo(const ReplaceCase& c, std::ostream* os) { *os << c.name; }

class ReplaceGitScopeBlockTest : public ::testing::TestWithParam<ReplaceCase> {};

TEST_P(ReplaceGitScopeBlockTest, GivesTheFileAndStaysThereOnTheNextSync) {
  const ReplaceCase& c = GetParam();
  std::string once = Peer::replaceGitScopeBlock(c.text, kBlock);
  EXPECT_EQ(once, c.expected);
  // The second run gets the output of the first and must return it unchanged. Otherwise blank
  // lines or blocks would pile up in the user's file with each sync.
  EXPECT_EQ(Peer::replaceGitScopeBlock(once, kBlock), once);
}

// A std::string, so that the expected texts can be joined with + from literals.
const std::string B = kBlock;
// The block is set off by exactly one blank line, whatever stood there before. In
// textAroundTheBlock the blank lines after "x = 1" and before "[b]" shrink to one on each side,
// and the indent of "[b]" goes too. Whatever stands between the markers is replaced along with
// them, including a user's edit.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReplaceGitScopeBlockTest,
    ::testing::Values(
        ReplaceCase{"empty", "", B + "\n"},
        ReplaceCase{"blanksOnly", " \n\t\n", B + "\n"},
        ReplaceCase{"userSectionsOnly", "\n[user]\n\tname = Ada\n\n\n",
                    "[user]\n\tname = Ada\n\n" + B + "\n"},
        ReplaceCase{"blockLast", "[user]\n\tname = Ada\n\n" + std::string(kOld) + "\n",
                    "[user]\n\tname = Ada\n\n" + B + "\n"},
        ReplaceCase{"textAroundTheBlock",
                    "[a]\n\tx = 1\n  \n\n" + std::string(kOld) + "\n\n\n  [b]\n\ty = 2\n\n",
                    "[a]\n\tx = 1\n\n" + B + "\n\n[b]\n\ty = 2\n"},
        ReplaceCase{"userEditInsideTheBlock",
                    std::string(kBegin) + "\n[core]\n\teditor = vim\n" + kEnd + "\n", B + "\n"},
        ReplaceCase{"markersWithTrailingBlanksAndCr",
                    std::string(kBegin) + " \r\n[x]\r\n" + kEnd + "\t\r\n[after]\n",
                    B + "\n\n[after]\n"},
        // A BEGIN without an END stays user text; the next sync finds the block after it.
        ReplaceCase{"orphanBegin", "[a]\n" + std::string(kBegin) + "\n[mine]\n\tkeep = 1\n",
                    "[a]\n" + std::string(kBegin) + "\n[mine]\n\tkeep = 1\n\n" + B + "\n"},
        // An END before any BEGIN stays user text: one block is appended, once.
        ReplaceCase{"endBeforeBegin",
                    "[a]\n" + std::string(kEnd) + "\n[mine]\n" + kBegin + "\n[more]\n",
                    "[a]\n" + std::string(kEnd) + "\n[mine]\n" + kBegin + "\n[more]\n\n" + B +
                        "\n"},
        // A marker inside a longer line is no marker.
        ReplaceCase{"markerInsideALine",
                    "# note: " + std::string(kBegin) + "\n" + "x " + kEnd + "\n",
                    "# note: " + std::string(kBegin) + "\nx " + kEnd + "\n\n" + B + "\n"},
        // Of two blocks the first is replaced; the second is the user's.
        ReplaceCase{"blockTwice", std::string(kOld) + "\n\n" + kOld + "\n",
                    B + "\n\n" + kOld + "\n"}),
    [](const auto& info) { return info.param.name; });

// ---- The include block over real git ----

struct ScopeCase {
  // Also becomes the end of the test's name, so it may hold only letters, digits and underscores
  // and must be unique in the list.
  std::string name;
  std::string root;      // relative to the temporary folder, or "cwd:" + relative
  std::string sibling;   // a folder a pattern without escapes would match ("" for none)
};
void PrintTo(const ScopeCase& c, std::ostream* os) { *os << c.name; }

// TEST_P needs a fixture that also supplies GetParam(); the interface adds it without changing
// GitSetupFixture, which the TEST_F tests use directly.
class WorkspaceGitScopeTest : public GitSetupFixture,
                              public ::testing::WithParamInterface<ScopeCase> {};

TEST_P(WorkspaceGitScopeTest, GitReadsTheProductFileUnderTheRootOnly) {
  const ScopeCase& c = GetParam();
  addGit();
  DeveloperWorkspaceService& s = makeGitService();
  // The service gets a relative root exactly as written, with the four characters of "cwd:" cut
  // off. For "cwd:rel/work" it sees "rel/work", while absolute holds the same folder below cwd for
  // the test's own use.
  std::string root = c.root.starts_with("cwd:") ? c.root.substr(4) : (dir / "ws" / c.root).string();
  fs::path absolute = c.root.starts_with("cwd:") ? cwd / c.root.substr(4) : fs::path(root);
  ASSERT_TRUE(run(s.setWorkspaceRoot(root)));
  // The name serves as a probe: a repository sees it only if git followed the include to the
  // product file.
  ASSERT_EQ(git({"config", "--file", productConfig().string(), "user.name", "Ada"}, cwd).exitCode,
            0);

  // ~/.gitconfig still parses.
  GitRun list = git({"config", "--global", "--list"}, cwd);
  ASSERT_EQ(list.exitCode, 0) << list.err;

  // Several levels below the root, because the include has to cover everything beneath it. In a
  // gitdir condition git reads a pattern ending in a slash as that folder with all its contents.
  fs::path inside = absolute / "acme" / "shop" / "r";
  initRepository(inside);
  GitRun origin = git({"config", "--show-origin", "user.name"}, inside);
  EXPECT_EQ(origin.exitCode, 0) << origin.err;
  // git prints the origin, a tab and the value. Comparing all of it proves that the name comes
  // from the product file and not from some other configuration.
  EXPECT_EQ(origin.out, "file:" + productConfig().string() + "\tAda");

  std::vector<fs::path> outside{dir / "outside" / "r"};
  // The sibling lies next to the root and not in it. If the star in "w*k" were passed on as a
  // wildcard, "wXYk" would match and its repository would pick up the name.
  if (!c.sibling.empty()) outside.push_back(dir / "ws" / c.sibling / "r");
  for (const fs::path& folder : outside) {
    initRepository(folder);
    // git config exits with a code other than 0 when the key is not set, which is the expected
    // result outside the root.
    EXPECT_NE(git({"config", "user.name"}, folder).exitCode, 0) << folder;
  }
}

// Star, question mark and brackets are wildcards to git's matching; quote and backslash matter to
// its quoting; a hash or semicolon starts a comment in an unquoted value. "work2" checks that
// "work/" is taken as a folder and not as a prefix.
INSTANTIATE_TEST_SUITE_P(
    Roots, WorkspaceGitScopeTest,
    ::testing::Values(ScopeCase{"plain", "work", ""},
                      ScopeCase{"trailingSlash", "work/", "work2"},
                      ScopeCase{"relative", "cwd:rel/work", ""},
                      ScopeCase{"blank", "my work", ""},
                      ScopeCase{"quote", "a\"b", ""},
                      ScopeCase{"backslash", "a\\b", ""},
                      ScopeCase{"star", "w*k", "wXYk"},
                      ScopeCase{"question", "w?k", "wXk"},
                      ScopeCase{"bracket", "[x]", "x"},
                      ScopeCase{"hash", "a#b", ""},
                      ScopeCase{"semicolon", "a;b", ""}),
    [](const auto& info) { return info.param.name; });

TEST_F(GitSetupFixture, TrailingSlashGivesOneSlashAndARelativeRootIsMadeAbsolute) {
  DeveloperWorkspaceService& s = makeGitService();
  run(s.setWorkspaceRoot(home.string() + "/w/"));
  // The search text includes the closing quote and bracket, so a doubled slash at the end would
  // not be found.
  EXPECT_NE(Peer::buildGitScopeBlock(s).find("gitdir:" + home.string() + "/w/\"]"),
            std::string::npos);
  // The relative path is resolved against the service's working directory and gets the slash that
  // makes the pattern cover the folder's contents.
  EXPECT_EQ(Peer::normalizeGitdirPath("rel/w"), cwd.string() + "/rel/w/");
}

TEST_F(GitSetupFixture, SyncKeepsALinkAndTheModeAndLeavesAnUnchangedFileAlone) {
  addGit();
  DeveloperWorkspaceService& s = makeGitService();
  fs::path real = dir / "dotfiles" / "gitconfig";
  testsupport::writeFile(real, "[user]\n\tname = Ada\n");
  // A mode narrower than the usual default, so that a sync which creates the file anew with
  // default permissions is noticed below.
  fs::permissions(real, fs::perms::owner_read | fs::perms::owner_write);
  fs::create_symlink(real, globalConfig());

  run(s.syncWorkspaceGitScope());
  // Renaming a new file over the link would leave a plain file here and cut the tie to the user's
  // dotfiles.
  EXPECT_TRUE(fs::is_symlink(globalConfig()));
  EXPECT_NE(testsupport::readFile(real).find("# BEGIN orvanta workspace git scope"),
            std::string::npos);
  EXPECT_EQ(fs::status(real).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // The keyword struct is needed because the function stat hides the type of the same name.
  struct stat before {};
  ASSERT_EQ(::stat(real.c_str(), &before), 0);
  // Unchanged: not written, so even a read-only file is fine.
  fs::permissions(real, fs::perms::owner_read);
  run(s.syncWorkspaceGitScope());
  struct stat after {};
  ASSERT_EQ(::stat(real.c_str(), &after), 0);
  // A rename over the file needs no write permission on the file itself, so the read-only mode
  // alone would not reveal a rewrite. A replaced file would have another inode.
  EXPECT_EQ(before.st_ino, after.st_ino);
}

TEST_F(GitSetupFixture, FailingWriteChangesNothing) {
  DeveloperWorkspaceService& s = makeGitService();
  // A dangling link: the folder of its target does not exist, so the write has nowhere to go.
  fs::create_symlink(dir / "missing" / "gitconfig", globalConfig());
  EXPECT_ANY_THROW(run(s.syncWorkspaceGitScope()));
  // The failed sync must neither swap the link for a plain file nor create the missing folder on
  // its own.
  EXPECT_TRUE(fs::is_symlink(globalConfig()));
  EXPECT_FALSE(fs::exists(dir / "missing"));
}

// ---- Roots and homes that git configuration must carry ----

TEST_F(GitSetupFixture, ARootGitSetupCannotTakeIsRefusedBeforeAnythingChanges) {
  struct Row {
    const char* name;
    std::string root;
    std::string message;  // a part of the error's text
  };
  // In the second root the hex escape ends before "r", which is no hex digit, so the name contains
  // the single byte FC. That byte never occurs in valid UTF-8.
  const Row rows[] = {
      {"lineBreak", home.string() + "/a\nb", "\"" + home.string() + "/a\nb\" enthält einen Zeilenumbruch"},
      // Refused by the settings store too: it must not reach the root in effect either.
      {"notUtf8", home.string() + "/j\xfcrgen", "kein gültiger UTF-8-Text"},
  };
  addGit();
  DeveloperWorkspaceService& s = makeGitService();
  const std::string earlier = home.string() + "/arbeit";
  // A valid root is set first, so that there is a root, a stored value and an include block that a
  // refused root could wrongly overwrite.
  ASSERT_TRUE(run(s.setWorkspaceRoot(earlier)));
  const std::string gitconfig = testsupport::readFile(globalConfig());
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Written out instead of EXPECT_THROW because the text of the error is checked too. An
    // exception of another type is not caught here and fails the test.
    try {
      run(s.setWorkspaceRoot(row.root));
      ADD_FAILURE() << "the root was taken";
    } catch (const std::invalid_argument& error) {
      EXPECT_NE(std::string(error.what()).find(row.message), std::string::npos) << error.what();
    }
    EXPECT_EQ(s.workspaceRoot(), earlier);
    // A newly opened store reads what is on disk, so a value that was refused in memory but
    // already saved would be found.
    EXPECT_EQ(platform::store::SettingsStore(settingsFile)
                  .getString(DeveloperWorkspaceService::kWorkspaceRootKey),
              earlier);
    EXPECT_EQ(testsupport::readFile(globalConfig()), gitconfig);
  }
  // The next start refreshes the earlier root without a fault.
  ASSERT_EQ(git({"config", "--file", productConfig().string(), "user.name", "Ada"}, cwd).exitCode, 0);
  run(makeGitService().initialize());
  EXPECT_EQ(service->workspaceRoot(), earlier);
}

TEST_F(GitSetupFixture, AStoredRootGitSetupRefusesIsLeftForThisRunAndTheAppStarts) {
  addGit();
  fs::create_directories(configFolder());
  testsupport::writeFile(productConfig(), "[user]\n\tname = Ada\n");
  testsupport::writeFile(globalConfig(), "[user]\n\tname = Ada\n");
  // Edited by hand, or written by an older build.
  const std::string stored = home.string() + "/a\nb";
  // Written straight to the settings, past the check in setWorkspaceRoot, which would refuse this
  // text.
  settings->setString(DeveloperWorkspaceService::kWorkspaceRootKey, stored);

  DeveloperWorkspaceService& s = makeGitService();
  run(s.initialize());
  // Start-up falls back to the suggested root instead of throwing, and the include block below is
  // written for that root.
  EXPECT_EQ(s.workspaceRoot(), s.suggestedWorkspaceRoot());
  EXPECT_TRUE(logged("[DeveloperWorkspace] The stored workspace root is not used"));
  EXPECT_NE(testsupport::readFile(globalConfig())
                .find("gitdir:" + home.string() + "/Documents/orvanta/"),
            std::string::npos);
  // The fallback holds for this run only; the stored text is not overwritten with it.
  EXPECT_EQ(settings->getString(DeveloperWorkspaceService::kWorkspaceRootKey), stored);

  // Workspace mode likewise takes its own suggestion and leaves the stored text to the user.
  registerContext(true);
  // In workspace mode the defaults also create the suggested folder, but again they do not save it
  // over the stored value.
  run(s.ensureWorkspaceDefaults());
  EXPECT_EQ(s.workspaceRoot(), s.workspaceModeSuggestedRoot());
  EXPECT_TRUE(fs::is_directory(s.workspaceModeSuggestedRoot()));
  EXPECT_EQ(platform::store::SettingsStore(settingsFile)
                .getString(DeveloperWorkspaceService::kWorkspaceRootKey),
            stored);
}

TEST_F(GitSetupFixture, AGitconfigOnAReadOnlyFileSystemIsLoggedShownWithGitAndTheAppStarts) {
  addGit();
  fs::create_directories(configFolder());
  testsupport::writeFile(productConfig(), "[user]\n\tname = Ada\n\temail = ada@x.example\n");
  // ~/.gitconfig as dotfile managers lay it out: a link into a folder that cannot be written.
  const fs::path dotfiles = dir / "dotfiles";
  testsupport::writeFile(dotfiles / "gitconfig", "[user]\n\tname = Ada\n");
  fs::create_symlink(dotfiles / "gitconfig", globalConfig());
  ReadOnlyFolder readOnly(dotfiles);
  // Where the machine does not allow a read-only folder to be set up, the test is skipped, since
  // the write would succeed and prove nothing.
  if (!readOnly.problem().empty()) GTEST_SKIP() << "no read-only folder: " << readOnly.problem();

  DeveloperWorkspaceService& s = makeGitService();
  // The refresh inside must fail, but the failure is logged and does not leave initialize(), so
  // start-up goes on.
  run(s.initialize());
  EXPECT_TRUE(logged("[DeveloperWorkspace] The git hook and include block could not be refreshed"));
  EXPECT_EQ(testsupport::readFile(dotfiles / "gitconfig"), "[user]\n\tname = Ada\n");

  // Loads a new snapshot on each call, so the same lambda shows git before and after the file
  // becomes writable. If git is missing, the check fails and a default status is returned instead
  // of dereferencing end().
  auto gitStatus = [&s, this] {
    DeveloperWorkspaceSnapshot snapshot =
        run(s.loadSnapshot(std::nullopt, {}, std::nullopt, std::nullopt));
    const std::vector<DeveloperToolStatus>& tools = snapshot.tools();
    auto git = std::find_if(tools.begin(), tools.end(),
                            [](const DeveloperToolStatus& t) { return t.executable == "git"; });
    EXPECT_NE(git, tools.end());
    return git == tools.end() ? DeveloperToolStatus() : *git;
  };
  // Where git is set up: git needs attention, and its text says why.
  DeveloperToolStatus git = gitStatus();
  EXPECT_TRUE(git.installed);
  EXPECT_TRUE(git.needsAttention);
  // Only the beginning is compared, because the cause that follows depends on the system.
  EXPECT_TRUE(git.infoText.value_or("").starts_with(
      "Die Git-Einrichtung für den Workspace konnte nicht aktualisiert werden: "))
      << git.infoText.value_or("<none>");
  // The cache keeps git's own status, not the problem of this run.
  ToolStatusList cached = run(s.loadPersistedToolStatuses());
  ASSERT_TRUE(cached);
  for (const DeveloperToolStatus& status : *cached) {
    if (status.executable == "git") {
      EXPECT_FALSE(status.needsAttention);
    }
  }

  // Once the file can be written, the next refresh mends it and git is ready again.
  readOnly.writable();
  // The same service instance is used on purpose: a successful refresh has to clear the problem it
  // remembered from initialize().
  run(s.ensureWorkspaceGitHooksConfigured());
  EXPECT_NE(testsupport::readFile(dotfiles / "gitconfig").find("# BEGIN orvanta workspace git scope"),
            std::string::npos);
  git = gitStatus();
  EXPECT_FALSE(git.needsAttention);
  EXPECT_EQ(git.infoText.value_or("").find("Git-Einrichtung"), std::string::npos);
}

TEST_F(GitSetupFixture, GitReadsTheProductFileUnderAHomeWithBlanksOrControlCharacters) {
  addGit();
  // Tabs, carriage returns, repeated blanks, quotes and comment signs each change or cut a value
  // in a git configuration file when they are written without quoting or escaping.
  for (const std::string folder : {"ho\tme", "ho\rme", "h  o  me", "ho\"me;#x"}) {
    SCOPED_TRACE(::testing::PrintToString(folder));
    home = dir / folder;
    fs::create_directories(home);
    // HOME changes together with home and before the service is built, so that the service and git
    // look at the same ~/.gitconfig.
    environment["HOME"] = home.string();
    DeveloperWorkspaceService& s = makeGitService();
    run(s.ensureWorkspaceGitHooksConfigured());
    ASSERT_EQ(git({"config", "--file", productConfig().string(), "user.name", "Ada"}, cwd).exitCode,
              0);
    // No root is set in this test, so the repository goes below the default root in the home
    // folder.
    const fs::path repository = home / "Documents" / "orvanta" / "acme" / "shop" / "r";
    initRepository(repository);
    GitRun user = git({"config", "user.name"}, repository);
    // A failure also prints the generated file, where the quoting can be seen directly.
    EXPECT_EQ(user.exitCode, 0) << user.err << testsupport::readFile(globalConfig());
    EXPECT_EQ(user.out, "Ada");
  }
}

// ---- The hook ----

constexpr char kHook[] =
    "#!/bin/sh\nset -e\nif ! command -v orv >/dev/null 2>&1; then\n"
    "  echo \"orv CLI is not installed.\" >&2\n  exit 1\nfi\nexec orv git pre-commit check\n";

TEST_F(GitSetupFixture, HookIsRewrittenAndMadeExecutableAtEveryRefresh) {
  addGit();
  DeveloperWorkspaceService& s = makeGitService();
  run(s.ensureWorkspaceGitHooksConfigured());
  EXPECT_EQ(testsupport::readFile(hook()), kHook);
  // core.hooksPath names the folder; git looks for pre-commit in it by itself.
  EXPECT_EQ(productValue("core.hooksPath"), (configFolder() / "git-hooks").string());
  // Access is for the owner alone, with no rights for the group or others.
  EXPECT_EQ(fs::status(configFolder()).permissions() & fs::perms::all, fs::perms::owner_all);

  testsupport::writeFile(hook(), "#!/bin/sh\nexit 0\n");
  // Takes away the execute permission as well as changing the content. git ignores a hook that is
  // not executable, so restoring the text alone would not bring the check back.
  fs::permissions(hook(), fs::perms::owner_read | fs::perms::owner_write);
  run(s.ensureWorkspaceGitHooksConfigured());
  EXPECT_EQ(testsupport::readFile(hook()), kHook);
  EXPECT_TRUE((fs::status(hook()).permissions() & fs::perms::owner_exec) != fs::perms::none);
}

TEST_F(GitSetupFixture, WithoutGitTheRefreshDoesNothing) {
  // No addGit() here: the service finds no git and must leave neither its folder nor a
  // ~/.gitconfig behind.
  DeveloperWorkspaceService& s = makeGitService();
  run(s.ensureWorkspaceGitHooksConfigured());
  EXPECT_FALSE(fs::exists(configFolder()));
  EXPECT_FALSE(fs::exists(globalConfig()));
}

struct CommitCase {
  std::string name;
  std::optional<int> orvExit;  // none: no orv on PATH
  // Decides whether the repository lies under the workspace root and so gets the product file with
  // its hook path.
  bool underRoot;
  bool committed;
};
void PrintTo(const CommitCase& c, std::ostream* os) { *os << c.name; }

class PreCommitHookTest : public GitSetupFixture,
                          public ::testing::WithParamInterface<CommitCase> {};

TEST_P(PreCommitHookTest, HandsTheCommitToOrv) {
  const CommitCase& c = GetParam();
  addGit();
  DeveloperWorkspaceService& s = makeGitService();
  const fs::path root = dir / "ws";
  run(s.setWorkspaceRoot(root.string()));
  // Under the root the author comes from the product file too, so a successful commit shows that
  // the include works for the identity as well as for the hook.
  ASSERT_EQ(git({"config", "--file", productConfig().string(), "user.name", "Ada"}, cwd).exitCode, 0);
  ASSERT_EQ(git({"config", "--file", productConfig().string(), "user.email", "ada@x.example"}, cwd)
                .exitCode,
            0);
  fs::path orvFolder = dir / "orv-bin";
  testsupport::StubCommands orv(orvFolder, dir / "orv-calls");
  // Without an exit code no stub is created, and the hook's search for orv comes up empty.
  if (c.orvExit) orv.add("orv", {.exitCode = *c.orvExit});
  fs::path repo = c.underRoot ? root / "acme" / "shop" / "r" : dir / "elsewhere" / "r";
  initRepository(repo);
  // Outside the root the product file is not read. Without a name and address of its own, git
  // could refuse the commit for a reason that has nothing to do with the hook.
  if (!c.underRoot) {
    ASSERT_EQ(git({"config", "user.name", "Ada"}, repo).exitCode, 0);
    ASSERT_EQ(git({"config", "user.email", "ada@x.example"}, repo).exitCode, 0);
  }
  // The stub's folder comes first, so its orv is found before one in the system folders; those are
  // still needed for the shell and its commands.
  std::string path = orvFolder.string() + ":/usr/bin:/bin";
  GitRun commit = git({"commit", "-q", "-m", "first"}, repo, path);
  EXPECT_EQ(commit.exitCode == 0, c.committed) << commit.err;
  std::vector<testsupport::StubCall> calls = c.orvExit ? orv.calls("orv") : std::vector<testsupport::StubCall>();
  // The hook ends in exec, so orv runs once with exactly these arguments, and its exit code is the
  // one git gets to see.
  if (c.underRoot && c.orvExit) {
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].argv, (std::vector<std::string>{"git", "pre-commit", "check"}));
  } else {
    // Covers both the missing orv and the repository outside the root, where orv is available but
    // must not be called.
    EXPECT_TRUE(calls.empty());
  }
  // Makes sure that the hook itself stopped the commit, and not some other error from git.
  if (c.underRoot && !c.orvExit) {
    EXPECT_NE(commit.err.find("orv CLI is not installed."), std::string::npos);
  }
}

// In outsideTheRoot the stub would refuse with 1, yet the commit goes through; that can only
// happen if the hook is not run there.
INSTANTIATE_TEST_SUITE_P(Commits, PreCommitHookTest,
                         ::testing::Values(CommitCase{"orvAccepts", 0, true, true},
                                           CommitCase{"orvRefuses", 1, true, false},
                                           CommitCase{"noOrv", std::nullopt, true, false},
                                           CommitCase{"outsideTheRoot", 1, false, true}),
                         [](const auto& info) { return info.param.name; });

// ---- Start-up and the workspace root ----

TEST_F(GitSetupFixture, InitializeRefreshesOnlyWhenTheProductFileExists) {
  addGit();
  // git is available, but without a product file start-up must not touch the user's configuration.
  run(makeGitService().initialize());
  EXPECT_FALSE(fs::exists(hook()));
  EXPECT_FALSE(fs::exists(globalConfig()));

  fs::create_directories(configFolder());
  // The existence of this file is the sign that git was set up before; from then on every start
  // renews the hook and the include block.
  testsupport::writeFile(productConfig(), "[user]\n\tname = Ada\n");
  run(makeGitService().initialize());
  EXPECT_EQ(testsupport::readFile(hook()), kHook);
  EXPECT_NE(testsupport::readFile(globalConfig()).find("gitdir:" + home.string() + "/Documents/orvanta/"),
            std::string::npos);
}

TEST_F(GitSetupFixture, TheBlockFollowsTheRoot) {
  addGit();
  DeveloperWorkspaceService& s = makeGitService();
  run(s.setWorkspaceRoot(home.string() + "/elsewhere"));
  EXPECT_NE(testsupport::readFile(globalConfig()).find("gitdir:" + home.string() + "/elsewhere/"),
            std::string::npos);
  // An empty root goes back to the default folder.
  run(s.setWorkspaceRoot(""));
  std::string text = testsupport::readFile(globalConfig());
  // The old path must be gone altogether: the block is replaced, not joined by a second one.
  EXPECT_EQ(text.find("elsewhere"), std::string::npos);
  EXPECT_NE(text.find("gitdir:" + home.string() + "/Documents/orvanta/"), std::string::npos);
}

}  // namespace
}  // namespace orvanta::testing_support
