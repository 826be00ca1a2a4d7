/*
 * Checks how the account models are read from backend JSON: the signed-in user, an organization
 * and a project. Small helpers build a valid object, each test changes one part of it, and
 * fromJson must then return a default or throw JsonFieldError. The tests pin the line between
 * fields that may be absent and values of a wrong type, which fail the whole read.
 */
#include "app/models/auth_models.h"

#include <gtest/gtest.h>

#include "app/models/json_fields.h"
#include "tests/support/scoped_env.h"

namespace orvanta {
namespace {

using nlohmann::json;

// Overrides are laid over a valid user by JSON merge patch, so a row names just the fields it
// changes and an empty object leaves the base as it is.
json user(json overrides) {
  json base = {{"id", "u1"}, {"username", "ada"}, {"email", "ada@example.org"}, {"name", "Ada"}};
  base.merge_patch(overrides);
  return base;
}

TEST(AuthenticatedUser, ReadsAvatarFromEitherSpelling) {
  // When both spellings carry a string, avatar_url wins over avatarUrl, so a.png is expected and
  // not b.png.
  struct Case {
    json overrides;
    std::optional<std::string> avatar;
  } cases[] = {
      {json::object(), std::nullopt},
      {{{"avatar_url", "a.png"}}, "a.png"},
      {{{"avatarUrl", "b.png"}}, "b.png"},
      {{{"avatar_url", "a.png"}, {"avatarUrl", "b.png"}}, "a.png"},
      {{{"avatar_url", nullptr}, {"avatarUrl", "b.png"}}, "b.png"},
  };
  for (const auto& c : cases) {
    auto parsed = AuthenticatedUser::fromJson(user(c.overrides));
    EXPECT_EQ(parsed.avatarUrl, c.avatar) << c.overrides.dump();
    EXPECT_EQ(parsed.email, "ada@example.org");
  }
}

TEST(AuthenticatedUser, WrongTypesFailTheRead) {
  // merge_patch removes keys set to null, so null cases use explicit objects.
  json numberId = user(json::object());
  numberId["id"] = 7;
  json nullEmail = user(json::object());
  nullEmail["email"] = nullptr;
  // Each entry has a single defect, so a throw can be traced to that field. The last two are not
  // objects at all and must fail the same way.
  for (const json& bad : {numberId, nullEmail, user({{"name", 1}}), user({{"avatar_url", 3}}),
                          user({{"hasGitlabTokenGit", "yes"}}), user({{"gitlabTokenGit", false}}),
                          json::array(), json("text")}) {
    EXPECT_THROW(AuthenticatedUser::fromJson(bad), JsonFieldError) << bad.dump();
  }
  // An absent required key is a different path from a wrong type, yet it has to raise the same
  // error.
  json noUsername = user(json::object());
  noUsername.erase("username");
  EXPECT_THROW(AuthenticatedUser::fromJson(noUsername), JsonFieldError);
}

TEST(UserOrganization, ProjectCountDefaultsToZeroAndMustBeAnInteger) {
  json org = {{"id", "o1"}, {"name", "Acme"}, {"slug", "acme"}, {"role", "owner"}};
  EXPECT_EQ(UserOrganization::fromJson(org).projectCount, 0);
  org["projectCount"] = 3;
  EXPECT_EQ(UserOrganization::fromJson(org).projectCount, 3);
  // A fraction is refused instead of being cut to 3.
  org["projectCount"] = 3.5;
  EXPECT_THROW(UserOrganization::fromJson(org), JsonFieldError);
  // Null counts as absent and gives 0. It also makes the count valid again, so the throw below can
  // come from the description alone.
  org["projectCount"] = nullptr;
  EXPECT_EQ(UserOrganization::fromJson(org).projectCount, 0);
  org["description"] = 5;
  EXPECT_THROW(UserOrganization::fromJson(org), JsonFieldError);
}

class UserProjectTest : public testing::Test {
 protected:
  static json project() { return {{"id", "p1"}, {"name", "Shop"}, {"slug", "shop"}}; }

  // As a fixture member this is in place before the test body runs. CreatedAtZoneRules depends on
  // it, because a time without a zone is read in the local one.
  testsupport::ScopedEnv timeZone_{"TZ", "Europe/Berlin"};
};

TEST_F(UserProjectTest, DefaultsForAbsentFields) {
  auto parsed = UserProject::fromJson(project());
  EXPECT_EQ(parsed.description, "");
  EXPECT_EQ(parsed.gitlabGroupPath, "");
  EXPECT_FALSE(parsed.accessLevel.has_value());
  // An absent date is reported as the epoch, not as an empty optional.
  EXPECT_EQ(parsed.createdAt, std::chrono::system_clock::time_point{});
  json withAccess = project();
  // An empty access level is kept as a present value, distinct from an absent one.
  withAccess["accessLevel"] = "";
  EXPECT_EQ(UserProject::fromJson(withAccess).accessLevel, "");
}

TEST_F(UserProjectTest, CreatedAtZoneRules) {
  using namespace std::chrono;
  // An offset is subtracted to reach UTC, so 10:00+02:00 is 08:00 UTC. Text that is no date gives
  // the epoch instead of an error.
  struct Case {
    const char* text;
    sys_seconds expected;
  } cases[] = {
      {"2024-03-01T10:00:00Z", sys_days{2024y / 3 / 1} + 10h},
      {"2024-03-01T10:00:00+02:00", sys_days{2024y / 3 / 1} + 8h},
      // No zone: a local time (Berlin is UTC+1 in March before the change).
      {"2024-03-01T10:00:00", sys_days{2024y / 3 / 1} + 9h},
      {"not a date", sys_seconds{}},
  };
  for (const auto& c : cases) {
    json p = project();
    p["createdAt"] = c.text;
    EXPECT_EQ(time_point_cast<seconds>(UserProject::fromJson(p).createdAt), c.expected) << c.text;
  }
}

TEST_F(UserProjectTest, RepositoriesAreTypeCheckedButNotKept) {
  json p = project();
  // Entries that are not objects are passed over, but an object entry with a wrongly typed field,
  // or a value that is no array, fails the read.
  p["repositories"] = json::array({{{"type", "app"}, {"name", "web"}}, 5, "skip"});
  EXPECT_NO_THROW(UserProject::fromJson(p));
  p["repositories"] = json::array({{{"type", 1}}});
  EXPECT_THROW(UserProject::fromJson(p), JsonFieldError);
  p["repositories"] = "nope";
  EXPECT_THROW(UserProject::fromJson(p), JsonFieldError);
}

}  // namespace
}  // namespace orvanta
