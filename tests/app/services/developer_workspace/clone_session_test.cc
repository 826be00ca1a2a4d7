// The project clone session against the sandbox: real bash and git (behind the recording wrapper)
// cloning from the sandbox's git host into a temporary HOME, the account session signed in there,
// orv and the editor extension from its release host.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/services/developer_workspace/project_clone_session.h"
#include "tests/app/services/developer_workspace/clone_session_fixture.h"
#include "tests/support/read_only_folder.h"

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
  // The backend's renewal hands out a token that the git host refuses as well.
  void refuseRenewals() {
    sandbox.setFault(kEnsureToken, sb::Fault::fail(200, R"({"patName":"orvanta-native",)"
                                                        R"("action":"rotated","token":"glpat-falsch"})"));
  }
  static constexpr char kEnsureToken[] = "/my/gitlab-tokens/ensure-native-app";
};

// Every file below `folder` whose text holds `text` (relative paths).
Lines filesHolding(const fs::path& folder, const std::string& text) {
  Lines found;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(folder, error);
       it != fs::recursive_directory_iterator(); it.increment(error)) {
    if (!it->is_regular_file(error) || it->is_symlink(error)) continue;
    if (testsupport::readFile(it->path()).find(text) != std::string::npos) {
      found.push_back(fs::relative(it->path(), folder).string());
    }
  }
  return found;
}

bool hasMessage(const std::vector<ToolInstallProgress>& events, const std::string& message) {
  for (const auto& event : events) {
    if (event.message == message) return true;
  }
  return false;
}

size_t indexOf(const std::vector<ToolInstallProgress>& events, const std::string& message) {
  for (size_t i = 0; i < events.size(); ++i) {
    if (events[i].message == message) return i;
  }
  return events.size();
}

const Lines kAllDone = {"load-repos=done",       "repo:backend=done", "repo:web=done",
                        "repo:local-configuration=done", "orv-cli=done", "config-links=done",
                        "extension=done"};

// ---- A whole run ----

TEST_F(CloneSession, ClonesKompassWithEveryStepDone) {
  WorkspaceProject project = this->project(kNordlicht, kKompass);
  const std::string token = gitToken();
  std::vector<ToolInstallProgress> all = events(clone(project, token));

  ASSERT_FALSE(all.empty());
  const ToolInstallProgress& last = all.back();
  EXPECT_EQ(last.message, l10n->local_clone_success()) << ::testing::PrintToString(messages(all));
  EXPECT_EQ(last.state, State::success);
  EXPECT_EQ(describe(last.steps), kAllDone);
  // Every event carries the whole list once it is known, with the labels.
  EXPECT_EQ(last.steps[0].label, "Load repository list");
  EXPECT_EQ(last.steps[1].label, "backend");
  EXPECT_EQ(last.steps[4].label, "orv CLI and Git hooks");
  EXPECT_EQ(last.steps[5].label, "Configuration links");
  EXPECT_EQ(last.steps[6].label, "Editor extension");
  for (size_t i = 0; i + 1 < all.size(); ++i) EXPECT_EQ(all[i].state, State::running);
  EXPECT_TRUE(hasMessage(all, "Cloning or updating 3 repositories for nordlicht/kompass..."));
  EXPECT_TRUE(hasMessage(all, "Klonen: nordlicht/kompass/web -> web"));
  EXPECT_TRUE(hasMessage(all, "Abgeschlossen: local-configuration"));
  EXPECT_TRUE(hasMessage(all, "OK .env -> local-configuration/.env"));
  EXPECT_LT(indexOf(all, l10n->local_clone_install_orv_cli()),
            indexOf(all, l10n->local_clone_config_links()));
  EXPECT_LT(indexOf(all, l10n->local_clone_config_links()),
            indexOf(all, l10n->local_clone_install_extension()));

  // The layout, the links and the hook.
  for (const char* repository : {"backend", "web", "local-configuration"}) {
    EXPECT_TRUE(fs::is_directory(projectFolder() / repository / ".git")) << repository;
  }
  for (const char* entry : {".env", "Docker", "README.md"}) {
    ASSERT_TRUE(fs::is_symlink(projectFolder() / entry)) << entry;
    EXPECT_EQ(fs::read_symlink(projectFolder() / entry), fs::path("local-configuration") / entry);
  }
  EXPECT_TRUE(fs::exists(hook()));

  // The token: in no argument list, log record, event, or stored file of the repositories.
  for (const testsupport::StubCall& call : stubs.calls("git")) {
    for (const std::string& argument : call.argv) {
      EXPECT_EQ(argument.find(token), std::string::npos) << argument;
    }
  }
  for (const LogRecord& record : logs) EXPECT_EQ(record.message.find(token), std::string::npos);
  for (const ToolInstallProgress& event : all) {
    EXPECT_EQ(event.message.find(token), std::string::npos) << event.message;
  }
  EXPECT_THAT(filesHolding(projectFolder(), token), IsEmpty());
  EXPECT_EQ(testsupport::readFile(projectFolder() / "web/.git/config").find("oauth2"),
            std::string::npos);
}

