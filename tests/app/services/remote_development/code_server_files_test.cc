// The files a code-server start writes: storage names, the folder it opens, the session-state
// reset, the user settings, start-up query and workspace file byte for byte, and the edit of the
// user's global code-server settings.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "tests/app/services/remote_development/code_server_fixture.h"

namespace orvanta {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

using CodeServerFilesTest = CodeServerFixture;

// The expected text carries no final newline. The user settings file is compared with it plus
// "\n", and the workspace file with it nested one level deeper, so a change of spacing here moves
// both expectations.
constexpr char kWorkspaceSettings[] = R"({
  "window.autoDetectColorScheme": true,
  "security.workspace.trust.enabled": false,
  "security.workspace.trust.startupPrompt": "never",
  "security.workspace.trust.emptyWindow": true,
  "files.exclude": {
    "gitops-configuration": true,
    "**/gitops-configuration": true
  },
  "search.exclude": {
    "gitops-configuration": true,
    "**/gitops-configuration": true
  }
})";

// A file replaced by a new one gets another inode, so comparing the number before and after an
// edit shows whether the file was swapped. stat follows links, and a path that cannot be read
// gives 0.
ino_t inodeOf(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

// The name is worked out from two strings alone, so this needs neither the fixture's HOME nor a
// controller.
TEST(CodeServerStorageNameTest, NamesAreSafeAndDistinct) {
  using Peer = CodeServerControllerTestPeer;
  struct Case {
    std::string id;
    std::string slug;
    std::string name;
  };
  const std::string greek = "my shop/\xce\xbb";  // "my shop/λ"
  // Slug and id are joined as "shop-42". An id equal to the slug is not repeated, a blank id adds
  // nothing, and blanks around the slug are cut. Dots, underscores and dashes inside a slug pass
  // unchanged and bring no digest.
  for (const Case& c : {Case{"42", "shop", "shop-42"}, Case{"shop", "shop", "shop"},
                        Case{" ", " shop ", "shop"}, Case{"", "a-b", "a-b"},
                        Case{"", "a_b.c", "a_b.c"}}) {
    SCOPED_TRACE(c.slug);
    EXPECT_EQ(Peer::safeProjectStorageName(c.id, c.slug), c.name);
  }
  // A name that had to be changed carries a digest of what it was.
  std::string mine = Peer::safeProjectStorageName("", greek);
  // The pattern has to match the whole name, so neither the blank, the slash nor the two bytes of
  // the Greek letter may be left in it.
  EXPECT_THAT(mine, ::testing::MatchesRegex("my-shop--[0-9a-f]{8}"));
  // Once replaced, "a b" and "a/b" both read "a-b", which is also a slug in its own right. Without
  // the digest these projects would share one user data folder and one workspace file.
  EXPECT_NE(Peer::safeProjectStorageName("", "a b"), Peer::safeProjectStorageName("", "a-b"));
  EXPECT_NE(Peer::safeProjectStorageName("", "a b"), Peer::safeProjectStorageName("", "a/b"));
  EXPECT_THAT(Peer::safeProjectStorageName("", "a b"), ::testing::StartsWith("a-b-"));
  // As a path component "." names the folder itself and ".." its parent, and an empty name adds
  // nothing. Each gets the fixed name "project", without a digest.
  EXPECT_EQ(Peer::safeProjectStorageName("", ".."), "project");
  EXPECT_EQ(Peer::safeProjectStorageName("", "."), "project");
  EXPECT_EQ(Peer::safeProjectStorageName("", ""), "project");
}

TEST_F(CodeServerFilesTest, PathsLieInTheConfigurationFolder) {
  auto c = controller();
  EXPECT_EQ(Peer::userDataDirectory(*c, "42", "shop"),
            (configDirectory() / "code-server-user-data/shop-42").string());
  EXPECT_EQ(Peer::workspaceFile(*c, "42", "shop"),
            (configDirectory() / "code-server-workspaces/shop-42.code-workspace").string());
  // Taken literally, ".." would turn the user data folder into the configuration folder itself,
  // which also holds the workspace files and the extensions.
  EXPECT_EQ(Peer::userDataDirectory(*c, "", ".."),
            (configDirectory() / "code-server-user-data/project").string());
  EXPECT_EQ(c->sharedExtensionsDirectoryPath(),
            (configDirectory() / "code-server-extensions").string());

  // An unset HOME is the passwd entry's home, never "/.config/orvanta".
  environment.erase("HOME");
  // options() hands over the environment at the moment a controller is made, so the missing HOME
  // shows only in a second one.
  auto homeless = controller();
  EXPECT_THAT(homeless->sharedExtensionsDirectoryPath(),
              ::testing::EndsWith("/.config/orvanta/code-server-extensions"));
  // The suffix check above would also accept a path built on an empty home, so that exact result
  // is ruled out separately.
  EXPECT_NE(homeless->sharedExtensionsDirectoryPath(), "/.config/orvanta/code-server-extensions");
}

TEST_F(CodeServerFilesTest, TheFolderToOpen) {
  fs::path project = dir / "projects/shop";
  fs::path repository = dir / "checkouts/shop/backend";
  std::string root = (dir / "root").string();
  fs::create_directories(repository);
  // The first folder does not exist and has to be passed over. The second carries blanks and a
  // final slash that must go before the parent is taken: the parent of ".../shop/backend/" is
  // ".../shop/backend", while that of ".../shop/backend" is the wanted ".../shop".
  std::vector<WorkspaceRepository> repositories{{"gone", (dir / "nowhere").string(), false},
                                                {"backend", " " + repository.string() + "/ ", true}};
  // No project folder, but a repository folder: its parent.
  EXPECT_EQ(Peer::resolveWorkspacePath(project.string(), "shop", repositories, root),
            (dir / "checkouts/shop").string());
  // The project folder once it exists.
  fs::create_directories(project);
  // The same repositories are passed as before and still exist, so this shows that an existing
  // project folder goes before them. The blanks around the path are cut.
  EXPECT_EQ(Peer::resolveWorkspacePath(" " + project.string() + " ", "shop", repositories, root),
            project.string());
  // Nothing exists: the given folder, else root/slug, created.
  fs::path missing = dir / "new/shop";
  // With no repositories to fall back on, a folder that is missing is made together with its
  // parents, as "new" does not exist either.
  EXPECT_EQ(Peer::resolveWorkspacePath(missing.string(), "shop", {}, root), missing.string());
  EXPECT_TRUE(fs::is_directory(missing));
  EXPECT_EQ(Peer::resolveWorkspacePath("", "shop", {}, root), root + "/shop");
  EXPECT_TRUE(fs::is_directory(root + "/shop"));
  // A folder that cannot be made ends the start.
  testsupport::writeFile(dir / "file", "");
  // "file" is a regular file, so no folder can be made beneath it.
  EXPECT_THROW(Peer::resolveWorkspacePath((dir / "file/x").string(), "shop", {}, root),
               std::exception);

  // Backslashes separate too. The path ends in one, so the name is the last part that is not
  // empty, " shop ", with its blanks cut. "/" has no such part and falls back to the slug.
  EXPECT_EQ(Peer::displayName("C:\\work\\ shop \\", "slug"), "shop");
  EXPECT_EQ(Peer::displayName("/", "slug"), "slug");
}

TEST_F(CodeServerFilesTest, TheResetClearsCachedSessionStateOnly) {
  fs::path data = dir / "data";
  // The first five entries have to go and the last three to stay. "User/caches/other" lies beside
  // the removed CachedConfigurations, so clearing the whole caches folder would fail here.
  for (const char* entry : {"User/workspaceStorage/a/state.vscdb", "User/globalStorage/x",
                            "User/History/1/entries.json", "User/caches/CachedConfigurations/c",
                            "coder.json", "User/settings.json", "User/caches/other", "keep"}) {
    testsupport::writeFile(data / entry, "x");
  }
  Peer::resetSessionState(data.string());
  for (const char* gone : {"User/workspaceStorage", "User/globalStorage", "User/History",
                           "User/caches/CachedConfigurations", "coder.json"}) {
    EXPECT_FALSE(fs::exists(data / gone)) << gone;
  }
  for (const char* kept : {"User/settings.json", "User/caches/other", "keep"}) {
    EXPECT_TRUE(fs::exists(data / kept)) << kept;
  }
  Peer::resetSessionState((dir / "absent").string());  // nothing there: nothing to do
}

TEST_F(CodeServerFilesTest, AStartWritesTheProjectFilesByteForByte) {
  auto c = controller();
  fs::path userData = configDirectory() / "code-server-user-data/shop-42";
  // "lastVisited" tells a reset from an edit. writeStartupQuery keeps members it does not know, so
  // the value can vanish only if the reset removed the file before the new query was written.
  testsupport::writeFile(userData / "coder.json", R"({"query":{"folder":"/old"},"lastVisited":1})");
  // The user's own "mine" is not carried over: a start replaces this file as a whole, unlike the
  // global settings, which are edited.
  testsupport::writeFile(userData / "User/settings.json", "{\"mine\": 1}\n");
  CodeServerInstance instance = start(*c, "42", "shop");
  std::string folder = (workspace / "shop").string();

  EXPECT_EQ(testsupport::readFile(userData / "User/settings.json"),
            std::string(kWorkspaceSettings) + "\n");
  // The reset removed the old start-up query: only "query" is left.
  EXPECT_EQ(testsupport::readFile(userData / "coder.json"),
            "{\n  \"query\": {\n    \"folder\": \"" + folder + "\"\n  }\n}\n");
  // Inside the workspace file the settings sit one level deeper, so two blanks follow each
  // newline. The opening brace gets none, since it stands on the line of its key.
  std::string settings(kWorkspaceSettings);
  std::string indented;
  for (size_t at = 0; at < settings.size(); ++at) {
    indented += settings[at];
    if (settings[at] == '\n') indented += "  ";
  }
  // This file ends at its brace, without the final newline the other two have.
  EXPECT_EQ(testsupport::readFile(configDirectory() / "code-server-workspaces/shop-42.code-workspace"),
            "{\n  \"folders\": [\n    {\n      \"name\": \"shop\",\n      \"path\": \"" + folder +
                "\"\n    }\n  ],\n  \"settings\": " + indented + "\n}");
  // The global settings got the automatic colour scheme.
  EXPECT_EQ(testsupport::readFile(home / ".local/share/code-server/User/settings.json"),
            "{\n  \"window.autoDetectColorScheme\": true\n}\n");
  // The fixture's destructor fails the test for a code-server that is still running, so the test
  // ends its own.
  stop(*c, "42", "shop");
}

TEST_F(CodeServerFilesTest, TheStartupQueryKeepsOtherMembersAndItsPlace) {
  fs::path data = dir / "data";
  // "query" stands between two other members, which shows that it is replaced where it is and not
  // moved to the end.
  testsupport::writeFile(data / "coder.json", R"({"a":1,"query":{"folder":"/old"},"z":[true]})");
  Peer::writeStartupQuery(data.string(), "/new");
  EXPECT_EQ(testsupport::readFile(data / "coder.json"),
            "{\n  \"a\": 1,\n  \"query\": {\n    \"folder\": \"/new\"\n  },\n  \"z\": [\n    true\n  ]\n}\n");
  // An array, a cut-off object and an empty file hold no members to keep. Each is replaced by a
  // new object, and the start is not stopped.
  for (const char* broken : {"[1]", "{", ""}) {
    testsupport::writeFile(data / "coder.json", broken);
    Peer::writeStartupQuery(data.string(), "/new");
    EXPECT_EQ(testsupport::readFile(data / "coder.json"),
              "{\n  \"query\": {\n    \"folder\": \"/new\"\n  }\n}\n")
        << broken;
  }
}

TEST(CodeServerSettingsEditTest, AddsTheMemberAndKeepsEverythingElse) {
  using Peer = CodeServerControllerTestPeer;
  const std::string member = "  \"window.autoDetectColorScheme\": true\n";
  struct Case {
    const char* name;
    std::string text;
    // No value means that the text cannot be edited and its file has to be left alone.
    std::optional<std::string> result;
  };
  // The texts are JSON with comments. The comma belongs directly after the last value: "1 // the
  // last" becomes "1, // the last", as a comma behind the comment would be part of it. An existing
  // trailing comma is not doubled. Only a key at the top level counts, not one that is nested,
  // commented out or inside a string. The added line takes the line ending of the text.
  const Case cases[] = {
      {"missing or empty", "", "{\n" + member + "}\n"},
      {"blank", " \n\t", "{\n" + member + "}\n"},
      {"empty object", "{}", "{\n" + member + "}\n"},
      {"one member", "{\n  \"a\": 1\n}\n", "{\n  \"a\": 1,\n" + member + "}\n"},
      {"no final newline", "{\"a\": 1}", "{\"a\": 1,\n" + member + "}\n"},
      {"a trailing comma", "{\"a\": 1,\n}", "{\"a\": 1,\n" + member + "}\n"},
      {"false in place", "{\n  \"b\": 2,\n  \"window.autoDetectColorScheme\" :\tfalse, // x\n}\n",
       "{\n  \"b\": 2,\n  \"window.autoDetectColorScheme\": true, // x\n}\n"},
      {"already true", "{\"window.autoDetectColorScheme\": true}\n",
       "{\"window.autoDetectColorScheme\": true}\n"},
      {"nested key", "{\n  \"[json]\": {\"window.autoDetectColorScheme\": false}\n}\n",
       "{\n  \"[json]\": {\"window.autoDetectColorScheme\": false},\n" + member + "}\n"},
      {"commented-out key",
       "{\n  // \"window.autoDetectColorScheme\": false\n  \"a\": \"}\" /* } */\n}\n",
       "{\n  // \"window.autoDetectColorScheme\": false\n  \"a\": \"}\", /* } */\n" + member +
           "}\n"},
      {"a comment before the brace", "{\n  \"a\": 1 // the last\n}\n",
       "{\n  \"a\": 1, // the last\n" + member + "}\n"},
      {"a key in a string", "{\"a\": \"\\\"window.autoDetectColorScheme\\\": false\"}",
       "{\"a\": \"\\\"window.autoDetectColorScheme\\\": false\",\n" + member + "}\n"},
      {"CRLF", "{\r\n  \"a\": 1\r\n}\r\n",
       "{\r\n  \"a\": 1,\r\n  \"window.autoDetectColorScheme\": true\r\n}\r\n"},
      {"an array", "[]", std::nullopt},
      {"no brace", "hello", std::nullopt},
      {"no closing brace", "{\"a\": 1", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Peer::edited(c.text), c.result);
  }
}

TEST_F(CodeServerFilesTest, GlobalSettingsAreEditedInPlaceAndOnlyWhenTheyChange) {
  auto c = controller();
  fs::path settings = home / ".local/share/code-server/User/settings.json";
  // The value shares its line with "x", so only the value itself may change and not the line.
  testsupport::writeFile(settings, "{\n  \"window.autoDetectColorScheme\": false, \"x\": 1\n}\n");
  Peer::ensureAutoDetect(*c);
  EXPECT_EQ(testsupport::readFile(settings),
            "{\n  \"window.autoDetectColorScheme\": true, \"x\": 1\n}\n");
  ino_t inode = inodeOf(settings);
  Peer::ensureAutoDetect(*c);
  EXPECT_EQ(inodeOf(settings), inode) << "an unchanged file is not rewritten";

  // A file that holds no object stays as it is.
  testsupport::writeFile(settings, "[1]\n");
  Peer::ensureAutoDetect(*c);
  EXPECT_EQ(testsupport::readFile(settings), "[1]\n");

  // A link stays a link; its target is edited.
  fs::remove(settings);
  // Replacing the file at the link's own path would turn the link into a regular file and leave
  // the target as "{}". Both are checked below.
  fs::path target = dir / "dotfiles/settings.json";
  testsupport::writeFile(target, "{}");
  fs::create_symlink(target, settings);
  Peer::ensureAutoDetect(*c);
  EXPECT_TRUE(fs::is_symlink(settings));
  EXPECT_EQ(testsupport::readFile(target), "{\n  \"window.autoDetectColorScheme\": true\n}\n");
}

TEST_F(CodeServerFilesTest, BothSettingsFilesAndTheSameOneOnce) {
  // A data folder of its own gives two files, the one under XDG_DATA_HOME first and then the one
  // under ~/.local/share.
  environment["XDG_DATA_HOME"] = (dir / "data").string();
  auto c = controller();
  EXPECT_THAT(Peer::settingsPaths(*c),
              ElementsAre((dir / "data/code-server/User/settings.json").string(),
                          (home / ".local/share/code-server/User/settings.json").string()));
  // With its blanks cut this is the default folder, so both paths name the same file, which is
  // listed once and not edited twice.
  environment["XDG_DATA_HOME"] = " " + (home / ".local/share").string() + " ";
  auto same = controller();
  EXPECT_THAT(Peer::settingsPaths(*same),
              ElementsAre((home / ".local/share/code-server/User/settings.json").string()));
  // A blank value counts as unset and leaves only the default path.
  environment["XDG_DATA_HOME"] = "  ";
  EXPECT_EQ(Peer::settingsPaths(*controller()).size(), 1u);
}

}  // namespace
}  // namespace orvanta
