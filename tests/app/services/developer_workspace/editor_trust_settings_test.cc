// The editors' workspace-trust settings: files in and out, what fails and how it is reported.

#include "app/services/developer_workspace/editor_trust_settings_service.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/app/services/developer_workspace/developer_workspace_fixture.h"

namespace orvanta::testing_support {
namespace {

using Trust = EditorTrustSettingsServiceTestPeer;

const char kThreeKeys[] =
    "{\n"
    "  \"security.workspace.trust.enabled\": false,\n"
    "  \"security.workspace.trust.startupPrompt\": \"never\",\n"
    "  \"security.workspace.trust.emptyWindow\": true\n"
    "}\n";

struct GoldenCase {
  const char* name;
  std::optional<std::string> before;  // none: no file
  std::optional<std::string> after;   // none: left byte for byte, and the merge fails
  bool rewritten = true;              // false: the file was not written at all
};

class EditorTrustSettingsTest : public DeveloperWorkspaceFixture {
 protected:
  ino_t inode(const fs::path& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
  }
};

TEST_F(EditorTrustSettingsTest, GoldenTable) {
  const GoldenCase cases[] = {
      {"Missing", std::nullopt, kThreeKeys},
      {"Empty", "", kThreeKeys},
      {"Blank", "  \n\t\n", kThreeKeys},
      {"EmptyObject", "{}", kThreeKeys},
      {"OtherKeysKeepTheirOrder",
       R"({"zoom": 2, "security.workspace.trust.enabled": true, "editor.fontSize": 14,)"
       R"( "list": [1, {"b": null}], "name": "Grüße"})",
       "{\n"
       "  \"zoom\": 2,\n"
       "  \"security.workspace.trust.enabled\": false,\n"
       "  \"editor.fontSize\": 14,\n"
       "  \"list\": [\n"
       "    1,\n"
       "    {\n"
       "      \"b\": null\n"
       "    }\n"
       "  ],\n"
       "  \"name\": \"Grüße\",\n"
       "  \"security.workspace.trust.startupPrompt\": \"never\",\n"
       "  \"security.workspace.trust.emptyWindow\": true\n"
       "}\n"},
      {"WrongTypesReplacedInPlace",
       R"({"security.workspace.trust.emptyWindow": "true", "a": 1,)"
       R"( "security.workspace.trust.startupPrompt": false, "security.workspace.trust.enabled": 0})",
       "{\n"
       "  \"security.workspace.trust.emptyWindow\": true,\n"
       "  \"a\": 1,\n"
       "  \"security.workspace.trust.startupPrompt\": \"never\",\n"
       "  \"security.workspace.trust.enabled\": false\n"
       "}\n"},
      {"AlreadySetIsNotRewritten",
       R"({"security.workspace.trust.startupPrompt":"never","security.workspace.trust.enabled":false,)"
       R"("security.workspace.trust.emptyWindow":true})",
       R"({"security.workspace.trust.startupPrompt":"never","security.workspace.trust.enabled":false,)"
       R"("security.workspace.trust.emptyWindow":true})",
       false},
      {"Comments", "// VS Code erlaubt das\n{\"a\": 1}\n", std::nullopt},
      {"TrailingComma", "{\n  \"a\": 1,\n}\n", std::nullopt},
      {"Array", "[1, 2]", std::nullopt},
      {"String", "\"settings\"", std::nullopt},
  };
  for (const GoldenCase& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = dir / c.name / "User/settings.json";
    if (c.before) testsupport::writeFile(file, *c.before);
    const ino_t was = inode(file);
    bool failed = false;
    try {
      Trust::mergeSettings(file.string());
    } catch (const std::exception&) {
      failed = true;
    }
    EXPECT_EQ(failed, !c.after.has_value());
    EXPECT_EQ(testsupport::readFile(file), c.after ? *c.after : *c.before);
    if (c.before && (!c.after || !c.rewritten)) {
      EXPECT_EQ(inode(file), was);
    }
  }
}

TEST_F(EditorTrustSettingsTest, ALinkedSettingsFileIsWrittenThroughTheLink) {
  const fs::path real = testsupport::writeFile(dir / "dotfiles/vscode.json", R"({"a": true})");
  fs::create_directories(home / ".config/Code/User");
  const fs::path link = home / ".config/Code/User/settings.json";
  fs::create_symlink("../../../../dotfiles/vscode.json", link);
  Trust::mergeSettings(link.string());
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(testsupport::readFile(real),
            "{\n  \"a\": true,\n"
            "  \"security.workspace.trust.enabled\": false,\n"
            "  \"security.workspace.trust.startupPrompt\": \"never\",\n"
            "  \"security.workspace.trust.emptyWindow\": true\n}\n");
}

TEST_F(EditorTrustSettingsTest, EnsureConfiguredGoesOnPastAFailingEditorAndNamesIt) {
  // VS Code: a file where its folder should be. Cursor: broken JSON holding a proxy password.
  testsupport::writeFile(home / ".config/Code/User", "kein Ordner");
  const std::string secret = "{\n  \"http.proxy\": \"http://nutzer:Geheim123@proxy:3128\",\n  x\n}";
  testsupport::writeFile(home / ".config/Cursor/User/settings.json", secret);
  EditorTrustSettingsService service(home.string());
  run(service.ensureConfigured());
  EXPECT_EQ(testsupport::readFile(home / ".config/Cursor/User/settings.json"), secret);
  EXPECT_EQ(testsupport::readFile(home / ".config/Antigravity/User/settings.json"), kThreeKeys);

  std::vector<std::string> failed;
  for (const auto& record : logs) {
    if (record.level != QnLogger::kSevere) continue;
    failed.push_back(record.message);
    ASSERT_TRUE(record.error);
    ASSERT_TRUE(record.stackTrace.has_value());
    const std::string message = errorMessage(record.error);
    EXPECT_EQ(message.find("Geheim123"), std::string::npos) << message;
    EXPECT_EQ(message.find("nutzer"), std::string::npos) << message;
    if (record.message == "[EditorTrustSettings] failed for cursor") {
      EXPECT_EQ(message, (home / ".config/Cursor/User/settings.json").string() +
                             " is not valid JSON (line 3, column 3)");
    }
  }
  EXPECT_EQ(failed, (std::vector<std::string>{"[EditorTrustSettings] failed for code",
                                              "[EditorTrustSettings] failed for cursor"}));
}

TEST_F(EditorTrustSettingsTest, WithoutAnAbsoluteHomeNothingIsReadOrWritten) {
  for (std::optional<std::string> value :
       {std::optional<std::string>(), std::optional<std::string>("   "),
        std::optional<std::string>("relativ")}) {
    EditorTrustSettingsService service(value);
    for (const auto& editor : EditorTrustSettingsService::editors()) {
      EXPECT_EQ(Trust::userSettingsPath(service, editor), std::nullopt);
    }
    run(service.ensureConfigured());
  }
  EXPECT_FALSE(fs::exists("relativ"));
  EditorTrustSettingsService trimmed("  /home/ada \n");
  EXPECT_EQ(Trust::userSettingsPath(trimmed, "code"), "/home/ada/.config/Code/User/settings.json");
  EXPECT_EQ(Trust::userSettingsPath(trimmed, "cursor"),
            "/home/ada/.config/Cursor/User/settings.json");
  EXPECT_EQ(Trust::userSettingsPath(trimmed, "antigravity"),
            "/home/ada/.config/Antigravity/User/settings.json");
  EXPECT_EQ(Trust::userSettingsPath(trimmed, "code-server"),
            "/home/ada/.config/Code/User/settings.json");
}

TEST(EditorTrustLaunchArguments, ByToolId) {
  using A = std::vector<std::string>;
  EXPECT_EQ(EditorTrustSettingsService::launchArgumentsFor("cursor"),
            (A{"--disable-workspace-trust", "--new-window", "--classic"}));
  EXPECT_EQ(EditorTrustSettingsService::launchArgumentsFor("code"), A{"--disable-workspace-trust"});
  EXPECT_EQ(EditorTrustSettingsService::launchArgumentsFor("antigravity"),
            A{"--disable-workspace-trust"});
  for (const char* id : {"claude", "codex", "idea", "Cursor", ""}) {
    EXPECT_TRUE(EditorTrustSettingsService::launchArgumentsFor(id).empty()) << id;
  }
}

}  // namespace
}  // namespace orvanta::testing_support
