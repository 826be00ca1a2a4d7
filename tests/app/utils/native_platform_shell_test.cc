// The desktop shell against stub "xdg-open" and "zenity" scripts first on PATH, which record the
// arguments they get (NUL-separated, so every argument stays one).
#include "app/utils/native_platform_shell.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "app/l10n/app_localizations_lookup.h"
#include "platform/async/run_loop.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using orvanta::NativePlatformShell;
using testing::ElementsAre;
using testsupport::writeFile;

// Exits with $STUB_EXIT (default 0); the chooser prints $STUB_OUTPUT.
constexpr char kStub[] =
    "#!/bin/sh\n"
    "printf '%s\\0' \"$@\" > \"$STUB_RECORD_DIR/$(basename \"$0\")\"\n"
    "[ -n \"$STUB_OUTPUT\" ] && printf '%s' \"$STUB_OUTPUT\"\n"
    "exit \"${STUB_EXIT:-0}\"\n";

// Gives each test its own folder with the two stubs in "bin" and their records in "records". The
// helpers drive the asynchronous shell calls to their end, so a record can be read as soon as they
// return.
class NativePlatformShellTest : public testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"xdg-open", "zenity"}) {
      writeFile(tmp_ / "bin" / name, kStub);
      // The scripts need the execute bit, or they could not be started as programs.
      fs::permissions(tmp_ / "bin" / name, fs::perms::owner_all);
    }
    // The stubs write by redirection, which creates a file but not its folder.
    fs::create_directories(tmp_ / "records");
  }

  // The arguments the stub `name` was started with; none when it was not started.
  std::optional<std::vector<std::string>> recorded(const std::string& name) const {
    fs::path record = tmp_ / "records" / name;
    // A stub writes its record on every start, so no file means it was not started. Started
    // without arguments it still writes one null, which reads back as a single empty argument.
    if (!fs::exists(record)) return std::nullopt;
    std::istringstream in(testsupport::readFile(record));
    std::vector<std::string> arguments;
    // Splitting at the null keeps spaces, quotes and line breaks inside an argument. The null
    // after the last argument adds no empty entry.
    for (std::string argument; std::getline(in, argument, '\0');) arguments.push_back(argument);
    return arguments;
  }

  bool open(const std::string& path, bool create = false) {
    return platform::runUntilComplete(NativePlatformShell::openPathInFileManager(path, create));
  }
  bool reveal(const std::string& path) {
    return platform::runUntilComplete(NativePlatformShell::revealPathInFileManager(path));
  }
  // The chosen directory; whether the chooser could not be started goes to `missing`.
  std::optional<std::string> pick(const std::string& initial, const std::string& title) {
    orvanta::DirectoryChoice choice =
        platform::runUntilComplete(NativePlatformShell::pickDirectory(initial, title));
    // Overwritten by each pick, so the flag belongs to the latest call.
    missing = choice.chooserMissing;
    return choice.directory;
  }

  // Must stay ahead of the environment members: their values are built from it, and as members are
  // destroyed in reverse order, the variables are restored while the folder is still there.
  testsupport::TempDir tmp_;
  // The stub folder comes first to win over installed programs. The system folders remain because
  // the stub itself calls basename.
  testsupport::ScopedEnv path_{"PATH", (tmp_ / "bin").string() + ":/usr/bin:/bin"};
  testsupport::ScopedEnv recordDir_{"STUB_RECORD_DIR", (tmp_ / "records").string()};
  // Unset rather than left alone, so a value from the caller's environment cannot alter the stubs'
  // defaults: exit status 0 and no output.
  testsupport::ScopedEnv exit_{"STUB_EXIT", std::nullopt};
  testsupport::ScopedEnv output_{"STUB_OUTPUT", std::nullopt};
  bool missing = false;
};

TEST_F(NativePlatformShellTest, OpenHandsTheTrimmedPathAsOneArgument) {
  // Spaces and quotes in the name would split or change the argument if a shell command line were
  // put together on the way.
  fs::path folder = tmp_ / "my \"odd\" folder";
  fs::create_directories(folder);
  EXPECT_TRUE(open("  " + folder.string() + "\n"));
  EXPECT_EQ(recorded("xdg-open"), std::vector<std::string>{folder.string()});
}