TEST_F(CloneSession, ASecondRunUpdatesCleanRepositoriesAndSkipsChangedOnes) {
  WorkspaceProject project = this->project(kNordlicht, kKompass);
  const std::string token = gitToken();
  ASSERT_EQ(events(clone(project, token)).back().state, State::success);
  testsupport::writeFile(projectFolder() / "web/README.md", "lokal geändert\n");

  std::vector<ToolInstallProgress> all = events(clone(project, token));
  EXPECT_EQ(all.back().message, l10n->local_clone_success()) << ::testing::PrintToString(messages(all));
  EXPECT_EQ(describe(all.back().steps),
            (Lines{"load-repos=done", "repo:backend=done", "repo:web=skipped",
                   "repo:local-configuration=done", "orv-cli=done", "config-links=done",
                   "extension=done"}));
  EXPECT_TRUE(hasMessage(all, "Aktualisiere: backend"));
  EXPECT_TRUE(hasMessage(all, "Übersprungen (lokale Änderungen): web"));
  EXPECT_EQ(testsupport::readFile(projectFolder() / "web/README.md"), "lokal geändert\n");
}

// The git host refuses the stored token (revoked, expired, or issued by another backend): the
// session gets a new one from the backend once, stores it for git and clones with it.
TEST_F(CloneSession, ATokenTheGitHostRefusesIsRenewedOnceAndTheCloneRuns) {
  WorkspaceProject project = this->project(kNordlicht, kKompass);
  const std::string email = account->user()->email;
  run(service->storeGitAccessTokenLocally("glpat-widerrufen", email));
  const std::optional<std::string> stored = run(service->resolveGitAccessTokenForOperations(email));
  ASSERT_EQ(stored, "glpat-widerrufen");
  sandbox.resetCounts();
  std::vector<ToolInstallProgress> all = events(clone(project, *stored));

  EXPECT_EQ(all.back().message, l10n->local_clone_success()) << ::testing::PrintToString(messages(all));
  EXPECT_EQ(describe(all.back().steps), kAllDone);
  EXPECT_TRUE(hasMessage(all, "Der Git-Host hat den Token abgelehnt."));
  EXPECT_LT(indexOf(all, l10n->local_clone_git_token_renewing()),
            indexOf(all, "Abgeschlossen: backend"));
  EXPECT_EQ(sandbox.requestCount(kEnsureToken), 1);
  // The new token is the stored one now, and the git host takes it.
  std::optional<std::string> renewed = run(service->loadLocalGitAccessToken());
  ASSERT_TRUE(renewed);
  EXPECT_NE(*renewed, "glpat-widerrufen");
  EXPECT_TRUE(run(service->inspectGitToken(*renewed)).tokenValid);
  for (const char* repository : {"backend", "web", "local-configuration"}) {
    EXPECT_TRUE(fs::is_directory(projectFolder() / repository / ".git")) << repository;
  }
  for (const ToolInstallProgress& event : all) {
    EXPECT_EQ(event.message.find(*renewed), std::string::npos) << event.message;
  }
}

