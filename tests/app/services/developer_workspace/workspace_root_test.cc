// The workspace root: its suggestions by mode, setWorkspaceRoot, ensureWorkspaceDefaults and what
// initialize reads.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/app/services/developer_workspace/developer_workspace_fixture.h"

namespace orvanta::testing_support {
namespace {

class WorkspaceRootTest : public DeveloperWorkspaceFixture {
 protected:
  std::optional<std::string> storedRoot() {
    settings->reload();
    return settings->getString(DeveloperWorkspaceService::kWorkspaceRootKey);
  }
  std::string localSuggestion() const { return home.string() + "/Documents/orvanta"; }
  std::string workspaceSuggestion() const { return home.string() + "/workspace"; }
};

struct SetRootCase {
  const char* name;
  bool workspaceMode;
  std::optional<std::string> stored;  // before the service starts
  std::string input;                  // "<local>" and "<workspace>" stand for the suggestions
  std::optional<std::string> key;     // after the call
  std::string root;                   // workspaceRoot after the call
};

TEST_F(WorkspaceRootTest, SetWorkspaceRootTable) {
  const SetRootCase cases[] = {
      {"TrimmedAndStored", false, std::nullopt, "  /srv/arbeit  ", "/srv/arbeit", "/srv/arbeit"},
      {"BlanksRemoveTheKey", false, "/srv/alt", "   ", std::nullopt, "<local>"},
      {"LocalSuggestionRemovesTheKey", false, "/srv/alt", "<local>", std::nullopt, "<local>"},
      {"CaseMatters", false, std::nullopt, "/SRV/Arbeit", "/SRV/Arbeit", "/SRV/Arbeit"},
      // In workspace mode the local suggestion is a root like any other.
      {"WorkspaceModeKeepsTheLocalSuggestion", true, std::nullopt, "<local>", "<local>", "<local>"},
      {"WorkspaceSuggestionRemovesTheKeyThere", true, "/srv/alt", "<workspace>", std::nullopt,
       "<workspace>"},
      {"WorkspaceModeBlank", true, "/srv/alt", "", std::nullopt, "<workspace>"},
  };
  for (const SetRootCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto expand = [&](const std::string& text) {
      if (text == "<local>") return localSuggestion();
      if (text == "<workspace>") return workspaceSuggestion();
      return text;
    };
    settings->clear();
    if (c.stored) settings->setString(DeveloperWorkspaceService::kWorkspaceRootKey, *c.stored);
    registerContext(c.workspaceMode);
    DeveloperWorkspaceService& s = makeService();
    run(s.initialize());
    run(s.ensureWorkspaceDefaults());
    EXPECT_TRUE(run(s.setWorkspaceRoot(expand(c.input))));
    std::optional<std::string> key = storedRoot();
    EXPECT_EQ(key.value_or("<none>"), c.key ? expand(*c.key) : "<none>");
    EXPECT_EQ(s.workspaceRoot(), expand(c.root));
  }
}

TEST_F(WorkspaceRootTest, SuggestionsFollowTheModeAndTheHomeFolder) {
  DeveloperWorkspaceService& s = makeService();
  EXPECT_EQ(s.suggestedWorkspaceRoot(), localSuggestion());
  EXPECT_EQ(s.workspaceModeSuggestedRoot(), workspaceSuggestion());
  EXPECT_EQ(s.workspaceRoot(), localSuggestion());
  EXPECT_FALSE(fs::exists(localSuggestion()));
  // A relative HOME is not taken: the user's own home folder is, never the working folder.
  environment["HOME"] = "relative";
  DeveloperWorkspaceService& relative = makeService();
  EXPECT_EQ(relative.workspaceRoot().front(), '/');
}

TEST_F(WorkspaceRootTest, InitializeTakesTheStoredRootAsStored) {
  settings->setString(DeveloperWorkspaceService::kWorkspaceRootKey, " /srv/gespeichert ");
  DeveloperWorkspaceService& s = makeService();
  EXPECT_EQ(s.workspaceRoot(), localSuggestion());
  run(s.initialize());
  EXPECT_EQ(s.workspaceRoot(), " /srv/gespeichert ");
}

TEST_F(WorkspaceRootTest, LocalModeLeavesTheSettingsFileUntouched) {
  settings->setString(DeveloperWorkspaceService::kWorkspaceRootKey, "   ");
  const std::string before = settingsFileText();
  struct stat was {};
  ASSERT_EQ(stat(settingsFile.c_str(), &was), 0);
  for (bool registered : {false, true}) {
    SCOPED_TRACE(registered);
    if (registered) registerContext(false);
    DeveloperWorkspaceService& s = makeService();
    run(s.ensureWorkspaceDefaults());
    EXPECT_FALSE(s.isWorkspaceRuntimeFlagSet());
    EXPECT_EQ(s.workspaceRoot(), localSuggestion());
  }
  struct stat now {};
  ASSERT_EQ(stat(settingsFile.c_str(), &now), 0);
  EXPECT_EQ(settingsFileText(), before);
  EXPECT_EQ(now.st_mtim.tv_nsec, was.st_mtim.tv_nsec);
  EXPECT_EQ(now.st_ino, was.st_ino);
  EXPECT_FALSE(fs::exists(workspaceSuggestion()));
}

TEST_F(WorkspaceRootTest, WorkspaceModeStoresAndCreatesItsSuggestionForABlankRoot) {
  settings->setString(DeveloperWorkspaceService::kWorkspaceRootKey, "  ");
  registerContext(true);
  DeveloperWorkspaceService& s = makeService();
  run(s.ensureWorkspaceDefaults());
  EXPECT_TRUE(s.isWorkspaceRuntimeFlagSet());
  EXPECT_EQ(storedRoot(), workspaceSuggestion());
  EXPECT_TRUE(fs::is_directory(workspaceSuggestion()));
  EXPECT_EQ(s.workspaceRoot(), workspaceSuggestion());
}

TEST_F(WorkspaceRootTest, WorkspaceModeTakesAStoredRootWithoutCreatingOrRewritingIt) {
  const std::string stored = " " + (dir / "anderswo").string() + " ";
  settings->setString(DeveloperWorkspaceService::kWorkspaceRootKey, stored);
  registerContext(true);
  DeveloperWorkspaceService& s = makeService();
  run(s.ensureWorkspaceDefaults());
  EXPECT_EQ(s.workspaceRoot(), (dir / "anderswo").string());
  EXPECT_EQ(storedRoot(), stored);
  EXPECT_FALSE(fs::exists(dir / "anderswo"));
  EXPECT_FALSE(fs::exists(workspaceSuggestion()));
}

TEST_F(WorkspaceRootTest, AFolderThatCannotBeCreatedFailsTheCall) {
  testsupport::writeFile(home / "workspace", "a file where the folder should be");
  registerContext(true);
  DeveloperWorkspaceService& s = makeService();
  EXPECT_ANY_THROW(run(s.ensureWorkspaceDefaults()));
}

}  // namespace
}  // namespace orvanta::testing_support