TEST_F(NativePlatformShellTest, OpenYieldsTheOpenersExitStatus) {
  // Overrides the fixture's unset variable until the end of this test.
  testsupport::ScopedEnv failing("STUB_EXIT", "4");
  EXPECT_FALSE(open((tmp_ / "missing").string()));
  // Without the flag a missing folder is handed over as it is.
  EXPECT_EQ(recorded("xdg-open"), std::vector<std::string>{(tmp_ / "missing").string()});
  EXPECT_FALSE(fs::exists(tmp_ / "missing"));
}

TEST_F(NativePlatformShellTest, OpenCreatesAMissingFolderWithItsParentsWhenAsked) {
  fs::path folder = tmp_ / "a/b/c";
  EXPECT_TRUE(open(folder.string(), true));
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_EQ(recorded("xdg-open"), std::vector<std::string>{folder.string()});
}

TEST_F(NativePlatformShellTest, NothingStartsForABlankPathOrAFolderThatCannotBeMade) {
  writeFile(tmp_ / "file", "x");
  // "file" is a regular file, so no folder can be made below it, and creation has to fail.
  EXPECT_FALSE(open((tmp_ / "file/sub").string(), true));
  EXPECT_FALSE(open("   "));
  // A blank path is no path: not the working folder, which exists.
  EXPECT_FALSE(reveal(" \t\n"));
  EXPECT_EQ(recorded("xdg-open"), std::nullopt);
}

TEST_F(NativePlatformShellTest, PathThatLooksLikeAnOptionStaysAPath) {
  EXPECT_TRUE(open("--help me"));
  // The prefix "./" names the same relative path but keeps the opener from reading the leading
  // hyphens as an option.
  EXPECT_EQ(recorded("xdg-open"), std::vector<std::string>{"./--help me"});
}

struct RevealCase {
  const char* name;
  const char* path;    // relative to the temporary folder
  const char* opened;  // relative to the temporary folder; nullptr: nothing started
};

// Prints the case name when a test fails, instead of the bytes of three pointers.
void PrintTo(const RevealCase& c, std::ostream* os) { *os << c.name; }

class NativePlatformShellRevealTest : public NativePlatformShellTest,
                                      public testing::WithParamInterface<RevealCase> {};

// A file leads to its folder and an existing folder to itself. A missing path leads to its parent,
// but just one step up: "work/gone/deeper" opens nothing although "work" exists. The slash in
// "work/gone/" is ignored, as the parent would otherwise be the missing "work/gone" itself.
TEST_P(NativePlatformShellRevealTest, OpensTheFolderThatShowsThePath) {
  fs::create_directories(tmp_ / "work/project dir");
  writeFile(tmp_ / "work/project dir/notes.txt", "x");
  const RevealCase& c = GetParam();
  // The result has to agree with the record: true when a folder was opened, false when nothing was
  // started.
  EXPECT_EQ(reveal((tmp_ / c.path).string()), c.opened != nullptr);
  if (c.opened == nullptr) {
    EXPECT_EQ(recorded("xdg-open"), std::nullopt);
  } else {
    EXPECT_EQ(recorded("xdg-open"), std::vector<std::string>{(tmp_ / c.opened).string()});
  }
}

