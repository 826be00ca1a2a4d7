// Which tools a project needs (components → tool ids) and which of them a snapshot lacks.
#include "app/services/project_tool_requirements.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace orvanta {

// Forwards to two static members of ProjectToolRequirements, so the stack table and the choice of
// stack can be checked apart from the assembled lists. Inside the unnamed namespace below it would
// be a different type from an orvanta::ProjectToolRequirementsTestPeer named elsewhere.
class ProjectToolRequirementsTestPeer {
 public:
  static std::vector<std::string> unixStackExecutables(std::string_view stack,
                                                       std::string_view type) {
    return ProjectToolRequirements::unixStackExecutables(stack, type);
  }
  static std::string resolveTechStack(const ProjectComponentDescriptor& component) {
    return ProjectToolRequirements::resolveTechStack(component);
  }
};

namespace {

using Ids = std::vector<std::string>;
using Peer = ProjectToolRequirementsTestPeer;

// An absent type or stack stays nullopt and is not turned into an empty string. The designated
// initializers must keep the order in which the descriptor declares its fields.
ProjectComponentDescriptor component(std::optional<std::string> type,
                                     std::optional<std::string> stack) {
  return {.name = "komponente", .componentType = std::move(type), .techStack = std::move(stack)};
}

WorkspaceProject project(std::vector<ProjectComponentDescriptor> components) {
  WorkspaceProject p;
  p.id = "p1";
  p.name = "Nordlicht";
  p.components = std::move(components);
  return p;
}

// Puts the four base tools in front: base({"xcode"}) gives git, orv, brew, asdf, xcode, and
// base({}) the four alone. The lists are compared as vectors, so the order counts as much as the
// content.
Ids base(Ids more) {
  Ids ids = {"git", "orv", "brew", "asdf"};
  ids.insert(ids.end(), more.begin(), more.end());
  return ids;
}

TEST(ProjectToolRequirementsTest, TechStackTableAndResolution) {
  // A stack with a row of its own decides alone: nestjs as a backend needs just the Node.js
  // plugin, and go has a row that is empty, which is not the same as no row. Without a row the
  // type decides: rails as a backend gives the Node.js plugin and docker, jekyll as a homepage
  // gives hugo. Matching is by exact case, so Flutter as an app does not get the ids of flutter.
  struct Case {
    std::string stack, type;
    Ids ids;
  } rows[] = {
      {"flutter", "", {"asdf-plugin-flutter", "asdf-plugin-nodejs", "asdf-plugin-java"}},
      {"react-native-expo", "", {"asdf-plugin-nodejs"}},
      {"nextjs", "", {"asdf-plugin-nodejs"}},
      {"astro", "", {"asdf-plugin-nodejs"}},
      {"nestjs", "backend", {"asdf-plugin-nodejs"}},
      {"npm", "", {"asdf-plugin-nodejs"}},
      {"native-ios", "", {"xcode"}},
      {"native-android", "", {"asdf-plugin-java"}},
      {"hugo", "", {"asdf-plugin-hugo"}},
      {"fastapi", "", {"asdf-plugin-python"}},
      {"pypi", "", {"asdf-plugin-python"}},
      {"laravel", "", {"asdf-plugin-php"}},
      {"dart-package", "", {"asdf-plugin-flutter"}},
      {"docker-image", "backend", {"docker"}},
      {"go", "backend", {}},
      {"rails", "backend", {"asdf-plugin-nodejs", "docker"}},
      {"jekyll", "homepage", {"asdf-plugin-hugo"}},
      {"Flutter", "app", {"asdf-plugin-nodejs"}},
      {"Hugo", "homepage", {"asdf-plugin-hugo"}},
      {"", "", {"asdf-plugin-nodejs"}},
  };
  for (const Case& row : rows) {
    EXPECT_EQ(Peer::unixStackExecutables(row.stack, row.type), row.ids)
        << row.stack << " / " << row.type;
  }

  // The stack wins once trimmed, so " rails " becomes rails; a stack of blanks counts as absent
  // and leaves the choice to the type. Types match by exact case: backend gives nestjs, while
  // Backend falls to flutter, the same answer as for cli or no type at all.
  struct Resolution {
    std::optional<std::string> type, stack;
    std::string resolved;
  } resolutions[] = {
      {"backend", " rails ", "rails"},
      {"backend", std::nullopt, "nestjs"},
      {" app ", "   ", "flutter"},
      {"homepage", "", "hugo"},
      {"package", std::nullopt, "dart-package"},
      {"Backend", std::nullopt, "flutter"},
      {std::nullopt, std::nullopt, "flutter"},
      {"cli", std::nullopt, "flutter"},
  };
  for (const Resolution& r : resolutions) {
    EXPECT_EQ(Peer::resolveTechStack(component(r.type, r.stack)), r.resolved)
        << r.type.value_or("(none)") << " / " << r.stack.value_or("(none)");
  }
}

TEST(ProjectToolRequirementsTest, ExecutablesForProject) {
  const Ids flutter = {"asdf-plugin-flutter", "asdf-plugin-nodejs", "asdf-plugin-java"};
  struct Case {
    std::string name;
    std::vector<ProjectComponentDescriptor> components;
    // The first is the result of the default call, the second that of passing false. They differ
    // by chrome and orvanta-extension at the end, and by android-sdk after them once a component
    // has the type app; " app " counts too, so the type is trimmed. The last case shows the
    // merging: hugo adds its plugin, nextjs adds nodejs, flutter then adds just flutter and java,
    // and npm adds nothing.
    Ids withRecommended, without;
  } cases[] = {
      {"no components: the flutter row, no android-sdk",
       {},
       base({"asdf-plugin-flutter", "asdf-plugin-nodejs", "asdf-plugin-java", "chrome",
             "orvanta-extension"}),
       base(flutter)},
      {"backend without a stack is nestjs",
       {component("backend", std::nullopt)},
       base({"asdf-plugin-nodejs", "chrome", "orvanta-extension"}),
       base({"asdf-plugin-nodejs"})},
      {"backend with a stack that matches no row",
       {component("backend", "spring")},
       base({"asdf-plugin-nodejs", "docker", "chrome", "orvanta-extension"}),
       base({"asdf-plugin-nodejs", "docker"})},
      {"an app with blanks around its type",
       {component(" app ", std::nullopt)},
       base({"asdf-plugin-flutter", "asdf-plugin-nodejs", "asdf-plugin-java", "chrome",
             "orvanta-extension", "android-sdk"}),
       base(flutter)},
      {"\"Flutter\" matches no row and falls back by the type",
       {component("app", "Flutter")},
       base({"asdf-plugin-nodejs", "chrome", "orvanta-extension", "android-sdk"}),
       base({"asdf-plugin-nodejs"})},
      {"go needs the base tools only",
       {component("backend", "go")},
       base({"chrome", "orvanta-extension"}),
       base({})},
      {"native-ios asks for xcode",
       {component("app", "native-ios")},
       base({"xcode", "chrome", "orvanta-extension", "android-sdk"}),
       base({"xcode"})},
      {"a plugin needed twice is listed once, where it first appeared",
       {component("homepage", "hugo"), component("backend", "nextjs"), component("app", "flutter"),
        component("web", "npm")},
       base({"asdf-plugin-hugo", "asdf-plugin-nodejs", "asdf-plugin-flutter", "asdf-plugin-java",
             "chrome", "orvanta-extension", "android-sdk"}),
       base({"asdf-plugin-hugo", "asdf-plugin-nodejs", "asdf-plugin-flutter", "asdf-plugin-java"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WorkspaceProject p = project(c.components);
    EXPECT_EQ(ProjectToolRequirements::executablesForProject(p), c.withRecommended);
    EXPECT_EQ(ProjectToolRequirements::executablesForProject(p, false), c.without);
    // Remote development puts its own two ids ahead of the required list and leaves out chrome and
    // android-sdk. For the go backend that makes code-server, orvanta-extension, git, orv, brew,
    // asdf.
    Ids remote = {"code-server", "orvanta-extension"};
    remote.insert(remote.end(), c.without.begin(), c.without.end());
    EXPECT_EQ(ProjectToolRequirements::remoteDevelopmentExecutablesForProject(p), remote);
  }
}

// The id goes into executable, the field by which requirements and statuses are matched; name is
// what the results are sorted by. The label depends on installed, which lets a later test tell a
// status built here from a fallback.
DeveloperToolStatus status(std::string name, std::string id, bool installed,
                           std::vector<std::pair<std::string, std::string>> metadata = {}) {
  DeveloperToolStatus s;
  s.name = std::move(name);
  s.executable = std::move(id);
  s.installed = installed;
  s.versionLabel = installed ? "Installiert" : "Nicht installiert";
  for (const auto& [key, value] : metadata) s.metadata[key] = value;
  return s;
}

std::vector<std::string> idsOf(const std::vector<DeveloperToolStatus>& statuses) {
  std::vector<std::string> ids;
  for (const auto& s : statuses) ids.push_back(s.executable);
  return ids;
}

// Every tool the tests ask about, in the order a tool check gives them; a second "git" entry that
// must never win over the first.
DeveloperWorkspaceSnapshot snapshot(std::vector<DeveloperToolStatus> extra = {}) {
  // orv is not installed but carries orv_update, and the tests expect it to count as present.
  // Chrome, orvanta-extension, xcode and code-server have no entry, which exercises ids without a
  // status. The entries are not in name order, so the sorting shows in the results.
  std::vector<DeveloperToolStatus> tools = {
      status("Git", "git", true),
      status("orv CLI", "orv", false, {{"orv_update", "true"}}),
      status("brew", "brew", false),
      status("asdf", "asdf", true),
      status("Node.js", "asdf-plugin-nodejs", false),
      status("Docker", "docker", false),
      status("Flutter", "asdf-plugin-flutter", true),
      status("java", "asdf-plugin-java", false),
      status("Git (zweiter Eintrag)", "git", false),
  };
  for (auto& status : extra) tools.push_back(std::move(status));
  return DeveloperWorkspaceSnapshot("/srv/ws", tools, {});
}

TEST(ProjectToolRequirementsTest, ToolsAndMissingToolsOfAProject) {
  struct Case {
    std::string name;
    std::vector<ProjectComponentDescriptor> components;
    // Both lists are ordered by display name, not by id, and upper case sorts before lower:
    // Flutter, Git, Node.js, asdf, brew, java, orv CLI. The missing ones keep that order; git and
    // asdf are installed and orv has its update mark, so the native-ios case leaves brew alone.
    Ids tools, missing;
  } cases[] = {
      {"flutter: upper-case names first, unknown tools skipped",
       {},
       {"asdf-plugin-flutter", "git", "asdf-plugin-nodejs", "asdf", "brew", "asdf-plugin-java",
        "orv"},
       {"asdf-plugin-nodejs", "brew", "asdf-plugin-java"}},
      {"backend with an unknown stack",
       {component("backend", "spring")},
       {"docker", "git", "asdf-plugin-nodejs", "asdf", "brew", "orv"},
       {"docker", "asdf-plugin-nodejs", "brew"}},
      {"native-ios: xcode has no status on Linux",
       {component("app", "native-ios")},
       {"git", "asdf", "brew", "orv"},
       {"brew"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WorkspaceProject p = project(c.components);
    EXPECT_EQ(idsOf(ProjectToolRequirements::toolsForProject(snapshot(), p)), c.tools);
    EXPECT_EQ(idsOf(ProjectToolRequirements::missingToolsForProject(snapshot(), p)), c.missing);
  }
  // The first status of an id is the one that counts.
  auto tools = ProjectToolRequirements::toolsForProject(snapshot(), project({}));
  for (const auto& t : tools) EXPECT_NE(t.name, "Git (zweiter Eintrag)");
  // Nothing missing, nothing listed.
  DeveloperWorkspaceSnapshot empty("/srv/ws", {}, {});
  // An id without a status is skipped, not reported: this project needs tools, yet a snapshot that
  // knows none gives an empty list.
  EXPECT_TRUE(ProjectToolRequirements::missingToolsForProject(empty, project({})).empty());
}

TEST(ProjectToolRequirementsTest, MissingRemoteDevelopmentToolsUseFallbacksForUnknownOnes) {
  WorkspaceProject p = project({component("backend", "go")});

  // Neither code-server nor the extension is known: both fallbacks, sorted among the others.
  auto missing = ProjectToolRequirements::missingRemoteDevelopmentToolsForProject(snapshot(), p);
  // Sorted by the names Code-Server, Orvanta Extension, brew. An assertion, because missing[0] and
  // missing[1] are read below.
  ASSERT_EQ(idsOf(missing), (Ids{"code-server", "orvanta-extension", "brew"}));

  DeveloperToolStatus codeServer;
  codeServer.name = "Code-Server";
  codeServer.executable = "code-server";
  codeServer.category = DeveloperToolCategory::ide;
  codeServer.installLabel = "Code-Server installieren";
  codeServer.versionLabel = "Nicht geprüft";
  codeServer.installHint =
      "Startet VS Code im Browser für die lokale Remote-Entwicklung pro Projekt";
  DeveloperToolStatus extension;
  extension.name = "Orvanta Extension";
  extension.executable = "orvanta-extension";
  extension.category = DeveloperToolCategory::ide;
  extension.installLabel = "Extension installieren";
  extension.versionLabel = "Nicht geprüft";
  extension.installHint =
      "VS-Code-Extension für Projekt-Workflows in VS Code, Cursor, Antigravity und Code-Server";
  for (DeveloperToolStatus* expected : {&codeServer, &extension}) {
    expected->installed = false;
    expected->required = false;
    expected->installEnabled = true;
    expected->needsAttention = false;
  }
  EXPECT_EQ(missing[0], codeServer);
  EXPECT_EQ(missing[1], extension);

  // Known ones count as they are: an extension with an update published is present, a code-server
  // that is not installed is listed with its own status.
  auto known = snapshot(
      {status("code-server", "code-server", false),
       status("Orvanta Extension", "orvanta-extension", false, {{"extension_update", "true"}})});
  missing = ProjectToolRequirements::missingRemoteDevelopmentToolsForProject(known, p);
  // The order changes with the name: this status is called code-server in lower case and sorts
  // after brew, whereas the fallback Code-Server came first.
  ASSERT_EQ(idsOf(missing), (Ids{"brew", "code-server"}));
  // The fallback would say Nicht geprüft, so this label proves that the snapshot's own status was
  // used.
  EXPECT_EQ(missing[1].versionLabel, "Nicht installiert");
}

}  // namespace
}  // namespace orvanta
