/*
 * Checks the workspace models and the rules built on them: which repositories a project offers for
 * cloning, who may clone, how projects are grouped by last use, and how links are formed. It also
 * pins how the German lines of a clone log are turned into progress per repository. Most tests are
 * tables of inputs and results. Those that deal with local times set TZ first, as their results
 * depend on it.
 */
#include "app/models/workspace_models.h"

#include <gtest/gtest.h>

#include "app/models/json_fields.h"
#include "tests/support/scoped_env.h"

namespace orvanta {
namespace {

using nlohmann::json;
using Status = InstallProgressStepStatus;
using namespace std::chrono;

TEST(ProjectCloneRepositoriesPayload, KeepsNamedObjectEntriesInOrder) {
  // Five entries go in and two remain: the blank name, the missing name and the plain string are
  // dropped without an error. The surviving texts are trimmed.
  auto payload = ProjectCloneRepositoriesPayload::fromJson(json::parse(R"({
    "gitlabGroupPath": "  acme/shop  ",
    "repositories": [
      {"name": " web ", "source": " component ", "gitlabPath": " acme/web "},
      {"name": "   "},
      {"source": "component"},
      "not an object",
      {"name": "api", "techStack": "go"}
    ]})"));
  EXPECT_EQ(payload.gitlabGroupPath, "acme/shop");
  // Asserted, not just expected, because the lines below index into the list.
  ASSERT_EQ(payload.repositories.size(), 2u);
  EXPECT_EQ(payload.repositories[0].name, "web");
  // The source is " component " in the input, so this holds only because it is trimmed before the
  // comparison.
  EXPECT_TRUE(payload.repositories[0].isComponent());
  EXPECT_EQ(payload.repositories[0].gitlabPath, "acme/web");
  EXPECT_EQ(payload.repositories[1].name, "api");
  EXPECT_FALSE(payload.repositories[1].isComponent());
}

TEST(ProjectCloneRepositoriesPayload, RepositoriesOfAnotherShapeGiveNone) {
  for (const char* text :
       {R"({"repositories": {"name": "web"}})", R"({"repositories": null})", "{}"}) {
    EXPECT_TRUE(ProjectCloneRepositoriesPayload::fromJson(json::parse(text)).repositories.empty())
        << text;
  }
  // The leniency is limited to the repository list: a wrongly typed projectId still fails the
  // read.
  EXPECT_THROW(ProjectCloneRepositoriesPayload::fromJson(json::parse(R"({"projectId": 4})")),
               JsonFieldError);
}

TEST(ProjectCloneRepository, GitlabRepositoryPath) {
  // The repository's own path wins once trimmed. If it is blank or absent, the path is the trimmed
  // group, a slash and the name, as in acme/shop/web. A blank group leaves the name alone, with no
  // leading slash.
  struct Case {
    std::optional<std::string> gitlabPath;
    std::string group;
    std::string expected;
  } cases[] = {
      {" acme/web-app ", "acme", "acme/web-app"},
      {"   ", " acme/shop ", "acme/shop/web"},
      {std::nullopt, "acme", "acme/web"},
      {std::nullopt, "   ", "web"},
  };
  for (const auto& c : cases) {
    ProjectCloneRepository repository{.name = "web", .gitlabPath = c.gitlabPath};
    EXPECT_EQ(repository.gitlabRepositoryPath(c.group), c.expected) << c.group;
  }
}

TEST(SmallRecords, DefaultsAndValidity) {
  EXPECT_FALSE(GitlabPublicConfig::fromJson(json::object()).isValid());
  EXPECT_TRUE(GitlabPublicConfig::fromJson({{"webOrigin", " https://git.example "},
                                            {"apiBaseUrl", "https://git.example/api/v4"}})
                  .isValid());
  auto token = NativeAppGitTokenResult::fromJson(json::object());
  // An empty answer reads as nothing having changed, with no token present.
  EXPECT_EQ(token.action, "unchanged");
  EXPECT_EQ(token.patName, "");
  EXPECT_FALSE(token.token.has_value());
  EXPECT_THROW(NativeAppGitTokenResult::fromJson({{"patExists", "yes"}}), JsonFieldError);
}

TEST(CanCloneWorkspaceProject, SessionProjectDecidesElseOwnAccessLevel) {
  // The first session project with the same id decides by whether it has an access level at all,
  // so the empty one of member still allows cloning. With nonMember listed first the answer is no,
  // even though the local project says developer. The local level counts only when no id matches,
  // as with p2.
  WorkspaceProject local{.id = "p1", .accessLevel = "developer"};
  UserProject member{.id = "p1", .accessLevel = ""};
  UserProject nonMember{.id = "p1"};
  UserProject other{.id = "p2"};
  EXPECT_TRUE(canCloneWorkspaceProject(local, {member}));
  EXPECT_FALSE(canCloneWorkspaceProject(local, {nonMember, member}));
  EXPECT_TRUE(canCloneWorkspaceProject(local, {other}));
  EXPECT_FALSE(canCloneWorkspaceProject(WorkspaceProject{.id = "p1"}, {other}));
}

// Local wall-clock time in the current TZ.
system_clock::time_point local(int year, int month, int day, int hour, int minute) {
  std::tm tm{};
  // std::tm counts years from 1900 and months from 0.
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  // A negative value makes mktime work out whether daylight saving applies on that date. A fixed 0
  // would shift the June times by an hour.
  tm.tm_isdst = -1;
  return system_clock::from_time_t(std::mktime(&tm));
}

TEST(ProjectRecencyGroup, CountsCalendarDaysAcrossDaylightSavingChanges) {
  // Has to come before the table, since local() converts its times while the rows are being built.
  testsupport::ScopedEnv tz("TZ", "Europe/Berlin");
  using G = ProjectRecencyGroup;
  // Groups go by local calendar dates, not elapsed hours: two minutes across midnight already
  // leave today, while nearly a full day within one date does not. Seven days back is still
  // last7Days and eight is last30Days; thirty is last30Days and thirty-one is older. Dividing
  // hours by 24 would fail around the March change, where 191 hours give 7 whole days instead of
  // 8.
  struct Case {
    system_clock::time_point opened;
    system_clock::time_point now;
    G expected;
  } cases[] = {
      {local(2024, 6, 9, 23, 59), local(2024, 6, 10, 0, 1), G::last7Days},
      {local(2024, 6, 10, 0, 0), local(2024, 6, 10, 23, 59), G::today},
      {local(2024, 6, 11, 9, 0), local(2024, 6, 10, 9, 0), G::today},  // in the future
      {local(2024, 6, 3, 12, 0), local(2024, 6, 10, 12, 0), G::last7Days},
      {local(2024, 6, 2, 12, 0), local(2024, 6, 10, 12, 0), G::last30Days},
      {local(2024, 5, 11, 12, 0), local(2024, 6, 10, 12, 0), G::last30Days},
      {local(2024, 5, 10, 12, 0), local(2024, 6, 10, 12, 0), G::older},
      // March change (31 March 2024): eight calendar days hold only 191 hours, 31 days 743.
      {local(2024, 3, 25, 12, 0), local(2024, 4, 2, 12, 0), G::last30Days},
      {local(2024, 3, 1, 12, 0), local(2024, 4, 1, 12, 0), G::older},
      {local(2024, 3, 30, 12, 0), local(2024, 3, 31, 12, 0), G::last7Days},
      // October change (27 October 2024): a 25-hour day.
      {local(2024, 10, 27, 0, 0), local(2024, 10, 27, 23, 59), G::today},
      {local(2024, 10, 26, 0, 0), local(2024, 10, 27, 0, 0), G::last7Days},
      {local(2024, 10, 20, 0, 0), local(2024, 10, 28, 0, 0), G::last30Days},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(projectRecencyGroup(c.opened, c.now), c.expected)
        << system_clock::to_time_t(c.opened) << " → " << system_clock::to_time_t(c.now);
  }
  EXPECT_EQ(projectRecencyGroup(std::nullopt), G::notOpened);
}

TEST(CloneProgressLines, StatusOfALine) {
  // The failure texts begin with the same word as a running clone, so "Klonen fehlgeschlagen" must
  // not be taken for "Klonen:". Leading spaces are ignored, and git's own output has no status.
  struct Case {
    const char* line;
    std::optional<Status> status;
    bool failureLine;
  } cases[] = {
      {"Übersprungen (lokale Änderungen): web", Status::skipped, false},
      {"Aktualisieren fehlgeschlagen: web", Status::failed, true},
      {"Klonen fehlgeschlagen: web", Status::failed, true},
      {"  Klonen fehlgeschlagen: web", Status::failed, true},
      {"Abgeschlossen: web", Status::done, false},
      {"Klonen: web", Status::running, false},
      {"Aktualisiere: web", Status::running, false},
      {"remote: Counting objects", std::nullopt, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cloneProgressStatusFromLine(c.line), c.status) << c.line;
    // The two functions are separate, so each line goes through both to show that they agree on
    // what a failure is.
    EXPECT_EQ(isProjectCloneFailureLogLine(c.line), c.failureLine) << c.line;
  }
}

TEST(CloneProgressLines, CreditsALineToItsOwnPathField) {
  // Project "shop": the folder "shop" of one repository appears in every git-host path.
  const std::vector<std::string> keys = {"", "web", "shop", "web-admin", "packages/project/npm/ui"};
  // The text after the marker must equal a key as a whole, so web-admin is not credited to web,
  // nor is a longer path that ends in web. A "Klonen:" line is credited by the part after the
  // arrow and needs both sides; without the arrow it yields nothing, even though
  // cloneProgressStatusFromLine calls it running. The empty key is never credited, not even by a
  // blank line.
  struct Case {
    const char* line;
    std::optional<ProjectCloneProgressEvent> event;
  } cases[] = {
      {"Klonen: orgs-local/acme/shop/web -> web", ProjectCloneProgressEvent{"web", Status::running}},
      {"Klonen: orgs-local/acme/shop/shop -> shop",
       ProjectCloneProgressEvent{"shop", Status::running}},
      {"Klonen: orgs-local/acme/shop/web-admin -> web-admin",
       ProjectCloneProgressEvent{"web-admin", Status::running}},
      {"Klonen: acme/npm/ui -> packages/project/npm/ui",
       ProjectCloneProgressEvent{"packages/project/npm/ui", Status::running}},
      {"  Abgeschlossen: web  ", ProjectCloneProgressEvent{"web", Status::done}},
      {"Aktualisiere: shop", ProjectCloneProgressEvent{"shop", Status::running}},
      {"Übersprungen (lokale Änderungen): web-admin",
       ProjectCloneProgressEvent{"web-admin", Status::skipped}},
      {"Klonen fehlgeschlagen: web", ProjectCloneProgressEvent{"web", Status::failed}},
      {"Aktualisieren fehlgeschlagen: shop", ProjectCloneProgressEvent{"shop", Status::failed}},
      // git's own messages name paths without crediting them.
      {"fatal: Authentifizierung fehlgeschlagen für "
       "'http://127.0.0.1/git/orgs-local/acme/shop/web.git/'",
       std::nullopt},
      {"Klonen nach 'web' ...", std::nullopt},
      {"Klonen fehlgeschlagen: web (exit 128)", std::nullopt},
      {"Abgeschlossen: orgs-local/acme/shop/web", std::nullopt},
      {"Klonen: web", std::nullopt},
      {"Klonen:  -> web", std::nullopt},
      {"Klonen: docs -> docs", std::nullopt},
      {"   ", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(parseProjectCloneProgressLine(c.line, keys), c.event) << c.line;
  // A repository whose name contains the word of a failure is still only running while it clones.
  EXPECT_EQ(parseProjectCloneProgressLine("Klonen: g/fehlgeschlagen -> fehlgeschlagen",
                                          {"fehlgeschlagen"}),
            (ProjectCloneProgressEvent{"fehlgeschlagen", Status::running}));
}

TEST(WorkspaceProjectGitlabUrls, TrimsOriginAndNeedsEveryPart) {
  namespace urls = WorkspaceProjectGitlabUrls;
  // The id and the group path carry spaces on purpose, as the links must be built from trimmed
  // values.
  WorkspaceProject project{.id = " p1 ", .gitlabGroupPath = " acme/shop "};
  EXPECT_EQ(urls::orvantaDashboardUrl(project, " https://app.example/// "),
            "https://app.example/projects/p1");
  EXPECT_EQ(urls::gitlabOrganizationDashboardUrl(project, "https://git.example//"),
            "https://git.example/acme/shop");
  EXPECT_EQ(urls::gitlabRepositoryBrowserUrl(project, "https://git.example/", " web "),
            "https://git.example/acme/shop/web");
  // Once spaces and trailing slashes are removed nothing is left of this origin, so there is no
  // link instead of a relative one. A blank repository name or an empty group path has the same
  // effect.
  EXPECT_EQ(urls::orvantaDashboardUrl(project, " / "), std::nullopt);
  EXPECT_EQ(urls::gitlabRepositoryBrowserUrl(project, "https://git.example", "  "), std::nullopt);
  EXPECT_EQ(urls::gitlabOrganizationDashboardUrl(WorkspaceProject{}, "https://git.example"),
            std::nullopt);
}

TEST(GitIdentityTest, ConfiguredWhenBothPartsAreNonBlank) {
  EXPECT_TRUE((GitIdentity{"Ada Beispiel", "ada@orvanta.example"}.isConfigured()));
  EXPECT_TRUE((GitIdentity{" Ada ", " a@b "}.isConfigured()));
  EXPECT_FALSE((GitIdentity{"  ", "ada@orvanta.example"}.isConfigured()));
  // Tabs and line breaks count as blank, just as spaces do.
  EXPECT_FALSE((GitIdentity{"Ada", "\t\n"}.isConfigured()));
  EXPECT_FALSE(GitIdentity{}.isConfigured());
}

TEST(DeveloperWorkspaceSnapshotTest, ToolByExecutableIsTheFirstExactMatch) {
  DeveloperToolStatus first;
  first.executable = "git";
  first.name = "Git";
  DeveloperToolStatus second;
  second.executable = "git";
  second.name = "Git (zweiter)";
  DeveloperToolStatus other;
  other.executable = "gitlab";
  // The gitlab entry stands first, so a lookup by prefix would return it for git. Of the two exact
  // matches the earlier one wins.
  DeveloperWorkspaceSnapshot snapshot("/w", {other, first, second}, {});
  // Must stop the test on failure, because the next line dereferences the result.
  ASSERT_TRUE(snapshot.toolByExecutable("git"));
  EXPECT_EQ(snapshot.toolByExecutable("git")->name, "Git");
  EXPECT_FALSE(snapshot.toolByExecutable("Git"));
  EXPECT_FALSE(snapshot.toolByExecutable(""));
}

TEST(IsoDateTimeTest, AnUnparsableTextIsToldApart) {
  testsupport::ScopedEnv tz("TZ", "Europe/Berlin");
  EXPECT_EQ(tryParseIsoDateTime("kein Datum"), std::nullopt);
  EXPECT_EQ(tryParseIsoDateTime(""), std::nullopt);
  // The epoch itself is a time like any other.
  EXPECT_EQ(tryParseIsoDateTime("1970-01-01T00:00:00Z"), system_clock::time_point{});
  // The first text has no zone and is read as Berlin time, UTC+1 on this date, so 09:05:07.250
  // equals 08:05:07.250Z. The fraction of a second is part of both.
  EXPECT_EQ(*tryParseIsoDateTime("2026-03-01T09:05:07.250"),
            *tryParseIsoDateTime("2026-03-01T08:05:07.250Z"));
  // parseBackendDateTime folds unreadable text into the epoch, so a caller that must tell the two
  // apart needs tryParseIsoDateTime.
  EXPECT_EQ(parseBackendDateTime(std::string("kein Datum")), system_clock::time_point{});
}

}  // namespace
}  // namespace orvanta