// Refused again after its renewal: the repositories fail, the later stages still run, the final
// event names the refused token, and the backend is asked once.
TEST_F(CloneSession, ATokenRefusedAgainAfterItsRenewalIsNamedAsTheCause) {
  WorkspaceProject project = this->project(kNordlicht, kKompass);
  refuseRenewals();
  std::vector<ToolInstallProgress> all = events(clone(project, "glpat-unbekannt"));

  EXPECT_EQ(all.back().message, l10n->local_clone_git_token_refused())
      << ::testing::PrintToString(messages(all));
  EXPECT_EQ(all.back().state, State::failure);
  EXPECT_EQ(describe(all.back().steps),
            (Lines{"load-repos=done", "repo:backend=failed", "repo:web=failed",
                   "repo:local-configuration=failed", "orv-cli=done", "config-links=done",
                   "extension=done"}));
  EXPECT_TRUE(hasMessage(all, l10n->local_clone_git_token_renewing()));
  EXPECT_EQ(sandbox.requestCount(kEnsureToken), 1);
  EXPECT_TRUE(logged("Klonen von kompass/web fehlgeschlagen"));
  EXPECT_FALSE(fs::exists(projectFolder() / "web"));
  // No local-configuration: nothing to link, which is no failure.
  EXPECT_TRUE(hasMessage(all, "local-configuration nicht gefunden – Links werden übersprungen."));
}

// A clone that fails takes away the folders it made and left empty (the project's, its parents),
// so nothing reads as a cloned project later; a folder that holds anything stays.
TEST_F(CloneSession, AFailedCloneRemovesTheFoldersItMadeAndLeftEmpty) {
  ASSERT_FALSE(fs::exists(workspaceRoot()));
  WorkspaceProject project = this->project(kNordlicht, kKompass);
  refuseRenewals();
  ASSERT_EQ(events(clone(project, "glpat-unbekannt")).back().state, State::failure);
  EXPECT_FALSE(fs::exists(projectFolder()));
  EXPECT_FALSE(fs::exists(workspaceRoot()));
  EXPECT_FALSE(fs::exists(home / "Documents"));
  EXPECT_TRUE(fs::is_directory(home));
  // Built again, the project needs its clone (and so would an empty folder, had one stayed).
  EXPECT_EQ(this->project(kNordlicht, kKompass).health, WorkspaceHealth::needsClone);
  fs::create_directories(projectFolder());
  EXPECT_EQ(this->project(kNordlicht, kKompass).health, WorkspaceHealth::needsClone);
  fs::remove(projectFolder());

  // One repository cloned before the others failed: its folder and the project's stay.
  const std::string refs = "/git/nordlicht/kompass/web.git/info/refs";
  sandbox.setFault(refs, sb::Fault::fail(500));
  std::vector<ToolInstallProgress> all = events(clone(project, gitToken()));
  EXPECT_EQ(all.back().state, State::failure) << ::testing::PrintToString(messages(all));
  EXPECT_TRUE(fs::is_directory(projectFolder() / "backend/.git"));
  EXPECT_FALSE(fs::exists(projectFolder() / "web"));
  // Half cloned is not cloned: the project still needs its clone, and the next one completes it.
  EXPECT_EQ(this->project(kNordlicht, kKompass).health, WorkspaceHealth::needsClone);
  sandbox.clearFaults();
  ASSERT_EQ(events(clone(project, gitToken())).back().state, State::success);
  EXPECT_EQ(this->project(kNordlicht, kKompass).health, WorkspaceHealth::ready);
  refuseRenewals();

  // A folder that was there already stays, and so does what it holds.
  fs::remove_all(workspaceRoot());
  testsupport::writeFile(projectFolder() / "notes.txt", "meine Notizen\n");
  fs::create_directories(projectFolder() / "empty-before");
  ASSERT_EQ(events(clone(project, "glpat-unbekannt")).back().state, State::failure);
  EXPECT_EQ(testsupport::readFile(projectFolder() / "notes.txt"), "meine Notizen\n");
  EXPECT_TRUE(fs::is_directory(projectFolder() / "empty-before"));
}

TEST_F(CloneSession, ARefusedDuplicatePathFailsAloneAndTheRepositoryThatClonedIsDone) {
  // A second "web" from another group: the same local path, refused by the script.
  nlohmann::json repositories = nlohmann::json::array();
  for (const char* name : {"backend", "web", "local-configuration"}) {
    repositories.push_back({{"name", name}, {"source", "gitlab"}});
  }
  repositories.push_back({{"name", "web"}, {"source", "gitlab"}, {"gitlabPath", "nordlicht/web"}});
  ASSERT_TRUE(sandbox.updateProject(kKompass, {{"repositories", repositories}}));
  WorkspaceProject project = this->project(kNordlicht, kKompass);
  std::vector<ToolInstallProgress> all = events(clone(project, gitToken()));

  EXPECT_EQ(all.back().message, l10n->local_clone_incomplete()) << ::testing::PrintToString(messages(all));
  EXPECT_EQ(describe(all.back().steps),
            (Lines{"load-repos=done", "repo:backend=done", "repo:web=done",
                   "repo:local-configuration=done", "repo:web=failed", "orv-cli=done",
                   "config-links=done", "extension=done"}));
  // The refusal never touched the one that cloned, not even for one event.
  for (const ToolInstallProgress& event : all) {
    if (event.steps.size() > 2) {
      EXPECT_NE(describe(event.steps)[2], "repo:web=failed");
    }
  }
  EXPECT_TRUE(hasMessage(all, "Klonen fehlgeschlagen: web"));
  EXPECT_TRUE(fs::exists(projectFolder() / "web" / ".git"));
  int failures = 0;
  for (const LogRecord& record : logs) {
    failures += record.message == "Klonen von kompass/web fehlgeschlagen";
  }
  EXPECT_EQ(failures, 1);
}

