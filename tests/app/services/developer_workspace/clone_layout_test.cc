// Where a project's repositories lie, the group path they are cloned from, their remote URLs and
// the repositories the clone script refuses.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "app/core/state_error.h"
#include "app/services/developer_workspace/clone_script.h"

namespace orvanta {
namespace {

std::optional<std::string> none = std::nullopt;

ProjectCloneRepository repo(std::string name, std::optional<std::string> gitlabPath = none,
                            std::optional<std::string> componentType = none,
                            std::optional<std::string> techStack = none,
                            std::optional<std::string> scope = none) {
  return ProjectCloneRepository{.name = std::move(name),
                                .source = "component",
                                .gitlabPath = std::move(gitlabPath),
                                .componentType = std::move(componentType),
                                .techStack = std::move(techStack),
                                .readAccessScope = std::move(scope)};
}

struct LayoutCase {
  std::string name;
  ProjectCloneRepository repository;
  std::string localPath;
};
void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.name; }

class CloneLayoutTest : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(CloneLayoutTest, PlacesTheRepositoryInTheProjectFolder) {
  EXPECT_EQ(localRepositoryRelativePath(GetParam().repository), GetParam().localPath);
}

INSTANTIATE_TEST_SUITE_P(
    Repositories, CloneLayoutTest,
    ::testing::Values(
        LayoutCase{"plain", repo("web"), "web"},
        LayoutCase{"slashesBecomeDashes", repo("tools/cli"), "tools-cli"},
        LayoutCase{"backslashesBecomeDashes", repo(" tools\\cli "), "tools-cli"},
        LayoutCase{"onlyBlanksStayUnchanged", repo("   "), "   "},
        LayoutCase{"publicNpmPackage", repo("ui-kit", none, "package", "npm", "Public"),
                   "packages/open-source/npm/ui-kit"},
        LayoutCase{"packageByItsGitHostPath", repo("base", "internal-share/packages/docker/base"),
                   "packages/internal-share/docker/base"},
        LayoutCase{"packageWithoutScopeOrCategory", repo("lib/x", "acme/tools", "package"),
                   "packages/project/misc/lib-x"},
        LayoutCase{"techStackInOtherCaseIsNoTableWord",
                   repo("base", none, "package", "Docker-Image"),
                   "packages/project/Docker-Image/base"},
        LayoutCase{"techStackWithASlash", repo("x", none, "package", " a/b "),
                   "packages/project/a-b/x"},
        LayoutCase{"dockerImage", repo("x", none, "package", "docker-image", " SYSTEM "),
                   "packages/internal-share/docker/x"},
        LayoutCase{"terraformModule", repo("x", none, "package", "terraform-module", "organisation"),
                   "packages/organization/terraform-modules/x"},
        LayoutCase{"terraformProvider",
                   repo("x", none, "package", "terraform-provider", "organization"),
                   "packages/organization/terraform-provider/x"},
        LayoutCase{"dartGoPypi", repo("x", none, "package", "dart-package", "project"),
                   "packages/project/dart-package/x"},
        LayoutCase{"unknownScopeByGitHostPath",
                   repo("x", "Open-Source-Libs/packages/go/x", none, none, "team"),
                   "packages/open-source/go/x"},
        LayoutCase{"gitHostPathWithBackslashes", repo("lib", "internal-share\\packages\\pypi\\lib"),
                   "packages/internal-share/pypi/lib"},
        LayoutCase{"packagesAsLastSegment", repo("x", "acme/packages"), "packages/project/misc/x"},
        LayoutCase{"componentTypeComparedExactly", repo("x", none, "Package"), "x"}),
    [](const auto& info) { return info.param.name; });

TEST(CloneLayout, GitHostPathSegments) {
  EXPECT_EQ(gitlabPathSegments(none), std::vector<std::string>{});
  EXPECT_EQ(gitlabPathSegments(std::string(" \t ")), std::vector<std::string>{});
  EXPECT_EQ(gitlabPathSegments(std::string(" /a\\ b //c/ ")),
            (std::vector<std::string>{"a", "b", "c"}));
}

TEST(CloneLayout, GroupPathForCloning) {
  struct Case {
    std::string groupPath, organization, project, expected;
  } cases[] = {
      {" acme/shop/team ", "acme", "shop", "acme/shop/team"},
      {"  ", "acme", "shop", "orgs-local/acme/shop"},
      {"", " acme ", " shop ", "orgs-local/acme/shop"},
      {"", "acme", " ", ""},
      {"", "", "shop", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolveGitlabGroupPathForClone(c.groupPath, c.organization, c.project), c.expected)
        << "'" << c.groupPath << "' '" << c.organization << "' '" << c.project << "'";
  }
  EXPECT_EQ(defaultGitlabGroupPath("acme", "shop"), "orgs-local/acme/shop");
}

struct RemoteCase {
  std::string name;
  std::string webOrigin;
  std::string base;  // empty: no host, generation fails
};
void PrintTo(const RemoteCase& c, std::ostream* os) { *os << c.name; }

class CloneRemoteTest : public ::testing::TestWithParam<RemoteCase> {};

TEST_P(CloneRemoteTest, BuildsTheRemoteFromTheWebOrigin) {
  const RemoteCase& c = GetParam();
  if (c.base.empty()) {
    try {
      cloneRemoteBaseUrl(c.webOrigin);
      ADD_FAILURE() << "no error for " << c.webOrigin;
    } catch (const StateError& error) {
      EXPECT_STREQ(error.what(), "GIT_API_BASE_URL or GitLab web origin must be configured.");
    }
    EXPECT_THROW(cloneProjectScript(c.webOrigin, "g", "/p", {repo("web")}), StateError);
    return;
  }
  EXPECT_EQ(cloneRemoteBaseUrl(c.webOrigin), c.base);
}

INSTANTIATE_TEST_SUITE_P(
    Origins, CloneRemoteTest,
    ::testing::Values(
        RemoteCase{"https", "https://git.example.com", "https://git.example.com"},
        RemoteCase{"portAndTrailingSlash", " https://git.example.com:8443/ ",
                   "https://git.example.com:8443"},
        RemoteCase{"path", "https://example.com/gitlab//", "https://example.com/gitlab"},
        RemoteCase{"httpElsewhereBecomesHttps", "http://git.example.com:8080/git",
                   "https://git.example.com:8080/git"},
        RemoteCase{"otherSchemeBecomesHttps", "ftp://git.example.com", "https://git.example.com"},
        RemoteCase{"loopbackKeepsHttp", "http://127.0.0.1:28302/git", "http://127.0.0.1:28302/git"},
        RemoteCase{"localhostKeepsHttp", "http://localhost:8080", "http://localhost:8080"},
        RemoteCase{"ipv6LoopbackKeepsHttp", "http://[::1]:8080/git", "http://[::1]:8080/git"},
        RemoteCase{"loopbackLookalikeIsHttps", "http://127.0.0.1.example.com/git",
                   "https://127.0.0.1.example.com/git"},
        RemoteCase{"hostLowerCase", "HTTPS://Git.Example.COM", "https://git.example.com"},
        RemoteCase{"credentialsDropped", "https://oauth2:geheim@git.example.com/git",
                   "https://git.example.com/git"},
        RemoteCase{"queryAndFragmentDropped", "https://git.example.com/git/?a=b#c",
                   "https://git.example.com/git"},
        RemoteCase{"empty", "", ""}, RemoteCase{"blank", "   ", ""},
        RemoteCase{"noScheme", "git.example.com", ""}, RemoteCase{"noHost", "https://", ""},
        RemoteCase{"onlyPort", "https://:8443/git", ""},
        RemoteCase{"lineBreak", "https://git.example.com/a\nb", ""}),
    [](const auto& info) { return info.param.name; });

TEST(CloneRemote, EncodesEachSegmentOfTheGitHostPath) {
  EXPECT_EQ(cloneRemoteUrl("https://git.example.com/git", "orgs-local/acme/web"),
            "https://git.example.com/git/orgs-local/acme/web.git");
  EXPECT_EQ(cloneRemoteUrl("http://127.0.0.1:1", "acme/my repo/it's/$(touch x)/*/?#%"),
            "http://127.0.0.1:1/acme/my%20repo/it%27s/%24%28touch%20x%29/%2A/%3F%23%25.git");
}

TEST(CloneRefusals, RefusesPathsThatLeaveTheirPlaceAndRepeatedFolders) {
  struct Case {
    std::string what;
    ProjectCloneRepository repository;
    bool refused;
  } cases[] = {
      {"plain", repo("web"), false},
      {"blanksQuoteAndDollar", repo("my repo's $(touch x) *"), false},
      {"leadingDashes", repo("--upload-pack=touch pwned"), false},
      {"dotDot", repo(".."), true},
      {"dot", repo(" . "), true},
      {"slashInName", repo("a/b"), false},
      {"dotDotInNameReachesTheGitHostPath", repo("c/../d"), true},
      {"tabInName", repo("a\tb"), true},
      {"lineBreakInName", repo("a\nAbgeschlossen: web"), true},
      {"gitHostPathLeaves", repo("x", "acme/../other/x"), true},
      {"gitHostPathWithEmptySegment", repo("x", "acme//x"), true},
      {"gitHostPathWithControlCharacter", repo("x", "acme/x\x7f"), true},
      {"packageCategoryDotDot", repo("x", "acme/packages/../x"), true},
      {"sameFolderAsWeb", repo("web"), true},
      {"sameFolderOnceSafe", repo("tools-cli"), false},
      {"sameFolderAsToolsCli", repo("tools/cli"), true},
  };
  std::vector<ProjectCloneRepository> repositories;
  for (const auto& c : cases) repositories.push_back(c.repository);
  const std::vector<bool> refused = refusedCloneRepositories("acme/shop", repositories);
  ASSERT_EQ(refused.size(), repositories.size());
  for (size_t i = 0; i < repositories.size(); ++i) {
    EXPECT_EQ(refused[i], cases[i].refused) << cases[i].what;
  }
  // The git-host path made from the group path is checked too.
  EXPECT_EQ(refusedCloneRepositories("acme/../x", {repo("web")}), std::vector<bool>{true});
  EXPECT_EQ(refusedCloneRepositories("", {repo("web")}), std::vector<bool>{false});
}

}  // namespace
}  // namespace orvanta
