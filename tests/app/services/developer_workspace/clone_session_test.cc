// The project clone session against the sandbox: real bash and git (behind the recording wrapper)
// cloning from the sandbox's git host into a temporary HOME, the account session signed in there,
// orv and the editor extension from its release host.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/services/developer_workspace/project_clone_session.h"
#include "tests/app/services/developer_workspace/clone_session_fixture.h"

namespace orvanta::testing_support {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Lines = std::vector<std::string>;
using State = DeveloperToolInstallState;
namespace sb = orvanta::sandbox;

constexpr char kNordlicht[] = "org-nordlicht";
constexpr char kKompass[] = "proj-kompass";

class CloneSession : public CloneSessionFixture {
 protected:
  void SetUp() override {
    addGit();
    addOrv();
    makeCloneService();
  }
  fs::path projectFolder() const { return workspaceRoot() / "nordlicht" / "kompass"; }
};

// ---- Refusals before the list ----

struct RefusalCase {
  const char* name;
  const char* organizationId;
  const char* projectId;
  bool git;
  bool token;
};
void PrintTo(const RefusalCase& c, std::ostream* out) { *out << c.name; }

class CloneRefusal : public CloneSessionFixture, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(CloneRefusal, FailsWithOneEventWithoutStepsAndNoListRequest) {
  const RefusalCase& c = GetParam();
  if (c.git) addGit();
  makeCloneService();
  WorkspaceProject project = this->project(c.organizationId, c.projectId);
  std::vector<ToolInstallProgress> all = events(clone(project, c.token ? gitToken() : "  \n"));

  std::string expected = !c.git ? l10n->local_clone_git_required()
                         : !c.token ? l10n->local_clone_git_token_missing()
                                    : l10n->local_clone_membership_required_body(project.name);
  ASSERT_EQ(all.size(), 1u) << ::testing::PrintToString(messages(all));
  EXPECT_EQ(all[0].message, expected);
  EXPECT_EQ(all[0].state, State::failure);
  EXPECT_THAT(all[0].steps, IsEmpty());
  EXPECT_EQ(sandbox.requestCount(repositoriesPath(c.projectId)), 0);
  // The projects were asked for again first.
  EXPECT_EQ(sandbox.requestCount("/my/organizations/" + std::string(c.organizationId) + "/projects"), 1);
  EXPECT_FALSE(fs::exists(workspaceRoot()));
}

INSTANTIATE_TEST_SUITE_P(
    Session, CloneRefusal,
    ::testing::Values(
        // Ada administers Westend but is no member of Marktplatz.
        RefusalCase{"NotAMember", "org-westend", "proj-marktplatz", true, true},
        RefusalCase{"NoGit", kNordlicht, kKompass, false, true},
        RefusalCase{"BlankToken", kNordlicht, kKompass, true, false}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- The repository list ----

struct ListCase {
  const char* name;
  sb::Fault fault;
  // The failure's message; "" for local_clone_load_repos_failed with any error text.
  std::string message;
  bool logged;
};
void PrintTo(const ListCase& c, std::ostream* out) { *out << c.name; }

class CloneListFailure : public CloneSession, public ::testing::WithParamInterface<ListCase> {};

TEST_P(CloneListFailure, FailsTheLoadStep) {
  const ListCase& c = GetParam();
  WorkspaceProject project = this->project(kNordlicht, kKompass);
  sandbox.setFault(repositoriesPath(kKompass), c.fault);
  std::vector<ToolInstallProgress> all = events(clone(project, gitToken()));

  ASSERT_EQ(all.size(), 2u) << ::testing::PrintToString(messages(all));
  EXPECT_EQ(all[0].message, l10n->local_clone_loading_repos());
  EXPECT_EQ(all[0].state, State::running);
  EXPECT_THAT(describe(all[0].steps), ElementsAre("load-repos=running"));
  EXPECT_EQ(all[1].state, State::failure);
  EXPECT_THAT(describe(all[1].steps), ElementsAre("load-repos=failed"));
  if (c.message.empty()) {
    const std::string prefix = l10n->local_clone_load_repos_failed("");
    EXPECT_EQ(all[1].message.rfind(prefix, 0), 0u) << all[1].message;
    EXPECT_GT(all[1].message.size(), prefix.size());
  } else {
    EXPECT_EQ(all[1].message, c.message);
  }
  EXPECT_EQ(logged("Repository-Liste für kompass konnte nicht geladen werden"), c.logged);
  EXPECT_EQ(sandbox.requestCount(repositoriesPath(kKompass)), 1);
  EXPECT_FALSE(fs::exists(projectFolder()));
}

INSTANTIATE_TEST_SUITE_P(
    Session, CloneListFailure,
    ::testing::Values(
        // The backend's own message.
        ListCase{"BackendError", sb::Fault::fail(409, R"({"message":"Projekt ist archiviert."})"),
                 "Projekt ist archiviert.", true},
        // No JSON: the decoder's error inside the catalogue's text.
        ListCase{"NotJson", sb::Fault::garbageBody(), "", true},
        ListCase{"EmptyList",
                 sb::Fault::fail(200, R"({"gitlabGroupPath":"nordlicht/kompass","repositories":[]})"),
                 "This project has no repositories to clone.", false}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Cancels ----

TEST_F(CloneSession, CancelWhileTheListLoadsIsTheLastEventAndNothingIsCloned) {
  WorkspaceProject project = this->project(kNordlicht, kKompass);
  sandbox.setFault(repositoriesPath(kKompass), sb::Fault::delayed(1500ms));
  ToolInstallSession session = clone(project, gitToken());
  ASSERT_TRUE(platform::pumpUntil(
      [&] { return sandbox.requestCount(repositoriesPath(kKompass)) == 1; }, 10s));
  session.requestCancel();
  // A second request changes nothing.
  session.requestCancel();
  std::vector<ToolInstallProgress> all = events(session);

  ASSERT_EQ(all.size(), 2u) << ::testing::PrintToString(messages(all));
  EXPECT_EQ(all[0].message, l10n->local_clone_loading_repos());
  EXPECT_EQ(all[1].message, "Cloning cancelled.");
  EXPECT_EQ(all[1].state, State::cancelled);
  EXPECT_THAT(describe(all[1].steps), ElementsAre("load-repos=running"));
  EXPECT_FALSE(fs::exists(projectFolder()));
  EXPECT_THAT(stubs.calls("git"), IsEmpty());
  // A cancel after the end does nothing either.
  session.requestCancel();
}

}  // namespace
}  // namespace orvanta::testing_support