// ---- A failing stage ----

enum class Breakage { orvInstall, editor, links };

struct StageCase {
  const char* name;
  Breakage breakage;
  Lines steps;
  // A message the run must have sent ("" for none in particular).
  std::string message;
};
void PrintTo(const StageCase& c, std::ostream* out) { *out << c.name; }

class CloneStageFailure : public CloneSessionFixture,
                          public ::testing::WithParamInterface<StageCase> {};

TEST_P(CloneStageFailure, FailsItsStepAndEndsIncompleteAfterEveryStage) {
  const StageCase& c = GetParam();
  addGit();
  if (c.breakage != Breakage::orvInstall) addOrv();
  if (c.breakage == Breakage::orvInstall) {
    sandbox.setFault("/homepage/orv-cli-version.json", sb::Fault::fail(404));
  }
  if (c.breakage == Breakage::editor) {
    editors.place("code", bin);
    environment["STUB_EDITOR_FAIL"] = "code:--install-extension";
  }
  makeCloneService();
  WorkspaceProject project = this->project(kNordlicht, kKompass);
  const fs::path folder = workspaceRoot() / "nordlicht" / "kompass";
  // A file of the user's where the link to Docker should go.
  if (c.breakage == Breakage::links) testsupport::writeFile(folder / "Docker", "meins\n");

  std::vector<ToolInstallProgress> all = events(clone(project, gitToken()));
  EXPECT_EQ(all.back().message, l10n->local_clone_incomplete()) << ::testing::PrintToString(messages(all));
  EXPECT_EQ(all.back().state, State::failure);
  EXPECT_EQ(describe(all.back().steps), c.steps);
  if (!c.message.empty()) {
    EXPECT_TRUE(hasMessage(all, c.message)) << c.message;
  }
  if (c.breakage == Breakage::editor) {
    bool asked = false;
    for (const Lines& call : editors.calls("code")) {
      asked = asked || (!call.empty() && call[0] == "--install-extension");
    }
    EXPECT_TRUE(asked);
  }
  // The extension stage ran in every case.
  EXPECT_TRUE(hasMessage(all, l10n->local_clone_install_extension()));
  for (const char* repository : {"backend", "web", "local-configuration"}) {
    EXPECT_TRUE(fs::is_directory(folder / repository / ".git")) << repository;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Session, CloneStageFailure,
    ::testing::Values(
        StageCase{"OrvInstall", Breakage::orvInstall,
                  {"load-repos=done", "repo:backend=done", "repo:web=done",
                   "repo:local-configuration=done", "orv-cli=failed", "config-links=done",
                   "extension=done"},
                  "orv CLI could not be installed. Please install it manually, otherwise commits "
                  "will fail."},
        StageCase{"Editor", Breakage::editor,
                  {"load-repos=done", "repo:backend=done", "repo:web=done",
                   "repo:local-configuration=done", "orv-cli=done", "config-links=done",
                   "extension=failed"},
                  ""},
        StageCase{"Links", Breakage::links,
                  {"load-repos=done", "repo:backend=done", "repo:web=done",
                   "repo:local-configuration=done", "orv-cli=done", "config-links=failed",
                   "extension=done"},
                  "OK .env -> local-configuration/.env"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- A folder that cannot be written ----

// Where the session cannot write, every step still ends: failed with its reason in the log (the
// app's and the dialog's), or skipped where it never ran; none is left waiting or running.
struct UnwritableCase {
  const char* name;
  // The folder made read-only, relative to HOME.
  const char* folder;
  Lines steps;
  // The log record of a failed step, and a text its error holds.
  std::string record;
};
void PrintTo(const UnwritableCase& c, std::ostream* out) { *out << c.name; }

class CloneIntoUnwritableFolder : public CloneSession,
                                  public ::testing::WithParamInterface<UnwritableCase> {};

TEST_P(CloneIntoUnwritableFolder, EndsEveryStepWithItsReason) {
  const UnwritableCase& c = GetParam();
  WorkspaceProject project = this->project(kNordlicht, kKompass);
  const std::string token = gitToken();
  fs::create_directories(home / c.folder);
  ReadOnlyFolder readOnly(home / c.folder);
  if (!readOnly.problem().empty()) GTEST_SKIP() << "no read-only folder: " << readOnly.problem();
  std::vector<ToolInstallProgress> all = events(clone(project, token));
  const std::string refusal = readOnly.refusal();
  readOnly.writable();

  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.back().message, l10n->local_clone_incomplete()) << ::testing::PrintToString(messages(all));
  EXPECT_EQ(all.back().state, State::failure);
  EXPECT_EQ(describe(all.back().steps), c.steps);
  // The reason: the system's own words, in the dialog's log and in the log record.
  bool shown = false;
  for (const ToolInstallProgress& event : all) {
    shown = shown || event.message.find(refusal) != std::string::npos;
  }
  EXPECT_TRUE(shown) << ::testing::PrintToString(messages(all));
  bool recorded = false;
  for (const LogRecord& record : logs) {
    if (record.message != c.record || !record.error) continue;
    recorded = errorMessage(record.error).find(refusal) != std::string::npos;
  }
  EXPECT_TRUE(recorded) << c.record;
}

INSTANTIATE_TEST_SUITE_P(
    Session, CloneIntoUnwritableFolder,
    ::testing::Values(
        // The project folder cannot be made: every repository fails (none was skipped).
        UnwritableCase{"WorkspaceRoot", "Documents/orvanta",
                       {"load-repos=done", "repo:backend=failed", "repo:web=failed",
                        "repo:local-configuration=failed", "orv-cli=done", "config-links=done",
                        "extension=done"},
                       "Klonen von kompass/web fehlgeschlagen"},
        // The git hook cannot be written: its step fails, the links and the extension still run.
        UnwritableCase{"ConfigFolder", ".config",
                       {"load-repos=done", "repo:backend=done", "repo:web=done",
                        "repo:local-configuration=done", "orv-cli=failed", "config-links=done",
                        "extension=done"},
                       "Schritt orv-cli für kompass fehlgeschlagen"}),
    [](const auto& info) { return std::string(info.param.name); });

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
  sandbox.setFault(repositoriesPath(kKompass), sb::Fault::hang());  // loading until the cancel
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

TEST_F(CloneSession, CancelDuringTheScriptEndsItsProcessesAndLeavesNoHalfClone) {
  WorkspaceProject project = this->project(kNordlicht, kKompass);
  const std::string refs = "/git/nordlicht/kompass/web.git/info/refs";
  sandbox.setFault(refs, sb::Fault::hang());  // the second repository's fetch until the cancel
  ToolInstallSession session = clone(project, gitToken());
  ASSERT_TRUE(platform::pumpUntil([&] { return sandbox.requestCount(refs) >= 1; }, 20s));
  session.requestCancel();
  std::vector<ToolInstallProgress> all = events(session);

  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.back().message, "Cloning cancelled.");
  EXPECT_EQ(all.back().state, State::cancelled);
  EXPECT_EQ(describe(all.back().steps),
            (Lines{"load-repos=done", "repo:backend=done", "repo:web=running",
                   "repo:local-configuration=pending", "orv-cli=pending", "config-links=pending",
                   "extension=pending"}));
  // The script's git commands went with it; git took away the clone it had begun.
  std::vector<testsupport::StubCall> calls = stubs.calls("git");
  ASSERT_FALSE(calls.empty());
  EXPECT_TRUE(platform::pumpUntil(
      [&] {
        for (const auto& call : calls) {
          if (testsupport::processAlive(call.pid)) return false;
        }
        return true;
      },
      10s));
  EXPECT_TRUE(fs::is_directory(projectFolder() / "backend/.git"));
  EXPECT_FALSE(fs::exists(projectFolder() / "web"));
  EXPECT_FALSE(fs::exists(projectFolder() / "local-configuration"));
  EXPECT_FALSE(fs::exists(hook()));
}

}  // namespace
}  // namespace orvanta::testing_support