// The case names become part of the test names, so they have to be unique and free of spaces and
// punctuation.
INSTANTIATE_TEST_SUITE_P(
    Paths, NativePlatformShellRevealTest,
    testing::Values(
        RevealCase{"FileOpensItsFolder", "work/project dir/notes.txt", "work/project dir"},
        RevealCase{"Folder", "work/project dir", "work/project dir"},
        RevealCase{"MissingWithExistingParent", "work/project dir/gone", "work/project dir"},
        RevealCase{"MissingWithTrailingSlash", "work/gone/", "work"},
        RevealCase{"MissingAndParentMissing", "work/gone/deeper", nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(NativePlatformShellTest, PickPassesTitleAndInitialFolderUnchanged) {
  testsupport::ScopedEnv output("STUB_OUTPUT", "  /home/me/chosen dir \n");
  // Quotes, $HOME and backticks must reach the chooser as typed, which shows that no shell expands
  // the title. The initial folder is trimmed and given a trailing slash, so that the chooser
  // starts inside it rather than preselecting it in its parent. The printed choice is trimmed as
  // well.
  EXPECT_EQ(pick("  /home/me/start here ", "Wähle \"den\" Ordner; $HOME `id`"),
            "/home/me/chosen dir");
  EXPECT_EQ(recorded("zenity"),
            (std::vector<std::string>{"--file-selection", "--directory",
                                      "--title=Wähle \"den\" Ordner; $HOME `id`",
                                      "--filename=/home/me/start here/"}));
}

TEST_F(NativePlatformShellTest, PickWithoutInitialFolderHasNoFilename) {
  testsupport::ScopedEnv output("STUB_OUTPUT", "/x");
  // A blank initial folder must drop the option altogether, since a bare "--filename=/" would
  // point the chooser at the root folder.
  EXPECT_EQ(pick("  ", "T"), "/x");
  EXPECT_EQ(recorded("zenity"),
            (std::vector<std::string>{"--file-selection", "--directory", "--title=T"}));
}

TEST_F(NativePlatformShellTest, CancelledOrSilentChooserYieldsNone) {
  {
    // The exit status outweighs the output: a path was printed, yet a failing status means no
    // choice.
    testsupport::ScopedEnv cancelled("STUB_EXIT", "1");
    testsupport::ScopedEnv output("STUB_OUTPUT", "/x");
    EXPECT_EQ(pick("/tmp", "T"), std::nullopt);
    EXPECT_FALSE(missing);
  }
  // Here the chooser succeeds but prints nothing except whitespace, which is no choice either.
  testsupport::ScopedEnv output("STUB_OUTPUT", " \n ");
  EXPECT_EQ(pick("/tmp", "T"), std::nullopt);
  EXPECT_FALSE(missing);
}

TEST_F(NativePlatformShellTest, DesktopWithoutTheProgramsYieldsFalseAndNone) {
  fs::create_directories(tmp_ / "empty");
  // The only folder on PATH is empty, so neither program can be found.
  testsupport::ScopedEnv path("PATH", (tmp_ / "empty").string());
  // The folder exists, so the failures below come from the absent opener and not from the path.
  fs::create_directories(tmp_ / "folder");
  EXPECT_FALSE(open((tmp_ / "folder").string()));
  EXPECT_FALSE(reveal((tmp_ / "folder").string()));
  EXPECT_EQ(pick("", "T"), std::nullopt);
  // The chooser's absence is told apart from a cancel, so the caller can say so.
  EXPECT_TRUE(missing);
}

// The real chooser (which ./x installs): without a display it ends at once, which is no choice,
// and the chooser counts as there.
TEST_F(NativePlatformShellTest, TheRealChooserWithoutADisplayGivesNoChoice) {
  if (!fs::exists("/usr/bin/zenity")) GTEST_SKIP() << "this machine has no zenity";
  // Leaves out the stub folder, so that the installed chooser is the one started.
  testsupport::ScopedEnv path("PATH", "/usr/bin:/bin");
  // GTK can open a display through X11 or Wayland, so both variables have to go.
  testsupport::ScopedEnv display("DISPLAY", std::nullopt);
  testsupport::ScopedEnv wayland("WAYLAND_DISPLAY", std::nullopt);
  EXPECT_EQ(pick("/tmp", "T"), std::nullopt);
  EXPECT_FALSE(missing);
}

// The label follows the catalogue passed in, so both languages can be checked without changing the
// app's current one.
TEST(NativePlatformShellLabelTest, CopyPathLabelComesFromTheCatalogue) {
  EXPECT_EQ(NativePlatformShell::copyPathLabel(*orvanta::lookupAppLocalizations("en")),
            "Copy path");
  EXPECT_EQ(NativePlatformShell::copyPathLabel(*orvanta::lookupAppLocalizations("de")),
            "Pfad kopieren");
}

}  // namespace
